// Value texts of the typed value elements: every data type's text reads
// back to the same bytes, whatever the process locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "settings/Language.h"
#include "xml/XMLProcessor.h"
#include "control/resources/Resources.h"

namespace {

// The n lowest bytes of v, least significant first; e.g. le(0x8000, 2) gives {0x00, 0x80}.
std::vector<uint8_t> le(uint32_t v, size_t n) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// The float's bit pattern is copied out with memcpy and laid out little-endian; e.g. 1.5f has bits
// 0x3FC00000, giving {0x00, 0x00, 0xC0, 0x3F}.
std::vector<uint8_t> floatBytes(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return le(u, 4);
}

// One data type's bytes together with the exact text FormatValue must produce for them and
// ParseValue must turn back into them; name becomes the test's name.
struct ValueCase {
    const char* name;
    uint16_t type;
    std::vector<uint8_t> bytes;
    const char* text;
};

// Integer limits of each width, the float texts as they must be written, and two PROFIdrive types
// read as signed; e.g. 1.0f/3 becomes "0.33333334", infinities become INF and -INF, negative zero
// "-0", and 0xFFFE under type 33 becomes -2.
const ValueCase kCases[] = {
    {"BoolTrue", 1, {1}, "1"},
    {"I8Min", 2, {0x80}, "-128"},
    {"I8Max", 2, {0x7F}, "127"},
    {"I16Min", 3, le(0x8000, 2), "-32768"},
    {"I16Max", 3, le(0x7FFF, 2), "32767"},
    {"I32Min", 4, le(0x80000000u, 4), "-2147483648"},
    {"I32Max", 4, le(0x7FFFFFFF, 4), "2147483647"},
    {"U8Max", 5, {0xFF}, "255"},
    {"U16Max", 6, le(0xFFFF, 2), "65535"},
    {"U32Max", 7, le(0xFFFFFFFFu, 4), "4294967295"},
    {"U32Zero", 7, le(0, 4), "0"},
    {"FloatSmall", 8, floatBytes(1.5e-7f), "1.5e-07"},
    {"FloatLarge", 8, floatBytes(3.4028235e38f), "3.4028235e+38"},
    {"FloatDenormal", 8, floatBytes(1e-45f), "1e-45"},
    {"FloatNegativeZero", 8, floatBytes(-0.0f), "-0"},
    {"FloatInfinity", 8, floatBytes(std::numeric_limits<float>::infinity()), "INF"},
    {"FloatMinusInfinity", 8, floatBytes(-std::numeric_limits<float>::infinity()), "-INF"},
    {"FloatThird", 8, floatBytes(1.0f / 3), "0.33333334"},
    {"OctetString", 10, {0x00, 0xAB, 0x7F, 0xFF}, "00AB7FFF"},
    {"ProfidriveN2", 33, le(0xFFFE, 2), "-2"},
    {"ProfidriveN4", 34, le(0xFFFFFFFEu, 4), "-2"},
};

class ValueText : public ::testing::TestWithParam<ValueCase> {};

// ParseValue always returns a buffer of kWorkBufferSize bytes; only the case's leading bytes are
// compared, not the rest.
TEST_P(ValueText, IsWrittenAndReadBackToTheSameBytes) {
    const ValueCase& c = GetParam();
    EXPECT_EQ(xmlod::FormatValue(c.type, c.bytes.data(), c.bytes.size()), c.text);
    std::vector<uint8_t> buffer;
    ASSERT_TRUE(xmlod::ParseValue(c.type, c.text, buffer));
    ASSERT_EQ(buffer.size(), xmlod::kWorkBufferSize);
    for (size_t i = 0; i < c.bytes.size(); ++i)
        EXPECT_EQ(buffer[i], c.bytes[i]) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Types, ValueText, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// setlocale returns null when the German locale is not installed, which skips the test; "C" is set
// again at the end so later tests run in it.
TEST(ValueTextLocale, NumbersStayInTheCFormUnderACommaLocale) {
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "no German locale";
    const auto b = floatBytes(1.5f);
    EXPECT_EQ(xmlod::FormatValue(8, b.data(), 4), "1.5");
    std::vector<uint8_t> buffer;
    ASSERT_TRUE(xmlod::ParseValue(8, "1.5", buffer));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), b);
    // The comma form is refused even while the comma locale is active, so files read the same on
    // every machine.
    EXPECT_FALSE(xmlod::ParseValue(8, "1,5", buffer));
    std::setlocale(LC_ALL, "C");
}

