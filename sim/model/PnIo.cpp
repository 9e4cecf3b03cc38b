/*
 * Serves the PNIO operations an RPC server passes in: it unwraps the NDR argument head of each
 * request, dispatches connect, release, record write, record read and implicit read, and wraps
 * each result or error status back into the NDR response layout. At most one AR lives in m_ar.
 * Connect replaces it, release or a lapsed time-out drops it, and every explicit record access
 * must name its UUID. Parameter access takes two steps on that AR: a write to a parameter record
 * hands the request to the drive and parks the converted answer in the AR, and the next read
 * returns and clears it. applyPnKnob sets the IoKnobs counters that inject errors, plus the RPC
 * knobs.
 */
#include "sim/model/PnIo.h"

#include <cstdio>

#include "sim/model/FaultKnobs.h"

namespace simpn {

namespace {

// Fields inside PNIO blocks are read and written big-endian whatever the RPC header's byte order.
// Only the NDR words go through ndr and ndrPut with the le flag.
uint16_t g16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t g32(const uint8_t* p) { return (static_cast<uint32_t>(g16(p)) << 16) | g16(p + 2); }
void p16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// An NDR 32-bit word in the byte order the RPC header announced. le true takes p[0] as the lowest
// byte.
uint32_t ndr(const uint8_t* p, bool le) {
    return le ? (p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24)) : g32(p);
}
void ndrPut(Bytes& b, uint32_t v, bool le) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(le ? v >> (8 * i) : v >> (24 - 8 * i)));
}

// PNIO status words: ErrorCode, ErrorDecode, ErrorCode1, ErrorCode2.
constexpr uint32_t status(uint8_t code, uint8_t decode, uint8_t c1, uint8_t c2) {
    // Packs the four status bytes into one word, most significant first. For example, status(0xDF,
    // 0x80, 0xB1, 0) gives 0xDF80B100.
    return (static_cast<uint32_t>(code) << 24) | (decode << 16) | (c1 << 8) | c2;
}
constexpr uint8_t kConnectRes = 0xDB, kReleaseRes = 0xDC, kReadRes = 0xDE, kWriteRes = 0xDF;
constexpr uint8_t kPnioRw = 0x80, kPnio = 0x81;
constexpr uint8_t kCmrpc = 64;

// A positive value response in the transfer formats of the profile: the
// numeric types 2 to 8 as they are; every other type (N2, V2, strings ...)
// as Byte, Word or Double word of its element size, which the profile lets
// a device answer and every PROFINET reader of parameter records decodes.
void useTransferFormats(Bytes& r) {
    // Only a response with byte 1 equal to 0x01 is rewritten. Byte 3 counts the value blocks, and
    // the first of them starts at offset 4.
    if (r.size() < 4 || r[1] != 0x01)
        return;
    size_t at = 4;
    for (unsigned i = 0; i < r[3] && at + 2 <= r.size(); ++i) {
        const uint8_t format = r[at];
        const size_t count = r[at + 1];
        size_t element = 0;
        // 0x41 to 0x43 have 1, 2 and 4 byte elements, and 0x44 is walked as 2-byte elements. 0x40
        // stays at element size 0, so its block is just the 2-byte head.
        if (format == 0x41 || format == 0x42 || format == 0x43)
            element = format == 0x41 ? 1 : format == 0x42 ? 2 : 4;
        else if (format == 0x44)
            element = 2;
        else if (format != 0x40)
            element = simpd::pdtype::size(format);
        // Only formats below 0x41 that are none of 0x40, 0x44 or 2 to 8 are rewritten, and only
        // when their element size is 1, 2 or 4. Any other size keeps its format.
        if (format != 0x40 && format != 0x44 && (format < 0x02 || format > 0x08) && format < 0x41) {
            if (element == 1 || element == 2 || element == 4)
                r[at] = element == 1 ? 0x41 : element == 2 ? 0x42 : 0x43;
        }
        // For example, a format outside 2 to 8 with element size 1 and count 3 is rewritten to
        // 0x41. at moves 2 + 3 = 5 bytes, which is odd, so it moves one more to 6.
        at += 2 + count * element;
        if (at % 2)
            ++at; // a value block of odd length is padded
    }
}

// Prints only the first six bytes, followed by a literal "-...".
std::string hexUuid(const Uuid16& u) {
    char t[40];
    std::snprintf(t, sizeof t, "%02x%02x%02x%02x-%02x%02x-...", u[0], u[1], u[2], u[3], u[4], u[5]);
    return t;
}

} // namespace

PnIo::PnIo(PnStation& station, simpd::PdDrive& drive) : m_station(station), m_drive(drive) {}

