// The worker of the software master's directory: brings the stack up,
// scans the bus, reads the identities of the slaves found, lets the user
// choose one, loads its EDS, reads every value, starts guarding, process
// data and SYNC, and then serves the reads and writes the window side
// hands over through the entries.
//
// Between passes the loop waits for work instead of spinning: at most
// until the next thing that is due (the stack's timers and the running
// state's process data step run every 5 ms), and at once when a frame
// arrives (the port tells of each) or the window side hands over a
// request. Frames already queued, and the next request of a collection
// between two transfers, are worked off without any wait, so every
// time-out, period and order of the stack stays as it is. Only a port
// that cannot tell of its frames is looked at again every 200 us while an
// SDO frame is on its way. Every wait is on the directory's clock, the
// one the stack keeps time by.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "canopen/od/CANopenOD.h"
#include "canopen/eds/EdsReader.h"
#include "canopen/od/SdoCollection.h"
#include "canopen/od/StartupSteps.h"
#include "canopen/stack/BusLog.h"
#include "canopen/stack/Stack.h"
#include "canopen/stack/StackReports.h"
#include "settings/Settings.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "platform/Text.h"
#include "trace/Error.h"
#include "trace/Trace.h"

std::atomic<bool> g_bCyclicPdoUpdate{true};

namespace {

constexpr uint8_t kMasterStartNodeId = 2;
constexpr uint32_t kRunningStepMs = 5;
using Steps = CANopenStartupSteps;
constexpr uint32_t kUploadBuffer = Steps::kUploadBuffer;
// The SDO time-out of a scan poll: the fast scan waits as long for all.
constexpr uint16_t kScanTimeoutMs = 50;

using settings::english;
using settings::text;

} // namespace

class CANopenStartup {
public:
    explicit CANopenStartup(CCANopenOD& od)
        : m_od(od), m_stack(canopen::Stack()), m_clock(od.GetClock()), m_options(od.GetSettings().options()) {}
    CANopenStartup(const CANopenStartup&) = delete;
    CANopenStartup& operator=(const CANopenStartup&) = delete;

    unsigned run() {
        // A received frame ends the wait between two passes, from whatever
        // thread the port takes it in on; the stack outlives this loop.
        CCANopenOD* od = &m_od;
        m_stack.SetReceiveNotifier([od] { od->WakeWorkerForFrame(); });
        struct Unhook {
            canopen::CanopenMaster& stack;
            ~Unhook() { stack.SetReceiveNotifier({}); }
        } unhook{m_stack};
        for (;;) {
            if (m_od.CheckStopRequest())
                return 1;
            if (m_od.CheckErrorCANopen())
                return 1;
            reportsAndSteps();
            stateAction();
            if (m_od.GetDriveState() != DRIVE_STATE_IDLE)
                m_od.CANopenStateMachine();
            waitForWork();
        }
    }

private:
    // ----- per pass -----

    void reportsAndSteps() {
        const uint8_t language = g_language.load();
        m_od.PublishCommState(m_stack.NmtState(), m_stack.ModuleState());
        if (m_stack.HighWaterFlag())
            m_od.SetStatus(canopen::HighWaterText(language));
        if (m_od.GetState() == STATE_MASTER_INIT)
            return;
        if (m_stack.LoadError() != 0) {
            CError::SetError(15, canopen::PortLibraryMissingText(language), true);
            return;
        }
        Steps::ReportNodeLost(m_od, m_nodeLostReported);
        if (auto e = m_stack.TakeEmergency()) {
            const std::string t = canopen::EmergencyMessageText(e->errorRegister, e->errorCode, language);
            Trace("%s", t.c_str());
            m_od.SetStatus(t);
            CError::SetError(9, t, false);
            m_od.AddMessage(canopen::EmergencyListLine(GetTimestamp(), e->errorRegister, e->errorCode, language));
        }
        if (auto node = m_stack.TakeRebootedNode())
            slaveRebooted(*node);
        // A transfer the window side cancelled ends here, on the thread
        // that owns the stack.
        if (m_od.TakeAbortRequest() && m_stack.sdoClient().busy())
            m_stack.gSdoC_Abort();
        m_stack.StackPass();
        m_od.PublishCommState(m_stack.NmtState(), m_stack.ModuleState());
    }

