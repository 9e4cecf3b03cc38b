#include "sim/devices/SimSignals.h"

#include <atomic>
#include <csignal>

namespace simdev {

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_readControl{false};
std::atomic<bool> g_toggleSilent{false};

void onSignal(int sig) {
    if (sig == SIGUSR1)
        g_readControl = true;
    else if (sig == SIGUSR2)
        g_toggleSilent = true;
    else
        g_stop = true;
}

} // namespace

void watchSignals(bool toggleSilence) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1})
        sigaction(sig, &sa, nullptr);
    if (toggleSilence)
        sigaction(SIGUSR2, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return g_stop.load(); }
bool takeControlRequest() { return g_readControl.exchange(false); }
bool takeSilenceToggle() { return g_toggleSilent.exchange(false); }

} // namespace simdev
