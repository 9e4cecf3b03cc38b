// The layer setting services (LSS) of CiA 305, master side, over a CAN
// port: a device that has no node id yet (255, "unconfigured") or runs at
// another bit rate is found, addressed by its identity (vendor id,
// product code, revision and serial number, object 0x1018) and given a
// node id and a bit rate, which it stores.
//
// Every service is one request on 0x7E5 and, where the service is
// confirmed, one answer on 0x7E4 within a time-out; the caller's thread
// waits (on the clock passed in, so tests run on virtual time). The port
// must be open at the bus's bit rate, and nothing else may use it
// meanwhile: frames other than LSS answers are dropped.
//
// The Fastscan (fastscan()) finds every unconfigured device exactly once
// without switching any of them into the configuration state, so that a
// later configure service reaches only the device it selects.
#pragma once
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "canopen/port/CanPort.h"
#include "canopen/stack/CanFrame.h"
#include "platform/Clock.h"

namespace canopen {

namespace lss {
inline constexpr uint32_t kMasterCobId = 0x7E5; // master -> devices
inline constexpr uint32_t kSlaveCobId = 0x7E4;  // devices -> master

// Command specifiers (byte 0 of every LSS frame).
inline constexpr uint8_t kSwitchStateGlobal = 0x04;     // byte 1: 0 waiting, 1 configuration
inline constexpr uint8_t kConfigureNodeId = 0x11;       // byte 1 node id; answer: error, specific
inline constexpr uint8_t kConfigureBitTiming = 0x13;    // bytes 1-2 table, index; answer: error, specific
inline constexpr uint8_t kActivateBitTiming = 0x15;     // bytes 1-2 switch delay (ms)
inline constexpr uint8_t kStoreConfiguration = 0x17;    // answer: error, specific
inline constexpr uint8_t kSwitchSelectiveVendor = 0x40; // 0x41 product, 0x42 revision, 0x43 serial
inline constexpr uint8_t kSwitchSelectiveAnswer = 0x44;
inline constexpr uint8_t kIdentifyVendor = 0x46; // 0x47 product, 0x48/0x49 revision, 0x4A/0x4B serial low/high
inline constexpr uint8_t kIdentifyNonConfigured = 0x4C;
inline constexpr uint8_t kIdentifySlave = 0x4F;
inline constexpr uint8_t kNonConfiguredSlave = 0x50;
inline constexpr uint8_t kFastscan = 0x51;      // bytes 1-4 IDNumber, 5 BitChecked, 6 LSSSub, 7 LSSNext
inline constexpr uint8_t kInquireVendor = 0x5A; // 0x5B product, 0x5C revision, 0x5D serial
inline constexpr uint8_t kInquireNodeId = 0x5E;

inline constexpr uint8_t kFastscanReset = 0x80; // BitChecked that starts a scan over
inline constexpr uint8_t kUnconfiguredNodeId = 255;
inline constexpr uint8_t kWaiting = 0;
inline constexpr uint8_t kConfiguration = 1;

// Table 0 of the bit timings: kbit/s at an index (0 = 1000 ... 8 = 10);
// 0 for index 5, which is reserved, and beyond the table.
uint32_t BitTimingKbit(uint8_t tableIndex);
// The tool's bit-rate index (the bit-rate dialog's: 0 = 10 ... 8 = 1000
// kbit/s) as an index of table 0, which runs the other way round; nothing
// for 100 kbit/s, which has no index there, and beyond 8.
std::optional<uint8_t> BitTimingIndexOf(uint8_t baudrateIndex);
// A table-0 index as the tool's bit-rate index; nothing where the table
// has no rate.
std::optional<uint8_t> BaudrateIndexOf(uint8_t tableIndex);

// The confirmed services whose error codes carry a meaning of their own.
enum class Service { ConfigureNodeId, ConfigureBitTiming, StoreConfiguration };
// The meaning of a device's error code in the language (0 German,
// 1 English): "node-ID out of range", "manufacturer-specific error 7", ...
std::string ErrorText(Service service, uint8_t error, uint8_t specific, uint8_t language);
// "configure node-ID" and so on.
std::string ServiceName(Service service, uint8_t language);
} // namespace lss

// The LSS address of a device: the four values of its identity object.
struct LssIdentity {
    uint32_t vendor = 0;
    uint32_t product = 0;
    uint32_t revision = 0;
    uint32_t serial = 0;

