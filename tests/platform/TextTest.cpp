#include "platform/Text.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>

namespace {

TEST(TextTest, WindowsTextToUtf8) {
    struct Row { std::string in; std::string out; };
    const Row rows[] = {
        {"plain\r\nascii", "plain\r\nascii"},
        {"\xC3\x84nderung", "\xC3\x84nderung"},                  // valid UTF-8 stays
        {"\xEF\xBB\xBF" "Bom", "Bom"},                           // BOM removed
        {"\xC4nderung", "\xC3\x84nderung"},                      // 1252 Ä
        {"\x80 \x96 \x9F", "\xE2\x82\xAC \xE2\x80\x93 \xC5\xB8"}, // € – Ÿ
        {"\xE4\xF6\xFC\xDF", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"}, // äöüß
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                        // overlong form is not UTF-8
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},          // nor is a surrogate
        {"\xC3\x84 und \xC4", "\xC3\x83\xE2\x80\x9E und \xC3\x84"}, // one bad byte: whole text is 1252
        {"", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(plat::toUtf8FromWindowsText(r.in), r.out);
}

TEST(TextTest, Utf8BackToWindows1252) {
    EXPECT_EQ(plat::utf8ToWindows1252("\xC3\x84 \xE2\x82\xAC x"), "\xC4 \x80 x");
    EXPECT_EQ(plat::utf8ToWindows1252("\xE2\x98\x83"), "?");      // snowman has no code
    EXPECT_EQ(plat::utf8ToWindows1252("a\xFF" "b"), "a?b");        // broken UTF-8
    // Every 1252 byte survives the round trip (the five unassigned ones included).
    std::string all;
    for (int c = 1; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    EXPECT_EQ(plat::utf8ToWindows1252(plat::toUtf8FromWindowsText(all)), all);
}

TEST(TextTest, ReadsFilesAsWindowsText) {
    testenv::TempDir dir;
    testenv::writeFile(dir.file("a.txt"), "Gr\xFC\xDF" "e\r\n");
    EXPECT_EQ(plat::readWindowsTextFile(dir.file("a.txt")), std::optional<std::string>("Gr\xC3\xBC\xC3\x9F" "e\r\n"));
    EXPECT_EQ(plat::readWindowsTextFile(dir.file("missing.txt")), std::nullopt);
}

TEST(TextTest, FormatHandlesLongOutput) {
    EXPECT_EQ(plat::format("%d-%s-%04x-%.2f", -5, "x", 0xab, 1.5), "-5-x-00ab-1.50");
    const std::string big(1000, 'z');
    EXPECT_EQ(plat::format("<%s>", big.c_str()), "<" + big + ">");
    EXPECT_EQ(plat::format("%s", ""), "");
}

TEST(TextTest, NamesCompareWithAsciiCaseFolding) {
    struct Row { const char* a; const char* b; bool equal; };
    const Row rows[] = {
        {"GTALSIM", "gtalsim", true},
        {"Baudrate", "bAUDRATE", true},
        {"", "", true},
        {"key", "key ", false},
        {"[", "{", false},                  // 0x5B and 0x7B differ only in the case bit
        {"@", "`", false},
        {"\xC4", "\xE4", false},            // Windows-1252 umlauts do not fold
        {"\xC3\x84", "\xC3\xA4", false},    // nor do UTF-8 ones
    };
    for (const Row& r : rows)
        EXPECT_EQ(plat::equalsNoCase(r.a, r.b), r.equal) << r.a << " / " << r.b;
}

} // namespace
