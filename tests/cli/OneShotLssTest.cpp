// tamsel-cli lss: the layer setting services as one-shot commands against
// the simulated drive started without a node id, checked by what the drive
// stores and boots with, by an SDO client nobody here wrote (the npm
// package canopen) and by that package's LSS slave; every document read
// back by /usr/bin/python3 and checked against the schema.
#include <string>
#include <sys/stat.h>

#include "OneShotFixture.h"
#include "sim/bus/ChildProcess.h"
#include "support/Peer.h"

namespace {

using namespace oneshot;
using tamsel::hub::ChildProcess;

constexpr const char* kDriveIdentity = "0x00000A3C:0x00000480:0x00020007:0x00000042";
// The identity object of the VPD-480 data sheet, the serial number apart.
const std::string kVpd480 = "0xA3C:0x480:0x20007:";

std::string npmDir() { return testenv::sourceDir() + "/tests/npm"; }

// Why the npm peer cannot run here ("" when it can).
std::string npmUnavailable() {
    struct stat st {};
    if (testenv::programOnPath("node").empty())
        return "node is not installed";
    if (::stat((npmDir() + "/node_modules/canopen/package.json").c_str(), &st) != 0)
        return "the npm package canopen is not installed in tests/npm (scripts/install-npm.sh)";
    return {};
}

#define REQUIRE_NPM()                       \
    do {                                    \
        std::string why = npmUnavailable(); \
        REQUIRE_PEER(why.empty(), why);     \
    } while (0)

class OneShotLssTest : public OneShotFixture {
protected:
    OneShotLssTest() { withCanopenDrive = false; }

    // A drive without a node id (until it has stored one) at a bit rate,
    // storing into the test's folder unless told another file.
    void startNewDrive(testenv::Program& p, const std::string& serial, const std::string& kbit,
                       const std::string& store = {}) {
        std::vector<std::string> args = {binDir() + "/tamsel-simdrive",
                                         "--canopen",
                                         "--lss-unconfigured",
                                         "--bitrate",
                                         kbit,
                                         "--serial-number",
                                         serial,
                                         "--hub",
                                         hub.address(),
                                         "--store",
                                         store.empty() ? env.dir().file("drive-" + serial + ".stored") : store};
        ASSERT_TRUE(p.start(args));
        ASSERT_TRUE(p.waitFor("ready", 20000)) << p.all();
    }

