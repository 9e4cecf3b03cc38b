// The directory of the master card and its side of the shared worker
// (canopen/od/CANopenWorker.h), which runs the software master's states:
// card start-up (0), scan through the card (2), identity reads (6), the
// choice of the slave (4, 5), reading every value (12, 13) and the running
// state (16), where the card exchanges the PDOs, the slave diagnostics are
// read every 5 seconds and the window side's reads and writes go through
// the card's mailbox.
#include "canopen/hilscher/CANopenODHilscher.h"

#include "canopen/CANopen.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "canopen/hilscher/CifTexts.h"
#include "canopen/od/CANopenWorker.h"
#include "canopen/od/EdsDirectory.h"
#include "canopen/od/SdoCollection.h"
#include "canopen/od/StartupSteps.h"
#include "canopen/stack/EmcyText.h"
#include "canopen/stack/StackReports.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "platform/Text.h"
#include "settings/Settings.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace {

using settings::english;
using settings::text;

using Steps = CANopenStartupSteps;
constexpr uint32_t kRunningStepMs = 10;
// The card's record of the slave is read once in every such period of the
// directory's clock.
constexpr uint32_t kDiagnosticsPeriodMs = 5000;
// Scan requests without any answer for this long are given up: a card
// that stopped answering ends the scan instead of holding it for ever.
constexpr uint32_t kScanAnswerLimitMs = 3000;

} // namespace

// ----- the directory -----

CCANopenODHilscher::CCANopenODHilscher(settings::Settings& settings, std::string libraryFolder)
    : CCANopenOD(settings), m_card(std::make_unique<CCANopenHilscher>(*this, std::move(libraryFolder))) {}

CCANopenODHilscher::~CCANopenODHilscher() {
    if (!m_shutDownDone.load() && HasWorkerThread())
        shutDown();
    stopThread();
    m_card->shutDown();
}

void CCANopenODHilscher::shutDown() {
    Trace("\r\nCCANopenODHilscher::shutDown()");
    if (HasWorkerThread() && GetState() == STATE_RUNNING && !IsSuspended()) {
        // The drive is brought out of operation while the card still runs.
        sendDSP402CommandStateMachine(3);
        GetClock().sleepMs(100);
    }
    stopThread();
    m_card->shutDown();
    CSDOCollection::SetSynchronousTransfer({});
    m_shutDownDone.store(true);
}

void CCANopenODHilscher::FreeDll() { m_card->shutDown(); }

std::string CCANopenODHilscher::GetDeviceDiagnostics(uint16_t busAddress) {
    std::lock_guard<std::mutex> lock(m_textLock);
    if (GetState() < STATE_SLAVE_SELECTED || m_diagnostics == " ")
        return GetSlaveIdentityText(static_cast<uint8_t>(busAddress));
    return m_diagnostics;
}

void CCANopenODHilscher::SetLastDiagnostics(const std::string& diagnostics) {
    std::lock_guard<std::mutex> lock(m_textLock);
    m_diagnostics = diagnostics;
}

void CCANopenODHilscher::SuspendCyclicUpdates() {
    CCANopenOD::SuspendCyclicUpdates();
    m_card->StopNetworkCommunication();
}

bool CCANopenODHilscher::ConfigureReceiveFilter(uint16_t identifier) {
    if (!HasWorkerThread())
        return m_card->ConfigureCANRxFilter(&identifier, 1);
    std::unique_lock<std::mutex> lock(m_filterLock);
    m_filterRequest = identifier;
    m_filterResult.reset();
    lock.unlock();
    WakeWorker();
    lock.lock();
    // A worker that ends (or never comes round) leaves the request
    // unserved: the wait ends with it, bounded.
    GetClock().waitFor(kReceiveFilterWaitMs, lock, m_filterDone,
                       [this] { return m_filterResult.has_value() || !IsWorkerServing(); });
    const bool taken = m_filterResult.value_or(false);
    m_filterRequest.reset();
    m_filterResult.reset();
    return taken;
}

void CCANopenODHilscher::serveReceiveFilter() {
    uint16_t identifier = 0;
    {
        std::lock_guard<std::mutex> lock(m_filterLock);
        if (!m_filterRequest || m_filterResult)
            return;
        identifier = *m_filterRequest;
    }
    const bool taken = GetState() != STATE_FATAL_ERROR && m_card->ConfigureCANRxFilter(&identifier, 1);
    // Set here, on the thread that runs the transfers, the moment the card
    // passes the answers: no mailbox transfer may come between, and a
    // caller that gave up waiting does not leave the card's state unsaid.
    if (taken)
        CCANopenHilscher::bFilterConfigured.store(true);
    {
        std::lock_guard<std::mutex> lock(m_filterLock);
        if (m_filterRequest)
            m_filterResult = taken;
    }
    m_filterDone.notify_all();
}

