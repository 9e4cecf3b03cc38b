#include "testsuite/RunTestDlg.h"

#include "objectdirectory/ObjectDirectory.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "platform/Text.h"
#include "settings/Language.h"
#include "trace/Trace.h"

namespace testsuite {

// ----- progress bar -----

void ProgressBar::reset(int total) {
    m_steps = 0;
    m_total = total;
    m_red = false;
}

void ProgressBar::step(bool successful) {
    ++m_steps;
    if (!successful)
        m_red = true;
}

int ProgressBar::length(int width) const {
    if (m_total < 1)
        return width;
    const int len = static_cast<int>(static_cast<long long>(m_steps) * (width - 1) / m_total);
    return len < 1 ? 1 : len;
}

// ----- page -----

CRunTestDlg::CRunTestDlg() = default;

CRunTestDlg::~CRunTestDlg() { Close(); }

void CRunTestDlg::SetPrompts(plat::IPrompts* prompts) {
    m_prompts = prompts;
    m_executor.setPrompts(prompts);
}

void CRunTestDlg::SetClock(plat::Clock* clock) {
    m_clock = clock;
    m_executor.setClock(clock);
}

void CRunTestDlg::SetChangedCallback(std::function<void()> changed) { m_changed = std::move(changed); }

plat::Clock& CRunTestDlg::clock() const { return m_clock ? *m_clock : plat::systemClock(); }

void CRunTestDlg::changed() {
    if (m_changed)
        m_changed();
}

void CRunTestDlg::SetUp(const std::string& remembered, settings::Settings& settings) {
    if (!m_definition) {
        auto definition = std::make_unique<CTestDefinition>();
        definition->Open(remembered, m_prompts ? *m_prompts : plat::prompts(), settings);
        m_definition = std::move(definition);
    }
    finishSetUp();
}

void CRunTestDlg::SetUp(std::unique_ptr<CTestDefinition> definition) {
    if (!m_definition)
        m_definition = std::move(definition);
    finishSetUp();
}

void CRunTestDlg::finishSetUp() {
    discardRun();
    m_registry.clear();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_entries.clear();
        m_selected = -1;
        m_runEnabled = true;
        m_stopEnabled = true;
        m_profileMismatch = false;
    }
    if (!m_definition)
        m_definition = std::make_unique<CTestDefinition>();
    // The profile must fit the bus interface: CANopen 7 or 8, PROFIdrive
    // on any bus of a PROFIdrive directory.
    const uint8_t bus = CObjectDirectory::GetBusInterface();
    const int profile = m_definition->profile();
    const char* mismatch = ProfileFitsBusInterface(profile, bus) ? nullptr : ProfileMismatchText(profile);
    if (mismatch) {
        (m_prompts ? *m_prompts : plat::prompts()).messageBox(mismatch, "Tests", plat::MB_OK);
        std::lock_guard<std::mutex> lock(m_lock);
        m_profileMismatch = true;
        m_runEnabled = false;
        m_stopEnabled = false;
    }
    const std::vector<CTestSuiteDef>& suites = m_definition->suites();
    if (suites.empty()) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_runEnabled = false;
            m_stopEnabled = false;
        }
        resetDisplay();
        return;
    }
    m_executor.setDefinition(m_definition.get());
    std::vector<std::string> entries;
    for (const CTestSuiteDef& suite : suites) {
        m_registry.push_back(m_executor.buildSuite(suite));
        entries.push_back(m_registry.back()->toString());
    }
    // The last suite is selected, and the executor runs that very suite.
    const int last = static_cast<int>(suites.size()) - 1;
    m_executor.setSuiteIndex(last);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_entries = std::move(entries);
        m_selected = last;
    }
    resetDisplay();
}

void CRunTestDlg::ChooseSuite(int index) {
    discardRun();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (index >= 0 && index < static_cast<int>(m_registry.size())) {
            m_selected = index;
            m_executor.setSuiteIndex(index);
            // A file for another profile stays unrunnable whatever is chosen.
            m_runEnabled = !m_profileMismatch;
        } else {
            m_selected = -1;
            m_runEnabled = false;
            m_stopEnabled = false;
        }
    }
    resetDisplay();
}

