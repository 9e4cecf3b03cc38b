// Object directory files end to end: tamsel-cli reads the simulated
// CANopen drive's directory, saves it, loads it offline and online, and
// exports it as a device configuration file that the simulated drive then
// starts on; and the same round trips for the simulated PROFIdrive drive
// over the serial link.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/HostRunFixture.h"
#include "support/Program.h"
#include "support/TestEnv.h"
#include "XmlTestSupport.h"

namespace {

using testenv::Program;

// Script opening shared by both CANopen tests: it queues the default EDS path as the answer to a
// later file prompt, starts on bus interface 7, waits for OnSelectSlave, selects device 0 by
// passing GetDevice's result on as $_, and then waits for state 16 with the script's limits of 60
// and 90.
std::string running() {
    return "SetLanguageEnglish\n"
           "LoadRegistrySettings\n"
           "answer file \"" +
           testenv::defaultEdsPath() +
           "\"\n"
           "SelectBusInterface 7\n"
           "Start\n"
           "wait OnSelectSlave 60\n"
           "GetDevice 0\n"
           "SetDevice $_\n"
           "waitstate 16 90\n";
}

// Wraps a path in double quotes, in the way running() writes its file argument, so that a path
// with blanks stays one script argument.
std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// Builds on HostRunFixture's drive, cli, env, startDrive, rememberSlave and runScript; file()
// places every written or read file in the fixture environment's own folder.
class XmlRunTest : public testenv::HostRunFixture {
protected:
    std::string file(const std::string& name) const { return env.dir().file(name); }
};

// Round trip online to offline: a value is set on the drive and saved, the saved file loads back
// online, it alone fills an offline directory, and that directory saved again must give the
// identical file.
TEST_F(XmlRunTest, DirectoryReadFromTheDriveSurvivesSaveOfflineLoadAndSave) {
    startDrive(drive);
    rememberSlave();
    // 12345 is written, the entry is re-requested and then read, so the drive's value is known
    // before SaveXML; the offline half looks for the same number coming from the file alone.
    runScript(cli, running() +
                       "SetParamValue 0x6081 0 12345\n"
                       "sleep 500\n"
                       "RequestUpdate 0x6081\n"
                       "sleep 500\n"
                       "GetParamValue 0x6081 0\n"
                       "SaveXML " +
                       quoted(file("online.xml")) + "\nExportDCF " + quoted(file("drive.dcf")) +
                       "\n"
                       // Online, a file's values become value bytes without errors.
                       "LoadFromXML " +
                       quoted(file("online.xml")) +
                       "\n"
                       "GetNumberOfErrors\n");
    // ASSERT stops the test on a failed run, so the result checks below never read results from a
    // script that did not finish with 0.
    ASSERT_EQ(cli.finish(120000), 0) << cli.all("OnItemStateChanged");
    EXPECT_EQ(cli.result("GetParamValue"), "12345") << cli.all("OnItemStateChanged");
    EXPECT_EQ(cli.result("SaveXML"), "0");
    EXPECT_EQ(cli.result("ExportDCF"), "0");
    // LoadFromXML reports "true" for success, while SaveXML and ExportDCF report "0"; each check
    // uses its own command's form.
    EXPECT_EQ(cli.result("LoadFromXML"), "true") << cli.all("OnItemStateChanged");
    EXPECT_EQ(cli.result("GetNumberOfErrors"), "0");

    // Offline: the file alone fills the directory, which then runs; the
    // control's Start still refuses the offline bus interface.
    Program offline;
    // Start is called before the load on offline bus interface 6, so the first GetState shows the
    // refusal and the second shows what LoadOfflineXML alone achieved.
    const std::string script = "SetLanguageEnglish\n"
                               "SelectBusInterface 6\n"
                               "Start\n"
                               "GetState\n"
                               "LoadOfflineXML 6 " +
                               quoted(file("online.xml")) +
                               "\n"
                               "GetState\n"
                               "GetNumberOfErrors\n"
                               "GetParamValue 0x6081 0\n"
                               "SaveXML " +
                               quoted(file("offline.xml")) + "\n";
    // The script gets its own name, offline.tsc, next to the first run's script.
    runScript(offline, script, "offline.tsc");
    ASSERT_EQ(offline.finish(60000), 0) << offline.all();
    // result(name, n) picks the n-th result of a repeated command, counting from 1: here the
    // GetState after Start, and at 85 the one after the load.
    EXPECT_EQ(offline.result("GetState", 1), "-1") << "Start refuses bus interface 6";
    EXPECT_EQ(offline.result("LoadOfflineXML"), "0") << offline.all();
    EXPECT_EQ(offline.result("GetState", 2), "16");
    EXPECT_EQ(offline.result("GetNumberOfErrors"), "0");
    EXPECT_EQ(offline.result("GetParamValue"), "12345");
    EXPECT_EQ(offline.result("SaveXML"), "0");
    // The size floor keeps two empty or near-empty files from passing as equal; byte equality then
    // shows that save, offline load and save lose nothing.
    const std::string first = testenv::readFile(file("online.xml"));
    EXPECT_GT(first.size(), 10000u);
    EXPECT_EQ(first, testenv::readFile(file("offline.xml")));

    // Placed last so that without xmllint only the schema check is skipped, after the round-trip
    // checks have already run.
    REQUIRE_PEER(xmltest::haveXmllint(), "xmllint (libxml2-utils) is not installed");
    EXPECT_TRUE(xmltest::xmllintAccepts(file("online.xml")));
}

// A DCF exported from the running drive must carry the commissioning section and the set values,
// and a second simulated drive started on that file must answer with them.
TEST_F(XmlRunTest, DriveStartedOnTheExportedConfigurationAnswersItsValues) {
    startDrive(drive);
    rememberSlave();
    // Two entries get distinct values, so that a swap or a default would show in the read-back;
    // the pause comes before the export.
    runScript(cli, running() +
                       "SetParamValue 0x6081 0 23456\n"
                       "SetParamValue 0x6083 0 34567\n"
                       "sleep 800\n"
                       "ExportDCF " +
                       quoted(file("drive.dcf")) + "\n");
    ASSERT_EQ(cli.finish(120000), 0) << cli.all("OnItemStateChanged");
    ASSERT_EQ(cli.result("ExportDCF"), "0");
    const std::string dcf = testenv::readFile(file("drive.dcf"));
    // The section and NodeId=5 must follow each other with CRLF line ends; the first 800
    // characters are printed to show what was written instead.
    EXPECT_NE(dcf.find("[DeviceComissioning]\r\nNodeId=5\r\n"), std::string::npos) << dcf.substr(0, 800);
    EXPECT_NE(dcf.find("Baudrate="), std::string::npos);
    EXPECT_NE(dcf.find("[6081]"), std::string::npos);
    // The first drive is stopped before the second one starts on the DCF, so that the reader can
    // only reach the second.
    drive.stop();

    // The drive, started on the file, holds the commissioned values; the
    // tool reads them back from it.
    Program second;
    startDrive(second, {"--eds", file("drive.dcf")});
    Program reader;
    runScript(reader, running() + "GetParamValue 0x6081 0\nGetParamValue 0x6083 0\nGetParamValue 0x6084 0\n",
              "read.tsc");
    // EXPECT rather than ASSERT, so second.stop() below still runs when the reader fails; the
    // drive's own output is appended to show its side.
    EXPECT_EQ(reader.finish(120000), 0) << reader.all("OnItemStateChanged") << second.all();
    second.stop();
    EXPECT_EQ(reader.result("GetParamValue", 1), "23456") << reader.all("OnItemStateChanged");
    EXPECT_EQ(reader.result("GetParamValue", 2), "34567");
}

// ----- PROFIdrive -----

class PdXmlRunTest : public XmlRunTest {
protected:
    // Pseudo-terminal path read from the drive's start-up output by startPdDrive and used by
    // pdRunning; it is empty until startPdDrive has run.
    std::string device;

