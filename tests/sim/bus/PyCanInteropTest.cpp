// Through the hub, our socketcand port against an independent peer:
// python-can's socketcand interface (Debian python3-can, /usr/bin/python3).
#include "HubFixture.h"

#include "candriver/linux/LinuxCanPort.h"
#include "support/Peer.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>

using namespace hubtest;
using namespace tamsel::candriver;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPythonCanMissing =
    "/usr/bin/python3 cannot import python-can's socketcand interface (Debian package python3-can missing)";

// Runs argv; returns the child's pid with its stdout on *outFd.
pid_t spawn(const std::vector<std::string>& args, int* outFd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> store = args;
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(fds[1]);
    *outFd = fds[0];
    return pid;
}

// Waits up to timeoutMs for the child; kills it after that. Returns the
// wait status and everything it wrote.
int finish(pid_t pid, int outFd, uint32_t timeoutMs, std::string& out)
{
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{outFd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[1024];
            ssize_t n = ::read(outFd, buf, sizeof buf);
            if (n > 0) out.append(buf, size_t(n));
        }
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            out += "\n(killed after time-out)";
            break;
        }
    }
    char buf[1024];
    ssize_t n;
    while ((n = ::read(outFd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(outFd);
    return status;
}

bool pythonCanAvailable()
{
    if (::access(kPython, X_OK) != 0) return false;
    int fd;
    pid_t pid = spawn({kPython, "-c", "import can.interfaces.socketcand"}, &fd);
    if (pid < 0) return false;
    std::string out;
    int st = finish(pid, fd, 60000, out);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The peer script's patterns, seed 7 one way and 13 the other.
CanMessage pattern(uint32_t i, uint32_t seed)
{
    CanMessage m{};
    m.dlc = uint16_t(i % 9);
    bool extended = i % 4 == 3;
    m.id = extended ? ((0x1000000u | i) | CANMSG_EXTENDED_FLAG) : (i % 0x7F0u);
    for (uint16_t k = 0; k < m.dlc; ++k) m.data[k] = uint8_t(i * seed + k + seed);
    return m;
}

} // namespace

using PyCanInterop = HubFixture;

TEST_F(PyCanInterop, ThousandsOfFramesBothWaysNoneLost)
{
    REQUIRE_PEER(pythonCanAvailable(), kPythonCanMissing);
    startHub();
    constexpr uint32_t kCount = 4000, kBurst = 250;

    std::string error;
    auto port = createLinuxCanPort("socketcand:" + m_hub.address(), &error);
    ASSERT_TRUE(port) << error;
    ASSERT_TRUE(port->open(m_hub.address(), 0)) << port->lastErrorText();

    int outFd = -1;
    std::string script = testenv::sourceDir() + "/tests/sim/bus/pycan_peer.py";
    pid_t py = spawn({kPython, script, "--port", std::to_string(m_hub.port()), "--channel", "can0",
                      "--count", std::to_string(kCount), "--burst", "200"},
                     &outFd);
    ASSERT_GT(py, 0);

    // The peer announces itself once it has joined.
    CanMessage m{};
    bool hello = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!hello && std::chrono::steady_clock::now() < deadline)
        hello = port->receive(m, 500) && m.id == 0x7FE && m.dlc == 0;
    if (!hello) {
        std::string out;
        finish(py, outFd, 1000, out);
        FAIL() << "peer did not join: " << out;
    }

    // Ours to theirs, in bursts.
    for (uint32_t start = 0; start < kCount; start += kBurst) {
        for (uint32_t i = start; i < start + kBurst; ++i) ASSERT_TRUE(port->send(pattern(i, 7))) << port->lastErrorText();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // Theirs to ours, checked in order.
    uint32_t received = 0, bad = 0, overruns = 0;
    while (received < kCount) {
        if (!port->receive(m, 20000)) {
            if (port->lastError() == CanPortCodes::kRxOverrun) {
                ++overruns;
                continue;
            }
            break;
        }
        CanMessage want = pattern(received, 13);
        if (m.id != want.id || m.dlc != want.dlc || m.rtr != 0 || std::memcmp(m.data, want.data, m.dlc) != 0) {
            if (bad == 0) ADD_FAILURE() << "first mismatch at frame " << received << ": id " << std::hex << m.id;
            ++bad;
        }
        ++received;
    }

    std::string out;
    int status = finish(py, outFd, 120000, out);
    EXPECT_EQ(received, kCount) << "lost " << kCount - received << " frames from the peer";
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(overruns, 0u);
    EXPECT_NE(out.find("received=4000 lost=0 bad=0 sent=4000"), std::string::npos) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

TEST_F(PyCanInterop, JoinsWhileTheBusIsBusy)
{
    REQUIRE_PEER(pythonCanAvailable(), kPythonCanMissing);
    startHub();
    auto port = createLinuxCanPort("socketcand:" + m_hub.address());
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->open(m_hub.address(), 0)) << port->lastErrorText();

    // Frames keep coming while the peer joins: none may slip into the
    // handshake answers it compares whole.
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
        uint32_t i = 0;
        while (!stop) {
            port->send(pattern(i++, 7));
            if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    int outFd = -1;
    std::string script = testenv::sourceDir() + "/tests/sim/bus/pycan_peer.py";
    pid_t py = spawn({kPython, script, "--port", std::to_string(m_hub.port()), "--joins", "20"}, &outFd);
    ASSERT_GT(py, 0);
    std::string out;
    int status = finish(py, outFd, 120000, out);
    stop = true;
    traffic.join();
    EXPECT_NE(out.find("joins=20 failed=0 heard=20"), std::string::npos) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}