    void stateAction() {
        switch (m_od.GetState()) {
        case STATE_MASTER_INIT:
            masterInit();
            break;
        case STATE_WAITING_FOR_MASTER_OPERATIONAL:
            waitForMaster();
            break;
        case STATE_BUS_SCAN:
            busScan();
            break;
        case STATE_SCAN_DONE:
            readIdentities();
            break;
        case STATE_SLAVE_SELECTED:
            slaveSelected();
            break;
        case STATE_SETUP_PARAM_QUERY:
            setupParamQuery();
            break;
        case STATE_GETTING_PARAM_VALUES:
            gettingParamValues();
            break;
        case STATE_RUNNING:
            running();
            break;
        default:
            break;
        }
    }

    void waitForWork() {
        // Frames waiting in the stack's queues are handled one per pass.
        if (m_stack.RxQueued() > 0 || m_stack.TxQueued() > 0)
            return;
        const uint8_t state = m_od.GetState();
        if (state == STATE_MASTER_INIT || state == STATE_WAITING_FOR_MASTER_OPERATIONAL) {
            m_od.WaitForWork(1);
            return;
        }
        uint32_t bound = kRunningStepMs;
        if (state == STATE_RUNNING) {
            const uint32_t since = m_clock.tickMs() - m_lastRun;
            bound = since >= kRunningStepMs ? 1 : kRunningStepMs - since;
        }
        bound = std::min(bound, std::max<uint32_t>(1, m_stack.MsUntilTimerStep()));
        const bool transfer = m_collection && m_collection->GetState() == SDO_COLLECTION_RUNNING;
        const bool inFlight = m_stack.sdoClient().busy();
        if (transfer && !inFlight) {
            // Between two requests of a collection: the next one starts in
            // the next pass. Twice at most without a transfer starting, so
            // that a collection that cannot go on never spins.
            if (m_passesWithoutWait < 2) {
                ++m_passesWithoutWait;
                return;
            }
        } else if (transfer && inFlight && !m_stack.ReceiveSignalled()) {
            // The port cannot tell of the answer: look again soon, so that
            // a DOMAIN of thousands of segments does not wait a step for
            // each.
            m_passesWithoutWait = 0;
            m_clock.sleepUs(200);
            return;
        }
        m_passesWithoutWait = 0;
        m_od.WaitForWork(bound);
    }

    // ----- helpers -----

    bool isFound(uint8_t node) const { return std::find(m_found.begin(), m_found.end(), node) != m_found.end(); }

    // The lowest id from 2 up to 126 that is not the master's current one
    // and where neither it nor the next id is a slave found; 0 when none.
    uint8_t newMasterNodeId() const {
        for (int id = 2; id <= 126; ++id) {
            const auto n = static_cast<uint8_t>(id);
            if (n == m_stack.OwnNodeId())
                continue;
            if (!isFound(n) && !isFound(static_cast<uint8_t>(n + 1)))
                return n;
        }
        return 0;
    }

    void slaveRebooted(uint8_t node) {
        if (node != m_od.GetSlaveAddress() || m_od.GetState() != STATE_RUNNING)
            return;
        // The slave lost its NMT state (and any value it had not stored):
        // tell the user and bring it back to operational.
        char msg[200];
        std::snprintf(msg, sizeof msg,
                      english() ? "Slave %d was reset (boot-up received). NMT Start sent again."
                                : "Slave %d wurde zurückgesetzt (Boot-up empfangen). NMT Start erneut gesendet.",
                      node);
        Trace("\r\n%s", msg);
        m_od.SetStatus(msg);
        CError::SetError(24, msg, false);
        m_stack.SendNmtCommand(1, node);
    }

    // ----- states -----

    void masterInit() {
        m_reinitialisations = 0;
        if (canopen::CheckPcanHardware(m_od.GetSettings()) < 0)
            return; // the check recorded a fatal error; the next pass ends
        m_stack.SetBaudrateIndex(m_od.GetBaudrateIndex());
        openBusLog();
        m_stack.InitCANopen(kMasterStartNodeId);
        m_od.SetStatus(text("Waiting until Master OPERATIONAL...", "Warten, bis Master betriebsbereit (OPERATIONAL)"));
        m_od.SetStatus(STATE_WAITING_FOR_MASTER_OPERATIONAL);
    }

