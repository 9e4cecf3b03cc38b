// The test runner: the page's result for a suite whose first test fails,
// the execution time text, the statement executor against a scripted
// directory (reads that ask the device, signed values, AWAIT's verdict and
// its pace), the page's set-up and suite choice, closing a running page,
// and the headless run with its JUnit report.
#include "testsuite/HeadlessRun.h"
#include "testsuite/RunTestDlg.h"
#include "testsuite/TestRunner.h"

#include <gtest/gtest.h>

#include <regex>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "objectdirectory/ScriptedOD.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "settings/Language.h"
#include "settings/Settings.h"
#include "support/TestEnv.h"
#include "trace/Error.h"

namespace {

using namespace testsuite;
using testod::CScriptedEntry;
using testod::CScriptedOD;
using testod::ElementSpec;

std::unique_ptr<CTestDefinition> definitionOf(const std::string& text, const std::string& name = "drive.tst") {
    auto def = std::make_unique<CTestDefinition>();
    plat::HeadlessPrompts quiet;
    def->ReadLines(CTestDefinition::SplitLines(text), name, &quiet);
    return def;
}

// A clock that moves only when the executor pauses, and lets a test act
// at a given tick; it records every pause.
class StepClock final : public plat::Clock {
public:
    uint32_t now = 5000;
    std::vector<uint32_t> pauses;
    std::function<void(uint32_t)> onTick;

    uint32_t tickMs() override { return now; }
    void sleepMs(uint32_t ms) override {
        pauses.push_back(ms);
        now += ms;
        if (onTick)
            onTick(now);
    }
    void sleepUs(uint32_t) override {}
    bool idleFor(uint32_t ms, std::unique_lock<std::mutex>&, std::condition_variable&, const Ready& ready) override {
        sleepMs(ms);
        return ready();
    }
    bool waitFor(uint32_t ms, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 const Ready& ready) override {
        return idleFor(ms, lock, cv, ready);
    }
};

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        CError::Reset();
        CObjectDirectory::SetBusInterface(7);
        plat::setPrompts(&prompts);
        language = g_language.load();
        g_language = 1; // the rows' words follow the language
        od.AddEntry(new CScriptedEntry(0x6040, "Controlword", {ElementSpec{2, false}}, 6, {0x0006}));
        od.AddEntry(new CScriptedEntry(0x6041, "Statusword", {ElementSpec{2, false}}, 6, {0x0237}));
        od.AddEntry(new CScriptedEntry(0x6061, "Modes of operation display", {ElementSpec{1, true}}, 2, {0xFF}));
        od.AddEntry(new CScriptedEntry(0x2001, "Signed word", {ElementSpec{2, true}}, 3, {0xFFFE}));
        od.AddEntry(new CScriptedEntry(0x2002, "Unsigned byte", {ElementSpec{1, false}}, 5, {0xFF}));
        od.AddEntry(new CScriptedEntry(0x2003, "Signed long", {ElementSpec{4, true}}, 4, {0xFFFFFFFF}));
    }
    void TearDown() override {
        plat::setPrompts(nullptr);
        g_language = language;
    }
    uint8_t language = 0;

    // Runs the suite of one test and returns the page's rows.
    std::vector<ResultRow> runOne(const std::string& statements) {
        CRunTestDlg page;
        page.SetDirectory(&od);
        page.SetClock(&clock);
        page.SetPrompts(&prompts);
        page.SetUp(definitionOf("PROFILE CANopen\nSUITE S\nBEGIN\n" + statements + "END\nE_SUITE\n"));
        page.Run();
        page.WaitForRun();
        EXPECT_EQ(page.Runs(), 1);
        return page.Rows();
    }

    std::vector<std::string> shown;
    plat::HeadlessPrompts prompts{[this](const std::string& line) { shown.push_back(line); }};
    CScriptedOD od;
    StepClock clock;
    testenv::IsolatedEnv env;
};

// ----- the page's result -----

