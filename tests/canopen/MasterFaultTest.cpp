// Faults of the master stack that are mended here: each test shows the
// sound behaviour where a naive stack loses a value, hangs or lies.
#include "MasterFixture.h"

using namespace mastertest;

namespace {

using Strings = std::vector<std::string>;

// A slave session as the start-up sets it up: SDO channel, guarding,
// PDOs, SYNC.
class SessionTest : public MasterTest {
protected:
    std::vector<uint32_t> events;

    void SetUp() override {
        MasterTest::SetUp();
        startUp();
        ASSERT_TRUE(master.gSdoC_Enable(kSlave));
        ASSERT_EQ(master.gNdm_AddNode(kSlave), 1);
        ASSERT_TRUE(master.gNdm_ActivateGuarding(
            1, 500, 1, [this](uint8_t s) { events.push_back(master.gNdm_GetGuardingState(s)); }));
        PdoMapRecord tx;
        tx.index = 0x6040;
        tx.bits = 16;
        tx.cobId = 0x200 + kSlave;
        master.SetPdoMapLists({tx}, {});
        master.SetupPdoTables();
        master.ConfigureRpdos();
        master.ConfigureTpdos();
        ASSERT_TRUE(master.SendNmtCommand(1, kSlave));
        master.SetSyncPeriod(100);
        master.EnableSyncProducer();
        settle();
        heard();
    }
    // Answers guarding requests like a slave in the given state.
    void runAnswering(uint32_t ms, uint8_t state, uint8_t& toggle) {
        for (uint32_t t = 0; t < ms; t += 5) {
            clock.advance(5);
            pass();
            for (const auto& f : heard())
                if (f.id() == 0x705 && f.remote()) {
                    say(F(0x705, {static_cast<uint8_t>(state | (toggle << 7))}));
                    toggle ^= 1;
                }
        }
    }
    // Passes until the stack went through a reset and is enabled again.
    void throughReset() {
        for (int i = 0; i < 20 && master.ModuleState() == STACK_ENABLED; ++i)
            pass();
        ASSERT_NE(master.ModuleState(), STACK_ENABLED);
        for (int i = 0; i < 20 && master.ModuleState() != STACK_ENABLED; ++i)
            pass();
        ASSERT_EQ(master.ModuleState(), STACK_ENABLED);
    }
    void expectSessionAlive() {
        EXPECT_EQ(master.ModuleState(), STACK_ENABLED);
        EXPECT_EQ(master.NmtState(), OPERATIONAL);
        EXPECT_EQ(master.sdoClient().state(), SdoClient::Idle);
        EXPECT_EQ(master.sdoClient().node(), kSlave);
        EXPECT_EQ(master.gNdm_GetGuardingState(1), GUARD_ACTIVE);
        master.OutputImage()[0] ^= 0xFF;
        run(300, 5);
        size_t syncs = 0, tpdos = 0, guards = 0;
        for (const auto& f : heard()) {
            syncs += f.id() == 0x080;
            tpdos += f.id() == 0x205;
            guards += f.id() == 0x705 && f.remote();
        }
        EXPECT_GE(syncs, 2u);
        EXPECT_EQ(tpdos, 1u);
        EXPECT_LE(guards, 1u);
    }
};

// Reset communication for this node: a new boot-up, back to OPERATIONAL,
// and the session with the slave goes on instead of silently ending.
TEST_F(SessionTest, ResetCommunicationKeepsTheSession) {
    uint8_t toggle = 0;
    runAnswering(600, 5, toggle);
    say(F(0x000, {0x82, kMaster}));
    throughReset();
    auto frames = heardHex();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), Hex(F(0x702, {0x00}))) << "boot-up after the reset";
    EXPECT_EQ(port.loads, 1) << "reset communication keeps the port library";
    expectSessionAlive();
    EXPECT_EQ(master.gNdm_GetExpectedState(1), 5u) << "only this node was reset";
    EXPECT_TRUE(events.empty());
}

TEST_F(SessionTest, BroadcastResetKeepsTheSessionAndExpectsPreOperational) {
    say(F(0x000, {0x82, 0x00}));
    throughReset();
    EXPECT_EQ(master.gNdm_GetExpectedState(1), 127u);
    // The slave, reset by the same broadcast, announces its boot-up: this
    // master had started it, so the loss of its state is reported.
    say(F(0x705, {0x00}));
    settle();
    EXPECT_EQ(master.TakeRebootedNode(), std::optional<uint8_t>(kSlave));
    EXPECT_FALSE(master.TakeRebootedNode().has_value());
    EXPECT_EQ(master.sdoClient().node(), kSlave);
    EXPECT_EQ(master.sdoClient().state(), SdoClient::Idle);
}

TEST_F(SessionTest, ResetNodeReloadsThePortLibraryAndKeepsTheSession) {
    say(F(0x000, {0x81, kMaster}));
    throughReset();
    EXPECT_EQ(port.loads, 2);
    EXPECT_EQ(port.unloads, 1);
    auto frames = heardHex();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), Hex(F(0x702, {0x00})));
    uint8_t toggle = 0;
    runAnswering(600, 5, toggle);
    expectSessionAlive();
}

