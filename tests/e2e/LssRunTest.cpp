// A new drive commissioned by script: the simulated drive has no node id
// and runs at 500 kbit/s; the example script cli/examples/lss.tsc finds it
// by the Fastscan, gives it node 12 at 1000 kbit/s and stores them; the
// drive, restarted with the same command line, is node 12 at 1000 kbit/s,
// and the next commissioning run finds and reads it there.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/HostRunFixture.h"
#include "support/Peer.h"
#include "support/Program.h"
#include "support/TestEnv.h"

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPythonCanMissing =
    "/usr/bin/python3 cannot import python-can's socketcand interface (Debian package python3-can missing)";

bool pythonCanAvailable() {
    if (::access(kPython, X_OK) != 0)
        return false;
    testenv::Program py;
    return py.start({kPython, "-c", "import can.interfaces.socketcand"}) && py.finish(60000) == 0;
}

// A frame as python-can's recorder prints it: "7E5 0 8 403c0a0000000000".
struct Seen {
    std::string id, data;
    int rtr = 0, dlc = 0;
};

std::vector<Seen> framesOf(const std::string& text) {
    std::vector<Seen> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Seen f;
        if (fields >> f.id >> f.rtr >> f.dlc) {
            fields >> f.data;
            out.push_back(f);
        }
    }
    return out;
}

uint8_t byteAt(const Seen& f, size_t i) {
    return static_cast<uint8_t>(std::stoul(f.data.substr(2 * i, 2), nullptr, 16));
}

class LssRunTest : public testenv::HostRunFixture {
protected:
    void startNewDrive() {
        ASSERT_TRUE(drive.start({testenv::binDir() + "/tamsel-simdrive", "--canopen", "--lss-unconfigured", "--bitrate",
                                 "500", "--serial-number", "0x42", "--hub", hub.address(), "--store",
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
    runScript(run,
              "SetLanguageEnglish\n"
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

// What the services put on the wire, read by python-can, which shares no
// code with either end: eight-byte requests on 0x7E5, a Fastscan that
// never names an LSSNext below its LSSSub on a full match (that would
// switch a device into the configuration state), and the drive addressed
// by its identity before it is given node 12 and table 0's index 0.
TEST_F(LssRunTest, AnIndependentReaderSeesTheServicesOnTheWire) {
    REQUIRE_PEER(pythonCanAvailable(), kPythonCanMissing);
    startNewDrive();
    testenv::Program recorder;
    ASSERT_TRUE(recorder.start({kPython, testenv::sourceDir() + "/tests/e2e/pycan_recorder.py", "--port",
                                std::to_string(hub.port()), "--seconds", "200"}));
    ASSERT_TRUE(recorder.waitFor("ready", 30000)) << recorder.all();
    runScript(cli, "LssFastscan\n"
                   "LssConfigureNodeId 0 12\n"
                   "LssConfigureBitRate 0 8\n"
                   "LssStore 0\n");
    ASSERT_EQ(cli.finish(180000), 0) << cli.all();
    EXPECT_EQ(cli.result("LssFastscan"), "1");
    // What the recorder printed meanwhile is taken in before it stops.
    recorder.waitFor("\x01never\x01", 2000);
    recorder.stop();
    const std::vector<Seen> frames = framesOf(recorder.all());

    size_t requests = 0, opening = 0;
    for (const Seen& f : frames) {
        if (f.id != "7E5")
            continue;
        ++requests;
        EXPECT_EQ(f.rtr, 0);
        ASSERT_EQ(f.dlc, 8) << f.data;
        if (byteAt(f, 0) != 0x51)
            continue;
        if (byteAt(f, 5) == 0x80) {
            ++opening;
        } else if (byteAt(f, 5) == 0) {
            EXPECT_GE(byteAt(f, 7), byteAt(f, 6)) << "a Fastscan request that configures a device: " << f.data;
        }
    }
    EXPECT_GT(requests, 64u) << "a Fastscan asks at least once for every bit of the identity";
    EXPECT_GE(opening, 1u);

    // Each exchange in the order the script asked for them.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"7E5", "403c0a0000000000"}, // switch state selective: vendor 0xA3C
        {"7E5", "4180040000000000"}, //   product 0x480
        {"7E5", "4207000200000000"}, //   revision 0x00020007
        {"7E5", "4342000000000000"}, //   serial 0x42
        {"7E4", "4400000000000000"}, // the drive is in the configuration state
        {"7E5", "110c000000000000"}, // configure node-ID 12
        {"7E4", "1100000000000000"}, //   done
        {"7E5", "0400000000000000"}, // back to waiting
        {"7E5", "1300000000000000"}, // configure bit timing, table 0 index 0
        {"7E4", "1300000000000000"}, //   done
        {"7E5", "1700000000000000"}, // store configuration
        {"7E4", "1700000000000000"}, //   done
    };
    size_t next = 0;
    for (const Seen& f : frames)
        if (next < expected.size() && f.id == expected[next].first && f.data == expected[next].second)
            ++next;
    EXPECT_EQ(next, expected.size()) << "the exchange stopped before "
                                     << expected[std::min(next, expected.size() - 1)].second;
}

TEST_F(LssRunTest, RefusalsAndAWrongIdentityComeBackAsResults) {
    startNewDrive();
    runScript(cli, "SetLanguageEnglish\n"
                   "LssActivateBitRate 100\n"                         // nothing given yet: -4
                   "LssConfigureBitRate 0xA3C 0x480 0x20007 0x42 3\n" // 100 kbit/s: -4
                   "LssFastscan\n"                                    // found at 500 kbit/s
                   "LssStore 0xA3C 0x480 0x20007 0x43\n"              // no such drive: -5
                   "LssConfigureNodeId 0xA3C 0x480 0x20007 0x42 0\n"  // the drive's error 1
                   "LssGetIdentity 5 3\n"                             // beyond what was found: 0
                   "SelectBusInterface 7\n"
                   "Start\n"
                   "LssFastscan\n"); // a directory owns the bus: -1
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
