// The master's core: construction and start-up, the port binding, the
// message objects with their queues, the receive path that hands each
// frame to its service, and the timer that drives them.
#include "canopen/stack/CanopenMaster.h"

#include "canopen/stack/BusLog.h"
#include "canopen/stack/MasterOwnDictionary.h"
#include "trace/Trace.h"

namespace canopen {

namespace {

constexpr uint32_t kBaudKbit[9] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};

} // namespace

const char* ModuleStateName(uint8_t s) {
    switch (s) {
    case LOCAL_INIT:
        return "LOCAL_INIT";
    case PREPARE_STARTUP:
        return "PREPARE_STARTUP";
    case WAIT_FOR_STARTUP:
        return "WAIT_FOR_STARTUP";
    case STACK_ENABLED:
        return "STACK_ENABLED";
    default:
        return "??";
    }
}

const char* NmtStateName(uint8_t s) {
    switch (s) {
    case BOOTUP:
        return "BOOTUP";
    case STOPPED:
        return "STOPPED";
    case OPERATIONAL:
        return "OPERATIONAL";
    case PRE_OPERATIONAL:
        return "PRE_OPERATIONAL";
    default:
        return "??";
    }
}

uint32_t CanopenMaster::BaudrateKbit(uint8_t index) { return index < 9 ? kBaudKbit[index] : 0; }

// ---- queues ------------------------------------------------------------

bool CanopenMaster::Queue::put(const CanFrame& f) {
    int next = (write + 1) % kQueueSlots;
    if (next == read)
        return false;
    slots[write] = f;
    write = next;
    return true;
}

bool CanopenMaster::Queue::get(CanFrame& f) {
    if (read == write)
        return false;
    f = slots[read];
    pop();
    return true;
}

// ---- construction, configuration -----------------------------------------

CanopenMaster::CanopenMaster(CanPort& port, plat::Clock& clock)
    : m_port(port), m_clock(clock), m_client([this](const CanFrame& f) { return SendObject(OBJ_SDO_CLIENT_TX, f); }) {
    m_od = std::make_unique<OwnDictionary>(*this);
    m_server = std::make_unique<SdoServer>(*m_od, m_ownId);
    m_client.init();
    m_client.setClock([this] { return m_clock.tickMs(); });
    m_lastTick = m_clock.tickMs();
}

CanopenMaster::~CanopenMaster() { m_port.unload(); }

void CanopenMaster::InitCANopen(uint8_t nodeId) {
    // A second start-up (the master moving to another node id) must not
    // leave the previous port held and its library loaded.
    m_port.unload();
    m_frameSent = false;
    m_portRefused = false;
    m_configId = nodeId;
    m_ownId = nodeId;
    m_module = LOCAL_INIT;
    m_nmt = BOOTUP;
    m_session.reset();
    m_started.reset();
    m_rebooted.reset();
    // A scan does not outlive the start-up it ran in (the acceptance map
    // is cleared with it).
    m_scan = FastScan{};
    gSdoC_Init();
    gNdm_Init();
    m_nmtMasterEnabled = true;
    Trace("\r\n**** CCANopenPCAN::InitCANopen(): myNodeId = %d *****", nodeId);
}

// ---- port binding --------------------------------------------------------

void CanopenMaster::LoadPortDriver() {
    m_frameSent = false;
    m_portRefused = false;
    m_rxOverrun = m_busOff = m_errorPassive = false;
    m_port.load();
}

void CanopenMaster::ClosePort() { m_port.close(); }

void CanopenMaster::UnloadPortDriver() { m_port.unload(); }

void CanopenMaster::ApplyBaudrate(uint8_t index) {
    if (const uint32_t kbit = BaudrateKbit(index))
        m_client.setBitrate(kbit * 1000);
    if (!m_port.loaded())
        return;
    m_port.open(BaudrateKbit(index));
    m_portRefused = !(m_port.ready() && m_port.online());
}

bool CanopenMaster::SendFrame(const CanFrame& frame) {
    if (!m_port.loaded() || !m_port.ready() || !m_port.online())
        return false;
    const CanMessage message = toCanMessage(frame);
    if (!m_port.send(message))
        return false;
    if (m_busLog)
        m_busLog->write(message);
    m_frameSent = true;
    return true;
}

bool CanopenMaster::Transmit(const CanFrame* frame) {
    if (m_inTransmit)
        return false;
    m_inTransmit = true;
    bool ok = true;
    if (frame)
        ok = m_txQueue.put(*frame);
    // At most one frame per call, the oldest first; it leaves the queue
    // only once the port took it.
    if (const CanFrame* head = m_txQueue.peek())
        if (SendFrame(*head))
            m_txQueue.pop();
    m_inTransmit = false;
    return ok;
}

