// The worker thread: a scripted start-up run, stopping, the error checks,
// waking the worker, and the hand-over of values between the threads.
// Waits are bounded generously; nothing here measures speed.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "settings/Language.h"
#include "objectdirectory/ScriptedOD.h"
#include "support/TestEnv.h"
#include "trace/Error.h"
#include "trace/Trace.h"

using testod::CScriptedEntry;
using testod::CScriptedOD;
using testod::ElementSpec;
using testod::Script;

namespace {

// Serves both as a waitFor timeout in milliseconds and as the cap on the 1 ms sleep loops below,
// so every poll gives up after roughly twenty seconds instead of hanging the run.
constexpr uint32_t kBound = 20000; // ms; a bound for hangs, never a speed claim

// Matches on message kind and wParam only. A status text posted while the state is already the
// given one carries that same wParam (the CANopen error check test sees a text with
// STATE_RUNNING), so this cannot tell a state change from a later text.
bool isStatus(const plat::ViewMessage& m, uint8_t state) { return m.msg == WM_OD_STATUS && m.wParam == state; }

class WorkerTest : public ::testing::Test {
protected:
    // Error record, language and bus interface are process-wide, so each test starts from the same
    // values. Language 0 gives the texts the assertions look for, such as "FEHLER:" where language
    // 1 gives "ERROR:".
    void SetUp() override {
        CError::Reset();
        g_language.store(0);
        CObjectDirectory::SetBusInterface(7);
    }
    // Two devices give the selection a real choice: the worker offers both, and index 1 is device
    // 5. Entry 0x6040 is the one written from the window side and 0x6064 the one read.
    static Script canopenScript() {
        Script script;
        script.devices = {3, 5};
        script.entries = {
            {0x6040, "Controlword", {ElementSpec{2, false}}, {0x0006}, 6, CYCLIC_NONE},
            {0x6064, "Position actual value", {ElementSpec{4, true}}, {1000}, 4, CYCLIC_READ_BY_MASTER},
        };
        return script;
    }
    // Runs a directory up to state 16 with the view registered.
    void runToRunning(CScriptedOD& od, plat::QueueView& view) {
        // SetDevice must wait for WM_OD_SELECT_SLAVE, because the devices are offered only then.
        // The last wait takes the text that follows the state out of the queue, so later waits see
        // only what the test itself caused.
        od.StartThread(&view, &CScriptedOD::WorkerRoutine, &od);
        ASSERT_TRUE(od.HasWorkerThread());
        ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return m.msg == WM_OD_SELECT_SLAVE; }, kBound));
        od.SetDevice(5);
        ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return isStatus(m, STATE_RUNNING); }, kBound));
        // ... and the status text that follows the state.
        ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return m.msg == WM_OD_STATUS; }, kBound));
    }
    testenv::IsolatedEnv env;
};