// A boot-up the master asked for (it reset the slave) is no news.
TEST_F(SessionTest, CommandedResetIsNotReportedAsReboot) {
    ASSERT_TRUE(master.SendNmtCommand(130, kSlave));
    settle();
    say(F(0x705, {0x00}));
    settle();
    EXPECT_FALSE(master.TakeRebootedNode().has_value());
}

// Outside OPERATIONAL nothing flushes the receive queue at the high-water
// mark: reading must resume once the stack worked the queue down.
TEST_F(MasterTest, ReceptionResumesAfterHighWaterOutsideOperational) {
    startUp();
    ASSERT_TRUE(master.SendNmtCommand(128, kMaster));
    settle();
    for (uint8_t i = 1; i <= 20; ++i)
        say(F(0x085, {i, 0x10, 0x01, 0, 0, 0, 0, 0}));
    master.PollReceive();
    EXPECT_TRUE(master.HighWaterFlag());
    EXPECT_EQ(master.RxQueued(), 16);
    settle();
    EXPECT_FALSE(master.HighWaterFlag());
    auto e = master.TakeEmergency();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->errorCode, 0x1014) << "the last of the 20 frames was read";
    // and the node still answers
    say(Rtr(0x702, 1));
    settle();
    EXPECT_EQ(heardHex(), Strings{Hex(F(0x702, {0x7F}))});
}

TEST_F(MasterTest, HighWaterInOperationalFlushesTheQueue) {
    startUp();
    for (uint8_t i = 1; i <= 20; ++i)
        say(F(0x085, {i, 0x10, 0x01, 0, 0, 0, 0, 0}));
    master.PollReceive();
    EXPECT_TRUE(master.HighWaterFlag());
    master.PollReceive();
    EXPECT_FALSE(master.HighWaterFlag());
    EXPECT_EQ(master.RxQueued(), 4) << "the queue was emptied, then the four waiting frames were read";
}

// Extended frames carry 29-bit identifiers: one whose low bits equal a
// standard identifier of the stack is not that object, and a large one
// must not reach past the 2048-bit acceptance map.
TEST_F(MasterTest, ExtendedFramesAreNotStandardIdentifiers) {
    startUp();
    std::vector<uint32_t> events;
    ASSERT_EQ(master.gNdm_AddNode(kSlave), 1);
    ASSERT_TRUE(
        master.gNdm_ActivateGuarding(1, 500, 0, [&](uint8_t s) { events.push_back(master.gNdm_GetGuardingState(s)); }));
    run(500, 5);
    ASSERT_EQ(heard().size(), 1u);
    CanMessage ext{};
    ext.id = 0x705 | CANMSG_EXTENDED_FLAG;
    ext.dlc = 1;
    ext.data[0] = 0x7F;
    bus.inject(ext);
    CanMessage big{};
    big.id = 0x1FFFFFFF | CANMSG_EXTENDED_FLAG;
    big.dlc = 8;
    bus.inject(big);
    CanMessage emcy{};
    emcy.id = 0x085 | CANMSG_EXTENDED_FLAG;
    emcy.dlc = 8;
    emcy.data[0] = 0x10;
    bus.inject(emcy);
    run(500, 5);
    EXPECT_FALSE(master.TakeEmergency().has_value());
    EXPECT_EQ(events, (std::vector<uint32_t>{GUARD_NODE_LOST})) << "the extended frame was no guarding answer";
}

TEST_F(MasterTest, FrameConversionKeepsExtendedIdentifiers) {
    CanFrame f;
    f.identifier = 0x12345678 & 0x1FFFFFFF;
    f.info = 8 | kInfoExtended;
    CanMessage m = toCanMessage(f);
    EXPECT_EQ(m.id, 0x12345678u | CANMSG_EXTENDED_FLAG);
    CanFrame back = fromCanMessage(m);
    EXPECT_EQ(back.id(), 0x12345678u);
    EXPECT_TRUE(back.extended());
    CanMessage longer{};
    longer.id = 0x181;
    longer.dlc = 15;
    EXPECT_EQ(fromCanMessage(longer).length(), 8);
}

// Starting again as another node releases the port and the library first.
TEST_F(MasterTest, InitCanopenReleasesThePortBeforeStartingAgain) {
    startUp(kMaster);
    ASSERT_TRUE(port.online());
    master.InitCANopen(3);
    EXPECT_FALSE(port.online());
    EXPECT_FALSE(port.loaded());
    EXPECT_EQ(port.closes, 1);
    EXPECT_EQ(port.unloads, 1);
    startUp(3);
    EXPECT_EQ(port.loads, 2);
    say(Rtr(0x703, 1));
    settle();
    EXPECT_EQ(heardHex(), Strings{Hex(F(0x703, {0x05}))});
}

} // namespace

namespace {

// A poll reads a bounded number of frames: frames that all get dropped
// (identifiers nobody registered) cannot keep it reading for ever.
TEST_F(MasterTest, PollReadsABoundedNumberOfFrames) {
    startUp();
    port.rxCapacity = 1000;
    for (int i = 0; i < CanopenMaster::kMaxReadsPerPoll + 40; ++i)
        say(F(0x3FF, {1}));
    master.PollReceive();
    EXPECT_EQ(peer.pending(), 0u);
    EXPECT_EQ(port.pending(), 40u);
    master.PollReceive();
    EXPECT_EQ(port.pending(), 0u);
}

} // namespace
