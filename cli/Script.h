// The script language of tamsel-cli: one command a line.
//
//   METHOD [ARG ...]            call an automation method
//   get PROPERTY / set PROPERTY VALUE
//   wait EVENT [SECONDS] / wait EVENT(ARG, ...) [SECONDS]
//   waitstate N [SECONDS] / sleep MILLISECONDS
//   answer ok|cancel|yes|no / answer file PATH
//   runtests FILE [suite NAME] [junit PATH]
//
// '#' starts a comment outside texts; blank lines are ignored. Parsing
// is Qt-free; the host turns the parsed arguments into typed values.
//
// The LSS methods that address a device by its identity (vendor,
// product, revision, serial: LssConfigureNodeId, LssConfigureBitRate,
// LssStore, LssInquireNodeId) take, in place of those four numbers, the
// index of a device the last LssFastscan found:
//   LssFastscan
//   LssConfigureNodeId 0 12      # the first device found becomes node 12
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

// One argument as written.
struct Arg {
    enum Kind { Integer, Real, Text, PrevResult, Word } kind = Integer;
    // Integer: the value as written; wrapping to the target width happens
    // when the argument is bound to a parameter.
    int64_t integer = 0;
    double real = 0.0;
    std::string text; // Text: unescaped; Word: as written
};

struct Command {
    enum Kind { Call, Get, Set, Wait, WaitState, Sleep, Answer, RunTests } kind = Call;
    int line = 0;
    std::string name;       // method, property or event name; answer kind
    std::vector<Arg> args;  // Call: arguments; Set: the value; Wait: event arguments
    bool matchArgs = false; // Wait: EVENT(ARG, ...) form
    double seconds = 30.0;  // Wait, WaitState
    int64_t number = 0;     // WaitState: the state; Sleep: milliseconds
    std::string path;       // Answer file; RunTests: the .tst file
    std::string suite;      // RunTests: only this suite (empty: all)
    std::string junit;      // RunTests: the JUnit report to write (empty: none)
};

struct ParseError {
    int line = 0;
    std::string message;
};

// Parses one line; nothing for a blank or comment line. Throws nothing:
// a bad line gives an error.
struct LineResult {
    std::optional<Command> command;
    std::optional<ParseError> error;
};
LineResult parseLine(const std::string& line, int lineNumber);

// Reads a number token: decimal with an optional minus, or 0x-hexadecimal
// (an optional minus before it), else a real in C-locale notation.
std::optional<Arg> parseNumber(const std::string& token);

// Unescapes the inside of a double-quoted text (C escapes). Nothing when
// an escape is malformed.
std::optional<std::string> unescapeC(const std::string& inside);

} // namespace cli
