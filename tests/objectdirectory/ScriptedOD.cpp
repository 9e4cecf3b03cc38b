#include "objectdirectory/ScriptedOD.h"

#include <algorithm>
#include <cstdio>
#include <istream>
#include <ostream>

#include "trace/Error.h"

namespace testod {

namespace {

std::string num(double value) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

} // namespace

// ----- entry -----

CScriptedEntry::CScriptedEntry(uint16_t number, const std::string& name, std::vector<ElementSpec> elements,
                               uint16_t dataType, std::vector<uint32_t> values)
    : m_elements(std::move(elements)) {
    SetNumber(number);
    SetName(name);
    SetDataType(dataType);
    SetNumberOfElements(m_elements.size() > 1 ? static_cast<uint16_t>(m_elements.size()) : 0);
    for (size_t i = 0; i < m_elements.size(); ++i) {
        const uint32_t v = i < values.size() ? values[i] : 0;
        std::vector<uint8_t> bytes(std::max<size_t>(m_elements[i].size, 4), 0);
        for (size_t k = 0; k < 4; ++k)
            bytes[k] = static_cast<uint8_t>(v >> (8 * k));
        SetValue(static_cast<uint8_t>(i), bytes.data(), false, true);
    }
}

void CScriptedEntry::Serialize(std::iostream& ar, bool storing) {
    if (storing)
        WriteValueToFile(ar);
    else
        ReadValueFromFile(ar);
}

uint32_t CScriptedEntry::GetSize(uint8_t subindex) const {
    return subindex < m_elements.size() ? m_elements[subindex].size : 0;
}

bool CScriptedEntry::IsSigned(uint8_t subindex) const {
    return subindex < m_elements.size() && m_elements[subindex].isSigned;
}

uint32_t CScriptedEntry::GetOffset(uint8_t subindex) const {
    uint16_t offset = 0;
    for (size_t i = 0; i < subindex && i < m_elements.size(); ++i)
        offset = static_cast<uint16_t>(offset + m_elements[i].size);
    return offset;
}

std::string CScriptedEntry::GetSubindexName(uint8_t subindex) const {
    return subindex < subindexNames.size() ? subindexNames[subindex] : std::string();
}

void CScriptedEntry::FillDescriptionHeaders() {
    SetDescriptionHeaders(
        {"Number", "Name", "Subindex", "Access", "Unit", "Default", "Type", "Elements", "Minimum", "Maximum"});
}

bool CScriptedEntry::IsDownloadParameter(uint8_t subindex) const { return subindex < m_elements.size(); }

// ----- directory -----

CScriptedOD::CScriptedOD(Script script) : m_script(std::move(script)) {}

CScriptedOD::~CScriptedOD() {
    // The routine uses this object: it must end before the members go.
    stopThread();
    if (m_script.onDestroyed)
        m_script.onDestroyed(Calls());
}

void CScriptedOD::Register(uint8_t busInterface, Script script) {
    ODFactory::Register(
        busInterface, [script] { return new CScriptedOD(script); }, &CScriptedOD::WorkerRoutine);
}

unsigned CScriptedOD::WorkerRoutine(void* argument) { return static_cast<CScriptedOD*>(argument)->run(); }

unsigned CScriptedOD::run() {
    for (;;) {
        if (CheckStopRequest())
            return 1;
        const bool end = m_script.family == OD_TYPE_PROFIDRIVE ? CheckErrorPROFIdrive() : CheckErrorCANopen();
        if (end)
            return 1;
        {
            std::lock_guard<std::mutex> lock(m_logLock);
            ++m_passes;
        }
        switch (GetState()) {
        case STATE_MASTER_INIT:
            SetStatus(STATE_BUS_SCAN);
            SetStatus(std::string("BUS SCAN ..."));
            break;
        case STATE_BUS_SCAN:
            if (m_script.fatalAtScan) {
                CError::SetError(5, "Kein Slave gefunden. ", true);
                break;
            }
            SetStatus(STATE_WAITING_FOR_SLAVE_SELECTION);
            PostSelectSlave();
            break;
        case STATE_SLAVE_SELECTED:
            SetStatus(STATE_GETTING_PARAM_VALUES);
            break;
        case STATE_GETTING_PARAM_VALUES:
            addScriptEntries();
            SetStatus(STATE_RUNNING);
            SetStatus(std::string("RUNNING"));
            break;
        case STATE_RUNNING:
            serveTransfers();
            if (m_script.onRunningPass)
                m_script.onRunningPass(*this);
            WaitForWork(m_script.idleMs);
            break;
        default:
            WaitForWork(m_script.idleMs);
            break;
        }
    }
}

void CScriptedOD::addScriptEntries() {
    for (const ScriptedEntrySpec& layout : m_script.entries) {
        auto* entry = new CScriptedEntry(layout.number, layout.name, layout.elements, layout.dataType, layout.values);
        entry->SetCyclic(layout.cyclic);
        AddEntry(entry);
    }
}

void CScriptedOD::serveTransfers() {
    for (int pos = 0; pos < GetEntryCount(); ++pos) {
        CODEntry* entry = GetEntry(pos);
        if (!entry)
            continue;
        const uint8_t state = entry->GetTransferState();
        if (state == TRANSFER_IDLE)
            continue;
        const uint8_t subindex = entry->GetSubindex();
        if (state == TRANSFER_WRITE_REQUESTED) {
            // Bytes are read only after the state is seen, as a bus family does.
            const uint32_t value = entry->GetValue(subindex);
            {
                std::lock_guard<std::mutex> lock(m_logLock);
                m_writes.push_back(ServedWrite{entry->GetNumber(), subindex, value});
            }
            entry->SetTransferState(TRANSFER_IDLE);
            NotifyItemStateChanged(static_cast<uint16_t>(pos), subindex, ITEM_STATE_UPDATED);
        } else {
            {
                std::lock_guard<std::mutex> lock(m_logLock);
                ++m_reads;
            }
            entry->SetTransferState(TRANSFER_IDLE);
            NotifyItemStateChanged(static_cast<uint16_t>(pos), subindex, ITEM_STATE_READ_DONE);
        }
    }
}

std::vector<std::string> CScriptedOD::Calls() const {
    std::lock_guard<std::mutex> lock(m_logLock);
    return m_calls;
}

bool CScriptedOD::WasCalled(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(m_logLock);
    for (const std::string& call : m_calls)
        if (call.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

void CScriptedOD::SetResult(const std::string& operation, double value) {
    std::lock_guard<std::mutex> lock(m_logLock);
    m_results[operation] = value;
}

void CScriptedOD::SetTextResult(const std::string& operation, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_logLock);
    m_textResults[operation] = text;
}

std::vector<CScriptedOD::ServedWrite> CScriptedOD::ServedWrites() const {
    std::lock_guard<std::mutex> lock(m_logLock);
    return m_writes;
}

int CScriptedOD::ServedReads() const {
    std::lock_guard<std::mutex> lock(m_logLock);
    return m_reads;
}

int CScriptedOD::Passes() const {
    std::lock_guard<std::mutex> lock(m_logLock);
    return m_passes;
}

void CScriptedOD::log(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_logLock);
    m_calls.push_back(call);
}

double CScriptedOD::result(const char* operation) const {
    std::lock_guard<std::mutex> lock(m_logLock);
    auto it = m_results.find(operation);
    return it == m_results.end() ? 0.0 : it->second;
}

std::string CScriptedOD::textResult(const char* operation) const {
    std::lock_guard<std::mutex> lock(m_logLock);
    auto it = m_textResults.find(operation);
    return it == m_textResults.end() ? std::string() : it->second;
}

// ----- bus operations: log the call, answer the given result -----

uint32_t CScriptedOD::GetFirmwareBytesTransferred() {
    log("GetFirmwareBytesTransferred()");
    return static_cast<uint32_t>(result("GetFirmwareBytesTransferred"));
}

bool CScriptedOD::IsWarningActive() {
    log("IsWarningActive()");
    return result("IsWarningActive") != 0.0;
}

std::string CScriptedOD::GetWarningText() {
    log("GetWarningText()");
    return textResult("GetWarningText");
}

int32_t CScriptedOD::GetODType() { return m_script.family; }

void CScriptedOD::shutDown() {
    log("shutDown()");
    stopThread();
}

uint16_t CScriptedOD::GetDevice(uint16_t position) {
    log("GetDevice(" + std::to_string(position) + ")");
    return position < m_script.devices.size() ? m_script.devices[position] : 0;
}

uint16_t CScriptedOD::GetNumberOfDevices() {
    log("GetNumberOfDevices()");
    return static_cast<uint16_t>(m_script.devices.size());
}

std::string CScriptedOD::GetDeviceDiagnostics(uint16_t busAddress) {
    log("GetDeviceDiagnostics(" + std::to_string(busAddress) + ")");
    return textResult("GetDeviceDiagnostics");
}

std::string CScriptedOD::GetDeviceConfig(uint16_t busAddress) {
    log("GetDeviceConfig(" + std::to_string(busAddress) + ")");
    return textResult("GetDeviceConfig");
}

int8_t CScriptedOD::GetOperationMode() {
    log("GetOperationMode()");
    return static_cast<int8_t>(result("GetOperationMode"));
}

void CScriptedOD::DriveDoReferencing(int32_t position) { log("DriveDoReferencing(" + std::to_string(position) + ")"); }

std::string CScriptedOD::GetEmcyCaption() {
    log("GetEmcyCaption()");
    return textResult("GetEmcyCaption");
}

uint16_t CScriptedOD::GetDriveParameterState(uint8_t selector) {
    log("GetDriveParameterState(" + std::to_string(selector) + ")");
    return static_cast<uint16_t>(result("GetDriveParameterState"));
}

int32_t CScriptedOD::GetDriveMaxCurrent() {
    log("GetDriveMaxCurrent()");
    return static_cast<int32_t>(result("GetDriveMaxCurrent"));
}

void CScriptedOD::SetDriveMaxCurrent(int32_t value) { log("SetDriveMaxCurrent(" + std::to_string(value) + ")"); }

bool CScriptedOD::IsDriveMoving() {
    log("IsDriveMoving()");
    return result("IsDriveMoving") != 0.0;
}

void CScriptedOD::WriteControlWord(uint16_t value) { log("WriteControlWord(" + std::to_string(value) + ")"); }

void CScriptedOD::SetDriveTargetPosition(double position, int32_t flag) {
    log("SetDriveTargetPosition(" + num(position) + "," + std::to_string(flag) + ")");
}

void CScriptedOD::SetDriveSpeed(double percent, int32_t flag) {
    log("SetDriveSpeed(" + num(percent) + "," + std::to_string(flag) + ")");
}

void CScriptedOD::SetDrivePVTargetSpeed(double percent) { log("SetDrivePVTargetSpeed(" + num(percent) + ")"); }

void CScriptedOD::SetDriveAcceleration(int16_t percent, int32_t flag) {
    log("SetDriveAcceleration(" + std::to_string(percent) + "," + std::to_string(flag) + ")");
}

void CScriptedOD::SetDriveDeceleration(int16_t percent, int32_t flag) {
    log("SetDriveDeceleration(" + std::to_string(percent) + "," + std::to_string(flag) + ")");
}

void CScriptedOD::SetDriveJogging(bool on, uint8_t direction) {
    log(std::string("SetDriveJogging(") + (on ? "1" : "0") + "," + std::to_string(direction) + ")");
}

uint16_t CScriptedOD::GetSTW() {
    log("GetSTW()");
    return static_cast<uint16_t>(result("GetSTW"));
}

uint16_t CScriptedOD::GetZSW() {
    log("GetZSW()");
    return static_cast<uint16_t>(result("GetZSW"));
}

void CScriptedOD::SetSTW(uint16_t controlWord, bool wait) {
    log("SetSTW(" + std::to_string(controlWord) + "," + (wait ? "1" : "0") + ")");
}

uint8_t CScriptedOD::GetDrivePositionUnit() {
    log("GetDrivePositionUnit()");
    return static_cast<uint8_t>(result("GetDrivePositionUnit"));
}

std::string CScriptedOD::GetDriveStateAsString() {
    log("GetDriveStateAsString()");
    return textResult("GetDriveStateAsString");
}

double CScriptedOD::GetPositionFactor() {
    log("GetPositionFactor()");
    return result("GetPositionFactor");
}

double CScriptedOD::GetVelocityEncoderFactor() {
    log("GetVelocityEncoderFactor()");
    return result("GetVelocityEncoderFactor");
}

double CScriptedOD::GetVelocityFactor1() {
    log("GetVelocityFactor1()");
    return result("GetVelocityFactor1");
}

double CScriptedOD::GetVelocityFactor2() {
    log("GetVelocityFactor2()");
    return result("GetVelocityFactor2");
}

double CScriptedOD::GetAccelerationFactor() {
    log("GetAccelerationFactor()");
    return result("GetAccelerationFactor");
}

double CScriptedOD::GetPositionEncoderResolution() {
    log("GetPositionEncoderResolution()");
    return result("GetPositionEncoderResolution");
}

double CScriptedOD::GetVelocityEncoderResolution() {
    log("GetVelocityEncoderResolution()");
    return result("GetVelocityEncoderResolution");
}

double CScriptedOD::GetDriveMaxProfileVelocity() {
    log("GetDriveMaxProfileVelocity()");
    return result("GetDriveMaxProfileVelocity");
}

double CScriptedOD::GetDriveMaxAccelerationLimit() {
    log("GetDriveMaxAccelerationLimit()");
    return result("GetDriveMaxAccelerationLimit");
}

double CScriptedOD::GetDriveMaxDecelerationLimit() {
    log("GetDriveMaxDecelerationLimit()");
    return result("GetDriveMaxDecelerationLimit");
}

double CScriptedOD::GetDrivePositionSoftwareLimitMin() {
    log("GetDrivePositionSoftwareLimitMin()");
    return result("GetDrivePositionSoftwareLimitMin");
}

double CScriptedOD::GetDrivePositionSoftwareLimitMax() {
    log("GetDrivePositionSoftwareLimitMax()");
    return result("GetDrivePositionSoftwareLimitMax");
}

double CScriptedOD::GetDrivePositionLimitMin() {
    log("GetDrivePositionLimitMin()");
    return result("GetDrivePositionLimitMin");
}

double CScriptedOD::GetDrivePositionLimitMax() {
    log("GetDrivePositionLimitMax()");
    return result("GetDrivePositionLimitMax");
}

double CScriptedOD::GetDriveProfileVelocityPercent() {
    log("GetDriveProfileVelocityPercent()");
    return result("GetDriveProfileVelocityPercent");
}

double CScriptedOD::GetDrivePositionActualValue() {
    log("GetDrivePositionActualValue()");
    return result("GetDrivePositionActualValue");
}

double CScriptedOD::GetDriveTargetPosition() {
    log("GetDriveTargetPosition()");
    return result("GetDriveTargetPosition");
}

double CScriptedOD::GetDriveVelocityActualValue() {
    log("GetDriveVelocityActualValue()");
    return result("GetDriveVelocityActualValue");
}

float CScriptedOD::GetDriveCurrentActualValue() {
    log("GetDriveCurrentActualValue()");
    return static_cast<float>(result("GetDriveCurrentActualValue"));
}

float CScriptedOD::GetDriveMaxCurrentReal() {
    log("GetDriveMaxCurrentReal()");
    return static_cast<float>(result("GetDriveMaxCurrentReal"));
}

float CScriptedOD::GetDriveTemperature() {
    log("GetDriveTemperature()");
    return static_cast<float>(result("GetDriveTemperature"));
}

void CScriptedOD::SetDrivePositionLimitMin(double value) { log("SetDrivePositionLimitMin(" + num(value) + ")"); }

void CScriptedOD::SetDrivePositionLimitMax(double value) { log("SetDrivePositionLimitMax(" + num(value) + ")"); }

void CScriptedOD::SetDrivePositionSoftwareLimitMin(double value) {
    log("SetDrivePositionSoftwareLimitMin(" + num(value) + ")");
}

void CScriptedOD::SetDrivePositionSoftwareLimitMax(double value) {
    log("SetDrivePositionSoftwareLimitMax(" + num(value) + ")");
}

void CScriptedOD::AbortFirmwareDownload() { log("AbortFirmwareDownload()"); }

void CScriptedOD::FreeDll() { log("FreeDll()"); }

void CScriptedOD::StoreParameters() { log("StoreParameters()"); }

void CScriptedOD::RestoreParameters() { log("RestoreParameters()"); }

void CScriptedOD::HaltDrive() { log("HaltDrive()"); }

void CScriptedOD::StartDriveTraversingTask() { log("StartDriveTraversingTask()"); }

void CScriptedOD::FinishDriveTask() { log("FinishDriveTask()"); }

void CScriptedOD::ResetDriveTask() { log("ResetDriveTask()"); }

void CScriptedOD::SetDriveJogDeceleration(int16_t percent) {
    log("SetDriveJogDeceleration(" + std::to_string(percent) + ")");
}

void CScriptedOD::SetDriveJogAcceleration(int16_t percent) {
    log("SetDriveJogAcceleration(" + std::to_string(percent) + ")");
}

void CScriptedOD::SetDriveJogVelocoty(int16_t percent) { log("SetDriveJogVelocoty(" + std::to_string(percent) + ")"); }
} // namespace testod
