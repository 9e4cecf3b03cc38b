// CiA 402 drive control end to end with the real programs: tamsel-cli runs
// a script against the control, which reaches tamsel-simdrive on a
// tamsel-canhub of the test's own through TALDRV32.so and the simulated
// PEAK adapter. The drive moves in time on its own clock, so the checks
// are orders and generous bounds, never exact times.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// Converts each answer text with std::stod, which throws on text that is not a number, so an error
// answer aborts the test instead of comparing as zero.
std::vector<double> numbers(const std::vector<std::string>& texts) {
    std::vector<double> out;
    for (const auto& t : texts)
        out.push_back(std::stod(t));
    return out;
}

class DriveRunTest : public testenv::HostRunFixture {
protected:
    // Set in the constructor rather than in a test body, so the flag is already in place when
    // gtest calls the fixture's SetUp.
    DriveRunTest() { driveWithControlFile = true; }

    // Builds the script prefix that every test shares. It answers the file prompt with the EDS
    // path, selects bus interface 7 and starts. It waits up to 60 for OnSelectSlave, then passes
    // the first device through $_, which is the previous command's answer, to SetDevice. It
    // finishes by waiting for state 16, so every command appended after it runs against a
    // selected, started device.
    static std::string running(const std::string& eds = edsPath()) {
        return "SetLanguageEnglish\n"
               "LoadRegistrySettings\n"
               "answer file \"" +
               eds +
               "\"\n"
               "SelectBusInterface 7\n"
               "Start\n"
               "wait OnSelectSlave 60\n"
               "GetDevice 0\n"
               "SetDevice $_\n"
               "waitstate 16 90\n";
    }
    // Speed 20 % of 0x607F (30000: 6000 units/s), ramps 10 % of 200000.
    static std::string moveTo(int target) {
        // With the figures in the comment above, the drive cruises at 6000 units per second. A
        // 12000 move therefore spans a little over two seconds, which is the window that eight
        // samples 250 ms apart are meant to cover.
        return "SetDriveSpeed 20\n"
               "SetDriveAcceleration 10\n"
               "SetDriveDeceleration 10\n"
               "SetDriveTargetPosition " +
               std::to_string(target) +
               "\n"
               "StartDriveTraversingTask\n";
    }
};

// A getter answers the value held now and asks for a fresh one: the
// second of two calls gives the drive's value of that moment.
std::string fresh(const std::string& getter) { return getter + "\nsleep 300\n" + getter + "\n"; }
// The second of each pair of answers.
std::vector<std::string> freshResults(const std::vector<std::string>& all) {
    // Keeps the answers at odd indexes. For four answers a0..a3 it returns a1 and a3, and an
    // unpaired last answer is dropped.
    std::vector<std::string> out;
    for (size_t i = 1; i < all.size(); i += 2)
        out.push_back(all[i]);
    return out;
}

// Same figure as the moveTo comment: 20 % of 30000. It serves only as an upper bound on how far a
// sample may advance.
constexpr double kSpeed = 6000; // units per second at 20 %
// Sleep between the position samples; it feeds both the script and the per-step speed bound.
constexpr int kSampleMs = 250;

} // namespace

