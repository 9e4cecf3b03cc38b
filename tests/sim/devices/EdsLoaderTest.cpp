// The simulator's data sheet reader: numbers as CiA 306 writes them, the
// identity the device reports, and tolerance of sloppy files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <sstream>

#include "sim/model/EdsLoader.h"
#include "support/TestEnv.h"
#include "support/CaseName.h"

using namespace simdev;

namespace {

// node is substituted for $NODEID; expected is nullopt where the text must be refused.
struct NumberCase {
    const char* text;
    uint8_t node;
    std::optional<int64_t> expected;
};

class EdsNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(EdsNumber, ParsesLikeCia306) {
    const NumberCase& c = GetParam();
    EXPECT_EQ(parseEdsNumber(c.text, c.node), c.expected) << c.text;
}

// The table shows these rules. A leading 0 means octal, so "010" is 8. $NODEID matches in any
// letter case on either side of '+', so "0x180 + $NodeId" at node 5 is 0x185. A 64-bit hex pattern
// is taken as signed, so 0xFFFFFFFFFFFFFFFF is -1 and 0x7FFFFFFFFFFFFFFF+1 is INT64_MIN. Trailing
// text, a bare "0x", a sign after "0x", a leading '+' and the empty string are all refused. The
// last lambda builds each case's test name from its text.
INSTANTIATE_TEST_SUITE_P(
    Table, EdsNumber,
    ::testing::Values(
        NumberCase{"0x10", 1, 16}, NumberCase{"16", 1, 16}, NumberCase{"010", 1, 8}, NumberCase{"0", 1, 0},
        NumberCase{"-5", 1, -5}, NumberCase{"$NODEID+0x180", 5, 0x185}, NumberCase{"0x180 + $NodeId", 5, 0x185},
        NumberCase{"$NODEID", 127, 127}, NumberCase{"0xFFFFFFFF", 1, 0xFFFFFFFFll}, NumberCase{"", 1, std::nullopt},
        NumberCase{"abc", 1, std::nullopt}, NumberCase{"0x", 1, std::nullopt}, NumberCase{"12abc", 1, std::nullopt},
        // Sums that leave the 64-bit numbers are refused, not wrapped.
        NumberCase{"0x7FFFFFFFFFFFFFFF+1", 1, INT64_MIN}, NumberCase{"-9223372036854775808+-1", 1, std::nullopt},
        NumberCase{"0xFFFFFFFFFFFFFFFF", 1, -1}, NumberCase{"0xFFFFFFFFFFFFFFFF+1", 1, std::nullopt},
        NumberCase{"0xFFFFFFFFFFFFFFFF+$NODEID", 1, std::nullopt}, NumberCase{"18446744073709551616", 1, std::nullopt},
        NumberCase{"0x-1", 1, std::nullopt}, NumberCase{"+1", 1, std::nullopt}),
    [](const auto& info) { return testenv::caseName(info.index, info.param.text); });

// This is the data sheet shipped with the simulator, located from the source tree rather than the
// build tree.
std::string defaultEds() { return testenv::sourceDir() + "/sim/devices/eds/VPD-480.eds"; }

// The 0x1008 name string and 0x1018 subindices 1 to 3 must equal the vendor, product and revision
// in the loaded identity. The shipped file must load without a single warning.
TEST(EdsLoader, DefaultDriveReportsTheIdentityItsDataSheetNames) {
    std::string error;
    auto eds = loadEdsFile(defaultEds(), 5, error);
    ASSERT_TRUE(eds) << error;
    EXPECT_EQ(eds->identity.productName, "VPD-480");
    ASSERT_TRUE(eds->identity.revisionNumber);
    const SubObject* name = eds->od.find(0x1008, 0);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name->value.begin(), name->value.end()), eds->identity.productName);
    EXPECT_EQ(eds->od.unsignedValue(0x1018, 3), *eds->identity.revisionNumber);
    EXPECT_EQ(eds->od.unsignedValue(0x1018, 1), eds->identity.vendorNumber);
    EXPECT_EQ(eds->od.unsignedValue(0x1018, 2), eds->identity.productNumber);
    EXPECT_TRUE(eds->warnings.empty()) << eds->warnings.front();
}

