// The CiA 402 drive operations over a fake directory: entries in memory, a
// worker that serves requests while the window side sleeps (or does not),
// and a statusword the test sets as the drive would.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "canopen/drive/Cia402Control.h"
#include "canopen/stack/EmcyText.h"
#include "objectdirectory/ODEntry.h"
#include "objectdirectory/ObjectDirectory.h"
#include "support/CaseName.h"

using namespace cia402;

namespace {

// Stands in for the directory and the worker. write() marks a transfer pending and logs it.
// Pending transfers finish only in serve(), which sleepMs runs while serving is true. Tests set
// the statusword and other objects directly, as a drive would report them.
class FakePort final : public Cia402Port {
public:
    // One directory object. values holds one entry per subindex, and subindex records the one of
    // the last request.
    struct Object {
        std::map<uint8_t, int64_t> values;
        uint8_t transfer = TRANSFER_IDLE;
        uint8_t error = 0;
        uint8_t subindex = 0;
    };
    struct Write {
        uint16_t index;
        uint8_t sub;
        uint32_t value;
    };

    // The objects of a CiA 402 drive, with the values of a drive at rest.
    FakePort() {
        // Creates these objects with empty values. Any index not created here or below does not
        // exist, so has() is false and writes to it fail.
        for (uint16_t i : {0x6040, 0x6060, 0x6061, 0x6064, 0x606C, 0x6073, 0x6078, 0x607A, 0x607F, 0x6081, 0x6083,
                           0x6084, 0x60C5, 0x60C6, 0x60FF})
            objects[i];
        // 0x0250 decodes as switch on disabled.
        objects[0x6041].values[0] = 0x0250;
        objects[0x6060].values[0] = 1;
        objects[0x6061].values[0] = 1;
        objects[0x607F].values[0] = 3000;
        objects[0x60C5].values[0] = 200000;
        objects[0x60C6].values[0] = 100000;
        // Software limits (sub 1 min, sub 2 max) are narrower than the range limits on the next
        // line, so jog tests can tell which one was used.
        objects[0x607D].values = {{1, -5000}, {2, 7000}};
        objects[0x607B].values = {{1, -9000}, {2, 9000}};
    }

    bool has(uint16_t index) override { return objects.count(index) != 0; }
    // A missing index reads 0. A missing subindex reads 0 too, since operator[] inserts it.
    int64_t value(uint16_t index, uint8_t sub) override {
        auto it = objects.find(index);
        return it == objects.end() ? 0 : it->second.values[sub];
    }
    // Stores the value reinterpreted as int32, so a write of uint32(-1500) reads back as -1500.
    // The transfer is marked pending before onRequest runs, so the hook sees the new state.
    bool write(uint16_t index, uint8_t sub, uint32_t v) override {
        auto it = objects.find(index);
        if (it == objects.end())
            return false;
        it->second.values[sub] = static_cast<int32_t>(v);
        it->second.transfer = TRANSFER_WRITE_REQUESTED;
        it->second.subindex = sub;
        writes.push_back({index, sub, v});
        if (onRequest)
            onRequest(index, v);
        return true;
    }
    // Sets a value directly, with no transfer state and no entry in writes.
    void store(uint16_t index, uint8_t sub, uint32_t v) override {
        if (has(index))
            objects[index].values[sub] = static_cast<int32_t>(v);
    }
    // Ignored while a write to the same object is pending, so a read never replaces a write
    // request.
    void requestRead(uint16_t index, uint8_t sub) override {
        auto it = objects.find(index);
        if (it == objects.end() || it->second.transfer == TRANSFER_WRITE_REQUESTED)
            return;
        it->second.transfer = TRANSFER_READ_REQUESTED;
        it->second.subindex = sub;
    }
    uint8_t transferState(uint16_t index) override { return has(index) ? objects[index].transfer : 0; }
    uint8_t errorByte(uint16_t index) override { return has(index) ? objects[index].error : 0; }
    bool readsSuspended() override { return false; }

