/*
 * Owns the directory's entries, its single worker thread and the views it tells about status
 * changes, with one lock for each concern: a recursive entry lock, a recursive view lock, a list
 * lock for errors and messages, and a wake lock with a condition variable. StartThread needs a bus
 * interface other than 0, ends any earlier worker, then runs the family's routine through
 * workerMain. The routine idles in WaitForWork, is woken by WakeWorker or a stop request, and
 * polls CheckStopRequest and a CheckError method. stopThread then waits for the end event and
 * joins. The destructor stops a worker that is still running and deletes every entry.
 */
#include "objectdirectory/ObjectDirectory.h"

#include <algorithm>
#include <exception>
#include <istream>
#include <ostream>
#include <system_error>

#include "settings/Language.h"
#include "objectdirectory/ODEntry.h"
#include "platform/Clock.h"
#include "trace/Error.h"
#include "trace/Trace.h"

// Bus interface code for the whole process; StartThread refuses to start while it is 0.
std::atomic<uint8_t> g_busInterface{0};
std::atomic<bool> g_bCyclicUpdatesSuspended{false};
std::atomic<bool> g_bCyclicExchangeEnabled{true};
std::atomic<bool> g_bServicePageActive{false};
CObjectDirectory* g_pOD = nullptr;

namespace {

std::mutex& xmlLoaderLock() {
    static std::mutex lock;
    return lock;
}

// One loader for the process, replaced by SetXMLLoader and guarded by xmlLoaderLock.
CObjectDirectory::XMLLoader& xmlLoader() {
    static CObjectDirectory::XMLLoader loader;
    return loader;
}

} // namespace

// Resets the two process-wide cyclic flags, so a new directory starts with updates not suspended
// and exchange enabled, whatever an earlier directory left behind.
CObjectDirectory::CObjectDirectory() {
    g_bCyclicUpdatesSuspended.store(false);
    g_bCyclicExchangeEnabled.store(true);
}

CObjectDirectory::~CObjectDirectory() {
    Trace("\r\n~CObjectDirectory()");
    // Owners are to call shutDown first. A thread left running here would
    // end the process when its std::thread is destroyed, so stop it now.
    if (m_pChangeListenerThread) {
        m_stopRequest.store(true);
        WakeWorker();
        // Joining the calling thread would throw std::system_error (resource deadlock), so a
        // worker that deletes its own directory is detached instead.
        if (m_pChangeListenerThread->get_id() == std::this_thread::get_id()) {
            Trace("\r\n~CObjectDirectory(): deleted by its own worker thread");
            m_pChangeListenerThread->detach();
        } else {
            m_pChangeListenerThread->join();
        }
        m_pChangeListenerThread.reset();
    }
    // The directory owns every entry handed to AddEntry and deletes each one here.
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    for (CODEntry* entry : m_entries)
        delete entry;
    m_entries.clear();
}

// ----- files -----

bool CObjectDirectory::WriteValuesToFile(std::ostream& file) {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    bool ok = true;
    // The entry's call comes first in the expression, so every entry is still written after one
    // fails; the result is false when any of them failed.
    for (CODEntry* entry : m_entries)
        ok = entry->WriteValueToFile(file) && ok;
    return ok;
}

bool CObjectDirectory::ReadValuesFromFile(std::istream& file) {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    bool ok = true;
    // Entries read their bytes in list order, so the file must have been written with the same
    // entries in the same order; a file that ends early fails that entry and all later ones.
    for (CODEntry* entry : m_entries)
        ok = entry->ReadValueFromFile(file) && ok;
    return ok;
}

bool CObjectDirectory::LoadFromXML(const std::string& path) {
    XMLLoader loader;
    {
        std::lock_guard<std::mutex> lock(xmlLoaderLock());
        // The loader is copied under the lock and called outside it, so a long load does not hold
        // the lock and the loader may itself call SetXMLLoader.
        loader = xmlLoader();
    }
    if (!loader) {
        Trace("\r\nCObjectDirectory::LoadFromXML(): no XML reader for %s", path.c_str());
        return false;
    }
    // The loader reports success with 0; any other value, like a missing loader, gives false.
    return loader(*this, path) == 0;
}

