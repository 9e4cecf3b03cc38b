// The PEAK back-end over the simulated USB adapter on a hub of the test's
// own: bit timing, frame conversion, filter, bus-off, overrun, errors.
#include "CanTestSupport.h"

#include "candriver/peak/OifPeakDrv.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using cantest::CanTest;
using cantest::frame;
using cantest::receiveWithin;
using cantest::sameFrame;

// The upper byte of `btr` is BTR0 and the lower byte is BTR1, as the profile values "0x0"/"0x16"
// for 800 kbit at 641 show.
struct TimingRow {
    uint32_t rate;
    uint16_t btr;
};

TEST(PeakTiming, RatesOfTheTableAndComputedOnes) {
    // Rate 0 yields the 125 kbit timing 0x031C. The second 250000 row yields the same 0x011C word
    // that the table gives, which the trailing comment works out by hand.
    const TimingRow rows[] = {{5000, 0x7F7F},
                              {10000, 0x672F},
                              {20000, 0x532F},
                              {50000, 0x472F},
                              {100000, 0x432F},
                              {125000, 0x031C},
                              {250000, 0x011C},
                              {500000, 0x001C},
                              {1000000, 0x0014},
                              {0, 0x031C},
                              // 800 kbit/s: 10 time quanta of 125 ns, not the 125 kbit/s timing
                              {800000, 0x0016},
                              // computed: 8 MHz / (2 x 16 tq)
                              {250000, 0x011C}};
    for (const TimingRow& r : rows) {
        uint16_t btr = 0;
        ASSERT_TRUE(gtal::OifPeakDrv::timingFor(r.rate, btr)) << r.rate;
        EXPECT_EQ(btr, r.btr) << r.rate;
    }
    uint16_t btr = 0;
    EXPECT_TRUE(gtal::OifPeakDrv::timingFor(40000, btr));
    // Rate = 8 MHz / (BRP + 1) / (3 + TSEG1 + TSEG2), where BRP is BTR0's low six bits, TSEG1 is
    // BTR1's low nibble and TSEG2 is BTR1 bits 4 to 6. For example, 0x011C gives 8000000 / 2 / (3
    // + 12 + 1) = 250000, and 0x0016 gives 8000000 / 1 / 10 = 800000.
    EXPECT_EQ(8000000u / (((btr >> 8) & 0x3Fu) + 1) / (3u + (btr & 0xFu) + ((btr >> 4) & 7u)), 40000u);
    // No divider and segment split reaches 33333 exactly, so the rate is refused instead of
    // rounded.
    EXPECT_FALSE(gtal::OifPeakDrv::timingFor(33333, btr));
}

TEST(PeakErrors, StatusBitsMapToTheCommonCodes) {
    // A zero status maps to 252, and each single bit maps to one code. For example, 0x0020 gives 1
    // and 0x0040 gives 101, matching the "RX queue empty" and "RX queue overrun" texts.
    const std::pair<int32_t, int32_t> rows[] = {{0x0000, 252}, {0x0001, 2},    {0x0080, 2},   {0x0002, 105},
                                                {0x0004, 104}, {0x0008, 103},  {0x0010, 102}, {0x0020, 1},
                                                {0x0040, 101}, {0x0100, 3016}, {0x0200, 501}, {0x2000, 3001},
                                                {0x4000, 250}, {0x8000, 251},  {0x1000, 455}};
    for (auto [status, code] : rows)
        EXPECT_EQ(gtal::OifPeakDrv::mapStatus(status), code) << status;
    // A loss and an empty queue at once: the loss is not hidden.
    EXPECT_EQ(gtal::OifPeakDrv::mapStatus(0x0060), 101);
}

class PeakTest : public CanTest {
protected:
    // The helper uses EXPECT rather than ASSERT, so a failing step is reported and the test goes
    // on with whatever handle came back. Handle 1 is expected for the first lock.
    uint32_t open(uint32_t rate, const char* msgType = nullptr) {
        if (msgType)
            writeIni("PCANLightDongle", "MsgType", msgType);
        EXPECT_EQ(gtalSetInterface(lib("PCAN_USB.so").c_str(), "Peak", 0), 1);
        EXPECT_EQ(gtalBoardInit(), 1);
        uint32_t h = gtalLock();
        EXPECT_EQ(h, 1u);
        EXPECT_EQ(gtalMeasureInit(h, rate), 1);
        EXPECT_EQ(gtalMeasureStart(h), 1);
        return h;
    }
};

