#include "profidrive/serial/SerialFrame.h"

#include <algorithm>
#include <array>

#include "trace/Trace.h"

namespace profidrive {

namespace {

constexpr uint16_t kPolynomial = 0x4EAB;

constexpr std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ kPolynomial) : static_cast<uint16_t>(crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();

// An escaped body is at most twice as long; with STX and ETX this bounds
// what is kept while waiting for the ETX of a frame.
constexpr size_t kMaxEncodedFrame = 2 * kMaxBodyBytes + 2;

} // namespace

uint16_t Crc16(const uint8_t* data, size_t length, uint16_t crc) {
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>(kCrcTable[((crc >> 8) ^ data[i]) & 0xFF] ^ (crc << 8));
    return crc;
}

std::vector<uint8_t> makeBody(uint32_t packetNumber, const uint8_t* payload, size_t length) {
    std::vector<uint8_t> body;
    body.reserve(length + kFrameOverheadBytes);
    for (int i = 0; i < 4; ++i)
        body.push_back(static_cast<uint8_t>(packetNumber >> (8 * i)));
    body.insert(body.end(), payload, payload + length);
    const uint16_t crc = Crc16(body.data(), body.size());
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

std::vector<uint8_t> encodeData(const uint8_t* body, size_t length) {
    std::vector<uint8_t> out;
    out.reserve(2 * length + 4);
    out.push_back(kSyn);
    out.push_back(kSyn);
    out.push_back(kStx);
    for (size_t i = 0; i < length; ++i) {
        if (body[i] > kLastEscaped) {
            out.push_back(body[i]);
        } else {
            out.push_back(kDle);
            out.push_back(static_cast<uint8_t>(body[i] + 0x40));
        }
    }
    out.push_back(kEtx);
    return out;
}

void FrameReceiver::append(const uint8_t* data, size_t length) {
    m_pending.insert(m_pending.end(), data, data + length);
}

FrameReceiver::Step FrameReceiver::next(std::vector<uint8_t>& body) {
    // "+++" anywhere, the last three bytes included. It never occurs in a
    // frame: '+' is below 0x31 and travels escaped.
    static const uint8_t plus[] = {'+', '+', '+'};
    if (std::search(m_pending.begin(), m_pending.end(), plus, plus + 3) != m_pending.end()) {
        m_pending.clear();
        return Step::Disconnect;
    }
    auto stx = std::find(m_pending.begin(), m_pending.end(), kStx);
    if (stx == m_pending.end()) {
        if (!m_pending.empty() && GetTraceLevel() >= 3)
            Trace("\r\nCRS232::decodeData(): no STX found");
        // Keep a trailing "+" or "++": the rest of a "+++" may follow.
        size_t keep = 0;
        while (keep < 2 && keep < m_pending.size() && m_pending[m_pending.size() - 1 - keep] == '+')
            ++keep;
        m_pending.erase(m_pending.begin(), m_pending.end() - static_cast<std::ptrdiff_t>(keep));
        return Step::NeedMore;
    }
    m_pending.erase(m_pending.begin(), stx);
    auto etx = std::find(m_pending.begin() + 1, m_pending.end(), kEtx);
    if (etx != m_pending.end()) {
        // STX never occurs inside an escaped body: an STX between the first
        // one and the ETX starts the frame, and what lies before it is a
        // stray STX or a frame that lost its end. Decoding from there keeps
        // the good frame instead of losing it with the broken one.
        const auto end = static_cast<size_t>(etx - m_pending.begin());
        size_t last = end - 1;
        while (m_pending[last] != kStx)
            --last; // stops at the first STX, at 0
        if (last > 0) {
            if (GetTraceLevel() >= 3)
                Trace("\r\nCRS232::decodeData(): %d Bytes vor dem letzten STX verworfen", static_cast<int>(last));
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(last));
            etx = m_pending.begin() + static_cast<std::ptrdiff_t>(end - last);
        }
    } else {
        if (m_pending.size() <= kMaxEncodedFrame) {
            if (GetTraceLevel() >= 3)
                Trace("\n\rCRS232::decodeData(): no ETX found");
            return Step::NeedMore;
        }
        // No frame is this long: drop up to the next STX and try again.
        auto again = std::find(m_pending.begin() + 1, m_pending.end(), kStx);
        m_pending.erase(m_pending.begin(), again);
        return Step::TooLong;
    }
    body.clear();
    for (auto it = m_pending.begin() + 1; it != etx; ++it) {
        if (*it == kDle) {
            if (it + 1 == etx)
                break; // an escape without its byte: the CRC check drops the frame
            ++it;
            body.push_back(static_cast<uint8_t>(*it - 0x40));
        } else {
            body.push_back(*it);
        }
    }
    m_pending.erase(m_pending.begin(), etx + 1);
    if (body.size() > kMaxBodyBytes)
        return Step::TooLong;
    if (GetTraceLevel() >= 3)
        Trace("\r\nCRS232::decodeData(): neue Laenge=%d %s", static_cast<int>(body.size()),
              HexDump("", body.data(), body.size()).c_str());
    return Step::Frame;
}

} // namespace profidrive
