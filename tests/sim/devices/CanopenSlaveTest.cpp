// NMT, node guarding, heartbeat, PDOs, emergencies and the parameter store
// of the simulated slave, frame by frame against CiA 301.
#include <algorithm>

#include "SlaveFixture.h"
#include "support/CaseName.h"

using namespace simtest;
using simdev::Frame;
using simdev::NmtState;

namespace {

// Guarding requests, guarding answers, heartbeats and the boot-up message all share COB-ID 0x700
// plus the node id.
constexpr uint32_t kGuard = 0x700 + kNode;

// A remote frame of length 1 on that id is a guarding request, answered with one state byte.
Frame guardRequest() { return Frame::remote(kGuard, 1); }

// bootFrames holds what the fixture's power-on produced: exactly one frame, and the node ends up
// pre-operational.
TEST_F(SlaveTest, BootUpIsOneZeroByteOnTheGuardingIdentifier) {
    ASSERT_EQ(bootFrames.size(), 1u) << describe(bootFrames);
    EXPECT_EQ(bootFrames[0], Frame::make(0x70A, {0x00}));
    EXPECT_EQ(slave->nmtState(), NmtState::PreOperational);
}

// One row per NMT command. node 0 addresses every node. guardState uses 0x05 for operational, 0x04
// for stopped and 0x7F for pre-operational.
struct NmtCase {
    const char* what;
    uint8_t command;
    uint8_t node;
    uint8_t guardState; // state byte of the next guarding answer, toggle 0
    bool bootUp;        // a new boot-up message is sent
};

class NmtTable : public SlaveTest, public ::testing::WithParamInterface<NmtCase> {};

TEST_P(NmtTable, CommandSetsTheStateTheGuardingAnswerReports) {
    const NmtCase& c = GetParam();
    auto out = nmt(c.command, c.node);
    // A boot-up is counted only when exactly one zero-byte frame appears on the guarding id among
    // the frames the command produced.
    const bool bootUp = std::count(out.begin(), out.end(), Frame::make(kGuard, {0x00})) == 1;
    EXPECT_EQ(bootUp, c.bootUp) << c.what << ": " << describe(out);
    auto answer = send(guardRequest());
    ASSERT_EQ(answer.size(), 1u) << c.what;
    EXPECT_EQ(answer[0], Frame::make(kGuard, {c.guardState})) << c.what;
}

// "start another node" leaves the state at 0x7F because the command names a different node. Both
// resets send a fresh boot-up and return to pre-operational, and the unknown command 0x03 changes
// nothing.
INSTANTIATE_TEST_SUITE_P(Commands, NmtTable,
                         ::testing::Values(NmtCase{"start", 0x01, kNode, 0x05, false},
                                           NmtCase{"stop", 0x02, kNode, 0x04, false},
                                           NmtCase{"pre-operational", 0x80, kNode, 0x7F, false},
                                           NmtCase{"start all", 0x01, 0, 0x05, false},
                                           NmtCase{"start another node", 0x01, kNode + 1, 0x7F, false},
                                           NmtCase{"reset node", 0x81, kNode, 0x7F, true},
                                           NmtCase{"reset communication", 0x82, 0, 0x7F, true},
                                           NmtCase{"unknown command", 0x03, kNode, 0x7F, false}),
                         [](const auto& info) { return testenv::caseName(info.param.what); });

TEST_F(SlaveTest, GuardingAnswerAlternatesTheToggleBit) {
    // State byte with bit 7 the toggle, starting at 0.
    const uint8_t expected[] = {0x7F, 0xFF, 0x7F, 0xFF};
    for (uint8_t e : expected) {
        auto out = send(guardRequest());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], Frame::make(kGuard, {e}));
    }
    // The toggle carries on across state changes ...
    nmt(0x01);
    // Four answers have used toggles 0, 1, 0, 1, so after start the next answers are 0x05 and then
    // 0x85, with bit 7 set.
    EXPECT_EQ(send(guardRequest()).at(0), Frame::make(kGuard, {0x05}));
    EXPECT_EQ(send(guardRequest()).at(0), Frame::make(kGuard, {0x85}));
    nmt(0x02);
    EXPECT_EQ(send(guardRequest()).at(0), Frame::make(kGuard, {0x04}));
    // ... and starts at 0 again after a communication reset.
    send(guardRequest());
    nmt(0x82);
    EXPECT_EQ(send(guardRequest()).at(0), Frame::make(kGuard, {0x7F}));
}

