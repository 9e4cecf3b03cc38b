/*
 * Keeps the control's settings in memory, filled from a registry store and handed out as copies
 * under one mutex. ReadDirectories and LoadRegistrySettings each start from the current copy and
 * lay over it whatever the registry yields. They read without the lock and swap the result in
 * under it, so a reader gets either the old set or the new one. Options are not cached: options()
 * reads the Options key at each call, and per-run values from SetOptionForRun win over it. The
 * path helpers join the registry's Windows-style folders and names, then convert the result with
 * plat::nativePath.
 */
#include "settings/Settings.h"

#include "platform/Paths.h"
#include "platform/Text.h"
#include "trace/Trace.h"

// 0 means German, so the interface is German until something sets the language.
std::atomic<uint8_t> g_language{0};

namespace settings {

namespace {

// A name that already starts with a separator is appended as it is, and an empty name gives the
// folder itself. For example, folder "/opt/lib" with "x.so" gives "/opt/lib\x.so" before
// nativePath.
std::string join(const std::string& folder, const std::string& name) {
    if (name.empty() || name[0] == '\\' || name[0] == '/')
        return folder + name;
    return folder + "\\" + name;
}

} // namespace

Settings::Settings(plat::RegistryStore& store) : m_store(store) {}

Remembered Settings::remembered() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_remembered;
}

Folders Settings::folders() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_folders;
}

void Settings::ReadDirectories() {
    // Starting from the current copy means a value that fails to read keeps its earlier content.
    Folders next = folders();
    if (auto key = plat::RegKey::open(m_store, kDirectoriesKey)) {
        // Each value with its own full-size buffer: a short LogDir must not
        // cut LibDir or AppDir short.
        std::string value;
        if (key->queryString(kLogDir, value, kFolderBytes))
            next.logDir = value;
        if (key->queryString(kLibDir, value, kFolderBytes))
            next.libDir = value;
        if (key->queryString(kAppDir, value, kFolderBytes))
            next.appDir = value;
    }
    // Rebuilt even when AppDir did not read. "C:\App" gives "C:\App\SavedObjects"; an empty AppDir
    // leaves "\SavedObjects" alone.
    next.savedObjectsDir = next.appDir + kSavedObjectsTail;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_folders = std::move(next);
}

void Settings::LoadRegistrySettings() {
    auto key = plat::RegKey::open(m_store, kRecentKey);
    // A missing key keeps every remembered value as it was.
    if (!key)
        return;
    Remembered next = remembered();
    uint32_t dw = 0;
    if (key->queryDword(kBusInterface, dw))
        next.busInterface = static_cast<uint8_t>(dw & 0xFF);
    if (key->queryDword(kBaudrate, dw))
        next.baudrate = static_cast<uint8_t>(dw & 0xFF);
    if (key->queryDword(kSlaveAddress, dw))
        next.slaveAddress = static_cast<uint8_t>(dw & 0xFF);
    if (key->queryDword(kDeviceType, dw))
        next.deviceType = dw;
    if (key->queryDword(kDeviceRevisionNumber, dw))
        next.revisionNumber = dw;
    std::string s;
    if (key->queryString(kTestSuite, s, kRememberedBytes))
        next.testFile = s;
    if (key->queryString(kEDSFile, s, kRememberedBytes))
        next.edsFile = s;
    if (key->queryString(kDeviceName, s, kRememberedBytes))
        next.deviceName = s;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_remembered = std::move(next);
}

void Settings::UseNewSettings() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Back to the struct's defaults: bytes 255, numbers 0, strings empty.
    m_remembered = Remembered{};
}

bool Settings::WriteRecentDword(const std::string& name, uint32_t value) {
    // true opens the key for writing. When the key is missing the result is false and nothing is
    // written.
    auto key = plat::RegKey::open(m_store, kRecentKey, true);
    return key && key->setDword(name, value);
}

bool Settings::WriteRecentString(const std::string& name, const std::string& value) {
    auto key = plat::RegKey::open(m_store, kRecentKey, true);
    return key && key->setString(name, value);
}

std::optional<uint32_t> Settings::ReadRecentDword(const std::string& name) const {
    auto key = plat::RegKey::open(m_store, kRecentKey);
    uint32_t v = 0;
    if (!key || !key->queryDword(name, v))
        return std::nullopt;
    return v;
}

std::optional<std::string> Settings::ReadRecentString(const std::string& name, size_t maxBytes) const {
    auto key = plat::RegKey::open(m_store, kRecentKey);
    std::string v;
    if (!key || !key->queryString(name, v, maxBytes))
        return std::nullopt;
    return v;
}

bool Settings::CreateRecentKey() { return m_store.createKey(kRecentKey); }

bool Settings::WriteSerialSettings(const std::string& port, uint32_t bitsPerSecond) {
    auto key = plat::RegKey::open(m_store, kRecentKey, true);
    if (!key)
        return false;
    // Both values are attempted even when the first write fails; the result is true only if both
    // succeeded.
    const bool speed = key->setDword(kComSpeed, bitsPerSecond);
    // The whole path: "/dev/ttyUSB0" alone is longer than the ten bytes a
    // "COMn" name needed.
    const bool port_ = key->setString(kComInterface, port);
    return speed && port_;
}

std::optional<std::string> Settings::ReadComInterface() const {
    return ReadRecentString(kComInterface, kDevicePathBytes);
}