TEST_F(PeakTest, FramesTravelBothWaysUnchanged) {
    ASSERT_TRUE(startHub());
    auto other = peer(500000);
    uint32_t h = open(500000, "CAN_INIT_TYPE_EX");
    // The frames cover a zero-length frame, identifier 0, eight data bytes, a 29-bit identifier
    // and remote frames whose length stays 4 and 8 with no data.
    const CanMessage out[] = {frame(0x123, {1, 2, 3}), frame(0x7FF, {}), frame(0x0, {9, 8, 7, 6, 5, 4, 3, 2}),
                              frame(0x1ABCDEF5 | CANMSG_EXTENDED_FLAG, {0xAA, 0x55}), frame(0x321, {}, true, 4),
                              // an extended remote frame stays extended
                              frame(0x18FF0001 | CANMSG_EXTENDED_FLAG, {}, true, 8)};
    for (const CanMessage& m : out) {
        ASSERT_EQ(gtalSendMessage(h, &m), 1);
        CanMessage in{};
        ASSERT_TRUE(other->receive(in, 10000));
        EXPECT_TRUE(sameFrame(in, m)) << cantest::describe(in) << " vs " << cantest::describe(m);
    }
    for (const CanMessage& m : out) {
        ASSERT_TRUE(other->send(m));
        CanMessage in{};
        ASSERT_TRUE(receiveWithin([h](CanMessage* p) { return gtalGetMessage(h, p); }, in));
        EXPECT_TRUE(sameFrame(in, m)) << cantest::describe(in) << " vs " << cantest::describe(m);
    }
    // A null buffer makes the read fail, and the error reads 251.
    EXPECT_EQ(gtalGetMessage(h, nullptr), 0);
    EXPECT_EQ(gtalError(h), 251);
}

TEST_F(PeakTest, LengthAboveEightIsSentAsEightAndIdentifiersKeepTheirWidth) {
    ASSERT_TRUE(startHub());
    auto other = peer(250000);
    uint32_t h = open(250000, "CAN_INIT_TYPE_EX");
    CanMessage m = frame(0x1FFFFFFF | CANMSG_EXTENDED_FLAG, {1, 2, 3, 4, 5, 6, 7, 8});
    // A length of 15 is sent as 8 on the bus, and all 29 identifier bits survive.
    m.dlc = 15;
    ASSERT_EQ(gtalSendMessage(h, &m), 1);
    CanMessage in{};
    ASSERT_TRUE(other->receive(in, 10000));
    EXPECT_EQ(in.dlc, 8);
    EXPECT_EQ(in.id, 0x1FFFFFFFu | CANMSG_EXTENDED_FLAG);
    // A standard identifier with stray high bits is a standard identifier.
    m = frame(0xF123, {1});
    ASSERT_EQ(gtalSendMessage(h, &m), 1);
    ASSERT_TRUE(other->receive(in, 10000));
    // 0xF123 & 0x7FF = 0x123, so only the low eleven bits of a standard identifier go out.
    EXPECT_EQ(in.id, 0x123u);
}

TEST_F(PeakTest, EightHundredKilobitsUsesItsOwnTimingAndMeetsEightHundredKilobitNodes) {
    ASSERT_TRUE(startHub());
    auto at800 = peer(800000);
    uint32_t h = open(800000);
    // The profile values are written in hex without leading zeros, so BTR0 0x00 reads back as
    // "0x0".
    EXPECT_EQ(readIni("PCANLightDongle", "BTR0"), "0x0");
    EXPECT_EQ(readIni("PCANLightDongle", "BTR1"), "0x16");
    CanMessage m = frame(0x42, {4, 2});
    ASSERT_EQ(gtalSendMessage(h, &m), 1);
    CanMessage in{};
    ASSERT_TRUE(at800->receive(in, 10000));
    EXPECT_TRUE(sameFrame(in, m));
}

TEST_F(PeakTest, AnUnreachableRateFailsClearly) {
    ASSERT_TRUE(startHub());
    ASSERT_EQ(gtalSetInterface(lib("PCAN_USB.so").c_str(), "Peak", 0), 1);
    ASSERT_EQ(gtalBoardInit(), 1);
    uint32_t h = gtalLock();
    EXPECT_EQ(gtalMeasureInit(h, 33333), 0);
    EXPECT_EQ(gtalError(h), 250);
    EXPECT_EQ(m_prompts.count("33333"), 1u);
    // After the failed initialisation, the port counts as not initialised, so starting it fails
    // with 3011.
    EXPECT_EQ(gtalMeasureStart(h), 0);
    EXPECT_EQ(gtalError(h), 3011);
}