void CObjectDirectory::SetXMLLoader(XMLLoader loader) {
    std::lock_guard<std::mutex> lock(xmlLoaderLock());
    xmlLoader() = std::move(loader);
}

// ----- bus interface -----

void CObjectDirectory::SetBusInterface(uint8_t id) {
    // Codes from 0 to BUS_INTERFACE_COUNT - 1 are stored; any other code leaves the stored one as
    // it was and records error 2.
    if (id < BUS_INTERFACE_COUNT)
        g_busInterface.store(id);
    else
        CError::SetError(2, "Bus Interface nicht unterstützt", false);
}

uint8_t CObjectDirectory::GetBusInterface() { return g_busInterface.load(); }

void CObjectDirectory::SetDevice(uint8_t busAddress) {
    m_slaveAddress.store(busAddress);
    // The address is stored before the state, and the worker is woken only after both, so it sees
    // the new address when it acts on STATE_SLAVE_SELECTED.
    m_state.store(STATE_SLAVE_SELECTED);
    WakeWorker();
}

// ----- worker thread -----

void CObjectDirectory::StartThread(plat::IView* window, ODWorkerRoutine routine, void* argument) {
    if (g_busInterface.load() == 0) {
        CError::SetError(2, "Ungültiges Bus Interface. SelectBusInterface() nicht erfolgt", false);
        SetStatus(STATE_FATAL_ERROR);
        SetStatus(CError::GetErrText());
        return;
    }
    // shutDown comes first so the family can close down its way; the base stopThread below catches
    // a thread it left running.
    if (m_pChangeListenerThread)
        shutDown();
    // shutDown of a family may leave the thread to stopThread; never start
    // a second worker beside a running one.
    if (m_pChangeListenerThread)
        CObjectDirectory::stopThread();

    // The window is added before any status is posted, so it receives the MASTER INIT text below;
    // a null window is not added.
    AddViewWindow(window);

    // Cleared here rather than by the worker: a stopThread that comes
    // before the worker has run must still be seen by it.
    m_stopRequest.store(false);
    // Stop request, state, end event and wake flag are all reset before the thread exists, so
    // nothing left over from the last run reaches the new worker.
    m_state.store(STATE_MASTER_INIT);
    m_endEvent.reset();
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        m_wakePending = false;
    }
    // The error record is cleared where a run begins (the control's Start,
    // the double-click run), not here: the start dialog opens the trace
    // file before it starts the worker, and a failure to create it is this
    // run's fatal error.
    m_reportedErrorSerial = CError::GetSerial();

    SetStatus(std::string("MASTER INIT, BUS SCAN ..."));

    // Without a routine the status still says MASTER INIT, but no thread exists and
    // HasWorkerThread stays false.
    if (!routine) {
        Trace("\r\nCObjectDirectory::StartThread(): no worker routine");
        return;
    }
    // std::thread throws std::system_error when it cannot start a thread; the directory is then
    // left with no worker.
    try {
        m_pChangeListenerThread =
            std::make_unique<std::thread>(&CObjectDirectory::workerMain, this, std::move(routine), argument);
    } catch (const std::system_error& e) {
        Trace("\r\nCObjectDirectory::StartThread(): thread not started: %s", e.what());
        m_pChangeListenerThread.reset();
    }
}