TEST_F(RunnerTest, FirstTestFailingAtItsSecondStatementGivesOneFailureRowAndTheNextTestRuns) {
    CRunTestDlg page;
    page.SetDirectory(&od);
    page.SetClock(&clock);
    page.SetPrompts(&prompts);
    page.SetUp(definitionOf("; drive checks\n"
                            "PROFILE CANopen\n"
                            "SUITE Drive\n"
                            "BEGIN\n"
                            "TITLE Status\n"
                            "ASSERT\t0x6041/0 & 0x6f 0x21\n" // line 6: 0x237 & 0x6f = 0x27
                            "SET 0x6040/0 = 0x0F\n"          // never executed
                            "END\n"
                            "BEGIN\n"
                            "TITLE Mode\n"
                            "ASSERT 0x6061/0 in -5 5\n"
                            "END\n"
                            "E_SUITE\n"));
    EXPECT_EQ(page.ProgressText(), "") << "nothing counted before the first run";
    page.Run();
    page.WaitForRun();

    const int language = g_language.load();
    g_language = 1;
    EXPECT_EQ(page.ProgressText(), "2 of 2") << "no time left once the run is over";
    g_language = language;
    EXPECT_EQ(page.Runs(), 2);
    EXPECT_EQ(page.Errors(), 0);
    EXPECT_EQ(page.Failures(), 1);
    EXPECT_EQ(page.CounterText(IDC_RT_RUNS), "2");
    EXPECT_EQ(page.CounterText(IDC_RT_FAILURES), "1");
    const std::vector<ResultRow> rows = page.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].type, "Failure");
    EXPECT_EQ(rows[0].name, "TestCaller. Status") << "the TITLE text keeps its blank";
    EXPECT_EQ(rows[0].condition, "ASSERT 0x6041/0 & 0x6f 0x21") << "tabs become spaces";
    EXPECT_EQ(rows[0].line, "6");
    EXPECT_EQ(rows[0].file, "drive.tst");
    EXPECT_EQ(od.GetEntry(0)->GetValue(0), 0x0006u) << "the failed test's remaining statements did not run";
    const ProgressBar bar = page.Progress();
    EXPECT_EQ(bar.steps(), 2);
    EXPECT_TRUE(bar.red()) << "red from the failing test on, and still red after a passing one";
    EXPECT_EQ(bar.colour(), kProgressRed);
    EXPECT_TRUE(page.RunEnabled()) << "Run is back once the last test ended";
}

TEST_F(RunnerTest, ProgressBarLengthFollowsStepsAndStaysGreenWithoutFailures) {
    ProgressBar bar;
    bar.reset(4);
    EXPECT_EQ(bar.length(401), 1) << "at least 1";
    bar.step(true);
    EXPECT_EQ(bar.length(401), 100);
    EXPECT_EQ(bar.colour(), kProgressGreen);
    bar.step(false);
    bar.step(true);
    EXPECT_EQ(bar.length(401), 300);
    EXPECT_EQ(bar.colour(), kProgressRed);
    ProgressBar empty;
    EXPECT_EQ(empty.length(401), 401) << "the whole width below a total of 1";
}

