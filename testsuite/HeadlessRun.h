// Runs the suites of a test definition file without a window, for
// scripts and CI: one line per test and a summary through an output
// callback, and optionally a JUnit XML report. INFO and QUERY go to the
// prompt handler given (the script's answers).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class CObjectDirectory;
namespace plat {
class IPrompts;
class Clock;
} // namespace plat

namespace testsuite {

// Exit statuses of a headless run.
enum : int {
    kRunPassed = 0,   // every test passed
    kRunFailed = 1,   // a test failed or ended in an error
    kRunFileError = 2 // the file could not be read or does not fit
};

struct HeadlessOptions {
    std::string path;      // the .tst file
    std::string suite;     // run only this suite (name without its blanks); "" for all
    std::string junitPath; // "" for no report
};

// One test as reported.
struct HeadlessTestOutcome {
    std::string suite;
    std::string name;
    std::string type; // "" passed, "Failure" or "Error"
    std::string message;
    long line = -1;
    std::string file;
    std::optional<uint32_t> value; // the value the failed check read last
    double seconds = 0.0;
};

struct HeadlessSuiteOutcome {
    std::string name;
    std::vector<HeadlessTestOutcome> tests;
    double seconds = 0.0;
};

using HeadlessOutput = std::function<void(const std::string& line)>;

// Runs the file's suites against od (g_pOD when null), one after another.
int RunTestsHeadless(const HeadlessOptions& options, CObjectDirectory* od, plat::IPrompts& prompts,
                     const HeadlessOutput& out, plat::Clock* clock = nullptr);

// The JUnit XML report of the outcomes (one <testsuite> per suite).
std::string JUnitReport(const std::string& fileName, const std::vector<HeadlessSuiteOutcome>& suites);

} // namespace testsuite
