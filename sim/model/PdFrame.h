// The serial frame format of the PROFIdrive drive, its far side: CRC-16,
// escaping, the bodies of data and ACK frames, and a decoder that takes
// bytes as they come and yields whole frames.
//
// On the wire: SYN SYN STX, the escaped body, ETX. A body byte up to 0x30
// travels as DLE (0x10) and the byte plus 0x40; the body is a 32-bit packet
// number (little-endian), the payload and a CRC-16 over both (little-
// endian). An ACK's body is just the number and its CRC: 6 bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace simpd {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kSyn = 0x16;
inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEtx = 0x03;
inline constexpr uint8_t kDle = 0x10;

// Polynomial 0x4EAB, most significant bit first, initial value 0, no
// reflection, no final XOR.
uint16_t crc16(const uint8_t* data, size_t length, uint16_t crc = 0);
inline uint16_t crc16(const Bytes& data) { return crc16(data.data(), data.size()); }

// Number, payload, CRC.
Bytes dataBody(uint32_t number, const Bytes& payload);
// Number and CRC.
Bytes ackBody(uint32_t number);
// SYN SYN STX escaped-body ETX.
Bytes encodeFrame(const Bytes& body);

// A body checked: its number and payload (empty for an ACK).
struct Body {
    uint32_t number = 0;
    Bytes payload;
    bool isAck = false;
};
// The body split, or nothing when it is shorter than 6 bytes or its CRC
// does not match.
std::optional<Body> parseBody(const Bytes& body);

// Collects received bytes and cuts them into frames. Bytes before an STX
// are dropped; what follows a frame's ETX stays for the next one, so two
// frames in one read are two frames. A body is bounded: a frame that grows
// beyond kMaxBody decoded bytes without its ETX is dropped whole.
class FrameDecoder {
public:
    static constexpr size_t kMaxBody = 1024;

    struct Event {
        enum Kind { Frame, Plus } kind = Frame;
        Bytes body; // decoded, for Frame
    };

    void feed(const uint8_t* data, size_t length);
    void feed(const Bytes& data) { feed(data.data(), data.size()); }
    // The next complete frame or "+++", in the order they arrived.
    std::optional<Event> next();
    // Bytes dropped so far because they came before an STX or belonged to
    // an overlong frame.
    uint64_t dropped() const { return m_dropped; }
    void reset();

private:
    bool m_inFrame = false;
    bool m_escape = false;
    int m_plus = 0; // '+' seen in a row outside a frame
    Bytes m_body;
    std::vector<Event> m_ready;
    size_t m_readyPos = 0;
    uint64_t m_dropped = 0;
};

} // namespace simpd
