// The script runner against a control in this process, with a scripted
// directory: printed lines, waits, prompts and the end by a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <QTimer>

#include "cli/Runner.h"
#include "cli/SignalWatcher.h"
#include "control/support/ControlTestSupport.h"
#include "settings/Settings.h"
#include "objectdirectory/ScriptedOD.h"
#include "support/TestEnv.h"

namespace {

using testod::CScriptedOD;

// Runs cli::Runner over a control created in this process, feeding it scripts from strings. Every
// printed line is collected in m_out and every error line in m_err. Tests that need a device
// register a scripted object directory under a bus interface number, which SelectBusInterface in
// the script then picks. The directory the control created is afterwards reached through the
// global g_pOD. SetUp routes the platform's prompts to the runner so that answer lines can feed
// them, and TearDown undoes this and removes any directory left behind.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        controltest::ensureApplication();
        // Defaults go into the isolated environment's app folder, so settings read by the control
        // come from there on each test.
        ASSERT_TRUE(settings::Settings::InstallDefaults(testenv::libDir(), m_env.dir().file("app"), plat::registry()));
        m_control = std::make_unique<CQuillonActiveXCtrl>();
        m_runner = std::make_unique<cli::Runner>(
            m_control.get(), [this](const std::string& line) { m_out.push_back(line); },
            [this](const std::string& line) { m_err.push_back(line); });
        // TearDown resets the control first, then clears the prompt routing, then deletes any
        // leftover g_pOD.
        plat::setPrompts(&m_runner->prompts());
    }
    void TearDown() override {
        m_control.reset();
        plat::setPrompts(nullptr);
        // Any directory still set once the control is gone is shut down and deleted here, so no
        // test leaves one to the next.
        if (g_pOD) {
            g_pOD->shutDown();
            delete g_pOD;
            g_pOD = nullptr;
        }
    }
    int run(const std::string& script) {
        std::istringstream in(script);
        return m_runner->run(in);
    }
    // Null when there is no directory or when it is not a scripted one.
    CScriptedOD* scripted() { return dynamic_cast<CScriptedOD*>(g_pOD); }

    testenv::IsolatedEnv m_env;
    std::unique_ptr<CQuillonActiveXCtrl> m_control;
    std::unique_ptr<cli::Runner> m_runner;
    std::vector<std::string> m_out;
    std::vector<std::string> m_err;
};

// One device at address 3 with a single object 0x6040, named Controlword, whose starting value is
// 6.
testod::Script oneDrive() {
    testod::Script script;
    script.devices = {3};
    testod::ScriptedEntrySpec word;
    word.number = 0x6040;
    word.name = "Controlword";
    word.elements = {testod::ElementSpec{2, false}};
    word.values = {6};
    script.entries = {word};
    return script;
}

TEST_F(RunnerTest, HostDrivenRunPrintsEventsBeforeResults) {
    CScriptedOD::Register(7, oneDrive());
    // $_ takes the previous result, so SetDevice gets 3 from GetDevice. The wait with arguments
    // matches only the firing for 0x6040 subindex 0.
    const int status = run("SelectBusInterface 7\n"
                           "Start\n"
                           "wait OnSelectSlave 20\n"
                           "GetNumberOfDevices\n"
                           "GetDevice 0\n"
                           "SetDevice $_\n"
                           "waitstate 16 20\n"
                           "SetParamValue 0x6040 0 0x000F\n"
                           "wait OnItemStateChanged(0x6040, 0) 20\n"
                           "GetParamValue 0x6040 0\n"
                           "GetParamValueAsString 0x6040 0\n");
    EXPECT_EQ(status, cli::kExitOk) << (m_err.empty() ? "" : m_err.front());
    // Numbers print in decimal: 0x6040 becomes 24640 and 0x000F becomes 15. Event lines appear as
    // the events arrive, ahead of the wait line that consumes them.
    const std::vector<std::string> expected = {
        "SelectBusInterface -> ok",
        "Start -> ok",
        "event OnSelectSlave()",
        "wait OnSelectSlave -> ok",
        "GetNumberOfDevices -> 1",
        "GetDevice -> 3",
        "SetDevice -> ok",
        "waitstate 16 -> ok",
        "SetParamValue -> ok",
        "event OnItemStateChanged(24640, 0)",
        "wait OnItemStateChanged(24640, 0) -> ok",
        "GetParamValue -> 15",
        "GetParamValueAsString -> \"15\"",
    };
    EXPECT_EQ(m_out, expected);
    ASSERT_NE(scripted(), nullptr);
    EXPECT_TRUE(scripted()->WasCalled("SetDevice") || g_pOD->GetSlaveAddress() == 3);
}

