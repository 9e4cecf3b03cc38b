/*
 * Runs the server side of connectionless DCE RPC as PNIO uses it. decode and encode convert the
 * 80-byte header in either byte order. receive keeps one Call per activity UUID, joins request
 * fragments, hands the whole body to the handler, and stores the encoded answer, split into
 * fragments if long, so that pings and repeats can be served from it. send turns a stored answer
 * into timestamped datagrams, and the RpcKnobs add silence, delayed answers and a dropped
 * fragment.
 */
#include "sim/model/PnRpc.h"

#include <algorithm>
#include <cstdio>

namespace simpn {

namespace {

// Packet types of the RPC header's byte 1. Fragment acknowledgements use type 9 directly in
// receive.
constexpr uint8_t kRequest = 0, kPing = 1, kResponse = 2, kFault = 3, kWorking = 4, kNocall = 5, kAck = 7;
// Bits of flags1: last fragment, fragment, and no fragment acknowledgement wanted.
constexpr uint8_t kLastFrag = 0x02, kFrag = 0x04, kNoFack = 0x08;

uint16_t u16(const uint8_t* p, bool le) {
    return le ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t u32(const uint8_t* p, bool le) {
    return le ? (u16(p, true) | (static_cast<uint32_t>(u16(p + 2, true)) << 16))
              : ((static_cast<uint32_t>(u16(p, false)) << 16) | u16(p + 2, false));
}
void w16(Bytes& b, uint16_t v, bool le) {
    const uint8_t hi = static_cast<uint8_t>(v >> 8), lo = static_cast<uint8_t>(v);
    b.push_back(le ? lo : hi);
    b.push_back(le ? hi : lo);
}
void w32(Bytes& b, uint32_t v, bool le) {
    if (le) {
        w16(b, static_cast<uint16_t>(v), true);
        w16(b, static_cast<uint16_t>(v >> 16), true);
    } else {
        w16(b, static_cast<uint16_t>(v >> 16), false);
        w16(b, static_cast<uint16_t>(v), false);
    }
}

} // namespace

// A fixed UUID whose byte 3 carries number. Requests must name pnioInterface(1).
Uuid16 pnioInterface(uint8_t number) {
    return Uuid16{0xDE, 0xA0, 0x00, number, 0x6C, 0x97, 0x11, 0xD1, 0x82, 0x71, 0x00, 0xA0, 0x24, 0x42, 0xDF, 0x7D};
}

// In little-endian data representation the first three UUID fields (4, 2 and 2 bytes) are
// reversed. The result is always held in big-endian order, so comparisons don't depend on the
// sender.
Uuid16 readUuid(const uint8_t* p, bool le) {
    Uuid16 u{};
    for (size_t i = 0; i < 16; ++i)
        u[i] = p[i];
    if (le) {
        std::swap(u[0], u[3]);
        std::swap(u[1], u[2]);
        std::swap(u[4], u[5]);
        std::swap(u[6], u[7]);
    }
    return u;
}

void writeUuid(Bytes& out, const Uuid16& u, bool le) {
    Uuid16 v = u;
    if (le) {
        std::swap(v[0], v[3]);
        std::swap(v[1], v[2]);
        std::swap(v[4], v[5]);
        std::swap(v[6], v[7]);
    }
    out.insert(out.end(), v.begin(), v.end());
}

PnRpc::PnRpc(Handler handler, uint32_t bootTime) : m_handler(std::move(handler)), m_boot(bootTime) {}

std::vector<std::string> PnRpc::takeLog() {
    std::vector<std::string> out;
    out.swap(m_log);
    return out;
}

std::optional<std::pair<PnRpc::Header, Bytes>> PnRpc::decode(const Bytes& d) {
    if (d.size() < 80 || d[0] != 4)
        return std::nullopt;
    Header h;
    h.ptype = d[1];
    h.flags1 = d[2];
    h.flags2 = d[3];
    // The high nibble of the first data representation byte is 1 for little-endian and 0 for
    // big-endian.
    h.le = (d[4] >> 4) == 1;
    h.object = readUuid(&d[8], h.le);
    h.interface = readUuid(&d[24], h.le);
    h.activity = readUuid(&d[40], h.le);
    h.boot = u32(&d[56], h.le);
    h.version = u32(&d[60], h.le);
    h.sequence = u32(&d[64], h.le);
    h.opnum = u16(&d[68], h.le);
    // The body length at 74 must be covered by the datagram. Trailing bytes beyond it are ignored.
    const size_t length = u16(&d[74], h.le);
    h.fragment = u16(&d[76], h.le);
    if (d.size() < 80 + length)
        return std::nullopt;
    return std::make_pair(h, Bytes(d.begin() + 80, d.begin() + 80 + static_cast<long>(length)));
}

Bytes PnRpc::encode(const Header& h, uint8_t ptype, uint8_t flags1, uint16_t fragment, const Bytes& body) {
    const bool le = h.le;
    const uint32_t serial = m_serial++;
    // The serial number is split between byte 7 (high) and byte 79 (low). Each encoded packet
    // takes the next serial, and boot time is the server's own.
    Bytes b{4, ptype, flags1, 0, static_cast<uint8_t>(le ? 0x10 : 0x00), 0, 0, static_cast<uint8_t>(serial >> 8)};
    writeUuid(b, h.object, le);
    writeUuid(b, h.interface, le);
    writeUuid(b, h.activity, le);
    w32(b, m_boot, le);
    w32(b, h.version, le);
    w32(b, h.sequence, le);
    w16(b, h.opnum, le);
    w16(b, 0xFFFF, le); // interface hint
    w16(b, 0xFFFF, le); // activity hint
    w16(b, static_cast<uint16_t>(body.size()), le);
    w16(b, fragment, le);
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(serial));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

std::vector<TimedDatagram> PnRpc::send(const Call& call, uint64_t atMs, bool all) {
    std::vector<TimedDatagram> out;
    const bool fragmented = call.answer.size() > 1;
    for (size_t i = 0; i < call.answer.size(); ++i) {
        // Only first transmissions of a fragmented answer lose a fragment. The index is clamped to
        // the last one, so index 9 on a 3-fragment answer drops fragment 2.
        if (!all && fragmented && m_knobs.dropFragment &&
            i == std::min<size_t>(m_knobs.droppedIndex, call.answer.size() - 1)) {
            ++m_stats.dropped;
            m_log.push_back("rpc: fragment " + std::to_string(i) + " of call " + std::to_string(call.sequence) +
                            " dropped");
            continue;
        }
        TimedDatagram t{call.peer, atMs};
        t.datagram.payload = call.answer[i];
        out.push_back(std::move(t));
    }
    // The knob counts whole answers, not fragments, and is decremented once per answer that lost
    // one.
    if (!all && fragmented && m_knobs.dropFragment && m_knobs.dropFragment != RpcKnobs::kAlways)
        --m_knobs.dropFragment;
    m_stats.fragmentsOut += fragmented ? call.answer.size() : 0;
    return out;
}

std::vector<TimedDatagram> PnRpc::receive(const Datagram& in, uint64_t nowMs) {
    std::vector<TimedDatagram> out;
    // A silent server drops everything, pings included, and keeps no state.
    if (m_knobs.silent)
        return out;
    auto pdu = decode(in.payload);
    if (!pdu)
        return out;
    const Header& h = pdu->first;
    Datagram peer = in;
    peer.payload.clear();
    auto answerNow = [&](uint8_t ptype, const Bytes& body) {
        TimedDatagram t{peer, nowMs};
        t.datagram.payload = encode(h, ptype, 0, 0, body);
        out.push_back(std::move(t));
    };
    auto it = m_calls.find(h.activity);
    // An acknowledgement for the current call empties its stored answer. A later ping then resends
    // nothing.
    if (h.ptype == kAck) {
        if (it != m_calls.end() && it->second.sequence == h.sequence)
            it->second.answer.clear();
        return out;
    }
    // A ping for an unknown or other sequence gets nocall. A call still being assembled or not yet
    // due gets working, and a finished one has its whole answer resent.
    if (h.ptype == kPing) {
        if (it == m_calls.end() || it->second.sequence != h.sequence)
            answerNow(kNocall, {});
        else if (!it->second.done || nowMs < it->second.readyMs)
            answerNow(kWorking, {});
        else
            return send(it->second, nowMs, true);
        return out;
    }
    if (h.ptype != kRequest)
        return out;
    if (h.interface != pnioInterface(1)) {
        Bytes status;
        w32(status, 0x1C010003, h.le); // unknown interface
        answerNow(kFault, status);
        return out;
    }
    // A lower sequence on the same activity is dropped without a reply.
    if (it != m_calls.end() && h.sequence < it->second.sequence)
        return out; // an old call's request, come late
    // A repeat of a finished call is served from the stored answer, in full, without calling the
    // handler again. Before readyMs it only gets working.
    if (it != m_calls.end() && h.sequence == it->second.sequence && it->second.done) {
        ++m_stats.repeats;
        if (nowMs < it->second.readyMs) {
            ++m_stats.workings;
            m_log.push_back("rpc: call " + std::to_string(h.sequence) + " repeated while working");
            answerNow(kWorking, {});
            return out;
        }
        m_log.push_back("rpc: call " + std::to_string(h.sequence) + " repeated: the answer again");
        return send(it->second, nowMs, true);
    }
    // A new sequence replaces the activity's previous Call along with its stored answer and
    // fragments.
    if (it == m_calls.end() || h.sequence != it->second.sequence) {
        Call fresh;
        fresh.sequence = h.sequence;
        it = m_calls.insert_or_assign(h.activity, std::move(fresh)).first;
    }
    Call& call = it->second;
    call.peer = peer;
    if (h.flags1 & kFrag) {
        ++m_stats.fragmentsIn;
        // A duplicate fragment number overwrites the earlier copy, so it is counted once for
        // completeness.
        call.fragments[h.fragment] = pdu->second;
        if (h.flags1 & kLastFrag)
            call.last = h.fragment;
        if (!(h.flags1 & (kNoFack | kLastFrag))) {
            // The client asked which fragments came: the highest in a row.
            Bytes fack{0, 0};
            w16(fack, 0, h.le);          // window size
            w32(fack, 0, h.le);          // max tsdu
            w32(fack, 1464, h.le);       // max fragment size
            w16(fack, h.fragment, h.le); // serial
            w16(fack, 0, h.le);          // no selective ack
            TimedDatagram t{peer, nowMs};
            t.datagram.payload = encode(h, 9, 0, h.fragment, fack);
            out.push_back(std::move(t));
        }
        // The body is complete only once the last fragment is known and fragments 0 to last are
        // all present. For example, with last = 3, four distinct numbers are needed.
        if (!call.last || call.fragments.size() != static_cast<size_t>(*call.last) + 1)
            return out;
    } else {
        call.fragments.clear();
        call.fragments[0] = pdu->second;
    }
    Bytes body;
    for (auto& [n, part] : call.fragments)
        body.insert(body.end(), part.begin(), part.end());
    call.fragments.clear();
    ++m_stats.calls;
    std::optional<Bytes> result = m_handler(h.opnum, body, h.le);
    // nullopt, such as an opnum PnIo does not serve, becomes a fault and forgets the call. A
    // repeat of it is handled as new.
    if (!result) {
        Bytes status;
        w32(status, 0x1C010002, h.le); // no such operation
        answerNow(kFault, status);
        m_calls.erase(it);
        return out;
    }
    // The answer, in fragments where it is long.
    const size_t max = std::max<size_t>(m_knobs.fragmentBytes, 8);
    call.answer.clear();
    if (result->size() <= max) {
        call.answer.push_back(encode(h, kResponse, 0, 0, *result));
    } else {
        // A 3000-byte result with max 1384 gives (3000 + 1383) / 1384 = 3 fragments of 1384, 1384
        // and 232 bytes. Only the third carries kLastFrag.
        const size_t count = (result->size() + max - 1) / max;
        for (size_t i = 0; i < count; ++i) {
            const bool last = i + 1 == count;
            const auto from = result->begin() + static_cast<long>(i * max);
            const auto to = last ? result->end() : from + static_cast<long>(max);
            call.answer.push_back(encode(h, kResponse, static_cast<uint8_t>(kFrag | kNoFack | (last ? kLastFrag : 0)),
                                         static_cast<uint16_t>(i), Bytes(from, to)));
        }
    }
    call.done = true;
    call.readyMs = nowMs;
    if (m_knobs.late) {
        // The answer's datagrams are stamped lateMs ahead. Until then, pings and repeats get
        // working.
        call.readyMs = nowMs + m_knobs.lateMs;
        if (m_knobs.late != RpcKnobs::kAlways)
            --m_knobs.late;
        m_log.push_back("rpc: call " + std::to_string(h.sequence) + " answered " + std::to_string(m_knobs.lateMs) +
                        " ms late");
    }
    // A first transmission, so the drop-fragment knob applies here and not to resends.
    return send(call, call.readyMs, false);
}

} // namespace simpn