TEST_F(WorkerTest, ScriptedRunReachesRunningAndServesTransfers) {
    plat::QueueView view;
    CScriptedOD od(canopenScript());
    od.StartThread(&view, &CScriptedOD::WorkerRoutine, &od);

    // 0 -> 2 -> 4 with the slave offered.
    ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return isStatus(m, STATE_BUS_SCAN); }, kBound));
    // waitFor takes messages in queue order, so these waits also prove the states came in this
    // order.
    ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return isStatus(m, STATE_WAITING_FOR_SLAVE_SELECTION); },
                             kBound));
    ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return m.msg == WM_OD_SELECT_SLAVE; }, kBound));
    EXPECT_EQ(od.GetNumberOfDevices(), 2);
    EXPECT_EQ(od.GetDevice(1), 5);

    // GetDevice(1) is 5, so this picks the second of the two scanned devices.
    od.SetDevice(od.GetDevice(1));
    ASSERT_TRUE(
        view.waitFor([](const plat::ViewMessage& m) { return isStatus(m, STATE_GETTING_PARAM_VALUES); }, kBound));
    ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return isStatus(m, STATE_RUNNING); }, kBound));
    ASSERT_EQ(od.GetEntryCount(), 2);
    EXPECT_EQ(od.GetSlaveAddress(), 5);

    // A write from the window side reaches the worker with its new value.
    CODEntry* cw = od.FindEntry(0x6040);
    const uint8_t value[4] = {0x0F, 0x00, 0x00, 0x00};
    // The entry's state message is what the window side waits for. Its wParam is the entry's index
    // (0 here, 1 for 0x6064), bits 0 to 7 of lParam hold the item state, and bits 16 to 31 hold
    // the object index, so 0x6040 comes back as lParam >> 16.
    cw->SetValue(0, value, true, true);
    plat::ViewMessage m;
    ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& x) { return x.msg == WM_OD_ITEM_STATE; }, kBound, &m));
    EXPECT_EQ(m.wParam, 0u);
    EXPECT_EQ(m.lParam & 0xFF, ITEM_STATE_UPDATED);
    EXPECT_EQ(static_cast<uint32_t>(m.lParam) >> 16, 0x6040u);
    ASSERT_EQ(od.ServedWrites().size(), 1u);
    // The bytes are little-endian: {0x0F, 0x00, ...} is served as 0x000F.
    EXPECT_EQ(od.ServedWrites()[0].value, 0x000Fu);
    // By the time the state message arrives, the worker has already returned the entry to idle.
    EXPECT_EQ(cw->GetTransferState(), TRANSFER_IDLE);

    // A read request.
    od.FindEntry(0x6064)->RequestUpdate();
    ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& x) { return x.msg == WM_OD_ITEM_STATE; }, kBound, &m));
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_EQ(m.lParam & 0xFF, ITEM_STATE_READ_DONE);
    EXPECT_EQ(static_cast<uint32_t>(m.lParam) >> 16, 0x6064u);

    // The scripted routine returns 1 on a stop request, which the directory keeps as its exit code
    // after joining.
    od.shutDown();
    EXPECT_FALSE(od.HasWorkerThread());
    EXPECT_EQ(od.GetState(), STATE_STOPPED);
    EXPECT_EQ(od.GetWorkerExitCode(), 1u);
}

TEST_F(WorkerTest, EveryServedWriteCarriesTheValueJustStored) {
    plat::QueueView view;
    CScriptedOD od(canopenScript());
    runToRunning(od, view);
    CODEntry* cw = od.FindEntry(0x6040);
    // Each pass waits for the entry's state message before the next write, so exactly one write is
    // served per pass and writes.size() equals i. A served value older than the one just stored
    // would show up as a mismatch in the last element; i = 100 is stored as {0x64, 0x00}.
    for (uint16_t i = 1; i <= 100; ++i) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        cw->SetValue(0, bytes, true, true);
        ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& x) { return x.msg == WM_OD_ITEM_STATE; }, kBound));
        const auto writes = od.ServedWrites();
        ASSERT_EQ(writes.size(), i);
        EXPECT_EQ(writes.back().value, i);
    }
    od.shutDown();
}

TEST_F(WorkerTest, StopThreadAfterFatalEndReturnsAndDeletesTheThread) {
    Script script;
    // The script ends the run with a fatal error during the bus scan, before any slave is offered.
    script.fatalAtScan = true;
    plat::QueueView view;
    CScriptedOD od(script);
    od.StartThread(&view, &CScriptedOD::WorkerRoutine, &od);
    ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return isStatus(m, STATE_FATAL_ERROR); }, kBound));
    EXPECT_NE(od.GetStatusText().find("Kein Slave gefunden. "), std::string::npos);
    EXPECT_NE(od.GetStatusText().find(" (FATAL) "), std::string::npos);
    EXPECT_TRUE(od.HasWorkerThread()); // the object outlives the thread

    // stopThread must also work on a thread whose routine has already returned: it joins it and
    // drops the thread object.
    od.stopThread();
    EXPECT_FALSE(od.HasWorkerThread());
    EXPECT_EQ(od.GetState(), STATE_STOPPED);
}

