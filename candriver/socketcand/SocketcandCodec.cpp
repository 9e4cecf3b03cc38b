/*
 * Encodes and decodes text messages in which each message is a body between '<' and '>', with
 * fields separated by spaces or tabs. extractMessages() cuts complete bodies out of a receive
 * buffer, and splitFields() breaks a body into fields. The parse functions turn send, frame or
 * rtr, and error bodies into records, and the format functions build them. Identifiers are hex,
 * three digits for standard and eight for extended. frameBits() gives a frame's worst-case length
 * in bits on the bus.
 */
#include "candriver/socketcand/SocketcandCodec.h"

#include <cinttypes>
#include <cstdio>

namespace tamsel::candriver::socketcand {

namespace {

bool hexValue(char c, uint32_t& v) {
    if (c >= '0' && c <= '9') {
        v = uint32_t(c - '0');
        return true;
    }
    if (c >= 'a' && c <= 'f') {
        v = uint32_t(c - 'a' + 10);
        return true;
    }
    if (c >= 'A' && c <= 'F') {
        v = uint32_t(c - 'A' + 10);
        return true;
    }
    return false;
}

// The digit limit prevents overflow, because eight hex digits fit in 32 bits. Empty text, a sign
// or a 0x prefix is rejected.
bool parseHex(std::string_view text, size_t maxDigits, uint32_t& out) {
    if (text.empty() || text.size() > maxDigits)
        return false;
    uint32_t v = 0;
    for (char c : text) {
        uint32_t d;
        if (!hexValue(c, d))
            return false;
        v = (v << 4) | d;
    }
    out = v;
    return true;
}

// Twelve decimal digits stay far below 2^64, and so do seconds times 1000000.
bool parseDec(std::string_view text, size_t maxDigits, uint64_t& out) {
    if (text.empty() || text.size() > maxDigits)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    out = v;
    return true;
}

// The error text is optional; a null pointer just skips it.
void fail(std::string* error, const char* text) {
    if (error)
        *error = text;
}

// A wire dlc never exceeds 8: CAN 2.0 dlc codes 9 to 15 also mean 8 bytes.
uint8_t wireDlc(const CanMessage& msg) {
    uint8_t dlc = uint8_t(msg.dlc & 0xFF);
    return dlc > 8 ? 8 : dlc;
}

// The fraction is cut to six digits and padded on the right: "12.5" gives 12500000 us, "3." gives
// 3000000, and "1.1234567" gives 1123456. A leading dot fails because the seconds part is empty.
bool parseTimestamp(std::string_view text, uint64_t& us) {
    size_t dot = text.find('.');
    uint64_t sec = 0, frac = 0;
    if (dot == std::string_view::npos) {
        if (!parseDec(text, 12, sec))
            return false;
        us = sec * 1000000u;
        return true;
    }
    if (!parseDec(text.substr(0, dot), 12, sec))
        return false;
    std::string_view f = text.substr(dot + 1);
    if (f.size() > 6)
        f = f.substr(0, 6);
    if (!f.empty() && !parseDec(f, 6, frac))
        return false;
    for (size_t i = f.size(); i < 6; ++i)
        frac *= 10;
    us = sec * 1000000u + frac;
    return true;
}

// Data bytes either as one run of hex digits or as one token per byte.
bool parseDataFields(const std::vector<std::string_view>& f, size_t first, CanMessage& msg, size_t& count) {
    count = 0;
    // The caller must pass first no greater than f.size(); the parsers pass 3 after checking for
    // at least three fields.
    size_t n = f.size() - first;
    if (n == 0)
        return true;
    // A single field longer than two characters is a run of bytes: "1122" gives 0x11 and 0x22. A
    // run of odd length or longer than 16 digits is rejected; a field of one or two digits is one
    // byte.
    if (n == 1 && f[first].size() > 2) {
        std::string_view run = f[first];
        if (run.size() % 2 != 0 || run.size() > 16)
            return false;
        for (size_t i = 0; i < run.size(); i += 2) {
            uint32_t b;
            if (!parseHex(run.substr(i, 2), 2, b))
                return false;
            msg.data[count++] = uint8_t(b);
        }
        return true;
    }
    // More than eight fields are rejected, which keeps writes within the eight data bytes.
    if (n > 8)
        return false;
    for (size_t i = first; i < f.size(); ++i) {
        uint32_t b;
        if (!parseHex(f[i], 2, b))
            return false;
        msg.data[count++] = uint8_t(b);
    }
    return true;
}

} // namespace

// Complete bodies are returned, and the buffer keeps only the unfinished tail. Text before a '<'
// is discarded, and an unfinished message longer than maxPending is dropped as well. For example,
// "xx< a >< b" returns "a" and leaves "< b".
std::vector<std::string> extractMessages(std::string& buffer, size_t maxPending) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t open = buffer.find('<', pos);
        if (open == std::string::npos) {
            pos = buffer.size();
            break;
        }
        size_t close = buffer.find('>', open + 1);
        if (close == std::string::npos) {
            pos = open;
            if (buffer.size() - open > maxPending)
                pos = buffer.size();
            break;
        }
        // A '<' inside a message means the earlier one was cut: resync on it.
        size_t inner = buffer.find('<', open + 1);
        if (inner != std::string::npos && inner < close) {
            pos = inner;
            continue;
        }
        // Blanks at both ends are trimmed, and "<>" yields an empty body.
        std::string_view body(buffer.data() + open + 1, close - open - 1);
        while (!body.empty() && (body.front() == ' ' || body.front() == '\t'))
            body.remove_prefix(1);
        while (!body.empty() && (body.back() == ' ' || body.back() == '\t'))
            body.remove_suffix(1);
        out.emplace_back(body);
        pos = close + 1;
    }
    buffer.erase(0, pos);
    return out;
}

