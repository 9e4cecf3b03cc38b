#include "profidrive/profibus/ifak/ProfibusDPifak.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/Paths.h"
#include "profidrive/profibus/ifak/ProfibusDPifakTexts.h"
#include "settings/Settings.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace profidrive {

namespace {

constexpr uint16_t kChannel = 0;
constexpr uint8_t kMasterAddress = 1;
constexpr uint8_t kBaudrate12M = 9;
constexpr int kOnlineTries = 3;
constexpr uint32_t kStartPauseMs = 100;
constexpr uint8_t kParameterSlot = 0;
constexpr uint8_t kParameterIndex = 0x2F;

constexpr const char* kDevice = "is PRO USB12";

std::string startTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &local);
    return text;
}

std::string errorCallText(const std::string& function) {
    return settings::text("Error calling function ", "Fehler beim Aufruf von Funktion ") + function;
}

} // namespace

const std::array<const char*, 16> CProfibusDPifak::kFunctionNames = {
    "InitDll",
    "isPRO_AttachedDevices",
    "WatchMailbox",
    "StopWatchThread",
    "isPRO_GetDeviceInfo",
    "ResetDevice",
    "DPEM_WriteCommand",
    "DPEM_GetReport",
    "DPEM_WriteOutputData",
    "DPEM_ReadInputData",
    "DPEM_DataExchange",
    "DPEM_WriteRemoteAccessFlag",
    "DPEM_ReadDataTransferList",
    "DPEM_ReadSystemDiagnostic",
    "DPEM_ReadDiagState",
    "DPEM_StationOnline",
};

CProfibusDPifak::CProfibusDPifak(plat::Clock& clock) : m_clock(clock) {}

CProfibusDPifak::~CProfibusDPifak() {
    shutDown();
    FreeDll();
}

bool CProfibusDPifak::startDP(const std::string& libraryFolder) {
    if (m_watching)
        shutDown(); // a start again after an earlier one
    Trace("\n******** START PROFIBUS DP mit is PRO USB. Startzeit: %s\n", startTime().c_str());
    m_slaves.clear();
    m_connected = false;
    m_aborted = false;
    if (!loadLibrary(libraryFolder))
        return false;
    return start();
}

bool CProfibusDPifak::loadLibrary(const std::string& libraryFolder) {
    if (m_lib.isLoaded())
        return true;
    const std::string folder =
        libraryFolder.empty() ? plat::nativePath(settings::settings().folders().libDir) : libraryFolder;
    const std::vector<VendorLibrary::Function> functions = {
        VendorLibrary::bind(kFunctionNames[0], m_fn.InitDll),
        VendorLibrary::bind(kFunctionNames[1], m_fn.AttachedDevices),
        VendorLibrary::bind(kFunctionNames[2], m_fn.WatchMailbox),
        VendorLibrary::bind(kFunctionNames[3], m_fn.StopWatchThread),
        VendorLibrary::bind(kFunctionNames[4], m_fn.GetDeviceInfo),
        VendorLibrary::bind(kFunctionNames[5], m_fn.ResetDevice),
        VendorLibrary::bind(kFunctionNames[6], m_fn.WriteCommand),
        VendorLibrary::bind(kFunctionNames[7], m_fn.GetReport),
        VendorLibrary::bind(kFunctionNames[8], m_fn.WriteOutputData),
        VendorLibrary::bind(kFunctionNames[9], m_fn.ReadInputData),
        VendorLibrary::bind(kFunctionNames[10], m_fn.DataExchange),
        VendorLibrary::bind(kFunctionNames[11], m_fn.WriteRemoteAccessFlag),
        VendorLibrary::bind(kFunctionNames[12], m_fn.ReadDataTransferList),
        VendorLibrary::bind(kFunctionNames[13], m_fn.ReadSystemDiagnostic),
        VendorLibrary::bind(kFunctionNames[14], m_fn.ReadDiagState),
        VendorLibrary::bind(kFunctionNames[15], m_fn.StationOnline),
    };
    if (!m_lib.loadOrFail(folder, kLibraryName, functions))
        return false;
    Trace("\r\nisMBdrv.so erfolgreich geladen.\r\nLaden der Funktionszeiger:\r\n");
    return true;
}

