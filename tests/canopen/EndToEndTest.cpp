// The master over the real port library (TALDRV32.so, the CAN driver
// library) and the simulated PEAK USB adapter on a hub of the test's own,
// talking to the simulated drive: the stack comes up, the adapter check
// passes, and the drive's objects are read and written by SDO.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canopen/stack/CanopenMaster.h"
#include "canopen/port/PcanCheck.h"
#include "canopen/port/TalCanPort.h"
#include "platform/Clock.h"
#include "platform/Profile.h"
#include "sim/bus/HubProcess.h"
#include "support/TestEnv.h"
#include "trace/Error.h"

using namespace canopen;
using tamsel::hub::ChildProcess;

namespace {

class EndToEndTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    tamsel::hub::HubProcess hub;
    ChildProcess drive;
    plat::SteadyClock clock;

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(hub.start(testenv::binDir() + "/tamsel-canhub", {}, &error)) << error;
        ::setenv("TAMSEL_CANHUB", hub.address().c_str(), 1);
        plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
        ASSERT_TRUE(ini.writeString("GTALSIM", "Driver", testenv::libDir() + "/PCAN_USB.so"));
        // The drive runs until its input closes or it is stopped.
        ASSERT_TRUE(
            drive.start({testenv::binDir() + "/tamsel-simdrive", "--canopen", "--node", "5", "--hub", hub.address()},
                        {.inputPipe = true, .termTimeoutMs = 3000}, &error))
            << error;
        ASSERT_TRUE(drive.waitFor(": ready", 20000)) << "tamsel-simdrive did not get ready";
    }
};

TEST_F(EndToEndTest, MasterReadsAndWritesTheDrive) {
    ASSERT_EQ(CheckPcanHardware(testenv::libDir(), 1), 0) << CError::GetErrText();

    TalCanPort port(testenv::libDir() + "/TALDRV32.so", clock);
    CanopenMaster master(port, clock);
    master.SetBaudrateIndex(8);
    master.InitCANopen(2);
    auto pass = [&] { master.StackPass(); };
    // The worker loop does not sleep; here a short sleep keeps the test
    // light on a shared machine. Every wait is bounded.
    auto runUntil = [&](auto done, uint32_t limitMs) {
        uint32_t start = clock.tickMs();
        while (!done() && clock.tickMs() - start < limitMs) {
            pass();
            clock.sleepMs(1);
        }
        return done();
    };
    ASSERT_TRUE(runUntil([&] { return master.ModuleState() == STACK_ENABLED; }, 10000))
        << "module state " << int(master.ModuleState()) << ", load error " << master.LoadError();
    ASSERT_TRUE(master.gSdoC_Enable(5));
    master.SetSdoTimeout(1000);
    auto sdoDone = [&] { return !master.sdoClient().busy(); };

    ASSERT_TRUE(master.SDO_Prepare_Transfer(0x1000, 0, 4));
    ASSERT_TRUE(master.gSdoC_Upload());
    ASSERT_TRUE(runUntil(sdoDone, 5000));
    ASSERT_EQ(master.sdoClient().completion(), SdoClient::Succeeded) << std::hex << master.gSdoC_GetAbortCode();
    EXPECT_EQ(master.gSdoC_GetByteCount(), 4u);

    // The device name is longer than four bytes: a segmented upload.
    ASSERT_TRUE(master.SDO_Prepare_Transfer(0x1008, 0, 256));
    ASSERT_TRUE(master.gSdoC_Upload());
    ASSERT_TRUE(runUntil(sdoDone, 5000));
    ASSERT_EQ(master.sdoClient().completion(), SdoClient::Succeeded) << std::hex << master.gSdoC_GetAbortCode();
    EXPECT_GT(master.sdoClient().transferredSize(), 4u);

    // Write the target position and read it back.
    uint8_t target[4] = {0x78, 0x56, 0x34, 0x12};
    ASSERT_TRUE(master.SDO_Prepare_Transfer(0x607A, 0, 4));
    ASSERT_TRUE(master.gSdoC_Download(target));
    ASSERT_TRUE(runUntil(sdoDone, 5000));
    ASSERT_EQ(master.sdoClient().completion(), SdoClient::Succeeded) << std::hex << master.gSdoC_GetAbortCode();
    ASSERT_TRUE(master.SDO_Prepare_Transfer(0x607A, 0, 4));
    ASSERT_TRUE(master.gSdoC_Upload());
    ASSERT_TRUE(runUntil(sdoDone, 5000));
    EXPECT_EQ(master.sdoClient().data(), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));

    // A missing object comes back as its abort code.
    ASSERT_TRUE(master.SDO_Prepare_Transfer(0x5FFF, 0, 4));
    ASSERT_TRUE(master.gSdoC_Upload());
    ASSERT_TRUE(runUntil(sdoDone, 5000));
    EXPECT_EQ(master.sdoClient().completion(), SdoClient::Failed);
    EXPECT_EQ(master.gSdoC_GetAbortCode(), 0x06020000u);

    // Guarding: the drive answers with its state and toggle, so it is never lost.
    ASSERT_EQ(master.gNdm_AddNode(5), 1);
    ASSERT_TRUE(master.SendNmtCommand(1, 5));
    // Generous times: the drive is another process on a shared machine.
    ASSERT_TRUE(master.gNdm_ActivateGuarding(1, 300, 2, nullptr));
    uint32_t start = clock.tickMs();
    runUntil([&] { return clock.tickMs() - start >= 1500; }, 3000);
    EXPECT_NE(master.gNdm_GetGuardingState(1), GUARD_NODE_LOST);
    EXPECT_NE(master.gNdm_GetGuardingState(1), GUARD_INACTIVE);
}

} // namespace
