#include "settings/Settings.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using settings::kDirectoriesKey;
using settings::kRecentKey;

class SettingsTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    plat::RegistryStore store{env.registryPath()};
    settings::Settings s{store};

    void recent() { ASSERT_TRUE(store.createKey(kRecentKey)); }
    void directories(const std::string& log, const std::string& lib, const std::string& app) {
        ASSERT_TRUE(store.createKey(kDirectoriesKey));
        ASSERT_TRUE(store.setString(kDirectoriesKey, "LogDir", log));
        ASSERT_TRUE(store.setString(kDirectoriesKey, "LibDir", lib));
        ASSERT_TRUE(store.setString(kDirectoriesKey, "AppDir", app));
    }
};

TEST_F(SettingsTest, StartsAtTheAskForEverythingValues) {
    const auto r = s.remembered();
    EXPECT_EQ(r.busInterface, 255);
    EXPECT_EQ(r.baudrate, 255);
    EXPECT_EQ(r.slaveAddress, 255);
    EXPECT_EQ(r.deviceType, 0u);
    EXPECT_EQ(r.revisionNumber, 0u);
    EXPECT_EQ(r.testFile, "");
    EXPECT_EQ(r.edsFile, "");
    EXPECT_EQ(r.deviceName, "");
    const auto f = s.folders();
    EXPECT_EQ(f.logDir, "");
    EXPECT_EQ(f.savedObjectsDir, "\\SavedObjects");
    EXPECT_EQ(g_language.load(), 0);
}

TEST_F(SettingsTest, KeyPathsUseTheClassId) {
    EXPECT_STREQ(kDirectoriesKey,
                 "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}\\Directories");
    EXPECT_STREQ(kRecentKey,
                 "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}\\Recent");
}

TEST_F(SettingsTest, RemembersTheLowByteOfByteValues) {
    recent();
    struct Row {
        uint32_t stored;
        uint8_t remembered;
    };
    const Row rows[] = {{263, 7}, {7, 7}, {255, 255}, {0x1234, 0x34}, {0xFFFFFF00u, 0}};
    for (const auto& r : rows) {
        ASSERT_TRUE(store.setDword(kRecentKey, "BusInterface", r.stored));
        ASSERT_TRUE(store.setDword(kRecentKey, "Baudrate", r.stored));
        ASSERT_TRUE(store.setDword(kRecentKey, "SlaveAddress", r.stored));
        s.LoadRegistrySettings();
        const auto m = s.remembered();
        EXPECT_EQ(m.busInterface, r.remembered) << r.stored;
        EXPECT_EQ(m.baudrate, r.remembered) << r.stored;
        EXPECT_EQ(m.slaveAddress, r.remembered) << r.stored;
    }
}

TEST_F(SettingsTest, LoadsEveryRememberedValue) {
    recent();
    store.setDword(kRecentKey, "DeviceType", 0x00020192);
    store.setDword(kRecentKey, "DeviceRevisionNumber", 0x00010005);
    store.setString(kRecentKey, "DeviceName", "Drive 1");
    store.setString(kRecentKey, "EDSFile", "/data/drive.eds");
    store.setString(kRecentKey, "TestSuite", "/data/suite.tst");
    s.LoadRegistrySettings();
    const auto m = s.remembered();
    EXPECT_EQ(m.deviceType, 0x00020192u);
    EXPECT_EQ(m.revisionNumber, 0x00010005u);
    EXPECT_EQ(m.deviceName, "Drive 1");
    EXPECT_EQ(m.edsFile, "/data/drive.eds");
    EXPECT_EQ(m.testFile, "/data/suite.tst");
    EXPECT_EQ(m.busInterface, 255); // not in the key: unchanged
}

