// The hub's command parser, through the hub itself: a hub serves in this
// process, a listener sits on bus "can0" in raw mode, and each input is
// what one client sends on a connection of its own before it hangs up. The
// client reads every answer until the hub closes; a hub that neither
// answers nor closes within 10 s is a hang. Those 10 s count only the time
// the hub's thread could have run: a run at the lowest priority on a busy
// machine leaves the thread waiting for a core for seconds, which is the
// machine's delay, not the hub's.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fuzz/FuzzSupport.h"
#include "sim/bus/Hub.h"

namespace {

constexpr int64_t kHangMs = 10000;
constexpr int kSliceMs = 250;

tamsel::hub::Hub* g_hub = nullptr;
int g_listener = -1;
std::atomic<pid_t> g_hubThread{0};

int64_t monoMs() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Nanoseconds the hub's thread has spent ready to run without a core.
int64_t hubQueuedNs() {
    std::ifstream in("/proc/self/task/" + std::to_string(g_hubThread.load()) + "/schedstat");
    int64_t runNs = 0, queuedNs = 0;
    in >> runNs >> queuedNs;
    return queuedNs;
}

// Waits until fd is ready for events; aborts once the hub's thread has
// had kHangMs of time in which it could have run, without an answer.
// libFuzzer's timer signal interrupts the wait now and then: it goes on.
void awaitReady(int fd, short events) {
    pollfd ready{fd, events, 0};
    if (::poll(&ready, 1, 0) > 0)
        return; // the usual case: no time to measure
    int64_t available = 0, waited = 0;
    for (;;) {
        const int64_t t0 = monoMs(), q0 = hubQueuedNs();
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, kSliceMs);
        if (r > 0) {
            if (waited >= 2000)
                std::fprintf(stderr,
                             "fuzz_hub_commands: a late answer after %lld ms, %lld ms of them the hub could run\n",
                             static_cast<long long>(waited), static_cast<long long>(available));
            return;
        }
        if (r < 0 && errno != EINTR)
            std::abort();
        const int64_t wall = monoMs() - t0, queued = (hubQueuedNs() - q0) / 1000000;
        waited += wall;
        available += std::max<int64_t>(0, wall - queued);
        if (available >= kHangMs) {
            std::fprintf(stderr, "fuzz_hub_commands: no answer for %lld ms, %lld ms of them the hub could run\n",
                         static_cast<long long>(waited), static_cast<long long>(available));
            std::abort(); // hang: the hub neither answered nor closed
        }
    }
}

int connectToHub() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        std::abort();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(g_hub->port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // libFuzzer's timer signal may interrupt the connect; the connection
    // is then still being made and is awaited until it is up.
    int error = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
    if (error == EINTR) {
        awaitReady(fd, POLLOUT);
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
            error = errno;
    }
    if (error) {
        std::fprintf(stderr, "fuzz_hub_commands: connect: %s\n", std::strerror(error));
        std::abort();
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One read of what the hub sent; aborts when it stays silent too long or
// closes (when `closed` is null).
std::string readSome(int fd, bool* closed = nullptr) {
    char buf[65536];
    for (;;) {
        awaitReady(fd, POLLIN);
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (!closed)
                std::abort();
            *closed = true;
            return {};
        }
        return std::string(buf, size_t(n));
    }
}

// Reads until `count` answers `answer` have come.
void awaitAnswers(int fd, const std::string& answer, size_t count) {
    std::string got;
    size_t seen = 0, at = 0;
    while (seen < count) {
        got += readSome(fd);
        for (; (at = got.find(answer, at)) != std::string::npos; at += answer.size())
            ++seen;
        at = got.size() >= answer.size() ? got.size() - answer.size() + 1 : 0;
    }
}

// Reads until the hub closes the connection.
void readToEnd(int fd) {
    bool closed = false;
    while (!closed)
        readSome(fd, &closed);
}

void sendAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the hub may close first (a refused "open")
        text.remove_prefix(size_t(n));
    }
}

// Takes whatever the listener has been sent so far.
void drainListener() {
    char buf[65536];
    while (::recv(g_listener, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tamsel::hub::HubOptions options;
    options.port = 0;
    options.queueFrames = 64;
    options.rawGraceMs = 0;
    g_hub = new tamsel::hub::Hub(options);
    std::string error;
    if (!g_hub->start(&error))
        std::abort();
    std::thread([] {
        g_hubThread = static_cast<pid_t>(::syscall(SYS_gettid));
        g_hub->run();
    }).detach();
    while (!g_hubThread.load())
        std::this_thread::yield();
    g_listener = connectToHub();
    awaitAnswers(g_listener, "< hi >", 1);
    sendAll(g_listener, "< open can0 >");
    awaitAnswers(g_listener, "< ok >", 1);
    sendAll(g_listener, "< rawmode >");
    awaitAnswers(g_listener, "< ok >", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every input starts from a bus without faults and a listener that is
    // not bus-off.
    drainListener();
    sendAll(g_listener, "< x_fault clear >< x_reset >");
    awaitAnswers(g_listener, "< ok >", 2);
    const int fd = connectToHub();
    awaitAnswers(fd, "< hi >", 1);
    sendAll(fd, std::string_view(reinterpret_cast<const char*>(data), size));
    ::shutdown(fd, SHUT_WR);
    readToEnd(fd);
    // Closed with a reset: thousands of connections a second would
    // otherwise leave their ports waiting out TIME_WAIT, until a new
    // connection stalls on one of them or finds no port at all.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return 0;
}
