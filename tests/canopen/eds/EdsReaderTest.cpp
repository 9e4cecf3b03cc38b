// Reading data sheets into objects: the broken files each give their
// message, the real ones from the field load, and the rules for gaps,
// access types, default values and limits hold.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <sys/stat.h>

#include "canopen/eds/EdsNumber.h"
#include "canopen/eds/EdsReader.h"
#include "platform/Text.h"
#include "support/TestEnv.h"

namespace {

std::string fixture(const std::string& name) { return std::string(EDS_FIXTURE_DIR) + "/" + name; }

// Only the language is set; the other options keep their defaults. Tests that need $NODEID sums
// resolved set nodeId themselves.
eds::EdsReadOptions english() {
    eds::EdsReadOptions o;
    o.language = 1;
    return o;
}

// Reads through the file path, so file errors and encodings are exercised as well as parsing.
eds::EdsFileResult readFixture(const std::string& name, eds::EdsReadOptions options = english()) {
    return eds::ReadEdsFile(fixture(name), options);
}

// A test name made of the letters and digits of a file name.
std::string caseName(const char* file) {
    // Test names may hold only letters, digits and underscores, so any other byte becomes '_'. For
    // example, "bad_access_type.eds" gives "bad_access_type_eds".
    std::string name;
    for (const char* c = file; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

// Linear search in list order. It returns the first object with that index, or nullptr.
const eds::EdsObject* findObject(const eds::EdsDevice& device, uint16_t index) {
    for (const eds::EdsObject& o : device.objects)
        if (o.index == index)
            return &o;
    return nullptr;
}

// ----- broken files: one message each -----

struct BrokenCase {
    // The expected failure texts for language 1 and language 0. Some are the same in both
    // languages.
    const char* file;
    const char* english;
    const char* german;
    // Expected value of the reader's shownWhereRaised flag for this file.
    bool shownWhereRaised;
};

class BrokenFileTest : public ::testing::TestWithParam<BrokenCase> {};

// Each file is read twice: in English, checking every field, and in German, checking the text
// only. fileError stays false because these files open and only their content fails.
TEST_P(BrokenFileTest, FailsWithItsMessage) {
    const BrokenCase& c = GetParam();
    const auto en = readFixture(c.file);
    EXPECT_FALSE(en.device);
    EXPECT_FALSE(en.fileError);
    EXPECT_EQ(en.failure.text, c.english);
    EXPECT_EQ(en.failure.shownWhereRaised, c.shownWhereRaised);
    eds::EdsReadOptions german;
    german.language = 0;
    EXPECT_EQ(readFixture(c.file, german).failure.text, c.german);
}

// The English "not found ." and the German "nicht gefunden  " end differently, trailing blanks
// included, so the texts must match to the byte.
INSTANTIATE_TEST_SUITE_P(
    Messages, BrokenFileTest,
    ::testing::Values(
        BrokenCase{"bad_no_device_info.eds", "FindIndex(): Text ProductName=   not found .",
                   "FindIndex(): Text ProductName=   nicht gefunden  ", false},
        BrokenCase{"bad_no_mandatory_objects.eds", "exception: SupportedObjects [MandatoryObjects]",
                   "exception: SupportedObjects [MandatoryObjects]", false},
        BrokenCase{"bad_optional_objects_without_count.eds", "exception: SupportedObjects [OptionalObjects]",
                   "exception: SupportedObjects [OptionalObjects]", false},
        BrokenCase{"bad_supported_objects_without_equals.eds", "exception: SupportedObjects= [OptionalObjects]",
                   "exception: SupportedObjects= [OptionalObjects]", false},
        BrokenCase{"bad_supported_objects_count.eds", "exception: SupportedObjects=two",
                   "exception: SupportedObjects=two", true},
        BrokenCase{"bad_object_list_index.eds", "Unable to determine mandatory object IDs. Not found : 2=0x10G8",
                   "Fehler bei der Bestimmung der mandatory Object IDs. Nicht gefunden: 2=0x10G8", true},
        BrokenCase{"bad_sub_without_data_type.eds", "CCANopenOD::GetValue():'DataType='  not found .",
                   "CCANopenOD::GetValue():'DataType='  nicht gefunden  ", true},
        BrokenCase{"bad_data_type_text.eds",
                   "Conversion error: CCANopenOD::GetValue(): DataType=UNSIGNED32 Keyword=DataType=, format=1",
                   "Fehler bei der Umwandlung: CCANopenOD::GetValue(): DataType=UNSIGNED32 Keyword=DataType=, format=1",
                   false},
        BrokenCase{
            "bad_access_type.eds",
            "Conversion error: CCANopenOD::GetValue(): AccessType=readonly Keyword=AccessType=, format=0",
            "Fehler bei der Umwandlung: CCANopenOD::GetValue(): AccessType=readonly Keyword=AccessType=, format=0",
            false},
        BrokenCase{"bad_subnumber_without_subs.eds", "FindIndex(): Text [1018sub0]   not found .",
                   "FindIndex(): Text [1018sub0]   nicht gefunden  ", false},
        // A fragment of a data sheet from the field: no device information.
        BrokenCase{"node-canopen-test_sample.eds", "FindIndex(): Text ProductName=   not found .",
                   "FindIndex(): Text ProductName=   nicht gefunden  ", false}),
    [](const auto& info) { return caseName(info.param.file); });

// The system's text follows the full path after ": ", and no device is produced.
TEST(EdsFileTest, AMissingFileIsAFileErrorWithTheSystemText) {
    const auto r = readFixture("no_such_file.eds");
    EXPECT_TRUE(r.fileError);
    EXPECT_FALSE(r.device);
    EXPECT_EQ(r.failure.text, fixture("no_such_file.eds") + ": No such file or directory");
}

// A pipe or a device chosen as the data sheet is a file error at once,
// never waited on or read for ever.
TEST(EdsFileTest, WhatIsNoRegularFileIsAFileErrorWithoutWaiting) {
    // TempDir holds the FIFO, created readable and writable by the owner only. The assertion stops
    // the test if it cannot be made.
    testenv::TempDir dir;
    const std::string pipe = dir.file("pipe.eds");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The FIFO has no writer, so opening it for reading would block. /dev/zero is a character
    // device that never reaches end of file. Both must be refused by file type before any read.
    for (const std::string& path : {pipe, std::string("/dev/zero")}) {
        const auto r = eds::ReadEdsFile(path, english());
        EXPECT_TRUE(r.fileError) << path;
        EXPECT_FALSE(r.device);
        EXPECT_EQ(r.failure.text, path + ": not a regular file");
    }
}

// ----- good files -----

TEST(EdsReaderTest, MinimalFileGivesItsObjectsInListOrder) {
    // The order is the order of the object lists, not of the indices: 0x1018 comes before 0x1008.
    const auto r = readFixture("good_minimal.eds");
    ASSERT_TRUE(r.device) << r.failure.text;
    const eds::EdsDevice& d = *r.device;
    EXPECT_EQ(d.productName, "TX-1");
    EXPECT_EQ(d.revisionNumber, 0x00010002u);
    ASSERT_EQ(d.objects.size(), 3u);
    EXPECT_EQ(d.objects[0].index, 0x1000);
    EXPECT_EQ(d.objects[1].index, 0x1018);
    EXPECT_EQ(d.objects[2].index, 0x1008);

    const eds::EdsObject& type = d.objects[0];
    EXPECT_EQ(type.name, "Device type");
    EXPECT_EQ(type.subNumber, 0);
    EXPECT_EQ(type.objectType, 7);
    EXPECT_EQ(type.dataType, 7);
    ASSERT_EQ(type.subs.size(), 1u);
    EXPECT_EQ(type.subs[0].dataType, 7);
    // Access code 0 is read-only in the reader's mapping, the same mapping EdsRulesTest checks row
    // by row.
    EXPECT_EQ(type.subs[0].accessType, 0);
    EXPECT_TRUE(type.defaultValue.numeric);
    EXPECT_EQ(type.defaultValue.value, 0x00020192u);

    const eds::EdsObject& identity = d.objects[1];
    EXPECT_EQ(identity.objectType, 9);
    EXPECT_EQ(identity.subNumber, 3);
    ASSERT_EQ(identity.subs.size(), 3u);
    EXPECT_EQ(identity.subs[1].name, "Vendor-ID");
    // Subindex 0 of the record, its entry count, has data type 5.
    EXPECT_EQ(identity.subs[0].dataType, 5);
    EXPECT_TRUE(identity.subs[2].present);

    // A VISIBLE_STRING keeps its default as text and shows as a string.
    const eds::EdsObject& name = d.objects[2];
    // Data type 9 is the VISIBLE_STRING named above. Its numeric value stays 0 and access code 3
    // marks it const.
    EXPECT_EQ(name.dataType, 9);
    EXPECT_FALSE(name.defaultValue.numeric);
    EXPECT_EQ(name.defaultValue.text, "TX-1");
    EXPECT_EQ(name.defaultValue.value, 0u);
    EXPECT_EQ(name.displayFormat, 4);
    EXPECT_EQ(name.subs[0].accessType, 3);
}

// Subindices 0, 1 and 3 are described, and 2 is skipped. The placeholder at 2 is counted in
// subNumber 4 and gets fixed fields: data type 6, object type 7, not mappable, access code 2 and
// an empty name.
TEST(EdsReaderTest, AGapInTheSubindicesBecomesANotPresentPlaceholder) {
    const auto r = readFixture("good_gap_in_subs.eds");
    ASSERT_TRUE(r.device) << r.failure.text;
    const eds::EdsObject* identity = findObject(*r.device, 0x1018);
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->subNumber, 4);
    ASSERT_EQ(identity->subs.size(), 4u);
    EXPECT_TRUE(identity->subs[1].present);
    const eds::EdsSubindex& gap = identity->subs[2];
    EXPECT_FALSE(gap.present);
    EXPECT_EQ(gap.dataType, 6);
    EXPECT_EQ(gap.objectType, 7);
    EXPECT_EQ(gap.pdoMapping, 0);
    EXPECT_EQ(gap.accessType, 2);
    EXPECT_EQ(gap.name, "");
    EXPECT_TRUE(identity->subs[3].present);
    EXPECT_EQ(identity->subs[3].name, "Revision number");
}

TEST(EdsReaderTest, SubNumberBeyondTheSubSectionsEndsAfterTheLastOne) {
    // SubNumber=9 but only subindices 0 to 2 are described: the search for
    // the missing six must end, and no placeholder trails the last one.
    const auto r = readFixture("good_subnumber_beyond_subs.eds");
    ASSERT_TRUE(r.device) << r.failure.text;
    const eds::EdsObject* identity = findObject(*r.device, 0x1018);
    ASSERT_NE(identity, nullptr);
    // subNumber is lowered to the three subindices actually found, not kept at the declared 9.
    EXPECT_EQ(identity->subNumber, 3);
    ASSERT_EQ(identity->subs.size(), 3u);
    for (const eds::EdsSubindex& s : identity->subs)
        EXPECT_TRUE(s.present);
}

// Runs the same expectations on a file and on a variant of it that starts with a UTF-8 byte order
// mark.
class FieldQuirksTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FieldQuirksTest, ReadsTheFormsOfRealFiles) {
    eds::EdsReadOptions options = english();
    options.nodeId = 5;
    const auto r = readFixture(GetParam(), options);
    ASSERT_TRUE(r.device) << r.failure.text;
    const eds::EdsDevice& d = *r.device;
    EXPECT_EQ(d.productName, "Antrieb \u00dc-5"); // trailing blanks gone, converted to UTF-8
    EXPECT_EQ(d.revisionNumber, 258u);            // decimal
    ASSERT_EQ(d.objects.size(), 5u);              // "SupportedObjects=0x2" after its entries
    EXPECT_EQ(d.objects[0].name, "Ger\u00e4tetyp");

