// The simulated station's DCE/RPC server (connectionless, over its own
// UDP): requests reassembled from their fragments, each call carried out
// once (a repeated request gets the kept answer again, or "working"
// while the answer is still held back), answers cut into fragments of
// the size set, and fault knobs that bend all of this (silence, a late
// answer, a dropped fragment). Shares no code with profidrive/.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/PnIp.h"

namespace simpn {

using Uuid16 = std::array<uint8_t, 16>; // in the order the text form reads

struct TimedDatagram {
    Datagram datagram;
    uint64_t dueMs = 0;
};

struct RpcKnobs {
    static constexpr uint32_t kAlways = UINT32_MAX;
    bool silent = false; // no RPC answer at all
    uint32_t late = 0;   // the next answers leave lateMs late
    uint32_t lateMs = 1500;
    uint32_t dropFragment = 0; // the next fragmented answers lose one fragment on their first way
    uint16_t droppedIndex = 1;
    size_t fragmentBytes = 1384; // body bytes of one answer fragment
};

class PnRpc {
public:
    // opnum, the request body and its byte order: the answer's body;
    // nothing for an operation the interface does not have.
    using Handler = std::function<std::optional<Bytes>(uint16_t opnum, const Bytes& body, bool littleEndian)>;

    PnRpc(Handler handler, uint32_t bootTime);

    std::vector<TimedDatagram> receive(const Datagram& in, uint64_t nowMs);
    RpcKnobs& knobs() { return m_knobs; }

    struct Stats {
        uint64_t calls = 0, repeats = 0, workings = 0, fragmentsIn = 0, fragmentsOut = 0, dropped = 0;
    };
    const Stats& stats() const { return m_stats; }
    std::vector<std::string> takeLog();

private:
    struct Header {
        uint8_t ptype = 0, flags1 = 0, flags2 = 0;
        bool le = true;
        Uuid16 object{}, interface {
        }, activity{};
        uint32_t boot = 0, version = 0, sequence = 0;
        uint16_t opnum = 0, fragment = 0;
    };
    struct Call {
        uint32_t sequence = 0;
        std::map<uint16_t, Bytes> fragments;
        std::optional<uint16_t> last;
        bool done = false;
        uint64_t readyMs = 0;
        std::vector<Bytes> answer; // the encoded answer datagrams
        Datagram peer;
    };
    static std::optional<std::pair<Header, Bytes>> decode(const Bytes& d);
    Bytes encode(const Header& h, uint8_t ptype, uint8_t flags1, uint16_t fragment, const Bytes& body);
    std::vector<TimedDatagram> send(const Call& call, uint64_t atMs, bool all);

    Handler m_handler;
    uint32_t m_boot;
    uint32_t m_serial = 0;
    RpcKnobs m_knobs;
    std::map<Uuid16, Call> m_calls;
    Stats m_stats;
    std::vector<std::string> m_log;
};

// The UUID of a PNIO interface by its number (1 device, 2 controller, 3
// supervisor): dea0000N-6c97-11d1-8271-00a02442df7d.
Uuid16 pnioInterface(uint8_t number);
// Reads and writes a UUID whose first three fields follow the byte order.
Uuid16 readUuid(const uint8_t* p, bool le);
void writeUuid(Bytes& out, const Uuid16& u, bool le);

} // namespace simpn
