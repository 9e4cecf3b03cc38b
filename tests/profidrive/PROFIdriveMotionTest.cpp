// Drive motion of the PROFIdrive directory: the scaling of set-points and
// actual values; the step of the drive state machine, one branch at a time
// on a directory whose entries the test fills (no worker); the one control
// word that the step and the window-side operations share; and whole runs
// against the simulated drive in process (traversing block, speed control,
// referencing, jogging) on the directory's manual clock.
#include "profidrive/drive/Scaling.h"
#include "profidrive/drive/DriveControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/View.h"
#include "profidrive/od/PROFIdriveOD.h"
#include "profidrive/drive/PROFIdriveSM.h"
#include "settings/Language.h"
#include "ModelODTest.h"
#include "sim/model/PdDrive.h"
#include "support/TestEnv.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace {

using namespace profidrive;
using SM = PROFIdriveSM::State;

// ----- scaling -----

TEST(PdMotionScaling, PercentAndPositionConversions) {
    struct Speed {
        double percent;
        int16_t n2;
    };
    for (const Speed s : {Speed{50.0, 8193}, Speed{100.0, 16384}, Speed{0.0, 1}, Speed{10.0, 1639}, Speed{1.0, 164}})
        EXPECT_EQ(PercentToN2(s.percent), s.n2) << s.percent;
    struct Whole {
        int16_t percent;
        int16_t n2;
    };
    for (const Whole w : {Whole{0, 1}, Whole{50, 8193}, Whole{100, 16384}, Whole{25, 4097}, Whole{1, 164}})
        EXPECT_EQ(PercentToN2(w.percent), w.n2) << w.percent;
    struct Back {
        int16_t n2;
        double percent;
    };
    for (const Back b : {Back{8192, 50.0}, Back{16384, 100.0}, Back{0, 0.0}, Back{-4096, -25.0}})
        EXPECT_DOUBLE_EQ(N2ToPercent(b.n2), b.percent) << b.n2;
    struct Position {
        double mm;
        int32_t units;
    };
    for (const Position p : {Position{12.5, 125000}, Position{-3.25, -32500}, Position{0.00019, 1}})
        EXPECT_EQ(MillimetresToPosition(p.mm), p.units) << p.mm;
    EXPECT_DOUBLE_EQ(PositionToMillimetres(125000), 12.5);
    EXPECT_DOUBLE_EQ(PositionToMillimetres(-32500), -3.25);
    struct Window {
        int32_t target, actual, window;
        bool inside;
    };
    for (const Window w : {Window{100000, 100400, 500, true}, Window{100000, 100400, 400, false},
                           Window{100000, 99600, 401, true}, Window{-2147483647, 2147483647, 1000, false}})
        EXPECT_EQ(WithinWindow(w.target, w.actual, w.window), w.inside) << w.target << " " << w.actual;
}

// ----- a directory without a worker: the step on entries the test sets -----

class NoExchange final : public DPV1Exchange {
public:
    uint32_t doSyncDPV1Request(std::span<uint8_t>, uint8_t& length, uint32_t) override {
        length = 0;
        return 2;
    }
    int GetReturnCodeMeaning(uint32_t, const uint8_t*, uint8_t) override { return kMeaningTransportFailure; }
    bool ExchangeSucceeded(uint32_t) const override { return false; }
    uint8_t MinimumChangeAnswer() const override { return 4; }
};

class StepOD final : public CPROFIdriveOD {
public:
    NoExchange none;
    StepOD() {
        struct Def {
            uint16_t pnu;
            uint8_t type;
            uint16_t elements;
        };
        for (const Def d :
             {Def{3, 4, 0}, Def{100, 4, 0}, Def{200, 4, 10}, Def{201, 33, 10}, Def{304, 7, 0}, Def{928, 6, 0},
              Def{930, 6, 0}, Def{947, 6, 8}, Def{965, 6, 0}, Def{967, 35, 0}, Def{968, 35, 0}}) {
            auto* e = new CPROFIdriveEntry(d.pnu);
            uint8_t description[46] = {};
            description[0] = d.elements ? 0x40 : 0;
            description[1] = d.type;
            description[3] = static_cast<uint8_t>(d.elements);
            e->SetDescription(description, sizeof description);
            e->PrepareValues();
            AddEntry(e);
        }
    }
    ~StepOD() override { CPROFIdriveOD::stopThread(); }
    void shutDown() override {}
    void FreeDll() override {}
    // As the drive answered (no pending request).
    void answer(uint16_t pnu, uint32_t value, uint16_t element = 0) {
        auto* e = FindPDEntry(pnu);
        ASSERT_NE(e, nullptr) << pnu;
        const uint8_t size = e->GetElementSize();
        uint8_t be[4] = {};
        for (uint8_t i = 0; i < size; ++i)
            be[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
        e->StoreElementBigEndian(element, be);
        e->WithdrawRequest(TRANSFER_WRITE_REQUESTED);
        e->WithdrawRequest(TRANSFER_READ_REQUESTED);
    }

protected:
    uint8_t StartMaster() override { return STATE_FATAL_ERROR; }
    DPV1Exchange& Exchange() override { return none; }
};

class PdStepTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    plat::ManualClock clock;
    plat::QueueView view;
    StepOD od;

