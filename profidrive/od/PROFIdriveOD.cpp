#include "profidrive/od/PROFIdriveOD.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <ostream>

#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "platform/Text.h"
#include "profidrive/drive/PROFIdriveSM.h"
#include "settings/Language.h"
#include "settings/Settings.h"
#include "trace/Error.h"
#include "trace/Trace.h"

using plat::format;
using settings::text;

namespace {

uint32_t fromBe(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

void messageBox(const std::string& message) { plat::prompts().messageBox(message, "", plat::MB_OK); }

// How long stopThread waits before it says the worker is late.
constexpr uint32_t kStopWaitMs = 1000;

} // namespace

PZDMapping MapTelegram(uint16_t telegram, const std::vector<uint16_t>& p915, const std::vector<uint16_t>& p916,
                       const std::function<uint16_t(uint16_t pnu)>& sizeOf) {
    PZDMapping m;
    auto fill = [](std::vector<PZDItem>& items, uint16_t& total,
                   std::initializer_list<std::pair<uint16_t, uint16_t>> l) {
        for (auto [pnu, length] : l) {
            items.push_back({pnu, length, total});
            total = static_cast<uint16_t>(total + length);
        }
    };
    switch (telegram) {
    case 0: {
        auto fromList = [&](const std::vector<uint16_t>& list, std::vector<PZDItem>& items, uint16_t& total) {
            for (uint16_t pnu : list) {
                if (pnu == 0)
                    break;
                const uint16_t length = sizeOf ? sizeOf(pnu) : 2;
                items.push_back({pnu, length, total});
                total = static_cast<uint16_t>(total + length);
            }
        };
        fromList(p915, m.toDrive, m.toDriveBytes);
        fromList(p916, m.fromDrive, m.fromDriveBytes);
        break;
    }
    case 7:
        fill(m.toDrive, m.toDriveBytes, {{967, 2}, {400, 2}});
        fill(m.fromDrive, m.fromDriveBytes, {{968, 2}, {401, 2}});
        break;
    case 8:
        fill(m.toDrive, m.toDriveBytes, {{967, 2}, {200, 4}, {400, 2}, {201, 2}});
        fill(m.fromDrive, m.fromDriveBytes, {{968, 2}, {100, 4}, {401, 2}, {103, 2}});
        break;
    case 100:
        fill(m.toDrive, m.toDriveBytes,
             {{967, 2}, {200, 4}, {201, 2}, {202, 2}, {203, 2}, {302, 4}, {400, 2}, {804, 2}, {930, 2}});
        fill(m.fromDrive, m.fromDriveBytes,
             {{968, 2}, {100, 4}, {102, 4}, {103, 2}, {101, 4}, {401, 2}, {803, 2}, {947, 2}, {953, 2}});
        break;
    default:
        fill(m.toDrive, m.toDriveBytes, {{967, 2}});
        fill(m.fromDrive, m.fromDriveBytes, {{968, 2}});
        m.known = false;
        break;
    }
    return m;
}

CPROFIdriveOD::CPROFIdriveOD() : m_drivePort(makeDrivePort()), m_drive(*m_drivePort) {
    Trace("\r\nCPROFIdriveOD(): m_iTimeoutReglerfreigabe=%d", m_iTimeoutReglerfreigabe.load());
    // The grid columns, once for all PROFIdrive entries.
    CPROFIdriveEntry().FillDescriptionHeaders();
    const settings::Settings& s = settings::settings();
    const bool english = settings::english();
    m_tables = profidrive::LoadErrorsAndWarnings(
        s.appPath(english ? profidrive::kErrorsEnglishFile : profidrive::kErrorsGermanFile));
    profidrive::SetEnglishNames(profidrive::LoadEnglishNames(s.appPath(profidrive::kEnglishNamesFile)));
}

CPROFIdriveOD::~CPROFIdriveOD() {
    Trace("\r\nCPROFIdriveOD::~CPROFIdriveOD()");
    // The worker uses this class's members: it ends before they go.
    CPROFIdriveOD::stopThread();
}

void CPROFIdriveOD::stopThread() {
    // The stop request comes first, so that the worker takes the exchange
    // given up for a stop and not for a fault of the link.
    RequestStop();
    AbandonExchange();
    if (!WaitForWorkerEnd(kStopWaitMs))
        Trace("\r\nCPROFIdriveOD::stopThread(): Worker nach %d ms nicht beendet", static_cast<int>(kStopWaitMs));
    CObjectDirectory::stopThread();
}

CPROFIdriveEntry* CPROFIdriveOD::FindPDEntry(uint16_t pnu) const {
    return dynamic_cast<CPROFIdriveEntry*>(FindEntry(pnu));
}

PZDMapping CPROFIdriveOD::GetPZDMapping() const {
    std::lock_guard<std::mutex> lock(m_mappingLock);
    return m_mapping;
}

std::string CPROFIdriveOD::GetErrorText(uint16_t faultNumber) const {
    auto it = m_tables.errors.find(faultNumber);
    return it == m_tables.errors.end() ? std::string() : it->second;
}

bool CPROFIdriveOD::WriteValuesToFile(std::ostream& file) {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    for (CODEntry* e : m_entries)
        if (e->GetNumber() != 880)
            e->WriteValueToFile(file);
    return true;
}

bool CPROFIdriveOD::ReadValuesFromFile(std::istream& file) {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    for (CODEntry* e : m_entries)
        if (e->GetNumber() != 880)
            e->ReadValueFromFile(file);
    return true;
}

uint16_t CPROFIdriveOD::GetDevice(uint16_t position) { return position < m_slaves.size() ? m_slaves[position] : 0; }
uint16_t CPROFIdriveOD::GetNumberOfDevices() { return static_cast<uint16_t>(m_slaves.size()); }

bool CPROFIdriveOD::waitWhilePending(CODEntry* entry, uint8_t request, uint32_t maxMs, uint32_t stepMs) {
    plat::Clock& clock = GetClock();
    const uint32_t start = clock.tickMs();
    while (entry->GetTransferState() == request) {
        if (GetState() != STATE_RUNNING || clock.tickMs() - start >= maxMs)
            return false;
        clock.sleepMs(stepMs);
    }
    return true;
}

int CPROFIdriveOD::TransferAndWait(CPROFIdriveEntry* entry, uint8_t request, uint32_t maxMs) {
    if (!entry || GetState() != STATE_RUNNING)
        return -1;
    if (request == TRANSFER_READ_REQUESTED) {
        if (!entry->RequestUpdate())
            return -1;
    } else {
        entry->SetTransferState(TRANSFER_WRITE_REQUESTED);
        WakeWorker();
    }
    if (!waitWhilePending(entry, request, maxMs, 5)) {
        entry->WithdrawRequest(request);
        return -1;
    }
    return entry->GetError() ? 1 : 0;
}

void CPROFIdriveOD::writeDirect(uint16_t pnu, uint16_t value) {
    if (CODEntry* e = FindEntry(pnu)) {
        uint8_t bytes[4] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8), 0, 0};
        e->RequestWrite(0, bytes);
    }
}