TEST_F(RunnerTest, WaitConsumesEachFiring) {
    // Interface 4 has no registered script. OnStateChanged(3) fires once after Start. The first
    // wait consumes that firing, so the second wait, lasting 0.05 s, times out instead of matching
    // it again.
    const int status = run("SelectBusInterface 4\n"
                           "Start\n"
                           "wait OnStateChanged(3) 5\n"
                           "wait OnStateChanged 0.05\n");
    EXPECT_EQ(status, cli::kExitFailed);
    ASSERT_EQ(m_out.size(), 5u);
    EXPECT_EQ(m_out[1], "event OnStateChanged(3)");
    EXPECT_EQ(m_out[3], "wait OnStateChanged(3) -> ok");
    EXPECT_EQ(m_out[4], "wait OnStateChanged -> timeout");
    ASSERT_FALSE(m_err.empty());
    EXPECT_EQ(m_err.front().rfind("line 4: ", 0), 0u);
}

TEST_F(RunnerTest, WaitWithOtherArgumentsDoesNotMatch) {
    // OnStateChanged fires with 3, so a wait for (16) never matches and times out.
    EXPECT_EQ(run("SelectBusInterface 4\nStart\nwait OnStateChanged(16) 0.05\n"), cli::kExitFailed);
    EXPECT_EQ(m_out.back(), "wait OnStateChanged(16) -> timeout");
}

TEST_F(RunnerTest, RunEndingInTheFatalStateFails) {
    testod::Script script;
    // With fatalAtScan the directory ends in state 3, so waitstate 16 prints that state instead of
    // ok and the run fails.
    script.fatalAtScan = true;
    CScriptedOD::Register(7, script);
    EXPECT_EQ(run("SelectBusInterface 7\nStart\nwaitstate 16 20\n"), cli::kExitFailed);
    EXPECT_EQ(m_out.back(), "waitstate 16 -> state 3");
}

