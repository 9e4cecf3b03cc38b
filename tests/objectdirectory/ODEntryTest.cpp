// Entry values, display formats and their parsing.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "objectdirectory/ScriptedOD.h"
#include "settings/Language.h"
#include "support/TestEnv.h"

using testod::CScriptedEntry;
using testod::ElementSpec;

namespace {

constexpr uint16_t kU8 = 5; // data type codes other than 7 where it matters
constexpr uint16_t kU16 = 6;
constexpr uint16_t kString = 9;

// Test names from the rows' descriptions.
template <typename Row> std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    // Builds the gtest parameter name by turning each character that is not a letter or digit into
    // '_', so "s8 0xFF dec" becomes "s8_0xFF_dec"; the cast to unsigned char keeps isalnum defined
    // for bytes above 127, and two rows whose descriptions map to the same name would clash as
    // test names.
    std::string name;
    for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// Each test gets its own testenv::IsolatedEnv, built before the test body runs and destroyed after
// it, so no test sees state left by another.
class EntryTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
};

// ----- value text of each display format -----

struct FormatRow {
    // Description of the row, also used for the test name through rowName.
    const char* what;
    // Size in bytes and signedness of the single element the entry is built with.
    ElementSpec element;
    uint32_t value;
    // Display format code: the rows use 0 decimal, 1 hex, 2 binary, 3 byte list and 4 string, and
    // 5 is a code that yields an empty text.
    uint8_t format;
    const char* expected;
};

class FormatTable : public EntryTest, public ::testing::WithParamInterface<FormatRow> {};

TEST_P(FormatTable, ValueText) {
    const FormatRow& row = GetParam();
    // One element at subindex 0 holding row.value, so GetValueAsString(0) shows exactly that
    // element.
    CScriptedEntry entry(0x2000, "x", {row.element}, DATA_TYPE_UNSIGNED32, {row.value});
    entry.SetDisplayFormat(row.format);
    EXPECT_EQ(entry.GetValueAsString(0), row.expected) << row.what;
}

INSTANTIATE_TEST_SUITE_P(
    Entry, FormatTable,
    ::testing::Values(
        // A signed 8-bit element holding 0xFF.
        FormatRow{"s8 0xFF dec", {1, true}, 0xFF, 0, "-1"}, FormatRow{"s8 0xFF hex", {1, true}, 0xFF, 1, "0xffffffff"},
        FormatRow{"s8 0xFF bin", {1, true}, 0xFF, 2, "b11111111"},
        FormatRow{"s8 0xFF bytes", {1, true}, 0xFF, 3, " 0xFF"},
        FormatRow{"s8 -128 hex", {1, true}, 0x80, 1, "0xffffff80"},
        FormatRow{"s8 5 hex keeps its width", {1, true}, 0x05, 1, "0x05"},
        FormatRow{"u8 0xFF dec", {1, false}, 0xFF, 0, "255"}, FormatRow{"u8 0x80 hex", {1, false}, 0x80, 1, "0x80"},
        // An unsigned 16-bit element 0x1234.
        FormatRow{"u16 dec", {2, false}, 0x1234, 0, "4660"}, FormatRow{"u16 hex", {2, false}, 0x1234, 1, "0x1234"},
        FormatRow{"u16 bin", {2, false}, 0x1234, 2, "b00010010 00110100 "},
        FormatRow{"u16 bytes in storage order", {2, false}, 0x1234, 3, " 0x34 0x12"},
        FormatRow{"16-bit 0x0102 bin", {2, false}, 0x0102, 2, "b00000001 00000010 "},
        FormatRow{"s16 -2 dec", {2, true}, 0xFFFE, 0, "-2"},
        FormatRow{"s16 -2 hex", {2, true}, 0xFFFE, 1, "0xfffffffe"},
        FormatRow{"u32 dec", {4, false}, 0xDEADBEEF, 0, "3735928559"},
        FormatRow{"s32 dec", {4, true}, 0xDEADBEEF, 0, "-559038737"},
        FormatRow{"u32 hex", {4, false}, 0x000000AB, 1, "0x000000ab"},
        FormatRow{"u32 bin", {4, false}, 0x80000001, 2, "b10000000 00000000 00000000 00000001 "},
        FormatRow{"u32 bytes", {4, false}, 0x78563412, 3, " 0x12 0x34 0x56 0x78"},
        FormatRow{"u32 as string", {4, false}, 0x00004241, 4, "AB"},
        FormatRow{"3-byte element dec", {3, false}, 0x123456, 0, ""},
        FormatRow{"3-byte element hex", {3, false}, 0x123456, 1, ""},
        FormatRow{"3-byte element bytes", {3, false}, 0x123456, 3, " 0x56 0x34 0x12"},
        FormatRow{"unknown format", {4, false}, 1, 5, ""}),
    rowName<FormatRow>);

