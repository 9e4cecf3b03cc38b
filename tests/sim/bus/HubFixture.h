// Shared by the hub tests: a hub program of the test's own on a free port,
// clients joined to it, and a bare TCP link that sees the exact bytes.
#pragma once

#include "sim/bus/HubClient.h"
#include "sim/bus/HubProcess.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hubtest {

inline std::string hubProgram() { return testenv::binDir() + "/tamsel-canhub"; }

inline CanMessage frame(uint32_t id, std::vector<uint8_t> data, bool rtr = false, uint16_t dlc = 0xFFFF) {
    CanMessage m{};
    m.id = id;
    m.rtr = rtr ? 1 : 0;
    m.dlc = dlc != 0xFFFF ? dlc : uint16_t(data.size());
    for (size_t i = 0; i < data.size() && i < 8; ++i)
        m.data[i] = data[i];
    return m;
}

// A frame that carries a sequence number in its first four bytes.
inline CanMessage seqFrame(uint32_t id, uint32_t seq) {
    CanMessage m{};
    m.id = id;
    m.dlc = 8;
    std::memcpy(m.data, &seq, 4);
    return m;
}

inline uint32_t seqOf(const CanMessage& m) {
    uint32_t s;
    std::memcpy(&s, m.data, 4);
    return s;
}

class HubFixture : public ::testing::Test {
protected:
    void startHub(const std::vector<std::string>& args = {}) {
        std::string error;
        ASSERT_TRUE(m_hub.start(hubProgram(), args, &error)) << error;
    }

    std::unique_ptr<tamsel::hub::HubClient> join(const std::string& bus = "can0", uint32_t bitrate = 0) {
        auto c = std::make_unique<tamsel::hub::HubClient>();
        tamsel::hub::HubAddress a;
        a.port = m_hub.port();
        a.bus = bus;
        EXPECT_TRUE(c->connect(a)) << c->lastError();
        if (bitrate) {
            EXPECT_TRUE(c->setBitrate(bitrate)) << c->lastError();
        }
        return c;
    }

    // Waits until the hub has handled everything this client sent before:
    // the hub answers commands in order.
    static void sync(tamsel::hub::HubClient& c) { ASSERT_TRUE(c.sync()) << c.lastError(); }

    testenv::IsolatedEnv m_env;
    tamsel::hub::HubProcess m_hub;
};

// A bare TCP connection for checking the exact bytes the hub writes.
class RawLink {
public:
    explicit RawLink(uint16_t port, int rcvbuf = 0) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~RawLink() { ::close(m_fd); }
    bool ok() const { return m_ok; }
    void send(const std::string& s) { ASSERT_EQ(::send(m_fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // One read of whatever is there within timeoutMs ("" on time-out or end).
    std::string readOnce(int timeoutMs = 5000) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return {};
        char buf[4096];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    // Reads until `count` messages ending in '>' plus separator arrived.
    std::string readMessages(size_t count, int timeoutMs = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (countOf(m_buffer) < count && std::chrono::steady_clock::now() < deadline) {
            std::string more = readOnce(100);
            m_buffer += more;
        }
        std::string out;
        out.swap(m_buffer);
        return out;
    }
    bool closedByPeer(int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[256];
            if (::recv(m_fd, buf, sizeof buf, 0) <= 0)
                return true;
        }
        return false;
    }
    int fd() const { return m_fd; }

private:
    static size_t countOf(const std::string& s) {
        size_t n = 0;
        for (char c : s)
            n += c == '>';
        return n;
    }
    int m_fd = -1;
    bool m_ok = false;
    std::string m_buffer;
};

} // namespace hubtest
