// Object directory files of CANopen directories, in process: the document
// the writer produces, round trips offline, online comparison with a
// directory, broken files, and the faults the files must not bring in.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "canopen/od/CANopenEntry.h"
#include "canopen/od/CANopenOD.h"
#include "canopen/od/CANopenXml.h"
#include "settings/Language.h"
#include "xml/XMLProcessor.h"
#include "XmlTestSupport.h"

namespace {

using xmltest::XmlFixture;

// Same as in the PROFIdrive tests: n bytes, lowest first, so le(0xBEEF, 2) gives {0xEF, 0xBE}.
std::vector<uint8_t> le(uint32_t v, size_t n) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// memcpy copies the float's bit pattern, so floats round trip bit for bit rather than by value.
std::vector<uint8_t> floatBytes(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return le(u, 4);
}

// The string's bytes as they are, with no terminating zero. The literals here are UTF-8, so "ä"
// gives two bytes.
std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Access defaults to rw and the name to empty, so {type, bytes} is enough for a variable's only
// sub.
struct Sub {
    Sub(uint8_t t, std::vector<uint8_t> v, uint8_t a = CO_ACCESS_RW, std::string n = {})
        : type(t), value(std::move(v)), access(a), name(std::move(n)) {}
    uint8_t type;
    std::vector<uint8_t> value;
    uint8_t access;
    std::string name;
};

// Builds an answer for the prompt queue; path is used only with the File kind, as in the failed
// save-as.
plat::HeadlessPrompts::Answer answer(plat::HeadlessPrompts::Answer::Kind kind, const std::string& path = {}) {
    plat::HeadlessPrompts::Answer a;
    a.kind = kind;
    a.path = path;
    return a;
}

// An object as the data sheet reader builds it, with its values.
CCANopenEntry* addObject(CObjectDirectory& od, uint16_t index, const std::string& name, uint8_t objectType,
                         const std::vector<Sub>& subs) {
    // The order is number, name, object type, subindex infos and then values, so that the entry's
    // sizes are known when the values are cut to them.
    auto entry = std::make_unique<CCANopenEntry>();
    entry->SetNumber(index);
    entry->SetName(name);
    entry->SetObjectType(objectType);
    // A variable has no subentries, so it gets 0. A record or array counts every sub given, sub 0
    // included: 0x2000 with five subs gets 5.
    entry->SetNumberOfElements(objectType == CO_OBJECT_VAR ? 0 : static_cast<uint16_t>(subs.size()));
    // The object's data type is that of its first sub, which for records and arrays is the U8 sub
    // 0.
    entry->SetDataType(subs[0].type);
    std::vector<CANopenSubindex> infos;
    for (const Sub& s : subs) {
        CANopenSubindex info;
        info.dataType = s.type;
        info.accessType = s.access;
        info.name = s.name;
        // An octet string is as long as its value.
        if (s.type == CO_DT_OCTET_STRING)
            info.room = static_cast<uint32_t>(s.value.size());
        infos.push_back(info);
    }
    entry->SetSubindexInfos(infos);
    std::vector<uint8_t> bytes;
    // Each value is padded or cut to the size the entry reports for its subindex, then appended,
    // so values lie one subindex after another. In 0x2008, sub 0's byte comes first, then the
    // label's bytes, and the U32 starts right after the label's size.
    for (size_t i = 0; i < subs.size(); ++i) {
        std::vector<uint8_t> v = subs[i].value;
        // Asked after SetSubindexInfos, so an octet string's room set above decides its size.
        v.resize(entry->GetSize(static_cast<uint8_t>(i)), 0);
        bytes.insert(bytes.end(), v.begin(), v.end());
    }
    entry->SetValueBytes(bytes);
    // The pointer is kept before release, which hands the bare entry to AddEntry.
    CCANopenEntry* raw = entry.get();
    od.AddEntry(entry.release());
    return raw;
}

// One object of every data type the files carry, at their limits.
void fillEveryType(CObjectDirectory& od) {
    // A constant device name whose UTF-8 text holds characters of two and of three bytes.
    addObject(od, 0x1008, "Manufacturer device name", CO_OBJECT_VAR,
              {{CO_DT_VISIBLE_STRING, text("Gerät Nr. 7 – Größe ✓"), CO_ACCESS_CONST}});
    // Sub 0 holds the highest subindex, 4 here, and is read-only. The other subs sit at the limits
    // of their types, one of them write-only.
    addObject(od, 0x2000, "Booleans and bytes", CO_OBJECT_RECORD,
              {{CO_DT_UNSIGNED8, {4}, CO_ACCESS_RO, "Highest sub-index supported"},
               {CO_DT_BOOLEAN, {1}, CO_ACCESS_RW, "Flag"},
               {CO_DT_INTEGER8, {0x80}, CO_ACCESS_RW, "I8 min"},
               {CO_DT_UNSIGNED8, {0xFF}, CO_ACCESS_WO, "U8 max"},
               {CO_DT_INTEGER8, {0x7F}, CO_ACCESS_RW, "I8 max"}});
    addObject(od, 0x2001, "Words", CO_OBJECT_ARRAY,
              {{CO_DT_UNSIGNED8, {3}, CO_ACCESS_RO, "Number of entries"},
               {CO_DT_INTEGER16, le(0x8000, 2), CO_ACCESS_RW, "I16 min"},
               {CO_DT_INTEGER16, le(0x7FFF, 2), CO_ACCESS_RW, "I16 max"},
               {CO_DT_UNSIGNED16, le(0xFFFF, 2), CO_ACCESS_RW, "U16 max"}});
    addObject(od, 0x2002, "I32 min", CO_OBJECT_VAR, {{CO_DT_INTEGER32, le(0x80000000u, 4)}});
    addObject(od, 0x2003, "I32 max", CO_OBJECT_VAR, {{CO_DT_INTEGER32, le(0x7FFFFFFF, 4)}});
    addObject(od, 0x2004, "U32 max", CO_OBJECT_VAR, {{CO_DT_UNSIGNED32, le(0xFFFFFFFFu, 4)}});
    addObject(od, 0x2005, "Small float", CO_OBJECT_VAR, {{CO_DT_REAL32, floatBytes(1.5e-7f)}});
    addObject(od, 0x2006, "Large float", CO_OBJECT_VAR, {{CO_DT_REAL32, floatBytes(-3.4028235e38f)}});
    // A variable octet string ending in a zero byte, which must survive the round trip.
    addObject(od, 0x2007, "Octets", CO_OBJECT_VAR, {{CO_DT_OCTET_STRING, {0x0A, 0x0B, 0xFF, 0x00}}});
    // Octet strings in a record, one longer than the work buffer, each
    // with a neighbour behind it.
    addObject(od, 0x200C, "Octets in a record", CO_OBJECT_RECORD,
              {{CO_DT_UNSIGNED8, {4}, CO_ACCESS_RO, "Highest sub-index supported"},
               {CO_DT_OCTET_STRING, {0x00, 0x01}, CO_ACCESS_RW, "Short"},
               {CO_DT_UNSIGNED16, le(0xBEEF, 2), CO_ACCESS_RW, "Behind"},
               {CO_DT_OCTET_STRING, std::vector<uint8_t>(120, 0xA5), CO_ACCESS_RW, "Long"},
               {CO_DT_UNSIGNED32, le(0x12345678, 4), CO_ACCESS_RW, "Last"}});
    // A string behind another subindex: it starts at its own offset.
    addObject(od, 0x2008, "Labelled value", CO_OBJECT_RECORD,
              {{CO_DT_UNSIGNED8, {2}, CO_ACCESS_RO, "Highest sub-index supported"},
               {CO_DT_VISIBLE_STRING, text("Achse Süd"), CO_ACCESS_RW, "Label"},
               {CO_DT_UNSIGNED32, le(0xA1B2C3D4u, 4), CO_ACCESS_RW, "Value"}});
    // Read-only, so the round trip also shows that such objects are written and read back.
    addObject(od, 0x2009, "Read-only status", CO_OBJECT_VAR, {{CO_DT_UNSIGNED16, le(0x1234, 2), CO_ACCESS_RO}});
    // A name of 39 characters.
    addObject(od, 0x200A, std::string(39, 'N'), CO_OBJECT_VAR, {{CO_DT_UNSIGNED8, {9}}});
    // A type the files have no element for keeps its place.
    addObject(od, 0x200B, "Wide", CO_OBJECT_RECORD,
              {{CO_DT_UNSIGNED8, {1}, CO_ACCESS_RO, "Highest sub-index supported"}, {0x1B, {}, CO_ACCESS_RW, "U64"}});
}

class XmlFileTest : public XmlFixture {
protected:
    std::unique_ptr<CCANopenOD> offline() {
        CObjectDirectory::SetBusInterface(CO_BUS_INTERFACE_OFFLINE);
        return std::make_unique<CCANopenOD>();
    }
    void SetUp() override {
        XmlFixture::SetUp();
        RegisterCANopenXML();
        g_language = 1;
    }
    std::string fixture(const std::string& name) { return testenv::sourceDir() + "/tests/fixtures/xml/" + name; }
    std::vector<std::string> errorMessages(const CObjectDirectory& od) {
        std::vector<std::string> out;
        for (const auto& e : od.GetErrors())
            out.push_back(e.message);
        return out;
    }
};

// ----- the document -----

TEST_F(XmlFileTest, RoundTripOfEveryDataTypeGivesIdenticalFilesAndValues) {
    // offline() sets the offline interface before creating each directory, so both sides are built
    // and loaded offline.
    auto first = offline();
    // A product name with non-ASCII letters, together with the revision, must come back from the
    // file's root element.
    first->SetEdsProductName("VPD-480 Größe");
    first->SetEdsRevisionNumber(0x00020007);
    fillEveryType(*first);
    ASSERT_EQ(CXMLProcessor::SaveXML(*first, file("a.xml")), 0);

    auto second = offline();
    ASSERT_EQ(CXMLProcessor::LoadXML(*second, file("a.xml")), 0) << ::testing::PrintToString(shown);
    EXPECT_EQ(second->GetErrorCount(), 0);
    EXPECT_EQ(second->GetState(), STATE_RUNNING);
    ASSERT_EQ(CXMLProcessor::SaveXML(*second, file("b.xml")), 0);
    // The second save matches the first byte for byte, so saving what was loaded changes nothing.
    EXPECT_EQ(testenv::readFile(file("a.xml")), testenv::readFile(file("b.xml")));
    EXPECT_TRUE(shown.empty()) << ::testing::PrintToString(shown);

    // Unlike the PROFIdrive firmware image, no object is left out, including 0x200B with its type
    // that has no value element.
    ASSERT_EQ(second->GetEntryCount(), first->GetEntryCount());
    for (int i = 0; i < first->GetEntryCount(); ++i) {
        auto* a = dynamic_cast<CCANopenEntry*>(first->GetEntry(i));
        auto* b = dynamic_cast<CCANopenEntry*>(second->FindEntry(a->GetNumber()));
        ASSERT_NE(b, nullptr) << std::hex << a->GetNumber();
        SCOPED_TRACE(a->GetName());
        EXPECT_EQ(b->GetName(), a->GetName());
        EXPECT_EQ(b->GetValueBytes(), a->GetValueBytes());
        EXPECT_EQ(b->GetObjectType(), a->GetObjectType());
        // Data type, access and name are compared per subindex, since the file holds them for each
        // value.
        for (uint16_t s = 0; s < a->GetSubindexCount(); ++s) {
            EXPECT_EQ(b->GetSubDataType(static_cast<uint8_t>(s)), a->GetSubDataType(static_cast<uint8_t>(s)));
            EXPECT_EQ(b->GetAccessType(static_cast<uint8_t>(s)), a->GetAccessType(static_cast<uint8_t>(s)));
            EXPECT_EQ(b->GetSubindexName(static_cast<uint8_t>(s)), a->GetSubindexName(static_cast<uint8_t>(s)));
        }
    }
    EXPECT_EQ(second->GetEdsProductName(), "VPD-480 Größe");
    EXPECT_EQ(second->GetEdsRevisionNumber(), 0x00020007u);
    // Read-only objects are kept too.
    EXPECT_NE(second->FindEntry(0x2009), nullptr);

    // The schema check needs xmllint, so it comes after every other check.
    REQUIRE_PEER(xmltest::haveXmllint(), "xmllint (libxml2-utils) is not installed");
    EXPECT_TRUE(xmltest::xmllintAccepts(file("a.xml")));
}

TEST_F(XmlFileTest, WriterProducesTheDocumentOfTheFormat) {
    // Two objects: the variable 0x607A with -5000 and the record 0x1018 with one U32 sub.
    auto od = offline();
    od->SetEdsProductName("VPD-480");
    od->SetEdsRevisionNumber(0x20007);
    addObject(*od, 0x607A, "Target position", CO_OBJECT_VAR, {{CO_DT_INTEGER32, le(static_cast<uint32_t>(-5000), 4)}});
    addObject(*od, 0x1018, "Identity", CO_OBJECT_RECORD,
              {{CO_DT_UNSIGNED8, {1}, CO_ACCESS_RO, "Number of entries"},
               {CO_DT_UNSIGNED32, le(0x1234, 4), CO_ACCESS_RO, "Vendor ID"}});
    ASSERT_EQ(CXMLProcessor::SaveXML(*od, file("d.xml")), 0);
    const std::string doc = testenv::readFile(file("d.xml"));
    std::istringstream lines(doc);
    std::string line, rootLine;
    // Keeps the line that starts with the root's start tag. If the tag were broken over several
    // lines none would match, and the assertion below fails.
    while (std::getline(lines, line))
        if (line.rfind("<tamsel:canOpenObjectDirectory", 0) == 0)
            rootLine = line;
    // The root start tag on one line, the namespace declarations first
    // and the schema location last.
    ASSERT_FALSE(rootLine.empty()) << doc;
    // appDir is the fixture's application folder; the schema location names the xsd folder inside
    // it.
    const std::string location =
        "xsi:schemaLocation=\"VelmoraObjectDirectorySchema " + appDir + "/xsd/VelmoraOD.xsd\">";
    // The line must end with the schema location and the closing >, so no attribute follows it.
    EXPECT_EQ(rootLine.substr(rootLine.size() - location.size()), location) << rootLine;
    // The toolkit orders the other attributes itself; both namespace
    // declarations still come before the schema location.
    EXPECT_LT(rootLine.find("xmlns:tamsel=\"VelmoraObjectDirectorySchema\""), rootLine.find("xsi:schemaLocation="));
    EXPECT_LT(rootLine.find("xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""),
              rootLine.find("xsi:schemaLocation="))
        << rootLine;
    EXPECT_NE(rootLine.find("ProductName=\"VPD-480\""), std::string::npos);
    // The revision 0x20007 is written as eight hex digits without a prefix.
    EXPECT_NE(rootLine.find("EDSRevisionNumber=\"00020007\""), std::string::npos);
    // Parameters and values as the tables say.
    EXPECT_NE(doc.find("ParameterNumber=\"607A\""), std::string::npos);
    EXPECT_NE(doc.find("SubNumber=\"1\""), std::string::npos) << "a variable is written with SubNumber 1";
    EXPECT_NE(doc.find("ObjectType=\"07\""), std::string::npos);
    EXPECT_NE(doc.find("<I32Value>-5000</I32Value>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("AccessType=\"ro\""), std::string::npos);
    EXPECT_NE(doc.find("DataType=\"0007\""), std::string::npos);
    EXPECT_NE(doc.find("<U32Value>4660</U32Value>"), std::string::npos);
}

TEST_F(XmlFileTest, ApplicationFolderWithBlanksGivesEscapedSchemaLocationThatLoads) {
    // install puts the application under a folder with blanks. SchemaLocation must write each
    // blank as %20, and the saved file must still load.
    install("app folder with blanks");
    auto od = offline();
    addObject(*od, 0x2000, "x", CO_OBJECT_VAR, {{CO_DT_UNSIGNED8, {5}}});
    EXPECT_EQ(CXMLProcessor::SchemaLocation(),
              "VelmoraObjectDirectorySchema " + env.dir().path() + "/app%20folder%20with%20blanks/xsd/VelmoraOD.xsd");
    ASSERT_EQ(CXMLProcessor::SaveXML(*od, file("e.xml")), 0);
    auto back = offline();
    EXPECT_EQ(CXMLProcessor::LoadXML(*back, file("e.xml")), 0) << ::testing::PrintToString(shown);
    EXPECT_EQ(back->GetEntryCount(), 1);
}

TEST_F(XmlFileTest, EmptyDirectorySavedLoadsAgain) {
    auto od = offline();
    ASSERT_EQ(CXMLProcessor::SaveXML(*od, file("empty.xml")), 0);
    // Reading the empty file gives a running directory with no entries, and xmllint accepts the
    // file.
    auto back = offline();
    EXPECT_EQ(CXMLProcessor::LoadXML(*back, file("empty.xml")), 0) << ::testing::PrintToString(shown);
    EXPECT_EQ(back->GetState(), STATE_RUNNING);
    EXPECT_EQ(back->GetEntryCount(), 0);
    REQUIRE_PEER(xmltest::haveXmllint(), "xmllint (libxml2-utils) is not installed");
    EXPECT_TRUE(xmltest::xmllintAccepts(file("empty.xml")));
}

TEST_F(XmlFileTest, VariableWrittenWithSubNumberOneReadsBackWithoutSubentries) {
    // valid.xml holds 0x607A written with SubNumber 1. Reading it gives the variable back its 0
    // elements and the value -5000 read as a signed 32-bit number.
    auto back = offline();
    ASSERT_EQ(CXMLProcessor::LoadXML(*back, fixture("valid.xml")), 0) << ::testing::PrintToString(shown);
    auto* entry = dynamic_cast<CCANopenEntry*>(back->FindEntry(0x607A));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetNumberOfElements(), 0);
    EXPECT_EQ(static_cast<int32_t>(entry->GetValue(0)), -5000);
    EXPECT_EQ(back->GetEdsProductName(), "VPD-480");
}

TEST_F(XmlFileTest, WorkCopyIsUniqueToTheProcessAndRemoved) {
    // The work copy's name holds the process id, so two processes never share one.
    auto od = offline();
    EXPECT_NE(CXMLProcessor::WorkCopyPath().find("/tamsel/Work/tmp-" + std::to_string(getpid()) + "-"),
              std::string::npos);
    EXPECT_EQ(CXMLProcessor::WorkFolder(), plat::dataHome() + "/tamsel/Work");
    // The load creates the work folder when it is missing, and must leave it empty afterwards.
    ASSERT_EQ(CXMLProcessor::LoadXML(*od, fixture("valid.xml")), 0);
    DIR* dir = opendir(CXMLProcessor::WorkFolder().c_str());
    ASSERT_NE(dir, nullptr) << "the folder is created when missing";
    int files = 0;
    // Counts only names that do not start with a dot, so ".", ".." and hidden files are not
    // counted.
    while (dirent* e = readdir(dir))
        files += e->d_name[0] != '.';
    closedir(dir);
    EXPECT_EQ(files, 0) << "the work copy is removed after the load";
}

// ----- broken files -----

struct BrokenCase {
    const char* name;
    const char* file;
    bool wrongSchema; // message 1074 follows the handler's box
};

class BrokenFile : public XmlFileTest, public ::testing::WithParamInterface<BrokenCase> {};

// Each broken fixture is refused as invalid, with one syntax-error box and one faulty-file box,
// plus the wrong-schema box only when wrongSchema is set. xmllint must refuse the fixture too,
// while its acceptance of valid.xml shows the refusal comes from the fixture.
TEST_P(BrokenFile, IsRefusedWithOneMessageBoxAndByXmllint) {
    const BrokenCase& c = GetParam();
    auto od = offline();
    EXPECT_EQ(CXMLProcessor::LoadXML(*od, fixture(c.file)), xmlod::LOAD_INVALID);
    EXPECT_EQ(shownWith("Syntax Error: Line "), 1u) << ::testing::PrintToString(shown);
    EXPECT_EQ(shownWith("Faulty XML file or XML Schema not found"), 1u);
    EXPECT_EQ(shownWith("Wrong XML schema."), c.wrongSchema ? 1u : 0u) << ::testing::PrintToString(shown);
    EXPECT_NE(od->GetState(), STATE_RUNNING);
    REQUIRE_PEER(xmltest::haveXmllint(), "xmllint (libxml2-utils) is not installed");
    EXPECT_FALSE(xmltest::xmllintAccepts(fixture(c.file)));
    EXPECT_TRUE(xmltest::xmllintAccepts(fixture("valid.xml")));
}

// The last argument makes each case's name field its test name.
INSTANTIATE_TEST_SUITE_P(Fixtures, BrokenFile,
                         ::testing::Values(BrokenCase{"WrongNamespace", "wrong-namespace.xml", true},
                                           BrokenCase{"MissingAttribute", "missing-attribute.xml", false},
                                           BrokenCase{"UnknownValueElement", "unknown-value-element.xml", false},
                                           BrokenCase{"TwoSyntaxErrors", "two-syntax-errors.xml", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XmlFileTest, MissingFileIsReportedAndRefused) {
    auto od = offline();
    // A missing file is refused as invalid, and exactly one shown message names it.
    EXPECT_EQ(CXMLProcessor::LoadXML(*od, file("nothing-here.xml")), xmlod::LOAD_INVALID);
    EXPECT_EQ(shownWith("nothing-here.xml"), 1u) << ::testing::PrintToString(shown);
}

// ----- offline data problems -----

std::string oneParameter(const std::string& attributes, const std::string& values) {
    // A CANopen root with a product name, a revision and a short schema location, around one
    // Parameter whose attributes and values the caller supplies.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n"
           "<tamsel:canOpenObjectDirectory xmlns:tamsel=\"VelmoraObjectDirectorySchema\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" ProductName=\"P\" EDSRevisionNumber=\"1\" "
           "xsi:schemaLocation=\"VelmoraObjectDirectorySchema x.xsd\">\n"
           "  <Parameter " +
           attributes + ">\n" + values +
           "  </Parameter>\n"
           "</tamsel:canOpenObjectDirectory>\n";
}

// One rw U8 value with DataType 0005 and an empty name, at the given subindex.
std::string u8Value(int sub, int value) {
    return "    <ParameterValue Subindex=\"" + std::to_string(sub) +
           "\" Name=\"\" DataType=\"0005\" AccessType=\"rw\"><Value><U8Value>" + std::to_string(value) +
           "</U8Value></Value></ParameterValue>\n";
}

struct DataProblem {
    const char* name;
    std::string attributes;
    std::string values;
    int result;
    const char* message;
};

class OfflineDataProblem : public XmlFileTest, public ::testing::WithParamInterface<DataProblem> {};

// Every problem ends the load with the expected result and one record. The record is numbered
// 0x2000 because ParameterNumber "2000" is read as hex. No entry is kept and the directory is not
// running.
TEST_P(OfflineDataProblem, EndsTheLoadWithItsRecord) {
    const DataProblem& p = GetParam();
    ASSERT_TRUE(testenv::writeFile(file("p.xml"), oneParameter(p.attributes, p.values)));
    auto od = offline();
    EXPECT_EQ(CXMLProcessor::LoadXML(*od, file("p.xml")), p.result) << ::testing::PrintToString(shown);
    ASSERT_EQ(od->GetErrorCount(), 1);
    EXPECT_EQ(od->GetErrors()[0].number, 0x2000);
    EXPECT_EQ(od->GetErrors()[0].message, p.message);
    EXPECT_NE(od->GetState(), STATE_RUNNING);
    EXPECT_EQ(od->GetEntryCount(), 0);
}

// The attributes of an array object, with the SubNumber value left for each case to append,
// quoted.
const std::string kArray = "ParameterNumber=\"2000\" Name=\"A\" ObjectType=\"08\" SubNumber=";

// Results 5 and 3 are compared as LoadXML returns them, and messages are compared exactly, CRLF
// breaks and double blanks included. The last case declares SubNumber 2 but gives subindices 0 and
// 255.
INSTANTIATE_TEST_SUITE_P(
    Cases, OfflineDataProblem,
    ::testing::Values(
        DataProblem{"SubNumberAndValuesDiffer", kArray + "\"2\"", u8Value(0, 1), 5,
                    "Number of XML parameter values inconsistent with array length.\r\nXML Subnumber: 2, XML  "
                    "Parameter Values: 1"},
        DataProblem{
            "VariableWithThreeSubentries", "ParameterNumber=\"2000\" Name=\"V\" ObjectType=\"07\" SubNumber=\"3\"",
            u8Value(0, 1) + u8Value(1, 2) + u8Value(2, 3), 5, "Parameter is no array, but number of array elements  3"},
        DataProblem{"InvalidObjectType", "ParameterNumber=\"2000\" Name=\"V\" ObjectType=\"05\" SubNumber=\"1\"",
                    u8Value(0, 1), 3, "Invalid Object Type : 0x05"},
        // A subindex beyond the object's: refused, nothing written outside it.
        DataProblem{"SubindexBeyondTheObject", kArray + "\"2\"", u8Value(0, 1) + u8Value(255, 2), 5,
                    "Number of XML parameter values inconsistent with array length.\r\nSubindex: 255, XML "
                    "Subnumber: 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- values that keep their bytes -----

std::string typedValue(int sub, const char* dataType, const char* element, const std::string& text) {
    // Takes the data type and the value element separately, so that a case can make them disagree.
    return "    <ParameterValue Subindex=\"" + std::to_string(sub) + "\" Name=\"\" DataType=\"" + dataType +
           "\" AccessType=\"rw\"><Value><" + element + ">" + text + "</" + element + "></Value></ParameterValue>\n";
}

// An octet string read from a file is saved and exported with every byte,
// the zero bytes too, and the subindices behind it keep their values.
TEST_F(XmlFileTest, OctetStringsSurviveLoadSaveAndExport) {
    // 150 bytes of 0xA5, written as 300 hex digits.
    const std::string longOctets = [] {
        std::string t;
        for (int i = 0; i < 150; ++i)
            t += "A5";
        return t;
    }();
    // A record whose sub 0 says 3. Its subs are a short octet string ending in 00, the long one,
    // and a U32 holding 305419896, which is 0x12345678.
    ASSERT_TRUE(testenv::writeFile(
        file("octets.xml"), oneParameter("ParameterNumber=\"2000\" Name=\"Octets\" ObjectType=\"09\" SubNumber=\"4\"",
                                         u8Value(0, 3) + typedValue(1, "000A", "OctetStringVlaue", "0A0BFF00") +
                                             typedValue(2, "000A", "OctetStringVlaue", longOctets) +
                                             typedValue(3, "0007", "U32Value", "305419896"))));
    auto od = offline();
    ASSERT_EQ(CXMLProcessor::LoadXML(*od, file("octets.xml")), 0) << ::testing::PrintToString(shown);
    auto* entry = dynamic_cast<CCANopenEntry*>(od->FindEntry(0x2000));
    ASSERT_NE(entry, nullptr);
    // The trailing zero is kept, so the length comes from the file's text and not from a
    // terminator.
    EXPECT_EQ(entry->GetDownloadBytes(1), (std::vector<uint8_t>{0x0A, 0x0B, 0xFF, 0x00}));
    EXPECT_EQ(entry->GetDownloadBytes(2), std::vector<uint8_t>(150, 0xA5));
    // The U32 behind the long string keeps its value, so the long string took no room from it.
    EXPECT_EQ(entry->GetValue(3), 0x12345678u);

    ASSERT_EQ(CXMLProcessor::SaveXML(*od, file("saved.xml")), 0);
    const std::string saved = testenv::readFile(file("saved.xml"));
    // The saved file writes the octets as hex, every byte of them, the zero and all 150 bytes of
    // the long string included.
    EXPECT_NE(saved.find("<OctetStringVlaue>0A0BFF00</OctetStringVlaue>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<OctetStringVlaue>" + longOctets + "</OctetStringVlaue>"), std::string::npos);
    EXPECT_NE(saved.find("<U32Value>305419896</U32Value>"), std::string::npos);
    auto again = offline();
    ASSERT_EQ(CXMLProcessor::LoadXML(*again, file("saved.xml")), 0);
    ASSERT_EQ(CXMLProcessor::SaveXML(*again, file("again.xml")), 0);
    // Loading the saved file and saving it again gives the same text.
    EXPECT_EQ(testenv::readFile(file("again.xml")), saved);

    // The DCF export succeeds with 0 and gives each subindex a section named like [2000sub1], with
    // CRLF line ends. Octet strings appear as bare hex, and the U32 appears as 0x12345678.
    ASSERT_EQ(ExportDCF(*od, file("octets.dcf")), 0);
    const std::string dcf = testenv::readFile(file("octets.dcf"));
    EXPECT_NE(dcf.find("[2000sub1]\r\n"), std::string::npos) << dcf;
    EXPECT_NE(dcf.find("DataType=0x000A\r\nAccessType=rw\r\nPDOMapping=0\r\nParameterValue=0A0BFF00\r\n"),
              std::string::npos)
        << dcf;
    EXPECT_NE(dcf.find("ParameterValue=" + longOctets + "\r\n"), std::string::npos);
    EXPECT_NE(dcf.find("ParameterValue=0x12345678\r\n"), std::string::npos);
}

// Line breaks inside a text are values too: a file keeps CR, LF and CRLF
// as they were, however the reader treats the file's own line ends.
TEST_F(XmlFileTest, LineBreaksInATextSurviveSaveAndLoad) {
    // CRLF, a lone CR, a lone LF and a tab, all in one visible string.
    const std::string text = "Zeile 1\r\nZeile 2\rZeile 3\nEnde\t.";
    auto od = offline();
    addObject(*od, 0x2010, "Note", CO_OBJECT_VAR,
              {{CO_DT_VISIBLE_STRING, std::vector<uint8_t>(text.begin(), text.end())}});
    ASSERT_EQ(CXMLProcessor::SaveXML(*od, file("lines.xml")), 0);
    auto back = offline();
    ASSERT_EQ(CXMLProcessor::LoadXML(*back, file("lines.xml")), 0) << ::testing::PrintToString(shown);
    auto* entry = dynamic_cast<CCANopenEntry*>(back->FindEntry(0x2010));
    ASSERT_NE(entry, nullptr);
    // Sub 0 of a variable holds its text; all three break forms must come back exactly as written.
    const std::vector<uint8_t> bytes = entry->GetDownloadBytes(0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
}

// ----- the device configuration file -----

// CiA 306 has no escape for a line break inside a value: a text with CR or
// LF would end its key and could open a section of its own, so the export
// refuses the file and names the first such text.
struct BrokenLine {
    // fill adds the object with the offending text, and where names the section and key that the
    // message must cite.
    const char* name;
    std::function<void(CCANopenOD&)> fill;
    const char* where;
};

class DcfLineBreak : public XmlFileTest, public ::testing::WithParamInterface<BrokenLine> {};

TEST_P(DcfLineBreak, RefusesTheFileAndNamesTheText) {
    auto od = offline();
    od->SetEdsProductName("VPD-480");
    // A clean 0x1008 is added first, so the refusal comes from the case's text alone.
    addObject(*od, 0x1008, "Manufacturer device name", CO_OBJECT_VAR, {{CO_DT_VISIBLE_STRING, text("VPD-480")}});
    GetParam().fill(*od);
    const std::string path = file("broken.dcf");
    // Result 3 means the export was refused; no file is written and exactly one message is shown.
    EXPECT_EQ(ExportDCF(*od, path), 3);
    EXPECT_FALSE(std::ifstream(path).good()) << "no file is written";
    ASSERT_EQ(shown.size(), 1u) << ::testing::PrintToString(shown);
    EXPECT_NE(shown[0].find(std::string("the text of ") + GetParam().where + " holds a line break"), std::string::npos)
        << shown[0];
    // Nothing with ".dcf." in its name may be left in the test folder.
    DIR* dir = opendir(env.dir().path().c_str());
    while (dirent* e = readdir(dir))
        EXPECT_EQ(std::string(e->d_name).find(".dcf."), std::string::npos) << e->d_name << " left behind";
    closedir(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DcfLineBreak,
    ::testing::Values(
        BrokenLine{"LineFeedInAValue",
                   [](CCANopenOD& od) {
                       // Written out raw, this LF would open a section [6083] with a key of its
                       // own.
                       addObject(od, 0x2010, "Note", CO_OBJECT_VAR,
                                 {{CO_DT_VISIBLE_STRING, text("a\n[6083]\nParameterValue=0")}});
                   },
                   "[2010] ParameterValue"},
        BrokenLine{"CarriageReturnInAValue",
                   [](CCANopenOD& od) {
                       // A lone CR is refused just as an LF is.
                       addObject(od, 0x2010, "Note", CO_OBJECT_VAR, {{CO_DT_VISIBLE_STRING, text("a\rb")}});
                   },
                   "[2010] ParameterValue"},
        BrokenLine{"LineEndInASubindexValue",
                   [](CCANopenOD& od) {
                       // A break in sub 1 of a record is named by its sub section [2011sub1].
                       addObject(od, 0x2011, "Labels", CO_OBJECT_RECORD,
                                 {{CO_DT_UNSIGNED8, {1}, CO_ACCESS_RO, "Highest sub-index supported"},
                                  {CO_DT_VISIBLE_STRING, text("left\r\nright"), CO_ACCESS_RW, "Label"}});
                   },
                   "[2011sub1] ParameterValue"},
        BrokenLine{"LineFeedInAnObjectName",
                   [](CCANopenOD& od) {
                       // Names are checked too: a break in the object's name is cited as its
                       // ParameterName.
                       addObject(od, 0x2012, "Speed\n[1000]", CO_OBJECT_RECORD,
                                 {{CO_DT_UNSIGNED8, {0}, CO_ACCESS_RO, "Highest sub-index supported"}});
                   },
                   "[2012] ParameterName"},
        BrokenLine{"LineFeedInASubindexName",
                   [](CCANopenOD& od) {
                       // A subindex name with a break is cited in its sub section.
                       addObject(od, 0x2013, "Limits", CO_OBJECT_ARRAY,
                                 {{CO_DT_UNSIGNED8, {1}, CO_ACCESS_RO, "Highest sub-index supported"},
                                  {CO_DT_UNSIGNED16, le(5, 2), CO_ACCESS_RW, "Low\nHigh"}});
                   },
                   "[2013sub1] ParameterName"},
        BrokenLine{"LineFeedInTheProductName", [](CCANopenOD& od) { od.SetEdsProductName("VPD\n[1018]"); },
                   "[DeviceInfo] ProductName"}),
    [](const auto& info) { return std::string(info.param.name); });

// A value that is no value of its data type is refused, never read as 0:
// the schema cannot tie the element to the DataType attribute.
TEST_F(XmlFileTest, ValueOfAnotherTypeEndsTheOfflineLoad) {
    // DataType 0007 given a VisibleStringValue element holding "fast".
    ASSERT_TRUE(testenv::writeFile(
        file("mixed.xml"),
        oneParameter("ParameterNumber=\"6083\" Name=\"Acceleration\" ObjectType=\"07\" SubNumber=\"1\"",
                     typedValue(0, "0007", "VisibleStringValue", "fast"))));
    auto od = offline();
    // Refused as invalid rather than read as 0, with one record and no entry kept.
    EXPECT_EQ(CXMLProcessor::LoadXML(*od, file("mixed.xml")), xmlod::LOAD_INVALID);
    ASSERT_EQ(od->GetErrorCount(), 1);
    EXPECT_EQ(od->GetErrors()[0].message,
              "Data type not consistent. \r\nSubindex=0, Type=7 (U32Value), XML: VisibleStringValue");
    EXPECT_EQ(od->GetEntryCount(), 0);
}

TEST_F(XmlFileTest, OfflineProblemsAreTextedInGerman) {
    // Language 0 gives the German text of the same problem as in the OfflineDataProblem cases; the
    // result is 5, as in English.
    g_language = 0;
    ASSERT_TRUE(testenv::writeFile(file("p.xml"), oneParameter(kArray + "\"2\"", u8Value(0, 1))));
    auto od = offline();
    EXPECT_EQ(CXMLProcessor::LoadXML(*od, file("p.xml")), 5);
    ASSERT_EQ(od->GetErrorCount(), 1);
    // rfind at position 0 checks only that the message begins with this text.
    EXPECT_EQ(od->GetErrors()[0].message.rfind("Anzahl Parameterwerte und Array-Längenangabe inkonsistent.", 0), 0u);
}

// ----- online -----

class XmlOnlineTest : public XmlFileTest {
protected:
    // The directory the online loads compare their files against.
    std::unique_ptr<CCANopenOD> drive;
    void SetUp() override {
        XmlFileTest::SetUp();
        // The software master interface is set before the directory is created, so every load in
        // these tests compares rather than builds.
        CObjectDirectory::SetBusInterface(CO_BUS_INTERFACE_SOFTWARE_MASTER);
        drive = std::make_unique<CCANopenOD>();
        // One slave, node 0, with the drive's name and revision. The declined test shows a load
        // comparing the file's product name with this name.
        CANopenSlave slave;
        slave.nodeId = 0;
        slave.deviceName = "VPD-480";
        slave.revisionNumber = 0x20007;
        drive->AddSlave(slave);
        drive->SetEdsProductName("VPD-480");
        drive->SetEdsRevisionNumber(0x20007);
        // Speed 10 and Ramp 20, plus Status 30, which is read-only.
        addObject(*drive, 0x2000, "Speed", CO_OBJECT_VAR, {{CO_DT_UNSIGNED32, le(10, 4)}});
        addObject(*drive, 0x2001, "Ramp", CO_OBJECT_VAR, {{CO_DT_UNSIGNED16, le(20, 2)}});
        addObject(*drive, 0x2002, "Status", CO_OBJECT_VAR, {{CO_DT_UNSIGNED16, le(30, 2), CO_ACCESS_RO}});
    }
    // A file written from a copy of the drive's directory, changed by edit.
    std::string savedFile(const std::function<void(CCANopenOD&)>& edit) {
        // Built and saved under the offline interface, which is set back to software master before
        // the caller loads.
        CObjectDirectory::SetBusInterface(CO_BUS_INTERFACE_OFFLINE);
        // The copy starts empty and holds only what edit adds, so any drive object that edit
        // leaves out is missing from the file.
        CCANopenOD copy;
        copy.SetEdsProductName("VPD-480");
        copy.SetEdsRevisionNumber(0x20007);
        edit(copy);
        EXPECT_EQ(CXMLProcessor::SaveXML(copy, file("online.xml")), 0);
        CObjectDirectory::SetBusInterface(CO_BUS_INTERFACE_SOFTWARE_MASTER);
        return file("online.xml");
    }
};

TEST_F(XmlOnlineTest, FileValuesBecomeValueBytesAndDifferencesBecomeRecords) {
    // Speed becomes 1234, Status is read-only with 99, 0x2100 is unknown to the drive, and Ramp is
    // left out.
    const std::string path = savedFile([](CCANopenOD& od) {
        addObject(od, 0x2000, "Speed", CO_OBJECT_VAR, {{CO_DT_UNSIGNED32, le(1234, 4)}});
        addObject(od, 0x2002, "Status", CO_OBJECT_VAR, {{CO_DT_UNSIGNED16, le(99, 2), CO_ACCESS_RO}});
        addObject(od, 0x2100, "Not on the drive", CO_OBJECT_VAR, {{CO_DT_UNSIGNED8, {1}}});
    });
    EXPECT_EQ(CXMLProcessor::LoadXML(*drive, path), 0) << ::testing::PrintToString(shown);
    // Speed takes the file's value without sending it, so its transfer state stays idle.
    EXPECT_EQ(drive->FindEntry(0x2000)->GetValue(0), 1234u);
    EXPECT_EQ(drive->FindEntry(0x2000)->GetTransferState(), TRANSFER_IDLE) << "loading sends nothing";
    const auto errors = drive->GetErrors();
    // Two records: first 0x2100, with an empty name because the drive has none, and message 1063;
    // then Ramp, named from the drive, with message 1071. The read-only Status with a different
    // value brings no record.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].number, 0x2100);
    EXPECT_EQ(errors[0].name, "");
    EXPECT_EQ(errors[0].message, xmlod::Message(1063));
    EXPECT_EQ(errors[1].number, 0x2001);
    EXPECT_EQ(errors[1].name, "Ramp");
    EXPECT_EQ(errors[1].message, xmlod::Message(1071));
    EXPECT_NE(drive->GetState(), STATE_RUNNING) << "an online load leaves the state alone";
}

TEST_F(XmlOnlineTest, TypeMismatchIsRecordedWithBothTypes) {
    // Speed is given as U16 where the drive holds U32, Ramp as 21, and Status is left out.
    const std::string path = savedFile([](CCANopenOD& od) {
        addObject(od, 0x2000, "Speed", CO_OBJECT_VAR, {{CO_DT_UNSIGNED16, le(1, 2)}});
        addObject(od, 0x2001, "Ramp", CO_OBJECT_VAR, {{CO_DT_UNSIGNED16, le(21, 2)}});
    });
    EXPECT_EQ(CXMLProcessor::LoadXML(*drive, path), 0);
    const auto errors = drive->GetErrors();
    // The only record is the type mismatch; the read-only Status missing from the file brings
    // none.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Data type not consistent. \r\nSubindex=0, Type=7 (U32Value), XML: Type=6 (U16Value)");
    EXPECT_EQ(drive->FindEntry(0x2000)->GetValue(0), 10u) << "the mismatching value is not taken";
    EXPECT_EQ(drive->FindEntry(0x2001)->GetValue(0), 21u) << "the load goes on";
}

TEST_F(XmlOnlineTest, DeclinedIdentityQuestionChangesNoValue) {
    // The product name "Other drive" differs from the slave's VPD-480, so the load asks before
    // taking anything.
    const std::string path = savedFile([](CCANopenOD& od) {
        od.SetEdsProductName("Other drive");
        addObject(od, 0x2000, "Speed", CO_OBJECT_VAR, {{CO_DT_UNSIGNED32, le(1234, 4)}});
    });
    // A record added before the load; after the declined load, none remain.
    drive->AddError(0x2000, "old record");
    // The queued answer No declines the question, which is shown once with both names, and the
    // result is LOAD_DECLINED.
    prompts.queue(answer(plat::HeadlessPrompts::Answer::No));
    EXPECT_EQ(CXMLProcessor::LoadXML(*drive, path), xmlod::LOAD_DECLINED);
    EXPECT_EQ(shownWith("XML Name: Other drive, Name read from slave (0x1008): VPD-480"), 1u)
        << ::testing::PrintToString(shown);
    EXPECT_EQ(drive->GetErrorCount(), 0);
    // Speed keeps its drive value of 10.
    EXPECT_EQ(drive->FindEntry(0x2000)->GetValue(0), 10u);
}

// ----- saving -----

TEST_F(XmlFileTest, FailedSaveIsReportedAndLeavesNoFileBehind) {
    auto od = offline();
    addObject(*od, 0x2000, "x", CO_OBJECT_VAR, {{CO_DT_UNSIGNED8, {5}}});
    // The target's folder does not exist: the result is 3 and one message is shown.
    EXPECT_EQ(CXMLProcessor::SaveXML(*od, file("no-such-folder/x.xml")), 3);
    EXPECT_EQ(shown.size(), 1u);
    // The save dialog path reports it too, instead of success.
    g_pOD = od.get();
    prompts.queue(answer(plat::HeadlessPrompts::Answer::File, file("no-such-folder/y.xml")));
    EXPECT_EQ(CXMLProcessor::SaveXMLAs(), 3);
    prompts.queue(answer(plat::HeadlessPrompts::Answer::Cancel));
    EXPECT_EQ(CXMLProcessor::SaveXMLAs(), 9);
    g_pOD = nullptr;
    // A target that is a folder stays one.
    ASSERT_TRUE(plat::makeDirs(file("taken.xml")));
    EXPECT_EQ(CXMLProcessor::SaveXML(*od, file("taken.xml")), 3);
    DIR* dir = opendir(env.dir().path().c_str());
    while (dirent* e = readdir(dir))
        EXPECT_EQ(std::string(e->d_name).find(".xml."), std::string::npos) << e->d_name << " left behind";
    closedir(dir);
}

TEST_F(XmlFileTest, SaveReplacesAnOldFileWhole) {
    auto od = offline();
    addObject(*od, 0x2000, "x", CO_OBJECT_VAR, {{CO_DT_UNSIGNED8, {5}}});
    // An old file of 100000 'o' characters must be replaced whole, not overwritten only at its
    // start.
    ASSERT_TRUE(testenv::writeFile(file("old.xml"), std::string(100000, 'o')));
    ASSERT_EQ(CXMLProcessor::SaveXML(*od, file("old.xml")), 0);
    const std::string doc = testenv::readFile(file("old.xml"));
    // Eleven 'o' characters in a row would mean old content remained; the closing root tag shows
    // the new document is complete.
    EXPECT_EQ(doc.find('o' + std::string(10, 'o')), std::string::npos);
    EXPECT_NE(doc.find("</tamsel:canOpenObjectDirectory>"), std::string::npos);
}

TEST_F(XmlFileTest, SaveDialogStartsInTheSavedObjectsFolder) {
    auto od = offline();
    g_pOD = od.get();
    // Answers every message with IDOK and records the file choice, giving back no file, for which
    // SaveXMLAs returns 9, as it does on Cancel.
    struct Recorder final : plat::IPrompts {
        plat::FileChoice choice;
        int messageBox(const std::string&, const std::string&, unsigned) override { return plat::IDOK; }
        std::optional<std::string> chooseFile(const plat::FileChoice& c) override {
            choice = c;
            return std::nullopt;
        }
    } recorder;
    // The recorder replaces the queued prompts, so the dialog's settings reach it.
    plat::setPrompts(&recorder);
    EXPECT_EQ(CXMLProcessor::SaveXMLAs(), 9);
    g_pOD = nullptr;
    // The dialog is a save dialog, not an open one. It starts in SavedObjects under dataHome's
    // tamsel folder, with the title asserted below.
    EXPECT_FALSE(recorder.choice.open);
    EXPECT_EQ(recorder.choice.initialDir, plat::dataHome() + "/tamsel/SavedObjects");
    EXPECT_EQ(recorder.choice.title, "Save Object Directory to XML file");
}

} // namespace
