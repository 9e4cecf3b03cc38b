// The simulated drive's CiA 402 device control: controlword commands and
// the state the statusword then shows (CiA 402 state machine), the
// new-set-point handshake of a positioning move, modes and faults.
#include "SlaveFixture.h"
#include "sim/model/Cia402Drive.h"
#include "sim/model/ControlFile.h"
#include "support/CaseName.h"

using namespace simtest;
using simdev::Cia402Drive;

namespace {

// Boots the slave from the VPD-480 EDS and drives a Cia402Drive over SDO, reading the replies the
// way a master would.
class DriveTest : public SlaveTest {
protected:
    void SetUp() override {
        SlaveTest::SetUp();
        boot(testenv::sourceDir() + "/sim/devices/eds/VPD-480.eds");
        // Without ramps, so that positions here are exact; the ramps have
        // tests of their own.
        simdev::Cia402Options plain;
        // With ramps off, a move runs at the profile velocity from the first millisecond, so
        // distance over time gives exact positions.
        plain.ramps = false;
        drive = std::make_unique<Cia402Drive>(*slave, plain);
        slave->setApplication(drive.get());
        slave->powerOn(now);
        // Drops the frames queued at power-on so the first send sees only its own replies.
        slave->takeDue(now);
    }
    // Detaches the drive before the fixture destroys it, so the slave is not left holding a
    // pointer to it.
    void TearDown() override { slave->setApplication(nullptr); }

    // Writes 0x6040 with a two-byte expedited download (0x2B), low byte first. Only frames on the
    // SDO reply ID 0x580 + node count, so an emergency sent with a fault reset is skipped, and at
    // least one of them must be the 0x60 confirmation.
    void controlword(uint16_t cw) {
        // A fault reset also sends the emergency that clears the error.
        bool answered = false;
        for (const Frame& f : send(sdo(
                 0x600 + kNode, {0x2B, 0x40, 0x60, 0x00, static_cast<uint8_t>(cw), static_cast<uint8_t>(cw >> 8)}))) {
            if (f.id != 0x580u + kNode)
                continue;
            EXPECT_EQ(f.data[0], 0x60) << "controlword " << cw;
            answered = true;
        }
        EXPECT_TRUE(answered) << "controlword " << cw;
    }
    uint16_t statusword() {
        // 0x40 uploads 0x6041; 0x4B is the two-byte expedited answer, with the value little-endian
        // in bytes 4 and 5, e.g. 0x37, 0x02 gives 0x0237.
        Frame a = sdoAnswer({0x40, 0x41, 0x60, 0x00});
        EXPECT_EQ(a.data[0], 0x4B);
        return static_cast<uint16_t>(a.data[4] | a.data[5] << 8);
    }
    int32_t position() {
        Frame a = sdoAnswer({0x40, 0x64, 0x60, 0x00});
        // The top byte is widened to uint32_t before the shift, since a promoted int shifted 24
        // places would overflow for bytes of 0x80 and above; the cast back to int32_t turns
        // 0xFFFFFF06 into -250.
        return static_cast<int32_t>(a.data[4] | a.data[5] << 8 | a.data[6] << 16 | uint32_t(a.data[7]) << 24);
    }
    void write32(uint16_t index, uint32_t v) {
        // 0x23 is the four-byte expedited download, the value little-endian in bytes 4 to 7.
        Frame a = sdoAnswer({0x23, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), 0x00,
                             static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                             static_cast<uint8_t>(v >> 24)});
        EXPECT_EQ(a.data[0], 0x60) << std::hex << index;
    }

    std::unique_ptr<Cia402Drive> drive;
};

// Statusword bits 0-3, 5 and 6 of the CiA 402 states.
constexpr uint16_t kSod = 0x40, kReady = 0x21, kOn = 0x23, kEnabled = 0x27, kQuickStop = 0x07, kFault = 0x08;

struct Transition {
    const char* what;
    std::vector<uint16_t> path; // controlwords that lead to the start state
    // When set, a fault is raised after the path, so the command is applied in the Fault state.
    bool startInFault;
    uint16_t command;
    // The mask 0x6F keeps bits 0-3, 5 and 6, which the state constants above use, and drops the
    // others such as remote and target reached.
    uint16_t expected; // statusword AND 0x6F
};