void CCANopenODHilscher::abandonReceiveFilter() {
    {
        std::lock_guard<std::mutex> lock(m_filterLock);
        if (m_filterRequest && !m_filterResult)
            m_filterResult = false;
    }
    m_filterDone.notify_all();
}

bool CCANopenODHilscher::GetCommStateText(std::string& result) {
    const int node = m_card->NodeState();
    const int drive = GetDriveState();
    const std::string dsp = DSP402StateText(GetDSP402State());
    std::lock_guard<std::mutex> lock(m_textLock);
    const bool changed = node != m_lastNodeState || drive != m_lastDrive;
    if (changed) {
        m_lastNodeState = node;
        m_lastDrive = drive;
        m_commText = plat::format("Slave CANopen State :  %s \n\r",
                                  canopen::cif::NodeStateName(static_cast<uint8_t>(node)).c_str());
        m_commText += "DSP402: ";
        m_commText += dsp;
    }
    result = m_commText;
    return changed;
}

// ----- the worker -----

// What the card does on the bus for the shared worker (CANopenWorker.h):
// its start-up, the scan through its mailbox, the slave and its PDOs
// handed to the card, the exchange of the card's images and the slave
// diagnostics that supervise the slave.
class CANopenHilscherStartup final : public CANopenWorker {
public:
    explicit CANopenHilscherStartup(CCANopenODHilscher& od) : CANopenWorker(od), m_cardOd(od), m_card(od.Card()) {}

private:
    // ----- the loop -----

    void attach() override {
        CCANopenHilscher* card = &m_card;
        CSDOCollection::SetSynchronousTransfer([card](uint8_t slave, CSDORequest& r) {
            uint32_t length = r.direction == SDO_DIR_UPLOAD ? 0 : r.length;
            // Once the service page set the card's receive filter, the
            // control's own client runs the transfer over single frames.
            const uint32_t result =
                CCANopenHilscher::bFilterConfigured.load()
                    ? card->DoSynchSDORequestTransparent(slave, r.direction, r.index, r.subindex, r.data, length)
                    : card->DoSynchSDORequest(slave, r.direction, r.index, r.subindex, r.data, length);
            if (result == 0 && r.direction == SDO_DIR_UPLOAD)
                r.received = length;
            return result;
        });
    }

    // At the worker's end: no transfer through the card any more, and a
    // receive filter still asked for is answered (not taken).
    void detach() override {
        CSDOCollection::SetSynchronousTransfer({});
        m_cardOd.abandonReceiveFilter();
    }

    void beginPass() override {
        Steps::ReportNodeLost(m_od, m_nodeLostReported);
        m_cardOd.serveReceiveFilter();
    }

    void waitForWork() override {
        const uint8_t state = m_od.GetState();
        if (m_collection && m_collection->GetState() == SDO_COLLECTION_RUNNING)
            return; // each transfer waits for its own answer
        if (state == STATE_BUS_SCAN) {
            m_cardOd.WaitForWork(1);
            return;
        }
        if (state == STATE_RUNNING) {
            const uint32_t since = m_clock.tickMs() - m_lastRun;
            m_cardOd.WaitForWork(since >= kRunningStepMs ? 1 : kRunningStepMs - since);
            return;
        }
        m_cardOd.WaitForWork(5);
    }

    // ----- card and scan -----

    void startMaster() override {
        if (!m_card.StartUp())
            return; // the fatal error ends the next pass
        m_scanNode = 1;
        m_scanPass = 1;
        const settings::Remembered remembered = m_od.GetSettings().remembered();
        if (Steps::HasRememberedSlave(remembered)) {
            Steps::SelectRememberedSlave(m_od, remembered, m_found);
            return;
        }
        m_lastAnswer = m_clock.tickMs();
        m_od.SetStatus(STATE_BUS_SCAN);
    }