// ----- storing bytes -----

TEST_F(EntryTest, SetValueByteOrder) {
    // Expected value read back from the first size bytes of source, stored with or without host
    // byte order.
    struct Row {
        uint16_t size;
        bool hostOrder;
        uint32_t expected;
    } rows[] = {
        {2, true, 0x3412},      {2, false, 0x1234}, {4, true, 0x78563412},
        {4, false, 0x12345678}, {1, false, 0x12}, // one byte has no order
    };
    // With host order the bytes go in as given, so {0x12, 0x34} reads back as 0x3412; without it
    // they are reversed first, giving 0x1234.
    const uint8_t source[4] = {0x12, 0x34, 0x56, 0x78};
    for (const Row& row : rows) {
        CScriptedEntry entry(0x1000, "x", {ElementSpec{row.size, false}});
        entry.SetValue(0, source, true, row.hostOrder);
        EXPECT_EQ(entry.GetValue(0), row.expected) << "size " << row.size << " hostOrder " << row.hostOrder;
    }
}

TEST_F(EntryTest, BuildingLaysOutElementsAndTexts) {
    // Elements of 1, 4 and 2 bytes sit back to back with no padding, so the value holds 1 + 4 + 2
    // = 7 bytes.
    CScriptedEntry entry(0x1018, "Identity", {{1, false}, {4, false}, {2, true}}, DATA_TYPE_UNSIGNED32,
                         {3, 0x11223344, 0xFFFF});
    EXPECT_EQ(entry.GetValueByteCount(), 7u);
    EXPECT_EQ(entry.GetValue(0), 3u);
    EXPECT_EQ(entry.GetValue(1), 0x11223344u);
    // GetValue returns the raw bits, while the value text of the same signed 2-byte element reads
    // "-1"; 287454020 is 0x11223344 in decimal.
    EXPECT_EQ(entry.GetValue(2), 0xFFFFu); // zero-extended
    EXPECT_EQ(entry.GetValueTexts(), (std::vector<std::string>{"3", "287454020", "-1"}));
    // Building an entry with start values is not a write: the state stays idle.
    EXPECT_EQ(entry.GetTransferState(), TRANSFER_IDLE);
}

TEST_F(EntryTest, GetValueOfOddSizeOrMissingElementIsZero) {
    CScriptedEntry entry(0x1000, "x", {{3, false}, {4, false}}, DATA_TYPE_UNSIGNED32, {0xABCDEF, 7});
    // Non-zero start bytes, so a 3-byte element that left dest untouched would be caught; it must
    // be zeroed instead.
    uint8_t dest[4] = {1, 2, 3, 4};
    entry.GetValue(0, dest);
    EXPECT_EQ(dest[0] | dest[1] | dest[2] | dest[3], 0);
    EXPECT_EQ(entry.GetValue(5), 0u); // no such element
}

// A value set on an entry read cyclically by the master is stored but raises no write request.
TEST_F(EntryTest, WriteRequestSetsTransferStateUnlessReadCyclically) {
    const uint8_t source[4] = {1, 0, 0, 0};
    CScriptedEntry plain(0x1000, "x", {ElementSpec{4, false}});
    plain.SetValue(0, source, true, true);
    EXPECT_EQ(plain.GetTransferState(), TRANSFER_WRITE_REQUESTED);

    CScriptedEntry cyclic(0x1001, "x", {ElementSpec{4, false}});
    cyclic.SetCyclic(CYCLIC_READ_BY_MASTER);
    cyclic.SetValue(0, source, true, true);
    EXPECT_EQ(cyclic.GetTransferState(), TRANSFER_IDLE);
    EXPECT_EQ(cyclic.GetValue(0), 1u);
}

// A subindex beyond the layout sets error 1, requests nothing and does not grow the value bytes.
TEST_F(EntryTest, WriteRequestForMissingElementIsRefused) {
    CScriptedEntry entry(0x1000, "x", {ElementSpec{2, false}});
    const uint8_t source[4] = {1, 2, 3, 4};
    entry.SetValue(3, source, true, true);
    EXPECT_EQ(entry.GetTransferState(), TRANSFER_IDLE);
    EXPECT_EQ(entry.GetError(), 1);
    EXPECT_EQ(entry.GetValueByteCount(), 2u);
}