    // 0 vendor, 1 product, 2 revision, 3 serial (the Fastscan's LSSSub).
    uint32_t part(int sub) const;
    uint32_t& part(int sub);
    bool operator==(const LssIdentity&) const = default;
};
// "vendor 0x00000A3C, product 0x00000480, revision 0x00020007, serial 0x00000001"
std::string FormatIdentity(const LssIdentity& identity);

// The answer to a confirmed configuration service.
struct LssReply {
    bool answered = false; // false: no answer within the time-out
    uint8_t error = 0;     // 0 done, else the device's error code
    uint8_t specific = 0;  // the manufacturer's own code (error 255)
    bool ok() const { return answered && error == 0; }
};

// What a Fastscan cost, for traces and the benchmark.
struct FastscanStats {
    uint32_t queries = 0; // Fastscan requests sent
    uint32_t silent = 0;  // of these, answered by nobody within the time-out
    uint32_t answers = 0; // identify-slave frames received
    uint32_t dropped = 0; // candidates that failed their final check
    uint32_t elapsedMs = 0;
};

class LssMaster {
public:
    static constexpr uint32_t kDefaultTimeoutMs = 500;
    static constexpr uint32_t kDefaultScanTimeoutMs = 50;
    static constexpr uint32_t kDefaultSettleMs = 2;
    // A scan stops beyond this many devices (more than node ids exist)
    // or requests, whatever answers it gets.
    static constexpr size_t kMaxDevices = 128;
    static constexpr uint32_t kMaxQueries = 65536;

    LssMaster(CanPort& port, plat::Clock& clock);
    ~LssMaster();
    LssMaster(const LssMaster&) = delete;
    LssMaster& operator=(const LssMaster&) = delete;

    // How long a confirmed service waits for its answer.
    void setTimeout(uint32_t ms) { m_timeoutMs = ms; }
    // How long a Fastscan or identify request waits for any answer (a
    // request nobody answers costs this much), and how long answers of
    // further devices are taken after the first.
    void setScanTimeout(uint32_t ms) { m_scanTimeoutMs = ms; }
    void setSettle(uint32_t ms) { m_settleMs = ms; }
    uint32_t timeout() const { return m_timeoutMs; }
    uint32_t scanTimeout() const { return m_scanTimeoutMs; }

    // ----- switch state (unconfirmed but the selective one) -----
    // Every device into the waiting (false) or configuration (true) state.
    bool switchStateGlobal(bool configuration);
    // The one device of this identity into the configuration state: true
    // when it confirmed.
    bool switchStateSelective(const LssIdentity& identity);

    // ----- configuration (the devices in the configuration state) -----
    LssReply configureNodeId(uint8_t nodeId);
    LssReply configureBitTiming(uint8_t table, uint8_t index);
    // The devices switch to the configured bit rate after switchDelayMs
    // and send nothing for switchDelayMs more; unconfirmed.
    bool activateBitTiming(uint16_t switchDelayMs);
    LssReply storeConfiguration();

    // ----- inquiry (the one device in the configuration state) -----
    std::optional<LssIdentity> inquireIdentity();
    std::optional<uint8_t> inquireNodeId();

    // ----- identification (every device in either state) -----
    // True when a device of this vendor and product with revision and
    // serial number in the ranges (bounds included) answered.
    bool identifyRemoteSlave(uint32_t vendor, uint32_t product, uint32_t revisionLow, uint32_t revisionHigh,
                             uint32_t serialLow, uint32_t serialHigh);
    // True when any device with node id 255 answered.
    bool identifyNonConfigured();

    // ----- Fastscan -----
    // True when an unconfigured device answered the scan's opening request.
    bool anyUnconfigured();
    // Every unconfigured device, each once, in the order of their
    // identities. No device is left in the configuration state.
    std::vector<LssIdentity> fastscan(FastscanStats* stats = nullptr);

    // LSS frames handed to the port, for tests and the benchmark.
    uint32_t framesSent() const { return m_framesSent; }

private:
    struct Scan;

    bool send(const std::array<uint8_t, 8>& data);
    // The next LSS answer with this command specifier within timeoutMs.
    std::optional<CanFrame> await(uint8_t cs, uint32_t timeoutMs);
    // Drops whatever waits on the port.
    void drain();
    // Takes further answers for a while after the first (see setSettle).
    void settle();
    // Takes every frame that comes within ms.
    void quiet(uint32_t ms);
    bool nextFrame(CanFrame& frame, uint32_t untilTick);
    LssReply confirmed(const std::array<uint8_t, 8>& request);
    std::optional<uint32_t> inquire(uint8_t cs);

    bool query(Scan& scan, uint32_t idNumber, uint8_t bitChecked, uint8_t sub, uint8_t next);
    void explore(Scan& scan, uint8_t sub, uint32_t prefix, int bit);
    void leaf(Scan& scan, uint8_t sub, uint32_t value);
    bool walkTo(Scan& scan, uint8_t sub);
    bool confirmIdentity(Scan& scan, const LssIdentity& identity);

    CanPort& m_port;
    plat::Clock& m_clock;
    uint32_t m_timeoutMs = kDefaultTimeoutMs;
    uint32_t m_scanTimeoutMs = kDefaultScanTimeoutMs;
    uint32_t m_settleMs = kDefaultSettleMs;
    uint32_t m_framesSent = 0;

    // Woken by the port for every frame it receives (where it can tell).
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_signalled = false;
};

} // namespace canopen