TEST(ExecutionTime, TextHasThreeDecimalsAndSurvivesTheTickWrap) {
    struct Case {
        uint32_t start, end;
        const char* text;
    } cases[] = {
        {1000, 1000, "Execution time: 0.000 seconds"},
        {1000, 3500, "Execution time: 2.500 seconds"},
        {0, 123456, "Execution time: 123.456 seconds"},
        {0xFFFFFF00u, 0x100, "Execution time: 0.512 seconds"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExecutionTimeText(c.start, c.end), c.text) << c.start << " " << c.end;
}

TEST_F(RunnerTest, ExecutionTimeRunsFromRunToTheEndOfTheLastTest) {
    CRunTestDlg page;
    page.SetDirectory(&od);
    page.SetClock(&clock);
    page.SetUp(definitionOf("PROFILE CANopen\nSUITE S\nBEGIN\nWAIT 1250\nEND\nBEGIN\nWAIT 500\nEND\nE_SUITE\n"));
    EXPECT_EQ(page.TimeText(), "Execution time: 0.000 seconds");
    page.Run();
    page.WaitForRun();
    EXPECT_EQ(page.TimeText(), "Execution time: 1.750 seconds");
}

// ----- statements -----

TEST_F(RunnerTest, ValuesOfSignedSmallObjectsAreSignExtended) {
    struct Case {
        const char* statement;
        bool passes;
    } cases[] = {
        {"ASSERT 0x6061/0 in -5 5\n", true},                 // INTEGER8 -1
        {"ASSERT 0x2001/0 in -5 5\n", true},                 // INTEGER16 -2
        {"ASSERT 0x2003/0 in -5 5\n", true},                 // INTEGER32 -1
        {"ASSERT 0x2002/0 in -5 5\n", false},                // UNSIGNED8 255
        {"ASSERT 0x2001/0 & 0xFFFFFFFF 0xFFFFFFFE\n", true}, // the mask sees the widened value
    };
    for (const Case& c : cases)
        EXPECT_EQ(runOne(c.statement).empty(), c.passes) << c.statement;
    EXPECT_EQ(CTestExecutor::widen(*od.FindEntry(0x6061), 0), 0xFFFFFFFFu);
    EXPECT_EQ(CTestExecutor::widen(*od.FindEntry(0x2002), 0), 0xFFu);
}

TEST_F(RunnerTest, SetCombinesTheValueByItsOperator) {
    struct Case {
        const char* op;
        uint32_t start, operand, written;
    } cases[] = {
        {"+", 0x0006, 1, 0x0007},    {"|", 0x0006, 0x09, 0x000F},  {"&", 0x000F, 0x06, 0x0006},
        {"=", 0x0006, 0x0F, 0x000F}, {"in", 0x0006, 0x99, 0x0006}, // "in" writes the value back unchanged
    };
    CODEntry* cw = od.FindEntry(0x6040);
    for (const Case& c : cases) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(c.start), static_cast<uint8_t>(c.start >> 8), 0, 0};
        cw->RequestWrite(0, bytes);
        cw->SetTransferState(TRANSFER_IDLE);
        EXPECT_TRUE(runOne(std::string("SET 0x6040/0 ") + c.op + " " + std::to_string(c.operand) + "\n").empty());
        EXPECT_EQ(cw->GetValue(0), c.written) << c.op;
    }
}

TEST_F(RunnerTest, QueryAnsweredNoIsAFailureAndInfoGoesToThePrompts) {
    prompts.queue({plat::HeadlessPrompts::Answer::Ok, ""});
    prompts.queue({plat::HeadlessPrompts::Answer::No, ""});
    const std::vector<ResultRow> rows = runOne("INFO Drive free?\nQUERY\tDoes it turn?\n");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].condition, "QUERY Does it turn?");
    EXPECT_EQ(rows[0].line, "5");
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_NE(shown[0].find("Drive free?"), std::string::npos);
    EXPECT_NE(shown[1].find("Does it turn?"), std::string::npos);
    EXPECT_NE(shown[1].find("-> no"), std::string::npos);
}

TEST_F(RunnerTest, AnObjectTheDirectoryLacksIsAnErrorRow) {
    const std::vector<ResultRow> rows = runOne("ASSERT 0x1234/0 & 1 1\n");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].type, "Error");
    EXPECT_EQ(rows[0].line, "<unknown>");
    EXPECT_EQ(rows[0].file, "<unknown>");
}

TEST_F(RunnerTest, AwaitJudgesTheConditionAtTheDeadlineAndLooksOnceWithoutTimeOut) {
    struct Case {
        const char* statement;
        uint32_t matchAt; // ms after the start when the value starts to match (0: at once, ~0: never)
        bool passes;
    } cases[] = {
        {"AWAIT 0x6041/0 & 0x6f 0x27 0\n", 0, true},    // time-out 0, already true: passes
        {"AWAIT 0x6041/0 & 0x6f 0x21 0\n", ~0u, false}, // time-out 0, false: one look, fails
        {"AWAIT 0x6041/0 & 0x6f 0x21 20\n", 20, true},  // matches exactly at the deadline
        {"AWAIT 0x6041/0 & 0x6f 0x21 20\n", 21, false}, // one step too late
        {"AWAIT 0x6041/0 & 0x6f 0x21 20\n", 7, true},
    };
    CODEntry* sw = od.FindEntry(0x6041);
    for (const Case& c : cases) {
        const uint8_t start[4] = {0x37, 0x02, 0, 0};
        sw->SetValueBytes({start[0], start[1]});
        const uint32_t t0 = clock.now;
        clock.pauses.clear();
        clock.onTick = [&, t0](uint32_t now) {
            if (c.matchAt != ~0u && now - t0 >= c.matchAt)
                sw->SetValueBytes({0x21, 0x02});
        };
        EXPECT_EQ(runOne(c.statement).empty(), c.passes) << c.statement << " match at " << c.matchAt;
        clock.onTick = nullptr;
        for (uint32_t pause : clock.pauses)
            EXPECT_EQ(pause, CTestExecutor::kAwaitStepMs) << "waits in steps of a millisecond, never spins";
        EXPECT_LE(clock.pauses.size(), 20u);
    }
}

