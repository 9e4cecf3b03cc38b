// A program started by a test, with its standard output read line by line
// under a time limit and its standard input held open. Ended with SIGTERM
// (SIGKILL when it does not go) when the object goes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace simtest {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program path. Standard error goes to the test's.
    bool start(const std::vector<std::string>& argv, std::string* error = nullptr);
    // The next line of output, or nothing at end of output or after timeoutMs.
    std::optional<std::string> readLine(uint32_t timeoutMs);
    // Lines until one that contains `text` (inclusive); nothing on timeout.
    std::optional<std::vector<std::string>> readUntil(const std::string& text, uint32_t timeoutMs);
    void closeInput();
    void signal(int sig);
    // Waits for the end; the exit status as waitpid gives it, -1 on timeout.
    int wait(uint32_t timeoutMs);
    int stop();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    std::string m_buffer;
    bool m_eof = false;
};

} // namespace simtest
