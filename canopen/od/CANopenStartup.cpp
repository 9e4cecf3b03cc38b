// The worker of the software master's directory: what the software master
// does on the bus for the shared worker (CANopenWorker.h). It brings the
// stack up, scans the bus through it (moving the master between the two
// passes), sets up the PDOs, guarding or heartbeat supervision and SYNC
// once every value was read, and steps the stack in every pass.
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
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "canopen/eds/EdsReader.h"
#include "canopen/od/CANopenOD.h"
#include "canopen/od/CANopenWorker.h"
#include "canopen/od/SdoCollection.h"
#include "canopen/od/StartupSteps.h"
#include "canopen/port/PcanCheck.h"
#include "canopen/stack/BusLog.h"
#include "canopen/stack/Stack.h"
#include "canopen/stack/StackReports.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "platform/Text.h"
#include "settings/Settings.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace {

constexpr uint8_t kMasterStartNodeId = 2;
constexpr uint32_t kRunningStepMs = 5;
using Steps = CANopenStartupSteps;
constexpr uint32_t kUploadBuffer = Steps::kUploadBuffer;

using settings::english;
using settings::text;

} // namespace

class CANopenStartup final : public CANopenWorker {
public:
    explicit CANopenStartup(CCANopenOD& od)
        : CANopenWorker(od), m_stack(canopen::Stack()), m_options(od.GetSettings().options()) {}

private:
    // ----- the loop -----

    void attach() override {
        // A received frame ends the wait between two passes, from whatever
        // thread the port takes it in on; the stack outlives this loop.
        CCANopenOD* od = &m_od;
        m_stack.SetReceiveNotifier([od] { od->WakeWorkerForFrame(); });
    }
    void detach() override { m_stack.SetReceiveNotifier({}); }

    void beginPass() override {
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
        // An NMT command of the window side goes out with this pass.
        if (auto nmt = m_od.TakeNmtRequest())
            m_od.FinishNmtRequest(
                m_stack.SendNmtCommand(static_cast<uint8_t>(*nmt & 0xFF), static_cast<uint8_t>(*nmt >> 8)));
        m_stack.StackPass();
        m_od.PublishCommState(m_stack.NmtState(), m_stack.ModuleState());
    }

    void waitForWork() override {
        // Frames waiting in the stack's queues are handled one per pass, and
        // the segments of a block transfer are fed to them pass by pass.
        if (m_stack.RxQueued() > 0 || m_stack.TxQueued() > 0 || m_stack.SdoSegmentsPending())
            return;
        const uint8_t state = m_od.GetState();
        if (state == STATE_MASTER_INIT || state == STATE_WAITING_FOR_MASTER_OPERATIONAL) {
            wait(1);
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
        wait(bound);
    }

    void wait(uint32_t maxMs) { m_od.WaitForWork(maxMs); }

    // ----- helpers -----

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
        if (m_od.IsNodeLost() || m_od.IsSlaveSilent()) {
            // A slave that was lost is back: its supervision starts anew
            // (a lost guarding slot asks it nothing more), and a heartbeat
            // producer is told its time again, which the reset took.
            Trace("\r\nSlave %d antwortet wieder", node);
            startGuardingAndSlave();
            if (const uint16_t producerTime = heartbeatProducerTime(); m_heartbeat && producerTime != 0)
                if (CCANopenEntry* hb = m_od.FindCANopenEntry(0x1017)) {
                    const uint8_t bytes[4] = {static_cast<uint8_t>(producerTime),
                                              static_cast<uint8_t>(producerTime >> 8), 0, 0};
                    hb->RequestWrite(0, bytes);
                    hb->SetTransferState(TRANSFER_WRITE_REQUESTED);
                }
            m_od.NoteSdoOutcome(false);
            m_od.SetNodeLost(false);
            m_nodeLostReported = false;
            return;
        }
        m_stack.SendNmtCommand(1, node);
    }

    // ----- master and scan -----

