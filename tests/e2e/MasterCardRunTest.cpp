// Bus interface 8 end to end with the real programs: tamsel-cli runs a
// script against the control, whose directory reaches tamsel-simdrive
// through the simulated CIF32DLL.so, whose board carries the CANopen
// master firmware on a tamsel-canhub of the test's own. A python-can
// recorder on the same bus shows the card's frames.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/HostRunFixture.h"
#include "support/Peer.h"
#include "support/Program.h"
#include "support/TestEnv.h"

namespace {

using testenv::kDriveNode;
using testenv::Program;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPythonCanMissing =
    "/usr/bin/python3 cannot import python-can's socketcand interface (Debian package python3-can missing)";

bool pythonCanAvailable() {
    if (::access(kPython, X_OK) != 0)
        return false;
    Program py;
    return py.start({kPython, "-c", "import can.interfaces.socketcand"}) && py.finish(60000) == 0;
}

constexpr const char* kCardLine = "timeout canopen-sdo = 200\n[board 0]\nfirmware = \"CANopen Master\"\n";

class MasterCardRun : public testenv::HostRunFixture {
protected:
    std::unique_ptr<testenv::ScopedEnv> lineEnv;

    void SetUp() override {
        HostRunFixture::SetUp();
        const std::string path = env.dir().file("line.conf");
        // The card waits for the simulated drive as long as the tool does
        // (HostRunFixture's SDO time-out), a little less, so that its "no
        // response" still comes before the tool stops waiting.
        ASSERT_TRUE(testenv::writeFile(path, kCardLine));
        lineEnv = std::make_unique<testenv::ScopedEnv>("TAMSEL_PROFIBUS_SIM", path);
    }

    // Scan through the card, choose the drive, read everything.
    static std::string running() {
        return "SetLanguageEnglish\n"
               "UseNewSettings\n"
               "answer file \"" +
               testenv::defaultEdsPath() +
               "\"\n"
               "SelectBusInterface 8\n"
               "Start\n"
               "wait OnSelectSlave 90\n"
               "GetNumberOfDevices\n"
               "GetDevice 0\n"
               "SetDevice $_\n"
               "waitstate 16 120\n"
               "GetStatusText\n";
    }
};

} // namespace

TEST_F(MasterCardRun, ScanSelectReadWriteAndMoveTheDriveThroughTheCard) {
    startDrive(drive);
    runScript(cli, running() + "GetParamValueAsString 0x1008 0\n"
                               "SetParamValue 0x6083 0 25000\n"
                               "wait OnItemStateChanged(0x6083, 0) 10\n"
                               "RequestUpdate 0x6083\n"
                               "wait OnItemStateChanged(0x6083, 2) 10\n"
                               "GetParamValue 0x6083 0\n"
                               "SetDriveSpeed 20\n"
                               "SetDriveAcceleration 10\n"
                               "SetDriveDeceleration 10\n"
                               "SetDriveTargetPosition 6000\n"
                               "StartDriveTraversingTask\n"
                               "wait OnNewDriveState(1) 10\n"
                               "wait OnNewDriveState(6) 60\n"
                               "GetDrivePositionActualValue\n"
                               "sleep 300\n"
                               "GetDrivePositionActualValue\n"
                               "GetDriveStateAsString\n");
    EXPECT_EQ(cli.finish(240000), 0) << cli.all("OnItemStateChanged");
    EXPECT_EQ(cli.result("GetNumberOfDevices"), "1") << cli.all("OnItemStateChanged");
    EXPECT_EQ(cli.result("GetDevice"), std::to_string(kDriveNode));
    EXPECT_NE(cli.result("GetStatusText").find("Object directory complete. Normal operation."), std::string::npos)
        << cli.result("GetStatusText");
    EXPECT_EQ(cli.result("GetParamValueAsString"), "\"VPD-480\"");
    EXPECT_EQ(cli.result("GetParamValue"), "25000") << "written and read back through the mailbox";
    // The CiA 402 operations reached the drive through the card's PDOs.
    EXPECT_GE(cli.lineOf("event OnNewDriveState(6)"), 0) << cli.all("OnItemStateChanged");
    EXPECT_EQ(cli.result("GetDrivePositionActualValue", 2), "6000") << cli.all("OnItemStateChanged");
    // The node state is the one of the card's last diagnostics record.
    EXPECT_EQ(cli.result("GetDriveStateAsString").find("\"Slave CANopen State :  "), 0u)
        << cli.result("GetDriveStateAsString");
    EXPECT_NE(cli.result("GetDriveStateAsString").find("DSP402: Operation enabled"), std::string::npos);
}

