/*
 * Serves as a minimal IPv4 endpoint on raw Ethernet frames. receive answers ARP requests for the
 * station's address with a complete reply frame, and for IPv4 UDP to that address it checks the
 * headers and checksums and strips them into a Datagram, counting fragments and checksum failures.
 * udpFrame builds the reverse frame for one Datagram. Address and MAC are read from the station on
 * every call, so a changed address applies to the next frame.
 */
#include "sim/model/PnIp.h"

namespace simpn {

namespace {

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t rd32(const uint8_t* p) { return (static_cast<uint32_t>(rd16(p)) << 16) | rd16(p + 2); }
void wr16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void wr32(Bytes& b, uint32_t v) {
    wr16(b, static_cast<uint16_t>(v >> 16));
    wr16(b, static_cast<uint16_t>(v));
}

// The Internet checksum's sum, folded later.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
    // Adds big-endian 16-bit words. An odd last byte counts as the high byte of a word whose low
    // byte is zero.
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += rd16(p + i);
    if (n & 1)
        sum += static_cast<uint32_t>(p[n - 1]) << 8;
    return sum;
}
// Adds carries back in until the sum fits 16 bits, then complements it. For example, 0x2FFFE gives
// 0x10000, then 0x0001, and finally 0xFFFE.
uint16_t fold(uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The UDP pseudo-header sum: both addresses as 16-bit halves, protocol 17, and the UDP length.
uint32_t pseudoSum(uint32_t src, uint32_t dst, size_t udpLength) {
    return (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + 17 + static_cast<uint32_t>(udpLength);
}

} // namespace

PnIp::Received PnIp::receive(const Bytes& f, bool checksumPending) {
    Received r;
    if (f.size() < 14)
        return r;
    const uint16_t type = rd16(&f[12]);
    const uint8_t* p = f.data() + 14;
    const size_t n = f.size() - 14;
    const uint32_t me = m_station.ip().ip;
    // Replies only to a request (operation 1) for Ethernet and IPv4 addresses of sizes 6 and 4
    // whose target address at offset 24 is this station's. A station without an address answers
    // nothing.
    if (type == 0x0806) {
        // An ARP request for this station's address gets the answer.
        if (n < 28 || me == 0 || rd16(p) != 1 || rd16(p + 2) != 0x0800 || p[4] != 6 || p[5] != 4 || rd16(p + 6) != 1 ||
            rd32(p + 24) != me)
            return r;
        // The reply goes to the asker's MAC from the frame's source field and comes from the
        // station's MAC, with operation 2.
        Bytes a(f.begin() + 6, f.begin() + 12);
        a.insert(a.end(), m_station.mac().begin(), m_station.mac().end());
        wr16(a, 0x0806);
        wr16(a, 1);
        wr16(a, 0x0800);
        a.push_back(6);
        a.push_back(4);
        wr16(a, 2);
        a.insert(a.end(), m_station.mac().begin(), m_station.mac().end());
        wr32(a, me);
        a.insert(a.end(), p + 8, p + 18); // the asker's hardware and protocol address
        // Pads to the 60-byte Ethernet minimum, which excludes the frame check sequence.
        a.resize(60, 0);
        r.replies.push_back(std::move(a));
        return r;
    }
    if (type != 0x0800 || n < 20 || (p[0] >> 4) != 4)
        return r;
    const size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
    const size_t total = rd16(p + 2);
    // The total length must hold the IP header and a UDP header and fit the frame. Only UDP to
    // this station's address passes.
    if (ihl < 20 || total < ihl + 8 || total > n || p[9] != 17 || me == 0 || rd32(p + 16) != me)
        return r;
    // The mask keeps more-fragments and offset but not the don't-fragment bit. Any piece of a
    // fragmented datagram is counted and dropped.
    if ((rd16(p + 6) & 0x3FFF) != 0) {
        ++fragmentsDropped;
        return r;
    }
    // A header summed together with its own checksum folds to 0 when intact.
    if (fold(sum16(p, ihl)) != 0) {
        ++checksumErrors;
        return r;
    }
    const uint8_t* u = p + ihl;
    const size_t udpLength = rd16(u + 4);
    if (udpLength < 8 || udpLength > total - ihl)
        return r;
    const uint32_t src = rd32(p + 12);
    // A zero UDP checksum means none was sent, and it is skipped like a pending one.
    if (!checksumPending && rd16(u + 6) != 0 && fold(sum16(u, udpLength, pseudoSum(src, me, udpLength))) != 0) {
        ++checksumErrors;
        return r;
    }
    Datagram d;
    for (size_t i = 0; i < 6; ++i)
        d.peerMac[i] = f[6 + i];
    d.peerIp = src;
    d.peerPort = rd16(u);
    d.localPort = rd16(u + 2);
    d.payload.assign(u + 8, u + udpLength);
    r.datagram = std::move(d);
    return r;
}

Bytes PnIp::udpFrame(const Datagram& to) const {
    const uint32_t me = m_station.ip().ip;
    const size_t udpLength = 8 + to.payload.size();
    Bytes f(to.peerMac.begin(), to.peerMac.end());
    f.insert(f.end(), m_station.mac().begin(), m_station.mac().end());
    wr16(f, 0x0800);
    const size_t ip = f.size();
    f.push_back(0x45);
    f.push_back(0);
    wr16(f, static_cast<uint16_t>(20 + udpLength));
    // m_id is mutable so this const method can advance it. It wraps after 65535.
    wr16(f, m_id++);
    wr16(f, 0x4000); // don't fragment
    f.push_back(64);
    f.push_back(17);
    wr16(f, 0);
    wr32(f, me);
    wr32(f, to.peerIp);
    // The checksum field was written as 0, so summing the 20 header bytes gives the value to
    // store.
    const uint16_t ipSum = fold(sum16(f.data() + ip, 20));
    f[ip + 10] = static_cast<uint8_t>(ipSum >> 8);
    f[ip + 11] = static_cast<uint8_t>(ipSum);
    const size_t udp = f.size();
    wr16(f, to.localPort);
    wr16(f, to.peerPort);
    wr16(f, static_cast<uint16_t>(udpLength));
    wr16(f, 0);
    f.insert(f.end(), to.payload.begin(), to.payload.end());
    uint16_t udpSum = fold(sum16(f.data() + udp, udpLength, pseudoSum(me, to.peerIp, udpLength)));
    // A computed 0 is sent as 0xFFFF, because 0 in this field means no checksum.
    if (udpSum == 0)
        udpSum = 0xFFFF;
    f[udp + 6] = static_cast<uint8_t>(udpSum >> 8);
    f[udp + 7] = static_cast<uint8_t>(udpSum);
    if (f.size() < 60)
        f.resize(60, 0);
    return f;
}

} // namespace simpn
