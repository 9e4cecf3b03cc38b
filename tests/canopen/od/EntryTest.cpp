// The CANopen entry: value layout by data type, download parameters, the
// grid row, the archive form, and what uploads and downloads make of it.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "OdFixture.h"

using namespace odtest;

// The table's sizes: strings with a fixed model room (VISIBLE_STRING, 50) have a size up front,
// while OCTET_STRING gets its length only from a value. REAL32 counts as unsigned here.
TEST(CANopenEntry, SizeSignAndOffsetFollowTheDataType) {
    // Sizes of the model's table; other codes have no size.
    struct Row {
        uint16_t type;
        uint16_t size;
        bool isSigned;
    };
    const Row rows[] = {
        {CO_DT_BOOLEAN, 1, false},
        {CO_DT_INTEGER8, 1, true},
        {CO_DT_UNSIGNED8, 1, false},
        {CO_DT_INTEGER16, 2, true},
        {CO_DT_UNSIGNED16, 2, false},
        {CO_DT_INTEGER32, 4, true},
        {CO_DT_UNSIGNED32, 4, false},
        {CO_DT_REAL32, 4, false},
        {CO_DT_VISIBLE_STRING, 50, false},
        {CO_DT_OCTET_STRING, 0, false},
        {0x1B, 0, false},
        {0x10, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        // Object code 7 is a single variable, so only subindex 0 is described.
        std::unique_ptr<CCANopenEntry> e(makeEntry({0x2000, 7, {sub(static_cast<uint8_t>(row.type), CO_ACCESS_RW)}}));
        EXPECT_EQ(e->GetSize(0), row.size);
        EXPECT_EQ(e->IsSigned(0), row.isSigned);
    }

    // A record: offsets are the sum of the sizes before.
    std::unique_ptr<CCANopenEntry> rec(
        makeEntry({0x2100,
                   9,
                   {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_VISIBLE_STRING, CO_ACCESS_RW),
                    sub(CO_DT_INTEGER16, CO_ACCESS_RW), sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}}));
    EXPECT_EQ(rec->GetOffset(0), 0);
    EXPECT_EQ(rec->GetOffset(1), 1);
    EXPECT_EQ(rec->GetOffset(2), 51);
    // 0 for the UNSIGNED8, then 1, then 1 + 50 = 51 after the string's room, then 51 + 2 = 53
    // after the INTEGER16.
    EXPECT_EQ(rec->GetOffset(3), 53);
    rec->PrepareValues();
    // The value buffer laid out by PrepareValues is the last offset plus the last size: 53 + 4 =
    // 57.
    EXPECT_EQ(rec->GetValueByteCount(), 57u);
}

// With object code 8 (an array), subindex 7 lies beyond the two described ones and borrows
// subindex 1's type and access. With code 9 (a record), the same subindex has size 0.
TEST(CANopenEntry, ArraySubindicesBeyondTheDescribedOnesTakeSubindexOne) {
    std::unique_ptr<CCANopenEntry> arr(
        makeEntry({0x1A00, 8, {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}}));
    const CANopenSubindex far = arr->GetSubindexInfo(7);
    EXPECT_EQ(far.dataType, CO_DT_UNSIGNED32);
    EXPECT_EQ(far.accessType, CO_ACCESS_RW);
    // A record has nothing beyond what it describes.
    std::unique_ptr<CCANopenEntry> rec(
        makeEntry({0x1A00, 9, {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}}));
    EXPECT_EQ(rec->GetSize(7), 0);
}

