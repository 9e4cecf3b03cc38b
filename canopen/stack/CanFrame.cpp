#include "canopen/stack/CanFrame.h"

#include <algorithm>
#include <cstring>

namespace canopen {

CanFrame CanFrame::make(uint32_t id, std::initializer_list<uint8_t> bytes) {
    CanFrame f;
    f.identifier = id;
    size_t n = std::min<size_t>(bytes.size(), 8);
    std::copy_n(bytes.begin(), n, f.data.begin());
    f.info = static_cast<uint32_t>(n);
    return f;
}

CanFrame CanFrame::makeRemote(uint32_t id, uint8_t length) {
    CanFrame f;
    f.identifier = id;
    f.info = (length > 8 ? 8u : length) | kInfoRemote;
    return f;
}

bool CanFrame::operator==(const CanFrame& other) const {
    if (id() != other.id() || (info & 0x3F) != (other.info & 0x3F))
        return false;
    if (remote())
        return true;
    return std::equal(data.begin(), data.begin() + length(), other.data.begin());
}

CanMessage toCanMessage(const CanFrame& frame) {
    CanMessage m{};
    // Keep every identifier bit of an extended frame; a standard frame has 11.
    if (frame.extended())
        m.id = (frame.identifier & CANMSG_EXT_ID_MASK) | CANMSG_EXTENDED_FLAG;
    else
        m.id = frame.identifier & CANMSG_STD_ID_MASK;
    m.rtr = frame.remote() ? 1 : 0;
    m.dlc = std::min<uint16_t>(frame.length(), 8);
    std::memcpy(m.data, frame.data.data(), 8);
    return m;
}

CanFrame fromCanMessage(const CanMessage& message) {
    CanFrame f;
    bool ext = (message.id & CANMSG_EXTENDED_FLAG) != 0;
    f.identifier = message.id & (ext ? CANMSG_EXT_ID_MASK : CANMSG_STD_ID_MASK);
    uint8_t len = static_cast<uint8_t>(std::min<unsigned>(message.dlc & 0xFF, 8));
    f.info = len | (ext ? kInfoExtended : 0) | ((message.rtr & 1) ? kInfoRemote : 0);
    if (!(message.rtr & 1))
        std::memcpy(f.data.data(), message.data, len);
    return f;
}

namespace sdo {

uint16_t index(const CanFrame& f) { return static_cast<uint16_t>(f.data[1] | (f.data[2] << 8)); }
uint8_t subindex(const CanFrame& f) { return f.data[3]; }

uint32_t u32At(const CanFrame& f, int pos) {
    return static_cast<uint32_t>(f.data[pos]) | (static_cast<uint32_t>(f.data[pos + 1]) << 8) |
           (static_cast<uint32_t>(f.data[pos + 2]) << 16) | (static_cast<uint32_t>(f.data[pos + 3]) << 24);
}

CanFrame frame(uint32_t cobId, uint8_t command, uint16_t idx, uint8_t sub, uint32_t data) {
    return CanFrame::make(cobId, {command, static_cast<uint8_t>(idx & 0xFF), static_cast<uint8_t>(idx >> 8), sub,
                                  static_cast<uint8_t>(data & 0xFF), static_cast<uint8_t>((data >> 8) & 0xFF),
                                  static_cast<uint8_t>((data >> 16) & 0xFF), static_cast<uint8_t>(data >> 24)});
}

CanFrame abortFrame(uint32_t cobId, uint16_t idx, uint8_t sub, uint32_t code) {
    return frame(cobId, kAbort, idx, sub, code);
}

} // namespace sdo
} // namespace canopen
