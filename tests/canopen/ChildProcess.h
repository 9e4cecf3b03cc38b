// Runs a program for a test with its standard output on a pipe; the
// program is stopped (SIGTERM) when the object goes.
#pragma once
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace canopentest {

class Child {
public:
    ~Child() { stop(); }
    // Standard input is a pipe that stays open until stop(): programs
    // that run until their input closes keep running.
    bool start(const std::vector<std::string>& args)
    {
        int out[2], in[2];
        if (::pipe(out) != 0)
            return false;
        if (::pipe(in) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return false;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            ::close(out[0]);
            ::close(out[1]);
            ::close(in[0]);
            ::close(in[1]);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        m_out = out[0];
        m_in = in[1];
        return m_pid > 0;
    }
    // Reads the program's output until it holds text; false after the
    // wait or when the program ended first. output() has what was read.
    bool waitFor(const std::string& text, int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs; waited += 50) {
            if (m_seen.find(text) != std::string::npos)
                return true;
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[512];
                ssize_t n = ::read(m_out, buf, sizeof buf);
                if (n <= 0)
                    return false;
                m_seen.append(buf, static_cast<size_t>(n));
            }
        }
        return m_seen.find(text) != std::string::npos;
    }
    const std::string& output() const { return m_seen; }
    // Closes the program's input, asks it to end, and kills it when it
    // has not ended within three seconds.
    void stop()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            bool ended = false;
            for (int i = 0; i < 300 && !ended; ++i) {
                ended = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
                if (!ended)
                    ::usleep(10000);
            }
            if (!ended) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
            m_pid = -1;
        }
        if (m_out >= 0)
            ::close(m_out);
        m_out = -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    std::string m_seen;
};

// tamsel-canhub on a free port, for the test's own bus.
class Hub {
public:
    bool start(const std::string& program)
    {
        if (!m_child.start({program, "--port", "0"}) || !m_child.waitFor("\n", 10000))
            return false;
        m_port = std::atoi(m_child.output().c_str());
        return m_port > 0 && m_port < 65536;
    }
    // "127.0.0.1:PORT/BUS", the form TAMSEL_CANHUB takes.
    std::string address(const std::string& bus = "can0") const
    {
        return "127.0.0.1:" + std::to_string(m_port) + "/" + bus;
    }

private:
    Child m_child;
    int m_port = 0;
};

} // namespace canopentest