// Access decides for ordinary objects: read-only and constant are no download parameters, while
// write-only is one. The controlword 0x6040, the error history 0x1003 and store/restore
// 0x1010/0x1011 are refused whatever their access. A whole record counts when it has a writable
// subindex that is not a placeholder.
TEST(CANopenEntry, DownloadParameterRules) {
    struct Row {
        const char* what;
        Obj obj;
        uint8_t subindex;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"read-only variable", {0x2000, 7, {sub(CO_DT_UNSIGNED32, CO_ACCESS_RO)}}, CO_WHOLE_OBJECT, false},
        {"read-write variable", {0x2000, 7, {sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}}, CO_WHOLE_OBJECT, true},
        {"write-only variable", {0x2000, 7, {sub(CO_DT_UNSIGNED32, CO_ACCESS_WO)}}, 0, true},
        {"constant", {0x2000, 7, {sub(CO_DT_UNSIGNED32, CO_ACCESS_CONST)}}, 0, false},
        {"controlword", {0x6040, 7, {sub(CO_DT_UNSIGNED16, CO_ACCESS_RW)}}, CO_WHOLE_OBJECT, false},
        {"controlword subindex", {0x6040, 7, {sub(CO_DT_UNSIGNED16, CO_ACCESS_RW)}}, 0, false},
        {"error history",
         {0x1003, 8, {sub(CO_DT_UNSIGNED8, CO_ACCESS_RW), sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}},
         CO_WHOLE_OBJECT,
         false},
        {"store", {0x1010, 8, {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}}, 1, false},
        {"restore", {0x1011, 8, {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}}, 1, false},
        {"record with one writable subindex",
         {0x2100,
          9,
          {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_UNSIGNED32, CO_ACCESS_RO),
           sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}},
         CO_WHOLE_OBJECT,
         true},
        {"record whose only writable subindex is a placeholder",
         {0x2100, 9, {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_UNSIGNED16, CO_ACCESS_RW, "", true)}},
         CO_WHOLE_OBJECT,
         false},
        {"placeholder subindex",
         {0x2100, 9, {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_UNSIGNED16, CO_ACCESS_RW, "", true)}},
         1,
         false},
    };
    // SCOPED_TRACE names the failing row, since every row goes through the same two lines.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<CCANopenEntry> e(makeEntry(row.obj));
        EXPECT_EQ(e->IsDownloadParameter(row.subindex), row.expected);
    }
}

// The row has twelve columns. Column 6 shows the data type code in hex, column 10 the access, and
// column 11 every PDO text added, joined by " / ".
TEST(CANopenEntry, GridRowShowsIndexTypeAccessAndPdoText) {
    std::unique_ptr<CCANopenEntry> e(makeEntry({0x6041, 7, {sub(CO_DT_UNSIGNED16, CO_ACCESS_RO)}}));
    e->SetName("Statusword");
    e->FillDescriptionHeaders();
    ASSERT_EQ(CODEntry::GetDescriptionHeaderCount(), 12);
    EXPECT_EQ(CODEntry::GetDescriptionHeader(11), "PDO-Telegramm");
    e->AddPdoText("Sub 1: TPDO1");
    e->AddPdoText("Sub 1: TPDO2");
    const auto row = e->GetDescriptionTexts();
    ASSERT_EQ(row.size(), 12u);
    EXPECT_EQ(row[0], "0x6041");
    EXPECT_EQ(row[1], "Statusword");
    EXPECT_EQ(row[6], "0x06");
    EXPECT_EQ(row[10], "RO");
    EXPECT_EQ(row[11], "Sub 1: TPDO1 / Sub 1: TPDO2");
}

// Subindex 2 holds a value and the description fields are set to non-default values, so the round
// trip below can check each of them.
TEST(CANopenEntry, ArchiveRoundTripAndBrokenArchives) {
    std::unique_ptr<CCANopenEntry> e(
        makeEntry({0x1018,
                   9,
                   {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_UNSIGNED32, CO_ACCESS_RO),
                    sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}}));
    e->SetName("Identity Object");
    e->SetAttribute(0x5A);
    e->SetPdoDirection(CO_PDO_SLAVE_TRANSMIT);
    e->SetDisplayFormat(DISPLAY_FORMAT_HEX);
    e->SetMinimum(-7);
    e->SetMaximum(1000);
    e->PrepareValues();
    const uint8_t v[4] = {0x78, 0x56, 0x34, 0x12};
    // The value arrives little-endian, as uploaded: 78 56 34 12 reads back as 0x12345678.
    e->StoreUploadedValue(2, v, 4);

    std::stringstream ar(std::ios::in | std::ios::out | std::ios::binary);
    e->Serialize(ar, true);
    const std::string bytes = ar.str();
    // 3 bytes, 3 words, 40 name bytes, 2 dwords, 4 arrays of 3, values of 9.
    EXPECT_EQ(bytes.size(), 3u + 6u + 40u + 8u + 4u * (2u + 3u) + (2u + 9u));
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x5A);
    // The name begins after the 3 single bytes and the 3 words, at byte 9.
    EXPECT_EQ(bytes.substr(9, 15), "Identity Object");

    CCANopenEntry back;
    std::stringstream in(bytes, std::ios::in | std::ios::binary);
    back.Serialize(in, false);
    EXPECT_EQ(back.GetNumber(), 0x1018);
    EXPECT_EQ(back.GetName(), "Identity Object");
    EXPECT_EQ(back.GetAttribute(), 0x5A);
    EXPECT_EQ(back.GetPdoDirection(), CO_PDO_SLAVE_TRANSMIT);
    EXPECT_EQ(back.GetDisplayFormat(), DISPLAY_FORMAT_HEX);
    EXPECT_EQ(back.GetMinimum(), -7);
    EXPECT_EQ(back.GetMaximum(), 1000);
    EXPECT_EQ(back.GetNumberOfElements(), 3);
    EXPECT_EQ(back.GetAccessType(2), CO_ACCESS_RW);
    EXPECT_EQ(back.GetValue(2), 0x12345678u);

    // Cut anywhere, the archive is refused and the entry stays as it was.
    for (size_t cut : {size_t{1}, size_t{20}, bytes.size() - 1}) {
        SCOPED_TRACE(cut);
        std::stringstream part(bytes.substr(0, cut), std::ios::in | std::ios::binary);
        EXPECT_THROW(back.Serialize(part, false), std::runtime_error);
        EXPECT_EQ(back.GetName(), "Identity Object");
        EXPECT_EQ(back.GetValue(2), 0x12345678u);
    }
}