    // Beside the trace file, emptied by every run; the directory keeps it
    // to the end of its shut-down.
    void openBusLog() {
        if (!m_options.busLog)
            return;
        const std::string path =
            canopen::BusLog::pathBeside(m_od.GetSettings().logFilePath(CO_BUS_INTERFACE_SOFTWARE_MASTER));
        if (m_od.StartBusLog(path))
            Trace("\r\nCCANopenOD: Bus-Log %s", path.c_str());
        else
            Trace("\r\nCCANopenOD: Bus-Log %s kann nicht geschrieben werden", path.c_str());
    }

    void waitForMaster() {
        Trace("\r\nSTATE_WAITING_FOR_MASTER_OPERATIONAL. ModuleInfo.bCommState =%d", m_stack.NmtState());
        if (m_stack.NmtState() != canopen::OPERATIONAL)
            return;
        const settings::Remembered remembered = m_od.GetSettings().remembered();
        if (!Steps::HasRememberedSlave(remembered)) {
            m_od.SetStatus(STATE_BUS_SCAN);
            m_scanNode = 0;
            m_scanPass = m_reinitialisations > 0 ? 2 : 1;
            m_collection.reset();
            return;
        }
        const uint8_t slave = remembered.slaveAddress;
        if (slave == m_stack.OwnNodeId()) {
            // The master must not answer in the remembered slave's place.
            m_found = {slave};
            const uint8_t id = newMasterNodeId();
            Trace("\r\nneue Master Node ID: %d", id);
            m_stack.InitCANopen(id);
            ++m_reinitialisations;
            return;
        }
        Steps::SelectRememberedSlave(m_od, remembered, m_found);
    }

    void busScan() {
        if (m_options.fastScan) {
            fastBusScan();
            return;
        }
        if (m_scanPass < 3) {
            if (m_collection) {
                const uint8_t st = m_collection->ProcessRequests();
                if (st == SDO_COLLECTION_RUNNING)
                    return;
                if (st == SDO_COLLECTION_DONE) {
                    Trace("\r\n****Slave %d antwortet", m_scanNode);
                    if (!isFound(m_scanNode)) {
                        Trace("\r\n****neuer Slave: %d", m_scanNode);
                        m_found.push_back(m_scanNode);
                    }
                } else {
                    Trace("\r\n----Slave %d antortet nicht", m_scanNode);
                }
                m_collection.reset();
                return;
            }
            ++m_scanNode;
            if (m_scanNode == m_stack.OwnNodeId())
                ++m_scanNode;
            if (m_scanNode < 128) {
                showPolling(m_scanNode);
                m_collection = std::make_unique<CSDOCollection>(m_scanNode);
                if (!m_collection->IsUsable()) {
                    m_collection.reset();
                    m_scanNode = 128;
                } else {
                    m_collection->addSDORequest(SDO_DIR_UPLOAD, 0x1000, 0, kUploadBuffer, 0);
                    m_collection->Start();
                }
            }
            if (m_scanNode >= 128) {
                ++m_scanPass;
                m_scanNode = 0;
                if (m_scanPass == 2) {
                    const uint8_t id = newMasterNodeId();
                    m_stack.InitCANopen(id);
                    m_od.SetStatus(STATE_WAITING_FOR_MASTER_OPERATIONAL);
                    ++m_reinitialisations;
                    return;
                }
            }
        }
        if (m_scanPass >= 3)
            scanFinished();
    }

    void showPolling(uint8_t node) { Steps::ShowPolling(m_od, m_scanPass, node, m_found.size()); }