TEST_F(SettingsTest, UnreadableValuesKeepThePreviousOnes) {
    recent();
    store.setDword(kRecentKey, "BusInterface", 7);
    store.setString(kRecentKey, "EDSFile", "/first.eds");
    s.LoadRegistrySettings();
    // Wrong type, too long (299 bytes fit, 300 do not), deleted.
    store.setString(kRecentKey, "BusInterface", "8");
    store.setString(kRecentKey, "EDSFile", std::string(300, 'x'));
    s.LoadRegistrySettings();
    EXPECT_EQ(s.remembered().busInterface, 7);
    EXPECT_EQ(s.remembered().edsFile, "/first.eds");
    store.setString(kRecentKey, "EDSFile", std::string(299, 'x'));
    s.LoadRegistrySettings();
    EXPECT_EQ(s.remembered().edsFile, std::string(299, 'x'));
}

TEST_F(SettingsTest, NewSettingsThenLastSettingsRestoresFromTheRegistry) {
    recent();
    store.setDword(kRecentKey, "BusInterface", 7);
    s.LoadRegistrySettings();
    const std::string before = testenv::readFile(env.registryPath());
    s.UseNewSettings();
    EXPECT_EQ(s.remembered().busInterface, 255);
    EXPECT_EQ(testenv::readFile(env.registryPath()), before); // registry not touched
    s.LoadRegistrySettings();
    EXPECT_EQ(s.remembered().busInterface, 7);
}

TEST_F(SettingsTest, EmptyOrMissingRecentKeyChangesNothing) {
    s.LoadRegistrySettings(); // no key at all
    EXPECT_EQ(s.remembered().busInterface, 255);
    recent();
    store.setDword(kRecentKey, "Baudrate", 3);
    store.setString(kRecentKey, "DeviceName", "Drive");
    s.LoadRegistrySettings();
    ASSERT_TRUE(store.deleteValue(kRecentKey, "Baudrate"));
    ASSERT_TRUE(store.deleteValue(kRecentKey, "DeviceName"));
    s.LoadRegistrySettings(); // empty key: previous values stay
    EXPECT_EQ(s.remembered().baudrate, 3);
    EXPECT_EQ(s.remembered().deviceName, "Drive");
    s.UseNewSettings();
    s.LoadRegistrySettings();
    EXPECT_EQ(s.remembered().baudrate, 255);
    EXPECT_EQ(s.remembered().deviceName, "");
}

TEST_F(SettingsTest, WritersNeverCreateTheRecentKey) {
    EXPECT_FALSE(s.WriteRecentDword("BusInterface", 7));
    EXPECT_FALSE(s.WriteRecentString("EDSFile", "/x.eds"));
    EXPECT_FALSE(store.keyExists(kRecentKey));
    EXPECT_FALSE(s.ReadRecentDword("BusInterface"));
    ASSERT_TRUE(s.CreateRecentKey());
    EXPECT_TRUE(s.WriteRecentDword("BusInterface", 7));
    EXPECT_TRUE(s.WriteRecentString("EDSFile", "/x.eds"));
    EXPECT_EQ(s.ReadRecentDword("businterface"), std::optional<uint32_t>(7));
    EXPECT_EQ(s.ReadRecentString("EDSFILE"), std::optional<std::string>("/x.eds"));
    // A choice of this run is remembered from the next load on.
    EXPECT_EQ(s.remembered().busInterface, 255);
    s.LoadRegistrySettings();
    EXPECT_EQ(s.remembered().busInterface, 7);
}

TEST_F(SettingsTest, WithoutDirectoriesKeyFoldersAreEmpty) {
    s.ReadDirectories();
    const auto f = s.folders();
    EXPECT_EQ(f.logDir, "");
    EXPECT_EQ(f.libDir, "");
    EXPECT_EQ(f.appDir, "");
    EXPECT_EQ(f.savedObjectsDir, "\\SavedObjects");
    // Root-relative names land in the Windows folder.
    EXPECT_EQ(s.savedObjectsPath(), env.windowsDir() + "/SavedObjects");
    EXPECT_EQ(s.logFilePath(3), env.windowsDir() + "/ProfibusDP.log");
}

TEST_F(SettingsTest, ReadsEachFolderCompletely) {
    const std::string lib = "/opt/" + std::string(200, 'l');
    directories("/l", lib, "/opt/app");
    s.ReadDirectories();
    const auto f = s.folders();
    EXPECT_EQ(f.logDir, "/l");
    EXPECT_EQ(f.libDir, lib);
    EXPECT_EQ(f.appDir, "/opt/app");
    EXPECT_EQ(f.savedObjectsDir, "/opt/app\\SavedObjects");
}

