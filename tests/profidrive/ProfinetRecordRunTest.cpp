// Record access between the tool's PNIO client and the simulated station
// as a real program, in two network namespaces of the test: Read
// Implicit of I&M0, the supervisor's device access connection, the
// PROFIdrive parameter channel as record 0xB02E, release, and the
// device's refusal afterwards with its PNIO status decoded. tshark decodes
// every frame.
#include "profidrive/profinet/Dcp.h"
#include "profidrive/profinet/PnioClient.h"
#include "profidrive/profinet/ProfinetExchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/Clock.h"
#include "profidrive/channel/ParameterChannel.h"
#include "support/Capture.h"
#include "support/Netns.h"
#include "support/Program.h"
#include "support/TestEnv.h"

namespace {

using namespace profinet;
using testenv::VethPair;

constexpr uint32_t kStationIp = 0x0AD30002; // 10.211.0.2

class RecordRun : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_VETH_PAIR(pair);
        REQUIRE_PEER(testenv::TsharkPresent(), "tshark is missing (Debian package tshark)");
        ASSERT_EQ(capture.start(pair, true, VethPair::kInterfaceA, dir.file("record.pcap")), "");
        ASSERT_TRUE(pair.enterA());
    }

    // The station on side B with an IP address of the pair's network.
    std::vector<std::string> stationArgv() const {
        return {testenv::binDir() + "/tamsel-simdrive",
                "--profinet",
                VethPair::kInterfaceB,
                "--name",
                "drive-1",
                "--ip",
                "10.211.0.2/24",
                "--station-store",
                dir.file("station"),
                "--store",
                dir.file("stored"),
                "--control",
                dir.file("control")};
    }

    void startStation(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = stationArgv();
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(station.start(pair.inB(argv)));
        ASSERT_TRUE(station.waitFor(": ready", 10000)) << station.all();
        std::string error;
        udp = UdpSocketTransport::Connect(kStationIp, kPnioUdpPort, error);
        ASSERT_TRUE(udp) << error;
        client = std::make_unique<PnioClient>(*udp, plat::systemClock(), 0x1A7E, 0x0480);
    }

    void tell(const std::string& line) {
        std::ofstream(dir.file("control"), std::ios::app) << line << "\n";
        ASSERT_TRUE(station.waitFor("done: " + line, 5000));
    }

    std::vector<std::string> problems() {
        capture.stop();
        return testenv::TsharkProblems(capture.file(), {"eth:ethertype:ip:udp:dcerpc", "eth:ethertype:arp"});
    }

    // P980's description read through the exchange: a whole parameter request.
    uint32_t readP980Description(ProfinetExchange& exchange, std::vector<uint8_t>& response) {
        std::array<uint8_t, profidrive::kRequestBufferBytes> buffer{};
        uint8_t length = 0;
        profidrive::makeReadDescriptionRequest(buffer, 980, 2, length, 0);
        const uint32_t result = exchange.doSyncDPV1Request(buffer, length, 500);
        response.assign(buffer.begin(), buffer.begin() + length);
        return result;
    }

    testenv::TempDir dir;
    VethPair pair;
    testenv::Capture capture;
    testenv::Program station;
    std::unique_ptr<UdpSocketTransport> udp;
    std::unique_ptr<PnioClient> client;
    const Mac toolMac{0x02, 0, 0, 0, 0, 1};
};