TEST_F(DriveRunTest, MoveToATargetWithPositionsOnTheWay) {
    startDrive(drive);
    rememberSlave();
    std::string samples;
    // Eight sampling reads, plus one before the move and one after state 6, give the ten positions
    // that are checked below.
    for (int i = 0; i < 8; ++i)
        samples += "GetDrivePositionActualValue\nsleep " + std::to_string(kSampleMs) + "\n";
    runScript(cli, running() + "GetDrivePositionActualValue\n" + moveTo(12000) +
                       "wait OnNewDriveState(1) 10\n"
                       "wait OnNewDriveState(4) 20\n" +
                       samples +
                       "wait OnNewDriveState(6) 30\n"
                       "GetDrivePositionActualValue\n"
                       "GetDriveStateAsString\n"
                       "GetDriveState\n");
    // The timeout is large because the drive runs on its own clock. On failure the message shows
    // only the OnItemStateChanged lines.
    EXPECT_EQ(cli.finish(180000), 0) << cli.all("OnItemStateChanged");
    // Drive states in their order: traversing, set-point sent, done.
    const int traversing = cli.lineOf("event OnNewDriveState(1)");
    // lineOf gives the printed line's index. Only traversing is asserted non-negative, so a
    // missing later state shows up as a failed ordering check instead.
    const int sent = cli.lineOf("event OnNewDriveState(4)");
    const int done = cli.lineOf("event OnNewDriveState(6)");
    ASSERT_GE(traversing, 0) << cli.all("OnItemStateChanged");
    EXPECT_LT(traversing, sent);
    EXPECT_LT(sent, done);
    // The CiA 402 states the worker walked through on the way.
    const int enabled = cli.lineOf("event OnNewDriveStateMachineInfo(6)");
    EXPECT_GT(enabled, traversing) << cli.all("OnItemStateChanged");
    EXPECT_LT(enabled, sent);

    // The numbers come from a fixed count of answers, so a missing answer fails the size check
    // instead of shifting the pairs compared below.
    const auto positions = numbers(cli.results("GetDrivePositionActualValue"));
    ASSERT_EQ(positions.size(), 10u) << cli.all("OnItemStateChanged");
    EXPECT_EQ(positions.front(), 0);
    EXPECT_EQ(positions.back(), 12000) << "at the target";
    int between = 0;
    for (size_t i = 1; i < positions.size(); ++i) {
        EXPECT_GE(positions[i], positions[i - 1]) << "sample " << i << ": positions rise";
        // The last step is excluded because the final read follows the wait for state 6, not a 250
        // ms sleep. For the other steps the bound is 6000 × (250 + 500) / 1000 = 4500 units.
        if (i < positions.size() - 1) {
            // Never faster than the profile velocity: a sample may be up to
            // half a second older than the call that printed it.
            EXPECT_LE(positions[i] - positions[i - 1], kSpeed * (kSampleMs + 500) / 1000.0) << "sample " << i;
        }
        // Counts samples strictly between start and target; at least three are needed to show a
        // gradual move.
        if (positions[i] > 0 && positions[i] < 12000)
            ++between;
    }
    EXPECT_GE(between, 3) << "the drive moves in time, it does not jump";
    EXPECT_NE(cli.result("GetDriveStateAsString").find("DSP402: Operation enabled"), std::string::npos);
    EXPECT_EQ(cli.result("GetDriveState"), "6");
}

TEST_F(DriveRunTest, VelocityModeJoggingAndReferencing) {
    startDrive(drive);
    rememberSlave();
    // Each block reads twice, 300 ms apart. Four velocity blocks give four fresh values, and six
    // position blocks give six.
    const std::string velocity = fresh("GetDriveVelocityActualValue");
    const std::string position = fresh("GetDrivePositionActualValue");
    runScript(cli, running() +
                       // Velocity mode at 10 % of 30000.
                       "SetDrivePVTargetSpeed -1\n"
                       "wait OnNewDriveState(7) 10\n"
                       "SetDrivePVTargetSpeed 10\n"
                       "sleep 1500\n" +
                       velocity + position +
                       "SetDrivePVTargetSpeed 0\n"
                       "sleep 1500\n" +
                       velocity +
                       // Jogging upwards at 20 %, then stopped by halt.
                       "SetDriveSpeed 20\n"
                       "SetDriveJogging 1 1\n"
                       "sleep 1500\n" +
                       velocity + position +
                       "SetDriveJogging 0 1\n"
                       "sleep 2000\n" +
                       velocity + position + "sleep 500\n" + position +
                       // Referencing while it stands.
                       "DriveDoReferencing 5000\n"
                       "sleep 500\n" +
                       position + "sleep 500\n" + position + "GetParamError 0x6064\n");
    EXPECT_EQ(cli.finish(180000), 0) << cli.all("OnItemStateChanged");
    EXPECT_TRUE(cli.printed("event OnNewDriveState(7)")) << cli.all("OnItemStateChanged");
    const auto velocities = freshResults(cli.results("GetDriveVelocityActualValue"));
    ASSERT_EQ(velocities.size(), 4u) << cli.all("OnItemStateChanged");
    // The velocity getter's answers are compared as text in percent: 10 from PV mode, then 20 from
    // jogging at the drive speed of 20.
    EXPECT_EQ(velocities[0], "10") << "10 % of the maximum";
    EXPECT_EQ(velocities[1], "0");
    EXPECT_EQ(velocities[2], "20") << "jogging at the jog speed\n" << cli.all("OnItemStateChanged");
    EXPECT_EQ(velocities[3], "0") << "stopped by halt";
    const auto positions = numbers(freshResults(cli.results("GetDrivePositionActualValue")));
    ASSERT_EQ(positions.size(), 6u) << cli.all("OnItemStateChanged");
    EXPECT_GT(positions[0], 1000) << "velocity mode moved the drive";
    EXPECT_GT(positions[1], positions[0]) << "jogging moved it upwards";
    EXPECT_GE(positions[2], positions[1]);
    // These two readings are 500 ms apart after the halt, so equality means the drive is standing.
    EXPECT_EQ(positions[3], positions[2]) << "and it stands";
    // Referencing sets the position to 5000 while the drive stands, and the later reading confirms
    // that it holds.
    EXPECT_EQ(positions[4], 5000) << "referenced";
    EXPECT_EQ(positions[5], 5000);
    EXPECT_EQ(cli.result("GetParamError"), "0");
}

