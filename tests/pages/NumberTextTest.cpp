// Field numbers: what reads, what the forbidden characters refuse, and
// formatting that keeps the decimal point under any process locale.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "pages/NumberText.h"

namespace {

TEST(FieldNumber, ReadsPlainDecimalNumbersOnly) {
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"", -7.0},  {"  ", -7.0}, {"0", 0.0},    {"12.5", 12.5}, {"-12.5", -12.5},
        {"+3", 3.0}, {".5", 0.5},  {"5.", 5.0},   {" 42 ", 42.0}, {"16777217", 16777217.0},
        {"-", {}},   {"+", {}},    {".", {}},     {"12,5", {}},   {"1e3", {}},
        {"1E3", {}}, {"0x10", {}}, {"1.2.3", {}}, {"1-2", {}},    {"nan", {}},
        {"inf", {}}, {"5%", {}},   {"(5)", {}},   {"5°", {}},     {"5\xB0", {}},
        {"ß", {}},   {"5²", {}},   {"5`", {}},    {"~5", {}},     {"5_000", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pages::ParseFieldNumber(c.text, -7.0), c.value) << '"' << c.text << '"';
}

TEST(FieldNumber, IntegersRefuseAPoint) {
    EXPECT_EQ(pages::ParseFieldInteger("", 0), 0);
    EXPECT_EQ(pages::ParseFieldInteger("-42", 0), -42);
    EXPECT_EQ(pages::ParseFieldInteger("2.5", 0), std::nullopt);
    EXPECT_EQ(pages::ParseFieldInteger("99999999999999999999999", 0), std::nullopt);
}

TEST(FieldNumber, ForbiddenCharactersAreFoundInUtf8AndWindows1252) {
    for (const char* text : {"a", "Z", "!", "$", "=",  "?", "*", "#", ",", "<", ">", "|",    "@",
                             "[", "]", "{", "}", "\\", "/", "'", "^", "§", "´", "³", "\xA7", "\xB4"})
        EXPECT_TRUE(pages::HasForbiddenCharacter(std::string("1") + text)) << text;
    for (const char* text : {"12.5", "-3", " 4 ", "+1", "ä", "€"})
        EXPECT_FALSE(pages::HasForbiddenCharacter(text)) << text;
}

TEST(FieldNumber, ReadingAndFormattingIgnoreTheProcessLocale) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    EXPECT_EQ(pages::Format("%.4f", 12.5), "12.5000");
    EXPECT_EQ(pages::ParseFieldNumber("12.5", 0), 12.5);
    EXPECT_EQ(pages::ParseFieldNumber("12,5", 0), std::nullopt);
    std::setlocale(LC_ALL, previous.c_str());
}

} // namespace
