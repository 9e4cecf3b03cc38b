#include "cli/Runner.h"
#include "cli/EventPump.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "cli/Format.h"
#include "ui/MetaCall.h"

namespace cli {
namespace {

// GetState polls this often while waiting for a state.
constexpr int kStatePollMs = 20;
// How long runtests waits for the directory to reach state 16.
constexpr int kRunTestsStateMs = 30000;

QVariant toVariant(const Arg& arg) {
    switch (arg.kind) {
    case Arg::Integer:
        return QVariant::fromValue<qlonglong>(arg.integer);
    case Arg::Real:
        return QVariant::fromValue<double>(arg.real);
    case Arg::Text:
        return QVariant(QString::fromStdString(arg.text));
    case Arg::Word:
        return QVariant(arg.text == "true");
    case Arg::PrevResult:
        break;
    }
    return QVariant();
}

std::string commandText(const Command& c) {
    std::string text = c.name;
    if (c.matchArgs) {
        text += "(";
        for (size_t i = 0; i < c.args.size(); ++i) {
            if (i)
                text += ", ";
            const Arg& a = c.args[i];
            switch (a.kind) {
            case Arg::Integer:
                text += formatInteger(a.integer);
                break;
            case Arg::Real:
                text += formatDouble(a.real);
                break;
            case Arg::Text:
                text += quoteText(a.text);
                break;
            default:
                text += a.text;
                break;
            }
        }
        text += ")";
    }
    return text;
}

} // namespace

std::string formatVariant(const QVariant& value) {
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        return formatBool(value.toBool());
    case QMetaType::Float:
        return formatFloat(value.toFloat());
    case QMetaType::Double:
        return formatDouble(value.toDouble());
    case QMetaType::QString:
        return quoteText(value.toString().toStdString());
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
        return std::to_string(value.toULongLong());
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
        return formatInteger(value.toLongLong());
    default:
        return quoteText(value.toString().toStdString());
    }
}

Runner::Runner(QObject* control, Output out, Output err)
    : m_control(control), m_out(std::move(out)), m_err(std::move(err)),
      m_prompts(std::make_unique<plat::HeadlessPrompts>([this](const std::string& line) { print(line); })),
      m_sink(std::make_unique<automation::EventSink>(
          control, [this](const QString& name, const QVariantList& args) { onEvent(name, args); })) {}

Runner::~Runner() = default;

void Runner::print(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_outMutex);
    if (m_out)
        m_out(line);
}

void Runner::fail(int line, const std::string& message) {
    std::lock_guard<std::mutex> lock(m_outMutex);
    if (m_err)
        m_err(line > 0 ? "line " + std::to_string(line) + ": " + message : message);
}

// What a failed wait tells the user: the directory's state and status text.
std::string Runner::runState() {
    automation::CallResult state = automation::invokeMethod(m_control, "GetState", {});
    if (!state.ok)
        return {};
    std::string text = "state " + formatInteger(state.value.toLongLong());
    if (state.value.toLongLong() >= 0) {
        automation::CallResult status = automation::invokeMethod(m_control, "GetStatusText", {});
        if (status.ok)
            text += ", status " + formatVariant(status.value);
    }
    return text;
}

void Runner::onEvent(const QString& name, const QVariantList& args) {
    std::string text = "event " + name.toStdString() + "(";
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (i)
            text += ", ";
        text += formatVariant(args[i]);
    }
    text += ")";
    m_fired.push_back({name, args});
    print(text);
}

bool Runner::pump(int ms) { return pumpEvents(ms, m_interrupted); }

int Runner::run(std::istream& script) {
    std::string line;
    int number = 0;
    while (std::getline(script, line)) {
        ++number;
        LineResult parsed = parseLine(line, number);
        if (parsed.error) {
            fail(number, parsed.error->message);
            return kExitScriptError;
        }
        if (!parsed.command)
            continue;
        if (!pump(0))
            return kExitFailed;
        const int status = execute(*parsed.command);
        if (status != kExitOk)
            return status;
        if (m_interrupted)
            return kExitFailed;
    }
    if (script.bad()) {
        fail(0, "the script cannot be read");
        return kExitScriptError;
    }
    pump(0);
    // A run that ends in the fatal state did not do what it was meant to.
    automation::CallResult state = automation::invokeMethod(m_control, "GetState", {});
    if (state.ok && state.value.toInt() == 3) {
        fail(0, "the run ended in state 3");
        return kExitFailed;
    }
    return kExitOk;
}

