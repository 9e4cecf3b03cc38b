/*
 * Lists network interfaces from getifaddrs, which yields one entry per address; entryFor merges
 * them by name into one NetInterface each, holding flags, a 6-byte hardware address and the first
 * IPv4 address with its prefix. The lookup and filter functions each take a fresh list, and
 * addresses are kept in host byte order.
 */
#include "platform/NetInterfaces.h"

#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform/Text.h"

namespace plat {

namespace {

NetInterface& entryFor(std::vector<NetInterface>& list, const char* name) {
    for (NetInterface& i : list)
        if (i.name == name)
            return i;
    list.push_back(NetInterface{});
    list.back().name = name;
    return list.back();
}

uint8_t prefixOf(uint32_t mask) {
    uint8_t n = 0;
    while (n < 32 && (mask & (0x80000000u >> n)))
        ++n;
    return n;
}

} // namespace

std::vector<NetInterface> ListNetInterfaces() {
    std::vector<NetInterface> list;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return list;
    for (ifaddrs* a = all; a; a = a->ifa_next) {
        if (!a->ifa_name)
            continue;
        NetInterface& i = entryFor(list, a->ifa_name);
        i.up = (a->ifa_flags & IFF_UP) != 0;
        i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        if (!a->ifa_addr)
            continue;
        if (a->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            if (ll->sll_halen == 6) {
                std::memcpy(i.mac.data(), ll->sll_addr, 6);
                i.hasMac = true;
            }
        } else if (a->ifa_addr->sa_family == AF_INET && i.ipv4 == 0) {
            i.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
            if (a->ifa_netmask)
                i.prefix = prefixOf(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr));
        }
    }
    ::freeifaddrs(all);
    return list;
}

std::optional<NetInterface> FindNetInterface(const std::string& name) {
    for (NetInterface& i : ListNetInterfaces())
        if (i.name == name)
            return i;
    return std::nullopt;
}

std::vector<NetInterface> EthernetInterfaces() {
    std::vector<NetInterface> out;
    for (NetInterface& i : ListNetInterfaces())
        if (i.hasMac && !i.loopback)
            out.push_back(i);
    return out;
}

std::string FormatIpv4(uint32_t a) {
    return format("%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::optional<uint32_t> ParseIpv4(const std::string& text) {
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return std::nullopt;
        uint32_t n = 0;
        size_t digits = 0;
        // At most four digits are read, so a long run stops early; a fourth digit or a value above
        // 255 makes the part invalid, so "256" and "0001" both fail.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            n = n * 10 + static_cast<uint32_t>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (n > 255 || digits > 3)
            return std::nullopt;
        value = (value << 8) | n;
        if (++parts < 4) {
            if (i >= text.size() || text[i] != '.')
                return std::nullopt;
            ++i;
        }
    }
    // Anything after the fourth part, such as a port, makes the text invalid.
    if (i != text.size())
        return std::nullopt;
    return value;
}

std::string FormatMac(const std::array<uint8_t, 6>& m) {
    return format("%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// Prefix 24 gives ~(0xFFFFFFFF >> 24) = 0xFFFFFF00; 0 and 32 or more are handled apart, since
// shifting a 32-bit value by 32 is undefined.
uint32_t PrefixMask(uint8_t prefix) { return prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix); }

} // namespace plat
