// The control's process-wide settings: the folders it works in (registry
// key Directories, written at installation, only read here), the choices
// of the last run (key Recent) and the user interface language.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Registry.h"
#include "settings/ClassKey.h"
#include "settings/Language.h"

namespace settings {

inline constexpr const char* kDirectoriesKey = TAMSEL_CLASSES_ROOT "\\CLSID\\" TAMSEL_CONTROL_CLASS_ID "\\Directories";
inline constexpr const char* kRecentKey = TAMSEL_CLASSES_ROOT "\\CLSID\\" TAMSEL_CONTROL_CLASS_ID "\\Recent";
// Values of this system's own (REG_DWORD): switches and times the original
// tool did not have.
inline constexpr const char* kOptionsKey = TAMSEL_CLASSES_ROOT "\\CLSID\\" TAMSEL_CONTROL_CLASS_ID "\\Options";

// Directories values.
inline constexpr const char* kLogDir = "LogDir";
inline constexpr const char* kLibDir = "LibDir";
inline constexpr const char* kAppDir = "AppDir";
// Recent values.
inline constexpr const char* kBusInterface = "BusInterface";
inline constexpr const char* kBaudrate = "Baudrate";
inline constexpr const char* kSlaveAddress = "SlaveAddress";
inline constexpr const char* kDeviceType = "DeviceType";
inline constexpr const char* kDeviceRevisionNumber = "DeviceRevisionNumber";
inline constexpr const char* kDeviceName = "DeviceName";
inline constexpr const char* kEDSFile = "EDSFile";
inline constexpr const char* kTestSuite = "TestSuite";
inline constexpr const char* kComInterface = "ComInterface";
inline constexpr const char* kComSpeed = "ComSpeed";

// Options values.
inline constexpr const char* kFastScan = "FastScan";           // 0 or 1, default 0
inline constexpr const char* kBusLog = "BusLog";               // 0 or 1, default 0
inline constexpr const char* kHeartbeatTime = "HeartbeatTime"; // ms, default 100
inline constexpr uint32_t kDefaultHeartbeatTimeMs = 100;
inline constexpr const char* kBlockTransfer = "BlockTransfer"; // 0 or 1, default 1
inline constexpr const char* kTraceMaxMB = "TraceMaxMB";       // MiB, default 50
inline constexpr uint32_t kDefaultTraceMaxMB = 50;

// Read limits, terminating NUL included: a longer value counts as unreadable.
inline constexpr size_t kFolderBytes = 256;
inline constexpr size_t kRememberedBytes = 300;

// A remembered byte of this value (or an empty text) means "ask the user".
inline constexpr uint8_t kNotRemembered = 255;

// Sub-folder of the application folder for saved objects and profiles.
inline constexpr const char* kSavedObjectsTail = "\\SavedObjects";

struct Remembered {
    uint8_t busInterface = kNotRemembered;
    uint8_t baudrate = kNotRemembered; // CAN bit-rate index
    uint8_t slaveAddress = kNotRemembered;
    uint32_t deviceType = 0;
    uint32_t revisionNumber = 0;
    std::string testFile;
    std::string edsFile;
    std::string deviceName;
};

// The Options values in force: the registry's, each replaced by a value
// set for this run (SetOptionForRun), defaults where neither is there.
struct Options {
    bool fastScan = false;
    bool busLog = false;
    uint32_t heartbeatTimeMs = kDefaultHeartbeatTimeMs; // never 0
    bool blockTransfer = true;                          // SDO block transfer where the slave has it
    uint32_t traceMaxMB = kDefaultTraceMaxMB;           // never 0: the trace stays bounded

    // The size at which the trace file is rotated.
    uint64_t traceMaxBytes() const { return uint64_t{traceMaxMB} << 20; }
};

// The folders as the registry gives them (Windows-style tails are
// appended to them; turn them into paths with the *Path helpers).
struct Folders {
    std::string logDir;
    std::string libDir;
    std::string appDir;
    std::string savedObjectsDir = kSavedObjectsTail;
};

class Settings {
public:
    explicit Settings(plat::RegistryStore& store = plat::registry());

    plat::RegistryStore& store() const { return m_store; }

    // Copies, so that worker threads read a consistent set.
    Remembered remembered() const;
    Folders folders() const;

    // At every control construction: LogDir, LibDir and AppDir, each taken
    // only when it reads (256 bytes at most); the saved-objects folder is
    // rebuilt from AppDir in every case.
    void ReadDirectories();
    // Fills the remembered values from the Recent key; a missing key or
    // value leaves the in-memory value as it was. Bytes take the low byte.
    void LoadRegistrySettings();
    // Back to "ask for everything"; the registry is not touched.
    void UseNewSettings();

    // Writers of the Recent key: open it for writing, never create it.
    // Failures are not reported to the user; the result is for tests.
    bool WriteRecentDword(const std::string& name, uint32_t value);
    bool WriteRecentString(const std::string& name, const std::string& value);
    // Pre-selections of the dialogs; nothing when missing or unreadable.
    std::optional<uint32_t> ReadRecentDword(const std::string& name) const;
    std::optional<std::string> ReadRecentString(const std::string& name, size_t maxBytes = kRememberedBytes) const;
    // Only the serial settings dialog may create the Recent key.
    bool CreateRecentKey();
    // The serial settings dialog's choice: "ComInterface" (the whole
    // device path, however long) and "ComSpeed". The key is opened for
    // writing, not created; false when nothing was stored.
    bool WriteSerialSettings(const std::string& port, uint32_t bitsPerSecond);
    // The remembered port (as stored: a path or a "COMn") and speed.
    std::optional<std::string> ReadComInterface() const;
    std::optional<uint32_t> ReadComSpeed() const;

    // Read at every call, so that a run takes what is set when it starts.
    Options options() const;
    // A value that holds for this process only and wins over the
    // registry's (a host's command-line switch); the registry is not
    // touched. False for a name that is not an Options value.
    bool SetOptionForRun(const std::string& name, uint32_t value);
    void ClearOptionsForRun();

    // Paths of this system (plat::nativePath of the Windows-style join).
    // The trace file of a bus interface; "" for an id without one.
    std::string logFilePath(uint8_t busInterface) const;
    // A file in the library folder (give the ".so" name).
    std::string libraryPath(const std::string& fileName) const;
    // A file or folder below the application folder, e.g. "xsd\\x.xsd".
    std::string appPath(const std::string& relative) const;
    std::string savedObjectsPath() const;

    // The installation step: creates both keys, writes LogDir (the state
    // folder's "tamsel", created here), LibDir and AppDir. Values already
    // in the Recent key are kept.
    static bool InstallDefaults(const std::string& libDir, const std::string& appDir,
                                plat::RegistryStore& store = plat::registry());

private:
    plat::RegistryStore& m_store;
    mutable std::mutex m_mutex;
    Remembered m_remembered;
    Folders m_folders;
    std::optional<uint32_t> m_runFastScan, m_runBusLog, m_runHeartbeatTime, m_runBlockTransfer;
};

// The longest "ComInterface" read back: a device path.
inline constexpr size_t kDevicePathBytes = 4096;

// The device to open for a remembered port: "COM1" to "COM7" (the names a
// Windows installation left; any "COMn", letters in any case) are
// /dev/ttyS0 to /dev/ttyS6; anything else is a device path already.
std::string serialDevicePath(const std::string& port);

// The process-wide settings over plat::registry().
Settings& settings();

} // namespace settings