void CObjectDirectory::workerMain(ODWorkerRoutine routine, void* argument) {
    // The worker's id lets WakeWorker ignore wake-ups the worker asks for itself.
    m_workerThreadId.store(std::this_thread::get_id());
    unsigned code = 0;
    try {
        code = routine(argument);
    } catch (const std::exception& e) {
        Trace("\r\nCObjectDirectory: worker routine ended by exception: %s", e.what());
        // An exception ends the routine with exit code 0xFFFFFFFF.
        code = 0xFFFFFFFFu;
    } catch (...) {
        Trace("\r\nCObjectDirectory: worker routine ended by exception");
        code = 0xFFFFFFFFu;
    }
    m_exitCode.store(code);
    m_workerThreadId.store(std::thread::id());
    // Whatever the routine did, the thread's end is signalled, so that
    // stopThread can never wait for ever.
    m_endEvent.set();
}

void CObjectDirectory::SetClock(plat::Clock* clock) { m_clock.store(clock); }

plat::Clock& CObjectDirectory::GetClock() const {
    plat::Clock* c = m_clock.load();
    // Without a clock of its own the directory uses the system clock for its waits, ticks and
    // progress times.
    return c ? *c : plat::systemClock();
}

bool CObjectDirectory::HasWorkerThread() const { return m_pChangeListenerThread != nullptr; }

// A worker that has signalled its end (for instance through CheckStopRequest) counts as no longer
// serving, even before its thread returns.
bool CObjectDirectory::IsWorkerServing() const { return HasWorkerThread() && !m_endEvent.isSet(); }

void CObjectDirectory::RequestStop() {
    m_stopRequest.store(true);
    WakeWorker();
}

// True at once when there is no worker. False on the worker itself, which cannot wait for its own
// end, and false when maxMs passes first.
bool CObjectDirectory::WaitForWorkerEnd(uint32_t maxMs) {
    if (!m_pChangeListenerThread || m_pChangeListenerThread->get_id() == std::this_thread::get_id())
        return !m_pChangeListenerThread;
    if (!m_endEvent.wait(maxMs))
        return false;
    m_endEvent.set(); // left signalled for stopThread's own wait
    return true;
}

void CObjectDirectory::stopThread() {
    // The stop is requested even with no thread, so a worker started later sees it unless
    // StartThread clears it.
    RequestStop();
    if (!m_pChangeListenerThread) {
        Trace("CObjectDirectory::stopThread(): pChangeListenerThread == NULL");
        return;
    }
    if (m_pChangeListenerThread->get_id() == std::this_thread::get_id()) {
        // Waiting here for our own end would never return.
        Trace("CObjectDirectory::stopThread(): refused on the worker thread itself");
        return;
    }
    Trace("CObjectDirectory::stopThread(): pChangeListenerThread != NULL");
    // An endless wait is bounded only because workerMain sets the end event on every way out of
    // the routine.
    m_endEvent.wait(plat::kInfinite);
    m_state.store(STATE_STOPPED);
    Trace("\r\nCObjectDirectory::stopThread()");
    m_pChangeListenerThread->join();
    Trace("\n\rGetExitCodeThread");
    Trace("\r\ndelete pChangeListenerThread");
    m_pChangeListenerThread.reset();
}

// The worker polls this; on a stop it sets the end event already here, so stopThread's wait ends
// even while the routine is still unwinding.
bool CObjectDirectory::CheckStopRequest() {
    if (!m_stopRequest.load())
        return false;
    SignalEnd();
    return true;
}

// Only a fatal error ends the worker. The text is posted first (under the old state), then the
// fatal state.
bool CObjectDirectory::CheckErrorCANopen() {
    if (!CError::IsFatal())
        return false;
    SetStatus(CError::GetErrText());
    SetStatus(STATE_FATAL_ERROR);
    SignalEnd();
    return true;
}