// Swapping hands the collected lines to the caller and leaves the log empty for the next take.
std::vector<std::string> PnIo::takeLog() {
    std::vector<std::string> out;
    out.swap(m_log);
    return out;
}

// The NDR response head is PNIOStatus, ArgsLength, MaximumCount, Offset 0 and ActualCount,
// followed by the blocks. argsMaximum echoes the request's value, and both counts are the size of
// the blocks.
Bytes PnIo::answer(uint32_t st, const Bytes& blocks, uint32_t argsMaximum, bool le) const {
    Bytes b;
    ndrPut(b, st, le);
    ndrPut(b, static_cast<uint32_t>(blocks.size()), le);
    ndrPut(b, argsMaximum, le);
    ndrPut(b, 0, le);
    ndrPut(b, static_cast<uint32_t>(blocks.size()), le);
    b.insert(b.end(), blocks.begin(), blocks.end());
    return b;
}

// opnum above 5 yields nullopt, which the RPC layer answers with its "no such operation" fault
// rather than a PNIO status.
std::optional<Bytes> PnIo::handle(uint16_t opnum, const Bytes& body, bool le, uint64_t nowMs) {
    if (opnum > 5)
        return std::nullopt;
    // The request's NDR head is 20 bytes. ArgsMaximum is at 0 and ActualCount at 16, and the PNIO
    // blocks follow.
    if (body.size() < 20)
        return answer(status(kPnio, kPnio, kCmrpc, 0), {}, 0, le);
    const uint32_t argsMaximum = ndr(body.data(), le);
    const uint32_t actual = ndr(body.data() + 16, le);
    // body.size() is at least 20 here, so the subtraction cannot wrap. An ActualCount beyond the
    // bytes present is refused before the copy.
    if (actual > body.size() - 20)
        return answer(status(kPnio, kPnio, kCmrpc, 0), {}, argsMaximum, le);
    const Bytes blocks(body.begin() + 20, body.begin() + 20 + actual);
    // A connection nobody used for its time-out is gone.
    if (m_ar && m_ar->timeoutFactor && nowMs - m_ar->lastMs > m_ar->timeoutFactor * 100ull) {
        m_log.push_back("pnio: connection " + hexUuid(m_ar->uuid) + " timed out");
        m_ar.reset();
    }
    switch (opnum) {
    case 0:
        return connect(blocks, argsMaximum, le, nowMs);
    case 1:
        return release(blocks, argsMaximum, le);
    case 2:
    case 3:
    case 5:
        return record(opnum, blocks, argsMaximum, le, nowMs);
    // Only opnum 4 reaches this case. Its status starts with 0xDD.
    default:
        return answer(status(0xDD, kPnio, kCmrpc, 1), {}, argsMaximum, le);
    }
}

Bytes PnIo::connect(const Bytes& blocks, uint32_t argsMaximum, bool le, uint64_t nowMs) {
    // The AR block, and nothing else: a device access relation.
    if (blocks.size() < 6 || g16(&blocks[0]) != 0x0101)
        return answer(status(kConnectRes, kPnio, kCmrpc, 1), {}, argsMaximum, le);
    // The block length counts from the two version bytes on, so the whole block is 4 + length.
    // That must be at least 2 version bytes, 52 fixed bytes and the name.
    const size_t length = g16(&blocks[2]);
    if (4 + length != blocks.size() || length < 2 + 52)
        return answer(status(kConnectRes, kPnio, kCmrpc, 1), {}, argsMaximum, le);
    // d skips block type, length and version. Fields here are offsets from d.
    const uint8_t* d = &blocks[6];
    const uint16_t arType = g16(d);
    // At d + 42, after ARType, AR UUID, session key, initiator MAC and object UUID. A request
    // without bit 0x100 is refused with field 9.
    const uint32_t properties = g32(d + 2 + 16 + 2 + 6 + 16);
    const uint16_t nameLength = g16(d + 50);
    if (arType != 0x0006)
        return answer(status(kConnectRes, kPnio, 1, 4), {}, argsMaximum, le); // field 4: ARType
    if (!(properties & 0x100))
        return answer(status(kConnectRes, kPnio, 1, 9), {}, argsMaximum, le); // field 9: ARProperties
    // The name must fill exactly the bytes after the 52 fixed ones. Any other StationNameLength is
    // refused with field 13.
    if (52u + nameLength != length - 2)
        return answer(status(kConnectRes, kPnio, 1, 13), {}, argsMaximum, le); // field 13: StationNameLength
    AR ar;
    ar.uuid = readUuid(d + 2, false);
    ar.sessionKey = g16(d + 18);
    // At d + 46. It is multiplied by 100 ms in the time-out check in handle.
    ar.timeoutFactor = g16(d + 46);
    ar.lastMs = nowMs;
    ar.initiator.assign(reinterpret_cast<const char*>(d + 52), nameLength);
    m_log.push_back("pnio: device access connection " + hexUuid(ar.uuid) + " from \"" + ar.initiator + "\"");
    Bytes res;
    // The response block 0x8101 has length 30: version 2, ARType 2, UUID 16, session key 2,
    // station MAC 6, and 2 bytes of 0x8892.
    p16(res, 0x8101);
    p16(res, 30);
    res.push_back(1);
    res.push_back(0);
    p16(res, arType);
    writeUuid(res, ar.uuid, false);
    p16(res, ar.sessionKey);
    res.insert(res.end(), m_station.mac().begin(), m_station.mac().end());
    p16(res, 0x8892);
    // Any earlier AR is replaced without a log line, together with any drive answer it had not yet
    // delivered.
    m_ar = std::move(ar);
    return answer(0, res, argsMaximum, le);
}