bool CProfibusDPifak::callFailed(const char* function, int32_t result) {
    const std::string text = IfakErrorText(result);
    Trace("\r\n%s . Rückgabewert: %d", function, result);
    Trace(" %s", text.c_str());
    CError::SetError(20, errorCallText(function) + ": " + text, true);
    return false;
}

bool CProfibusDPifak::start() {
    IsmbDeviceList list{};
    const int32_t devices = m_fn.AttachedDevices(&list);
    if (devices <= 0 || list.count == 0) {
        Trace("\r\nKein is PRO USB12 gefunden ");
        CError::SetError(25, settings::text("Board not found: ", "Board nicht gefunden: ") + kDevice, true);
        return false;
    }
    const size_t count = std::min<size_t>(list.count, ISMB_MAX_DEVICES);
    for (size_t i = 0; i < count; ++i)
        Trace("\r\nis PRO USB12 gefunden: DeviceID = %d (0x%04x), DeviceType=%d", list.deviceId[i], list.deviceId[i],
              list.deviceType[i]);
    m_device = 0;
    IsmbDeviceInfo info{};
    if (int32_t r = m_fn.GetDeviceInfo(m_device, &info); r != 0)
        return callFailed("isPRO_GetDeviceInfo", r);
    info.serialNumber[sizeof info.serialNumber - 1] = 0;
    info.firmware[sizeof info.firmware - 1] = 0;
    Trace("\r\nDevice Info: DeviceID = %d, DeviceType=%d, Serial=%s, Firmware=%s", info.deviceId, info.deviceType,
          info.serialNumber, info.firmware);

    if (int32_t r = m_fn.ResetDevice(m_device); r != 0)
        return callFailed("ResetDevice", r);
    if (int32_t r = m_fn.InitDll(); r != 0)
        return callFailed("InitDll", r);
    if (int32_t r = m_fn.WatchMailbox(m_device, kChannel, &CProfibusDPifak::notify, this); r != 0)
        return callFailed("WatchMailbox", r);
    m_watching = true;

    // Master bus parameters.
    Trace("\r\nDPM Bus Parameter laden...");
    IsmbCommand command{};
    IsmbReport report{};
    IsmbBusParameter bus{};
    bus.masterAddress = kMasterAddress;
    bus.baudrate = kBaudrate12M;
    bus.slotTime = 1000;
    bus.highestStation = kHighestAddress;
    std::memcpy(bus.application, kApplicationName, std::strlen(kApplicationName));
    command.service = ISMB_SRV_BUS_PARAMETER;
    command.length = sizeof bus;
    std::memcpy(command.data, &bus, sizeof bus);
    if (int32_t r = commandResult(WriteCommandAndGetReport(command, report), report); r != 0)
        return callFailed("DPEM_WriteCommand", r);
    Trace("\r\nCONFIRMATION empfangen");

    // STOP, then CLEAR.
    for (uint8_t mode : {uint8_t{ISMB_MODE_STOP}, uint8_t{ISMB_MODE_CLEAR}}) {
        if (mode != ISMB_MODE_STOP)
            m_clock.sleepMs(kStartPauseMs);
        Trace("\r\nSet Mode: 0x%02x ...", mode);
        command = {};
        command.service = ISMB_SRV_SET_MODE;
        command.length = 1;
        command.data[0] = mode;
        const int32_t r = WriteCommandAndGetReport(command, report);
        if (r != 0 || report.kind != ISMB_CON_POS) {
            CError::SetError(20, errorCallText("SetMode"), true);
            return false;
        }
    }

    // Online on the bus.
    bool online = false;
    for (int attempt = 0; attempt < kOnlineTries && !online; ++attempt) {
        if (attempt > 0)
            m_clock.sleepMs(kStartPauseMs);
        uint8_t flag = 0;
        const int32_t r = m_fn.StationOnline(m_device, kChannel, &flag);
        online = r == 0 && flag != 0;
    }
    if (!online) {
        CError::SetError(22, settings::text("Master not online on bus. ", "Master nicht online am Bus. "), true);
        return false;
    }
    Trace("\r\n************ MASTER ONLINE ********************\r\nLive List anfordern... ");
    if (!readLiveList())
        return false;

    // The master's own view, for the trace.
    uint8_t masterMode = 0, masterError = 0;
    if (int32_t r = m_fn.ReadDiagState(m_device, kChannel, &masterMode, &masterError); r == 0)
        Trace("\r\nDiag State: Mode=0x%02x, Error=%d", masterMode, masterError);
    else
        Trace("\r\nDPEM_ReadDiagState . Rückgabewert: %d", r);
    uint8_t diagList[16] = {};
    if (int32_t r = m_fn.ReadSystemDiagnostic(m_device, kChannel, diagList); r == 0)
        Trace("\r\nSystem Diagnostic:%s", HexDump("", diagList, sizeof diagList).c_str());
    else
        Trace("\r\nDPEM_ReadSystemDiagnostic . Rückgabewert: %d", r);
    return true;
}

