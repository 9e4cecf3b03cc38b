// Host-driven CANopen runs end to end with the real programs: tamsel-cli
// runs a script against the control, which reaches tamsel-simdrive on a
// tamsel-canhub of the test's own through TALDRV32.so and the simulated
// PEAK adapter. Every program is stopped on every path (the objects below
// end them in their destructors).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/Paths.h"
#include "platform/Profile.h"
#include "platform/Registry.h"
#include "sim/bus/HubProcess.h"
#include "support/HostRunFixture.h"
#include "support/Program.h"
#include "support/TestEnv.h"

namespace {

using testenv::kDriveNode;
using testenv::Program;
constexpr int kNode = kDriveNode;
std::string edsPath() { return testenv::defaultEdsPath(); }

class HostRunTest : public testenv::HostRunFixture {
protected:
    using HostRunFixture::runScript;
    void runScript(const std::string& body) { runScript(cli, body); }

    // A simulated drive at another node id, stopped with the test.
    void startDriveAt(Program& p, int node) {
        ASSERT_TRUE(p.start({testenv::binDir() + "/tamsel-simdrive", "--canopen", "--node", std::to_string(node),
                             "--hub", hub.address(), "--store", env.dir().file("store" + std::to_string(node))}));
        ASSERT_TRUE(p.waitFor("ready", 20000)) << p.all();
    }

    std::string scriptFile(const std::string& body) {
        const std::string path = env.dir().file("run.tsc");
        EXPECT_TRUE(testenv::writeFile(path, body));
        return path;
    }

    static std::string lastSettingsStart(const std::string& eds = edsPath()) {
        return "SetLanguageEnglish\n"
               "LoadRegistrySettings\n"
               "answer file \"" +
               eds +
               "\"\n"
               "SelectBusInterface 7\n"
               "Start\n"
               "wait OnSelectSlave 60\n"
               "GetNumberOfDevices\n"
               "GetDevice 0\n"
               "SetDevice $_\n";
    }
};

} // namespace

TEST_F(HostRunTest, LastSettingsRunReadsWritesStoresAndRestores) {
    startDrive(drive);
    rememberSlave();
    runScript(lastSettingsStart() + "waitstate 16 90\n"
                                    "GetStatusText\n"
                                    "GetParamValueAsString 0x1008 0\n"
                                    "GetParamValue 0x6083 0\n"
                                    "SetParamValue 0x6083 0 12345\n"
                                    "wait OnItemStateChanged(0x6083, 0) 10\n"
                                    "GetParamError 0x6083\n"
                                    "RequestUpdate 0x6083\n"
                                    "wait OnItemStateChanged(0x6083, 2) 10\n"
                                    "GetParamValue 0x6083 0\n"
                                    "answer ok\n"
                                    "StoreParameters\n"
                                    "answer ok\n"
                                    "RestoreParameters\n"
                                    "GetState\n");
    const int rc = cli.finish(180000);
    EXPECT_EQ(rc, 0) << cli.all();
    EXPECT_EQ(cli.result("GetNumberOfDevices"), "1");
    EXPECT_EQ(cli.result("GetDevice"), "5");
    EXPECT_EQ(cli.result("waitstate 16"), "ok") << cli.all();
    EXPECT_NE(cli.result("GetStatusText").find("Object directory complete. Normal operation."), std::string::npos);
    EXPECT_EQ(cli.result("GetParamValueAsString"), "\"VPD-480\"");
    EXPECT_EQ(cli.result("GetParamValue"), "50000");
    EXPECT_EQ(cli.result("GetParamError"), "0");
    EXPECT_EQ(cli.result("GetParamValue", 2), "12345");
    EXPECT_EQ(cli.result("StoreParameters"), "0") << cli.all();
    EXPECT_EQ(cli.result("RestoreParameters"), "0") << cli.all();
    EXPECT_TRUE(cli.printed("Objects stored in non volatile memory"));
    EXPECT_TRUE(cli.printed("Restore Default parameters successful"));
    EXPECT_EQ(cli.result("GetState"), "16");
    // No scan was made: the remembered slave was offered at once.
    EXPECT_FALSE(cli.printed("Bus Scan"));
}

TEST_F(HostRunTest, BrokenDataSheetEndsInStateThreeWithItsOwnText) {
    startDrive(drive);
    rememberSlave();
    runScript(lastSettingsStart(testenv::sourceDir() + "/tests/fixtures/eds/bad_sub_without_data_type.eds") +
              "waitstate 3 60\n"
              "GetStatusText\n"
              "GetState\n");
    cli.finish(120000);
    const std::string status = cli.result("GetStatusText");
    EXPECT_NE(status.find("DataType="), std::string::npos) << cli.all();
    EXPECT_EQ(status.find("Shutdown by user"), std::string::npos) << status;
    EXPECT_EQ(cli.result("GetState"), "3");
}