Bytes PnIo::release(const Bytes& blocks, uint32_t argsMaximum, bool le) {
    // The block must be 0x0114 and at least 32 bytes long. The AR UUID is at offset 8.
    if (blocks.size() < 32 || g16(&blocks[0]) != 0x0114)
        return answer(status(kReleaseRes, kPnio, 40, 0), {}, argsMaximum, le);
    const Uuid16 ar = readUuid(&blocks[8], false);
    if (!m_ar || m_ar->uuid != ar)
        return answer(status(kReleaseRes, kPnio, kCmrpc, 5), {}, argsMaximum, le);
    m_log.push_back("pnio: connection " + hexUuid(ar) + " released");
    m_ar.reset();
    // The first 32 request bytes are echoed back. Setting byte 0 to 0x81 turns type 0x0114 into
    // 0x8114, and bytes 28 and 29 become the command word 0x0008.
    Bytes res(blocks.begin(), blocks.begin() + 32);
    res[0] = 0x81;
    res[28] = 0x00;
    res[29] = 0x08; // done
    return answer(0, res, argsMaximum, le);
}

// The I&M0 record as a block of type 0x0020. Its length 0x38 = 56 counts version 2, vendor 2,
// order id 20, serial 16, hardware 2, software 4, counter 2, profile 2, type 2 and version 2 plus
// support 2. The whole record is 60 bytes.
Bytes PnIo::im0() const {
    Bytes b;
    p16(b, 0x0020);
    p16(b, 0x0038);
    b.push_back(1);
    b.push_back(0);
    p16(b, m_station.vendorId);
    // Pads with spaces or cuts the text to exactly n bytes, so the block length stays fixed.
    auto text = [&b](const std::string& t, size_t n) {
        for (size_t i = 0; i < n; ++i)
            b.push_back(i < t.size() ? static_cast<uint8_t>(t[i]) : ' ');
    };
    text(m_station.orderId, 20);
    text(m_station.serialNumber, 16);
    p16(b, 3);                         // hardware revision
    b.insert(b.end(), {'V', 2, 1, 0}); // software V2.1.0
    p16(b, 0);                         // revision counter
    p16(b, 0x3A00);                    // profile: PROFIdrive
    p16(b, 0x0004);                    // profile specific type
    b.push_back(1);                    // I&M version 1.1
    b.push_back(1);
    p16(b, 0x0000); // I&M0 only
    return b;
}

