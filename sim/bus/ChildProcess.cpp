/*
 * Starts a program with fork and execvp. Its standard output, and optionally its standard error,
 * goes to a pipe, as may its standard input; its output is read as lines against deadlines.
 * start() learns of a failed exec through a third close-on-exec pipe: an errno arriving there
 * means failure, end of file means the exec took place. readLine buffers raw bytes in m_pending
 * and records each line it returns in m_lines; readUntil and output() build on that record. wait()
 * polls waitpid. stop(), also run by start() and the destructor, closes input, sends SIGTERM,
 * falls back to SIGKILL and reaps the child, keeping its status in m_status.
 */
#include "sim/bus/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamsel::hub {

namespace {

using Clock = std::chrono::steady_clock;

// Negative once the deadline has passed; callers treat zero or less as expired.
long msLeft(Clock::time_point end) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
}

// Resetting to -1 makes a second close of the same member harmless.
void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::vector<std::string>& argv, std::string* error) {
    return start(argv, Options{}, error);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const Options& options, std::string* error) {
    // Any earlier child is ended first, and its status and buffered output are dropped.
    stop();
    m_status = -1;
    m_pending.clear();
    m_lines.clear();
    m_termTimeoutMs = options.termTimeoutMs;
    const auto fail = [&](const std::string& what) {
        if (error)
            *error = what;
        return false;
    };
    if (argv.empty())
        return fail("no program");

    // The exec's failure comes back on `report`; its end closes on a
    // successful exec.
    int out[2] = {-1, -1}, in[2] = {-1, -1}, report[2] = {-1, -1};
    const auto closeAll = [&] {
        for (int* fds : {out, in, report}) {
            closeFd(fds[0]);
            closeFd(fds[1]);
        }
    };
    // O_CLOEXEC keeps stray pipe ends out of the program. dup2 clears the flag on the descriptor
    // it makes, so the redirected ones stay open. The report write end closes at a successful
    // exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || (options.inputPipe && ::pipe2(in, O_CLOEXEC) != 0) ||
        ::pipe2(report, O_CLOEXEC) != 0) {
        const std::string why = std::string("pipe: ") + std::strerror(errno);
        closeAll();
        return fail(why);
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Taken before the fork: in the child getpid() is the child itself.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A child outliving a crashed test would hold the test runner's
        // output pipe open until its time-out: it ends with its parent.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, no signal would ever come; a changed parent
        // pid shows that, so the child quits.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        if (options.mergeStderr)
            ::dup2(out[1], STDERR_FILENO);
        if (in[0] >= 0)
            ::dup2(in[0], STDIN_FILENO);
        ::execvp(args[0], args.data());
        // Saved at once, because write could change errno.
        const int err = errno;
        [[maybe_unused]] const ssize_t n = ::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    if (pid < 0) {
        const std::string why = std::string("fork: ") + std::strerror(errno);
        closeAll();
        return fail(why);
    }
    // The parent must close the child's ends. While it holds report[1], the read below would never
    // see end of file, and holding out[1] would hide the end of output.
    closeFd(out[1]);
    closeFd(in[0]);
    closeFd(report[1]);
    int err = 0;
    ssize_t n;
    do
        n = ::read(report[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    closeFd(report[0]);
    // A full errno means the exec failed. A read of 0 means the pipe closed at exec.
    if (n == static_cast<ssize_t>(sizeof err)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        closeAll();
        return fail(argv[0] + ": " + std::strerror(err));
    }
    m_pid = pid;
    m_out = out[0];
    m_in = in[1];
    return true;
}

std::optional<std::string> ChildProcess::readLine(uint32_t timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t nl = m_pending.find('\n');
        // Once output has ended, an unterminated remainder is returned too. substr and erase with
        // npos take the whole buffer.
        if (nl != std::string::npos || (m_out < 0 && !m_pending.empty())) {
            std::string line = m_pending.substr(0, nl);
            m_pending.erase(0, nl == std::string::npos ? nl : nl + 1);
            m_lines.push_back(line);
            return line;
        }
        const long left = msLeft(end);
        if (m_out < 0 || left <= 0)
            return std::nullopt;
        pollfd p{m_out, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        // A time-out or EINTR loops back, and the deadline check above then decides.
        if (r <= 0)
            continue;
        char buf[4096];
        const ssize_t got = ::read(m_out, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file or a read error closes the pipe; the next pass returns what is buffered, or
        // nothing.
        if (got <= 0) {
            closeFd(m_out);
            continue;
        }
        m_pending.append(buf, static_cast<size_t>(got));
    }
}

std::optional<std::vector<std::string>> ChildProcess::readUntil(const std::string& text, uint32_t timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::string> lines;
    for (;;) {
        const long left = msLeft(end);
        // Each readLine gets only what is left of the whole budget. Even with 0 it still returns a
        // line already buffered.
        auto line = readLine(static_cast<uint32_t>(left > 0 ? left : 0));
        if (!line)
            return std::nullopt;
        lines.push_back(*line);
        if (line->find(text) != std::string::npos)
            return lines;
    }
}

std::string ChildProcess::output() const {
    std::string s;
    for (const std::string& l : m_lines)
        s += l + "\n";
    return s;
}

void ChildProcess::closeOutput() {
    closeFd(m_out);
    m_pending.clear();
}

void ChildProcess::closeInput() { closeFd(m_in); }

// The guard matters: kill with -1 would reach every process the caller may signal.
void ChildProcess::signal(int sig) const {
    if (m_pid > 0)
        ::kill(m_pid, sig);
}

int ChildProcess::wait(uint32_t timeoutMs) {
    if (m_pid <= 0)
        return -1;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // Polled with WNOHANG every 10 ms until the deadline.
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            m_status = status;
            return status;
        }
        if (r < 0 && errno != EINTR) {
            m_pid = -1; // not ours to wait for any more
            return -1;
        }
        // A time-out keeps m_pid, so stop() can still kill and reap the child.
        if (msLeft(end) <= 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ChildProcess::stop() {
    closeInput();
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        // After SIGKILL, only a live m_pid is killed: when waitpid failed in wait(), m_pid is
        // already -1.
        if (wait(m_termTimeoutMs) == -1 && m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            pid_t r;
            do
                r = ::waitpid(m_pid, &status, 0);
            while (r < 0 && errno == EINTR);
            // A waitpid that failed for another reason than EINTR leaves -1 as the status.
            m_status = r == m_pid ? status : -1;
            m_pid = -1;
        }
    }
    closeOutput();
    return m_status;
}

// exit(3) gives 3, SIGTERM (15) gives 143, SIGKILL (9) gives 137; other statuses give -1.
int ChildProcess::exitCode(int status) {
    if (status == -1)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace tamsel::hub