TEST_F(MasterCardRun, ARecorderOnTheBusSeesTheCardsFrames) {
    REQUIRE_PEER(pythonCanAvailable(), kPythonCanMissing);
    startDrive(drive);
    Program recorder;
    ASSERT_TRUE(recorder.start({kPython, testenv::sourceDir() + "/tests/e2e/pycan_recorder.py", "--port",
                                std::to_string(hub.port()), "--seconds", "200"}));
    ASSERT_TRUE(recorder.waitFor("ready", 30000)) << recorder.all();
    runScript(cli, running() + "sleep 1500\n");
    EXPECT_EQ(cli.finish(240000), 0) << cli.all("OnItemStateChanged");
    // What the recorder printed meanwhile is taken in before it stops.
    recorder.waitFor("\x01never\x01", 2000);
    recorder.stop();
    const std::string frames = recorder.all();
    auto seen = [&frames](const std::string& line) { return frames.find(line) != std::string::npos; };
    const std::string node = std::to_string(kDriveNode);
    EXPECT_TRUE(seen("\n605 0 8 4000100000000000")) << "the scan's upload of 0x1000 to 0x600 + node\n"
                                                    << frames.substr(0, 2000);
    EXPECT_TRUE(seen("\n601 0 8 4000100000000000")) << "every node id is asked";
    EXPECT_TRUE(seen("\n605 0 8 4008100000000000")) << "the device name read through the mailbox";
    EXPECT_TRUE(seen("\n000 0 2 0105")) << "NMT start of the node";
    EXPECT_TRUE(seen("\n705 1 ")) << "guarding remote frames";
    EXPECT_TRUE(seen("\n080 0 0")) << "SYNC";
    EXPECT_TRUE(seen("\n205 0 ")) << "the first receive PDO of the node";
    // NMT start comes after the reads, guarding and SYNC after the start.
    const size_t start = frames.find("\n000 0 2 0105");
    EXPECT_LT(frames.find("\n605 0 8 4008100000000000"), start);
    EXPECT_GT(frames.find("\n080 0 0", start), start);
    EXPECT_GT(frames.find("\n705 1 ", start), start);
}

TEST_F(MasterCardRun, AFailedStartEndsTheRunInStateThreeWithItsText) {
    struct Case {
        const char* name;
        const char* line;
        const char* text;
    };
    const Case cases[] = {
        {"no CANopen board", "[board 0]\n", "Board not found:  Hilscher CANopen Master CIF-COM"},
        {"mailbox time-out", "[board 0]\nfirmware = \"CANopen Master\"\nknob = no-answer\n", "SendReceiveMessage() : "},
        {"no slave on the bus", "[board 0]\nfirmware = \"CANopen Master\"\n", "No slave found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testenv::writeFile(env.dir().file("line.conf"), c.line));
        Program run;
        runScript(run,
                  "SetLanguageEnglish\nUseNewSettings\nSelectBusInterface 8\nStart\nwaitstate 3 60\nGetState\n"
                  "GetStatusText\n",
                  std::string("fail-") + std::to_string(&c - cases) + ".tsc");
        EXPECT_EQ(run.finish(120000), 1) << "a run that ends in state 3 fails\n" << run.all();
        EXPECT_EQ(run.result("GetState"), "3") << run.all();
        EXPECT_NE(run.result("GetStatusText").find(c.text), std::string::npos) << run.result("GetStatusText");
    }
}

// The commissioning run of the README through the card: the script starts
// the bus and the drive itself and says OK only when the write read back.
TEST(CommissionScriptCard, RunsThroughTheMasterCard) {
    testenv::IsolatedEnv env;
    testenv::ScopedEnv build("TAMSEL_BUILD", testenv::buildDir());
    testenv::ScopedEnv tmp("TMPDIR", env.dir().path());
    Program run;
    ASSERT_TRUE(run.start({"/bin/bash", testenv::sourceDir() + "/scripts/commission.sh", "--card"}));
    EXPECT_EQ(run.finish(280000), 0) << run.all();
    EXPECT_TRUE(run.printed("== commissioning (CANopen master card, bus interface 8): OK")) << run.all();
    EXPECT_TRUE(run.printed("-> written 25000 -> read back 25000")) << run.all();
    EXPECT_TRUE(run.printed("DSP402: Operation enabled")) << run.all();
}

// An option the script does not know is refused before anything starts,
// rather than taken for the name of a script.
TEST(CommissionScriptCard, RefusesUnknownOptions) {
    testenv::IsolatedEnv env;
    testenv::ScopedEnv build("TAMSEL_BUILD", testenv::buildDir());
    testenv::ScopedEnv tmp("TMPDIR", env.dir().path());
    for (const char* option : {"--cards", "-c", "--help"}) {
        SCOPED_TRACE(option);
        Program run;
        ASSERT_TRUE(run.start({"/bin/bash", testenv::sourceDir() + "/scripts/commission.sh", option}));
        EXPECT_EQ(run.finish(30000), 2) << run.all();
        EXPECT_TRUE(run.printed("commission: unknown option")) << run.all();
        EXPECT_FALSE(run.printed("== starting")) << run.all();
    }
}