bool CanopenMaster::SendObject(int n) { return SendObject(n, m_obj[n].frame); }

bool CanopenMaster::SendObject(int n, const CanFrame& data) {
    MsgObject& o = m_obj[n];
    if (o.state != MsgObjectState::Idle || (o.frame.identifier & kCobInvalid))
        return false;
    CanFrame f = o.frame;
    f.identifier = o.frame.id() & 0x7FF;
    f.data = data.data;
    f.info = (o.frame.info & (kInfoRemote | kInfoExtended)) | (data.length() & kInfoLenMask);
    o.frame.data = data.data;
    o.frame.info = (o.frame.info & ~kInfoLenMask) | (data.length() & kInfoLenMask);
    o.state = MsgObjectState::HandedOver;
    bool ok = Transmit(&f);
    // A refused hand-over frees the object again, so that one full queue
    // does not silence NMT, guarding or SYNC for good.
    o.state = MsgObjectState::Idle;
    return ok;
}

int CanopenMaster::Register(uint32_t id) {
    if (id > 2047)
        return 100;
    if (m_accept.test(id))
        return 200;
    m_accept.set(id);
    return 0;
}

void CanopenMaster::Release(uint32_t id) {
    if (id < 2048)
        m_accept.reset(id);
}

void CanopenMaster::ConfigureObject(int n, uint32_t cobId, uint8_t length, bool receive, bool remote) {
    MsgObject& o = m_obj[n];
    o.state = MsgObjectState::Idle;
    o.frame = CanFrame{};
    o.frame.identifier = cobId;
    o.frame.info = (length & kInfoLenMask) | (remote ? kInfoRemote : 0);
    if (cobId & kCobInvalid)
        return;
    int rc = Register(cobId & 0x1FFFFFFF);
    bool shared = cobId >= 0x701 && cobId <= 0x77F;
    if (receive && rc != 0 && !shared)
        o.frame.identifier = cobId | kCobInvalid; // left unconfigured
}

// ---- start-up ------------------------------------------------------------

void CanopenMaster::ResetCommunicationObjects() {
    for (auto& o : m_obj)
        o = MsgObject{};
    m_errorRegister = 0;
    m_activeErrorCodes.clear();
    m_guardToggle = 0;
    m_syncEnabled = false;
    m_cyclePeriodUs = 0;
    m_syncPeriod = 0;
    m_heartbeatDue = false;
}

void CanopenMaster::SetupCommunicationObjects() {
    LoadDefaultPdoParameters();
    ConfigureRpdos();
    ConfigureTpdos();
    ConfigureObject(OBJ_NMT_RX, cob::kNmt, 2, true);
    ConfigureObject(OBJ_NMT_TX, cob::kNmt, 2, false);
    ConfigureObject(OBJ_SYNC_RX, m_syncCobId & 0x7FF, 0, true);
    ConfigureObject(OBJ_SYNC_TX, m_syncCobId & 0x7FF, 0, false);
    ConfigureObject(OBJ_SDO_SERVER_RX, cob::kSdoRx + m_ownId, 8, true);
    ConfigureObject(OBJ_SDO_SERVER_TX, cob::kSdoTx + m_ownId, 8, false);
    ConfigureObject(OBJ_ERRCTRL_TX, cob::kNmtErrorControl + m_ownId, 1, false);
    ConfigureObject(OBJ_SDO_CLIENT_RX, cob::kSdoTx, 8, true);
    ConfigureObject(OBJ_SDO_CLIENT_TX, cob::kSdoRx, 8, false);
    gSdoC_Init();
    m_server->setNodeId(m_ownId);
    // Emergency, boot-up and heartbeat messages of every other node.
    for (uint32_t id = 0x081; id <= 0x0FF; ++id)
        if (id != cob::kEmcy + m_ownId)
            Register(id);
    for (uint32_t id = 0x701; id <= 0x77F; ++id)
        if (id != cob::kNmtErrorControl + m_ownId)
            Register(id);
}