void CPROFIdriveOD::GetControlPrio() {
    auto* e = FindPDEntry(928);
    if (e) {
        e->SetSubindex(0);
        TransferAndWait(e, TRANSFER_READ_REQUESTED);
    }
    m_savedControlPrio.store(e ? static_cast<uint16_t>(e->GetValue(0)) : 0);
    Trace("GetControlPrio(): P928 = %d...", m_savedControlPrio.load());
}

void CPROFIdriveOD::SetControlPrio() {
    CODEntry* e = FindEntry(928);
    if (!e)
        return;
    const auto prio = static_cast<uint16_t>(e->GetValue(0));
    const uint16_t mine = MasterControlPrio();
    if (prio == mine)
        return;
    if (mine == 1) {
        Trace("P928=%d, Setze P928 auf 1 (DPM1)...", prio);
        writeDirect(928, 1);
        const std::string t = text("Control Priority set to DPM1", "Führungshoheit durch DPM1 übernommen");
        Trace("%s", t.c_str());
        messageBox(t);
        // At most 49 steps of 20 ms, and none once the worker stops serving.
        for (int count = 0;
             count < 49 && e->GetTransferState() == TRANSFER_WRITE_REQUESTED && GetState() == STATE_RUNNING; ++count)
            GetClock().sleepMs(20);
        return;
    }
    Trace("P928=%d, Setze P928 auf 2 (MSAC2)...", prio);
    writeDirect(928, 2);
    const std::string t = text("Control Priority set to DPM2", "Führungshoheit durch DPM2 übernommen");
    Trace("%s", t.c_str());
    messageBox(t);
    // Bounded: 5 s, or at once when the worker stops serving.
    waitWhilePending(e, TRANSFER_WRITE_REQUESTED, PD_WINDOW_WAIT_MS, 10);
}

void CPROFIdriveOD::RestoreControlPrio() {
    CODEntry* e = FindEntry(928);
    if (!e)
        return;
    const auto before = static_cast<uint16_t>(e->GetValue(0));
    const uint16_t saved = m_savedControlPrio.load();
    writeDirect(928, saved);
    int count = 0;
    for (; count < 49 && e->GetTransferState() == TRANSFER_WRITE_REQUESTED && GetState() == STATE_RUNNING; ++count)
        GetClock().sleepMs(10);
    Trace("RestoreControlPrio(): P928 restored: %d, P928 davor: %d, iCount=%d", saved, before, count);
    if (saved == 1 && before == 2)
        messageBox(text("Control Priority set to DPM1", "Führungshoheit auf DPM1 umgestellt"));
    else if (saved == 2 && before == 1)
        messageBox(text("Control Priority set to DPM2", "Führungshoheit auf DPM2 umgestellt"));
}

void CPROFIdriveOD::StoreParameters() {
    storeOrRestore(971, 1, text("Objects stored in non volatile memory", "Parameter remanent gespeichert"));
}

void CPROFIdriveOD::RestoreParameters() {
    storeOrRestore(970, 0, text("Restore Default parameters successful", "Parameter mit Default-Werten belegt"));
}

// Writes the command value to subindex 0 and says how it went. The wait is
// bounded: a drive that never answers gets the failure message.
void CPROFIdriveOD::storeOrRestore(uint16_t pnu, uint16_t value, const std::string& success) {
    CODEntry* entry = FindEntry(pnu);
    if (!entry) {
        messageBox(format("%d: ", pnu) +
                   text("Object does not exist in the object dictionary.", "Objekt nicht im Objektverzeichnis."));
        return;
    }
    entry->SetError(0);
    writeDirect(pnu, value);
    WakeWorker();
    if (!waitWhilePending(entry, TRANSFER_WRITE_REQUESTED, PD_WINDOW_WAIT_MS, 10) &&
        entry->WithdrawRequest(TRANSFER_WRITE_REQUESTED))
        entry->SetError(1);
    if (!entry->GetError()) {
        messageBox(success);
        return;
    }
    messageBox(format("%s 0x%04x:%d ", text("Error writing object ", "Fehler beim Schreiben von ").c_str(), pnu, 0));
}

uint32_t CPROFIdriveOD::doSyncDPV1Request(std::span<uint8_t> buffer, uint8_t& length, uint32_t timeout) {
    return Exchange().doSyncDPV1Request(buffer, length, timeout);
}

int CPROFIdriveOD::GetReturnCodeMeaning(uint32_t result, const uint8_t* response, uint8_t length) {
    return Exchange().GetReturnCodeMeaning(result, response, length);
}

bool CPROFIdriveOD::ReadsCyclicallyThisPass(uint16_t, uint32_t) const { return true; }

void CPROFIdriveOD::TraceCyclicRead(uint32_t, uint16_t) const {}

