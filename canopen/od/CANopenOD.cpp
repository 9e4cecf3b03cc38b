/*
 * Implements a CANopen object directory for a software master, in which a worker thread owns the
 * stack and performs the bus transfers. Caller threads never touch the stack directly. They set an
 * entry's transfer state, wake the worker, then poll that state on the directory clock until the
 * worker serves it, the request is withdrawn, or the worker ends. NMT commands and aborts pass
 * through atomics that the worker picks up on its next pass. The slave list, names, failure record
 * and PDO lists are guarded by m_dataLock, while the entry list is walked under the recursive
 * m_entryLock. shutDown stops the worker first and only then drives the stack on the calling
 * thread to release the drive and close the port.
 */
#include "canopen/od/CANopenOD.h"

#include "canopen/stack/BusLog.h"

#include <algorithm>
#include <cstdio>
#include <istream>
#include <ostream>

#include "canopen/od/EdsDirectory.h"
#include "canopen/od/CANopenXml.h"
#include "canopen/od/SdoCollection.h"
#include "canopen/stack/Stack.h"
#include "settings/Settings.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "platform/Text.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace {

using settings::english;
using settings::text;

// A function-local static, so the lock exists before any loader is installed, whatever the static
// initialisation order.
std::mutex& loaderLock() {
    static std::mutex lock;
    return lock;
}

// Holds the one process-wide EDS reader. It is read and replaced only under loaderLock().
CCANopenOD::EdsLoader& edsLoader() {
    static CCANopenOD::EdsLoader loader;
    return loader;
}

void message(const std::string& msg, unsigned type = plat::MB_OK) { plat::prompts().messageBox(msg, "CANopen", type); }

// The abort code a failed transfer reports when the slave gave none.
constexpr uint32_t kGeneralError = 0x08000000;

} // namespace

// Clears the per-process SDO collection state, so that a new directory does not inherit a
// remembered slave or earlier block-transfer refusals.
CCANopenOD::CCANopenOD(settings::Settings& settings) : m_settings(settings) {
    CSDOCollection::ResetLastSlave();
    CSDOCollection::ForgetBlockRefusals();
}

CCANopenOD::~CCANopenOD() {
    // The worker uses this object's members: it must be gone before they are.
    if (!m_shutDownDone.load() && HasWorkerThread())
        shutDown();
    // Runs even after shutDown, which leaves the thread stopped, so the worker is gone in every
    // case before the members below are destroyed.
    stopThread();
    // Detaches the log from the stack before the unique_ptr frees it, so the stack is never left
    // pointing at a destroyed log.
    if (m_busLog)
        canopen::Stack().SetBusLog(nullptr);
    Trace("~CCANopenOD()");
}

bool CCANopenOD::StartBusLog(const std::string& path) {
    // Detaches any earlier log first, because the make_unique below replaces and destroys it while
    // the stack could still be writing to it.
    canopen::Stack().SetBusLog(nullptr);
    m_busLog = std::make_unique<canopen::BusLog>();
    // If the file cannot be opened, the new log is dropped and the stack stays without a log, so a
    // failed call also ends any earlier logging.
    if (!m_busLog->open(path)) {
        m_busLog.reset();
        return false;
    }
    canopen::Stack().SetBusLog(m_busLog.get());
    return true;
}

// ----- collaborators -----

void CCANopenOD::SetEdsLoader(EdsLoader loader) {
    // Replaces the shared reader, which affects every directory. An empty loader makes later
    // LoadEDS calls fail with error 4.
    std::lock_guard<std::mutex> lock(loaderLock());
    edsLoader() = std::move(loader);
}

int CCANopenOD::LoadEDS(const std::string& title) {
    EdsLoader loader;
    {
        std::lock_guard<std::mutex> lock(loaderLock());
        // Copies the reader under the lock and calls it outside, so a reader that calls
        // SetEdsLoader itself cannot deadlock on the non-recursive mutex.
        loader = edsLoader();
    }
    if (!loader) {
        CError::SetError(4,
                         text("Error reading EDS file: ", "Fehler beim Lesen der EDS-Datei: ") +
                             text("no EDS reader in this build", "kein EDS-Leser vorhanden"),
                         true);
        return -1;
    }
    // Returns whatever the reader returns. Only the missing-reader case is decided here, with -1.
    return loader(*this, title);
}

// ----- plain data -----

std::vector<CANopenSlave> CCANopenOD::GetSlaves() const {
    std::lock_guard<std::mutex> lock(m_dataLock);
    // Returns a copy, so callers may iterate it without holding m_dataLock.
    return m_slaves;
}

void CCANopenOD::AddSlave(const CANopenSlave& slave) {
    std::lock_guard<std::mutex> lock(m_dataLock);
    // The node ID acts as the key: a slave that is already listed is overwritten in place and
    // keeps its position, and a new one is appended.
    for (CANopenSlave& s : m_slaves)
        if (s.nodeId == slave.nodeId) {
            s = slave;
            return;
        }
    m_slaves.push_back(slave);
}

void CCANopenOD::ClearSlaves() {
    std::lock_guard<std::mutex> lock(m_dataLock);
    m_slaves.clear();
}

std::optional<CANopenSlave> CCANopenOD::FindSlave(uint8_t nodeId) const {
    std::lock_guard<std::mutex> lock(m_dataLock);
    for (const CANopenSlave& s : m_slaves)
        if (s.nodeId == nodeId)
            return s;
    return std::nullopt;
}

