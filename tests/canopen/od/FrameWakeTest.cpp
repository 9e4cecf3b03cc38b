// The worker takes a received frame up at once: an answer wakes it (the
// port tells of every frame it queues), so between a slave's answer and
// the next request no wait of the worker passes, neither in the start-up
// nor in the running state. On the virtual clock, which the worker only
// moves while it waits, the requests of a whole read then carry the same
// time; a worker that looked again after a fixed pause would move the
// clock by that pause for every answer.
#include "OdFixture.h"

#include <algorithm>
#include <map>

using namespace odtest;

namespace {

class FrameWakeTest : public OdWorkerTest {
protected:
    // Virtual time of every SDO request the slave receives, in order.
    std::vector<uint32_t> requestTimes;
    std::map<uint16_t, int> requestsPerObject;

    void watchRequests(SimSlave& slave) {
        bus.locked([&] {
            slave.dropRequest = [this](const CanFrame& f) {
                requestTimes.push_back(clock.tickMs());
                // The initiating requests name their object; segment requests do not.
                const uint8_t command = f.data[0] & canopen::sdo::kClassMask;
                if (command == canopen::sdo::kCcsInitiateUpload || command == canopen::sdo::kCcsInitiateDownload)
                    ++requestsPerObject[canopen::sdo::index(f)];
                return false;
            };
            return 0;
        });
    }
    std::vector<uint32_t> times() {
        return bus.locked([&] { return requestTimes; });
    }
};

} // namespace

TEST_F(FrameWakeTest, StartUpReadSendsEachRequestOnTheAnswerWithoutAWait) {
    // A mapping object with two mapped objects of three described
    // subindices: its probe stops at subindex 3.
    sheet.push_back({0x1A00,
                     8,
                     {sub(CO_DT_UNSIGNED8, CO_ACCESS_RW), sub(CO_DT_UNSIGNED32, CO_ACCESS_RW),
                      sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}});
    SimSlave& slave = driveSlave();
    slave.setU8(0x1A00, 0, 2);
    slave.setU32(0x1A00, 1, 0x60410010);
    slave.setU32(0x1A00, 2, 0x60640020);
    watchRequests(slave);
    rememberSlave(kSlave);
    start();
    ASSERT_TRUE(waitState(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
    bus.locked([&] {
        requestTimes.clear();
        requestsPerObject.clear();
        return 0;
    });
    od->SetDevice(kSlave);
    ASSERT_TRUE(waitState(STATE_RUNNING)) << od->GetStatusText();

    const std::vector<uint32_t> t = times();
    ASSERT_GE(t.size(), 20u);
    // Subindices 0 to 2 and one probe, where every subindex up to 64 was asked before.
    EXPECT_EQ(bus.locked([&] { return requestsPerObject[0x1A00]; }), 4);
    // Every answer came back within the send of its request; a pause of
    // 200 us per answer would have moved the clock by several milliseconds.
    EXPECT_LE(t.back() - t.front(), 1u) << t.size() << " requests";
    EXPECT_EQ(entry(0x1A00)->GetValue(2), 0x60640020u);
}

TEST_F(FrameWakeTest, SegmentsOfATransferInTheRunningStateFollowTheirAnswersWithoutAWait) {
    SimSlave& slave = driveSlave();
    runToRunning();
    const std::string text(200, 't'); // 29 segments
    bus.locked([&] {
        slave.setText(0x2001, 0, text);
        return 0;
    });
    watchRequests(slave);
    EXPECT_EQ(od->WaitUntilParameterTransferred(entry(0x2001), 0, TRANSFER_READ_REQUESTED), 0u);
    const std::vector<uint8_t> got = entry(0x2001)->GetDownloadBytes(0);
    EXPECT_EQ(std::string(got.begin(), got.end()), text);

    const std::vector<uint32_t> t = times();
    ASSERT_GE(t.size(), 30u);
    EXPECT_LE(t.back() - t.front(), 1u) << t.size() << " requests";
}

// The worker asks the port for its notices while it runs and takes the
// request back when it ends: the stack, and its port, outlive it.
TEST_F(FrameWakeTest, ReceiveNoticeIsSetWhileTheWorkerRunsAndTakenBackAtItsEnd) {
    driveSlave();
    runToRunning();
    EXPECT_TRUE(bus.notifierSet());
    od->shutDown();
    EXPECT_TRUE(waitFor([&] { return !bus.notifierSet(); }));
}
