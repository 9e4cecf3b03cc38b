#include "support/Program.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testenv {

bool Program::start(const std::vector<std::string>& args)
{
    if (args.empty())
        return false;
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        // A program outliving a crashed test would keep the runner's
        // output pipe open until its time-out.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (m_pid < 0) {
        ::close(fds[0]);
        return false;
    }
    m_out = fds[0];
    return true;
}

bool Program::waitFor(const std::string& text, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (size_t nl; (nl = m_pending.find('\n')) != std::string::npos;) {
            std::string line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            m_lines.push_back(line);
            if (line.find(text) != std::string::npos)
                return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_out < 0)
            return false;
        pollfd p{m_out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200))) > 0) {
            char buf[4096];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0) {
                ::close(m_out);
                m_out = -1;
                if (!m_pending.empty())
                    m_pending += '\n';
                continue;
            }
            m_pending.append(buf, static_cast<size_t>(n));
        }
    }
}

int Program::finish(int timeoutMs)
{
    waitFor("\x01never\x01", timeoutMs);
    return stop();
}

int Program::stop()
{
    if (m_pid <= 0)
        return m_status;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == 0) {
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 50 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::waitpid(m_pid, &status, WNOHANG) == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
    }
    m_pid = -1;
    if (m_out >= 0)
        ::close(m_out);
    m_out = -1;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
}

void Program::signal(int sig) const
{
    if (m_pid > 0)
        ::kill(m_pid, sig);
}

std::vector<std::string> Program::results(const std::string& name) const
{
    std::vector<std::string> out;
    for (const auto& l : m_lines)
        if (l.rfind(name + " -> ", 0) == 0)
            out.push_back(l.substr(name.size() + 4));
    return out;
}

std::string Program::result(const std::string& name, size_t nth) const
{
    const auto all = results(name);
    return nth >= 1 && nth <= all.size() ? all[nth - 1] : "<none>";
}

bool Program::printed(const std::string& text) const { return lineOf(text) >= 0; }

int Program::lineOf(const std::string& text) const
{
    for (size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].find(text) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

std::string Program::all(const std::string& skip) const
{
    std::string s;
    for (const auto& l : m_lines)
        if (skip.empty() || l.find(skip) == std::string::npos)
            s += l + "\n";
    return s;
}

} // namespace testenv