std::optional<uint32_t> Settings::ReadComSpeed() const { return ReadRecentDword(kComSpeed); }

std::string serialDevicePath(const std::string& port) {
    // At least one character must follow "COM". "com3" gives number 3 and "/dev/ttyS2". "COM0",
    // "COM3a" and "COM" plus seven or more digits fail the checks and come back unchanged. The
    // 100000 test, made before each digit is added, stops the number at six digits so it cannot
    // overflow.
    if (port.size() > 3 && plat::equalsNoCase(std::string_view(port).substr(0, 3), "COM")) {
        unsigned number = 0;
        bool digits = true;
        for (size_t i = 3; i < port.size() && digits; ++i) {
            digits = port[i] >= '0' && port[i] <= '9' && number < 100000;
            number = number * 10 + static_cast<unsigned>(port[i] - '0');
        }
        if (digits && number >= 1)
            return plat::format("/dev/ttyS%u", number - 1);
    }
    return port;
}

Options Settings::options() const {
    // Each stays empty unless the registry has the value, so defaults apply only where neither the
    // registry nor the run sets one.
    std::optional<uint32_t> fastScan, busLog, heartbeat, blockTransfer, traceMaxMB;
    if (auto key = plat::RegKey::open(m_store, kOptionsKey)) {
        uint32_t v = 0;
        if (key->queryDword(kFastScan, v))
            fastScan = v;
        if (key->queryDword(kBusLog, v))
            busLog = v;
        if (key->queryDword(kHeartbeatTime, v))
            heartbeat = v;
        if (key->queryDword(kBlockTransfer, v))
            blockTransfer = v;
        if (key->queryDword(kTraceMaxMB, v))
            traceMaxMB = v;
    }
    {
        // TraceMaxMB has no per-run value; only the registry or the default sets it.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_runFastScan)
            fastScan = m_runFastScan;
        if (m_runBusLog)
            busLog = m_runBusLog;
        if (m_runHeartbeatTime)
            heartbeat = m_runHeartbeatTime;
        if (m_runBlockTransfer)
            blockTransfer = m_runBlockTransfer;
    }
    Options o;
    o.fastScan = fastScan.value_or(0) != 0;
    o.busLog = busLog.value_or(0) != 0;
    o.blockTransfer = blockTransfer.value_or(1) != 0;
    // 0 would switch the slave's heartbeat off while the master waits for
    // it; the default stands in for it.
    if (heartbeat && *heartbeat != 0)
        o.heartbeatTimeMs = *heartbeat;
    // A missing or zero TraceMaxMB keeps 50 MiB. 8 gives 8 << 20 = 8388608 bytes in
    // traceMaxBytes().
    if (traceMaxMB && *traceMaxMB != 0)
        o.traceMaxMB = *traceMaxMB;
    return o;
}

bool Settings::SetOptionForRun(const std::string& name, uint32_t value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Names are matched case-insensitively. TraceMaxMB is not among them and returns false.
    if (plat::equalsNoCase(name, kFastScan))
        m_runFastScan = value;
    else if (plat::equalsNoCase(name, kBusLog))
        m_runBusLog = value;
    else if (plat::equalsNoCase(name, kHeartbeatTime))
        m_runHeartbeatTime = value;
    else if (plat::equalsNoCase(name, kBlockTransfer))
        m_runBlockTransfer = value;
    else
        return false;
    return true;
}

void Settings::ClearOptionsForRun() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_runFastScan.reset();
    m_runBusLog.reset();
    m_runHeartbeatTime.reset();
    m_runBlockTransfer.reset();
}

std::string Settings::logFilePath(uint8_t busInterface) const {
    const std::string name = TraceFileName(busInterface);
    // An empty name gives an empty path rather than the bare log folder.
    if (name.empty())
        return {};
    // No join here: the name is appended to LogDir as it stands.
    return plat::nativePath(folders().logDir + name);
}

std::string Settings::libraryPath(const std::string& fileName) const {
    return plat::nativePath(join(folders().libDir, fileName));
}

std::string Settings::appPath(const std::string& relative) const {
    return plat::nativePath(join(folders().appDir, relative));
}

std::string Settings::savedObjectsPath() const { return plat::nativePath(folders().savedObjectsDir); }

bool Settings::InstallDefaults(const std::string& libDir, const std::string& appDir, plat::RegistryStore& store) {
    const std::string logDir = plat::stateHome() + "/tamsel";
    bool ok = plat::makeDirs(logDir);
    // ok sits right of &&, so every step runs even after an earlier failure, and the result is
    // false if any failed.
    ok = store.createKey(kDirectoriesKey) && ok;
    ok = store.createKey(kRecentKey) && ok;
    ok = store.setString(kDirectoriesKey, kLogDir, logDir) && ok;
    ok = store.setString(kDirectoriesKey, kLibDir, libDir) && ok;
    ok = store.setString(kDirectoriesKey, kAppDir, appDir) && ok;
    // Where file dialogs start and profiles are kept; a read-only
    // application folder is not an installation failure.
    if (!appDir.empty())
        plat::makeDirs(plat::nativePath(appDir + kSavedObjectsTail));
    return ok;
}

Settings& settings() {
    // Never destroyed: worker threads may still read it while statics are torn down.
    static Settings* s = new Settings(plat::registry());
    return *s;
}

} // namespace settings