int Runner::execute(const Command& command) {
    switch (command.kind) {
    case Command::Call:
        return call(command);
    case Command::Get:
        return getProperty(command);
    case Command::Set:
        return setProperty(command);
    case Command::Wait:
        return wait(command);
    case Command::WaitState:
        return waitState(command);
    case Command::Sleep:
        return sleep(command);
    case Command::Answer:
        return answer(command);
    case Command::RunTests:
        return runTests(command);
    }
    return kExitScriptError;
}

bool Runner::bindArgs(const Command& command, QVariantList& out) {
    for (const Arg& arg : command.args) {
        if (arg.kind == Arg::PrevResult) {
            if (!m_hasPrevious) {
                fail(command.line, "$_ has no value: the previous call gave no result");
                return false;
            }
            out.append(m_previous);
        } else {
            out.append(toVariant(arg));
        }
    }
    return true;
}

namespace {

// The LSS methods that address a device by its identity, with the number
// of arguments that follow it.
const std::map<std::string, int> kLssByIdentity = {
    {"LssConfigureNodeId", 1}, {"LssConfigureBitRate", 1}, {"LssStore", 0}, {"LssInquireNodeId", 0}};

} // namespace

// "LssConfigureNodeId 0 12": the identity of the device the last Fastscan
// found at index 0 in place of its four numbers.
bool Runner::expandLssDevice(const Command& command, QVariantList& args) {
    const auto method = kLssByIdentity.find(command.name);
    if (method == kLssByIdentity.end() || args.size() != 1 + method->second)
        return true;
    bool ok = false;
    const int index = args.front().toInt(&ok);
    if (!ok || index < 0) {
        fail(command.line, command.name + ": the device is the index of a device LssFastscan found, or its identity");
        return false;
    }
    QVariantList expanded;
    for (int field = 0; field < 4; ++field) {
        automation::CallResult part = automation::invokeMethod(m_control, "LssGetIdentity", {index, field});
        if (!part.ok) {
            fail(command.line, part.error.toStdString());
            return false;
        }
        expanded.append(part.value);
    }
    for (qsizetype i = 1; i < args.size(); ++i)
        expanded.append(args[i]);
    args = expanded;
    return true;
}

int Runner::call(const Command& command) {
    QVariantList args;
    if (!bindArgs(command, args))
        return kExitScriptError;
    if (!expandLssDevice(command, args))
        return kExitScriptError;
    automation::CallResult result = automation::invokeMethod(m_control, QByteArray::fromStdString(command.name), args);
    if (!result.ok) {
        fail(command.line, result.error.toStdString());
        return kExitScriptError;
    }
    m_hasPrevious = result.hasValue;
    m_previous = result.value;
    print(command.name + " -> " + (result.hasValue ? formatVariant(result.value) : std::string("ok")));
    return kExitOk;
}

int Runner::getProperty(const Command& command) {
    automation::CallResult result = automation::readProperty(m_control, QByteArray::fromStdString(command.name));
    if (!result.ok) {
        fail(command.line, result.error.toStdString());
        return kExitScriptError;
    }
    m_hasPrevious = true;
    m_previous = result.value;
    print(command.name + " -> " + formatVariant(result.value));
    return kExitOk;
}

int Runner::setProperty(const Command& command) {
    QVariantList args;
    if (!bindArgs(command, args))
        return kExitScriptError;
    automation::CallResult result =
        automation::writeProperty(m_control, QByteArray::fromStdString(command.name), args.front());
    if (!result.ok) {
        fail(command.line, result.error.toStdString());
        return kExitScriptError;
    }
    m_hasPrevious = false;
    print(command.name + " -> ok");
    return kExitOk;
}

bool Runner::matches(const Fired& fired, const Command& wait) const {
    if (fired.name.toStdString() != wait.name)
        return false;
    if (!wait.matchArgs)
        return true;
    if (static_cast<size_t>(fired.args.size()) != wait.args.size())
        return false;
    for (size_t i = 0; i < wait.args.size(); ++i) {
        const QVariant& actual = fired.args[static_cast<qsizetype>(i)];
        QVariant expected;
        QString error;
        if (!automation::coerce(toVariant(wait.args[i]), actual.metaType(), expected, error))
            return false;
        if (expected != actual)
            return false;
    }
    return true;
}

