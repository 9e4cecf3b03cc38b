// The software CANopen master over a CAN port: master towards one slave
// (NMT, node guarding, one SDO client, PDOs, SYNC producer, emergency and
// boot-up reception) and a node of its own (NMT slave, guarding answers,
// heartbeat, a small object dictionary behind an SDO server).
//
// No thread of its own: the worker thread calls StackPass once per pass
// of its loop, which runs the steps in their order (PollReceive,
// StackStartupStep, StackProcessStep, TimerStep, TpdoCheckStep). The port
// and the clock are passed in.
//
// The member functions are defined by service: CanopenMaster.cpp (start-up,
// port, message objects, receive path, timer), MasterNmt.cpp (NMT and node
// guarding), MasterPdo.cpp (SYNC and PDOs), PdoExchange.cpp (process images
// and the directory), MasterSdoClient.cpp (the SDO client channel) and
// MasterOwnDictionary.cpp (the own node's dictionary and error register).
#pragma once
#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "canopen/stack/CanFrame.h"
#include "canopen/port/CanPort.h"
#include "canopen/stack/ProcessImage.h"
#include "canopen/stack/SdoClient.h"
#include "canopen/stack/SdoServer.h"
#include "platform/Clock.h"

class CObjectDirectory;

namespace canopen {

class BusLog;

// Module states of the stack's start-up.
enum ModuleState : uint8_t {
    LOCAL_INIT = 0,
    PREPARE_STARTUP = 1,
    WAIT_FOR_STARTUP = 2,
    STACK_ENABLED = 3,
    STARTUP_FAILED = 4,
};
// NMT states of this node.
enum NmtState : uint8_t {
    BOOTUP = 0,
    STOPPED = 4,
    OPERATIONAL = 5,
    PRE_OPERATIONAL = 127,
};
const char* ModuleStateName(uint8_t state); // "??" for unknown values
const char* NmtStateName(uint8_t state);

// Guarding states of a slot.
enum GuardingState : uint32_t {
    GUARD_INACTIVE = 0,
    GUARD_ACTIVE = 1,
    GUARD_ANSWER_MISSING = 2,
    GUARD_NODE_LOST = 3,
    GUARD_TOGGLE_ERROR = 4,
    GUARD_STATE_MISMATCH = 5,
};
// Slot status codes.
enum GuardingStatus : uint32_t {
    NDM_OK = 1,
    NDM_NODE_ALREADY_ADDED = 101,
    NDM_NO_FREE_SLOT = 102,
    NDM_INVALID_NODE = 103,
    NDM_SLOT_NOT_IN_USE = 104,
    NDM_INVALID_NMT_STATE = 106,
    NDM_GUARDING_EVENT = 107,
};

// States of a message object. Objects that are not idle are not used for
// another frame.
enum class MsgObjectState : uint8_t {
    Idle = 0,
    HeldForSync = 1, // RPDO data waiting for the next SYNC
    Received = 3,    // received, not yet processed
    HandedOver = 4,  // being handed over for sending
};

// One record of the PDO mapping lists the object dictionary model fills
// from the slave's PDO mapping. A list ends at a record with index 0.
struct PdoMapRecord {
    uint16_t index = 0;
    uint8_t subindex = 0;
    uint8_t pdo = 0;  // 0-7
    uint8_t bits = 0; // mapped length in bits
    uint8_t transmissionType = 255;
    uint16_t inhibitTime = 0; // 100 us units
    uint16_t cobId = 0;
    uint16_t position = 0; // byte position in the process image
};

struct Emergency {
    uint8_t node = 0;
    uint16_t errorCode = 0;
    uint8_t errorRegister = 0;
};

class CanopenMaster {
public:
    static constexpr int kObjects = 27;
    static constexpr int kQueueSlots = 32; // holds at most 31 frames
    static constexpr int kHighWater = 16;
    static constexpr int kMaxReadsPerPoll = 256;
    static constexpr uint8_t kDefaultNodeId = 0x70;
    static constexpr int kMaxMapRecords = 30;
    // The part of the transmit queue the segments of a block transfer may
    // fill; the rest stays free for NMT, guarding, SYNC and PDOs.
    static constexpr int kSdoBlockQueueShare = 16;

    // Guarding slots: only kGuardSlot ever holds a node; kStatusSlot
    // carries the status of calls that name no valid slot.
    static constexpr uint8_t kStatusSlot = 0;
    static constexpr uint8_t kGuardSlot = 1;

