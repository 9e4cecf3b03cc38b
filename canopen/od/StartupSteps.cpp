#include "canopen/od/StartupSteps.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "canopen/stack/StackReports.h"
#include "platform/Text.h"
#include "settings/Settings.h"
#include "trace/Error.h"
#include "trace/Trace.h"

using settings::english;
using settings::text;

std::string CANopenStartupSteps::Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

uint32_t CANopenStartupSteps::Le32(const CSDORequest& r) {
    return static_cast<uint32_t>(r.data[0]) | (static_cast<uint32_t>(r.data[1]) << 8) |
           (static_cast<uint32_t>(r.data[2]) << 16) | (static_cast<uint32_t>(r.data[3]) << 24);
}

std::string CANopenStartupSteps::AsText(const CSDORequest& r) {
    const size_t n = std::min<size_t>(r.received, r.data.size());
    std::string s(reinterpret_cast<const char*>(r.data.data()), n);
    const size_t nul = s.find('\0');
    if (nul != std::string::npos)
        s.resize(nul);
    return s;
}

void CANopenStartupSteps::ReportNodeLost(CCANopenOD& od, bool& reported) {
    if (!od.IsNodeLost() || reported)
        return;
    // Reported once: the status text stays until something newer.
    reported = true;
    const std::string t = canopen::GuardingErrorText(g_language.load());
    CError::SetError(24, t, false);
    od.SetStatus(t);
    Trace("\r\n%s", t.c_str());
}

bool CANopenStartupSteps::HasRememberedSlave(const settings::Remembered& remembered) {
    return !(remembered.slaveAddress == settings::kNotRemembered || remembered.slaveAddress == 0 ||
             remembered.slaveAddress > 127);
}

void CANopenStartupSteps::SelectRememberedSlave(CCANopenOD& od, const settings::Remembered& remembered,
                                                std::vector<uint8_t>& found) {
    CANopenSlave record;
    record.nodeId = remembered.slaveAddress;
    record.deviceType = remembered.deviceType;
    record.revisionNumber = remembered.revisionNumber;
    record.deviceName = remembered.deviceName;
    od.ClearSlaves();
    od.AddSlave(record);
    found = {record.nodeId};
    od.SetUsesRememberedSlave(true);
    od.SetStatus(STATE_WAITING_FOR_SLAVE_SELECTION);
    od.PostSelectSlave();
}

void CANopenStartupSteps::ShowPolling(CCANopenOD& od, int pass, uint8_t node, size_t found) {
    const std::string status =
        plat::format(english() ? "Bus Scan. Loop %d (of %d). Polling Slave %3d. Active Slaves: %d"
                               : "Bus Scan. Durchlauf %d (von %d). Abfrage Slave %3d. Aktive Slaves: %d",
                     pass, 2, node, static_cast<int>(found));
    if (!od.Progress().Active())
        od.BeginProgress(kScanSteps, true);
    const uint32_t inPass = node < 127 ? node : 127;
    od.Progress().Advance(static_cast<uint32_t>(pass - 1) * 127 + inPass);
    od.SetStatus(status);
    Trace("\n%s", status.c_str());
}

bool CANopenStartupSteps::ScanCancelRequested(CCANopenOD& od) { return od.Progress().CancelRequested(); }

void CANopenStartupSteps::EndScanProgress(CCANopenOD& od, bool cancelled, size_t found) {
    od.Progress().End(cancelled);
    if (!cancelled)
        return;
    const std::string status = plat::format(english() ? "Bus scan cancelled. Slaves found so far: %d"
                                                      : "Bus Scan abgebrochen. Bisher gefundene Slaves: %d",
                                            static_cast<int>(found));
    od.SetStatus(status);
    Trace("\n%s", status.c_str());
}

void CANopenStartupSteps::ReportNoSlaveFound(CCANopenOD& od) {
    const std::string t = text("No slave found.", "Kein Slave gefunden. ");
    CError::SetError(5, t, true);
    od.SetStatus(t);
}

void CANopenStartupSteps::StartIdentityReads(CSDOCollection& c) {
    c.addSDORequest(SDO_DIR_UPLOAD, 0x1000, 0, kUploadBuffer, 0);
    c.addSDORequest(SDO_DIR_UPLOAD, 0x1008, 0, kUploadBuffer, 0);
    for (uint8_t s = 1; s <= 4; ++s)
        c.addSDORequest(SDO_DIR_UPLOAD, 0x1018, s, kUploadBuffer, 0);
    c.retryTimeoutsOfAFoundSlave();
    c.Start();
}

bool CANopenStartupSteps::RecordIdentity(CCANopenOD& od, const CSDOCollection& c, uint8_t state, uint8_t node) {
    const size_t good = state == SDO_COLLECTION_DONE ? 6 : c.GetCurrentRequest();
    if (good == 0) {
        CError::SetError(18, "Mandatory Parameter 0x1000 nicht vorhanden", true);
        return false;
    }
    CANopenSlave record;
    record.nodeId = node;
    record.deviceType = Le32(c.GetRequest(0));
    record.deviceName = good > 1 ? AsText(c.GetRequest(1)) : "-";
    uint32_t* values[4] = {&record.vendorId, &record.productCode, &record.revisionNumber, &record.serialNumber};
    for (size_t k = 2; k < good && k < 6; ++k)
        *values[k - 2] = Le32(c.GetRequest(k));
    od.AddSlave(record);
    return true;
}

