// The bus options of the one-shot commands end to end: each way to the
// simulated drive (node 5) reads the same identity, a bus at another bit
// rate hears nothing, and a bus that is not there ends with 3 and says
// which, without hanging.
#include "OneShotFixture.h"

namespace {

using namespace oneshot;

// The simulated card's library finds its board here: the CANopen master
// firmware on the bus of TAMSEL_CANHUB, waiting for the drive a little
// less than the tool does.
constexpr const char* kCardLine = "timeout canopen-sdo = 200\n[board 0]\nfirmware = \"CANopen Master\"\n";

class OneShotBusTest : public OneShotFixture {
protected:
    void SetUp() override {
        OneShotFixture::SetUp();
        if (HasFatalFailure())
            return;
        const std::string card = file("card.conf");
        ASSERT_TRUE(testenv::writeFile(card, kCardLine));
        cardEnv.emplace("TAMSEL_PROFIBUS_SIM", card);
        bus.clear();
    }
    std::optional<testenv::ScopedEnv> cardEnv;
};

TEST_F(OneShotBusTest, EveryWayToTheDriveReadsItsIdentity) {
    struct Row {
        const char* name;
        std::vector<std::string> bus;
        int busInterface;
        bool hubFromEnvironment; // false: the option alone names the hub
    };
    const Row rows[] = {
        {"the simulated adapter", {"--can", "sim"}, 7, true},
        {"socketcand named by the option", {"--can", "socketcand:" + hub.address()}, 7, false},
        {"the master card", {"--card"}, 8, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<testenv::ScopedEnv> nowhere;
        if (!row.hubFromEnvironment)
            nowhere.emplace("TAMSEL_CANHUB", "127.0.0.1:1/none");
        std::vector<std::string> args = {"read", "5", "0x1018:4", "0x1008", "--json"};
        args.insert(args.end(), row.bus.begin(), row.bus.end());
        Outcome o = finish(start(args));
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(python(o.out, "print(doc['bus_interface'], [v['value'] for v in doc['values']])"),
                  std::to_string(row.busInterface) + " [4097, 'VPD-480']\n");
        args = {"scan"};
        args.insert(args.end(), row.bus.begin(), row.bus.end());
        o = finish(start(args));
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out.rfind("node   5  VPD-480", 0), 0u) << o.out;
    }
}

// The drive at 500 kbit/s answers a bus at 500 only; --bitrate is this
// run's, and the next run without it is back at the remembered rate.
TEST_F(OneShotBusTest, TheBitRateReachesTheBusForThisRunOnly) {
    drive.stop();
    startDrive(drive, {"--bitrate", "500"});
    sdoTimeout.reset(); // the runs that find nothing wait for nothing longer
    struct Row {
        std::vector<std::string> bitrate;
        int status;
        const char* said;
    };
    const Row rows[] = {
        {{"--bitrate", "500"}, 0, ""},
        {{"--bitrate", "1000"}, 3, "no bus or no device"},
        {{}, 3, "no bus or no device"},
        {{"--bitrate", "500"}, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bitrate.empty() ? "the remembered rate" : row.bitrate[1]);
        std::vector<std::string> args = {"read", "5", "0x1018:4", "--can", "sim"};
        args.insert(args.end(), row.bitrate.begin(), row.bitrate.end());
        Outcome o = finish(start(args));
        EXPECT_EQ(o.status, row.status) << o.err;
        if (row.status == 0)
            EXPECT_EQ(o.out, "0x1018:4  Identity object: Serial number  4097\n");
        else
            EXPECT_NE(o.err.find(row.said), std::string::npos) << o.err;
    }
    plat::RegistryStore reg(env.registryPath());
    EXPECT_FALSE(reg.query(testenv::kRecentKey, "Baudrate")) << "--bitrate was remembered";
}

// This machine has no such CAN interface (and the loopback interface is
// none), or no gateway listens where one is named: the run ends with 3
// at once and names it.
TEST_F(OneShotBusTest, AnAbsentInterfaceEndsWithThreeAndSaysSo) {
    struct Row {
        std::vector<std::string> args;
        const char* said;
    };
    const Row rows[] = {
        {{"read", "5", "0x1018:4", "--node-known", "--eds", eds()},
         "--can socketcan:tamselnone0: this machine has no network interface tamselnone0"},
        {{"scan", "--json"}, "this machine has no network interface tamselnone0"},
        {{"lss", "scan"}, "this machine has no network interface tamselnone0"},
        {{"nmt", "5", "start"}, "this machine has no network interface tamselnone0"},
        {{"read", "5", "0x1018:4", "--can", "socketcan:lo"}, "--can socketcan:lo: lo is no CAN interface"},
        // No gateway listens there: the adapter does not open.
        {{"scan", "--can", "socketcand:127.0.0.1:1/can0"},
         "The CAN adapter socketcand:127.0.0.1:1/can0 could not be opened."},
        {{"info", "5", "--can", "socketcand:127.0.0.1:1/can0"},
         "The CAN adapter socketcand:127.0.0.1:1/can0 could not be opened."},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = row.args;
        if (std::find(args.begin(), args.end(), "--can") == args.end())
            args.insert(args.end(), {"--can", "socketcan:tamselnone0"});
        std::string line;
        for (const std::string& w : args)
            line += w + " ";
        SCOPED_TRACE(line);
        Outcome o = finish(start(args));
        EXPECT_EQ(o.status, 3) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(row.said), std::string::npos) << o.err;
    }
}

} // namespace
