// The CiA 402 codec: statusword decoding and controlword commands checked
// against the bit patterns of the device profile, and percent scaling.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>

#include "canopen/drive/Cia402.h"
#include "support/CaseName.h"

using namespace cia402;

namespace {

// ----- statusword: the state bit patterns of CiA 402 (bits 0-3, 5, 6) -----

struct StatusRow {
    // Label used for the failure message and the test name.
    const char* state;
    uint16_t statusword;
    // Expected DSP402_STATE_* code.
    int code;
};

class StatuswordTable : public ::testing::TestWithParam<StatusRow> {};

// Each row is decoded twice, once as written and once with 0xFF90 ORed in. 0xFF90 sets only bits
// 4, 7 and 8-15, none of the bits 0-3, 5 and 6 the state patterns use.
TEST_P(StatuswordTable, DecodesTheState) {
    const StatusRow& r = GetParam();
    EXPECT_EQ(DecodeStatusword(r.statusword), r.code) << r.state << " 0x" << std::hex << r.statusword;
    // Bits outside the state pattern (voltage enabled, warning, remote,
    // target reached, set-point acknowledge ...) change nothing.
    EXPECT_EQ(DecodeStatusword(static_cast<uint16_t>(r.statusword | 0xFF90)), r.code) << r.state;
}

// A worked row: 0x0250 has bits 4, 6 and 9 set, so the low nibble is 0000 with bit 6 set, which is
// switch on disabled. 0x0237 has low nibble 0111, bit 5 set and bit 6 clear, which is operation
// enabled. caseName turns each label into a test name.
INSTANTIATE_TEST_SUITE_P(
    Cia402, StatuswordTable,
    ::testing::Values(
        // xxxx xxxx x0xx 0000
        StatusRow{"not ready to switch on", 0x0000, DSP402_STATE_NOT_READY_TO_SWITCH_ON},
        StatusRow{"not ready to switch on, bit 5 set", 0x0020, DSP402_STATE_NOT_READY_TO_SWITCH_ON},
        // xxxx xxxx x1xx 0000
        StatusRow{"switch on disabled", 0x0040, DSP402_STATE_SWITCH_ON_DISABLED},
        StatusRow{"switch on disabled, bit 5 set", 0x0060, DSP402_STATE_SWITCH_ON_DISABLED},
        StatusRow{"switch on disabled as a drive shows it", 0x0250, DSP402_STATE_SWITCH_ON_DISABLED},
        // xxxx xxxx x01x 0001
        StatusRow{"ready to switch on", 0x0021, DSP402_STATE_READY_TO_SWITCH_ON},
        // xxxx xxxx x01x 0011
        StatusRow{"switched on", 0x0023, DSP402_STATE_SWITCHED_ON},
        // xxxx xxxx x01x 0111
        StatusRow{"operation enabled", 0x0027, DSP402_STATE_OPERATION_ENABLED},
        StatusRow{"operation enabled as a drive shows it", 0x0237, DSP402_STATE_OPERATION_ENABLED},
        // xxxx xxxx x00x 0111
        StatusRow{"quick stop active", 0x0007, DSP402_STATE_QUICK_STOP_ACTIVE},
        // xxxx xxxx x0xx 1111
        StatusRow{"fault reaction active", 0x000F, DSP402_STATE_FAULT_REACTION_ACTIVE},
        StatusRow{"fault reaction active, bit 5 set", 0x002F, DSP402_STATE_FAULT_REACTION_ACTIVE},
        // xxxx xxxx x0xx 1000
        StatusRow{"fault", 0x0008, DSP402_STATE_FAULT},
        StatusRow{"fault as a drive shows it", 0x0208, DSP402_STATE_FAULT},
        StatusRow{"fault with voltage enabled", 0x0218, DSP402_STATE_FAULT},
        // Patterns the profile does not define.
        StatusRow{"ready bit alone with switch on disabled", 0x0041, DSP402_STATE_UNKNOWN},
        StatusRow{"switched on without quick stop bit", 0x0003, DSP402_STATE_UNKNOWN}),
    [](const auto& info) { return testenv::caseName(info.param.state); });

// Codes 6 and 9 give operation enabled and fault, and code 7 gives the quick stop text. Codes 0
// and 1 give the unknown-state text. The English unknown text ends in ". " and the German one does
// not.
TEST(StateText, EachCodeHasItsTextInBothLanguages) {
    EXPECT_EQ(StateText(6, 1), "Operation enabled");
    EXPECT_EQ(StateText(6, 0), "Gerät arbeitet in der eingestellten Betriebsart");
    EXPECT_EQ(StateText(9, 1), "Fault");
    EXPECT_EQ(StateText(9, 0), "Fehler");
    EXPECT_EQ(StateText(0, 1), "Unknown state. ");
    EXPECT_EQ(StateText(1, 0), "Unbekannter Zustand");
    EXPECT_EQ(StateText(7, 0), "Quick stop wird ausgeführt");
}

// ----- controlword: the command patterns of CiA 402 -----

// A command's bits as the device profile defines them: (cw AND mask) = bits.
struct CommandRow {
    // Label carrying the profile's bit pattern, also used as the test name.
    const char* command;
    // DSP402_COMMAND_* number passed to CommandControlword.
    int number;
    // Bits the command defines. Its bits must equal the bits field.
    uint16_t mask;
    uint16_t bits;
};

class CommandTable : public ::testing::TestWithParam<CommandRow> {};

// Covers eight previous controlwords, including 0x0080 (only bit 7) and 0xFF7F (every bit but 7).
// Each mask includes 0x0080 with bit 7 expected clear, so every state command drops the
// fault-reset bit. For example, shutdown from 0x001F must give bits 1 and 2 set, bits 0 and 7
// clear, and bit 4 kept, as in 0x0016.
TEST_P(CommandTable, GivesTheProfilesPatternAndKeepsTheModeBits) {
    const CommandRow& r = GetParam();
    // Whatever the controlword was before.
    for (uint16_t before : {0x0000, 0x000F, 0x0006, 0x001F, 0x011F, 0x004F, 0x0080, 0xFFFF & ~0x0080}) {
        auto cw = CommandControlword(r.number, before);
        ASSERT_TRUE(cw) << r.command;
        EXPECT_EQ(*cw & r.mask, r.bits) << r.command << " from 0x" << std::hex << before << " gives 0x" << *cw;
        // Bits 4-6 and 8 (set-point, change immediately, relative, halt)
        // belong to the operation mode: the state commands leave them.
        EXPECT_EQ(*cw & 0x0170, before & 0x0170) << r.command;
    }
}

// Switch on and disable operation share the pattern 0xxx 0111. Disable voltage only requires bits
// 1 and 7 clear.
INSTANTIATE_TEST_SUITE_P(
    Cia402, CommandTable,
    ::testing::Values(CommandRow{"shutdown 0xxx x110", DSP402_COMMAND_SHUTDOWN, 0x0087, 0x0006},
                      CommandRow{"switch on 0xxx 0111", DSP402_COMMAND_SWITCH_ON, 0x008F, 0x0007},
                      CommandRow{"disable voltage 0xxx xx0x", DSP402_COMMAND_DISABLE_VOLTAGE, 0x0082, 0x0000},
                      CommandRow{"quick stop 0xxx x01x", DSP402_COMMAND_QUICK_STOP, 0x0086, 0x0002},
                      CommandRow{"disable operation 0xxx 0111", DSP402_COMMAND_DISABLE_OPERATION, 0x008F, 0x0007},
                      CommandRow{"enable operation 0xxx 1111", DSP402_COMMAND_ENABLE_OPERATION, 0x008F, 0x000F}),
    [](const auto& info) { return testenv::caseName(info.param.command); });

// The after field is the whole expected controlword, not a masked part.
struct WordRow {
    int command;
    uint16_t before;
    uint16_t after;
};

class SetPointTable : public ::testing::TestWithParam<WordRow> {};

// Unlike CommandTable, this compares every bit of the result.
TEST_P(SetPointTable, ChangesOnlyItsBits) {
    const WordRow& r = GetParam();
    auto cw = CommandControlword(r.command, r.before);
    ASSERT_TRUE(cw);
    EXPECT_EQ(*cw, r.after) << "command " << r.command << " from 0x" << std::hex << r.before;
}

// Traces: shutdown 0x000F -> 0x000E clears bit 0, and fault reset 0x000F -> 0x008F sets bit 7. New
// set-point 0x01EF -> 0x001F sets bit 4 and clears bits 5-8, while halt and release halt set and
// clear bit 8.
INSTANTIATE_TEST_SUITE_P(Commands, SetPointTable,
                         ::testing::Values(WordRow{DSP402_COMMAND_SHUTDOWN, 0x000F, 0x000E},
                                           WordRow{DSP402_COMMAND_FAULT_RESET, 0x000F, 0x008F},
                                           // New set-point: absolute, at once off, no reset, no halt.
                                           WordRow{DSP402_COMMAND_PPM_NEW_SETPOINT, 0x01EF, 0x001F},
                                           WordRow{DSP402_COMMAND_PPM_NEW_SETPOINT, 0x000F, 0x001F},
                                           WordRow{DSP402_COMMAND_PPM_CLR_NEW_SETPOINT, 0x001F, 0x000F},
                                           WordRow{DSP402_COMMAND_HALT, 0x000F, 0x010F},
                                           WordRow{DSP402_COMMAND_RELEASE_HALT, 0x011F, 0x001F}),
                         [](const auto& info) {
                             // Names a case by command number and previous word, for example
                             // command and "_on_0x000F". This keeps two rows with the same command
                             // distinct.
                             char name[48];
                             std::snprintf(name, sizeof name, "command%d_on_0x%04X", info.param.command,
                                           unsigned(info.param.before));
                             return std::string(name);
                         });

TEST(CommandControlword, UnknownCommandsGiveNothing) {
    // Numbers with no command give an empty result rather than a word.
    EXPECT_FALSE(CommandControlword(0, 0x000F));
    EXPECT_FALSE(CommandControlword(12, 0x000F));
}

// ----- scaling -----

TEST(Scaling, SpeedIsTruncatedPercentOfTheMaximum) {
    // The result is max times percent over 100, truncated. For example 1001 x 1.5 / 100 = 15.015
    // gives 15. A negative percent gives a negative speed, and 4.0e9 at 100 % saturates at
    // INT32_MAX.
    EXPECT_EQ(ScaleSpeed(3000, 50), 1500);
    EXPECT_EQ(ScaleSpeed(3000, 12.5), 375);
    EXPECT_EQ(ScaleSpeed(1001, 1.5), 15) << "15.015 truncated";
    EXPECT_EQ(ScaleSpeed(30000, -10), -3000);
    EXPECT_EQ(ScaleSpeed(4.0e9, 100), std::numeric_limits<int32_t>::max()) << "kept within 32 bits";
}

TEST(Scaling, RampProductDoesNotWrapAt32Bits) {
    // 200000 at 50 % gives 100000. Percentages above 100 scale upward, so 50000000 at 300 gives
    // 150000000.
    EXPECT_EQ(ScaleRamp(200000, 50), 100000);
    // 100000000 x 100 does not fit 32 bits; the ramp is still the maximum.
    EXPECT_EQ(ScaleRamp(100000000, 100), 100000000);
    EXPECT_EQ(ScaleRamp(50000000, 300), 150000000);
    // INT32_MAX at 200 % would be twice the int32 range, so the result saturates at INT32_MAX.
    EXPECT_EQ(ScaleRamp(std::numeric_limits<int32_t>::max(), 200), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(ScaleRamp(200000, -25), -50000);
}

TEST(Scaling, PercentOfAZeroMaximumIsZero) {
    // The result is value over max times 100, so 1500 of 3000 is 50. A zero maximum gives 0
    // instead of dividing by zero.
    EXPECT_DOUBLE_EQ(Percent(1500, 3000), 50.0);
    EXPECT_DOUBLE_EQ(Percent(1500, 0), 0.0);
}

TEST(Scaling, TruncationKeepsPositionsWithin32Bits) {
    // Truncates toward zero, so 1234.9 gives 1234 and -1234.9 gives -1234. Values outside the
    // int32 range clamp to its ends.
    EXPECT_EQ(Truncate32(1234.9), 1234);
    EXPECT_EQ(Truncate32(-1234.9), -1234);
    EXPECT_EQ(Truncate32(1.0e12), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(Truncate32(-1.0e12), std::numeric_limits<int32_t>::min());
}

} // namespace