std::string CCANopenOD::GetSlaveIdentityText(uint8_t nodeId) const {
    // FindSlave takes m_dataLock itself, so this call holds no lock while it formats.
    auto s = FindSlave(nodeId);
    // An unknown node yields a single space rather than an empty string.
    if (!s)
        return " ";
    // Writes one Name=value pair per line, separated by CRLF, with all numeric identity fields as
    // eight hex digits.
    return plat::format("DeviceName=%s\r\nDeviceType=0x%08x\r\nVendorID=0x%08x\r\nProductCode=0x%08x\r\n"
                        "RevisionNumber=0x%08x\r\nSerialNumber=0x%08x",
                        s->deviceName.c_str(), s->deviceType, s->vendorId, s->productCode, s->revisionNumber,
                        s->serialNumber);
}

std::string CCANopenOD::GetSlaveDeviceName() const {
    std::lock_guard<std::mutex> lock(m_dataLock);
    return m_slaveDeviceName;
}

void CCANopenOD::SetSlaveDeviceName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_dataLock);
    m_slaveDeviceName = name;
}

std::string CCANopenOD::GetEdsProductName() const {
    std::lock_guard<std::mutex> lock(m_dataLock);
    return m_edsProductName;
}

void CCANopenOD::SetEdsProductName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_dataLock);
    m_edsProductName = name;
}

CANopenSdoFailure CCANopenOD::GetLastSdoFailure() const {
    std::lock_guard<std::mutex> lock(m_dataLock);
    return m_lastFailure;
}

void CCANopenOD::SetLastSdoFailure(const CANopenSdoFailure& failure) {
    std::lock_guard<std::mutex> lock(m_dataLock);
    m_lastFailure = failure;
}

void CCANopenOD::AddMissingObject(uint16_t index) {
    std::lock_guard<std::mutex> lock(m_dataLock);
    // The list is capped at CO_MAX_MISSING_OBJECTS. Indices beyond that are dropped silently, and
    // duplicates are not filtered.
    if (m_missingObjects.size() < CO_MAX_MISSING_OBJECTS)
        m_missingObjects.push_back(index);
}

std::vector<uint16_t> CCANopenOD::GetMissingObjects() const {
    std::lock_guard<std::mutex> lock(m_dataLock);
    return m_missingObjects;
}

void CCANopenOD::ClearMissingObjects() {
    std::lock_guard<std::mutex> lock(m_dataLock);
    m_missingObjects.clear();
}

std::vector<canopen::PdoMapRecord> CCANopenOD::GetTpdoList() const {
    std::lock_guard<std::mutex> lock(m_dataLock);
    return m_tpdoList;
}

std::vector<canopen::PdoMapRecord> CCANopenOD::GetRpdoList() const {
    std::lock_guard<std::mutex> lock(m_dataLock);
    return m_rpdoList;
}

void CCANopenOD::SetBaudrate(uint8_t index) {
    // An atomic store only; nothing is sent to the stack here.
    m_baudrateIndex.store(index);
    Trace("\nCCANopenOD::SetBaudrate(): BaudrateIndex = %d", index);
}

CCANopenEntry* CCANopenOD::FindCANopenEntry(uint16_t index) const {
    // Returns null both when the index is absent and when the entry found is not a CANopen entry.
    return dynamic_cast<CCANopenEntry*>(FindEntry(index));
}

void CCANopenOD::PrepareValues() {
    // The description columns of a CANopen directory, for hosts that ask
    // for them without a page that set them up.
    CCANopenEntry().FillDescriptionHeaders();
    // Entries are visited under m_entryLock, so none can be added or removed while their state is
    // reset.
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    for (CODEntry* e : m_entries) {
        auto* entry = dynamic_cast<CCANopenEntry*>(e);
        if (!entry)
            continue;
        entry->PrepareValues();
        // Objects 0x6040 and 0x6041 are always forced to hex display, whatever format
        // PrepareValues chose.
        if (entry->GetNumber() == 0x6040 || entry->GetNumber() == 0x6041)
            entry->SetDisplayFormat(DISPLAY_FORMAT_HEX);
        // Marks every entry as not requested, so no transfer left over from before is served by
        // the worker.
        entry->SetTransferState(TRANSFER_IDLE);
    }
}

// ----- directory interface -----

bool CCANopenOD::WriteValuesToFile(std::ostream& file) {
    // Domains are skipped both here and in ReadValuesFromFile. Reading therefore relies on the
    // same entries, in the same order, as when the file was written. Both methods always return
    // true.
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    for (CODEntry* e : m_entries) {
        auto* entry = dynamic_cast<CCANopenEntry*>(e);
        if (entry && !entry->IsDomain())
            entry->WriteValueToFile(file);
    }
    return true;
}

bool CCANopenOD::ReadValuesFromFile(std::istream& file) {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    for (CODEntry* e : m_entries) {
        auto* entry = dynamic_cast<CCANopenEntry*>(e);
        if (entry && !entry->IsDomain())
            entry->ReadValueFromFile(file);
    }
    return true;
}

uint32_t CCANopenOD::GetFirmwareBytesTransferred() { return canopen::gSdoC_GetByteCount(); }

