// The PROFIdrive drive operations over a fake directory: parameters in
// memory, a worker that serves pending requests while the window side
// sleeps (or has stopped serving), and the status word the test sets as
// the drive would. No directory, no exchange.
#include "profidrive/drive/DriveControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "objectdirectory/ODEntry.h"
#include "objectdirectory/ObjectDirectory.h"
#include "profidrive/drive/PROFIdriveSM.h"
#include "settings/Language.h"
#include "trace/Error.h"

using namespace profidrive;
using SM = PROFIdriveSM::State;

namespace {

class FakePort final : public DrivePort {
public:
    struct Parameter {
        std::vector<uint32_t> values = {0};
        uint8_t transfer = TRANSFER_IDLE;
        uint8_t error = 0;
    };
    struct Write {
        uint16_t pnu;
        uint8_t subindex;
        uint32_t value;
        bool operator==(const Write&) const = default;
    };

    std::map<uint16_t, Parameter> parameters;
    std::vector<Write> writes;
    std::vector<uint16_t> waitedFor; // transferAndWait, in order
    int sleeps = 0;
    int controlPrioSets = 0;
    bool running = true; // the worker is in the running state ...
    bool serves = true;  // ... and serves the pending requests while the window side sleeps
    uint8_t drive = DRIVE_STATE_IDLE;
    std::atomic<uint8_t> substate{6};
    std::atomic<bool> hold{false};
    std::string status;
    std::vector<uint8_t> announced;
    std::map<uint16_t, std::string> faults;
    std::map<uint32_t, std::string> warnings;

    FakePort() {
        for (uint16_t pnu : {3, 100, 200, 304, 928, 930, 947, 953, 967, 968})
            parameters[pnu];
    }
    // Called with the parameter's number at every look at a value.
    std::function<void(uint16_t)> onRead;
    // Called once a window-side wait for a fresh value has been served.
    std::function<void(uint16_t)> onServed;

    void set(uint16_t pnu, uint32_t v) { parameters[pnu].values[0] = v; }
    uint32_t get(uint16_t pnu) { return parameters.at(pnu).values[0]; }

    bool has(uint16_t pnu) override { return parameters.count(pnu) != 0; }
    uint32_t raw(uint16_t pnu, uint8_t subindex) override {
        if (onRead)
            onRead(pnu);
        auto it = parameters.find(pnu);
        return it == parameters.end() || subindex >= it->second.values.size() ? 0 : it->second.values[subindex];
    }
    int64_t value(uint16_t pnu, uint8_t subindex) override { return static_cast<int32_t>(raw(pnu, subindex)); }
    bool write(uint16_t pnu, uint8_t subindex, uint32_t v) override {
        auto it = parameters.find(pnu);
        if (it == parameters.end() || subindex >= it->second.values.size())
            return false;
        it->second.values[subindex] = v;
        it->second.transfer = TRANSFER_WRITE_REQUESTED;
        writes.push_back({pnu, subindex, v});
        return true;
    }
    bool requestRead(uint16_t pnu) override {
        auto it = parameters.find(pnu);
        if (it == parameters.end() || it->second.transfer == TRANSFER_WRITE_REQUESTED)
            return false;
        it->second.transfer = TRANSFER_READ_REQUESTED;
        return true;
    }
    uint8_t transferState(uint16_t pnu) override { return has(pnu) ? parameters[pnu].transfer : TRANSFER_IDLE; }
    uint16_t transferStateWord(uint16_t pnu) override {
        return has(pnu) ? static_cast<uint16_t>(parameters[pnu].transfer | parameters[pnu].error << 8) : 0;
    }
    uint8_t errorByte(uint16_t pnu) override { return has(pnu) ? parameters[pnu].error : 0; }
    void clearError(uint16_t pnu) override {
        if (has(pnu))
            parameters[pnu].error = 0;
    }
    bool waitWhilePending(uint16_t pnu, uint8_t request, uint32_t, uint32_t stepMs) override {
        while (transferState(pnu) == request) {
            if (!running)
                return false;
            sleepMs(stepMs);
        }
        return true;
    }
    int transferAndWait(uint16_t pnu, uint8_t request, uint32_t) override {
        waitedFor.push_back(pnu);
        if (!running)
            return -1;
        parameters[pnu].transfer = request;
        if (serves)
            serve();
        if (onServed)
            onServed(pnu);
        return parameters[pnu].transfer == TRANSFER_IDLE ? 0 : -1;
    }
    // The worker serves every pending request while the window side sleeps.
    void sleepMs(uint32_t) override {
        ++sleeps;
        if (running && serves)
            serve();
    }
    void serve() {
        for (auto& [pnu, p] : parameters)
            p.transfer = TRANSFER_IDLE;
    }
    bool workerRunning() override { return running; }
    uint8_t driveState() override { return drive; }
    void setDriveState(uint8_t state) override { drive = state; }
    std::atomic<uint8_t>& faultSubstate() override { return substate; }
    std::atomic<bool>& holdOperationEnabled() override { return hold; }
    std::string statusText() override { return status; }
    void setStatus(const std::string& text) override { status += "\r\n" + text; }
    void announce(uint8_t state) override { announced.push_back(state); }
    void setControlPrio() override { ++controlPrioSets; }
    std::string faultText(uint16_t fault) override { return faults.count(fault) ? faults[fault] : ""; }
    const std::map<uint32_t, std::string>& warningTexts() override { return warnings; }
};

class DriveControlTest : public ::testing::Test {
protected:
    FakePort port;
    DriveControl control{port};