TEST_F(PeakTest, DifferentBitRatesDoNotHearEachOther) {
    ASSERT_TRUE(startHub());
    auto at125 = peer(125000);
    auto at500 = peer(500000);
    uint32_t h = open(125000);
    CanMessage wrongRate = frame(0x100, {1});
    CanMessage rightRate = frame(0x200, {2});
    ASSERT_TRUE(at500->send(wrongRate));
    // The hub handled the first frame before it takes the second one in.
    ASSERT_TRUE(at500->connection().command("x_sync"));
    ASSERT_TRUE(at125->send(rightRate));
    CanMessage in{};
    ASSERT_TRUE(receiveWithin([h](CanMessage* p) { return gtalGetMessage(h, p); }, in));
    EXPECT_TRUE(sameFrame(in, rightRate)) << cantest::describe(in);
}

TEST_F(PeakTest, StandardOnlyAdapterDoesNotTakeExtendedFrames) {
    ASSERT_TRUE(startHub());
    auto other = peer(125000);
    uint32_t h = open(125000, "CAN_INIT_TYPE_ST");
    CanMessage ext = frame(0x1000 | CANMSG_EXTENDED_FLAG, {1});
    // In standard-only mode, sending an extended frame fails with 250.
    EXPECT_EQ(gtalSendMessage(h, &ext), 0);
    EXPECT_EQ(gtalError(h), 250);
    ASSERT_TRUE(other->send(ext));
    // This sync likewise makes the extended frame arrive first, so receiving 0x10 first shows it
    // was not queued.
    ASSERT_TRUE(other->connection().command("x_sync"));
    CanMessage std11 = frame(0x10, {2});
    ASSERT_TRUE(other->send(std11));
    CanMessage in{};
    ASSERT_TRUE(receiveWithin([h](CanMessage* p) { return gtalGetMessage(h, p); }, in));
    EXPECT_TRUE(sameFrame(in, std11));
}

TEST_F(PeakTest, InvalidProfileValuesAreReportedAndReplacedByTheirDefaults) {
    ASSERT_TRUE(startHub());
    writeIni("PCANLightDongle", "MsgType", "CAN_INIT_TYPE_XX");
    open(125000);
    EXPECT_EQ(m_prompts.count("Error in duzuva.ini in section [PCANLightDongle]:\nInvalid value "
                              "'CAN_INIT_TYPE_XX' in entry 'MsgType'\nDefault value 'CAN_INIT_TYPE_ST' is taken"),
              1u);
    EXPECT_EQ(readIni("PCANLightDongle", "MsgType"), "CAN_INIT_TYPE_ST");
}

TEST_F(PeakTest, DongleReadsItsPortSettingsAndRejectsBadOnes) {
    ASSERT_TRUE(startHub());
    writeIni("PCANLightDongle", "HWType", "HW_DONGLE_XYZ");
    writeIni("PCANLightDongle", "IO_Port", "0x278");
    writeIni("PCANLightDongle", "Interrupt", "99");
    ASSERT_EQ(gtalSetInterface(lib("PCAN_DNG.so").c_str(), "Dongle", 0), 1);
    ASSERT_EQ(gtalBoardInit(), 1);
    EXPECT_EQ(std::string(gtalDriverName()).rfind("PCAN Dongle PCAN_DNG V2.1 (", 0), 0u);
    uint32_t h = gtalLock();
    EXPECT_EQ(gtalMeasureInit(h, 125000), 1);
    // The invalid HWType is replaced by HW_DONGLE_SJA and Interrupt 99 by 7, each with one prompt.
    // IO_Port 0x278 is valid, so it is kept and no prompt appears for it.
    EXPECT_EQ(readIni("PCANLightDongle", "HWType"), "HW_DONGLE_SJA");
    EXPECT_EQ(readIni("PCANLightDongle", "IO_Port"), "0x278");
    EXPECT_EQ(readIni("PCANLightDongle", "Interrupt"), "7");
    EXPECT_EQ(m_prompts.count("in entry 'HWType'"), 1u);
    EXPECT_EQ(m_prompts.count("in entry 'Interrupt'"), 1u);
    EXPECT_EQ(m_prompts.count("in entry 'IO_Port'"), 0u);
}

