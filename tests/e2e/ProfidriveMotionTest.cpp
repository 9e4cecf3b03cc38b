// Drive motion end to end over the serial link: tamsel-cli runs a script
// against the control, which drives tamsel-simdrive --profidrive on its
// pseudo-terminal through a traversing block (drive states 1, 4, 6 with the
// position rising on the way), the speed control mode, referencing and
// jogging.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/HostRunFixture.h"
#include "support/Program.h"
#include "support/TestEnv.h"

namespace {

class ProfidriveMotionTest : public testenv::HostRunFixture {
protected:
    std::string device;

    void startPdDrive() {
        ASSERT_TRUE(drive.start({testenv::binDir() + "/tamsel-simdrive", "--profidrive", "--pty", "--baud", "115200"}));
        ASSERT_TRUE(drive.waitFor(": ready", 20000)) << drive.all();
        std::smatch m;
        const std::string all = drive.all();
        ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(PROFIdrive drive on (/dev/pts/[0-9]+) at)"))) << all;
        device = m[1];
    }
    std::vector<double> numbers(const std::string& method) const {
        std::vector<double> out;
        for (const std::string& r : cli.results(method))
            out.push_back(std::stod(r));
        return out;
    }
    // The drive states the control told, in order.
    std::vector<int> driveStates() const {
        std::vector<int> out;
        const std::string all = cli.all();
        const std::regex event(R"(event OnNewDriveState\((-?[0-9]+)\))");
        for (auto it = std::sregex_iterator(all.begin(), all.end(), event); it != std::sregex_iterator(); ++it)
            out.push_back(std::stoi((*it)[1]));
        return out;
    }
};

TEST_F(ProfidriveMotionTest, TraversingBlockVelocityModeReferencingAndJogging) {
    startPdDrive();
    runScript(cli, "SetLanguageEnglish\n"
                   "SelectBusInterface 9\n"
                   "SetSerialInterface \"" +
                       device +
                       "\" 115200\n"
                       "Start\n"
                       "waitstate 16 120\n"
                       // 20 mm at 5 % (12.5 mm/s): under two seconds.
                       "SetDriveSpeed 5\n"
                       "SetDriveTargetPosition 20.0\n"
                       "StartDriveTraversingTask\n"
                       "wait OnNewDriveState(4) 30\n"
                       "GetDrivePositionActualValue\n"
                       "sleep 150\n"
                       "GetDrivePositionActualValue\n"
                       "sleep 150\n"
                       "GetDrivePositionActualValue\n"
                       "wait OnNewDriveState(6) 30\n"
                       "sleep 100\n"
                       "GetDrivePositionActualValue\n"
                       // Speed control at 20 %, up the ramp chain to SB4.
                       "ResetDriveTask\n"
                       "SetDrivePVTargetSpeed 20\n"
                       "SetDrivePVTargetSpeed -1\n"
                       "wait OnNewDriveState(7) 10\n"
                       "wait OnNewDriveStateMachineInfo(24) 30\n"
                       "sleep 300\n"
                       "GetDriveVelocityActualValue\n"
                       "ResetDriveTask\n"
                       // Referencing to 5 mm ends in operation enabled.
                       "DriveDoReferencing 50000\n"
                       "wait OnNewDriveState(6) 30\n"
                       "wait OnNewDriveState(2) 30\n"
                       "sleep 100\n"
                       "GetDrivePositionActualValue\n"
                       // Jogging forward at 10 % (25 mm/s), then released.
                       "SetDriveJogging 1 0\n"
                       "sleep 400\n"
                       "GetDrivePositionActualValue\n"
                       // A position getter answers what was read last and
                       // asks for a fresh read: the first after the release
                       // may still be one read while the drive slowed down,
                       // so the two compared are each read after a getter
                       // asked for them.
                       "SetDriveJogging 0 0\n"
                       "sleep 500\n"
                       "GetDrivePositionActualValue\n"
                       "sleep 300\n"
                       "GetDrivePositionActualValue\n"
                       "sleep 300\n"
                       "GetDrivePositionActualValue\n"
                       "GetState\n");
    EXPECT_EQ(cli.finish(180000), 0) << cli.all();
    EXPECT_EQ(cli.result("waitstate 16"), "ok") << cli.all();

    // The traversing block: 1, 4, 6, the position rising to 20 mm.
    const std::vector<int> states = driveStates();
    ASSERT_GE(states.size(), 3u) << cli.all();
    EXPECT_EQ(std::vector<int>(states.begin(), states.begin() + 3), (std::vector<int>{1, 4, 6})) << cli.all();
    const std::vector<double> positions = numbers("GetDrivePositionActualValue");
    ASSERT_EQ(positions.size(), 9u) << cli.all();
    EXPECT_LE(positions[0], positions[1]);
    EXPECT_LE(positions[1], positions[2]);
    EXPECT_LT(positions[0], positions[2]) << "rising on the way";
    EXPECT_GT(positions[2], 0.0);
    EXPECT_LT(positions[2], 20.0);
    EXPECT_DOUBLE_EQ(positions[3], 20.0);

    // Speed control reached its set-point.
    EXPECT_EQ(cli.result("GetDriveVelocityActualValue"), "20") << cli.all();

    // Referenced to 5 mm, jogged forward, stopped.
    EXPECT_DOUBLE_EQ(positions[4], 5.0);
    EXPECT_GT(positions[5], 6.0);
    EXPECT_GE(positions[6], positions[5]);
    EXPECT_GE(positions[7], positions[6]);
    EXPECT_DOUBLE_EQ(positions[8], positions[7]) << "standing still after the release";
    EXPECT_EQ(cli.result("GetState"), "16");
}

} // namespace