bool CCANopenOD::SendNmtCommand(uint8_t node, uint8_t command, uint32_t timeoutMs) {
    // Clears the result before posting, so a result left from an earlier command cannot end the
    // wait below early.
    m_nmtResult.store(0);
    // Bit 16 marks a pending request, bits 8 to 15 hold the node and bits 0 to 7 the command. For
    // example, node 5 with command 1 gives 0x10501.
    m_nmtRequest.store(0x10000u | static_cast<uint32_t>(node) << 8 | command);
    WakeWorker();
    plat::Clock& clock = GetClock();
    const uint32_t start = clock.tickMs();
    // Waits for any non-zero result or the timeout. Only a result of 1 counts as success, so every
    // other result returns false.
    while (m_nmtResult.load() == 0 && clock.tickMs() - start < timeoutMs)
        clock.sleepMs(1);
    // A command the worker did not take in time is not sent later.
    m_nmtRequest.store(0);
    Trace("\r\nCCANopenOD::SendNmtCommand(): Node %d, Kommando %d, Resultat %d", node, command, m_nmtResult.load());
    return m_nmtResult.load() == 1;
}

int CCANopenOD::SlaveNmtState() const {
    return canopen::Stack().gNdm_GetReportedState(canopen::CanopenMaster::kGuardSlot);
}

std::optional<uint16_t> CCANopenOD::TakeNmtRequest() {
    // exchange(0) both reads and clears the request, so each command is handed out at most once,
    // and it is lost if SendNmtCommand has already cleared it after its timeout.
    const uint32_t request = m_nmtRequest.exchange(0);
    if (!(request & 0x10000u))
        return std::nullopt;
    // Returns node << 8 | command, without the pending bit.
    return static_cast<uint16_t>(request & 0xFFFF);
}

// Only the worker touches the stack: it aborts the running transfer at
// its next pass.
void CCANopenOD::AbortFirmwareDownload() {
    // Only sets a flag and wakes the worker. The caller does not wait for the abort to take
    // effect.
    m_abortRequested.store(true);
    WakeWorker();
}

void CCANopenOD::SetDomainProgress(DomainProgress progress) {
    std::lock_guard<std::mutex> lock(m_progressLock);
    // TransferDomain copies this callback once when a transfer starts, so a change during a
    // transfer applies only to the next one.
    m_domainProgress = std::move(progress);
}

void CCANopenOD::SuspendCyclicUpdates() {
    // The global flag is set before Suspend(), so anything that checks it sees the suspension no
    // later than the suspended work does.
    g_bCyclicUpdatesSuspended.store(true);
    Suspend();
}

std::string CCANopenOD::GetWarningText() { return std::string(); }

uint16_t CCANopenOD::GetNumberOfDevices() {
    std::lock_guard<std::mutex> lock(m_dataLock);
    return static_cast<uint16_t>(m_slaves.size());
}

uint16_t CCANopenOD::GetDevice(uint16_t position) {
    std::lock_guard<std::mutex> lock(m_dataLock);
    // A position past the end yields node 0 instead of failing.
    return position < m_slaves.size() ? m_slaves[position].nodeId : 0;
}

std::string CCANopenOD::GetDeviceDiagnostics(uint16_t busAddress) {
    // Only the low 8 bits of the address are used, so 0x105 looks up node 5.
    return GetSlaveIdentityText(static_cast<uint8_t>(busAddress));
}

std::string CCANopenOD::GetDeviceConfig(uint16_t busAddress) {
    return GetSlaveIdentityText(static_cast<uint8_t>(busAddress));
}

std::string CCANopenOD::GetEmcyCaption() { return text("EMCY messages", "EMCY-Nachrichten "); }

bool CCANopenOD::GetCommStateText(std::string& result) {
    // The three states are sampled before m_dataLock is taken, so the slower state queries do not
    // run under the lock.
    const int nmt = m_seenNmt.load();
    const int module = m_seenModule.load();
    const int drive = GetDriveState();
    const std::string dsp = DSP402StateText(GetDSP402State());
    std::lock_guard<std::mutex> lock(m_dataLock);
    // Returns true only when the NMT, module or drive state has changed since the last call. The
    // DSP402 text alone does not count as a change, and otherwise the cached text is returned.
    const bool changed = nmt != m_lastNmt || module != m_lastModule || drive != m_lastDrive;
    if (changed) {
        m_lastNmt = nmt;
        m_lastModule = module;
        m_lastDrive = drive;
        m_commStateText =
            plat::format("Comm State %s Module State %s\n\r", canopen::NmtStateName(static_cast<uint8_t>(nmt)),
                         canopen::ModuleStateName(static_cast<uint8_t>(module)));
        m_commStateText += "DSP402: ";
        m_commStateText += dsp;
    }
    result = m_commStateText;
    return changed;
}

// ----- hand-over to the worker -----

uint32_t CCANopenOD::waitWhileRequested(CODEntry* entry, uint8_t request, bool withdraw) {
    plat::Clock& clock = GetClock();
    const uint32_t start = clock.tickMs();
    // The limit is measured from entry into this function, not from when the request was posted.
    const uint32_t limit = GetTransferTimeout();
    // Served, or a worker that ended and never will.
    auto over = [this, entry, request] {
        return entry->GetTransferState() != request || !HasWorkerThread() || GetState() == STATE_FATAL_ERROR ||
               IsStopRequested();
    };
    // Nothing signals the end of a request: look again every millisecond
    // (on virtual time, every millisecond the worker lets pass).
    std::mutex pauseLock;
    // The condition variable is local and nothing notifies it. waitFor is used as a one-step sleep
    // that rechecks over(), which also keeps it in step with a virtual clock.
    std::condition_variable pause;
    std::unique_lock<std::mutex> lock(pauseLock);
    while (!over() && clock.tickMs() - start < limit)
        clock.waitFor(1, lock, pause, over);
    // Withdrawn, so that a late worker does not act on a request its
    // caller already gave up; a worker that finished meanwhile wins. A
    // request of someone else (a write a read waits for) is not ours to
    // withdraw.
    if (!withdraw)
        return entry->GetTransferState() == request ? CO_ABORT_TIMEOUT : 0;
    // If the worker took the request first, withdrawal fails and the worker's result stands. This
    // returns 0, and the caller reads the error flag.
    if (!entry->WithdrawRequest(request))
        return 0;
    entry->SetError(1);
    SetLastSdoFailure({CO_ABORT_TIMEOUT, entry->GetNumber(), entry->GetSubindex()});
    Trace("\r\nCCANopenOD: 0x%04x:%02x: keine Antwort nach %u ms", entry->GetNumber(), entry->GetSubindex(), limit);
    return CO_ABORT_TIMEOUT;
}