int Runner::wait(const Command& command) {
    if (!m_sink->signalNames().contains(QString::fromStdString(command.name))) {
        fail(command.line, "unknown event \"" + command.name + "\"");
        return kExitScriptError;
    }
    const QString name = QString::fromStdString(command.name);
    QDeadlineTimer deadline(static_cast<qint64>(command.seconds * 1000.0));
    for (;;) {
        size_t& cursor = m_waitCursor[name];
        for (size_t i = cursor; i < m_fired.size(); ++i) {
            if (matches(m_fired[i], command)) {
                cursor = i + 1;
                print("wait " + commandText(command) + " -> ok");
                return kExitOk;
            }
        }
        if (deadline.hasExpired() || m_interrupted)
            break;
        pump(static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 1, 50)));
    }
    if (m_interrupted)
        return kExitFailed;
    print("wait " + commandText(command) + " -> timeout");
    const std::string where = runState();
    fail(command.line, command.name + " did not fire in time" + (where.empty() ? "" : " (" + where + ")"));
    return kExitFailed;
}

int Runner::waitState(const Command& command) {
    QDeadlineTimer deadline(static_cast<qint64>(command.seconds * 1000.0));
    const std::string label = "waitstate " + formatInteger(command.number);
    for (;;) {
        automation::CallResult state = automation::invokeMethod(m_control, "GetState", {});
        if (!state.ok) {
            fail(command.line, state.error.toStdString());
            return kExitScriptError;
        }
        const qlonglong value = state.value.toLongLong();
        if (value == command.number) {
            print(label + " -> ok");
            return kExitOk;
        }
        if (value == 3) {
            print(label + " -> state 3");
            fail(command.line, "the run ended in state 3 (" + runState() + ")");
            return kExitFailed;
        }
        if (deadline.hasExpired() || m_interrupted) {
            if (m_interrupted)
                return kExitFailed;
            print(label + " -> timeout (state " + formatInteger(value) + ")");
            fail(command.line, "state " + formatInteger(command.number) + " not reached in time (" + runState() + ")");
            return kExitFailed;
        }
        pump(static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 1, kStatePollMs)));
    }
}

int Runner::sleep(const Command& command) {
    if (command.number > 0 && !pump(static_cast<int>(std::min<int64_t>(command.number, INT32_MAX))))
        return kExitFailed;
    return kExitOk;
}

int Runner::answer(const Command& command) {
    plat::HeadlessPrompts::Answer answer;
    if (command.name == "ok")
        answer.kind = plat::HeadlessPrompts::Answer::Ok;
    else if (command.name == "cancel")
        answer.kind = plat::HeadlessPrompts::Answer::Cancel;
    else if (command.name == "yes")
        answer.kind = plat::HeadlessPrompts::Answer::Yes;
    else if (command.name == "no")
        answer.kind = plat::HeadlessPrompts::Answer::No;
    else {
        answer.kind = plat::HeadlessPrompts::Answer::File;
        std::error_code ec;
        std::filesystem::path path(command.path);
        // A relative path is taken from the folder the script runs in.
        answer.path =
            path.is_absolute() ? path.string() : std::filesystem::absolute(path, ec).lexically_normal().string();
    }
    m_prompts->queue(answer);
    return kExitOk;
}

int Runner::runTests(const Command& command) {
    if (!m_testRunner) {
        fail(command.line, "runtests: this control cannot run test files");
        return kExitScriptError;
    }
    // The suites run against a complete directory.
    QDeadlineTimer deadline(kRunTestsStateMs);
    for (;;) {
        automation::CallResult state = automation::invokeMethod(m_control, "GetState", {});
        if (state.ok && state.value.toLongLong() == 16)
            break;
        if (!state.ok || state.value.toLongLong() == 3 || deadline.hasExpired() || m_interrupted) {
            fail(command.line, "runtests: the directory is not running (" + runState() + ")");
            return kExitFailed;
        }
        pump(static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 1, kStatePollMs)));
    }
    std::error_code ec;
    auto absolute = [&ec](const std::string& path) {
        std::filesystem::path p(path);
        return p.is_absolute() ? p.string() : std::filesystem::absolute(p, ec).lexically_normal().string();
    };
    const std::string file = absolute(command.path);
    const std::string junit = command.junit.empty() ? std::string() : absolute(command.junit);
    // The suites run on a thread of their own while this one delivers the
    // control's events, so that they print as they come.
    std::atomic<bool> done{false};
    int status = kExitOk;
    Output out = [this](const std::string& line) { print(line); };
    std::thread suites([&] {
        status = m_testRunner(file, command.suite, junit, out);
        done.store(true);
    });
    while (!done.load())
        if (!pump(kStatePollMs)) // interrupted: the suites still end first
            std::this_thread::sleep_for(std::chrono::milliseconds(kStatePollMs));
    suites.join();
    pump(0);
    if (status == 0)
        return kExitOk;
    if (status == 1) {
        fail(command.line, "runtests: a test failed");
        return kExitFailed;
    }
    fail(command.line, "runtests: the test file cannot be run");
    return kExitScriptError;
}

} // namespace cli
