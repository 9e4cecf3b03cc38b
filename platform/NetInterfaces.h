// The machine's network interfaces as a user picks one: name, hardware
// address and IPv4 address. Read fresh on every call (interfaces come and
// go: a USB adapter, a namespace's veth).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat {

struct NetInterface {
    std::string name;
    std::array<uint8_t, 6> mac{};
    bool hasMac = false;
    bool up = false;
    bool loopback = false;
    // The first IPv4 address and its prefix, host byte order; 0 when none.
    uint32_t ipv4 = 0;
    uint8_t prefix = 0;
};

// Every interface of the calling thread's network namespace, by name.
std::vector<NetInterface> ListNetInterfaces();
std::optional<NetInterface> FindNetInterface(const std::string& name);
// The interfaces worth offering for Ethernet: with a hardware address,
// not loopback.
std::vector<NetInterface> EthernetInterfaces();

// "a.b.c.d" of a host-order address; and back (nothing when not four
// decimal numbers up to 255).
std::string FormatIpv4(uint32_t address);
std::optional<uint32_t> ParseIpv4(const std::string& text);
// "aa:bb:cc:dd:ee:ff".
std::string FormatMac(const std::array<uint8_t, 6>& mac);
// The mask of a prefix length (0 to 32), host order.
uint32_t PrefixMask(uint8_t prefix);

} // namespace plat