    using GuardingCallback = std::function<void(uint8_t slot)>;

    CanopenMaster(CanPort& port, plat::Clock& clock);
    ~CanopenMaster();
    CanopenMaster(const CanopenMaster&) = delete;
    CanopenMaster& operator=(const CanopenMaster&) = delete;

    // ---- configuration and start-up --------------------------------------
    // Bit-rate index 0-8 (10 ... 1000 kbit/s); 9 or above keeps the stack's own.
    void SetBaudrateIndex(uint8_t index) { m_configBaudIndex = index; }
    uint8_t BaudrateIndex() const { return m_baudIndex; }
    static uint32_t BaudrateKbit(uint8_t index); // 0 for an index above 8

    // Releases any port and library held, then prepares a fresh start-up
    // as node nodeId.
    void InitCANopen(uint8_t nodeId);
    // One pass of the worker loop over the stack's work: PollReceive,
    // StackStartupStep, StackProcessStep, TimerStep, TpdoCheckStep.
    void StackPass();
    void StackStartupStep();
    void StackProcessStep();
    void cos_main();
    void TimerStep();
    // Milliseconds until TimerStep has its next 5 ms step to make (0: due).
    uint32_t MsUntilTimerStep() const;
    void TpdoCheckStep();
    void PollReceive();

    // Safe to read from any thread.
    uint8_t ModuleState() const { return m_module.load(); }
    uint8_t NmtState() const { return m_nmt.load(); }
    // The port library is there but its adapter would not open (the board
    // refused, or the measurement did not start): no frame can ever leave,
    // so the start-up cannot end by itself.
    bool PortRefused() const { return m_portRefused.load(); }
    uint8_t OwnNodeId() const { return m_ownId; }

    // Port binding.
    void LoadPortDriver();
    void ClosePort();
    void UnloadPortDriver();
    void ApplyBaudrate(uint8_t index);
    int LoadError() const { return m_port.loadError(); }
    // The port and clock the stack runs on, for the layer setting
    // services, which use the port while no start-up does.
    CanPort& Port() { return m_port; }
    plat::Clock& Clock() { return m_clock; }
    // Whoever waits between passes: notify runs (on any thread) when the
    // port received a frame, so that the next pass comes at once; empty
    // ends it (see CanPort::setReceiveNotifier). ReceiveSignalled: whether
    // the port tells of every frame now; otherwise the waiter looks again
    // by itself.
    void SetReceiveNotifier(std::function<void()> notify) { m_port.setReceiveNotifier(std::move(notify)); }
    bool ReceiveSignalled() const { return m_port.signalsReceive(); }

    // ---- NMT master ------------------------------------------------------
    // True when the command was handed over (or, for the own node id, queued
    // for local processing).
    bool SendNmtCommand(uint8_t command, uint8_t node);

    // ---- node guarding ---------------------------------------------------
    void gNdm_Init();
    uint8_t gNdm_AddNode(uint8_t node); // kGuardSlot, or 0 when refused
    bool gNdm_RemoveNode(uint8_t slot);
    bool gNdm_ActivateGuarding(uint8_t slot, uint16_t guardTime, uint8_t lifeTimeFactor, GuardingCallback callback);
    // Instead of guarding: the slot's node produces a heartbeat every
    // producerTimeMs; no heartbeat within twice that time is a lost node
    // (guarding state 3, status 107, callback), as a guarding that got no
    // answer. A heartbeat whose state differs from the expected one gives
    // state 5 and the callback once, like a guarding reply. No remote
    // requests are sent.
    bool gNdm_ActivateHeartbeat(uint8_t slot, uint16_t producerTimeMs, GuardingCallback callback);
    bool gNdm_IsHeartbeat(uint8_t slot) const;
    bool gNdm_DeactivateGuarding(uint8_t slot);
    uint32_t gNdm_GetGuardingState(uint8_t slot) const;
    uint32_t gNdm_GetStatus(uint8_t slot) const;
    uint32_t gNdm_GetExpectedState(uint8_t slot) const;
    // The NMT state the slot's node last reported by its heartbeat or its
    // guarding answer (without the toggle bit; 0 its boot-up), or -1 when
    // nothing was heard since the supervision was (re)started. Safe to ask
    // from any thread.
    int gNdm_GetReportedState(uint8_t slot) const;