void CPROFIdriveOD::TraceCyclicWrite(const CPROFIdriveEntry& entry, uint16_t) const {
    const uint32_t value = entry.GetValue(entry.GetSubindex());
    Trace("\nZyklisch->Slave: pnu=%d, val=%d (%x)", entry.GetNumber(), static_cast<int>(value), value);
}

struct CPROFIdriveOD::WorkerJob {
    std::function<void()> run;
    bool taken = false;
    bool done = false;
    bool abandoned = false; // the worker ended before it took the job
};

bool CPROFIdriveOD::RunOnWorker(const std::function<void()>& job, uint32_t maxMs) {
    if (!IsWorkerServing() || std::this_thread::get_id() == m_workerId.load()) {
        job();
        return true;
    }
    auto entry = std::make_shared<WorkerJob>();
    entry->run = job;
    std::unique_lock<std::mutex> lock(m_jobLock);
    m_jobs.push_back(entry);
    lock.unlock();
    WakeWorker();
    lock.lock();
    // The worker notifies when it has run a job and when it ends
    // (AbandonWorkerJobs).
    m_jobDone.wait_for(lock, std::chrono::milliseconds(maxMs),
                       [&] { return entry->done || entry->abandoned || (!entry->taken && !IsWorkerServing()); });
    if (!entry->taken) {
        // Not taken in time, or the worker ended meanwhile: it leaves the
        // queue.
        const bool ended = entry->abandoned || !IsWorkerServing();
        if (!entry->abandoned)
            m_jobs.erase(std::find(m_jobs.begin(), m_jobs.end(), entry));
        lock.unlock();
        if (!ended) {
            Trace("\r\nCPROFIdriveOD::RunOnWorker(): Worker nach %d ms nicht frei", static_cast<int>(maxMs));
            return false;
        }
        job(); // the worker has ended: nobody else enters the master
        return true;
    }
    // Once taken the job runs on the worker: it is waited for, as the
    // caller's references live here.
    m_jobDone.wait(lock, [&] { return entry->done; });
    return true;
}

void CPROFIdriveOD::ServeWorkerJobs() {
    std::unique_lock<std::mutex> lock(m_jobLock);
    while (!m_jobs.empty()) {
        const std::shared_ptr<WorkerJob> job = m_jobs.front();
        m_jobs.pop_front();
        job->taken = true;
        lock.unlock();
        job->run();
        lock.lock();
        job->done = true;
        m_jobDone.notify_all();
    }
}

void CPROFIdriveOD::AbandonWorkerJobs() {
    std::lock_guard<std::mutex> lock(m_jobLock);
    for (const auto& job : m_jobs)
        job->abandoned = true;
    m_jobs.clear();
    m_jobDone.notify_all();
}

bool CPROFIdriveOD::CheckPROFIDRIVEState() { return m_drive.CheckState(); }

// ----- the worker -----

class PROFIdriveWorker {
public:
    explicit PROFIdriveWorker(CPROFIdriveOD& od) : m_od(od) {}

    // A firmware download the worker leaves behind (stopped, or the run
    // ended in state 3) is ended too: the cyclic exchange flag comes back.
    unsigned run() {
        const unsigned result = loop();
        m_od.m_workerId = std::thread::id();
        if (m_od.m_firmware.IsRunning()) {
            if (CPROFIdriveEntry* p880 = m_od.FindPDEntry(profidrive::kFirmwarePnu)) {
                m_od.m_firmware.End(*p880);
                Trace("\r\nprocessFWDownload(): Abbruch mit dem Ende des Workers");
            }
        }
        // From here on the callers of RunOnWorker run their jobs themselves.
        m_od.AbandonWorkerJobs();
        return result;
    }

private:
    unsigned loop() {
        m_od.m_workerId = std::this_thread::get_id();
        for (;;) {
            m_od.ServeWorkerJobs();
            if (m_od.CheckStopRequest())
                return 1;
            if (m_od.CheckErrorPROFIdrive())
                return 1;
            if (!pass()) {
                // An exchange given up for a stop fails too: that run
                // ends stopped, not in state 3.
                if (m_od.CheckStopRequest()) {
                    Trace("\r\nPROFIdrive: Worker beendet (Stop): %s", m_failure.c_str());
                    return 1;
                }
                end();
                return 1;
            }
            if (m_od.IsStopRequested())
                continue;
            const uint8_t state = m_od.GetState();
            // A firmware download sends its packets back to back.
            if (state == STATE_RUNNING && !m_od.m_firmware.IsRunning())
                m_od.WaitForWork(m_od.RunningPauseMs());
            else if (state == STATE_WAITING_FOR_SLAVE_SELECTION || state == STATE_NO_SLAVE_FOUND)
                m_od.WaitForWork(100);
        }
    }

    // The master's exchange, with the window side's jobs (RunOnWorker)
    // served before each request: between two exchanges, never during one.
    class ServingExchange final : public profidrive::DPV1Exchange {
    public:
        explicit ServingExchange(CPROFIdriveOD& od) : m_od(od) {}
        uint32_t doSyncDPV1Request(std::span<uint8_t> buffer, uint8_t& length, uint32_t timeout) override {
            m_od.ServeWorkerJobs();
            return m_od.doSyncDPV1Request(buffer, length, timeout);
        }
        int GetReturnCodeMeaning(uint32_t result, const uint8_t* response, uint8_t length) override {
            return m_od.GetReturnCodeMeaning(result, response, length);
        }
        bool ExchangeSucceeded(uint32_t result) const override { return m_od.Exchange().ExchangeSucceeded(result); }
        uint8_t MinimumChangeAnswer() const override { return m_od.Exchange().MinimumChangeAnswer(); }

    private:
        CPROFIdriveOD& m_od;
    };

    profidrive::DPV1Exchange& ex() { return m_serving; }

    // A failure that ends the run: its text (and the error the link
    // recorded) become the status text, and the directory goes to state 3.
    bool fail(const std::string& message) {
        m_failure = message;
        return false;
    }