TEST_F(DriveRunTest, InjectedFaultShowsItsEmergencyAndIsAcknowledged) {
    startDrive(drive);
    rememberSlave();
    // The far target keeps the drive moving while the fault is injected. The first
    // GetDriveStateAsString only marks the moment the test may inject it.
    runScript(cli, running() + moveTo(200000) +
                       "wait OnNewDriveState(4) 20\n"
                       "sleep 300\n"
                       "GetDriveStateAsString\n" // the marker for the injection
                       "wait OnNewDriveState(8) 20\n"
                       "sleep 500\n"
                       "GetDriveStateAsString\n"
                       "GetDriveStateAsString\n"
                       "AcknowledgeDriveFault\n"
                       "wait OnNewDriveState(3) 20\n"
                       "wait OnNewDriveState(2) 20\n"
                       "GetDriveStateAsString\n"
                       "AcknowledgeDriveFault\n");
    // The fault is sent only after the marker's answer appears, so it lands mid-move and after
    // state 4.
    ASSERT_TRUE(cli.waitFor("GetDriveStateAsString -> ", 120000)) << cli.all("OnItemStateChanged");
    tellDrive("fault 0x4310");
    EXPECT_EQ(cli.finish(120000), 0) << cli.all("OnItemStateChanged");
    const auto texts = cli.results("GetDriveStateAsString");
    // Four texts are expected: the marker, two after the fault and one after the acknowledge.
    ASSERT_EQ(texts.size(), 4u) << cli.all("OnItemStateChanged");
    // The first text after the fault carries the emergency, once.
    EXPECT_NE(texts[1].find("DSP402: Fault"), std::string::npos) << texts[1];
    EXPECT_NE(texts[1].find("ErrorCode: "), std::string::npos) << texts[1];
    EXPECT_NE(texts[1].find("ErrorRegister: "), std::string::npos) << texts[1];
    EXPECT_EQ(texts[2].find("ErrorCode: "), std::string::npos) << texts[2];
    // Indexes count from 1: the first acknowledge clears the fault, and the second finds nothing
    // to clear.
    EXPECT_EQ(cli.result("AcknowledgeDriveFault", 1), "true");
    EXPECT_EQ(cli.result("AcknowledgeDriveFault", 2), "false") << "nothing left to acknowledge";
    EXPECT_NE(texts[3].find("DSP402: Operation enabled"), std::string::npos) << texts[3];
    // The status text reported the emergency as well.
    EXPECT_TRUE(cli.printed("event OnNewDriveState(8)"));
}