    // ---- SDO client ------------------------------------------------------
    void gSdoC_Init();
    bool gSdoC_Enable(uint8_t node);
    bool SDO_Prepare_Transfer(uint16_t index, uint8_t subindex, uint32_t length);
    bool gSdoC_Download(const uint8_t* data);
    bool gSdoC_Upload();
    void gSdoC_Abort();
    uint32_t gSdoC_GetAbortCode() const { return m_client.abortCode(); }
    uint32_t gSdoC_GetByteCount() const { return m_client.byteCount(); }
    // The time-out of the client's next requests; the directory's
    // collections set it from CSDOCollection::TimeoutFor before each one.
    void SetSdoTimeout(uint16_t ms) { m_client.setRequestTimeout(ms); }
    // Uploads longer than their prepared length are cut, not refused.
    void SetSdoCutsLongUploads(bool on) { m_client.setCutLongUploads(on); }
    // Block transfer of the client (see SdoClient): the transfer starts
    // here, its segments leave in the passes that follow, at most
    // kSdoBlockQueueShare of them waiting in the transmit queue at a time.
    bool gSdoC_DownloadBlock(const uint8_t* data);
    bool gSdoC_UploadBlock();
    void SetSdoBlockSwitchThreshold(uint8_t bytes) { m_client.setBlockSwitchThreshold(bytes); }
    // Segments of a block transfer (the client's or the own node's server's)
    // wait to be handed over: the next pass should come at once.
    bool SdoSegmentsPending() const { return m_client.hasSegmentsToSend() || m_server->hasSegment(); }
    const SdoClient& sdoClient() const { return m_client; }

    // ---- SYNC and PDOs ---------------------------------------------------
    void SetSyncPeriod(uint32_t ms);
    void EnableSyncProducer() { m_syncEnabled = true; }
    void DisableSyncProducer() { m_syncEnabled = false; }
    bool SyncProducerEnabled() const { return m_syncEnabled; }

    // The lists the object dictionary model fills (at most 30 records each).
    void SetPdoMapLists(std::vector<PdoMapRecord> tpdoList, std::vector<PdoMapRecord> rpdoList);
    void SetupPdoTables();
    void ConfigureRpdos();
    void ConfigureTpdos();
    // Exchanges values between the directory's entries and the process
    // images (canopen::ExchangeProcessImages): pending writes (or all, with
    // force) of the TPDO list into the output image, the input image into
    // the entries of the RPDO list. The images leave and arrive as PDO
    // frames of their own, in the stack's steps.
    void DoPZDUpdate(CObjectDirectory& od, bool force);
    std::array<uint8_t, 64>& OutputImage() { return m_outImage; }
    const std::array<uint8_t, 64>& InputImage() const { return m_inImage; }

    // ---- fast bus scan ----------------------------------------------------
    // Asks every node id but its own for 0x1000:0 at once (one SDO upload
    // request each, handed to the port as fast as it takes them) and
    // collects the answers until timeoutMs after the last request left.
    // A node answers when it sends the initiate-upload response of 0x1000:0;
    // an abort or silence is no answer. The SDO client is not used.
    // False when the stack is not enabled.
    bool StartFastScan(uint16_t timeoutMs);
    bool FastScanRunning() const { return m_scan.active; }
    // Node ids whose request was handed over so far (1 to this value - 1).
    uint8_t FastScanNextNode() const { return m_scan.next; }
    // The nodes that answered (valid once FastScanRunning() is false).
    const std::bitset<128>& FastScanAnswers() const { return m_scan.answered; }

    // ---- bus log ------------------------------------------------------------
    // Every frame handed to the port and every frame read from it goes to
    // this log (null: none). The caller keeps it alive while set.
    void SetBusLog(BusLog* log) { m_busLog = log; }

    // ---- reports the worker loop picks up ---------------------------------
    bool HighWaterFlag() const { return m_highWater; }
    std::optional<Emergency> TakeEmergency();
    // The last emergency received, kept after TakeEmergency: the drive
    // state text shows it when a fault is first seen. Any thread.
    std::optional<Emergency> LastEmergency() const;
    // A node this master had started announced a boot-up it was not told
    // to make: it lost its NMT state and runs pre-operational. The node id,
    // once; nothing when no such boot-up arrived.
    std::optional<uint8_t> TakeRebootedNode();
    // Bus-state flags from the port (receive overrun, bus off, error passive).
    bool ReceiveOverrun() const { return m_rxOverrun; }
    bool BusOff() const { return m_busOff; }

