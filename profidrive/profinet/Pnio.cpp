/*
 * Encodes and decodes the PNIO blocks a supervisor exchanges with a drive: the NDR array header
 * around each request and answer, the connect, record read/write and release blocks, the I&M0
 * record, and readable text for a PNIO status. Builders append big-endian fields to a byte vector.
 * They use open and close so that BlockLength is patched in once the body is known. Parsers read
 * fixed offsets after checking lengths, and return nothing when a block is too short or of another
 * type. Only the NDR header follows the byte order the caller gives.
 */
#include "profidrive/profinet/Pnio.h"

#include "platform/Text.h"

namespace profinet {

namespace {

void be16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void be32(Bytes& b, uint32_t v) {
    be16(b, static_cast<uint16_t>(v >> 16));
    be16(b, static_cast<uint16_t>(v));
}
// NDR integers follow the RPC header's byte order: with le the least significant byte goes first,
// so 0x01020304 becomes 04 03 02 01.
void ndr32(Bytes& b, uint32_t v, bool le) {
    if (le)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    else
        be32(b, v);
}
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t* p) { return static_cast<uint32_t>(rd16(p)) << 16 | rd16(p + 2); }
uint32_t ndrRead32(const uint8_t* p, bool le) {
    return le ? (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24) : rd32(p);
}

// BlockType, BlockLength (filled by close), version 1.0.
size_t open(Bytes& b, uint16_t type) {
    const size_t at = b.size();
    be16(b, type);
    be16(b, 0);
    b.push_back(1);
    b.push_back(0);
    return at;
}
void close(Bytes& b, size_t at) {
    // BlockLength counts from the version bytes on, so the 4 bytes of type and length are left
    // out: a block of 64 bytes in all gets 60.
    const size_t length = b.size() - at - 4;
    b[at + 2] = static_cast<uint8_t>(length >> 8);
    b[at + 3] = static_cast<uint8_t>(length);
}

const char* errorCodeText(uint8_t code) {
    switch (code) {
    case 0x81:
        return "PNIO";
    case 0xCF:
        return "RTA error";
    case 0xDA:
        return "alarm acknowledge";
    case 0xDB:
        return "connect (IODConnectRes)";
    case 0xDC:
        return "release (IODReleaseRes)";
    case 0xDD:
        return "control (IODControlRes)";
    case 0xDE:
        return "read record (IODReadRes)";
    case 0xDF:
        return "write record (IODWriteRes)";
    default:
        return "unknown ErrorCode";
    }
}

std::string pniorwText(uint8_t code1) {
    switch (code1) {
    case 0xA0:
        return "application: read error";
    case 0xA1:
        return "application: write error";
    case 0xA2:
        return "application: module failure";
    case 0xA7:
        return "application: busy";
    case 0xA8:
        return "application: version conflict";
    case 0xA9:
        return "application: feature not supported";
    case 0xB0:
        return "access: invalid index";
    case 0xB1:
        return "access: write length error";
    case 0xB2:
        return "access: invalid slot/subslot";
    case 0xB3:
        return "access: type conflict";
    case 0xB4:
        return "access: invalid area/API";
    case 0xB5:
        return "access: state conflict";
    case 0xB6:
        return "access: access denied";
    case 0xB7:
        return "access: invalid range";
    case 0xB8:
        return "access: invalid parameter";
    case 0xB9:
        return "access: invalid type";
    case 0xBA:
        return "access: backup";
    case 0xC0:
        return "resource: read constrain conflict";
    case 0xC1:
        return "resource: write constrain conflict";
    case 0xC2:
        return "resource: resource busy";
    case 0xC3:
        return "resource: resource unavailable";
    default:
        return plat::format("ErrorCode1 0x%02X", code1);
    }
}

std::string pnioText(uint8_t code1, uint8_t code2) {
    switch (code1) {
    case 1:
        return plat::format("connect: faulty ARBlockReq (field %u)", code2);
    case 8:
        return plat::format("read/write record: faulty record header (field %u)", code2);
    case 20:
        return plat::format("control: faulty IODControlReq (field %u)", code2);
    case 40:
        return plat::format("release: faulty IODReleaseReq (field %u)", code2);
    case 64: {
        static const char* const kCmrpc[] = {
            "ArgsLength invalid",  "unknown blocks",  "IOCR missing",   "wrong AlarmCRBlock count",
            "out of AR resources", "AR UUID unknown", "state conflict", "out of provider, consumer or alarm resources",
            "out of memory"};
        // ErrorCode2 indexes the nine CMRPC reasons, and a value of 9 or more falls back to the
        // number: code2 12 gives "CMRPC: reason 12".
        return std::string("CMRPC: ") +
               (code2 < sizeof kCmrpc / sizeof *kCmrpc ? kCmrpc[code2] : plat::format("reason %u", code2).c_str());
    }
    case 61:
        return plat::format("CMDEV: state machine of the device (reason %u)", code2);
    case 253:
        return plat::format("RTA: the relation was aborted (reason %u)", code2);
    default:
        return plat::format("ErrorCode1 %u, ErrorCode2 %u", code1, code2);
    }
}

} // namespace

