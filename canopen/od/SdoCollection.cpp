#include "canopen/od/SdoCollection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "canopen/od/CANopenEntry.h"
#include "canopen/od/CANopenOD.h"
#include "canopen/stack/Stack.h"
#include "settings/Language.h"
#include "objectdirectory/ObjectDirectory.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace {

std::atomic<uint8_t> g_lastSlave{255};
std::atomic<bool> g_blockTransfer{true};
std::array<std::atomic<bool>, 128> g_refusesBlock{};

std::mutex& synchronousLock() {
    static std::mutex lock;
    return lock;
}

CSDOCollection::SynchronousTransfer& synchronousTransfer() {
    static CSDOCollection::SynchronousTransfer transfer;
    return transfer;
}

using settings::english;

using settings::text;

const char* directionName(uint8_t direction) { return direction == SDO_DIR_DOWNLOAD ? "DOWNLOAD" : "UPLOAD"; }
const char* ccdName(uint8_t direction) { return direction == SDO_DIR_UPLOAD ? "CCD_UPLOAD" : "CCD_DOWNLOAD"; }

std::string bytesText(const uint8_t* data, size_t n) {
    std::string out;
    char b[8];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, " 0x%02x", data[i]);
        out += b;
    }
    return out;
}

bool tolerated(uint16_t index, uint32_t abortCode) {
    if (index == 0x1004)
        return true;
    if (CCANopenEntry::IsPdoMappingObject(index) && abortCode == 0x06090011)
        return true;
    return index >= 0x2000 && index <= 0x5FFF && abortCode == 0x06020000;
}

bool softwareMaster() { return CObjectDirectory::GetBusInterface() == CO_BUS_INTERFACE_SOFTWARE_MASTER; }

} // namespace

uint16_t CSDOCollection::LongerTimeout(const char* text) {
    if (!text || !*text)
        return 0;
    char* end = nullptr;
    const unsigned long ms = std::strtoul(text, &end, 10);
    return *end == '\0' && ms <= 60000 ? static_cast<uint16_t>(ms) : 0;
}

namespace {
// Every request takes its time-out: the environment is read once.
std::atomic<uint16_t>& longerTimeout() {
    static std::atomic<uint16_t> ms{CSDOCollection::LongerTimeout(std::getenv("TAMSEL_SDO_TIMEOUT_MS"))};
    return ms;
}
} // namespace

void CSDOCollection::SetLongerTimeout(uint16_t ms) { longerTimeout().store(ms <= 60000 ? ms : 0); }
uint16_t CSDOCollection::LongerTimeout() { return longerTimeout().load(); }

uint16_t CSDOCollection::TimeoutFor(uint16_t index) {
    const uint16_t own = (index == 0x1010 || index == 0x1011) ? 1000 : 50;
    return std::max(own, LongerTimeout());
}

uint8_t CSDOCollection::GetLastSlave() { return g_lastSlave.load(); }
void CSDOCollection::ResetLastSlave() { g_lastSlave.store(255); }

void CSDOCollection::SetBlockTransfer(bool on) { g_blockTransfer.store(on); }
bool CSDOCollection::BlockTransfer() { return g_blockTransfer.load(); }
bool CSDOCollection::RefusesBlock(uint8_t slave) { return slave < 128 && g_refusesBlock[slave].load(); }
void CSDOCollection::ForgetBlockRefusals() {
    for (auto& refuses : g_refusesBlock)
        refuses.store(false);
}

void CSDOCollection::SetSynchronousTransfer(SynchronousTransfer transfer) {
    std::lock_guard<std::mutex> lock(synchronousLock());
    synchronousTransfer() = std::move(transfer);
}

