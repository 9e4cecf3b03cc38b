// Runs script commands against the control, known only as a QObject:
// methods by name, the two properties, waits for events and states, and
// answers for the control's prompts. Events print as they are delivered.
#pragma once
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <QObject>
#include <QVariant>

#include "cli/Script.h"
#include "platform/Prompts.h"

namespace automation {
class EventSink;
}

namespace cli {

// Exit statuses of a run.
enum ExitStatus : int {
    kExitOk = 0,          // the script ran through
    kExitFailed = 1,      // a wait failed, or the run ended in state 3
    kExitScriptError = 2, // unknown call, bad argument, unreadable script
};

// Text of a value as the script shows it.
std::string formatVariant(const QVariant& value);

class Runner {
public:
    using Output = std::function<void(const std::string& line)>;

    // out: one call per printed line (without the line feed), from any
    // thread (prompts may come from the directory's worker); err: script
    // errors and failures.
    Runner(QObject* control, Output out, Output err);
    ~Runner();

    // The prompt handler the control must use (hand it over with the
    // control library's prompt entry point).
    plat::HeadlessPrompts& prompts() { return *m_prompts; }

    // Runs a whole script; the exit status.
    int run(std::istream& script);
    // One command; kExitOk to go on.
    int execute(const Command& command);

    // What runs a test definition file against the control's directory
    // (the control library's entry point): file, suite ("" for all), JUnit
    // report path ("" for none), output lines; the headless run's status
    // (0 passed, 1 a test failed, 2 the file is unusable).
    using TestRunner = std::function<int(const std::string& file, const std::string& suite, const std::string& junit,
                                         const Output& out)>;
    void setTestRunner(TestRunner runner) { m_testRunner = std::move(runner); }

    // Ends the run at the next opportunity (from the GUI thread, e.g.
    // when the signal pipe becomes readable).
    void interrupt() { m_interrupted = true; }
    bool interrupted() const { return m_interrupted; }

private:
    struct Fired {
        QString name;
        QVariantList args;
    };

    void print(const std::string& line);
    void fail(int line, const std::string& message);
    std::string runState();
    void onEvent(const QString& name, const QVariantList& args);
    bool bindArgs(const Command& command, QVariantList& out);
    bool expandLssDevice(const Command& command, QVariantList& args);
    bool matches(const Fired& fired, const Command& wait) const;
    // Delivers posted events for at most ms milliseconds (0: only what is
    // queued now); false when interrupted.
    bool pump(int ms);

    int call(const Command& command);
    int getProperty(const Command& command);
    int setProperty(const Command& command);
    int wait(const Command& command);
    int waitState(const Command& command);
    int sleep(const Command& command);
    int answer(const Command& command);
    int runTests(const Command& command);

    QObject* m_control;
    Output m_out;
    Output m_err;
    std::mutex m_outMutex;
    std::unique_ptr<plat::HeadlessPrompts> m_prompts;
    std::unique_ptr<automation::EventSink> m_sink;
    QVariant m_previous;
    bool m_hasPrevious = false;
    std::vector<Fired> m_fired;
    std::map<QString, size_t> m_waitCursor; // per event: first index not yet waited for
    bool m_interrupted = false;
    TestRunner m_testRunner;
};

} // namespace cli