    void SetUp() override {
        OpenTrace(env.dir().file("step.log"));
        SetTraceLevel(1);
        CError::Reset();
        g_language = 1;
        od.SetClock(&clock);
        od.AddViewWindow(&view);
        PROFIdriveSM::Reset();
    }
    void TearDown() override { od.RemoveViewWindow(&view); }
};

TEST_F(PdStepTest, EachStateTakesItsBranch) {
    struct Case {
        const char* what;
        int state;          // the machine's state before the step
        uint8_t driveState; // before
        uint16_t stw, zsw;
        int32_t target = 0, actual = 500000, window = 100, reference = 0;
        bool hold = false, tc1Done = false, acknowledge = false, referencing = false;
        uint16_t opMode = 2;
        uint8_t faultSubstate = 6;
        // after the step
        int newState;
        uint16_t newStw;
        uint8_t newDriveState;
        bool newHold = false;
    };
    auto c = [](const char* what, int state, uint8_t ds, uint16_t stw, uint16_t zsw, int newState, uint16_t newStw,
                uint8_t newDs) {
        Case k{};
        k.what = what;
        k.state = state;
        k.driveState = ds;
        k.stw = stw;
        k.zsw = zsw;
        k.newState = newState;
        k.newStw = newStw;
        k.newDriveState = newDs;
        k.target = 0;
        k.actual = 500000;
        k.window = 100;
        k.opMode = 2;
        k.faultSubstate = 6;
        return k;
    };
    std::vector<Case> cases = {
        c("SA1 waits for switch-on inhibit", SM::SA1, 1, 0x0400, 0x0000, SM::SA1, 0x0400, 1),
        c("SA1 sees switch-on inhibit", SM::SA1, 1, 0x0400, 0x0070, SM::SA2, 0x0400, 1),
        c("SA2 writes 0x0406, fault acknowledge cleared", SM::SA2, 1, 0x0480, 0x0070, SM::SA2, 0x0406, 1),
        c("SA2 to SA3 when ready to switch on", SM::SA2, 1, 0x0400, 0x0031, SM::SA3, 0x0406, 1),
        c("SA3 switches on", SM::SA3, 1, 0x0406, 0x0031, SM::SA3, 0x0407, 1),
        c("SA3 to SA4 when ready", SM::SA3, 1, 0x0406, 0x0033, SM::SA4, 0x0407, 1),
        c("SA4 enables operation", SM::SA4, 1, 0x0407, 0x0033, SM::SA4, 0x040F, 1),
        c("SA4 to SC1 in a traversing task", SM::SA4, 1, 0x0407, 0x2437, SM::SC1, 0x040F, 1),
        c("SA4 to SB1 in velocity mode", SM::SA4, 7, 0x0407, 0x0037, SM::SB1, 0x040F, 7),
        c("SA10 waits", SM::SA10, 1, 0x0400, 0x0000, SM::SA10, 0x0400, 1),
        c("SA10 to SA2", SM::SA10, 1, 0x0400, 0x0070, SM::SA2, 0x0400, 1),
        c("SC1 starts the task: bits 4, 5 set, bit 6 toggled", SM::SC1, 1, 0x040F, 0x2437, SM::SC1, 0x047F, 1),
        c("SC1 task started, drive not yet moving", SM::SC1, 1, 0x047F, 0x2437, SM::SC1, 0x047F, 1),
        c("SC1 to SC2 when moving", SM::SC1, 1, 0x047F, 0x0437, SM::SC2, 0x047F, 4),
        c("SC1 to SC2 on bit 12 toggled, bit 13 still set", SM::SC1, 1, 0x047F, 0x3437, SM::SC2, 0x047F, 4),
        c("SC1 after the task does nothing", SM::SC1, 6, 0x047F, 0x3437, SM::SC1, 0x047F, 6),
        c("SC1 held in operation enabled", SM::SC1, 1, 0x040F, 0x2437, SM::SC1, 0x040F, 2),
        // Enabled, the hold released, no task asked for yet: no block
        // starts, and a jog's motion is no task's.
        c("SC1 enabled without a task waits", SM::SC1, 2, 0x040F, 0x2437, SM::SC1, 0x040F, 2),
        c("SC1 jogging without a task stays", SM::SC1, 2, 0x050F, 0x0437, SM::SC1, 0x050F, 2),
        c("SC1 starts referencing", SM::SC1, 1, 0x040F, 0x2437, SM::SC1, 0x0C0F, 1),
        c("SC2 moving", SM::SC2, 4, 0x047F, 0x1037, SM::SC2, 0x047F, 4),
        c("SC2 stopped: task done", SM::SC2, 4, 0x047F, 0x3437, SM::SC1, 0x047F, 6),
        c("SC8 not yet at the reference", SM::SC8, 1, 0x0C0F, 0x2437, SM::SC8, 0x0C0F, 1),
        c("SC8 at the reference", SM::SC8, 1, 0x0C0F, 0x2437, SM::SC8, 0x040F, 6),
        c("SC1 sees the end of a referencing run", SM::SC1, 1, 0x0C0F, 0x2437, SM::SC1, 0x040F, 6),
        c("SB1 enables the ramp generator", SM::SB1, 7, 0x040F, 0x2037, SM::SB2, 0x041F, 7),
        c("SB2 starts the ramp", SM::SB2, 7, 0x041F, 0x2037, SM::SB3, 0x043F, 7),
        c("SB3 enables the set-point", SM::SB3, 7, 0x043F, 0x2037, SM::SB3, 0x047F, 7),
        c("SB4 keeps the word", SM::SB4, 7, 0x047F, 0x0437, SM::SB4, 0x047F, 7),
        c("SA11 with a new fault: drive error", SM::SA11, 1, 0x047F, 0x0008, SM::SA11, 0x047F, 8),
        c("SA11 acknowledged: bit 7", SM::SA11, 8, 0x0406, 0x0008, SM::SA11, 0x0486, 3),
        c("SA4 after the acknowledgement holds", SM::SA4, 3, 0x0407, 0x0033, SM::SA4, 0x0407, 2),
        c("a fault while moving: SA11 at once", SM::SC2, 4, 0x047F, 0x0008, SM::SA11, 0x047F, 8),
    };
    // The rows' own extras.
    for (Case& k : cases) {
        const std::string w = k.what;
        if (w == "SA4 to SC1 in a traversing task")
            k.target = 100000;
        if (w == "SC1 task started, drive not yet moving" || w == "SC1 to SC2 when moving" ||
            w == "SC1 to SC2 on bit 12 toggled, bit 13 still set" || w == "SC1 after the task does nothing" ||
            w == "SC1 jogging without a task stays")
            k.tc1Done = true;
        if (w == "SC1 held in operation enabled" || w == "SA4 after the acknowledgement holds")
            k.hold = k.newHold = true;
        if (w == "SC1 starts referencing")
            k.referencing = true;
        if (w == "SC8 at the reference" || w == "SC1 sees the end of a referencing run") {
            k.reference = 500000;
            k.newHold = true;
        }
        if (w.rfind("SB", 0) == 0)
            k.opMode = 1;
        if (w == "SA11 acknowledged: bit 7")
            k.faultSubstate = 5;
        if (w == "SA11 with a new fault: drive error")
            k.faultSubstate = 1;
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PROFIdriveSM::Reset();
        PROFIdriveSM::NewState(k.state, &od);
        od.m_bFaultSubstate.store(k.faultSubstate);
        od.SetDriveState(k.driveState);
        od.m_bHoldOperationEnabled.store(k.hold);
        PdMotionState& m = od.GetMotionState();
        m.tc1Done.store(k.tc1Done);
        m.acknowledgeBit.store(k.acknowledge);
        m.referencingRequested.store(k.referencing);
        od.answer(967, k.stw);
        od.answer(968, k.zsw);
        od.answer(930, k.opMode);
        od.answer(200, static_cast<uint32_t>(k.target));
        od.answer(100, static_cast<uint32_t>(k.actual));
        od.answer(304, static_cast<uint32_t>(k.window));
        od.answer(3, static_cast<uint32_t>(k.reference));
        od.DriveStateMachineStep();
        EXPECT_EQ(PROFIdriveSM::GetState(), k.newState);
        EXPECT_EQ(od.GetSTW(), k.newStw) << std::hex << od.GetSTW();
        EXPECT_EQ(od.GetDriveState(), k.newDriveState);
        EXPECT_EQ(od.m_bHoldOperationEnabled.load(), k.newHold);
        if (k.referencing) {
            EXPECT_FALSE(m.referencingRequested.load());
        }
        if (k.newStw != k.stw) {
            EXPECT_EQ(od.FindEntry(967)->GetTransferState(), TRANSFER_WRITE_REQUESTED) << "the word goes out";
        }
    }
}