// ----- against a running directory -----

class RunningDirectoryTest : public RunnerTest {
protected:
    void SetUp() override {
        RunnerTest::SetUp();
        testod::Script script;
        script.entries = {{0x6041, "Statusword", {ElementSpec{2, false}}, {0x0237}, 6},
                          {0x6040, "Controlword", {ElementSpec{2, false}}, {0x0006}, 6}};
        script.idleMs = 50;
        live = std::make_unique<CScriptedOD>(script);
        live->StartThread(&view, &CScriptedOD::WorkerRoutine, live.get());
        ASSERT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return m.msg == WM_OD_SELECT_SLAVE; }, 5000));
        live->SetDevice(5);
        for (int i = 0; i < 5000 && live->GetState() != STATE_RUNNING; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(live->GetState(), STATE_RUNNING);
    }
    void TearDown() override {
        live.reset();
        RunnerTest::TearDown();
    }
    plat::QueueView view;
    std::unique_ptr<CScriptedOD> live;
};

TEST_F(RunningDirectoryTest, AssertAndAwaitAskTheDeviceForAFreshValueAndSetWaitsForItsWrite) {
    CRunTestDlg page;
    page.SetDirectory(live.get());
    page.SetUp(definitionOf("PROFILE CANopen\nSUITE S\nBEGIN\nSET 0x6040/0 = 0x0F\n"
                            "AWAIT 0x6041/0 & 0x6f 0x27 0\nASSERT 0x6041/0 & 0x6f 0x27\nEND\nE_SUITE\n"));
    const int readsBefore = live->ServedReads();
    page.Run();
    page.WaitForRun();
    EXPECT_TRUE(page.Rows().empty());
    EXPECT_GE(live->ServedReads() - readsBefore, 3) << "SET, AWAIT and ASSERT each read from the device";
    const auto writes = live->ServedWrites();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().number, 0x6040);
    EXPECT_EQ(writes.back().value, 0x0Fu);
}

TEST_F(RunningDirectoryTest, SetWithInWritesTheUnchangedValueBackToTheDevice) {
    CRunTestDlg page;
    page.SetDirectory(live.get());
    page.SetUp(definitionOf("PROFILE CANopen\nSUITE S\nBEGIN\nSET 0x6040/0 in 0\nEND\nE_SUITE\n"));
    page.Run();
    page.WaitForRun();
    EXPECT_TRUE(page.Rows().empty());
    const auto writes = live->ServedWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].number, 0x6040);
    EXPECT_EQ(writes[0].value, 0x0006u);
}

