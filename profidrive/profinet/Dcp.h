// PROFINET DCP, the discovery and basic configuration protocol, as a
// client: Identify (all stations, or one by its name of station), Get,
// and Set of the name of station and the IP suite, temporary or
// permanent. Frames (EtherType 0x8892, big-endian):
//   dst(6) src(6) [0x8100 tag(2)] 0x8892 FrameID(2)
//   ServiceID(1) ServiceType(1) Xid(4) ResponseDelay(2) DCPDataLength(2) blocks
//   block: Option(1) Suboption(1) DCPBlockLength(2) [BlockInfo(2) in
//   answers | BlockQualifier(2) in Set requests] data, padded to even length
// FrameID 0xFEFE Identify request (to 01:0E:CF:00:00:00), 0xFEFF its
// answer, 0xFEFD Get and Set both ways. An Identify request's
// ResponseDelay is a factor: each station answers within factor × 10 ms.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "profidrive/profinet/L2Port.h"

namespace profinet {

inline constexpr Mac kDcpIdentifyMulticast{0x01, 0x0E, 0xCF, 0x00, 0x00, 0x00};
inline constexpr uint16_t kFrameIdGetSet = 0xFEFD;
inline constexpr uint16_t kFrameIdIdentifyRequest = 0xFEFE;
inline constexpr uint16_t kFrameIdIdentifyResponse = 0xFEFF;

namespace dcp {
inline constexpr uint8_t kServiceGet = 3, kServiceSet = 4, kServiceIdentify = 5;
inline constexpr uint8_t kTypeRequest = 0, kTypeSuccess = 1, kTypeNotSupported = 5;
// Options and their suboptions.
inline constexpr uint8_t kOptionIp = 1, kOptionDevice = 2, kOptionControl = 5, kOptionAll = 0xFF;
inline constexpr uint8_t kIpMac = 1, kIpParameter = 2, kIpFullSuite = 3;
inline constexpr uint8_t kDeviceVendor = 1, kDeviceName = 2, kDeviceId = 3, kDeviceRole = 4, kDeviceOptions = 5,
                         kDeviceAlias = 6, kDeviceInstance = 7;
inline constexpr uint8_t kControlStart = 1, kControlStop = 2, kControlSignal = 3, kControlResponse = 4;
// BlockQualifier of a Set: kept until the next power-on, or for good.
inline constexpr uint16_t kQualifierTemporary = 0, kQualifierPermanent = 1;
// BlockInfo of the IP parameter: bits 0-1 how it was set, bit 7 a conflict.
inline constexpr uint16_t kIpInfoNotSet = 0, kIpInfoSet = 1, kIpInfoDhcp = 2, kIpInfoConflict = 0x80;
// Role bits of the device role.
inline constexpr uint8_t kRoleDevice = 0x01, kRoleController = 0x02, kRoleMultidevice = 0x04, kRoleSupervisor = 0x08;
} // namespace dcp

// A station as its DCP answers describe it.
struct DcpStation {
    Mac mac{};
    std::string name;          // name of station
    std::string typeOfStation; // the vendor's text (DeviceVendorValue)
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    uint8_t role = 0;
    uint32_t ip = 0, mask = 0, gateway = 0; // host order
    uint16_t ipInfo = 0;                    // BlockInfo of the IP parameter
    bool hasIpBlock = false;
    bool hasIp() const { return ip != 0; }
    // "device", "controller", "device, supervisor" ...
    std::string RoleText() const;
};

struct DcpBlock {
    uint8_t option = 0, suboption = 0;
    Bytes data; // after the length: BlockInfo or BlockQualifier first, where the block has one
};

struct DcpFrame {
    Mac dst{}, src{};
    uint16_t frameId = 0;
    uint8_t service = 0, serviceType = 0;
    uint32_t xid = 0;
    uint16_t responseDelay = 0;
    std::vector<DcpBlock> blocks;
};

// Builders: whole frames from the destination address on.
Bytes BuildIdentifyAll(const Mac& source, uint32_t xid, uint16_t responseDelayFactor);
Bytes BuildIdentifyByName(const Mac& source, uint32_t xid, uint16_t responseDelayFactor, const std::string& name);
// Get asks for these (option, suboption) pairs.
Bytes BuildGet(const Mac& destination, const Mac& source, uint32_t xid,
               const std::vector<std::pair<uint8_t, uint8_t>>& what);
Bytes BuildSetName(const Mac& destination, const Mac& source, uint32_t xid, const std::string& name, bool permanent);
Bytes BuildSetIp(const Mac& destination, const Mac& source, uint32_t xid, uint32_t ip, uint32_t mask, uint32_t gateway,
                 bool permanent);
// Any DCP frame (a VLAN tag is skipped); nothing when it is not one or
// its blocks do not fit its length.
std::optional<DcpFrame> ParseDcpFrame(const Bytes& frame);
// What the answer's blocks say of the station (its source is the MAC).
DcpStation StationFromAnswer(const DcpFrame& answer);

// The text of a Set answer's BlockError.
std::string DcpBlockErrorText(uint8_t error);
// Why a name cannot be a name of station (empty when it can): at most 240
// characters, labels of 1 to 63 of a-z, 0-9 and '-' (neither first nor
// last) parted by '.', not "port-NNN" or "port-NNN-NNNNN", not an IP address.
std::string StationNameProblem(const std::string& name);

class DcpClient {
public:
    DcpClient(L2Port& port, plat::Clock& clock);

    // Every station that answers within the window (factor × 10 ms) and a
    // little more; each station once, in the order they answered.
    std::vector<DcpStation> IdentifyAll(uint16_t responseDelayFactor = 100);
    // The station of that name: the first that answers, within the window
    // (at least kMinimumIdentifyMs).
    std::optional<DcpStation> IdentifyByName(const std::string& name, uint16_t responseDelayFactor = 1);

    // The station's name, IP, identity and role as it answers a Get.
    std::optional<DcpStation> Get(const Mac& station);

    // The result of a Set: done, or why not (in LastError()).
    bool SetName(const Mac& station, const std::string& name, bool permanent);
    bool SetIp(const Mac& station, uint32_t ip, uint32_t mask, uint32_t gateway, bool permanent);

    const std::string& LastError() const { return m_error; }

    // A unicast request is sent this often, each time waiting this long.
    static constexpr int kRequestSends = 3;
    static constexpr uint32_t kRequestWaitMs = 500;
    // Answers are awaited this much past an Identify's window.
    static constexpr uint32_t kWindowGraceMs = 50;
    static constexpr uint32_t kMinimumIdentifyMs = 200;

private:
    // Reads DCP frames for windowMs from now: the first that `take`
    // accepts, nothing once the window has passed.
    std::optional<DcpFrame> receiveUntil(uint32_t windowMs, const std::function<bool(const DcpFrame&)>& take);
    std::optional<DcpFrame> request(const Bytes& frame, uint32_t xid, uint8_t service);
    bool set(const Mac& station, const Bytes& frame, uint32_t xid, uint8_t option, uint8_t suboption);

    L2Port& m_port;
    plat::Clock& m_clock;
    uint32_t m_xid;
    std::string m_error;
};

} // namespace profinet