    void busScan() override {
        // A cancelled scan sends nothing more and ends once every request
        // out has been answered or given up.
        if (m_scanPass < 3 && Steps::ScanCancelRequested(m_od)) {
            m_scanCancelled = true;
            m_scanNode = 128;
        }
        if (m_scanPass < 3) {
            // While twenty requests are outstanding nothing goes out, and
            // the status stays as it is until the next request does.
            if (m_scanNode < 128 && m_card.Outstanding() < canopen::cif::kMaxOutstandingScans) {
                const uint8_t last = m_card.ScanSlaves(m_scanNode);
                m_scanNode = static_cast<uint8_t>(last + 1);
                Steps::ShowPolling(m_od, m_scanPass, m_scanNode, m_found.size());
            }
            uint8_t node = 0, f = 0;
            if (m_card.CheckScanResponseMessage(node, f)) {
                m_lastAnswer = m_clock.tickMs();
                if (f == 0 && node >= 1 && node < 128 && !isFound(node)) {
                    Trace("\nneuer Slave: %d", node);
                    m_found.push_back(node);
                }
            } else if (m_card.Outstanding() > 0 && m_clock.tickMs() - m_lastAnswer >= kScanAnswerLimitMs) {
                Trace("\r\nCCANopenHilscher: %d Scan-Anfragen ohne Antwort", m_card.Outstanding());
                m_card.DropOutstanding();
            } else if (m_card.Outstanding() == 0) {
                m_lastAnswer = m_clock.tickMs();
            }
            if (m_scanNode > 127 && m_card.Outstanding() == 0) {
                ++m_scanPass;
                m_scanNode = 1;
                if (m_scanCancelled)
                    m_scanPass = 3;
            }
        }
        if (m_scanPass >= 3) {
            // The answers come in any order; the slaves are listed by id.
            std::sort(m_found.begin(), m_found.end());
            scanFinished();
        }
    }

    // ----- the slave -----

    // Only the device type and name are remembered here.
    void rememberSlave(const CANopenSlave& slave) override {
        settings::Settings& s = m_od.GetSettings();
        s.WriteRecentDword(settings::kDeviceType, slave.deviceType & 0xFFFFu);
        s.WriteRecentString(settings::kDeviceName, slave.deviceName);
    }

    std::string edsFileTitle(const CANopenSlave& slave) override {
        return plat::format(english() ? "Please select EDS file for %s Rev. 0x%08x "
                                      : "EDS-Datei für %s Rev. 0x%08x auswählen",
                            slave.deviceName.c_str(), slave.revisionNumber);
    }

    bool confirmIdentity(const CANopenSlave& slave) override {
        const std::string edsName = m_od.GetEdsProductName();
        const uint32_t edsRevision = m_od.GetEdsRevisionNumber();
        if ((edsName == slave.deviceName && edsRevision == slave.revisionNumber) || m_od.UsesRememberedSlave())
            return true;
        const std::string question =
            english() ? plat::format("EDS informations do not coincide with slave informations !\nName in EDS: \"%s\". "
                                     "Name read from slave: \"%s\"\nEDS Rev. Number: 0x%08x, rev. no. read from "
                                     "slave: 0x%08x\nContinue ?",
                                     edsName.c_str(), slave.deviceName.c_str(), edsRevision, slave.revisionNumber)
                      : plat::format("EDS-Angaben und Slave-Angaben stimmen nicht überein!\nEDS-Name: \"%s\", vom "
                                     "Slave gelesen: \"%s\"\nEDS Rev. Number: 0x%08x, vom Slave gelesen: "
                                     "0x%08x\nTrotzdem weitermachen ?",
                                     edsName.c_str(), slave.deviceName.c_str(), edsRevision, slave.revisionNumber);
        if (plat::prompts().messageBox(question, "CANopen", plat::MB_YESNO | plat::MB_ICONQUESTION) == plat::IDYES)
            return true;
        CError::SetError(21, text("Shutdown by user", "Abbruch durch Benutzer"), true);
        return false;
    }

    // Only the subindexes the sheet lists are read here: the card keeps its
    // own node id, and the mapping objects are not probed.
    void addValueReads(CSDOCollection& c) override { Steps::AddValueReads(m_od, c, false); }