    void end() {
        std::string status = m_failure;
        if (CError::GetErrNum() != 0 && CError::GetErrText().size()) {
            status += (status.empty() ? "" : "\r\n");
            status += (settings::english() ? "ERROR: " : "FEHLER: ") + CError::GetErrText();
        }
        Trace("\r\nPROFIdrive: Abbruch: %s", status.c_str());
        m_od.SetStatus(status);
        m_od.SetStatus(STATE_FATAL_ERROR);
        m_od.SignalEnd();
    }

    static std::string accessText(const char* english, const char* german, uint16_t pnu, uint16_t subindex,
                                  uint16_t elements) {
        return text(english, german) + format(" %3d (Subindex=%d, NumberOfElements=%d)", pnu, subindex, elements);
    }

    // One request in the buffer, its response there too.
    uint32_t exchange(uint8_t& length) { return m_serving.doSyncDPV1Request(m_buffer, length, 500); }

    bool pass() {
        switch (m_od.GetState()) {
        case STATE_MASTER_INIT: {
            const uint8_t next = m_od.StartMaster();
            if (next == STATE_FATAL_ERROR) {
                if (CError::IsFatal())
                    return true; // the error check of the next pass ends the run
                return fail(text("Master could not be started.", "Master konnte nicht gestartet werden."));
            }
            m_od.SetStatus(next);
            if (next == STATE_WAITING_FOR_SLAVE_SELECTION)
                m_od.PostSelectSlave();
            return true;
        }
        case STATE_BUS_SCAN:
            if (m_od.GetNumberOfDevices() == 0) {
                m_od.SetStatus(text("No slave found.", "Kein Slave gefunden. "));
                m_od.SetStatus(STATE_NO_SLAVE_FOUND);
            } else {
                m_od.SetStatus(
                    text("Bus Scan finished. Please select slave  ", "Bus Scan abgeschlossen. Bitte Slave auswählen "));
                m_od.SetStatus(STATE_WAITING_FOR_SLAVE_SELECTION);
                m_od.PostSelectSlave();
            }
            return true;
        case STATE_SLAVE_SELECTED: {
            const uint8_t next = m_od.SlaveSelected();
            if (next == STATE_FATAL_ERROR && !CError::IsFatal())
                return fail(text("Master could not be started.", "Master konnte nicht gestartet werden."));
            m_od.SetStatus(next);
            return true;
        }
        case STATE_MSAC2_CONNECT:
            m_od.SetStatus(text("Setting up MSAC2 connection ...", "MSAC2-Verbindung wird aufgebaut..."));
            if (!m_od.ConnectMSAC2())
                return fail(text("MSAC2 connection failed.  ", "MSAC2-Verbindung fehlgeschlagen. "));
            m_od.SetStatus(STATE_READ_OD_SIZE);
            return true;
        case STATE_READ_OD_SIZE:
            return readList();
        case STATE_READ_PARAM_DESCRIPTIONS:
            return readDescriptions();
        case STATE_GETTING_PARAM_VALUES:
            return readValues();
        case STATE_INIT_OD:
            return initOD();
        case STATE_RUNNING:
            return running();
        default:
            return true;
        }
    }

    // State 10: the size of P980, then its values, up to the first 0.
    bool readList() {
        m_od.SetStatus(text("Requesting object directory size (P980) ...",
                            "Anfordern Anzahl Elemente des Objektverzeichnisses (P980)..."));
        uint8_t length = 0;
        profidrive::makeReadDescriptionRequest(m_buffer, 980, 2, length, 0);
        const uint32_t result = exchange(length);
        if (!profidrive::ReadAccepted(ex(), result, m_buffer, length, 2) || length < 8) {
            std::string message = text("Error reading parameter description for parameter ",
                                       "Fehler beim Lesen der Parameterbeschreibung für Parameter ") +
                                  "980";
            const std::string hint = m_od.SizeReadHint();
            if (!hint.empty())
                message += "\r\n" + hint;
            messageBox(message);
            return fail(message);
        }
        const auto n = static_cast<uint16_t>(fromBe(m_buffer + 6, 2));
        Trace("P980: %d Elemente", n);
        std::vector<uint8_t> values;
        const std::string reading = text("Reading Parameter ", "Lesen Parameter ");
        const bool ok = profidrive::ReadAllElements(
            ex(), 980, n, 2, values,
            [&](uint16_t first, uint8_t count, profidrive::ChunkOutcome, const uint8_t*, uint8_t) {
                m_od.SetStatus(format("%s%d (%d/%d) ", reading.c_str(), 980, first + count, n));
            });
        if (!ok)
            return fail(text("Error reading parameter values for parameter ",
                             "Fehler beim Lesen der Parameterwerte für Parameter  ") +
                        "980");
        m_list.clear();
        for (size_t i = 0; i * 2 + 1 < values.size(); ++i) {
            const auto pnu = static_cast<uint16_t>(fromBe(&values[i * 2], 2));
            if (pnu == 0)
                break;
            m_list.push_back(pnu);
        }
        m_od.SetStatus(STATE_READ_PARAM_DESCRIPTIONS);
        return true;
    }

    // Ends the count of a start-up step however the step leaves.
    class Counting {
    public:
        Counting(CPROFIdriveOD& od, uint32_t total) : m_od(od) { m_od.BeginProgress(total, false); }
        ~Counting() { m_od.Progress().End(); }
        Counting(const Counting&) = delete;
        Counting& operator=(const Counting&) = delete;

    private:
        CPROFIdriveOD& m_od;
    };