TEST_F(PdStepTest, TargetWithinTheWindowEndsTheTaskInSA4) {
    struct Case {
        int32_t actual, window;
        bool hold;
        uint8_t driveState;
    };
    for (const Case k : {Case{100400, 500, false, 6}, Case{100400, 400, false, 1}, Case{100400, 500, true, 1}}) {
        SCOPED_TRACE(k.window);
        PROFIdriveSM::NewState(SM::SA4, &od);
        od.SetDriveState(DRIVE_STATE_TRAVERSING);
        od.m_bHoldOperationEnabled.store(k.hold);
        od.answer(967, 0x0407);
        od.answer(968, 0x0033);
        od.answer(200, 100000);
        od.answer(100, static_cast<uint32_t>(k.actual));
        od.answer(304, static_cast<uint32_t>(k.window));
        od.DriveStateMachineStep();
        EXPECT_EQ(od.GetDriveState(), k.driveState);
    }
}

TEST_F(PdStepTest, FailedControlPriorityEndsTheTaskWithError17) {
    PROFIdriveSM::NewState(SM::SC1, &od);
    od.SetDriveState(DRIVE_STATE_TRAVERSING);
    od.answer(967, 0x040F);
    od.FindEntry(928)->SetError(1);
    od.DriveStateMachineStep();
    EXPECT_EQ(od.GetDriveState(), DRIVE_STATE_ERROR);
    EXPECT_EQ(CError::GetErrNum(), 17);
    EXPECT_EQ(CError::GetErrText(), "Error setting control priority. ");
    EXPECT_EQ(od.FindEntry(928)->GetError(), 0);
    EXPECT_EQ(od.GetSTW(), 0x040F) << "nothing written";
    EXPECT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return m.msg == WM_OD_DRIVE_SM_INFO; }, 100));
}