TEST_F(RunningDirectoryTest, ABrokenTestFileLeavesTheBusSessionRunning) {
    const std::string path = env.dir().file("typo.tst");
    ASSERT_TRUE(testenv::writeFile(path, "PROFILE CANopen\nSUITE S\nBEGIN\nASERT 0x6041/0 & 1 1\nEND\nE_SUITE\n"));
    CRunTestDlg page;
    page.SetDirectory(live.get());
    page.SetPrompts(&prompts);
    page.SetUp(path, settings::settings());
    ASSERT_EQ(CError::GetErrNum(), 4);
    // The worker looks at the error on each pass; a fatal one would end it.
    const int passes = live->Passes();
    for (int i = 0; i < 5000 && live->Passes() < passes + 3; ++i) {
        live->WakeWorker();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(live->Passes(), passes + 3);
    EXPECT_EQ(live->GetState(), STATE_RUNNING);
    EXPECT_TRUE(live->HasWorkerThread());
}

// ----- set-up, suite choice, closing -----

TEST_F(RunnerTest, SetUpSelectsTheLastSuiteAndRunExecutesThatSuitesStatements) {
    CRunTestDlg page;
    page.SetDirectory(&od);
    page.SetClock(&clock);
    page.SetUp(definitionOf("PROFILE CANopen\n"
                            "SUITE First\nBEGIN\nASSERT 0x6041/0 & 1 0\nEND\nBEGIN\nWAIT 1\nEND\nE_SUITE\n"
                            "SUITE Last\nBEGIN\nASSERT 0x6041/0 & 1 1\nEND\nE_SUITE\n"));
    EXPECT_EQ(page.SuiteEntries(), (std::vector<std::string>{"suite  First", "suite  Last"}));
    EXPECT_EQ(page.SelectedSuite(), 1);
    EXPECT_EQ(page.Executor().suiteIndex(), 1);
    page.Run();
    page.WaitForRun();
    EXPECT_EQ(page.Runs(), 1) << "the last suite has one test";
    EXPECT_EQ(page.Failures(), 0) << "its own statement ran, not the first suite's";
    EXPECT_EQ(page.Errors(), 0) << "and nothing ran past its end";

    page.ChooseSuite(0);
    EXPECT_EQ(page.Executor().suiteIndex(), 0);
    EXPECT_EQ(page.Runs(), 0) << "choosing resets the display";
    page.Run();
    page.WaitForRun();
    EXPECT_EQ(page.Runs(), 2);
    EXPECT_EQ(page.Failures(), 1);

    page.ChooseSuite(7);
    EXPECT_EQ(page.SelectedSuite(), -1);
    EXPECT_FALSE(page.RunEnabled());
    EXPECT_FALSE(page.StopEnabled());
}

TEST_F(RunnerTest, AProfileThatDoesNotFitKeepsRunDisabledWhateverSuiteIsChosen) {
    CObjectDirectory::SetBusInterface(3);
    CRunTestDlg page;
    page.SetDirectory(&od);
    page.SetPrompts(&prompts);
    page.SetUp(definitionOf("PROFILE CANopen\nSUITE A\nBEGIN\nWAIT 1\nEND\nE_SUITE\nSUITE B\nBEGIN\nEND\nE_SUITE\n"));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("Testprofil (CANopen) und Bus Interface passen nicht zusammen"), std::string::npos);
    EXPECT_FALSE(page.RunEnabled());
    EXPECT_FALSE(page.StopEnabled());
    EXPECT_EQ(page.SuiteEntries().size(), 2u) << "set-up goes on";
    page.ChooseSuite(0);
    EXPECT_FALSE(page.RunEnabled());
    page.Run();
    EXPECT_FALSE(page.Running());
    EXPECT_EQ(page.Runs(), 0);
}