    uint8_t ErrorRegister() const { return m_errorRegister; }
    void SetErrorCode(uint16_t code, bool set);
    const CanFrame& Object(int n) const { return m_obj[n].frame; }
    uint8_t ObjectState(int n) const { return static_cast<uint8_t>(m_obj[n].state); }
    bool IsRegistered(uint32_t id) const { return id < 2048 && m_accept.test(id); }
    int RxQueued() const { return m_rxQueue.count(); }
    int TxQueued() const { return m_txQueue.count(); }

private:
    static constexpr uint32_t kCobInvalid = 0x80000000u;
    // Message objects, by their fixed use.
    enum : int {
        OBJ_NMT_RX = 0,
        OBJ_SYNC_RX = 1,
        OBJ_RPDO = 2,
        OBJ_SDO_SERVER_RX = 10,
        OBJ_SDO_CLIENT_RX = 11,
        OBJ_GUARD_RX = 12,
        OBJ_ERRCTRL_TX = 13,
        OBJ_SDO_SERVER_TX = 14,
        OBJ_SDO_CLIENT_TX = 15,
        OBJ_NMT_TX = 16,
        OBJ_GUARD_REQ = 17,
        OBJ_SYNC_TX = 18,
        OBJ_TPDO = 19,
    };
    // An object that was never configured matches no frame.
    struct MsgObject {
        MsgObject() { frame.identifier = kCobInvalid; }
        CanFrame frame; // identifier = COB-ID (bit 31 not valid, bit 30 no RTR)
        CanFrame rx;    // the last frame received on it
        MsgObjectState state = MsgObjectState::Idle;
    };
    struct Queue {
        std::array<CanFrame, kQueueSlots> slots{};
        int read = 0, write = 0;
        bool put(const CanFrame& f);
        bool get(CanFrame& f);
        const CanFrame* peek() const { return read == write ? nullptr : &slots[read]; }
        void pop() { read = (read + 1) % kQueueSlots; }
        void clear() { read = write = 0; }
        int count() const { return (write - read + kQueueSlots) % kQueueSlots; }
    };
    struct GuardSlot {
        uint8_t node = 0;
        GuardingCallback callback;
        uint32_t expectedState = PRE_OPERATIONAL;
        uint32_t guardingState = GUARD_INACTIVE;
        uint16_t guardTime = 0;
        uint8_t lifeTimeFactor = 0;
        uint8_t expectedToggle = 0;
        uint8_t missing = 0;
        bool outstanding = false;
        int32_t countdown = 0;
        uint32_t status = NDM_OK;
        bool heartbeat = false;    // heartbeat consumer instead of guarding
        uint32_t consumerTime = 0; // ms without a heartbeat before the node is lost
        bool supervised() const { return heartbeat ? consumerTime != 0 : guardTime != 0; }
    };
    struct FastScan {
        bool active = false;
        uint8_t next = 1;
        bool allSent = false;
        uint32_t sentAt = 0;
        uint16_t timeout = 0;
        std::bitset<128> registered, answered;
    };
    struct MapEntry {
        uint8_t bits;
        uint8_t subindex;
        uint16_t index;
        uint16_t position;
    };
    struct Pdo {
        uint32_t cobId = 0; // stored minus the own node id
        uint8_t type = 255;
        bool valid = false;
        bool remoteAllowed = false;
        uint8_t syncCount = 0;
        uint16_t inhibitTime = 0, inhibitCountdown = 0;
        uint16_t eventTime = 0;
        uint32_t eventCountdown = 0;
        bool sendRequest = false;
        std::vector<MapEntry> map;
        uint8_t length() const;
        uint32_t fullCobId(uint8_t own) const;
    };
    // The session with the slave that a local NMT reset must not end.
    struct Session {
        bool broadcast = false; // the slave was reset by the same command
        uint8_t sdoNode = 0;
        GuardSlot guard;
        bool pdosSet = false;
        bool syncEnabled = false;
        uint32_t syncPeriod = 0;
    };
    class OwnDictionary;