bool CObjectDirectory::CheckErrorPROFIdrive() {
    // Each recorded error is shown once; a record that stays as it is
    // must not post a status change on every pass.
    const auto serial = CError::GetSerial();
    // E.g. serial 5 noted at start; a new error makes it 6, which is shown once; on the next pass
    // 6 equals 6 and nothing is posted again.
    if (serial != m_reportedErrorSerial) {
        m_reportedErrorSerial = serial;
        if (CError::GetErrNum() != 0) {
            // Language 0 gets the German prefix, any other language the English one.
            const char* prefix = g_language.load() == 0 ? "FEHLER: " : "ERROR: ";
            SetStatus(prefix + CError::GetErrText());
        }
    }
    // A non-fatal error is shown, but the worker goes on.
    if (!CError::IsFatal())
        return false;
    SetStatus(STATE_FATAL_ERROR);
    SignalEnd();
    return true;
}

void CObjectDirectory::SignalEnd() { m_endEvent.set(); }

void CObjectDirectory::WakeWorker() {
    // The worker's own requests (the statusword its drive step asks for on
    // every pass, a controlword the step sends) are looked at by its next
    // periodic step anyway. Kept as a wake-up they would end its next wait
    // at once, every pass, and the worker would never idle.
    if (std::this_thread::get_id() == m_workerThreadId.load())
        return;
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        // The flag is set under the wake lock before notifying, so a worker between its predicate
        // check and its wait cannot miss the wake-up.
        m_wakePending = true;
    }
    m_wakeCv.notify_all();
}

// Unlike WakeWorker, this wakes even when called on the worker thread.
void CObjectDirectory::WakeWorkerForFrame() {
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        m_wakePending = true;
    }
    m_wakeCv.notify_all();
}

bool CObjectDirectory::WaitForWork(uint32_t maxMs) {
    std::unique_lock<std::mutex> lock(m_wakeLock);
    // True when woken by the flag or a stop request, false when maxMs passed without either.
    const bool woken =
        GetClock().idleFor(maxMs, lock, m_wakeCv, [this] { return m_wakePending || m_stopRequest.load(); });
    // Cleared whatever ended the wait, so several wake-ups before or during one wait are taken as
    // one.
    m_wakePending = false;
    return woken;
}

// ----- state and status -----

void CObjectDirectory::SetStatus(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(m_viewLock);
    if (GetTraceLevel() >= 5)
        Trace("\r\nCObjectDirectory::SetStatus(txt):hViews.GetSize()=%d", static_cast<int>(m_views.size()));
    // The timestamp heads the text; views get the current state in wParam and fetch the text
    // through GetStatusText.
    m_statusText = GetTimestamp() + "\r\n" + text;
    postToViews(WM_OD_STATUS, m_state.load(), 0);
}

void CObjectDirectory::SetStatus(uint8_t newState) {
    std::lock_guard<std::recursive_mutex> lock(m_viewLock);
    if (GetTraceLevel() >= 5)
        Trace("\r\nCObjectDirectory::SetStatus(newState):hViews.GetSize()=%d", static_cast<int>(m_views.size()));
    // The previous state is recorded before the new one is stored.
    m_previousState.store(m_state.load());
    m_state.store(newState);
    // Whatever was counting has ended with the run or its failure; the
    // window must not keep a bar that no longer moves.
    if (newState == STATE_FATAL_ERROR || newState == STATE_RUNNING || newState == STATE_STOPPED)
        m_progress.End();
    postToViews(WM_OD_STATUS, newState, 0);
}

// The snapshot is taken at the directory clock's current tick.
ProgressSnapshot CObjectDirectory::GetProgress() const { return m_progress.Snapshot(GetClock().tickMs()); }

void CObjectDirectory::BeginProgress(uint32_t total, bool cancellable) {
    m_progress.Begin(total, cancellable, GetClock().tickMs());
}

std::string CObjectDirectory::GetStatusText() const {
    std::lock_guard<std::recursive_mutex> lock(m_viewLock);
    return m_statusText;
}

// ----- views -----

void CObjectDirectory::postToViews(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    std::lock_guard<std::recursive_mutex> lock(m_viewLock);
    // Posting under the view lock keeps RemoveViewWindow from taking a view out of the list during
    // the loop.
    for (plat::IView* view : m_views)
        view->post(msg, wParam, lParam);
}