    const eds::EdsObject* identity = findObject(d, 0x1018);
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->subNumber, 2);
    EXPECT_EQ(identity->subs[0].name, "Number of entries"); // blanks around '='
    EXPECT_EQ(identity->subs[1].objectType, 7);             // the commented-out line is no key

    const eds::EdsObject* mapping = findObject(d, 0x1A00); // "[1a00]"
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapping->subs[1].accessType, 2); // "rww"

    const eds::EdsObject* cobId = findObject(d, 0x1800);
    ASSERT_NE(cobId, nullptr);
    EXPECT_EQ(cobId->name, "TPDO1 COB-ID [node]");
    EXPECT_EQ(cobId->defaultValue.value, 0x185u); // $NODEID+0x180 for node 5
    // converted is set because the node id given in the options resolves the sum.
    EXPECT_TRUE(cobId->defaultValue.converted);

    const eds::EdsObject* position = findObject(d, 0x6064);
    ASSERT_NE(position, nullptr);
    EXPECT_EQ(position->dataType, 4); // after the twentieth key line
    // The limits come out as signed values, with the low limit negative.
    EXPECT_EQ(position->minimum, -100000);
    EXPECT_EQ(position->maximum, 0x7FFFFFFF);
    EXPECT_EQ(position->defaultValue.value, 8u); // octal "010"
    EXPECT_EQ(position->subs[0].pdoMapping, 1);
}

