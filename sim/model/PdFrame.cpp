/*
 * Builds and checks the line's frames. dataBody and ackBody put a little-endian number first and
 * append the CRC-16 low byte first. encodeFrame escapes such a body between SYN SYN STX and ETX.
 * FrameDecoder undoes the escaping byte by byte and queues each body, or a '+++', as an event, and
 * parseBody then checks a queued body's CRC and splits it.
 */
#include "sim/model/PdFrame.h"

#include <array>

namespace simpd {

namespace {
const std::array<uint16_t, 256>& crcTable() {
    // Built once on first use: entry i is the register after shifting byte i through eight steps
    // from zero, so crc16 handles a whole byte with one lookup.
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i << 8);
            for (int b = 0; b < 8; ++b)
                c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x4EAB : c << 1);
            t[i] = c;
        }
        return t;
    }();
    return table;
}

void putLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void appendCrc(Bytes& body) {
    const uint16_t c = crc16(body);
    body.push_back(static_cast<uint8_t>(c));
    body.push_back(static_cast<uint8_t>(c >> 8));
}
} // namespace

uint16_t crc16(const uint8_t* data, size_t length, uint16_t crc) {
    const auto& t = crcTable();
    // Each step indexes the table by the register's high byte XOR the next data byte, then XORs
    // that entry into the register shifted left by eight.
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>(t[((crc >> 8) ^ data[i]) & 0xFF] ^ (crc << 8));
    return crc;
}

Bytes dataBody(uint32_t number, const Bytes& payload) {
    Bytes body;
    body.reserve(payload.size() + 6);
    putLe32(body, number);
    body.insert(body.end(), payload.begin(), payload.end());
    appendCrc(body);
    return body;
}

Bytes ackBody(uint32_t number) {
    Bytes body;
    putLe32(body, number);
    appendCrc(body);
    return body;
}

Bytes encodeFrame(const Bytes& body) {
    Bytes out = {kSyn, kSyn, kStx};
    out.reserve(body.size() * 2 + 4);
    for (uint8_t b : body) {
        // Bytes 0x31 and up go as they are; 0x30 and below become DLE and the byte plus 0x40, so
        // 0x02 travels as 0x10 0x42 and no SYN, STX, ETX or DLE appears inside a body.
        if (b > 0x30) {
            out.push_back(b);
        } else {
            out.push_back(kDle);
            out.push_back(static_cast<uint8_t>(b + 0x40));
        }
    }
    out.push_back(kEtx);
    return out;
}

std::optional<Body> parseBody(const Bytes& body) {
    if (body.size() < 6)
        return std::nullopt;
    const size_t n = body.size() - 2;
    const uint16_t sent = static_cast<uint16_t>(body[n] | body[n + 1] << 8);
    if (crc16(body.data(), n) != sent)
        return std::nullopt;
    Body out;
    out.number = static_cast<uint32_t>(body[0] | body[1] << 8 | body[2] << 16 | static_cast<uint32_t>(body[3]) << 24);
    // Exactly 6 bytes (number and CRC) is an ACK; a longer body is data, its payload lying between
    // the number and the CRC.
    out.isAck = body.size() == 6;
    out.payload.assign(body.begin() + 4, body.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

void FrameDecoder::feed(const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = data[i];
        // Outside a frame, every byte but STX counts as dropped, '+' included; three '+' in a row
        // also yield a Plus event.
        if (!m_inFrame) {
            if (b == kStx) {
                m_inFrame = true;
                m_escape = false;
                m_body.clear();
                m_plus = 0;
                continue;
            }
            if (b == '+') {
                if (++m_plus == 3) {
                    m_ready.push_back({Event::Plus, {}});
                    m_plus = 0;
                }
            } else {
                m_plus = 0;
            }
            ++m_dropped;
            continue;
        }
        if (b == kEtx) {
            m_ready.push_back({Event::Frame, std::move(m_body)});
            m_body.clear();
            m_inFrame = false;
            continue;
        }
        if (b == kStx) { // a new frame begins: the broken one is lost
            m_dropped += m_body.size();
            m_body.clear();
            m_escape = false;
            continue;
        }
        // ETX and STX are checked first, so they still end or restart the frame right after a DLE;
        // otherwise the escaped byte is taken back down by 0x40.
        if (m_escape) {
            m_body.push_back(static_cast<uint8_t>(b - 0x40));
            m_escape = false;
        } else if (b == kDle) {
            m_escape = true;
        } else {
            m_body.push_back(b);
        }
        // Once the decoded body passes the limit, it is dropped, and so is everything up to the
        // next STX.
        if (m_body.size() > kMaxBody) {
            m_dropped += m_body.size();
            m_body.clear();
            m_inFrame = false;
        }
    }
}

std::optional<FrameDecoder::Event> FrameDecoder::next() {
    // When every event has been handed out, the list is emptied, so it does not grow across feeds.
    if (m_readyPos >= m_ready.size()) {
        m_ready.clear();
        m_readyPos = 0;
        return std::nullopt;
    }
    return std::move(m_ready[m_readyPos++]);
}

void FrameDecoder::reset() {
    m_inFrame = m_escape = false;
    m_plus = 0;
    m_body.clear();
    m_ready.clear();
    m_readyPos = 0;
}

} // namespace simpd
