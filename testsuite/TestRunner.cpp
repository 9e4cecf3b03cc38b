/*
 * Runs tests built from a test definition and collects their outcome. TestResult counts started
 * tests and keeps errors and failures under one recursive lock, with ListenerResult forwarding
 * each event to a listener; TestCase, TestSuite and ActiveTest run a test directly, children in
 * order, or on a worker thread. CTestExecutor turns a definition's suites into TestCallers that
 * all call executeNextTest, which picks its test from a shared position counter, so positions are
 * reset with resetPositions and the tests run in order. Statements read and write object directory
 * entries through transfer requests that the directory's worker serves; a check that does not hold
 * raises a failure, while a missing directory, object or subindex raises an error.
 */
#include "testsuite/TestRunner.h"

#include <algorithm>
#include <condition_variable>
#include <stdexcept>

#include "objectdirectory/ODEntry.h"
#include "objectdirectory/ObjectDirectory.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "platform/Text.h"
#include "trace/Trace.h"

namespace testsuite {

// ----- result collector -----

void TestResult::startTest(Test&) {
    // The lock is recursive so that ListenerResult can hold it while calling these base methods,
    // which lock it again.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Counts tests started, not finished.
    ++m_runTests;
}

void TestResult::addError(Test& test, const CppUnitException& e) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // The test's name is taken at the time of the report.
    m_errors.push_back(TestFailure{test.toString(), e});
}

void TestResult::addFailure(Test& test, const CppUnitException& e) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_failures.push_back(TestFailure{test.toString(), e});
}

void TestResult::endTest(Test&) {}

int TestResult::runTests() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_runTests;
}

int TestResult::testErrors() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return static_cast<int>(m_errors.size());
}

int TestResult::testFailures() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return static_cast<int>(m_failures.size());
}

bool TestResult::wasSuccessful() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_errors.empty() && m_failures.empty();
}

std::vector<TestFailure> TestResult::errors() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_errors;
}

std::vector<TestFailure> TestResult::failures() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_failures;
}

// Only raises a flag; TestSuite::run checks it between tests, so a running test finishes first.
void TestResult::stop() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_stop = true;
}

bool TestResult::shouldStop() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_stop;
}

void ListenerResult::addError(Test& test, const CppUnitException& e) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    TestResult::addError(test, e);
    // The listener is called with the lock held, so events reach it one at a time and in the order
    // they were recorded.
    m_listener.onError(TestFailure{test.toString(), e});
}

void ListenerResult::addFailure(Test& test, const CppUnitException& e) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    TestResult::addFailure(test, e);
    m_listener.onFailure(TestFailure{test.toString(), e});
}

// Only the end of a test reaches the listener, not its start.
void ListenerResult::endTest(Test& test) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    TestResult::endTest(test);
    m_listener.onTestEnded(test.toString());
}

// ----- tests -----

void TestCase::run(TestResult& result) {
    result.startTest(*this);
    setUp();
    // A CppUnitException is a failure, a check that did not hold; every other exception is an
    // error. tearDown and endTest run after any of these.
    try {
        runTest();
    } catch (const CppUnitException& e) {
        result.addFailure(*this, e);
    } catch (const std::exception& e) {
        result.addError(*this, CppUnitException(e.what()));
    } catch (...) {
        result.addError(*this, CppUnitException("unknown exception"));
    }
    tearDown();
    result.endTest(*this);
}

std::string TestCase::toString() const { return className() + "." + m_name; }

// Throws rather than returns, so the first failing check ends the test; TestCase::run turns the
// exception into a failure.
void TestCase::assertImplementation(bool condition, const std::string& text, long line, const std::string& file) {
    if (!condition)
        throw CppUnitException(text, line, file);
}

// Example: 3 and 4 give "expected: 3 but was: 4".
std::string TestCase::notEqualsMessage(long expected, long actual) {
    return "expected: " + std::to_string(expected) + " but was: " + std::to_string(actual);
}

std::string TestCase::notEqualsMessage(double expected, double actual) {
    return "expected: " + plat::format("%g", expected) + " but was: " + plat::format("%g", actual);
}

void TestSuite::run(TestResult& result) {
    for (const std::unique_ptr<Test>& test : m_tests) {
        // Checked before each child, so a stop ends the suite after the test that is running.
        if (result.shouldStop())
            break;
        test->run(result);
    }
}

// Nested suites count their leaves through each child's own count.
int TestSuite::countTestCases() const {
    int count = 0;
    for (const std::unique_ptr<Test>& test : m_tests)
        count += test->countTestCases();
    return count;
}

ActiveTest::~ActiveTest() { stopAndJoin(); }