// Which bus interfaces run a file of each profile: CANopen on its buses 7
// and 8; PROFIdrive on every bus with a PROFIdrive directory, the PROFIBUS
// masters 2 to 5 and the serial line 9; the offline directories 1 and 6
// and the unused 0 run neither. The page and the headless run agree.
TEST_F(RunnerTest, EachProfileRunsOnTheBusInterfacesOfItsDirectories) {
    struct Case {
        uint8_t bus;
        bool canopen;
        bool profidrive;
    };
    const Case cases[] = {
        {0, false, false}, {1, false, false}, {2, false, true}, {3, false, true}, {4, false, true},
        {5, false, true},  {6, false, false}, {7, true, false}, {8, true, false}, {9, false, true},
    };
    const struct {
        const char* name;
        bool Case::*fits;
        const char* mismatch;
    } profiles[] = {
        {"CANopen", &Case::canopen, "Testprofil (CANopen) und Bus Interface passen nicht zusammen"},
        {"PROFIdrive", &Case::profidrive, "Testprofil (PROFIdrive) und Bus Interface passen nicht zusammen"},
    };
    for (const auto& profile : profiles) {
        const std::string text =
            std::string("PROFILE ") + profile.name + "\nSUITE S\nBEGIN\nTITLE Nothing to do\nEND\nE_SUITE\n";
        const std::string path = env.dir().file(std::string(profile.name) + ".tst");
        std::ofstream(path) << text;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(profile.name) + " on bus interface " + std::to_string(c.bus));
            const bool fits = c.*profile.fits;
            CObjectDirectory::SetBusInterface(c.bus);
            shown.clear();
            {
                CRunTestDlg page;
                page.SetDirectory(&od);
                page.SetClock(&clock);
                page.SetPrompts(&prompts);
                page.SetUp(definitionOf(text));
                EXPECT_EQ(page.RunEnabled(), fits);
                if (fits) {
                    EXPECT_TRUE(shown.empty()) << shown.front();
                    page.Run();
                    page.WaitForRun();
                    EXPECT_EQ(page.Runs(), 1);
                    EXPECT_EQ(page.Failures() + page.Errors(), 0);
                } else {
                    ASSERT_EQ(shown.size(), 1u);
                    EXPECT_NE(shown[0].find(profile.mismatch), std::string::npos) << shown[0];
                }
            }
            std::vector<std::string> lines;
            const int status = RunTestsHeadless(
                {path, "", ""}, &od, prompts, [&lines](const std::string& l) { lines.push_back(l); }, &clock);
            EXPECT_EQ(status, fits ? kRunPassed : kRunFileError);
            if (!fits) {
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines.back(), std::string("runtests: ") + profile.mismatch);
            }
        }
    }
}

TEST_F(RunnerTest, AnUnreadableFileIsReportedNotFatalAndLeavesBothButtonsOff) {
    settings::Settings& s = settings::settings();
    CRunTestDlg page;
    page.SetDirectory(&od);
    page.SetPrompts(&prompts);
    page.SetUp(env.dir().file("missing.tst"), s);
    EXPECT_EQ(CError::GetErrNum(), 4);
    EXPECT_FALSE(CError::IsFatal()) << "a typo in a test file must not end the bus session";
    EXPECT_FALSE(page.RunEnabled());
    EXPECT_FALSE(page.StopEnabled());
    EXPECT_TRUE(page.SuiteEntries().empty());
}

// Prompts that hold the asking thread until the page cancels them, as the
// window prompts do while the GUI thread waits for that thread.
class HoldingPrompts final : public plat::IPrompts {
public:
    int messageBox(const std::string&, const std::string&, unsigned) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++asked;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_cancelled > 0; });
        return plat::IDCANCEL;
    }
    std::optional<std::string> chooseFile(const plat::FileChoice&) override { return std::nullopt; }
    void cancelPrompts() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_cancelled;
        m_cv.notify_all();
    }
    void resumePrompts() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_cancelled;
    }
    void waitAsked() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return asked > 0; });
    }
    int asked = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_cancelled = 0;
};

TEST_F(RunnerTest, ClosingARunningPageStopsAndJoinsTheSuiteBeforeTheResultGoes) {
    HoldingPrompts holding;
    auto page = std::make_unique<CRunTestDlg>();
    page->SetDirectory(&od);
    page->SetPrompts(&holding);
    page->SetUp(definitionOf("PROFILE CANopen\nSUITE S\nBEGIN\nINFO wait for me\nEND\n"
                             "BEGIN\nSET 0x6040/0 = 0x0F\nEND\nE_SUITE\n"));
    page->Run();
    holding.waitAsked();
    EXPECT_TRUE(page->Running());
    EXPECT_FALSE(page->RunEnabled()) << "Run stays off while the suite runs";
    page->Close();
    EXPECT_FALSE(page->Running());
    EXPECT_EQ(od.FindEntry(0x6040)->GetValue(0), 0x0006u) << "the suite stopped after its current test";
    page.reset(); // nothing of the run is left to touch the deleted page
    EXPECT_EQ(holding.asked, 1);
}

// ----- headless -----

class HeadlessTest : public RunnerTest {
protected:
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = env.dir().file(name);
        std::ofstream(path) << text;
        return path;
    }
    int run(const HeadlessOptions& options) {
        lines.clear();
        return RunTestsHeadless(
            options, &od, prompts, [this](const std::string& l) { lines.push_back(l); }, &clock);
    }
    std::vector<std::string> lines;
};

