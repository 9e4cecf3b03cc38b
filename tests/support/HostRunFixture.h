// The world of a host-driven run with the real programs: a hub of the
// test's own, an installation (registry, folders, CAN port profile) in an
// isolated environment, and room for a simulated drive and tamsel-cli.
// Every program is stopped on every path.
#pragma once
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Profile.h"
#include "platform/Registry.h"
#include "sim/bus/HubProcess.h"
#include "support/Program.h"
#include "support/TestEnv.h"

namespace testenv {

inline constexpr const char* kRecentKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}\\Recent";
inline constexpr int kDriveNode = 5;

inline std::string defaultEdsPath() { return sourceDir() + "/sim/devices/eds/VPD-480.eds"; }

class HostRunFixture : public ::testing::Test {
protected:
    IsolatedEnv env;
    tamsel::hub::HubProcess hub;
    std::unique_ptr<ScopedEnv> hubEnv;
    // The simulated drive on a loaded machine may answer later than the
    // 50 ms a real drive does: no transfer of tamsel-cli is lost to that.
    // A test that waits for time-outs on purpose (a scan of an empty bus)
    // resets it before it starts tamsel-cli.
    std::optional<ScopedEnv> sdoTimeout{std::in_place, "TAMSEL_SDO_TIMEOUT_MS", kSimulatedSdoTimeoutMs};
    // The same for the LSS Fastscan, where a late answer is a device missed.
    ScopedEnv lssTimeout{"TAMSEL_LSS_TIMEOUT_MS", kSimulatedLssTimeoutMs};
    Program drive;
    Program cli;
    bool driveWithControlFile = false; // the drive takes commands (tellDrive)

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(hub.start(binDir() + "/tamsel-canhub", {}, &error)) << error;
        hubEnv = std::make_unique<ScopedEnv>("TAMSEL_CANHUB", hub.address());
        Program install;
        ASSERT_TRUE(install.start({binDir() + "/tamsel-cli", "--install"}));
        ASSERT_EQ(install.finish(60000), 0) << install.all();
        plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
        ASSERT_TRUE(ini.writeString("GTALSIM", "Driver", libDir() + "/PCAN_USB.so"));
        ASSERT_TRUE(ini.writeString("GTALSIM", "Baudrate", "1000"));
    }

    void TearDown() override {
        cli.stop();
        drive.stop();
        hub.stop();
    }

    std::string controlFile() const { return env.dir().file("drive.control"); }

    void startDrive(Program& p, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {binDir() + "/tamsel-simdrive",
                                         "--canopen",
                                         "--node",
                                         std::to_string(kDriveNode),
                                         "--hub",
                                         hub.address(),
                                         "--store",
                                         env.dir().file("drive-store.txt")};
        if (driveWithControlFile) {
            ASSERT_TRUE(writeFile(controlFile(), ""));
            args.push_back("--control");
            args.push_back(controlFile());
        }
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(p.start(args));
        ASSERT_TRUE(p.waitFor("ready", 20000)) << p.all();
    }

    // A command to the running drive (fault injection and the like).
    void tellDrive(const std::string& line) {
        std::ofstream(controlFile(), std::ios::app) << line << "\n";
        drive.signal(SIGUSR1);
    }

    // The remembered slave and data sheet of a last run: no scan.
    void rememberSlave(const std::string& eds = defaultEdsPath()) {
        plat::RegistryStore reg(env.registryPath());
        ASSERT_TRUE(reg.createKey(kRecentKey));
        ASSERT_TRUE(reg.setDword(kRecentKey, "SlaveAddress", kDriveNode));
        ASSERT_TRUE(reg.setDword(kRecentKey, "DeviceType", 0x0192));
        ASSERT_TRUE(reg.setDword(kRecentKey, "DeviceRevisionNumber", 0x00020007));
        ASSERT_TRUE(reg.setString(kRecentKey, "DeviceName", "VPD-480"));
        ASSERT_TRUE(reg.setString(kRecentKey, "EDSFile", eds));
    }

    void runScript(Program& p, const std::string& body, const std::string& name = "run.tsc") {
        const std::string path = env.dir().file(name);
        ASSERT_TRUE(writeFile(path, body));
        ASSERT_TRUE(p.start({binDir() + "/tamsel-cli", path}));
    }
};

} // namespace testenv