    // State 11: an entry per listed parameter, filled from its description.
    // Counted, but not cancellable: a directory that knows only part of the
    // drive's parameters would pass for the whole one.
    bool readDescriptions() {
        const Counting counting(m_od, static_cast<uint32_t>(m_list.size()));
        uint32_t described = 0;
        for (uint16_t pnu : m_list) {
            if (m_od.IsStopRequested())
                return true;
            auto* entry = new CPROFIdriveEntry(pnu);
            m_od.AddEntry(entry);
            m_od.SetStatus(format(
                "%s %3d...",
                text("Reading parameter description for parameter ", "Lesen Parameterbeschreibung für Parameter ")
                    .c_str(),
                pnu));
            uint8_t length = 0;
            profidrive::makeReadDescriptionRequest(m_buffer, pnu, 0, length, 1);
            const uint32_t result = exchange(length);
            const bool accepted = profidrive::ReadAccepted(ex(), result, m_buffer, length, 1) &&
                                  length >= profidrive::kResponseValuesOffset + PD_DESCRIPTION_BYTES;
            if (!accepted) {
                std::string message = format("%s %d (Subindex 0)\r\n",
                                             text("Error reading parameter description for parameter ",
                                                  "Fehler beim Lesen der Parameterbeschreibung für Parameter ")
                                                 .c_str(),
                                             pnu);
                if (ex().ExchangeSucceeded(result) && length >= profidrive::kResponseHeaderBytes)
                    message += profidrive::GetResponseErrorText(m_buffer, length);
                return fail(message);
            }
            const uint8_t* d = m_buffer + profidrive::kResponseValuesOffset;
            entry->SetDescription(d, PD_DESCRIPTION_BYTES);
            if (GetTraceLevel() >= 3) {
                Trace("\r\nParameterbeschreibung für PNU %d , dpv1Length=%d\r\n", pnu, length);
                Trace("%s", HexDump("Bytes 0..19:", d, 20).c_str());
                Trace("%s", HexDump("Bytes 20..45:", d + 20, 26).c_str());
            }
            entry->PrepareValues();
            m_od.Progress().Advance(++described);
        }
        m_od.SetStatus(STATE_GETTING_PARAM_VALUES);
        return true;
    }

    // Every value the value reads will ask for: the elements of each entry
    // with a size (an entry of none is read as one element).
    uint32_t valuesToRead() {
        uint32_t total = 0;
        const int count = m_od.GetEntryCount();
        for (int i = 0; i < count; ++i) {
            const auto* entry = dynamic_cast<CPROFIdriveEntry*>(m_od.GetEntry(i));
            if (entry && entry->GetElementSize() != 0)
                total += std::max<uint32_t>(1, entry->GetNumberOfElements());
        }
        return total;
    }

    // State 13: all values of every entry, in chunks of 10, counted by
    // value. Not cancellable, as on the CANopen side: a directory read in
    // part would show values the drive does not hold.
    bool readValues() {
        const int count = m_od.GetEntryCount();
        const std::string reading =
            text("Reading parameter values for parameter ", "Lesen Parameterwerte für Parameter  ");
        const Counting counting(m_od, valuesToRead());
        uint32_t before = 0; // values of the entries before this one
        for (int i = 0; i < count; ++i) {
            if (m_od.IsStopRequested())
                return true;
            auto* entry = dynamic_cast<CPROFIdriveEntry*>(m_od.GetEntry(i));
            if (!entry)
                continue;
            const uint16_t pnu = entry->GetNumber();
            const uint16_t n = entry->GetNumberOfElements();
            const size_t size = entry->GetElementSize();
            m_od.SetStatus(format("%s %3d", reading.c_str(), pnu));
            if (size == 0)
                continue; // a type without a size has no values to read
            std::vector<uint8_t> values;
            uint16_t failedAt = 0;
            uint8_t failedCount = 0;
            const bool ok = profidrive::ReadAllElements(
                ex(), pnu, n, size, values,
                [&](uint16_t first, uint8_t chunk, profidrive::ChunkOutcome outcome, const uint8_t* r, uint8_t len) {
                    if (outcome != profidrive::ChunkOutcome::Failed)
                        m_od.Progress().Advance(before + first + chunk);
                    if (outcome == profidrive::ChunkOutcome::Negative)
                        m_od.SetStatus(accessText("Error reading parameter values for parameter ",
                                                  "Fehler beim Lesen der Parameterwerte für Parameter  ", pnu, first,
                                                  chunk) +
                                       profidrive::GetResponseErrorText(r, len));
                    else if (outcome == profidrive::ChunkOutcome::Failed) {
                        failedAt = first;
                        failedCount = chunk;
                    } else
                        m_od.SetStatus(format("%s %03d lesen: %d / %d ", reading.c_str(), pnu, first + chunk,
                                              entry->GetElementCount()));
                },
                [&](uint16_t first, uint8_t) {
                    m_od.SetStatus(format("%s %03d : %d / %d ", reading.c_str(), pnu, first, entry->GetElementCount()));
                });
            if (!ok)
                return fail(accessText("Error reading parameter values for parameter ",
                                       "Fehler beim Lesen der Parameterwerte für Parameter  ", pnu, failedAt,
                                       failedCount));
            for (uint16_t e = 0; e < entry->GetElementCount(); ++e)
                entry->StoreElementBigEndian(e, &values[size * e]);
            before += std::max<uint32_t>(1, n);
        }
        m_od.SetStatus(STATE_INIT_OD);
        return true;
    }

    // Reads one element into its entry; false when the exchange failed.
    // The answer holds the value it announces (ReadAccepted): a one-byte
    // element answers in 7 bytes, so no fixed shortest length applies.
    bool readSingle(CPROFIdriveEntry* entry, uint16_t subindex, bool* refused = nullptr) {
        uint8_t length = 0;
        profidrive::makeReadValueRequest(m_buffer, entry->GetNumber(), subindex, length, 0);
        const uint32_t writeSerial = entry->GetWriteSerial();
        const uint32_t result = exchange(length);
        const size_t size = entry->GetElementSize();
        if (profidrive::ReadAccepted(ex(), result, m_buffer, length, size) && m_buffer[5] >= 1 &&
            length >= profidrive::kResponseValuesOffset + size) {
            entry->StoreReadResult(writeSerial, [&] {
                entry->StoreElementBigEndian(subindex, m_buffer + profidrive::kResponseValuesOffset);
            });
            return true;
        }
        if (ex().ExchangeSucceeded(result) && length >= profidrive::kResponseHeaderBytes &&
            m_buffer[1] != profidrive::kRequestRead) {
            if (refused)
                *refused = true;
            m_lastErrorText = profidrive::GetResponseErrorText(m_buffer, length);
            return true;
        }
        return false;
    }

