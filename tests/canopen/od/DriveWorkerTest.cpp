// The worker while a drive task is active: what it tells the views and
// how often it runs, in the drive states a commissioning session goes
// through (idle, a fault shown to the user, held in "operation enabled"
// after the fault was acknowledged). The slave answers the controlword as
// a CiA 402 drive would; time is the virtual clock of the fixture.
#include "OdFixture.h"

#include <algorithm>

using namespace odtest;

namespace {

constexpr uint16_t kSwSwitchOnDisabled = 0x0240;
constexpr uint16_t kSwReadyToSwitchOn = 0x0221;
constexpr uint16_t kSwSwitchedOn = 0x0223;
constexpr uint16_t kSwOperationEnabled = 0x0227;
constexpr uint16_t kSwFault = 0x0208;

uint16_t le16(const std::vector<uint8_t>& b) { return b.size() < 2 ? 0 : static_cast<uint16_t>(b[0] | (b[1] << 8)); }

// The drive states the worker is tested in.
enum class Stage { Idle, FaultShown, HeldAfterAcknowledge };

class DriveWorkerTest : public OdWorkerTest {
protected:
    SimSlave* slave = nullptr;
    int statuswordReads = 0; // under the bus lock

    // The slave follows the controlword through the CiA 402 states and
    // counts the reads of its statusword.
    void driveModel() {
        slave = &driveSlave();
        bus.locked([&] {
            slave->setU16(0x6041, 0, kSwSwitchOnDisabled);
            slave->writeHook = [this](uint16_t index, uint8_t) {
                if (index != 0x6040)
                    return;
                const uint16_t cw = le16(slave->get(0x6040, 0));
                uint16_t sw = le16(slave->get(0x6041, 0));
                if ((sw & 0x4F) == 0x08) {
                    if (cw & 0x80)
                        sw = kSwSwitchOnDisabled; // fault reset
                } else if ((cw & 0x02) == 0) {
                    sw = kSwSwitchOnDisabled; // disable voltage
                } else if ((cw & 0x0F) == 0x0F) {
                    sw = kSwOperationEnabled;
                } else if ((cw & 0x0F) == 0x07) {
                    sw = kSwSwitchedOn;
                } else if ((cw & 0x07) == 0x06) {
                    sw = kSwReadyToSwitchOn;
                }
                slave->setU16(0x6041, 0, sw);
            };
            slave->readHook = [this](uint16_t index, uint8_t) -> uint32_t {
                if (index == 0x6041)
                    ++statuswordReads;
                return 0;
            };
            return 0;
        });
    }

    int reads() {
        return bus.locked([&] { return statuswordReads; });
    }