// One past the U32 and I32 limits, a minus for an unsigned type, a hex prefix, trailing letters, a
// comma decimal, empty texts, an odd number of hex digits and non-hex digits are each refused.
TEST(ValueTextParse, RefusesTextsThatAreNoValueOfTheType) {
    struct Bad {
        uint16_t type;
        const char* text;
    };
    const Bad bad[] = {{7, "4294967296"}, {7, "-1"}, {4, "2147483648"}, {6, "0x10"}, {5, "12a"},
                       {8, "1,5"},        {8, ""},   {10, "ABC"},       {10, "GG"},  {3, ""}};
    for (const Bad& b : bad) {
        std::vector<uint8_t> buffer;
        EXPECT_FALSE(xmlod::ParseValue(b.type, b.text, buffer)) << b.type << " '" << b.text << "'";
    }
}

// UTF-8 bytes are stored as they are; a 150-character text keeps only 99 bytes followed by a zero,
// as the C-string read of the buffer shows.
TEST(ValueTextParse, VisibleStringsKeepTheirBytesAndEndAt99) {
    std::vector<uint8_t> buffer;
    const std::string text = "Grüße ✓";
    ASSERT_TRUE(xmlod::ParseValue(9, text, buffer));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data())), text);
    ASSERT_TRUE(xmlod::ParseValue(9, std::string(150, 'x'), buffer));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data())), std::string(99, 'x'));
    // Written up to the first zero byte, and only from the bytes given.
    const uint8_t bytes[] = {'a', 'b', 0, 'c'};
    // Formatting stops at the first zero byte, and with a length of 1 it reads only 'a', needing
    // no terminator.
    EXPECT_EQ(xmlod::FormatValue(9, bytes, 4), "ab");
    EXPECT_EQ(xmlod::FormatValue(9, bytes, 1), "a");
}

// For type 0x1B FormatValue gives an empty text, and ParseValue accepts the empty text and fills
// the whole work buffer with zeros.
TEST(ValueTextParse, TypesWithoutATextGiveNoneAndAZeroBuffer) {
    const uint8_t bytes[] = {1, 2, 3, 4};
    EXPECT_EQ(xmlod::FormatValue(0x1B, bytes, 4), "");
    std::vector<uint8_t> buffer;
    EXPECT_TRUE(xmlod::ParseValue(0x1B, "", buffer));
    EXPECT_EQ(buffer, std::vector<uint8_t>(xmlod::kWorkBufferSize, 0));
}

// A lead byte with no continuation at the end is dropped, a lone 0xDF followed by 'e' is taken as
// Latin-1 and re-encoded as two bytes, and valid three-byte UTF-8 passes unchanged.
TEST(ValidUtf8, DropsACutCharacterAndKeepsLatin1Readable) {
    EXPECT_EQ(xmlod::ValidUtf8("Gr\xC3\xBC\xC3"), "Gr\xC3\xBC"); // cut inside ü
    EXPECT_EQ(xmlod::ValidUtf8("Stra\xDF"
                               "e"),
              "Stra\xC3\x9F"
              "e"); // Latin-1 ß
    EXPECT_EQ(xmlod::ValidUtf8("\xE2\x9C\x93 ok"), "\xE2\x9C\x93 ok");
}

// Type 11 has no element name, and a name missing from the table, such as the other spelling of
// the octet string element, maps back to 0.
TEST(ElementNames, FollowTheDataTypeTable) {
    EXPECT_EQ(xmlod::ElementName(10), "OctetStringVlaue");
    EXPECT_EQ(xmlod::ElementName(54), "TDIFFWOValue");
    EXPECT_EQ(xmlod::ElementName(11), "");
    EXPECT_EQ(xmlod::DataTypeOfElement("FloatValue"), 8);
    EXPECT_EQ(xmlod::DataTypeOfElement("OctetStringValue"), 0);
}

// The processor's texts are the control's string resources of the same
// numbers, in both languages.
TEST(Messages, AreTheStringResourcesInBothLanguages) {
    // With g_language 0 each text must be the built-in resource; with 1 it must be a different,
    // non-empty text, which for 1054 is the English one checked below.
    for (int id : {1054, 1055, 1056, 1057, 1058, 1060, 1061, 1063, 1064, 1068, 1069, 1071, 1073, 1074}) {
        SCOPED_TRACE(id);
        g_language = 0;
        EXPECT_EQ(xmlod::Message(id), res::BuiltinString(static_cast<uint32_t>(id)));
        g_language = 1;
        EXPECT_NE(xmlod::Message(id), res::BuiltinString(static_cast<uint32_t>(id)));
        EXPECT_FALSE(xmlod::Message(id).empty());
    }
    g_language = 1;
    EXPECT_EQ(xmlod::Message(1054), "XML file invalid.");
    // An id with no text gives an empty string.
    EXPECT_EQ(xmlod::Message(1), "");
}

} // namespace