bool CProfibusDPifak::readLiveList() {
    IsmbCommand command{};
    IsmbReport report{};
    command.service = ISMB_SRV_LIVE_LIST;
    if (int32_t r = commandResult(WriteCommandAndGetReport(command, report), report); r != 0)
        return callFailed("Live List", r);
    // Byte 1: a length L; then (L - 1) / 2 pairs of address and state from
    // byte 2 on, as far as the report holds them.
    const size_t have = std::min<size_t>(report.length, sizeof report.data);
    const size_t announced = have > 1 ? report.data[1] : 0;
    const size_t pairs = std::min(announced > 0 ? (announced - 1) / 2 : 0, have > 2 ? (have - 2) / 2 : 0);
    for (size_t i = 0; i < pairs; ++i) {
        const uint8_t address = report.data[2 + 2 * i];
        const uint8_t state = report.data[3 + 2 * i];
        const uint8_t type = (state & ISMB_LIVE_TYPE_MASK) >> 4;
        Trace("Station address = %d, Type = %d, State = %d\r\n", address, type, state);
        if ((state & ISMB_LIVE_TYPE_MASK) != ISMB_LIVE_TYPE_SLAVE || address > kHighestAddress)
            continue;
        m_slaves.add(address, 0);
    }
    for (uint8_t address : m_slaves.addresses()) {
        std::vector<uint8_t> bytes;
        if (readSlaveBytes(ISMB_SRV_SLAVE_DIAG, address, bytes)) {
            const SlaveDiagnostics d = DecodeDiagnostics(bytes.data(), bytes.size());
            m_slaves.add(address, d.ident);
            m_slaves.setDiagnostics(address, bytes.data(), bytes.size());
            Trace("\r\nSlave %d: IDENTNUMMER %XH%s", address, d.ident, DiagnosticsLines(d).c_str());
        }
        if (readSlaveBytes(ISMB_SRV_SLAVE_CONFIG, address, bytes))
            m_slaves.setConfig(address, bytes.data(), bytes.size());
    }
    if (m_slaves.count() == 0)
        Trace("\r\nKein DP Slave gefunden\n");
    return true;
}

bool CProfibusDPifak::readSlaveBytes(uint8_t service, uint8_t address, std::vector<uint8_t>& bytes) {
    if (!m_watching)
        return false;
    IsmbCommand command{};
    IsmbReport report{};
    command.service = service;
    command.station = address;
    if (WriteCommandAndGetReport(command, report) != 0 || report.kind != ISMB_CON_POS)
        return false;
    bytes.assign(report.data, report.data + std::min<size_t>(report.length, sizeof report.data));
    return true;
}

