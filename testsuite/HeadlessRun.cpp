/*
 * Runs the suites of a test definition file without a window and reports them as text lines and,
 * optionally, as a JUnit XML file. RunTestsHeadless reads the definition, checks its profile
 * against the current bus interface, and picks the suites by name. For each suite it has one
 * shared CTestExecutor build a suite and runs it with an OutcomeResult, which prints a line and
 * records a HeadlessTestOutcome as each test ends. The collected outcomes give the summary line
 * and JUnitReport's document, and the return value is kRunFileError, kRunFailed or kRunPassed.
 */
#include "testsuite/HeadlessRun.h"

#include <fstream>
#include <optional>
#include <memory>

#include "objectdirectory/ObjectDirectory.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "platform/Text.h"
#include "testsuite/TestDefinition.h"
#include "testsuite/TestRunner.h"

namespace testsuite {

namespace {

// Strips only blanks and tabs from both ends; e.g. "  Axis\t" gives "Axis", and an all-blank text
// gives an empty string.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Escapes all five XML specials, so the result fits inside attributes with either kind of quote;
// bytes of 0x80 and above pass unchanged.
std::string xmlEscape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // Control characters other than tab and line feed are not XML.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n')
                out += ' ';
            else
                out += c;
        }
    }
    return out;
}

// The name a test is reported under: its title, or for a test without
// one the suite's name and the line the test starts on, so that untitled
// tests of one suite stay apart in a report and keep their names from run
// to run.
std::string reportedName(const std::string& suite, const CTestDef& test) {
    const std::string title = trimmed(test.name);
    if (!title.empty())
        return title;
    return test.statements.empty() ? suite : suite + " line " + std::to_string(test.statements.front().line);
}

// Collects each test's outcome as it ends; the suite's tests run in order.
class OutcomeResult final : public TestResult {
public:
    // Keeps references to the clock, suite definition, output and executor, so all of them must
    // outlive the result, as the locals of RunTestsHeadless do.
    OutcomeResult(plat::Clock& clock, const CTestSuiteDef& suite, const HeadlessOutput& out,
                  const CTestExecutor& executor)
        : m_clock(clock), m_def(suite), m_suite(trimmed(suite.name)), m_out(out), m_executor(executor) {}
    // Names each test by its position among the definition's tests, counting starts with m_next;
    // past the end it falls back to the test's own name, casting it to TestCase.
    void startTest(Test& test) override {
        TestResult::startTest(test);
        m_current = HeadlessTestOutcome{};
        m_current.suite = m_suite;
        m_current.name = m_next < m_def.tests.size() ? reportedName(m_suite, m_def.tests[m_next])
                                                     : trimmed(static_cast<TestCase&>(test).name());
        ++m_next;
        m_start = m_clock.tickMs();
    }
    // A test that records both an error and a failure keeps whichever was noted last, since note
    // overwrites the type.
    void addError(Test& test, const CppUnitException& e) override {
        TestResult::addError(test, e);
        note("Error", e);
    }
    void addFailure(Test& test, const CppUnitException& e) override {
        TestResult::addFailure(test, e);
        note("Failure", e);
    }
    void endTest(Test& test) override {
        TestResult::endTest(test);
        m_current.seconds = static_cast<double>(m_clock.tickMs() - m_start) / 1000.0;
        std::string line = "test " + m_suite + " / " + m_current.name + ": ";
        if (m_current.type.empty())
            line += "ok";
        else
            line += m_current.type + " at line " +
                    (m_current.line < 0 ? std::string("<unknown>") : std::to_string(m_current.line)) + ": " +
                    m_current.message;
        if (m_current.type == "Failure" && m_current.value)
            line += plat::format(" (read 0x%08x, %d)", *m_current.value, static_cast<int>(*m_current.value));
        m_out(line);
        outcomes.push_back(m_current);
    }
    // Filled in test order; RunTestsHeadless moves it out once the suite has run.
    std::vector<HeadlessTestOutcome> outcomes;

private:
    // Records where CppUnit placed the exception and, when the executor holds a last value, that
    // value for the line and the report.
    void note(const char* type, const CppUnitException& e) {
        m_current.type = type;
        m_current.message = e.what();
        m_current.line = e.lineNumber();
        m_current.file = e.fileName();
        if (m_executor.hasLastValue())
            m_current.value = m_executor.lastValue();
    }
    plat::Clock& m_clock;
    const CTestSuiteDef& m_def;
    // Index into m_def.tests of the test that startTest names next.
    size_t m_next = 0;
    std::string m_suite;
    const HeadlessOutput& m_out;
    const CTestExecutor& m_executor;
    HeadlessTestOutcome m_current;
    uint32_t m_start = 0;
};

} // namespace

