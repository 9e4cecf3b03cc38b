// The library's debug trace: "c:\debug.txt" of the original, here
// debug.txt in the Windows folder. Each line is appended with the file
// opened and closed around it, so nothing is lost if the process dies.
#pragma once
#include <string>

namespace gtal {

class DebugTrace {
public:
    static void setEnabled(bool on);
    static bool enabled();
    static std::string path();

    // Written only while the trace is on.
    static void line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    // Internal consistency check failed: written whether or not the trace
    // is on, and shown in a box with an error icon.
    static void assertion(const char* check, const char* file, int line);

    // At library load: a file last written today gets the "New Start"
    // line, an older one is deleted, so that a trace covers one day.
    static void examineAtLoad();

private:
    static void append(const std::string& text);
};

} // namespace gtal

#define GTAL_ASSERT(cond) ((cond) ? true : (::gtal::DebugTrace::assertion(#cond, __FILE__, __LINE__), false))
