// Interop with a CANopen implementation nobody here wrote: the npm package
// `canopen` reads and writes the simulated drive and sends it NMT
// commands; our SDO client (the master's) reads and writes an npm device,
// and the npm client reads the master's own node.
// Node guarding is not in the package; the guarding checks are in
// SimDriveProgramTest.
#include <algorithm>
#include <chrono>
#include <functional>

#include "BusFixture.h"
#include "SteppedMaster.h"
#include "canopen/stack/CanFrame.h"
#include "canopen/stack/SdoClient.h"
#include "support/Peer.h"

using namespace simtest;

namespace {

std::string okValue(const std::string& jsonValue) { return "\"ok\":true,\"value\":" + jsonValue; }
const std::string kFailed = "\"ok\":false";
std::string codeField(uint32_t c) { return "\"code\":" + std::to_string(c); }

TEST_F(BusTest, NpmClientReadsAndWritesTheSimulatedDrive) {
    REQUIRE_NPM();
    auto drive = startDrive(5, {"--store", m_env.dir().file("d5.stored")});
    auto lines = npmClient(R"([
        {"op":"upload","node":5,"index":4096,"sub":0,"type":"u32"},
        {"op":"upload","node":5,"index":4104,"sub":0,"type":"string"},
        {"op":"upload","node":5,"index":4120,"sub":3,"type":"u32"},
        {"op":"download","node":5,"index":8192,"sub":0,"type":"string","value":"Spindle axis 2"},
        {"op":"upload","node":5,"index":8192,"sub":0,"type":"string"},
        {"op":"download","node":5,"index":24705,"sub":0,"type":"u32","value":12345},
        {"op":"upload","node":5,"index":24705,"sub":0,"type":"u32"},
        {"op":"download","node":5,"index":24676,"sub":0,"type":"i32","value":-7},
        {"op":"upload","node":5,"index":24676,"sub":0,"type":"i32"},
        {"op":"upload","node":5,"index":9029,"sub":0,"type":"u32"},
        {"op":"upload","node":5,"index":4120,"sub":9,"type":"u32"},
        {"op":"download","node":5,"index":24641,"sub":0,"type":"u16","value":1},
        {"op":"download","node":5,"index":24640,"sub":0,"type":"u8","value":1},
        {"op":"download","node":5,"index":4112,"sub":1,"type":"u32","value":1684107116},
        {"op":"download","node":5,"index":4112,"sub":1,"type":"u32","value":1702257011}
    ])");
    ASSERT_EQ(lines.size(), 15u);
    expectHas(lines, 0, {okValue("131474")});      // 0x1000 = 0x00020192
    expectHas(lines, 1, {okValue("\"VPD-480\"")}); // 0x1008, segmented
    expectHas(lines, 2, {okValue("131079")});      // 0x1018:3 = 0x00020007
    expectHas(lines, 3, {"\"ok\":true"});          // segmented download
    expectHas(lines, 4, {okValue("\"Spindle axis 2\"")});
    expectHas(lines, 5, {"\"ok\":true"});
    expectHas(lines, 6, {okValue("12345")});
    expectHas(lines, 7, {"\"ok\":true"});
    expectHas(lines, 8, {okValue("-7")});
    expectHas(lines, 9, {kFailed, codeField(0x06020000)});  // no object
    expectHas(lines, 10, {kFailed, codeField(0x06090011)}); // no subindex
    expectHas(lines, 11, {kFailed, codeField(0x06010002)}); // read only
    expectHas(lines, 12, {kFailed, codeField(0x06070010)}); // 1 byte into 2
    expectHas(lines, 13, {kFailed, codeField(0x08000020)}); // "load" is no store signature
    expectHas(lines, 14, {"\"ok\":true"});                  // "save"
}