    // The npm package's SDO client reads an object of a node: its one
    // result line.
    std::string npmUpload(int node, int index, int sub) {
        testenv::Program client;
        const std::string ops = "[{\"op\":\"upload\",\"node\":" + std::to_string(node) +
                                ",\"index\":" + std::to_string(index) + ",\"sub\":" + std::to_string(sub) +
                                ",\"type\":\"u32\",\"timeoutMs\":3000}]";
        EXPECT_TRUE(client.start({testenv::programOnPath("node"), npmDir() + "/interop.js", "client", "--hub",
                                  hub.address(), "--id", "9", "--ops", ops}));
        EXPECT_EQ(client.finish(60000), 0) << client.all();
        const int at = client.lineOf("\"op\":\"upload\"");
        return at < 0 ? client.all() : client.lines().at(static_cast<size_t>(at));
    }
};

// A new drive at 500 kbit/s is found, given node 12 and 1000 kbit/s, and
// stores them; restarted, it is node 12 at 1000 kbit/s, and a configured
// node named by its id is given another node id the same way.
TEST_F(OneShotLssTest, ANewDriveGetsItsNodeIdAndBitRate) {
    startNewDrive(drive, "0x42", "500");

    // The Fastscan looks at every bit rate until devices answer.
    Outcome o = cli({"lss", "scan"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::string(kDriveIdentity) + "\n");
    o = cli({"lss", "scan", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(python(o.out, "print(doc['command'], doc['family'], doc['bus_interface'], doc['service'])\n"
                            "for d in doc['devices']:\n"
                            "    print(hex(d['vendor_id']), hex(d['product_code']), hex(d['revision_number']),"
                            " d['serial_number'])"),
              "lss CANopen 7 scan\n"
              "0xa3c 0x480 0x20007 66\n");

    // The services to a device by its identity run at the bit rate named.
    o = cli({"lss", "inquire", kVpd480 + "0x42", "--bitrate", "500", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(python(o.out, "print(doc['service'], doc['node_id'], doc['device']['serial_number'])"),
              "inquire None 66\n");

    o = cli({"lss", "set-node", "new", "12", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(python(o.out, "print(doc['service'], doc['node_id'], doc['stored'], doc['device']['serial_number'])"),
              "set-node 12 False 66\n");
    o = cli({"lss", "inquire", kVpd480 + "66", "--bitrate", "500"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::string(kDriveIdentity) + "  node id 12\n");

    o = cli({"lss", "set-bitrate", kVpd480 + "0x42", "1000", "--bitrate", "500", "--store", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(python(o.out, "print(doc['service'], doc['bitrate'], doc['stored'])"), "set-bitrate 1000 True\n");

    drive.stop();
    startNewDrive(drive, "0x42", "500");
    EXPECT_NE(drive.all().find("node 12 "), std::string::npos) << drive.all();
    EXPECT_NE(drive.all().find("at 1000 kbit/s"), std::string::npos) << drive.all();

    // Named by its node id, its identity comes from the bus scan.
    o = cli({"lss", "set-node", "12", "13", "--store", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(python(o.out, "d = doc['device']\n"
                            "print(d['node'], d['serial_number'], doc['node_id'], doc['stored'])"),
              "12 66 13 True\n");
    drive.stop();
    startNewDrive(drive, "0x42", "500");
    EXPECT_NE(drive.all().find("node 13 "), std::string::npos) << drive.all();
    o = cli({"scan", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(python(o.out, "print([(d['node'], d['serial_number']) for d in doc['devices']])"), "[(13, 66)]\n");
    // An SDO client of its own finds it there.
    {
        std::string why = npmUnavailable();
        if (why.empty()) {
            EXPECT_NE(npmUpload(13, 0x1018, 4).find("\"value\":66"), std::string::npos);
        }
    }
}

// What the devices answer, and what a missing one leaves, as exit codes
// with the device's error code and text.
TEST_F(OneShotLssTest, RefusalsAndMissingDevicesEndWithTheirExitCodes) {
    testenv::Program storeless, other;
    // Its store is a file in a folder that does not exist.
    startNewDrive(storeless, "0x43", "1000", env.dir().file("no-such-folder/drive.stored"));
    startNewDrive(other, "0x45", "1000");
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* message;
        const char* lssError; // as Python prints it
    };
    const Row rows[] = {
        {{"lss", "store", kVpd480 + "0x43"}, 1, "the device refused", "2"},
        {{"lss", "store", kVpd480 + "0x44"}, 3, "no device of this identity answered", "None"},
        {{"lss", "set-node", "new", "12"},
         2,
         "2 devices without a node id answered: name one as VENDOR:PRODUCT:REVISION:SERIAL",
         "None"},
        {{"lss", "set-node", "7", "12"}, 3, "no bus or no device", "None"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[1] + " " + row.args[2]);
        Outcome o = cli(row.args);
        EXPECT_EQ(o.status, row.status) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(row.message), std::string::npos) << o.err;
        std::vector<std::string> json = row.args;
        json.push_back("--json");
        o = cli(json);
        EXPECT_EQ(o.status, row.status) << o.err;
        EXPECT_EQ(python(o.err, "e = doc['error']\nprint(e['exit_code'], e.get('lss_error'))"),
                  std::to_string(row.status) + " " + row.lssError + "\n");
    }
    Outcome o = cli({"lss", "store", kVpd480 + "0x43"});
    EXPECT_NE(o.err.find("(LSS error 2: storage media access error)"), std::string::npos) << o.err;

    // Both are listed; neither was given a node id by the refused line.
    o = cli({"lss", "scan", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(python(o.out, "print(sorted(d['serial_number'] for d in doc['devices']))"), "[67, 69]\n");
}

// Bad input ends with 2 before anything is opened: the hub these runs are
// pointed at does not exist, and an attempt to reach it ends with 3.
TEST_F(OneShotLssTest, BadInputNeverReachesTheBus) {
    testenv::ScopedEnv nowhere("TAMSEL_CANHUB", "127.0.0.1:1/none");
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Row rows[] = {
        {{"lss", "set-node", "new", "0"}, 2, "\"0\" is no node id (1 to 127)"},
        {{"lss", "set-bitrate", "new", "100"}, 2, "100 kbit/s has no index"},
        {{"lss", "store", "1:2:3"}, 2, "is no LSS identity"},
        {{"lss", "inquire"}, 2, "lss takes scan"},
        {{"lss", "scan", "--card"}, 2, "lss runs on a CAN port (--can)"},
        {{"lss", "scan", "--bitrate", "100"}, 3, "the CAN port cannot be opened"},
        {{"lss", "set-node", "5", "6"}, 3, "no bus or no device"},
    };
    for (const Row& row : rows) {
        std::string line;
        for (const std::string& w : row.args)
            line += w + " ";
        SCOPED_TRACE(line);
        Outcome o = row.args.back() == "--card" ? finish(start(row.args)) : cli(row.args);
        EXPECT_EQ(o.status, row.status) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(row.message), std::string::npos) << o.err;
    }
}

// The npm package's LSS slave, an implementation nobody here wrote, is
// found by the Fastscan with the identity it was given.
TEST_F(OneShotLssTest, TheNpmLssSlaveIsFoundByItsIdentity) {
    REQUIRE_NPM();
    ChildProcess device;
    ASSERT_TRUE(device.start({testenv::programOnPath("node"), npmDir() + "/interop.js", "device", "--hub",
                              hub.address(), "--id", "7", "--serial", "85"},
                             ChildProcess::Options{.inputPipe = true, .termTimeoutMs = 3000}));
    ASSERT_TRUE(device.waitFor("ready", 30000)) << device.output();
    // node.js answers late now and then on a loaded machine; a first answer
    // missed moves the scan to the next bit rate, which the package's
    // device hears as well.
    testenv::ScopedEnv patient("TAMSEL_LSS_TIMEOUT_MS", "500");
    Outcome o = cli({"lss", "scan", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(python(o.out, "print([(hex(d['vendor_id']), hex(d['product_code']), hex(d['revision_number']),"
                            " d['serial_number']) for d in doc['devices']])"),
              "[('0x1234', '0x42', '0x30001', 85)]\n");
}

} // namespace
