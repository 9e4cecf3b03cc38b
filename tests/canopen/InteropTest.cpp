// Our stack against a CANopen implementation nobody here wrote: the npm
// package "canopen" (tests/npm) on the same hub. Our SDO client reads and
// writes its device; its SDO client and NMT master work on our master's
// own node. Skipped, with the reason, when node or the package is missing;
// failed instead under CI=true.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "canopen/stack/CanopenMaster.h"
#include "canopen/port/TalCanPort.h"
#include "platform/Clock.h"
#include "platform/Profile.h"
#include "sim/bus/HubProcess.h"
#include "support/Peer.h"
#include "support/TestEnv.h"

using namespace canopen;
using tamsel::hub::ChildProcess;

namespace {

std::string onPath(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return {};
}

std::string npmDir() { return testenv::sourceDir() + "/tests/npm"; }

// The npm peer runs until its input closes or it is stopped.
const ChildProcess::Options kHeldInput{.inputPipe = true, .termTimeoutMs = 3000};

class InteropTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    tamsel::hub::HubProcess hub;
    plat::SteadyClock clock;
    std::string node;
    std::unique_ptr<TalCanPort> port;
    std::unique_ptr<CanopenMaster> master;

    void SetUp() override {
        node = onPath("node");
        struct stat st;
        REQUIRE_PEER(!node.empty(), "node is not installed");
        REQUIRE_PEER(::stat((npmDir() + "/node_modules/canopen/package.json").c_str(), &st) == 0,
                     "the npm package canopen is not installed in tests/npm (scripts/install-npm.sh)");
        std::string error;
        ASSERT_TRUE(hub.start(testenv::binDir() + "/tamsel-canhub", {}, &error)) << error;
        ::setenv("TAMSEL_CANHUB", hub.address().c_str(), 1);
        plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
        ASSERT_TRUE(ini.writeString("GTALSIM", "Driver", testenv::libDir() + "/PCAN_USB.so"));
        port = std::make_unique<TalCanPort>(testenv::libDir() + "/TALDRV32.so", clock);
        master = std::make_unique<CanopenMaster>(*port, clock);
        master->SetBaudrateIndex(8);
        master->InitCANopen(2);
        ASSERT_TRUE(runUntil([&] { return master->ModuleState() == STACK_ENABLED; }, 10000));
    }
    void pass() { master->StackPass(); }
    template <class Done> bool runUntil(Done done, uint32_t limitMs) {
        uint32_t start = clock.tickMs();
        while (!done() && clock.tickMs() - start < limitMs) {
            pass();
            clock.sleepMs(1);
        }
        return done();
    }
    // One SDO request of our client; the abort code, 0 on success.
    uint32_t upload(uint16_t index, uint8_t sub, std::vector<uint8_t>& value) {
        EXPECT_TRUE(master->SDO_Prepare_Transfer(index, sub, 1024));
        EXPECT_TRUE(master->gSdoC_Upload());
        EXPECT_TRUE(runUntil([&] { return !master->sdoClient().busy(); }, 5000));
        value = master->sdoClient().data();
        return master->sdoClient().completion() == SdoClient::Succeeded ? 0 : master->gSdoC_GetAbortCode();
    }
    uint32_t download(uint16_t index, uint8_t sub, const std::vector<uint8_t>& value) {
        EXPECT_TRUE(master->SDO_Prepare_Transfer(index, sub, static_cast<uint32_t>(value.size())));
        EXPECT_TRUE(master->gSdoC_Download(value.data()));
        EXPECT_TRUE(runUntil([&] { return !master->sdoClient().busy(); }, 5000));
        return master->sdoClient().completion() == SdoClient::Succeeded ? 0 : master->gSdoC_GetAbortCode();
    }
};

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(InteropTest, OurClientReadsAndWritesTheirDevice) {
    ChildProcess device;
    ASSERT_TRUE(
        device.start({node, npmDir() + "/interop.js", "device", "--hub", hub.address(), "--id", "7"}, kHeldInput));
    ASSERT_TRUE(device.waitFor("ready", 30000)) << device.output();
    ASSERT_TRUE(master->gSdoC_Enable(7));
    master->SetSdoTimeout(1000);
    std::vector<uint8_t> v;
    ASSERT_EQ(upload(0x2000, 0, v), 0u);
    EXPECT_EQ(v, (std::vector<uint8_t>{0x11}));
    ASSERT_EQ(upload(0x2001, 0, v), 0u);
    EXPECT_EQ(v, (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    ASSERT_EQ(upload(0x2002, 0, v), 0u);
    EXPECT_EQ(v, text("A text longer than one segment"));

    ASSERT_EQ(download(0x2001, 0, {0x01, 0x02, 0x03, 0x04}), 0u);
    ASSERT_EQ(upload(0x2001, 0, v), 0u);
    EXPECT_EQ(v, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
    const auto longer = text("Written by the master in segments of seven");
    ASSERT_EQ(download(0x2002, 0, longer), 0u);
    ASSERT_EQ(upload(0x2002, 0, v), 0u);
    EXPECT_EQ(v, longer);
    const auto seven = text("Seven!!");
    ASSERT_EQ(download(0x2002, 0, seven), 0u);
    ASSERT_EQ(upload(0x2002, 0, v), 0u);
    EXPECT_EQ(v, seven);

    // An empty value goes segmented with size 0 and one empty last segment.
    ASSERT_EQ(download(0x2002, 0, {}), 0u);
    ASSERT_EQ(upload(0x2002, 0, v), 0u);
    EXPECT_TRUE(v.empty());

    EXPECT_EQ(download(0x2003, 0, {0x01, 0x00}), 0x06010002u);
    EXPECT_EQ(upload(0x2FFF, 0, v), 0x06020000u);
}

TEST_F(InteropTest, TheirClientReadsOurNodeAndCommandsIt) {
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) {
            pass();
            clock.sleepMs(1);
        }
    });
    ChildProcess client;
    std::string ops = R"([{"op":"upload","node":2,"index":4096,"sub":0,"type":"u32","timeoutMs":5000},)"
                      R"({"op":"upload","node":2,"index":4104,"sub":0,"type":"string","timeoutMs":5000},)"
                      R"({"op":"upload","node":2,"index":4106,"sub":0,"type":"string","timeoutMs":5000},)"
                      R"({"op":"upload","node":2,"index":4120,"sub":2,"type":"u32","timeoutMs":5000},)"
                      R"({"op":"download","node":2,"index":4119,"sub":0,"type":"u16","value":50,"timeoutMs":5000},)"
                      R"({"op":"states","node":2,"count":2,"timeoutMs":5000},)"
                      R"({"op":"nmt","node":2,"command":"preop"},)"
                      R"({"op":"sleep","ms":100},)"
                      R"({"op":"states","node":2,"count":2,"timeoutMs":5000},)"
                      R"({"op":"download","node":2,"index":4096,"sub":0,"type":"u32","value":1,"timeoutMs":5000}])";
    bool ok =
        client.start({node, npmDir() + "/interop.js", "client", "--hub", hub.address(), "--id", "9", "--ops", ops},
                     kHeldInput) &&
        client.waitFor("done", 60000);
    stop = true;
    loop.join();
    ASSERT_TRUE(ok) << client.output();
    const std::string out = client.output();
    EXPECT_NE(out.find(R"("index":4096,"sub":0,"ok":true,"value":401)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("index":4104,"sub":0,"ok":true,"value":"DIZE")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("index":4106,"sub":0,"ok":true,"value":"Version 4.1")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("index":4120,"sub":2,"ok":true,"value":84281096)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("index":4119,"sub":0,"ok":true)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("op":"states","node":2,"ok":true,"value":[5,5])"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("op":"states","node":2,"ok":true,"value":[127,127])"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("index":4096,"sub":0,"ok":false)"), std::string::npos) << out;
    EXPECT_EQ(master->NmtState(), PRE_OPERATIONAL);
}

} // namespace