TEST(EdsLoader, DefaultDriveHasTheDriveProfileObjects) {
    std::string error;
    auto eds = loadEdsFile(defaultEds(), 5, error);
    ASSERT_TRUE(eds) << error;
    // These indices cover the drive profile's control, status, mode, position, velocity and homing
    // objects, plus one manufacturer object, 0x2E02.
    for (uint16_t index : {0x6040, 0x6041, 0x6060, 0x6061, 0x6064, 0x607A, 0x607F, 0x6081, 0x6083, 0x6084,
                           0x6093, 0x6094, 0x6095, 0x6096, 0x6097, 0x607D, 0x60C5, 0x60C6, 0x60FF, 0x2E02})
        EXPECT_NE(eds->od.object(index), nullptr) << std::hex << index;
    // Referencing writes the actual position.
    EXPECT_TRUE(canWrite(eds->od.find(0x6064, 0)->access));
    // The statusword 0x6041 is read-only.
    EXPECT_FALSE(canWrite(eds->od.find(0x6041, 0)->access));
    // $NODEID resolved for the node the device runs as.
    EXPECT_EQ(eds->od.unsignedValue(0x1800, 1), 0x185u);
    EXPECT_EQ(eds->od.unsignedValue(0x1200, 1), 0x605u);
    EXPECT_EQ(eds->od.unsignedValue(0x1014, 0), 0x85u);
}

