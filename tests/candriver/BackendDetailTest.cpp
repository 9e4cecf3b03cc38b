// Back-end details beyond the frame exchange: ncd ports, chip state and
// notification; Softing timing and profile; the port-driver back-end's
// pass-through; the Linux back-ends' refusals.
#include "CanTestSupport.h"

#include "candriver/ncd/OifCanLib.h"
#include "candriver/softing/OifSoftLib.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using cantest::CanTest;
using cantest::frame;
using cantest::receiveWithin;
using cantest::sameFrame;

TEST(NcdTables, HardwareTypesMapToDriverKinds) {
    const std::pair<uint32_t, int32_t> rows[] = {{2, 17},  {12, 17}, {3, 23},  {5, 6},   {6, 21},  {9, 27},  {11, 28},
                                                 {15, 24}, {17, 26}, {19, 25}, {21, 33}, {23, 34}, {25, 35}, {27, 36},
                                                 {40, 29}, {42, 30}, {44, 31}, {46, 32}, {0, 18},  {1, 18},  {99, 18}};
    for (auto [hw, kind] : rows)
        EXPECT_EQ(gtal::OifCanLib::kindOfHardware(hw), kind) << hw;
}

TEST(NcdTables, SegmentOneByBitRate) {
    EXPECT_EQ(gtal::OifCanLib::tseg1For(800000), 7);
    EXPECT_EQ(gtal::OifCanLib::tseg1For(1000000), 5);
    EXPECT_EQ(gtal::OifCanLib::tseg1For(125000), 13);
    EXPECT_EQ(gtal::OifCanLib::tseg1For(500000), 13);
}

TEST(SoftingTiming, RegistersGiveTheChipsSegments) {
    struct Row {
        uint32_t btr0, btr1;
        int presc, sjw, tseg1, tseg2, sam;
    };
    const Row rows[] = {{0x03, 0x1C, 4, 1, 13, 2, 0}, {0x00, 0x14, 1, 1, 5, 2, 0}, {0xC1, 0xAF, 2, 4, 16, 3, 1}};
    for (const Row& r : rows) {
        auto t = gtal::OifSoftLib::timingOf(r.btr0, r.btr1);
        EXPECT_EQ(t.presc, r.presc);
        EXPECT_EQ(t.sjw, r.sjw);
        EXPECT_EQ(t.tseg1, r.tseg1);
        EXPECT_EQ(t.tseg2, r.tseg2);
        EXPECT_EQ(t.sam, r.sam);
    }
}

class NcdTest : public CanTest {
protected:
    void SetUp() override {
        CanTest::SetUp();
        ASSERT_TRUE(startHub());
        ASSERT_EQ(gtalSetInterface(lib("nexdrvms.so").c_str(), "NcdTest", 0), 1);
        ASSERT_EQ(gtalBoardInit(), 1);
    }
};

TEST_F(NcdTest, PortsAreLockedOnceAndUnknownHandlesAreRefused) {
    EXPECT_EQ(gtalDriverType(), 17);
    EXPECT_STREQ(gtalDriverName(), "Virtual CAN channel 1");
    EXPECT_EQ(gtalLock(), 1u);
    EXPECT_EQ(gtalLock(), 0u);
    EXPECT_EQ(gtalError(1), 455); // already locked
    EXPECT_EQ(gtalLockPort(2), 2u);
    EXPECT_EQ(gtalLockPort(3), 0u);
    EXPECT_EQ(gtalMeasureInit(5, 125000), 0);
    EXPECT_EQ(gtalError(5), 3011);
    EXPECT_EQ(gtalUnlock(2), 1);
    EXPECT_EQ(gtalMeasureStart(2), 0);
    EXPECT_EQ(gtalError(2), 3011);
}

TEST_F(NcdTest, BitRateZeroRunsAtOneHundredTwentyFiveKilobits) {
    auto other = peer(125000);
    uint32_t h = gtalLock();
    ASSERT_EQ(gtalMeasureInit(h, 0), 1);
    ASSERT_EQ(gtalMeasureStart(h), 1);
    ASSERT_TRUE(other->send(frame(0x77, {7})));
    CanMessage in{};
    ASSERT_TRUE(receiveWithin([h](CanMessage* m) { return gtalGetMessage(h, m); }, in));
    EXPECT_EQ(in.id, 0x77u);
    EXPECT_EQ(gtalError(h), 1);
}

