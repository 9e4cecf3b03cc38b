// Object directory files of PROFIdrive directories, in process: round trips
// of every data type through the offline directory, the document the
// writer produces, broken parameters that end an offline load, and the
// comparison of a file with the directory read from a drive.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "profidrive/od/PROFIdriveEntry.h"
#include "profidrive/od/PROFIdriveODrs232.h"
#include "profidrive/od/PROFIdriveXml.h"
#include "settings/Language.h"
#include "support/TraceText.h"
#include "trace/Trace.h"
#include "xml/XMLProcessor.h"
#include "XmlTestSupport.h"

namespace {

using xmltest::XmlFixture;

// Splits v into n bytes, lowest first: le(0x1234, 2) gives {0x34, 0x12} and le(0x8000, 2) gives
// {0x00, 0x80}. When n is below 4, the higher bytes of v are dropped.
std::vector<uint8_t> le(uint32_t v, size_t n) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// Appends the parts in the order given, so cat({le(1, 2), le(2, 2)}) yields {0x01, 0x00, 0x02,
// 0x00}. driveDirectory grows its list by passing the list back in as the first part.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes the float's bit pattern rather than its value, so a round trip is checked bit for bit:
// 1.5f gives le(0x3FC00000, 4), that is {0x00, 0x00, 0xC0, 0x3F}.
std::vector<uint8_t> floatBytes(float f) { return le(std::bit_cast<uint32_t>(f), 4); }

// Brace lists in everyType fill these fields in declaration order. The six trailing fields with
// defaults may be left off, but a list that sets reference must also give factor, low, high and
// attribute before it.
struct Param {
    uint16_t pnu;
    uint16_t id; // data type and flags
    uint16_t elements;
    std::string name;
    std::vector<uint8_t> values; // little-endian, all elements
    // The defaults are a factor of 1 and zeros elsewhere, the same values attributesXml writes, so
    // a parameter that stops after its values matches a hand-built one in its description.
    float factor = 1.0f;
    uint32_t low = 0, high = 0;
    uint16_t attribute = 0, reference = 0, normalisation = 0;
};

// A parameter as the worker builds it from the drive's description and values.
CPROFIdriveEntry* addParam(CObjectDirectory& od, const Param& p) {
    // Only the number is known at this point; type, element count and factor come from the
    // description block filled below.
    auto entry = std::make_unique<CPROFIdriveEntry>(p.pnu);
    // Zero-initialised, so every byte not written below, such as offsets 10 to 29 and 38 to 41,
    // stays 0 in the description.
    uint8_t d[PD_DESCRIPTION_BYTES] = {};
    // Writes the n low bytes of v most significant first, unlike le: put(0, 0x1234, 2) sets d[0] =
    // 0x12 and d[1] = 0x34. The description is therefore big-endian, while the value bytes stay
    // little-endian.
    auto put = [&d](size_t at, uint32_t v, size_t n) {
        for (size_t i = 0; i < n; ++i)
            d[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    };
    // Offsets in the description: identifier at 0, element count at 2, factor bits at 4 to 7,
    // attribute at 8, low limit at 30, high limit at 34, reference at 42 and normalisation at 44.
    put(0, p.id, 2);
    put(2, p.elements, 2);
    put(4, std::bit_cast<uint32_t>(p.factor), 4);
    put(8, p.attribute, 2);
    put(30, p.low, 4);
    put(34, p.high, 4);
    put(42, p.reference, 2);
    put(44, p.normalisation, 2);
    // Set before the values, because the element size and count used for the resize below are
    // asked of the entry after this call.
    entry->SetDescription(d, sizeof d);
    entry->SetName(p.name);
    std::vector<uint8_t> v = p.values;
    // Pads the given bytes with zeros, or cuts them, to element size times element count. A short
    // list, such as the firmware's empty one, therefore still fills the whole value.
    v.resize(static_cast<size_t>(entry->GetElementSize()) * entry->GetElementCount(), 0);
    entry->SetValueBytes(v);
    // The texts are built from the bytes just stored, so this call must follow SetValueBytes.
    entry->SetValueTexts(entry->BuildValueTexts());
    // The pointer is kept before release, because release gives up the unique_ptr's hold and
    // AddEntry receives the bare entry.
    CPROFIdriveEntry* raw = entry.get();
    od.AddEntry(entry.release());
    return raw;
}

// ORed into an identifier, as in 2 | ARR, to make that parameter an array.
constexpr uint16_t ARR = PD_ID_ARRAY;

// One parameter of every data type the files carry, values at their limits.
std::vector<Param> everyType() {
    // Windows text, as a drive sends it: "Größe ä€" then blanks.
    const std::vector<uint8_t> label = {'G', 0xF6, 0xDF, 'e', ' ', 0xE4, 0x80, ' ', ' ', 0};
    // Positional fields are number, identifier, elements, name, values, then factor, low, high,
    // attribute, reference, normalisation. So P33 gets factor 1, low 0, high 16384, attribute 0,
    // reference 514 and normalisation 0x800E. P500 gets factor 0.0001, low 1, high 100000,
    // attribute 0x0102, reference 3 and normalisation 4. Parameters that are not arrays give 0
    // elements, and addParam sizes their values.
    return {
        {1, 1, 0, "Boolean", {1}},
        {2, 2 | ARR, 2, "I8 limits", {0x80, 0x7F}},
        {3, 3 | ARR, 2, "I16 limits", cat({le(0x8000, 2), le(0x7FFF, 2)})},
        {4, 4 | ARR, 2, "I32 limits", cat({le(0x80000000u, 4), le(0x7FFFFFFF, 4)})},
        {5, 5, 0, "U8 max", {0xFF}},
        {6, 6, 0, "U16 max", le(0xFFFF, 2)},
        {7, 7, 0, "U32 max", le(0xFFFFFFFFu, 4), 1.0f, 0, 0xFFFFFFFFu},
        {8, 8 | ARR, 3, "Floats", cat({floatBytes(1.5e-7f), floatBytes(-3.4028235e38f), floatBytes(0.1f)})},
        // A string without the array bit: its length is its number of elements.
        {9, 9, 10, "Gerätename", label},
        {10, 10 | ARR, 4, "Octets", {0x00, 0xFF, 0x7F, 0x80}},
        {33, 33, 0, "N2", le(0x8000, 2), 1.0f, 0, 16384, 0, 514, 0x800E},
        {34, 34, 0, "N4", le(0x7FFFFFFF, 4)},
        {35, 35, 0, "V2", le(0xFFFF, 2)},
        {36, 36, 0, "L2", le(0x1234, 2)},
        {37, 37, 0, "R2", le(0x8001, 2)},
        {38, 38, 0, "T2", le(0x7FFF, 2)},
        {39, 39, 0, "T4", le(0xFFFFFFFFu, 4)},
        {40, 40, 0, "D2", le(1, 2)},
        {41, 41, 0, "E2", le(0xFFFE, 2)},
        {42, 42, 0, "C4", le(0x80000000u, 4)},
        {43, 43, 0, "X2", le(0xA5A5, 2)},
        {44, 44, 0, "X4", le(0x5A5A5A5Au, 4)},
        // Read only and reset only: written, and kept by an offline load.
        {100, 4 | PD_ID_READ_ONLY, 0, "Istposition", le(0xFFFFFFF6u, 4), 1.2345678e-7f},
        {947, 6 | PD_ID_RESET_ONLY | ARR, 2, "Fehlernummer", cat({le(800, 2), le(0, 2)})},
        // A name of 40 characters, two of them not ASCII.
        {500, 7, 0, "Übergangsgeschwindigkeit der Achse Nr. Ä", le(42, 4), 0.0001f, 1, 100000, 0x0102, 3, 4},
    };
}

// Builds a Parameter element indented by two spaces, with its values indented further, the way the
// saved files lay it out. The attributes arrive as one ready string, usually from attributesXml.
std::string parameterXml(const std::string& attributes, const std::string& values) {
    return "  <Parameter " + attributes + ">\n" + values + "  </Parameter>\n";
}

// One ParameterValue holding a single typed element: valueXml(1, "I32Value", "-7") gives the value
// of subindex 1 in an I32Value element. No escaping is applied to the text.
std::string valueXml(int subindex, const std::string& element, const std::string& text) {
    return "    <ParameterValue Subindex=\"" + std::to_string(subindex) + "\">\n      <Value>\n        <" + element +
           ">" + text + "</" + element + ">\n      </Value>\n    </ParameterValue>\n";
}

// All thirteen Parameter attributes, in the order the writer's output is checked for. Only number,
// identifier, element count and name vary; the factor is 1 and every other field is 0.
std::string attributesXml(int pnu, int id, int elements, const std::string& name = "P") {
    return "ParameterNumber=\"" + std::to_string(pnu) + "\" Identifier=\"" + std::to_string(id) +
           "\" NumberOfArrayElementsOrStringLength=\"" + std::to_string(elements) +
           "\" StandardizationFactor=\"1\" ValueAttribute=\"0\" Reserved=\"0\" Name=\"" + name +
           "\" LowLimit=\"0\" HighLimit=\"0\" Reserved2=\"0\" IdExtension=\"0\" PZDReference=\"0\" "
           "PZDNormalization=\"0\"";
}

// Wraps the parameters in the PROFIdrive root element with both namespace declarations and a
// schema location. Because the broken-parameter cases expect this document to pass xmllint, only
// the parameter part differs between them.
std::string documentXml(const std::string& parameters) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n"
           "<tamsel:profidriveObjectDirectory xmlns:tamsel=\"VelmoraObjectDirectorySchema\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xsi:schemaLocation=\"VelmoraObjectDirectorySchema /elsewhere/xsd/VelmoraOD.xsd\">\n" +
           parameters + "</tamsel:profidriveObjectDirectory>\n";
}

class PROFIdriveXmlTest : public XmlFixture {
protected:
    // Every test starts with the PROFIdrive family registered, with the English texts the string
    // comparisons expect (g_language 1), and with the offline interface, so a load builds the
    // directory instead of comparing with a drive.
    void SetUp() override {
        XmlFixture::SetUp();
        RegisterPROFIdriveXML();
        g_language = 1;
        CObjectDirectory::SetBusInterface(PD_BUS_INTERFACE_OFFLINE);
    }
    void TearDown() override {
        // Sets the interface back to 0, so the serial interface the online tests switch to does
        // not carry into the next test.
        CObjectDirectory::SetBusInterface(0);
        XmlFixture::TearDown();
    }
    // Writes content into the test folder and returns its path. The check is EXPECT, so after a
    // failed write the caller goes on and fails at the load.
    std::string write(const std::string& name, const std::string& content) {
        EXPECT_TRUE(testenv::writeFile(file(name), content));
        return file(name);
    }
    // The drive's directory: every type, the list of parameters (P980) and
    // the firmware image (P880), which files leave out.
    std::unique_ptr<CPROFIdriveODOffline> driveDirectory() {
        // Built the same way every time it is needed, so its saved file has the same bytes in each
        // test.
        auto od = std::make_unique<CPROFIdriveODOffline>();
        std::vector<uint8_t> list;
        // Each parameter number from everyType enters the P980 list as two little-endian bytes, in
        // everyType's order.
        for (const Param& p : everyType()) {
            addParam(*od, p);
            list = cat({list, le(p.pnu, 2)});
        }
        // Four elements with no values given; addParam fills them with zeros.
        addParam(*od, {880, 7 | ARR, 4, "Firmware", {}});
        // After the everyType numbers come 880, 980 itself and a closing 0. With the 25 parameters
        // of everyType the list holds 28 numbers, so P980 gets list.size() / 2 = 56 / 2 = 28
        // elements.
        list = cat({list, le(880, 2), le(980, 2), le(0, 2)});
        addParam(*od, {980, 6 | PD_ID_READ_ONLY | ARR, static_cast<uint16_t>(list.size() / 2), "Param.-Liste", list});
        return od;
    }
};

// ----- the document and the offline directory -----

TEST_F(PROFIdriveXmlTest, RoundTripOfEveryDataTypeGivesIdenticalFilesAndValues) {
    auto first = driveDirectory();
    // A result of 0 means the file was saved. ASSERT stops the test here, since every later step
    // reads this file.
    ASSERT_EQ(CXMLProcessor::SaveXML(*first, file("a.xml")), 0);

    // A fresh offline directory, so every entry it ends up with comes from the file.
    auto second = std::make_unique<CPROFIdriveODOffline>();
    // On failure, the messages the loader showed are printed with the assertion.
    ASSERT_EQ(CXMLProcessor::LoadXML(*second, file("a.xml")), 0) << ::testing::PrintToString(shown);
    EXPECT_EQ(second->GetErrorCount(), 0);
    // A successful offline load leaves the directory running; the refusal tests check that a
    // refused load does not.
    EXPECT_EQ(second->GetState(), STATE_RUNNING);
    ASSERT_EQ(CXMLProcessor::SaveXML(*second, file("b.xml")), 0);
    // Saving what was loaded gives the same bytes again, so writing and reading agree on every
    // type, attribute and character.
    EXPECT_EQ(testenv::readFile(file("a.xml")), testenv::readFile(file("b.xml")));
    EXPECT_TRUE(shown.empty()) << ::testing::PrintToString(shown);

    // Every parameter but the firmware image, with all it describes.
    EXPECT_EQ(second->FindEntry(880), nullptr);
    // Only the firmware image is left out, so the loaded directory has 26 entries against the
    // drive's 27.
    EXPECT_EQ(second->GetEntryCount(), first->GetEntryCount() - 1);
    for (int i = 0; i < first->GetEntryCount(); ++i) {
        // first was built only by addParam, so every entry is a CPROFIdriveEntry and the cast
        // cannot give null.
        auto* a = dynamic_cast<CPROFIdriveEntry*>(first->GetEntry(i));
        if (a->GetNumber() == 880)
            continue;
        auto* b = second->FindPDEntry(a->GetNumber());
        ASSERT_NE(b, nullptr) << a->GetNumber();
        SCOPED_TRACE(a->GetName());
        EXPECT_EQ(b->GetName(), a->GetName());
        EXPECT_EQ(b->GetValueBytes(), a->GetValueBytes());
        EXPECT_EQ(b->GetID(), a->GetID());
        EXPECT_EQ(b->GetNumberOfElements(), a->GetNumberOfElements());
        // Compared as bits rather than as floats, so a factor that differs only in its last bit
        // still fails.
        EXPECT_EQ(std::bit_cast<uint32_t>(b->GetStdFactor()), std::bit_cast<uint32_t>(a->GetStdFactor()));
        EXPECT_EQ(b->GetVarAttribute(), a->GetVarAttribute());
        EXPECT_EQ(b->GetMinimum(), a->GetMinimum());
        EXPECT_EQ(b->GetMaximum(), a->GetMaximum());
        EXPECT_EQ(b->GetPZDReference(), a->GetPZDReference());
        EXPECT_EQ(b->GetPZDNormalisation(), a->GetPZDNormalisation());
    }
    // The 40-character name comes back whole, both non-ASCII letters included.
    EXPECT_EQ(second->FindEntry(500)->GetName(), "Übergangsgeschwindigkeit der Achse Nr. Ä");

    // What the file says of some of them.
    const std::string doc = testenv::readFile(file("a.xml"));
    // Each listed part must appear in the document. They include the root with its namespace, P9's
    // Windows text written one character per VisibleStringValue element in UTF-8, integers and
    // floats at their limits, P100's factor written as 1.2345679e-07, and the third array element
    // at subindex 2. The check after the loop requires the first Parameter's start tag to keep the
    // format's attribute order.
    for (const char* part : {"<tamsel:profidriveObjectDirectory xmlns:tamsel=\"VelmoraObjectDirectorySchema\"",
                             "<VisibleStringValue>ö</VisibleStringValue>", "<VisibleStringValue>€</VisibleStringValue>",
                             "<OctetStringVlaue>FF</OctetStringVlaue>", "<OctetStringVlaue>00</OctetStringVlaue>",
                             "<FloatValue>1.5e-07</FloatValue>", "<I32Value>-2147483648</I32Value>",
                             "<U32Value>4294967295</U32Value>", "<I8Value>-128</I8Value>", "HighLimit=\"4294967295\"",
                             "StandardizationFactor=\"1.2345679e-07\"", "<ParameterValue Subindex=\"2\">"})
        EXPECT_NE(doc.find(part), std::string::npos) << part;
    // The attributes in the order of the format, not the toolkit's.
    EXPECT_NE(
        doc.find("\n  <Parameter ParameterNumber=\"1\" Identifier=\"1\" NumberOfArrayElementsOrStringLength=\"0\" "
                 "StandardizationFactor=\"1\" ValueAttribute=\"0\" Reserved=\"0\" Name=\"Boolean\" "
                 "LowLimit=\"0\" HighLimit=\"0\" Reserved2=\"0\" IdExtension=\"0\" PZDReference=\"0\" "
                 "PZDNormalization=\"0\">\n"),
        std::string::npos)
        << doc.substr(0, 600);
    // The root of a PROFIdrive file carries no product name, and the firmware image P880 is not
    // written at all.
    EXPECT_EQ(doc.find("ProductName"), std::string::npos);
    EXPECT_EQ(doc.find("ParameterNumber=\"880\""), std::string::npos);

    // The schema checks need xmllint, so they come after every other check of the test.
    REQUIRE_PEER(xmltest::haveXmllint(), "xmllint (libxml2-utils) is not installed");
    EXPECT_TRUE(xmltest::xmllintAccepts(file("a.xml")));
    EXPECT_TRUE(xmltest::xmllintAccepts(file("b.xml")));
}

TEST_F(PROFIdriveXmlTest, EmptyDirectorySavedLoadsAgainAndRuns) {
    CPROFIdriveODOffline empty;
    // A directory with no entries still gives a file that the schema accepts and that loads back
    // running and empty.
    ASSERT_EQ(CXMLProcessor::SaveXML(empty, file("empty.xml")), 0);
    CPROFIdriveODOffline loaded;
    EXPECT_EQ(CXMLProcessor::LoadXML(loaded, file("empty.xml")), 0) << ::testing::PrintToString(shown);
    EXPECT_EQ(loaded.GetState(), STATE_RUNNING);
    EXPECT_EQ(loaded.GetEntryCount(), 0);
    REQUIRE_PEER(xmltest::haveXmllint(), "xmllint (libxml2-utils) is not installed");
    EXPECT_TRUE(xmltest::xmllintAccepts(file("empty.xml")));
}

// A CANopen file is no PROFIdrive directory, however valid it is.
TEST_F(PROFIdriveXmlTest, CanopenDocumentIsRefusedWithItsReason) {
    // valid.xml is the CANopen fixture that the CANopen tests load without error; the PROFIdrive
    // family must refuse it.
    const std::string path = testenv::sourceDir() + "/tests/fixtures/xml/valid.xml";
    CPROFIdriveODOffline od;
    // Refused as invalid: no entry is taken and the directory is not running.
    EXPECT_EQ(CXMLProcessor::LoadXML(od, path), xmlod::LOAD_INVALID);
    EXPECT_NE(od.GetState(), STATE_RUNNING);
    EXPECT_EQ(od.GetEntryCount(), 0);
    EXPECT_EQ(shownWith("Syntax Error: Line 2"), 1u) << ::testing::PrintToString(shown);
    // One error record, named by the file's path, stating the root element found and the one this
    // directory reads.
    const auto errors = od.GetErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].name, path);
    EXPECT_NE(errors[0].message.find("the file holds tamsel:canOpenObjectDirectory, not the "
                                     "tamsel:profidriveObjectDirectory this directory reads"),
              std::string::npos)
        << errors[0].message;
}

