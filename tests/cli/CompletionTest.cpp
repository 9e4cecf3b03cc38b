// The bash completion of tamsel-cli, run by bash itself: a command line as
// bash splits it, the word being completed last, and what it offers.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/TestEnv.h"

namespace {

// The words offered for the word at the cursor (the last one unless
// given), one a line.
std::string complete(const std::vector<std::string>& words, int cursor = -1) {
    std::string array;
    for (const std::string& w : words)
        array += " '" + w + "'";
    const std::string script =
        "source '" + testenv::sourceDir() +
        "/cli/tamsel-cli.bash-completion'\n"
        "COMP_WORDS=(" +
        array + ")\nCOMP_CWORD=" + std::to_string(cursor < 0 ? words.size() - 1 : static_cast<size_t>(cursor)) +
        "\n_tamsel_cli\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    const testenv::TempDir folder; // the test's own: tests run side by side
    const std::string file = folder.file("complete.sh");
    testenv::writeFile(file, script);
    std::string out;
    FILE* p = ::popen(("/bin/bash --norc --noprofile " + file + " 2>&1").c_str(), "r");
    if (!p)
        return "popen failed";
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    ::pclose(p);
    return out;
}

TEST(Completion, OffersCommandsOptionsValuesAndNames) {
    const std::string eds = testenv::sourceDir() + "/sim/devices/eds/VPD-480.eds";
    struct Row {
        std::vector<std::string> words;
        const char* offered;
        int cursor = -1;
    };
    const Row rows[] = {
        {{"tamsel-cli", "wr"}, "write\n"},
        {{"tamsel-cli", "--json", "s"}, "scan\n"},
        {{"tamsel-cli", "read", "5", "--no"}, "--node-known\n"},
        {{"tamsel-cli", "read", "5", "0x6083", "--can", "so"}, "socketcan:\nsocketcand:\n"},
        {{"tamsel-cli", "read", "5", "0x6083", "--bitrate", "1"}, "1000\n125\n100\n10\n"},
        {{"tamsel-cli", "nmt", "5", "re"}, "reset\nreset-communication\n"},
        {{"tamsel-cli", "nmt", "5", "start", "st"}, "\n"},
        // Object names come from the data sheet on the line, wherever it
        // stands.
        {{"tamsel-cli", "read", "5", "--eds", eds, "profile_a"}, "profile_acceleration\n"},
        {{"tamsel-cli", "read", "5", "identity_object", "profile_d", "--eds", eds}, "profile_deceleration\n", 4},
        {{"tamsel-cli", "watch", "--eds", eds, "5", "statusw"}, "statusword\n"},
        {{"tamsel-cli", "write", "5", "--eds", eds, "controlw"}, "controlword\n"},
        // The value of a write is no name, nor is the node.
        {{"tamsel-cli", "write", "5", "controlword", "--eds", eds, "c"}, "\n"},
        {{"tamsel-cli", "read", "--eds", eds, "p"}, "\n"},
        // lss: the service, the device, a bit rate LSS can give (no 100).
        {{"tamsel-cli", "lss", "set-"}, "set-node\nset-bitrate\n"},
        {{"tamsel-cli", "--can", "sim", "lss", "inquire", "n"}, "new\n"},
        {{"tamsel-cli", "lss", "scan", "n"}, "\n"},
        {{"tamsel-cli", "lss", "set-bitrate", "new", "1"}, "1000\n125\n10\n"},
        {{"tamsel-cli", "lss", "set-node", "new", "1"}, "\n"},
        {{"tamsel-cli", "lss", "set-node", "new", "12", "--st"}, "--store\n--station\n"},
        // Without a data sheet there are no names to offer.
        {{"tamsel-cli", "read", "5", "profile_a"}, "\n"},
    };
    for (const Row& row : rows) {
        std::string line;
        for (const std::string& w : row.words)
            line += w + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(complete(row.words, row.cursor), row.offered);
    }
}

} // namespace
