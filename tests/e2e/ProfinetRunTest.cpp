// Host-driven PROFIdrive runs over PROFINET with the real programs, in two
// network namespaces of the test joined by a veth pair: tamsel-cli on side
// A (--profinet, --station) finds the simulated station of side B by DCP,
// connects, reaches the running state with every parameter read, writes a
// value and reads it back, switches the drive by its control word and runs
// a traversing block to its target;
// tshark decodes every frame of the run. A station that does not answer,
// one that answers DCP but no call, and a program without the raw-socket
// capability each end the run in state 3 with a message that says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/Capture.h"
#include "support/Netns.h"
#include "support/Program.h"
#include "support/TestEnv.h"

namespace {

using testenv::Program;
using testenv::VethPair;

class ProfinetRunTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    VethPair pair;
    testenv::Capture capture;
    Program station;
    Program cli;

    void SetUp() override {
        REQUIRE_VETH_PAIR(pair);
        REQUIRE_PEER(testenv::TsharkPresent(), "tshark is missing (Debian package tshark)");
        Program install;
        ASSERT_TRUE(install.start({testenv::binDir() + "/tamsel-cli", "--install"}));
        ASSERT_EQ(install.finish(60000), 0) << install.all();
        ASSERT_EQ(capture.start(pair, true, VethPair::kInterfaceA, env.dir().file("run.pcap")), "");
    }
    void TearDown() override {
        cli.stop();
        station.stop();
        capture.stop();
    }

    // The station on side B, named drive-1, with an address of the pair's
    // network; extra are fault knobs.
    void startStation(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{testenv::binDir() + "/tamsel-simdrive",
                                      "--profinet",
                                      VethPair::kInterfaceB,
                                      "--name",
                                      "drive-1",
                                      "--ip",
                                      "10.211.0.2/24",
                                      "--station-store",
                                      env.dir().file("station"),
                                      "--store",
                                      env.dir().file("stored")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(station.start(pair.inB(argv)));
        ASSERT_TRUE(station.waitFor(": ready", 10000)) << station.all();
    }

    // tamsel-cli on side A with the options of the run; wrap goes before it
    // (a command that changes its privileges).
    void runCli(const std::string& body, const std::vector<std::string>& options,
                const std::vector<std::string>& wrap = {}) {
        const std::string path = env.dir().file("run.tsc");
        ASSERT_TRUE(testenv::writeFile(path, body));
        std::vector<std::string> argv = wrap;
        argv.push_back(testenv::binDir() + "/tamsel-cli");
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(path);
        ASSERT_TRUE(cli.start(pair.inA(argv)));
    }

    std::vector<std::string> problems() {
        capture.stop();
        return testenv::TsharkProblems(
            capture.file(), {"eth:ethertype:pn_rt:pn_dcp", "eth:ethertype:ip:udp:dcerpc", "eth:ethertype:arp"});
    }

    // The parameter numbers of every request of one attribute (0x10 value,
    // 0x20 description) tshark found in the run's writes.
    std::set<std::string> requested(const std::string& attribute) {
        std::set<std::string> numbers;
        for (const auto& row : testenv::TsharkFields(
                 capture.file(),
                 "dcerpc.pkt_type == 0 && dcerpc.opnum == 3 && pn_io.profidrive.parameter.attribute == " + attribute,
                 {"pn_io.profidrive.parameter.number"}))
            for (size_t from = 0; from <= row[0].size();) {
                const size_t comma = std::min(row[0].find(',', from), row[0].size());
                numbers.insert(row[0].substr(from, comma - from));
                from = comma + 1;
            }
        return numbers;
    }
};

TEST_F(ProfinetRunTest, FindsTheStationReachesRunningReadsWritesAndSwitchesTheDrive) {
    startStation();
    runCli("SetLanguageEnglish\n"
           "SelectBusInterface 10\n"
           "Start\n"
           "waitstate 16 120\n"
           "GetParamDescrAsString 967 1\n"
           "SetParamValue 1 0 12345\n"
           "wait OnItemStateChanged(1, 0) 10\n"
           "RequestUpdate 1\n"
           "wait OnItemStateChanged(1, 2) 10\n"
           "GetParamValue 1 0\n"
           "SetParamValue 967 0 0x0406\n"
           "wait OnNewDriveStateMachineInfo(3) 10\n"
           "SetParamValue 967 0 0x0407\n"
           "wait OnNewDriveStateMachineInfo(4) 10\n"
           "SetParamValue 967 0 0x040F\n"
           "wait OnNewDriveStateMachineInfo(12) 10\n"
           "SetParamValue 967 0 0x0406\n"
           "wait OnNewDriveStateMachineInfo(3) 10\n"
           // A traversing block of 20 mm at 5 %, run by the control word.
           "SetDriveSpeed 5\n"
           "SetDriveTargetPosition 20.0\n"
           "StartDriveTraversingTask\n"
           "wait OnNewDriveState(4) 30\n"
           "wait OnNewDriveState(6) 30\n"
           "sleep 100\n"
           "GetDrivePositionActualValue\n"
           "sleep 300\n"
           "GetDrivePositionActualValue\n"
           "GetState\n",
           {"--profinet", VethPair::kInterfaceA, "--station", "drive-1"});
    EXPECT_EQ(cli.finish(180000), 0) << cli.all();
    EXPECT_EQ(cli.result("waitstate 16"), "ok") << cli.all();
    EXPECT_EQ(cli.result("GetParamDescrAsString"), "\"Control word\"") << cli.all();
    EXPECT_EQ(cli.result("GetParamValue"), "12345") << cli.all();
    for (const char* state : {"(3)", "(4)", "(12)"})
        EXPECT_TRUE(cli.printed(std::string("wait OnNewDriveStateMachineInfo") + state + " -> ok")) << cli.all();
    for (const char* state : {"(4)", "(6)"})
        EXPECT_TRUE(cli.printed(std::string("wait OnNewDriveState") + state + " -> ok")) << cli.all();
    EXPECT_DOUBLE_EQ(std::stod(cli.result("GetDrivePositionActualValue", 2)), 20.0) << cli.all();
    EXPECT_EQ(cli.result("GetState"), "16");
    cli.stop();

    const auto bad = problems();
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad) << "\n" << capture.log();
    // Found by its name of station, then connected to over UDP.
    const auto identify = testenv::TsharkFields(capture.file(), "pn_dcp.service_id == 5 && pn_dcp.service_type == 0",
                                                {"pn_dcp.suboption_device_nameofstation"});
    ASSERT_GE(identify.size(), 1u);
    EXPECT_EQ(identify[0][0], "drive-1");
    EXPECT_EQ(
        testenv::TsharkFields(capture.file(), "dcerpc.pkt_type == 2 && dcerpc.opnum == 0", {"pn_io.ar_uuid"}).size(),
        1u);
    // Every listed parameter's description was read, and its value.
    const std::set<std::string> described = requested("0x20");
    std::set<std::string> valued = requested("0x10");
    EXPECT_GT(described.size(), 20u) << ::testing::PrintToString(described);
    for (const std::string& pnu : described)
        EXPECT_TRUE(pnu == "980" || valued.count(pnu)) << "P" << pnu << " described but its value never read";
    // The written value and the control words went out as value requests.
    const auto writes = testenv::TsharkFields(
        capture.file(), "dcerpc.pkt_type == 0 && dcerpc.opnum == 3 && pn_io.profidrive.parameter.request_id == 0x02",
        {"pn_io.profidrive.parameter.number"});
    std::vector<std::string> written;
    for (const auto& w : writes)
        written.push_back(w[0]);
    EXPECT_NE(std::find(written.begin(), written.end(), "1"), written.end()) << ::testing::PrintToString(written);
    EXPECT_NE(std::find(written.begin(), written.end(), "967"), written.end()) << ::testing::PrintToString(written);
}