    // The scan on request: each pass asks every node id at once and takes
    // the answers that come within one SDO time-out; passes, the master's
    // move between them, texts and the list of slaves are those of the
    // scan above.
    void fastBusScan() {
        if (m_scanPass < 3) {
            if (!m_fastScanStarted) {
                if (!m_stack.StartFastScan(kScanTimeoutMs))
                    return; // the stack is not up again yet
                m_fastScanStarted = true;
                m_scanNode = 0;
            }
            // The texts of the nodes asked since the last pass.
            while (m_scanNode + 1 < m_stack.FastScanNextNode()) {
                ++m_scanNode;
                if (m_scanNode != m_stack.OwnNodeId())
                    showPolling(m_scanNode);
            }
            if (m_stack.FastScanRunning())
                return;
            m_fastScanStarted = false;
            const std::bitset<128> answered = m_stack.FastScanAnswers();
            for (uint8_t node = 1; node < 128; ++node) {
                if (node == m_stack.OwnNodeId())
                    continue;
                if (!answered.test(node)) {
                    Trace("\r\n----Slave %d antortet nicht", node);
                    continue;
                }
                Trace("\r\n****Slave %d antwortet", node);
                if (!isFound(node)) {
                    Trace("\r\n****neuer Slave: %d", node);
                    m_found.push_back(node);
                }
            }
            ++m_scanPass;
            m_scanNode = 0;
            if (m_scanPass == 2) {
                const uint8_t id = newMasterNodeId();
                m_stack.InitCANopen(id);
                m_od.SetStatus(STATE_WAITING_FOR_MASTER_OPERATIONAL);
                ++m_reinitialisations;
                return;
            }
        }
        if (m_scanPass >= 3)
            scanFinished();
    }

    void scanFinished() {
        if (m_found.empty()) {
            Steps::ReportNoSlaveFound(m_od);
            return;
        }
        m_od.ClearSlaves();
        m_identIndex = 0;
        m_collection.reset();
        m_od.SetStatus(STATE_SCAN_DONE);
    }

    void readIdentities() {
        if (m_identIndex >= m_found.size())
            return;
        const uint8_t node = m_found[m_identIndex];
        if (!m_collection) {
            m_collection = std::make_unique<CSDOCollection>(node);
            if (!m_collection->IsUsable()) {
                m_collection.reset();
                return;
            }
            Steps::StartIdentityReads(*m_collection);
            return;
        }
        const uint8_t st = m_collection->ProcessRequests();
        if (st == SDO_COLLECTION_RUNNING)
            return;
        const bool recorded = Steps::RecordIdentity(m_od, *m_collection, st, node);
        m_collection.reset();
        if (!recorded)
            return;
        ++m_identIndex;
        if (m_identIndex < m_found.size())
            return;
        Steps::IdentitiesRead(m_od, m_found);
    }

    void slaveSelected() {
        const uint8_t address = m_od.GetSlaveAddress();
        CANopenSlave slave;
        if (auto found = m_od.FindSlave(address)) {
            slave = *found;
        } else {
            // A node the scan did not list: nothing is known of it yet.
            Trace("\r\nCCANopenOD: Slave %d nicht in der Liste der gefundenen Slaves", address);
            slave.nodeId = address;
        }
        m_od.SetSlaveDeviceName(Steps::Upper(slave.deviceName));
        settings::Settings& s = m_od.GetSettings();
        s.WriteRecentDword(settings::kDeviceType, slave.deviceType & 0xFFFFu);
        s.WriteRecentDword(settings::kDeviceRevisionNumber, slave.revisionNumber);
        s.WriteRecentString(settings::kDeviceName, slave.deviceName);

        char title[200];
        std::snprintf(title, sizeof title,
                      english() ? "Please select EDS file for \"%s\" Rev. 0x%08x "
                                : "EDS-Datei für \"%s\" Rev. 0x%08x auswählen",
                      slave.deviceName.c_str(), slave.revisionNumber);
        if (m_od.LoadEDS(title) < 0) {
            Steps::ReportEdsNotLoaded();
            return;
        }
        Trace("\r\nOD sortieren ...");
        m_od.SortEntriesByNumber();
        Trace("\r\nSortieren beendet.");
        if (!eds::ConfirmEdsIdentity(m_od.GetEdsProductName(), m_od.GetEdsRevisionNumber(), slave.deviceName,
                                     slave.revisionNumber, m_od.UsesRememberedSlave(), g_language.load(),
                                     plat::prompts())) {
            if (!CError::IsFatal())
                CError::SetError(21, text("Shutdown by user", "Abbruch durch Benutzer"), true);
            return;
        }
        m_od.PrepareValues();
        m_od.SetStatus(STATE_SETUP_PARAM_QUERY);
        Trace("\n\rSTATE_SETUP_PARAM_QUERY");
    }