void ActiveTest::run(TestResult& result) {
    // Any earlier thread is joined first, since assigning a new thread to a joinable std::thread
    // would terminate the program.
    join();
    m_result = &result;
    m_finished.store(false);
    // result is captured by reference and must outlive the thread; the destructor's stopAndJoin
    // waits for it.
    m_thread = std::thread([this, &result] {
        m_test.run(result);
        m_finished.store(true);
    });
}

void ActiveTest::stop() {
    // Without a started thread there is nothing to stop; the flag only takes effect between tests.
    if (m_result && m_thread.joinable())
        m_result->stop();
}

void ActiveTest::stopAndJoin() {
    stop();
    join();
}

void ActiveTest::join() {
    if (m_thread.joinable())
        m_thread.join();
}

// ----- statement executor -----

namespace {

// Messages show the statement's line with tabs as spaces.
std::string tabsToSpaces(std::string text) {
    std::replace(text.begin(), text.end(), '\t', ' ');
    return text;
}

// Any of these means no worker will serve a request, so transfer waits end early.
bool directoryGone(CObjectDirectory& od) {
    return !od.HasWorkerThread() || od.GetState() == STATE_FATAL_ERROR || od.GetState() == STATE_STOPPED;
}

} // namespace

void CTestExecutor::resetPositions() {
    m_testPosition.store(0);
    m_statementPosition.store(0);
}

// Every caller calls the same method; which test runs is decided by the order of calls, not by the
// caller.
std::unique_ptr<TestSuite> CTestExecutor::buildSuite(const CTestSuiteDef& suite) {
    auto runnable = std::make_unique<TestSuite>(suite.name);
    for (const CTestDef& test : suite.tests)
        runnable->addTest(
            std::make_unique<TestCaller<CTestExecutor>>(test.name, &CTestExecutor::executeNextTest, *this));
    return runnable;
}

// An executor without its own directory uses the global one, which may be null.
CObjectDirectory* CTestExecutor::directory() const { return m_od ? m_od : g_pOD; }

// An injected clock comes first, then the directory's, then the system clock.
plat::Clock& CTestExecutor::clock() const {
    if (m_clock)
        return *m_clock;
    if (CObjectDirectory* od = directory())
        return od->GetClock();
    return plat::systemClock();
}

void CTestExecutor::executeNextTest() {
    // The position advances before any check, so a test that throws still moves the next call on.
    // Example: after resetPositions the first call runs test 0 of suite m_suiteIndex, the second
    // test 1.
    const int t = m_testPosition.fetch_add(1);
    if (!m_definition)
        throw std::runtime_error("no test definition");
    const int s = m_suiteIndex.load();
    const std::vector<CTestSuiteDef>& suites = m_definition->suites();
    if (s < 0 || s >= static_cast<int>(suites.size()))
        throw std::runtime_error(plat::format("no suite %d in the test definition", s));
    const CTestSuiteDef& suite = suites[static_cast<size_t>(s)];
    if (t >= static_cast<int>(suite.tests.size()))
        throw std::runtime_error(plat::format("no test %d in suite%s", t, suite.name.c_str()));
    const CTestDef& test = suite.tests[static_cast<size_t>(t)];
    m_statementPosition.store(0);
    for (const CTestStatement& st : test.statements) {
        // Cleared per statement so that the last value only reflects a read made by this
        // statement.
        m_hasLastValue.store(false);
        Trace("\r\n*** TEST Zeile %d: %s", st.line, st.source.c_str());
        execute(st);
        // Counts completed statements; a throwing statement leaves it at its own index.
        m_statementPosition.fetch_add(1);
    }
}

// Signed 1- and 2-byte values are sign-extended to 32 bits: a signed byte 0xFF becomes 0xFFFFFFFF,
// a signed word 0x8000 becomes 0xFFFF8000; unsigned and 4-byte values stay as read.
uint32_t CTestExecutor::widen(const CODEntry& entry, uint8_t subindex) {
    uint32_t value = entry.GetValue(subindex);
    const uint32_t size = entry.GetSize(subindex);
    if (entry.IsSigned(subindex)) {
        if (size == 1)
            value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(value & 0xFF)));
        else if (size == 2)
            value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value & 0xFFFF)));
    }
    return value;
}

// Throws std::runtime_error, which TestCase::run records as an error rather than a failure.
CODEntry* CTestExecutor::entryOf(const CTestStatement& st, const std::string& condition) const {
    CObjectDirectory* od = directory();
    if (!od)
        throw std::runtime_error("no object directory: " + condition);
    CODEntry* entry = od->FindEntry(st.index);
    if (!entry)
        throw std::runtime_error(plat::format("object 0x%04x is not in the object directory: ", st.index) + condition);
    // A subindex above 0xFF would be cut by the uint8_t cast, so it is refused first; a size of 0
    // is treated as a missing subindex.
    if (st.subindex > 0xFF || entry->GetSize(static_cast<uint8_t>(st.subindex)) == 0)
        throw std::runtime_error(plat::format("object 0x%04x has no subindex %d: ", st.index, st.subindex) + condition);
    return entry;
}