// A broken parameter after a good one ends the offline load: the result,
// the error record, and no value written outside a parameter.
TEST_F(PROFIdriveXmlTest, BrokenParameterEndsTheOfflineLoadWithItsRecord) {
    // A valid U32 parameter P1 holding 7 comes first in every document, so each case also shows
    // that what came before the broken parameter stays loaded.
    const std::string good = parameterXml(attributesXml(1, 7, 0, "Good"), valueXml(0, "U32Value", "7"));
    struct Case {
        const char* name;
        std::string parameter;
        int result;
        std::string message; // the record's message, exactly
    };
    // Identifier 6 is the U16 type and 4 the I32 type, as in everyType, and ARR makes them arrays.
    // Each message is compared exactly, with its double blanks.
    const Case cases[] = {
        {"no array, yet 3 elements", parameterXml(attributesXml(2, 6, 3), valueXml(0, "U16Value", "1")),
         xmlod::LOAD_INCONSISTENT, "Parameter is no array, but number of array elements  3"},
        {"no array, yet two values",
         parameterXml(attributesXml(2, 6, 0), valueXml(0, "U16Value", "1") + valueXml(1, "U16Value", "2")),
         xmlod::LOAD_INCONSISTENT, "Parameter no array, but more than one parameter values specified in XML file."},
        {"an array of 3 with two values",
         parameterXml(attributesXml(2, 6 | ARR, 3), valueXml(0, "U16Value", "1") + valueXml(1, "U16Value", "2")),
         xmlod::LOAD_INCONSISTENT,
         "Number of XML parameter values inconsistent with array length. XML Attribute "
         "NumberOfArrayElementsOrStringLength=3 Array Values: 2"},
        {"a data type without an element",
         parameterXml(attributesXml(2, 11, 0), "    <ParameterValue Subindex=\"0\"><Value/></ParameterValue>\n"),
         xmlod::LOAD_INVALID, "Data type unknown . Data Type: 11"},
        {"a value of another type", parameterXml(attributesXml(2, 6, 0), valueXml(0, "I32Value", "1")),
         xmlod::LOAD_INVALID, "Data type not consistent.  Parameter=2 (0x0002), Type=6, XML: Type=I32Value"},
        // The subindex names the element the value is for: one beyond the
        // parameter is refused, it must not grow the value bytes.
        {"a subindex beyond the elements",
         parameterXml(attributesXml(2, 4 | ARR, 2), valueXml(0, "I32Value", "1") + valueXml(255, "I32Value", "2")),
         xmlod::LOAD_INCONSISTENT,
         "Number of XML parameter values inconsistent with array length. Subindex=255 XML Attribute "
         "NumberOfArrayElementsOrStringLength=2"},
        {"a subindex given twice",
         parameterXml(attributesXml(2, 4 | ARR, 2), valueXml(1, "I32Value", "1") + valueXml(1, "I32Value", "2")),
         xmlod::LOAD_INCONSISTENT,
         "Number of XML parameter values inconsistent with array length. Subindex=1 XML Attribute "
         "NumberOfArrayElementsOrStringLength=2"},
    };
    // Each case rewrites the same broken.xml, so a case can only ever read its own document.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("broken.xml", documentXml(good + c.parameter));
        // Each case is valid by the schema: the family refuses it, not the validation.
        if (xmltest::haveXmllint()) {
            EXPECT_TRUE(xmltest::xmllintAccepts(path));
        }
        // A new directory per case, so records and entries from an earlier case cannot be counted
        // here.
        CPROFIdriveODOffline od;
        EXPECT_EQ(CXMLProcessor::LoadXML(od, path), c.result);
        EXPECT_NE(od.GetState(), STATE_RUNNING);
        // Exactly one record, numbered 2 for the broken parameter; the good P1 brings none.
        ASSERT_EQ(od.GetErrorCount(), 1);
        const CODErrorRecord record = od.GetErrors()[0];
        EXPECT_EQ(record.number, 2);
        EXPECT_EQ(record.message, c.message);
        // The good parameter before it stays; the broken one is not added.
        ASSERT_EQ(od.GetEntryCount(), 1);
        // The good parameter holds 7, so P1 was complete before the load stopped at P2.
        EXPECT_EQ(od.FindEntry(1)->GetValue(0), 7u);
    }
}