uint32_t CCANopenOD::WaitUntilParameterTransferred(CCANopenEntry* entry, uint8_t subindex, uint8_t direction) {
    // A null entry fails at once with the general abort code, as if the slave had reported no
    // code.
    if (!entry)
        return kGeneralError;
    if (direction == TRANSFER_READ_REQUESTED) {
        // A read never takes the place of a pending write (nor moves its
        // subindex): the write goes out first, then the read.
        // RequestUpdate wakes the worker either way. Writes that keep coming
        // do not hold the read off beyond the transfer limit.
        entry->SetError(0);
        plat::Clock& clock = GetClock();
        const uint32_t start = clock.tickMs();
        // Each failed RequestUpdate means a write is still pending. The loop waits for that write
        // without withdrawing it, then tries again.
        while (!entry->RequestUpdate(subindex)) {
            if (clock.tickMs() - start >= GetTransferTimeout())
                return CO_ABORT_TIMEOUT;
            // This wait returns non-zero only if the write is still pending at the limit.
            if (const uint32_t code = waitWhileRequested(entry, TRANSFER_WRITE_REQUESTED, false))
                return code;
            // A failed write also ends the read, with the write's abort code, so the read is never
            // sent after a failed write.
            if (entry->GetError())
                return GetLastSdoFailure().abortCode ? GetLastSdoFailure().abortCode : kGeneralError;
        }
    } else {
        // The subindex is set before the state, because the worker may start serving as soon as
        // the state says requested.
        entry->SetSubindex(subindex);
        entry->SetError(0);
        entry->SetTransferState(direction);
        WakeWorker();
    }
    const uint32_t timedOut = waitWhileRequested(entry, direction);
    const bool error = entry->GetError() != 0;
    if (GetTraceLevel() >= 5)
        Trace("\r\nCCANopenOD::WaitUntilParameterTransferred(): 0x%04x:%02x: bError=%d", entry->GetNumber(), subindex,
              error ? 1 : 0);
    // A timeout takes precedence over the error flag, since the timeout path itself sets that
    // flag.
    if (timedOut)
        return timedOut;
    if (!error)
        return 0;
    const uint32_t code = GetLastSdoFailure().abortCode;
    return code ? code : kGeneralError;
}

uint32_t CCANopenOD::TransferDomain(CCANopenEntry* entry, uint8_t subindex, uint8_t direction) {
    if (!entry)
        return kGeneralError;
    // The progress callback and the stall check run once every 200 ms, or sooner when the transfer
    // ends.
    constexpr uint32_t kProgressStepMs = 200;
    const uint32_t total =
        direction == TRANSFER_WRITE_REQUESTED ? static_cast<uint32_t>(entry->GetValueByteCount()) : 0;
    if (direction == TRANSFER_READ_REQUESTED) {
        // A pending write goes out first, as for any read.
        entry->SetError(0);
        if (!entry->RequestUpdate(subindex)) {
            if (const uint32_t code = waitWhileRequested(entry, TRANSFER_WRITE_REQUESTED, false))
                return code;
            // Unlike a plain read, this retries only once after the pending write has finished.
            if (!entry->RequestUpdate(subindex))
                return CO_ABORT_TIMEOUT;
        }
    } else {
        entry->SetSubindex(subindex);
        entry->SetError(0);
        entry->SetTransferState(direction);
        WakeWorker();
    }
    DomainProgress progress;
    {
        std::lock_guard<std::mutex> lock(m_progressLock);
        progress = m_domainProgress;
    }
    plat::Clock& clock = GetClock();
    const uint32_t limit = GetTransferTimeout();
    // Records when the byte count last moved. Only a stall that lasts the full limit ends the
    // transfer.
    uint32_t moved = clock.tickMs();
    uint32_t lastBytes = 0;
    bool cancelled = false;
    auto over = [this, entry, direction] {
        return entry->GetTransferState() != direction || !HasWorkerThread() || GetState() == STATE_FATAL_ERROR ||
               IsStopRequested();
    };
    std::mutex pauseLock;
    std::condition_variable pause;
    std::unique_lock<std::mutex> lock(pauseLock);
    bool timedOut = false;
    while (!over()) {
        clock.waitFor(kProgressStepMs, lock, pause, over);
        const uint32_t bytes = GetFirmwareBytesTransferred();
        // The count comes from the stack's shared SDO counter. Any change, not only growth, counts
        // as movement.
        if (bytes != lastBytes) {
            lastBytes = bytes;
            moved = clock.tickMs();
        }
        if (over())
            break;
        // A callback that returns false cancels once. The stall timer restarts, so the worker gets
        // the full limit to act on the abort.
        if (progress && !cancelled && !progress(bytes, total)) {
            Trace("\r\nCCANopenOD::TransferDomain(): 0x%04x:%d abgebrochen", entry->GetNumber(), subindex);
            cancelled = true;
            moved = clock.tickMs();
            AbortFirmwareDownload();
        }
        // A transfer that still moves may take as long as it needs; one
        // that stands still ends at the limit.
        if (clock.tickMs() - moved >= limit) {
            timedOut = entry->WithdrawRequest(direction);
            break;
        }
    }
    // The pause lock is released before the final progress call, so that callback runs unlocked.
    lock.unlock();
    const bool error = timedOut || entry->GetError() != 0;
    // The final report passes the byte count reached on error, or the full size on success. For
    // reads, the entry's byte count stands in for the unknown total.
    if (progress)
        progress(error ? GetFirmwareBytesTransferred()
                       : (total ? total : static_cast<uint32_t>(entry->GetValueByteCount())),
                 total);
    if (timedOut) {
        entry->SetError(1);
        SetLastSdoFailure({CO_ABORT_TIMEOUT, entry->GetNumber(), subindex});
        Trace("\r\nCCANopenOD: 0x%04x:%02x: DOMAIN-Transfer steht seit %u ms", entry->GetNumber(), subindex, limit);
        return CO_ABORT_TIMEOUT;
    }
    // The request is still pending without a timeout, so over() ended the loop because the worker
    // stopped, failed or was asked to stop.
    if (entry->GetTransferState() == direction)
        return CO_ABORT_TIMEOUT; // the worker ended without serving it
    if (!error)
        return 0;
    const uint32_t code = GetLastSdoFailure().abortCode;
    return code ? code : kGeneralError;
}