    // Guarding, the NMT start and SYNC are the card's; the card learns the
    // slave and its PDOs, then the first images carry every mapped value.
    void valuesRead() override {
        m_collection.reset();
        m_od.GetPDOMapping();
        Steps::ClearTransferStates(m_od);
        const uint8_t slave = m_od.GetSlaveAddress();
        if (m_card.ReinitMaster(slave) != 0)
            return; // the driver failure recorded a fatal error
        m_card.DoPZDUpdate(true);
        canopen::cif::SlaveDiagnostics record;
        const std::string diagnostics = m_card.GetSlaveDiagnostics(slave, &record);
        Trace("%s", diagnostics.c_str());
        if (!diagnostics.empty())
            m_cardOd.SetLastDiagnostics(diagnostics);
        Steps::EnterRunning(m_od);
        m_lastRun = m_clock.tickMs();
        m_lastDiagnosticsSlot = diagnosticsSlot();
    }

    // ----- running -----

    uint32_t runningStepMs() const override { return kRunningStepMs; }

    // The slave diagnostics once every period; while the node is lost
    // nothing more is done.
    bool superviseSlave() override {
        const uint32_t slot = diagnosticsSlot();
        if (slot != m_lastDiagnosticsSlot) {
            m_lastDiagnosticsSlot = slot;
            readDiagnostics(m_od.GetSlaveAddress());
        }
        return !m_od.IsNodeLost();
    }

    // The task state after every exchange: a card that gave up the slave.
    bool exchangeProcessData() override {
        m_card.DoPZDUpdate(false);
        const uint8_t task = m_card.TaskStateByte3();
        if (task >= 0x1E && task <= 0x20) {
            Trace("\r\nCCANopenODHilscher: Task-Zustand 0x%02x", task);
            m_od.SetNodeLost(true);
            return false;
        }
        return true;
    }

    // Changes once every diagnostics period; taken from the directory's
    // clock, so that a test on virtual time lets the periods pass at once.
    uint32_t diagnosticsSlot() const { return m_clock.tickMs() / kDiagnosticsPeriodMs; }

    void readDiagnostics(uint8_t slave) {
        canopen::cif::SlaveDiagnostics record;
        const std::string diagnostics = m_card.GetSlaveDiagnostics(slave, &record);
        if (diagnostics.empty())
            return; // no record: nothing is concluded from it
        m_cardOd.SetLastDiagnostics(diagnostics);
        bool any = false;
        for (const auto& e : record.emergencies()) {
            const uint8_t language = g_language.load();
            m_od.AddMessage(plat::format("%s : ErrorRegister=0x%02x/ErrorCode=0x%04x (%s)", GetTimestamp().c_str(),
                                         e.errorRegister, e.errorCode,
                                         canopen::GetEmcyText(e.errorRegister, e.errorCode, language).c_str()));
            any = true;
        }
        if (any)
            m_od.SetNewMessages(true);
        if (record.nodeNoResponse()) {
            Trace("%s", diagnostics.c_str());
            m_od.SetNodeLost(true);
            return;
        }
        if (m_od.IsNodeLost()) {
            m_od.SetNodeLost(false);
            m_nodeLostReported = false;
            m_od.SetStatus(text("Guarding OK. Slave responding. ", "Guarding OK. Slave antwortet. "));
        }
    }

    // A write the model cannot size stays requested: the card's worker
    // sends nothing for it.
    void unknownSize(CCANopenEntry&, uint8_t) override {}

    void traceDomain(uint8_t direction, uint16_t index, size_t) override {
        const bool filter = CCANopenHilscher::bFilterConfigured.load();
        if (direction == SDO_DIR_DOWNLOAD)
            Trace("\r\nDownload DOMAIN Object 0x%04x, CCANopenHilscher::bFilterConfigured=%d", index, filter);
        else
            Trace("\r\nUpload DOMAIN Object 0x%04x, CCANopenHilscher::bFilterConfigured=%d", index, filter);
    }

    // The card answers a DOMAIN upload like any other value.
    uint32_t domainUploadBuffer() const override { return 0; }

    CCANopenODHilscher& m_cardOd;
    CCANopenHilscher& m_card;
    uint8_t m_scanNode = 1;
    int m_scanPass = 1;
    uint32_t m_lastAnswer = 0;
    uint32_t m_lastDiagnosticsSlot = 0;
};

unsigned CCANopenODHilscher::StartupRoutine(void* argument) {
    auto* od = static_cast<CCANopenODHilscher*>(argument);
    CANopenHilscherStartup startup(*od);
    return startup.run();
}

void RegisterCANopenCardDirectory() {
    eds::InstallEdsLoader();
    ODFactory::Register(
        CO_BUS_INTERFACE_MASTER_CARD, [] { return new CCANopenODHilscher(); }, &CCANopenODHilscher::StartupRoutine);
}