// The 64-byte request header, type 0x0008 for write or 0x0009 for read with length 60, holds the
// sequence at 6, AR UUID at 8, API at 24, slot at 28, subslot at 30, index at 34 and data length
// at 36. Write data follows it.
Bytes PnIo::record(uint16_t opnum, const Bytes& blocks, uint32_t argsMaximum, bool le, uint64_t nowMs) {
    const bool write = opnum == 3, implicit = opnum == 5;
    const uint8_t code = write ? kWriteRes : kReadRes;
    if (blocks.size() < 64 || g16(&blocks[0]) != (write ? 0x0008 : 0x0009) || g16(&blocks[2]) != 60)
        return answer(status(code, kPnio, 8, 0), {}, argsMaximum, le);
    const uint8_t* h = blocks.data();
    const uint16_t sequence = g16(h + 6);
    const Uuid16 arUuid = readUuid(h + 8, false);
    const uint32_t api = g32(h + 24);
    const uint16_t slot = g16(h + 28), subslot = g16(h + 30), index = g16(h + 34);
    const uint32_t length = g32(h + 36);
    const Bytes data(blocks.begin() + 64, blocks.end());

    // The answer's header: the request's, with the length of what comes.
    auto reply = [&](uint32_t st, const Bytes& payload) {
        // The response type is 0x8008 or 0x8009. A write echoes the requested length, and a read
        // states how many bytes actually follow.
        Bytes res(blocks.begin(), blocks.begin() + 64);
        res[0] = 0x80;
        res[1] = write ? 0x08 : 0x09;
        const uint32_t n = write ? length : static_cast<uint32_t>(payload.size());
        res[36] = static_cast<uint8_t>(n >> 24);
        res[37] = static_cast<uint8_t>(n >> 16);
        res[38] = static_cast<uint8_t>(n >> 8);
        res[39] = static_cast<uint8_t>(n);
        for (size_t i = 40; i < 64; ++i)
            res[i] = 0;
        // Only a write response carries the status inside its header, at bytes 44 to 47. A read's
        // status goes only into the NDR word.
        if (write) {
            res[44] = static_cast<uint8_t>(st >> 24);
            res[45] = static_cast<uint8_t>(st >> 16);
            res[46] = static_cast<uint8_t>(st >> 8);
            res[47] = static_cast<uint8_t>(st);
        }
        res.insert(res.end(), payload.begin(), payload.end());
        return answer(st, res, argsMaximum, le);
    };
    // An implicit read (opnum 5) needs no AR and does not refresh its lastMs. Explicit access
    // refreshes the time-out clock before any further check.
    if (!implicit) {
        // The header goes back even so: a device's refusal of a record
        // still names the record it refuses.
        if (!m_ar || m_ar->uuid != arUuid)
            return reply(status(code, kPnio, kCmrpc, 5), {});
        m_ar->lastMs = nowMs;
    }
    (void)sequence;
    // Only the submodules at slot 0 subslot 1 and slot 1 subslot 1 are served, under API 0 or
    // 0x3A00.
    const bool dap = slot == 0 && subslot == 1, drive = slot == 1 && subslot == 1;
    if ((api != 0 && api != 0x3A00) || (!dap && !drive))
        return reply(status(code, kPnioRw, 0xB2, 0), {});
    if (index == kIM0) {
        if (write)
            return reply(status(code, kPnioRw, 0xB6, 0), {});
        // Served from either submodule and cut to the requested length. For example, a read of 20
        // bytes gets the first 20 of the 60.
        Bytes r = im0();
        if (r.size() > length)
            r.resize(length);
        return reply(0, r);
    }
    // Only the drive's submodule has parameter records. The local one disappears while
    // noLocalAccess is set.
    const bool parameter = drive && (index == kParameterGlobal || (index == kParameterLocal && !m_knobs.noLocalAccess));
    if (!parameter)
        return reply(status(code, kPnioRw, 0xB0, 0), {});
    if (implicit)
        return reply(status(code, kPnioRw, 0xB6, 0), {}); // parameters need the connection
    // Checked before the write and read paths. A finite count drops by one per access it spoils,
    // and kAlways never runs down.
    if (m_knobs.pnioError) {
        if (m_knobs.pnioError != IoKnobs::kAlways)
            --m_knobs.pnioError;
        char t[64];
        std::snprintf(t, sizeof t, "pnio: record 0x%04X answered with error 0x%02X 0x%02X", index, m_knobs.errorCode1,
                      m_knobs.errorCode2);
        m_log.push_back(t);
        return reply(status(code, kPnioRw, m_knobs.errorCode1, m_knobs.errorCode2), {});
    }
    if (write) {
        // The data must match the header length exactly, be non-empty and fit the drive's response
        // limit.
        if (data.size() != length || length == 0 || length > simpd::PdDrive::kMaxResponse)
            return reply(status(code, kPnioRw, 0xB1, 0), {});
        ++m_requests;
        Bytes response = m_drive.handle(data);
        useTransferFormats(response);
        // m_ar is set here, because implicit access returned above. A second write overwrites an
        // answer that was never read.
        m_ar->response = std::move(response);
        return reply(0, {});
    }
    // notReady counts down only on reads that would otherwise have succeeded. A read with no
    // answer parked gets the same status without using up the count.
    if (!m_ar->response || m_knobs.notReady) {
        if (m_ar->response && m_knobs.notReady != IoKnobs::kAlways)
            --m_knobs.notReady;
        return reply(status(code, kPnioRw, 0xB5, 0), {});
    }
    // The answer is consumed here: a second read meets the not-ready status until the next write.
    // Bytes beyond the requested length are discarded.
    Bytes r = std::move(*m_ar->response);
    m_ar->response.reset();
    if (r.size() > length)
        r.resize(length);
    return reply(0, r);
}

