// The PNIO blocks of record access and of a supervisor's device access
// connection, and the PNIO status with its meaning. Blocks are
// big-endian whatever the RPC header's byte order:
//   BlockType(2) BlockLength(2, from the version on) version 1.0, then
//   ARBlockReq 0x0101: ARType, ARUUID, SessionKey, CMInitiatorMacAdd,
//     CMInitiatorObjectUUID, ARProperties, CMInitiatorActivityTimeoutFactor,
//     CMInitiatorUDPRTPort, StationNameLength, CMInitiatorStationName
//   ARBlockRes 0x8101: ARType, ARUUID, SessionKey, CMResponderMacAdd,
//     CMResponderUDPRTPort
//   IODWriteReqHeader 0x0008 / IODReadReqHeader 0x0009: SeqNumber, ARUUID,
//     API, Slot, Subslot, padding, Index, RecordDataLength, then 24 bytes
//     (a Read Implicit: TargetARUUID and 8 bytes)
//   IODReadResHeader 0x8009: ... RecordDataLength, AdditionalValue1 and 2,
//     20 bytes; IODWriteResHeader 0x8008: ... AdditionalValue1 and 2,
//     PNIOStatus, 16 bytes
//   IODReleaseBlockReq 0x0114 / Res 0x8114: padding, ARUUID, SessionKey,
//     padding, ControlCommand (0x0004 release, 0x0008 done),
//     ControlBlockProperties
// The RPC body puts the NDR array header in front of the blocks, in the
// RPC header's byte order: request ArgsMaximum, ArgsLength, MaximumCount,
// Offset, ActualCount; response PNIOStatus, ArgsLength, MaximumCount,
// Offset, ActualCount.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "profidrive/profinet/L2Port.h"
#include "profidrive/profinet/Uuid.h"

namespace profinet {

namespace pnio {
inline constexpr uint16_t kOpConnect = 0, kOpRelease = 1, kOpRead = 2, kOpWrite = 3, kOpControl = 4,
                          kOpReadImplicit = 5;
inline constexpr uint16_t kBlockARReq = 0x0101, kBlockARRes = 0x8101, kBlockWriteReq = 0x0008, kBlockWriteRes = 0x8008,
                          kBlockReadReq = 0x0009, kBlockReadRes = 0x8009, kBlockReleaseReq = 0x0114,
                          kBlockReleaseRes = 0x8114, kBlockIM0 = 0x0020;
inline constexpr uint16_t kARTypeSupervisor = 0x0006;
// ARProperties: State active (1), DeviceAccess (bit 8).
inline constexpr uint32_t kARPropertiesDeviceAccess = 0x00000101;
inline constexpr uint16_t kControlRelease = 0x0004, kControlDone = 0x0008;
// The records this tool reads and writes.
inline constexpr uint16_t kIndexIM0 = 0xAFF0;
inline constexpr uint16_t kIndexParameterLocal = 0xB02E;  // base mode parameter access, local
inline constexpr uint16_t kIndexParameterGlobal = 0xB02F; // base mode parameter access, global
inline constexpr size_t kHeaderBlockBytes = 64;           // IOD read and write headers, whole
} // namespace pnio

// ErrorCode, ErrorDecode, ErrorCode1, ErrorCode2.
struct PnioStatus {
    uint8_t code = 0, decode = 0, code1 = 0, code2 = 0;
    bool ok() const { return code == 0 && decode == 0 && code1 == 0 && code2 == 0; }
    uint32_t value() const { return static_cast<uint32_t>(code) << 24 | decode << 16 | code1 << 8 | code2; }
    static PnioStatus From(uint32_t value);
    // "PNIO status 0xDF80B500: write record (IODWriteRes), PNIORW, access:
    // state conflict, ErrorCode2 0x00".
    std::string Text() const;
    // The drive has not yet prepared its answer: PNIORW state conflict.
    bool StateConflict() const { return decode == 0x80 && code1 == 0xB5; }
};

struct RecordAddress {
    uint32_t api = 0;
    uint16_t slot = 1, subslot = 1;
    uint16_t index = pnio::kIndexParameterLocal;
};

// NDR request: the array header and the blocks; argsMaximum is what the
// answer may hold.
Bytes NdrRequest(const Bytes& blocks, uint32_t argsMaximum, bool littleEndian = true);
struct NdrResponse {
    PnioStatus status;
    Bytes blocks;
};
std::optional<NdrResponse> ParseNdrResponse(const Bytes& body, bool littleEndian = true);

Bytes BuildARBlockReq(const Uuid& ar, uint16_t sessionKey, const Mac& initiatorMac, const Uuid& initiatorObject,
                      uint16_t activityTimeoutFactor, const std::string& stationName);
struct ARBlockRes {
    uint16_t arType = 0;
    Uuid ar;
    uint16_t sessionKey = 0;
    Mac responderMac{};
};
std::optional<ARBlockRes> ParseARBlockRes(const Bytes& blocks);

Bytes BuildWriteReqHeader(uint16_t sequence, const Uuid& ar, const RecordAddress& at, uint32_t length);
Bytes BuildReadReqHeader(uint16_t sequence, const Uuid& ar, const RecordAddress& at, uint32_t maxLength,
                         bool implicit = false);
struct RecordResHeader {
    uint16_t type = 0, sequence = 0;
    Uuid ar;
    RecordAddress at;
    uint32_t length = 0;
    uint16_t additional1 = 0, additional2 = 0;
    PnioStatus status; // the write answer's own status
};
// The header of a read or write answer and what follows it (the record's
// data of a read).
std::optional<std::pair<RecordResHeader, Bytes>> ParseRecordRes(const Bytes& blocks);

Bytes BuildReleaseBlock(const Uuid& ar, uint16_t sessionKey);

// I&M0 (record 0xAFF0) as a person reads it.
struct IM0 {
    uint16_t vendorId = 0;
    std::string orderId, serialNumber;
    uint16_t hardwareRevision = 0;
    char softwarePrefix = 'V';
    uint8_t softwareFunctional = 0, softwareBugfix = 0, softwareInternal = 0;
    uint16_t revisionCounter = 0, profileId = 0, profileSpecificType = 0, supported = 0;
    std::string Text() const;
};
std::optional<IM0> ParseIM0(const Bytes& record);

} // namespace profinet
