// The test definition language: plain text files (.tst) that name a device
// profile and hold suites of tests, each test a list of one-line
// statements. CTestDefinition reads one file into the model below; the
// test runner turns its suites into runnable tests.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat {
class IPrompts;
}
namespace settings {
class Settings;
}

// Statement kinds.
enum : int {
    ACTION_TITLE = 0,
    ACTION_INFO = 1,
    ACTION_SET = 2,
    ACTION_QUERY = 3,
    ACTION_WAIT = 4,
    ACTION_ASSERT = 5,
    ACTION_WAITFOR = 6,
};

// Operators: "+", "|", "&", "=", "in".
enum : int {
    OP_ADD = 1,
    OP_OR = 2,
    OP_AND = 3,
    OP_ASSIGN = 4,
    OP_IN = 5,
};

// Device profiles a file is written for.
enum : int {
    TST_PROFILE_UNKNOWN = 0,
    TST_PROFILE_CANOPEN = 1,
    TST_PROFILE_PROFIDRIVE = 2,
};

// A kept file line: its text (without the line end) and its number,
// counted from 1 over every physical line, blank and comment lines too.
struct CTestLine {
    std::string text;
    int line = 0;
};

struct CTestStatement {
    std::string title;  // TITLE text; empty for every other kind
    std::string source; // the whole line as read
    int line = 0;
    std::string rest; // what is left after the reader cut its tokens
    int kind = -1;
    std::string text; // INFO and QUERY
    int op = 0;       // OP_..., SET, ASSERT and AWAIT
    uint16_t index = 0;
    uint16_t subindex = 0;
    uint32_t mask = 0;
    uint32_t value = 0;
    int32_t min = 0;
    int32_t max = 0;
    uint32_t time = 0; // WAIT: pause, AWAIT: time-out, in milliseconds
};

struct CTestDef {
    std::string name; // the leading TITLE's text, else empty
    std::vector<CTestStatement> statements;
};

struct CTestSuiteDef {
    std::string name;
    std::vector<CTestDef> tests;
};

class CTestDefinition {
public:
    // No test definition file is larger; a larger one is refused unread.
    static constexpr size_t kMaxFileBytes = 16u << 20;

    // An empty definition: profile 0, no suites.
    CTestDefinition() = default;

    // The file to read: the remembered one when it is not empty, else the
    // user's choice; nothing when the user cancels.
    static std::optional<std::string> ChooseFile(const std::string& remembered, plat::IPrompts& prompts);

    // Chooses the file (above) and reads it; a file that opens is
    // remembered as the Recent value "TestSuite" (a failure to write it is
    // ignored), even when its content stops the reader. Cancelling leaves
    // the definition empty; false on a stop.
    bool Open(const std::string& remembered, plat::IPrompts& prompts, settings::Settings& settings);

    // Reads the file at path into this definition. A stop (a file error or
    // a fault in the file) ends reading at once: what was built so far
    // stays, the message is shown through the prompts with an OK button
    // and recorded as error 4, not fatal, so that a typo in a test file
    // never ends a running bus session. Returns false on a stop.
    bool Read(const std::string& path);
    bool Read(const std::string& path, plat::IPrompts& prompts);

    // Reads lines that were already split (tests, and files from memory);
    // name is the file name to report.
    bool ReadLines(const std::vector<CTestLine>& lines, const std::string& name, plat::IPrompts* prompts);

    int profile() const { return m_profile; }
    const std::string& fileName() const { return m_fileName; }
    const std::vector<CTestSuiteDef>& suites() const { return m_suites; }

    // The message of the stop that ended reading ("" when reading came
    // through), and the number of the line it names (0 for a file error
    // or a check over the whole file).
    const std::string& errorText() const { return m_errorText; }
    int errorLine() const { return m_errorLine; }

    // Splits file bytes into kept lines: UTF-8, else Windows-1252; CRLF or
    // LF; empty lines and lines that start with ";" are dropped.
    static std::vector<CTestLine> SplitLines(const std::string& bytes);

private:
    bool read(const std::string& path, plat::IPrompts& prompts, settings::Settings* recent);
    bool build(const std::vector<CTestLine>& lines);
    bool readStatement(const CTestLine& line, CTestStatement& st);
    bool stop(const std::string& message, int line);

    int m_profile = TST_PROFILE_UNKNOWN;
    std::string m_fileName;
    std::vector<CTestSuiteDef> m_suites;
    std::string m_errorText;
    int m_errorLine = 0;
};