// ErrorCode is the top byte and this is the inverse of value(): 0xDF80B500 gives code 0xDF, decode
// 0x80, code1 0xB5, code2 0x00.
PnioStatus PnioStatus::From(uint32_t v) {
    return PnioStatus{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                      static_cast<uint8_t>(v)};
}

std::string PnioStatus::Text() const {
    std::string t = plat::format("PNIO status 0x%08X", value());
    if (ok())
        return t + ": no error";
    t += std::string(": ") + errorCodeText(code);
    // ErrorDecode picks how ErrorCode1 and 2 are read. For example, 0xDE80B000 gives "read record
    // (IODReadRes), PNIORW, access: invalid index, ErrorCode2 0x00".
    switch (decode) {
    case 0x80:
        return t + ", PNIORW, " + pniorwText(code1) + plat::format(", ErrorCode2 0x%02X", code2);
    case 0x81:
        return t + ", PNIO, " + pnioText(code1, code2);
    case 0x82:
        return t + plat::format(", manufacturer specific 0x%02X 0x%02X", code1, code2);
    default:
        return t + plat::format(", ErrorDecode 0x%02X", decode);
    }
}

// ArgsLength and ActualCount both equal the block bytes, and ArgsMaximum and MaximumCount both
// equal argsMaximum: 40 bytes of blocks with argsMaximum 1024 give 1024, 40, 1024, 0, 40.
Bytes NdrRequest(const Bytes& blocks, uint32_t argsMaximum, bool le) {
    Bytes b;
    ndr32(b, argsMaximum, le);
    ndr32(b, static_cast<uint32_t>(blocks.size()), le);
    ndr32(b, argsMaximum, le);
    ndr32(b, 0, le);
    ndr32(b, static_cast<uint32_t>(blocks.size()), le);
    b.insert(b.end(), blocks.begin(), blocks.end());
    return b;
}

// Only PNIOStatus at offset 0 and ActualCount at offset 16 of the 20-byte array header are used.
// Exactly ActualCount bytes become the blocks and trailing bytes are ignored. A count that reaches
// past the body's end rejects the whole answer.
std::optional<NdrResponse> ParseNdrResponse(const Bytes& body, bool le) {
    if (body.size() < 20)
        return std::nullopt;
    NdrResponse r;
    r.status = PnioStatus::From(ndrRead32(body.data(), le));
    const uint32_t actual = ndrRead32(body.data() + 16, le);
    if (actual > body.size() - 20)
        return std::nullopt;
    r.blocks.assign(body.begin() + 20, body.begin() + 20 + actual);
    return r;
}

