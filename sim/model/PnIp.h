// The simulated station's own small IP stack on its raw socket: it
// answers ARP for its address and takes and sends UDP datagrams (IPv4,
// no fragments, checksums kept). A real device has its own stack too, so
// the address a DCP Set gives takes effect at once, and the machine that
// runs the simulator keeps its own addresses untouched. Shares no code
// with profidrive/.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/model/PnStation.h"

namespace simpn {

struct Datagram {
    Mac peerMac{};
    uint32_t peerIp = 0;
    uint16_t peerPort = 0;
    uint16_t localPort = 0;
    Bytes payload;
};

class PnIp {
public:
    explicit PnIp(const PnStation& station) : m_station(station) {}

    struct Received {
        std::vector<Bytes> replies;       // ARP answers
        std::optional<Datagram> datagram; // UDP for this station
    };
    // One frame off the wire. checksumPending: the sender's network card
    // was to fill in the UDP checksum and the frame never crossed one (a
    // veth pair): the checksum is not looked at.
    Received receive(const Bytes& frame, bool checksumPending = false);
    // A whole Ethernet frame carrying payload from localPort to the peer.
    Bytes udpFrame(const Datagram& to) const;

    // Datagrams that arrived in IP fragments (not served), and ones with a
    // wrong checksum.
    uint64_t fragmentsDropped = 0, checksumErrors = 0;

private:
    const PnStation& m_station;
    mutable uint16_t m_id = 1; // the IP identification of the next datagram
};

} // namespace simpn