// The name field is 40 bytes. "a" plus 21 two-byte characters makes 43 bytes; cutting at 40 would
// split the 20th character, so only 1 + 38 = 39 bytes come back.
TEST(CANopenEntry, ArchiveKeepsANameThatFillsItsField) {
    std::string umlauts;
    for (int i = 0; i < 21; ++i)
        umlauts += "\xC3\xB6";
    const struct {
        std::string name;
        std::string back; // 40 bytes at most, never half a character
    } rows[] = {
        {std::string(40, 'N'), std::string(40, 'N')},
        {std::string(39, 'N'), std::string(39, 'N')},
        {"a" + umlauts, "a" + umlauts.substr(0, 38)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<CCANopenEntry> e(makeEntry({0x2000, 7, {sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}}));
        e->SetName(r.name);
        e->PrepareValues();
        std::stringstream ar(std::ios::in | std::ios::out | std::ios::binary);
        e->Serialize(ar, true);
        CCANopenEntry back;
        std::stringstream in(ar.str(), std::ios::in | std::ios::binary);
        back.Serialize(in, false);
        EXPECT_EQ(back.GetName(), r.back);
    }
}

// Uploads write the value buffer only. The transfer state stays TRANSFER_IDLE afterwards, so
// storing an upload never queues a download.
TEST(CANopenEntry, UploadedValuesFitTheirRoomAndNeverRequestAWrite) {
    std::unique_ptr<CCANopenEntry> e(
        makeEntry({0x2100,
                   9,
                   {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_VISIBLE_STRING, CO_ACCESS_RW),
                    sub(CO_DT_UNSIGNED16, CO_ACCESS_RW)}}));
    e->PrepareValues();
    const std::string longText(60, 'x');
    EXPECT_TRUE(e->StoreUploadedValue(1, reinterpret_cast<const uint8_t*>(longText.data()), longText.size()));
    const uint8_t w[2] = {0x34, 0x12};
    EXPECT_TRUE(e->StoreUploadedValue(2, w, 2));
    // The string widened its room to its length; the next subindex moved
    // behind it and is untouched by it.
    EXPECT_EQ(e->GetSize(1), 60u);
    EXPECT_EQ(e->GetOffset(2), 61u);
    const std::vector<uint8_t> text = e->GetDownloadBytes(1);
    EXPECT_EQ(std::string(text.begin(), text.end()), longText);
    EXPECT_EQ(e->GetValue(2), 0x1234u);
    EXPECT_EQ(e->GetValueByteCount(), 63u);
    EXPECT_EQ(e->GetTransferState(), TRANSFER_IDLE);
    // A shorter text keeps the room, padded with zeros; the neighbour stays.
    const std::string shortText = "abc";
    EXPECT_TRUE(e->StoreUploadedValue(1, reinterpret_cast<const uint8_t*>(shortText.data()), shortText.size()));
    // The room stays 60, yet GetDownloadBytes returns only "abc": the zero padding is not sent.
    EXPECT_EQ(e->GetSize(1), 60u);
    const std::vector<uint8_t> again = e->GetDownloadBytes(1);
    EXPECT_EQ(std::string(again.begin(), again.end()), shortText);
    EXPECT_EQ(e->GetValue(2), 0x1234u);
    // Beyond the DOMAIN buffer a text is cut to it.
    const std::string huge(CO_DOMAIN_BUFFER_SIZE + 5, 'h');
    EXPECT_TRUE(e->StoreUploadedValue(1, reinterpret_cast<const uint8_t*>(huge.data()), huge.size()));
    // CO_DOMAIN_BUFFER_SIZE + 5 bytes are cut to CO_DOMAIN_BUFFER_SIZE.
    EXPECT_EQ(e->GetSize(1), CO_DOMAIN_BUFFER_SIZE);
    EXPECT_EQ(e->GetValue(2), 0x1234u);
    // Outside the described subindices nothing is written.
    const size_t count = e->GetValueByteCount();
    // Subindex 9 is outside the three described subindices of this record (code 9), so the upload
    // is refused and the buffer size is unchanged.
    EXPECT_FALSE(e->StoreUploadedValue(9, w, 2));
    EXPECT_EQ(e->GetValueByteCount(), count);
}

