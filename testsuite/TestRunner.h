// The test runner's small unit-test framework and the statement executor.
//
// A test has a run operation that reports to a result; a test case runs
// its body under three catch clauses; a test caller is a test case whose
// body is a member operation of another object; a suite runs its tests in
// order; the threaded test runs a test on a worker thread of its own. The
// result collector is shared by that worker and the page: every operation
// takes its lock, and the page's collector forwards errors, failures and
// test ends to a listener while holding it.
//
// The statement executor is the body of every test caller: it executes
// one test of a definition's suite against the object directory. INFO and
// QUERY reach the operator through the prompt interface; the worker never
// waits on a window of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsuite/TestDefinition.h"

class CObjectDirectory;
class CODEntry;
namespace plat {
class IPrompts;
class Clock;
} // namespace plat

namespace testsuite {

// The assertion exception: a message, a line number (-1 when missing) and
// a file name ("<unknown>" when missing).
class CppUnitException : public std::exception {
public:
    static constexpr long kUnknownLine = -1;
    static constexpr const char* kUnknownFile = "<unknown>";

    explicit CppUnitException(std::string message = "", long line = kUnknownLine, std::string file = kUnknownFile)
        : m_message(std::move(message)), m_line(line), m_file(std::move(file)) {}
    const char* what() const noexcept override { return m_message.c_str(); }
    long lineNumber() const { return m_line; }
    const std::string& fileName() const { return m_file; }

private:
    std::string m_message;
    long m_line;
    std::string m_file;
};

class TestResult;

class Test {
public:
    virtual ~Test() = default;
    virtual void run(TestResult& result) = 0;
    virtual int countTestCases() const = 0;
    virtual std::string toString() const = 0;
};

// One failed check or unexpected exception: the test's description and
// a copy of the exception.
struct TestFailure {
    std::string testName;
    CppUnitException exception;
};

class TestResult {
public:
    virtual ~TestResult() = default;
    virtual void startTest(Test& test);
    virtual void addError(Test& test, const CppUnitException& e);
    virtual void addFailure(Test& test, const CppUnitException& e);
    virtual void endTest(Test& test);

    int runTests() const;
    int testErrors() const;
    int testFailures() const;
    bool wasSuccessful() const;
    std::vector<TestFailure> errors() const;
    std::vector<TestFailure> failures() const;
    void stop();
    bool shouldStop() const;

protected:
    mutable std::recursive_mutex m_lock;

private:
    std::vector<TestFailure> m_errors;
    std::vector<TestFailure> m_failures;
    int m_runTests = 0;
    bool m_stop = false;
};

// What the page learns of a run (called on the worker thread, under the
// result's lock).
class ITestListener {
public:
    virtual ~ITestListener() = default;
    virtual void onError(const TestFailure& failure) = 0;
    virtual void onFailure(const TestFailure& failure) = 0;
    virtual void onTestEnded(const std::string& testName) = 0;
};

// A result collector that forwards errors, failures and test ends.
class ListenerResult final : public TestResult {
public:
    explicit ListenerResult(ITestListener& listener) : m_listener(listener) {}
    void addError(Test& test, const CppUnitException& e) override;
    void addFailure(Test& test, const CppUnitException& e) override;
    void endTest(Test& test) override;

private:
    ITestListener& m_listener;
};

class TestCase : public Test {
public:
    explicit TestCase(std::string name) : m_name(std::move(name)) {}
    // Start, set up, body under the catch clauses, tear down, end.
    void run(TestResult& result) override;
    int countTestCases() const override { return 1; }
    // The class name, a point and the test's name.
    std::string toString() const override;
    const std::string& name() const { return m_name; }