void CanopenMaster::StackStartupStep() {
    switch (m_module.load()) {
    case LOCAL_INIT:
        m_guardTimeOwn = 0;
        m_lifeTimeFactorOwn = 0;
        m_heartbeatTime = 0;
        m_syncCobId = cob::kSync;
        m_cyclePeriodUs = 0;
        m_syncWindow = 0;
        for (auto& p : m_rpdo)
            p = Pdo{};
        for (auto& p : m_tpdo)
            p = Pdo{};
        m_txQueue.clear();
        m_rxQueue.clear();
        m_highWater = false;
        m_accept.reset();
        LoadPortDriver();
        m_module = PREPARE_STARTUP;
        Trace("\r\nCCANopenPCAN::StackStartupStep(): %s -> %s", ModuleStateName(LOCAL_INIT),
              ModuleStateName(PREPARE_STARTUP));
        break;
    case PREPARE_STARTUP: {
        m_lastTick = m_clock.tickMs();
        ResetCommunicationObjects();
        if (m_configId >= 1 && m_configId <= 127)
            m_ownId = m_configId;
        if (m_configBaudIndex <= 8)
            m_baudIndex = m_configBaudIndex;
        m_accept.reset();
        SetupCommunicationObjects();
        ApplyBaudrate(m_baudIndex);
        gNdm_Init();
        CanFrame boot = CanFrame::make(0, {0x00});
        bool queued = SendObject(OBJ_ERRCTRL_TX, boot);
        m_module = queued ? WAIT_FOR_STARTUP : STARTUP_FAILED;
        Trace("\r\nCCANopenPCAN::StackStartupStep(): %s -> %s", ModuleStateName(PREPARE_STARTUP),
              ModuleStateName(m_module.load()));
        break;
    }
    case WAIT_FOR_STARTUP:
        if (!m_frameSent)
            break;
        RestoreSession();
        ConsistencyChecks();
        EnterOperational();
        m_module = STACK_ENABLED;
        Trace("\r\nCCANopenPCAN::StackStartupStep(): %s -> %s", ModuleStateName(WAIT_FOR_STARTUP),
              ModuleStateName(STACK_ENABLED));
        break;
    default:
        break;
    }
}

void CanopenMaster::StackProcessStep() {
    if (m_module != STACK_ENABLED)
        return;
    cos_main();
}

void CanopenMaster::StackPass() {
    PollReceive();
    StackStartupStep();
    StackProcessStep();
    PumpSdoSegments();
    TimerStep();
    TpdoCheckStep();
    if (m_scan.active)
        FastScanStep();
}

// ---- the session a local reset must not end ------------------------------

void CanopenMaster::RememberSession(bool broadcast) {
    Session s;
    s.broadcast = broadcast;
    s.sdoNode = m_client.state() != SdoClient::Disabled ? m_client.node() : 0;
    s.guard = m_guard[kGuardSlot];
    s.pdosSet = !m_tpdoList.empty() || !m_rpdoList.empty();
    s.syncEnabled = m_syncEnabled;
    s.syncPeriod = m_syncPeriod;
    if (s.sdoNode == 0 && s.guard.node == 0 && !s.pdosSet && !s.syncEnabled)
        return;
    m_session = s;
}

void CanopenMaster::RestoreSession() {
    if (!m_session)
        return;
    Session s = *m_session;
    m_session.reset();
    if (s.sdoNode)
        gSdoC_Enable(s.sdoNode);
    if (s.guard.node && gNdm_AddNode(s.guard.node) == kGuardSlot) {
        if (s.guard.heartbeat && s.guard.consumerTime)
            gNdm_ActivateHeartbeat(kGuardSlot, static_cast<uint16_t>(s.guard.consumerTime / 2), s.guard.callback);
        else if (s.guard.guardTime)
            gNdm_ActivateGuarding(kGuardSlot, s.guard.guardTime, s.guard.lifeTimeFactor, s.guard.callback);
        // A broadcast reset sent the slave to pre-operational too.
        m_guard[kGuardSlot].expectedState = s.broadcast ? uint32_t{PRE_OPERATIONAL} : s.guard.expectedState;
    }
    if (s.pdosSet) {
        SetupPdoTables();
        ConfigureRpdos();
        ConfigureTpdos();
    }
    if (s.syncPeriod)
        SetSyncPeriod(s.syncPeriod);
    m_syncEnabled = s.syncEnabled;
    Trace("\r\nCCANopenPCAN::StackStartupStep(): Sitzung mit Knoten %d nach NMT-Reset wiederhergestellt",
          s.sdoNode ? s.sdoNode : s.guard.node);
}

std::optional<uint8_t> CanopenMaster::TakeRebootedNode() {
    auto n = m_rebooted;
    m_rebooted.reset();
    return n;
}

std::optional<Emergency> CanopenMaster::TakeEmergency() {
    auto e = m_emergency;
    m_emergency.reset();
    return e;
}

