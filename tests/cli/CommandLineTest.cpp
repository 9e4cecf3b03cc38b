// The one-shot command lines, checked before anything is loaded: a line
// refused here ends with exit code 2 and never opens a bus.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/CommandLine.h"

namespace {

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

TEST(CommandLine, TellsOneShotLinesFromScripts) {
    struct Row {
        const char* line;
        bool oneShot;
    };
    const Row rows[] = {
        {"read 5 0x6083", true},
        {"--json read 5 0x6083", true},
        {"--can sim scan", true},
        {"--eds read.eds info 5", true}, // the option's value is no command
        {"script.tsc", false},
        {"-", false},
        {"--fast-scan run.tsc", false},
        {"--install", false},
        {"read", true},
        {"--can sim lss scan", true},
        {"", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(cli::isOneShotLine(words(row.line)), row.oneShot) << row.line;
}

TEST(CommandLine, ParsesCommandsAndOptions) {
    std::string error;
    auto s = cli::parseOneShot(words("read 5 0x1018:4 profile_acceleration --can sim --bitrate 500 --json"), &error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->command, "read");
    EXPECT_EQ(s->node, std::optional<int>(5));
    EXPECT_EQ(s->objects, (std::vector<std::string>{"0x1018:4", "profile_acceleration"}));
    EXPECT_EQ(s->bus, cli::BusChoice::Can);
    EXPECT_EQ(s->bitrate, std::optional<uint32_t>(500));
    EXPECT_TRUE(s->json);

    // A negative value is a value, not an option.
    s = cli::parseOneShot(words("write 5 0x607A -12000"), &error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->value, "-12000");

    s = cli::parseOneShot(words("watch 5 0x6064 --period=250 --count 3"), &error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->periodMs, std::optional<uint32_t>(250));
    EXPECT_EQ(s->count, std::optional<uint32_t>(3));

    s = cli::parseOneShot(words("read P930.2 --profibus 3 --address 7"), &error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->node, std::optional<int>(7));
    EXPECT_EQ(s->profibus, 3);

    s = cli::parseOneShot(words("nmt 5 reset-communication"), &error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->nmt, "reset-communication");
}

TEST(CommandLine, ParsesTheLayerSettingServices) {
    struct Row {
        const char* line;
        const char* service;
        cli::LssTarget::Kind kind;
        values::LssIdentity identity;
        int node;
        std::optional<uint32_t> value;
        bool store;
    };
    using Kind = cli::LssTarget::Kind;
    const Row rows[] = {
        {"lss scan", "scan", Kind::New, {}, 0, std::nullopt, false},
        {"lss set-node new 12 --store", "set-node", Kind::New, {}, 0, 12, true},
        {"lss set-node 0xA3C:0x480:0x20007:66 127",
         "set-node",
         Kind::Identity,
         {0xA3C, 0x480, 0x20007, 66},
         0,
         127,
         false},
        {"lss set-node 5 13", "set-node", Kind::Node, {}, 5, 13, false},
        {"lss set-bitrate new 10 --store", "set-bitrate", Kind::New, {}, 0, 10, true},
        {"lss store 0xFFFFFFFF:0:1:0x80000000",
         "store",
         Kind::Identity,
         {0xFFFFFFFF, 0, 1, 0x80000000},
         0,
         std::nullopt,
         false},
        {"--json lss inquire 127", "inquire", Kind::Node, {}, 127, std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::string error;
        auto s = cli::parseOneShot(words(row.line), &error);
        ASSERT_TRUE(s) << error;
        EXPECT_EQ(s->command, "lss");
        EXPECT_EQ(s->lss, row.service);
        EXPECT_FALSE(s->node);
        EXPECT_EQ(s->lssValue, row.value);
        EXPECT_EQ(s->store, row.store);
        ASSERT_EQ(s->lssTarget.has_value(), std::string(row.service) != "scan");
        if (!s->lssTarget)
            continue;
        EXPECT_EQ(s->lssTarget->kind, row.kind);
        EXPECT_EQ(s->lssTarget->identity, row.identity);
        EXPECT_EQ(s->lssTarget->node, row.node);
    }
}

TEST(CommandLine, RefusesBadLines) {
    struct Row {
        const char* line;
        const char* reason;
    };
    const Row rows[] = {
        {"read 5", "read takes the node and one or more objects"},
        {"read 5 6083", "write 0x6083 for an object index"},
        {"read 5 0x1018:300", "no subindex"},
        {"write 5 0x6083", "write takes the node, one object and its value"},
        {"scan 5", "scan takes no node"},
        {"info 5 0x1000", "info takes only the node"},
        {"nmt 5 halt", "nmt halt"},
        {"read 5 0x6083 --bitrate 300", "the bit rates are"},
        {"read 5 0x6083 --can sim --card", "choose one bus"},
        {"read 5 0x6083 --can nowhere:x", "write sim, socketcan:IFACE"},
        {"read 5 0x6083 --frobnicate", "unknown option --frobnicate"},
        {"read 5 0x6083 --period 100", "--period and --count are for watch"},
        {"watch 5 0x6083 --period 5", "at least 10 ms"},
        {"watch 5 0x6083 --count 0", "at least one line"},
        {"read 5 0x6083 --xml out.xml", "--xml and --dcf are for dump"},
        {"dump 5 --xml a.xml --dcf b.dcf", "dump writes one file"},
        {"read 5 0x6083 --json=1", "--json takes no value"},
        {"read 5 0x6083 --eds", "--eds needs a value"},
        {"read 5 0x6083 --address 9", "--address is the slave's address on PROFIBUS"},
        {"read 5 P930 --profibus 2 --address 7", "differ"},
        {"read 5 P930 --profibus 4", "2 (Hilscher master class 1)"},
        {"read 5 0x6083 --baud 12345", "the speeds are"},
        {"lss", "lss takes scan, set-node DEVICE NODE"},
        {"lss configure new 12", "lss takes scan"},
        {"lss scan new", "lss takes scan"},
        {"lss set-node new", "lss takes scan"},
        {"lss inquire", "lss takes scan"},
        {"lss set-node new 0", "\"0\" is no node id (1 to 127)"},
        {"lss set-node new 128", "\"128\" is no node id"},
        {"lss set-node new 0x0C", "\"0x0C\" is no node id"},
        {"lss set-node 0 12", "\"0\" is no LSS device"},
        {"lss set-node 200 12", "\"200\" is no LSS device"},
        {"lss set-node fresh 12", "\"fresh\" is no LSS device"},
        {"lss store 1:2:3", "\"1:2:3\" is no LSS identity"},
        {"lss store 1:2:3:4:5", "is no LSS identity"},
        {"lss store 1:2::4", "is no LSS identity"},
        {"lss store 1:2:3:0x100000000", "is no LSS identity"},
        {"lss store 1:2:3:-4", "is no LSS identity"},
        {"lss set-bitrate new 100", "100 kbit/s has no index in the bit timing table"},
        {"lss set-bitrate new 300", "the bit rates are 1000, 800, 500, 250, 125, 50, 20 and 10"},
        {"lss store new --store", "--store is for lss set-node and lss set-bitrate"},
        {"read 5 0x6083 --store", "--store is for lss"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::string error;
        EXPECT_FALSE(cli::parseOneShot(words(row.line), &error));
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
}

TEST(CommandLine, SettlesTheBusAndChecksTheNodeAgainstIt) {
    struct Row {
        const char* line;
        int remembered;
        int busInterface; // 0: refused
        const char* reason;
    };
    const Row rows[] = {
        {"read 5 0x6083", 0, 7, ""},
        {"read 5 0x6083", 8, 8, ""},
        {"read 5 0x6083 --can sim", 8, 7, ""},
        {"read P930 --serial /dev/ttyS0", 7, 9, ""},
        {"read 6 P930", 3, 3, ""},
        {"scan", 9, 9, ""},
        {"read 0 0x6083", 0, 0, "a CANopen node id is 1 to 127"},
        {"read 128 0x6083", 0, 0, "a CANopen node id is 1 to 127"},
        {"read 5 P930 --serial /dev/ttyS0", 0, 0, "the serial link reaches one drive: no node"},
        {"read 0x6083 --can sim", 0, 0, "read needs the node"},
        {"read 5 P930 --profibus 2 --bitrate 500", 0, 0, "--bitrate is the bit rate of a CAN bus"},
        {"read 5 0x6083 --baud 9600", 0, 0, "--baud is the speed of the serial link"},
        {"nmt 5 start --profibus 2", 0, 0, "nmt is for a CANopen node"},
        {"read 5 P930 --profibus 2 --node-known", 0, 0, "--node-known is for a CANopen node"},
        {"read 126 P930 --profibus 2", 0, 0, "a PROFIBUS address is 0 to 125"},
        // LSS has one way to the bus: the CAN port, whatever the last run used.
        {"lss scan", 8, 7, ""},
        {"lss inquire 5", 9, 7, ""},
        {"lss scan --card", 0, 0, "lss runs on a CAN port (--can)"},
        {"lss scan --serial /dev/ttyS0", 0, 0, "lss runs on a CAN port"},
        {"lss scan --profibus 2", 0, 0, "lss runs on a CAN port"},
        {"lss set-node new 12 --node-known", 0, 0, "--node-known is not for lss"},
        {"lss scan --eds a.eds", 0, 0, "--eds is not for lss"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::string error;
        auto s = cli::parseOneShot(words(row.line), &error);
        if (!s) {
            // --address is range-checked by the parser itself.
            EXPECT_EQ(row.busInterface, 0) << error;
            continue;
        }
        auto bus = cli::settleBus(*s, row.remembered, &error);
        if (!row.busInterface) {
            EXPECT_FALSE(bus);
            EXPECT_NE(error.find(row.reason), std::string::npos) << error;
        } else {
            ASSERT_TRUE(bus) << error;
            EXPECT_EQ(*bus, row.busInterface);
        }
    }
}

} // namespace