TEST_F(PdStepTest, PendingTargetWriteHoldsTheStep) {
    PROFIdriveSM::NewState(SM::SA3, &od);
    od.SetDriveState(DRIVE_STATE_TRAVERSING);
    od.answer(967, 0x0406);
    od.answer(968, 0x0033);
    od.SetDriveTargetPosition(12.5, 0);
    od.DriveStateMachineStep();
    EXPECT_EQ(od.GetSTW(), 0x0406);
    EXPECT_EQ(PROFIdriveSM::GetState(), SM::SA3);
    EXPECT_EQ(od.FindPDEntry(200)->GetValue(0), 125000u);
}

// The window side's jogging and halt change the same control word the
// step writes: the step keeps them.
TEST_F(PdStepTest, JoggingAndHaltAreNotUndoneByTheStep) {
    struct Case {
        const char* what;
        int state;
        uint8_t driveState;
        bool tc1Done;
        uint16_t stw, zsw;
        void (*operation)(CPROFIdriveOD&);
        uint16_t bits;  // what the operation sets ...
        uint16_t clear; // ... or clears
    };
    const Case cases[] = {
        {"jog 1 while enabling", SM::SA4, 2, false, 0x0407, 0x0033,
         [](CPROFIdriveOD& o) { o.SetDriveJogging(true, 0); }, 0x0100, 0},
        {"jog 2 in the task", SM::SC1, 1, true, 0x047F, 0x2437, [](CPROFIdriveOD& o) { o.SetDriveJogging(true, 1); },
         0x0200, 0},
        {"halt in the task", SM::SC1, 1, true, 0x047F, 0x2437, [](CPROFIdriveOD& o) { o.HaltDrive(); }, 0, 0x0010},
        {"halt in velocity mode", SM::SB3, 7, false, 0x043F, 0x2037, [](CPROFIdriveOD& o) { o.HaltDrive(); }, 0,
         0x0010},
        {"jogging off while enabling", SM::SA4, 2, false, 0x0707, 0x0033,
         [](CPROFIdriveOD& o) { o.SetDriveJogging(false, 0); }, 0, 0x0300},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PROFIdriveSM::NewState(k.state, &od);
        od.SetDriveState(k.driveState);
        od.m_bHoldOperationEnabled.store(false);
        od.GetMotionState().tc1Done.store(k.tc1Done);
        od.answer(967, k.stw);
        od.answer(968, k.zsw);
        od.answer(930, k.state == SM::SB3 ? 1 : 2);
        k.operation(od);
        EXPECT_EQ(od.GetSTW() & (k.bits | k.clear), k.bits);
        for (int pass = 0; pass < 3; ++pass) {
            od.DriveStateMachineStep();
            EXPECT_EQ(od.GetSTW() & (k.bits | k.clear), k.bits) << "pass " << pass << std::hex << " " << od.GetSTW();
        }
    }
}