// OrderParameterAttributes rewrites only the start tags of Parameter elements. It puts the
// attributes named in order first, in that order, and the others after them, leaving values and
// escapes as they are.
TEST(PROFIdriveXmlOrder, ParameterStartTagsTakeTheGivenAttributeOrder) {
    const std::vector<std::string> order = {"A", "B", "C"};
    struct Case {
        const char* name;
        std::string in, out;
    };
    // Case two has a blank inside a value and an entity, neither of which may split or unescape an
    // attribute. Case three has a Parameter tag only as escaped text, plus a ParameterValue tag
    // whose name merely begins with Parameter; both stay untouched. Case four reorders two tags
    // independently.
    const Case cases[] = {
        {"sorted by name", "<Parameter B=\"2\" C=\"3\" A=\"1\">\n", "<Parameter A=\"1\" B=\"2\" C=\"3\">\n"},
        {"self-closed, an attribute not in the order last", "<Parameter Z=\"9\" C=\"x y\" A=\"&gt;\"/>",
         "<Parameter A=\"&gt;\" C=\"x y\" Z=\"9\"/>"},
        {"other elements and texts untouched",
         "<ParameterValue C=\"1\" A=\"2\"><Value>&lt;Parameter C=\"1\" A=\"2\"&gt;</Value>",
         "<ParameterValue C=\"1\" A=\"2\"><Value>&lt;Parameter C=\"1\" A=\"2\"&gt;</Value>"},
        {"two tags", "<r><Parameter C=\"3\" B=\"2\">x</Parameter><Parameter B=\"5\" A=\"4\"></Parameter></r>",
         "<r><Parameter B=\"2\" C=\"3\">x</Parameter><Parameter A=\"4\" B=\"5\"></Parameter></r>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(xmlod::OrderParameterAttributes(c.in, order), c.out) << c.name;
}

TEST_F(PROFIdriveXmlTest, VisibleStringElementsKeepEveryByte) {
    // Every byte from 0 to 255 goes to its element text and back unchanged, so a string value
    // loses no byte through a file.
    for (unsigned b = 0; b < 256; ++b) {
        const auto byte = static_cast<uint8_t>(b);
        EXPECT_EQ(CPROFIdriveXMLFamily::StringElementByte(CPROFIdriveXMLFamily::StringElementText(byte)), byte) << b;
    }
    // Byte 0xE4 is written as "ä" in UTF-8, and byte 0 as an empty text.
    EXPECT_EQ(CPROFIdriveXMLFamily::StringElementText(0xE4), "ä");
    EXPECT_EQ(CPROFIdriveXMLFamily::StringElementText(0), "");
}

// ----- online: the file compared with the drive's directory -----

TEST_F(PROFIdriveXmlTest, OnlineLoadTakesTheFileValuesAndRecordsEveryDifference) {
    // The drive's own directory is saved first, so the unchanged file matches it exactly.
    auto drive = driveDirectory();
    ASSERT_EQ(CXMLProcessor::SaveXML(*drive, file("saved.xml")), 0);
    std::string saved = testenv::readFile(file("saved.xml"));
    // From here on, loads compare the file with the directory instead of replacing it; TearDown
    // sets the interface back.
    CObjectDirectory::SetBusInterface(PD_BUS_INTERFACE_SERIAL);

    // The same file: nothing to report, the values stay.
    const std::vector<uint8_t> before = drive->FindEntry(4)->GetValueBytes();
    EXPECT_EQ(CXMLProcessor::LoadXML(*drive, file("saved.xml")), 0);
    EXPECT_EQ(drive->GetErrorCount(), 0) << (drive->GetErrorCount() ? drive->GetErrors()[0].message : "");
    EXPECT_EQ(drive->FindEntry(4)->GetValueBytes(), before);
    // The directory from driveDirectory was never loaded offline, so it is not running, and the
    // online loads leave it that way.
    EXPECT_NE(drive->GetState(), STATE_RUNNING) << "an online load does not touch the state";

    // A changed value becomes the entry's value bytes; a changed
    // description, a parameter the drive lacks and one the file lacks are
    // recorded; a read-only parameter of the file is not taken.
    using xmltest::editParameter;
    using xmltest::replaced;
    // P4's second element changes from 2147483647 to -7; its first element, -2147483648, stays as
    // it is.
    ASSERT_TRUE(editParameter(saved, 4, [](const std::string& p) {
        return replaced(p, "<I32Value>2147483647</I32Value>", "<I32Value>-7</I32Value>");
    }));
    // P35's attribute becomes 9 against the drive's 0: a description difference.
    ASSERT_TRUE(editParameter(
        saved, 35, [](const std::string& p) { return replaced(p, "ValueAttribute=\"0\"", "ValueAttribute=\"9\""); }));
    // Renumbering P36 to 777 makes, at once, a parameter the drive lacks and one the file lacks.
    ASSERT_TRUE(editParameter(saved, 36, [](const std::string& p) {
        return replaced(p, "ParameterNumber=\"36\"", "ParameterNumber=\"777\"");
    }));
    // P100 is read-only. Its drive value 0xFFFFFFF6 reads as -10 in I32, and the file now says 99.
    ASSERT_TRUE(editParameter(saved, 100, [](const std::string& p) {
        return replaced(p, "<I32Value>-10</I32Value>", "<I32Value>99</I32Value>");
    }));
    const std::string path = write("changed.xml", saved);
    EXPECT_EQ(CXMLProcessor::LoadXML(*drive, path), 0);

    // Only the edited element changes: 0x80000000 stays first, and -7 is stored second as
    // 0xFFFFFFF9.
    EXPECT_EQ(drive->FindEntry(4)->GetValueBytes(), cat({le(0x80000000u, 4), le(static_cast<uint32_t>(-7), 4)}));
    EXPECT_EQ(drive->FindEntry(100)->GetValue(0), 0xFFFFFFF6u) << "read-only: not taken";
    struct Expected {
        uint16_t number;
        std::string message;
    };
    // The records come in this order: P35's description difference, then 777 (unknown to the
    // drive) with message 1063, then P36 (missing from the file) with message 1071. The loop
    // compares them by position.
    const Expected expected[] = {
        {35, "Different Parameter Descriptions : Variable Attribute XML: 9 Drive: 0"},
        {777, xmlod::Message(1063)},
        {36, xmlod::Message(1071)},
    };
    const std::vector<CODErrorRecord> errors = drive->GetErrors();
    ASSERT_EQ(errors.size(), std::size(expected));
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(errors[i].number, expected[i].number);
        EXPECT_EQ(errors[i].message, expected[i].message);
    }
    // The name comes from the drive's P36, because the file holds no P36 to take it from.
    EXPECT_EQ(errors[2].name, "L2") << "the missing parameter's name comes from the directory";
}

TEST_F(PROFIdriveXmlTest, ProblemsAndOnlineValuesAreTraced) {
    const std::string log = file("xml.log");
    // Traces into a file in the test folder at level 5, so the loader's detail lines are written.
    OpenTrace(log);
    SetTraceLevel(5);
    // Offline, a broken parameter: its number twice and the message.
    CPROFIdriveODOffline offline;
    // A U16 that is not an array yet has 3 elements: the same fault as the first broken-parameter
    // case.
    const std::string broken =
        write("broken.xml", documentXml(parameterXml(attributesXml(2, 6, 3), valueXml(0, "U16Value", "1"))));
    EXPECT_EQ(CXMLProcessor::LoadXML(offline, broken), xmlod::LOAD_INCONSISTENT);
    // Online, the size and every value taken.
    auto drive = driveDirectory();
    CObjectDirectory::SetBusInterface(PD_BUS_INTERFACE_SERIAL);
    // A single parameter, P4, with the elements 1 and -7, loaded online into the drive's
    // directory.
    const std::string values =
        write("values.xml", documentXml(parameterXml(attributesXml(4, 4 | ARR, 2, "I32 limits"),
                                                     valueXml(0, "I32Value", "1") + valueXml(1, "I32Value", "-7"))));
    EXPECT_EQ(CXMLProcessor::LoadXML(*drive, values), 0);
    SetTraceLevel(1);
    const std::string trace = testenv::readFile(log);
    // The expected lines use CRLF breaks, which traceFileForm turns into the form the log file
    // holds. The refused parameter is named as 2 and as 0x2. The values are traced little-endian,
    // so -7 appears as 0xf9 0xff 0xff 0xff.
    for (const char* line : {
             "\r\nParam 2 (0x2): Parameter is no array, but number of array elements  3",
             "\r\npostProcessProfidriveParameter(): Parameter 4, Size = 4\r\n",
             "\r\npostProcessProfidriveParameter: Parameter 4:0, Value: 0x01 0x00 0x00 0x00 ",
             "\r\npostProcessProfidriveParameter: Parameter 4:1, Value: 0xf9 0xff 0xff 0xff ",
         })
        EXPECT_NE(trace.find(testenv::traceFileForm(line)), std::string::npos) << line;
    // Both values were taken into P4 as well as traced.
    EXPECT_EQ(drive->FindEntry(4)->GetValueBytes(), cat({le(1, 4), le(static_cast<uint32_t>(-7), 4)}));
}

} // namespace
