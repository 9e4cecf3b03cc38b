// A program started by a test: its output (stdout and stderr together) is
// read line by line, and it is stopped on every path (destructor), and
// with the test process if that dies first.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace testenv {

class Program {
public:
    Program() = default;
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // args[0] is the program's path.
    bool start(const std::vector<std::string>& args);

    // Reads output until a line holds text; false when the program ended
    // or the bound passed first.
    bool waitFor(const std::string& text, int timeoutMs);
    // Everything up to the program's end (bounded); the exit status.
    int finish(int timeoutMs);
    // Ends the program (SIGTERM, then SIGKILL after 5 s); the exit status,
    // or 128 + the signal.
    int stop();
    void signal(int sig) const;

    const std::vector<std::string>& lines() const { return m_lines; }
    // The results printed for a method ("NAME -> RESULT"), in order.
    std::vector<std::string> results(const std::string& name) const;
    // The Nth of them, "<none>" when there is none.
    std::string result(const std::string& name, size_t nth = 1) const;
    bool printed(const std::string& text) const;
    // Index of the first line holding text, or -1.
    int lineOf(const std::string& text) const;
    // All lines read, less those holding skip (when not empty).
    std::string all(const std::string& skip = "") const;

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_status = -1;
    std::string m_pending;
    std::vector<std::string> m_lines;
};

} // namespace testenv