// Waits until the entry's transfer state leaves request, the directory goes away or limitMs pass,
// in 1 ms waits on the directory's clock even when an executor clock is set. True only if the
// state moved on, so a directory that stops mid-transfer yields false.
bool CTestExecutor::waitTransfer(CODEntry& entry, uint8_t request, uint32_t limitMs) {
    CObjectDirectory& od = *directory();
    plat::Clock& c = od.GetClock();
    const uint32_t start = c.tickMs();
    auto over = [&] { return entry.GetTransferState() != request || directoryGone(od); };
    std::mutex pauseLock;
    std::condition_variable pause;
    std::unique_lock<std::mutex> lock(pauseLock);
    // Unsigned differences keep the elapsed time right across a wrap of the tick counter.
    while (!over() && c.tickMs() - start < limitMs)
        c.waitFor(1, lock, pause, over);
    return entry.GetTransferState() != request;
}

uint32_t CTestExecutor::readValue(CODEntry& entry, uint8_t subindex, const std::string& condition, long line) {
    CObjectDirectory& od = *directory();
    // Without a running worker no round trip is made and the entry's current value is used as it
    // stands.
    if (od.HasWorkerThread() && od.GetState() == STATE_RUNNING) {
        // Cleared so that the check after the read sees only this transfer's error.
        entry.SetError(0);
        plat::Clock& c = od.GetClock();
        const uint32_t start = c.tickMs();
        // A pending write goes out first; then the read.
        while (!entry.RequestUpdate(subindex)) {
            // The whole retry loop is bounded by kTransferLimitMs from start, not per attempt.
            if (!waitTransfer(entry, TRANSFER_WRITE_REQUESTED, kTransferLimitMs) ||
                c.tickMs() - start >= kTransferLimitMs)
                throw CppUnitException("no answer from the device: " + condition, line, m_definition->fileName());
        }
        if (!waitTransfer(entry, TRANSFER_READ_REQUESTED, kTransferLimitMs)) {
            // The unanswered read request is withdrawn before the failure is raised.
            entry.WithdrawRequest(TRANSFER_READ_REQUESTED);
            throw CppUnitException("no answer from the device: " + condition, line, m_definition->fileName());
        }
        // A non-zero entry error after the read is a failure with the statement's line and file.
        if (entry.GetError())
            throw CppUnitException("the device refused the read: " + condition, line, m_definition->fileName());
    }
    const uint32_t value = widen(entry, subindex);
    m_lastValue.store(value);
    m_hasLastValue.store(true);
    return value;
}

void CTestExecutor::writeValue(CODEntry& entry, uint8_t subindex, uint32_t value, const std::string& condition,
                               long line) {
    // The value goes out as four bytes, least significant first: 0x12345678 becomes 78 56 34 12.
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    CObjectDirectory& od = *directory();
    entry.SetError(0);
    // The request is placed even when no worker runs; only the wait is skipped then.
    entry.RequestWrite(subindex, bytes);
    if (!od.HasWorkerThread() || od.GetState() != STATE_RUNNING)
        return;
    // The write is done when the worker has served it, so that a check
    // that follows sees the device's answer to it.
    if (!waitTransfer(entry, TRANSFER_WRITE_REQUESTED, kTransferLimitMs))
        throw CppUnitException("no answer from the device: " + condition, line, m_definition->fileName());
    if (entry.GetError())
        throw CppUnitException("the device refused the write: " + condition, line, m_definition->fileName());
}

void CTestExecutor::awaitCondition(const CTestStatement& st, const std::string& condition) {
    // Reads, tests (value & mask) == value, and sleeps kAwaitStepMs between attempts until a match
    // or until st.time has passed. Example: mask 0x6F and value 0x27 are met by a read of 0x0637.
    CODEntry* entry = entryOf(st, condition);
    const uint8_t sub = static_cast<uint8_t>(st.subindex);
    plat::Clock& c = clock();
    const uint32_t start = c.tickMs();
    // end serves only the trace below; the loop measures elapsed time from start.
    const uint32_t end = start + st.time;
    uint32_t now = start;
    uint32_t value = 0;
    bool met = false;
    for (;;) {
        // A fresh value first, then the verdict on it: a match found at
        // the deadline counts, and a time-out of 0 still looks once.
        value = readValue(*entry, sub, condition, st.line);
        now = c.tickMs();
        met = (value & st.mask) == st.value;
        if (met || now - start >= st.time)
            break;
        c.sleepMs(kAwaitStepMs);
    }
    Trace("\r\nACTION_WAITFOR: now=%d, start=%d, end=%d", static_cast<int>(now), static_cast<int>(start),
          static_cast<int>(end));
    Trace("\r\nACTION_WAITFOR: nach Warteschleife: 0x%04x/%d = 0x%08x (%d)", st.index, st.subindex, value,
          static_cast<int>(value));
    // A time-out is a failure reported with the statement's line.
    TestCase::assertImplementation(met, condition, st.line, m_definition->fileName());
}