class StateMachineTable : public DriveTest, public ::testing::WithParamInterface<Transition> {};

TEST_P(StateMachineTable, ControlwordLeadsToState) {
    const Transition& t = GetParam();
    for (uint16_t cw : t.path)
        controlword(cw);
    if (t.startInFault) {
        drive->fault(0x2310, now);
        // Removes the fault's queued emergency, so it is out of the way before the command is
        // sent.
        slave->takeDue(now); // its emergency
    }
    controlword(t.command);
    EXPECT_EQ(statusword() & 0x6F, t.expected) << t.what;
}

// Each path is the chain of commands from switch on disabled: shutdown, switch on, enable
// operation, and for kToQuickStop a quick stop (0x02) on top.
const std::vector<uint16_t> kToReady{0x06}, kToOn{0x06, 0x07}, kToEnabled{0x06, 0x07, 0x0F},
    kToQuickStop{0x06, 0x07, 0x0F, 0x02};

// The leading numbers in the names are the CiA 402 transition numbers. A command that is not a
// transition from the start state, such as enable operation from switch on disabled, must leave
// the state unchanged.
INSTANTIATE_TEST_SUITE_P(Cia402, StateMachineTable,
                         ::testing::Values(Transition{"2 shutdown", {}, false, 0x06, kReady},
                                           Transition{
                                               "enable operation from switch on disabled", {}, false, 0x0F, kSod},
                                           Transition{"3 switch on", kToReady, false, 0x07, kOn},
                                           Transition{"3+4 switch on and enable", kToReady, false, 0x0F, kEnabled},
                                           Transition{"7 disable voltage", kToReady, false, 0x00, kSod},
                                           Transition{"7 quick stop", kToReady, false, 0x02, kSod},
                                           Transition{"4 enable operation", kToOn, false, 0x0F, kEnabled},
                                           Transition{"6 shutdown", kToOn, false, 0x06, kReady},
                                           Transition{"10 disable voltage", kToOn, false, 0x00, kSod},
                                           Transition{"5 disable operation", kToEnabled, false, 0x07, kOn},
                                           Transition{"8 shutdown", kToEnabled, false, 0x06, kReady},
                                           Transition{"11 quick stop", kToEnabled, false, 0x02, kQuickStop},
                                           Transition{"9 disable voltage", kToEnabled, false, 0x00, kSod},
                                           Transition{"16 enable operation", kToQuickStop, false, 0x0F, kEnabled},
                                           Transition{"12 disable voltage", kToQuickStop, false, 0x00, kSod},
                                           Transition{"15 fault reset", {}, true, 0x80, kSod},
                                           Transition{"no way out of fault without reset", {}, true, 0x0F, kFault},
                                           // The master's commands applied to 0x000F (shutdown 0x000E).
                                           Transition{"master shutdown", kToEnabled, false, 0x0E, kReady}),
                         [](const auto& info) { return testenv::caseName(info.param.what); });

TEST_F(DriveTest, PowersOnSwitchOnDisabledUnderRemoteControl) {
    const uint16_t sw = statusword();
    // Power-on state is switch on disabled, with bit 9 (remote) set.
    EXPECT_EQ(sw & 0x6F, kSod);
    EXPECT_TRUE(sw & 0x0200) << "remote";
    // Mode display 0x6061 is read back as one byte in data[4].
    EXPECT_EQ(sdoAnswer({0x40, 0x61, 0x60, 0x00}).data[4], 1) << "profile position from the data sheet";
}