// The AR type is always supervisor and the properties are always those of device access.
// StationNameLength is the name's byte count, with no terminator.
Bytes BuildARBlockReq(const Uuid& ar, uint16_t sessionKey, const Mac& initiatorMac, const Uuid& initiatorObject,
                      uint16_t activityTimeoutFactor, const std::string& stationName) {
    Bytes b;
    const size_t at = open(b, pnio::kBlockARReq);
    be16(b, pnio::kARTypeSupervisor);
    ar.Put(b, false);
    be16(b, sessionKey);
    b.insert(b.end(), initiatorMac.begin(), initiatorMac.end());
    initiatorObject.Put(b, false);
    be32(b, pnio::kARPropertiesDeviceAccess);
    be16(b, activityTimeoutFactor);
    be16(b, kEtherTypeProfinet); // CMInitiatorUDPRTPort: no UDP real time
    be16(b, static_cast<uint16_t>(stationName.size()));
    b.insert(b.end(), stationName.begin(), stationName.end());
    close(b, at);
    return b;
}

std::optional<ARBlockRes> ParseARBlockRes(const Bytes& blocks) {
    // Walks the blocks by their headers, stepping 4 plus BlockLength each time. A block that runs
    // past the end stops the walk with nothing, and blocks of other types are passed over.
    for (size_t p = 0; p + 6 <= blocks.size();) {
        const uint16_t type = rd16(&blocks[p]);
        const size_t length = rd16(&blocks[p + 2]);
        if (p + 4 + length > blocks.size())
            return std::nullopt;
        // 28 is version(2) + ARType(2) + ARUUID(16) + SessionKey(2) + responder MAC(6). The data
        // starts after the version at p+6, so the MAC is bytes 20 to 25 of it, and
        // CMResponderUDPRTPort is not read.
        if (type == pnio::kBlockARRes && length >= 2 + 2 + 16 + 2 + 6) {
            const uint8_t* d = &blocks[p + 6];
            ARBlockRes r;
            r.arType = rd16(d);
            r.ar = Uuid::Get(d + 2, false);
            r.sessionKey = rd16(d + 18);
            std::copy(d + 20, d + 26, r.responderMac.begin());
            return r;
        }
        p += 4 + length;
    }
    return std::nullopt;
}

namespace {

// Lays out the 64-byte IOD request header: the 6-byte block header, SeqNumber, ARUUID, API, Slot,
// Subslot, 2 padding bytes, Index and RecordDataLength make 40 bytes. The 24-byte tail is either
// the target UUID followed by 8 zero bytes, or 24 zero bytes.
Bytes recordHeader(uint16_t type, uint16_t sequence, const Uuid& ar, const RecordAddress& at, uint32_t length,
                   const Uuid* target) {
    Bytes b;
    const size_t start = open(b, type);
    be16(b, sequence);
    ar.Put(b, false);
    be32(b, at.api);
    be16(b, at.slot);
    be16(b, at.subslot);
    be16(b, 0);
    be16(b, at.index);
    // For a write this is the size of the data that follows the header; for a read, the most the
    // device may return.
    be32(b, length);
    if (target) {
        target->Put(b, false);
        b.insert(b.end(), 8, 0);
    } else {
        b.insert(b.end(), 24, 0);
    }
    close(b, start);
    return b;
}

} // namespace

Bytes BuildWriteReqHeader(uint16_t sequence, const Uuid& ar, const RecordAddress& at, uint32_t length) {
    return recordHeader(pnio::kBlockWriteReq, sequence, ar, at, length, nullptr);
}

Bytes BuildReadReqHeader(uint16_t sequence, const Uuid& ar, const RecordAddress& at, uint32_t maxLength,
                         bool implicit) {
    // A Read Implicit carries a nil target AR UUID; PnioClient::record also passes a nil AR for
    // it.
    const Uuid nil;
    return recordHeader(pnio::kBlockReadReq, sequence, ar, at, maxLength, implicit ? &nil : nullptr);
}

