// Every back-end family over its simulated adapter: two adapters of the
// family on one hub exchange frames, and adapters at different bit rates
// do not hear each other. Adapter A is this program's library instance;
// adapter B a second instance (a copy of libgtaldrv.so) over a copy of the
// vendor library, as two programs on two machines would have.
#include "CanTestSupport.h"

#include <vector>

namespace {

using cantest::CanTest;
using cantest::frame;
using cantest::GtalApi;
using cantest::LoadedLib;
using cantest::receiveWithin;
using cantest::sameFrame;

struct FamilyRow {
    const char* name;
    const char* lib; // vendor library, or a Linux driver value prefix
    const char* interfaceName;
    bool extended; // the family carries extended frames as set up here
};

class Family : public CanTest, public ::testing::WithParamInterface<FamilyRow> {
protected:
    void SetUp() override {
        CanTest::SetUp();
        ASSERT_TRUE(startHub());
        // Softing takes its bus timing from the profile.
        writeIni("AC2", "Baudrate125", "0x03,0x1c");
        writeIni("AC2", "Baudrate250", "0x01,0x1c");
        writeIni("AC2", "Baudrate500", "0x00,0x1c");
        writeIni("PCANLightDongle", "MsgType", "CAN_INIT_TYPE_EX");
        m_copy = std::make_unique<LoadedLib>(copyOf(lib("libgtaldrv.so"), "gtal_b.so"), true);
        ASSERT_NE(m_copy->handle(), nullptr) << m_copy->error();
        ASSERT_TRUE(GtalApi::bind(m_copy->handle(), m_b));
        m_a = GtalApi::linked();
    }
    void TearDown() override {
        if (m_b.shutDown)
            m_b.shutDown();
        m_copy.reset();
        CanTest::TearDown();
    }
    std::string driverFor(bool second) {
        std::string l = GetParam().lib;
        if (l == "socketcand:")
            return l + hubAddress();
        if (!second)
            return lib(l);
        return copyOf(lib(l), std::string("b_") + l);
    }
    uint32_t open(GtalApi& api, const std::string& driver, uint32_t rate) {
        EXPECT_EQ(api.setInterface(driver.c_str(), "FamilyTest", 0), 1);
        EXPECT_EQ(api.boardInit(), 1) << driver;
        EXPECT_STREQ(api.interfaceTypeName(), GetParam().interfaceName);
        uint32_t h = api.lock();
        EXPECT_NE(h, 0u);
        EXPECT_EQ(api.measureInit(h, rate), 1);
        EXPECT_EQ(api.measureStart(h), 1);
        return h;
    }

    std::unique_ptr<LoadedLib> m_copy;
    GtalApi m_a{}, m_b{};
};

TEST_P(Family, TwoAdaptersOnOneHubExchangeFrames) {
    uint32_t ha = open(m_a, driverFor(false), 250000);
    uint32_t hb = open(m_b, driverFor(true), 250000);
    ASSERT_FALSE(HasFailure());
    std::vector<CanMessage> frames = {frame(0x123, {1, 2, 3, 4, 5, 6, 7, 8}), frame(0x7FF, {}),
                                      frame(0x200, {}, true, 2)};
    if (GetParam().extended)
        frames.push_back(frame(0x1ABCDEF0 | CANMSG_EXTENDED_FLAG, {0xEE}));
    auto getA = [&](CanMessage* m) { return m_a.getMessage(ha, m); };
    auto getB = [&](CanMessage* m) { return m_b.getMessage(hb, m); };
    for (const CanMessage& m : frames) {
        ASSERT_EQ(m_a.sendMessage(ha, &m), 1);
        CanMessage in{};
        ASSERT_TRUE(receiveWithin(getB, in)) << "A to B: " << cantest::describe(m);
        EXPECT_TRUE(sameFrame(in, m)) << cantest::describe(in) << " vs " << cantest::describe(m);
        ASSERT_EQ(m_b.sendMessage(hb, &m), 1);
        ASSERT_TRUE(receiveWithin(getA, in)) << "B to A: " << cantest::describe(m);
        EXPECT_TRUE(sameFrame(in, m)) << cantest::describe(in) << " vs " << cantest::describe(m);
    }
    EXPECT_EQ(m_a.measureStop(ha), 1);
    EXPECT_EQ(m_b.measureStop(hb), 1);
}

TEST_P(Family, AdaptersAtDifferentBitRatesDoNotHearEachOther) {
    uint32_t ha = open(m_a, driverFor(false), 125000);
    uint32_t hb = open(m_b, driverFor(true), 500000);
    ASSERT_FALSE(HasFailure());
    auto witness125 = peer(125000);
    auto sender500 = peer(500000);
    CanMessage fromA = frame(0x101, {0xA});
    ASSERT_EQ(m_a.sendMessage(ha, &fromA), 1);
    // The bus handled A's frame once a node at A's rate has it.
    CanMessage w{};
    ASSERT_TRUE(witness125->receive(w, 10000));
    CanMessage marker = frame(0x202, {0xB});
    ASSERT_TRUE(sender500->send(marker));
    CanMessage in{};
    ASSERT_TRUE(receiveWithin([&](CanMessage* m) { return m_b.getMessage(hb, m); }, in));
    EXPECT_TRUE(sameFrame(in, marker)) << "B heard " << cantest::describe(in);
}

INSTANTIATE_TEST_SUITE_P(All, Family,
                         ::testing::Values(FamilyRow{"ncd", "nexdrvms.so", "Orvane ncd Interface", true},
                                           FamilyRow{"ncdPascal", "nexdrvpa.so", "Orvane ncd pascal Interface", true},
                                           FamilyRow{"Softing", "softcan.so", "Softing Library Interface", true},
                                           FamilyRow{"PortDriver", "taldrvsim.so", "Orvane TALDRV32 V1 Interface",
                                                     true},
                                           FamilyRow{"PeakUsb", "PCAN_USB.so", "Peak Dongle Interface", true},
                                           FamilyRow{"PeakDongle", "PCAN_DNG.so", "Peak Dongle Interface", true},
                                           FamilyRow{"Socketcand", "socketcand:", "Linux socketcand Interface", true}),
                         [](const ::testing::TestParamInfo<FamilyRow>& info) { return std::string(info.param.name); });

} // namespace
