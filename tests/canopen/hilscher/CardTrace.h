// The one trace file of the card tests' process (a process opens its trace
// once): every test of the program reads it from where its own part began.
#pragma once
#include <string>

#include "support/TestEnv.h"
#include "trace/Trace.h"

namespace cardtest {

inline const std::string& traceFile() {
    static testenv::TempDir dir;
    static const std::string path = dir.file("card.log");
    return path;
}

inline void openTrace() { OpenTrace(traceFile()); }

} // namespace cardtest
