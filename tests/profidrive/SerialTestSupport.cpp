/*
 * Plays the drive's side of a pseudo-terminal for the link tests. Pty opens and unlocks a master
 * whose slave path the link opens. ScriptedDrive's own thread polls the master, collects bytes
 * across reads, cuts frames from STX to ETX and undoes escapes. A 6-byte body is stored as an
 * acknowledgement; any other body is stored as a request and takes the next queued Reply. The test
 * thread queues replies, reads copies of the records under the same mutex and waits on the
 * condition variable for acknowledgements.
 */
#include "SerialTestSupport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <unistd.h>

namespace serialtest {

Pty::Pty() {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    m_slave = ::ptsname(m_master);
}

Pty::~Pty() { closeMaster(); }

// Setting -1 lets a second call, the destructor and the drive thread, which returns on a negative
// master, all see the line closed.
void Pty::closeMaster() {
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

// m_thread is the last member, so run() starts only after the pty reference, the callback, the
// mutex and the queues exist.
ScriptedDrive::ScriptedDrive(Pty& pty, std::function<void()> unanswered)
    : m_pty(pty), m_unanswered(std::move(unanswered)), m_thread([this] { run(); }) {}

// run checks m_stop once per pass, after a poll of at most 10 ms, so the join returns soon unless
// a reply is still being played.
ScriptedDrive::~ScriptedDrive() {
    m_stop = true;
    m_thread.join();
}

void ScriptedDrive::script(Reply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script.push_back(std::move(reply));
}

std::vector<Bytes> ScriptedDrive::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<Bytes> ScriptedDrive::acks() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_acks;
}

bool ScriptedDrive::waitForAcks(size_t n, int ms) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_acks.size() >= n; });
}

void ScriptedDrive::write(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size() && m_pty.master() >= 0) {
        const ssize_t n = ::write(m_pty.master(), bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return;
    }
}

void ScriptedDrive::run() {
    auto lastActivity = std::chrono::steady_clock::now();
    while (!m_stop) {
        const int fd = m_pty.master();
        if (fd < 0)
            return;
        pollfd pfd{fd, POLLIN, 0};
        // Poll timeouts and events without POLLIN count as silence. After more than 3 s of it the
        // callback runs and the timer restarts, so the callback repeats every 3 s.
        if (::poll(&pfd, 1, 10) <= 0 || !(pfd.revents & POLLIN)) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastActivity > std::chrono::seconds(3)) {
                lastActivity = now;
                if (m_unanswered)
                    m_unanswered();
            }
            continue;
        }
        lastActivity = std::chrono::steady_clock::now();
        uint8_t block[512];
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n <= 0)
            continue;
        m_pending.insert(m_pending.end(), block, block + n);
        // Frames: from an STX to the next ETX, escapes undone.
        for (;;) {
            auto stx = std::find(m_pending.begin(), m_pending.end(), uint8_t{0x02});
            auto etx = std::find(stx, m_pending.end(), uint8_t{0x03});
            if (stx == m_pending.end() || etx == m_pending.end())
                break;
            Bytes decoded;
            for (auto it = stx + 1; it != etx; ++it) {
                // This undoes frame(): 0x01 is sent as 0x10 0x41. Since every byte up to 0x30 is
                // escaped, 0x02 and 0x03 never occur inside a body, so the searches cannot stop
                // within one.
                if (*it == 0x10 && it + 1 != etx)
                    decoded.push_back(static_cast<uint8_t>(*++it - 0x40));
                else
                    decoded.push_back(*it);
            }
            // Drops everything up to and including the ETX, along with any sync bytes or garbage
            // before the STX.
            m_pending.erase(m_pending.begin(), etx + 1);
            handle(decoded);
        }
    }
}

void ScriptedDrive::handle(const Bytes& decoded) {
    Reply reply;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // 4 number bytes plus 2 CRC bytes and no payload make an acknowledgement.
        if (decoded.size() == 6) {
            m_acks.push_back(decoded);
            m_cv.notify_all();
            return;
        }
        m_requests.push_back(decoded);
        if (!m_script.empty()) {
            reply = std::move(m_script.front());
            m_script.pop_front();
            scripted = true;
        }
    }
    // The lock is already released here, so callbacks that call the link, and test-thread calls
    // such as requests() or script(), are not blocked while the reply plays.
    if (!scripted) {
        if (m_unanswered)
            m_unanswered();
        return;
    }
    if (reply.before)
        reply.before();
    for (const auto& w : reply.writes) {
        write(w);
        // Separate writes arrive as separate blocks.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (reply.after)
        reply.after();
}

} // namespace serialtest
