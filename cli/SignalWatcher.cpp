#include "cli/SignalWatcher.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <QSocketNotifier>

namespace cli {
namespace {

int g_pipe[2] = {-1, -1};
struct sigaction g_oldInt {};
struct sigaction g_oldTerm {};
std::atomic<int> g_signals{0};

void onSignal(int signal) {
    // The first signal ends the run in order, from the loop; a further one
    // ends the program at once, even while the loop is busy.
    if (g_signals.fetch_add(1) > 0) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        raise(signal);
        return;
    }
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    ssize_t written = write(g_pipe[1], &byte, 1);
    (void)written; // a full pipe already holds a pending signal
    errno = saved;
}

} // namespace

SignalWatcher::SignalWatcher(std::function<void(int)> callback) : m_onSignal(std::move(callback)) {
    if (g_pipe[0] >= 0 || pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    g_signals = 0;
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
        unsigned char byte = 0;
        while (read(g_pipe[0], &byte, 1) == 1) {
            if (m_onSignal)
                m_onSignal(byte);
        }
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    m_ok = sigaction(SIGINT, &action, &g_oldInt) == 0 && sigaction(SIGTERM, &action, &g_oldTerm) == 0;
}

SignalWatcher::~SignalWatcher() {
    // Only the watcher that opened the pipe closes it; a second one made
    // while it lives never owned anything.
    if (!m_notifier)
        return;
    sigaction(SIGINT, &g_oldInt, nullptr);
    sigaction(SIGTERM, &g_oldTerm, nullptr);
    m_notifier.reset();
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

} // namespace cli
