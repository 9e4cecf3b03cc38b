// The LSS master on the virtual bus with simulated drives as real
// programs: several drives without a node id are each found once by the
// Fastscan (a configured drive and one at another bit rate are not), a
// node id and bit rate given, stored and kept across the drive's restart.
// The inquire and identify services are checked here, against our own
// drive: the npm package's LSS slave has neither.
#include <algorithm>
#include <chrono>
#include <thread>

#include "BusFixture.h"
#include "SteppedMaster.h"
#include "canopen/stack/LssMaster.h"
#include "platform/Clock.h"

using namespace simtest;
using canopen::LssIdentity;

namespace {

// The identity of tamsel-simdrive's VPD-480 data sheet with a serial number.
LssIdentity drive(uint32_t serial) { return LssIdentity{0x00000A3C, 0x00000480, 0x00020007, serial}; }

class LssOnBus : public BusTest {
protected:
    // The master's port on our bus at a bit rate, and an LSS master on it
    // with time-outs for a loaded host.
    struct Master {
        explicit Master(const std::string& hub, uint32_t kbit) : port(hub) {
            port.load();
            port.open(kbit);
            lss.setTimeout(2000);
            // A drive whose answer comes after this is taken for absent;
            // a drive process on a host busy with a whole suite has been
            // seen to take over 100 ms.
            lss.setScanTimeout(250);
        }
        HubCanPort port;
        plat::SteadyClock clock;
        canopen::LssMaster lss{port, clock};
    };

