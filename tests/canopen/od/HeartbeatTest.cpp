// Slaves supervised by their heartbeat instead of node guarding: which
// data sheets choose it, what the master writes to the slave, and that a
// heartbeat that stops is reported exactly like a guarding that gets no
// answer. Virtual time (the fixture's clock) drives the slaves' heartbeats.
#include "OdFixture.h"

#include <algorithm>

using namespace odtest;

namespace {

constexpr uint8_t kRW = CO_ACCESS_RW;

struct Sheet {
    bool guardTime;     // 0x100C in the data sheet
    bool lifeTime;      // 0x100D
    bool heartbeat;     // 0x1017
    uint8_t hbAccess;   // access of 0x1017
    uint8_t hbDataType; // its data type
};

std::vector<Obj> sheetWith(const Sheet& s) {
    std::vector<Obj> objs = DriveSheet();
    if (s.guardTime)
        objs.push_back({0x100C, 7, {sub(CO_DT_UNSIGNED16, kRW)}});
    if (s.lifeTime)
        objs.push_back({0x100D, 7, {sub(CO_DT_UNSIGNED8, kRW)}});
    if (s.heartbeat)
        objs.push_back({0x1017, 7, {sub(s.hbDataType, s.hbAccess)}});
    return objs;
}

size_t guardingRequests(const std::vector<CanFrame>& sent) {
    return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [](const CanFrame& f) {
        return f.remote() && f.id() == canopen::cob::kNmtErrorControl + kSlave;
    }));
}

std::vector<uint8_t> writtenHeartbeat(SimSlave& s) {
    for (const auto& w : s.writes)
        if (w.index == 0x1017 && w.sub == 0)
            return w.value;
    return {};
}

} // namespace

class HeartbeatTest : public OdWorkerTest {
protected:
    void SetUp() override {
        OdWorkerTest::SetUp();
        bus.setClock(&clock);
    }

    // A slave that produces a heartbeat and does not answer guarding.
    SimSlave& heartbeatSlave(uint16_t powerOnMs = 0) {
        SimSlave& s = driveSlave();
        s.answersGuarding = false;
        s.setU16(0x100C, 0, 0);
        s.setU8(0x100D, 0, 0);
        s.setU16(0x1017, 0, powerOnMs);
        return s;
    }

    void setHeartbeatTime(uint32_t ms) {
        plat::RegistryStore& reg = settings::settings().store();
        ASSERT_TRUE(reg.createKey(settings::kOptionsKey));
        ASSERT_TRUE(reg.setDword(settings::kOptionsKey, settings::kHeartbeatTime, ms));
    }

    // Lets virtual time pass while the worker runs; false on a hang.
    bool runFor(uint32_t ms) {
        const uint32_t until = clock.tickMs() + ms;
        return waitFor([&] { return int32_t(clock.tickMs() - until) >= 0; }, 20000);
    }
};

struct SheetCase {
    const char* name;
    Sheet sheet;
    std::vector<uint8_t> written; // 0x1017 as written by the master (empty: not written)
    bool guarded;                 // remote guarding requests are sent
};

class HeartbeatSheetTest : public HeartbeatTest, public ::testing::WithParamInterface<SheetCase> {};

TEST_P(HeartbeatSheetTest, DataSheetDecidesBetweenHeartbeatAndGuarding) {
    const SheetCase& c = GetParam();
    sheet = sheetWith(c.sheet);
    SimSlave& slave = heartbeatSlave();
    slave.answersGuarding = c.guarded; // a slave that is guarded answers
    runToRunning();
    ASSERT_TRUE(runFor(2000));
    bus.locked([&] { EXPECT_EQ(writtenHeartbeat(slave), c.written); });
    const size_t requests = guardingRequests(bus.sent());
    if (c.guarded)
        EXPECT_GE(requests, 3u);
    else
        EXPECT_EQ(requests, 0u);
    EXPECT_FALSE(od->IsNodeLost()) << od->GetStatusText();
    EXPECT_EQ(od->GetState(), STATE_RUNNING);
}