    bool Transmit(const CanFrame* frame);
    bool SendFrame(const CanFrame& frame);
    bool SendObject(int n);
    bool SendObject(int n, const CanFrame& frame);
    int Register(uint32_t id);
    void Release(uint32_t id);
    void ConfigureObject(int n, uint32_t cobId, uint8_t length, bool receive, bool remote = false);
    void ResetCommunicationObjects();
    void SetupCommunicationObjects();
    void LoadDefaultPdoParameters();
    void EnterOperational();
    void EnterPreOperationalOrStopped(uint8_t state);
    void ApplyNmt(uint8_t command);
    void HandleGuarding(int object);
    void GuardingSupervision(uint32_t elapsedMs);
    void GuardingEvent(uint8_t slot);
    void SendTpdo(int n);
    bool SampleTpdo(int n);
    void ApplyRpdo(int n, const CanFrame& frame);
    // The places of m_inPlaces the entries take this pass.
    const std::vector<ImagePlace>& InputPlacesTaken();
    void OnSync();
    void ConsistencyChecks();
    void RememberSession(bool broadcast);
    void RestoreSession();
    void OnRemoteRequestOwn();
    void FastScanStep();
    bool TakeScanAnswer(const CanFrame& frame);
    void EndFastScan();
    void NoteBootup(const CanFrame& frame);
    void PumpSdoSegments();

    CanPort& m_port;
    plat::Clock& m_clock;

    // Written by the worker only; atomic so that a look from another
    // thread never reads a torn or stale-cached value.
    std::atomic<uint8_t> m_module{LOCAL_INIT};
    std::atomic<uint8_t> m_nmt{BOOTUP};
    uint8_t m_ownId = kDefaultNodeId;
    uint8_t m_configId = kDefaultNodeId;
    uint8_t m_configBaudIndex = 8;
    uint8_t m_baudIndex = 4;
    bool m_nmtMasterEnabled = false;
    bool m_inTransmit = false;

    std::array<MsgObject, kObjects> m_obj{};
    Queue m_txQueue, m_rxQueue;
    std::bitset<2048> m_accept;
    bool m_highWater = false;
    bool m_rxOverrun = false, m_busOff = false, m_errorPassive = false;

    std::array<GuardSlot, 2> m_guard{};
    uint8_t m_guardToggle = 0; // toggle of this node's guarding answers
    uint32_t m_lifeCountdown = 0;
    uint32_t m_lifeEvents = 0;
    uint32_t m_heartbeatCountdown = 0;
    bool m_heartbeatDue = false;
    // Written by the worker, read by the control's thread.
    std::atomic<int16_t> m_reportedState{-1};

    bool m_syncEnabled = false;
    uint32_t m_syncPeriod = 0;
    uint32_t m_syncCountdown = 0;

    uint32_t m_lastTick = 0;
    uint32_t m_overruns = 0;

    // Communication parameters of this node (objects 0x1005-0x1017).
    uint32_t m_syncCobId = cob::kSync;
    uint32_t m_cyclePeriodUs = 0;
    uint32_t m_syncWindow = 0;
    uint16_t m_guardTimeOwn = 0;
    uint8_t m_lifeTimeFactorOwn = 0;
    uint16_t m_heartbeatTime = 0;
    uint8_t m_errorRegister = 0;
    // Drive images of this node (0x6040, 0x6041, 0x6064, 0x6078, 0x607A).
    uint16_t m_controlword = 0, m_statusword = 0, m_current = 0;
    uint32_t m_position = 0, m_target = 0;

    std::array<Pdo, 8> m_rpdo, m_tpdo;
    std::array<uint8_t, 64> m_outImage{}, m_inImage{};
    std::vector<PdoMapRecord> m_tpdoList, m_rpdoList;
    // The lists' places in the images (ProcessImage.h).
    std::vector<ImagePlace> m_outPlaces, m_inPlaces;
    // The receive PDO each place of m_inPlaces lies in (none for a place
    // that a later one of the same element supersedes: the later one's
    // value was always the one taken), and which receive PDOs have come
    // since the lists were set. The image of a PDO that has not come holds
    // no value of the slave's: the entries keep what the start-up read (a
    // PDO sent only on a change may not come for long).
    static constexpr uint8_t kSuperseded = 0xFF;
    std::vector<uint8_t> m_inPlacePdo;
    std::bitset<8> m_rpdoArrived;
    std::vector<ImagePlace> m_inPlacesTaken;
    std::vector<uint16_t> m_activeErrorCodes;

    SdoClient m_client;
    std::unique_ptr<OwnDictionary> m_od;
    std::unique_ptr<SdoServer> m_server;

    std::optional<Emergency> m_emergency;
    // Bit 32 set when valid; node, register and code below it.
    std::atomic<uint64_t> m_lastEmergency{0};
    std::bitset<128> m_started; // nodes this master sent NMT start
    std::optional<uint8_t> m_rebooted;
    bool m_frameSent = false;
    std::atomic<bool> m_portRefused{false};
    std::optional<Session> m_session;
    FastScan m_scan;
    BusLog* m_busLog = nullptr;
};

} // namespace canopen