    // Throws CppUnitException(text, line, file) unless condition holds.
    static void assertImplementation(bool condition, const std::string& text, long line, const std::string& file);
    static std::string notEqualsMessage(long expected, long actual);
    static std::string notEqualsMessage(double expected, double actual);

protected:
    virtual void setUp() {}
    virtual void runTest() = 0;
    virtual void tearDown() {}
    // The class part of the description.
    virtual std::string className() const { return "TestCase"; }

private:
    std::string m_name;
};

// A test case whose body is a member operation of another object.
template <class Fixture> class TestCaller final : public TestCase {
public:
    using Method = void (Fixture::*)();
    TestCaller(std::string name, Method method, Fixture& fixture)
        : TestCase(std::move(name)), m_method(method), m_fixture(fixture) {}

protected:
    void runTest() override { (m_fixture.*m_method)(); }
    std::string className() const override { return "TestCaller"; }

private:
    Method m_method;
    Fixture& m_fixture;
};

class TestSuite final : public Test {
public:
    explicit TestSuite(std::string name) : m_name(std::move(name)) {}
    void addTest(std::unique_ptr<Test> test) { m_tests.push_back(std::move(test)); }
    void run(TestResult& result) override;
    int countTestCases() const override;
    // "suite " and the name.
    std::string toString() const override { return "suite " + m_name; }
    const std::string& name() const { return m_name; }
    const std::vector<std::unique_ptr<Test>>& tests() const { return m_tests; }

private:
    std::string m_name;
    std::vector<std::unique_ptr<Test>> m_tests;
};

// Runs a test on a worker thread of its own; run returns at once. The
// destructor stops the result and joins the thread, so nothing the worker
// uses can go before it has ended.
class ActiveTest final : public Test {
public:
    explicit ActiveTest(Test& test) : m_test(test) {}
    ~ActiveTest() override;
    void run(TestResult& result) override;
    int countTestCases() const override { return m_test.countTestCases(); }
    std::string toString() const override { return "active " + m_test.toString(); }
    // Stops the result: the suite ends after its current test.
    void stop();
    // Stops the result and joins.
    void stopAndJoin();
    // Waits until the run has ended (the event the worker signals).
    void join();
    bool finished() const { return m_finished.load(); }

private:
    Test& m_test;
    TestResult* m_result = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_finished{false};
};

// The statement executor. It holds the definition that is current, the
// suite index, and the test and statement positions of the run.
class CTestExecutor {
public:
    // The pause between two looks of AWAIT, in ms of the directory's clock.
    static constexpr uint32_t kAwaitStepMs = 1;
    // The longest wait for one transfer (a read or a write) of the device.
    static constexpr uint32_t kTransferLimitMs = 5000;

    CTestExecutor() = default;

    void setDefinition(const CTestDefinition* definition) { m_definition = definition; }
    const CTestDefinition* definition() const { return m_definition; }
    // The directory the statements run against (g_pOD when none is set).
    void setDirectory(CObjectDirectory* od) { m_od = od; }
    // The prompt handler of INFO and QUERY (plat::prompts() when none).
    void setPrompts(plat::IPrompts* prompts) { m_prompts = prompts; }
    // The clock of WAIT and AWAIT (the directory's when none).
    void setClock(plat::Clock* clock) { m_clock = clock; }

    void setSuiteIndex(int index) { m_suiteIndex.store(index); }
    int suiteIndex() const { return m_suiteIndex.load(); }
    // Test and statement positions back to 0 (before every run).
    void resetPositions();
    int testPosition() const { return m_testPosition.load(); }
    // The last value a statement of the current test read (for reports).
    bool hasLastValue() const { return m_hasLastValue.load(); }
    uint32_t lastValue() const { return m_lastValue.load(); }

    // The body of every test caller: executes the next test of the suite.
    void executeNextTest();

    // Builds the runnable suite of a definition suite: one caller per test.
    std::unique_ptr<TestSuite> buildSuite(const CTestSuiteDef& suite);

    // A value read as the statements see it: the element's bytes widened
    // to 32 bits, sign-extended for signed 8- and 16-bit elements.
    static uint32_t widen(const CODEntry& entry, uint8_t subindex);

private:
    void execute(const CTestStatement& st);
    CObjectDirectory* directory() const;
    plat::Clock& clock() const;
    CODEntry* entryOf(const CTestStatement& st, const std::string& condition) const;
    // Asks the device for a fresh value and waits for it (bounded), then
    // returns it. Without a worker the entry's value is taken as it is.
    uint32_t readValue(CODEntry& entry, uint8_t subindex, const std::string& condition, long line);
    void writeValue(CODEntry& entry, uint8_t subindex, uint32_t value, const std::string& condition, long line);
    // Waits until the entry's transfer state leaves `request`; false on time-out.
    bool waitTransfer(CODEntry& entry, uint8_t request, uint32_t limitMs);
    void awaitCondition(const CTestStatement& st, const std::string& condition);

    const CTestDefinition* m_definition = nullptr;
    CObjectDirectory* m_od = nullptr;
    plat::IPrompts* m_prompts = nullptr;
    plat::Clock* m_clock = nullptr;
    std::atomic<int> m_suiteIndex{0};
    std::atomic<int> m_testPosition{0};
    std::atomic<int> m_statementPosition{0};
    std::atomic<bool> m_hasLastValue{false};
    std::atomic<uint32_t> m_lastValue{0};
};

// Execution time text: "Execution time: %3.3lf seconds".
std::string ExecutionTimeText(uint32_t startMs, uint32_t endMs);

// Whether a file of this profile can run on the bus interface: CANopen on
// the CANopen buses 7 and 8, PROFIdrive on every bus with a PROFIdrive
// directory (the PROFIBUS masters 2 to 5 and the serial line 9). Offline
// directories (1 and 6) run nothing; a file of unknown profile fits any.
bool ProfileFitsBusInterface(int profile, uint8_t busInterface);
// The message for a file whose profile does not fit the bus interface.
const char* ProfileMismatchText(int profile);

} // namespace testsuite