    void setupParamQuery() {
        Trace("\r\nneue Master Node ID: %d", newMasterNodeId());
        const uint8_t slave = m_od.GetSlaveAddress();
        m_collection = std::make_unique<CSDOCollection>(slave);
        if (!m_collection->IsUsable()) {
            m_collection.reset();
            return;
        }
        addHeartbeatRequest();
        Steps::AddValueReads(m_od, *m_collection, true);
        Steps::StartValueReads(m_od, *m_collection);
    }

    // A slave whose data sheet has the producer heartbeat time (0x1017) but
    // not both guarding objects (0x100C, 0x100D) does not answer node
    // guarding: it is told its producer time before anything is read (so
    // the value read back is the one in force) and supervised by its
    // heartbeat. A data sheet that lets no one write 0x1017 keeps the
    // slave's own time, read with the other values.
    void addHeartbeatRequest() {
        m_heartbeat = false;
        m_heartbeatWritten = 0;
        CCANopenEntry* hb = m_od.FindCANopenEntry(0x1017);
        if (!hb || (m_od.FindCANopenEntry(0x100C) && m_od.FindCANopenEntry(0x100D)))
            return;
        m_heartbeat = true;
        const CANopenSubindex info = hb->GetSubindexInfo(0);
        if (info.accessType != CO_ACCESS_RW && info.accessType != CO_ACCESS_WO)
            return;
        // As wide as the data sheet says (UNSIGNED16 in CiA 301; some
        // devices describe it wider).
        uint32_t size = CCANopenEntry::SizeOfDataType(info.dataType);
        if (size == 0 || size > 4)
            size = 2;
        m_heartbeatWritten = static_cast<uint16_t>(std::min<uint32_t>(m_options.heartbeatTimeMs, 0xFFFF));
        Trace("\r\nHeartbeat: Slave %d ohne Node Guarding, Producer Heartbeat Time = %d ms", m_od.GetSlaveAddress(),
              m_heartbeatWritten);
        m_collection->addSDORequest(SDO_DIR_DOWNLOAD, 0x1017, 0, size, m_heartbeatWritten);
    }

    void gettingParamValues() {
        if (!m_collection)
            return;
        const uint8_t st = m_collection->ProcessRequests();
        if (st == SDO_COLLECTION_RUNNING)
            return;
        if (st != SDO_COLLECTION_DONE) {
            m_collection.reset();
            Steps::ReportValueReadsFailed();
            return;
        }
        const std::vector<uint16_t> missing = m_od.GetMissingObjects();
        if (!missing.empty()) {
            std::string q = text("The vendor specific objects listed below do not exist in the device's object "
                                 "directory although they are present in the EDS file. Continue anyways?",
                                 "Die unten genannten herstellerspezifischen Objekte sind in der EDS, jedoch nicht "
                                 "im Gerät vorhanden. Trotzdem weitermachen?");
            q += "\n";
            for (uint16_t index : missing) {
                char line[24];
                std::snprintf(line, sizeof line, "\n-> 0x%04X ", index);
                q += line;
            }
            if (plat::prompts().messageBox(q, "CANopen", plat::MB_YESNO | plat::MB_ICONQUESTION) != plat::IDYES) {
                m_collection.reset();
                CError::SetError(21, text("Shutdown by user", "Abbruch durch Benutzer"), true);
                return;
            }
        }
        m_od.GetPDOMapping();
        m_stack.SetPdoMapLists(m_od.GetTpdoList(), m_od.GetRpdoList());
        m_stack.SetupPdoTables();
        m_stack.DoPZDUpdate(m_od, true);
        m_stack.ConfigureRpdos();
        m_stack.ConfigureTpdos();

        Steps::EnterRunning(m_od);
        Steps::ClearTransferStates(m_od);
        m_lastRun = m_clock.tickMs();
        startGuardingAndSlave();
        m_collection.reset();
    }