void CANopenStartupSteps::IdentitiesRead(CCANopenOD& od, const std::vector<uint8_t>& found) {
    const std::string status =
        plat::format("%d %s", static_cast<int>(found.size()),
                     text("Slaves found. Please select slave.", "Slaves gefunden. Bitte Slave auswählen.").c_str());
    od.SetStatus(status);
    // Waiting before the offer goes out: a host may choose at once.
    od.SetStatus(STATE_WAITING_FOR_SLAVE_SELECTION);
    od.PostSelectSlave();
    Trace("gefundene Slaves: %d", static_cast<int>(found.size()));
    for (uint8_t n : found)
        Trace("\nInfo=%s", od.GetSlaveIdentityText(n).c_str());
}

void CANopenStartupSteps::ReportEdsNotLoaded() {
    // A sheet that could not be read keeps its own text (the user did not
    // cause it); only a cancelled choice is the user's.
    if (!(CError::IsFatal() && CError::GetErrNum() == 4))
        CError::SetError(21, text("Shutdown by user", "Abbruch durch Benutzer"), true);
}

void CANopenStartupSteps::AddValueReads(CCANopenOD& od, CSDOCollection& c, bool probeMappings) {
    std::lock_guard<std::recursive_mutex> lock(od.m_entryLock);
    for (CODEntry* base : od.m_entries) {
        auto* e = dynamic_cast<CCANopenEntry*>(base);
        if (!e)
            continue;
        const uint16_t index = e->GetNumber();
        const uint16_t n = e->GetNumberOfElements();
        auto readable = [e](uint8_t s) {
            const CANopenSubindex info = e->GetSubindexInfo(s);
            return info.accessType != CO_ACCESS_WO && !info.notPresent && info.dataType != CO_DT_DOMAIN;
        };
        if (n == 0) {
            if (readable(0))
                c.addSDORequest(SDO_DIR_UPLOAD, index, 0, kUploadBuffer, 0);
            continue;
        }
        for (uint16_t s = 0; s < n; ++s)
            if (readable(static_cast<uint8_t>(s)))
                c.addSDORequest(SDO_DIR_UPLOAD, index, static_cast<uint8_t>(s), kUploadBuffer, 0);
        if (probeMappings && CCANopenEntry::IsPdoMappingObject(index))
            for (uint16_t s = n; s <= 64; ++s) {
                c.addSDORequest(SDO_DIR_UPLOAD, index, static_cast<uint8_t>(s), kUploadBuffer, 0);
                c.markLastAsMappingProbe();
            }
    }
}

void CANopenStartupSteps::AddKplxRequests(CSDOCollection& c) {
    c.addSDORequest(SDO_DIR_DOWNLOAD, 0x607F, 0, 4, 20000);
    c.addSDORequest(SDO_DIR_DOWNLOAD, 0x6065, 0, 4, 100000);
    c.addSDORequest(SDO_DIR_DOWNLOAD, 0x1A01, 1, 4, 0x60410010);
    c.addSDORequest(SDO_DIR_DOWNLOAD, 0x1A01, 2, 4, 0x60640020);
    c.addSDORequest(SDO_DIR_DOWNLOAD, 0x1A01, 0, 1, 2);
    c.addSDORequest(SDO_DIR_DOWNLOAD, 0x1601, 1, 4, 0x60400010);
    c.addSDORequest(SDO_DIR_DOWNLOAD, 0x1601, 2, 4, 0x607A0020);
    c.addSDORequest(SDO_DIR_DOWNLOAD, 0x1601, 0, 1, 2);
    c.addSDORequest(SDO_DIR_DOWNLOAD, 0x1801, 2, 1, 1);
    for (uint16_t index : {0x1601, 0x1A01, 0x1801})
        for (uint8_t s = 0; s <= 2; ++s)
            c.addSDORequest(SDO_DIR_UPLOAD, index, s, kUploadBuffer, 0);
    c.addSDORequest(SDO_DIR_UPLOAD, 0x607F, 0, kUploadBuffer, 0);
    c.addSDORequest(SDO_DIR_UPLOAD, 0x6065, 0, kUploadBuffer, 0);
}

void CANopenStartupSteps::StartValueReads(CCANopenOD& od, CSDOCollection& c) {
    if (plat::equalsNoCase(od.GetSlaveDeviceName(), "KPLX"))
        AddKplxRequests(c);
    od.ClearMissingObjects();
    c.Start();
    // Not cancellable: a directory read in part would show stale values as
    // if they were the drive's.
    od.BeginProgress(static_cast<uint32_t>(c.GetRequestCount()), false);
    od.SetStatus(text("Reading Parameter values...", "Lesen Parameterwerte ..."));
    od.SetStatus(STATE_GETTING_PARAM_VALUES);
    Trace("\n\rSTATE_GETTING_PARAM_VALUES");
}

void CANopenStartupSteps::ReportValueReadsFailed() {
    // A value that could not be read ends the start-up with its cause
    // rather than leaving the directory half read for ever.
    const std::string cause = CError::GetErrText();
    CError::SetError(
        CError::GetErrNum() ? CError::GetErrNum() : 14,
        cause.empty() ? text("Reading parameter values failed.", "Lesen der Parameterwerte fehlgeschlagen.") : cause,
        true);
}

void CANopenStartupSteps::ClearTransferStates(CCANopenOD& od) {
    std::lock_guard<std::recursive_mutex> lock(od.m_entryLock);
    for (CODEntry* e : od.m_entries)
        e->SetTransferState(TRANSFER_IDLE);
}

void CANopenStartupSteps::EnterRunning(CCANopenOD& od) {
    od.SetStatus(text("Object directory complete. Normal operation.", "Objektverzeichnis gelesen. Normalbetrieb"));
    od.SetStatus(STATE_RUNNING);
    Trace("\r\nSTATE_RUNNING");
}
