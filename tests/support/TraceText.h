// Trace lines as the trace file holds them.
#pragma once
#include <string>

namespace testenv {

// The trace file is written in text mode: every "\n" as "\r\n".
inline std::string traceFileForm(const std::string& line) {
    std::string out;
    for (char c : line) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

} // namespace testenv