// The run ends in state 3 with a message naming what went wrong, within
// the waits of the discovery and the record access.
TEST_F(ProfinetRunTest, ASilentStationOrAMissingCapabilityEndsTheRunWithAClearError) {
    struct Case {
        const char* name;
        std::vector<std::string> knobs;
        std::vector<std::string> wrap;
        const char* says; // as tamsel-cli prints it, quotes escaped
    };
    const std::vector<Case> cases{
        {"silent station", {"--silent"}, {}, "No PROFINET station answers: \\\"drive-1\\\" on pna"},
        {"no answer to calls", {"--rpc-silent"}, {}, "The PROFINET station refused the connection: \\\"drive-1\\\""},
        {"no capability",
         {},
         {"setpriv", "--bounding-set=-net_raw", "--inh-caps=-net_raw", "--"},
         "needs the capability CAP_NET_RAW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startStation(c.knobs);
        runCli("SetLanguageEnglish\n"
               "SelectBusInterface 10\n"
               "Start\n"
               "waitstate 3 30\n"
               "GetStatusText\n",
               {"--profinet", VethPair::kInterfaceA, "--station", "drive-1"}, c.wrap);
        EXPECT_EQ(cli.finish(60000), 1) << cli.all();
        EXPECT_EQ(cli.result("waitstate 3"), "ok") << cli.all();
        EXPECT_NE(cli.result("GetStatusText").find(c.says), std::string::npos) << cli.all();
        station.stop();
    }
    // No call was answered, so none went further than the connect.
    const auto bad = problems();
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    EXPECT_TRUE(testenv::TsharkFields(capture.file(), "dcerpc.opnum == 3", {"dcerpc.opnum"}).empty());
}

// The options are checked before any run: an interface that is not there
// and a name that cannot be a name of station are refused with a message.
TEST_F(ProfinetRunTest, TheOptionsRefuseAnUnknownInterfaceAndABadStationName) {
    struct Case {
        std::vector<std::string> options;
        const char* says;
    };
    for (const Case& c :
         {Case{{"--profinet", "nosuch0", "--station", "drive-1"}, "no Ethernet interface named"},
          Case{{"--profinet", VethPair::kInterfaceA, "--station", "Drive_1"}, "no valid name of station"},
          Case{{"--station", "drive-1"}, "usage"}}) {
        SCOPED_TRACE(c.says);
        runCli("GetState\n", c.options);
        EXPECT_NE(cli.finish(60000), 0) << cli.all();
        EXPECT_NE(cli.all().find(c.says), std::string::npos) << cli.all();
        EXPECT_FALSE(cli.printed("GetState ->")) << cli.all();
    }
}

} // namespace