    // The PROFIdrive drive on a pseudo-terminal, with a parameter of every
    // data type the files carry.
    void startPdDrive() {
        // The drive's stored values go to pd.stored in the environment folder, and 115200 here
        // must match the rate pdRunning sets.
        ASSERT_TRUE(drive.start({testenv::binDir() + "/tamsel-simdrive", "--profidrive", "--pty", "--baud", "115200",
                                 "--every-type", "--store", env.dir().file("pd.stored")}));
        ASSERT_TRUE(drive.waitFor(": ready", 20000)) << drive.all();
        std::smatch m;
        const std::string all = drive.all();
        // Captures the /dev/pts/N path from the drive's announcement; without it there is no
        // serial device to give the tool.
        ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(PROFIdrive drive on (/dev/pts/[0-9]+) at)"))) << all;
        device = m[1];
    }
    // Script opening for PROFIdrive: bus interface 9 over the drive's pseudo-terminal at 115200,
    // then a wait for state 16 with a limit of 120.
    std::string pdRunning() const {
        return "SetLanguageEnglish\n"
               "SelectBusInterface 9\n"
               "SetSerialInterface \"" +
               device +
               "\" 115200\n"
               "Start\n"
               "waitstate 16 120\n";
    }
};

// PROFIdrive round trip: every data type's text in the saved file, an offline load that saves back
// identically, and an online comparison with an edited file that must give exactly four error
// records.
TEST_F(PdXmlRunTest, DirectoryReadFromTheDriveSurvivesSaveOfflineLoadAndSaveAndIsComparedOnline) {
    startPdDrive();
    // Online: read, save, and the saved file loads back without a record.
    runScript(cli, pdRunning() + "SaveXML " + quoted(file("online.xml")) + "\nLoadFromXML " +
                       quoted(file("online.xml")) + "\nGetNumberOfErrors\nGetParamValue 703 0\n");
    ASSERT_EQ(cli.finish(180000), 0) << cli.all();
    // The wait itself must report ok, so a state that was never reached shows here rather than as
    // empty results further on.
    ASSERT_EQ(cli.result("waitstate 16"), "ok") << cli.all();
    EXPECT_EQ(cli.result("SaveXML"), "0");
    EXPECT_EQ(cli.result("LoadFromXML"), "true") << cli.all();
    EXPECT_EQ(cli.result("GetNumberOfErrors"), "0");
    const std::string online = testenv::readFile(file("online.xml"));
    // Every data type with its values: integers at their limits, floats
    // that "%f" would lose, a Windows text beyond ASCII, octets.
    for (const char* part : {"<BoolValue>1</BoolValue>",
                             "<I8Value>-128</I8Value>",
                             "<I8Value>127</I8Value>",
                             "<I16Value>-32768</I16Value>",
                             "<I32Value>-2147483648</I32Value>",
                             "<I32Value>2147483647</I32Value>",
                             "<U8Value>255</U8Value>",
                             "<U16Value>65535</U16Value>",
                             "<U32Value>4294967295</U32Value>",
                             "<FloatValue>1.5e-07</FloatValue>",
                             "<FloatValue>-3.4028235e+38</FloatValue>",
                             "<VisibleStringValue>ö</VisibleStringValue>",
                             "<VisibleStringValue>€</VisibleStringValue>",
                             "<OctetStringVlaue>FF</OctetStringVlaue>",
                             "<OctetStringVlaue>00</OctetStringVlaue>",
                             "<N4Value>-2147483648</N4Value>",
                             "<X4Value>1515870810</X4Value>",
                             "Name=\"Typ Größe\"",
                             "StandardizationFactor=\"1.2345679e-07\"",
                             "HighLimit=\"4294967295\""})
        EXPECT_NE(online.find(part), std::string::npos) << part;
    // parameterTag matches the start tag whatever its attribute order, so no Parameter numbered
    // 880 may appear anywhere in the file.
    EXPECT_FALSE(std::regex_search(online, xmltest::parameterTag(880))) << "the firmware image is not saved";

    // Offline: the file alone fills the directory of bus interface 1, which
    // then runs; saved again it gives the same file.
    Program offline;
    // Same order as the CANopen offline run: Start on bus interface 1 first to see it refused,
    // then the load, with P703 and P1 read from the directory the file built.
    runScript(offline,
              "SetLanguageEnglish\nSelectBusInterface 1\nStart\nGetState\nLoadOfflineXML 1 " +
                  quoted(file("online.xml")) +
                  "\nGetState\nGetNumberOfErrors\nGetParamValue 703 0\nGetParamValue 1 0\nSaveXML " +
                  quoted(file("offline.xml")) + "\n",
              "offline.tsc");
    ASSERT_EQ(offline.finish(60000), 0) << offline.all();
    EXPECT_EQ(offline.result("GetState", 1), "-1") << "Start refuses bus interface 1";
    EXPECT_EQ(offline.result("LoadOfflineXML"), "0") << offline.all();
    EXPECT_EQ(offline.result("GetState", 2), "16");
    EXPECT_EQ(offline.result("GetNumberOfErrors"), "0");
    // P703 read offline from the file must equal what the online run read from the drive; P1 must
    // come out as 10000.
    EXPECT_EQ(offline.result("GetParamValue", 1), cli.result("GetParamValue"));
    EXPECT_EQ(offline.result("GetParamValue", 2), "10000");
    EXPECT_EQ(offline.result("SaveXML"), "0");
    EXPECT_EQ(online, testenv::readFile(file("offline.xml")));

    // Online again, a changed file: its values become the entries' values,
    // its differences error records. P1's description differs, P2 is not
    // in the file, and P304 is renumbered to one the drive lacks.
    std::string changed = online;
    using xmltest::editParameter;
    using xmltest::replaced;
    // editParameter's true only says the element was found; replaced leaves the text unchanged
    // when its search text is absent, which the error count and the value checks below would then
    // show.
    ASSERT_TRUE(editParameter(changed, 3, [](const std::string& p) {
        return replaced(p, "<I32Value>0</I32Value>", "<I32Value>-2147483648</I32Value>");
    }));
    ASSERT_TRUE(editParameter(
        changed, 1, [](const std::string& p) { return replaced(p, "ValueAttribute=\"0\"", "ValueAttribute=\"9\""); }));
    // An edit returning empty text deletes P2's whole element, so the drive has P2 and the file
    // does not.
    ASSERT_TRUE(editParameter(changed, 2, [](const std::string&) { return std::string(); }));
    ASSERT_TRUE(editParameter(changed, 304, [](const std::string& p) {
        return replaced(p, "ParameterNumber=\"304\"", "ParameterNumber=\"777\"");
    }));
    ASSERT_TRUE(testenv::writeFile(file("changed.xml"), changed));
    // A fresh online run against the same drive loads the edited file and reads out every record
    // and P3's value.
    Program compare;
    runScript(compare,
              pdRunning() + "LoadFromXML " + quoted(file("changed.xml")) +
                  "\nGetNumberOfErrors\nGetErrorText 0\nGetErrorText 1\nGetErrorText 2\nGetErrorText "
                  "3\nGetParamValue 3 0\n",
              "compare.tsc");
    ASSERT_EQ(compare.finish(180000), 0) << compare.all();
    EXPECT_EQ(compare.result("LoadFromXML"), "true") << compare.all();
    // Four records: P1's attribute 0 against 9, P777 unknown to the drive, and P2 and P304 present
    // only in the drive; P3's changed value adds no record.
    EXPECT_EQ(compare.result("GetNumberOfErrors"), "4") << compare.all();
    // results() returns every GetErrorText answer in script order, records 0 to 3.
    const std::vector<std::string> texts = compare.results("GetErrorText");
    ASSERT_EQ(texts.size(), 4u);
    // Head (number and, in English, the name) and message of each record.
    const char* expected[] = {"   1 (0x0001): Gear factor",
                              "Different Parameter Descriptions : Variable Attribute XML: 9 Drive: 0",
                              " 777 (0x0309): Position window",
                              "Parameter not in current Object Directory.",
                              "   2 (0x0002): Spindle pitch",
                              "Parameter appears in current drive's object directory, but not in XML file.",
                              " 304 (0x0130): Position window",
                              "Parameter appears in current drive's object directory, but not in XML file."};
    // Record i must hold head 2i and message 2i+1; heads give the number right-aligned to four
    // places and in hex, e.g. 777 as " 777 (0x0309)".
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_NE(texts[i].find(expected[2 * i]), std::string::npos) << texts[i];
        EXPECT_NE(texts[i].find(expected[2 * i + 1]), std::string::npos) << texts[i];
    }
    // The value from the file, the 32-bit minimum, has replaced the drive's 0 in the entry.
    EXPECT_EQ(compare.result("GetParamValue"), "-2147483648");

    // changed.xml is checked too, so the edits must have left a file that the schema still
    // accepts.
    REQUIRE_PEER(xmltest::haveXmllint(), "xmllint (libxml2-utils) is not installed");
    for (const char* name : {"online.xml", "offline.xml", "changed.xml"})
        EXPECT_TRUE(xmltest::xmllintAccepts(file(name))) << name;
}

} // namespace
