#include "canopen/stack/CanopenMaster.h"

#include <algorithm>
#include <cstring>

#include "canopen/stack/SdoAbort.h"
#include "trace/Trace.h"

namespace canopen {

namespace {

constexpr uint32_t kCobNoRtr = 0x40000000u;

// Message objects.
enum : int {
    OBJ_NMT_RX = 0, OBJ_SYNC_RX = 1, OBJ_RPDO = 2, OBJ_SDO_SERVER_RX = 10, OBJ_SDO_CLIENT_RX = 11,
    OBJ_GUARD_RX = 12, OBJ_ERRCTRL_TX = 13, OBJ_SDO_SERVER_TX = 14, OBJ_SDO_CLIENT_TX = 15,
    OBJ_NMT_TX = 16, OBJ_GUARD_REQ = 17, OBJ_SYNC_TX = 18, OBJ_TPDO = 19,
};

constexpr uint32_t kBaudKbit[9] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};

} // namespace

const char* ModuleStateName(uint8_t s)
{
    switch (s) {
    case LOCAL_INIT: return "LOCAL_INIT";
    case PREPARE_STARTUP: return "PREPARE_STARTUP";
    case WAIT_FOR_STARTUP: return "WAIT_FOR_STARTUP";
    case STACK_ENABLED: return "STACK_ENABLED";
    default: return "??";
    }
}

const char* NmtStateName(uint8_t s)
{
    switch (s) {
    case BOOTUP: return "BOOTUP";
    case STOPPED: return "STOPPED";
    case OPERATIONAL: return "OPERATIONAL";
    case PRE_OPERATIONAL: return "PRE_OPERATIONAL";
    default: return "??";
    }
}

uint32_t CanopenMaster::BaudrateKbit(uint8_t index) { return index < 9 ? kBaudKbit[index] : 0; }

// ---- own object dictionary ---------------------------------------------

// The master node's 31 records. A PDO parameter row serves the eight
// indices of its range; an array row serves subindices 1 to its subindex.
class CanopenMaster::OwnDictionary final : public SdoObjectAccess {
public:
    struct Record {
        uint16_t index;
        uint8_t subindex;
        uint8_t length;   // bytes; 0 for a text (its own length)
        uint8_t flags;
        uint8_t range;    // indices served: 1 or 8
    };
    static constexpr uint8_t kRead = 0x01, kWrite = 0x02, kTpdoMappable = 0x04, kRpdoMappable = 0x08, kArray = 0x10;

    static const Record kRecords[31];

    explicit OwnDictionary(CanopenMaster& m) : m_m(m) {}

    static const Record* find(uint16_t index, uint8_t sub)
    {
        if (index < 0x1000)
            return nullptr;
        // A PDO parameter or mapping index is looked up as the first of its
        // eight; an array row covers subindex 1 up to its own. The rows are
        // sorted and do not overlap, so halving the range finds the row.
        uint16_t norm = index;
        for (uint16_t base : {0x1400, 0x1600, 0x1800, 0x1A00})
            if (index >= base && index < base + 8)
                norm = base;
        uint32_t key = static_cast<uint32_t>(norm) * 256 + sub;
        int lo = 0, hi = 30;
        while (lo <= hi) {
            int mid = (lo + hi) / 2;
            const Record& r = kRecords[mid];
            uint32_t high = static_cast<uint32_t>(r.index) * 256 + r.subindex;
            uint32_t low = (r.flags & kArray) ? static_cast<uint32_t>(r.index) * 256 + 1 : high;
            if (key < low)
                hi = mid - 1;
            else if (key > high)
                lo = mid + 1;
            else
                return &r;
        }
        return nullptr;
    }