TEST_F(NcdTest, BusOffArrivesAsChipStateAndIsTranslated) {
    auto other = peer(250000);
    uint32_t h = gtalLock();
    ASSERT_EQ(gtalMeasureInit(h, 250000), 1);
    ASSERT_EQ(gtalMeasureStart(h), 1);
    ASSERT_TRUE(other->injectFault("busoff"));
    CanMessage m = frame(0x5, {5});
    ASSERT_EQ(gtalSendMessage(h, &m), 1);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int32_t code = 1;
    while (std::chrono::steady_clock::now() < end) {
        CanMessage in{};
        if (gtalGetMessage(h, &in) == 0 && (code = gtalError(h)) != 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(code, 102);
    EXPECT_EQ(gtalSendMessage(h, &m), 0);
    EXPECT_EQ(gtalError(h), 2);
}

TEST_F(NcdTest, OverrunIsReportedBeforeTheFrameThatFollowsTheGapAndThatFrameIsKept) {
    testenv::ScopedEnv small("TAMSEL_SIM_RXQUEUE", "8");
    auto other = peer(125000);
    auto witness = peer(125000);
    uint32_t h = gtalLock();
    ASSERT_EQ(gtalMeasureInit(h, 125000), 1);
    ASSERT_EQ(gtalMeasureStart(h), 1);
    constexpr uint32_t kFrames = 40;
    for (uint32_t i = 1; i <= kFrames; ++i)
        ASSERT_TRUE(other->send(frame(i, {static_cast<uint8_t>(i)})));
    CanMessage w{};
    for (uint32_t i = 1; i <= kFrames; ++i)
        ASSERT_TRUE(witness->receive(w, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CanMessage in{};
    for (uint32_t i = 1; i <= 8; ++i) {
        ASSERT_EQ(gtalGetMessage(h, &in), 1);
        EXPECT_EQ(in.id, i);
    }
    EXPECT_EQ(gtalGetMessage(h, &in), 0);
    EXPECT_EQ(gtalError(h), 1);
    ASSERT_TRUE(other->send(frame(0x100, {0x42})));
    int32_t code = 1;
    ASSERT_TRUE(receiveWithin(
        [&](CanMessage* m) {
            if (gtalGetMessage(h, m))
                return 1;
            code = gtalError(h);
            return code == 1 ? 0 : 1;
        },
        in));
    EXPECT_EQ(code, 101);
    ASSERT_EQ(gtalGetMessage(h, &in), 1);
    EXPECT_EQ(in.id, 0x100u);
    EXPECT_EQ(in.data[0], 0x42);
}

TEST_F(NcdTest, NotificationSignalsTheCallersEvent) {
    auto other = peer(125000);
    uint32_t h = gtalLock();
    ASSERT_EQ(gtalMeasureInit(h, 125000), 1);
    ASSERT_EQ(gtalMeasureStart(h), 1);
    int fd = eventfd(0, EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(gtalSetNotification(h, &fd), 1);
    ASSERT_TRUE(other->send(frame(0x99, {9})));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    CanMessage in{};
    EXPECT_EQ(gtalGetMessage(h, &in), 1);
    EXPECT_EQ(in.id, 0x99u);
    EXPECT_EQ(gtalMeasureStop(h), 1);
    ::close(fd);
}

TEST_F(NcdTest, AcceptanceFilterTakesEffectAtTheBitRateSetUp) {
    auto other = peer(125000);
    uint32_t h = gtalLock();
    ASSERT_EQ(gtalSetAcceptanceFilter(h, 0x300, 0x700, 0, 0), 1);
    ASSERT_EQ(gtalMeasureInit(h, 125000), 1);
    ASSERT_EQ(gtalMeasureStart(h), 1);
    ASSERT_TRUE(other->send(frame(0x123, {1})));
    ASSERT_TRUE(other->send(frame(0x345, {2})));
    CanMessage in{};
    ASSERT_TRUE(receiveWithin([h](CanMessage* m) { return gtalGetMessage(h, m); }, in));
    EXPECT_EQ(in.id, 0x345u);
}

TEST_F(CanTest, SoftingWithoutProfileTimingWarnsAndRunsAtOneHundredTwentyFiveKilobits) {
    ASSERT_TRUE(startHub());
    auto other = peer(125000);
    ASSERT_EQ(gtalSetInterface(lib("softcan.so").c_str(), "Soft", 0), 1);
    ASSERT_EQ(gtalBoardInit(), 1);
    EXPECT_EQ(gtalDriverType(), 4);
    uint32_t h = gtalLock();
    ASSERT_EQ(h, 1u);
    EXPECT_EQ(gtalLock(), 0u);
    EXPECT_EQ(gtalError(h), 3010);
    ASSERT_EQ(gtalMeasureInit(h, 500000), 1);
    EXPECT_EQ(
        m_prompts.count("BTR-Values not found in DUZUVA.INI [AC2].\nUse BTR0 = 0x03 and BTR1 = 0x1C (125 kBaud)."), 1u);
    EXPECT_EQ(readIni("AC2", "BTR0"), "0x03");
    EXPECT_EQ(readIni("AC2", "BTR1"), "0x1c");
    ASSERT_EQ(gtalMeasureStart(h), 1);
    ASSERT_TRUE(other->send(frame(0x12, {1})));
    CanMessage in{};
    ASSERT_TRUE(receiveWithin([h](CanMessage* m) { return gtalGetMessage(h, m); }, in));
    EXPECT_EQ(in.id, 0x12u);
    DriverVersionInfo v{};
    v.size = GTAL_VERSIONINFO_MAX;
    ASSERT_EQ(gtalGetVersion(&v), 1);
    EXPECT_EQ(v.version5, 1000u);
}

TEST_F(CanTest, SoftingClampsTheLengthItSends) {
    ASSERT_TRUE(startHub());
    auto other = peer(125000);
    writeIni("AC2", "Baudrate125", "0x03,0x1c");
    ASSERT_EQ(gtalSetInterface(lib("softcan.so").c_str(), "Soft", 0), 1);
    ASSERT_EQ(gtalBoardInit(), 1);
    uint32_t h = gtalLockPort(2);
    ASSERT_EQ(h, 2u);
    ASSERT_EQ(gtalMeasureInit(h, 125000), 1);
    ASSERT_EQ(gtalMeasureStart(h), 1);
    CanMessage m = frame(0x1234567 | CANMSG_EXTENDED_FLAG, {1, 2, 3, 4, 5, 6, 7, 8});
    m.dlc = 200;
    ASSERT_EQ(gtalSendMessage(h, &m), 1);
    CanMessage in{};
    ASSERT_TRUE(other->receive(in, 10000));
    EXPECT_EQ(in.dlc, 8);
    EXPECT_EQ(in.id, 0x1234567u | CANMSG_EXTENDED_FLAG);
}

TEST_F(CanTest, PortDriverBackendPassesTheRateThroughItsSection) {
    ASSERT_TRUE(startHub());
    auto other = peer(500000);
    ASSERT_EQ(gtalSetInterface(lib("taldrvsim.so").c_str(), "Tal", 0), 1);
    ASSERT_EQ(gtalBoardInit(), 1);
    EXPECT_EQ(gtalDriverType(), 19);
    EXPECT_STREQ(gtalDriverName(), "Simulated port driver on the virtual CAN bus");
    DriverVersionInfo v{};
    v.size = GTAL_VERSIONINFO_MAX;
    ASSERT_EQ(gtalGetVersion(&v), 1);
    EXPECT_EQ(v.version[0], 0x0102u);
    EXPECT_EQ(v.version[1], 0xFFFFFFFEu);
    EXPECT_EQ(v.version[2], 3u);
    EXPECT_EQ(gtalLockPort(1), 0u);
    EXPECT_EQ(gtalError(0), 11);
    uint32_t h = gtalLock();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(gtalMeasureInitBtr(h, 0, 0x1c), 0);
    EXPECT_EQ(gtalError(h), 11);
    ASSERT_EQ(gtalMeasureInit(h, 500000), 1);
    EXPECT_EQ(readIni("TALSIM", "Baudrate"), "500");
    ASSERT_EQ(gtalMeasureStart(h), 1);
    ASSERT_TRUE(other->send(frame(0x3, {3})));
    CanMessage in{};
    ASSERT_TRUE(receiveWithin([h](CanMessage* m) { return gtalGetMessage(h, m); }, in));
    EXPECT_EQ(in.id, 0x3u);
    EXPECT_EQ(gtalUnlock(99), 0);
    EXPECT_EQ(gtalError(99), 3011);
}

TEST_F(CanTest, LinuxBackendsTakeOnlyTheirOwnDriverValues) {
    ASSERT_TRUE(startHub());
    ASSERT_EQ(gtalSetInterface(("socketcand:" + hubAddress()).c_str(), "L", 0), 1);
    ASSERT_EQ(gtalBoardInit(), 1);
    EXPECT_STREQ(gtalInterfaceTypeName(), "Linux socketcand Interface");
    EXPECT_EQ(gtalShutDown(), 1);
    ASSERT_EQ(gtalSetInterface("socketcan:nosuchcan7", "L", 0), 1);
    EXPECT_EQ(gtalBoardInit(), 0);
    EXPECT_EQ(gtalError(1), 3016);
}

} // namespace
