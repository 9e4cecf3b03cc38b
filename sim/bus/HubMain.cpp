// tamsel-canhub: the virtual CAN bus on loopback TCP.
#include "sim/bus/Hub.h"

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {
tamsel::hub::Hub* g_hub = nullptr;

extern "C" void onSignal(int) {
    if (g_hub)
        g_hub->requestStop();
}
} // namespace

int main(int argc, char** argv) {
    tamsel::hub::HubOptions options;
    std::string error;
    bool help = false;
    if (!tamsel::hub::parseHubOptions(argc, argv, options, &error, &help)) {
        std::fputs(error.c_str(), help ? stdout : stderr);
        if (!help)
            std::fputc('\n', stderr);
        return help ? 0 : 2;
    }
    // A paced frame is due at its microsecond: the kernel's default timer
    // slack (50 us) would let each one out that much later.
    if (options.paceBitrate)
        ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    tamsel::hub::Hub hub(options);
    if (!hub.start(&error)) {
        std::fprintf(stderr, "tamsel-canhub: %s\n", error.c_str());
        return 1;
    }
    g_hub = &hub;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Tests read the port from this first line.
    std::printf("%u\n", unsigned(hub.port()));
    std::fflush(stdout);
    hub.run();
    g_hub = nullptr;
    return 0;
}