    // The worker serves everything pending while the window side sleeps.
    void sleepMs(uint32_t ms) override {
        sleptMs += ms;
        ++sleeps;
        if (serving)
            serve();
    }
    // Objects are visited in ascending index order, so a pending 0x6040 is served before 0x6060. A
    // positive skipServes count leaves that object pending once more and decrements it. A served
    // write calls onWrite, and a served read of 0x6061 copies the requested mode from 0x6060 when
    // modeFollows is set.
    void serve() {
        for (auto& [index, o] : objects) {
            if (o.transfer != TRANSFER_IDLE && skipServes[index] > 0) {
                --skipServes[index];
                continue;
            }
            if (o.transfer == TRANSFER_WRITE_REQUESTED && onWrite)
                onWrite(index, o.values[o.subindex]);
            if (o.transfer == TRANSFER_READ_REQUESTED && index == 0x6061 && modeFollows)
                o.values[0] = objects[0x6060].values[0];
            o.transfer = TRANSFER_IDLE;
        }
    }
    bool workerRunning() override { return running; }
    uint32_t transferTimeoutMs() override { return 1000; }

    uint8_t driveState() override { return drive; }
    void setDriveState(uint8_t s) override {
        drive = s;
        driveStates.push_back(s);
    }
    // The fault substate and hold flag are atomics the control reads and writes. Tests set and
    // check them directly.
    std::atomic<uint8_t>& faultSubstate() override { return fault; }
    std::atomic<bool>& holdOperationEnabled() override { return hold; }
    void notifyItemState(uint16_t index, uint8_t sub, uint8_t code) override {
        notifications.push_back({index, sub, code});
    }
    void setStatus(const std::string& text) override { statusTexts.push_back(text); }
    void messageBox(const std::string& text) override { messageBoxes.push_back(text); }
    std::string slaveDeviceName() override { return deviceName; }
    std::string commStateText() override { return "Comm State OPERATIONAL Module State RUNNING\n\rDSP402: x"; }
    std::optional<std::pair<uint8_t, uint16_t>> lastEmergency() override { return emergency; }
    bool cyclicPdoUpdate() override { return cyclic; }
    void setCyclicPdoUpdate(bool on) override {
        cyclic = on;
        cyclicHistory.push_back(on);
    }
    uint8_t language() override { return 1; }
    // Records the DSP402 state code seen on each step.
    void stateMachineInfo(int code) override { stepStates.push_back(code); }
    std::vector<int> stepStates;

    // Writes the statusword without a transfer, as a PDO from the drive would.
    void setStatusword(uint16_t s) { objects[0x6041].values[0] = s; }
    uint16_t controlword() { return static_cast<uint16_t>(objects[0x6040].values[0]); }
    // Every value written to 0x6040, in order of writing.
    std::vector<uint16_t> controlwords() const {
        std::vector<uint16_t> out;
        for (const Write& w : writes)
            if (w.index == 0x6040)
                out.push_back(static_cast<uint16_t>(w.value));
        return out;
    }
    std::vector<uint32_t> writesOf(uint16_t index) const {
        std::vector<uint32_t> out;
        for (const Write& w : writes)
            if (w.index == index)
                out.push_back(w.value);
        return out;
    }