TEST_F(WorkerTest, ErrorRecordedBeforeStartThreadEndsTheRun) {
    // The start dialog opens the trace file before it starts the worker; a
    // file that cannot be created is the run's fatal error, not an old one.
    // (Clearing the record of an earlier run is the business of whoever
    // begins the run: the control's Start and the double-click run.)
    const std::string text = "Erstellung der Trace-Datei /x/CANopen_PCAN.log fehlgeschlagen. Cause = 0x0004 (badPath)";
    // The third argument marks the error fatal, as IsFatal confirms below. The worker's first
    // error check treats this error as the run's own and ends the run before its first pass.
    CError::SetError(1, text, true);
    plat::QueueView view;
    CScriptedOD od(canopenScript());
    od.StartThread(&view, &CScriptedOD::WorkerRoutine, &od);
    ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return isStatus(m, STATE_FATAL_ERROR); }, kBound));
    EXPECT_EQ(CError::GetErrNum(), 1);
    EXPECT_TRUE(CError::IsFatal());
    EXPECT_NE(od.GetStatusText().find(text), std::string::npos) << od.GetStatusText();
    EXPECT_EQ(od.Passes(), 0); // ended at its first error check
    od.shutDown();
}

TEST_F(WorkerTest, StartThreadShutsDownARunningWorkerFirst) {
    plat::QueueView view;
    CScriptedOD od(canopenScript());
    od.StartThread(&view, &CScriptedOD::WorkerRoutine, &od);
    ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return m.msg == WM_OD_SELECT_SLAVE; }, kBound));
    // The second call passes no view, yet the wait that follows still sees WM_OD_SELECT_SLAVE on
    // the first view, so the first registration outlasts the restart. The call log proves the
    // running worker was shut down first.
    od.StartThread(nullptr, &CScriptedOD::WorkerRoutine, &od);
    EXPECT_TRUE(od.WasCalled("shutDown()"));
    ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return m.msg == WM_OD_SELECT_SLAVE; }, kBound));
    od.shutDown();
}

// A routine that shows each recorded error the PROFIdrive way.
struct ErrorLoop {
    CScriptedOD* od;
    std::atomic<int> passes{0};
    // Has the routine signature StartThread expects; arg is the ErrorLoop the test passes in. It
    // returns 1 both on a stop request and once CheckErrorPROFIdrive reports the run must end.
    // WaitForWork(2) keeps passes frequent without spinning.
    static unsigned run(void* arg) {
        auto* self = static_cast<ErrorLoop*>(arg);
        for (;;) {
            if (self->od->CheckStopRequest())
                return 1;
            if (self->od->CheckErrorPROFIdrive())
                return 1;
            ++self->passes;
            self->od->WaitForWork(2);
        }
    }
    // Counts from the current pass count, so only passes made after the call count. Each poll
    // sleeps 1 ms, which bounds the wait by kBound.
    void waitPasses(int more) {
        const int target = passes.load() + more;
        for (uint32_t slept = 0; passes.load() < target && slept < kBound; ++slept)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(passes.load(), target);
    }
};

// Draining empties the queue, so each count sees only the messages posted since the previous
// drain.
int countStatus(plat::QueueView& view) {
    int n = 0;
    for (const auto& m : view.drain())
        if (m.msg == WM_OD_STATUS)
            ++n;
    return n;
}

TEST_F(WorkerTest, ProfidriveErrorCheckShowsEachErrorOnce) {
    Script script;
    script.family = OD_TYPE_PROFIDRIVE;
    plat::QueueView view;
    CScriptedOD od(script);
    ErrorLoop loop{&od};
    od.StartThread(&view, &ErrorLoop::run, &loop);
    loop.waitPasses(3);
    // The waitPasses before this ensures the routine is looping, so the drain drops whatever
    // start-up messages it produced.
    view.drain();

    CError::SetError(9, "Emergency Nachricht empfangen. ", false);
    // Twenty passes give the check many chances to report again. One status message means the
    // error is shown once, not on every pass.
    loop.waitPasses(20);
    EXPECT_EQ(countStatus(view), 1);
    EXPECT_TRUE(std::regex_match(od.GetStatusText(),
                                 std::regex("[0-9]{2,}:[0-9]{2}:[0-9]{3}\r\nFEHLER: Emergency Nachricht empfangen. ")))
        << od.GetStatusText();

    // The same error recorded again is a new report.
    g_language.store(1);
    CError::SetError(9, "Emergency Nachricht empfangen. ", false);
    loop.waitPasses(20);
    EXPECT_EQ(countStatus(view), 1);
    EXPECT_NE(od.GetStatusText().find("\r\nERROR: Emergency"), std::string::npos);

    // A fatal one ends the run with state 3.
    CError::SetError(3, "Treiber", true);
    ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return isStatus(m, STATE_FATAL_ERROR); }, kBound));
    EXPECT_NE(od.GetStatusText().find("ERROR: Treiber (FATAL) "), std::string::npos);
    od.stopThread();
    // 1 comes from run returning once CheckErrorPROFIdrive reported the fatal error.
    EXPECT_EQ(od.GetWorkerExitCode(), 1u);
}