TEST_F(PeakTest, FailingInitialisationShowsTheDriversAnswer) {
    ASSERT_TRUE(startHub());
    ASSERT_EQ(gtalSetInterface(lib("PCAN_USB_initfail.so").c_str(), "Peak", 0), 1);
    // Board initialisation still succeeds. The library's failure only shows up at MeasureInit.
    ASSERT_EQ(gtalBoardInit(), 1);
    uint32_t h = gtalLock();
    EXPECT_EQ(gtalMeasureInit(h, 125000), 0);
    EXPECT_EQ(gtalError(h), 3001);
    ASSERT_EQ(m_prompts.boxes.size(), 1u);
    const std::string& t = m_prompts.boxes[0].text;
    EXPECT_EQ(t.rfind("PCAN-Dongle initialization failed:\nPCAN-Dongle error 0x2000\n"
                      "Resource (FIFO, Client, Timeout) not available\n",
                      0),
              0u)
        << t;
    // The prompt lists the register values it tried, 0x03 and 0x1c, which are the 125 kbit word
    // 0x031C.
    EXPECT_NE(t.find("\nBtr0:\t\t0x03\nBtr1:\t\t0x1c"), std::string::npos) << t;
}

TEST_F(PeakTest, AcceptanceFilterIsAppliedToEveryReceivedFrame) {
    ASSERT_TRUE(startHub());
    auto other = peer(125000);
    ASSERT_EQ(gtalSetInterface(lib("PCAN_USB.so").c_str(), "Peak", 0), 1);
    ASSERT_EQ(gtalBoardInit(), 1);
    uint32_t h = gtalLock();
    // The filter is accepted (returns 1) but still leaves code 455. It is set before MeasureInit
    // and still applies after it.
    EXPECT_EQ(gtalSetAcceptanceFilter(h, 0x180, 0x780, 0, 0), 1);
    EXPECT_EQ(gtalError(h), 455);
    ASSERT_EQ(gtalMeasureInit(h, 125000), 1);
    ASSERT_EQ(gtalMeasureStart(h), 1);
    // With code 0x180 and mask 0x780, a frame passes when (id & 0x780) == 0x180. That holds for
    // 0x181 and 0x1FF (0x1FF & 0x780 = 0x180) but fails for 0x201 (0x200) and 0x7FF (0x780).
    for (uint32_t id : {0x201u, 0x181u, 0x7FFu, 0x1FFu}) {
        CanMessage m = frame(id, {static_cast<uint8_t>(id)});
        ASSERT_TRUE(other->send(m));
    }
    CanMessage in{};
    ASSERT_TRUE(receiveWithin([h](CanMessage* p) { return gtalGetMessage(h, p); }, in));
    EXPECT_EQ(in.id, 0x181u);
    ASSERT_TRUE(receiveWithin([h](CanMessage* p) { return gtalGetMessage(h, p); }, in));
    EXPECT_EQ(in.id, 0x1FFu);
}

