// Number forms of data sheets: decimal, "0x" hexadecimal, octal with a
// leading zero, signs, and the node-id sums of default values.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "canopen/eds/EdsNumber.h"

namespace {

// An empty nodeId means no node id is known, which leaves any $NODEID sum unresolved. An empty
// expected means the text is rejected.
struct IntegerCase {
    const char* text;
    std::optional<uint8_t> nodeId;
    std::optional<int64_t> expected;
};

class ParseIntegerTest : public ::testing::TestWithParam<IntegerCase> {};

// The text is both the trace and the failure message, so a failing row names its input even though
// rows are named only by number.
TEST_P(ParseIntegerTest, ReadsTheDataSheetForms) {
    const IntegerCase& c = GetParam();
    SCOPED_TRACE(c.text);
    EXPECT_EQ(eds::parseInteger(c.text, c.nodeId), c.expected) << '"' << c.text << '"';
}

// Worked sums: "$NODEID+0x180" with node 5 gives 0x180 + 5 = 0x185. "$nodeid + 0x200" with node
// 0x7F gives 0x27F, so the keyword ignores case and blanks may surround the plus. "1280+$NODEID"
// with node 3 gives 1283, so either order is read. At most one $NODEID term is accepted, and the
// other term must be a number.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseIntegerTest,
    ::testing::Values(IntegerCase{"16", {}, 16}, IntegerCase{"0x10", {}, 16}, IntegerCase{"0X1a", {}, 26},
                      IntegerCase{"010", {}, 8},                         // octal
                      IntegerCase{"0", {}, 0}, IntegerCase{"08", {}, 8}, // no octal digit: meant as decimal
                      IntegerCase{"  7  ", {}, 7}, IntegerCase{"-100000", {}, -100000}, IntegerCase{"+5", {}, 5},
                      IntegerCase{"0xFFFFFFFF", {}, 0xFFFFFFFFLL},
                      IntegerCase{"0xFFFFFFFFFFFFFFF6", {}, -10}, // 64-bit two's complement
                      IntegerCase{"0x1FFFFFFFFFFFFFFFF", {}, std::nullopt}, IntegerCase{"", {}, std::nullopt},
                      IntegerCase{"0x", {}, std::nullopt}, IntegerCase{"5.2", {}, std::nullopt},
                      IntegerCase{"12abc", {}, std::nullopt}, IntegerCase{"N/A", {}, std::nullopt},
                      IntegerCase{"1+2", {}, std::nullopt}, // a sum is only the node-id form
                      IntegerCase{"$NODEID+0x180", {}, std::nullopt}, IntegerCase{"$NODEID+0x180", uint8_t{5}, 0x185},
                      IntegerCase{"$nodeid + 0x200", uint8_t{0x7F}, 0x27F},
                      IntegerCase{"1280+$NODEID", uint8_t{3}, 1283}, IntegerCase{"$NODEID+512", uint8_t{1}, 513},
                      IntegerCase{"$NODEID+0x80000200", uint8_t{2}, 0x80000202LL},
                      IntegerCase{"$NODEID", uint8_t{9}, 9}, IntegerCase{"$NODEID+$NODEID", uint8_t{9}, std::nullopt},
                      IntegerCase{"$NODEID+x", uint8_t{9}, std::nullopt}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// The lambda copies a float's four bytes into an integer, so the expected values are the exact
// IEEE single-precision patterns. For example, 5 gives 0x40A00000 and 0.5 gives 0x3F000000.
TEST(ParseReal32Test, GivesTheSinglePrecisionBitPattern) {
    const auto bits = [](float f) {
        uint32_t b;
        std::memcpy(&b, &f, 4);
        return b;
    };
    EXPECT_EQ(eds::parseReal32Bits("5.2"), bits(5.2f));
    EXPECT_EQ(eds::parseReal32Bits("-1e3"), bits(-1000.0f));
    EXPECT_EQ(eds::parseReal32Bits("5"), 0x40A00000u);
    EXPECT_EQ(eds::parseReal32Bits(" +0.5 "), 0x3F000000u);
    // A comma as decimal separator is rejected, not read as a point.
    EXPECT_EQ(eds::parseReal32Bits("5,2"), std::nullopt);
    EXPECT_EQ(eds::parseReal32Bits(""), std::nullopt);
}

// Unlike parseInteger, digits without a prefix are hexadecimal here: "1a00" gives 0x1A00. Any
// value above 0xFFFF, or a non-hex digit as in "0x10G8", gives no index.
TEST(ParseObjectIndexTest, ReadsHexadecimalWithOrWithoutPrefix) {
    EXPECT_EQ(eds::parseObjectIndex("0x1000"), 0x1000);
    EXPECT_EQ(eds::parseObjectIndex("1a00"), 0x1A00);
    EXPECT_EQ(eds::parseObjectIndex(" 0X6064 "), 0x6064);
    EXPECT_EQ(eds::parseObjectIndex("0x10000"), std::nullopt);
    EXPECT_EQ(eds::parseObjectIndex("0x10G8"), std::nullopt);
    EXPECT_EQ(eds::parseObjectIndex(""), std::nullopt);
}

} // namespace
