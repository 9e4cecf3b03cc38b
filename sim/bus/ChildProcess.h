// A program run as a child of this process: the hub, the simulated drive
// and the peers the tests and benchmarks start next to them. Its standard
// output is read line by line under a time limit; it ends with this
// process should that die first (PR_SET_PDEATHSIG), and it is stopped
// (SIGTERM, then SIGKILL when it does not go) when the object goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tamsel::hub {

class ChildProcess {
public:
    struct Options {
        // Standard error on the output pipe too; else it stays this process's.
        bool mergeStderr = false;
        // Standard input a pipe held open until closeInput() or stop(), for
        // programs that run until their input closes; else this process's.
        bool inputPipe = false;
        // How long stop() waits after SIGTERM before it sends SIGKILL.
        uint32_t termTimeoutMs = 10000;
    };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program (looked up in PATH when it holds no '/'). False,
    // with *error, when it could not be started, a failed exec included.
    bool start(const std::vector<std::string>& argv, std::string* error = nullptr);
    bool start(const std::vector<std::string>& argv, const Options& options, std::string* error = nullptr);

    // The next line of output, without its line end (at the end of output
    // also an unterminated last one); nothing at the end of output or after
    // timeoutMs.
    std::optional<std::string> readLine(uint32_t timeoutMs);
    // The lines up to the first that holds text, that one included; nothing
    // when the output ended or the time ran out first.
    std::optional<std::vector<std::string>> readUntil(const std::string& text, uint32_t timeoutMs);
    bool waitFor(const std::string& text, uint32_t timeoutMs) { return readUntil(text, timeoutMs).has_value(); }
    // Every line read so far, and the same as one text ("\n" after each).
    const std::vector<std::string>& lines() const { return m_lines; }
    std::string output() const;

    // No more reading: what the program writes after this goes nowhere.
    void closeOutput();
    void closeInput();
    void signal(int sig) const;
    // Waits for the end: the status as waitpid gives it; -1 on time-out or
    // when nothing runs.
    int wait(uint32_t timeoutMs);
    // Ends the program (input closed, SIGTERM, SIGKILL after the options'
    // time): the status as waitpid gives it. When nothing runs, the status
    // of the last end, -1 when nothing ever ran.
    int stop();
    pid_t pid() const { return m_pid; }

    // A waitpid status as a shell shows it: the exit code, or 128 + the
    // signal; -1 stays -1.
    static int exitCode(int status);

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    int m_status = -1;
    uint32_t m_termTimeoutMs = 10000;
    std::string m_pending;
    std::vector<std::string> m_lines;
};

} // namespace tamsel::hub