// Counts failures and errors per suite and sums them over all suites; e.g. suites of 3 and 2 tests
// give tests="5" at the top. Each testcase's classname is fileName.suite; a passing test closes at
// once, and any other gets a failure or error element whose text reads file:line: message.
std::string JUnitReport(const std::string& fileName, const std::vector<HeadlessSuiteOutcome>& suites) {
    int tests = 0;
    int failures = 0;
    int errors = 0;
    double seconds = 0.0;
    std::string body;
    for (const HeadlessSuiteOutcome& suite : suites) {
        int sf = 0;
        int se = 0;
        for (const HeadlessTestOutcome& t : suite.tests) {
            sf += t.type == "Failure";
            se += t.type == "Error";
        }
        tests += static_cast<int>(suite.tests.size());
        failures += sf;
        errors += se;
        seconds += suite.seconds;
        const std::string name = trimmed(suite.name);
        body += plat::format("  <testsuite name=\"%s\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" time=\"%.3f\">\n",
                             xmlEscape(name).c_str(), suite.tests.size(), sf, se, suite.seconds);
        for (const HeadlessTestOutcome& t : suite.tests) {
            body += plat::format("    <testcase classname=\"%s\" name=\"%s\" time=\"%.3f\"",
                                 xmlEscape(fileName + "." + name).c_str(), xmlEscape(t.name).c_str(), t.seconds);
            if (t.type.empty()) {
                body += "/>\n";
                continue;
            }
            const char* tag = t.type == "Failure" ? "failure" : "error";
            const std::string where =
                t.file + ":" + (t.line < 0 ? std::string("<unknown>") : std::to_string(t.line)) + ": " + t.message;
            body += plat::format(">\n      <%s message=\"%s\" type=\"%s\">%s</%s>\n    </testcase>\n", tag,
                                 xmlEscape(t.message).c_str(), t.type.c_str(), xmlEscape(where).c_str(), tag);
        }
        body += "  </testsuite>\n";
    }
    return plat::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<testsuites name=\"%s\" tests=\"%d\" failures=\"%d\" errors=\"%d\" time=\"%.3f\">\n",
                        xmlEscape(fileName).c_str(), tests, failures, errors, seconds) +
           body + "</testsuites>\n";
}

// Returns kRunFileError for an unreadable file, a profile that does not fit the bus interface, no
// matching suite or a report that cannot be written; otherwise kRunFailed if any test failed or
// erred, else kRunPassed.
int RunTestsHeadless(const HeadlessOptions& options, CObjectDirectory* od, plat::IPrompts& prompts,
                     const HeadlessOutput& out, plat::Clock* clock) {
    // The reader's stop is told here, not as a prompt: a prompt would take
    // an answer the script queued for the tests.
    plat::HeadlessPrompts quiet;
    CTestDefinition definition;
    if (!definition.Read(options.path, quiet)) {
        out("runtests: " + options.path + ": " + definition.errorText());
        return kRunFileError;
    }
    // The bus interface is read through the class, not through od, so the check also runs when od
    // is null.
    const uint8_t bus = CObjectDirectory::GetBusInterface();
    if (!ProfileFitsBusInterface(definition.profile(), bus)) {
        out(std::string("runtests: ") + ProfileMismatchText(definition.profile()));
        return kRunFileError;
    }
    // An empty suite option runs every suite; otherwise names are compared after trimming both,
    // and every suite with that name runs.
    std::vector<int> chosen;
    for (size_t s = 0; s < definition.suites().size(); ++s)
        if (options.suite.empty() || trimmed(definition.suites()[s].name) == trimmed(options.suite))
            chosen.push_back(static_cast<int>(s));
    if (chosen.empty()) {
        out("runtests: " + options.path + ": " +
            (options.suite.empty() ? std::string("no suite") : "no suite " + trimmed(options.suite)));
        return kRunFileError;
    }

    CTestExecutor executor;
    executor.setDefinition(&definition);
    executor.setDirectory(od);
    executor.setPrompts(&prompts);
    executor.setClock(clock);
    // The clock is taken from the caller, then from od, then from the global directory, and
    // otherwise the system clock.
    plat::Clock& c = clock ? *clock : (od ? od->GetClock() : (g_pOD ? g_pOD->GetClock() : plat::systemClock()));

    std::vector<HeadlessSuiteOutcome> outcomes;
    int runs = 0;
    int failures = 0;
    int errors = 0;
    const uint32_t start = c.tickMs();
    for (const int s : chosen) {
        const CTestSuiteDef& def = definition.suites()[static_cast<size_t>(s)];
        out("runtests: suite " + trimmed(def.name));
        executor.setSuiteIndex(s);
        // One executor serves every chosen suite, so it is pointed at this suite and reset before
        // buildSuite.
        executor.resetPositions();
        std::unique_ptr<TestSuite> suite = executor.buildSuite(def);
        // A fresh result per suite, so its outcomes and counters hold only this suite's tests.
        OutcomeResult result(c, def, out, executor);
        const uint32_t suiteStart = c.tickMs();
        suite->run(result);
        HeadlessSuiteOutcome outcome;
        outcome.name = def.name;
        outcome.tests = std::move(result.outcomes);
        outcome.seconds = static_cast<double>(c.tickMs() - suiteStart) / 1000.0;
        outcomes.push_back(std::move(outcome));
        // The summary counts come from TestResult's counters, not from the outcome list.
        runs += result.runTests();
        failures += result.testFailures();
        errors += result.testErrors();
    }
    out(plat::format("runtests: Runs %d, Errors %d, Failures %d; ", runs, errors, failures) +
        ExecutionTimeText(start, c.tickMs()));
    if (!options.junitPath.empty()) {
        // Binary mode keeps the report's line ends as \n, and trunc replaces any older report.
        std::ofstream file(options.junitPath, std::ios::binary | std::ios::trunc);
        file << JUnitReport(definition.fileName(), outcomes);
        file.close();
        // Checked after close, so a file that failed to open and a failed write both count; the
        // run then returns kRunFileError instead of its verdict.
        if (!file) {
            out("runtests: the report " + options.junitPath + " cannot be written");
            return kRunFileError;
        }
        out("runtests: report " + options.junitPath);
    }
    return failures || errors ? kRunFailed : kRunPassed;
}

} // namespace testsuite
