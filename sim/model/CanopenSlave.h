// A simulated CANopen slave (CiA 301): NMT slave with boot-up, node
// guarding and life guarding, heartbeat, one SDO server, store and restore
// of parameters, PDOs on SYNC and on change, emergency messages, the
// layer setting services (CiA 305, node id 255: unconfigured), and the
// fault knobs. No sockets and no clock of its own: frames go in with the
// current millisecond tick, frames come out when they are due.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/EdsLoader.h"
#include "sim/model/FaultKnobs.h"
#include "sim/model/Frame.h"
#include "sim/model/LssSlave.h"
#include "sim/model/ObjectDictionary.h"
#include "sim/model/ParameterStore.h"
#include "sim/model/SdoServer.h"

namespace simdev {

// What a device does behind its objects. Every call comes from the
// slave's own thread of control (receive and tick).
class DeviceApplication {
public:
    virtual ~DeviceApplication() = default;
    // A write from the bus, before it is stored: 0 or an abort code.
    virtual uint32_t checkWrite(uint16_t index, uint8_t sub, const Bytes& value) {
        (void)index;
        (void)sub;
        (void)value;
        return 0;
    }
    // After a write from the bus (SDO or receive PDO) was stored.
    virtual void written(uint16_t index, uint8_t sub, uint32_t nowMs) {
        (void)index;
        (void)sub;
        (void)nowMs;
    }
    virtual void tick(uint32_t nowMs) { (void)nowMs; }
    // Power-on and reset node: the values were reloaded.
    virtual void reset(uint32_t nowMs) { (void)nowMs; }
};

// NMT states with the values CiA 301 puts on the bus.
enum class NmtState : uint8_t { BootUp = 0x00, Stopped = 0x04, Operational = 0x05, PreOperational = 0x7F };

// The CiA 301 signatures of the store and restore commands, as 32-bit
// values of the four characters "save" and "load".
constexpr uint32_t kSaveSignature = 0x65766173;
constexpr uint32_t kLoadSignature = 0x64616F6C;

class CanopenSlave : private SdoTarget {
public:
    // storePath empty: stored values are not kept (store answers with an
    // abort 0x08000020).
    CanopenSlave(uint8_t nodeId, LoadedEds eds, std::string storePath);

    // Power on: values from defaults and the store, boot-up message, and
    // pre-operational.
    void powerOn(uint32_t nowMs);
    void receive(const Frame& frame, uint32_t nowMs);
    void tick(uint32_t nowMs);
    // Frames due at nowMs, oldest first.
    std::vector<Frame> takeDue(uint32_t nowMs);
    // Milliseconds until the next frame or timer is due (capped).
    uint32_t msUntilNextEvent(uint32_t nowMs) const;

    // An emergency message (COB-ID of 0x1014, code, error register, five
    // manufacturer bytes). Code 0 resets the error register. register
    // nothing: derived from the code's class. Not sent in STOPPED.
    void emergency(uint16_t code, std::optional<uint8_t> errorRegister, const std::array<uint8_t, 5>& manufacturer,
                   uint32_t nowMs);

    FaultKnobs& knobs() { return m_knobs; }
    NmtState nmtState() const { return m_nmt; }
    uint8_t nodeId() const { return m_nodeId; }
    ObjectDictionary& od() { return m_od; }
    const EdsIdentity& identity() const { return m_identity; }
    // The device's behaviour behind its objects (a drive); not owned.
    void setApplication(DeviceApplication* app) { m_app = app; }
    // Messages for the program's log (store failures and the like).
    std::vector<std::string> takeLog();

