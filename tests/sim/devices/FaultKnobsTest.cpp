// The words of the fault knobs, as the command line and the control file
// give them.
#include <gtest/gtest.h>

#include "sim/model/FaultKnobs.h"

using namespace simdev;

namespace {

// An empty word switches a flag on and "off" switches it off. "guard" sets only the guard variant
// of wrong-toggle. An abort given without a code falls back to 0x08000000. lost-segment takes
// kDefaultLostSegment when empty, a given number, or 0 for "off". "normal" undoes every knob.
TEST(FaultKnobs, SettingsAndTheirUndo) {
    FaultKnobs k;
    std::string error;
    ASSERT_TRUE(applyKnob(k, "late", "250", error));
    EXPECT_EQ(k.lateMs, 250u);
    ASSERT_TRUE(applyKnob(k, "silent", "", error));
    EXPECT_TRUE(k.silent);
    ASSERT_TRUE(applyKnob(k, "silent", "off", error));
    EXPECT_FALSE(k.silent);
    ASSERT_TRUE(applyKnob(k, "wrong-toggle", "guard", error));
    EXPECT_TRUE(k.wrongToggleGuard);
    EXPECT_FALSE(k.wrongToggleSdo);
    ASSERT_TRUE(applyKnob(k, "abort", "0x2000:1", error));
    EXPECT_EQ(k.abortIndex, 0x2000);
    EXPECT_EQ(k.abortSub, 1);
    EXPECT_EQ(k.abortCode, 0x08000000u);
    ASSERT_TRUE(applyKnob(k, "duplicate", "on", error));
    ASSERT_TRUE(applyKnob(k, "short-frames", "", error));
    // Block transfer.
    ASSERT_TRUE(applyKnob(k, "no-block", "", error));
    EXPECT_TRUE(k.noBlock);
    ASSERT_TRUE(applyKnob(k, "lost-segment", "", error));
    EXPECT_EQ(k.lostSegment, kDefaultLostSegment);
    ASSERT_TRUE(applyKnob(k, "lost-segment", "130", error));
    EXPECT_EQ(k.lostSegment, 130u);
    ASSERT_TRUE(applyKnob(k, "bad-crc", "on", error));
    EXPECT_TRUE(k.badCrc);
    ASSERT_TRUE(applyKnob(k, "wrong-blksize", "", error));
    EXPECT_TRUE(k.wrongBlockSize);
    ASSERT_TRUE(applyKnob(k, "bad-crc", "off", error));
    EXPECT_FALSE(k.badCrc);
    ASSERT_TRUE(applyKnob(k, "lost-segment", "off", error));
    EXPECT_FALSE(k.lostSegment);
    // A non-zero lost segment is set just before "normal", so the reset is checked against a live
    // value.
    ASSERT_TRUE(applyKnob(k, "lost-segment", "7", error));
    ASSERT_TRUE(applyKnob(k, "normal", "", error));
    EXPECT_EQ(k.lateMs, 0u);
    EXPECT_FALSE(k.abortIndex);
    EXPECT_FALSE(k.duplicate || k.shortFrames || k.wrongToggleGuard);
    EXPECT_FALSE(k.noBlock || k.badCrc || k.wrongBlockSize || k.lostSegment);
}

// The refused words are these. For late: a non-number, a negative and an oversized delay. For
// silent: a word other than on or off. For abort: an empty argument, an index above 16 bits, a
// subindex above 8 bits and a code above 32 bits. Also refused are an unknown knob, a bad or
// negative lost-segment, and any word after no-block.
TEST(FaultKnobs, BadWordsAreRefusedWithAReason) {
    const std::pair<const char*, const char*> bad[] = {
        {"late", "soon"}, {"late", "-1"},           {"late", "999999999"},   {"silent", "maybe"},
        {"abort", ""},    {"abort", "0x10000"},     {"abort", "0x1000:300"}, {"abort", "0x1000=0x100000000"},
        {"explode", ""},  {"lost-segment", "soon"}, {"lost-segment", "-3"},  {"no-block", "twice"},
    };
    for (const auto& [name, arg] : bad) {
        // Each case starts from fresh knobs, so abortIndex staying 0 shows a refused abort leaves
        // no partial setting.
        FaultKnobs k;
        std::string error;
        EXPECT_FALSE(applyKnob(k, name, arg, error)) << name << " " << arg;
        EXPECT_FALSE(error.empty()) << name << " " << arg;
        EXPECT_FALSE(k.abortIndex);
    }
}

} // namespace