// A clock whose sleeps let the worker's step run, as it does on a real
// worker while a window-side operation waits.
class StepDuringSleepClock final : public plat::Clock {
public:
    plat::ManualClock inner;
    std::function<void()> onSleep;
    uint32_t tickMs() override { return inner.tickMs(); }
    void sleepMs(uint32_t ms) override {
        if (onSleep)
            onSleep();
        inner.sleepMs(ms);
    }
    void sleepUs(uint32_t us) override { inner.sleepUs(us); }
    bool idleFor(uint32_t ms, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 const Ready& ready) override {
        return inner.idleFor(ms, lock, cv, ready);
    }
    bool waitFor(uint32_t ms, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 const Ready& ready) override {
        return inner.waitFor(ms, lock, cv, ready);
    }
};

// ResetDriveTask clears the enable bit and waits 200 ms; a step in that
// time (the state re-evaluated to SA4 as the drive leaves operation
// enabled) must not enable the drive again.
TEST_F(PdStepTest, ResetIsNotUndoneByAStepWhileItWaits) {
    StepDuringSleepClock hooked;
    od.SetClock(&hooked);
    PROFIdriveSM::NewState(SM::SC1, &od);
    od.SetDriveState(DRIVE_STATE_TRAVERSING_TASK_DONE);
    od.answer(967, 0x047F);
    od.answer(968, 0x2437);
    od.answer(930, 2);
    int steps = 0;
    hooked.onSleep = [&] {
        PROFIdriveSM::NewState(SM::SA4, &od);
        od.answer(968, 0x0033);
        od.DriveStateMachineStep();
        ++steps;
    };
    od.ResetDriveTask();
    hooked.onSleep = nullptr;
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(od.GetSTW(), 0x0477) << std::hex << od.GetSTW();
    EXPECT_EQ(od.GetDriveState(), DRIVE_STATE_IDLE);
    od.SetClock(&clock);
}

// ----- whole runs against the simulated drive -----

class PdMotionRunTest : public pdtest::ModelODTest {
protected:
    void SetUp() override {
        prepare();
        startRunning();
        view.drain();
    }
    // The drive states and state machine states told so far, in order.
    void collect(std::vector<int>& driveStates, std::vector<int>& smStates) {
        for (const plat::ViewMessage& m : view.drain()) {
            if (m.msg == WM_OD_DRIVE_STATE)
                driveStates.push_back(static_cast<int>(m.wParam));
            else if (m.msg == WM_OD_DRIVE_SM_INFO && (smStates.empty() || smStates.back() != int(m.wParam)))
                smStates.push_back(static_cast<int>(m.wParam));
        }
    }
    static bool inOrder(const std::vector<int>& seen, const std::vector<int>& wanted) {
        size_t at = 0;
        for (int s : seen)
            if (at < wanted.size() && s == wanted[at])
                ++at;
        return at == wanted.size();
    }
};