    void startMaster() override {
        m_reinitialisations = 0;
        if (canopen::CheckPcanHardware(m_od.GetSettings()) < 0)
            return; // the check recorded a fatal error; the next pass ends
        m_stack.SetBaudrateIndex(m_od.GetBaudrateIndex());
        CSDOCollection::SetBlockTransfer(m_options.blockTransfer);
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

    void waitForMaster() override {
        Trace("\r\nSTATE_WAITING_FOR_MASTER_OPERATIONAL. ModuleInfo.bCommState =%d", m_stack.NmtState());
        if (m_stack.PortRefused()) {
            // Nothing opens the adapter again: waiting would never end.
            reportPortRefused();
            return;
        }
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

    void reportPortRefused() {
        std::string adapter = canopen::ConfiguredAdapter();
        if (adapter.empty())
            adapter = "TALDRV32.DLL";
        const std::string t = plat::format(english() ? "The CAN adapter %s could not be opened."
                                                     : "Der CAN-Adapter %s konnte nicht geöffnet werden.",
                                           adapter.c_str());
        Trace("\r\nCCANopenOD: %s", t.c_str());
        CError::SetError(20, t, true);
        m_od.SetStatus(t);
    }

    void busScan() override {
        // A scan stops between two polls, so that no answer is left to
        // come into what follows.
        if (m_scanPass < 3 && !m_collection && !m_fastScanStarted && Steps::ScanCancelRequested(m_od)) {
            m_scanCancelled = true;
            // Stopped in the first pass the master still sits at an id a
            // found slave may neighbour: it moves as at the end of a pass,
            // and the scan ends once it is up again.
            if (m_scanPass == 1 && endPass())
                return;
            m_scanPass = 3;
        }
        if (m_options.fastScan && m_scanPass < 3) {
            fastBusScan();
            return;
        }
        if (m_scanPass < 3) {
            if (m_collection) {
                const uint8_t st = m_collection->ProcessRequests();
                if (st == SDO_COLLECTION_RUNNING)
                    return;
                noteAnswer(m_scanNode, st == SDO_COLLECTION_DONE);
                m_collection.reset();
                return;
            }
            ++m_scanNode;
            if (m_scanNode == m_stack.OwnNodeId())
                ++m_scanNode;
            if (m_scanNode < 128) {
                showPolling(m_scanNode);
                m_collection = newCollection(m_scanNode);
                if (!m_collection) {
                    m_scanNode = 128;
                } else {
                    m_collection->addSDORequest(SDO_DIR_UPLOAD, 0x1000, 0, kUploadBuffer, 0);
                    m_collection->Start();
                }
            }
            if (m_scanNode >= 128 && endPass())
                return;
        }
        if (m_scanPass >= 3)
            scanFinished();
    }

    // A poll of node done: whether it answered, and a new slave listed.
    void noteAnswer(uint8_t node, bool answered) {
        if (!answered) {
            Trace("\r\n----Slave %d antortet nicht", node);
            return;
        }
        Trace("\r\n****Slave %d antwortet", node);
        if (!isFound(node)) {
            Trace("\r\n****neuer Slave: %d", node);
            m_found.push_back(node);
        }
    }

    // A pass over every node id ended. After the first the master moves to
    // an id no slave found uses, so that the second pass also asks the id
    // it had: true when it moved (the scan goes on once it is up again).
    bool endPass() {
        ++m_scanPass;
        m_scanNode = 0;
        if (m_scanPass != 2)
            return false;
        const uint8_t id = newMasterNodeId();
        m_stack.InitCANopen(id);
        m_od.SetStatus(STATE_WAITING_FOR_MASTER_OPERATIONAL);
        ++m_reinitialisations;
        return true;
    }

    void showPolling(uint8_t node) { Steps::ShowPolling(m_od, m_scanPass, node, m_found.size()); }

    // The scan on request: each pass asks every node id at once and takes
    // the answers that come within the SDO time-out of a poll; passes, the
    // master's move between them, texts and the list of slaves are those
    // of the scan above.
    void fastBusScan() {
        if (m_scanPass < 3) {
            if (!m_fastScanStarted) {
                if (!m_stack.StartFastScan(CSDOCollection::TimeoutFor(0x1000)))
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
            for (uint8_t node = 1; node < 128; ++node)
                if (node != m_stack.OwnNodeId())
                    noteAnswer(node, answered.test(node));
            if (endPass())
                return;
        }
        if (m_scanPass >= 3)
            scanFinished();
    }

    // ----- the slave -----

    void rememberSlave(const CANopenSlave& slave) override {
        settings::Settings& s = m_od.GetSettings();
        s.WriteRecentDword(settings::kDeviceType, slave.deviceType & 0xFFFFu);
        s.WriteRecentDword(settings::kDeviceRevisionNumber, slave.revisionNumber);
        s.WriteRecentString(settings::kDeviceName, slave.deviceName);
    }

    std::string edsFileTitle(const CANopenSlave& slave) override {
        char title[200];
        std::snprintf(title, sizeof title,
                      english() ? "Please select EDS file for \"%s\" Rev. 0x%08x "
                                : "EDS-Datei für \"%s\" Rev. 0x%08x auswählen",
                      slave.deviceName.c_str(), slave.revisionNumber);
        return title;
    }

    bool confirmIdentity(const CANopenSlave& slave) override {
        if (eds::ConfirmEdsIdentity(m_od.GetEdsProductName(), m_od.GetEdsRevisionNumber(), slave.deviceName,
                                    slave.revisionNumber, m_od.UsesRememberedSlave(), g_language.load(),
                                    plat::prompts()))
            return true;
        if (!CError::IsFatal())
            CError::SetError(21, text("Shutdown by user", "Abbruch durch Benutzer"), true);
        return false;
    }

    void announceValueReads() override { Trace("\r\nneue Master Node ID: %d", newMasterNodeId()); }

    void addValueReads(CSDOCollection& c) override {
        addHeartbeatRequest(c);
        Steps::AddValueReads(m_od, c, true);
    }

    // A slave whose data sheet has the producer heartbeat time (0x1017) but
    // not both guarding objects (0x100C, 0x100D) does not answer node
    // guarding: it is told its producer time before anything is read (so
    // the value read back is the one in force) and supervised by its
    // heartbeat. A data sheet that lets no one write 0x1017 keeps the
    // slave's own time, read with the other values.
    void addHeartbeatRequest(CSDOCollection& c) {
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
        c.addSDORequest(SDO_DIR_DOWNLOAD, 0x1017, 0, size, m_heartbeatWritten);
    }

    void valuesRead() override {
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

        // Cleared before the run is announced: a host may write the moment
        // it sees the running state, and that write must stand.
        Steps::ClearTransferStates(m_od);
        Steps::EnterRunning(m_od);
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

    // ----- running -----

    uint32_t runningStepMs() const override { return kRunningStepMs; }

    bool exchangeProcessData() override {
        m_stack.DoPZDUpdate(m_od, false);
        return true;
    }

    void unknownSize(CCANopenEntry& entry, uint8_t subindex) override { refuseUnknownSize(entry, subindex); }

    void traceDomain(uint8_t direction, uint16_t index, size_t bytes) override {
        if (direction == SDO_DIR_DOWNLOAD)
            Trace("\r\nDownload DOMAIN Object 0x%04x, dwLen=%d", index, static_cast<int>(bytes));
        else
            Trace("\r\nUpload DOMAIN Object 0x%04x", index);
    }

    // The client takes a DOMAIN into a buffer of its whole size.
    uint32_t domainUploadBuffer() const override { return CO_DOMAIN_BUFFER_SIZE; }

    canopen::CanopenMaster& m_stack;
    settings::Options m_options;
    uint8_t m_scanNode = 0;
    int m_scanPass = 1;
    int m_reinitialisations = 0;
    int m_passesWithoutWait = 0;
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