std::string CProfibusDPifak::GetDeviceDiagnostics(uint8_t address) {
    if (!m_slaves.find(address))
        return {};
    std::vector<uint8_t> diag;
    if (readSlaveBytes(ISMB_SRV_SLAVE_DIAG, address, diag))
        m_slaves.setDiagnostics(address, diag.data(), diag.size());
    else
        diag = m_slaves.find(address)->diagnostics;
    return DiagnosticsText(DiagnosticsHeading::Hilscher, address, DecodeDiagnostics(diag.data(), diag.size()));
}

std::string CProfibusDPifak::GetDeviceConfig(uint8_t address) {
    std::vector<uint8_t> config;
    if (m_slaves.find(address) && readSlaveBytes(ISMB_SRV_SLAVE_CONFIG, address, config))
        m_slaves.setConfig(address, config.data(), config.size());
    return ProfibusMaster::GetDeviceConfig(address);
}

void CProfibusDPifak::shutDown() {
    if (!m_lib.isLoaded() || !m_fn.StopWatchThread)
        return;
    Trace("\r\nCProfibusDPifak::shutDownDP()");
    if (m_watching) {
        if (m_connected)
            msac2Abort(m_slaveAddress);
        IsmbCommand command{};
        IsmbReport report{};
        command.service = ISMB_SRV_SET_MODE;
        command.length = 1;
        command.data[0] = ISMB_MODE_OFFLINE;
        WriteCommandAndGetReport(command, report);
        m_fn.StopWatchThread(m_device, kChannel);
        m_watching = false;
        Trace("\r\nCProfibusDPifak::shutDownDP(): Watch Thread gestoppt.");
    }
}

void CProfibusDPifak::FreeDll() {
    if (m_watching)
        shutDown();
    m_lib.release();
    m_fn = Functions{};
}

void CProfibusDPifak::wakeWaits() {
    // Under the lock, so that a wait between its look and its sleep cannot
    // miss it.
    { std::lock_guard<std::mutex> lock(m_reportMutex); }
    m_reportCv.notify_all();
}

void CProfibusDPifak::notify(void* context, uint16_t device, uint16_t channel) {
    auto* self = static_cast<CProfibusDPifak*>(context);
    if (GetTraceLevel() == 5)
        Trace("\r\nWatchMailbox: Report (Device %d, Channel %d)", device, channel);
    {
        std::lock_guard<std::mutex> lock(self->m_reportMutex);
        ++self->m_announced;
    }
    self->m_reportCv.notify_all();
}

int32_t CProfibusDPifak::WriteCommandAndGetReport(const IsmbCommand& request, IsmbReport& report) {
    if (!m_watching)
        return ISMB_RESULT(ISMB_CLASS_WATCH, ISMB_WATCH_CHANNEL_NOT_INIT);
    IsmbCommand command = request;
    command.tag = ++m_tag;
    if (int32_t r = m_fn.WriteCommand(m_device, kChannel, &command); r != 0)
        return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_reportTimeoutMs);
    for (;;) {
        uint32_t seen = 0;
        {
            std::lock_guard<std::mutex> lock(m_reportMutex);
            seen = m_announced;
        }
        const int32_t r = m_fn.GetReport(m_device, kChannel, &report);
        if (r == 0) {
            if (report.kind == ISMB_IND) {
                handleIndication(report);
                // An abort of the connection this command uses ends it.
                if (report.service == ISMB_SRV_MSAC2_ABORT && command.service >= ISMB_SRV_MSAC2_INITIATE &&
                    command.service <= ISMB_SRV_MSAC2_ABORT && report.station == command.station)
                    return 0;
                continue;
            }
            if (report.service == command.service && report.tag == command.tag)
                return 0;
            // The late confirmation of a command that was given up.
            if (GetTraceLevel() >= 2)
                Trace("\r\nDPEM_GetReport: Report 0x%02x verworfen", report.service);
            continue;
        }
        if (r != ISMB_RESULT(ISMB_CLASS_PROTOCOL, ISMB_PROT_NO_REPORT))
            return r;
        // A parameter exchange given up ends its wait at once; the commands
        // of the shut-down still get their confirmations.
        const bool exchange = command.service == ISMB_SRV_MSAC2_WRITE || command.service == ISMB_SRV_MSAC2_READ;
        std::unique_lock<std::mutex> lock(m_reportMutex);
        if (!m_reportCv.wait_until(lock, deadline, [&] { return m_announced != seen || (exchange && Abandoned()); }) ||
            (exchange && Abandoned()))
            return -1;
    }
}