int CCANopenOD::CANWriteObject(CCANopenEntry* entry, std::string* errorText) {
    if (!entry)
        return -1;
    const uint16_t index = entry->GetNumber();
    // An entry with no element count is treated as a single subindex.
    const int n = entry->GetNumberOfElements() ? entry->GetNumberOfElements() : 1;
    if (GetTraceLevel() >= 5)
        Trace("\r\nCCANopenOD::CANWriteObject(): Object=0x%04x, nrSub=%d", index, n);
    const bool mapping = CCANopenEntry::IsPdoMappingObject(index);
    uint32_t failedCode = 0;
    int failedSub = 0;
    std::optional<uint8_t> sub0;
    bool flashWritten = false;

    // Changes only the first byte of the stored value, rebuilds the display texts from the changed
    // bytes, then sends subindex 0.
    auto writeSub0 = [&](uint8_t value) {
        // Subindex 0 of a mapping object is its first byte.
        std::vector<uint8_t> bytes = entry->GetValueBytes();
        if (!bytes.empty()) {
            bytes[0] = value;
            entry->SetValueBytes(bytes);
            entry->SetValueTexts(entry->BuildValueTexts());
        }
        return WaitUntilParameterTransferred(entry, 0, TRANSFER_WRITE_REQUESTED);
    };

    if (mapping) {
        // The slave takes changes of a mapping only while it is switched off.
        sub0 = static_cast<uint8_t>(entry->GetValue(0));
        failedCode = writeSub0(0);
        if (failedCode) {
            failedSub = 0;
        } else if (GetTraceLevel() >= 5) {
            Trace("\r\nCCANopenOD::CANWriteObject(): 0x%04x:%d erfolgreich geschrieben", index, 0);
        }
    }
    for (int i = 0; i < n && !failedCode; ++i) {
        const auto s = static_cast<uint8_t>(i);
        if (!entry->IsDownloadParameter(s))
            continue;
        if (GetTraceLevel() >= 5) {
            Trace("\r\nCCANopenOD::CANWriteObject(): Object=0x%04x, i=%d", index, i);
            Trace("\r\nCCANopenOD::CANWriteObject(): DOWNLOAD 0x%04x:%02x", index, i);
        }
        // Subindex 0 is handled by writeSub0. Mapping entries that are zero are not sent.
        if (mapping && (i == 0 || entry->GetValue(s) == 0))
            continue;
        const bool domain = entry->GetSubDataType(s) == CO_DT_DOMAIN;
        const uint32_t res = domain ? TransferDomain(entry, s, TRANSFER_WRITE_REQUESTED)
                                    : WaitUntilParameterTransferred(entry, s, TRANSFER_WRITE_REQUESTED);
        // Counts as a flash only for a domain write that succeeded on an entry named exactly
        // "Flash".
        flashWritten = flashWritten || (domain && !res && entry->GetName() == "Flash");
        if (GetTraceLevel() >= 5)
            Trace("\r\nCCANopenOD::CANWriteObject() : 0x%04x:%d, dwRes=0x%08x", index, i, res);
        if (res) {
            failedCode = res;
            failedSub = i;
            break;
        }
        if (GetTraceLevel() >= 5) {
            Trace("\r\nCCANopenOD::CANWriteObject()->0x%04x:%d erfolgreich geschrieben", index, i);
            Trace("\r\nCCANopenOD::CANWriteObject() 3: Object=0x%04x, i=%d", index, i);
        }
    }
    // A saved count of 0 is not written back, since subindex 0 was already set to 0 above.
    if (!failedCode && sub0 && *sub0) {
        Trace("\r\nCCANopenOD::CANWriteObject():bIsMappingParameter && iSub0_Value;  Object=0x%04x", index);
        failedCode = writeSub0(*sub0);
        if (failedCode)
            failedSub = 0;
        else
            Trace("\r\nCCANopenOD::CANWriteObject()-->0x%04x:%d erfolgreich geschrieben", index, 0);
    }
    if (!failedCode && flashWritten) {
        // The drive now runs its new firmware: the tool keeps off the bus
        // until it is restarted. Only a flash that went through says so.
        {
            // Taken around the suspension so that no other thread is walking the entries while
            // cyclic updates stop.
            std::lock_guard<std::recursive_mutex> lock(m_entryLock);
            SuspendCyclicUpdates();
        }
        Trace("\r\nCCANopenOD::CANWriteObject(): Flash 0x%04x geschrieben, zyklische Arbeit angehalten", index);
        message(text("Flash Update complete. Network communication stopped. Please restart tool.",
                     "Flash-Update abgeschlossen. Netzwerkkommunkation gestoppt. Neustart erforderlich."));
    }
    if (!failedCode)
        return 0;
    const std::string msg =
        plat::format("%s 0x%04x:%d : %s", text("Error writing object ", "Fehler beim Schreiben von ").c_str(), index,
                     failedSub, canopen::GetSdoAbortText(failedCode).c_str());
    Trace("\r\n%s", msg.c_str());
    // With an errorText pointer, the message goes to the caller and no box is shown. Without one,
    // an error box is shown.
    if (errorText)
        *errorText = msg;
    else
        message(msg, plat::MB_ICONERROR);
    return -1;
}

