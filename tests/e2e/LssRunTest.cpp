// A new drive commissioned by script: the simulated drive has no node id
// and runs at 500 kbit/s; the example script cli/examples/lss.tsc finds it
// by the Fastscan, gives it node 12 at 1000 kbit/s and stores them; the
// drive, restarted with the same command line, is node 12 at 1000 kbit/s,
// and the next commissioning run finds and reads it there.
#include <gtest/gtest.h>

#include <string>

#include "support/HostRunFixture.h"
#include "support/Program.h"
#include "support/TestEnv.h"

namespace {

class LssRunTest : public testenv::HostRunFixture {
protected:
    void startNewDrive() {
        ASSERT_TRUE(drive.start({testenv::binDir() + "/tamsel-simdrive", "--canopen", "--lss-unconfigured",
                                 "--bitrate", "500", "--serial-number", "0x42", "--hub", hub.address(), "--store",
                                 env.dir().file("new-drive.stored")}));
        ASSERT_TRUE(drive.waitFor("ready", 20000)) << drive.all();
    }
};

TEST_F(LssRunTest, ScriptGivesANewDriveNode12At1000AndTheNextRunFindsIt) {
    startNewDrive();
    ASSERT_TRUE(cli.start({testenv::binDir() + "/tamsel-cli", testenv::sourceDir() + "/cli/examples/lss.tsc"}));
    ASSERT_EQ(cli.finish(180000), 0) << cli.all();
    EXPECT_EQ(cli.result("LssFastscan"), "1");
    EXPECT_EQ(cli.result("LssGetIdentity", 1), "2620");   // 0xA3C
    EXPECT_EQ(cli.result("LssGetIdentity", 2), "1152");   // 0x480
    EXPECT_EQ(cli.result("LssGetIdentity", 3), "131079"); // 0x00020007
    EXPECT_EQ(cli.result("LssGetIdentity", 4), "66");     // 0x42
    EXPECT_EQ(cli.result("LssConfigureNodeId"), "0");
    EXPECT_EQ(cli.result("LssConfigureBitRate"), "0");
    EXPECT_EQ(cli.result("LssStore"), "0");
    EXPECT_EQ(cli.result("LssInquireNodeId"), "12");

    drive.stop();
    startNewDrive();
    EXPECT_NE(drive.all().find("node 12 "), std::string::npos) << drive.all();
    EXPECT_NE(drive.all().find("at 1000 kbit/s"), std::string::npos) << drive.all();

    testenv::Program run;
    runScript(run, "SetLanguageEnglish\n"
                   "UseNewSettings\n"
                   "answer file \"" +
                       testenv::defaultEdsPath() +
                       "\"\n"
                       "SelectBusInterface 7\n"
                       "Start\n"
                       "wait OnSelectSlave 90\n"
                       "GetNumberOfDevices\n"
                       "GetDevice 0\n"
                       "SetDevice $_\n"
                       "waitstate 16 120\n"
                       "GetParamValue 0x1018 4\n",
              "commission.tsc");
    ASSERT_EQ(run.finish(240000), 0) << run.all();
    EXPECT_EQ(run.result("GetNumberOfDevices"), "1");
    EXPECT_EQ(run.result("GetDevice"), "12");
    EXPECT_EQ(run.result("GetParamValue"), "66");
    run.stop();
}

TEST_F(LssRunTest, RefusalsAndAWrongIdentityComeBackAsResults) {
    startNewDrive();
    runScript(cli, "SetLanguageEnglish\n"
                   "LssActivateBitRate 100\n"                          // nothing given yet: -4
                   "LssConfigureBitRate 0xA3C 0x480 0x20007 0x42 3\n"  // 100 kbit/s: -4
                   "LssFastscan\n"                                     // found at 500 kbit/s
                   "LssStore 0xA3C 0x480 0x20007 0x43\n"               // no such drive: -5
                   "LssConfigureNodeId 0xA3C 0x480 0x20007 0x42 0\n"   // the drive's error 1
                   "LssGetIdentity 5 3\n"                              // beyond what was found: 0
                   "SelectBusInterface 7\n"
                   "Start\n"
                   "LssFastscan\n");                                   // a directory owns the bus: -1
    ASSERT_EQ(cli.finish(180000), 0) << cli.all();
    EXPECT_EQ(cli.result("LssActivateBitRate"), "-4");
    EXPECT_EQ(cli.result("LssConfigureBitRate"), "-4");
    EXPECT_EQ(cli.result("LssStore"), "-5");
    EXPECT_EQ(cli.result("LssConfigureNodeId"), "1");
    EXPECT_EQ(cli.result("LssFastscan", 1), "1");
    EXPECT_EQ(cli.result("LssGetIdentity"), "0");
    EXPECT_EQ(cli.result("LssFastscan", 2), "-1");
}

} // namespace