INSTANTIATE_TEST_SUITE_P(
    Sheets, HeartbeatSheetTest,
    ::testing::Values(SheetCase{"NoGuardingObjects", {false, false, true, kRW, CO_DT_UNSIGNED16}, {100, 0}, false},
                      SheetCase{"GuardTimeOnly", {true, false, true, kRW, CO_DT_UNSIGNED16}, {100, 0}, false},
                      SheetCase{"LifeTimeFactorOnly", {false, true, true, kRW, CO_DT_UNSIGNED16}, {100, 0}, false},
                      SheetCase{
                          "DescribedAs32Bits", {false, false, true, kRW, CO_DT_UNSIGNED32}, {100, 0, 0, 0}, false},
                      SheetCase{"BothGuardingObjects", {true, true, true, kRW, CO_DT_UNSIGNED16}, {}, true},
                      SheetCase{"NeitherHeartbeatNorGuarding", {false, false, false, kRW, CO_DT_UNSIGNED16}, {}, true}),
    [](const ::testing::TestParamInfo<SheetCase>& info) { return std::string(info.param.name); });

TEST_F(HeartbeatTest, HeartbeatTimeComesFromTheRegistryAndIsReadBack) {
    setHeartbeatTime(250);
    sheet = sheetWith({false, false, true, kRW, CO_DT_UNSIGNED16});
    SimSlave& slave = heartbeatSlave();
    runToRunning();
    bus.locked([&] { EXPECT_EQ(writtenHeartbeat(slave), (std::vector<uint8_t>{250, 0})); });
    // Written before the values are read: the directory shows the time in force.
    EXPECT_EQ(entry(0x1017)->GetValue(0), 250u);
}

TEST_F(HeartbeatTest, ReadOnlyHeartbeatKeepsTheSlavesOwnTime) {
    sheet = sheetWith({false, false, true, CO_ACCESS_RO, CO_DT_UNSIGNED16});
    SimSlave& slave = heartbeatSlave(40);
    runToRunning();
    ASSERT_TRUE(runFor(2000));
    bus.locked([&] { EXPECT_TRUE(writtenHeartbeat(slave).empty()); });
    EXPECT_FALSE(od->IsNodeLost()) << od->GetStatusText();
    EXPECT_EQ(guardingRequests(bus.sent()), 0u);
}

TEST_F(HeartbeatTest, SilentSlaveIsLostAfterTwiceItsProducerTimeLikeLostGuarding) {
    setHeartbeatTime(200);
    sheet = sheetWith({false, false, true, kRW, CO_DT_UNSIGNED16});
    SimSlave& slave = heartbeatSlave();
    runToRunning();
    // Ten seconds of heartbeats: nothing to report.
    ASSERT_TRUE(runFor(10000));
    EXPECT_FALSE(od->IsNodeLost());
    EXPECT_EQ(od->GetStatusText().find("Guarding"), std::string::npos) << od->GetStatusText();

    const uint32_t silenced = bus.locked([&] {
        slave.silent = true;
        return clock.tickMs();
    });
    ASSERT_TRUE(waitFor([&] { return od->IsNodeLost(); }));
    // Timed by the directory when it saw the loss: the worker keeps moving
    // the clock while this thread waits for its turn.
    const uint32_t lostAfter = od->NodeLostAtMs() - silenced;
    // The last heartbeat came at most one producer time before the
    // silence; the loss is seen within a timer step of twice that time.
    EXPECT_GE(lostAfter, 200u);
    EXPECT_LE(lostAfter, 2 * 200u + 20u);
    // The same report as a guarding that got no answer.
    ASSERT_TRUE(waitFor([&] { return CError::GetErrNum() == 24; }));
    EXPECT_TRUE(waitFor([&] {
        const std::string s = od->GetStatusText();
        return s.find("Guarding Error. Slave not responding.") != std::string::npos ||
               s.find("Guarding-Fehler: Slave antwortet nicht.") != std::string::npos;
    })) << od->GetStatusText();
    EXPECT_EQ(od->GetState(), STATE_RUNNING);
}