// Data sheets as they come from the field: one lists an object it has no
// section for, one counts its manufacturer objects as 0, lists one without
// a section and has fifteen sections it lists nowhere. The drive runs on
// the sheet, the tool reads it: both take the sections that are there, and
// the start-up reaches state 16.
TEST_F(HostRunTest, DataSheetsWithObjectListsAndSectionsApartStillStartUp) {
    struct Row {
        const char* file;
        const char* object; // read back once running
        const char* value;
    };
    for (const Row& row : {Row{"field_listed_without_section.eds", "0x6083", "50000"},
                           Row{"field_sections_listed_nowhere.eds", "0x2005", "5"}}) {
        SCOPED_TRACE(row.file);
        const std::string sheet = testenv::sourceDir() + "/tests/fixtures/eds/" + row.file;
        Program drive;
        startDrive(drive, {"--eds", sheet});
        rememberSlave(sheet);
        Program run;
        runScript(run, lastSettingsStart(sheet) + "waitstate 16 90\nGetParamValue " + row.object + " 0\nGetState\n");
        EXPECT_EQ(run.finish(120000), 0) << run.all();
        EXPECT_EQ(run.result("GetParamValue"), row.value) << run.all();
        EXPECT_EQ(run.result("GetState"), "16");
        run.stop();
        drive.stop();
    }
}

TEST_F(HostRunTest, RefusedObjectIsReportedAndTheRunGoesOn) {
    startDrive(drive);
    rememberSlave();
    runScript(lastSettingsStart() + "waitstate 16 90\n"
                                    "SetParamValue 0x1000 0 7\n" // the device type is read-only
                                    "wait OnItemStateChanged(0x1000, 1) 10\n"
                                    "GetParamError 0x1000\n"
                                    "GetStatusText\n"
                                    "GetParamValue 0x607F 0\n"
                                    "GetState\n");
    cli.finish(180000);
    EXPECT_TRUE(cli.printed("wait OnItemStateChanged(4096, 1) -> ok")) << cli.all();
    EXPECT_EQ(cli.result("GetParamError"), "1");
    EXPECT_NE(cli.result("GetStatusText").find("ObjID=0x1000 Sub=0 CCD=CCD_DOWNLOAD"), std::string::npos) << cli.all();
    EXPECT_NE(cli.result("GetStatusText").find("0x06010002"), std::string::npos) << cli.all();
    EXPECT_EQ(cli.result("GetParamValue"), "30000");
    EXPECT_EQ(cli.result("GetState"), "16");
}

TEST_F(HostRunTest, SlaveThatStopsAnsweringIsReportedWithoutAHang) {
    startDrive(drive);
    rememberSlave();
    runScript(lastSettingsStart() + "waitstate 16 90\n"
                                    "sleep 4000\n"
                                    "GetStatusText\n"
                                    "RequestUpdate 0x6083\n"
                                    "wait OnItemStateChanged(0x6083, 1) 10\n"
                                    "GetParamError 0x6083\n"
                                    "answer ok\n"
                                    "StoreParameters\n"
                                    "GetState\n");
    ASSERT_TRUE(cli.waitFor("waitstate 16 -> ok", 120000)) << cli.all();
    drive.signal(SIGUSR2); // the drive falls silent
    cli.finish(120000);
    EXPECT_NE(cli.result("GetStatusText").find("Guarding Error. Slave not responding."), std::string::npos)
        << cli.all();
    EXPECT_TRUE(cli.printed("wait OnItemStateChanged(24707, 1) -> ok")) << cli.all();
    EXPECT_EQ(cli.result("GetParamError"), "1");
    EXPECT_EQ(cli.result("StoreParameters"), "-1");
    EXPECT_EQ(cli.result("GetState"), "16");
}

TEST_F(HostRunTest, SlaveThatResetsInTheMiddleIsStartedAgain) {
    startDrive(drive);
    rememberSlave();
    runScript(lastSettingsStart() + "waitstate 16 90\n"
                                    "SetParamValue 0x6083 0 777\n"
                                    "wait OnItemStateChanged(0x6083, 0) 10\n"
                                    "sleep 6000\n"
                                    "GetStatusText\n"
                                    "RequestUpdate 0x6083\n"
                                    "wait OnItemStateChanged(0x6083, 2) 10\n"
                                    "GetParamValue 0x6083 0\n"
                                    "GetState\n");
    ASSERT_TRUE(cli.waitFor("wait OnItemStateChanged(24707, 0) -> ok", 120000)) << cli.all();
    // The drive goes away and comes back: it boots with its stored values.
    drive.stop();
    Program again;
    startDrive(again);
    cli.finish(120000);
    EXPECT_NE(cli.result("GetStatusText").find("was reset"), std::string::npos) << cli.all();
    EXPECT_TRUE(cli.printed("wait OnItemStateChanged(24707, 2) -> ok")) << cli.all();
    EXPECT_EQ(cli.result("GetParamValue"), "50000"); // 777 was never stored
    EXPECT_EQ(cli.result("GetState"), "16");
    again.stop();
}