// The worker takes the transfer state as the sign that the bytes are
// there: any layout query made while the state already says "write" must
// see the new bytes.
class WatchingEntry : public CScriptedEntry {
public:
    using CScriptedEntry::CScriptedEntry;
    // Takes a snapshot of the value bytes whenever the layout is queried while the state already
    // says write requested; had the state been raised before the copy, a snapshot would hold the
    // old 0x06 0x00.
    uint32_t GetOffset(uint8_t subindex) const override {
        if (GetTransferState() == TRANSFER_WRITE_REQUESTED)
            seen.push_back(GetValueBytes());
        return CScriptedEntry::GetOffset(subindex);
    }
    // Mutable because GetOffset is const yet must record what it saw.
    mutable std::vector<std::vector<uint8_t>> seen;
};

TEST_F(EntryTest, BytesAreStoredBeforeTheWriteRequest) {
    WatchingEntry entry(0x6040, "Controlword", {ElementSpec{2, false}}, kU16, {0x0006});
    const uint8_t source[2] = {0x0F, 0x00};
    entry.SetValue(0, source, true, true);
    ASSERT_EQ(entry.GetTransferState(), TRANSFER_WRITE_REQUESTED);
    for (const auto& bytes : entry.seen)
        EXPECT_EQ(bytes, (std::vector<uint8_t>{0x0F, 0x00}));
    EXPECT_EQ(entry.GetValue(0), 0x000Fu);
}

// ----- bit texts -----

TEST_F(EntryTest, BitTexts) {
    // A single byte has no trailing space; the word and dword forms put a space after every byte,
    // the last one included.
    EXPECT_EQ(CODEntry::ByteToBits(0xA5), "10100101");
    EXPECT_EQ(CODEntry::WordToBits(0x0102), "00000001 00000010 ");
    EXPECT_EQ(CODEntry::DwordToBits(0x80000001), "10000000 00000000 00000000 00000001 ");
}

TEST_F(EntryTest, BitstringToInt) {
    // size0 is the byte width of element 0, which caps how many bits bitstringToInt keeps.
    struct Row {
        const char* text;
        uint16_t size0;
        bool ok;
        uint32_t value;
    } rows[] = {
        {"1010", 2, true, 10},
        {"10 10", 2, true, 10},
        {"b1111", 2, true, 15},
        {"B 1 0", 2, true, 2},
        {"11000000000000001", 2, true, 0x8001},  // beyond 16 bits: low 16 bits
        {"11000000000000001", 4, true, 0x18001}, // element 0 of 4 bytes keeps them
        {"12", 2, false, 0},
        {"10x1", 4, false, 0},
    };
    for (const Row& row : rows) {
        CScriptedEntry entry(0x1000, "x", {ElementSpec{row.size0, false}});
        // Sentinel that must survive a failed parse: a refused text leaves dest untouched.
        uint32_t dest = 0xCAFE;
        // Unlike the value parsers below, bitstringToInt keeps the low bits of an over-long text
        // rather than refusing it, e.g. 17 bits into 2 bytes give 0x8001.
        EXPECT_EQ(entry.bitstringToInt(row.text, &dest), row.ok) << row.text;
        EXPECT_EQ(dest, row.ok ? row.value : 0xCAFEu) << row.text;
    }
}

// ----- parsing value texts -----

struct ParseRow {
    const char* what;
    // Element layout at subindex 0; dataType selects which formats are allowed, e.g. byte list and
    // string need code 7.
    ElementSpec element;
    uint16_t dataType;
    uint8_t format;
    const char* text;
    bool ok;
    uint32_t value;
};

class ParseTable : public EntryTest, public ::testing::WithParamInterface<ParseRow> {};

