// Asking the simulated PROFIdrive drive (tamsel-simdrive --profidrive
// --control FILE) what it holds, while its serial line belongs to the tool:
// a "get" line appended to its control file, the drive woken with SIGUSR1,
// its answer read from its output.
#pragma once
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "support/Program.h"

namespace testenv {

// The value of PNU[:SUB] as the drive prints it ("0x%08X"), or a text in
// angle brackets when it did not answer.
inline std::string pdDriveHolds(Program& drive, const std::string& controlFile, const std::string& element) {
    const std::string line = "get " + element;
    std::FILE* f = std::fopen(controlFile.c_str(), "a");
    if (!f)
        return "<control file not written>";
    const bool written = std::fprintf(f, "%s\n", line.c_str()) > 0;
    if (std::fclose(f) != 0 || !written)
        return "<control file not written>";
    drive.signal(SIGUSR1);
    const std::string done = "done: " + line + " = ";
    if (!drive.waitFor(done, 20000))
        return "<no answer>";
    const std::string& said = drive.lines().back();
    return said.substr(said.find(done) + done.size());
}

// Asks again (a bounded number of times) until the drive holds value, for
// writes that go out from a worker after the caller has returned; the last
// answer.
inline std::string pdDriveComesToHold(Program& drive, const std::string& controlFile, const std::string& element,
                                      const std::string& value) {
    std::string held;
    for (int asked = 0; asked < 200 && held != value; ++asked) {
        if (asked)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held = pdDriveHolds(drive, controlFile, element);
        if (!held.empty() && held.front() == '<')
            break; // the drive does not answer at all: asking again would only wait again
    }
    return held;
}

} // namespace testenv
