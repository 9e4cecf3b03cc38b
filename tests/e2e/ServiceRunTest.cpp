// The service page's directory transfer end to end, as scripts reach it
// (DownloadObjectDirectory): a directory read from the simulated CANopen
// drive on the hub and from the simulated PROFIdrive drive over its
// pseudo-terminal is saved to XML, a value is changed in the drive, the
// file is loaded and the whole directory goes back into the drive, which
// then holds the saved value again.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/HostRunFixture.h"
#include "support/Program.h"
#include "support/TestEnv.h"

namespace {

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

class ServiceRunTest : public testenv::HostRunFixture {
protected:
    std::string file(const std::string& name) const { return env.dir().file(name); }

    // The round trip over one parameter: saved at `saved`, changed to
    // `changed` in the drive, back to `saved` by the download.
    std::string roundTrip(const std::string& number, const std::string& saved, const std::string& changed) {
        return "SetParamValue " + number + " 0 " + saved + "\nwait OnItemStateChanged(" + number +
               ", 0) 10\n"
               "SaveXML " +
               quoted(file("saved.xml")) + "\nSetParamValue " + number + " 0 " + changed +
               "\nwait OnItemStateChanged(" + number +
               ", 0) 10\n"
               "LoadFromXML " +
               quoted(file("saved.xml")) +
               "\n"
               "GetParamValue " +
               number +
               " 0\n"
               "DownloadObjectDirectory\n"
               "GetNumberOfErrors\n"
               "GetErrorText 0\n"
               "RequestUpdate " +
               number + "\nwait OnItemStateChanged(" + number + ", 2) 10\nGetParamValue " + number + " 0\n";
    }
};

TEST_F(ServiceRunTest, CANopenDirectoryGoesFromItsFileBackIntoTheDrive) {
    startDrive(drive);
    rememberSlave();
    runScript(cli, "SetLanguageEnglish\n"
                   "LoadRegistrySettings\n"
                   "answer file \"" +
                       testenv::defaultEdsPath() +
                       "\"\n"
                       "SelectBusInterface 7\n"
                       "Start\n"
                       "wait OnSelectSlave 60\n"
                       "GetDevice 0\n"
                       "SetDevice $_\n"
                       "waitstate 16 90\n" +
                       roundTrip("0x6081", "23456", "111"));
    ASSERT_EQ(cli.finish(180000), 0) << cli.all("OnItemStateChanged");
    EXPECT_EQ(cli.result("SaveXML"), "0");
    EXPECT_EQ(cli.result("LoadFromXML"), "true");
    EXPECT_EQ(cli.result("GetParamValue", 1), "23456") << "the file's value, before the download";
    EXPECT_EQ(cli.result("DownloadObjectDirectory"), "0") << cli.result("GetErrorText");
    EXPECT_EQ(cli.result("GetNumberOfErrors"), "0");
    EXPECT_EQ(cli.result("GetParamValue", 2), "23456") << "read back from the drive";
}

TEST_F(ServiceRunTest, PROFIdriveDirectoryGoesFromItsFileBackIntoTheDrive) {
    ASSERT_TRUE(testenv::writeFile(controlFile(), ""));
    ASSERT_TRUE(drive.start({testenv::binDir() + "/tamsel-simdrive", "--profidrive", "--pty", "--no-pace", "--store",
                             env.dir().file("pd.stored")}));
    ASSERT_TRUE(drive.waitFor(": ready", 20000)) << drive.all();
    std::smatch m;
    const std::string all = drive.all();
    ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(PROFIdrive drive on (/dev/pts/[0-9]+) at)"))) << all;
    const std::string device = m[1];
    runScript(cli, "SetLanguageEnglish\n"
                   "SelectBusInterface 9\n"
                   "SetSerialInterface \"" +
                       device +
                       "\" 115200\n"
                       "Start\n"
                       "waitstate 16 120\n"
                       "GetParamValue 500 0\n" +
                       roundTrip("1", "23456", "111") + "GetParamValue 500 0\n");
    ASSERT_EQ(cli.finish(180000), 0) << cli.all("OnItemStateChanged");
    EXPECT_EQ(cli.result("SaveXML"), "0");
    EXPECT_EQ(cli.result("LoadFromXML"), "true");
    const std::string download = cli.result("DownloadObjectDirectory");
    EXPECT_TRUE(download == "0" || download == "1") << download;
    // Parameters the drive refuses are listed; parameter 1 is not among them.
    EXPECT_EQ(cli.result("GetErrorText").find("   1 (0x0001)"), std::string::npos);
    EXPECT_EQ(cli.result("GetParamValue", 3), "23456") << "read back from the drive";
    // The access code left the drive with the download's end.
    EXPECT_EQ(cli.result("GetParamValue", 4), cli.result("GetParamValue", 1));
}

} // namespace