// An object directory file keeps no room: a text longer than the model's
// is found again from the value bytes.
TEST(CANopenEntry, LongTextSurvivesTheObjectDirectoryFile) {
    std::unique_ptr<CCANopenEntry> e(
        makeEntry({0x2100, 9, {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_VISIBLE_STRING, CO_ACCESS_RW)}}));
    e->PrepareValues();
    const std::string longText(70, 'L');
    ASSERT_TRUE(e->StoreUploadedValue(1, reinterpret_cast<const uint8_t*>(longText.data()), longText.size()));
    std::stringstream file;
    e->Serialize(file, true);
    // The entry is rebuilt from the same description, so the string starts at the model's 50-byte
    // room.
    std::unique_ptr<CCANopenEntry> back(
        makeEntry({0x2100, 9, {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_VISIBLE_STRING, CO_ACCESS_RW)}}));
    back->Serialize(file, false);
    // The 70 comes from the file's value bytes, not from the description.
    EXPECT_EQ(back->GetSize(1), 70u);
    const std::vector<uint8_t> text = back->GetDownloadBytes(1);
    EXPECT_EQ(std::string(text.begin(), text.end()), longText);
}

// An octet string is as long as the slave's value, zero bytes and all:
// read, sent back and kept in an object directory file byte for byte, the
// subindex behind it at its own place.
TEST(CANopenEntry, OctetStringKeepsEveryByteOfItsValue) {
    // Building the same description twice lets the reader start from model sizes, where the octet
    // string has length 0.
    auto make = [] {
        return std::unique_ptr<CCANopenEntry>(
            makeEntry({0x2100,
                       9,
                       {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_OCTET_STRING, CO_ACCESS_RW),
                        sub(CO_DT_UNSIGNED16, CO_ACCESS_RW)}}));
    };
    std::unique_ptr<CCANopenEntry> e = make();
    e->PrepareValues();
    const std::vector<uint8_t> octets = {0x0A, 0x0B, 0xFF, 0x00};
    ASSERT_TRUE(e->StoreUploadedValue(1, octets.data(), octets.size()));
    const uint8_t w[2] = {0x34, 0x12};
    ASSERT_TRUE(e->StoreUploadedValue(2, w, 2));
    // The trailing zero byte counts, so the length is 4 and not 3 as a text would be. Subindex 2
    // then sits at 1 + 4 = 5.
    EXPECT_EQ(e->GetSize(1), 4u);
    EXPECT_EQ(e->GetOffset(2), 5u);
    EXPECT_EQ(e->GetDownloadBytes(1), octets);
    EXPECT_EQ(e->GetValue(2), 0x1234u);
    // A value of another length takes its own length; the neighbour stays.
    const std::vector<uint8_t> longer(120, 0x5A);
    ASSERT_TRUE(e->StoreUploadedValue(1, longer.data(), longer.size()));
    EXPECT_EQ(e->GetDownloadBytes(1), longer);
    EXPECT_EQ(e->GetValue(2), 0x1234u);
    ASSERT_TRUE(e->StoreUploadedValue(1, octets.data(), octets.size()));
    EXPECT_EQ(e->GetDownloadBytes(1), octets);
    EXPECT_EQ(e->GetValue(2), 0x1234u);
    // Unlike the visible string above, which kept its widened room, the octet string shrinks back
    // from 120 to 4: 1 + 4 + 2 = 7.
    EXPECT_EQ(e->GetValueByteCount(), 1u + 4u + 2u);

    std::stringstream file;
    e->Serialize(file, true);
    std::unique_ptr<CCANopenEntry> back = make();
    back->Serialize(file, false);
    EXPECT_EQ(back->GetDownloadBytes(1), octets);
    EXPECT_EQ(back->GetValue(2), 0x1234u);
}