void CTestExecutor::execute(const CTestStatement& st) {
    const std::string condition = tabsToSpaces(st.source);
    const std::string& file = m_definition->fileName();
    switch (st.kind) {
    case ACTION_TITLE:
        break;
    case ACTION_INFO: {
        // An injected prompts object, when set, takes the message, otherwise the platform's.
        plat::IPrompts& p = m_prompts ? *m_prompts : plat::prompts();
        p.messageBox(st.text, "Tests", plat::MB_OK);
        break;
    }
    case ACTION_QUERY: {
        plat::IPrompts& p = m_prompts ? *m_prompts : plat::prompts();
        const int answer = p.messageBox(st.text, "Tests", plat::MB_YESNO | plat::MB_ICONQUESTION);
        // Answering No fails the test.
        TestCase::assertImplementation(answer == plat::IDYES, condition, st.line, file);
        break;
    }
    case ACTION_WAIT:
        // Uses clock(), so an injected clock controls the pause.
        clock().sleepMs(st.time);
        break;
    case ACTION_SET: {
        CODEntry* entry = entryOf(st, condition);
        const uint8_t sub = static_cast<uint8_t>(st.subindex);
        // The current value is read first, so OP_ADD, OP_OR and OP_AND work on the device's value.
        // Example: a read of 0x0F with | 0x80 writes 0x8F.
        uint32_t value = readValue(*entry, sub, condition, st.line);
        switch (st.op) {
        case OP_ADD:
            value += st.value;
            break;
        case OP_OR:
            value |= st.value;
            break;
        case OP_AND:
            value &= st.value;
            break;
        case OP_ASSIGN:
            value = st.value;
            break;
        default: // OP_IN writes the value back unchanged
            break;
        }
        writeValue(*entry, sub, value, condition, st.line);
        break;
    }
    case ACTION_ASSERT: {
        CODEntry* entry = entryOf(st, condition);
        const uint32_t value = readValue(*entry, static_cast<uint8_t>(st.subindex), condition, st.line);
        Trace("\r\nACTION_ASSERT: 0x%04x/%d = 0x%08x (%d)", st.index, st.subindex, value, static_cast<int>(value));
        if (st.op == OP_AND) {
            TestCase::assertImplementation((value & st.mask) == st.value, condition, st.line, file);
        } else {
            // in compares signed: a read of 0xFFFFFFFF is -1 and passes the bounds -5 and 5.
            const int32_t v = static_cast<int32_t>(value);
            TestCase::assertImplementation(st.min <= v && v <= st.max, condition, st.line, file);
        }
        break;
    }
    case ACTION_WAITFOR:
        awaitCondition(st, condition);
        break;
    default:
        // A kind the reader never produces is an error, not a failure.
        throw std::runtime_error("unknown statement: " + condition);
    }
}

std::string ExecutionTimeText(uint32_t startMs, uint32_t endMs) {
    // Unsigned subtraction survives a wrap of the millisecond counter. Example: 1500 and 4750 give
    // "Execution time: 3.250 seconds".
    return plat::format("Execution time: %3.3lf seconds", static_cast<double>(endMs - startMs) / 1000.0);
}

bool ProfileFitsBusInterface(int profile, uint8_t busInterface) {
    switch (profile) {
    case TST_PROFILE_CANOPEN:
        return busInterface == 7 || busInterface == 8;
    case TST_PROFILE_PROFIDRIVE:
        return (busInterface >= 2 && busInterface <= 5) || busInterface == 9 || busInterface == 10;
    // An unknown profile fits any bus interface.
    default:
        return true;
    }
}

const char* ProfileMismatchText(int profile) {
    // Every profile other than CANopen gets the PROFIdrive text.
    return profile == TST_PROFILE_CANOPEN ? "Testprofil (CANopen) und Bus Interface passen nicht zusammen"
                                          : "Testprofil (PROFIdrive) und Bus Interface passen nicht zusammen";
}

} // namespace testsuite