    std::unique_ptr<ChildProcess> startUnconfigured(uint32_t serial, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {program(),    "--canopen",       "--lss-unconfigured",  "--hub",
                                         hubAddress(), "--serial-number", std::to_string(serial)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto child = std::make_unique<ChildProcess>();
        std::string error;
        EXPECT_TRUE(child->start(argv, kHeldInput, &error)) << error;
        EXPECT_TRUE(child->readUntil(": ready", 20000)) << "tamsel-simdrive did not get ready";
        return child;
    }
};

TEST_F(LssOnBus, FastscanFindsEachUnconfiguredDriveOnce) {
    // Serials that part at the top bit, at the lowest, and in between.
    const std::vector<uint32_t> serials = {0x00000001, 0x00000003, 0x80000001};
    std::vector<std::unique_ptr<ChildProcess>> drives;
    for (uint32_t s : serials) {
        std::string store = "s";
        store += std::to_string(s);
        drives.push_back(startUnconfigured(s, {"--store", m_env.dir().file(store)}));
    }
    // Not to be found: a drive with a node id, one at another bit rate.
    auto configured = startDrive(5, {"--serial-number", "7", "--store", m_env.dir().file("c5")});
    auto elsewhere = startUnconfigured(9, {"--bitrate", "500", "--store", m_env.dir().file("s9")});

    Master m(hubAddress(), 1000);
    canopen::FastscanStats stats;
    const std::vector<LssIdentity> found = m.lss.fastscan(&stats);
    std::vector<LssIdentity> expected;
    for (uint32_t s : serials)
        expected.push_back(drive(s));
    EXPECT_EQ(found, expected) << stats.queries << " requests, " << stats.silent << " unanswered";
    EXPECT_EQ(stats.dropped, 0u);
    // None was left in the configuration state: each still answers a
    // selective switch (which a device in that state ignores) ...
    for (uint32_t s : serials) {
        EXPECT_TRUE(m.lss.switchStateSelective(drive(s))) << s;
        m.lss.switchStateGlobal(false);
    }
    // ... and the one at 500 kbit/s is found there.
    Master slow(hubAddress(), 500);
    EXPECT_EQ(slow.lss.fastscan(), std::vector<LssIdentity>{drive(9)});
}

TEST_F(LssOnBus, InquireAndIdentifyAnswerForTheDriveAddressed) {
    auto a = startUnconfigured(0x11, {"--store", m_env.dir().file("a")});
    auto b = startDrive(6, {"--serial-number", "0x22", "--store", m_env.dir().file("b")});
    Master m(hubAddress(), 1000);
    EXPECT_TRUE(m.lss.identifyNonConfigured());
    EXPECT_TRUE(m.lss.identifyRemoteSlave(0xA3C, 0x480, 0x00020007, 0x00020007, 0x22, 0x22));
    EXPECT_FALSE(m.lss.identifyRemoteSlave(0xA3C, 0x480, 0x00020008, 0xFFFFFFFF, 0, 0xFFFFFFFF));
    ASSERT_TRUE(m.lss.switchStateSelective(drive(0x22)));
    EXPECT_EQ(m.lss.inquireIdentity(), std::optional<LssIdentity>(drive(0x22)));
    EXPECT_EQ(m.lss.inquireNodeId(), std::optional<uint8_t>(6));
    m.lss.switchStateGlobal(false);
    ASSERT_TRUE(m.lss.switchStateSelective(drive(0x11)));
    EXPECT_EQ(m.lss.inquireNodeId(), std::optional<uint8_t>(255));
    m.lss.switchStateGlobal(false);
}

TEST_F(LssOnBus, GivenNodeIdAndBitRateAreStoredAndBootedWith) {
    const std::string store = m_env.dir().file("drive-store");
    auto d = startUnconfigured(0x42, {"--bitrate", "500", "--store", store});
    {
        Master m(hubAddress(), 500);
        ASSERT_EQ(m.lss.fastscan(), std::vector<LssIdentity>{drive(0x42)});
        ASSERT_TRUE(m.lss.switchStateSelective(drive(0x42)));
        EXPECT_TRUE(m.lss.configureNodeId(12).ok());
        EXPECT_TRUE(m.lss.configureBitTiming(0, 0).ok());
        EXPECT_TRUE(m.lss.storeConfiguration().ok());
        m.lss.switchStateGlobal(false);
    }
    // Restarted as before: it boots as node 12 at 1000 kbit/s, where our
    // master reads it by SDO.
    d.reset();
    auto again = startUnconfigured(0x42, {"--bitrate", "500", "--store", store});
    SteppedMaster master(hubAddress());
    ASSERT_TRUE(master.waitFor([](canopen::CanopenMaster& s) { return s.NmtState() == canopen::OPERATIONAL; }, 5000));
    ASSERT_TRUE(master.run([](canopen::CanopenMaster& s) { return s.StartFastScan(500); }));
    ASSERT_TRUE(master.waitFor([](canopen::CanopenMaster& s) { return !s.FastScanRunning(); }, 10000));
    const auto answered = master.run([](canopen::CanopenMaster& s) { return s.FastScanAnswers(); });
    EXPECT_TRUE(answered.test(12));
    EXPECT_EQ(answered.count(), 1u);
}

TEST_F(LssOnBus, ActivatedBitRateMovesTheDriveAcrossTheBus) {
    auto d = startUnconfigured(0x43, {"--bitrate", "250", "--store", m_env.dir().file("s")});
    Master m(hubAddress(), 250);
    ASSERT_TRUE(m.lss.switchStateSelective(drive(0x43)));
    ASSERT_TRUE(m.lss.configureNodeId(20).ok());
    ASSERT_TRUE(m.lss.configureBitTiming(0, 1).ok()); // 800 kbit/s
    m.lss.switchStateGlobal(true);
    m.lss.activateBitTiming(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m.port.open(800);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // At 800 kbit/s it answers; switched back to waiting it boots as node 20.
    EXPECT_EQ(m.lss.inquireNodeId(), std::optional<uint8_t>(255));
    auto listener = joinBus();
    listener->setBitrate(800000);
    m.lss.switchStateGlobal(false);
    CanMessage msg{};
    bool bootUp = false;
    for (int i = 0; i < 50 && !bootUp; ++i)
        bootUp = listener->receive(msg, 100) && (msg.id & 0x7FF) == 0x714 && msg.dlc == 1 && msg.data[0] == 0;
    EXPECT_TRUE(bootUp);
}

} // namespace
