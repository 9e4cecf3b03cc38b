// The control as a one-shot command drives it: methods by name, the
// events it fires, and bounded waits that deliver the control's events
// meanwhile. Every wait ends early when the session is interrupted.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <QObject>
#include <QVariant>

namespace automation {
class EventSink;
}

namespace cli {

// A method the control does not have or refuses to take the arguments
// of: a control library that does not fit this program.
class ControlCallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ControlSession {
public:
    explicit ControlSession(QObject* control);
    ~ControlSession();

    // Calls a method; its result (invalid for a method without one).
    // Throws ControlCallError when the call cannot be made.
    QVariant call(const char* method, const QVariantList& args = {});
    long long integer(const char* method, const QVariantList& args = {}) { return call(method, args).toLongLong(); }
    std::string text(const char* method, const QVariantList& args = {});
    bool has(const char* method) const;

    struct Fired {
        QString name;
        QVariantList args;
    };
    // Events fired so far; a wait looks at those from a position on.
    size_t eventCount() const { return m_fired.size(); }
    // Delivers events until one from position `from` on fits, at most
    // timeoutMs; nothing when none came (or the session was interrupted).
    std::optional<Fired> waitEvent(size_t from, const std::function<bool(const Fired&)>& fits, int timeoutMs);
    // Polls GetState until it is `wanted` or 3, at most timeoutMs; the
    // last state seen (-1 without a directory).
    int waitState(int wanted, int timeoutMs);
    // Delivers events for ms milliseconds (0: what is queued); false when
    // interrupted.
    bool pump(int ms);

    void interrupt() { m_interrupted = true; }
    // Waits work again after an interrupt that ended only the call in flight.
    void resume() { m_interrupted = false; }
    bool interrupted() const { return m_interrupted; }

private:
    QObject* m_control;
    std::unique_ptr<automation::EventSink> m_sink;
    std::vector<Fired> m_fired;
    bool m_interrupted = false;
};

} // namespace cli
