// The test runner page without widgets: it reads a test definition file
// on first set-up, checks its profile against the bus interface, offers
// the file's suites, runs the chosen suite on a worker thread and keeps
// the result rows, the counters, the progress bar and the execution time
// that a view (RunTestPageWidget) shows.
//
// Threads: the page's operations run on the window thread; the suite's
// worker reaches the page only through the result collector (under its
// lock), and the page tells its view of every change through the changed
// callback, from either thread. Everything the view reads is guarded by
// the page's own lock and handed out as copies.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "objectdirectory/OperationProgress.h"
#include "testsuite/TestDefinition.h"
#include "testsuite/TestRunner.h"

class CObjectDirectory;
namespace plat {
class Clock;
class IPrompts;
} // namespace plat
namespace settings {
class Settings;
}

namespace testsuite {

// Dialog 235 and its controls.
inline constexpr int kRunTestDialogId = 235;
enum RunTestControl : int {
    IDC_RT_RESULTS = 1000,
    IDC_RT_RUN = 1001,
    IDC_RT_STOP = 1002,
    IDC_RT_SUITES = 1005,
    IDC_RT_RUNS = 1007,
    IDC_RT_ERRORS = 1008,
    IDC_RT_FAILURES = 1009,
    IDC_RT_TIME = 1010,
    IDC_RT_PROGRESS_TEXT = 1011,
};

// Colours of the progress bar (0x00BBGGRR).
inline constexpr uint32_t kProgressGreen = 0x00FF00;
inline constexpr uint32_t kProgressRed = 0x0000FF;

// One row of the result list: type, name, failed condition, line, file.
struct ResultRow {
    std::string type; // "Error" or "Failure" ("Fehler", "Abbruch" in German)
    std::string name;
    std::string condition;
    std::string line; // "%ld", or "<unknown>" for -1
    std::string file;
};

// The progress bar: steps of a total, green until a step reports errors
// or failures, red from then on.
class ProgressBar {
public:
    void reset(int total = 0);
    void step(bool successful);
    int steps() const { return m_steps; }
    int total() const { return m_total; }
    uint32_t colour() const { return m_red ? kProgressRed : kProgressGreen; }
    bool red() const { return m_red; }
    // The bar's length in a rectangle of that width: steps * (width - 1) /
    // total, at least 1; the whole width when the total is below 1.
    int length(int width) const;

private:
    int m_steps = 0;
    int m_total = 0;
    bool m_red = false;
};

class CRunTestDlg final : public ITestListener {
public:
    CRunTestDlg();
    ~CRunTestDlg() override;
    CRunTestDlg(const CRunTestDlg&) = delete;
    CRunTestDlg& operator=(const CRunTestDlg&) = delete;

    // What the page works with; set before SetUp (defaults: g_pOD, the
    // process-wide prompts, the system clock, the process's bus interface).
    void SetDirectory(CObjectDirectory* od) { m_executor.setDirectory(od); }
    void SetPrompts(plat::IPrompts* prompts);
    void SetClock(plat::Clock* clock);
    // Called from either thread after every change the view shows.
    void SetChangedCallback(std::function<void()> changed);

    // First set-up: reads the definition (the remembered file, else the
    // user's choice) unless the page already has one, checks the profile,
    // builds the suites and selects the last one.
    void SetUp(const std::string& remembered, settings::Settings& settings);
    // The same with a definition already read (tests, the headless runner).
    void SetUp(std::unique_ptr<CTestDefinition> definition);

    // Selection change of the suite list; an index out of range chooses none.
    void ChooseSuite(int index);
    // Button Run: starts the selected suite on the worker thread and returns.
    void Run();
    // Button Stop: the run ends after its current test.
    void Stop();
    // Closing the page: stops and joins the run before the result goes,
    // then forgets the run and the positions.
    void Close();
    // Waits until the current run (if any) has ended.
    void WaitForRun();
    bool Running() const;

    // ----- what the view shows -----
    std::vector<std::string> SuiteEntries() const;
    int SelectedSuite() const;
    bool RunEnabled() const;
    bool StopEnabled() const;
    int Runs() const;
    int Errors() const;
    int Failures() const;
    std::string CounterText(int control) const;
    std::string TimeText() const;
    std::vector<ResultRow> Rows() const;
    ProgressBar Progress() const;
    // "n of N" tests and, while the run goes on, the time left at the
    // pace so far; empty before the first run.
    std::string ProgressText() const;
    const CTestDefinition* Definition() const { return m_definition.get(); }
    const CTestExecutor& Executor() const { return m_executor; }

private:
    void onError(const TestFailure& failure) override;
    void onFailure(const TestFailure& failure) override;
    void onTestEnded(const std::string& testName) override;

    void addRow(const std::string& type, const TestFailure& failure);
    void finishSetUp();
    // Stops and joins a run, then deletes result and wrapper.
    void discardRun();
    void resetDisplay();
    void changed();
    plat::Clock& clock() const;

    std::unique_ptr<CTestDefinition> m_definition;
    CTestExecutor m_executor;
    std::vector<std::unique_ptr<TestSuite>> m_registry;
    plat::IPrompts* m_prompts = nullptr;
    plat::Clock* m_clock = nullptr;
    std::function<void()> m_changed;

    // The run (window thread only).
    std::unique_ptr<ListenerResult> m_result;
    std::unique_ptr<ActiveTest> m_activeTest;

    // What the view shows, guarded by m_lock.
    mutable std::mutex m_lock;
    std::vector<std::string> m_entries;
    int m_selected = -1;
    bool m_runEnabled = false;
    bool m_stopEnabled = false;
    bool m_profileMismatch = false;
    int m_runs = 0;
    int m_errors = 0;
    int m_failures = 0;
    int m_total = 0;
    uint32_t m_startTime = 0;
    uint32_t m_endTime = 0;
    std::vector<ResultRow> m_rows;
    ProgressBar m_progress;
    OperationProgress m_count;
};

} // namespace testsuite