int32_t CProfibusDPifak::commandResult(int32_t sent, const IsmbReport& report) {
    if (sent < 0) // no confirmation in time
        return ISMB_RESULT(ISMB_CLASS_PROTOCOL, ISMB_PROT_NO_REPORT);
    if (sent > 0)
        return sent;
    if (report.kind == ISMB_CON_POS)
        return 0;
    // A refused command: the device's reason is a code of the refused requests.
    return ISMB_RESULT(ISMB_CLASS_REQUEST, report.errorCode1);
}

void CProfibusDPifak::handleIndication(const IsmbReport& report) {
    if (report.service == ISMB_SRV_MSAC2_ABORT) {
        Trace("\r\nMSAC2M_Abort_ind. ");
        if (report.station == m_slaveAddress) {
            m_connected = false;
            m_aborted = true;
        }
    } else if (report.service == ISMB_SRV_FAULT) {
        const std::string text = IfakFaultText(report.instance, report.errorCode1);
        Trace("\r\n%s", text.c_str());
        CError::SetError(23, text, false);
    }
}

uint32_t CProfibusDPifak::negativeResult(const IsmbReport& report) const {
    if (report.errorDecode == 0 && report.errorCode1 == 0)
        return kIfakNoAnswer;
    return kIfakNegative | static_cast<uint32_t>(report.errorCode1) << 8;
}

std::optional<uint32_t> CProfibusDPifak::serviceFailure(const IsmbCommand& command, IsmbReport& report,
                                                        const char* negativeTrace, bool quietStateConflict) {
    const int32_t r = WriteCommandAndGetReport(command, report);
    if (r < 0)
        return kIfakNoAnswer;
    if (r > 0) {
        Trace("\r\nDPEM_WriteCommand . Rückgabewert: %d %s", r, IfakErrorText(r).c_str());
        return kIfakCallFailed;
    }
    if (report.kind == ISMB_IND)
        return kIfakAborted;
    if (report.kind == ISMB_CON_POS)
        return std::nullopt;
    const uint32_t result = negativeResult(report);
    const bool stateConflict = (result & 0xFF) == kIfakNegative && report.errorCode1 == kIfakStateConflict;
    if (!quietStateConflict || !stateConflict || GetTraceLevel() >= 2) {
        Trace("%s", negativeTrace);
        Trace(" (Error_Decode=0x%02x, Error_Code_1=0x%02x, Error_Code_2=0x%02x)", report.errorDecode, report.errorCode1,
              report.errorCode2);
    }
    return result;
}

uint32_t CProfibusDPifak::msac2Initiate(uint8_t address) {
    IsmbCommand command{};
    IsmbReport report{};
    IsmbInitiate init{};
    init.sendTimeout = 100;
    init.featuresSupported[0] = 0x01;
    command.service = ISMB_SRV_MSAC2_INITIATE;
    command.station = address;
    command.length = sizeof init;
    std::memcpy(command.data, &init, sizeof init);
    m_slaveAddress = address;
    m_aborted = false;
    if (const auto failed = serviceFailure(command, report, "\r\nNegative MSAC2 Confirmation für Initiate", false))
        return *failed;
    IsmbInitiate answer{};
    std::memcpy(&answer, report.data, std::min<size_t>(report.length, sizeof answer));
    Trace("\r\nMSAC2_Initiate erfolgreich. Max Len Data Unit = %d", answer.maxLenDataUnit);
    m_connected = true;
    return kIfakOk;
}