TEST_F(BusTest, NpmNmtCommandsDriveTheSimulatedDrive) {
    REQUIRE_NPM();
    auto drive = startDrive(6, {"--heartbeat", "50"});
    // Each state is awaited in the heartbeat, so a slow machine only makes
    // the test slower; the first frames show the state before any command.
    auto lines = npmClient(R"([
        {"op":"states","node":6,"count":3},
        {"op":"nmt","node":6,"command":"start"},
        {"op":"waitState","node":6,"state":5},
        {"op":"nmt","node":6,"command":"stop"},
        {"op":"waitState","node":6,"state":4},
        {"op":"nmt","node":6,"command":"preop"},
        {"op":"waitState","node":6,"state":127},
        {"op":"nmt","node":6,"command":"start"},
        {"op":"waitState","node":6,"state":5},
        {"op":"nmt","node":6,"command":"resetComm"},
        {"op":"waitState","node":6,"state":0},
        {"op":"states","node":6,"count":2}
    ])");
    ASSERT_EQ(lines.size(), 12u);
    expectHas(lines, 0, {okValue("[127,127,127]")});
    for (size_t i = 1; i < 11; ++i)
        expectHas(lines, i, {"\"ok\":true"});
    // After the reset's boot-up: pre-operational again.
    expectHas(lines, 11, {okValue("[127,127]")});
}

