// Through the hub, our socketcand port against an independent peer:
// python-can's socketcand interface (Debian python3-can, /usr/bin/python3).
#include "HubFixture.h"

#include "candriver/linux/LinuxCanPort.h"
#include "support/Peer.h"

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <thread>

using namespace hubtest;
using namespace tamsel::candriver;
using tamsel::hub::ChildProcess;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPythonCanMissing =
    "/usr/bin/python3 cannot import python-can's socketcand interface (Debian package python3-can missing)";

// Reads the child's output to its end and waits for the child, killing it
// after timeoutMs. Returns the wait status and everything it wrote.
int finish(ChildProcess& child, uint32_t timeoutMs, std::string& out) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    child.readUntil("\x01never\x01", timeoutMs);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    int status = child.wait(left > 0 ? uint32_t(left) : 0);
    out = child.output();
    if (status == -1) {
        child.signal(SIGKILL);
        status = child.stop();
        out += "\n(killed after time-out)";
    }
    return status;
}

bool pythonCanAvailable() {
    if (::access(kPython, X_OK) != 0)
        return false;
    ChildProcess py;
    if (!py.start({kPython, "-c", "import can.interfaces.socketcand"}))
        return false;
    std::string out;
    int st = finish(py, 60000, out);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The peer script's patterns, seed 7 one way and 13 the other.
CanMessage pattern(uint32_t i, uint32_t seed) {
    CanMessage m{};
    m.dlc = uint16_t(i % 9);
    bool extended = i % 4 == 3;
    m.id = extended ? ((0x1000000u | i) | CANMSG_EXTENDED_FLAG) : (i % 0x7F0u);
    for (uint16_t k = 0; k < m.dlc; ++k)
        m.data[k] = uint8_t(i * seed + k + seed);
    return m;
}

} // namespace

using PyCanInterop = HubFixture;

TEST_F(PyCanInterop, ThousandsOfFramesBothWaysNoneLost) {
    REQUIRE_PEER(pythonCanAvailable(), kPythonCanMissing);
    startHub();
    constexpr uint32_t kCount = 4000, kBurst = 250;

    std::string error;
    auto port = createLinuxCanPort("socketcand:" + m_hub.address(), &error);
    ASSERT_TRUE(port) << error;
    ASSERT_TRUE(port->open(m_hub.address(), 0)) << port->lastErrorText();

    std::string script = testenv::sourceDir() + "/tests/sim/bus/pycan_peer.py";
    ChildProcess py;
    ASSERT_TRUE(py.start({kPython, script, "--port", std::to_string(m_hub.port()), "--channel", "can0", "--count",
                          std::to_string(kCount), "--burst", "200"},
                         &error))
        << error;

    // The peer announces itself once it has joined.
    CanMessage m{};
    bool hello = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!hello && std::chrono::steady_clock::now() < deadline)
        hello = port->receive(m, 500) && m.id == 0x7FE && m.dlc == 0;
    if (!hello) {
        std::string out;
        finish(py, 1000, out);
        FAIL() << "peer did not join: " << out;
    }

    // Ours to theirs, in bursts.
    for (uint32_t start = 0; start < kCount; start += kBurst) {
        for (uint32_t i = start; i < start + kBurst; ++i)
            ASSERT_TRUE(port->send(pattern(i, 7))) << port->lastErrorText();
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
            if (bad == 0)
                ADD_FAILURE() << "first mismatch at frame " << received << ": id " << std::hex << m.id;
            ++bad;
        }
        ++received;
    }

    std::string out;
    int status = finish(py, 120000, out);
    EXPECT_EQ(received, kCount) << "lost " << kCount - received << " frames from the peer";
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(overruns, 0u);
    EXPECT_NE(out.find("received=4000 lost=0 bad=0 sent=4000"), std::string::npos) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

// Frames one by one, as a commissioning run sends them: every read of the
// peer ends with a whole message and nothing after it, so the interface
// finds no data outside a message to complain about (a separator after
// each message drew one warning per frame).
TEST_F(PyCanInterop, FramesOneByOneDrawNoComplaint) {
    REQUIRE_PEER(pythonCanAvailable(), kPythonCanMissing);
    startHub();
    constexpr uint32_t kCount = 150;
    std::string error;
    auto port = createLinuxCanPort("socketcand:" + m_hub.address(), &error);
    ASSERT_TRUE(port) << error;
    ASSERT_TRUE(port->open(m_hub.address(), 0)) << port->lastErrorText();
    ChildProcess py;
    ASSERT_TRUE(py.start({kPython, testenv::sourceDir() + "/tests/sim/bus/pycan_peer.py", "--port",
                          std::to_string(m_hub.port()), "--channel", "can0", "--count", std::to_string(kCount),
                          "--receive-only"},
                         &error))
        << error;
    CanMessage m{};
    bool hello = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!hello && std::chrono::steady_clock::now() < deadline)
        hello = port->receive(m, 500) && m.id == 0x7FE;
    ASSERT_TRUE(hello) << "the peer did not join";
    for (uint32_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(port->send(pattern(i, 7))) << port->lastErrorText();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    std::string out;
    const int status = finish(py, 120000, out);
    EXPECT_NE(out.find("received=150 lost=0 bad=0 baddata=0 "), std::string::npos) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

TEST_F(PyCanInterop, JoinsWhileTheBusIsBusy) {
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
            if (i % 16 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::string script = testenv::sourceDir() + "/tests/sim/bus/pycan_peer.py";
    ChildProcess py;
    std::string error;
    ASSERT_TRUE(py.start({kPython, script, "--port", std::to_string(m_hub.port()), "--joins", "20"}, &error)) << error;
    std::string out;
    int status = finish(py, 120000, out);
    stop = true;
    traffic.join();
    EXPECT_NE(out.find("joins=20 failed=0 heard=20"), std::string::npos) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}