bool applyPnKnob(IoKnobs& io, RpcKnobs& rpc, const std::string& name, const std::vector<std::string>& args,
                 std::string& error) {
    // "on" every time, "off", or a number of the next ones; bare: dflt.
    auto count = [&](const std::string* word, uint32_t dflt, uint32_t& target) {
        // No word gives dflt, "on" gives UINT32_MAX, "off" gives 0, and a number up to 1000000
        // gives that count.
        if (!word) {
            target = dflt;
            return true;
        }
        if (*word == "on") {
            target = UINT32_MAX;
            return true;
        }
        if (*word == "off") {
            target = 0;
            return true;
        }
        const auto n = simdev::parseKnobNumber(*word);
        if (!n || *n > 1000000) {
            error = name + ": expected on, off or a count, got '" + *word + "'";
            return false;
        }
        target = static_cast<uint32_t>(*n);
        return true;
    };
    auto on = [&](const std::string* word, bool& target) {
        if (!word || *word == "on")
            target = true;
        else if (*word == "off")
            target = false;
        else {
            error = name + ": expected on or off, got '" + *word + "'";
            return false;
        }
        return true;
    };
    const std::string* a0 = args.size() > 0 ? &args[0] : nullptr;
    const std::string* a1 = args.size() > 1 ? &args[1] : nullptr;
    if (name == "rpc-silent")
        return on(a0, rpc.silent);
    if (name == "no-local-access")
        return on(a0, io.noLocalAccess);
    // A bare "not-ready" is refused. With a word it takes a count, on or off.
    if (name == "not-ready") {
        if (!a0) {
            error = "not-ready: expected a count or off";
            return false;
        }
        return count(a0, 1, io.notReady);
    }
    if (name == "pnio-error") {
        if (!a0) {
            error = "pnio-error: expected CODE1[:CODE2]";
            return false;
        }
        // Without a colon, ErrorCode2 is 0. For example, "0xB5" and a second word 3 spoil the next
        // three parameter accesses with B5 00.
        const size_t colon = a0->find(':');
        const auto c1 = simdev::parseKnobNumber(a0->substr(0, colon));
        const auto c2 =
            colon == std::string::npos ? std::optional<uint64_t>(0) : simdev::parseKnobNumber(a0->substr(colon + 1));
        if (!c1 || !c2 || *c1 > 0xFF || *c2 > 0xFF) {
            error = "pnio-error: expected CODE1[:CODE2] of a byte each, got '" + *a0 + "'";
            return false;
        }
        io.errorCode1 = static_cast<uint8_t>(*c1);
        io.errorCode2 = static_cast<uint8_t>(*c2);
        return count(a1, 1, io.pnioError);
    }
    // "late off" clears the count only and keeps lateMs. "late 500" sets 500 ms for every call.
    // With no word at all, lateMs is unchanged and the count becomes kAlways.
    if (name == "late") {
        if (a0 && *a0 == "off") {
            rpc.late = 0;
            return true;
        }
        if (a0) {
            const auto ms = simdev::parseKnobNumber(*a0);
            if (!ms || *ms > 600000) {
                error = "late: expected milliseconds, got '" + *a0 + "'";
                return false;
            }
            rpc.lateMs = static_cast<uint32_t>(*ms);
        }
        return count(a1, RpcKnobs::kAlways, rpc.late);
    }
    if (name == "drop-fragment") {
        const std::string* c = a0;
        // The first word is taken as INDEX only when a second word follows. "drop-fragment 2 3"
        // drops fragment 2 in three answers, while "drop-fragment 2" drops the kept index in two
        // answers.
        if (a0 && *a0 != "on" && *a0 != "off" && a1) {
            const auto i = simdev::parseKnobNumber(*a0);
            if (!i || *i > 1000) {
                error = "drop-fragment: expected INDEX, got '" + *a0 + "'";
                return false;
            }
            rpc.droppedIndex = static_cast<uint16_t>(*i);
            c = a1;
        }
        return count(c, 1, rpc.dropFragment);
    }
    if (name == "fragment-size") {
        const auto n = a0 ? simdev::parseKnobNumber(*a0) : std::nullopt;
        // A missing word or a number outside 16 to 1384 is refused.
        if (!n || *n < 16 || *n > 1384) {
            error = "fragment-size: expected 16 to 1384 bytes";
            return false;
        }
        rpc.fragmentBytes = static_cast<size_t>(*n);
        return true;
    }
    error = "unknown knob: " + name;
    return false;
}

} // namespace simpn