TEST_F(WorkerTest, CanopenErrorCheckIgnoresNonFatalErrors) {
    plat::QueueView view;
    CScriptedOD od(canopenScript());
    runToRunning(od, view);
    view.drain();
    const int before = od.Passes();
    CError::SetError(9, "Emergency Nachricht empfangen. ", false);
    // Waking skips the worker's idle wait, so the five passes come quickly. Those passes at
    // STATE_RUNNING with no status message show that the non-fatal error was passed over.
    od.WakeWorker();
    for (uint32_t slept = 0; od.Passes() < before + 5 && slept < kBound; ++slept)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(od.GetState(), STATE_RUNNING);
    EXPECT_EQ(countStatus(view), 0);

    CError::SetError(6, "Fehler bei SDO_Prepare_Transfer. Auftrag: x", true);
    od.WakeWorker();
    plat::ViewMessage m;
    ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& x) { return x.msg == WM_OD_STATUS; }, kBound, &m));
    EXPECT_EQ(m.wParam, STATE_RUNNING); // the text first, then the state
    ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& x) { return isStatus(x, STATE_FATAL_ERROR); }, kBound));
    EXPECT_NE(od.GetStatusText().find("\r\nFehler bei SDO_Prepare_Transfer. Auftrag: x (FATAL) "), std::string::npos);
    od.stopThread();
}

TEST_F(WorkerTest, StopRequestedBeforeTheWorkerRuns) {
    // Static, so the routine can reach it without a capture. It is reset on each run because a
    // static keeps its value across repeated runs.
    static std::atomic<bool> release{false};
    release = false;
    CScriptedOD od;
    od.StartThread(
        nullptr,
        [&od](void*) -> unsigned {
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (;;) {
                if (od.CheckStopRequest())
                    return 1;
                od.WaitForWork(50);
            }
        },
        nullptr);
    // The routine has not moved yet: the status is the one StartThread set.
    EXPECT_EQ(od.GetState(), STATE_MASTER_INIT);
    EXPECT_NE(od.GetStatusText().find("\r\nMASTER INIT, BUS SCAN ..."), std::string::npos);
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    // stopThread blocks here while the routine still waits for release, which comes 20 ms later.
    // The request must therefore be kept until the routine first calls CheckStopRequest.
    od.stopThread(); // issued while the routine has not looked at anything yet
    releaser.join();
    EXPECT_FALSE(od.HasWorkerThread());
    EXPECT_EQ(od.GetState(), STATE_STOPPED);
}

TEST_F(WorkerTest, RoutineThatNeverSignalsStillStops) {
    CScriptedOD od;
    od.StartThread(
        nullptr, [](void*) -> unsigned { return 7; }, nullptr);
    od.stopThread();
    EXPECT_FALSE(od.HasWorkerThread());
    EXPECT_EQ(od.GetWorkerExitCode(), 7u);
}

TEST_F(WorkerTest, RoutineThatThrowsStillStops) {
    CScriptedOD od;
    od.StartThread(
        nullptr, [](void*) -> unsigned { throw std::runtime_error("bus gone"); }, nullptr);
    od.stopThread();
    EXPECT_FALSE(od.HasWorkerThread());
    EXPECT_EQ(od.GetWorkerExitCode(), 0xFFFFFFFFu);
}

TEST_F(WorkerTest, StopThreadOnTheWorkerItselfIsRefused) {
    std::atomic<int> stage{0};
    CScriptedOD od;
    od.StartThread(
        nullptr,
        [&od, &stage](void*) -> unsigned {
            // Called on the worker thread itself, stopThread has to return without joining, or
            // this thread would wait on itself. The stage flag proves it returned, and
            // HasWorkerThread shows the thread was kept.
            od.stopThread(); // must come back
            stage = 1;
            while (!od.CheckStopRequest())
                od.WaitForWork(50);
            return 1;
        },
        nullptr);
    for (uint32_t slept = 0; stage.load() == 0 && slept < kBound; ++slept)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(stage.load(), 1);
    EXPECT_TRUE(od.HasWorkerThread());
    od.stopThread();
    EXPECT_FALSE(od.HasWorkerThread());
}