// Runs of blanks count as one separator, so no field is ever empty.
std::vector<std::string_view> splitFields(std::string_view body) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < body.size()) {
        while (i < body.size() && (body[i] == ' ' || body[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < body.size() && body[i] != ' ' && body[i] != '\t')
            ++i;
        if (i > start)
            out.push_back(body.substr(start, i - start));
    }
    return out;
}

// Standard identifiers are padded to three digits and extended ones to eight: 0x12 gives "012",
// and extended 0x1ABC gives "00001ABC".
std::string formatId(uint32_t id) {
    char buf[16];
    if (id & CANMSG_EXTENDED_FLAG)
        std::snprintf(buf, sizeof buf, "%08" PRIX32, id & CANMSG_EXT_ID_MASK);
    else
        std::snprintf(buf, sizeof buf, "%03" PRIX32, id & CANMSG_STD_ID_MASK);
    return buf;
}

bool parseId(std::string_view text, uint32_t& id) {
    uint32_t v;
    if (!parseHex(text, 8, v) || v > CANMSG_EXT_ID_MASK)
        return false;
    // More than three digits marks an identifier as extended even when its value is small, so
    // "0123" is extended 0x123. This keeps formatId's eight-digit output extended when it is
    // parsed back.
    id = (text.size() > 3 || v > CANMSG_STD_ID_MASK) ? (v | CANMSG_EXTENDED_FLAG) : v;
    return true;
}

// Standard id 0x123 with bytes 11 22 gives "< send 123 2 11 22 >". The length is written in
// decimal and parsed as hex, which is the same for 0 to 8.
std::string formatSend(const CanMessage& msg) {
    uint8_t dlc = wireDlc(msg);
    std::string s = msg.rtr ? "< sendrtr " : "< send ";
    s += formatId(msg.id);
    char buf[8];
    std::snprintf(buf, sizeof buf, " %u", unsigned(dlc));
    s += buf;
    if (!msg.rtr) {
        for (uint8_t i = 0; i < dlc; ++i) {
            std::snprintf(buf, sizeof buf, " %02X", unsigned(msg.data[i]));
            s += buf;
        }
    }
    s += " >";
    return s;
}

std::string formatFrame(const CanMessage& msg, uint64_t timestampUs) {
    uint8_t dlc = wireDlc(msg);
    char ts[48];
    // Seconds, then six digits of microseconds: 1500000 us gives "1.500000".
    std::snprintf(ts, sizeof ts, "%" PRIu64 ".%06" PRIu64, timestampUs / 1000000u, timestampUs % 1000000u);
    std::string s;
    if (msg.rtr) {
        // A remote frame carries its length instead of data, as in "< rtr 123 1.500000 2 >".
        s = "< rtr " + formatId(msg.id) + " " + ts + " " + std::to_string(dlc) + " >";
        return s;
    }
    s = "< frame " + formatId(msg.id) + " " + ts + " ";
    char b[4];
    for (uint8_t i = 0; i < dlc; ++i) {
        std::snprintf(b, sizeof b, "%02X", unsigned(msg.data[i]));
        s += b;
    }
    // For dlc 0 this leaves two spaces: an empty data field, not a missing one.
    s += " >";
    return s;
}

std::string formatErrorFrame(uint32_t errorClass) {
    char buf[32];
    // The class is cut to the 29-bit identifier mask before it is written.
    std::snprintf(buf, sizeof buf, "< error %" PRIX32 " >", errorClass & CANMSG_EXT_ID_MASK);
    return buf;
}

bool parseSend(std::string_view body, CanMessage& msg, std::string* error) {
    auto f = splitFields(body);
    // At least three fields are required, so a remote frame also needs its length.
    if (f.size() < 3 || (f[0] != "send" && f[0] != "sendrtr")) {
        fail(error, "expected: send ID DLC DATA...");
        return false;
    }
    CanMessage m{};
    m.rtr = f[0] == "sendrtr" ? 1 : 0;
    if (!parseId(f[1], m.id)) {
        fail(error, "bad identifier");
        return false;
    }
    uint32_t dlc;
    // The length is hex of at most two digits, and values above 8 are rejected: "08" passes and
    // "9" fails.
    if (!parseHex(f[2], 2, dlc) || dlc > 8) {
        fail(error, "bad data length");
        return false;
    }
    m.dlc = uint16_t(dlc);
    if (m.rtr) {
        if (f.size() != 3) {
            fail(error, "remote frame carries no data");
            return false;
        }
    } else {
        size_t count;
        if (!parseDataFields(f, 3, m, count)) {
            fail(error, "bad data bytes");
            return false;
        }
        // The byte count must match the length field, so "send 123 2 11" fails.
        if (count != dlc) {
            fail(error, "data length and data bytes differ");
            return false;
        }
    }
    msg = m;
    return true;
}

bool parseFrame(std::string_view body, CanMessage& msg, uint64_t* timestampUs, std::string* error) {
    auto f = splitFields(body);
    if (f.size() < 3 || (f[0] != "frame" && f[0] != "rtr")) {
        fail(error, "expected: frame ID TIME DATA");
        return false;
    }
    CanMessage m{};
    if (!parseId(f[1], m.id)) {
        fail(error, "bad identifier");
        return false;
    }
    uint64_t ts = 0;
    if (!parseTimestamp(f[2], ts)) {
        fail(error, "bad time stamp");
        return false;
    }
    if (f[0] == "rtr") {
        uint32_t dlc = 0;
        // The length of a remote frame is optional and defaults to 0.
        if (f.size() > 4 || (f.size() == 4 && (!parseHex(f[3], 2, dlc) || dlc > 8))) {
            fail(error, "bad remote frame length");
            return false;
        }
        m.rtr = 1;
        m.dlc = uint16_t(dlc);
    } else {
        size_t count;
        if (!parseDataFields(f, 3, m, count)) {
            fail(error, "bad data bytes");
            return false;
        }
        // A data frame's length is the number of bytes parsed; the protocol carries no separate
        // length field for it.
        m.dlc = uint16_t(count);
    }
    msg = m;
    if (timestampUs)
        *timestampUs = ts;
    return true;
}

bool parseErrorFrame(std::string_view body, uint32_t& errorClass) {
    auto f = splitFields(body);
    if (f.size() != 2 || f[0] != "error")
        return false;
    // Exactly two fields are required, with the class in up to eight hex digits.
    return parseHex(f[1], 8, errorClass);
}

// Bits on the wire, from start of frame through interframe space:
//   standard: SOF 1, id 11, RTR 1, IDE 1, r0 1, DLC 4, data 8n, CRC 15,
//             CRC delimiter 1, ACK 1, ACK delimiter 1, EOF 7, IFS 3 = 47 + 8n
//   extended: SOF 1, id 11, SRR 1, IDE 1, id 18, RTR 1, r1 1, r0 1, DLC 4,
//             data 8n, then as above = 67 + 8n
// plus stuff bits at their worst case, one per four bits after the first of
// the stuffed span (SOF through CRC: 34 + 8n standard, 54 + 8n extended):
//   floor((span - 1) / 4). A remote frame carries no data bits.
uint32_t frameBits(const CanMessage& msg) {
    uint32_t n = msg.rtr ? 0 : wireDlc(msg);
    bool ext = (msg.id & CANMSG_EXTENDED_FLAG) != 0;
    uint32_t span = (ext ? 54u : 34u) + 8u * n;
    uint32_t base = (ext ? 67u : 47u) + 8u * n;
    // A standard frame with eight bytes has span 98 and base 111, plus 97 / 4 = 24 stuff bits, for
    // 135 bits. An extended remote frame has span 54 and base 67, plus 13 stuff bits, for 80 bits,
    // whatever its length field says.
    return base + (span - 1) / 4;
}

} // namespace tamsel::candriver::socketcand