void CObjectDirectory::AddViewWindow(plat::IView* window) {
    std::lock_guard<std::recursive_mutex> lock(m_viewLock);
    if (window)
        m_views.push_back(window);
    Trace("\r\nCObjectDirectory::AddViewWindow(): hWnd=0x%08lx, hViews.GetSize()=%d",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window)), static_cast<int>(m_views.size()));
}

void CObjectDirectory::RemoveViewWindow(plat::IView* window) {
    // Only the first occurrence is removed, so a window added twice stays listed once.
    if (!window)
        return;
    std::lock_guard<std::recursive_mutex> lock(m_viewLock);
    auto it = std::find(m_views.begin(), m_views.end(), window);
    if (it != m_views.end())
        m_views.erase(it);
}

int CObjectDirectory::GetViewCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_viewLock);
    return static_cast<int>(m_views.size());
}

namespace {

intptr_t itemStateParam(uint16_t number, uint8_t subindex, uint8_t code) {
    // Entry number in bits 16 to 31, subindex in bits 8 to 15, code in bits 0 to 7; e.g. number
    // 0x6040, subindex 2, code 1 gives 0x60400201.
    const uint32_t value = (static_cast<uint32_t>(number) << 16) | (static_cast<uint32_t>(subindex) << 8) | code;
    return static_cast<intptr_t>(value);
}

} // namespace

// A position past the list is still posted, with number 0.
void CObjectDirectory::NotifyItemStateChanged(uint16_t position, uint8_t subindex, uint8_t code) {
    uint16_t number = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_entryLock);
        if (position < m_entries.size())
            number = m_entries[position]->GetNumber();
    }
    // The entry lock is let go before the view lock is taken, so this method never holds both at
    // once.
    std::lock_guard<std::recursive_mutex> lock(m_viewLock);
    postToViews(WM_OD_ITEM_STATE, position, itemStateParam(number, subindex, code));
}

void CObjectDirectory::NotifyEntryStateChanged(const CODEntry* entry, uint8_t subindex, uint8_t code) {
    int position = -1;
    uint16_t number = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_entryLock);
        position = GetEntryPosition(entry);
        if (position >= 0)
            number = entry->GetNumber();
    }
    // An entry that is not in the directory posts nothing.
    if (position < 0) {
        Trace("\r\nCObjectDirectory::NotifyEntryStateChanged(): entry not in the directory");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_viewLock);
    postToViews(WM_OD_ITEM_STATE, static_cast<uint16_t>(position), itemStateParam(number, subindex, code));
}

void CObjectDirectory::NewDriveStateMachineInformation(uint8_t information) {
    std::lock_guard<std::recursive_mutex> lock(m_viewLock);
    // Traced only at level exactly 5.
    if (GetTraceLevel() == 5)
        Trace("\r\nCObjectDirectory::NewDriveStateMachineInformation():hViews.GetSize()=%d",
              static_cast<int>(m_views.size()));
    postToViews(WM_OD_DRIVE_SM_INFO, information, 0);
}

void CObjectDirectory::SetDriveState(uint8_t driveState) {
    std::lock_guard<std::recursive_mutex> lock(m_viewLock);
    // Told when it changes: the drive state machines set the state they
    // find on every pass, and a drive held in one state would otherwise
    // post it to every view on every pass.
    if (m_driveState.exchange(driveState) == driveState)
        return;
    if (GetTraceLevel() >= 1)
        Trace("\r\nCObjectDirectory::SetDriveState(%d):hViews.GetSize()=%d", driveState,
              static_cast<int>(m_views.size()));
    postToViews(WM_OD_DRIVE_STATE, driveState, 0);
}

void CObjectDirectory::PostSelectSlave() { postToViews(WM_OD_SELECT_SLAVE, 0, 0); }

// ----- entries -----