TEST_P(ParseTable, SetValueFromText) {
    const ParseRow& row = GetParam();
    // Start value 0x5A5A5A5A cut to the element's width, e.g. 0x5A5A for 2 bytes and 0x5A for 1;
    // the 4-byte branch avoids shifting 1u by 32, which is undefined.
    const uint32_t before = 0x5A5A5A5A & (row.element.size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * row.element.size)) - 1));
    CScriptedEntry entry(0x2000, "x", {row.element}, row.dataType, {before});
    entry.SetDisplayFormat(row.format);
    // The subindex is passed as text; success must store the value, request a write and clear the
    // error, failure must keep the start value, stay idle and set error 1.
    EXPECT_EQ(entry.SetValue("0", row.text), row.ok) << row.what;
    if (row.ok) {
        EXPECT_EQ(entry.GetValue(0), row.value) << row.what;
        EXPECT_EQ(entry.GetTransferState(), TRANSFER_WRITE_REQUESTED) << row.what;
        EXPECT_EQ(entry.GetError(), 0) << row.what;
    } else {
        EXPECT_EQ(entry.GetValue(0), before) << row.what;
        EXPECT_EQ(entry.GetTransferState(), TRANSFER_IDLE) << row.what;
        EXPECT_EQ(entry.GetError(), 1) << row.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Entry, ParseTable,
    ::testing::Values(ParseRow{"dec u16", {2, false}, kU16, 0, "4660", true, 0x1234},
                      ParseRow{"dec with blanks", {2, false}, kU16, 0, " 4660 ", true, 0x1234},
                      ParseRow{"dec s8 -1", {1, true}, kU8, 0, "-1", true, 0xFF},
                      ParseRow{"dec s8 -128", {1, true}, kU8, 0, "-128", true, 0x80},
                      ParseRow{"dec s8 128 too big", {1, true}, kU8, 0, "128", false, 0},
                      ParseRow{"dec u8 256 too big", {1, false}, kU8, 0, "256", false, 0},
                      ParseRow{"dec u8 negative", {1, false}, kU8, 0, "-1", false, 0},
                      ParseRow{"dec u32 top", {4, false}, 7, 0, "4294967295", true, 0xFFFFFFFF},
                      ParseRow{"dec s32 bottom", {4, true}, 4, 0, "-2147483648", true, 0x80000000},
                      ParseRow{"dec trailing junk", {2, false}, kU16, 0, "12abc", false, 0},
                      ParseRow{"dec empty", {2, false}, kU16, 0, "", false, 0},
                      ParseRow{"hex with prefix", {2, false}, kU16, 1, "0x1234", true, 0x1234},
                      ParseRow{"hex without prefix", {2, false}, kU16, 1, "beef", true, 0xBEEF},
                      ParseRow{"hex 0xzz", {2, false}, kU16, 1, "0xzz", false, 0},
                      ParseRow{"hex prefix only", {2, false}, kU16, 1, "0x", false, 0},
                      ParseRow{"hex too wide", {2, false}, kU16, 1, "0x10000", false, 0},
                      ParseRow{"hex s8 widened form", {1, true}, kU8, 1, "0xffffff80", true, 0x80},
                      ParseRow{"hex u8 widened form", {1, false}, kU8, 1, "0xffffff80", false, 0},
                      ParseRow{"bin u16", {2, false}, kU16, 2, "b00010010 00110100 ", true, 0x1234},
                      ParseRow{"bin 1010", {2, false}, kU16, 2, "1010", true, 10},
                      ParseRow{"bin bad digit", {2, false}, kU16, 2, "12", false, 0},
                      ParseRow{"bin no digits", {2, false}, kU16, 2, "b", false, 0},
                      ParseRow{"bin too wide for a byte", {1, false}, kU8, 2, "b1 00000000", false, 0},
                      ParseRow{"bytes as printed", {4, false}, 7, 3, " 0x12 0x34 0x56 0x78", true, 0x78563412},
                      ParseRow{"bytes bare", {4, false}, 7, 3, "12 34 56 78", true, 0x78563412},
                      ParseRow{"bytes too few", {4, false}, 7, 3, " 0x12 0x34", false, 0},
                      ParseRow{"bytes too many", {4, false}, 7, 3, "1 2 3 4 5", false, 0},
                      ParseRow{"bytes field too wide", {4, false}, 7, 3, "0x123 0 0 0", false, 0},
                      ParseRow{"bytes other data type", {4, false}, kU16, 3, " 0x12 0x34 0x56 0x78", false, 0},
                      ParseRow{"string four chars", {4, false}, 7, 4, "ABCD", true, 0x44434241},
                      ParseRow{"string shorter", {4, false}, 7, 4, "AB", true, 0x4241},
                      ParseRow{"string longer is refused, not cut", {4, false}, 7, 4, "ABCDEF", false, 0},
                      ParseRow{"string other data type", {4, false}, kString, 4, "AB", false, 0},
                      ParseRow{"unknown format", {4, false}, 7, 9, "1", false, 0}),
    rowName<ParseRow>);