    // Waits (real time bound) for cond while this thread moves the virtual
    // clock as well, so that the worker's periodic steps come whether or
    // not it idles by itself.
    bool advanceUntil(const std::function<bool()>& cond, int ms = 20000) {
        for (int waited = 0; waited < ms; ++waited) {
            if (cond())
                return true;
            clock.advance(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return cond();
    }

    // Running, then the drive brought to the stage as a user would.
    void bringTo(Stage stage) {
        driveModel();
        runToRunning();
        if (stage == Stage::Idle)
            return;
        // A motion started since the last fault (which clears the fault
        // sub-state), then the drive faults; the window side sees it in
        // the statusword, which reports it once and halts the drive.
        od->m_bFaultSubstate.store(0);
        bus.locked([&] {
            slave->setU16(0x6041, 0, kSwFault);
            return 0;
        });
        ASSERT_EQ(od->WaitUntilParameterTransferred(entry(0x6041), 0, TRANSFER_READ_REQUESTED), 0u);
        od->GetDSP402State();
        ASSERT_EQ(od->GetDriveState(), DRIVE_STATE_ERROR);
        od->GetDriveStateAsString(); // the fault text shown: sub-state 3
        ASSERT_EQ(od->m_bFaultSubstate.load(), 3);
        if (stage == Stage::FaultShown)
            return;
        // Acknowledged as the control and the positioning page do it; the
        // worker resets the fault and brings the drive back to operation
        // enabled, where it is held.
        od->m_bFaultSubstate.store(4);
        od->m_bFaultSubstate.store(5);
        ASSERT_TRUE(advanceUntil([&] {
            return od->GetDriveState() == DRIVE_STATE_OPERATION_ENABLED && od->m_bHoldOperationEnabled.load();
        })) << "drive state "
            << int(od->GetDriveState());
    }

    std::vector<uintptr_t> driveStatePosts() {
        std::vector<uintptr_t> states;
        for (const plat::ViewMessage& m : view.drain())
            if (m.msg == WM_OD_DRIVE_STATE)
                states.push_back(m.wParam);
        return states;
    }
};

} // namespace

TEST_F(DriveWorkerTest, HeldDriveIsReportedOncePerChangeNotOncePerPass) {
    ASSERT_NO_FATAL_FAILURE(bringTo(Stage::HeldAfterAcknowledge));
    // Many worker passes in the held state: every step reads the
    // statusword at least once.
    const int before = reads();
    ASSERT_TRUE(advanceUntil([&] { return reads() - before >= 100; })) << reads() - before << " statusword reads";
    EXPECT_EQ(od->GetDriveState(), DRIVE_STATE_OPERATION_ENABLED);
    // Error, fault reset, held: one notification each.
    const std::vector<uintptr_t> posts = driveStatePosts();
    const std::vector<uintptr_t> expected = {DRIVE_STATE_ERROR, DRIVE_STATE_TARGET_REACHED,
                                             DRIVE_STATE_OPERATION_ENABLED};
    EXPECT_EQ(posts.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), posts.begin(),
                           posts.begin() + static_cast<long>(std::min(posts.size(), expected.size()))))
        << "first posts differ";
}

class DriveWorkerPaceTest : public DriveWorkerTest, public ::testing::WithParamInterface<Stage> {};

// The worker idles between its periodic steps in every drive state: its
// own read of the statusword does not wake it at once. Two virtual
// seconds pass on the worker's own idling (nobody else moves the clock),
// and the number of passes stays bounded per virtual second.
TEST_P(DriveWorkerPaceTest, WorkerIdlesBetweenItsSteps) {
    ASSERT_NO_FATAL_FAILURE(bringTo(GetParam()));
    const uint32_t t0 = clock.tickMs();
    const uint64_t polls0 = bus.polls();
    const int reads0 = reads();
    ASSERT_TRUE(waitFor([&] { return clock.tickMs() - t0 >= 2000; }))
        << "the virtual clock moved only " << clock.tickMs() - t0 << " ms: the worker does not idle";
    const uint32_t elapsed = clock.tickMs() - t0;
    const uint64_t polls = bus.polls() - polls0;
    // One running step per 5 ms, each with a few passes for its transfers,
    // SYNC and guarding; every pass looks for frames once or more.
    EXPECT_LE(polls, uint64_t{2} * elapsed) << polls << " looks for frames in " << elapsed << " virtual ms";
    // And the steps still come: the statusword is read as the drive is served.
    if (GetParam() != Stage::Idle) {
        EXPECT_GE(reads() - reads0, 100) << "statusword reads in " << elapsed << " virtual ms";
    }
}

INSTANTIATE_TEST_SUITE_P(DriveStates, DriveWorkerPaceTest,
                         ::testing::Values(Stage::Idle, Stage::FaultShown, Stage::HeldAfterAcknowledge),
                         [](const ::testing::TestParamInfo<Stage>& info) {
                             switch (info.param) {
                             case Stage::Idle:
                                 return std::string("Idle");
                             case Stage::FaultShown:
                                 return std::string("FaultShown");
                             default:
                                 return std::string("HeldAfterAcknowledge");
                             }
                         });