    // State 14: English names, the process data, the profile, a fault 800.
    bool initOD() {
        if (settings::english()) {
            const profidrive::NameTable names = profidrive::EnglishNames();
            for (int i = 0; i < m_od.GetEntryCount(); ++i) {
                CODEntry* e = m_od.GetEntry(i);
                auto it = names.find(e->GetNumber());
                if (it != names.end()) {
                    e->SetName("");
                    e->SetName(plat::utf8Prefix(it->second, OD_ENTRY_NAME_MAX));
                }
            }
        }
        m_od.SetStatus(
            text("Setting up process data by P922/P915/P916  ", "Ermittlung der Prozessdaten aus P922/P915/P916  "));
        auto list = [&](uint16_t pnu) {
            std::vector<uint16_t> out;
            if (CPROFIdriveEntry* e = m_od.FindPDEntry(pnu)) {
                for (uint16_t i = 0; i < e->GetElementCount(); ++i) {
                    out.push_back(static_cast<uint16_t>(e->GetValue(static_cast<uint8_t>(i))));
                    Trace(pnu == 915 ? "P915[%3d]=%d" : "P916[%3d]=%d", i, out.back());
                }
            }
            return out;
        };
        CPROFIdriveEntry* p922 = m_od.FindPDEntry(922);
        const uint16_t telegram = p922 ? static_cast<uint16_t>(p922->GetValue(0)) : 0xFFFF;
        PZDMapping mapping = MapTelegram(telegram, list(915), list(916), [&](uint16_t pnu) -> uint16_t {
            CPROFIdriveEntry* e = m_od.FindPDEntry(pnu);
            return e ? e->GetElementSize() : 0;
        });
        switch (telegram) {
        case 0:
            m_od.SetStatus(
                text("Process data configuration  by P915/P916  ", "PZD frei konfigurierbar (--> P915/P916)  "));
            break;
        case 7:
            m_od.SetStatus(text("Standard telegram No. 7", "Standardtelegramm Nr. 7"));
            break;
        case 8:
            m_od.SetStatus(text("Standard telegram no. 8", "Standardtelegramm Nr. 8"));
            break;
        case 100:
            m_od.SetStatus(text("Standard telegram no. ", "Standardtelegramm Nr. ") + format("%d", telegram));
            break;
        default: {
            const std::string message =
                text("Unknown Standard telegram: P922=", "Unbekanntes Standardtelegramm: P922=") +
                format("%d", telegram) + "\r\n" +
                text("PZD configuration set to  P915=[967,0], P916=[968,0]. ",
                     "Default PZD-Konfiguration eingestellt: P915=[967,0], P916=[968,0]. ");
            m_od.SetStatus(message);
            Trace("\r\n%s", message.c_str());
            messageBox(message);
            break;
        }
        }
        // The emulating masters read P403 and write P402 for telegram 7.
        if (telegram == 7 && !m_od.RealCyclicExchange()) {
            mapping.toDrive[1].pnu = 402;
            mapping.fromDrive[1].pnu = 403;
        }
        for (const PZDItem& item : mapping.toDrive)
            if (CODEntry* e = m_od.FindEntry(item.pnu))
                e->SetCyclic(CYCLIC_WRITE_BY_MASTER);
        for (const PZDItem& item : mapping.fromDrive)
            if (CODEntry* e = m_od.FindEntry(item.pnu))
                e->SetCyclic(CYCLIC_READ_BY_MASTER);
        for (uint16_t pnu : {967, 968})
            if (CPROFIdriveEntry* e = m_od.FindPDEntry(pnu))
                e->SetControlOrStatusWord(true);
        {
            std::lock_guard<std::mutex> lock(m_od.m_mappingLock);
            m_od.m_mapping = mapping;
        }
        if (m_od.TakesSlaveAddressFromP918())
            if (CODEntry* e = m_od.FindEntry(918))
                m_od.SetSlaveAddress(static_cast<uint8_t>(e->GetValue(0)));
        if (CODEntry* e = m_od.FindEntry(965)) {
            uint8_t profile[4] = {};
            e->GetValue(0, profile);
            Trace("\r\nP965: ProfileNumber[0]=%02x,ProfileNumber[1]=%02x", profile[0], profile[1]);
        }
        const uint16_t zsw = m_od.GetZSW();
        const uint16_t stw = m_od.GetSTW();
        if (zsw & 0x0008)
            PROFIdriveSM::NewState(
                PROFIdriveSM::getState(zsw, stw, [this] { return static_cast<uint16_t>(m_od.GetOperationMode()); }),
                &m_od);
        if (PROFIdriveSM::GetState() == PROFIdriveSM::SA11) {
            if (CODEntry* p947 = m_od.FindEntry(947)) {
                const uint32_t fault = p947->GetValue(0);
                Trace("\r\nSTATE_INIT_OD: SA11 (Fehler). 947:0=%d", fault);
                if (fault == 800) {
                    const uint16_t ack = PROFIdriveSM::transition(stw, 0x0F);
                    m_od.SetSTW(ack, false);
                    if (m_od.ShortFaultAckTrace())
                        Trace("\r\nFehler quittiert: STW=0x%04x", ack);
                    else
                        Trace("\r\nFehler 800 automatisch quittiert: STW=0x%04x", ack);
                }
            }
        }
        m_od.SetStatus(STATE_RUNNING);
        return true;
    }