TEST_F(PdMotionRunTest, TraversingBlockRunsSA10ToSC2AndTheDriveStates1To4To6) {
    od.SetDriveSpeed(1.0, 0);          // 2.5 mm/s
    od.SetDriveTargetPosition(4.0, 0); // 40000 units: 1.6 s
    std::vector<int> driveStates, smStates;
    od.StartDriveTraversingTask();
    std::vector<double> positions;
    ASSERT_TRUE(eventually([&] {
        collect(driveStates, smStates);
        positions.push_back(od.GetDrivePositionActualValue());
        // Done once told: the state is stored before it is posted.
        return !driveStates.empty() && driveStates.back() == DRIVE_STATE_TRAVERSING_TASK_DONE && !smStates.empty() &&
               smStates.back() == SM::SC1;
    })) << od.GetStatusText()
        << ::testing::PrintToString(driveStates) << ::testing::PrintToString(smStates);
    EXPECT_EQ(driveStates, (std::vector<int>{1, 4, 6}));
    EXPECT_TRUE(inOrder(smStates, {SM::SA10, SM::SA2, SM::SA3, SM::SA4, SM::SC1, SM::SC2, SM::SC1}))
        << ::testing::PrintToString(smStates);
    EXPECT_EQ(od.master.value(100), 40000u);
    ASSERT_TRUE(eventually([&] { return od.GetDrivePositionActualValue() == 4.0; }));
    int between = 0;
    for (size_t i = 1; i < positions.size(); ++i) {
        EXPECT_GE(positions[i], positions[i - 1]);
        between += positions[i] > 0.0 && positions[i] < 4.0;
    }
    EXPECT_GT(between, 3) << "positions rise on the way";
}

TEST_F(PdMotionRunTest, VelocityModeReferencingAndJogging) {
    // Speed control: the ramp chain up to the set-point.
    od.SetDrivePVTargetSpeed(-1.0);
    EXPECT_EQ(od.GetDriveState(), DRIVE_STATE_VELOCITY_MODE);
    od.SetDrivePVTargetSpeed(20.0);
    ASSERT_TRUE(eventually([&] { return od.GetDriveVelocityActualValue() > 19.9; })) << od.GetStatusText();
    EXPECT_EQ(od.master.value(930), 1u);
    EXPECT_EQ(od.master.value(967) & 0x0070u, 0x0070u);
    ASSERT_TRUE(eventually([&] { return PROFIdriveSM::GetState() == SM::SB4; })) << PROFIdriveSM::GetState();
    // Back to idle: operation disabled, the axis stops.
    od.ResetDriveTask();
    EXPECT_EQ(od.GetDriveState(), DRIVE_STATE_IDLE);
    ASSERT_TRUE(eventually([&] { return od.GetDriveVelocityActualValue() == 0.0; }));

    // Referencing: the drive takes P3, the machine stops in operation enabled.
    od.DriveDoReferencing(50000);
    ASSERT_TRUE(eventually([&] { return od.GetDriveState() == DRIVE_STATE_OPERATION_ENABLED; })) << od.GetStatusText();
    EXPECT_EQ(od.master.value(100), 50000u);
    EXPECT_EQ(od.master.value(930), 2u);
    EXPECT_EQ(od.master.value(967) & 0x0840u, 0u) << "referencing ended, no traversing task started";

    // Jogging forward at P204 and back to a standstill.
    od.SetDriveJogging(true, 0);
    ASSERT_TRUE(eventually([&] { return od.GetDrivePositionActualValue() > 6.0; })) << od.GetStatusText();
    EXPECT_EQ(PROFIdriveSM::GetState(), SM::SC9);
    EXPECT_EQ(od.master.value(967) & 0x0100u, 0x0100u) << "the step kept jog 1";
    od.SetDriveJogging(false, 0);
    ASSERT_TRUE(eventually([&] { return !od.IsDriveMoving(); }));
    const uint32_t stopped = od.master.value(100);
    clock.advance(500);
    EXPECT_TRUE(eventually([&] { return od.master.value(100) == stopped; }));
}

TEST_F(PdMotionRunTest, FaultTextAndAcknowledgement) {
    od.SetErrorsAndWarnings({{{805, "Following error"}}, {}});
    od.StartDriveTraversingTask();
    ASSERT_TRUE(eventually([&] { return PROFIdriveSM::GetState() == SM::SC1 || PROFIdriveSM::GetState() == SM::SC2; }));
    od.master.drive()->set(947, 0, 805);
    ASSERT_TRUE(eventually([&] { return od.GetDriveState() == DRIVE_STATE_ERROR; })) << od.GetStatusText();
    // The text asks the worker for P947 (virtual time does not wait for it).
    EXPECT_TRUE(eventually([&] { return od.GetDriveStateAsString() == "SA11: Fault.P947:0=805. Following error"; }))
        << od.GetDriveStateAsString();
    od.m_bFaultSubstate.store(5);
    ASSERT_TRUE(eventually([&] { return od.GetDriveState() == DRIVE_STATE_OPERATION_ENABLED; })) << od.GetStatusText();
    EXPECT_EQ(od.master.value(947), 0u);
    EXPECT_TRUE(eventually([&] { return (od.master.value(968) & 0x0004u) != 0; })) << "operation enabled again";
}

} // namespace