CSDOCollection::CSDOCollection(uint8_t slave) : m_slave(slave) {
    // The stack forgets its client set-up when it starts again (a new
    // node id of the master); then the same slave needs it once more.
    bool needsSetUp = slave != g_lastSlave.load();
    if (softwareMaster()) {
        const canopen::SdoClient& client = canopen::Stack().sdoClient();
        needsSetUp = needsSetUp || client.state() == canopen::SdoClient::Disabled || client.node() != slave;
    }
    if (needsSetUp) {
        g_lastSlave.store(slave);
        if (GetTraceLevel() >= 1)
            Trace("\r\nCSDOCollection::CSDOCollection(): bSlaveAddress=%d,sLastSlaveId=%d", slave, slave);
        if (softwareMaster()) {
            canopen::gSdoC_Init();
            if (!canopen::gSdoC_Enable(slave)) {
                char msg[160];
                std::snprintf(
                    msg, sizeof msg, "%s %d",
                    text("SDO Client enable failed. Slave = ", "Fehler bei SDO Client enable. Slave = ").c_str(),
                    slave);
                CError::SetError(13, msg, true);
                m_usable = false;
                // The next try must set the client up again.
                g_lastSlave.store(255);
                return;
            }
            Trace("\r\ngSdoC_Enable(%d) OK", slave);
        }
    }
    if (GetTraceLevel() >= 5)
        Trace("\n\r******************CSDOCollection::CSDOCollection(): neuer SDO Sammelauftrag für Slave %d", slave);
}

CSDOCollection::~CSDOCollection() {
    if (GetTraceLevel() >= 5)
        Trace("\n\r*******************CSDOCollection::~CSDOCollection(): %d Requests ",
              static_cast<int>(m_requests.size()));
}