TEST_F(HeadlessTest, StatusTellsPassedFailedAndFileErrorAndTheReportCounts) {
    const std::string file = write("checks.tst", "PROFILE CANopen\n"
                                                 "SUITE Good\nBEGIN\nTITLE Ready\nASSERT 0x6041/0 & 0x6f 0x27\nEND\n"
                                                 "E_SUITE\n"
                                                 "SUITE Bad\nBEGIN\nTITLE Enabled\nASSERT 0x6041/0 & 0x6f 0x37\nEND\n"
                                                 "BEGIN\nTITLE Missing <&>\nASSERT 0x1234/0 & 1 1\nEND\nE_SUITE\n");
    EXPECT_EQ(run({file, "Good", ""}), kRunPassed);
    EXPECT_EQ(lines.front(), "runtests: suite Good");
    EXPECT_EQ(lines[1], "test Good / Ready: ok");
    EXPECT_EQ(lines[2].rfind("runtests: Runs 1, Errors 0, Failures 0; Execution time: ", 0), 0u) << lines[2];

    const std::string junit = env.dir().file("report.xml");
    EXPECT_EQ(run({file, "", junit}), kRunFailed);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "test Bad / Enabled: Failure at line 11: ASSERT 0x6041/0 & 0x6f 0x37 (read 0x00000237, 567)"),
              lines.end());
    std::ifstream in(junit);
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(xml.find("<testsuites name=\"checks.tst\" tests=\"3\" failures=\"1\" errors=\"1\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("name=\"Missing &lt;&amp;&gt;\""), std::string::npos) << xml;

    EXPECT_EQ(run({file, "Nothing", ""}), kRunFileError);
    EXPECT_EQ(run({write("broken.tst", "PROFILE CANopen\nSUITE S\nBEGIN\nWAIT\nEND\nE_SUITE\n"), "", ""}),
              kRunFileError);
    EXPECT_NE(lines.back().find("Wert kann nicht bestimmt werden in: WAIT"), std::string::npos) << lines.back();
    EXPECT_FALSE(CError::IsFatal());
    EXPECT_EQ(run({env.dir().file("absent.tst"), "", ""}), kRunFileError);
}

// Tests without a title keep names of their own in the report, each the
// suite's name and the line the test starts on, the same in every run.
TEST_F(HeadlessTest, UntitledTestsGetStableNamesOfTheirOwn) {
    const std::string file = write("untitled.tst", "PROFILE CANopen\n"
                                                   "SUITE Drive\n"
                                                   "BEGIN\nASSERT 0x6041/0 & 0x6f 0x27\nEND\n"
                                                   "; a comment line still counts\n"
                                                   "BEGIN\nASSERT 0x6041/0 & 0x6f 0x37\nEND\n"
                                                   "BEGIN\nTITLE Named\nASSERT 0x6041/0 & 0x6f 0x27\nEND\n"
                                                   "E_SUITE\n");
    const std::string junit = env.dir().file("untitled.xml");
    EXPECT_EQ(run({file, "", junit}), kRunFailed);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "test Drive / Drive line 4: ok"), lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "test Drive / Drive line 8: Failure at line 8: ASSERT 0x6041/0 & 0x6f 0x37 (read 0x00000237, "
                        "567)"),
              lines.end())
        << ::testing::PrintToString(lines);
    std::ifstream in(junit);
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(xml.find("name=\"\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<testcase classname=\"untitled.tst.Drive\" name=\"Drive line 4\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<testcase classname=\"untitled.tst.Drive\" name=\"Drive line 8\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<testcase classname=\"untitled.tst.Drive\" name=\"Named\""), std::string::npos) << xml;
    // Another run names them the same.
    std::ifstream first(junit);
    const std::string before((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());
    EXPECT_EQ(run({file, "", junit}), kRunFailed);
    std::ifstream second(junit);
    const std::string after((std::istreambuf_iterator<char>(second)), std::istreambuf_iterator<char>());
    std::regex time(" time=\"[0-9.]+\"");
    EXPECT_EQ(std::regex_replace(after, time, ""), std::regex_replace(before, time, ""));
}

} // namespace