void CRunTestDlg::Run() {
    m_executor.resetPositions();
    int selected;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        selected = m_selected;
        if (selected < 0 || selected >= static_cast<int>(m_registry.size()) || m_profileMismatch || !m_runEnabled)
            return;
    }
    discardRun();
    resetDisplay();
    TestSuite& suite = *m_registry[static_cast<size_t>(selected)];
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_runEnabled = false;
        m_total = suite.countTestCases();
        m_progress.reset(m_total);
        m_startTime = clock().tickMs();
        m_count.Begin(static_cast<uint32_t>(m_total), true, m_startTime);
        m_endTime = m_startTime;
    }
    changed();
    m_result = std::make_unique<ListenerResult>(*this);
    m_activeTest = std::make_unique<ActiveTest>(suite);
    m_activeTest->run(*m_result);
    // A suite without tests has nothing that would enable Run again.
    if (m_total == 0) {
        m_activeTest->join();
        std::lock_guard<std::mutex> lock(m_lock);
        m_runEnabled = true;
    }
}

void CRunTestDlg::Stop() {
    if (m_result)
        m_result->stop();
}

void CRunTestDlg::discardRun() {
    if (m_activeTest) {
        // The stop comes first: a prompt answered with Cancel ends the
        // current test, and the suite must already know not to go on.
        // The prompt of the worker that waits for this thread is then
        // cancelled, so that the join below cannot wait on it.
        m_activeTest->stop();
        plat::IPrompts& p = m_prompts ? *m_prompts : plat::prompts();
        p.cancelPrompts();
        m_activeTest->join();
        p.resumePrompts();
    }
    m_activeTest.reset();
    m_result.reset();
}

void CRunTestDlg::Close() {
    const bool wasRunning = Running();
    discardRun();
    m_executor.setSuiteIndex(0);
    m_executor.resetPositions();
    if (wasRunning) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_runEnabled = !m_profileMismatch && m_selected >= 0;
    }
}

void CRunTestDlg::WaitForRun() {
    if (m_activeTest)
        m_activeTest->join();
}

bool CRunTestDlg::Running() const { return m_activeTest && !m_activeTest->finished(); }

void CRunTestDlg::resetDisplay() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_runs = 0;
        m_errors = 0;
        m_failures = 0;
        m_endTime = m_startTime;
        m_rows.clear();
        m_progress.reset(0);
    }
    changed();
}

void CRunTestDlg::addRow(const std::string& type, const TestFailure& failure) {
    ResultRow row;
    row.type = type;
    row.name = failure.testName;
    row.condition = failure.exception.what();
    row.line = failure.exception.lineNumber() == CppUnitException::kUnknownLine
                   ? std::string(CppUnitException::kUnknownFile)
                   : plat::format("%ld", failure.exception.lineNumber());
    row.file = failure.exception.fileName();
    m_rows.push_back(std::move(row));
}

void CRunTestDlg::onError(const TestFailure& failure) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        addRow(settings::text("Error", "Fehler"), failure);
        ++m_errors;
    }
    changed();
}

void CRunTestDlg::onFailure(const TestFailure& failure) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        addRow(settings::text("Failure", "Abbruch"), failure);
        ++m_failures;
    }
    changed();
}

void CRunTestDlg::onTestEnded(const std::string&) {
    const uint32_t now = clock().tickMs();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_runs;
        m_progress.step(m_errors == 0 && m_failures == 0);
        m_count.Advance(static_cast<uint32_t>(m_runs));
        if (m_runs >= m_total)
            m_count.End();
        m_endTime = now;
        if (m_runs >= m_total)
            m_runEnabled = !m_profileMismatch;
    }
    changed();
}

std::vector<std::string> CRunTestDlg::SuiteEntries() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries;
}

int CRunTestDlg::SelectedSuite() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_selected;
}

bool CRunTestDlg::RunEnabled() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_runEnabled;
}

bool CRunTestDlg::StopEnabled() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stopEnabled;
}

int CRunTestDlg::Runs() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_runs;
}

int CRunTestDlg::Errors() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_errors;
}

int CRunTestDlg::Failures() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_failures;
}

std::string CRunTestDlg::CounterText(int control) const {
    std::lock_guard<std::mutex> lock(m_lock);
    switch (control) {
    case IDC_RT_RUNS:
        return plat::format("%d", m_runs);
    case IDC_RT_ERRORS:
        return plat::format("%d", m_errors);
    case IDC_RT_FAILURES:
        return plat::format("%d", m_failures);
    default:
        return {};
    }
}

std::string CRunTestDlg::TimeText() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return ExecutionTimeText(m_startTime, m_endTime);
}

std::vector<ResultRow> CRunTestDlg::Rows() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_rows;
}

std::string CRunTestDlg::ProgressText() const {
    ProgressSnapshot s = m_count.Snapshot(clock().tickMs());
    if (s.total == 0)
        return {};
    // A stopped run has nothing left to wait for.
    if (!Running())
        s.remainingMs.reset();
    return OperationProgress::Text(s);
}

ProgressBar CRunTestDlg::Progress() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_progress;
}

} // namespace testsuite