// Reads fixed offsets of the 64-byte header: SeqNumber at 6, ARUUID at 8, API at 24, Slot at 28,
// Subslot at 30, Index at 34, RecordDataLength at 36, and AdditionalValue1 and 2 at 40 and 42.
// PNIOStatus at 44 is read only for a write answer.
std::optional<std::pair<RecordResHeader, Bytes>> ParseRecordRes(const Bytes& blocks) {
    if (blocks.size() < pnio::kHeaderBlockBytes)
        return std::nullopt;
    const uint8_t* d = blocks.data();
    RecordResHeader h;
    h.type = rd16(d);
    // BlockLength must be exactly 60, which with the 4 bytes of type and length makes the 64-byte
    // header; any other length is refused.
    if ((h.type != pnio::kBlockReadRes && h.type != pnio::kBlockWriteRes) || rd16(d + 2) != 60)
        return std::nullopt;
    h.sequence = rd16(d + 6);
    h.ar = Uuid::Get(d + 8, false);
    h.at.api = rd32(d + 24);
    h.at.slot = rd16(d + 28);
    h.at.subslot = rd16(d + 30);
    h.at.index = rd16(d + 34);
    h.length = rd32(d + 36);
    h.additional1 = rd16(d + 40);
    h.additional2 = rd16(d + 42);
    if (h.type == pnio::kBlockWriteRes)
        h.status = PnioStatus{d[44], d[45], d[46], d[47]};
    Bytes data(blocks.begin() + pnio::kHeaderBlockBytes, blocks.end());
    // A read answer may carry more than RecordDataLength, and the surplus is cut off: a 10-byte
    // record followed by 6 more bytes returns 10. Write answers keep whatever follows the header.
    if (h.type == pnio::kBlockReadRes && data.size() > h.length)
        data.resize(h.length);
    return std::make_pair(h, std::move(data));
}

Bytes BuildReleaseBlock(const Uuid& ar, uint16_t sessionKey) {
    Bytes b;
    const size_t at = open(b, pnio::kBlockReleaseReq);
    be16(b, 0);
    ar.Put(b, false);
    be16(b, sessionKey);
    be16(b, 0);
    be16(b, pnio::kControlRelease);
    be16(b, 0);
    close(b, at);
    return b;
}

// Offsets after the 6-byte header: vendor at 0, order ID (20 bytes) at 2, serial (16 bytes) at 22,
// hardware revision at 38, software revision at 40 to 43, revision counter at 44, profile ID at
// 46, profile specific type at 48 and supported at 52. Bytes 50 and 51 are not read.
std::optional<IM0> ParseIM0(const Bytes& r) {
    // The block header, then 54 bytes.
    if (r.size() < 60 || rd16(r.data()) != pnio::kBlockIM0)
        return std::nullopt;
    const uint8_t* d = r.data() + 6;
    IM0 m;
    m.vendorId = rd16(d);
    // Fixed-width text fields are padded, so trailing spaces and NULs are removed: "ABC   "
    // becomes "ABC", and an all-blank field becomes empty.
    auto text = [](const uint8_t* p, size_t n) {
        std::string s(reinterpret_cast<const char*>(p), n);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
            s.pop_back();
        return s;
    };
    m.orderId = text(d + 2, 20);
    m.serialNumber = text(d + 22, 16);
    m.hardwareRevision = rd16(d + 38);
    m.softwarePrefix = static_cast<char>(d[40]);
    m.softwareFunctional = d[41];
    m.softwareBugfix = d[42];
    m.softwareInternal = d[43];
    m.revisionCounter = rd16(d + 44);
    m.profileId = rd16(d + 46);
    m.profileSpecificType = rd16(d + 48);
    m.supported = rd16(d + 52);
    return m;
}

// revisionCounter, profileSpecificType and supported are left out of the text.
std::string IM0::Text() const {
    return plat::format("vendor 0x%04X, order %s, serial %s, hardware %u, software %c%u.%u.%u, profile 0x%04X",
                        vendorId, orderId.c_str(), serialNumber.c_str(), hardwareRevision, softwarePrefix,
                        softwareFunctional, softwareBugfix, softwareInternal, profileId);
}

} // namespace profinet
