// The hub's command line.
#include "sim/bus/Hub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tamsel::hub::HubOptions;
using tamsel::hub::parseHubOptions;

namespace {

bool parse(std::vector<std::string> args, HubOptions& o, std::string* error = nullptr, bool* help = nullptr) {
    args.insert(args.begin(), "tamsel-canhub");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    return parseHubOptions(int(argv.size()), argv.data(), o, error, help);
}

} // namespace

TEST(HubOptions, DefaultsAndValues) {
    HubOptions o;
    ASSERT_TRUE(parse({}, o));
    EXPECT_EQ(o.address, "127.0.0.1");
    EXPECT_EQ(o.port, 29536);
    EXPECT_EQ(o.paceBitrate, 0u);
    EXPECT_FALSE(o.noAck);

    ASSERT_TRUE(parse({"--port", "0", "--pace", "125000", "--noack", "--drop-every", "7", "--busoff-after", "3",
                       "--queue", "16", "--sndbuf", "8192", "--raw-grace", "0", "--address", "127.0.0.2"},
                      o));
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.paceBitrate, 125000u);
    EXPECT_TRUE(o.noAck);
    EXPECT_EQ(o.dropEvery, 7u);
    EXPECT_EQ(o.busOffAfter, 3u);
    EXPECT_EQ(o.queueFrames, 16u);
    EXPECT_EQ(o.socketSendBuffer, 8192);
    EXPECT_EQ(o.rawGraceMs, 0u);
    EXPECT_EQ(o.address, "127.0.0.2");
}

TEST(HubOptions, BadValuesAreRefusedWithTheOptionNamed) {
    const std::vector<std::vector<std::string>> rows = {
        {"--port"},       {"--port", "65536"}, {"--port", "-1"},         {"--port", "12x"}, {"--pace", "fast"},
        {"--queue", "0"}, {"--drop-every"},    {"--raw-grace", "99999"}, {"--address"},     {"--bogus"},
    };
    for (const auto& r : rows) {
        HubOptions o;
        std::string error;
        EXPECT_FALSE(parse(r, o, &error)) << r[0];
        EXPECT_NE(error.find(r[0]), std::string::npos) << error;
    }
}

TEST(HubOptions, HelpIsNotAnError) {
    HubOptions o;
    std::string text;
    bool help = false;
    EXPECT_FALSE(parse({"--help"}, o, &text, &help));
    EXPECT_TRUE(help);
    EXPECT_NE(text.find("--port"), std::string::npos);
    EXPECT_NE(text.find("first line"), std::string::npos);
}