int CCANopenOD::CANReadObject(CCANopenEntry* entry) {
    if (!entry)
        return -1;
    const uint16_t index = entry->GetNumber();
    const int n = entry->GetNumberOfElements() ? entry->GetNumberOfElements() : 1;
    if (GetTraceLevel() >= 5) {
        Trace("\r\nCCANopenOD::CANReadObject(): Object=0x%04x, pSDORequestCollection=%p", index,
              static_cast<void*>(nullptr));
        Trace("\r\nCCANopenOD::CANReadObject(): Object=0x%04x, nrSub=%d", index, n);
    }
    for (int i = 0; i < n; ++i) {
        const auto s = static_cast<uint8_t>(i);
        if (entry->IsNotPresent(s))
            continue;
        // The length is computed only for the trace.
        const uint32_t len = entry->IsDomain() ? CO_DOMAIN_BUFFER_SIZE : entry->GetSize(s);
        if (GetTraceLevel() >= 5)
            Trace("\r\nCCANopenOD::CANReadObject(): 0x%04x:%d, dwLen=%u", index, i, len);
        // The return codes are ignored. Success is judged only by the entry's error flag, and the
        // failure record supplies the index and subindex shown.
        if (entry->GetSubDataType(s) == CO_DT_DOMAIN)
            TransferDomain(entry, s, TRANSFER_READ_REQUESTED);
        else
            WaitUntilParameterTransferred(entry, s, TRANSFER_READ_REQUESTED);
        if (GetTraceLevel() >= 5)
            Trace("\r\nCCANopenOD::CANReadObject(): 0x%04x:%d gelesen", index, i);
        if (entry->GetError()) {
            const CANopenSdoFailure f = GetLastSdoFailure();
            message(plat::format("%s 0x%04x:%d : %s", text("Error reading object ", "Fehler beim Lesen von ").c_str(),
                                 f.index, f.subindex, canopen::GetSdoAbortText(f.abortCode).c_str()),
                    plat::MB_ICONERROR);
            return -1;
        }
    }
    // The success message is shown only after every present subindex has been read without error.
    message(text("Object upload successful:  ", "Parameter erfolgreich vom Slave gelesen.  "));
    return 0;
}

int CCANopenOD::StoreParameters(uint8_t subindex) {
    if (GetTraceLevel() > 0)
        Trace("\r\nCCANopenOD::StoreParameters(): Subindex=%d", subindex);
    return storeOrRestore(0x1010, subindex, true);
}

int CCANopenOD::RestoreParameters(uint8_t subindex) {
    if (GetTraceLevel() > 0)
        Trace("\r\nCCANopenOD::RestoreParameters(): Subindex=%d", subindex);
    return storeOrRestore(0x1011, subindex, false);
}

int CCANopenOD::storeOrRestore(uint16_t index, uint8_t subindex, bool store) {
    CCANopenEntry* entry = FindCANopenEntry(index);
    if (!entry) {
        message(plat::format("0x%04x: ", index) +
                    text("Object does not exist in the object dictionary.", "Objekt nicht im Objektverzeichnis."),
                plat::MB_ICONERROR);
        return -1;
    }
    // "save" / "load" as the slave expects them, low byte first.
    const uint32_t signature = store ? 0x65766173u : 0x64616F6Cu;
    const uint8_t bytes[4] = {static_cast<uint8_t>(signature), static_cast<uint8_t>(signature >> 8),
                              static_cast<uint8_t>(signature >> 16), static_cast<uint8_t>(signature >> 24)};
    entry->SetSubindex(subindex);
    entry->SetError(0);
    uint32_t code = 0;
    // The target subindex must be exactly 4 bytes and lie within the entry's value buffer.
    // Otherwise a fixed abort code is reported and nothing is sent.
    if (entry->GetSize(subindex) != 4 || entry->GetOffset(subindex) + 4u > entry->GetValueByteCount()) {
        // No room for the signature: the slave never sees a request.
        code = 0x06090011;
        entry->SetError(1);
    } else {
        entry->SetValue(subindex, bytes, true, true);
        // Waits on the entry's write request and withdraws it at the limit, so a timeout sets the
        // error and the failure record.
        code = waitWhileRequested(entry, TRANSFER_WRITE_REQUESTED);
        // The worker served the request, but it failed: the slave's abort code is used, or the
        // general code if there was none.
        if (!code && entry->GetError()) {
            code = GetLastSdoFailure().abortCode;
            if (!code)
                code = kGeneralError;
        }
    }
    if (!code) {
        message(store ? text("Objects stored in non volatile memory", "Parameter remanent gespeichert")
                      : text("Restore Default parameters successful", "Parameter mit Default-Werten belegt"));
        return 0;
    }
    message(plat::format("%s 0x%04x:%d : %s", text("Error writing object ", "Fehler beim Schreiben von ").c_str(),
                         index, subindex, canopen::GetSdoAbortText(code).c_str()),
            plat::MB_ICONERROR);
    return -1;
}

