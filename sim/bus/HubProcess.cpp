#include "sim/bus/HubProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamsel::hub {

HubProcess::~HubProcess()
{
    stop();
}

bool HubProcess::start(const std::string& program, const std::vector<std::string>& args,
                       std::string* error, uint32_t timeoutMs)
{
    stop();
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> argvStore{program, "--port", "0"};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Taken before the fork: in the child getpid() is the child itself.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        if (error) *error = std::string("fork: ") + std::strerror(errno);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        // A hub outliving a crashed test would hold the test runner's
        // output pipe open until its time-out: end with the parent.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) _exit(127);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execv(program.c_str(), argv.data());
        _exit(127);
    }
    ::close(pipeFds[1]);
    m_pid = pid;

    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        pollfd p{pipeFds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
        char buf[64];
        ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, size_t(n));
    }
    ::close(pipeFds[0]);
    char* end = nullptr;
    unsigned long port = std::strtoul(line.c_str(), &end, 10);
    if (line.find('\n') == std::string::npos || end == line.c_str() || *end != '\n' || port == 0 ||
        port > 65535) {
        if (error) *error = "no port from " + program + " (got \"" + line + "\")";
        stop();
        return false;
    }
    m_port = uint16_t(port);
    return true;
}

int HubProcess::stop()
{
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGTERM);
    int status = -1;
    // Bounded wait: a hub that ignores SIGTERM is killed after 10 s.
    for (int i = 0; i < 1000; ++i) {
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid || (r < 0 && errno != EINTR)) {
            m_pid = -1;
            m_port = 0;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    m_port = 0;
    return status;
}

std::string HubProcess::address(const std::string& bus) const
{
    return "127.0.0.1:" + std::to_string(m_port) + "/" + bus;
}

} // namespace tamsel::hub