TEST_F(RunnerTest, ScriptErrorsStopTheRun) {
    struct Row {
        const char* script;
        const char* lastOutput;
    };
    const Row rows[] = {
        {"GetState\nNoSuchCall\nGetState\n", "GetState -> -1"},
        {"GetState\nGetDevice \"x\"\nGetState\n", "GetState -> -1"},
        {"GetState\nGetDevice\n", "GetState -> -1"},
        {"GetState\nget nosuch\n", "GetState -> -1"},
        {"GetState\nwait OnNothing 1\n", "GetState -> -1"},
        {"Start\nSetDevice $_\n", "Start -> ok"},
        {"GetState\nGetDevice 1 2 3 4 \"x\n", "GetState -> -1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        m_out.clear();
        m_err.clear();
        // Script errors have their own exit code, apart from kExitFailed, and exactly one error
        // line is printed.
        EXPECT_EQ(run(row.script), cli::kExitScriptError);
        ASSERT_FALSE(m_out.empty());
        EXPECT_EQ(m_out.back(), row.lastOutput);
        ASSERT_EQ(m_err.size(), 1u);
        EXPECT_EQ(m_err.front().rfind("line 2: ", 0), 0u) << m_err.front();
    }
}

TEST_F(RunnerTest, PropertiesAndPreviousResult) {
    // set settings 3 prints ok, yet get settings still reads 2. lang reads back 2 and SetLanguage
    // takes it through $_. Start's OnStateChanged(3) prints before Start's own result.
    EXPECT_EQ(run("get settings\nset settings 3\nget settings\nset lang 2\nget lang\nSetLanguage $_\n"
                  "SelectBusInterface 0x0104\nStart\n"),
              cli::kExitOk);
    const std::vector<std::string> expected = {
        "settings -> 2",     "settings -> ok",           "settings -> 2",           "lang -> ok",  "lang -> 2",
        "SetLanguage -> ok", "SelectBusInterface -> ok", "event OnStateChanged(3)", "Start -> ok",
    };
    EXPECT_EQ(m_out, expected);
}

TEST_F(RunnerTest, PromptsTakeQueuedAnswers) {
    const std::string file = m_env.dir().file("od.xml");
    // The first AboutBox has no queued answer and still prints ok. The queued "answer ok" is taken
    // by the second one.
    EXPECT_EQ(run("AboutBox\nanswer ok\nAboutBox\n"), cli::kExitOk);
    const std::vector<std::string> expected = {
        "prompt \"QuillonActiveX Control, Version 1.0\" -> ok",
        "AboutBox -> ok",
        "prompt \"QuillonActiveX Control, Version 1.0\" -> ok",
        "AboutBox -> ok",
    };
    EXPECT_EQ(m_out, expected);
    // A file answer waits for the next file choice, with a relative path
    // taken from the current folder.
    EXPECT_EQ(run("answer file od.xml\n"), cli::kExitOk);
    plat::FileChoice choice;
    // chooseFile takes the queued file answer, so a second call finds the queue empty.
    auto chosen = plat::prompts().chooseFile(choice);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, std::filesystem::current_path().string() + "/od.xml");
    EXPECT_FALSE(plat::prompts().chooseFile(choice)); // nothing queued: cancelled
}

TEST_F(RunnerTest, SignalEndsTheRunThroughShutDown) {
    testod::Script script = oneDrive();
    // Shared so that the callback, copied into the registered script, writes where the test can
    // still read it. It records the calls the directory had received when it was destroyed.
    auto callsAtDelete = std::make_shared<std::vector<std::string>>();
    script.onDestroyed = [callsAtDelete](const std::vector<std::string>& calls) { *callsAtDelete = calls; };
    CScriptedOD::Register(7, script);
    int signalCount = 0;
    // The watcher's handler counts the signal and asks the runner to stop.
    cli::SignalWatcher watcher([&](int signal) {
        EXPECT_EQ(signal, SIGINT);
        ++signalCount;
        m_runner->interrupt();
    });
    ASSERT_TRUE(watcher.ok());
    // The signal comes while the script sleeps for a minute.
    automation::EventSink sink(m_control.get(), [](const QString& name, const QVariantList&) {
        if (name == QLatin1String("OnSelectSlave"))
            QTimer::singleShot(0, [] { std::raise(SIGINT); });
    });
    const int status = run("SelectBusInterface 7\nStart\nwait OnSelectSlave 20\nsleep 60000\nGetState\n");
    // An interrupted run fails, is marked interrupted and handles exactly one signal.
    EXPECT_EQ(status, cli::kExitFailed);
    EXPECT_TRUE(m_runner->interrupted());
    EXPECT_EQ(signalCount, 1);
    EXPECT_EQ(m_out.back(), "wait OnSelectSlave -> ok"); // GetState never ran
    ASSERT_NE(scripted(), nullptr);
    // The runner does not shut the directory down on interrupt; only destroying the control does.
    EXPECT_FALSE(scripted()->WasCalled("shutDown"));
    m_control.reset(); // what tamsel-cli does next
    // The control shut down the directory it created, then deleted it.
    EXPECT_EQ(g_pOD, nullptr);
    EXPECT_NE(std::find(callsAtDelete->begin(), callsAtDelete->end(), "shutDown()"), callsAtDelete->end());
}

} // namespace