TEST_F(SettingsTest, FolderLongerThanTheLimitIsNotTaken) {
    directories("/log", "/lib", "/app");
    s.ReadDirectories();
    store.setString(kDirectoriesKey, "LogDir", "/" + std::string(255, 'x')); // 256 bytes + NUL
    store.setString(kDirectoriesKey, "LibDir", "/" + std::string(254, 'y')); // exactly fits
    s.ReadDirectories();
    EXPECT_EQ(s.folders().logDir, "/log");
    EXPECT_EQ(s.folders().libDir, "/" + std::string(254, 'y'));
}

TEST_F(SettingsTest, NativePathsOfFilesInTheFolders) {
    directories("/var/log/tamsel", "/usr/lib/tamsel/", "/usr/share/tamsel");
    s.ReadDirectories();
    struct Row {
        uint8_t bus;
        std::string path;
    };
    const Row rows[] = {
        {7, "/var/log/tamsel/CANopen_PCAN.log"},
        {9, "/var/log/tamsel/PROFIdrive_RS232.log"},
        {10, "/var/log/tamsel/PROFIdrive_PROFINET.log"},
        {0, ""},
        {11, ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(s.logFilePath(r.bus), r.path) << int(r.bus);
    EXPECT_EQ(s.libraryPath("TALDRV32.so"), "/usr/lib/tamsel/TALDRV32.so");
    EXPECT_EQ(s.appPath("xsd\\od.xsd"), "/usr/share/tamsel/xsd/od.xsd");
    EXPECT_EQ(s.savedObjectsPath(), "/usr/share/tamsel/SavedObjects");
}

TEST_F(SettingsTest, InstallationWritesFoldersAndKeepsRecentValues) {
    recent();
    store.setDword(kRecentKey, "BusInterface", 6);
    const std::string app = env.dir().file("app");
    ASSERT_TRUE(settings::Settings::InstallDefaults("/usr/lib/tamsel", app, store));
    ASSERT_TRUE(settings::Settings::InstallDefaults("/usr/lib/tamsel", app, store)); // again: harmless
    const std::string logDir = env.dir().file("state") + "/tamsel";
    EXPECT_TRUE(std::filesystem::is_directory(logDir));
    EXPECT_TRUE(std::filesystem::is_directory(app + "/SavedObjects"));
    s.ReadDirectories();
    EXPECT_EQ(s.folders().logDir, logDir);
    EXPECT_EQ(s.folders().libDir, "/usr/lib/tamsel");
    EXPECT_EQ(s.folders().appDir, app);
    EXPECT_EQ(s.logFilePath(7), logDir + "/CANopen_PCAN.log");
    EXPECT_EQ(store.query(kRecentKey, "BusInterface")->dword, 6u);
}

TEST_F(SettingsTest, SerialSettingsStoreTheWholeDevicePath) {
    const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    // Without the Recent key nothing is stored (the key is not created).
    EXPECT_FALSE(s.WriteSerialSettings("/dev/ttyUSB0", 115200));
    EXPECT_FALSE(s.ReadComInterface());
    recent();
    for (const std::string& port : {std::string("/dev/ttyUSB0"), std::string("/dev/ttyACM0"), byId,
                                    std::string("/dev/pts/17"), std::string("COM3")}) {
        ASSERT_TRUE(s.WriteSerialSettings(port, 19200)) << port;
        EXPECT_EQ(store.query(kRecentKey, "ComInterface")->str, port);
        EXPECT_EQ(s.ReadComInterface(), port);
    }
    EXPECT_EQ(store.query(kRecentKey, "ComSpeed")->dword, 19200u);
    EXPECT_EQ(s.ReadComSpeed(), 19200u);
}

TEST_F(SettingsTest, OptionsComeFromTheRegistryAndARunsOwnValuesWin) {
    // Defaults without the key.
    settings::Options o = s.options();
    EXPECT_FALSE(o.fastScan);
    EXPECT_FALSE(o.busLog);
    EXPECT_EQ(o.heartbeatTimeMs, 100u);
    EXPECT_TRUE(o.blockTransfer) << "block transfer where the slave has it, unless turned off";
    EXPECT_EQ(o.traceMaxBytes(), 50u << 20);

    ASSERT_TRUE(store.createKey(settings::kOptionsKey));
    ASSERT_TRUE(store.setDword(settings::kOptionsKey, "FastScan", 1));
    ASSERT_TRUE(store.setDword(settings::kOptionsKey, "HeartbeatTime", 250));
    o = s.options();
    EXPECT_TRUE(o.fastScan);
    EXPECT_FALSE(o.busLog);
    EXPECT_EQ(o.heartbeatTimeMs, 250u);

    // A value of this run wins and is never written; names as in the registry.
    EXPECT_TRUE(s.SetOptionForRun("buslog", 1));
    EXPECT_TRUE(s.SetOptionForRun("FastScan", 0));
    EXPECT_FALSE(s.SetOptionForRun("Baudrate", 1));
    o = s.options();
    EXPECT_FALSE(o.fastScan);
    EXPECT_TRUE(o.busLog);
    EXPECT_FALSE(store.query(settings::kOptionsKey, "BusLog"));
    EXPECT_EQ(store.query(settings::kOptionsKey, "FastScan")->dword, 1u);

    // 0 would leave the slave without a heartbeat the master waits for.
    ASSERT_TRUE(store.setDword(settings::kOptionsKey, "HeartbeatTime", 0));
    EXPECT_EQ(s.options().heartbeatTimeMs, 100u);
    // A text where a number belongs is not taken.
    ASSERT_TRUE(store.setString(settings::kOptionsKey, "HeartbeatTime", "50"));
    EXPECT_EQ(s.options().heartbeatTimeMs, 100u);

    s.ClearOptionsForRun();
    EXPECT_TRUE(s.options().fastScan);
    EXPECT_FALSE(s.options().busLog);

    ASSERT_TRUE(store.setDword(settings::kOptionsKey, "BlockTransfer", 0));
    EXPECT_FALSE(s.options().blockTransfer);
    EXPECT_TRUE(s.SetOptionForRun("blocktransfer", 1));
    EXPECT_TRUE(s.options().blockTransfer);
    s.ClearOptionsForRun();
    EXPECT_FALSE(s.options().blockTransfer);

    // Megabytes as the user counts them; 0 would let the trace grow without end.
    const struct {
        uint32_t stored;
        uint64_t bytes;
    } traceRows[] = {{1, 1u << 20}, {0, 50u << 20}, {0xFFFFFFFFu, uint64_t{0xFFFFFFFFu} << 20}};
    for (const auto& r : traceRows) {
        ASSERT_TRUE(store.setDword(settings::kOptionsKey, "TraceMaxMB", r.stored));
        EXPECT_EQ(s.options().traceMaxBytes(), r.bytes) << r.stored;
    }
}

TEST(SerialDevicePathTest, WindowsPortNamesMapToTheFirstSerialDevices) {
    const struct {
        const char* remembered;
        const char* path;
    } rows[] = {
        {"COM1", "/dev/ttyS0"},
        {"COM7", "/dev/ttyS6"},
        {"com2", "/dev/ttyS1"},
        {"COM12", "/dev/ttyS11"},
        {"COM0", "COM0"},
        {"COM", "COM"},
        {"COM1x", "COM1x"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"", ""},
        {"/dev/serial/by-id/usb-x", "/dev/serial/by-id/usb-x"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(settings::serialDevicePath(r.remembered), r.path) << r.remembered;
}

TEST(SettingsProcessWideTest, UsesTheStoreFromTheEnvironment) {
    testenv::IsolatedEnv env;
    plat::RegistryStore own(env.registryPath());
    ASSERT_TRUE(own.createKey(kRecentKey));
    ASSERT_TRUE(own.setDword(kRecentKey, "SlaveAddress", 0x105));
    settings::settings().LoadRegistrySettings();
    EXPECT_EQ(settings::settings().remembered().slaveAddress, 5);
    EXPECT_EQ(&settings::settings().store(), &plat::registry());
}

} // namespace