// ----- PDO mapping -----

void CCANopenOD::GetPDOMapping() {
    // lists[0] collects the slave's receive PDOs and lists[1] its transmit PDOs. Both are stored
    // together at the end.
    std::vector<canopen::PdoMapRecord> lists[2];
    // Pass 0: the slave's receive PDOs (the master's TPDOs); pass 1: its transmit PDOs.
    for (int pass = 0; pass < 2; ++pass) {
        const bool slaveReceive = pass == 0;
        std::vector<canopen::PdoMapRecord>& list = lists[pass];
        std::vector<std::pair<uint32_t, uint16_t>> offsets; // (index << 8 | sub) -> value offset
        uint16_t runningOffset = 0;
        uint16_t position = 0;
        bool full = false;
        // Looks at up to eight PDOs per direction. Once the record list is full, the remaining
        // PDOs of that direction are skipped.
        for (int n = 0; n < 8 && !full; ++n) {
            const uint16_t commIndex = static_cast<uint16_t>((slaveReceive ? 0x1400 : 0x1800) + n);
            const uint16_t mapIndex = static_cast<uint16_t>((slaveReceive ? 0x1600 : 0x1A00) + n);
            CCANopenEntry* comm = FindCANopenEntry(commIndex);
            // Bit 31 of the COB-ID marks the PDO as disabled. That PDO is skipped, and the
            // following ones are still looked at.
            if (comm && (comm->GetValue(1) & 0x80000000u)) {
                Trace(slaveReceive ? "\r\nRPDO mit COB-ID 0x%04x deaktiviert"
                                   : "\r\nTPDO mit COB-ID 0x%04x deaktiviert",
                      comm->GetValue(1) & 0xFFFFu);
                continue;
            }
            CCANopenEntry* map = FindCANopenEntry(mapIndex);
            // A missing mapping object ends the pass, so later PDOs of that direction are not
            // looked at.
            if (!map)
                break;
            // The software master lays PDO n at byte 8 * n of its images.
            position = static_cast<uint16_t>(8 * n);
            // The count comes from the low byte of subindex 0 and is capped at 64.
            const uint32_t count = std::min<uint32_t>(map->GetValue(0) & 0xFF, 64);
            for (uint32_t k = 1; k <= count; ++k) {
                // Each mapping value packs the index in bits 16 to 31, the subindex in bits 8 to
                // 15 and the bit length in bits 0 to 7. For example, 0x60400010 maps 0x6040:0 with
                // 16 bits and advances the position by 2 bytes.
                const uint32_t m = map->GetValue(static_cast<uint8_t>(k));
                const auto objIndex = static_cast<uint16_t>(m >> 16);
                const auto objSub = static_cast<uint8_t>(m >> 8);
                const auto bits = static_cast<uint8_t>(m);
                CCANopenEntry* obj = FindCANopenEntry(objIndex);
                // An unknown mapped object ends this PDO's records, but the pass continues with
                // the next PDO.
                if (!obj)
                    break;
                // The lists have room for this many records; the rest of
                // the mapping is not exchanged rather than written past them.
                if (list.size() >= static_cast<size_t>(canopen::CanopenMaster::kMaxMapRecords)) {
                    Trace("\r\nCCANopenOD::GetPDOMapping(): Liste voll, 0x%04x:%d nicht aufgenommen", objIndex, objSub);
                    full = true;
                    break;
                }
                canopen::PdoMapRecord r;
                r.index = objIndex;
                r.subindex = objSub;
                r.bits = bits;
                r.position = position;
                r.pdo = static_cast<uint8_t>(n);
                // The position advances by whole bytes (bits / 8), so mapped entries shorter than
                // 8 bits add nothing.
                position = static_cast<uint16_t>(position + bits / 8);
                // Without a communication object, the COB-ID, transmission type and inhibit time
                // keep their PdoMapRecord defaults.
                if (comm) {
                    r.cobId = static_cast<uint16_t>(comm->GetValue(1) & 0xFFFFu);
                    r.transmissionType = static_cast<uint8_t>(comm->GetValue(2));
                    r.inhibitTime = slaveReceive ? 0 : static_cast<uint16_t>(comm->GetValue(3));
                }
                const uint32_t key = (static_cast<uint32_t>(objIndex) << 8) | objSub;
                auto it = std::find_if(offsets.begin(), offsets.end(), [key](const auto& p) { return p.first == key; });
                // Only the first mapping of an object and subindex gets a new offset. Later
                // mappings of the same pair reuse it. For example, mapping 0x6041:0 twice with 16
                // bits uses offset 0 both times and advances the running offset once.
                if (it == offsets.end()) {
                    offsets.emplace_back(key, runningOffset);
                    runningOffset = static_cast<uint16_t>(runningOffset + bits / 8);
                }
                list.push_back(r);
                char item[40];
                std::snprintf(item, sizeof item, slaveReceive ? "Sub %u: RPDO%d" : "Sub %u: TPDO%d", k, n);
                obj->AddPdoText(item);
                obj->SetPdoDirection(slaveReceive ? CO_PDO_SLAVE_RECEIVE : CO_PDO_SLAVE_TRANSMIT);
                if (GetTraceLevel() >= 5)
                    Trace(slaveReceive ? "\n\rCCANopenOD::GetPDOMapping(): RPDO: ObjID = 0x%04x"
                                       : "\n\rCCANopenOD::GetPDOMapping(): TPDO: ObjID = 0x%04x",
                          objIndex);
            }
        }
        // Trace the table with the offsets found above.
        const char* head = slaveReceive ? "\n**** RPDO Mapping Table *****\n" : "\n**** TPDO Mapping Table *****\n";
        Trace("%s", head);
        for (size_t i = 0; i < list.size(); ++i) {
            const canopen::PdoMapRecord& r = list[i];
            const uint32_t key = (static_cast<uint32_t>(r.index) << 8) | r.subindex;
            uint16_t valueOffset = 0;
            for (const auto& p : offsets)
                if (p.first == key)
                    valueOffset = p.second;
            Trace(slaveReceive ? "\nIndex %d \nObjID=0x%04x : %d RPDO: %d, valuesOffset=%d, TXType=%d, InhibitTime=%d, "
                                 "COB_ID=%03X, ioOff=%d"
                               : "\nIndex %d \nObjID=0x%04x : %d TPDO %d, valuesOffset=%d, TXType=%d, InhibitTime=%d, "
                                 "COB_ID=%03X, ioOff=%d",
                  static_cast<int>(i), r.index, r.subindex, r.pdo, valueOffset, r.transmissionType, r.inhibitTime,
                  r.cobId, r.position);
        }
    }
    Trace("\n********************************\n");
    // Both lists are replaced together under one lock, so readers never see one updated without
    // the other.
    std::lock_guard<std::mutex> lock(m_dataLock);
    m_tpdoList = std::move(lists[0]);
    m_rpdoList = std::move(lists[1]);
}

