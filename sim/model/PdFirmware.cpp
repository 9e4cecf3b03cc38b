#include "sim/model/PdFirmware.h"

#include "sim/model/PdFrame.h"

namespace simpd {

uint32_t PdFirmware::crc32(const uint8_t* data, size_t length, uint32_t crc) {
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0xF4ACFB13u : crc << 1;
    }
    return crc;
}

// The line's own CRC: the drive checks a packet as it checks a frame.
uint16_t PdFirmware::crc16(const uint8_t* data, size_t length) { return simpd::crc16(data, length); }

uint16_t PdFirmware::packet(const std::vector<uint32_t>& values) {
    if (m_rejectPackets) {
        --m_rejectPackets;
        return refuse(m_rejectPacketError);
    }
    if (values.size() != kValues)
        return refuse(kCrcError);
    // Each value's bytes low byte first: the packet as the tool laid it out.
    std::vector<uint8_t> bytes;
    bytes.reserve(4 * kValues);
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    const auto sent = static_cast<uint16_t>(bytes[130] | bytes[131] << 8);
    if (crc16(bytes.data(), 130) != sent)
        return refuse(kCrcError);
    const auto number = static_cast<uint16_t>(bytes[128] | bytes[129] << 8);
    const uint16_t sequence = number & 0x7FFF;
    if (bytes == m_lastPacket)
        return 0;        // the same packet again (its answer was lost): taken once
    if (sequence == 1) { // a transfer (re)starts
        m_packets = 0;
        m_trailer = false;
        m_image.clear();
    } else if (sequence != m_expected) {
        return refuse(kSequenceError);
    }
    ++m_packets;
    m_image.insert(m_image.end(), bytes.begin(), bytes.begin() + kImageBytes);
    m_lastPacket = bytes;
    m_expected = (number & 0x8000) ? 0 : static_cast<uint16_t>(sequence + 1);
    return 0;
}

uint16_t PdFirmware::trailer(uint32_t crc) {
    if (m_rejectTrailers) {
        --m_rejectTrailers;
        return refuse(m_rejectTrailerError);
    }
    if (m_trailer && crc == m_trailerCrc)
        return 0; // repeated after a lost answer
    if (m_expected != 0 || m_packets == 0)
        return refuse(kSequenceError); // the last packet has not come
    if (crc32(m_image.data(), m_image.size()) != crc)
        return refuse(kCrcError);
    m_trailer = true;
    m_trailerCrc = crc;
    m_lastPacket.clear();
    m_expected = 1;
    return 0;
}

} // namespace simpd
