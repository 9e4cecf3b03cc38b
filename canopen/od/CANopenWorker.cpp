#include "canopen/od/CANopenWorker.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "canopen/od/StartupSteps.h"
#include "platform/Clock.h"
#include "settings/Settings.h"
#include "trace/Error.h"
#include "trace/Trace.h"

std::atomic<bool> g_bCyclicPdoUpdate{true};

namespace {

using Steps = CANopenStartupSteps;
using settings::english;

} // namespace

CANopenWorker::CANopenWorker(CCANopenOD& od) : m_od(od), m_clock(od.GetClock()) {}

unsigned CANopenWorker::run() {
    attach();
    struct Detach {
        CANopenWorker& worker;
        ~Detach() { worker.detach(); }
    } detach{*this};
    for (;;) {
        if (m_od.CheckStopRequest())
            return 1;
        if (m_od.CheckErrorCANopen())
            return 1;
        beginPass();
        stateAction();
        if (m_od.GetDriveState() != DRIVE_STATE_IDLE)
            m_od.CANopenStateMachine();
        waitForWork();
    }
}

void CANopenWorker::stateAction() {
    switch (m_od.GetState()) {
    case STATE_MASTER_INIT:
        startMaster();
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

std::unique_ptr<CSDOCollection> CANopenWorker::newCollection(uint8_t slave) {
    auto c = std::make_unique<CSDOCollection>(slave);
    if (!c->IsUsable())
        c.reset();
    return c;
}

bool CANopenWorker::isFound(uint8_t node) const {
    return std::find(m_found.begin(), m_found.end(), node) != m_found.end();
}

void CANopenWorker::scanFinished() {
    Steps::EndScanProgress(m_od, m_scanCancelled, m_found.size());
    m_scanCancelled = false;
    if (m_found.empty()) {
        Steps::ReportNoSlaveFound(m_od);
        return;
    }
    m_od.ClearSlaves();
    m_identIndex = 0;
    m_collection.reset();
    m_od.SetStatus(STATE_SCAN_DONE);
}

void CANopenWorker::readIdentities() {
    if (m_identIndex >= m_found.size())
        return;
    const uint8_t node = m_found[m_identIndex];
    if (!m_collection) {
        m_collection = newCollection(node);
        if (m_collection)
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

void CANopenWorker::slaveSelected() {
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
    rememberSlave(slave);
    if (m_od.LoadEDS(edsFileTitle(slave)) < 0) {
        Steps::ReportEdsNotLoaded();
        return;
    }
    Trace("\r\nOD sortieren ...");
    m_od.SortEntriesByNumber();
    Trace("\r\nSortieren beendet.");
    if (!confirmIdentity(slave))
        return;
    m_od.PrepareValues();
    m_od.SetStatus(STATE_SETUP_PARAM_QUERY);
    Trace("\n\rSTATE_SETUP_PARAM_QUERY");
}

void CANopenWorker::setupParamQuery() {
    announceValueReads();
    m_collection = newCollection(m_od.GetSlaveAddress());
    if (!m_collection)
        return;
    addValueReads(*m_collection);
    Steps::StartValueReads(m_od, *m_collection);
}

void CANopenWorker::gettingParamValues() {
    if (!m_collection)
        return;
    const uint8_t st = m_collection->ProcessRequests();
    m_od.Progress().Advance(m_collection->GetCurrentRequest());
    if (st == SDO_COLLECTION_RUNNING)
        return;
    m_od.Progress().End();
    if (st != SDO_COLLECTION_DONE) {
        m_collection.reset();
        Steps::ReportValueReadsFailed();
        return;
    }
    valuesRead();
}

// The process data are exchanged once a period. The SDO path does not wait
// for that step: a request the window side hands over (it wakes the worker)
// and the next request of a collection after an answer are taken up in the
// pass they arrive in.
void CANopenWorker::running() {
    if (m_od.IsSuspended())
        return;
    if (!superviseSlave())
        return;
    const uint32_t now = m_clock.tickMs();
    const bool cyclic = g_bCyclicPdoUpdate.load();
    if (now - m_lastRun >= runningStepMs()) {
        m_lastRun = now;
        if (cyclic && !exchangeProcessData()) {
            m_collection.reset();
            return;
        }
    }
    if (m_collection && m_collection->GetState() != SDO_COLLECTION_RUNNING)
        m_collection.reset();
    if (!m_collection)
        collectRequests(cyclic);
    if (m_collection && m_collection->GetState() == SDO_COLLECTION_RUNNING)
        m_collection->ProcessRequests();
}

void CANopenWorker::collectRequests(bool cyclic) {
    const uint8_t slave = m_od.GetSlaveAddress();
    std::unique_ptr<CSDOCollection> c;
    auto collection = [&]() -> CSDOCollection* {
        if (!c)
            c = newCollection(slave);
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
            // A value the process data carry goes out with them.
            if (pdo == CO_PDO_SLAVE_RECEIVE && cyclic)
                continue;
            // Noted before the bytes are taken: a value stored after
            // this point keeps its write request when this one ends.
            const uint32_t writeSerial = e->GetWriteSerial();
            const std::vector<uint8_t> bytes = e->GetDownloadBytes(sub);
            if (bytes.empty()) {
                unknownSize(*e, sub);
                continue;
            }
            CSDOCollection* col = collection();
            if (!col)
                return;
            if (e->IsDomain())
                traceDomain(SDO_DIR_DOWNLOAD, index, bytes.size());
            col->addSDORequest(bytes.data(), static_cast<uint32_t>(bytes.size()), SDO_DIR_DOWNLOAD, index, sub);
            col->markLastAsEntryWrite(writeSerial);
        } else {
            if (pdo == CO_PDO_SLAVE_TRANSMIT && cyclic)
                continue;
            CSDOCollection* col = collection();
            if (!col)
                return;
            const uint32_t domainBuffer = e->IsDomain() ? domainUploadBuffer() : 0;
            if (e->IsDomain())
                traceDomain(SDO_DIR_UPLOAD, index, 0);
            if (domainBuffer != 0)
                col->addSDORequest(nullptr, domainBuffer, SDO_DIR_UPLOAD, index, sub);
            else
                col->addSDORequest(SDO_DIR_UPLOAD, index, sub, CANopenStartupSteps::kUploadBuffer, 0);
            col->markLastAsEntryRead(readSerial);
        }
    }
    if (c && c->GetRequestCount() > 0) {
        c->Start();
        m_collection = std::move(c);
    }
}

void CANopenWorker::refuseUnknownSize(CCANopenEntry& e, uint8_t sub) {
    char msg[200];
    std::snprintf(msg, sizeof msg,
                  english() ? "Object 0x%04x:%d not written: size of data type 0x%02x unknown"
                            : "Objekt 0x%04x:%d nicht geschrieben: Größe des Datentyps 0x%02x unbekannt",
                  e.GetNumber(), sub, e.GetSubDataType(sub));
    Trace("\r\n%s", msg);
    m_od.SetLastSdoFailure({0x06070010, e.GetNumber(), sub});
    e.SetError(1);
    e.SetErrorText(msg);
    m_od.NotifyEntryStateChanged(&e, sub, ITEM_STATE_ERROR);
    m_od.SetStatus(msg);
    e.SetTransferState(TRANSFER_IDLE);
}