TEST_F(DriveRunTest, InterruptMidMoveLeavesTheDriveSwitchedOffAndStanding) {
    startDrive(drive);
    rememberSlave();
    // The target is out of reach and the long sleep keeps the script alive, so the drive is still
    // moving when SIGINT arrives.
    runScript(cli, running() + moveTo(1000000) +
                       "wait OnNewDriveState(4) 20\n"
                       "sleep 500\n"
                       "GetDrivePositionActualValue\n"
                       "sleep 60000\n");
    ASSERT_TRUE(cli.waitFor("GetDrivePositionActualValue -> ", 120000)) << cli.all("OnItemStateChanged");
    cli.signal(SIGINT);
    const int rc = cli.finish(60000);
    // The exit status for the interrupt is 128 + SIGINT, the shell convention, which is 130 on
    // Linux.
    EXPECT_EQ(rc, 128 + SIGINT) << cli.all("OnItemStateChanged");
    EXPECT_TRUE(cli.printed("interrupted; the directory was shut down")) << cli.all("OnItemStateChanged");

    // A second run finds the drive switched off and standing.
    Program check;
    // A separate program with its own script file reads back the statusword, the position twice
    // with 1.5 s between, and 0x606C.
    runScript(check,
              running() + "RequestUpdate 0x6041\n"
                          "sleep 500\n"
                          "GetParamValue 0x6041 0\n"
                          "RequestUpdate 0x6064\n"
                          "sleep 500\n"
                          "GetParamValue 0x6064 0\n"
                          "sleep 1000\n"
                          "RequestUpdate 0x6064\n"
                          "sleep 500\n"
                          "GetParamValue 0x6064 0\n"
                          "GetParamValue 0x606C 0\n",
              "check.tsc");
    EXPECT_EQ(check.finish(180000), 0) << check.all();
    const int statusword = std::stoi(check.result("GetParamValue", 1));
    // Masking bits 0–3 and 6 with 0x4F leaves 0x40, which is the CiA 402 switch-on-disabled
    // pattern.
    EXPECT_EQ(statusword & 0x4F, 0x40) << "switch on disabled: " << statusword;
    EXPECT_EQ(check.result("GetParamValue", 2), check.result("GetParamValue", 3)) << "standing";
    EXPECT_EQ(check.result("GetParamValue", 4), "0");
}

TEST_F(DriveRunTest, ReferencingADriveWhosePositionIsReadOnlyIsRefused) {
    // The fixture EDS makes 0x6064 read-only, so the referencing write is expected to fail.
    const std::string eds = testenv::sourceDir() + "/tests/sim/devices/fixtures/drive-ro-position.eds";
    startDrive(drive, {"--eds", eds});
    rememberSlave(eds);
    // The refusal comes back on the worker after the call has returned:
    // wait for the entry's error state before asking for its error flag.
    runScript(cli, running(eds) + "DriveDoReferencing 5000\n"
                                  "wait OnItemStateChanged(0x6064, 1) 10\n"
                                  "GetParamError 0x6064\n"
                                  "GetDrivePositionActualValue\n");
    EXPECT_EQ(cli.finish(180000), 0) << cli.all("OnItemStateChanged");
    // The event prints the index in decimal, and 24676 is 0x6064.
    EXPECT_TRUE(cli.printed("event OnItemStateChanged(24676, 1)")) << cli.all("OnItemStateChanged");
    EXPECT_EQ(cli.result("GetParamError"), "1");
    EXPECT_EQ(cli.result("GetDrivePositionActualValue"), "0") << "the drive kept its position";
}

TEST_F(DriveRunTest, RefusedModeChangeStartsNoVelocityMode) {
    startDrive(drive, {"--mode-change", "refuse"});
    rememberSlave();
    // The answer is queued in advance for the error prompt that the refused mode change raises.
    runScript(cli, running() + "answer ok\n"
                               "SetDrivePVTargetSpeed -1\n"
                               "GetDriveState\n"
                               "GetParamError 0x6060\n"
                               "GetParamValue 0x6061 0\n");
    EXPECT_EQ(cli.finish(180000), 0) << cli.all("OnItemStateChanged");
    EXPECT_TRUE(cli.printed("prompt \"Error changing operation mode\" -> ok")) << cli.all("OnItemStateChanged");
    EXPECT_FALSE(cli.printed("event OnNewDriveState(7)"));
    EXPECT_EQ(cli.result("GetDriveState"), "0");
    EXPECT_EQ(cli.result("GetParamError"), "1") << "the drive refused the write";
    // 0x6061 is the mode display. It still reads 1, the profile position mode the drive started
    // in.
    EXPECT_EQ(cli.result("GetParamValue"), "1") << "still profile position";
}