TEST_F(DriveTest, PositioningMoveWithTheSetPointHandshake) {
    for (uint16_t cw : kToEnabled)
        controlword(cw);
    // With ramps off, 1000 units at 10000 units/s take 100 ms, so after 50 ms the drive must be
    // strictly between 0 and 1000, and 150 ms in it must be at 1000 with bit 10 set.
    write32(0x607A, 1000);
    write32(0x6081, 10000); // units per second
    // Bit 4 rising from 0x000F is the new set-point; bit 12 answers it until the master lowers bit
    // 4 again.
    controlword(0x001F);    // new set-point
    uint16_t sw = statusword();
    EXPECT_TRUE(sw & 0x1000) << "set-point acknowledge";
    EXPECT_FALSE(sw & 0x0400) << "target not reached";
    advance(50);
    const int32_t halfway = position();
    EXPECT_GT(halfway, 0);
    EXPECT_LT(halfway, 1000);
    controlword(0x000F); // the master clears the new set-point
    EXPECT_FALSE(statusword() & 0x1000);
    advance(100);
    EXPECT_EQ(position(), 1000);
    EXPECT_TRUE(statusword() & 0x0400);
    // Relative move (bit 6) of -250.
    write32(0x607A, static_cast<uint32_t>(-250));
    // Bit 4 rises again from 0x000F, and bit 6 makes the target relative: 1000 - 250 = 750, which
    // takes 25 ms, well within the 100.
    controlword(0x005F);
    advance(100);
    EXPECT_EQ(position(), 750);
}

TEST_F(DriveTest, HaltStopsTheMove) {
    for (uint16_t cw : kToEnabled)
        controlword(cw);
    write32(0x607A, 100000);
    write32(0x6081, 1000);
    // 100000 units at 1000 units/s would take 100 s, so the drive is still moving, about 20 units
    // out, when halt comes.
    controlword(0x001F);
    advance(20);
    // Halt (bit 8) also lowers bit 4. Without ramps the drive stops where it is, so the position
    // must not change over the next 100 ms and bit 10 reports it standing.
    controlword(0x010F); // halt
    const int32_t stopped = position();
    advance(100);
    EXPECT_EQ(position(), stopped);
    EXPECT_TRUE(statusword() & 0x0400) << "halted drive stands";
}

TEST_F(DriveTest, ModeDisplayFollowsSupportedModesOnly) {
    // 0x2F is the one-byte download; mode 3 is accepted and the display answers with the one-byte
    // upload 0x4F.
    EXPECT_EQ(sdoAnswer({0x2F, 0x60, 0x60, 0x00, 3}).data[0], 0x60);
    EXPECT_EQ(sdoAnswer({0x40, 0x61, 0x60, 0x00}), sdo(0x580 + kNode, {0x4F, 0x61, 0x60, 0x00, 3}));
    // Homing (6) is not supported: value range.
    EXPECT_EQ(sdoAnswer({0x2F, 0x60, 0x60, 0x00, 6}),
              sdo(0x580 + kNode, {0x80, 0x60, 0x60, 0x00, 0x30, 0x00, 0x09, 0x06}));
    EXPECT_EQ(sdoAnswer({0x40, 0x61, 0x60, 0x00}).data[4], 3);
}

TEST_F(DriveTest, FaultOnDemandSendsItsEmergencyAndResets) {
    for (uint16_t cw : kToEnabled)
        controlword(cw);
    std::string error;
    ASSERT_TRUE(simdev::runCommand(*slave, drive.get(), "fault 0x7121", now, error)) << error;
    auto out = slave->takeDue(now);
    ASSERT_EQ(out.size(), 1u);
    // The emergency holds the code little-endian in bytes 0 and 1 and the error register 0x01 in
    // byte 2.
    EXPECT_EQ(out[0], Frame::make(0x80 + kNode, {0x21, 0x71, 0x01, 0, 0, 0, 0, 0}));
    // Mask 0x4F, not 0x6F: the fault states are told apart without bit 5.
    EXPECT_EQ(statusword() & 0x4F, kFault);
    // The rising fault reset leaves the fault and clears the error with an
    // emergency of code 0.
    auto reset = send(sdo(0x600 + kNode, {0x2B, 0x40, 0x60, 0x00, 0x8F, 0x00}));
    // Two frames in this order: first the emergency with code 0 that clears the error, then the
    // SDO confirmation.
    ASSERT_EQ(reset.size(), 2u) << describe(reset);
    EXPECT_EQ(reset[0], Frame::make(0x80 + kNode, {0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(reset[1].data[0], 0x60);
    EXPECT_EQ(statusword() & 0x4F, kSod);
    // The command is refused with no drive and with fault code 0.
    EXPECT_FALSE(simdev::runCommand(*slave, nullptr, "fault 0x7121", now, error));
    EXPECT_FALSE(simdev::runCommand(*slave, drive.get(), "fault 0", now, error));
}

} // namespace