uint32_t CProfibusDPifak::msac2Write(uint8_t address, const uint8_t* data, uint8_t length) {
    IsmbCommand command{};
    IsmbReport report{};
    command.service = ISMB_SRV_MSAC2_WRITE;
    command.station = address;
    command.data[0] = kParameterSlot;
    command.data[1] = kParameterIndex;
    std::memcpy(command.data + 2, data, length);
    command.length = static_cast<uint16_t>(2 + length);
    if (const auto failed = serviceFailure(command, report, "\r\nNegative MSAC2 Write Confirmation", false))
        return *failed;
    if (GetTraceLevel() >= 2)
        Trace("\r\nMSAC2_Write erfolgreich");
    return kIfakOk;
}

uint32_t CProfibusDPifak::msac2Read(uint8_t address, uint8_t* data, uint8_t& length) {
    IsmbCommand command{};
    IsmbReport report{};
    const uint8_t capacity = length;
    length = 0;
    command.service = ISMB_SRV_MSAC2_READ;
    command.station = address;
    command.data[0] = kParameterSlot;
    command.data[1] = kParameterIndex;
    command.data[2] = capacity;
    command.length = 3;
    // The state conflict of a read that is polled for is traced only at
    // trace level 2 and above.
    if (const auto failed = serviceFailure(command, report, "\r\nNegative MSAC2 Read Confirmation", true))
        return *failed;
    // The answer repeats slot and index before the block.
    const size_t have = std::min<size_t>(report.length, sizeof report.data);
    const size_t block = have > 2 ? std::min<size_t>(have - 2, capacity) : 0;
    std::memcpy(data, report.data + 2, block);
    length = static_cast<uint8_t>(block);
    if (GetTraceLevel() >= 2)
        Trace("\r\nMSAC2_Read erfolgreich. Data length = %d", length);
    return kIfakOk;
}

uint32_t CProfibusDPifak::msac2Abort(uint8_t address) {
    IsmbCommand command{};
    IsmbReport report{};
    command.service = ISMB_SRV_MSAC2_ABORT;
    command.station = address;
    const int32_t r = WriteCommandAndGetReport(command, report);
    m_connected = false;
    if (r < 0)
        return kIfakNoAnswer;
    if (r > 0)
        return kIfakCallFailed;
    return report.kind == ISMB_CON_NEG ? negativeResult(report) : kIfakOk;
}

uint32_t CProfibusDPifak::doSyncDPV1Request(std::span<uint8_t> buffer, uint8_t& length, uint32_t timeout) {
    (void)timeout; // the master's own time-out holds
    if (length > buffer.size())
        length = static_cast<uint8_t>(buffer.size());
    if (giveUp("CProfibusDPifak::doSyncDPV1Request()"))
        return kAbandonedResult;
    uint32_t result = msac2Write(m_slaveAddress, buffer.data(), length);
    if (result != 0) {
        Trace("\r\nMSAC2_WRITE: Resultat=%d", static_cast<int>(result));
        return result;
    }
    const uint32_t limit = kIfakExchangeTimeoutMs / kIfakPollPauseMs;
    for (uint32_t reads = 1;; ++reads) {
        if (giveUp("CProfibusDPifak::doSyncDPV1Request()"))
            return kAbandonedResult;
        uint8_t received = static_cast<uint8_t>(std::min<size_t>(kReadCapacity, buffer.size()));
        result = msac2Read(m_slaveAddress, buffer.data(), received);
        if (GetTraceLevel() >= 2)
            Trace("\r\nMSAC2_READ: iRet = %08x", result);
        if (result == 0) {
            length = received;
            return 0;
        }
        const bool stateConflict = (result & 0xFF) == kIfakNegative && ((result >> 8) & 0xFF) == kIfakStateConflict;
        if (!stateConflict)
            return result;
        // The slave has not prepared its answer yet: ask again after the
        // pause, at most limit times in all.
        m_clock.sleepMs(kIfakPollPauseMs);
        if (reads >= limit) {
            // The poll limit ran out: that is the time-out, whatever the
            // last read said.
            Trace("\nTimeout bei Warten auf DPV1 Response");
            return kTimeoutResult;
        }
    }
}

} // namespace profidrive