    void startGuardingAndSlave() {
        const uint8_t slave = m_od.GetSlaveAddress();
        m_stack.gNdm_Init();
        Trace("\r\ngNdm_AddNode(): SlaveAddress = %d\n\r", slave);
        const uint8_t slot = m_stack.gNdm_AddNode(slave);
        if (slot == 0) {
            CError::SetError(10, text("gNdm_AddNode() returns error", "Fehler bei gNdm_AddNode()"), false);
            return;
        }
        CCANopenOD* od = &m_od;
        canopen::CanopenMaster* stack = &m_stack;
        auto lost = [od, stack](uint8_t s) {
            if (stack->gNdm_GetGuardingState(s) == canopen::GUARD_NODE_LOST)
                od->SetNodeLost(true);
        };
        const uint16_t producerTime = heartbeatProducerTime();
        if (producerTime != 0) {
            if (!m_stack.gNdm_ActivateHeartbeat(slot, producerTime, lost)) {
                CError::SetError(
                    11, text("gNdm_ActivateGuarding() returns error", "Fehler bei gNdm_ActivateGuarding()"), false);
                return;
            }
            Trace("\r\nHeartbeat-Überwachung aktiviert (%d ms).  tick = %d\n\r", 2 * producerTime,
                  static_cast<int>(m_clock.tickMs() & 0xFFFF));
        } else {
            if (!m_stack.gNdm_ActivateGuarding(slot, 500, 1, lost)) {
                CError::SetError(
                    11, text("gNdm_ActivateGuarding() returns error", "Fehler bei gNdm_ActivateGuarding()"), false);
                return;
            }
            Trace("\r\nGuarding aktiviert.  tick = %d\n\r", static_cast<int>(m_clock.tickMs() & 0xFFFF));
        }
        if (!m_stack.SendNmtCommand(1, slave)) {
            CError::SetError(12, text("NMT START NODE failed", "Fehler bei NMT Start Node"), false);
            return;
        }
        Trace("\r\nNMT_START_NODE gesendet\n\r");
        m_stack.SetSyncPeriod(100);
        m_stack.EnableSyncProducer();
    }

    // The producer time the slave's heartbeat comes with; 0 when it is to
    // be guarded (it has the guarding objects, or produces no heartbeat).
    uint16_t heartbeatProducerTime() const {
        if (!m_heartbeat)
            return 0;
        if (m_heartbeatWritten)
            return m_heartbeatWritten;
        const CCANopenEntry* hb = m_od.FindCANopenEntry(0x1017);
        const uint32_t readBack = hb ? static_cast<uint32_t>(hb->GetValue(0)) : 0;
        return static_cast<uint16_t>(std::min<uint32_t>(readBack, 0xFFFF));
    }

    // The process data exchange runs every 5 ms. The SDO path does not wait
    // for that step: a request the window side hands over (it wakes the
    // worker) and the next request of a collection after an answer are
    // taken up in the pass they arrive in.
    void running() {
        if (m_od.IsSuspended())
            return;
        const uint32_t now = m_clock.tickMs();
        const bool cyclic = g_bCyclicPdoUpdate.load();
        if (now - m_lastRun >= kRunningStepMs) {
            m_lastRun = now;
            if (cyclic)
                m_stack.DoPZDUpdate(m_od, false);
        }
        if (m_collection && m_collection->GetState() != SDO_COLLECTION_RUNNING)
            m_collection.reset();
        if (!m_collection)
            collectRequests(cyclic);
        if (m_collection && m_collection->GetState() == SDO_COLLECTION_RUNNING)
            m_collection->ProcessRequests();
    }

