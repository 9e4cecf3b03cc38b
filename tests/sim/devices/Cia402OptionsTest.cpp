// tamsel-simdrive's drive knobs on the command line: refused with a reason
// when malformed, and documented in the help text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/TestEnv.h"

namespace {

// Runs the simulator binary from the build's bin directory with stderr folded into stdout, and
// returns everything it printed. Each argument is single-quoted so the shell passes it as one
// word. exitCode is -1 when popen fails or the process ends by anything other than a normal exit.
std::string run(const std::vector<std::string>& args, int& exitCode) {
    std::string cmd = "'";
    cmd += testenv::binDir();
    cmd += "/tamsel-simdrive'";
    for (const auto& a : args)
        cmd += " '" + a + "'";
    cmd += " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    if (!p) {
        exitCode = -1;
        return out;
    }
    char buf[256];
    // fread returns 0 at end of stream, which ends the loop; a short read appends only its n
    // bytes.
    while (size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    const int status = ::pclose(p);
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

struct BadKnob {
    std::vector<std::string> args;
    const char* message;
};

// Each case starts from a valid command line for a CANopen drive on node 5 and adds one malformed
// knob. The run must exit with 2, and the output must contain the reason as a substring. "70000"
// is a well-formed number, but it lies outside the 0-60000 range. "--mode-change" with no word
// after it is reported as a missing argument.
TEST(SimDriveOptions, MalformedDriveKnobsAreRefusedWithAReason) {
    const BadKnob cases[] = {
        {{"--mode-change", "sometimes"}, "--mode-change: expected slow or refuse"},
        {{"--mode-change"}, "--mode-change needs"},
        {{"--transition", "soon"}, "--transition: expected 0-60000"},
        {{"--transition", "70000"}, "--transition: expected 0-60000"},
    };
    for (const BadKnob& c : cases) {
        std::vector<std::string> args = {"--canopen", "--node", "5"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int code = 0;
        const std::string out = run(args, code);
        EXPECT_EQ(code, 2) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

// Help must exit 0 and mention each drive knob and the object indices and command syntax it refers
// to.
TEST(SimDriveOptions, HelpDocumentsTheDriveKnobs) {
    int code = 0;
    const std::string out = run({"--help"}, code);
    EXPECT_EQ(code, 0);
    for (const char* word : {"--transition", "--mode-change", "--no-ramps", "0x6083", "0x603F", "fault CODE"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
}

} // namespace