void CSDOCollection::addSDORequest(uint8_t direction, uint16_t index, uint8_t subindex, uint32_t length,
                                   uint32_t value) {
    auto r = std::make_unique<CSDORequest>();
    r->direction = direction;
    r->index = index;
    r->subindex = subindex;
    r->length = length;
    r->timeoutMs = TimeoutFor(index);
    r->data.assign(std::max<uint32_t>(4, length), 0);
    for (int i = 0; i < 4; ++i)
        r->data[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    if (GetTraceLevel() >= 4) {
        const std::string dump = HexDump("\nSDO data", r->data.data(), std::min<size_t>(length, 8));
        Trace("\r\nCSDOCollection::addSDORequest() %s: objID = 0x%04x : %d , dwLen = %u, %s", directionName(direction),
              index, subindex, length, dump.c_str());
        if (direction == SDO_DIR_DOWNLOAD && index == 0x607D && subindex == 0)
            Trace("Schreiben auf 0x607d:0!!");
    }
    m_requests.push_back(std::move(r));
}

void CSDOCollection::addSDORequest(const uint8_t* data, uint32_t length, uint8_t direction, uint16_t index,
                                   uint8_t subindex) {
    if (GetTraceLevel() >= 2) {
        std::string msg;
        char head[160];
        std::snprintf(head, sizeof head, "\n\rCSDOCollection::addSDORequest() %s: objID = 0x%04x : %d , dwLen = %u",
                      directionName(direction), index, subindex, length);
        msg = head;
        msg += "\r\nData= ";
        if (data)
            msg += bytesText(data, std::min<size_t>(length, 8));
        Trace("%s", msg.c_str());
        if (direction == SDO_DIR_DOWNLOAD && index == 0x607D && subindex == 0)
            Trace("Schreiben auf 0x607d:0!!");
    }
    auto r = std::make_unique<CSDORequest>();
    r->direction = direction;
    r->index = index;
    r->subindex = subindex;
    r->length = length;
    r->timeoutMs = TimeoutFor(index);
    r->data.assign(std::max<uint32_t>(4, length), 0);
    if (data && length)
        std::memcpy(r->data.data(), data, length);
    if (GetTraceLevel() >= 2) {
        const std::string dump = HexDump("\nSDO data", r->data.data(), std::min<size_t>(length, 8));
        Trace("\n\rCSDOCollection::addSDORequest(): objID = 0x%04x : %d , dwLen = %u, %s", index, subindex, length,
              dump.c_str());
        if (direction == SDO_DIR_DOWNLOAD && index == 0x607D && subindex == 0)
            Trace("Schreiben auf 0x607d:0!!");
    }
    m_requests.push_back(std::move(r));
}

void CSDOCollection::Start() {
    if (m_state != SDO_COLLECTION_COLLECTING)
        Trace("\r\nFehler: CSDOCollection::Start() im Zustand %d", m_state);
    m_state = SDO_COLLECTION_RUNNING;
    m_completion = 0;
    if (GetTraceLevel() >= 5)
        Trace("\n**********CSDOCollection::Start(): %d SDOs", static_cast<int>(m_requests.size()));
}

uint8_t CSDOCollection::ProcessRequests() {
    if (m_state != SDO_COLLECTION_RUNNING)
        return m_state;
    if (m_requests.empty()) {
        // Nothing to do is done, not a request that never ends.
        m_state = SDO_COLLECTION_DONE;
        return m_state;
    }
    for (;;) {
        if (m_completion == 1 && softwareMaster()) {
            const canopen::SdoClient& client = canopen::Stack().sdoClient();
            if (client.completion() == canopen::SdoClient::Succeeded)
                m_completion = 2;
            else if (client.completion() == canopen::SdoClient::Failed)
                m_completion = 3;
        }
        switch (m_completion) {
        case 0:
            return startCurrent();
        case 2:
            m_retries = 0;
            noteOutcome(false);
            succeedCurrent();
            ++m_current;
            if (m_current >= m_requests.size())
                return finishIfLast(4);
            m_completion = 0;
            continue; // the next request starts at once
        case 3:
            if (fallBackFromBlock()) {
                m_completion = 0;
                return startCurrent();
            }
            noteOutcome(timedOut());
            if (retryAfterTimeout()) {
                m_completion = 0;
                return startCurrent();
            }
            m_retries = 0;
            if (!failCurrent()) {
                m_state = SDO_COLLECTION_FAILED;
                return m_state;
            }
            m_state = SDO_COLLECTION_RUNNING;
            m_completion = 0;
            skipNeedlessProbes(m_requests[m_current]->resultCode);
            ++m_current;
            if (m_current >= m_requests.size())
                return finishIfLast(5);
            return SDO_COLLECTION_RUNNING; // the next request starts at the next call
        default:
            return SDO_COLLECTION_RUNNING;
        }
    }
}

bool CSDOCollection::timedOut() const {
    // Over a master card a time-out is the card's error (code 0).
    return softwareMaster() ? canopen::gSdoC_GetAbortCode() == 0x05040000 : m_requests[m_current]->resultCode == 0;
}

void CSDOCollection::noteOutcome(bool timedOut) const {
    // What the running slave answers tells whether it is still there.
    auto* od = dynamic_cast<CCANopenOD*>(g_pOD);
    if (od && od->GetState() == STATE_RUNNING && m_slave == od->GetSlaveAddress())
        od->NoteSdoOutcome(timedOut);
}

bool CSDOCollection::retryAfterTimeout() {
    if (!timedOut() || m_retries >= kTimeoutRetries)
        return false;
    // Only a read may be asked again. A write that timed out may have been
    // carried out all the same (a "save" to 0x1010, a DOMAIN), and a late
    // answer to it would be taken for the answer to its repetition.
    if (m_requests[m_current]->direction != SDO_DIR_UPLOAD)
        return false;
    CObjectDirectory* od = g_pOD;
    if (!m_retryFoundSlave && (!od || od->GetEntryCount() == 0))
        return false;
    ++m_retries;
    const CSDORequest& r = *m_requests[m_current];
    Trace("\r\nCSDOCollection: 0x%04x:%d keine Antwort, Wiederholung %d", r.index, r.subindex, m_retries);
    return true;
}

bool CSDOCollection::wantsBlock(const CSDORequest& r) const {
    if (!BlockTransfer() || RefusesBlock(m_slave))
        return false;
    CObjectDirectory* od = g_pOD;
    if (!od || od->GetEntryCount() == 0)
        return false;
    auto* e = dynamic_cast<CCANopenEntry*>(od->FindEntry(r.index));
    if (!e)
        return false;
    if (e->GetSubDataType(r.subindex) == CO_DT_DOMAIN)
        return true;
    return r.direction == SDO_DIR_UPLOAD && e->GetSize(r.subindex) > kBlockUploadAbove;
}

bool CSDOCollection::fallBackFromBlock() {
    if (!m_block || !softwareMaster() || !canopen::Stack().sdoClient().blockRefused())
        return false;
    if (m_slave < 128)
        g_refusesBlock[m_slave].store(true);
    const CSDORequest& r = *m_requests[m_current];
    Trace("\r\nCSDOCollection: Slave %d kennt keinen Block-Transfer, 0x%04x:%d segmentiert", m_slave, r.index,
          r.subindex);
    return true;
}

uint8_t CSDOCollection::finishIfLast(int traceLevel) {
    m_state = SDO_COLLECTION_DONE;
    if (GetTraceLevel() >= traceLevel)
        Trace("\r\nSDO-Sammelauftrag (%d SDO Requests) erfolgreich abgearbeitet", static_cast<int>(m_requests.size()));
    return m_state;
}

uint8_t CSDOCollection::startCurrent() {
    CSDORequest& r = *m_requests[m_current];
    if (!softwareMaster()) {
        SynchronousTransfer transfer;
        {
            std::lock_guard<std::mutex> lock(synchronousLock());
            transfer = synchronousTransfer();
        }
        if (!transfer)
            return m_state;
        r.received = 0;
        const uint32_t result = transfer(m_slave, r);
        // A card error has no abort code of the slave: it counts as 0.
        r.resultCode = result == SDO_CARD_ERROR ? 0 : result;
        m_completion = result == 0 ? 2 : 3;
        return m_state;
    }
    // The request's own time-out (TimeoutFor), never the client's default.
    canopen::Stack().SetSdoTimeout(r.timeoutMs);
    const int total = static_cast<int>(m_requests.size());
    auto fail = [&](int number, const char* en, const char* de, bool fatal) {
        char msg[200];
        std::snprintf(msg, sizeof msg, "%s %d/%d\n\r", text(en, de).c_str(), m_current, total);
        CError::SetError(number, msg, fatal);
        m_state = SDO_COLLECTION_FAILED;
        return m_state;
    };
    // An upload takes the value whatever its length, up to the DOMAIN
    // buffer; beyond it the value is cut, never refused: a text longer
    // than the model's room is no reason to end the run.
    uint32_t length = r.length;
    if (r.direction == SDO_DIR_UPLOAD) {
        length = std::max(length, CO_DOMAIN_BUFFER_SIZE);
        canopen::Stack().SetSdoCutsLongUploads(true);
    }
    if (!canopen::SDO_Prepare_Transfer(r.index, r.subindex, length))
        return fail(6, "SDO_Prepare_Transfer failed. Request: ", "Fehler bei SDO_Prepare_Transfer. Auftrag: ", true);
    m_block = wantsBlock(r);
    if (r.direction == SDO_DIR_DOWNLOAD) {
        const bool sent =
            m_block ? canopen::gSdoC_DownloadBlock(r.data.data()) : canopen::gSdoC_Download(r.data.data());
        if (!sent)
            return fail(7, "gSdoC_Download() failed. Request : ", "Fehler bei gSdoC_Download(). Auftrag: ", false);
        if (GetTraceLevel() >= 5)
            Trace("\r\ngSdoC_Download()==TRUE, count=%d", m_current);
    } else {
        const bool sent = m_block ? canopen::gSdoC_UploadBlock() : canopen::gSdoC_Upload();
        if (!sent)
            return fail(8, "gSdoC_Upload() failed. Request: ", "Fehler bei gSdoC_Upload(). Auftrag: ", false);
        if (GetTraceLevel() >= 5)
            Trace("\r\ngSdoC_Upload()==TRUE, count=%d", m_current);
    }
    m_completion = 1;
    return m_state;
}

void CSDOCollection::markLastAsEntryWrite(uint32_t writeSerial) {
    if (m_requests.empty())
        return;
    m_requests.back()->endsEntryWrite = true;
    m_requests.back()->writeSerial = writeSerial;
}

void CSDOCollection::markLastAsMappingProbe() {
    if (!m_requests.empty())
        m_requests.back()->mappingProbe = true;
}

void CSDOCollection::skipNeedlessProbes(uint32_t abortCode) {
    const CSDORequest& r = *m_requests[m_current];
    if (!r.mappingProbe || abortCode != 0x06090011)
        return;
    // The number of mapped objects, as subindex 0 of the same object
    // answered earlier in this collection.
    int count = -1;
    for (size_t k = 0; k < m_current; ++k) {
        const CSDORequest& q = *m_requests[k];
        if (q.index == r.index && q.subindex == 0 && q.direction == SDO_DIR_UPLOAD && q.succeeded)
            count = q.data[0];
    }
    if (count < 0 || r.subindex <= count)
        return;
    size_t next = m_current + 1;
    while (next < m_requests.size() && m_requests[next]->mappingProbe && m_requests[next]->index == r.index)
        ++next;
    if (next == m_current + 1u)
        return;
    Trace("\r\nCSDOCollection: 0x%04x hat %d Eintraege, Subindex %d bis %d nicht abgefragt", r.index, count,
          m_requests[m_current + 1]->subindex, m_requests[next - 1]->subindex);
    m_current = static_cast<uint16_t>(next - 1);
}

void CSDOCollection::markLastAsEntryRead(uint32_t writeSerial) {
    if (m_requests.empty())
        return;
    m_requests.back()->answersEntryRead = true;
    m_requests.back()->writeSerial = writeSerial;
}

// A value the window side stored while this write was on its way keeps its
// write request, so that the worker sends it next; the end of a read never
// clears a write requested meanwhile.
void CSDOCollection::endTransfer(CODEntry& e, const CSDORequest& r) {
    if (r.direction == SDO_DIR_DOWNLOAD && r.endsEntryWrite)
        e.CompleteWrite(r.writeSerial);
    else if (r.direction == SDO_DIR_UPLOAD)
        e.WithdrawRequest(TRANSFER_READ_REQUESTED);
    else
        e.SetTransferState(TRANSFER_IDLE);
}

void CSDOCollection::succeedCurrent() {
    CSDORequest& r = *m_requests[m_current];
    r.succeeded = true;
    if (r.direction == SDO_DIR_UPLOAD && softwareMaster()) {
        const canopen::SdoClient& client = canopen::Stack().sdoClient();
        const std::vector<uint8_t>& got = client.data();
        const size_t n = std::min<size_t>(got.size(), client.transferredSize());
        if (n > r.data.size())
            r.data.resize(n);
        std::fill(r.data.begin(), r.data.end(), uint8_t{0});
        std::copy_n(got.begin(), n, r.data.begin());
        r.received = static_cast<uint32_t>(n);
        if (client.cut())
            Trace("\r\nUpload 0x%04x : %d: Wert mit %u Bytes auf %u Bytes gekuerzt", r.index, r.subindex,
                  static_cast<unsigned>(client.byteCount()), static_cast<unsigned>(n));
    }
    CObjectDirectory* od = g_pOD;
    if (od && od->GetEntryCount() > 0) {
        if (auto* e = dynamic_cast<CCANopenEntry*>(od->FindEntry(r.index))) {
            if (r.direction == SDO_DIR_UPLOAD) {
                auto store = [e, &r] {
                    const uint16_t described = e->GetNumberOfElements();
                    if (r.subindex == described && e->GetObjectType() == CO_OBJECT_ARRAY) {
                        e->ExtendArray(r.subindex, r.data.data(), r.received);
                    } else if (e->GetSubDataType(r.subindex) == CO_DT_DOMAIN) {
                        e->StoreUploadedValue(r.subindex, r.data.data(), r.received);
                        if (GetTraceLevel() >= 2)
                            Trace("\r\nUpload DOMAIN Object 0x%04x : %d: Upload Size = %d", r.index, r.subindex,
                                  static_cast<int>(e->GetValueByteCount()));
                    } else {
                        // Stored without a write request: a reader waiting for
                        // the read to finish must never see a write pending.
                        e->StoreUploadedValue(r.subindex, r.data.data(), r.received);
                    }
                };
                // A value the window side set after the read was taken is
                // newer than the slave's answer: the answer is dropped and
                // the write stays pending.
                bool stored = true;
                if (r.answersEntryRead)
                    stored = e->StoreReadResult(r.writeSerial, store);
                else
                    store();
                if (stored) {
                    e->SetError(0);
                    e->WithdrawRequest(TRANSFER_READ_REQUESTED);
                    od->NotifyEntryStateChanged(e, r.subindex, ITEM_STATE_READ_DONE);
                } else if (GetTraceLevel() >= 2) {
                    Trace("\r\nUpload 0x%04x : %d: neuerer Wert wartet auf das Schreiben, Ergebnis verworfen", r.index,
                          r.subindex);
                }
            } else {
                e->SetError(0);
                endTransfer(*e, r);
                od->NotifyEntryStateChanged(e, r.subindex, ITEM_STATE_UPDATED);
            }
        }
    }
    if (GetTraceLevel() >= 2) {
        char head[160];
        std::snprintf(head, sizeof head, "\r\nSDO Request Nr %d erfolgreich: ObjID=0x%04x : %d CCD=%s data=", m_current,
                      r.index, r.subindex, ccdName(r.direction));
        const size_t shown = std::min<size_t>(std::min<size_t>(r.length, r.data.size()), 64);
        Trace("%s%s", head, bytesText(r.data.data(), shown).c_str());
    }
}

bool CSDOCollection::failCurrent() {
    CSDORequest& r = *m_requests[m_current];
    const uint32_t abortCode = softwareMaster() ? canopen::gSdoC_GetAbortCode() : r.resultCode;
    r.resultCode = abortCode;
    CObjectDirectory* od = g_pOD;
    auto* cod = dynamic_cast<CCANopenOD*>(od);
    if (cod)
        cod->SetLastSdoFailure({abortCode, r.index, r.subindex});

    char msg[400];
    std::snprintf(msg, sizeof msg, "%s %d. ObjID=0x%04x Sub=%d CCD=%s \r\nErrorCode 0x%08lx (%s) ",
                  text("SDO processing error. SDO No.:", "Fehler bei SDO-Bearbeitung. SDO-Nr.:").c_str(), m_current,
                  r.index, r.subindex, ccdName(r.direction), static_cast<unsigned long>(abortCode),
                  canopen::GetSdoAbortText(abortCode).c_str());
    CError::SetError(14, msg, false);
    if (od && od->GetEntryCount() > 0) {
        CODEntry* e = od->FindEntry(r.index);
        if (e) {
            // The error byte first: a reader told of the error, or waiting
            // for the state to drop, finds it set.
            e->SetError(1);
            e->SetErrorText(msg);
            od->NotifyEntryStateChanged(e, r.subindex, ITEM_STATE_ERROR);
        }
        // So is the status: the waiter let go next reads why.
        od->SetStatus(msg);
        if (e)
            endTransfer(*e, r);
    }
    if (!tolerated(r.index, abortCode))
        return false;
    Trace("\r\nSDO-Fehler: m_slaveDeviceName = %s, Object = 0x%04x", cod ? cod->GetSlaveDeviceName().c_str() : "",
          r.index);
    if (abortCode == 0x06020000 && cod && r.index >= 0x2000 && r.index <= 0x5FFF)
        cod->AddMissingObject(r.index);
    return true;
}
