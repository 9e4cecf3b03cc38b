// Addresses and values as the one-shot commands take them from a command
// line: every refusal here is one that must happen before the bus is
// opened, so a wrong address or value never reaches a device.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "cli/values/Address.h"
#include "cli/values/Bus.h"
#include "cli/values/Catalog.h"
#include "cli/values/DataSheet.h"
#include "cli/values/Device.h"
#include "cli/values/Outcome.h"
#include "cli/values/Value.h"

namespace {

using values::Address;
using values::Bytes;

// Each row is a text and what parseAddress must make of it. A 0x or 0X prefix gives an object
// index, P or p gives a parameter number, and anything else gives a name. A ':' or '.' may add a
// subindex, written in decimal or hexadecimal. A name is kept in a folded spelling: lower case,
// spaces and hyphens turned into single underscores, outer blanks dropped. So "  vendor--id  "
// becomes vendor_id, and "Identity object.0x2" becomes identity_object with subindex 2.
TEST(Address, ParsesEveryForm) {
    struct Row {
        const char* text;
        Address::Form form;
        uint16_t number;
        int sub; // -1: none
        const char* name;
    };
    const Row rows[] = {
        {"0x6083", Address::Form::Index, 0x6083, -1, ""},
        {"0X6083", Address::Form::Index, 0x6083, -1, ""},
        {"0x1018:4", Address::Form::Index, 0x1018, 4, ""},
        {"0x1018.4", Address::Form::Index, 0x1018, 4, ""},
        {"0x1018:0x04", Address::Form::Index, 0x1018, 4, ""},
        {"0x1018:255", Address::Form::Index, 0x1018, 255, ""},
        {"P930", Address::Form::Pnu, 930, -1, ""},
        {"p930", Address::Form::Pnu, 930, -1, ""},
        {"P930.2", Address::Form::Pnu, 930, 2, ""},
        {"P65535", Address::Form::Pnu, 65535, -1, ""},
        {"profile_acceleration", Address::Form::Name, 0, -1, "profile_acceleration"},
        {"Profile acceleration", Address::Form::Name, 0, -1, "profile_acceleration"},
        {"PROFILE-ACCELERATION", Address::Form::Name, 0, -1, "profile_acceleration"},
        {"identity_object:4", Address::Form::Name, 0, 4, "identity_object"},
        {"Identity object.0x2", Address::Form::Name, 0, 2, "identity_object"},
        {"  vendor--id  ", Address::Form::Name, 0, -1, "vendor_id"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string error;
        auto a = values::parseAddress(row.text, &error);
        ASSERT_TRUE(a) << error;
        EXPECT_EQ(a->form, row.form);
        // text keeps the input exactly as typed, blanks and case included, while name holds the
        // folded spelling.
        EXPECT_EQ(a->text, row.text);
        // A name has no number until a catalog resolves it, so number is compared only for the
        // index and parameter forms.
        if (row.form != Address::Form::Name) {
            EXPECT_EQ(a->number, row.number);
        }
        EXPECT_EQ(a->name, row.name);
        // sub is an optional: it is absent when the text gave no subindex, which is not the same
        // as an explicit subindex 0.
        if (row.sub < 0)
            EXPECT_FALSE(a->sub);
        else
            EXPECT_EQ(a->sub, std::optional<uint8_t>(static_cast<uint8_t>(row.sub)));
    }
}

// Each row pairs a refused text with a fragment its error must contain. Bare digits such as "6083"
// are refused with a hint, because they could be either form. 0x10000 and P65536 lie beyond 16
// bits, and 256 and -1 are no 8-bit subindex. A ':' with nothing after it is refused, and "--"
// folds to an empty name.
TEST(Address, RefusesWhatIsNoAddress) {
    struct Row {
        const char* text;
        const char* reason; // a part of the error
    };
    const Row rows[] = {
        {"", "empty"},
        {"6083", "write 0x6083 for an object index or P6083"},
        {"0x10000", "no object index"},
        {"0xG1", "no object index"},
        {"0x1018:256", "no subindex"},
        {"0x1018:", "no subindex"},
        {"0x1018:-1", "no subindex"},
        {"P65536", "no parameter number"},
        {"P930.x", "no subindex"},
        {"P9x", "no parameter number"},
        {"name:300", "no subindex"},
        {"--", "no object address"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string error;
        EXPECT_FALSE(values::parseAddress(row.text, &error));
        // Only the fragment is checked, so the full message may carry more text around it.
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
}

// formatAddress writes an address in the family's own notation: a 0x index with ':' for CANopen,
// and a P number with '.' for PROFIdrive. It leaves the subindex off when none is given. The loop
// then parses each text and formats it back, requiring the very same text.
TEST(Address, FormatsAsItIsRead) {
    EXPECT_EQ(values::formatAddress(values::Family::CANopen, 0x1018, 4), "0x1018:4");
    EXPECT_EQ(values::formatAddress(values::Family::CANopen, 0x6083), "0x6083");
    EXPECT_EQ(values::formatAddress(values::Family::PROFIdrive, 930, 2), "P930.2");
    EXPECT_EQ(values::formatAddress(values::Family::PROFIdrive, 930), "P930");
    for (const char* text : {"0x1018:4", "0x6083", "P930.2", "P930"}) {
        auto a = values::parseAddress(text, nullptr);
        ASSERT_TRUE(a);
        // The family follows the parsed form: a parameter number means PROFIdrive, an object index
        // means CANopen.
        const auto family = a->form == Address::Form::Pnu ? values::Family::PROFIdrive : values::Family::CANopen;
        EXPECT_EQ(values::formatAddress(family, a->number, a->sub), text);
    }
}

// Builds an element for the value tests. Only the type, looked up by code in the family's own
// table, and the low and high limits as text are set; every other field keeps its default.
values::Element element(uint16_t code, const char* low = "", const char* high = "",
                        values::Family family = values::Family::CANopen) {
    values::Element e;
    e.type = family == values::Family::CANopen ? values::canopenType(code) : values::profidriveType(code);
    e.low = low;
    e.high = high;
    return e;
}

// Writes the n lowest bytes of v, least significant first. For example, le(25000, 4) gives A8 61
// 00 00, since 25000 is 0x61A8; any bytes of v beyond n are dropped.
Bytes le(uint64_t v, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

// Each row gives a CANopen type code, a text, and the little-endian bytes parseValue must produce.
// The size comes from the type, so "+7" as UNSIGNED32 (0x07) fills four bytes, while "255" as
// UNSIGNED8 (0x05) fills one. Every spelling of 25000 is taken: decimal, 0x61A8 in either case,
// 0b110000110101000 and 0o60650 (6*4096 + 6*64 + 5*8 = 25000). The three-byte codes 0x10 and 0x16
// keep their odd width. Text takes the characters as they are, and a byte array takes hexadecimal
// pairs with blanks allowed between them.
TEST(Value, ParsesNumbersInAnyBaseByTheElementsType) {
    struct Row {
        uint16_t code;
        const char* text;
        Bytes bytes;
    };
    const Row rows[] = {
        {0x07, "25000", le(25000, 4)},
        {0x07, "0x61A8", le(25000, 4)},
        {0x07, "0x61a8", le(25000, 4)},
        {0x07, "0b110000110101000", le(25000, 4)},
        {0x07, "0o60650", le(25000, 4)},
        {0x07, "+7", le(7, 4)},
        {0x07, "4294967295", le(0xFFFFFFFF, 4)},
        {0x05, "255", {0xFF}},
        {0x06, "0xFFFF", {0xFF, 0xFF}},
        {0x03, "-12", le(static_cast<uint16_t>(-12), 2)},
        {0x03, "-32768", {0x00, 0x80}},
        {0x03, "32767", {0xFF, 0x7F}},
        // A hexadecimal number gives a signed element its bit pattern.
        {0x03, "0xFFFF", {0xFF, 0xFF}},
        {0x02, "0x80", {0x80}},
        {0x04, "-2147483648", {0x00, 0x00, 0x00, 0x80}},
        {0x10, "-1", {0xFF, 0xFF, 0xFF}},
        {0x16, "0xABCDEF", {0xEF, 0xCD, 0xAB}},
        // 64-bit values are exact, beyond what a double holds.
        {0x1B, "18446744073709551615", le(UINT64_MAX, 8)},
        {0x1B, "9007199254740993", le(9007199254740993ull, 8)},
        {0x15, "-9223372036854775808", le(0x8000000000000000ull, 8)},
        {0x15, "9223372036854775807", le(0x7FFFFFFFFFFFFFFFull, 8)},
        {0x01, "true", {0x01}},
        {0x01, "0", {0x00}},
        {0x09, "VPD-480", Bytes{'V', 'P', 'D', '-', '4', '8', '0'}},
        {0x09, "", Bytes{}},
        {0x0A, "0a0bff", {0x0A, 0x0B, 0xFF}},
        {0x0A, "0x0A0BFF", {0x0A, 0x0B, 0xFF}},
        {0x0A, "0a 0b ff", {0x0A, 0x0B, 0xFF}},
        {0x0F, "00112233445566778899", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}},
    };
    for (const Row& row : rows) {
        // The trace names the type and the text, so a failing row shows which one it was.
        SCOPED_TRACE(std::string(values::canopenType(row.code).name) + " " + row.text);
        std::string error;
        // element(row.code) sets no limits, so only the type's range and syntax decide.
        auto bytes = values::parseValue(element(row.code), row.text, &error);
        ASSERT_TRUE(bytes) << error;
        EXPECT_EQ(*bytes, row.bytes);
    }
}

// A REAL32 (0x08) takes four bytes and a REAL64 (0x11) eight, holding the float's or double's own
// bit pattern. Copying them back into a variable lets the test compare exact values.
TEST(Value, RealsKeepTheirBits) {
    std::string error;
    auto r32 = values::parseValue(element(0x08), "12.5", &error);
    ASSERT_TRUE(r32) << error;
    float f = 0;
    ASSERT_EQ(r32->size(), 4u);
    // memcpy reads the bytes as a float without a pointer cast.
    std::memcpy(&f, r32->data(), 4);
    EXPECT_EQ(f, 12.5f);
    auto r64 = values::parseValue(element(0x11), "-1e-3", &error);
    ASSERT_TRUE(r64) << error;
    double d = 0;
    ASSERT_EQ(r64->size(), 8u);
    std::memcpy(&d, r64->data(), 8);
    EXPECT_EQ(d, -1e-3);
    // A REAL32 prints and goes out as JSON as the shortest text that reads
    // back as the same float.
    auto tenth = values::parseValue(element(0x08), "0.1", &error);
    ASSERT_TRUE(tenth);
    // 0.1 has no exact float. Printing that float at full precision gives a longer decimal, while
    // the shortest text that reads back to the same float is "0.1", and both the printed and the
    // JSON form use it.
    EXPECT_EQ(values::formatValue(values::canopenType(0x08), *tenth), "0.1");
    EXPECT_EQ(values::jsonValue(values::canopenType(0x08), *tenth).dump(), "0.1");
}

// Each row gives a type code, the two limit texts, a refused input and a fragment of its error.
// Range errors name the type and its range, but a negative value for an unsigned type is called
// negative instead. A decimal 32768 is refused for INTEGER16, even though hexadecimal 0xFFFF is
// taken as a bit pattern. 2^64 does not fit before any type applies, 1e39 lies beyond the largest
// float, and TIME_OF_DAY counts the bytes given against its six.
TEST(Value, RefusesOutOfRangeAndMalformedValues) {
    struct Row {
        uint16_t code;
        const char* low;
        const char* high;
        const char* text;
        const char* reason;
    };
    const Row rows[] = {
        {0x05, "", "", "256", "out of range for UNSIGNED8 (0 to 255)"},
        {0x07, "", "", "4294967296", "out of range for UNSIGNED32"},
        {0x07, "", "", "-1", "is negative"},
        {0x06, "", "", "0x10000", "out of range"},
        {0x03, "", "", "32768", "out of range for INTEGER16 (-32768 to 32767)"},
        {0x03, "", "", "-32769", "out of range"},
        {0x02, "", "", "0x100", "out of range"},
        {0x1B, "", "", "18446744073709551616", "does not fit in 64 bits"},
        {0x07, "", "", "12abc", "is no number"},
        {0x07, "", "", "0x", "is no number"},
        {0x07, "", "", "1.5", "is no number"},
        {0x07, "", "", "", "is no number"},
        {0x01, "", "", "yes", "is no boolean"},
        {0x08, "", "", "fast", "is no real number"},
        {0x08, "", "", "1e39", "out of range for REAL32"},
        {0x11, "", "", "inf", "is no real number"},
        {0x0A, "", "", "0a0", "odd number of hexadecimal digits"},
        {0x0A, "", "", "zz", "is no byte array"},
        {0x0C, "", "", "0a0b", "has 2 bytes; TIME_OF_DAY takes 6"},
        // The data sheet's limits.
        {0x07, "100", "0x7D0", "2001", "outside the limits 100 to 0x7D0"},
        {0x07, "100", "0x7D0", "99", "outside the limits"},
        {0x04, "-10", "10", "-11", "outside the limits -10 to 10"},
        {0x08, "-1.5", "1.5", "2", "outside the limits"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(values::canopenType(row.code).name) + " " + row.text);
        std::string error;
        // With limits set, a value inside the type's range is still refused outside them. The
        // message quotes the limits as the data sheet writes them, so 0x7D0 (2000) appears in
        // hexadecimal.
        EXPECT_FALSE(values::parseValue(element(row.code, row.low, row.high), row.text, &error));
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
    // Inside the limits, at both ends, and a limit the tool cannot read
    // ($NODEID forms) or 0..0 means no limit.
    for (const char* text : {"100", "2000"})
        EXPECT_TRUE(values::parseValue(element(0x07, "100", "0x7D0"), text, nullptr)) << text;
    EXPECT_TRUE(values::parseValue(element(0x07, "$NODEID+0x180", "0x7FF"), "5", nullptr));
    EXPECT_TRUE(values::parseValue(element(0x07, "0", "0"), "5", nullptr));
}

// Each row gives raw little-endian bytes and the printed and JSON texts they must become. 07 00 02
// 00 is 2*65536 + 7 = 131079, and F4 FF as INTEGER16 is 0xFFF4, that is -12. Three FF bytes of the
// signed three-byte type extend their sign to -1. 64-bit values come out as exact JSON integers.
// Text ends at its first zero byte, so V P D 0 x prints as VPD. A byte array becomes a lowercase
// hexadecimal string.
TEST(Value, PrintsAndWritesJsonByType) {
    struct Row {
        uint16_t code;
        Bytes bytes;
        const char* text;
        const char* json;
    };
    const Row rows[] = {
        {0x07, le(0x00020007, 4), "131079", "131079"},
        {0x03, {0xF4, 0xFF}, "-12", "-12"},
        {0x02, {0x80}, "-128", "-128"},
        {0x10, {0xFF, 0xFF, 0xFF}, "-1", "-1"},
        {0x1B, le(UINT64_MAX, 8), "18446744073709551615", "18446744073709551615"},
        {0x15, le(0x8000000000000000ull, 8), "-9223372036854775808", "-9223372036854775808"},
        {0x1B, le(9007199254740993ull, 8), "9007199254740993", "9007199254740993"},
        {0x01, {0x01}, "true", "true"},
        {0x09, Bytes{'V', 'P', 'D', 0, 'x'}, "VPD", "\"VPD\""},
        {0x0A, {0x0A, 0x0B, 0xFF}, "0a0bff", "\"0a0bff\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto type = values::canopenType(row.code);
        EXPECT_EQ(values::formatValue(type, row.bytes), row.text);
        EXPECT_EQ(values::jsonValue(type, row.bytes).dump(), row.json);
    }
    // A value read back through JSON gives the same bytes (dump, then load).
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("round trip ") + row.text);
        const auto e = element(row.code);
        std::string error;
        auto back = values::valueFromJson(e, values::jsonValue(e.type, row.bytes), &error);
        ASSERT_TRUE(back) << error;
        // The text came out as "VPD", without the zero byte and what followed, so its round trip
        // can only give those three bytes.
        if (e.type.kind == values::Kind::Text)
            EXPECT_EQ(*back, Bytes({'V', 'P', 'D'}));
        else
            EXPECT_EQ(*back, row.bytes);
    }
}

// The data sheet's names and types as the shell resolves addresses by
// them: a fixture of the forms a real data sheet mixes.
constexpr const char* kSheet = "[FileInfo]\r\n"
                               "FileName=small.eds\r\n"
                               "[DeviceInfo]\r\n"
                               "VendorName=Someone\r\n"
                               "ProductName=Small drive\r\n"
                               "VendorNumber=0x1234\r\n"
                               "RevisionNumber=0x00020007\r\n"
                               "[MandatoryObjects]\r\n"
                               "SupportedObjects=2\r\n"
                               "1=0x1000\r\n"
                               "2=0x1018\r\n"
                               "[OptionalObjects]\r\n"
                               "SupportedObjects=1\r\n"
                               "1=0x1008\r\n"
                               "[ManufacturerObjects]\r\n"
                               "SupportedObjects=2\r\n"
                               "1=0x6083\r\n"
                               "2=0x2000\r\n"
                               "[1000]\r\n"
                               "ParameterName=Device type\r\n"
                               "ObjectType=0x7\r\n"
                               "DataType=0x0007\r\n"
                               "AccessType=ro\r\n"
                               "DefaultValue=0x00000192\r\n"
                               "[1008]\r\n"
                               "ParameterName=Manufacturer device name\r\n"
                               "ObjectType=0x7\r\n"
                               "DataType=0x0009\r\n"
                               "AccessType=const\r\n"
                               "[1018]\r\n"
                               "ParameterName=Identity object\r\n"
                               "ObjectType=0x9\r\n"
                               "SubNumber=3\r\n"
                               "[1018sub0]\r\n"
                               "ParameterName=Number of entries\r\n"
                               "DataType=0x0005\r\n"
                               "AccessType=ro\r\n"
                               "[1018sub1]\r\n"
                               "ParameterName=Vendor-ID\r\n"
                               "DataType=0x0007\r\n"
                               "AccessType=ro\r\n"
                               "[1018sub4]\r\n"
                               "ParameterName=Serial number\r\n"
                               "DataType=0x0007\r\n"
                               "AccessType=ro\r\n"
                               "[6083]\r\n"
                               "ParameterName=Profile acceleration\r\n"
                               "ObjectType=0x7\r\n"
                               "DataType=0x0007\r\n"
                               "AccessType=rw\r\n"
                               "LowLimit=1\r\n"
                               "HighLimit=200000\r\n"
                               "[2000]\r\n"
                               "ParameterName=Trace buffer\r\n"
                               "ObjectType=0x8\r\n"
                               "SubNumber=2\r\n"
                               "[2000sub0]\r\n"
                               "ParameterName=Highest sub-index supported\r\n"
                               "DataType=0x0005\r\n"
                               "AccessType=ro\r\n"
                               "[2000sub1]\r\n"
                               "ParameterName=Serial number\r\n"
                               "DataType=0x0007\r\n"
                               "AccessType=rw\r\n";

// Parses kSheet, which uses CRLF line endings, afresh for each test. A parse failure is asserted
// in SetUp, which ends that test there.
class SheetCatalog : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        auto parsed = values::parseDataSheet(kSheet, "small.eds", &error);
        ASSERT_TRUE(parsed) << error;
        sheet = std::move(*parsed);
    }
    values::DataSheet sheet;
};

// DeviceInfo's hexadecimal numbers become vendorNumber and revisionNumber. deviceType comes from
// object 0x1000's DefaultValue, with 0x00000192 read as 0x192. A simple object such as 0x6083 has
// one element carrying its type and access. The record 0x1018 holds only the subindexes the sheet
// lists: 0, 1 and 4.
TEST_F(SheetCatalog, ReadsIdentityAndObjects) {
    EXPECT_EQ(sheet.productName, "Small drive");
    EXPECT_EQ(sheet.vendorNumber, std::optional<uint32_t>(0x1234));
    EXPECT_EQ(sheet.revisionNumber, std::optional<uint32_t>(0x00020007));
    EXPECT_EQ(sheet.deviceType, std::optional<uint32_t>(0x192));
    const values::Object* acc = sheet.catalog.find(0x6083);
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->name, "Profile acceleration");
    ASSERT_EQ(acc->elements.size(), 1u);
    EXPECT_EQ(acc->elements[0].type.name, "UNSIGNED32");
    EXPECT_EQ(acc->elements[0].access, values::Access::ReadWrite);
    const values::Object* identity = sheet.catalog.find(0x1018);
    ASSERT_TRUE(identity);
    EXPECT_FALSE(identity->isSimple());
    ASSERT_TRUE(identity->element(4));
    EXPECT_EQ(identity->element(4)->name, "Serial number");
    // The sheet has no [1018sub2] section, so element(2) is null even though SubNumber is 3.
    EXPECT_FALSE(identity->element(2));
}

// Each row is resolved against the fixture's catalog. A simple object resolves to subindex 0,
// whether named by index or by its folded name. A record given without a subindex resolves to all
// its elements. An element name such as vendor_id (from "Vendor-ID") resolves to its own index and
// subindex. Refusals cover a missing subindex, an unknown object, the other family's address form,
// a name shared by elements of two objects (both listed), a subindex after an element's name, and
// an unknown name.
TEST_F(SheetCatalog, ResolvesAddressesAndRefusesUnknownOnes) {
    struct Row {
        const char* text;
        uint16_t number; // 0: refused
        int sub;         // -1: every element
        const char* reason;
    };
    const Row rows[] = {
        {"0x6083", 0x6083, 0, ""},
        {"profile_acceleration", 0x6083, 0, ""},
        {"Profile acceleration", 0x6083, 0, ""},
        {"0x1018", 0x1018, -1, ""},
        {"0x1018:4", 0x1018, 4, ""},
        {"identity_object:4", 0x1018, 4, ""},
        {"vendor_id", 0x1018, 1, ""},
        {"0x1018:2", 0, 0, "0x1018 has no subindex 2"},
        {"0x6084", 0, 0, "the device has no object 0x6084"},
        {"P930", 0, 0, "a PROFIdrive parameter number; this is a CANopen device"},
        {"serial_number", 0, 0, "names several elements: 0x1018:4, 0x2000:1"},
        {"vendor_id:1", 0, 0, "names an element"},
        {"no_such_thing", 0, 0, "no object is named \"no_such_thing\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string error;
        auto address = values::parseAddress(row.text, &error);
        ASSERT_TRUE(address) << error;
        // resolve reports through the same error string, and an empty result means the address was
        // refused.
        auto target = sheet.catalog.resolve(*address, &error);
        if (!row.number) {
            EXPECT_FALSE(target);
            EXPECT_NE(error.find(row.reason), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(target) << error;
        EXPECT_EQ(target->object->number, row.number);
        if (row.sub < 0)
            EXPECT_FALSE(target->sub);
        else
            EXPECT_EQ(target->sub, std::optional<uint8_t>(static_cast<uint8_t>(row.sub)));
    }
}

// Object 0x6083's LowLimit 1 and HighLimit 200000 both count as inside, so 200000 passes while
// 200001 and 0 are refused.
TEST_F(SheetCatalog, TheDataSheetsLimitsRefuseAValue) {
    const values::Element* e = sheet.catalog.find(0x6083)->element(0);
    ASSERT_TRUE(e);
    std::string error;
    EXPECT_TRUE(values::parseValue(*e, "200000", &error)) << error;
    EXPECT_FALSE(values::parseValue(*e, "200001", &error));
    EXPECT_NE(error.find("outside the limits 1 to 200000"), std::string::npos) << error;
    EXPECT_FALSE(values::parseValue(*e, "0", &error));
}

// An adapter text is a kind, then a colon and its value. sim needs no value, socketcan needs an
// interface name, and socketcand needs more than a host, as in host:port/channel. So an empty
// interface and a bare host are refused. The nine bit rates from 10 to 1000 kbit/s map to indices
// 0 to 8, and bitRateOf turns each index back into its rate. 999 is no rate in that table.
TEST(Bus, AdaptersBitRatesAndNmtCommands) {
    struct Row {
        const char* text;
        std::optional<values::CanAdapter::Kind> kind;
        const char* value;
    };
    const Row rows[] = {
        {"sim", values::CanAdapter::Kind::Simulated, ""},
        {"socketcan:vcan0", values::CanAdapter::Kind::SocketCan, "vcan0"},
        {"socketcand:localhost:29536/can0", values::CanAdapter::Kind::Socketcand, "localhost:29536/can0"},
        {"socketcan:", std::nullopt, ""},
        {"socketcand:host", std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string error;
        auto adapter = values::parseCanAdapter(row.text, &error);
        ASSERT_EQ(adapter.has_value(), row.kind.has_value()) << error;
        if (!adapter)
            continue;
        EXPECT_EQ(adapter->kind, *row.kind);
        // The simulated adapter's value is not compared.
        if (*row.kind != values::CanAdapter::Kind::Simulated) {
            EXPECT_EQ(adapter->value, row.value);
        }
    }
    EXPECT_EQ(values::bitRateIndex(1000), std::optional<uint8_t>(8));
    EXPECT_EQ(values::bitRateIndex(10), std::optional<uint8_t>(0));
    EXPECT_FALSE(values::bitRateIndex(999));
    for (uint32_t kbit : {10u, 20u, 50u, 100u, 125u, 250u, 500u, 800u, 1000u})
        EXPECT_EQ(values::bitRateOf(*values::bitRateIndex(kbit)), std::optional<uint32_t>(kbit)) << kbit;
    // Each NMT command name maps to its code and back again through nmtName; an unknown name such
    // as "halt" gets no code.
    const std::pair<const char*, uint8_t> nmt[] = {
        {"start", 1}, {"stop", 2}, {"pre-operational", 128}, {"reset", 129}, {"reset-communication", 130}};
    for (const auto& [name, code] : nmt) {
        EXPECT_EQ(values::nmtCommand(name), std::optional<uint8_t>(code)) << name;
        EXPECT_STREQ(values::nmtName(code), name);
    }
    EXPECT_FALSE(values::nmtCommand("halt"));
    // The states a node reports; the toggle bit, unknown and other numbers
    // have no name.
    const std::pair<int, const char*> states[] = {{0, "boot-up"},           {4, "stopped"}, {5, "operational"},
                                                  {127, "pre-operational"}, {-1, nullptr},  {1, nullptr},
                                                  {0x85, nullptr}};
    // 0x85 is 5 with the toggle bit 0x80 set, so it matches no state name, even though 5 alone is
    // "operational".
    for (const auto& [state, name] : states) {
        if (name)
            EXPECT_STREQ(values::nmtStateName(state), name) << state;
        else
            EXPECT_EQ(values::nmtStateName(state), nullptr) << state;
    }
}

// failureJson writes the exit code, the SDO abort code and the message under snake_case keys, with
// kExitRefused showing as exit code 1. failureText writes the abort code as eight hexadecimal
// digits after 0x and includes the code's text.
TEST(Outcome, AFailureTellsItsCodeInTextAndJson) {
    values::Failure f;
    f.exitCode = values::kExitRefused;
    f.message = "0x1018:4: the device refused";
    f.sdoAbortCode = 0x06010002;
    f.codeText = "Attempt to write a read only object";
    const values::Json j = values::failureJson(f);
    EXPECT_EQ(j.at("exit_code"), 1);
    EXPECT_EQ(j.at("sdo_abort_code"), 0x06010002);
    EXPECT_EQ(j.at("message"), f.message);
    const std::string text = values::failureText(f);
    EXPECT_NE(text.find("0x06010002"), std::string::npos) << text;
    EXPECT_NE(text.find(f.codeText), std::string::npos) << text;
}

// failureFromStatus picks the code out of a status line. A CANopen "ErrorCode 0x..." gives the SDO
// abort code and its text in parentheses. A PROFIdrive "Error Value=0x..." gives the PROFIdrive
// error and the text after it. Abort code 0x05040000 gives exit code 3, and the other rows give 1.
// A line without a code keeps the whole status as its text, with CRLF turned into a space. Each
// row keeps the caller's message as given.
TEST(Outcome, ReadsTheCodeOutOfADirectorysStatusText) {
    struct Row {
        values::Family family;
        const char* status;
        int exitCode;
        std::optional<uint32_t> abort;
        std::optional<uint16_t> error;
        const char* text;
    };
    const Row rows[] = {
        {values::Family::CANopen,
         "00:04:193 SDO read 0x6083 failed ErrorCode 0x06090030 (Value range of parameter exceeded.) (FATAL)", 1,
         0x06090030, std::nullopt, "Value range of parameter exceeded."},
        // A time-out is a device that does not answer.
        {values::Family::CANopen, "ErrorCode 0x05040000 (SDO protocol timed out.)", 3, 0x05040000, std::nullopt,
         "SDO protocol timed out."},
        {values::Family::PROFIdrive, "Parameter request failed Error Value=0x0002  Low or high limit exceeded", 1,
         std::nullopt, 2, "Low or high limit exceeded"},
        {values::Family::CANopen, "00:00:017 PCAN USB driver not properly\r\ninstalled.", 1, std::nullopt, std::nullopt,
         "00:00:017 PCAN USB driver not properly installed."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        const values::Failure f = values::failureFromStatus(row.family, row.status, "reading failed");
        EXPECT_EQ(f.exitCode, row.exitCode);
        EXPECT_EQ(f.sdoAbortCode, row.abort);
        EXPECT_EQ(f.profidriveError, row.error);
        EXPECT_EQ(f.codeText, row.text);
        EXPECT_EQ(f.message, "reading failed");
    }
}

} // namespace