TEST_F(SlaveTest, DataFrameOnTheGuardingIdentifierIsNotARequest) {
    // Only a remote frame on this node's own guarding id counts as a request; a data frame on it,
    // or a request for the next node, gets no answer.
    EXPECT_TRUE(send(Frame::make(kGuard, {0x05})).empty());
    EXPECT_TRUE(send(Frame::remote(0x700 + kNode + 1, 1)).empty());
}

TEST_F(SlaveTest, LifeGuardingEventSendsAnEmergencyOnce) {
    // Guard time 0x100C is written as two bytes (command 0x2B) and the life time factor 0x100D as
    // one byte (0x2F). Life time is 100 × 3 = 300 ms.
    sdoAnswer({0x2B, 0x0C, 0x10, 0x00, 100, 0}); // guard time 100 ms
    sdoAnswer({0x2F, 0x0D, 0x10, 0x00, 3});      // life time factor 3
    // Life guarding starts only with the first request, so a full second without one passes
    // quietly.
    EXPECT_TRUE(advance(1000).empty()) << "no guarding yet, so no life guarding";
    send(guardRequest());
    // 400 ms after the request, the 300 ms life time has run out: exactly one emergency, and no
    // repeat in the following second.
    auto out = advance(400);
    ASSERT_EQ(out.size(), 1u) << describe(out);
    // 0x8130 life guard error, error register: generic and communication.
    EXPECT_EQ(out[0], Frame::make(0x80 + kNode, {0x30, 0x81, 0x11, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(advance(1000).empty());
    // Guarding again resets the error.
    out = send(guardRequest());
    // The guarding answer comes first (out[0]), then the emergency that resets the error.
    ASSERT_EQ(out.size(), 2u) << describe(out);
    EXPECT_EQ(out[1], Frame::make(0x80 + kNode, {0x00, 0x00, 0x00, 0, 0, 0, 0, 0}));
}

TEST_F(SlaveTest, HeartbeatCarriesTheStateWithoutToggle) {
    EXPECT_TRUE(advance(500).empty());
    // Heartbeat producer time 0x1017 is written as 100 ms, low byte first; 350 ms then holds three
    // heartbeats, each the bare state with no toggle bit.
    sdoAnswer({0x2B, 0x17, 0x10, 0x00, 100, 0}); // 100 ms
    auto out = advance(350);
    ASSERT_EQ(out.size(), 3u) << describe(out);
    for (const Frame& f : out)
        EXPECT_EQ(f, Frame::make(kGuard, {0x7F}));
    nmt(0x02);
    out = advance(100);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Frame::make(kGuard, {0x04}));
    // While stopped, the SDO write gets no answer, so the heartbeat keeps running until
    // pre-operational allows the write of 0 that turns it off.
    EXPECT_TRUE(send(sdo(0x600 + kNode, {0x2B, 0x17, 0x10, 0x00, 0, 0})).empty()) << "not served while stopped";
    nmt(0x80);
    sdoAnswer({0x2B, 0x17, 0x10, 0x00, 0, 0});
    EXPECT_TRUE(advance(500).empty());
}

TEST_F(SlaveTest, EventDrivenPdoIsSentOnEnteringOperationalAndOnChange) {
    EXPECT_TRUE(advance(50).empty()) << "no PDOs before operational";
    auto out = nmt(0x01);
    ASSERT_EQ(out.size(), 1u) << describe(out);
    // Entering operational sends TPDO1 once; its two bytes are 0x6041's value 0x0250, low byte
    // first.
    EXPECT_EQ(out[0], Frame::make(0x180 + kNode, {0x50, 0x02}));
    EXPECT_TRUE(advance(50).empty()) << "nothing changed";
    slave->od().setUnsigned(0x6041, 0, 0x0237);
    // After the change to 0x0237, the next 5 ms carry exactly one PDO with the new value.
    out = advance(5);
    ASSERT_EQ(out.size(), 1u) << describe(out);
    EXPECT_EQ(out[0], Frame::make(0x180 + kNode, {0x37, 0x02}));
}

TEST_F(SlaveTest, InhibitTimeSpacesEventDrivenPdos) {
    // Sub 3 of 0x1800 is TPDO1's inhibit time, written before start.
    sdoAnswer({0x2B, 0x00, 0x18, 0x03, 200, 0}); // 200 x 100 us = 20 ms
    nmt(0x01);
    slave->od().setUnsigned(0x6041, 0, 0x0231);
    // The PDO sent on entering operational opens a 20 ms window. The change is held through 15 ms
    // and goes out by 25 ms.
    EXPECT_TRUE(advance(15).empty());
    auto out = advance(10);
    ASSERT_EQ(out.size(), 1u) << describe(out);
    EXPECT_EQ(out[0], Frame::make(0x180 + kNode, {0x31, 0x02}));
}

TEST_F(SlaveTest, SynchronousPdoGoesOutEveryNthSync) {
    nmt(0x01);
    slave->od().setUnsigned(0x6064, 0, 0x01020304);
    const Frame sync = Frame::make(0x080, {});
    // TPDO2 has transmission type 2: every second SYNC.
    EXPECT_TRUE(send(sync).empty());
    auto out = send(sync);
    ASSERT_EQ(out.size(), 1u) << describe(out);
    // TPDO2 carries 0x6041 and then 0x6064 as four little-endian bytes, so 0x01020304 appears as
    // 04 03 02 01.
    EXPECT_EQ(out[0], Frame::make(0x280 + kNode, {0x50, 0x02, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_TRUE(send(sync).empty());
    EXPECT_EQ(send(sync).size(), 1u);
    // No PDOs in pre-operational.
    nmt(0x80);
    EXPECT_TRUE(send(sync).empty());
    EXPECT_TRUE(send(sync).empty());
}

TEST_F(SlaveTest, RemoteRequestFetchesATransmitPdo) {
    nmt(0x01);
    slave->od().setUnsigned(0x6064, 0, 7);
    // TPDO2 (synchronous) answers a remote request with its present data.
    auto out = send(Frame::remote(0x280 + kNode, 6));
    ASSERT_EQ(out.size(), 1u) << describe(out);
    EXPECT_EQ(out[0], Frame::make(0x280 + kNode, {0x50, 0x02, 7, 0, 0, 0}));
    // Bit 30 of the COB-ID set: no remote requests.
    EXPECT_EQ(sdoAnswer({0x23, 0x01, 0x18, 0x01, 0x80 + kNode, 0x02, 0x00, 0x40}).data[0], 0x60);
    EXPECT_TRUE(send(Frame::remote(0x280 + kNode, 6)).empty());
    // Bit 31 set: the PDO is not valid, nothing on SYNC either.
    EXPECT_EQ(sdoAnswer({0x23, 0x01, 0x18, 0x01, 0x80 + kNode, 0x02, 0x00, 0x80}).data[0], 0x60);
    EXPECT_TRUE(send(Frame::make(0x080, {})).empty());
    EXPECT_TRUE(send(Frame::make(0x080, {})).empty());
}

TEST_F(SlaveTest, ReceivePdoWritesItsMappedObject) {
    const Frame rpdo = Frame::make(0x200 + kNode, {0x0F, 0x00});
    // RPDO1 on 0x200 plus the node id writes its two bytes into 0x6040.
    send(rpdo);
    EXPECT_EQ(slave->od().unsignedValue(0x6040, 0), 0u) << "ignored before operational";
    nmt(0x01);
    send(rpdo);
    EXPECT_EQ(slave->od().unsignedValue(0x6040, 0), 0x0Fu);
    // Too short: not processed, emergency 0x8210.
    auto out = send(Frame::make(0x200 + kNode, {0x06}));
    EXPECT_EQ(slave->od().unsignedValue(0x6040, 0), 0x0Fu);
    ASSERT_EQ(out.size(), 1u) << describe(out);
    // Emergency code 0x8210, low byte first, with error register 0x11.
    EXPECT_EQ(out[0], Frame::make(0x80 + kNode, {0x10, 0x82, 0x11, 0, 0, 0, 0, 0}));
}

TEST_F(SlaveTest, SynchronousReceivePdoTakesEffectAtTheNextSync) {
    // Transmission type 3: synchronous; the data waits for the next SYNC,
    // whatever the number (the count applies to transmit PDOs only).
    EXPECT_EQ(sdoAnswer({0x2F, 0x00, 0x14, 0x02, 3}).data[0], 0x60);
    nmt(0x01);
    send(Frame::make(0x200 + kNode, {0x06, 0x00}));
    EXPECT_EQ(slave->od().unsignedValue(0x6040, 0), 0u);
    send(Frame::make(0x080, {}));
    EXPECT_EQ(slave->od().unsignedValue(0x6040, 0), 0x06u);
    // Reserved types are refused.
    EXPECT_EQ(sdoAnswer({0x2F, 0x00, 0x14, 0x02, 250}),
              sdo(0x580 + kNode, {0x80, 0x00, 0x14, 0x02, 0x30, 0x00, 0x09, 0x06}));
}

TEST_F(SlaveTest, PdoMappingIsCheckedWhenWritten) {
    // 0x6081 is mappable, 0x1000 is not, 0x2000 is a string.
    EXPECT_EQ(sdoAnswer({0x23, 0x01, 0x1A, 0x02, 0x20, 0x00, 0x81, 0x60}).data[0], 0x60);
    // An entry for 0x1000 is aborted with 0x06040041, the code for an object that cannot be
    // mapped.
    EXPECT_EQ(sdoAnswer({0x23, 0x01, 0x1A, 0x02, 0x20, 0x00, 0x00, 0x10}),
              sdo(0x580 + kNode, {0x80, 0x01, 0x1A, 0x02, 0x41, 0x00, 0x04, 0x06}));
    // Three entries of 16 + 32 + 32 bits exceed the 64 bits of a PDO.
    EXPECT_EQ(sdoAnswer({0x2F, 0x00, 0x1A, 0x00, 3}).data[0], 0x80);
    // The master's way: entries first, then the count.
    EXPECT_EQ(sdoAnswer({0x23, 0x01, 0x1A, 0x01, 0x10, 0x00, 0x41, 0x60}).data[0], 0x60);
    // TPDO2 now maps 0x6041 (16 bits) and 0x6081 (32 bits), six bytes in all.
    EXPECT_EQ(sdoAnswer({0x2F, 0x01, 0x1A, 0x00, 2}).data[0], 0x60);
    nmt(0x01);
    auto out = send(Frame::make(0x080, {}));
    // Transmission type 2: only the second SYNC sends. The last four bytes, E8 03 00 00, are
    // 0x6081's value 1000.
    out = send(Frame::make(0x080, {}));
    ASSERT_EQ(out.size(), 1u) << describe(out);
    EXPECT_EQ(out[0], Frame::make(0x280 + kNode, {0x50, 0x02, 0xE8, 0x03, 0x00, 0x00}));
}

TEST_F(SlaveTest, EmergencyCarriesCodeRegisterAndManufacturerBytes) {
    slave->emergency(0x2310, std::nullopt, {1, 2, 3, 4, 5}, now);
    auto out = slave->takeDue(now);
    ASSERT_EQ(out.size(), 1u);
    // Register: generic (bit 0) and current (bit 1).
    EXPECT_EQ(out[0], Frame::make(0x80 + kNode, {0x10, 0x23, 0x03, 1, 2, 3, 4, 5}));
    EXPECT_EQ(slave->od().unsignedValue(0x1001, 0), 0x03u);
    // The error history holds the code, newest first.
    EXPECT_EQ(slave->od().unsignedValue(0x1003, 0), 1u);
    EXPECT_EQ(slave->od().unsignedValue(0x1003, 1), 0x2310u);
    slave->emergency(0x4210, std::nullopt, {}, now);
    EXPECT_EQ(slave->od().unsignedValue(0x1003, 1), 0x4210u);
    EXPECT_EQ(slave->od().unsignedValue(0x1003, 2), 0x2310u);
    // Adding the temperature error 0x4210 sets register bit 3 next to bits 0 and 1: 0x0B.
    EXPECT_EQ(slave->takeDue(now).at(0).data[2], 0x0B);
    // Error reset: code 0, register 0.
    slave->emergency(0x0000, std::nullopt, {}, now);
    EXPECT_EQ(slave->takeDue(now).at(0), Frame::make(0x80 + kNode, {0, 0, 0, 0, 0, 0, 0, 0}));
    // Writing 0 to the history count clears it; anything else is refused.
    EXPECT_EQ(sdoAnswer({0x2F, 0x03, 0x10, 0x00, 1}).data[0], 0x80);
    EXPECT_EQ(sdoAnswer({0x2F, 0x03, 0x10, 0x00, 0}).data[0], 0x60);
    EXPECT_EQ(slave->od().unsignedValue(0x1003, 0), 0u);
    // Not sent while stopped, and the log says so.
    nmt(0x02);
    slave->takeLog();
    slave->emergency(0x5000, std::nullopt, {}, now);
    EXPECT_TRUE(slave->takeDue(now).empty());
    EXPECT_EQ(slave->takeLog(), std::vector<std::string>{"emergency 0x5000 not sent: the node is stopped"});
}

TEST_F(SlaveTest, StoredValuesSurvivePowerCycleAndRestoreAtTheNextReset) {
    // 0x10 0x27 is 10000 low byte first, and 0xF4 0x01 is 500.
    sdoAnswer({0x23, 0x81, 0x60, 0x00, 0x10, 0x27, 0x00, 0x00}); // 0x6081 = 10000
    sdoAnswer({0x2B, 0x17, 0x10, 0x00, 0xF4, 0x01});             // heartbeat 500 ms
    // Store only the application parameters.
    EXPECT_EQ(sdoAnswer({0x23, 0x10, 0x10, 0x03, 's', 'a', 'v', 'e'}).data[0], 0x60);
    // boot() powers the node on again and reads back what was stored: 0x6081 keeps 10000, while
    // the heartbeat is back to 0.
    boot();
    EXPECT_EQ(slave->od().unsignedValue(0x6081, 0), 10000u);
    EXPECT_EQ(slave->od().unsignedValue(0x1017, 0), 0u) << "communication area was not stored";
    // Restore: the stored value stays in use until the device is reset.
    EXPECT_EQ(sdoAnswer({0x23, 0x11, 0x10, 0x01, 'l', 'o', 'a', 'd'}).data[0], 0x60);
    EXPECT_EQ(slave->od().unsignedValue(0x6081, 0), 10000u);
    // A reset node applies the restore, and 0x6081 returns to its default of 1000.
    nmt(0x81);
    EXPECT_EQ(slave->od().unsignedValue(0x6081, 0), 1000u);
}

TEST_F(SlaveTest, ResetCommunicationReloadsOnlyTheCommunicationArea) {
    sdoAnswer({0x23, 0x81, 0x60, 0x00, 0x10, 0x27, 0x00, 0x00});
    sdoAnswer({0x2B, 0x17, 0x10, 0x00, 0xF4, 0x01});
    // The communication reset reloads the heartbeat to 0 but keeps 0x6081. Only the reset node at
    // 919 brings 0x6081 back to 1000.
    nmt(0x82);
    EXPECT_EQ(slave->od().unsignedValue(0x6081, 0), 10000u);
    EXPECT_EQ(slave->od().unsignedValue(0x1017, 0), 0u);
    nmt(0x81);
    EXPECT_EQ(slave->od().unsignedValue(0x6081, 0), 1000u);
}

TEST_F(SlaveTest, StoreFailureIsReportedNotSwallowed) {
    std::string error;
    auto eds = simdev::loadEdsFile(smallEds(), kNode, error);
    ASSERT_TRUE(eds);
    // The store path lies in a folder that does not exist, so saving cannot write its file.
    slave = std::make_unique<simdev::CanopenSlave>(kNode, std::move(*eds), dir.file("missing/folder/x.stored"));
    slave->powerOn(now);
    slave->takeDue(now);
    // Hardware error, and the reason in the log.
    EXPECT_EQ(sdoAnswer({0x23, 0x10, 0x10, 0x01, 's', 'a', 'v', 'e'}),
              sdo(0x580 + kNode, {0x80, 0x10, 0x10, 0x01, 0x00, 0x00, 0x06, 0x06}));
    EXPECT_FALSE(slave->takeLog().empty());
}

// Fault knobs.

TEST_F(SlaveTest, LateAnswersLeaveAfterTheDelay) {
    // Every answer is held for 80 ms: none at 79 ms, and at 80 ms both leave in the order the
    // requests came.
    slave->knobs().lateMs = 80;
    EXPECT_TRUE(send(sdo(0x600 + kNode, {0x40, 0x00, 0x10, 0x00})).empty());
    EXPECT_TRUE(send(guardRequest()).empty());
    auto out = advance(79);
    EXPECT_TRUE(out.empty()) << describe(out);
    out = advance(1);
    ASSERT_EQ(out.size(), 2u) << describe(out);
    EXPECT_EQ(out[0].id, 0x580u + kNode);
    EXPECT_EQ(out[1], Frame::make(kGuard, {0x7F}));
}

TEST_F(SlaveTest, SilentNodeSendsNothing) {
    // Silence covers SDO answers, guarding answers and the boot-up after a reset node. 0x43 after
    // the knob is cleared shows the node serving again.
    slave->knobs().silent = true;
    EXPECT_TRUE(send(sdo(0x600 + kNode, {0x40, 0x00, 0x10, 0x00})).empty());
    EXPECT_TRUE(send(guardRequest()).empty());
    EXPECT_TRUE(nmt(0x81).empty());
    slave->knobs().silent = false;
    EXPECT_EQ(sdoAnswer({0x40, 0x00, 0x10, 0x00}).data[0], 0x43);
}

TEST_F(SlaveTest, AbortOneObjectWithTheGivenCode) {
    std::string error;
    // The value "index:sub=code" aborts just that subindex with the given code.
    ASSERT_TRUE(simdev::applyKnob(slave->knobs(), "abort", "0x1018:3=0x06060000", error)) << error;
    EXPECT_EQ(sdoAnswer({0x40, 0x18, 0x10, 0x03}),
              sdo(0x580 + kNode, {0x80, 0x18, 0x10, 0x03, 0x00, 0x00, 0x06, 0x06}));
    EXPECT_EQ(sdoAnswer({0x40, 0x18, 0x10, 0x04}).data[0], 0x43) << "other subindices unaffected";
    // With the index alone, every subindex is refused with 0x08000000, the bytes 00 00 00 08 low
    // first.
    ASSERT_TRUE(simdev::applyKnob(slave->knobs(), "abort", "0x6040", error)) << error;
    EXPECT_EQ(sdoAnswer({0x2B, 0x40, 0x60, 0x00, 1, 0}),
              sdo(0x580 + kNode, {0x80, 0x40, 0x60, 0x00, 0x00, 0x00, 0x00, 0x08}));
}

TEST_F(SlaveTest, WrongToggleRepeatsTheToggleBit) {
    slave->knobs().wrongToggleGuard = true;
    // The guarding toggle stays at 0 instead of alternating.
    EXPECT_EQ(send(guardRequest()).at(0), Frame::make(kGuard, {0x7F}));
    EXPECT_EQ(send(guardRequest()).at(0), Frame::make(kGuard, {0x7F}));
    slave->knobs().wrongToggleSdo = true;
    // This starts a segmented upload of 0x1008. 0x60 asks for the first segment, with toggle bit 4
    // clear.
    sdoAnswer({0x40, 0x08, 0x10, 0x00});
    EXPECT_EQ(sdoAnswer({0x60}).data[0], 0x00);
    // The second segment should carry toggle 1: 0x15.
    EXPECT_EQ(sdoAnswer({0x70}).data[0], 0x05);
}

TEST_F(SlaveTest, ShortAndDuplicateAnswers) {
    slave->knobs().shortFrames = true;
    // With shortFrames, the expedited answer is cut to 4 bytes, but its command byte stays intact.
    Frame a = sdoAnswer({0x40, 0x00, 0x10, 0x00});
    EXPECT_EQ(a.dlc, 4);
    EXPECT_EQ(a.data[0], 0x43);
    slave->knobs().shortFrames = false;
    slave->knobs().duplicate = true;
    // With duplicate, each answer goes out twice, and the two copies are identical.
    auto out = send(sdo(0x600 + kNode, {0x40, 0x00, 0x10, 0x00}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], out[1]);
}

} // namespace