TEST_F(PeakTest, BusOffIsReportedAndStopsSending) {
    ASSERT_TRUE(startHub());
    auto other = peer(125000);
    uint32_t h = open(125000);
    ASSERT_TRUE(other->injectFault("busoff"));
    CanMessage m = frame(0x10, {1});
    // The hub puts the next sender bus-off; the adapter learns it.
    ASSERT_EQ(gtalSendMessage(h, &m), 1);
    CanMessage in{};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The code starts at 1, so if the deadline passes without a change the check at 776 reports 1
    // instead of 102.
    int32_t code = 1;
    while (std::chrono::steady_clock::now() < end) {
        // Reads that fail only with 1 (queue empty) are skipped. The first other code stops the
        // loop.
        if (gtalGetMessage(h, &in) == 0 && (code = gtalError(h)) != 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(code, 102);
    // Once bus-off, the port refuses to send and keeps reporting 102.
    EXPECT_EQ(gtalSendMessage(h, &m), 0);
    EXPECT_EQ(gtalError(h), 102);
}

TEST_F(PeakTest, OverrunIsReportedOnceAndTheFramesAfterTheGapFollow) {
    ASSERT_TRUE(startHub());
    // The adapter's receive queue is limited to 8 frames, so 40 frames must overflow it.
    testenv::ScopedEnv small("TAMSEL_SIM_RXQUEUE", "8");
    auto other = peer(125000);
    auto witness = peer(125000);
    uint32_t h = open(125000);
    constexpr int kFrames = 40;
    for (int i = 1; i <= kFrames; ++i)
        ASSERT_TRUE(other->send(frame(static_cast<uint32_t>(i), {static_cast<uint8_t>(i)})));
    // Every frame reached the bus before the adapter's queue is read.
    CanMessage w{};
    for (int i = 1; i <= kFrames; ++i)
        ASSERT_TRUE(witness->receive(w, 10000));
    // The pause gives the adapter time to take in every frame the witness saw before its queue is
    // drained.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int overruns = 0, received = 0;
    uint32_t last = 0;
    // The 1000-poll bound ends the loop even if code 1 (queue empty) never comes.
    for (int polls = 0; polls < 1000; ++polls) {
        CanMessage in{};
        if (gtalGetMessage(h, &in)) {
            // Identifiers must rise across the whole drain, so no frame is repeated or out of
            // order around the overrun.
            EXPECT_GT(in.id, last);
            last = in.id;
            ++received;
            continue;
        }
        int32_t code = gtalError(h);
        if (code == 101)
            ++overruns;
        if (code == 1)
            break;
    }
    EXPECT_EQ(overruns, 1);
    // Exactly the queue's 8 frames arrive, and one 101 is reported across the whole drain.
    EXPECT_EQ(received, 8);
    EXPECT_LT(received, kFrames);
}

TEST_F(PeakTest, AFailedSendKeepsItsErrorForItsThreadWhileAnotherThreadReceives) {
    ASSERT_TRUE(startHub());
    uint32_t h = open(125000);
    // The null message fails the send and leaves 251 for this thread.
    EXPECT_EQ(gtalSendMessage(h, nullptr), 0);
    std::atomic<int32_t> receiverCode{0};
    std::thread receiver([&] {
        CanMessage in{};
        EXPECT_EQ(gtalGetMessage(h, &in), 0);
        receiverCode = gtalError(h);
    });
    receiver.join();
    // The receiver's failed read sets 1 for its own thread only, so the main thread still reads
    // its 251 after the join.
    EXPECT_EQ(receiverCode.load(), 1);
    EXPECT_EQ(gtalError(h), 251);
}

TEST_F(PeakTest, ASuccessfulReadLeavesNothingToReport) {
    ASSERT_TRUE(startHub());
    auto other = peer(125000);
    uint32_t h = open(125000);
    ASSERT_TRUE(other->send(frame(0x55, {5})));
    CanMessage in{};
    ASSERT_TRUE(receiveWithin([h](CanMessage* p) { return gtalGetMessage(h, p); }, in));
    // After a successful read the error is 1, the empty-queue code, not a leftover failure.
    EXPECT_EQ(gtalError(h), 1);
}

// The adapter library signals the caller's event for every frame it
// queues, so a receiver can sleep until one arrives; a null event ends it.
TEST_F(PeakTest, NotificationSignalsTheCallersEventUntilItIsTakenBack) {
    ASSERT_TRUE(startHub());
    auto other = peer(125000);
    uint32_t h = open(125000);
    // The event is a non-blocking eventfd, and gtalSetNotification is given a pointer to its
    // descriptor.
    int fd = ::eventfd(0, EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(gtalSetNotification(h, &fd), 1);
    ASSERT_TRUE(other->send(frame(0x99, {9})));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    uint64_t count = 0;
    // Reading resets the eventfd counter to zero, so the zero-timeout poll at 863 sees only
    // signals that arrive after this read.
    ASSERT_EQ(::read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
    CanMessage in{};
    ASSERT_EQ(gtalGetMessage(h, &in), 1);
    EXPECT_EQ(in.id, 0x99u);

    ASSERT_EQ(gtalSetNotification(h, nullptr), 1);
    ASSERT_TRUE(other->send(frame(0x98, {8})));
    ASSERT_TRUE(receiveWithin([h](CanMessage* m) { return gtalGetMessage(h, m); }, in));
    EXPECT_EQ(in.id, 0x98u);
    // The frame 0x98 arrived after the event was taken back with null, and the counter is still
    // zero, so no signal was sent for it.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ::close(fd);
}

TEST_F(PeakTest, PortCallsOutsideTheLifecycleFailWithTheirCodes) {
    ASSERT_TRUE(startHub());
    ASSERT_EQ(gtalSetInterface(lib("PCAN_USB.so").c_str(), "Peak", 0), 1);
    ASSERT_EQ(gtalBoardInit(), 1);
    EXPECT_EQ(gtalDriverType(), 15);
    // Port 2 cannot be locked and gives 11, reported through handle 1.
    EXPECT_EQ(gtalLockPort(2), 0u);
    EXPECT_EQ(gtalError(1), 11);
    uint32_t h = gtalLock();
    CanMessage m = frame(1, {1});
    // Starting, sending and setting a notification before MeasureInit each fail with 3011.
    EXPECT_EQ(gtalMeasureStart(h), 0);
    EXPECT_EQ(gtalError(h), 3011);
    EXPECT_EQ(gtalSendMessage(h, &m), 0);
    EXPECT_EQ(gtalError(h), 3011);
    int fd = -1;
    EXPECT_EQ(gtalSetNotification(h, &fd), 0);
    EXPECT_EQ(gtalError(h), 3011);
}

} // namespace
