// DCP between the tool's client and the simulated station as a real
// program, in two network namespaces of the test joined by a veth pair;
// tshark decodes every frame that went over it.
#include "profidrive/profinet/Dcp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "platform/Clock.h"
#include "support/Capture.h"
#include "support/Netns.h"
#include "support/Program.h"
#include "support/TestEnv.h"

namespace {

using namespace profinet;

// Rows whose first field is the DCP xid: the first row of each xid, in
// their order, without the xid.
std::vector<std::vector<std::string>> onePerXid(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::vector<std::string>> out;
    std::set<std::string> seen;
    for (const auto& row : rows)
        if (!row.empty() && seen.insert(row[0]).second)
            out.emplace_back(row.begin() + 1, row.end());
    return out;
}
using testenv::VethPair;

class DcpRun : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_VETH_PAIR(pair);
        REQUIRE_PEER(testenv::TsharkPresent(), "tshark is missing (Debian package tshark)");
        const std::string why = capture.start(pair, true, VethPair::kInterfaceA, dir.file("dcp.pcap"));
        ASSERT_EQ(why, "");
        ASSERT_TRUE(pair.enterA());
    }

    // The simulated station on side B; its MAC from the ready line.
    void startStation(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{testenv::binDir() + "/tamsel-simdrive",
                                      "--profinet",
                                      VethPair::kInterfaceB,
                                      "--station-store",
                                      dir.file("station"),
                                      "--control",
                                      dir.file("control")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        station = std::make_unique<testenv::Program>();
        ASSERT_TRUE(station->start(pair.inB(argv)));
        ASSERT_TRUE(station->waitFor(": ready", 10000)) << station->all();
        const std::string line = station->lines().back();
        const size_t open = line.find('(');
        ASSERT_NE(open, std::string::npos);
        unsigned m[6];
        ASSERT_EQ(std::sscanf(line.c_str() + open + 1, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]),
                  6);
        for (int i = 0; i < 6; ++i)
            stationMac[static_cast<size_t>(i)] = static_cast<uint8_t>(m[i]);
    }

    void openPort() {
        std::string error;
        port = RawL2Port::Open(VethPair::kInterfaceA, error);
        ASSERT_TRUE(port) << error;
        client = std::make_unique<DcpClient>(*port, plat::systemClock());
    }

    // Every frame of the run, judged by tshark.
    void expectCleanCapture() {
        capture.stop();
        const auto problems =
            testenv::TsharkProblems(capture.file(), {"eth:ethertype:pn_rt:pn_dcp", "eth:ethertype:arp"});
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << "\n" << capture.log();
    }

    void tell(const std::string& line) {
        std::ofstream(dir.file("control"), std::ios::app) << line << "\n";
        ASSERT_TRUE(station->waitFor("done: " + line, 5000));
    }

    testenv::TempDir dir;
    VethPair pair;
    testenv::Capture capture;
    std::unique_ptr<testenv::Program> station;
    Mac stationMac{};
    std::unique_ptr<RawL2Port> port;
    std::unique_ptr<DcpClient> client;
};

TEST_F(DcpRun, IdentifyAllFindsTheStationWithItsNameAndIdentity) {
    startStation({"--name", "drive-1"});
    openPort();
    const auto found = client->IdentifyAll(20);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].mac, stationMac);
    EXPECT_EQ(found[0].name, "drive-1");
    EXPECT_EQ(found[0].vendorId, 0x1A7E);
    EXPECT_EQ(found[0].deviceId, 0x0480);
    EXPECT_EQ(found[0].role, dcp::kRoleDevice);
    EXPECT_FALSE(found[0].hasIp());
    const auto byName = client->IdentifyByName("drive-1");
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->mac, stationMac);
    EXPECT_FALSE(client->IdentifyByName("drive-2"));

    expectCleanCapture();
    // tshark reads the request and the answers as we meant them.
    const auto requests = testenv::TsharkFields(capture.file(), "pn_dcp.service_type == 0",
                                                {"pn_rt.frame_id", "pn_dcp.service_id", "pn_dcp.response_delay",
                                                 "pn_dcp.suboption_all", "pn_dcp.suboption_device_nameofstation"});
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0], (std::vector<std::string>{"65278", "5", "20", "255", ""}));
    EXPECT_EQ(requests[1], (std::vector<std::string>{"65278", "5", "1", "", "drive-1"}));
    const auto answers =
        testenv::TsharkFields(capture.file(), "pn_dcp.service_type == 1",
                              {"pn_rt.frame_id", "pn_dcp.suboption_device_nameofstation", "pn_dcp.suboption_vendor_id",
                               "pn_dcp.suboption_device_id", "pn_dcp.suboption_device_role", "pn_dcp.suboption_ip_ip"});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], (std::vector<std::string>{"65279", "drive-1", "0x1a7e", "0x0480", "0x01", "0.0.0.0"}));
}