// A bit text takes the width of the subindex it is written to, whatever
// the width of subindex 0; a text wider than that element is refused, never
// cut to fit.
TEST_F(EntryTest, BitTextTakesTheWidthOfTheAddressedSubindex) {
    // layout lists every element; subindex is the one written and read back, its own width
    // deciding how many bits the text may carry.
    struct Row {
        const char* what;
        std::vector<ElementSpec> layout;
        uint8_t subindex;
        const char* text;
        bool ok;
        uint32_t value;
    } rows[] = {
        {"32 bits behind an 8-bit subindex 0",
         {{1, false}, {4, false}},
         1,
         "b00000001 00000000 00000000 00000001",
         true,
         0x01000001},
        {"all 32 bits behind an 8-bit subindex 0",
         {{1, false}, {4, false}},
         1,
         "b11111111 11111111 11111111 11111111",
         true,
         0xFFFFFFFF},
        {"17 bits behind a 16-bit subindex 0", {{2, false}, {4, false}}, 1, "b1 00000000 00000000", true, 0x10000},
        {"16 bits behind an 8-bit subindex 0", {{1, false}, {2, false}}, 1, "b10000000 00000001", true, 0x8001},
        {"signed 32 bits behind an 8-bit subindex 0",
         {{1, false}, {4, true}},
         1,
         "b10000000 00000000 00000000 00000000",
         true,
         0x80000000},
        {"32-bit subindex 0 itself",
         {{4, false}, {1, false}},
         0,
         "b10000000 00000000 00000000 00000001",
         true,
         0x80000001},
        {"9 bits into a byte behind a 32-bit subindex 0", {{4, false}, {1, false}}, 1, "b1 00000000", false, 0},
        {"17 bits into 16 behind a 32-bit subindex 0", {{4, false}, {2, false}}, 1, "b1 00000000 00000000", false, 0},
        {"9 bits into an 8-bit subindex 0", {{1, false}, {4, false}}, 0, "b1 00000000", false, 0},
        {"33 bits into 32", {{1, false}, {4, false}}, 1, "b1 00000000 00000000 00000000 00000000", false, 0},
        {"33 bits with the top bit only into 32",
         {{1, false}, {4, false}},
         1,
         "100000000000000000000000000000001",
         false,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Every element starts at 0x5A, so a refused text must leave exactly that.
        std::vector<uint32_t> before(row.layout.size(), 0x5A);
        CScriptedEntry entry(0x1600, "x", row.layout, 7, before);
        entry.SetDisplayFormat(DISPLAY_FORMAT_BINARY);
        // "b1 00000000 00000000" has 17 bits: taken as 0x10000 by a 4-byte element 1, refused by a
        // 2-byte one, whatever subindex 0 is.
        const std::string subText = std::to_string(row.subindex);
        EXPECT_EQ(entry.SetValue(subText, row.text), row.ok);
        EXPECT_EQ(entry.GetValue(row.subindex), row.ok ? row.value : 0x5Au);
        EXPECT_EQ(entry.GetTransferState(), row.ok ? TRANSFER_WRITE_REQUESTED : TRANSFER_IDLE);

        // The item text of the selected subindex parses the same way.
        CScriptedEntry edited(0x1600, "x", row.layout, 7, before);
        edited.SetDisplayFormat(DISPLAY_FORMAT_BINARY);
        edited.SetSubindex(row.subindex);
        edited.SetItemText(row.text);
        EXPECT_EQ(edited.SetValue(), row.ok);
        EXPECT_EQ(edited.GetValue(row.subindex), row.ok ? row.value : 0x5Au);
    }
}

TEST_F(EntryTest, SubindexTextMustBeANumber) {
    // "x" is not a number and 300 exceeds 255, so both are refused before any element is looked up
    // and the error stays 0; "2" is a number but names no element, which does set error 1.
    CScriptedEntry entry(0x2000, "x", {{2, false}, {2, false}}, kU16, {1, 2});
    EXPECT_FALSE(entry.SetValue("x", "5"));
    EXPECT_FALSE(entry.SetValue("300", "5"));
    EXPECT_EQ(entry.GetError(), 0); // nothing done at all
    EXPECT_TRUE(entry.SetValue("1", "5"));
    EXPECT_EQ(entry.GetValue(0), 1u);
    EXPECT_EQ(entry.GetValue(1), 5u);
    EXPECT_FALSE(entry.SetValue("2", "5")); // no element 2
    EXPECT_EQ(entry.GetError(), 1);
}

// Every text an element shows must read back to the same value.
TEST_F(EntryTest, ValueTextsReadBack) {
    struct Element {
        ElementSpec layout;
        uint16_t dataType;
        uint32_t value;
    } elements[] = {
        {{1, true}, kU8, 0x80},     {{1, true}, kU8, 0x7F},     {{1, false}, kU8, 0xFF},     {{2, true}, kU16, 0x8001},
        {{2, false}, kU16, 0x1234}, {{4, true}, 4, 0xFFFFFFFE}, {{4, false}, 7, 0xDEADBEEF}, {{4, false}, 7, 0},
    };
    for (const Element& e : elements) {
        // Formats 0 to 3 for each element; the byte list is tried only for DATA_TYPE_UNSIGNED32,
        // since byte-list parsing refuses other data types.
        for (uint8_t format = 0; format <= 3; ++format) {
            if (format == 3 && e.dataType != DATA_TYPE_UNSIGNED32)
                continue;
            CScriptedEntry entry(0x2000, "x", {e.layout}, e.dataType, {e.value});
            entry.SetDisplayFormat(format);
            // E.g. a signed byte 0x80 in hex prints "0xffffff80", which the fresh target must read
            // back as 0x80.
            const std::string text = entry.GetValueAsString(0);
            CScriptedEntry target(0x2000, "x", {e.layout}, e.dataType, {0});
            target.SetDisplayFormat(format);
            EXPECT_TRUE(target.SetValue("0", text)) << "format " << int(format) << " text '" << text << "'";
            EXPECT_EQ(target.GetValue(0), entry.GetValue(0)) << "format " << int(format) << " text '" << text << "'";
        }
    }
}

TEST_F(EntryTest, SetValueFromItemText) {
    struct Row {
        uint8_t format;
        const char* text;
        bool ok;
        uint32_t value;
    } rows[] = {
        {0, "100", true, 100},
        {1, "0x64", true, 100},
        {2, "1100100", true, 100},
        {0, "1x", false, 0},
        {3, " 0x64 0x00 0x00 0x00", false, 0}, // only formats 0 to 2 here
    };
    for (const Row& row : rows) {
        // The item text is set before the subindex here, the reverse of the bit-width test, so
        // both orders are covered.
        CScriptedEntry entry(0x2000, "x", {{2, false}, {2, false}}, 7, {1, 2});
        entry.SetDisplayFormat(row.format);
        entry.SetItemText(row.text);
        entry.SetSubindex(1);
        // Only formats 0 to 2 are parsed on this path; the byte-list text is refused even though
        // the data type allows it elsewhere.
        EXPECT_EQ(entry.SetValue(), row.ok) << row.text;
        EXPECT_EQ(entry.GetValue(1), row.ok ? row.value : 2u) << row.text;
        EXPECT_EQ(entry.GetTransferState(), row.ok ? TRANSFER_WRITE_REQUESTED : TRANSFER_IDLE) << row.text;
        EXPECT_EQ(entry.GetError(), 0) << row.text; // this form never touches the error byte
    }
}

// ----- what an element takes -----

// Nothing but the value typed is stored: a text that fits an element's
// room goes in whole, one that does not is refused naming the room; a
// number beyond the type's range or the data sheet's limits is refused
// naming the range. Refused texts leave the value and request nothing.
TEST_F(EntryTest, ValuesBeyondRoomOrRangeAreRefusedNamingIt) {
    // Fixes the language of the reason texts before any are built, since the fragments compared
    // below are written in one language.
    g_language.store(1);
    struct Row {
        const char* what;
        ElementSpec element;
        uint16_t dataType;
        int32_t minimum, maximum; // the data sheet's limits (0, 0: none)
        uint8_t format;
        std::string text;
        const char* refusal; // part of the reason, "" when taken
    };
    // "0x65" is 101, above the data sheet's 100, so the hex row is refused; the maximum -1 is read
    // as 4294967295 for an unsigned 32-bit element, so the type's top value passes.
    const Row rows[] = {
        {"a text that fits its room", {50, false}, kString, 0, 0, DISPLAY_FORMAT_STRING, "Axis 7 set by tamsel", ""},
        {"a text of the whole room", {50, false}, kString, 0, 0, DISPLAY_FORMAT_STRING, std::string(50, 'x'), ""},
        {"a text beyond its room",
         {50, false},
         kString,
         0,
         0,
         DISPLAY_FORMAT_STRING,
         std::string(51, 'x'),
         "Text too long: 51 characters, the object has room for 50."},
        {"16 bits: beyond the type",
         {2, false},
         kU16,
         0,
         0,
         DISPLAY_FORMAT_DECIMAL,
         "99999999",
         "Allowed: 0 ... 65535"},
        {"16 bits: the top of the type", {2, false}, kU16, 0, 0, DISPLAY_FORMAT_DECIMAL, "65535", ""},
        {"signed 8 bits below the type", {1, true}, 2, 0, 0, DISPLAY_FORMAT_DECIMAL, "-129", "Allowed: -128 ... 127"},
        {"below the data sheet's limit", {2, false}, kU16, 10, 100, DISPLAY_FORMAT_DECIMAL, "5", "Allowed: 10 ... 100"},
        {"above it, in hex", {2, false}, kU16, 10, 100, DISPLAY_FORMAT_HEX, "0x65", "Allowed: 10 ... 100"},
        {"within the limits", {2, false}, kU16, 10, 100, DISPLAY_FORMAT_DECIMAL, "100", ""},
        {"unsigned 32-bit limits read unsigned", {4, false}, 7, 0, -1, DISPLAY_FORMAT_DECIMAL, "4294967295", ""},
        {"no number", {2, false}, kU16, 0, 0, DISPLAY_FORMAT_DECIMAL, "abc", "is no value of this object"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CScriptedEntry entry(0x2000, "x", {row.element}, row.dataType, {});
        entry.SetMinimum(row.minimum);
        entry.SetMaximum(row.maximum);
        entry.SetDisplayFormat(row.format);
        // Raw bytes before the attempt; a refusal must leave them byte for byte.
        const std::vector<uint8_t> before = entry.GetValueBytes();
        // CheckValueText only judges the text; SetValue with the same text must agree with that
        // verdict.
        const std::string reason = entry.CheckValueText(0, row.text);
        const bool taken = entry.SetValue("0", row.text);
        if (!*row.refusal) {
            EXPECT_EQ(reason, "");
            EXPECT_TRUE(taken);
            // An accepted text must show back exactly as typed.
            EXPECT_EQ(entry.GetValueAsString(0), row.text);
            EXPECT_EQ(entry.GetTransferState(), TRANSFER_WRITE_REQUESTED);
            continue;
        }
        EXPECT_NE(reason.find(row.refusal), std::string::npos) << reason;
        EXPECT_FALSE(taken);
        EXPECT_EQ(entry.GetError(), 1);
        EXPECT_EQ(entry.GetValueBytes(), before);
        EXPECT_EQ(entry.GetTransferState(), TRANSFER_IDLE);
    }
}

// ----- long elements -----

TEST_F(EntryTest, LongStringElementsShowWhole) {
    // Sixty bytes, well past the four-byte elements above, to check that long string elements are
    // not cut.
    std::vector<uint8_t> bytes(60, 'x');
    CScriptedEntry entry(0x1008, "Device name", {ElementSpec{60, false}}, kString);
    entry.SetValueBytes(bytes);
    entry.SetDisplayFormat(DISPLAY_FORMAT_STRING);
    EXPECT_EQ(entry.GetValueAsString(0), std::string(60, 'x'));
    entry.SetDisplayFormat(DISPLAY_FORMAT_BYTE_ARRAY);
    const std::string text = entry.GetValueAsString(0);
    // Each byte shows as five characters, " 0x78", so 60 bytes give 300.
    EXPECT_EQ(text.size(), 60u * 5);
    EXPECT_EQ(text.substr(text.size() - 5), " 0x78");

    // A zero byte ends the string text, so only the five bytes before it show.
    bytes[5] = 0;
    entry.SetValueBytes(bytes);
    entry.SetDisplayFormat(DISPLAY_FORMAT_STRING);
    EXPECT_EQ(entry.GetValueAsString(0), "xxxxx");
}

TEST_F(EntryTest, ElementBeyondTheBytesShowsZeros) {
    CScriptedEntry entry(0x1000, "x", {{4, false}, {4, false}}, 7, {1, 2});
    // Five bytes for two 4-byte elements: element 1 has its first byte 0x02 and its missing bytes
    // read as zero.
    entry.SetValueBytes({1, 0, 0, 0, 2}); // element 1 cut short
    entry.SetDisplayFormat(DISPLAY_FORMAT_HEX);
    EXPECT_EQ(entry.GetValueAsString(0), "0x00000001");
    EXPECT_EQ(entry.GetValueAsString(1), "0x00000002");
}

// ----- description texts -----

TEST_F(EntryTest, DescriptionTexts) {
    CScriptedEntry entry(0x6081, "Profile velocity", {{1, false}, {4, true}}, 4, {1, 0});
    entry.FillDescriptionHeaders();
    // The header count is a class-wide value, reached through CODEntry rather than the entry.
    ASSERT_EQ(CODEntry::GetDescriptionHeaderCount(), 10);
    entry.subindexNames = {"count", "value"};
    entry.SetSubindex(1);
    entry.SetMinimum(-5);
    entry.SetMaximum(300);

    std::vector<std::string> texts = entry.GetDescriptionTexts();
    ASSERT_EQ(texts.size(), 10u);
    // Index 0x6081 shown in decimal, 24705; the subindex column joins number and name as
    // "1:value".
    EXPECT_EQ(texts[0], "24705");
    EXPECT_EQ(texts[1], "Profile velocity");
    EXPECT_EQ(texts[2], "1:value");
    EXPECT_EQ(texts[6], "0x0004");
    EXPECT_EQ(texts[7], "2");
    EXPECT_EQ(texts[8], "-5");
    EXPECT_EQ(texts[9], "300");

    entry.SetDisplayFormat(DISPLAY_FORMAT_HEX);
    texts = entry.GetDescriptionTexts();
    // In hex the limits are widened to 32 bits: -5 is 0xfffffffb and 300 is 0x0000012c.
    EXPECT_EQ(texts[8], "0xfffffffb");
    EXPECT_EQ(texts[9], "0x0000012c");

    entry.SetDisplayFormat(DISPLAY_FORMAT_BINARY);
    entry.subindexNames.clear();
    texts = entry.GetDescriptionTexts();
    // Without subindex names only the number is shown, and in binary the minimum column is left
    // empty.
    EXPECT_EQ(texts[2], "1");
    EXPECT_EQ(texts[8], "");
}

TEST_F(EntryTest, ApplyDisplayFormatRebuildsTexts) {
    CScriptedEntry entry(0x2000, "x", {{2, false}, {2, false}}, kU16, {10, 255});
    entry.FillDescriptionHeaders();
    entry.ApplyDisplayFormat(DISPLAY_FORMAT_HEX);
    // Each element is rebuilt at its 2-byte width: 10 is "0x000a" and 255 is "0x00ff", and the ten
    // description texts are stored as well.
    EXPECT_EQ(entry.GetValueTexts(), (std::vector<std::string>{"0x000a", "0x00ff"}));
    EXPECT_EQ(entry.GetStoredDescriptionTexts().size(), 10u);
}

TEST_F(EntryTest, NameKeepsFortyCharactersAndStopsAtANul) {
    // Sixty characters are cut to the first forty.
    CScriptedEntry entry(0x2000, std::string(60, 'n'), {ElementSpec{}});
    EXPECT_EQ(entry.GetName(), std::string(40, 'n'));
    entry.SetName(std::string(40, 'x'));
    EXPECT_EQ(entry.GetName(), std::string(40, 'x'));
    std::string umlauts;
    // Each repetition is one two-byte character; of 41 only 40 are kept, 80 bytes, never splitting
    // a character.
    for (int i = 0; i < 41; ++i)
        umlauts += "\xC3\xA4";
    entry.SetName(umlauts);
    EXPECT_EQ(entry.GetName(), umlauts.substr(0, 80)); // 40 characters, none cut in half
    // The embedded zero byte ends the name, so only "abc" remains.
    entry.SetName(std::string("abc\0def", 7));
    EXPECT_EQ(entry.GetName(), "abc");
}

// ----- value files -----

TEST_F(EntryTest, ValueFileRoundTrip) {
    CScriptedEntry source(0x2000, "x", {{2, false}, {4, false}}, 7, {0x1234, 0xA1B2C3D4});
    std::stringstream file;
    ASSERT_TRUE(source.WriteValueToFile(file));
    // The file holds the raw value bytes in storage order and nothing else: 0x1234 as 34 12, then
    // 0xA1B2C3D4 as D4 C3 B2 A1, six bytes.
    EXPECT_EQ(file.str(), std::string("\x34\x12\xD4\xC3\xB2\xA1", 6));

    CScriptedEntry target(0x2000, "x", {{2, false}, {4, false}}, 7, {0, 0});
    // Reading into an entry of the same layout yields the same bytes.
    ASSERT_TRUE(target.ReadValueFromFile(file));
    EXPECT_EQ(target.GetValueBytes(), source.GetValueBytes());
}

TEST_F(EntryTest, ShortValueFileKeepsTheValue) {
    CScriptedEntry entry(0x2000, "x", {ElementSpec{4, false}}, 7, {0x11223344});
    // Only two bytes for a four-byte element: the read fails and the old value stays whole, with
    // no part overwritten.
    std::stringstream file(std::string("\x01\x02", 2));
    EXPECT_FALSE(entry.ReadValueFromFile(file));
    EXPECT_EQ(entry.GetValue(0), 0x11223344u);
}

} // namespace
