/*
 * Runs a program with its standard output and input on pipes, so a test can read its output as
 * lines under deadlines, signal it and reap it. start leaves the child's pid in m_pid, the read
 * end of its output in m_out and the write end of its input in m_in. readLine gathers raw reads in
 * m_buffer and hands out whole lines, and readUntil spreads one deadline over several readLine
 * calls. wait polls waitpid without blocking; stop, which the destructor also runs, closes input,
 * sends SIGTERM, then SIGKILL if the child is still there, and closes the output pipe.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace simtest {

namespace {
// Steady-clock milliseconds, so deadlines built as msNow() plus a timeout do not move when the
// wall clock changes.
uint64_t msNow() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
} // namespace

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::vector<std::string>& argv, std::string* error) {
    int out[2], in[2];
    // Close-on-exec keeps these pipe ends out of the child; the dup2 actions below give it its own
    // copies as descriptors 0 and 1, which do not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&m_pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    if (rc != 0) {
        // posix_spawnp returns the error number itself instead of setting errno; the pipe failures
        // above return false without filling error.
        if (error) *error = argv[0] + ": " + std::strerror(rc);
        ::close(out[0]);
        ::close(in[1]);
        m_pid = -1;
        return false;
    }
    m_out = out[0];
    m_in = in[1];
    return true;
}

std::optional<std::string> ChildProcess::readLine(uint32_t timeoutMs) {
    const uint64_t end = msNow() + timeoutMs;
    for (;;) {
        size_t nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        if (m_eof || m_out < 0) return std::nullopt;
        const uint64_t now = msNow();
        if (now >= end) return std::nullopt;
        pollfd p{m_out, POLLIN, 0};
        // Waits only for what is left of the deadline, e.g. 300 ms when 200 of 500 have passed;
        // EINTR goes round again with the time recomputed.
        int r = ::poll(&p, 1, static_cast<int>(end - now));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(m_out, buf, sizeof buf);
        // A read error counts as end of output too; the loop still hands out any whole line left
        // in the buffer before it returns nothing.
        if (n <= 0) {
            m_eof = true;
            continue;
        }
        m_buffer.append(buf, static_cast<size_t>(n));
    }
}

std::optional<std::vector<std::string>> ChildProcess::readUntil(const std::string& text, uint32_t timeoutMs) {
    const uint64_t end = msNow() + timeoutMs;
    std::vector<std::string> lines;
    for (;;) {
        const uint64_t now = msNow();
        // Past the deadline each call gets 0 ms, which still yields lines already buffered,
        // because readLine looks at the buffer first. Lines gathered before a timeout are dropped.
        auto line = readLine(static_cast<uint32_t>(now < end ? end - now : 0));
        if (!line) return std::nullopt;
        lines.push_back(*line);
        if (line->find(text) != std::string::npos) return lines;
    }
}

void ChildProcess::closeInput() {
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
}

void ChildProcess::signal(int sig) {
    if (m_pid > 0) ::kill(m_pid, sig);
}

int ChildProcess::wait(uint32_t timeoutMs) {
    if (m_pid <= 0) return -1;
    const uint64_t end = msNow() + timeoutMs;
    for (;;) {
        int status = 0;
        // WNOHANG returns at once and the loop checks every 10 ms, so timeoutMs 0 gives exactly
        // one check. Clearing m_pid after reaping keeps signal and stop from reaching a reused
        // pid.
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            return status;
        }
        if (msNow() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ChildProcess::stop() {
    int status = -1;
    if (m_pid > 0) {
        // Closing input first lets a child that exits at end of input go before SIGTERM; each
        // signal then gets up to 10 s.
        closeInput();
        ::kill(m_pid, SIGTERM);
        status = wait(10000);
        if (status == -1 && m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            status = wait(10000);
        }
    }
    closeInput();
    if (m_out >= 0) ::close(m_out);
    m_out = -1;
    return status;
}

} // namespace simtest
