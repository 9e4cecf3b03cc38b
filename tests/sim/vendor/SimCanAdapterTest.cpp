// The simulated controller core: bit rate from bus timing registers (rows
// of the PEAK bus timing table), acceptance, and life on the bus.
#include "sim/bus/HubClient.h"
#include "sim/bus/HubProcess.h"
#include "sim/vendor/SimCanAdapter.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

using simvendor::RxItem;
using simvendor::SimCanAdapter;

TEST(SimBitTiming, RegistersGiveTheBitRate) {
    struct Row {
        uint8_t btr0, btr1;
        uint32_t rate;
    };
    // Each row pairs a BTR0/BTR1 register pair with the rate it must give, from 5 kbit/s up to 1
    // Mbit/s.
    const Row rows[] = {{0x7F, 0x7F, 5000},   {0x67, 0x2F, 10000},  {0x53, 0x2F, 20000},  {0x47, 0x2F, 50000},
                        {0x43, 0x2F, 100000}, {0x03, 0x1C, 125000}, {0x01, 0x1C, 250000}, {0x00, 0x1C, 500000},
                        {0x00, 0x16, 800000}, {0x00, 0x14, 1000000}};
    for (const Row& r : rows)
        EXPECT_EQ(simvendor::bitrateOfBtr(r.btr0, r.btr1), r.rate) << int(r.btr0) << "/" << int(r.btr1);
}

// Starts a private hub for each test, publishes its address in TAMSEL_CANHUB, and joins it with a
// peer at 250 kbit/s, the same rate every test sets on its adapter.
class SimAdapterOnBus : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_hub.start(testenv::binDir() + "/tamsel-canhub", {}, &error)) << error;
        m_hubEnv.emplace("TAMSEL_CANHUB", m_hub.address());
        tamsel::hub::HubAddress a;
        ASSERT_TRUE(tamsel::hub::HubAddress::parse(m_hub.address(), a));
        ASSERT_TRUE(m_peer.connect(a, 5000));
        ASSERT_TRUE(m_peer.setBitrate(250000));
    }
    void TearDown() override {
        m_peer.close();
        m_hub.stop();
    }
    // Polls the adapter once per millisecond for up to 10 seconds, so a slow hub does not fail a
    // test that would have passed.
    static bool takeFrame(SimCanAdapter& a, RxItem& item) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (a.take(item))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The data byte repeats the low byte of the identifier, so every frame is told apart by both.
    static CanMessage msg(uint32_t id) {
        CanMessage m{};
        m.id = id;
        m.dlc = 1;
        m.data[0] = static_cast<uint8_t>(id);
        return m;
    }

    // Members are destroyed in reverse order, so the isolated environment outlives the scoped
    // TAMSEL_CANHUB variable and is restored last.
    testenv::IsolatedEnv m_env;
    tamsel::hub::HubProcess m_hub;
    std::optional<testenv::ScopedEnv> m_hubEnv;
    tamsel::hub::HubClient m_peer;
};

TEST_F(SimAdapterOnBus, OfflineControllerNeitherSendsNorKeepsFrames) {
    SimCanAdapter a("unit");
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(a.setBitrate(250000));
    // Before goOnline, send fails even though the adapter is connected and has a bit rate.
    EXPECT_FALSE(a.send(msg(1)));
    a.goOnline();
    ASSERT_TRUE(m_peer.send(msg(0x10)));
    RxItem item;
    ASSERT_TRUE(takeFrame(a, item));
    EXPECT_EQ(item.kind, RxItem::Frame);
    EXPECT_EQ(item.msg.id, 0x10u);
    ASSERT_TRUE(a.send(msg(0x11)));
    CanMessage in{};
    ASSERT_TRUE(m_peer.receive(in, 10000));
    EXPECT_EQ(in.id, 0x11u);
    a.goOffline();
    // After goOffline, nothing is left to take.
    EXPECT_FALSE(a.take(item));
}

TEST_F(SimAdapterOnBus, FilterKeepsOnlyMatchingIdentifiers) {
    SimCanAdapter a("unit");
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(a.setBitrate(250000));
    // Of the four frames sent below, only 0x1FF and the extended 0x1ABCD pass this filter, and
    // they arrive in send order.
    a.setFilter(0x100, 0x700, 0x10000, 0x1FFF0000);
    a.goOnline();
    for (uint32_t id : {0x200u, 0x1FFu, 0x20000u | CANMSG_EXTENDED_FLAG, 0x1ABCDu | CANMSG_EXTENDED_FLAG})
        ASSERT_TRUE(m_peer.send(msg(id)));
    RxItem item;
    ASSERT_TRUE(takeFrame(a, item));
    EXPECT_EQ(item.msg.id, 0x1FFu);
    ASSERT_TRUE(takeFrame(a, item));
    EXPECT_EQ(item.msg.id, 0x1ABCDu | CANMSG_EXTENDED_FLAG);
}

TEST_F(SimAdapterOnBus, BusOffIsQueuedAndStopsSending) {
    SimCanAdapter a("unit");
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(a.setBitrate(250000));
    a.goOnline();
    ASSERT_TRUE(m_peer.injectFault("busoff"));
    // The send right after the injected fault still succeeds; the bus-off then arrives as a State
    // item in the same queue as frames.
    ASSERT_TRUE(a.send(msg(1)));
    RxItem item;
    ASSERT_TRUE(takeFrame(a, item));
    EXPECT_EQ(item.kind, RxItem::State);
    EXPECT_EQ(item.state, simvendor::BusState::BusOff);
    // Once the adapter is bus-off, sending stays refused until resetBusOff.
    EXPECT_FALSE(a.send(msg(2)));
    EXPECT_TRUE(a.resetBusOff());
    EXPECT_TRUE(a.send(msg(3)));
}

} // namespace