    // ----- layer setting services (CanopenSlaveLss.cpp) -----
    // The data sheet's defaults for a node id, so that the values that
    // follow $NODEID follow a node id the LSS master gives; without it
    // they stay as loaded.
    using DictionaryLoader = std::function<std::optional<ObjectDictionary>(uint8_t nodeId)>;
    void setDictionaryLoader(DictionaryLoader loader) { m_loader = std::move(loader); }
    // The bit rate the device runs at (kbit/s), before powerOn.
    void setBitRate(unsigned kbit);
    // A node id of 255 leaves the device silent but for LSS.
    bool configured() const { return m_nodeId != kUnconfiguredNode; }
    const LssSlave& lss() const { return m_lss; }
    // The bit rate to switch to once an activation's first delay is over
    // (once); the device then stays silent for the second.
    std::optional<unsigned> takeBitRateSwitch(uint32_t nowMs);

private:
    struct MapEntry {
        uint16_t index;
        uint8_t sub;
        uint8_t bits;
    };
    struct Pdo {
        bool transmit = false;
        unsigned number = 0; // 0-based
        bool valid = false;
        bool rtrAllowed = true;
        uint32_t cobId = 0;
        uint8_t type = 255;
        uint16_t inhibit100us = 0;
        uint16_t eventMs = 0;
        std::vector<MapEntry> map;
        unsigned byteLength = 0;
        // run time
        std::optional<Bytes> lastSent;
        Bytes sampled;             // type 252: taken at SYNC, sent on request
        std::optional<Bytes> held; // RPDO data waiting for SYNC
        uint32_t syncCount = 0;
        uint32_t lastSentMs = 0;
        uint32_t nextEventMs = 0;
        bool eventDue = false;
    };
    struct Outgoing {
        Frame frame;
        uint32_t dueMs;
    };

    // SdoTarget
    uint32_t sdoRead(uint16_t index, uint8_t sub, Bytes& out) override;
    uint32_t sdoCheckWrite(uint16_t index, uint8_t sub, std::optional<size_t> size) override;
    uint32_t sdoWrite(uint16_t index, uint8_t sub, const Bytes& data, bool sizeIndicated) override;

    bool knobAborts(uint16_t index, uint8_t sub) const;
    uint32_t storeCommand(uint8_t sub, const Bytes& data);
    uint32_t restoreCommand(uint8_t sub, const Bytes& data);
    uint32_t checkPdoWrite(uint16_t index, uint8_t sub, const Bytes& data) const;
    bool mappable(uint32_t entry, bool transmit) const;

    void loadValues(uint16_t first, uint16_t last);
    void resetCommunication(uint32_t nowMs);
    void resetNode(uint32_t nowMs);
    void enterState(NmtState s, uint32_t nowMs);
    void rebuildPdos(uint32_t nowMs);
    Bytes samplePdo(const Pdo& p) const;
    void applyRpdo(const Pdo& p, const Bytes& data);
    void sendTpdo(Pdo& p, const Bytes& data, uint32_t nowMs);
    void onSync(uint32_t nowMs);
    void handleNmt(const Frame& f, uint32_t nowMs);
    void handleGuarding(uint32_t nowMs);
    void sendSdo(const SdoData& d, uint32_t nowMs);
    void queue(const Frame& f, uint32_t dueMs);
    uint32_t cobId(uint16_t index, uint8_t sub, uint32_t fallback) const;
    void log(std::string line) { m_log.push_back(std::move(line)); }
    void handleLss(const Frame& f, uint32_t nowMs);
    uint8_t storeLss(uint8_t nodeId, unsigned kbit);
    // A pending node id that differs becomes the active one (at reset
    // communication), with the defaults that follow it.
    void applyPendingNodeId();
    LssAddress lssAddress() const;

    uint8_t m_nodeId;
    ObjectDictionary m_od;
    EdsIdentity m_identity;
    ParameterStore m_store;
    bool m_hasStore;
    SdoServer m_sdo;
    FaultKnobs m_knobs;
    NmtState m_nmt = NmtState::BootUp;
    std::deque<Outgoing> m_out;
    std::vector<Pdo> m_tpdos, m_rpdos;
    DeviceApplication* m_app = nullptr;
    std::vector<std::string> m_log;

    uint8_t m_guardToggle = 0;
    bool m_lifeGuarding = false; // the master has started guarding
    uint32_t m_lastGuardMs = 0;
    bool m_lifeGuardingLost = false;
    uint32_t m_nextHeartbeatMs = 0;
    uint32_t m_heartbeatMs = 0;
    uint32_t m_nowMs = 0;

    LssSlave m_lss;
    DictionaryLoader m_loader;
    std::optional<uint32_t> m_switchAtMs; // an activated bit rate switch
    uint32_t m_quietUntilMs = 0;          // nothing is sent before (while m_quiet)
    bool m_quiet = false;
};

} // namespace simdev