// A mapping record (32 bits) behind the 8-bit count of a mapping object:
// a bit text fills the whole record.
TEST(CANopenEntry, BitTextFillsAMappingRecordBehindItsCount) {
    std::unique_ptr<CCANopenEntry> e(
        makeEntry({0x1600,
                   8,
                   {sub(CO_DT_UNSIGNED8, CO_ACCESS_RW), sub(CO_DT_UNSIGNED32, CO_ACCESS_RW),
                    sub(CO_DT_UNSIGNED32, CO_ACCESS_RW)}}));
    e->PrepareValues();
    e->SetDisplayFormat(DISPLAY_FORMAT_BINARY);
    // The subindex is given as text, and the bit groups are read under the binary display format
    // set just before. The first group is the most significant byte, giving 0x01000001.
    EXPECT_TRUE(e->SetValue("1", "b00000001 00000000 00000000 00000001"));
    EXPECT_EQ(e->GetValue(1), 0x01000001u);
    // The bytes are sent little-endian: 0x01000001 becomes 01 00 00 01. Subindices 0 and 2 around
    // it stay 0.
    EXPECT_EQ(e->GetDownloadBytes(1), (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x01}));
    EXPECT_EQ(e->GetValue(0), 0u);
    EXPECT_EQ(e->GetValue(2), 0u);
}

// Download bytes are exactly what is held: the text without its padding, the INTEGER16 as its two
// raw bytes (0xFFFE, that is -2), and nothing for code 0x1B, which has no size.
TEST(CANopenEntry, DownloadBytesAreTheValueNotAGuess) {
    std::unique_ptr<CCANopenEntry> e(
        makeEntry({0x2100,
                   9,
                   {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_VISIBLE_STRING, CO_ACCESS_RW),
                    sub(CO_DT_INTEGER16, CO_ACCESS_RW), sub(0x1B, CO_ACCESS_RW)}}));
    e->PrepareValues();
    const std::string text = "abc";
    e->StoreUploadedValue(1, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const uint8_t w[2] = {0xFE, 0xFF};
    e->StoreUploadedValue(2, w, 2);
    EXPECT_EQ(e->GetDownloadBytes(1), (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(e->GetDownloadBytes(2), (std::vector<uint8_t>{0xFE, 0xFF}));
    EXPECT_TRUE(e->GetDownloadBytes(3).empty());
}

TEST(CANopenEntry, ArrayGrowsByTheNextSubindexOnly) {
    // 0x1A00 described with subindices 0-8; the slave answers subindex 9.
    std::vector<CANopenSubindex> subs{sub(CO_DT_UNSIGNED8, CO_ACCESS_RW)};
    for (int i = 1; i <= 8; ++i)
        subs.push_back(sub(CO_DT_UNSIGNED32, CO_ACCESS_RW));
    std::unique_ptr<CCANopenEntry> e(makeEntry({0x1A00, 8, subs}));
    e->PrepareValues();
    const uint8_t v[4] = {0x20, 0x00, 0x64, 0x60};
    // Subindex 11 would skip 10, so it is refused. Only 9, the one right after the described 0–8,
    // is accepted.
    EXPECT_FALSE(e->ExtendArray(11, v, 4));
    EXPECT_TRUE(e->ExtendArray(9, v, 4));
    // Subindices 0 to 9 make 10 elements. The new one takes UNSIGNED32 from its neighbours and
    // holds 0x60640020 from the little-endian bytes.
    EXPECT_EQ(e->GetNumberOfElements(), 10);
    EXPECT_EQ(e->GetSubDataType(9), CO_DT_UNSIGNED32);
    EXPECT_EQ(e->GetValue(9), 0x60640020u);
    // 1 byte for the count plus 9 four-byte entries gives 37.
    EXPECT_EQ(e->GetValueByteCount(), 1u + 9u * 4u);
}

TEST(CANopenEntry, DomainTakesTheWholeFile) {
    std::unique_ptr<CCANopenEntry> e(makeEntry({0x1F50, 7, {sub(CO_DT_DOMAIN, CO_ACCESS_RW)}}));
    // The content starts with a zero byte and holds more zeros, so a read that stopped at a zero
    // would show up in the counts below.
    std::string content(3000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    std::istringstream file(content);
    EXPECT_TRUE(e->ReadValueFromFile(file));
    EXPECT_EQ(e->GetValueByteCount(), 3000u);
    EXPECT_EQ(e->GetDownloadBytes(0).size(), 3000u);
    // The last byte is 2999 × 7 = 20993 reduced to a byte, which is 1; it checks that the tail of
    // the file arrived in place.
    EXPECT_EQ(e->GetValueBytes()[2999], static_cast<uint8_t>(2999 * 7));
}