TEST_F(RecordRun, ImplicitReadConnectParameterAccessAndRelease) {
    startStation();
    PnioClient::Outcome o = client->ReadImplicit(RecordAddress{0, 0, 1, pnio::kIndexIM0}, 256);
    ASSERT_TRUE(o.ok) << o.error;
    const auto im0 = ParseIM0(o.data);
    ASSERT_TRUE(im0);
    EXPECT_EQ(im0->vendorId, 0x1A7E);
    EXPECT_EQ(im0->orderId, "VPD-480-PN");
    EXPECT_EQ(im0->profileId, 0x3A00);

    o = client->Connect(toolMac, "tamsel");
    ASSERT_TRUE(o.ok) << o.error;
    ProfinetExchange exchange(*client, plat::systemClock(), RecordAddress{}, toolMac, "tamsel");
    std::vector<uint8_t> response;
    ASSERT_EQ(readP980Description(exchange, response), 0u) << exchange.LastError();
    ASSERT_GE(response.size(), 8u);
    EXPECT_EQ(response[1], 0x01); // positive read answer
    o = client->Release();
    ASSERT_TRUE(o.ok) << o.error;
    // After the release the device knows the connection no more.
    o = client->Write(RecordAddress{}, {1, 1, 0, 1, 0x10, 0, 0x03, 0xD4, 0, 0});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.status.value(), 0xDF814005u) << o.error;
    EXPECT_NE(o.error.find("AR UUID unknown"), std::string::npos) << o.error;

    const auto bad = problems();
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    // The connect holds the AR block alone, with DeviceAccess set.
    const auto connect = testenv::TsharkFields(
        capture.file(), "dcerpc.pkt_type == 0 && dcerpc.opnum == 0",
        {"pn_io.block_type", "pn_io.ar_properties.device_access", "pn_io.cminitiator_station_name"});
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(connect[0], (std::vector<std::string>{"0x0101", "0x00000001", "tamsel"}));
    // tshark names the AR type in a text of its own: its bytes say it.
    EXPECT_EQ(testenv::TsharkRawValues(capture.file(), "dcerpc.pkt_type == 0 && dcerpc.opnum == 0", "pn_io.artype_req"),
              std::vector<std::string>{"0006"});
    // The parameter request as tshark reads PROFIdrive.
    const auto request = testenv::TsharkFields(
        capture.file(), "dcerpc.pkt_type == 0 && dcerpc.opnum == 3",
        {"pn_io.index", "pn_io.profidrive.parameter.request_id", "pn_io.profidrive.parameter.attribute",
         "pn_io.profidrive.parameter.number", "pn_io.profidrive.parameter.index"});
    ASSERT_GE(request.size(), 1u);
    EXPECT_EQ(request[0], (std::vector<std::string>{"0xb02e", "0x01", "0x20", "980", "2"}));
    const auto answer =
        testenv::TsharkFields(capture.file(), "dcerpc.pkt_type == 2 && dcerpc.opnum == 2 && pn_io.index == 0xb02e",
                              {"pn_io.profidrive.parameter.response_id", "pn_io.profidrive.parameter.format"});
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0][0], "0x01");
    const auto release = testenv::TsharkFields(capture.file(), "dcerpc.pkt_type == 2 && dcerpc.opnum == 1",
                                               {"pn_io.block_type", "pn_io.status"});
    ASSERT_EQ(release.size(), 1u);
    EXPECT_EQ(release[0][0], "0x8114");
}

// A long answer in small fragments, one of them lost on its first way:
// the request goes out again and the whole answer comes back. tshark
// puts the fragments of each answer together.
TEST_F(RecordRun, ALostFragmentIsMadeGoodByTheRequestsRetransmission) {
    startStation();
    tell("fragment-size 48");
    tell("drop-fragment 1");
    const PnioClient::Outcome o = client->ReadImplicit(RecordAddress{0, 0, 1, pnio::kIndexIM0}, 256);
    ASSERT_TRUE(o.ok) << o.error;
    const auto im0 = ParseIM0(o.data);
    ASSERT_TRUE(im0);
    EXPECT_EQ(im0->orderId, "VPD-480-PN");
    EXPECT_GE(client->Rpc().retransmissions, 1u);
    EXPECT_GE(client->Rpc().fragmentsReceived, 4u);
    const auto bad = problems();
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    // Every answer fragment carries the fragment flag; the last one says so.
    const auto fragments = testenv::TsharkFields(capture.file(), "dcerpc.pkt_type == 2",
                                                 {"dcerpc.dg_flags1_frag", "dcerpc.dg_flags1_last_frag"});
    EXPECT_GE(fragments.size(), 5u);
    for (const auto& f : fragments)
        EXPECT_EQ(f[0], "1") << ::testing::PrintToString(fragments);
    EXPECT_EQ(fragments.back()[1], "1");
}