TEST_F(WorkerTest, WakeUpIsKeptUntilTheNextWait) {
    CScriptedOD od;
    // No worker is running, so WaitForWork runs on the test thread. The earlier wake is latched,
    // so the first wait returns true at once and uses it up, and the 1 ms wait then times out.
    od.WakeWorker();
    EXPECT_TRUE(od.WaitForWork(60000)); // would sleep a minute if the wake were lost
    EXPECT_FALSE(od.WaitForWork(1));    // consumed
}

// A worker asleep for a long time wakes for each kind of request.
TEST_F(WorkerTest, RequestsWakeASleepingWorker) {
    plat::QueueView view;
    CScriptedOD od;
    auto* entry = new CScriptedEntry(0x6040, "Controlword", {ElementSpec{2, false}}, 6, {0});
    od.AddEntry(entry);
    od.AddViewWindow(&view);
    std::atomic<int> wakes{0};
    od.StartThread(
        nullptr,
        [&od, &wakes](void*) -> unsigned {
            for (;;) {
                if (od.CheckStopRequest())
                    return 1;
                // Ten minutes per wait, so each WM_OD_DRIVE_SM_INFO the view gets within kBound
                // must come from a request that woke the routine. The counter only makes each
                // report distinct.
                if (od.WaitForWork(600000))
                    od.NewDriveStateMachineInformation(static_cast<uint8_t>(++wakes));
            }
        },
        nullptr);
    auto woke = [&view] {
        return view.waitFor([](const plat::ViewMessage& m) { return m.msg == WM_OD_DRIVE_SM_INFO; }, kBound);
    };
    const uint8_t bytes[2] = {1, 0};
    entry->SetValue(0, bytes, true, true);
    EXPECT_TRUE(woke());
    entry->RequestUpdate();
    EXPECT_TRUE(woke());
    od.SetDevice(3);
    EXPECT_TRUE(woke());
    od.stopThread(); // wakes it as well, or this would hang
    EXPECT_FALSE(od.HasWorkerThread());
}

// The window thread reads texts while the worker rewrites them.
TEST_F(WorkerTest, TextsStayWholeWhileTheWorkerRewritesThem) {
    plat::QueueView view;
    Script script = canopenScript();
    std::atomic<uint32_t> counter{0};
    script.idleMs = 1;
    // Called on the worker's running passes, with an idle time of 1 ms between them. Each call
    // rewrites the status text and the value of 0x6064 twenty times, so the reads below overlap
    // many rewrites. For example, n = 300 is stored as {0x2C, 0x01, 0x00, 0x00}.
    script.onRunningPass = [&counter](CScriptedOD& od) {
        for (int k = 0; k < 20; ++k) {
            const uint32_t n = ++counter;
            od.SetStatus("Status " + std::to_string(n));
            const uint8_t bytes[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                      static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
            // As a bus read stores a value: no write request.
            od.FindEntry(0x6064)->SetValueBytes({bytes[0], bytes[1], bytes[2], bytes[3]});
            // The texts are rebuilt from the bytes just stored, so the two stay consistent.
            od.FindEntry(0x6064)->SetValueTexts(od.FindEntry(0x6064)->BuildValueTexts());
        }
    };
    CScriptedOD od(script);
    runToRunning(od, view);
    const std::regex statusForm("[0-9]{2,}:[0-9]{2}:[0-9]{3}\r\n(Status [0-9]+|RUNNING)");
    CODEntry* pos = od.FindEntry(0x6064);
    // A half-written text would fail the pattern or lack a digit. Draining keeps the queue from
    // growing during the 2000 reads.
    for (int i = 0; i < 2000; ++i) {
        const std::string status = od.GetStatusText();
        ASSERT_TRUE(std::regex_match(status, statusForm)) << status;
        const std::string value = pos->GetValueText(0);
        ASSERT_FALSE(value.empty());
        ASSERT_NE(value.find_first_of("0123456789"), std::string::npos) << value;
        view.drain();
    }
    od.shutDown();
}

} // namespace
