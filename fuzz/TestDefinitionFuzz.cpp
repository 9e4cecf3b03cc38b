// The test definition reader over arbitrary files: split into lines (UTF-8
// or Windows-1252, CRLF or LF) and read; a stop must name a line of the
// file or none, and what was built must carry the lines it came from.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "testsuite/TestDefinition.h"

namespace {

void require(bool condition) {
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::privateDir();
    fuzzsupport::quietPrompts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto lines = CTestDefinition::SplitLines(bytes);
    int last = 0;
    for (const CTestLine& line : lines) {
        require(line.line > last);
        last = line.line;
    }
    CTestDefinition def;
    const bool read = def.ReadLines(lines, "fuzz.tst", nullptr);
    require(read == def.errorText().empty());
    require(def.errorLine() >= 0 && def.errorLine() <= last);
    for (const CTestSuiteDef& suite : def.suites())
        for (const CTestDef& test : suite.tests)
            for (const CTestStatement& st : test.statements)
                require(st.line >= 1 && st.line <= last);
    return 0;
}
