// The stack's own CAN frame and the CiA 301 constants its protocols share.
#pragma once
#include <array>
#include <cstdint>

#include "candriver/CanMessage.h"

namespace canopen {

// info word: bits 0-3 data length, bit 4 remote frame, bit 5 extended frame.
inline constexpr uint32_t kInfoLenMask = 0x0F;
inline constexpr uint32_t kInfoRemote = 0x10;
inline constexpr uint32_t kInfoExtended = 0x20;
inline constexpr uint32_t kIdMask = 0x1FFFFFFF;

struct CanFrame {
    uint32_t identifier = 0; // only bits 0-28 take part in matching
    std::array<uint8_t, 8> data{};
    uint32_t info = 0;

    uint8_t length() const { return static_cast<uint8_t>(info & kInfoLenMask); }
    bool remote() const { return (info & kInfoRemote) != 0; }
    bool extended() const { return (info & kInfoExtended) != 0; }
    uint32_t id() const { return identifier & kIdMask; }

    static CanFrame make(uint32_t id, std::initializer_list<uint8_t> bytes);
    static CanFrame makeRemote(uint32_t id, uint8_t length);
    bool operator==(const CanFrame& other) const;
};
static_assert(sizeof(CanFrame) == 16, "CanFrame is the 16-byte stack frame");

// An extended frame keeps all 29 identifier bits; a standard one its 11 bits.
// Lengths above 8 are clamped to 8.
CanMessage toCanMessage(const CanFrame& frame);
CanFrame fromCanMessage(const CanMessage& message);

// Function codes of the predefined connection set (COB-ID = base + node id).
namespace cob {
inline constexpr uint32_t kNmt = 0x000;
inline constexpr uint32_t kSync = 0x080;
inline constexpr uint32_t kEmcy = 0x080;
inline constexpr uint32_t kTpdo1 = 0x180;
inline constexpr uint32_t kRpdo1 = 0x200;
inline constexpr uint32_t kSdoTx = 0x580; // server -> client
inline constexpr uint32_t kSdoRx = 0x600; // client -> server
inline constexpr uint32_t kNmtErrorControl = 0x700;
} // namespace cob

// NMT command specifiers (byte 0 of the NMT frame, byte 1 the node id).
namespace nmt {
inline constexpr uint8_t kStart = 1;
inline constexpr uint8_t kStop = 2;
inline constexpr uint8_t kEnterPreOperational = 128;
inline constexpr uint8_t kResetNode = 129;
inline constexpr uint8_t kResetCommunication = 130;
// NMT states as the error-control protocol reports them.
inline constexpr uint8_t kStateBootup = 0;
inline constexpr uint8_t kStateStopped = 4;
inline constexpr uint8_t kStateOperational = 5;
inline constexpr uint8_t kStatePreOperational = 127;
} // namespace nmt

// SDO command bytes. Byte 0 is the command, bytes 1-2 the index (low byte
// first), byte 3 the subindex; the class is byte 0 & 0xE0.
namespace sdo {
inline constexpr uint8_t kClassMask = 0xE0;
// client -> server
inline constexpr uint8_t kCcsDownloadSegment = 0x00;
inline constexpr uint8_t kCcsInitiateDownload = 0x20;
inline constexpr uint8_t kCcsInitiateUpload = 0x40;
inline constexpr uint8_t kCcsUploadSegment = 0x60;
// server -> client
inline constexpr uint8_t kScsUploadSegment = 0x00;
inline constexpr uint8_t kScsDownloadSegment = 0x20;
inline constexpr uint8_t kScsInitiateUpload = 0x40;
inline constexpr uint8_t kScsInitiateDownload = 0x60;
// both ways
inline constexpr uint8_t kAbort = 0x80;

inline constexpr uint8_t kToggle = 0x10;
inline constexpr uint8_t kExpedited = 0x02;
inline constexpr uint8_t kSizeIndicated = 0x01;
inline constexpr uint8_t kLastSegment = 0x01;

uint16_t index(const CanFrame& f);
uint8_t subindex(const CanFrame& f);
uint32_t u32At(const CanFrame& f, int pos); // little-endian bytes pos..pos+3

// An 8-byte SDO frame on the given COB-ID with command, index and subindex
// and four data bytes.
CanFrame frame(uint32_t cobId, uint8_t command, uint16_t index, uint8_t subindex, uint32_t data = 0);
// Abort transfer: 0x80, index, subindex, code least significant byte first.
CanFrame abortFrame(uint32_t cobId, uint16_t index, uint8_t subindex, uint32_t code);
} // namespace sdo

} // namespace canopen