    // A single-value change of the entry's selected subindex.
    bool writeSingle(CPROFIdriveEntry* entry) {
        const uint8_t sub = entry->GetSubindex();
        const uint32_t serial = entry->GetWriteSerial();
        const size_t size = entry->GetElementSize();
        const uint32_t value = entry->GetValue(sub);
        const uint8_t format = size == 2 ? profidrive::kFormatWord : profidrive::kFormatDoubleWord;
        const uint8_t elements = (entry->GetID() & PD_ID_ARRAY) ? 1 : 0;
        uint8_t length = 0;
        if (size == 2) {
            const auto v = static_cast<uint16_t>(value);
            profidrive::makeWriteRequest(m_buffer, entry->GetNumber(), sub, 1, &v, sizeof v, format, length, elements);
        } else {
            // A signed byte is widened with its sign.
            uint32_t v = value;
            if (size == 1 && entry->IsSigned(sub))
                v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(value)));
            profidrive::makeWriteRequest(m_buffer, entry->GetNumber(), sub, 1, &v, sizeof v, format, length, elements);
        }
        Trace("\n\rAzyklisch schreiben: PNU%d : %d", entry->GetNumber(), value);
        const uint32_t result = exchange(length);
        const std::string failure =
            accessText("Error writing parameter ", "Fehler beim Schreiben von Parameter ", entry->GetNumber(), sub, 1);
        if (profidrive::ChangeAccepted(ex(), result, m_buffer, length)) {
            entry->SetError(0);
            entry->CompleteWrite(serial);
            m_od.NotifyEntryStateChanged(entry, sub, ITEM_STATE_UPDATED);
            return true;
        }
        if (!ex().ExchangeSucceeded(result) || length < profidrive::kResponseHeaderBytes)
            return fail(failure);
        // The drive refused it: reported, and the loop goes on.
        const std::string message = failure + profidrive::GetResponseErrorText(m_buffer, length);
        Trace("\r\n%s", message.c_str());
        entry->SetError(1);
        entry->CompleteWrite(serial);
        m_od.SetStatus(message);
        m_od.NotifyEntryStateChanged(entry, sub, ITEM_STATE_ERROR);
        return true;
    }

    bool readRequested(CPROFIdriveEntry* entry) {
        const uint8_t sub = entry->GetSubindex();
        Trace("\n\rAzyklisch lesen: PNU%d : %d", entry->GetNumber(), sub);
        bool refused = false;
        if (!readSingle(entry, sub, &refused))
            return fail(
                accessText("Error reading parameter ", "Fehler beim Lesen von Parameter ", entry->GetNumber(), sub, 0));
        entry->WithdrawRequest(TRANSFER_READ_REQUESTED);
        if (refused) {
            const std::string message =
                accessText("Error reading parameter ", "Fehler beim Lesen von Parameter ", entry->GetNumber(), sub, 0) +
                m_lastErrorText;
            Trace("\r\n%s", message.c_str());
            entry->SetError(1);
            m_od.SetStatus(message);
            m_od.NotifyEntryStateChanged(entry, sub, ITEM_STATE_ERROR);
        } else {
            entry->SetError(0);
            m_od.NotifyEntryStateChanged(entry, sub, ITEM_STATE_READ_DONE);
        }
        return true;
    }

    // The whole directory to the drive, as the service page asks.
    bool download() {
        Trace("\r\nStart Object Directory DOWNLOAD");
        const int count = m_od.GetEntryCount();
        for (int i = 0; i < count && m_od.m_downloadRequested.load() && !m_od.IsStopRequested(); ++i) {
            auto* entry = dynamic_cast<CPROFIdriveEntry*>(m_od.GetEntry(i));
            if (!entry || !entry->IsDownloadParameter(0))
                continue;
            const std::vector<uint8_t> le = entry->GetValueBytes();
            const size_t size = entry->GetElementSize();
            std::vector<uint8_t> bigEndian(le.size());
            for (size_t at = 0; size && at + size <= le.size(); at += size)
                for (size_t b = 0; b < size; ++b)
                    bigEndian[at + b] = le[at + size - 1 - b];
            const auto result = profidrive::WriteAllElements(
                ex(), entry->GetNumber(), entry->GetElementCount(), size, bigEndian,
                [&](uint16_t first, uint8_t chunk, profidrive::ChunkOutcome outcome, const uint8_t* r, uint8_t len) {
                    if (outcome == profidrive::ChunkOutcome::Negative) {
                        const std::string message =
                            text("Error writing parameter ", "Fehler beim Schreiben von Parameter ") +
                            format("%s %d (Subindex=%d, NumberOfElements=%d)", "", entry->GetNumber(), first, chunk) +
                            profidrive::GetResponseErrorText(r, len);
                        m_od.SetStatus(message);
                    }
                });
            if (result == profidrive::WriteAllResult::Refused) {
                entry->SetError(1);
                m_od.NotifyEntryStateChanged(entry, 0, ITEM_STATE_ERROR);
            } else if (result == profidrive::WriteAllResult::LinkFailed) {
                m_od.StopODDownload();
                return fail(accessText("Error writing parameter ", "Fehler beim Schreiben von Parameter ",
                                       entry->GetNumber(), 0, entry->GetElementCount()));
            }
        }
        m_od.StopODDownload();
        m_od.NotifyItemStateChanged(0, 0, ITEM_STATE_DOWNLOAD_DONE);
        return true;
    }

    // The emulated cyclic exchange: from-drive parameters read, to-drive
    // parameters with a pending write written.
    bool cyclic(uint32_t pass) {
        const PZDMapping mapping = m_od.GetPZDMapping();
        for (const PZDItem& item : mapping.fromDrive) {
            if (!m_od.ReadsCyclicallyThisPass(item.pnu, pass))
                continue;
            CPROFIdriveEntry* entry = m_od.FindPDEntry(item.pnu);
            if (!entry || entry->GetTransferState() == TRANSFER_WRITE_REQUESTED)
                continue;
            m_od.TraceCyclicRead(pass, item.pnu);
            const std::vector<uint8_t> before = entry->GetValueBytes();
            bool refused = false;
            if (!readSingle(entry, 0, &refused))
                return fail(accessText("Error reading parameter ", "Fehler beim Lesen von Parameter ", item.pnu, 0, 0));
            if (refused)
                m_od.SetStatus(
                    accessText("Error reading parameter ", "Fehler beim Lesen von Parameter ", item.pnu, 0, 0) +
                    m_lastErrorText);
            else if (entry->GetValueBytes() != before)
                m_od.NotifyEntryStateChanged(entry, 0, ITEM_STATE_UPDATED);
        }
        for (const PZDItem& item : mapping.toDrive) {
            CPROFIdriveEntry* entry = m_od.FindPDEntry(item.pnu);
            if (!entry || entry->GetTransferState() != TRANSFER_WRITE_REQUESTED)
                continue;
            m_od.TraceCyclicWrite(*entry, item.pnu);
            if (!writeSingle(entry))
                return false;
        }
        return true;
    }

    // One packet of the firmware download; its end is reported in a
    // message box and announced for P880 (0 success, 1 failure or abort).
    void firmwarePass(CPROFIdriveEntry* entry) {
        const profidrive::FirmwareResult result = m_od.m_firmware.Pass(
            *entry, ex(), m_buffer, [this](const std::string& message) { m_od.SetStatus(message); });
        Trace("\r\nprocessFWDownload()=%d", static_cast<int>(result));
        // A packet given up for a stop is no failure to report: the worker
        // ends the download as it ends.
        if (result == profidrive::FirmwareResult::Failed && m_od.IsStopRequested())
            return;
        std::string message;
        switch (result) {
        case profidrive::FirmwareResult::Continue:
            return;
        case profidrive::FirmwareResult::Done:
            message = text("Firmware Update successfully completed.", "Firmware Update erfolgreich abgeschlossen.");
            break;
        case profidrive::FirmwareResult::Failed:
            message = text("Firmware Download aborted due to failure.", "Firmware Download wegen Fehler abgebrochen.");
            break;
        case profidrive::FirmwareResult::Aborted:
            message = text("Firmware Download aborted by user.", "Firmware Download durch Benutzer abgebrochen");
            break;
        }
        const bool done = result == profidrive::FirmwareResult::Done;
        entry->SetError(done ? 0 : 1);
        m_od.NotifyEntryStateChanged(entry, 0, done ? ITEM_STATE_UPDATED : ITEM_STATE_ERROR);
        plat::prompts().notify(message, "", plat::MB_OK | (done ? plat::MB_ICONINFORMATION : plat::MB_ICONERROR));
    }

    // State 16, one pass.
    bool running() {
        const uint32_t pass = ++m_od.m_passCount;
        if (m_od.m_downloadRequested.load() && !download())
            return false;
        if (m_od.CheckPROFIDRIVEState())
            m_od.NewDriveStateMachineInformation(static_cast<uint8_t>(PROFIdriveSM::GetState()));
        // The real exchange carries the process data entries' writes and
        // reads while it is enabled.
        const bool realCyclic = m_od.RealCyclicExchange() && g_bCyclicExchangeEnabled.load();
        if (m_od.RealCyclicExchange()) {
            if (realCyclic)
                m_od.DoPZDUpdate();
        } else if (!m_od.m_firmware.IsRunning() && !cyclic(pass)) {
            return false;
        }
        const int count = m_od.GetEntryCount();
        for (int i = 0; i < count && !m_od.IsStopRequested(); ++i) {
            auto* entry = dynamic_cast<CPROFIdriveEntry*>(m_od.GetEntry(i));
            if (!entry)
                continue;
            const uint8_t request = entry->GetTransferState();
            if (realCyclic && entry->GetSubindex() == 0 &&
                ((request == TRANSFER_WRITE_REQUESTED && entry->GetCyclic() == CYCLIC_WRITE_BY_MASTER) ||
                 (request == TRANSFER_READ_REQUESTED && entry->GetCyclic() == CYCLIC_READ_BY_MASTER)))
                continue;
            if (request == TRANSFER_WRITE_REQUESTED && entry->GetNumber() == profidrive::kFirmwarePnu &&
                m_od.m_firmware.IsRunning()) {
                firmwarePass(entry);
            } else if (request == TRANSFER_WRITE_REQUESTED) {
                if (!writeSingle(entry))
                    return false;
            } else if (request == TRANSFER_READ_REQUESTED) {
                if (!readRequested(entry))
                    return false;
            }
        }
        if (m_od.GetDriveState() != DRIVE_STATE_IDLE && !m_od.IsStopRequested())
            m_od.DriveStateMachineStep();
        return true;
    }

    CPROFIdriveOD& m_od;
    ServingExchange m_serving{m_od};
    uint8_t m_buffer[profidrive::kRequestBufferBytes] = {};
    std::vector<uint16_t> m_list;
    std::string m_failure;
    std::string m_lastErrorText;
};

profidrive::FirmwareStart CPROFIdriveOD::StartFirmwareDownload(profidrive::FirmwareImageCheck* imageCheck) {
    if (GetState() != STATE_RUNNING)
        return profidrive::kFirmwareNoDirectory;
    CPROFIdriveEntry* entry = FindPDEntry(profidrive::kFirmwarePnu);
    if (!entry)
        return profidrive::kFirmwareNoParameter;
    const profidrive::FirmwareStart started = m_firmware.Start(*entry, imageCheck);
    if (started == profidrive::kFirmwareStarted)
        WakeWorker();
    return started;
}

unsigned CPROFIdriveOD::WorkerRoutine(void* argument) {
    auto* od = static_cast<CPROFIdriveOD*>(argument);
    if (!od)
        return 1;
    PROFIdriveWorker worker(*od);
    return worker.run();
}