TEST_F(HostRunTest, DriveWithoutGuardingRunsOnItsHeartbeatAndIsReportedWhenSilent) {
    // The drive's data sheet without 0x100C and 0x100D: it answers no
    // guarding and is told to produce a heartbeat instead.
    const std::string eds = testenv::sourceDir() + "/sim/devices/eds/VPD-480-heartbeat.eds";
    startDrive(drive, {"--eds", eds});
    rememberSlave(eds);
    runScript(lastSettingsStart(eds) + "waitstate 16 90\n"
                                       "GetParamValue 0x1017 0\n"
                                       "sleep 2000\n"
                                       "GetStatusText\n"
                                       "sleep 1500\n"
                                       "GetStatusText\n"
                                       "GetState\n");
    ASSERT_TRUE(cli.waitFor("GetStatusText ->", 120000)) << cli.all();
    EXPECT_EQ(cli.result("GetParamValue"), "100");
    EXPECT_NE(cli.result("GetStatusText").find("Object directory complete. Normal operation."), std::string::npos)
        << cli.all();
    drive.signal(SIGUSR2); // the drive falls silent
    cli.finish(120000);
    EXPECT_NE(cli.result("GetStatusText", 2).find("Guarding Error. Slave not responding."), std::string::npos)
        << cli.all();
    EXPECT_EQ(cli.result("GetState"), "16");
}

TEST_F(HostRunTest, FastScanFindsEveryDriveAndTheBusLogHoldsTheRun) {
    // A pass waits one SDO time-out for 127 answers, which three simulated
    // drives on a loaded machine may not all give within 50 ms: the
    // fixture's longer time-out stays.
    startDrive(drive);
    Program second, third;
    startDriveAt(second, 9);
    startDriveAt(third, 3);
    // Two passes of one SDO time-out each: far within the bound the
    // specified scan (2 x 126 time-outs, about 13 s) cannot meet.
    ASSERT_TRUE(cli.start({testenv::binDir() + "/tamsel-cli", "--fast-scan", "--bus-log",
                           scriptFile("SetLanguageEnglish\n"
                                      "UseNewSettings\n"
                                      "SelectBusInterface 7\n"
                                      "Start\n"
                                      "wait OnSelectSlave 6\n"
                                      "GetNumberOfDevices\n"
                                      "GetDevice 0\n"
                                      "GetDevice 1\n"
                                      "GetDevice 2\n")}));
    EXPECT_EQ(cli.finish(120000), 0) << cli.all();
    EXPECT_EQ(cli.result("wait OnSelectSlave"), "ok") << cli.all();
    EXPECT_EQ(cli.result("GetNumberOfDevices"), "3");
    EXPECT_EQ(cli.result("GetDevice", 1), "3");
    EXPECT_EQ(cli.result("GetDevice", 2), "5");
    EXPECT_EQ(cli.result("GetDevice", 3), "9");
    // The options held for that run only: the registry has no Options key.
    plat::RegistryStore reg(env.registryPath());
    EXPECT_FALSE(
        reg.keyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}\\Options"));
    // Beside the trace file: the polls of the scan and the drives' answers.
    const std::string log = testenv::readFile(plat::stateHome() + "/tamsel/CANopen_PCAN.candump.log");
    EXPECT_NE(log.find(" can0 605#4000100000000000"), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find(" can0 585#43001000"), std::string::npos) << log.substr(0, 2000);
}

TEST_F(HostRunTest, EmptyBusEndsWithNoSlaveFound) {
    sdoTimeout.reset(); // the scan waits out every node's time-out
    runScript("SetLanguageEnglish\n"
              "UseNewSettings\n"
              "SelectBusInterface 7\n"
              "Start\n"
              "waitstate 3 120\n"
              "GetStatusText\n"
              "GetNumberOfDevices\n");
    cli.finish(180000);
    EXPECT_NE(cli.result("GetStatusText").find("No slave found."), std::string::npos) << cli.all();
    EXPECT_EQ(cli.result("GetNumberOfDevices"), "0");
}

TEST(CommissionScript, ScansSelectsWritesReadsBackAndStores) {
    testenv::IsolatedEnv env;
    testenv::ScopedEnv build("TAMSEL_BUILD", testenv::buildDir());
    testenv::ScopedEnv tmp("TMPDIR", env.dir().path());
    Program run;
    ASSERT_TRUE(run.start({"/bin/bash", testenv::sourceDir() + "/scripts/commission.sh"}));
    const int rc = run.finish(280000);
    EXPECT_EQ(rc, 0) << run.all();
    EXPECT_TRUE(run.printed("== commissioning: OK")) << run.all();
    EXPECT_TRUE(run.printed("read back 25000")) << run.all();
}
