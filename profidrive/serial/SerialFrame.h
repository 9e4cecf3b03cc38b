// The serial link's frame format: CRC-16, escaping and framing, and the
// receive side that cuts frames out of the bytes a port delivers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace profidrive {

inline constexpr uint8_t kSyn = 0x16;
inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEtx = 0x03;
inline constexpr uint8_t kDle = 0x10;
// Body bytes up to this value travel escaped (DLE, then byte + 0x40).
inline constexpr uint8_t kLastEscaped = 0x30;

// A body of exactly this many bytes is an acknowledgement: packet number
// and CRC.
inline constexpr size_t kAckBodyBytes = 6;
// Packet number before the payload, CRC after it.
inline constexpr size_t kFrameOverheadBytes = 6;
// The longest body: a payload of 255 bytes (its length travels in 8 bits).
inline constexpr size_t kMaxBodyBytes = 255 + kFrameOverheadBytes;

// CRC-16, polynomial 0x4EAB, most significant bit first, initial value 0,
// no reflection, no final XOR. The firmware download uses it too.
uint16_t Crc16(const uint8_t* data, size_t length, uint16_t crc = 0);

// A body with its packet number (little-endian) and CRC (little-endian).
std::vector<uint8_t> makeBody(uint32_t packetNumber, const uint8_t* payload, size_t length);
// SYN SYN STX, the escaped body, ETX.
std::vector<uint8_t> encodeData(const uint8_t* body, size_t length);

// Cuts frames out of the bytes received so far. Bytes after a frame are
// kept for the next call, so that an acknowledgement and a response that
// arrive in one block are both delivered.
class FrameReceiver {
public:
    enum class Step {
        NeedMore,   // no complete frame yet (what is kept waits for more)
        Frame,      // body holds one decoded frame body
        TooLong,    // a frame longer than any body was dropped
        Disconnect, // "+++" arrived: the other side hangs up
    };

    void append(const uint8_t* data, size_t length);
    // Decodes the next frame: from the last STX before the first ETX, so
    // that a stray STX or a frame cut short (its ETX lost) costs nothing
    // but itself. Bytes before that STX are dropped.
    Step next(std::vector<uint8_t>& body);
    void clear() { m_pending.clear(); }
    size_t pending() const { return m_pending.size(); }

private:
    std::vector<uint8_t> m_pending;
};

} // namespace profidrive