void CObjectDirectory::AddEntry(CODEntry* entry) {
    // A null entry is ignored; the owner is set before the entry becomes visible in the list.
    if (!entry)
        return;
    entry->SetOwner(this);
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    m_entries.push_back(entry);
}

int CObjectDirectory::GetEntryCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    return static_cast<int>(m_entries.size());
}

CODEntry* CObjectDirectory::GetEntry(int position) const {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    if (position < 0 || static_cast<size_t>(position) >= m_entries.size())
        return nullptr;
    return m_entries[static_cast<size_t>(position)];
}

// Linear search; with duplicate numbers the first entry in list order wins.
CODEntry* CObjectDirectory::FindEntry(uint16_t number) const {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    for (CODEntry* entry : m_entries)
        if (entry->GetNumber() == number)
            return entry;
    return nullptr;
}

// The index is a position as GetEntry takes it, or -1 when no entry has the number.
int CObjectDirectory::GetParamIndex(uint16_t number) const {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i]->GetNumber() == number)
            return static_cast<int>(i);
    return -1;
}

int CObjectDirectory::GetEntryPosition(const CODEntry* entry) const {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    auto it = std::find(m_entries.begin(), m_entries.end(), entry);
    return it == m_entries.end() ? -1 : static_cast<int>(it - m_entries.begin());
}

void CObjectDirectory::SortEntriesByNumber() {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    // The stable sort keeps entries with equal numbers in their current order.
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const CODEntry* a, const CODEntry* b) { return a->GetNumber() < b->GetNumber(); });
}

void CObjectDirectory::SortEntriesByName() {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    // std::string compares its characters as unsigned bytes: byte-wise, case-sensitive.
    std::vector<std::pair<std::string, CODEntry*>> keyed;
    keyed.reserve(m_entries.size());
    for (CODEntry* entry : m_entries)
        keyed.emplace_back(entry->GetName(), entry);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i)
        m_entries[i] = keyed[i].second;
}

// ----- error list -----

void CObjectDirectory::AddError(uint16_t number, const std::string& message) {
    // An unknown number gives an empty name; the entry lock is let go before the list lock is
    // taken.
    const CODEntry* entry = FindEntry(number);
    AddError(number, entry ? entry->GetName() : std::string(), message);
}

void CObjectDirectory::AddError(uint16_t number, const std::string& name, const std::string& message) {
    std::lock_guard<std::mutex> lock(m_listLock);
    // Records are appended as they come; the same number may appear more than once.
    m_errors.push_back(CODErrorRecord{number, name, message});
}

std::vector<CODErrorRecord> CObjectDirectory::GetErrors() const {
    std::lock_guard<std::mutex> lock(m_listLock);
    return m_errors;
}

int CObjectDirectory::GetErrorCount() const {
    std::lock_guard<std::mutex> lock(m_listLock);
    return static_cast<int>(m_errors.size());
}

void CObjectDirectory::ClearErrors() {
    std::lock_guard<std::mutex> lock(m_listLock);
    m_errors.clear();
}

// ----- message list -----

void CObjectDirectory::AddMessage(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_listLock);
    m_messages.push_back(text);
    // The flag is set after the text is in the list, so a reader that sees the flag finds the
    // text.
    m_bNewMessages.store(true);
}

std::vector<std::string> CObjectDirectory::GetMessages() const {
    std::lock_guard<std::mutex> lock(m_listLock);
    return m_messages;
}

int CObjectDirectory::GetMessageCount() const {
    std::lock_guard<std::mutex> lock(m_listLock);
    return static_cast<int>(m_messages.size());
}

void CObjectDirectory::ClearMessages() {
    std::lock_guard<std::mutex> lock(m_listLock);
    m_messages.clear();
}

std::string CObjectDirectory::GetFaultText() const {
    std::lock_guard<std::mutex> lock(m_listLock);
    return m_faultText;
}

void CObjectDirectory::SetFaultText(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_listLock);
    m_faultText = text;
}