TEST_F(DcpRun, NameAndIpAreSetTemporarilyOrForGood) {
    startStation();
    openPort();
    ASSERT_TRUE(client->SetName(stationMac, "drive-2", true)) << client->LastError();
    ASSERT_TRUE(client->SetIp(stationMac, 0x0AD30002, 0xFFFFFF00, 0, false)) << client->LastError();
    auto got = client->Get(stationMac);
    ASSERT_TRUE(got) << client->LastError();
    EXPECT_EQ(got->name, "drive-2");
    EXPECT_EQ(got->ip, 0x0AD30002u);
    EXPECT_EQ(got->mask, 0xFFFFFF00u);
    EXPECT_EQ(got->ipInfo & 3, dcp::kIpInfoSet);

    // Power off and on: the permanent name stays, the temporary IP is gone.
    station->stop();
    startStation();
    got = client->Get(stationMac);
    ASSERT_TRUE(got) << client->LastError();
    EXPECT_EQ(got->name, "drive-2");
    EXPECT_FALSE(got->hasIp());
    ASSERT_TRUE(client->SetIp(stationMac, 0x0AD30003, 0xFFFFFF00, 0x0AD30001, true)) << client->LastError();
    EXPECT_FALSE(client->SetName(stationMac, "Drive 2", false));
    station->stop();
    startStation();
    got = client->Get(stationMac);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ip, 0x0AD30003u);
    EXPECT_EQ(got->gateway, 0x0AD30001u);

    expectCleanCapture();
    // A request whose answer is late on a loaded machine goes out again
    // with its xid, and both answers may come: each xid counts once.
    const auto sets =
        onePerXid(testenv::TsharkFields(capture.file(), "pn_dcp.service_id == 4 && pn_dcp.service_type == 0",
                                        {"pn_dcp.xid", "pn_rt.frame_id", "pn_dcp.block_qualifier",
                                         "pn_dcp.suboption_device_nameofstation", "pn_dcp.suboption_ip_ip"}));
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0], (std::vector<std::string>{"65277", "1", "drive-2", ""}));
    EXPECT_EQ(sets[1], (std::vector<std::string>{"65277", "0", "", "10.211.0.2"}));
    EXPECT_EQ(sets[2], (std::vector<std::string>{"65277", "1", "", "10.211.0.3"}));
    const auto results =
        onePerXid(testenv::TsharkFields(capture.file(), "pn_dcp.service_id == 4 && pn_dcp.service_type == 1",
                                        {"pn_dcp.xid", "pn_dcp.suboption_control", "pn_dcp.block_error"}));
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results)
        EXPECT_EQ(r, (std::vector<std::string>{"4", "0"}));
}

TEST_F(DcpRun, ASilentStationIsReportedWithinTheBounds) {
    startStation({"--name", "drive-1"});
    openPort();
    tell("silent");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->IdentifyAll(10).empty());
    EXPECT_FALSE(client->IdentifyByName("drive-1"));
    EXPECT_EQ(client->LastError(), "no station named \"drive-1\" answered");
    EXPECT_FALSE(client->Get(stationMac));
    EXPECT_NE(client->LastError().find("did not answer"), std::string::npos);
    const auto took = std::chrono::steady_clock::now() - start;
    // Window and grace, twice the name's, three Gets: well below 5 s.
    EXPECT_LT(took, std::chrono::seconds(5));
    expectCleanCapture();
}

// The judge itself: a file with a good DCP frame, one whose block runs
// past its end and one of a protocol the run does not allow.
TEST(DcpJudge, BrokenAndForeignFramesAreReported) {
    REQUIRE_PEER(testenv::TsharkPresent(), "tshark is missing (Debian package tshark)");
    testenv::TempDir dir;
    const Mac tool{0x02, 0, 0, 0, 0, 1};
    Bytes good = BuildIdentifyAll(tool, 1, 1);
    Bytes broken = BuildIdentifyByName(tool, 2, 1, "drive-1");
    broken[29] = 0x40; // the name block claims 64 bytes
    Bytes foreign = good;
    foreign[12] = 0x86; // IPv6
    foreign[13] = 0xDD;
    std::ofstream f(dir.file("judge.pcap"), std::ios::binary);
    auto u32 = [&f](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&f](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    u32(0xA1B2C3D4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(1); // Ethernet
    uint32_t second = 1;
    for (Bytes* frame : {&good, &broken, &foreign}) {
        frame->resize(std::max<size_t>(frame->size(), 60), 0);
        u32(second++);
        u32(0);
        u32(static_cast<uint32_t>(frame->size()));
        u32(static_cast<uint32_t>(frame->size()));
        f.write(reinterpret_cast<const char*>(frame->data()), static_cast<std::streamsize>(frame->size()));
    }
    f.close();
    const auto problems = testenv::TsharkProblems(dir.file("judge.pcap"), {"eth:ethertype:pn_rt:pn_dcp"});
    ASSERT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
    EXPECT_EQ(problems[0].rfind("frame 2:", 0), 0u) << problems[0];
    EXPECT_EQ(problems[1].rfind("frame 3:", 0), 0u) << problems[1];
}

} // namespace