std::optional<Emergency> CanopenMaster::LastEmergency() const {
    const uint64_t v = m_lastEmergency.load();
    if (!(v >> 32))
        return std::nullopt;
    Emergency e;
    e.node = static_cast<uint8_t>(v >> 24);
    e.errorRegister = static_cast<uint8_t>(v >> 16);
    e.errorCode = static_cast<uint16_t>(v);
    return e;
}

// ---- receive path ----------------------------------------------------------

void CanopenMaster::PollReceive() {
    if (!m_port.loaded() || !m_port.ready() || !m_port.online())
        return;
    if (m_highWater) {
        if (m_nmt == OPERATIONAL) {
            m_rxQueue.clear();
            m_highWater = false;
        } else if (m_rxQueue.count() < kHighWater) {
            // Outside OPERATIONAL nothing flushes the queue: reading resumes
            // once the stack has worked it below the mark.
            m_highWater = false;
        }
    }
    if (!m_highWater) {
        // Bounded, so that a bus that never falls silent cannot keep the
        // worker in this loop.
        CanMessage msg;
        for (int reads = 0; reads < kMaxReadsPerPoll && m_port.receive(msg, 0); ++reads) {
            if (m_busLog)
                m_busLog->write(msg);
            CanFrame f = fromCanMessage(msg);
            // The stack speaks 11-bit identifiers only; an extended frame is
            // never one of its objects, whatever its low bits say.
            if (f.extended())
                continue;
            if (!IsRegistered(f.id()))
                continue;
            if (f.id() == cob::kNmt && f.data[1] != 0 && f.data[1] != m_ownId)
                continue;
            // Answers to a fast scan arrive together; they are counted
            // here and never fill the receive queue.
            if (m_scan.active && TakeScanAnswer(f))
                continue;
            if (!m_rxQueue.put(f))
                break;
            m_highWater = m_rxQueue.count() >= kHighWater;
            if (m_highWater)
                break;
        }
    }
    switch (m_port.error()) {
    case 101:
    case 105:
        m_rxOverrun = true;
        break;
    case 102:
        m_busOff = true;
        break;
    case 103:
        m_errorPassive = true;
        break;
    case 104:
        m_errorPassive = false;
        m_busOff = false;
        break;
    default:
        break;
    }
    Transmit(nullptr);
}

void CanopenMaster::cos_main() {
    int n = -1;
    if (m_obj[OBJ_NMT_RX].state == MsgObjectState::Received) {
        n = OBJ_NMT_RX;
    } else if (m_obj[OBJ_SYNC_RX].state == MsgObjectState::Received) {
        n = OBJ_SYNC_RX;
    } else {
        CanFrame f;
        if (m_rxQueue.get(f)) {
            NoteBootup(f);
            for (int i = 0; i < kObjects; ++i) {
                const CanFrame& c = m_obj[i].frame;
                if (!(c.identifier & kCobInvalid) && (c.identifier & kIdMask) == f.id() &&
                    c.extended() == f.extended()) {
                    n = i;
                    break;
                }
            }
            if (n >= 0) {
                MsgObject& o = m_obj[n];
                if (o.state == MsgObjectState::Received)
                    ++m_overruns;
                o.state = MsgObjectState::Received;
                // A remote frame leaves the data alone; a data frame
                // replaces data and length.
                if (f.remote()) {
                    o.rx.identifier = f.identifier;
                    o.rx.info |= kInfoRemote;
                } else {
                    o.rx = f;
                }
            } else if (f.id() > cob::kEmcy && f.id() <= 0x0FF && !f.remote() && f.length() > 0) {
                Emergency e;
                e.node = static_cast<uint8_t>(f.id() - cob::kEmcy);
                e.errorCode = static_cast<uint16_t>(f.data[0] | (f.data[1] << 8));
                e.errorRegister = f.data[2];
                m_emergency = e;
                m_lastEmergency.store((uint64_t{1} << 32) | (uint64_t{e.node} << 24) |
                                      (uint64_t{e.errorRegister} << 16) | e.errorCode);
            }
        }
    }
    if (n >= 0) {
        MsgObject& o = m_obj[n];
        const CanFrame rx = o.rx;
        if (n >= OBJ_RPDO && n < OBJ_RPDO + 8) {
            int p = n - OBJ_RPDO;
            if (m_nmt == OPERATIONAL && m_rpdo[p].valid && !rx.remote()) {
                if (m_rpdo[p].type >= 241) {
                    ApplyRpdo(p, rx);
                    o.state = MsgObjectState::Idle;
                } else {
                    o.state = MsgObjectState::HeldForSync;
                }
            } else {
                o.state = MsgObjectState::Idle;
            }
        } else if (n >= OBJ_TPDO && n < OBJ_TPDO + 8) {
            o.state = MsgObjectState::Idle;
            int p = n - OBJ_TPDO;
            if (m_nmt == OPERATIONAL && m_tpdo[p].valid && rx.remote())
                SendTpdo(p);
        } else {
            o.state = MsgObjectState::Idle;
            switch (n) {
            case OBJ_NMT_RX:
                if (rx.length() >= 1)
                    ApplyNmt(rx.data[0]);
                if (m_nmt == BOOTUP)
                    return; // reset: the start-up steps take over
                break;
            case OBJ_SYNC_RX:
                if (m_nmt == OPERATIONAL)
                    OnSync();
                break;
            case OBJ_SDO_SERVER_RX:
                if (m_nmt != STOPPED && !rx.remote())
                    if (auto answer = m_server->onRequest(rx))
                        SendObject(OBJ_SDO_SERVER_TX, *answer);
                break;
            case OBJ_SDO_CLIENT_RX:
                if (m_nmt != STOPPED && m_client.state() != SdoClient::Disabled)
                    m_client.onResponse(rx);
                break;
            case OBJ_ERRCTRL_TX:
                if (rx.remote())
                    OnRemoteRequestOwn();
                else
                    Trace("\r\nCCANopenPCAN::cos_main(): Knoten-ID %d doppelt vergeben", m_ownId);
                break;
            case OBJ_GUARD_RX:
                HandleGuarding(n);
                break;
            default:
                Trace("\r\nCCANopenPCAN::cos_main(): Objekt %d", n);
                break;
            }
        }
    }
    if (m_heartbeatDue) {
        CanFrame hb = CanFrame::make(0, {m_nmt.load()});
        if (SendObject(OBJ_ERRCTRL_TX, hb))
            m_heartbeatDue = false;
    }
}