// ----- end of the connection -----

void CCANopenOD::shutDown() {
    // Only the first call does the work below. Any later call just makes sure the thread is
    // stopped.
    if (m_shutDownDone.exchange(true)) {
        stopThread();
        return;
    }
    Trace("\r\nCCANopenOD::shutDown()");
    // The stack belongs to the worker while it runs; stop it first.
    const bool reachedRunning = GetState() == STATE_RUNNING;
    const bool hadWorker = HasWorkerThread();
    stopThread();
    if (!hadWorker)
        return;
    canopen::CanopenMaster& stack = canopen::Stack();
    const uint8_t slave = GetSlaveAddress();
    // The drive is released only if the connection reached running and the directory has a control
    // word object.
    if (reachedRunning && FindCANopenEntry(0x6040)) {
        // Disable voltage (the control word AND 0xFF7D), sent here on this
        // thread: the worker is gone. The halt bit goes with it, so that a
        // drive that brakes before it lets go of the motor does so.
        CSDOCollection c(slave);
        if (c.IsUsable()) {
            // Sets bit 8, then masks with 0xFF7D. For example, 0x000F becomes 0x010D.
            const uint32_t controlWord = (GetSTW() | 0x0100u) & 0xFF7Du;
            c.addSDORequest(SDO_DIR_DOWNLOAD, 0x6040, 0, 2, controlWord);
            c.Start();
            plat::Clock& clock = GetClock();
            const uint32_t start = clock.tickMs();
            CObjectDirectory* saved = g_pOD;
            g_pOD = nullptr; // the result goes nowhere: the views are closing
            // Drives the stack by hand for at most 200 ms, because no worker remains to poll it.
            while (c.ProcessRequests() == SDO_COLLECTION_RUNNING && clock.tickMs() - start < 200) {
                stack.PollReceive();
                stack.StackProcessStep();
                stack.TimerStep();
                clock.sleepMs(1);
            }
            // The saved directory pointer is restored whether the request finished or ran out of
            // time.
            g_pOD = saved;
        }
        SetDriveState(DRIVE_STATE_IDLE);
        GetClock().sleepMs(100);
    }
    stack.DisableSyncProducer();
    stack.gNdm_DeactivateGuarding(canopen::CanopenMaster::kGuardSlot);
    // The NMT command is sent only to a valid node address from 1 to 127.
    if (slave >= 1 && slave <= 127)
        stack.SendNmtCommand(128, slave);
    // Flushes the queued frames before the node is removed and the node manager is reset.
    stack.PollReceive(); // hands the queued frames to the port
    stack.gNdm_RemoveNode(canopen::CanopenMaster::kGuardSlot);
    stack.gNdm_Init();
    FreeDll();
}

void CCANopenOD::FreeDll() {
    Trace("\n\rCCANopenOD::FreeDll");
    canopen::CanopenMaster& stack = canopen::Stack();
    // Closes the port before unloading its driver. The bus log is detached from the stack before
    // it is freed.
    stack.ClosePort();
    stack.UnloadPortDriver();
    if (m_busLog) {
        stack.SetBusLog(nullptr);
        m_busLog.reset();
    }
}

void RegisterCANopenDirectory() {
    eds::InstallEdsLoader();
    RegisterCANopenXML();
    // Registers a factory for the software-master interface, together with the class's startup
    // routine.
    ODFactory::Register(
        CO_BUS_INTERFACE_SOFTWARE_MASTER, [] { return new CCANopenOD(); }, &CCANopenOD::StartupRoutine);
}

int CANopenStoreOrRestore(CObjectDirectory* od, bool store) {
    // Returns -1 for any directory that is not a CCANopenOD. Otherwise it always acts on subindex
    // 1.
    auto* co = dynamic_cast<CCANopenOD*>(od);
    if (!co)
        return -1;
    return store ? co->StoreParameters(1) : co->RestoreParameters(1);
}