// Each default is stored at the size of its data type. -2 as a 16-bit value becomes FE FF, and
// 0x01020304 as 32-bit becomes 04 03 02 01. A visible string is kept as its characters. An octet
// string is read as hex pairs in either letter case with spaces skipped, so "0A0b FF" becomes 0A
// 0B FF. "RO" shows that access words are read regardless of case.
TEST(EdsLoader, ValuesAreEncodedLittleEndianAtTheirTypeSize) {
    std::string error;
    auto eds = parseEds("[DeviceInfo]\nProductName=X\n"
                        "[2000]\nParameterName=a\nObjectType=7\nDataType=0x0003\nAccessType=rw\nDefaultValue=-2\n"
                        "[2001]\nParameterName=b\nDataType=0x0007\nAccessType=RO\nDefaultValue=0x01020304\n"
                        "[2002]\nParameterName=c\nDataType=0x0009\nAccessType=const\nDefaultValue=Hello world\n"
                        "[2003]\nParameterName=d\nDataType=0x000A\nAccessType=rw\nDefaultValue=0A0b FF\n",
                        1, error);
    ASSERT_TRUE(eds) << error;
    EXPECT_EQ(eds->od.find(0x2000, 0)->value, (Bytes{0xFE, 0xFF}));
    EXPECT_EQ(eds->od.find(0x2001, 0)->value, (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(eds->od.find(0x2001, 0)->access, Access::ReadOnly);
    EXPECT_EQ(std::string(eds->od.find(0x2002, 0)->value.begin(), eds->od.find(0x2002, 0)->value.end()), "Hello world");
    EXPECT_EQ(eds->od.find(0x2003, 0)->value, (Bytes{0x0A, 0x0B, 0xFF}));
}

// A number outside its type's range is refused wherever it stands: the
// default falls back to 0 with a warning, the limit is left out, an
// object's subentry count is not taken. A signed type also takes its hex
// bit pattern.
TEST(EdsLoader, NumbersOutsideTheirTypesRangeAreRefused) {
    std::string error;
    auto eds = parseEds("[DeviceInfo]\nProductName=X\n"
                        "[2000]\nParameterName=a\nDataType=0x0005\nAccessType=rw\nDefaultValue=0x100\n"
                        "[2001]\nParameterName=b\nDataType=0x0006\nAccessType=rw\nDefaultValue=-1\n"
                        "[2002]\nParameterName=c\nDataType=0x0015\nAccessType=rw\n"
                        "DefaultValue=-9223372036854775808+-1\nLowLimit=0xFFFFFFFFFFFFFFFF+1\n"
                        "HighLimit=-9223372036854775808+-1\n"
                        "[2003]\nParameterName=d\nDataType=0x0003\nAccessType=rw\nDefaultValue=0xFFFF\n"
                        "LowLimit=0x8000\nHighLimit=0x10000\n"
                        "[2004]\nParameterName=e\nDataType=0x001B\nAccessType=rw\nDefaultValue=0xFFFFFFFFFFFFFFFF\n"
                        "HighLimit=0xFFFFFFFFFFFFFFFF+1\n"
                        "[2005]\nParameterName=f\nObjectType=9\nSubNumber=0x7FFFFFFFFFFFFFFF+1\n",
                        1, error);
    ASSERT_TRUE(eds) << error;
    // 0x100 does not fit UNSIGNED8, so the default falls back to a single zero byte.
    EXPECT_EQ(eds->od.find(0x2000, 0)->value, Bytes{0});
    EXPECT_EQ(eds->od.find(0x2001, 0)->value, (Bytes{0, 0}));
    const SubObject* c = eds->od.find(0x2002, 0);
    // Every number given for this INTEGER64 lies below or above 64 bits, so the value becomes 8
    // zero bytes and neither limit is kept.
    EXPECT_EQ(c->value, Bytes(8, 0));
    EXPECT_EQ(c->lowLimit, std::nullopt);
    EXPECT_EQ(c->highLimit, std::nullopt);
    const SubObject* d = eds->od.find(0x2003, 0);
    // 0xFFFF is taken as the 16-bit pattern of -1; 0x8000 likewise becomes -0x8000, while 0x10000
    // has no 16-bit pattern and is refused.
    EXPECT_EQ(d->value, (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(d->lowLimit, -0x8000);
    EXPECT_EQ(d->highLimit, std::nullopt);
    EXPECT_EQ(eds->od.find(0x2004, 0)->value, Bytes(8, 0xFF));
    EXPECT_EQ(eds->od.find(0x2004, 0)->highLimit, std::nullopt);
    // A refused SubNumber still leaves the object in the dictionary.
    ASSERT_NE(eds->od.object(0x2005), nullptr);
    EXPECT_EQ(eds->warnings.size(), 8u) << ::testing::PrintToString(eds->warnings);
}

// A device configuration file: the commissioned ParameterValue is what the
// device starts with (and comes back to), an unreadable one leaves the default.
TEST(EdsLoader, ConfigurationFileValuesTakeThePlaceOfTheDefaults) {
    std::string error;
    auto eds = parseEds("[DeviceInfo]\nProductName=X\n"
                        "[2000]\nParameterName=a\nDataType=0x0007\nAccessType=rw\nDefaultValue=1\n"
                        "ParameterValue=0x1234\n"
                        "[2001]\nParameterName=b\nObjectType=9\nSubNumber=2\n"
                        "[2001sub0]\nDataType=0x0005\nAccessType=ro\nParameterValue=1\n"
                        "[2001sub1]\nDataType=0x0003\nAccessType=rw\nDefaultValue=5\nParameterValue=-3\n"
                        "[2002]\nParameterName=c\nDataType=0x0006\nAccessType=rw\nDefaultValue=7\n"
                        "ParameterValue=many\n",
                        1, error);
    ASSERT_TRUE(eds) << error;
    EXPECT_EQ(eds->od.find(0x2000, 0)->value, (Bytes{0x34, 0x12, 0, 0}));
    EXPECT_EQ(eds->od.find(0x2000, 0)->defaultValue, (Bytes{0x34, 0x12, 0, 0}));
    EXPECT_EQ(eds->od.find(0x2001, 0)->value, (Bytes{1}));
    EXPECT_EQ(eds->od.find(0x2001, 1)->value, (Bytes{0xFD, 0xFF}));
    EXPECT_EQ(eds->od.find(0x2002, 0)->value, (Bytes{7, 0}));
    EXPECT_EQ(eds->warnings.size(), 1u);
}

// The checks follow from the sections above. SubNumber=3 is given with only sub0 and sub3 present,
// so sub2 stays absent rather than being invented. The orphan subindex of 0x2100 is still created.
// The untyped 0x2200 is dropped, and the unreadable default of 0x2300 becomes 0. Exactly three
// warnings result.
TEST(EdsLoader, ToleratesGapsMissingListsAndBadEntries) {
    std::string error;
    // No object lists, a record with a gap in its subindices, a subindex
    // without its object section, lower-case keys and CRLF lines, one entry
    // without a data type and one unreadable default.
    auto eds = parseEds("[DeviceInfo]\r\nproductname=Box\r\n"
                        "[1018]\r\nParameterName=Identity\r\nObjectType=0x9\r\nSubNumber=3\r\n"
                        "[1018sub0]\r\nParameterName=n\r\nDataType=0x0005\r\nAccessType=ro\r\nDefaultValue=3\r\n"
                        "[1018sub3]\r\nParameterName=rev\r\nDataType=0x0007\r\nAccessType=ro\r\nDefaultValue=7\r\n"
                        "[2100sub1]\r\nparametername=orphan\r\ndatatype=0x0005\r\naccesstype=rw\r\n"
                        "[2200]\r\nParameterName=untyped\r\nAccessType=rw\r\n"
                        "[2300]\r\nParameterName=odd\r\nDataType=0x0005\r\nAccessType=rw\r\nDefaultValue=zz\r\n",
                        1, error);
    ASSERT_TRUE(eds) << error;
    EXPECT_EQ(eds->identity.productName, "Box");
    EXPECT_NE(eds->od.find(0x1018, 3), nullptr);
    EXPECT_EQ(eds->od.find(0x1018, 2), nullptr);
    EXPECT_NE(eds->od.find(0x2100, 1), nullptr);
    EXPECT_EQ(eds->od.object(0x2200), nullptr);
    ASSERT_NE(eds->od.find(0x2300, 0), nullptr);
    EXPECT_EQ(eds->od.find(0x2300, 0)->value, Bytes{0});
    EXPECT_EQ(eds->warnings.size(), 3u);
}

// ProductName keeps its two trailing spaces and replaces the "x" default of 0x1008. The DeviceInfo
// RevisionNumber, read as decimal 12, replaces the 0x99 given in 0x1018sub3.
TEST(EdsLoader, ProductNameIsTakenUnchangedAsTheMastersReaderTakesIt) {
    std::string error;
    auto eds = parseEds("[DeviceInfo]\r\nProductName=Drive 7  \r\nRevisionNumber=12\r\n"
                        "[1008]\r\nParameterName=Name\r\nDataType=0x0009\r\nAccessType=const\r\nDefaultValue=x\r\n"
                        "[1018]\r\nParameterName=Identity\r\nObjectType=0x9\r\nSubNumber=4\r\n"
                        "[1018sub3]\r\nParameterName=rev\r\nDataType=0x0007\r\nAccessType=ro\r\nDefaultValue=0x99\r\n",
                        1, error);
    ASSERT_TRUE(eds) << error;
    const Bytes& name = eds->od.find(0x1008, 0)->value;
    EXPECT_EQ(std::string(name.begin(), name.end()), "Drive 7  ");
    // "RevisionNumber=12" is decimal to the master's reader.
    EXPECT_EQ(eds->od.unsignedValue(0x1018, 3), 12u);
}

// Both a file with no objects and a missing path are refused. The second error must name the path.
TEST(EdsLoader, RefusesFilesWithoutObjects) {
    std::string error;
    EXPECT_FALSE(parseEds("[DeviceInfo]\nProductName=X\n", 1, error));
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_FALSE(loadEdsFile("/nonexistent/folder/none.eds", 1, error));
    EXPECT_NE(error.find("/nonexistent/folder/none.eds"), std::string::npos);
}

// A pipe, a device or a file larger than any data sheet named as the data
// sheet is refused at once, never waited on or read for ever.
TEST(EdsLoader, RefusesWhatIsNoDataSheetFileWithoutWaiting) {
    testenv::TempDir dir;
    const std::string pipe = dir.file("pipe.eds"), big = dir.file("big.eds");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_TRUE(testenv::writeFile(big, "[DeviceInfo]\n" + std::string(kMaxEdsFileBytes, ';')));
    for (const auto& [path, why] : {std::pair<std::string, std::string>{pipe, "not a regular file"},
                                    {"/dev/zero", "not a regular file"},
                                    {big, "larger than 16 MiB"}}) {
        std::string error;
        EXPECT_FALSE(loadEdsFile(path, 1, error)) << path;
        EXPECT_EQ(error, path + ": " + why);
    }
}

} // namespace

namespace {

// The master's data sheet reader is strict where this one is tolerant: it
// takes the object lists line by line right after their SupportedObjects
// line, finds sections "[%X]" and "[%Xsub%X]" by text, and looks for each
// key within 19 lines of the section header and before the next "[". The
// drive that ships must pass it.
std::vector<std::string> readerLines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(testenv::readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == ';')
            continue;
        out.push_back(line);
    }
    return out;
}

// The cast to unsigned char keeps toupper defined for bytes above 0x7F.
std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// This returns the first line that contains the text anywhere, in any letter case, or -1. Its
// closing bracket keeps "[1018]" from matching "[1018sub0]".
int findLine(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (upper(lines[i]).find(upper(text)) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

bool keyNear(const std::vector<std::string>& lines, int start, const std::string& key) {
    for (int i = start; i < start + 20 && i < static_cast<int>(lines.size()); ++i) {
        if (i > start && lines[static_cast<size_t>(i)].find('[') != std::string::npos)
            return false;
        if (upper(lines[static_cast<size_t>(i)]).find(upper(key)) != std::string::npos)
            return true;
    }
    return false;
}

TEST(EdsLoader, DefaultDataSheetFollowsTheMastersLineConventions) {
    const auto lines = readerLines(testenv::sourceDir() + "/sim/devices/eds/VPD-480.eds");
    // Both identity keys must appear somewhere in the file.
    ASSERT_GE(findLine(lines, "ProductName="), 0);
    ASSERT_GE(findLine(lines, "RevisionNumber="), 0);
    std::vector<unsigned> objects;
    for (const char* section : {"[MandatoryObjects]", "[OptionalObjects]", "[ManufacturerObjects]"}) {
        int at = findLine(lines, section);
        ASSERT_GE(at, 0) << section;
        // The line right after each object list header must be its SupportedObjects count.
        const std::string& count = lines[static_cast<size_t>(at + 1)];
        ASSERT_NE(upper(count).find("SUPPORTEDOBJECTS="), std::string::npos) << section;
        // The count is read as decimal.
        const int n = std::stoi(count.substr(count.find('=') + 1));
        for (int k = 1; k <= n; ++k) {
            const std::string& entry = lines[static_cast<size_t>(at + 1 + k)];
            const std::string prefix = std::to_string(k) + "=";
            // Entries must follow as "1=", "2=" and so on up to n, in order and with no gap.
            ASSERT_EQ(entry.rfind(prefix, 0), 0u) << section << " entry " << k << ": " << entry;
            // stoul in base 16 reads "0x1000" and "1000" alike as 0x1000.
            objects.push_back(static_cast<unsigned>(std::stoul(entry.substr(prefix.size()), nullptr, 16)));
        }
    }
    std::string error;
    auto eds = loadEdsFile(testenv::sourceDir() + "/sim/devices/eds/VPD-480.eds", 1, error);
    ASSERT_TRUE(eds) << error;
    // The count of listed entries must equal the number of objects the tolerant loader builds from
    // the same file.
    EXPECT_EQ(objects.size(), eds->od.objects().size()) << "every object listed once";
    for (unsigned index : objects) {
        char name[32];
        // %X prints uppercase hex without leading zeros, for example "[6040]". findLine ignores
        // letter case anyway.
        std::snprintf(name, sizeof name, "[%X]", index);
        const int at = findLine(lines, name);
        ASSERT_GE(at, 0) << name;
        EXPECT_TRUE(keyNear(lines, at, "ParameterName=")) << name;
        EXPECT_TRUE(keyNear(lines, at, "ObjectType=")) << name;
        int subNumber = 0;
        // SubNumber is searched only within the same 20-line window that keyNear uses, and stops
        // at the next section. substr(10) skips "SUBNUMBER=", and stoi reads the rest as decimal.
        for (int i = at + 1; i < at + 20 && i < static_cast<int>(lines.size()) &&
                             lines[static_cast<size_t>(i)].find('[') == std::string::npos;
             ++i)
            if (upper(lines[static_cast<size_t>(i)]).rfind("SUBNUMBER=", 0) == 0)
                subNumber = std::stoi(lines[static_cast<size_t>(i)].substr(10));
        // An object without a SubNumber is a plain variable and must carry its own type, access
        // and default.
        if (subNumber == 0) {
            for (const char* key : {"DataType=", "AccessType=", "DefaultValue="})
                EXPECT_TRUE(keyNear(lines, at, key)) << name << " " << key;
            continue;
        }
        for (int s = 0; s < subNumber; ++s) {
            // The subindex is printed in hex as well, so sub 10 of 0x1018 is "[1018subA]".
            std::snprintf(name, sizeof name, "[%Xsub%X]", index, s);
            const int sat = findLine(lines, name);
            ASSERT_GE(sat, 0) << name;
            for (const char* key : {"ParameterName=", "DataType=", "ObjectType=", "PDOMapping=", "AccessType="})
                EXPECT_TRUE(keyNear(lines, sat, key)) << name << " " << key;
        }
    }
}

} // namespace
