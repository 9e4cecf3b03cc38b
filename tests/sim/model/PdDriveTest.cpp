// The PROFIdrive drive model answering request telegrams built from the
// telegram tables: reads and changes of values, descriptions, arrays in
// chunks, every negative answer the drive gives, the store, and the
// firmware packet checks.
#include <gtest/gtest.h>

#include <cstring>

#include "PdTelegrams.h"
#include "sim/model/PdDrive.h"
#include "support/TestEnv.h"

namespace {

using pdtest::Bytes;
using pdtest::change;
using pdtest::header;
using pdtest::readDescription;
using pdtest::readValue;

// The values of a positive read answer (format, count, values of size).
std::vector<uint32_t> values(const Bytes& r, unsigned size) {
    // Reads the element count from byte 5 and packs each value big-endian from byte 6 on, size
    // bytes at a time. For example, the answer 11 01 00 01 06 02 01 A7 01 E0 with size 2 gives
    // 0x01A7 and 0x01E0. Using at() makes a count larger than the bytes present throw rather than
    // read past the end.
    std::vector<uint32_t> out;
    for (size_t i = 0; i < r[5]; ++i) {
        uint32_t v = 0;
        for (unsigned j = 0; j < size; ++j)
            v = v << 8 | r.at(6 + i * size + j);
        out.push_back(v);
    }
    return out;
}

// The error number of a negative answer, -1 for a positive one.
int error(const Bytes& r) {
    // An answer counts as negative only if it has at least 8 bytes, bit 0x80 is set in the echoed
    // request id and the format is 0x44. The error number is then bytes 6 and 7, big-endian. For
    // 11 82 00 01 44 02 00 02 00 06 this gives 2, and the trailing subindex is ignored.
    if (r.size() < 8 || !(r[1] & 0x80) || r[4] != 0x44)
        return -1;
    return r[6] << 8 | r[7];
}

// Each expected answer opens with 11 01 00 01, the header of a positive read, followed by the
// format byte, the element count and the values. For example, P964 read with two elements answers
// format 06, count 02 and the words 01 A7 and 01 E0. Single description fields answer with format
// 0x42 for word fields or 0x43 for double-word fields instead of the parameter's own type code.
TEST(PdDrive, ReadsAnswerWithHeaderFormatAndValues) {
    // A single drive serves every case, because reads change nothing and so the order of the cases
    // does not matter.
    simpd::PdDrive drive;
    struct Case {
        const char* what;
        Bytes request;
        Bytes response;
    };
    const Case cases[] = {
        {"P965 profile number", readValue(965), {0x11, 0x01, 0x00, 0x01, 0x06, 0x01, 0x03, 0x29}},
        {"P968 status word", readValue(968), {0x11, 0x01, 0x00, 0x01, 0x23, 0x01, 0x00, 0x70}},
        {"P922 telegram", readValue(922), {0x11, 0x01, 0x00, 0x01, 0x06, 0x01, 0x00, 0x64}},
        {"P918 as one element", readValue(918, 0, 1), {0x11, 0x01, 0x00, 0x01, 0x06, 0x01, 0x00, 0x01}},
        {"P201[3]", readValue(201, 3), {0x11, 0x01, 0x00, 0x01, 0x21, 0x01, 0x20, 0x01}},
        {"P300", readValue(300), {0x11, 0x01, 0x00, 0x01, 0x04, 0x01, 0xFF, 0xB3, 0xB4, 0xC0}},
        {"P964[0..1]", readValue(964, 0, 2), {0x11, 0x01, 0x00, 0x01, 0x06, 0x02, 0x01, 0xA7, 0x01, 0xE0}},
        {"P980 size", readDescription(980, 2, 0), {0x11, 0x01, 0x00, 0x01, 0x42, 0x01, 0x00, 0x30}},
        {"P201 ID", readDescription(201, 1, 0), {0x11, 0x01, 0x00, 0x01, 0x42, 0x01, 0x40, 0x21}},
        {"P968 ID", readDescription(968, 1, 0), {0x11, 0x01, 0x00, 0x01, 0x42, 0x01, 0x02, 0x23}},
        {"P103 normalisation", readDescription(103, 12, 0), {0x11, 0x01, 0x00, 0x01, 0x42, 0x01, 0x80, 0x0E}},
        {"P1 factor", readDescription(1, 3, 0), {0x11, 0x01, 0x00, 0x01, 0x43, 0x01, 0x3F, 0x80, 0x00, 0x00}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pdtest::hex(drive.handle(c.request)), pdtest::hex(c.response)) << c.what;
}

// Reading a description with no subindex returns every field at once: 46 bytes under format 0x41
// and count 46, in the layout that the field table of the next test slices.
TEST(PdDrive, WholeDescriptionHoldsEveryFieldInItsPlace) {
    simpd::PdDrive drive;
    const Bytes r = drive.handle(readDescription(201));
    // Asserting the length first keeps every slice below inside the answer.
    ASSERT_EQ(r.size(), 6u + 46u);
    EXPECT_EQ(r[4], 0x41);
    EXPECT_EQ(r[5], 46);
    const Bytes d(r.begin() + 6, r.end());
    EXPECT_EQ(d[0] << 8 | d[1], 0x4021);                                        // array of N2
    EXPECT_EQ(d[2] << 8 | d[3], 10);                                            // elements
    EXPECT_EQ(pdtest::hex(Bytes(d.begin() + 4, d.begin() + 8)), "3F 80 00 00"); // 1.0
    EXPECT_EQ(std::string(d.begin() + 14, d.begin() + 30), "Geschwindigkeit ");
    // The two 4-byte limits lie at offsets 30 and 34, low then high. For P201 they are 0 and
    // 0x4000, which is 16384.
    EXPECT_EQ(pdtest::hex(Bytes(d.begin() + 30, d.begin() + 38)), "00 00 00 00 00 00 40 00"); // 0 .. 16384
    EXPECT_EQ(d[42] << 8 | d[43], 514);
    EXPECT_EQ(d[44] << 8 | d[45], 0x800E);
}

// For every parameter and every subindex from 1 to 12, the single field must equal bytes of the
// whole description. Subindex n maps to fields[n-1]; for example, subindex 3 is the 4 bytes at
// offset 4.
TEST(PdDrive, EverySingleDescriptionFieldIsTheSliceOfTheWholeOne) {
    simpd::PdDrive drive;
    struct Field {
        unsigned offset, length;
    };
    // The fields follow one another without gaps: 2+2+4+2+4+16+4+4+2+2+2+2 adds up to 46, the
    // whole description.
    const Field fields[] = {{0, 2},  {2, 2},  {4, 4},  {8, 2},  {10, 4}, {14, 16},
                            {30, 4}, {34, 4}, {38, 2}, {40, 2}, {42, 2}, {44, 2}};
    for (const simpd::Parameter& p : drive.parameters()) {
        const Bytes whole = drive.handle(readDescription(p.pnu));
        // The answer must be 52 bytes, that is 6 header bytes plus 46, for every parameter and not
        // only for P201.
        ASSERT_EQ(whole.size(), 52u) << p.pnu;
        for (unsigned sub = 1; sub <= 12; ++sub) {
            const Bytes r = drive.handle(readDescription(p.pnu, static_cast<uint16_t>(sub), 0));
            ASSERT_EQ(error(r), -1) << p.pnu << ":" << sub;
            const Field& f = fields[sub - 1];
            EXPECT_EQ(Bytes(r.begin() + 6, r.end()),
                      Bytes(whole.begin() + 6 + f.offset, whole.begin() + 6 + f.offset + f.length))
                << p.pnu << ":" << sub;
        }
    }
}

TEST(PdDrive, ParameterListNamesEveryParameterAndEndsWithZero) {
    simpd::PdDrive drive;
    const Bytes size = drive.handle(readDescription(980, 2, 0));
    // Description subindex 2 is the element count (offset 2, length 2), so bytes 6 and 7 of the
    // answer give the length of the list.
    const unsigned n = size[6] << 8 | size[7];
    std::vector<uint32_t> list;
    for (unsigned first = 0; first < n; first += 10) {
        // Chunks hold at most 10 entries and the last one takes what is left. For example, a
        // length of 39 would be read as 10, 10, 10 and 9.
        const auto count = static_cast<uint8_t>(std::min(10u, n - first));
        const Bytes r = drive.handle(readValue(980, static_cast<uint16_t>(first), count));
        ASSERT_EQ(error(r), -1) << first;
        ASSERT_EQ(r[5], count);
        auto v = values(r, 2);
        list.insert(list.end(), v.begin(), v.end());
    }
    ASSERT_EQ(list.size(), n);
    // The list must end with a 0 entry.
    EXPECT_EQ(list.back(), 0u);
    // Every listed parameter answers its description; the list has them all.
    size_t listed = 0;
    // Reading stops at the first 0, so the terminator is never asked for its own description.
    for (uint32_t pnu : list) {
        if (pnu == 0)
            break;
        ++listed;
        EXPECT_EQ(error(drive.handle(readDescription(static_cast<uint16_t>(pnu)))), -1) << pnu;
    }
    // The non-zero entries before the terminator must match the drive's parameter table in number,
    // so no parameter is missing or counted twice.
    EXPECT_EQ(listed, drive.parameters().size());
    for (uint16_t pnu : {1,   2,   3,   100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 304, 500,
                         505, 514, 515, 880, 915, 916, 918, 922, 928, 930, 947, 953, 964, 965, 967, 968, 970, 971, 980})
        EXPECT_NE(std::find(list.begin(), list.end(), pnu), list.end()) << pnu;
}

// A change is answered with only the four header bytes 11 02 00 01. The read that follows shows
// what was stored. The cases share one drive and run in order, so the P520 cases build on each
// other: 'X' at element 0, then 'y' and 'z' at elements 1 and 2.
TEST(PdDrive, ChangesAreAnsweredWithTheFourByteHeaderAndReadBack) {
    simpd::PdDrive drive;
    struct Case {
        const char* what;
        Bytes request;
        Bytes readBack;
        Bytes expected; // the read-back answer
    };
    // Worked values: 125000 is 0x0001E848, and 0xFFFFFF9C reads back as the bytes of -100. The
    // word 8193 (0x2001) sent as a double word reads back under P204's type code 0x21. Where the
    // format is a type code, the last argument gives the value width: 2 for 0x06 and 4 for 0x07
    // here.
    const Case cases[] = {
        {"P930 word", change(930, 0, 0, 0x42, {1}), readValue(930), {0x11, 0x01, 0x00, 0x01, 0x06, 0x01, 0x00, 0x01}},
        {"P200[4] double word",
         change(200, 4, 1, 0x43, {125000}),
         readValue(200, 4),
         {0x11, 0x01, 0x00, 0x01, 0x04, 0x01, 0x00, 0x01, 0xE8, 0x48}},
        {"P3 negative",
         change(3, 0, 0, 0x43, {0xFFFFFF9Cu}),
         readValue(3),
         {0x11, 0x01, 0x00, 0x01, 0x04, 0x01, 0xFF, 0xFF, 0xFF, 0x9C}},
        {"P201[2] word",
         change(201, 2, 1, 0x42, {16384}),
         readValue(201, 2),
         {0x11, 0x01, 0x00, 0x01, 0x21, 0x01, 0x40, 0x00}},
        {"P930 by its type code",
         change(930, 0, 0, 0x06, {2}, 2),
         readValue(930),
         {0x11, 0x01, 0x00, 0x01, 0x06, 0x01, 0x00, 0x02}},
        {"P204 N2 word in a double word",
         change(204, 0, 0, 0x43, {8193}),
         readValue(204),
         {0x11, 0x01, 0x00, 0x01, 0x21, 0x01, 0x20, 0x01}},
        {"P520[0] text byte as a double word",
         change(520, 0, 1, 0x43, {'X'}),
         readValue(520, 0, 2),
         {0x11, 0x01, 0x00, 0x01, 0x09, 0x02, 'X', 'e'}},
        {"P520[1..2] bytes",
         change(520, 1, 2, 0x41, {'y', 'z'}),
         readValue(520, 0, 3),
         {0x11, 0x01, 0x00, 0x01, 0x09, 0x03, 'X', 'y', 'z'}},
        {"P520[15] NUL ends the text",
         change(520, 15, 1, 0x41, {0}),
         readValue(520, 14, 2),
         {0x11, 0x01, 0x00, 0x01, 0x09, 0x02, ' ', 0x00}},
        {"P947 reset",
         change(947, 0, 1, 0x42, {0}),
         readValue(947, 0, 1),
         {0x11, 0x01, 0x00, 0x01, 0x06, 0x01, 0x00, 0x00}},
        // The access code as a little-endian host writes "QbWk": any 32 bits.
        {"P500 access code",
         change(500, 0, 0, 0x43, {0x6B576251}),
         readValue(500),
         {0x11, 0x01, 0x00, 0x01, 0x07, 0x01, 0x6B, 0x57, 0x62, 0x51}},
        {"P500 all bits",
         change(500, 0, 0, 0x07, {0xFFFFFFFFu}, 4),
         readValue(500),
         {0x11, 0x01, 0x00, 0x01, 0x07, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    // Both the change answer and the read-back are checked for each case before the next case
    // runs.
    for (const Case& c : cases) {
        EXPECT_EQ(pdtest::hex(drive.handle(c.request)), "11 02 00 01") << c.what;
        EXPECT_EQ(pdtest::hex(drive.handle(c.readBack)), pdtest::hex(c.expected)) << c.what;
    }
}

TEST(PdDrive, NegativeAnswersCarryTheErrorNumber) {
    simpd::PdDrive drive; // master class 2
    // P947[0] is set to 800 directly rather than by telegram. Only the reset value 0 may be
    // written to it, and the checks at the end show it stayed 800.
    ASSERT_TRUE(drive.set(947, 0, 800));
    ASSERT_TRUE(drive.set(928, 0, 1)); // the other master has control
    struct Case {
        const char* what;
        Bytes request;
        const char* response;
    };
    // Broken requests made by hand. Dropping the last byte of a read gives 0x16. Dropping a byte
    // of the second value of a change gives 0x17. Byte 3 set to 2 asks for two parameters and
    // gives 0x16. Byte 1 set to 3 is an unknown request id, which comes back echoed as 0x83.
    Bytes shortRead = readValue(930);
    shortRead.pop_back();
    Bytes truncated = change(200, 0, 2, 0x43, {1, 2});
    truncated.pop_back();
    Bytes twoParams = readValue(930);
    twoParams[3] = 2;
    Bytes badId = readValue(930);
    badId[1] = 0x03;
    // Where the drive can name the element, the negative answer carries two values: the error and
    // the subindex. For example, {100, 16385} written at P201[5] fails at subindex 6, because
    // 16385 is above the high limit 16384. The value 0x141 is wider than a P520 byte and fails at
    // subindex 0.
    const Case cases[] = {
        {"no such parameter", readValue(999), "11 81 00 01 44 01 00 00"},
        {"no such parameter, change", change(999, 0, 0, 0x42, {1}), "11 82 00 01 44 01 00 00"},
        {"read-only", change(968, 0, 0, 0x42, {1}), "11 82 00 01 44 01 00 01"},
        {"read-only list", change(980, 0, 1, 0x42, {1}), "11 82 00 01 44 01 00 01"},
        {"above the high limit", change(930, 0, 0, 0x42, {3}), "11 82 00 01 44 01 00 02"},
        {"below the low limit", change(918, 0, 0, 0x42, {0}), "11 82 00 01 44 01 00 02"},
        {"array element outside, with its subindex", change(201, 5, 2, 0x42, {100, 16385}),
         "11 82 00 01 44 02 00 02 00 06"},
        {"signed below the limit", change(300, 0, 0, 0x43, {0x80000000u}), "11 82 00 01 44 01 00 02"},
        {"value wider than the element", change(520, 0, 1, 0x43, {0x141}), "11 82 00 01 44 02 00 02 00 00"},
        {"subindex past the end", readValue(201, 10), "11 81 00 01 44 02 00 03 00 0A"},
        {"subindex past the end, change", change(201, 10, 1, 0x42, {1}), "11 82 00 01 44 02 00 03 00 0A"},
        {"description subindex", readDescription(201, 13, 0), "11 81 00 01 44 02 00 03 00 0D"},
        {"subindex of a simple parameter", readValue(930, 1), "11 81 00 01 44 01 00 04"},
        {"elements of a simple parameter", readValue(930, 0, 2), "11 81 00 01 44 01 00 04"},
        {"elements of a simple parameter, change", change(930, 0, 2, 0x42, {1, 1}), "11 82 00 01 44 01 00 04"},
        {"byte for a word", change(930, 0, 0, 0x41, {1}), "11 82 00 01 44 01 00 05"},
        {"word for a double word", change(200, 0, 1, 0x42, {1}), "11 82 00 01 44 01 00 05"},
        {"another type code", change(201, 0, 1, 0x06, {1}, 2), "11 82 00 01 44 01 00 05"},
        {"reset only", change(947, 0, 1, 0x42, {5}), "11 82 00 01 44 02 00 06 00 00"},
        {"description write", header(0x02, 0x20, 930, 0, 0), "11 82 00 01 44 01 00 07"},
        {"control word without priority", change(967, 0, 0, 0x42, {0x047F}), "11 82 00 01 44 01 00 0B"},
        {"text", header(0x01, 0x30, 930, 0, 0), "11 81 00 01 44 01 00 0F"},
        {"telegram 3", change(922, 0, 0, 0x42, {3}), "11 82 00 01 44 01 00 14"},
        {"process data naming nothing", change(915, 2, 1, 0x42, {999}), "11 82 00 01 44 02 00 14 00 02"},
        {"store 2", change(971, 0, 0, 0x42, {2}), "11 82 00 01 44 01 00 14"},
        {"unprintable text", change(520, 3, 1, 0x41, {0x07}), "11 82 00 01 44 02 00 14 00 03"},
        {"response too long", readValue(600, 0, 70), "11 81 00 01 44 01 00 15"},
        {"elements past the end", readValue(201, 5, 6), "11 81 00 01 44 01 00 16"},
        {"elements past the end, change", change(201, 8, 3, 0x42, {1, 1, 1}), "11 82 00 01 44 01 00 16"},
        {"attribute 0x40", header(0x01, 0x40, 930, 0, 0), "11 81 00 01 44 01 00 16"},
        {"two parameters", twoParams, "11 81 00 01 44 01 00 16"},
        {"request id 3", badId, "11 83 00 01 44 01 00 16"},
        {"request too short", shortRead, "11 81 00 01 44 01 00 16"},
        {"description elements", readDescription(930, 0, 2), "11 81 00 01 44 01 00 16"},
        {"format 0x44", change(930, 0, 0, 0x44, {1}), "11 82 00 01 44 01 00 17"},
        {"format 0x00", change(930, 0, 0, 0x00, {1}, 2), "11 82 00 01 44 01 00 17"},
        {"values missing", truncated, "11 82 00 01 44 01 00 17"},
        {"no format byte", header(0x02, 0x10, 930, 0, 0), "11 82 00 01 44 01 00 17"},
        {"values against elements", change(200, 0, 3, 0x43, {1, 2}), "11 82 00 01 44 01 00 18"},
        {"two values for a simple parameter", change(930, 0, 0, 0x42, {1, 2}), "11 82 00 01 44 01 00 18"},
    };
    // The cases share one drive and are checked as exact hex strings.
    for (const Case& c : cases)
        EXPECT_EQ(pdtest::hex(drive.handle(c.request)), c.response) << c.what;
    // Nothing refused changed anything.
    EXPECT_EQ(drive.value(930), 2u);
    EXPECT_EQ(drive.value(201, 5), 8193u);
    EXPECT_EQ(drive.value(947, 0), 800u);
    EXPECT_EQ(drive.value(922), 100u);
}

// For master classes 1 and 2, the drive starts with P928 equal to its own class. After handing
// P928 to the other class, a control word from this drive's side is refused with 11. Taking P928
// back makes the same control word succeed and be stored in P967.
TEST(PdDrive, ControlWordFollowsControlPriority) {
    for (uint8_t masterClass : {1, 2}) {
        simpd::PdDrive drive({}, masterClass);
        EXPECT_EQ(drive.value(928), masterClass); // in control at power-on
        const uint32_t other = masterClass == 1 ? 2 : 1;
        ASSERT_EQ(pdtest::hex(drive.handle(change(928, 0, 0, 0x42, {other}))), "11 02 00 01");
        // The cast to int makes gtest print the class as a number rather than as a char.
        EXPECT_EQ(error(drive.handle(change(967, 0, 0, 0x42, {0x0406}))), 11) << int(masterClass);
        ASSERT_EQ(pdtest::hex(drive.handle(change(928, 0, 0, 0x42, {masterClass}))), "11 02 00 01");
        EXPECT_EQ(pdtest::hex(drive.handle(change(967, 0, 0, 0x42, {0x0406}))), "11 02 00 01");
        EXPECT_EQ(drive.value(967), 0x0406u);
    }
}

// The status words 0x0237 and 0x0233 differ only in bit 2. While that bit is set, changes to P930
// and P970 are refused with 17. Once it is cleared, the same P930 change is accepted.
TEST(PdDrive, OperatingModeIsFixedWhileOperationIsEnabled) {
    simpd::PdDrive drive;
    ASSERT_TRUE(drive.set(968, 0, 0x0237)); // bit 2: operation enabled
    EXPECT_EQ(error(drive.handle(change(930, 0, 0, 0x42, {1}))), 17);
    EXPECT_EQ(error(drive.handle(change(970, 0, 0, 0x42, {0}))), 17);
    ASSERT_TRUE(drive.set(968, 0, 0x0233));
    EXPECT_EQ(pdtest::hex(drive.handle(change(930, 0, 0, 0x42, {1}))), "11 02 00 01");
}

// P601 holds 25 words that read as 100 plus their index. Each chunk's answer is 6 header bytes
// plus 2 bytes per word.
TEST(PdDrive, ArraysTravelInChunksBothWays) {
    simpd::PdDrive drive;
    // 25 elements read in chunks of 10, 10 and 5.
    std::vector<uint32_t> read;
    for (uint16_t first : {0, 10, 20}) {
        const auto n = static_cast<uint8_t>(first == 20 ? 5 : 10);
        const Bytes r = drive.handle(readValue(601, first, n));
        ASSERT_EQ(r.size(), 6u + 2u * n) << first;
        auto v = values(r, 2);
        read.insert(read.end(), v.begin(), v.end());
    }
    ASSERT_EQ(read.size(), 25u);
    for (uint32_t i = 0; i < 25; ++i)
        EXPECT_EQ(read[i], 100 + i);
    // 70 elements written in chunks of 32, 32 and 6, read back in 7 of 10.
    for (uint16_t first : {0, 32, 64}) {
        // 32 double words per write: 0, 32 and 64 as first elements cover 32 + 32 + 6 = 70
        // elements.
        const size_t n = first == 64 ? 6 : 32;
        std::vector<uint32_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<uint32_t>(-1000 * static_cast<int32_t>(first + i));
        EXPECT_EQ(pdtest::hex(drive.handle(change(600, first, static_cast<uint8_t>(n), 0x43, v))), "11 02 00 01")
            << first;
    }
    for (uint16_t first = 0; first < 70; first += 10) {
        const Bytes r = drive.handle(readValue(600, first, 10));
        // 46 bytes is 6 header bytes plus 10 double words of 4 bytes each.
        ASSERT_EQ(r.size(), 46u);
        auto v = values(r, 4);
        for (size_t i = 0; i < 10; ++i)
            EXPECT_EQ(static_cast<int32_t>(v[i]), -1000 * static_cast<int32_t>(first + i));
    }
}

TEST(PdDrive, StoredValuesSurviveAndFactoryValuesReturn) {
    testenv::TempDir dir;
    const std::string file = dir.file("pd.stored");
    {
        simpd::PdDrive drive(file);
        ASSERT_EQ(pdtest::hex(drive.handle(change(930, 0, 0, 0x42, {1}))), "11 02 00 01");
        ASSERT_EQ(pdtest::hex(drive.handle(change(600, 3, 1, 0x43, {77}))), "11 02 00 01");
        ASSERT_EQ(pdtest::hex(drive.handle(change(928, 0, 0, 0x42, {1}))), "11 02 00 01");
        ASSERT_EQ(pdtest::hex(drive.handle(change(500, 0, 0, 0x43, {0x6B576251}))), "11 02 00 01");
        ASSERT_EQ(pdtest::hex(drive.handle(change(971, 0, 0, 0x42, {1}))), "11 02 00 01");
        // Changed after the store: gone with the power.
        ASSERT_EQ(pdtest::hex(drive.handle(change(918, 0, 0, 0x42, {9}))), "11 02 00 01");
    }
    {
        simpd::PdDrive drive(file);
        EXPECT_EQ(drive.value(930), 1u);
        EXPECT_EQ(drive.value(600, 3), 77u);
        // After the restart, P928 is back at the drive's class, P500 is 0 and P918 is back at 1,
        // while P930 and P600[3] keep their stored values.
        EXPECT_EQ(drive.value(928), 2u); // control priority is not kept
        EXPECT_EQ(drive.value(500), 0u); // nor is an access code
        EXPECT_EQ(drive.value(918), 1u);
        EXPECT_EQ(drive.value(971), 0u); // a command, not a setting
        // Factory values now, kept when stored again.
        ASSERT_EQ(pdtest::hex(drive.handle(change(970, 0, 0, 0x42, {0}))), "11 02 00 01");
        EXPECT_EQ(drive.value(930), 2u);
        EXPECT_EQ(drive.value(600, 3), 3000u);
        ASSERT_EQ(pdtest::hex(drive.handle(change(971, 0, 0, 0x42, {1}))), "11 02 00 01");
    }
    simpd::PdDrive drive(file);
    EXPECT_EQ(drive.value(930), 2u);
    // A damaged store file is no reason not to start.
    ASSERT_TRUE(testenv::writeFile(file, "0392sub00=00\nnonsense\n03A2sub00=00 01 02\n"));
    simpd::PdDrive again(file);
    EXPECT_EQ(again.value(930), 2u);
}

// A firmware packet as the tool sends it: 128 image bytes, the packet
// number and the CRC-16, little-endian, taken as 33 host-order double
// words.
std::vector<uint32_t> firmwarePacket(uint16_t number, uint8_t fill) {
    // The packet is built as 128 fill bytes, then the number low byte first, then the CRC-16 over
    // those 130 bytes, low byte first: 132 bytes in all, which is 33 words. For example, number
    // 0x8002 is sent as the bytes 02 80.
    Bytes p(128, fill);
    p.push_back(static_cast<uint8_t>(number));
    p.push_back(static_cast<uint8_t>(number >> 8));
    const uint16_t c = pdtest::crc16(p);
    p.push_back(static_cast<uint8_t>(c));
    p.push_back(static_cast<uint8_t>(c >> 8));
    std::vector<uint32_t> v(33);
    for (size_t i = 0; i < 33; ++i)
        v[i] = p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 | static_cast<uint32_t>(p[4 * i + 3]) << 24;
    return v;
}

// The packet checks run on one drive in sequence. A packet 2 sent first is refused with 102. The
// flip in word 5 changes image byte 21 after the CRC was computed, so it is refused with 101.
// Packet 1 is accepted twice because it restarts the transfer. Packet 3 skips packet 2 and is
// refused with 102. 0x8002 is packet 2 with bit 15 set.
TEST(PdDrive, FirmwarePacketsAreCheckedForCrcAndSequence) {
    simpd::PdDrive drive;
    auto send = [&](const std::vector<uint32_t>& v) { return drive.handle(change(880, 0, 33, 0x43, v)); };
    // A packet 2 first: out of sequence.
    EXPECT_EQ(error(send(firmwarePacket(2, 0xAA))), 102);
    auto damaged = firmwarePacket(1, 0xAA);
    damaged[5] ^= 0x100;
    EXPECT_EQ(error(send(damaged)), 101);
    EXPECT_EQ(pdtest::hex(send(firmwarePacket(1, 0xAA))), "11 02 00 01");
    EXPECT_EQ(pdtest::hex(send(firmwarePacket(1, 0xAA))), "11 02 00 01"); // starts again
    EXPECT_EQ(error(send(firmwarePacket(3, 0xAA))), 102);
    EXPECT_EQ(pdtest::hex(send(firmwarePacket(0x8002, 0xFF))), "11 02 00 01");
    // The count is 2, not 3, because the repeated packet 1 replaced the first one instead of
    // adding to it.
    EXPECT_EQ(drive.firmwarePackets(), 2u);
    EXPECT_FALSE(drive.firmwareTrailerSeen());
    // A trailer whose CRC-32 is not the image's is refused; the image's
    // (0xAA x 128, 0xFF x 128, worked out beforehand) ends the transfer.
    EXPECT_EQ(error(drive.handle(change(880, 32, 1, 0x43, {0xD86F3458}))), 101);
    EXPECT_FALSE(drive.firmwareTrailerSeen());
    EXPECT_EQ(pdtest::hex(drive.handle(change(880, 32, 1, 0x43, {0x14D1D730}))), "11 02 00 01");
    EXPECT_TRUE(drive.firmwareTrailerSeen());
    // The knob refuses good packets.
    drive.rejectFirmware(101, 2);
    EXPECT_EQ(error(send(firmwarePacket(1, 0))), 101);
    EXPECT_EQ(error(send(firmwarePacket(1, 0))), 101);
    EXPECT_EQ(error(send(firmwarePacket(1, 0))), -1);
}

} // namespace

namespace {

// ----- the device state machine on the drive's side -----

uint64_t g_nowMs = 0;
// The tests steer the drive's time through this clock: each one sets g_nowMs and installs nowMs
// with setClock before calling advance.
uint64_t nowMs() { return g_nowMs; }

// The drive starts with an empty store path and master class 2, so it holds P928 and the telegram
// control words are accepted. The rows run on one drive, and each expected status word depends on
// the state the row before left.
TEST(PdDriveStateMachine, ControlWordsMoveTheStatusWordOneStepAtATime) {
    simpd::PdDrive drive("", 2);
    g_nowMs = 1000;
    drive.setClock(&nowMs);
    EXPECT_EQ(drive.value(968), 0x0070u); // power-on: switching on inhibited
    struct Step {
        uint32_t stw;
        uint32_t zsw;
    };
    // Each row: the control word written, the status word once it settled.
    const Step steps[] = {
        {0x0406, 0x0031},                                     // ready to switch on
        {0x0407, 0x0033},                                     // switched on
        {0x040F, 0x2437},                                     // operation enabled, stopped, target reached
        {0x0407, 0x0033}, {0x0406, 0x0031}, {0x0404, 0x0060}, // OFF2: switching on inhibited without "no OFF2"
    };
    for (const Step& s : steps) {
        ASSERT_EQ(drive.handle(change(967, 0, 0, 0x42, {s.stw})), (Bytes{0x11, 0x02, 0x00, 0x01}));
        // Nothing happens before the drive's delay.
        g_nowMs += simpd::PdDrive::kStepMs - 1;
        drive.advance();
        // Almost three step times have passed, yet each row expects only the state its own control
        // word leads to.
        g_nowMs += 2 * simpd::PdDrive::kStepMs;
        drive.advance();
        EXPECT_EQ(drive.value(968), s.zsw) << std::hex << s.stw;
    }
}

// This test pins the exact boundary. After kStepMs - 1 the status word is still 0x0070. One more
// millisecond, exactly kStepMs in all, gives 0x0031.
TEST(PdDriveStateMachine, StepsTakeTheirTime) {
    simpd::PdDrive drive("", 2);
    g_nowMs = 5000;
    drive.setClock(&nowMs);
    drive.handle(change(967, 0, 0, 0x42, {0x0406}));
    g_nowMs += simpd::PdDrive::kStepMs - 1;
    drive.advance();
    EXPECT_EQ(drive.value(968), 0x0070u);
    g_nowMs += 1;
    drive.advance();
    EXPECT_EQ(drive.value(968), 0x0031u);
}

// cyclicControlWord stores the word in P967 either way but returns true only when the drive serves
// class 1. Only then does the state machine follow it. The word is sent again every half step, and
// the class-1 drive still reaches 0x0031 after 1.5 step times, so repeating the same word does not
// start the delay again.
TEST(PdDriveStateMachine, CyclicControlWordCountsOnlyWithTheClassOneMastersPriority) {
    struct Case {
        uint8_t priority; // P928 at power-on: the class the drive serves
        bool taken;
        uint32_t zsw; // once settled
    };
    for (const Case& c : {Case{1, true, 0x0031}, Case{2, false, 0x0070}}) {
        SCOPED_TRACE(int(c.priority));
        simpd::PdDrive drive("", c.priority);
        g_nowMs = 9000;
        drive.setClock(&nowMs);
        EXPECT_EQ(drive.cyclicControlWord(0x0406), c.taken);
        EXPECT_EQ(drive.value(967), 0x0406u); // kept either way
        // The same word in every cycle keeps the machine's pace.
        for (int i = 0; i < 3; ++i) {
            g_nowMs += simpd::PdDrive::kStepMs / 2;
            drive.cyclicControlWord(0x0406);
            drive.advance();
        }
        EXPECT_EQ(drive.value(968), c.zsw);
    }
}

// The fault 805 is put into P947 with bit 7 already set in the control word, and the status word
// shows it in bit 3. Writing bit 7 again without clearing it is not an edge, so the fault stays.
// Clearing bit 7 and then setting it clears P947[0] at once, within the handle call. The next
// advance moves the status word to 0x0031.
TEST(PdDriveStateMachine, FaultIsAcknowledgedOnTheRisingEdgeOfBit7Only) {
    simpd::PdDrive drive("", 2);
    g_nowMs = 1000;
    drive.setClock(&nowMs);
    drive.handle(change(967, 0, 0, 0x42, {0x0486})); // bit 7 already set
    ASSERT_TRUE(drive.set(947, 0, 805));
    drive.advance();
    // value() returns an optional. value_or(0) makes a missing value fail the check instead of
    // being dereferenced.
    EXPECT_EQ(drive.value(968).value_or(0) & 0x0008u, 0x0008u);
    drive.handle(change(967, 0, 0, 0x42, {0x0486})); // no edge: still a fault
    g_nowMs += 100;
    drive.advance();
    EXPECT_EQ(*drive.value(947), 805u);
    drive.handle(change(967, 0, 0, 0x42, {0x0406}));
    drive.handle(change(967, 0, 0, 0x42, {0x0486})); // the edge
    EXPECT_EQ(*drive.value(947), 0u);
    g_nowMs += 100;
    drive.advance();
    EXPECT_EQ(drive.value(968), 0x0031u); // out of the fault, ready to switch on
}

TEST(PdDriveStateMachine, WarningSetsStatusBit7) {
    simpd::PdDrive drive("", 2);
    g_nowMs = 1000;
    drive.setClock(&nowMs);
    // A non-zero P953 sets status bit 7 on the next advance, turning 0x0070 into 0x00F0. Writing 0
    // clears it again, with no clock step needed.
    ASSERT_TRUE(drive.set(953, 0, 0x20));
    drive.advance();
    EXPECT_EQ(drive.value(968), 0x00F0u);
    ASSERT_TRUE(drive.set(953, 0, 0));
    drive.advance();
    EXPECT_EQ(drive.value(968), 0x0070u);
}

// growTo never removes parameters: asking for one fewer leaves the count as it was. Growing to 150
// lists all 150 numbers in P980, with 980 as the last one at index 149 and the closing 0 at index
// 150. The added PNU 1000 holds 1000 and reads as the word 03 E8.
TEST(PdDriveGrowth, GrowsToTheCountAndListsEveryParameterInP980) {
    simpd::PdDrive drive("", 2);
    const size_t before = drive.parameters().size();
    drive.growTo(before - 1); // never shrinks
    EXPECT_EQ(drive.parameters().size(), before);
    drive.growTo(150);
    ASSERT_EQ(drive.parameters().size(), 150u);
    const simpd::Parameter* list = drive.find(980);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->values.size(), 151u); // every PNU and the closing 0
    EXPECT_EQ(list->values[149], 980u);
    EXPECT_EQ(list->values[150], 0u);
    EXPECT_EQ(drive.value(1000), 1000u);
    EXPECT_EQ(drive.handle(readValue(1000)), (Bytes{0x11, 0x01, 0x00, 0x01, 0x06, 0x01, 0x03, 0xE8}));
}

} // namespace