    void collectRequests(bool cyclic) {
        const uint8_t slave = m_od.GetSlaveAddress();
        std::unique_ptr<CSDOCollection> c;
        auto collection = [&]() -> CSDOCollection* {
            if (!c) {
                c = std::make_unique<CSDOCollection>(slave);
                if (!c->IsUsable()) {
                    c.reset();
                    return nullptr;
                }
            }
            return c.get();
        };
        std::lock_guard<std::recursive_mutex> lock(m_od.m_entryLock);
        for (CODEntry* base : m_od.m_entries) {
            auto* e = dynamic_cast<CCANopenEntry*>(base);
            if (!e)
                continue;
            // Noted before the request is looked at: a value set after this
            // point is newer than what a read taken now brings back.
            const uint32_t readSerial = e->GetWriteSerial();
            const uint8_t request = e->GetTransferState();
            if (request != TRANSFER_WRITE_REQUESTED && request != TRANSFER_READ_REQUESTED)
                continue;
            const uint16_t index = e->GetNumber();
            const uint8_t sub = e->GetSubindex();
            const uint8_t pdo = e->GetPdoDirection();
            if (request == TRANSFER_WRITE_REQUESTED) {
                if (pdo == CO_PDO_SLAVE_RECEIVE && cyclic)
                    continue;
                // Noted before the bytes are taken: a value stored after
                // this point keeps its write request when this one ends.
                const uint32_t writeSerial = e->GetWriteSerial();
                const std::vector<uint8_t> bytes = e->GetDownloadBytes(sub);
                if (bytes.empty()) {
                    refuseUnknownSize(e, sub);
                    continue;
                }
                CSDOCollection* col = collection();
                if (!col)
                    return;
                if (e->IsDomain())
                    Trace("\r\nDownload DOMAIN Object 0x%04x, dwLen=%d", index, static_cast<int>(bytes.size()));
                col->addSDORequest(bytes.data(), static_cast<uint32_t>(bytes.size()), SDO_DIR_DOWNLOAD, index, sub);
                col->markLastAsEntryWrite(writeSerial);
            } else {
                if (pdo == CO_PDO_SLAVE_TRANSMIT && cyclic)
                    continue;
                CSDOCollection* col = collection();
                if (!col)
                    return;
                if (e->IsDomain()) {
                    Trace("\r\nUpload DOMAIN Object 0x%04x", index);
                    col->addSDORequest(nullptr, CO_DOMAIN_BUFFER_SIZE, SDO_DIR_UPLOAD, index, sub);
                } else {
                    col->addSDORequest(SDO_DIR_UPLOAD, index, sub, kUploadBuffer, 0);
                }
                col->markLastAsEntryRead(readSerial);
            }
        }
        if (c && c->GetRequestCount() > 0) {
            c->Start();
            m_collection = std::move(c);
        }
    }

    // A value whose size the model does not know is never sent as a guess.
    void refuseUnknownSize(CCANopenEntry* e, uint8_t sub) {
        char msg[200];
        std::snprintf(msg, sizeof msg,
                      english() ? "Object 0x%04x:%d not written: size of data type 0x%02x unknown"
                                : "Objekt 0x%04x:%d nicht geschrieben: Größe des Datentyps 0x%02x unbekannt",
                      e->GetNumber(), sub, e->GetSubDataType(sub));
        Trace("\r\n%s", msg);
        m_od.SetLastSdoFailure({0x06070010, e->GetNumber(), sub});
        m_od.NotifyEntryStateChanged(e, sub, ITEM_STATE_ERROR);
        e->SetError(1);
        e->SetTransferState(TRANSFER_IDLE);
        m_od.SetStatus(msg);
    }

    CCANopenOD& m_od;
    canopen::CanopenMaster& m_stack;
    plat::Clock& m_clock;
    std::unique_ptr<CSDOCollection> m_collection;
    std::vector<uint8_t> m_found;
    uint8_t m_scanNode = 0;
    int m_scanPass = 1;
    size_t m_identIndex = 0;
    int m_reinitialisations = 0;
    uint32_t m_lastRun = 0;
    int m_passesWithoutWait = 0;
    bool m_nodeLostReported = false;
    settings::Options m_options;
    bool m_fastScanStarted = false;
    // The slave is supervised by its heartbeat, not by guarding; the
    // producer time written to it (0: the one it reads back is taken).
    bool m_heartbeat = false;
    uint16_t m_heartbeatWritten = 0;
};

unsigned CCANopenOD::StartupRoutine(void* argument) {
    auto* od = static_cast<CCANopenOD*>(argument);
    CANopenStartup startup(*od);
    return startup.run();
}