    std::map<uint16_t, Object> objects;
    std::vector<Write> writes;
    std::vector<uint8_t> driveStates;
    std::vector<std::tuple<uint16_t, uint8_t, uint8_t>> notifications;
    std::vector<std::string> statusTexts, messageBoxes;
    std::vector<bool> cyclicHistory;
    // Runs at serve time with the written value.
    std::function<void(uint16_t index, int64_t value)> onWrite;
    // Runs at write time, before the transfer is served.
    std::function<void(uint16_t index, uint32_t value)> onRequest;
    // Requests of these objects are left for that many more serves (an
    // SDO that a PDO overtakes).
    std::map<uint16_t, int> skipServes;
    std::optional<std::pair<uint8_t, uint16_t>> emergency;
    std::string deviceName = "VPD-480";
    // False leaves transfers pending through sleeps.
    bool serving = true;
    // False keeps 0x6061 at its old value after a mode read, as a drive that never changes mode.
    bool modeFollows = true;
    // Reported by workerRunning(). False makes waits end early.
    bool running = true;
    bool cyclic = true;
    uint32_t sleptMs = 0;
    int sleeps = 0;
    uint8_t drive = DRIVE_STATE_IDLE;
    std::atomic<uint8_t> fault{FAULT_HANDLED};
    std::atomic<bool> hold{false};
};

// port, ppm and lastJog are declared before control, so they exist when control is constructed
// with references to them. lastJog starts at 0xFFFF.
class ControlTest : public ::testing::Test {
protected:
    FakePort port;
    std::atomic<uint8_t> ppm{PPM_IDLE};
    uint16_t lastJog = 0xFFFF;
    Cia402Control control{port, ppm, lastJog};
};

// ----- the worker's step -----

struct StepRow {
    const char* what;
    uint16_t statusword;
    uint16_t controlwordBefore;
    // An empty value means the step must write no controlword.
    std::optional<uint16_t> sent; // nothing: no controlword goes out
};

class StepTable : public ControlTest, public ::testing::WithParamInterface<StepRow> {};

// Each pass walks the drive one CiA 402 transition towards operation
// enabled; states it cannot leave that way get nothing.
TEST_P(StepTable, SendsTheNextTransition) {
    const StepRow& r = GetParam();
    port.drive = DRIVE_STATE_TRAVERSING;
    port.objects[0x6040].values[0] = r.controlwordBefore;
    port.setStatusword(r.statusword);
    control.step();
    if (r.sent) {
        ASSERT_EQ(port.controlwords().size(), 1u) << r.what;
        EXPECT_EQ(port.controlwords()[0], *r.sent) << r.what;
    } else {
        EXPECT_TRUE(port.controlwords().empty()) << r.what;
    }
}

// 0x0250, 0x0231, 0x0233 and 0x0237 decode as switch on disabled, ready to switch on, switched on
// and operation enabled. Each step reports its code, 3 to 6.
TEST_F(ControlTest, EachStepReportsTheStateItSaw) {
    port.drive = DRIVE_STATE_TRAVERSING;
    for (uint16_t s : {0x0250, 0x0231, 0x0233, 0x0237}) {
        port.setStatusword(s);
        control.step();
    }
    EXPECT_EQ(port.stepStates, (std::vector<int>{3, 4, 5, 6}));
}

// 0x0217 has low nibble 0111 with bit 5 clear (quick stop), 0x021F has 1111 (fault reaction), and
// 0x0241 matches no pattern. Each gets no controlword, nor does not ready to switch on.
INSTANTIATE_TEST_SUITE_P(
    Cia402, StepTable,
    ::testing::Values(StepRow{"switch on disabled: shutdown (transition 2)", 0x0250, 0x0000, 0x0006},
                      StepRow{"ready to switch on: switch on (transition 3)", 0x0231, 0x0006, 0x0007},
                      StepRow{"switched on: enable operation (transition 4)", 0x0233, 0x0007, 0x000F},
                      StepRow{"not ready to switch on: wait", 0x0200, 0x0000, std::nullopt},
                      StepRow{"quick stop active: nothing", 0x0217, 0x000B, std::nullopt},
                      StepRow{"fault reaction active: nothing", 0x021F, 0x000F, std::nullopt},
                      StepRow{"unknown pattern: nothing", 0x0241, 0x0000, std::nullopt}),
    [](const auto& info) { return testenv::caseName(info.param.what); });

// Speed is 50 % of 0x607F 3000, written as 1500 to 0x6081. ppm stays at SETTING_PARAMS until
// serve() completes the parameter writes, and only the next step moves it to PARAMS_SET.
TEST_F(ControlTest, TraversingTaskRunsThroughTheSetPointHandshake) {
    // The pages' order: speed, ramps and target, then the task.
    control.SetDriveSpeed(50);
    control.SetDriveAcceleration(50);
    control.SetDriveDeceleration(50);
    control.SetDriveTargetPosition(4000);
    EXPECT_EQ(port.writesOf(0x6081), std::vector<uint32_t>{1500});
    EXPECT_EQ(ppm.load(), PPM_SETTING_PARAMS);
    port.drive = DRIVE_STATE_OPERATION_ENABLED; // a task is active: the worker steps
    port.setStatusword(0x0237);
    control.step();
    EXPECT_EQ(ppm.load(), PPM_SETTING_PARAMS) << "the writes are not served yet";
    // Completes the parameter writes, so the following step can see them done.
    port.serve();
    control.step();
    EXPECT_EQ(ppm.load(), PPM_PARAMS_SET);

    port.fault = FAULT_HANDLED;
    // Starting the task sets the fault substate to none and clears bits 4 and 8 before any
    // set-point is sent.
    control.StartDriveTraversingTask();
    EXPECT_EQ(ppm.load(), PPM_SETTING_OPERATION_MODE);
    EXPECT_EQ(port.drive, DRIVE_STATE_TRAVERSING);
    EXPECT_EQ(port.fault.load(), FAULT_NONE) << "a motion starts";
    EXPECT_EQ(port.controlword() & 0x0110, 0) << "set-point and halt cleared";

    // Serving the mode and controlword writes lets the next step send the set-point.
    port.serve();
    port.writes.clear();
    control.step();
    ASSERT_EQ(port.controlwords().size(), 1u);
    EXPECT_EQ(port.controlwords()[0] & 0x01F0, 0x0010) << "new set-point, absolute";
    EXPECT_EQ(ppm.load(), PPM_WAITING_FOR_SETPOINT_ACK);
    control.step();
    EXPECT_EQ(ppm.load(), PPM_WAITING_FOR_SETPOINT_ACK) << "no acknowledge yet";
    // 0x1237 adds bit 12 (set-point acknowledge) with bit 10 (target reached) still clear.
    port.setStatusword(0x1237); // acknowledge, target not reached
    port.objects[0x6064].values[0] = 100;
    control.step();
    EXPECT_EQ(ppm.load(), PPM_WAITING_FOR_TGT_REACHED_RESET);
    EXPECT_EQ(port.drive, DRIVE_STATE_SETPOINT_SENT);
    // Without bit 10 the wait for target-reached reset ends at once and the task runs.
    control.step();
    EXPECT_EQ(ppm.load(), PPM_RUNNING);
    control.step();
    EXPECT_EQ(ppm.load(), PPM_RUNNING) << "on the way";
    port.objects[0x6064].values[0] = 4000;
    // 0x0637 sets bit 10, and position 4000 equals the target, so the task ends.
    port.setStatusword(0x0637);
    control.step();
    EXPECT_EQ(ppm.load(), PPM_NO_STATE);
    EXPECT_EQ(port.driveStates, (std::vector<uint8_t>{DRIVE_STATE_TRAVERSING, DRIVE_STATE_SETPOINT_SENT,
                                                      DRIVE_STATE_TRAVERSING_TASK_DONE}));
}

struct WindowRow {
    int64_t target, actual;
    bool leaves;
};

class TargetWindowTable : public ControlTest, public ::testing::WithParamInterface<WindowRow> {};

// A statusword that still shows target reached from the last move counts
// only when the drive already stands (nearly) at the new target.
TEST_P(TargetWindowTable, StaleTargetReachedCountsNearTheTarget) {
    const WindowRow& r = GetParam();
    port.drive = DRIVE_STATE_SETPOINT_SENT;
    ppm = PPM_WAITING_FOR_TGT_REACHED_RESET;
    port.setStatusword(0x1637);
    port.objects[0x607A].values[0] = r.target;
    port.objects[0x6064].values[0] = r.actual;
    control.step();
    EXPECT_EQ(ppm.load(), r.leaves ? PPM_RUNNING : PPM_WAITING_FOR_TGT_REACHED_RESET) << r.target << " vs " << r.actual;
}

INSTANTIATE_TEST_SUITE_P(Positions, TargetWindowTable,
                         ::testing::Values(WindowRow{1000, 1004, true}, WindowRow{1000, 996, true},
                                           WindowRow{1000, 1005, false}, WindowRow{1000, 995, false},
                                           WindowRow{-20, -20, true}),
                         [](const auto& info) {
                             // Writes negatives as "minus" and the magnitude, so test names
                             // contain no minus sign.
                             auto number = [](int64_t v) {
                                 return (v < 0 ? "minus" : "") + std::to_string(v < 0 ? -v : v);
                             };
                             return "target_" + number(info.param.target) + "_actual_" + number(info.param.actual);
                         });

// After a fault reset (drive TARGET_REACHED) with operation enabled, one step sets the hold flag
// and clears set-point bit 4. The next step, while held, sends nothing and leaves ppm unchanged.
TEST_F(ControlTest, HoldKeepsTheDriveEnabledWithoutPositioning) {
    port.drive = DRIVE_STATE_TARGET_REACHED; // after a fault reset
    port.objects[0x6040].values[0] = 0x001F;
    port.setStatusword(0x0237);
    ppm = PPM_SETTING_OPERATION_MODE;
    control.step();
    EXPECT_TRUE(port.hold.load());
    EXPECT_EQ(port.drive, DRIVE_STATE_OPERATION_ENABLED);
    EXPECT_EQ(port.controlword() & 0x10, 0) << "set-point cleared";
    port.writes.clear();
    control.step();
    EXPECT_TRUE(port.controlwords().empty()) << "held: no set-point";
    EXPECT_EQ(ppm.load(), PPM_SETTING_OPERATION_MODE);
}

// ----- faults -----

TEST_F(ControlTest, FaultIsHandledOnceThenAcknowledgedByTheRisingResetBit) {
    port.fault = FAULT_NONE;
    port.drive = DRIVE_STATE_TRAVERSING;
    port.objects[0x6040].values[0] = 0x001F;
    port.setStatusword(0x0218);
    port.emergency = std::make_pair(uint8_t{0x05}, uint16_t{0x4310});

    EXPECT_EQ(control.GetDSP402State(), DSP402_STATE_FAULT);
    EXPECT_EQ(port.fault.load(), FAULT_DETECTED);
    EXPECT_EQ(port.driveStates, std::vector<uint8_t>{DRIVE_STATE_ERROR});
    EXPECT_EQ(port.controlword(), 0x010F) << "halted, set-point cleared";

    // Later polls in fault change nothing.
    for (int i = 0; i < 3; ++i)
        control.step();
    EXPECT_EQ(port.driveStates.size(), 1u);
    EXPECT_EQ(port.controlwords().size(), 1u);

    // The drive state text shows the emergency once.
    const std::string first = control.GetDriveStateAsString();
    EXPECT_NE(first.find("Comm State"), std::string::npos);
    const std::string emergency = canopen::GetEmcyText(0x05, 0x4310, 1);
    ASSERT_GE(first.size(), emergency.size() + 1);
    EXPECT_EQ(first.substr(first.size() - emergency.size() - 1), "\n" + emergency) << first;
    EXPECT_NE(emergency.find("ErrorRegister: Generic error. Voltage. "), std::string::npos) << emergency;
    EXPECT_EQ(port.fault.load(), FAULT_REPORTED);
    EXPECT_EQ(control.GetDriveStateAsString().find("ErrorCode"), std::string::npos);

    // The user acknowledges (the page sets 4, then 5).
    port.fault = FAULT_ASKING;
    control.step();
    EXPECT_EQ(port.controlwords().size(), 1u) << "still asking";
    port.fault = FAULT_ACKNOWLEDGED;
    control.step();
    ASSERT_EQ(port.controlwords().size(), 2u);
    EXPECT_EQ(port.controlwords()[0] & 0x80, 0) << "bit 7 was low";
    EXPECT_EQ(port.controlwords()[1] & 0x80, 0x80) << "and rises";
    EXPECT_EQ(port.drive, DRIVE_STATE_TARGET_REACHED);
    EXPECT_EQ(port.fault.load(), FAULT_HANDLED);

    // Out of fault, the next transition clears bit 7 again.
    port.setStatusword(0x0250);
    control.step();
    EXPECT_EQ(port.controlword() & 0x80, 0);
}

// 0x0241 matches no pattern, and decoding it resets the fault substate to none. A known state such
// as 0x0233 leaves it as it was.
TEST_F(ControlTest, UnknownStateClearsTheFaultSubstate) {
    port.fault = FAULT_HANDLED;
    port.setStatusword(0x0241);
    EXPECT_EQ(control.GetDSP402State(), DSP402_STATE_UNKNOWN);
    EXPECT_EQ(port.fault.load(), FAULT_NONE);
    port.fault = FAULT_HANDLED;
    port.setStatusword(0x0233);
    control.GetDSP402State();
    EXPECT_EQ(port.fault.load(), FAULT_HANDLED) << "known states leave it";
}

// ----- operation mode -----

TEST_F(ControlTest, ModeThatNeverChangesStopsTheTask) {
    // 0x6061 keeps showing mode 3 after mode 1 is written once. Starting the task shows the
    // message box, leaves the drive out of traversing, and later steps send no set-point.
    port.modeFollows = false;
    port.objects[0x6061].values[0] = 3;
    port.drive = DRIVE_STATE_TRAVERSING_TASK_DONE;
    ppm = PPM_PARAMS_SET;
    control.StartDriveTraversingTask();
    ASSERT_EQ(port.messageBoxes, std::vector<std::string>{"Error changing operation mode"});
    EXPECT_EQ(port.writesOf(0x6060), std::vector<uint32_t>{1});
    EXPECT_NE(port.drive, DRIVE_STATE_TRAVERSING) << "nothing started";
    // The worker must not send a set-point in the old mode.
    port.setStatusword(0x0237);
    port.writes.clear();
    for (int i = 0; i < 3; ++i)
        control.step();
    EXPECT_TRUE(port.controlwords().empty());
}

// Nothing is served, so the mode read gives -1 with a timeout text after 20 sleeps. A missing
// 0x6061 also gives -1.
TEST_F(ControlTest, OperationModeReadIsBounded) {
    port.serving = false;
    EXPECT_EQ(control.GetOperationMode(), -1);
    EXPECT_EQ(port.statusTexts, std::vector<std::string>{"Timeout reading actual operation mode."});
    EXPECT_EQ(port.sleeps, 20);
    port.objects.erase(0x6061);
    EXPECT_EQ(control.GetOperationMode(), -1);
}

// With the worker reported stopped, none of the three calls waits for transfers. The only sleeps
// allowed are referencing's pause.
TEST_F(ControlTest, WaitsEndWhenTheWorkerHasGone) {
    port.serving = false;
    port.running = false;
    control.SetDrivePVTargetSpeed(-1.0);
    control.SetLimit(Cia402Control::Limit::SoftwareMax, 100);
    control.DriveDoReferencing(0);
    EXPECT_LE(port.sleeps, 2) << "only the settling pause of referencing";
}

// ----- velocity mode -----

TEST_F(ControlTest, VelocityModeSwitchesModeAndScalesTheTarget) {
    port.objects[0x6040].values[0] = 0x010F;
    port.setStatusword(0x0233);
    control.SetDrivePVTargetSpeed(-1.0);
    EXPECT_EQ(port.writesOf(0x6060), std::vector<uint32_t>{3});
    EXPECT_EQ(port.drive, DRIVE_STATE_VELOCITY_MODE);
    ASSERT_GE(port.controlwords().size(), 2u);
    EXPECT_EQ(port.controlwords()[0], 0x000F) << "halt released";
    EXPECT_EQ(port.controlwords()[1] & 0x82, 0) << "switched on: disable voltage";
    ASSERT_FALSE(port.notifications.empty());
    EXPECT_EQ(port.notifications.back(), std::make_tuple(uint16_t{0x6061}, uint8_t{0}, ITEM_STATE_READ_DONE));

    // -50 % of 3000 is written as uint32(-1500).
    control.SetDrivePVTargetSpeed(-50);
    EXPECT_EQ(port.writesOf(0x60FF), std::vector<uint32_t>{static_cast<uint32_t>(-1500)});
    // In velocity mode the worker enables the drive but never positions.
    port.setStatusword(0x0237);
    port.writes.clear();
    control.step();
    EXPECT_TRUE(port.controlwords().empty());
    // Without 0x60FF the call writes nothing at all, not even the mode or controlword.
    port.objects.erase(0x60FF);
    control.SetDrivePVTargetSpeed(20);
    EXPECT_TRUE(port.writes.empty());
}

// ----- jogging -----

struct JogRow {
    const char* what;
    bool softwareLimits, rangeLimits;
    uint8_t direction;
    int32_t target;
};

class JogTable : public ControlTest, public ::testing::WithParamInterface<JogRow> {};

// Jogs to the software limit of 0x607D if present, else the range limit of 0x607B, else the int32
// extremes. Direction 0 jogs to the minimum and 1 to the maximum. It then sends a controlword with
// new set-point bit 4 and no halt.
TEST_P(JogTable, JogsTowardsTheLimit) {
    const JogRow& r = GetParam();
    if (!r.softwareLimits)
        port.objects.erase(0x607D);
    if (!r.rangeLimits)
        port.objects.erase(0x607B);
    control.SetDriveJogging(true, r.direction);
    ASSERT_EQ(port.writesOf(0x607A).size(), 1u) << r.what;
    EXPECT_EQ(static_cast<int32_t>(port.writesOf(0x607A)[0]), r.target) << r.what;
    ASSERT_FALSE(port.controlwords().empty());
    EXPECT_EQ(port.controlwords().back() & 0x0110, 0x0010) << "new set-point without halt";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, JogTable,
    ::testing::Values(JogRow{"software min", true, true, 0, -5000}, JogRow{"software max", true, true, 1, 7000},
                      JogRow{"no software limits: range min", false, true, 0, -9000},
                      JogRow{"no software limits: range max", false, true, 1, 9000},
                      JogRow{"no limits at all: down", false, false, 0, std::numeric_limits<int32_t>::min()},
                      JogRow{"no limits at all: up", false, false, 1, std::numeric_limits<int32_t>::max()}),
    [](const auto& info) { return testenv::caseName(info.param.what); });

// skipServes keeps the 0x6060 mode write pending one serve longer than the controlword. onRequest
// checks that, when a controlword with bit 4 is written, the mode write is already served with
// mode 1. So the control waits for the mode before the set-point.
TEST_F(ControlTest, JogFromVelocityModeSendsTheSetPointAfterTheMode) {
    port.objects[0x6061].values[0] = 3;
    port.objects[0x6060].values[0] = 3;
    port.skipServes[0x6060] = 1; // the controlword travels faster
    bool setPointSent = false;
    port.onRequest = [&](uint16_t index, uint32_t value) {
        if (index == 0x6040 && (value & 0x10)) {
            setPointSent = true;
            EXPECT_EQ(port.transferState(0x6060), TRANSFER_IDLE) << "the mode went first";
            EXPECT_EQ(port.value(0x6060, 0), 1);
        }
    };
    control.SetDriveJogging(true, 1);
    EXPECT_TRUE(setPointSent);
}

// A second request in the same direction writes nothing. Stopping sets halt and clears bit 4. A
// new direction then jogs to the software maximum 7000.
TEST_F(ControlTest, RepeatedJogRequestSendsNothing) {
    control.SetDriveJogging(true, 0);
    const size_t writes = port.writes.size();
    control.SetDriveJogging(true, 0);
    EXPECT_EQ(port.writes.size(), writes);
    control.SetDriveJogging(false, 0);
    EXPECT_EQ(port.controlword() & 0x0110, 0x0100) << "halt, set-point cleared";
    control.SetDriveJogging(true, 1);
    EXPECT_EQ(static_cast<int32_t>(port.writesOf(0x607A).back()), 7000);
}

// ----- referencing, limits, values -----

TEST_F(ControlTest, ReferencingWritesThePositionWithCyclicUpdatesOff) {
    // onWrite runs when the 0x6064 write is served. Cyclic PDO updates must be off then, and they
    // are switched back on afterwards.
    port.onWrite = [&](uint16_t index, int64_t) {
        if (index == 0x6064) {
            EXPECT_FALSE(port.cyclic) << "sent by SDO, not overwritten by a PDO";
        }
    };
    control.DriveDoReferencing(-250);
    EXPECT_EQ(port.writesOf(0x6064), std::vector<uint32_t>{static_cast<uint32_t>(-250)});
    EXPECT_EQ(port.cyclicHistory, (std::vector<bool>{false, true}));
    // With 0x6064 missing and updates already off, the switch ends off as it began.
    port.objects.erase(0x6064);
    port.cyclic = false;
    control.DriveDoReferencing(0);
    EXPECT_FALSE(port.cyclic) << "the switch is restored as it was";
}

// The write is aborted through the error byte. The control restores the earlier 1234, requests a
// fresh read of 0x6064, and switches cyclic updates back on.
TEST_F(ControlTest, RefusedReferenceLeavesThePositionTheDriveHas) {
    port.objects[0x6064].values[0] = 1234;
    port.onWrite = [&](uint16_t index, int64_t) {
        if (index == 0x6064)
            port.objects[0x6064].error = 1; // the drive aborts the write
    };
    control.DriveDoReferencing(5000);
    EXPECT_EQ(port.writesOf(0x6064), std::vector<uint32_t>{5000});
    EXPECT_EQ(port.value(0x6064, 0), 1234);
    EXPECT_EQ(port.objects[0x6064].transfer, TRANSFER_READ_REQUESTED) << "and the drive is asked again";
    EXPECT_EQ(port.cyclic, true);
}

// GetLimit requests a read of the limit's subindex and returns the value: SoftwareMin is 0x607D
// sub 1, Max is 0x607B sub 2. SetLimit truncates 12345.7 to 12345. It polls an unserved write 9
// times. A missing object reads as -1.0.
TEST_F(ControlTest, LimitsReadAndWriteTheirSubindex) {
    EXPECT_DOUBLE_EQ(control.GetLimit(Cia402Control::Limit::SoftwareMin), -5000);
    EXPECT_EQ(port.objects[0x607D].subindex, 1);
    EXPECT_EQ(port.objects[0x607D].transfer, TRANSFER_READ_REQUESTED);
    EXPECT_DOUBLE_EQ(control.GetLimit(Cia402Control::Limit::Max), 9000);
    port.serving = false;
    control.SetLimit(Cia402Control::Limit::SoftwareMax, 12345.7);
    EXPECT_EQ(port.objects[0x607D].values[2], 12345);
    EXPECT_EQ(port.sleeps, 9) << "a write nobody serves is waited for 9 times";
    port.objects.erase(0x607B);
    EXPECT_DOUBLE_EQ(control.GetLimit(Cia402Control::Limit::Min), -1.0);
}

// Acceleration is 50 % of 0x60C5 (200000), giving 100000. Deceleration is 50 % of 0x60C6 (100000),
// giving 50000. The product 100000000 x 100 exceeds 32 bits, yet 100 % still writes the maximum.
TEST_F(ControlTest, RampsScaleAgainstTheirMaximum) {
    control.SetDriveAcceleration(50);
    control.SetDriveDeceleration(50);
    EXPECT_EQ(port.writesOf(0x6083), std::vector<uint32_t>{100000});
    EXPECT_EQ(port.writesOf(0x6084), std::vector<uint32_t>{50000});
    // A KPLX drive always scales against 200000.
    port.deviceName = "KPLX";
    port.objects[0x60C5].values[0] = 1000;
    control.SetDriveAcceleration(10);
    EXPECT_EQ(port.writesOf(0x6083).back(), 20000u);
    // A maximum whose product with the percent passes 32 bits.
    port.deviceName = "VPD-480";
    port.objects[0x60C5].values[0] = 100000000;
    control.SetDriveAcceleration(100);
    EXPECT_EQ(port.writesOf(0x6083).back(), 100000000u);
}

// The velocities 1500 against maximum 0x607F 3000 read as 50 %, and a zero maximum gives 0. A
// missing 0x607F makes the actual value be taken against 30000, so 1500 gives 5 %.
TEST_F(ControlTest, PercentValuesOfAZeroMaximumAreZero) {
    port.objects[0x606C].values[0] = 1500;
    port.objects[0x6081].values[0] = 1500;
    EXPECT_DOUBLE_EQ(control.GetDriveVelocityActualValue(), 50.0);
    EXPECT_DOUBLE_EQ(control.GetDriveProfileVelocityPercent(), 50.0);
    EXPECT_TRUE(control.IsDriveMoving());
    port.objects[0x607F].values[0] = 0;
    EXPECT_DOUBLE_EQ(control.GetDriveVelocityActualValue(), 0.0);
    EXPECT_DOUBLE_EQ(control.GetDriveProfileVelocityPercent(), 0.0);
    port.objects.erase(0x607F);
    EXPECT_DOUBLE_EQ(control.GetDriveVelocityActualValue(), 5.0) << "against 30000";
}

// Parameter 1 selects 0x6083 here, and its transfer state and error byte, both set, give 0x0101.
// Numbers 0 and 4 give 0, and so does parameter 3 once 0x607A is gone.
TEST_F(ControlTest, ParameterStateCarriesTransferStateAndError) {
    port.objects[0x6083].transfer = TRANSFER_WRITE_REQUESTED;
    port.objects[0x6083].error = 1;
    EXPECT_EQ(control.GetDriveParameterState(1), 0x0101);
    EXPECT_EQ(control.GetDriveParameterState(0), 0);
    EXPECT_EQ(control.GetDriveParameterState(4), 0);
    port.objects.erase(0x607A);
    EXPECT_EQ(control.GetDriveParameterState(3), 0);
}

// Nothing is served, and waiting on a controlword with true takes 4 sleeps. A second controlword
// waits 4 sleeps for the pending one, then is written anyway. Without 0x6040 nothing is written.
TEST_F(ControlTest, ControlwordWaitIsBounded) {
    port.serving = false;
    control.SetSTW(0x000F, true);
    EXPECT_EQ(port.sleeps, 4);
    // The next controlword lets the pending one go first, but not for ever.
    port.sleeps = 0;
    control.SetSTW(0x001F, false);
    EXPECT_EQ(port.sleeps, 4);
    EXPECT_EQ(port.controlword(), 0x001F);
    port.objects.erase(0x6040);
    port.writes.clear();
    control.SetSTW(0x000F, true);
    EXPECT_TRUE(port.writes.empty());
}

// Finishing sends disable voltage and marks the task done. Resetting from 0x000F gives 0x0107,
// which clears bit 3 (disable operation), sets halt bit 8, and returns the drive to idle.
TEST_F(ControlTest, FinishAndResetTask) {
    port.objects[0x6040].values[0] = 0x000F;
    control.FinishDriveTask();
    EXPECT_EQ(port.controlwords().back() & 0x82, 0) << "disable voltage";
    EXPECT_EQ(port.drive, DRIVE_STATE_TRAVERSING_TASK_DONE);
    port.objects[0x6040].values[0] = 0x000F;
    control.ResetDriveTask();
    EXPECT_EQ(port.controlword(), 0x0107) << "halted, operation disabled";
    EXPECT_EQ(port.drive, DRIVE_STATE_IDLE);
}

} // namespace