// Our SDO client (the master's) against the npm device's SDO server.
class OurClient {
public:
    OurClient(tamsel::hub::HubClient& bus, uint8_t node)
        : m_bus(bus), m_client([this](const canopen::CanFrame& f) { return m_bus.send(canopen::toCanMessage(f)); }) {
        m_client.init();
        EXPECT_TRUE(m_client.enable(node));
        m_client.setRequestTimeout(1000);
    }
    bool upload(uint16_t index, uint8_t sub, std::vector<uint8_t>& out) {
        if (!m_client.prepare(index, sub, 1024) || !m_client.upload())
            return false;
        if (!run())
            return false;
        out = m_client.data();
        out.resize(m_client.transferredSize());
        return true;
    }
    bool download(uint16_t index, uint8_t sub, const std::vector<uint8_t>& data) {
        if (!m_client.prepare(index, sub, static_cast<uint32_t>(data.size())) || !m_client.download(data.data()))
            return false;
        return run();
    }
    uint32_t abortCode() const { return m_client.abortCode(); }

private:
    bool run() {
        auto last = std::chrono::steady_clock::now();
        while (m_client.completion() == canopen::SdoClient::Started) {
            CanMessage m;
            if (m_bus.receive(m, 5)) {
                canopen::CanFrame f = canopen::fromCanMessage(m);
                if (!f.remote() && f.id() == m_client.responseCobId())
                    m_client.onResponse(f);
            }
            auto now = std::chrono::steady_clock::now();
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (ms > 0) {
                m_client.tick(static_cast<uint32_t>(ms));
                last += std::chrono::milliseconds(ms);
            }
        }
        return m_client.completion() == canopen::SdoClient::Succeeded;
    }
    tamsel::hub::HubClient& m_bus;
    canopen::SdoClient m_client;
};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(BusTest, OurSdoClientReadsAndWritesTheNpmDevice) {
    REQUIRE_NPM();
    auto device = npmDevice(32);
    auto bus = joinBus();
    OurClient client(*bus, 32);
    std::vector<uint8_t> v;
    // Expedited upload of 4 bytes and of 1 byte.
    ASSERT_TRUE(client.upload(0x2001, 0, v)) << std::hex << client.abortCode();
    EXPECT_EQ(v, (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    ASSERT_TRUE(client.upload(0x2000, 0, v)) << std::hex << client.abortCode();
    EXPECT_EQ(v, std::vector<uint8_t>{0x11});
    // Segmented upload.
    ASSERT_TRUE(client.upload(0x2002, 0, v)) << std::hex << client.abortCode();
    EXPECT_EQ(std::string(v.begin(), v.end()), "A text longer than one segment");
    ASSERT_TRUE(client.upload(0x1008, 0, v)) << std::hex << client.abortCode();
    EXPECT_EQ(std::string(v.begin(), v.end()), "node-canopen interop peer");
    // Expedited and segmented downloads, read back.
    ASSERT_TRUE(client.download(0x2000, 0, {0x5A})) << std::hex << client.abortCode();
    ASSERT_TRUE(client.upload(0x2000, 0, v));
    EXPECT_EQ(v, std::vector<uint8_t>{0x5A});
    ASSERT_TRUE(client.download(0x2002, 0, bytes("Written by the master's client"))) << std::hex << client.abortCode();
    ASSERT_TRUE(client.upload(0x2002, 0, v));
    EXPECT_EQ(std::string(v.begin(), v.end()), "Written by the master's client");
    // The npm server's refusals reach us as abort codes.
    EXPECT_FALSE(client.upload(0x2100, 0, v));
    EXPECT_EQ(client.abortCode(), 0x06020000u);
    EXPECT_FALSE(client.download(0x2003, 0, {0x01, 0x00}));
    EXPECT_EQ(client.abortCode(), 0x06010002u);
}

TEST_F(BusTest, NmtCommandsFromOurSideDriveTheNpmDevice) {
    REQUIRE_NPM();
    auto device = npmDevice(33, 50);
    auto bus = joinBus();
    auto nmt = [&](uint8_t command, uint8_t node) {
        EXPECT_TRUE(bus->send(canopen::toCanMessage(canopen::CanFrame::make(canopen::cob::kNmt, {command, node}))));
    };
    // Heartbeat states of node 33 seen within ms.
    auto states = [&](uint32_t ms) {
        std::vector<int> seen;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        CanMessage m;
        while (std::chrono::steady_clock::now() < end)
            if (bus->receive(m, 10) && m.id == 0x700u + 33 && !m.rtr && m.dlc == 1)
                seen.push_back(m.data[0]);
        return seen;
    };
    auto reaches = [&](int state) {
        for (int i = 0; i < 50; ++i) {
            auto seen = states(100);
            if (std::find(seen.begin(), seen.end(), state) != seen.end())
                return true;
        }
        return false;
    };
    nmt(canopen::nmt::kStart, 33);
    EXPECT_TRUE(reaches(canopen::nmt::kStateOperational));
    nmt(canopen::nmt::kStop, 33);
    EXPECT_TRUE(reaches(canopen::nmt::kStateStopped));
    nmt(canopen::nmt::kEnterPreOperational, 33);
    EXPECT_TRUE(reaches(canopen::nmt::kStatePreOperational));
    // Addressed to another node: no change.
    states(200);
    nmt(canopen::nmt::kStart, 34);
    auto after = states(400);
    ASSERT_FALSE(after.empty());
    for (int st : after)
        EXPECT_EQ(st, canopen::nmt::kStatePreOperational);
    // Node 0 addresses every node.
    nmt(canopen::nmt::kStart, 0);
    EXPECT_TRUE(reaches(canopen::nmt::kStateOperational));
}

TEST_F(BusTest, NpmClientReadsTheMastersOwnNode) {
    REQUIRE_NPM();
    SteppedMaster master(hubAddress());
    ASSERT_TRUE(master.waitFor([](canopen::CanopenMaster& s) { return s.NmtState() == canopen::OPERATIONAL; }, 5000));
    auto lines = npmClient(R"([
        {"op":"upload","node":2,"index":4096,"sub":0,"type":"u32"},
        {"op":"upload","node":2,"index":4104,"sub":0,"type":"string"},
        {"op":"upload","node":2,"index":4105,"sub":0,"type":"string"},
        {"op":"upload","node":2,"index":4106,"sub":0,"type":"string"},
        {"op":"upload","node":2,"index":4120,"sub":1,"type":"u32"},
        {"op":"download","node":2,"index":4119,"sub":0,"type":"u16","value":250},
        {"op":"upload","node":2,"index":4119,"sub":0,"type":"u16"},
        {"op":"upload","node":2,"index":8192,"sub":0,"type":"u32"},
        {"op":"upload","node":2,"index":4106,"sub":0,"type":"string","block":true},
        {"op":"download","node":2,"index":4119,"sub":0,"type":"u16","value":300,"block":true},
        {"op":"upload","node":2,"index":4119,"sub":0,"type":"u16","block":true}
    ])");
    ASSERT_EQ(lines.size(), 11u);
    auto has = [&](size_t i, const std::string& part) {
        EXPECT_NE(lines[i].find(part), std::string::npos) << lines[i] << "\nlacks " << part;
    };
    has(0, "\"ok\":true,\"value\":401"); // 0x00000191
    has(1, "\"ok\":true,\"value\":\"DIZE\"");
    has(2, "\"ok\":true,\"value\":\"platform\""); // segmented
    has(3, "\"ok\":true,\"value\":\"Version 4.1\"");
    has(4, "\"ok\":true,\"value\":16909060"); // 0x01020304
    has(5, "\"ok\":true");
    has(6, "\"ok\":true,\"value\":250");
    has(7, "\"code\":" + std::to_string(0x06020000));
    // The own node's server by block transfer too.
    has(8, "\"ok\":true,\"value\":\"Version 4.1\"");
    has(9, "\"ok\":true");
    has(10, "\"ok\":true,\"value\":300");
}

} // namespace
