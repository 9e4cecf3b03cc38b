/*
 * Drives the control QObject. Methods are called by name through automation::invokeMethod, and a
 * failed call throws ControlCallError. An EventSink appends every fired event to m_fired. Waits
 * scan that list from a given position, or poll GetState, and pump events in short slices between
 * checks, ending at the deadline or on interrupt.
 */
#include "cli/ControlSession.h"
#include "cli/EventPump.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>

#include "ui/MetaCall.h"

namespace cli {
namespace {

constexpr int kStatePollMs = 10;

} // namespace

// The sink is owned by the session, so the callback that captures this cannot outlive it.
ControlSession::ControlSession(QObject* control)
    : m_control(control),
      m_sink(std::make_unique<automation::EventSink>(control, [this](const QString& name, const QVariantList& args) {
          m_fired.push_back({name, args});
      })) {}

ControlSession::~ControlSession() = default;

QVariant ControlSession::call(const char* method, const QVariantList& args) {
    automation::CallResult r = automation::invokeMethod(m_control, QByteArray(method), args);
    if (!r.ok)
        throw ControlCallError(std::string(method) + ": " + r.error.toStdString());
    return r.value;
}

std::string ControlSession::text(const char* method, const QVariantList& args) {
    return call(method, args).toString().toStdString();
}

bool ControlSession::has(const char* method) const {
    return automation::findMethod(m_control, QByteArray(method)).isValid();
}

bool ControlSession::pump(int ms) { return pumpEvents(ms, m_interrupted); }

std::optional<ControlSession::Fired>
ControlSession::waitEvent(size_t from, const std::function<bool(const Fired&)>& fits, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Events already recorded from `from` on are checked first, so one fired before the wait
        // began still counts.
        for (size_t i = from; i < m_fired.size(); ++i)
            if (fits(m_fired[i]))
                return m_fired[i];
        // The next pass checks only events added since this one.
        from = std::max(from, m_fired.size());
        if (deadline.hasExpired() || m_interrupted)
            return std::nullopt;
        // Slices are clamped to 1 to 20 ms, so new events are checked at least every 20 ms. A
        // remaining time of 0 still pumps for 1 ms.
        pump(static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 1, 20)));
    }
}

int ControlSession::waitState(int wanted, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const int state = static_cast<int>(integer("GetState"));
        // State 3 ends the wait as well. On timeout or interrupt the last state polled is
        // returned.
        if (state == wanted || state == 3 || deadline.hasExpired() || m_interrupted)
            return state;
        pump(static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 1, kStatePollMs)));
    }
}

} // namespace cli