// Requests longer than a fragment may be: the connect and the parameter
// request go out in fragments, the station puts each together and
// answers it, and tshark reassembles and decodes them too.
TEST_F(RecordRun, LongRequestsTravelInFragmentsAndTheStationPutsThemTogether) {
    startStation();
    client->Rpc().timing().maxFragmentBody = 48;
    ASSERT_TRUE(client->Connect(toolMac, "tamsel").ok);
    ProfinetExchange exchange(*client, plat::systemClock(), RecordAddress{}, toolMac, "tamsel");
    std::vector<uint8_t> response;
    ASSERT_EQ(readP980Description(exchange, response), 0u) << exchange.LastError();
    ASSERT_GE(response.size(), 8u);
    EXPECT_EQ(response[1], 0x01);
    EXPECT_GE(client->Rpc().fragmentsSent, 6u);
    ASSERT_TRUE(client->Release().ok);

    const auto bad = problems();
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    // Every request went in fragments, each but the last asking for no
    // acknowledgement.
    const auto fragments = testenv::TsharkFields(capture.file(), "dcerpc.pkt_type == 0",
                                                 {"dcerpc.dg_flags1_frag", "dcerpc.dg_flags1_last_frag"});
    ASSERT_GE(fragments.size(), 6u);
    for (const auto& f : fragments)
        EXPECT_EQ(f[0], "1") << ::testing::PrintToString(fragments);
    // Put together (in the frame of the last fragment), the connect holds
    // its AR block and the write the request.
    const auto connect =
        testenv::TsharkFields(capture.file(), "dcerpc.pkt_type == 0 && dcerpc.opnum == 0 && pn_io.block_type",
                              {"pn_io.block_type", "pn_io.cminitiator_station_name"});
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(connect[0], (std::vector<std::string>{"0x0101", "tamsel"}));
    const auto request =
        testenv::TsharkFields(capture.file(), "dcerpc.pkt_type == 0 && dcerpc.opnum == 3 && pn_io.index",
                              {"pn_io.index", "pn_io.profidrive.parameter.number"});
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0], (std::vector<std::string>{"0xb02e", "980"}));
}

// A late answer: the request is sent again when its attempt's wait ends,
// and the answer still comes within the call's bound.
TEST_F(RecordRun, ALateAnswerIsWaitedForWithinTheBound) {
    startStation();
    tell("late 1500 1");
    const auto start = std::chrono::steady_clock::now();
    const PnioClient::Outcome o = client->ReadImplicit(RecordAddress{0, 0, 1, pnio::kIndexIM0}, 256);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_GE(client->Rpc().retransmissions, 1u);
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::milliseconds(client->Rpc().timing().maxCallMs));
    const auto bad = problems();
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
}

// The device refuses a record: the PNIO status of the answer is decoded,
// and tshark reads the same four bytes.
TEST_F(RecordRun, ARefusedRecordTellsItsPnioStatus) {
    startStation();
    ASSERT_TRUE(client->Connect(toolMac, "tamsel").ok);
    tell("pnio-error 0xB6 1");
    PnioClient::Outcome o = client->Write(RecordAddress{}, {1, 1, 0, 1, 0x10, 0, 0x03, 0xD4, 0, 0});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.status.value(), 0xDF80B600u) << o.error;
    EXPECT_NE(o.error.find("access: access denied"), std::string::npos) << o.error;
    // A record the device does not have.
    o = client->Read(RecordAddress{0, 1, 1, 0x1234}, 64);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.status.value(), 0xDE80B000u) << o.error;
    EXPECT_NE(o.error.find("access: invalid index"), std::string::npos) << o.error;
    ASSERT_TRUE(client->Release().ok);
    const auto bad = problems();
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    const auto statuses =
        testenv::TsharkFields(capture.file(), "dcerpc.pkt_type == 2 && (dcerpc.opnum == 2 || dcerpc.opnum == 3)",
                              {"pn_io.error_code", "pn_io.error_decode", "pn_io.error_code1", "pn_io.error_code2"});
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0][0].substr(0, 4), "0xdf") << ::testing::PrintToString(statuses);
    EXPECT_EQ(statuses[1][0].substr(0, 4), "0xde") << ::testing::PrintToString(statuses);
}

