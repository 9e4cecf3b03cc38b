// The layer setting services against a CANopen implementation nobody here
// wrote, the npm package `canopen`, in both roles: its LSS master finds
// the simulated drive by the Fastscan and gives it a node id and, by its
// own reading of the bit timing table, 1000 kbit/s; our LSS master gives
// the package's LSS slave a node id and hears its refusals of bit timing
// and store. The package's slave has no inquire and no identify services
// and answers the Fastscan even with a node id: those services are tested
// against our own drive only (LssOnBusTest).
#include <chrono>
#include <thread>

#include "BusFixture.h"
#include "SteppedMaster.h"
#include "canopen/stack/LssMaster.h"
#include "sim/model/ParameterStore.h"
#include "support/Peer.h"

using namespace simtest;
using canopen::LssIdentity;
namespace lss = canopen::lss;

namespace {

// The nodes our master's SDO scan finds at a bit rate.
std::bitset<128> scan(const std::string& hub) {
    SteppedMaster master(hub);
    EXPECT_TRUE(master.waitFor([](canopen::CanopenMaster& s) { return s.NmtState() == canopen::OPERATIONAL; }, 5000));
    EXPECT_TRUE(master.run([](canopen::CanopenMaster& s) { return s.StartFastScan(500); }));
    EXPECT_TRUE(master.waitFor([](canopen::CanopenMaster& s) { return !s.FastScanRunning(); }, 10000));
    return master.run([](canopen::CanopenMaster& s) { return s.FastScanAnswers(); });
}

TEST_F(BusTest, NpmLssMasterGivesTheSimulatedDriveItsNodeIdAndBitRate) {
    REQUIRE_NPM();
    const std::string store = m_env.dir().file("lss-drive");
    const std::vector<std::string> args = {
        program(), "--canopen", "--lss-unconfigured", "--bitrate", "500", "--serial-number",
        "0x77",    "--hub",     hubAddress(),         "--store",   store};
    auto drive = std::make_unique<ChildProcess>();
    std::string error;
    ASSERT_TRUE(drive->start(args, kHeldInput, &error)) << error;
    ASSERT_TRUE(drive->readUntil(": ready", 20000));
    // The package's client declares no bit rate: it hears the drive at any.
    // Its Fastscan takes a late answer for the next request's, so its
    // time-out is long enough for a drive on a loaded host.
    auto lines = npmClient(R"([
        {"op":"lssFastscan","timeoutMs":500},
        {"op":"lssConfigureNodeId","node":12,"timeoutMs":2000},
        {"op":"lssConfigureBitTiming","table":0,"index":0,"timeoutMs":2000},
        {"op":"lssStore","timeoutMs":2000},
        {"op":"lssActivateBitTiming","delay":100},
        {"op":"sleep","ms":300},
        {"op":"lssSwitchGlobal","mode":"waiting"},
        {"op":"waitState","node":12,"state":0,"timeoutMs":5000}
    ])");
    ASSERT_EQ(lines.size(), 8u);
    // The identity object of the VPD-480 data sheet and the serial given.
    expectHas(lines, 0,
              {"\"ok\":true", "\"vendorId\":2620", "\"productCode\":1152", "\"revisionNumber\":131079",
               "\"serialNumber\":119"});
    for (size_t i = 1; i < lines.size(); ++i)
        expectHas(lines, i, {"\"ok\":true"});
    // Index 0 of the package's table is 1000 kbit/s to the drive as well.
    const simdev::StoredLss stored = simdev::ParameterStore(store).loadLss();
    EXPECT_EQ(stored.nodeId, std::optional<uint8_t>(12));
    EXPECT_EQ(stored.kbit, std::optional<unsigned>(1000));
    EXPECT_TRUE(scan(hubAddress()).test(12));
    // Restarted as before, it boots as node 12 at 1000 kbit/s.
    drive.reset();
    drive = std::make_unique<ChildProcess>();
    ASSERT_TRUE(drive->start(args, kHeldInput, &error)) << error;
    auto ready = drive->readUntil(": ready", 20000);
    ASSERT_TRUE(ready);
    EXPECT_NE(ready->back().find("node 12 "), std::string::npos) << ready->back();
    EXPECT_NE(ready->back().find("at 1000 kbit/s"), std::string::npos) << ready->back();
    const std::bitset<128> found = scan(hubAddress());
    EXPECT_TRUE(found.test(12));
    EXPECT_EQ(found.count(), 1u);
}

TEST_F(BusTest, OurLssMasterGivesTheNpmDeviceANodeIdAndHearsItsRefusals) {
    REQUIRE_NPM();
    auto device = npmDevice(7, 0, {"--serial", "85"});
    HubCanPort port(hubAddress());
    port.load();
    port.open(1000);
    plat::SteadyClock clock;
    canopen::LssMaster master(port, clock);
    master.setTimeout(2000);
    const LssIdentity npm{0x1234, 0x42, 0x00030001, 85};
    // node.js answers its first frame late; once it has answered, it
    // answers within milliseconds, so the scan's time-out can be short.
    master.setScanTimeout(2000);
    ASSERT_TRUE(master.anyUnconfigured());
    master.setScanTimeout(150);
    // It answers the Fastscan although it has a node id.
    EXPECT_EQ(master.fastscan(), std::vector<LssIdentity>{npm});
    // The package's slave enters the configuration state on the fourth
    // part of switch state selective but sends no confirmation, so the
    // master's "no answer" here says nothing; the services after it show
    // whether the switch took place.
    master.switchStateSelective(npm);
    EXPECT_TRUE(master.configureNodeId(12).ok());
    const canopen::LssReply timing = master.configureBitTiming(0, 0);
    ASSERT_TRUE(timing.answered);
    EXPECT_EQ(timing.error, 1);
    EXPECT_EQ(lss::ErrorText(lss::Service::ConfigureBitTiming, timing.error, timing.specific, 1),
              "bit timing not supported");
    const canopen::LssReply store = master.storeConfiguration();
    ASSERT_TRUE(store.answered);
    EXPECT_EQ(store.error, 1);
    EXPECT_EQ(lss::ErrorText(lss::Service::StoreConfiguration, store.error, store.specific, 1),
              "store configuration not supported");
    master.switchStateGlobal(false);
    EXPECT_TRUE(device->readUntil("lss node 12", 5000));
    // The next scan finds it at the new node id, not at the old one.
    const std::bitset<128> found = scan(hubAddress());
    EXPECT_TRUE(found.test(12));
    EXPECT_FALSE(found.test(7));
}

} // namespace