    uint32_t sdoRead(uint16_t index, uint8_t sub, std::vector<uint8_t>& value) override
    {
        const Record* r = find(index, sub);
        if (!r)
            return objectMissing(index, sub);
        if (!(r->flags & kRead))
            return abort_code::kWriteOnly;
        uint32_t v = 0;
        const char* text = nullptr;
        int n = index & 0x07;
        switch (r->index) {
        case 0x1000: v = 0x00000191; break;
        case 0x1001: v = m_m.m_errorRegister; break;
        case 0x1005: v = m_m.m_syncCobId; break;
        case 0x1006: v = m_m.m_cyclePeriodUs; break;
        case 0x1007: v = m_m.m_syncWindow; break;
        case 0x1008: text = "DIZE"; break;
        case 0x1009: text = "platform"; break;
        case 0x100A: text = "Version 4.1"; break;
        case 0x100C: v = m_m.m_guardTimeOwn; break;
        case 0x100D: v = m_m.m_lifeTimeFactorOwn; break;
        case 0x1017: v = m_m.m_heartbeatTime; break;
        case 0x1018: {
            static const uint32_t ident[5] = {4, 0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
            v = ident[sub];
            break;
        }
        case 0x1400:
            v = sub == 0 ? 2u : sub == 1 ? cobIdValue(m_m.m_rpdo[n], false) : m_m.m_rpdo[n].type;
            break;
        case 0x1600:
            v = sub == 0 ? static_cast<uint32_t>(m_m.m_rpdo[n].map.size()) : mapValue(m_m.m_rpdo[n], sub);
            break;
        case 0x1800: {
            const Pdo& p = m_m.m_tpdo[n];
            switch (sub) {
            case 0: v = 5; break;
            case 1: v = cobIdValue(p, true); break;
            case 2: v = p.type; break;
            case 3: v = p.inhibitTime; break;
            default: v = p.eventTime; break;
            }
            break;
        }
        case 0x1A00:
            v = sub == 0 ? static_cast<uint32_t>(m_m.m_tpdo[n].map.size()) : mapValue(m_m.m_tpdo[n], sub);
            break;
        case 0x1F80: v = 0x80; break;
        case 0x6040: v = m_m.m_controlword; break;
        case 0x6041: v = m_m.m_statusword; break;
        case 0x6064: v = m_m.m_position; break;
        case 0x6078: v = m_m.m_current; break;
        case 0x607A: v = m_m.m_target; break;
        default: return abort_code::kNoObject;
        }
        if (text) {
            value.assign(text, text + std::strlen(text));
        } else {
            value.resize(r->length);
            for (uint8_t i = 0; i < r->length; ++i)
                value[i] = static_cast<uint8_t>(v >> (8 * i));
        }
        return 0;
    }

    uint32_t sdoCheckWrite(uint16_t index, uint8_t sub, std::optional<uint32_t> size) override
    {
        const Record* r = find(index, sub);
        if (!r)
            return objectMissing(index, sub);
        if (!(r->flags & kWrite))
            return abort_code::kReadOnly;
        if (size && *size != r->length)
            return *size > r->length ? abort_code::kLengthTooHigh : abort_code::kLengthTooLow;
        return 0;
    }

    uint32_t sdoWrite(uint16_t index, uint8_t sub, const uint8_t* data, uint32_t size) override
    {
        if (uint32_t code = sdoCheckWrite(index, sub, size))
            return code;
        const Record* r = find(index, sub);
        uint32_t v = 0;
        for (uint32_t i = 0; i < size && i < 4; ++i)
            v |= static_cast<uint32_t>(data[i]) << (8 * i);
        int n = index & 0x07;
        switch (r->index) {
        case 0x1005:
            m_m.m_syncCobId = v;
            m_m.m_obj[OBJ_SYNC_TX].frame.identifier = v & 0x7FF;
            break;
        case 0x1006:
            m_m.m_cyclePeriodUs = v;
            m_m.m_syncPeriod = v / 1000;
            m_m.m_syncCountdown = m_m.m_syncPeriod;
            break;
        case 0x1007: m_m.m_syncWindow = v; break;
        case 0x100C: m_m.m_guardTimeOwn = static_cast<uint16_t>(v); break;
        case 0x100D: m_m.m_lifeTimeFactorOwn = static_cast<uint8_t>(v); break;
        case 0x1017:
            m_m.m_heartbeatTime = static_cast<uint16_t>(v);
            m_m.m_heartbeatCountdown = v;
            m_m.m_heartbeatDue = false;
            break;
        case 0x1400: {
            Pdo& p = m_m.m_rpdo[n];
            if (sub == 1) {
                p.cobId = (v & 0x7FF) - m_m.m_ownId;
                p.valid = !(v & kCobInvalid);
            } else {
                p.type = static_cast<uint8_t>(v);
            }
            m_m.ConfigureRpdos();
            break;
        }
        case 0x1800: {
            Pdo& p = m_m.m_tpdo[n];
            switch (sub) {
            case 1:
                p.cobId = (v & 0x7FF) - m_m.m_ownId;
                p.valid = !(v & kCobInvalid);
                p.remoteAllowed = !(v & kCobNoRtr);
                break;
            case 2: p.type = static_cast<uint8_t>(v); break;
            case 3: p.inhibitTime = static_cast<uint16_t>(v); break;
            default: p.eventTime = static_cast<uint16_t>(v); break;
            }
            m_m.ConfigureTpdos();
            break;
        }
        case 0x6040: m_m.m_controlword = static_cast<uint16_t>(v); break;
        case 0x607A: m_m.m_target = v; break;
        default: return abort_code::kReadOnly;
        }
        return 0;
    }

private:
    static uint32_t objectMissing(uint16_t index, uint8_t sub)
    {
        // The object exists when some row serves its index: then the subindex is missing.
        for (const Record& r : kRecords)
            if (index >= r.index && index < r.index + r.range) {
                (void)sub;
                return abort_code::kNoSubindex;
            }
        return abort_code::kNoObject;
    }
    uint32_t cobIdValue(const Pdo& p, bool tpdo) const
    {
        uint32_t v = p.fullCobId(m_m.m_ownId);
        if (!p.valid)
            v |= kCobInvalid;
        if (tpdo && !p.remoteAllowed)
            v |= kCobNoRtr;
        return v;
    }
    static uint32_t mapValue(const Pdo& p, uint8_t sub)
    {
        if (sub == 0 || sub > p.map.size())
            return 0;
        const MapEntry& e = p.map[sub - 1];
        return (static_cast<uint32_t>(e.index) << 16) | (static_cast<uint32_t>(e.subindex) << 8) | e.bits;
    }
    CanopenMaster& m_m;
};

const CanopenMaster::OwnDictionary::Record CanopenMaster::OwnDictionary::kRecords[31] = {
    {0x1000, 0, 4, 0x01, 1}, {0x1001, 0, 1, 0x05, 1}, {0x1005, 0, 4, 0x03, 1}, {0x1006, 0, 4, 0x03, 1},
    {0x1007, 0, 4, 0x03, 1}, {0x1008, 0, 4, 0x01, 1}, {0x1009, 0, 8, 0x01, 1}, {0x100A, 0, 11, 0x01, 1},
    {0x100C, 0, 2, 0x03, 1}, {0x100D, 0, 1, 0x03, 1}, {0x1017, 0, 2, 0x03, 1}, {0x1018, 0, 1, 0x01, 1},
    {0x1018, 4, 4, 0x11, 1}, {0x1400, 0, 1, 0x01, 8}, {0x1400, 1, 4, 0x03, 8}, {0x1400, 2, 1, 0x03, 8},
    {0x1600, 0, 1, 0x01, 8}, {0x1600, 8, 4, 0x11, 8}, {0x1800, 0, 1, 0x01, 8}, {0x1800, 1, 4, 0x03, 8},
    {0x1800, 2, 1, 0x03, 8}, {0x1800, 3, 2, 0x03, 8}, {0x1800, 5, 2, 0x03, 8}, {0x1A00, 0, 1, 0x01, 8},
    {0x1A00, 8, 4, 0x11, 8}, {0x1F80, 0, 4, 0x01, 1}, {0x6040, 0, 2, 0x67, 1}, {0x6041, 0, 2, 0x6A, 1},
    {0x6064, 0, 4, 0x6A, 1}, {0x6078, 0, 2, 0x6A, 1}, {0x607A, 0, 4, 0x67, 1},
};

// ---- PDO records ---------------------------------------------------------

uint8_t CanopenMaster::Pdo::length() const
{
    unsigned bits = 0;
    for (const auto& e : map)
        bits += e.bits;
    return static_cast<uint8_t>(std::min(bits / 8, 8u));
}

uint32_t CanopenMaster::Pdo::fullCobId(uint8_t own) const
{
    return (cobId + own) & ~0x30000000u & 0x1FFFFFFF;
}

// ---- queues ------------------------------------------------------------

bool CanopenMaster::Queue::put(const CanFrame& f)
{
    int next = (write + 1) % kQueueSlots;
    if (next == read)
        return false;
    slots[write] = f;
    write = next;
    return true;
}

bool CanopenMaster::Queue::get(CanFrame& f)
{
    if (read == write)
        return false;
    f = slots[read];
    pop();
    return true;
}

// ---- construction, configuration -----------------------------------------

CanopenMaster::CanopenMaster(CanPort& port, plat::Clock& clock)
    : m_port(port), m_clock(clock), m_client([this](const CanFrame& f) { return SendObject(OBJ_SDO_CLIENT_TX, f); })
{
    m_od = std::make_unique<OwnDictionary>(*this);
    m_server = std::make_unique<SdoServer>(*m_od, m_ownId);
    m_client.init();
    m_lastTick = m_clock.tickMs();
}

CanopenMaster::~CanopenMaster()
{
    m_port.unload();
}

void CanopenMaster::InitCANopen(uint8_t nodeId)
{
    // A second start-up (the master moving to another node id) must not
    // leave the previous port held and its library loaded.
    m_port.unload();
    m_frameSent = false;
    m_configId = nodeId;
    m_ownId = nodeId;
    m_module = LOCAL_INIT;
    m_nmt = BOOTUP;
    m_session.reset();
    m_started.reset();
    m_rebooted.reset();
    gSdoC_Init();
    gNdm_Init();
    m_nmtMasterEnabled = true;
    Trace("\r\n**** CCANopenPCAN::InitCANopen(): myNodeId = %d *****", nodeId);
}

// ---- port binding --------------------------------------------------------

void CanopenMaster::LoadPortDriver()
{
    m_frameSent = false;
    m_rxOverrun = m_busOff = m_errorPassive = false;
    m_port.load();
}

void CanopenMaster::ClosePort() { m_port.close(); }

void CanopenMaster::UnloadPortDriver() { m_port.unload(); }

void CanopenMaster::ApplyBaudrate(uint8_t index)
{
    if (!m_port.loaded())
        return;
    m_port.open(BaudrateKbit(index));
}

bool CanopenMaster::SendFrame(const CanFrame& frame)
{
    if (!m_port.loaded() || !m_port.ready() || !m_port.online())
        return false;
    if (!m_port.send(toCanMessage(frame)))
        return false;
    m_frameSent = true;
    return true;
}

bool CanopenMaster::Transmit(const CanFrame* frame)
{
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

bool CanopenMaster::SendObject(int n)
{
    return SendObject(n, m_obj[n].frame);
}

bool CanopenMaster::SendObject(int n, const CanFrame& data)
{
    MsgObject& o = m_obj[n];
    if (o.state != 0 || (o.frame.identifier & kCobInvalid))
        return false;
    CanFrame f = o.frame;
    f.identifier = o.frame.id() & 0x7FF;
    f.data = data.data;
    f.info = (o.frame.info & (kInfoRemote | kInfoExtended)) | (data.length() & kInfoLenMask);
    o.frame.data = data.data;
    o.frame.info = (o.frame.info & ~kInfoLenMask) | (data.length() & kInfoLenMask);
    o.state = 4;
    bool ok = Transmit(&f);
    // A refused hand-over frees the object again, so that one full queue
    // does not silence NMT, guarding or SYNC for good.
    o.state = 0;
    return ok;
}

int CanopenMaster::Register(uint32_t id)
{
    if (id > 2047)
        return 100;
    if (m_accept.test(id))
        return 200;
    m_accept.set(id);
    return 0;
}

void CanopenMaster::Release(uint32_t id)
{
    if (id < 2048)
        m_accept.reset(id);
}

void CanopenMaster::ConfigureObject(int n, uint32_t cobId, uint8_t length, bool receive, bool remote)
{
    MsgObject& o = m_obj[n];
    o.state = 0;
    o.frame = CanFrame{};
    o.frame.identifier = cobId;
    o.frame.info = (length & kInfoLenMask) | (remote ? kInfoRemote : 0);
    if (cobId & kCobInvalid)
        return;
    int rc = Register(cobId & 0x1FFFFFFF);
    bool shared = cobId >= 0x701 && cobId <= 0x77F;
    if (receive && rc != 0 && !shared)
        o.frame.identifier = cobId | kCobInvalid;   // left unconfigured
}

// ---- start-up ------------------------------------------------------------

void CanopenMaster::ResetCommunicationObjects()
{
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

void CanopenMaster::LoadDefaultPdoParameters()
{
    for (int n = 0; n < 8; ++n) {
        Pdo r, t;
        r.map = m_rpdo[n].map;
        t.map = m_tpdo[n].map;
        if (n < 4) {
            // The predefined connection set of this node (RPDO1 0x200 + id,
            // TPDO1 0x180 + id). One less would be the PDOs of the node
            // below: the master would take that node's process data and
            // write into its receive PDOs.
            r.cobId = 0x200 + 0x100u * n;
            t.cobId = 0x180 + 0x100u * n;
            r.valid = t.valid = true;
            t.remoteAllowed = true;
        } else {
            r.cobId = t.cobId = kCobInvalid;
        }
        m_rpdo[n] = r;
        m_tpdo[n] = t;
    }
}

void CanopenMaster::SetupCommunicationObjects()
{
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

void CanopenMaster::StackStartupStep()
{
    switch (m_module) {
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
              ModuleStateName(m_module));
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

void CanopenMaster::StackProcessStep()
{
    if (m_module != STACK_ENABLED)
        return;
    cos_main();
}

// ---- the session a local reset must not end ------------------------------

void CanopenMaster::RememberSession(bool broadcast)
{
    Session s;
    s.broadcast = broadcast;
    s.sdoNode = m_client.state() != SdoClient::Disabled ? m_client.node() : 0;
    s.guard = m_guard[1];
    s.pdosSet = !m_tpdoList.empty() || !m_rpdoList.empty();
    s.syncEnabled = m_syncEnabled;
    s.syncPeriod = m_syncPeriod;
    if (s.sdoNode == 0 && s.guard.node == 0 && !s.pdosSet && !s.syncEnabled)
        return;
    m_session = s;
}

void CanopenMaster::RestoreSession()
{
    if (!m_session)
        return;
    Session s = *m_session;
    m_session.reset();
    if (s.sdoNode)
        gSdoC_Enable(s.sdoNode);
    if (s.guard.node && gNdm_AddNode(s.guard.node) == 1) {
        if (s.guard.guardTime)
            gNdm_ActivateGuarding(1, s.guard.guardTime, s.guard.lifeTimeFactor, s.guard.callback);
        // A broadcast reset sent the slave to pre-operational too.
        m_guard[1].expectedState = s.broadcast ? uint32_t{PRE_OPERATIONAL} : s.guard.expectedState;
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

std::optional<uint8_t> CanopenMaster::TakeRebootedNode()
{
    auto n = m_rebooted;
    m_rebooted.reset();
    return n;
}

std::optional<Emergency> CanopenMaster::TakeEmergency()
{
    auto e = m_emergency;
    m_emergency.reset();
    return e;
}

std::optional<Emergency> CanopenMaster::LastEmergency() const
{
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

void CanopenMaster::PollReceive()
{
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
            CanFrame f = fromCanMessage(msg);
            // The stack speaks 11-bit identifiers only; an extended frame is
            // never one of its objects, whatever its low bits say.
            if (f.extended())
                continue;
            if (!IsRegistered(f.id()))
                continue;
            if (f.id() == cob::kNmt && f.data[1] != 0 && f.data[1] != m_ownId)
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
    case 105: m_rxOverrun = true; break;
    case 102: m_busOff = true; break;
    case 103: m_errorPassive = true; break;
    case 104: m_errorPassive = false; m_busOff = false; break;
    default: break;
    }
    Transmit(nullptr);
}

void CanopenMaster::NoteBootup(const CanFrame& f)
{
    if (f.remote() || f.id() < 0x701 || f.id() > 0x77F || f.length() != 1 || f.data[0] != 0)
        return;
    uint8_t node = static_cast<uint8_t>(f.id() - cob::kNmtErrorControl);
    if (node == m_ownId || !m_started.test(node))
        return;
    m_started.reset(node);
    m_rebooted = node;
    Trace("\r\nCCANopenPCAN::cos_main(): Boot-up von Knoten %d ohne NMT-Reset: Knoten ist PRE_OPERATIONAL", node);
}

void CanopenMaster::cos_main()
{
    int n = -1;
    if (m_obj[OBJ_NMT_RX].state == 3) {
        n = OBJ_NMT_RX;
    } else if (m_obj[OBJ_SYNC_RX].state == 3) {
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
                if (o.state == 3)
                    ++m_overruns;
                o.state = 3;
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
                    o.state = 0;
                } else {
                    o.state = 1;   // held for the next SYNC
                }
            } else {
                o.state = 0;
            }
        } else if (n >= OBJ_TPDO && n < OBJ_TPDO + 8) {
            o.state = 0;
            int p = n - OBJ_TPDO;
            if (m_nmt == OPERATIONAL && m_tpdo[p].valid && rx.remote())
                SendTpdo(p);
        } else {
            o.state = 0;
            switch (n) {
            case OBJ_NMT_RX:
                if (rx.length() >= 1)
                    ApplyNmt(rx.data[0]);
                if (m_nmt == BOOTUP)
                    return;    // reset: the start-up steps take over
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
        CanFrame hb = CanFrame::make(0, {m_nmt});
        if (SendObject(OBJ_ERRCTRL_TX, hb))
            m_heartbeatDue = false;
    }
}

void CanopenMaster::OnRemoteRequestOwn()
{
    CanFrame answer = CanFrame::make(0, {static_cast<uint8_t>((m_nmt & 0x7F) | (m_guardToggle << 7))});
    m_guardToggle ^= 1;
    SendObject(OBJ_ERRCTRL_TX, answer);
    m_lifeCountdown = static_cast<uint32_t>(m_guardTimeOwn) * m_lifeTimeFactorOwn;
}

// ---- NMT -------------------------------------------------------------------

void CanopenMaster::EnterOperational()
{
    for (int n = 0; n < 8; ++n) {
        Pdo& p = m_tpdo[n];
        if (!p.valid)
            continue;
        Register(p.fullCobId(m_ownId) & 0x7FF);
        if (p.type == 254 || p.type == 255)
            p.sendRequest = true;
    }
    for (auto& p : m_tpdo)
        p.syncCount = 0;
    for (auto& p : m_rpdo)
        p.syncCount = 0;
    m_nmt = OPERATIONAL;
}

void CanopenMaster::EnterPreOperationalOrStopped(uint8_t state)
{
    for (auto& p : m_tpdo)
        if (p.valid)
            Release(p.fullCobId(m_ownId) & 0x7FF);
    m_nmt = state;
}

void CanopenMaster::ApplyNmt(uint8_t command)
{
    bool broadcast = m_obj[OBJ_NMT_RX].rx.data[1] == 0;
    switch (command) {
    case nmt::kStart:
        if (m_nmt != OPERATIONAL)
            EnterOperational();
        break;
    case nmt::kStop:
        if (m_nmt != STOPPED)
            EnterPreOperationalOrStopped(STOPPED);
        break;
    case nmt::kEnterPreOperational:
        if (m_nmt != PRE_OPERATIONAL)
            EnterPreOperationalOrStopped(PRE_OPERATIONAL);
        break;
    case nmt::kResetNode:
    case nmt::kResetCommunication:
        // The session with the slave (SDO channel, guarding, PDOs, SYNC) is
        // set up again once this node is back in OPERATIONAL.
        RememberSession(broadcast);
        m_server->reset();
        m_module = command == nmt::kResetNode ? LOCAL_INIT : PREPARE_STARTUP;
        m_nmt = BOOTUP;
        break;
    default:
        break;
    }
}

bool CanopenMaster::SendNmtCommand(uint8_t command, uint8_t node)
{
    if (!m_nmtMasterEnabled)
        return false;
    if (node == m_ownId) {
        MsgObject& o = m_obj[OBJ_NMT_RX];
        if (o.state != 0)
            return false;
        o.rx = CanFrame::make(cob::kNmt, {command, node});
        o.state = 3;
        return true;
    }
    if (!SendObject(OBJ_NMT_TX, CanFrame::make(0, {command, node})))
        return false;
    uint32_t expected = 0;
    switch (command) {
    case nmt::kStart: expected = OPERATIONAL; break;
    case nmt::kStop: expected = STOPPED; break;
    case nmt::kEnterPreOperational:
    case nmt::kResetNode:
    case nmt::kResetCommunication: expected = PRE_OPERATIONAL; break;
    default: break;
    }
    for (uint8_t s = 0; s < 2 && expected; ++s)
        if (m_guard[s].node != 0 && (node == 0 || m_guard[s].node == node))
            m_guard[s].expectedState = expected;
    // Which nodes this master started: a boot-up it did not ask for means
    // the node lost its state.
    auto mark = [&](uint8_t id) {
        if (command == nmt::kStart)
            m_started.set(id);
        else
            m_started.reset(id);
    };
    if (node == 0) {
        for (uint8_t id = 1; id < 128; ++id)
            if (id != m_ownId)
                mark(id);
    } else if (node < 128) {
        mark(node);
    }
    return true;
}

// ---- node guarding -------------------------------------------------------

void CanopenMaster::gNdm_Init()
{
    for (auto& s : m_guard)
        s = GuardSlot{};
    ConfigureObject(OBJ_GUARD_REQ, cob::kNmtErrorControl, 1, false, true);
}

uint8_t CanopenMaster::gNdm_AddNode(uint8_t node)
{
    if (node == 0 || node > 127 || node == m_ownId) {
        m_guard[0].status = NDM_INVALID_NODE;
        return 0;
    }
    GuardSlot& s = m_guard[1];
    if (s.node == node) {
        s.status = NDM_NODE_ALREADY_ADDED;
        return 1;
    }
    if (s.node != 0) {
        m_guard[0].status = NDM_NO_FREE_SLOT;
        return 0;
    }
    s = GuardSlot{};
    s.node = node;
    s.expectedState = PRE_OPERATIONAL;
    s.status = NDM_OK;
    ConfigureObject(OBJ_GUARD_RX, cob::kNmtErrorControl + node, 1, true);
    return 1;
}

bool CanopenMaster::gNdm_RemoveNode(uint8_t slot)
{
    if (slot > 1)
        return false;
    for (uint8_t i = (slot == 0 ? 0 : slot); i <= 1; ++i)
        m_guard[i] = GuardSlot{};
    // The identifier stays registered: 0x701-0x77F are received for every
    // node (boot-up, heartbeat), guarded or not.
    m_obj[OBJ_GUARD_RX] = MsgObject{};
    return true;
}

bool CanopenMaster::gNdm_ActivateGuarding(uint8_t slot, uint16_t guardTime, uint8_t lifeTimeFactor,
                                          GuardingCallback callback)
{
    if (slot != 1 || m_guard[1].node == 0) {
        m_guard[0].status = slot != 1 ? NDM_INVALID_NODE : NDM_SLOT_NOT_IN_USE;
        return false;
    }
    GuardSlot& s = m_guard[1];
    s.guardTime = std::max<uint16_t>(guardTime, 50);
    s.lifeTimeFactor = lifeTimeFactor;
    s.countdown = s.guardTime;
    s.missing = 0;
    s.outstanding = false;
    s.expectedToggle = 0;
    s.guardingState = GUARD_ACTIVE;
    s.callback = std::move(callback);
    s.status = NDM_OK;
    return true;
}

bool CanopenMaster::gNdm_DeactivateGuarding(uint8_t slot)
{
    if (slot > 1)
        return false;
    for (uint8_t i = (slot == 0 ? 0 : slot); i <= 1; ++i) {
        GuardSlot& s = m_guard[i];
        s.guardTime = 0;
        s.lifeTimeFactor = 0;
        s.countdown = 0;
        s.missing = 0;
        s.outstanding = false;
        s.callback = nullptr;
        s.guardingState = GUARD_INACTIVE;
        s.status = NDM_OK;
    }
    return true;
}

uint32_t CanopenMaster::gNdm_GetGuardingState(uint8_t slot) const
{
    return slot == 1 ? m_guard[1].guardingState : 0;
}

uint32_t CanopenMaster::gNdm_GetStatus(uint8_t slot) const { return slot <= 1 ? m_guard[slot].status : 0; }

uint32_t CanopenMaster::gNdm_GetExpectedState(uint8_t slot) const
{
    return slot <= 1 ? m_guard[slot].expectedState : 0;
}

void CanopenMaster::GuardingSupervision(uint32_t elapsedMs)
{
    // Events follow the clock: one per guard time however often the
    // timer step happens to run.
    GuardSlot& s = m_guard[1];
    if (s.node == 0 || s.guardTime == 0 || s.guardingState == GUARD_NODE_LOST)
        return;
    s.countdown -= static_cast<int32_t>(std::min<uint32_t>(elapsedMs, 0x7FFFFFFF));
    if (s.countdown > 0)
        return;
    s.countdown += s.guardTime;
    if (s.countdown <= 0)
        s.countdown = s.guardTime;
    GuardingEvent(1);
}

void CanopenMaster::GuardingEvent(uint8_t slot)
{
    GuardSlot& s = m_guard[slot];
    auto request = [&] {
        CanFrame rtr = CanFrame::makeRemote(0, 1);
        m_obj[OBJ_GUARD_REQ].frame.identifier = cob::kNmtErrorControl + s.node;
        SendObject(OBJ_GUARD_REQ, rtr);
    };
    if (!s.outstanding) {
        request();
        s.guardingState = GUARD_ACTIVE;
        s.outstanding = true;
        s.status = NDM_OK;
        return;
    }
    s.guardingState = GUARD_ANSWER_MISSING;
    s.status = NDM_GUARDING_EVENT;
    if (s.missing != s.lifeTimeFactor) {
        ++s.missing;
        request();
    } else {
        s.missing = 0;
        s.guardingState = GUARD_NODE_LOST;
        s.status = NDM_GUARDING_EVENT;
        m_obj[OBJ_GUARD_RX].state = 0;
    }
    if (s.callback)
        s.callback(slot);
}

void CanopenMaster::HandleGuarding(int object)
{
    const CanFrame& rx = m_obj[object].rx;
    GuardSlot& s = m_guard[1];
    if (rx.remote() || rx.length() < 1 || s.node == 0 || s.guardTime == 0 || s.guardingState == GUARD_NODE_LOST)
        return;
    uint8_t state = rx.data[0] & 0x7F;
    uint8_t toggle = rx.data[0] >> 7;
    if (state == s.expectedState) {
        if (toggle != s.expectedToggle) {
            s.guardingState = GUARD_TOGGLE_ERROR;
            s.status = NDM_GUARDING_EVENT;
            if (s.callback)
                s.callback(1);
            s.expectedToggle ^= 1;
        } else {
            s.missing = 0;
            s.guardingState = GUARD_ACTIVE;
        }
    } else {
        s.guardingState = GUARD_STATE_MISMATCH;
        s.status = NDM_GUARDING_EVENT;
        if (s.callback)
            s.callback(1);
        s.expectedState = state;
    }
    s.outstanding = false;
    s.expectedToggle ^= 1;
}

// ---- SDO client --------------------------------------------------------------

void CanopenMaster::gSdoC_Init()
{
    if (m_client.state() != SdoClient::Disabled && m_obj[OBJ_SDO_CLIENT_RX].frame.id() != cob::kSdoTx)
        Release(m_obj[OBJ_SDO_CLIENT_RX].frame.id());
    m_client.init();
    m_obj[OBJ_SDO_CLIENT_RX].frame.identifier = cob::kSdoTx;
    m_obj[OBJ_SDO_CLIENT_RX].state = 0;
    m_obj[OBJ_SDO_CLIENT_TX].frame.identifier = cob::kSdoRx;
    m_obj[OBJ_SDO_CLIENT_TX].frame.info = 8;
    m_obj[OBJ_SDO_CLIENT_TX].state = 0;
}

bool CanopenMaster::gSdoC_Enable(uint8_t node)
{
    if (node == 0 || node > 127)
        return false;
    MsgObject& rx = m_obj[OBJ_SDO_CLIENT_RX];
    uint32_t oldId = rx.frame.id();
    uint32_t newId = cob::kSdoTx + node;
    if (oldId != newId) {
        if (Register(newId) != 0)
            return false;
        Release(oldId);
    }
    rx.frame.identifier = newId;
    rx.frame.info = 8;
    MsgObject& tx = m_obj[OBJ_SDO_CLIENT_TX];
    tx.frame.identifier = cob::kSdoRx + node;
    tx.frame.info = 8;
    return m_client.enable(node);
}

bool CanopenMaster::SDO_Prepare_Transfer(uint16_t index, uint8_t subindex, uint32_t length)
{
    return m_client.prepare(index, subindex, length);
}

bool CanopenMaster::gSdoC_Download(const uint8_t* data) { return m_client.download(data); }

bool CanopenMaster::gSdoC_Upload() { return m_client.upload(); }

void CanopenMaster::gSdoC_Abort() { m_client.abort(); }

// ---- SYNC and PDOs -----------------------------------------------------------

void CanopenMaster::SetSyncPeriod(uint32_t ms)
{
    if (ms == 0)
        ms = m_cyclePeriodUs / 1000;
    m_syncPeriod = ms;
    m_cyclePeriodUs = ms * 1000;
    m_syncCountdown = ms;
}

void CanopenMaster::SetPdoMapLists(std::vector<PdoMapRecord> tpdoList, std::vector<PdoMapRecord> rpdoList)
{
    auto trim = [](std::vector<PdoMapRecord>& l) {
        auto end = std::find_if(l.begin(), l.end(), [](const PdoMapRecord& r) { return r.index == 0; });
        l.erase(end, l.end());
        if (l.size() > kMaxMapRecords)
            l.resize(kMaxMapRecords);
    };
    trim(tpdoList);
    trim(rpdoList);
    m_tpdoList = std::move(tpdoList);
    m_rpdoList = std::move(rpdoList);
}

void CanopenMaster::SetupPdoTables()
{
    for (auto& p : m_tpdo)
        p.map.clear();
    for (auto& p : m_rpdo)
        p.map.clear();
    for (const auto& r : m_tpdoList) {
        if (r.pdo > 7)
            continue;
        Pdo& p = m_tpdo[r.pdo];
        p.cobId = r.cobId - m_ownId;
        p.inhibitTime = r.inhibitTime;
        p.type = r.transmissionType;
        p.valid = true;
        p.remoteAllowed = true;
        if (p.map.size() < 8)
            p.map.push_back({r.bits, r.subindex, r.index, r.position});
    }
    for (const auto& r : m_rpdoList) {
        if (r.pdo > 7)
            continue;
        Pdo& p = m_rpdo[r.pdo];
        p.cobId = r.cobId - m_ownId;
        p.type = r.transmissionType;
        p.valid = true;
        if (p.map.size() < 8)
            p.map.push_back({r.bits, r.subindex, r.index, r.position});
    }
}

void CanopenMaster::ConfigureRpdos()
{
    for (int n = 0; n < 8; ++n) {
        Pdo& p = m_rpdo[n];
        MsgObject& o = m_obj[OBJ_RPDO + n];
        if (!(o.frame.identifier & kCobInvalid))
            Release(o.frame.id());
        uint32_t cob = p.valid ? p.fullCobId(m_ownId) : kCobInvalid;
        ConfigureObject(OBJ_RPDO + n, cob, p.length(), true);
        p.syncCount = 0;
    }
}

void CanopenMaster::ConfigureTpdos()
{
    for (int n = 0; n < 8; ++n) {
        Pdo& p = m_tpdo[n];
        MsgObject& o = m_obj[OBJ_TPDO + n];
        o = MsgObject{};
        o.frame.identifier = p.valid ? p.fullCobId(m_ownId) : kCobInvalid;
        o.frame.info = p.length();
        p.syncCount = 0;
        p.inhibitCountdown = 0;
        p.eventCountdown = 0;
        if (p.valid && m_nmt == OPERATIONAL)
            Register(p.fullCobId(m_ownId) & 0x7FF);
    }
}

bool CanopenMaster::SampleTpdo(int n)
{
    MsgObject& o = m_obj[OBJ_TPDO + n];
    bool changed = !std::equal(o.frame.data.begin(), o.frame.data.end(), m_outImage.begin() + 8 * n);
    std::copy_n(m_outImage.begin() + 8 * n, 8, o.frame.data.begin());
    return changed;
}

void CanopenMaster::SendTpdo(int n)
{
    Pdo& p = m_tpdo[n];
    if (p.inhibitCountdown != 0)
        return;
    // The default parameters make TPDOs 1-4 valid before any mapping is
    // known: an empty PDO would only reach some other node's RPDO as a
    // length error.
    if (p.map.empty()) {
        p.sendRequest = false;
        return;
    }
    MsgObject& o = m_obj[OBJ_TPDO + n];
    CanFrame data = o.frame;
    data.info = p.length();
    o.frame.info &= ~kInfoRemote;
    p.sendRequest = false;
    if (!SendObject(OBJ_TPDO + n, data)) {
        p.sendRequest = true;   // try again rather than lose the value
        return;
    }
    p.inhibitCountdown = p.inhibitTime;
    p.eventCountdown = p.eventTime;
}

void CanopenMaster::ApplyRpdo(int n, const CanFrame& frame)
{
    std::copy_n(frame.data.begin(), frame.length(), m_inImage.begin() + 8 * n);
}

void CanopenMaster::OnSync()
{
    for (int n = 0; n < 8; ++n) {
        Pdo& p = m_rpdo[n];
        MsgObject& o = m_obj[OBJ_RPDO + n];
        if (!p.valid)
            continue;
        bool apply = false;
        if (p.type == 0) {
            apply = true;
        } else if (p.type <= 240) {
            if (++p.syncCount >= p.type) {
                p.syncCount = 0;
                apply = true;
            }
        }
        if (apply && o.state == 1) {
            ApplyRpdo(n, o.rx);
            o.state = 0;
        }
    }
    for (int n = 0; n < 8; ++n) {
        Pdo& p = m_tpdo[n];
        if (!p.valid)
            continue;
        if (p.type == 0) {
            if (p.sendRequest)
                SendTpdo(n);
        } else if (p.type <= 240) {
            if (++p.syncCount >= p.type) {
                SendTpdo(n);
                p.syncCount = 0;
            }
        } else if (p.type == 252) {
            if (SampleTpdo(n))
                p.sendRequest = true;
        }
    }
}

void CanopenMaster::TpdoCheckStep()
{
    if (m_module != STACK_ENABLED || m_nmt != OPERATIONAL)
        return;
    for (int n = 0; n < 8; ++n) {
        Pdo& p = m_tpdo[n];
        if (!p.valid)
            continue;
        bool changed = SampleTpdo(n);
        switch (p.type) {
        case 254:
            if (p.sendRequest)
                SendTpdo(n);
            break;
        case 255:
            if (changed)
                p.sendRequest = true;
            if (p.sendRequest)
                SendTpdo(n);
            break;
        default:
            if (changed)
                p.sendRequest = true;
            break;
        }
    }
}

// ---- timer -----------------------------------------------------------------

void CanopenMaster::TimerStep()
{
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
            m_syncCountdown = m_syncPeriod;
            MsgObject& own = m_obj[OBJ_SYNC_RX];
            if (own.state == 0) {
                own.rx = CanFrame::make(m_syncCobId & 0x7FF, {});
                own.state = 3;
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

// ---- error register and consistency --------------------------------------------

void CanopenMaster::SetErrorCode(uint16_t code, bool set)
{
    auto it = std::find(m_activeErrorCodes.begin(), m_activeErrorCodes.end(), code);
    if (set && it == m_activeErrorCodes.end())
        m_activeErrorCodes.push_back(code);
    if (!set && it != m_activeErrorCodes.end())
        m_activeErrorCodes.erase(it);
    auto bitOf = [](uint16_t c) -> int {
        switch (c & 0xF800) {
        case 0x1000: case 0x5000: case 0x6000: case 0x7000: case 0x9000: case 0xF000: return 0;
        case 0x2000: return 1;
        case 0x3000: return 2;
        case 0x4000: return 3;
        case 0x8000: return 4;
        case 0xF800: return 5;
        default: return 7;
        }
    };
    uint8_t bit = static_cast<uint8_t>(1u << bitOf(code));
    bool still = std::any_of(m_activeErrorCodes.begin(), m_activeErrorCodes.end(),
                             [&](uint16_t c) { return (1u << bitOf(c)) == bit; });
    if (still)
        m_errorRegister |= bit;
    else
        m_errorRegister &= static_cast<uint8_t>(~bit);
    if (m_errorRegister & 0xFE)
        m_errorRegister |= 0x01;
    else if (!std::any_of(m_activeErrorCodes.begin(), m_activeErrorCodes.end(),
                          [&](uint16_t c) { return bitOf(c) == 0; }))
        m_errorRegister &= static_cast<uint8_t>(~1u);
}

void CanopenMaster::ConsistencyChecks()
{
    const auto& rec = OwnDictionary::kRecords;
    for (int i = 1; i < 31; ++i) {
        uint32_t a = rec[i - 1].index * 256u + rec[i - 1].subindex;
        uint32_t b = rec[i].index * 256u + rec[i].subindex;
        if (a >= b)
            SetErrorCode(0x6261, true);
    }
    auto check = [&](const Pdo& p, int n, uint8_t needFlag) {
        unsigned bits = 0;
        unsigned offset = 0;
        for (const auto& e : p.map) {
            bits += e.bits;
            const auto* r = OwnDictionary::find(e.index, e.subindex);
            if (!r) {
                SetErrorCode(0x6265, true);
            } else {
                if (r->length * 8u != e.bits)
                    SetErrorCode(0x6262, true);
                if (!(r->flags & needFlag))
                    SetErrorCode(0x6263, true);
            }
            // The mapped bytes must lie where the PDO carries them.
            if (e.position != 8 * n + offset)
                SetErrorCode(0x6264, true);
            offset += e.bits / 8;
        }
        if (bits > 64)
            SetErrorCode(0x6266, true);
    };
    for (int n = 0; n < 8; ++n) {
        check(m_tpdo[n], n, OwnDictionary::kTpdoMappable);
        check(m_rpdo[n], n, OwnDictionary::kRpdoMappable);
    }
}

} // namespace canopen
