// The drive's side of the firmware download: it takes the packets of
// parameter P880 (33 double words: 128 image bytes, the packet number with
// bit 15 on the last packet, a CRC-16 over the 130 bytes before it, each
// group of four bytes as the tool's host-order double word), checks them,
// accumulates the image and compares the CRC-32 the trailer (subindex 32)
// carries with the one of the received image (0xFF-padded to whole
// packets). Answers are PROFIdrive error numbers: 0 taken, 101 CRC, 102
// sequence. Shares no code with profidrive/.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace simpd {

class PdFirmware {
public:
    static constexpr unsigned kValues = 33;
    static constexpr unsigned kImageBytes = 128;
    static constexpr uint16_t kCrcError = 101, kSequenceError = 102;

    // One packet as received (33 values); 0 when taken.
    uint16_t packet(const std::vector<uint32_t>& values);
    // The trailer; 0 when the image is complete and its CRC-32 matches.
    uint16_t trailer(uint32_t crc32);

    // The next count packets, or trailers, are refused with error (101 or
    // 102) whatever they hold.
    void rejectPackets(uint16_t error, unsigned count) {
        m_rejectPacketError = error;
        m_rejectPackets = count;
    }
    void rejectTrailers(uint16_t error, unsigned count) {
        m_rejectTrailerError = error;
        m_rejectTrailers = count;
    }

    // Packets taken since the last packet 1; whether a trailer was taken
    // (the image is then complete and checked).
    unsigned packets() const { return m_packets; }
    bool trailerSeen() const { return m_trailer; }
    // The received image bytes, the padding of the last packet included.
    const std::vector<uint8_t>& image() const { return m_image; }
    // Packets, trailers and refusals since this object was made.
    unsigned refusals() const { return m_refusals; }

    // CRC-32 with polynomial 0xF4ACFB13, most significant bit first,
    // initial value 0, no reflection, no final XOR (bit by bit).
    static uint32_t crc32(const uint8_t* data, size_t length, uint32_t crc = 0);
    // The CRC-16 of the packets: polynomial 0x4EAB, most significant bit
    // first, initial value 0 (bit by bit).
    static uint16_t crc16(const uint8_t* data, size_t length);

private:
    uint16_t refuse(uint16_t error) {
        ++m_refusals;
        return error;
    }
    std::vector<uint8_t> m_image;
    std::vector<uint8_t> m_lastPacket; // the last packet taken, for a repeat
    uint16_t m_expected = 1;           // next packet number; 0 after the last one
    unsigned m_packets = 0;
    bool m_trailer = false;
    uint32_t m_trailerCrc = 0;
    uint16_t m_rejectPacketError = 0, m_rejectTrailerError = 0;
    unsigned m_rejectPackets = 0, m_rejectTrailers = 0;
    unsigned m_refusals = 0;
};

} // namespace simpd