INSTANTIATE_TEST_SUITE_P(Encodings, FieldQuirksTest,
                         ::testing::Values("good_field_quirks.eds", "good_field_quirks_utf8_bom.eds"),
                         [](const auto& info) { return caseName(info.param); });

// ----- files from the field -----

struct FieldFileCase {
    // The expected object count is written in the rows as a sum of per-list counts.
    const char* file;
    const char* productName;
    uint32_t revision;
    size_t objects;
};

class FieldFileTest : public ::testing::TestWithParam<FieldFileCase> {};

// Node id 1 lets $NODEID defaults in these files resolve.
TEST_P(FieldFileTest, Loads) {
    const FieldFileCase& c = GetParam();
    eds::EdsReadOptions options = english();
    options.nodeId = 1;
    const auto r = readFixture(c.file, options);
    ASSERT_TRUE(r.device) << r.failure.text;
    EXPECT_EQ(r.device->productName, c.productName);
    EXPECT_EQ(r.device->revisionNumber, c.revision);
    EXPECT_EQ(r.device->objects.size(), c.objects);
    // Every object has a name and at least one subindex. When it declares subindices, their count
    // matches, and the first and last are present, so placeholders only fill gaps in between.
    for (const eds::EdsObject& o : r.device->objects) {
        EXPECT_FALSE(o.name.empty()) << std::hex << o.index;
        EXPECT_EQ(o.subs.empty(), false) << std::hex << o.index;
        if (o.subNumber > 0) {
            EXPECT_EQ(o.subs.size(), o.subNumber) << std::hex << o.index;
            EXPECT_TRUE(o.subs.front().present) << std::hex << o.index;
            EXPECT_TRUE(o.subs.back().present) << std::hex << o.index;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, FieldFileTest,
                         ::testing::Values(FieldFileCase{"canopennode-ds301_profile.eds", "New Product", 0, 3 + 30 + 0},
                                           // No ProductName nor RevisionNumber in its [DeviceInfo]: an empty name
                                           // that the identity check will question.
                                           // Its [ManufacturerObjects] counts 0 but lists 0x2000: the
                                           // entry counts; and 33 sections no list names are read too.
                                           FieldFileCase{"canopen-py-sample.eds", "", 0, 3 + 3 + 1 + 33},
                                           FieldFileCase{"node-canopen-example.eds", "", 0, 3 + 1 + 0},
                                           // No RevisionNumber: "N/A", which is 0.
                                           FieldFileCase{"ros-canopen-technosoft_ipos.eds", "iPOS", 0, 3 + 91 + 81},
                                           FieldFileCase{"ros-canopen-elmo_whistle_gold.dcf", "Gold Drive", 0x000103F6,
                                                         3 + 118 + 44}),
                         [](const auto& info) { return caseName(info.param.file); });

// Object lists and sections that disagree, as data sheets from the field
// have them: a listed object without its section is left out, a section
// listed nowhere is read as an object, each with a warning, and the sheet
// loads.
struct ListApartCase {
    // The indices expected to be missing from the result and those expected to appear without
    // being listed.
    const char* file;
    std::vector<uint16_t> absent;   // listed, no section
    std::vector<uint16_t> unlisted; // a section, listed nowhere
};

class ListsApartTest : public ::testing::TestWithParam<ListApartCase> {};

// The warnings are expected in German even though english() is passed, so the read language does
// not reach them. "%04x" prints the listed index in lower case and "%X" the section name in upper
// case: 0x200A gives "0x200a" in a list warning and "[200A]" in a section warning.
TEST_P(ListsApartTest, TakeTheSectionsThatAreThere) {
    const ListApartCase& c = GetParam();
    const auto r = readFixture(c.file, english());
    ASSERT_TRUE(r.device) << r.failure.text;
    std::vector<std::string> expected;
    for (uint16_t index : c.absent) {
        EXPECT_EQ(findObject(*r.device, index), nullptr) << std::hex << index;
        expected.push_back(plat::format("0x%04x aufgeführt, aber ohne Abschnitt [%X]; übergangen", index, index));
    }
    for (uint16_t index : c.unlisted) {
        const eds::EdsObject* o = findObject(*r.device, index);
        ASSERT_NE(o, nullptr) << std::hex << index;
        EXPECT_FALSE(o->name.empty());
        expected.push_back(plat::format("Abschnitt [%X] in keiner Objektliste aufgeführt; als Objekt gelesen", index));
    }
    // The comparison is exact and ordered. Every absent-object warning comes before every
    // unlisted-section warning, each group in the row's order, and no other warning may appear.
    EXPECT_EQ(r.device->warnings, expected);
    // Every object section of the file is read, once.
    std::ifstream lines(fixture(c.file));
    size_t sections = 0;
    for (std::string line; std::getline(lines, line);)
        sections += std::regex_match(line, std::regex(R"(\[[0-9A-Fa-f]{4}\]\r?)"));
    EXPECT_EQ(r.device->objects.size(), sections);
}

INSTANTIATE_TEST_SUITE_P(Files, ListsApartTest,
                         ::testing::Values(ListApartCase{"field_listed_without_section.eds", {0x6505}, {}},
                                           ListApartCase{"field_sections_listed_nowhere.eds",
                                                         {0x2000},
                                                         {0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                                                          0x2008, 0x2009, 0x200A, 0x200B, 0x200C, 0x200D, 0x200E,
                                                          0x200F, 0x2E02, 0x2F50}},
                                           // Subindex sections of 0x1018 but no [1018].
                                           ListApartCase{"listed_object_without_section.eds", {0x1018}, {}}),
                         [](const auto& info) { return caseName(info.param.file); });

// SIM_EDS_FILE is the sheet the simulated drive is built from, so the tool's reader must accept it
// too.
TEST(EdsReaderTest, TheSimulatedDrivesDataSheetLoads) {
    const auto r = eds::ReadEdsFile(SIM_EDS_FILE, english());
    ASSERT_TRUE(r.device) << r.failure.text;
    EXPECT_EQ(r.device->productName, "VPD-480");
    EXPECT_EQ(r.device->revisionNumber, 0x00020007u);
    // Every object section of the sheet is listed, so every one is read.
    std::ifstream file(SIM_EDS_FILE);
    size_t sections = 0;
    for (std::string line; std::getline(file, line);)
        sections += std::regex_match(line, std::regex(R"(\[[0-9A-Fa-f]{4}\]\r?)"));
    // Checks that the regex actually found sections, so a count of zero on both sides cannot pass.
    EXPECT_GT(sections, 40u);
    EXPECT_EQ(r.device->objects.size(), sections);
    EXPECT_NE(findObject(*r.device, 0x6040), nullptr);
    EXPECT_NE(findObject(*r.device, 0x1018), nullptr);
}

// ----- rules, on small texts -----

// A data sheet around one optional object written by the test.
std::string sheetWith(const std::string& objectSections, const std::string& index = "0x2000") {
    // The mandatory list is empty and the optional list names only the given index. So the object
    // sections passed in decide alone whether that one object loads.
    return "[DeviceInfo]\nProductName=T\nRevisionNumber=1\n"
           "[MandatoryObjects]\nSupportedObjects=0\n"
           "[OptionalObjects]\nSupportedObjects=1\n1=" +
           index + "\n" + objectSections;
}

TEST(EdsRulesTest, DefaultValuesOfSimpleVariables) {
    const std::string var = "[2000]\nParameterName=V\nObjectType=7\nDataType=5\nAccessType=rw\nDefaultValue=";
    // Hexadecimal default of an UNSIGNED8.
    auto r = eds::ReadEds(sheetWith(var + "0x10\n"), {});
    ASSERT_TRUE(r.device) << r.failure.text;
    EXPECT_EQ(r.device->objects[0].defaultValue.value, 16u);
    // Without a node id "$NODEID+0x180" is not convertible: 0, and loading goes on.
    r = eds::ReadEds(sheetWith(var + "$NODEID+0x180\n"), {});
    ASSERT_TRUE(r.device) << r.failure.text;
    EXPECT_FALSE(r.device->objects[0].defaultValue.converted);
    EXPECT_EQ(r.device->objects[0].defaultValue.value, 0u);
    EXPECT_EQ(r.device->objects[0].defaultValue.text, "$NODEID+0x180");
    // A REAL32 default keeps its value as a float, not its integer part.
    r = eds::ReadEds(sheetWith("[2000]\nParameterName=V\nObjectType=7\nDataType=8\nAccessType=rw\n"
                               "DefaultValue=5.2\n"),
                     {});
    ASSERT_TRUE(r.device) << r.failure.text;
    // The expected value is the single-precision bit pattern of 5.2, not 5.
    EXPECT_EQ(r.device->objects[0].defaultValue.value, *eds::parseReal32Bits("5.2"));
    // Signed limits written as 64-bit two's complement keep their low 32 bits.
    r = eds::ReadEds(sheetWith("[2000]\nParameterName=V\nObjectType=7\nDataType=0x15\nAccessType=rw\n"
                               "LowLimit=0xFFFFFFFFFFFFFFF6\nHighLimit=10\n"),
                     {});
    ASSERT_TRUE(r.device) << r.failure.text;
    EXPECT_EQ(r.device->objects[0].minimum, -10);
    EXPECT_EQ(r.device->objects[0].maximum, 10);
}

// Each access text loads in its own sheet. Case does not matter, and rww and rwr both read as
// read-write, code 2.
TEST(EdsRulesTest, AccessTypesLastMatchWins) {
    struct Row {
        const char* text;
        uint8_t access;
    };
    for (const Row& row : {Row{"ro", 0}, Row{"RO", 0}, Row{"wo", 1}, Row{"rw", 2}, Row{"rww", 2}, Row{"rwr", 2},
                           Row{"const", 3}, Row{"CONST", 3}}) {
        const auto r = eds::ReadEds(sheetWith(std::string("[2000]\nParameterName=V\nObjectType=7\nDataType=7\n"
                                                          "AccessType=") +
                                              row.text + "\n"),
                                    {});
        ASSERT_TRUE(r.device) << row.text << ": " << r.failure.text;
        EXPECT_EQ(r.device->objects[0].subs[0].accessType, row.access) << row.text;
    }
}

// [2000] has no DataType. The one in [2001] must not be taken for it, so the read fails with the
// missing-key message.
TEST(EdsRulesTest, AKeyOfTheNextSectionIsNotTaken) {
    const auto r = eds::ReadEds(sheetWith("[2000]\nParameterName=V\nObjectType=7\nAccessType=rw\n"
                                          "[2001]\nDataType=7\n"),
                                eds::EdsReadOptions{});
    EXPECT_FALSE(r.device);
    EXPECT_EQ(r.failure.text, "CCANopenOD::GetValue():'DataType='  not found .");
}

// No RevisionNumber and no optional list: the minimum a sheet needs beyond the two duplicate
// entries.
TEST(EdsRulesTest, AnObjectListedTwiceGivesOneObject) {
    const std::string text = "[DeviceInfo]\nProductName=T\n[MandatoryObjects]\nSupportedObjects=2\n1=0x2000\n2=0x2000\n"
                             "[2000]\nParameterName=V\nObjectType=7\nDataType=7\nAccessType=rw\n";
    const auto r = eds::ReadEds(text, {});
    ASSERT_TRUE(r.device) << r.failure.text;
    EXPECT_EQ(r.device->objects.size(), 1u);
}

// CompactSubObj=3 unfolds into subindex 0, holding the count, and elements 1 to 3, so subNumber is
// 4. [2000Name] names 1 and 3. Element 2 falls back to ParameterName followed by its number.
TEST(EdsRulesTest, ACompactArrayUnfoldsIntoItsSubindices) {
    const std::string object = "[2000]\nParameterName=Sensor\nObjectType=8\nCompactSubObj=3\nDataType=6\n"
                               "AccessType=ro\nPDOMapping=1\n";
    auto r = eds::ReadEds(sheetWith(object + "[2000Name]\nNrOfEntries=2\n1=Left\n3=Right\n"), {});
    ASSERT_TRUE(r.device) << r.failure.text;
    const eds::EdsObject& o = r.device->objects[0];
    EXPECT_EQ(o.subNumber, 4);
    ASSERT_EQ(o.subs.size(), 4u);
    EXPECT_EQ(o.subs[0].dataType, 5); // the count: UNSIGNED8, read-only
    EXPECT_EQ(o.subs[0].accessType, 0);
    // The count keeps its default as the text "3", the CompactSubObj value.
    EXPECT_EQ(o.subs[0].defaultText, "3");
    EXPECT_EQ(o.subs[1].name, "Left");
    EXPECT_EQ(o.subs[2].name, "Sensor2"); // no name given
    EXPECT_EQ(o.subs[3].name, "Right");
    for (size_t s = 1; s < 4; ++s) {
        EXPECT_EQ(o.subs[s].dataType, 6);
        EXPECT_EQ(o.subs[s].accessType, 0);
        EXPECT_EQ(o.subs[s].pdoMapping, 1);
        EXPECT_TRUE(o.subs[s].present);
    }
}

// The limit counts characters, not bytes. The two-byte Ä plus 39 'x' makes 40 characters, 41
// bytes, and no character is split.
TEST(EdsRulesTest, NamesKeepTheirFirstFortyCharacters) {
    const std::string longName = "\u00c4" + std::string(45, 'x'); // a two-byte character first
    const auto r = eds::ReadEds(
        sheetWith("[2000]\nParameterName=" + longName + "\nObjectType=7\nDataType=7\nAccessType=rw\n"), {});
    ASSERT_TRUE(r.device) << r.failure.text;
    EXPECT_EQ(r.device->objects[0].name, "\u00c4" + std::string(39, 'x'));
}

// Neither [OptionalObjects] nor [ManufacturerObjects] is present. This is not an error: the sheet
// loads with only the mandatory object.
TEST(EdsRulesTest, MissingOptionalAndManufacturerListsAreEmpty) {
    const auto r = eds::ReadEds("[DeviceInfo]\nProductName=T\n[MandatoryObjects]\nSupportedObjects=1\n1=0x1000\n"
                                "[1000]\nParameterName=V\nObjectType=7\nDataType=7\nAccessType=ro\n",
                                {});
    ASSERT_TRUE(r.device) << r.failure.text;
    EXPECT_EQ(r.device->objects.size(), 1u);
}

} // namespace