// ---- timer -----------------------------------------------------------------

uint32_t CanopenMaster::MsUntilTimerStep() const {
    const uint32_t elapsed = m_clock.tickMs() - m_lastTick;
    return elapsed >= 5 ? 0 : 5 - elapsed;
}

void CanopenMaster::TimerStep() {
    uint32_t now = m_clock.tickMs();
    uint32_t elapsed = now - m_lastTick;
    if (elapsed < 5)
        return;
    m_lastTick = now;
    if (m_module != STACK_ENABLED)
        return;
    for (auto& p : m_tpdo) {
        uint32_t dec = elapsed * 10;
        p.inhibitCountdown = static_cast<uint16_t>(p.inhibitCountdown > dec ? p.inhibitCountdown - dec : 0);
        if (p.eventTime != 0) {
            if (p.eventCountdown <= elapsed) {
                p.eventCountdown = p.eventTime;
                p.sendRequest = true;
            } else {
                p.eventCountdown -= elapsed;
            }
        }
    }
    if (m_lifeCountdown) {
        if (m_lifeCountdown <= elapsed) {
            m_lifeCountdown = 0;
            ++m_lifeEvents;
        } else {
            m_lifeCountdown -= elapsed;
        }
    }
    if (m_heartbeatTime) {
        if (m_heartbeatCountdown <= elapsed) {
            m_heartbeatCountdown = m_heartbeatTime;
            m_heartbeatDue = true;
        } else {
            m_heartbeatCountdown -= elapsed;
        }
    }
    if (m_syncEnabled && m_syncPeriod) {
        if (m_syncCountdown <= elapsed) {
            // The next period starts when this one ended, not at this step:
            // the overshoot is taken off it (a whole period or more of it
            // is not made up with a burst).
            const uint32_t overshoot = elapsed - m_syncCountdown;
            m_syncCountdown = overshoot < m_syncPeriod ? m_syncPeriod - overshoot : m_syncPeriod;
            MsgObject& own = m_obj[OBJ_SYNC_RX];
            if (own.state == MsgObjectState::Idle) {
                own.rx = CanFrame::make(m_syncCobId & 0x7FF, {});
                own.state = MsgObjectState::Received;
            }
            SendObject(OBJ_SYNC_TX, CanFrame::make(0, {}));
        } else {
            m_syncCountdown -= elapsed;
        }
    }
    GuardingSupervision(elapsed);
    m_client.tick(elapsed);
    if (auto abort = m_server->tick(elapsed))
        SendObject(OBJ_SDO_SERVER_TX, *abort);
}

} // namespace canopen
