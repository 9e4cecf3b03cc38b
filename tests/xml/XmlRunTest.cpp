// Object directory files end to end: tamsel-cli reads the simulated
// CANopen drive's directory, saves it, loads it offline and online, and
// exports it as a device configuration file that the simulated drive then
// starts on.
#include <gtest/gtest.h>

#include <string>

#include "support/HostRunFixture.h"
#include "support/Program.h"
#include "support/TestEnv.h"
#include "XmlTestSupport.h"

namespace {

using testenv::Program;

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

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

class XmlRunTest : public testenv::HostRunFixture {
protected:
    std::string file(const std::string& name) const { return env.dir().file(name); }
};

TEST_F(XmlRunTest, DirectoryReadFromTheDriveSurvivesSaveOfflineLoadAndSave) {
    startDrive(drive);
    rememberSlave();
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
    ASSERT_EQ(cli.finish(120000), 0) << cli.all("OnItemStateChanged");
    EXPECT_EQ(cli.result("GetParamValue"), "12345") << cli.all("OnItemStateChanged");
    EXPECT_EQ(cli.result("SaveXML"), "0");
    EXPECT_EQ(cli.result("ExportDCF"), "0");
    EXPECT_EQ(cli.result("LoadFromXML"), "true") << cli.all("OnItemStateChanged");
    EXPECT_EQ(cli.result("GetNumberOfErrors"), "0");

    // Offline: the file alone fills the directory, which then runs; the
    // control's Start still refuses the offline bus interface.
    Program offline;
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
    runScript(offline, script, "offline.tsc");
    ASSERT_EQ(offline.finish(60000), 0) << offline.all();
    EXPECT_EQ(offline.result("GetState", 1), "-1") << "Start refuses bus interface 6";
    EXPECT_EQ(offline.result("LoadOfflineXML"), "0") << offline.all();
    EXPECT_EQ(offline.result("GetState", 2), "16");
    EXPECT_EQ(offline.result("GetNumberOfErrors"), "0");
    EXPECT_EQ(offline.result("GetParamValue"), "12345");
    EXPECT_EQ(offline.result("SaveXML"), "0");
    const std::string first = testenv::readFile(file("online.xml"));
    EXPECT_GT(first.size(), 10000u);
    EXPECT_EQ(first, testenv::readFile(file("offline.xml")));

    REQUIRE_PEER(xmltest::haveXmllint(), "xmllint (libxml2-utils) is not installed");
    EXPECT_TRUE(xmltest::xmllintAccepts(file("online.xml")));
}

TEST_F(XmlRunTest, DriveStartedOnTheExportedConfigurationAnswersItsValues) {
    startDrive(drive);
    rememberSlave();
    runScript(cli, running() +
                       "SetParamValue 0x6081 0 23456\n"
                       "SetParamValue 0x6083 0 34567\n"
                       "sleep 800\n"
                       "ExportDCF " +
                       quoted(file("drive.dcf")) + "\n");
    ASSERT_EQ(cli.finish(120000), 0) << cli.all("OnItemStateChanged");
    ASSERT_EQ(cli.result("ExportDCF"), "0");
    const std::string dcf = testenv::readFile(file("drive.dcf"));
    EXPECT_NE(dcf.find("[DeviceComissioning]\r\nNodeId=5\r\n"), std::string::npos) << dcf.substr(0, 800);
    EXPECT_NE(dcf.find("Baudrate="), std::string::npos);
    EXPECT_NE(dcf.find("[6081]"), std::string::npos);
    drive.stop();

    // The drive, started on the file, holds the commissioned values; the
    // tool reads them back from it.
    Program second;
    startDrive(second, {"--eds", file("drive.dcf")});
    Program reader;
    runScript(reader, running() + "GetParamValue 0x6081 0\nGetParamValue 0x6083 0\nGetParamValue 0x6084 0\n",
              "read.tsc");
    EXPECT_EQ(reader.finish(120000), 0) << reader.all("OnItemStateChanged") << second.all();
    second.stop();
    EXPECT_EQ(reader.result("GetParamValue", 1), "23456") << reader.all("OnItemStateChanged");
    EXPECT_EQ(reader.result("GetParamValue", 2), "34567");
}

} // namespace