    void SetUp() override {
        g_language = 1;
        CError::Reset();
        PROFIdriveSM::Reset();
    }
};

// Without P967 the program's own copy is the control word: the step moves
// it as it would move P967 and nothing is written.
TEST_F(DriveControlTest, WithoutP967TheStepMovesTheProgramsOwnWord) {
    port.parameters.erase(967);
    port.drive = DRIVE_STATE_TRAVERSING;
    PROFIdriveSM::NewState(SM::SA2, port.substate);
    port.set(968, 0x0031);
    control.step();
    EXPECT_EQ(control.motion().stw.load(), 0x0406);
    EXPECT_EQ(PROFIdriveSM::GetState(), SM::SA3);
    control.step();
    EXPECT_EQ(control.motion().stw.load(), 0x0407);
    EXPECT_TRUE(port.writes.empty());
    EXPECT_EQ(control.GetSTW(), 0) << "no P967 to read";
    EXPECT_EQ(port.announced, (std::vector<uint8_t>{SM::SA3}));
}

// The window side waits for the worker a bounded number of times, as
// long as it serves, and not at all once it has left the running state.
TEST_F(DriveControlTest, WaitsForTheWorkerAreBoundedAndEndWhenItStops) {
    struct Case {
        const char* what;
        void (*operation)(DriveControl&);
        uint16_t pnu;
        int neverServed; // sleeps when the worker runs but never serves the write
    };
    const Case cases[] = {
        {"SetSTW with wait", [](DriveControl& c) { c.SetSTW(0x047F, true); }, 967, 4},
        {"SetSTW without wait", [](DriveControl& c) { c.SetSTW(0x047F, false); }, 967, 0},
        {"position limit", [](DriveControl& c) { c.SetDrivePositionLimitMax(12.5); }, 301, 100},
    };
    struct Worker {
        bool running, serves;
    };
    for (const Case& k : cases) {
        for (const Worker w : {Worker{true, false}, Worker{true, true}, Worker{false, false}}) {
            SCOPED_TRACE(std::string(k.what) + (w.running ? (w.serves ? ", served" : ", never served") : ", stopped"));
            FakePort stuck;
            stuck.parameters[301];
            stuck.running = w.running;
            stuck.serves = w.serves;
            DriveControl c(stuck);
            k.operation(c);
            ASSERT_EQ(stuck.writes.size(), 1u);
            EXPECT_EQ(stuck.writes[0].pnu, k.pnu);
            const int expected = !w.running ? 0 : w.serves ? std::min(k.neverServed, 1) : k.neverServed;
            EXPECT_EQ(stuck.sleeps, expected);
        }
    }
}

// A task's start: the control priority, the operating mode when it
// differs, a fresh status word, then SA10 with the task's control word,
// unless the machine already runs that task.
TEST_F(DriveControlTest, TasksStartFromSA10UnlessAlreadyRunning) {
    struct Case {
        const char* what;
        void (*start)(DriveControl&);
        int stateBefore;
        uint32_t modeBefore;
        uint32_t mode;
        int stateAfter;
        uint16_t stw; // P967 after
        uint8_t driveState;
    };
    const Case cases[] = {
        {"traversing from SA4", [](DriveControl& c) { c.StartDriveTraversingTask(); }, SM::SA4, 1, 2, SM::SA10, 0x0400,
         DRIVE_STATE_TRAVERSING},
        {"traversing in SC1", [](DriveControl& c) { c.StartDriveTraversingTask(); }, SM::SC1, 2, 2, SM::SC1, 0x047F,
         DRIVE_STATE_TRAVERSING},
        {"speed control from SA1", [](DriveControl& c) { c.SetDrivePVTargetSpeed(-1.0); }, SM::SA1, 2, 1, SM::SA10,
         0x0000, DRIVE_STATE_VELOCITY_MODE},
        {"speed control in SB1", [](DriveControl& c) { c.SetDrivePVTargetSpeed(-1.0); }, SM::SB1, 1, 1, SM::SB1, 0x047F,
         DRIVE_STATE_VELOCITY_MODE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FakePort p;
        DriveControl c(p);
        PROFIdriveSM::NewState(k.stateBefore, p.substate);
        p.set(930, k.modeBefore);
        p.set(967, 0x047F);
        p.set(968, 0x2437);
        k.start(c);
        EXPECT_EQ(p.controlPrioSets, 1);
        EXPECT_EQ(p.get(930), k.mode);
        EXPECT_EQ(p.writes.empty() || p.writes[0].pnu != 930, k.mode == k.modeBefore) << "P930 written only to change";
        EXPECT_EQ(p.waitedFor, (std::vector<uint16_t>{968}));
        EXPECT_EQ(PROFIdriveSM::GetState(), k.stateAfter);
        EXPECT_EQ(p.get(967), k.stw);
        EXPECT_EQ(p.drive, k.driveState);
        EXPECT_EQ(p.announced.size(), k.stateAfter == SM::SA10 ? 1u : 0u);
    }
    // Any other speed is a set-point only.
    FakePort p;
    DriveControl c(p);
    p.parameters[201];
    c.SetDrivePVTargetSpeed(50.0);
    EXPECT_EQ(p.writes, (std::vector<FakePort::Write>{{201, 0, 8193}}));
    EXPECT_EQ(p.drive, DRIVE_STATE_IDLE);
}

// The texts the drive page shows: the fault of SA11 with its table text,
// and one line per warning bit set in P953, in the table's order.
// The worker's state check and a task the window side starts (back to
// SA10 with its control word) never interleave: a check that evaluated
// the words before the task began must not make its state current after
// the task set SA10, or the step would start the traversing task on the
// wrong control word.
TEST_F(DriveControlTest, TheStateCheckAndATaskStartDoNotInterleave) {
    // SA4 with operation enabled in positioning: the check evaluates SC1.
    PROFIdriveSM::NewState(SM::SA4, port.substate);
    port.set(968, 0x0237);
    port.set(967, 0x047F);
    port.set(930, 2);
    std::atomic<bool> finished{false};
    std::thread window;
    // The window thread finishes the task while the check reads the
    // operating mode, in the middle of its evaluation.
    port.onRead = [&](uint16_t pnu) {
        if (pnu != 930 || window.joinable())
            return;
        window = std::thread([&] {
            control.FinishDriveTask();
            finished = true;
        });
        // Long enough for a task that is not held back to be done.
        for (int i = 0; i < 500 && !finished; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    EXPECT_TRUE(control.CheckState());
    port.onRead = nullptr;
    window.join();
    // The task came last: its SA10 and its control word stand.
    EXPECT_EQ(PROFIdriveSM::GetState(), SM::SA10);
    EXPECT_EQ(port.get(967), 0u);
}

// Referencing from operation enabled: the worker's passes go on while the
// window side prepares the task (here: two passes while it waits for a
// fresh status word). Such a pass must not start the referencing run before the
// task's look at the state, or the look would take the run's SC8 for a
// machine to restart and switch the drive off in the middle of it.
TEST_F(DriveControlTest, AWorkerPassDuringTheStartDoesNotCutTheReferencingRun) {
    PROFIdriveSM::NewState(SM::SC1, port.substate);
    port.set(930, 2);
    port.set(967, 0x040F);
    port.set(968, 0x2437);
    port.hold = true;
    port.drive = DRIVE_STATE_OPERATION_ENABLED;
    auto pass = [&] {
        control.CheckState();
        control.step();
    };
    port.onServed = [&](uint16_t pnu) {
        if (pnu != 968)
            return;
        pass();
        pass();
    };
    control.DriveDoReferencing(1234567);
    port.onServed = nullptr;
    EXPECT_EQ(port.get(3), 1234567u);
    EXPECT_EQ(PROFIdriveSM::GetState(), SM::SC1);
    EXPECT_EQ(port.drive, DRIVE_STATE_TRAVERSING);
    EXPECT_FALSE(port.hold.load());
    // The next pass starts the run on the running machine.
    pass();
    EXPECT_EQ(port.get(967), 0x0C0Fu);
    pass();
    EXPECT_EQ(PROFIdriveSM::GetState(), SM::SC8);
    EXPECT_EQ(std::count(port.announced.begin(), port.announced.end(), SM::SA10), 0);
}

TEST_F(DriveControlTest, FaultAndWarningTexts) {
    port.faults[811] = "Schleppfehler";
    PROFIdriveSM::NewState(SM::SA11, port.substate); // entering SA11 sets sub-state 1
    port.set(947, 811);
    EXPECT_EQ(control.GetDriveStateAsString(), PROFIdriveSM::GetStateText() + "P947:0=811. Schleppfehler");
    EXPECT_EQ(port.parameters[947].transfer, TRANSFER_IDLE) << "read fresh, the worker served it";
    port.set(947, 0);
    EXPECT_EQ(control.GetDriveStateAsString(), PROFIdriveSM::GetStateText());
    port.substate = 6; // acknowledged: no fault number asked for
    port.set(947, 811);
    EXPECT_EQ(control.GetDriveStateAsString(), PROFIdriveSM::GetStateText());

    port.warnings = {{0x0001, "Temperatur"}, {0x0002, "Spannung"}, {0x0004, "Last"}};
    port.set(953, 0x0005);
    port.set(968, 0x0000);
    EXPECT_FALSE(control.IsWarningActive());
    EXPECT_EQ(control.GetWarningText(), "");
    port.set(968, 0x0080);
    EXPECT_TRUE(control.IsWarningActive());
    EXPECT_EQ(control.GetWarningText(), "\nTemperatur\nLast");
}

} // namespace
