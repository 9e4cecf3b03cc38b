// Turns SIGINT and SIGTERM into a call on the GUI thread: the handler only
// writes the signal number into a pipe that the Qt loop watches, so that
// no unsafe work happens inside the handler. A second signal does not wait
// for the loop: it ends the program at once, by that signal.
#pragma once
#include <functional>
#include <memory>

class QSocketNotifier;

namespace cli {

class SignalWatcher {
public:
    // Calls onSignal(signal number) from the event loop. One watcher per
    // process; the previous handlers come back when it is destroyed.
    explicit SignalWatcher(std::function<void(int)> onSignal);
    ~SignalWatcher();
    bool ok() const { return m_ok; }

private:
    std::function<void(int)> m_onSignal;
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_ok = false;
};

} // namespace cli
