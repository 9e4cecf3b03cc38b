// A program started by a test: its output (stdout and stderr together) is
// read line by line, and it is stopped on every path (destructor), and
// with the test process if that dies first. The runner is the one the
// benchmarks share; this adds what tests read from a script's output.
#pragma once
#include "sim/bus/ChildProcess.h"

#include <string>
#include <vector>

namespace testenv {

class Program {
public:
    // args[0] is the program's path.
    bool start(const std::vector<std::string>& args);

    // Reads output until a line holds text; false when the program ended
    // or the bound passed first.
    bool waitFor(const std::string& text, int timeoutMs);
    // Everything up to the program's end (bounded); the exit status.
    int finish(int timeoutMs);
    // Ends the program (SIGTERM, then SIGKILL after 5 s); the exit status,
    // or 128 + the signal.
    int stop() { return tamsel::hub::ChildProcess::exitCode(m_child.stop()); }
    void signal(int sig) const { m_child.signal(sig); }

    const std::vector<std::string>& lines() const { return m_child.lines(); }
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
    tamsel::hub::ChildProcess m_child;
};

} // namespace testenv