// A silent device: the call gives up after its attempts, within its bound,
// and says so.
TEST_F(RecordRun, ASilentDeviceIsReportedWithinTheBound) {
    startStation();
    tell("rpc-silent");
    // Measured on the clock the client waits by (whole milliseconds): on a
    // finer clock its waits may end up to a millisecond short.
    plat::Clock& clock = plat::systemClock();
    const uint32_t start = clock.tickMs();
    const PnioClient::Outcome o = client->ReadImplicit(RecordAddress{0, 0, 1, pnio::kIndexIM0}, 256);
    const uint32_t took = clock.tickMs() - start;
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.timedOut);
    EXPECT_NE(o.error.find("no answer after 3 requests"), std::string::npos) << o.error;
    const RpcTiming& t = client->Rpc().timing();
    EXPECT_GE(took, t.attemptMs * static_cast<uint32_t>(t.attempts));
    EXPECT_LT(took, t.maxCallMs);
    EXPECT_EQ(client->Rpc().retransmissions, 2u);
}

// The drive takes its time: the reads meet a state conflict and are
// repeated until the answer is there. A device without the local
// parameter record is asked through the global one.
TEST_F(RecordRun, TheParameterChannelWaitsForTheDriveAndFindsTheGlobalRecord) {
    startStation();
    ASSERT_TRUE(client->Connect(toolMac, "tamsel").ok);
    ProfinetExchange exchange(*client, plat::systemClock(), RecordAddress{}, toolMac, "tamsel");
    tell("not-ready 3");
    std::vector<uint8_t> response;
    ASSERT_EQ(readP980Description(exchange, response), 0u) << exchange.LastError();
    ASSERT_GE(response.size(), 4u);
    EXPECT_EQ(response[1], 0x01);
    tell("no-local-access");
    ASSERT_EQ(readP980Description(exchange, response), 0u) << exchange.LastError();
    EXPECT_EQ(response[1], 0x01);
    EXPECT_EQ(exchange.Address().index, pnio::kIndexParameterGlobal);
    ASSERT_TRUE(client->Release().ok);

    const auto bad = problems();
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    // Three refused reads of 0xB02E before the answer, each a state conflict
    // (ErrorCode1 0xB5, which tshark prints in decimal).
    const auto reads = testenv::TsharkFields(capture.file(), "dcerpc.pkt_type == 2 && dcerpc.opnum == 2",
                                             {"pn_io.index", "pn_io.error_code1"});
    ASSERT_EQ(reads.size(), 5u) << ::testing::PrintToString(reads);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(reads[i], (std::vector<std::string>{"0xb02e", "181"})) << ::testing::PrintToString(reads);
    EXPECT_EQ(reads[3][0], "0xb02e");
    EXPECT_EQ(reads[4][0], "0xb02f");
    // The write to the local record was refused first, then went to the global one.
    const auto writes =
        testenv::TsharkFields(capture.file(), "dcerpc.pkt_type == 0 && dcerpc.opnum == 3", {"pn_io.index"});
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1][0], "0xb02e");
    EXPECT_EQ(writes[2][0], "0xb02f");
}

// The device restarts and forgets the connection: the next parameter
// request meets "AR UUID unknown", connects again once and goes through.
TEST_F(RecordRun, AfterTheDevicesRestartTheChannelConnectsAgain) {
    startStation();
    ASSERT_TRUE(client->Connect(toolMac, "tamsel").ok);
    ProfinetExchange exchange(*client, plat::systemClock(), RecordAddress{}, toolMac, "tamsel");
    std::vector<uint8_t> response;
    ASSERT_EQ(readP980Description(exchange, response), 0u) << exchange.LastError();
    const Uuid before = client->AR();
    station.stop();
    ASSERT_TRUE(station.start(pair.inB(stationArgv())));
    ASSERT_TRUE(station.waitFor(": ready", 10000)) << station.all();
    ASSERT_EQ(readP980Description(exchange, response), 0u) << exchange.LastError();
    EXPECT_EQ(response[1], 0x01);
    EXPECT_NE(client->AR(), before);
    ASSERT_TRUE(client->Release().ok);

    const auto bad = problems();
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    const auto connects =
        testenv::TsharkFields(capture.file(), "dcerpc.pkt_type == 2 && dcerpc.opnum == 0", {"pn_io.ar_uuid"});
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_NE(connects[0], connects[1]);
}

} // namespace
