#include "platform/Text.h"

#include "support/CommaLocale.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <locale.h>
#include <thread>

namespace {

TEST(TextTest, WindowsTextToUtf8) {
    struct Row {
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"plain\r\nascii", "plain\r\nascii"},
        {"\xC3\x84nderung", "\xC3\x84nderung"}, // valid UTF-8 stays
        {"\xEF\xBB\xBF"
         "Bom",
         "Bom"},                                                    // BOM removed
        {"\xC4nderung", "\xC3\x84nderung"},                         // 1252 Ä
        {"\x80 \x96 \x9F", "\xE2\x82\xAC \xE2\x80\x93 \xC5\xB8"},   // € – Ÿ
        {"\xE4\xF6\xFC\xDF", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},   // äöüß
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                           // overlong form is not UTF-8
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},           // nor is a surrogate
        {"\xC3\x84 und \xC4", "\xC3\x83\xE2\x80\x9E und \xC3\x84"}, // one bad byte: whole text is 1252
        {"", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(plat::toUtf8FromWindowsText(r.in), r.out);
}

TEST(TextTest, Utf8PrefixNeverEndsInsideACharacter) {
    const struct {
        const char* in;
        size_t characters;
        size_t bytes;
        const char* out;
    } rows[] = {
        {"abcdef", 4, std::string_view::npos, "abcd"},
        {"abc", 40, std::string_view::npos, "abc"},
        {"\xC3\xA4\xC3\xB6\xC3\xBC", 2, std::string_view::npos, "\xC3\xA4\xC3\xB6"}, // counts characters
        {"a\xE2\x82\xAC", 2, 3, "a"}, // the euro sign would not fit whole
        {"a\xE2\x82\xAC", 2, 4, "a\xE2\x82\xAC"},
        {"", 5, 5, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(plat::utf8Prefix(r.in, r.characters, r.bytes), r.out);
    }
}

TEST(TextTest, Utf8BackToWindows1252) {
    EXPECT_EQ(plat::utf8ToWindows1252("\xC3\x84 \xE2\x82\xAC x"), "\xC4 \x80 x");
    EXPECT_EQ(plat::utf8ToWindows1252("\xE2\x98\x83"), "?"); // snowman has no code
    EXPECT_EQ(plat::utf8ToWindows1252("a\xFF"
                                      "b"),
              "a?b"); // broken UTF-8
    // Every 1252 byte survives the round trip (the five unassigned ones included).
    std::string all;
    for (int c = 1; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    EXPECT_EQ(plat::utf8ToWindows1252(plat::toUtf8FromWindowsText(all)), all);
}

TEST(TextTest, ReadsFilesAsWindowsText) {
    testenv::TempDir dir;
    testenv::writeFile(dir.file("a.txt"), "Gr\xFC\xDF"
                                          "e\r\n");
    EXPECT_EQ(plat::readWindowsTextFile(dir.file("a.txt")), std::optional<std::string>("Gr\xC3\xBC\xC3\x9F"
                                                                                       "e\r\n"));
    EXPECT_EQ(plat::readWindowsTextFile(dir.file("missing.txt")), std::nullopt);
}

TEST(TextTest, FormatHandlesLongOutput) {
    EXPECT_EQ(plat::format("%d-%s-%04x-%.2f", -5, "x", 0xab, 1.5), "-5-x-00ab-1.50");
    const std::string big(1000, 'z');
    EXPECT_EQ(plat::format("<%s>", big.c_str()), "<" + big + ">");
    EXPECT_EQ(plat::format("%s", ""), "");
}

// What the C library itself makes of 1.5 in the locale in force.
std::string libraryText(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%f", value);
    return buf;
}

TEST(TextTest, FormatWritesNumbersInTheCLocaleWhateverTheLocaleIs) {
    testenv::CommaDecimalLocale german;
    if (!german.active())
        GTEST_SKIP() << "no locale with a decimal comma on this machine (package locales-all)";
    ASSERT_EQ(libraryText(1.5), "1,500000"); // the locale is in force
    EXPECT_EQ(plat::format("%f", 1.5), "1.500000");
    EXPECT_EQ(plat::format("%.2f|%g|%e|%d", -0.25, 2.5, 1500.0, 1234567), "-0.25|2.5|1.500000e+03|1234567");
    EXPECT_EQ(plat::format("%s %f", std::string(600, 'x').c_str(), 1.5), std::string(600, 'x') + " 1.500000");
    // The process locale is left as it was.
    EXPECT_EQ(libraryText(1.5), "1,500000");

    // A thread with a locale of its own keeps it after a call.
    std::string inThread, libraryAfter;
    std::thread([&] {
        locale_t own = newlocale(LC_ALL_MASK, german.name().c_str(), static_cast<locale_t>(0));
        ASSERT_NE(own, static_cast<locale_t>(0));
        const locale_t before = uselocale(own);
        inThread = plat::format("%f", 1.5);
        libraryAfter = libraryText(1.5);
        EXPECT_EQ(uselocale(static_cast<locale_t>(0)), own);
        uselocale(before);
        freelocale(own);
    }).join();
    EXPECT_EQ(inThread, "1.500000");
    EXPECT_EQ(libraryAfter, "1,500000");
}

TEST(TextTest, NamesCompareWithAsciiCaseFolding) {
    struct Row {
        const char* a;
        const char* b;
        bool equal;
    };
    const Row rows[] = {
        {"GTALSIM", "gtalsim", true},
        {"Baudrate", "bAUDRATE", true},
        {"", "", true},
        {"key", "key ", false},
        {"[", "{", false}, // 0x5B and 0x7B differ only in the case bit
        {"@", "`", false},
        {"\xC4", "\xE4", false},         // Windows-1252 umlauts do not fold
        {"\xC3\x84", "\xC3\xA4", false}, // nor do UTF-8 ones
    };
    for (const Row& r : rows)
        EXPECT_EQ(plat::equalsNoCase(r.a, r.b), r.equal) << r.a << " / " << r.b;
}

} // namespace
