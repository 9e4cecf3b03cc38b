// The line list and the sections of a data sheet text.
#include <gtest/gtest.h>

#include "canopen/eds/EdsText.h"

namespace {

TEST(EdsTextTest, DropsBlankAndCommentLinesAndTrimsLineEnds) {
    const eds::CEdsText text("[A]\r\n; comment\r\n \r\n\r\nKey=Value  \r\n\t;indented comment\nLast=1");
    EXPECT_EQ(text.lines(), (std::vector<std::string>{"[A]", "Key=Value", "Last=1"}));
}

TEST(EdsTextTest, FindsSectionsAndKeysWhateverTheirCase) {
    const eds::CEdsText text("[DeviceInfo]\nproductname = X-1 \n[Other]\nProductName=second\n");
    ASSERT_NE(text.section("deviceinfo"), nullptr);
    const eds::EdsKeyLine* key = text.findKey("ProductName");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->value, "X-1");
    EXPECT_EQ(key->line, "productname = X-1");
    EXPECT_EQ(text.section("Missing"), nullptr);
}

TEST(EdsTextTest, KeysMatchWholeNotInPart) {
    // "1=" must not be taken from "11=", nor "DataType" from "XDataType".
    const eds::CEdsText text("[S]\n11=0x2000\nXDataType=1\n");
    EXPECT_EQ(text.section("S")->find("1"), nullptr);
    EXPECT_EQ(text.section("S")->find("DataType"), nullptr);
}

TEST(EdsTextTest, NumbersObjectSectionsByValue) {
    const eds::CEdsText text(
        "[1a00]\n[1A00SUB1]\n[3010Sub0]\n[1003subA]\n[3004Name]\n[0002]\n[DeviceInfo]\n[1018sub100]\n");
    EXPECT_EQ(text.objectSection(0x1A00)->name, "1a00");
    EXPECT_EQ(text.subSection(0x1A00, 1)->name, "1A00SUB1");
    EXPECT_EQ(text.subSection(0x3010, 0)->name, "3010Sub0");
    EXPECT_EQ(text.subSection(0x1003, 10)->name, "1003subA");
    EXPECT_EQ(text.nameSection(0x3004)->name, "3004Name");
    EXPECT_EQ(text.objectSection(0x0002)->name, "0002");
    EXPECT_EQ(text.objectSection(0x3004), nullptr);
    EXPECT_EQ(text.subSection(0x1018, 0), nullptr); // "sub100" is beyond a byte
    EXPECT_EQ(text.subSectionCount(0x1A00), 1u);
}

TEST(EdsTextTest, TheFirstOfDuplicateSectionsCounts) {
    const eds::CEdsText text("[1000]\nParameterName=first\n[1000]\nParameterName=second\n");
    EXPECT_EQ(text.objectSection(0x1000)->find("ParameterName")->value, "first");
}

} // namespace
