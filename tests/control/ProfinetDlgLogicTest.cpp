// The PROFINET station dialog's decisions against a scripted network: the
// scan's rows, the reasons a station cannot be taken, and an IP address
// given to a station that has none.
#include "control/dialogs/ProfinetDlgLogic.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "control/resources/Resources.h"

namespace {

// Stations per interface; a Set of the IP changes what the next scan sees.
struct ScriptedNetwork {
    // Scanned stations per interface name; an interface that is missing from the map scans as
    // empty, because operator[] inserts an empty list, and that is how "eth0" answers with no
    // stations.
    std::map<std::string, std::vector<profidrive::ProfinetStation>> stations;
    // Copied into the error out-parameter of every scan, even though the stations are still
    // returned; an empty value means the scan reports no error.
    std::string scanError;
    std::string setError;
    // When false, setIp still reports success but leaves the station's address unchanged, so the
    // dialog's next scan still sees no IP.
    bool setTakesEffect = true;
    // The interface of each scan in call order, used to count rescans and to show that an empty
    // selection never reaches the network.
    std::vector<std::string> scans;
    std::vector<std::string> sets; // "iface mac ip mask gateway permanent"

    ProfinetNetwork network() {
        ProfinetNetwork n;
        n.interfaces = [] { return std::vector<std::string>{"eth0", "pna"}; };
        // The lambdas capture this, so the ProfinetNetwork must not outlive the ScriptedNetwork;
        // the fixture keeps net alive for the whole test.
        n.scan = [this](const std::string& nic, std::string& error) {
            scans.push_back(nic);
            error = scanError;
            return stations[nic];
        };
        n.setIp = [this](const std::string& nic, const std::string& mac, const std::string& ip, const std::string& mask,
                         const std::string& gateway, bool permanent, std::string& error) {
            sets.push_back(nic + " " + mac + " " + ip + " " + mask + " " + gateway + (permanent ? " 1" : " 0"));
            if (!setError.empty()) {
                error = setError;
                return false;
            }
            // Only a successful Set writes the address, and only into the station with the
            // matching MAC on that interface, so the dialog's next scan shows it.
            if (setTakesEffect)
                for (auto& s : stations[nic])
                    if (s.mac == mac)
                        s.ip = ip;
            return true;
        };
        return n;
    }
};

class ProfinetDlgLogicTest : public ::testing::Test {
protected:
    // The control's built-in (German) texts.
    void SetUp() override {
        res::UseBuiltinTable();
        // The three rows cover each case of the dialog: a name with an address, a name without an
        // address, and an address without a name.
        net.stations["pna"] = {{"drive-1", "02:00:00:00:00:02", "10.211.0.2", "VPD-480-PN (vendor 0x1A7E)"},
                               {"drive-2", "02:00:00:00:00:03", "", "VPD-480-PN (vendor 0x1A7E)"},
                               {"", "02:00:00:00:00:04", "10.211.0.4", "other"}};
    }
    ScriptedNetwork net;
};

TEST_F(ProfinetDlgLogicTest, TheScanShowsEveryStationAndOnlyANamedOneWithAnAddressIsTaken) {
    CProfinetDlgLogic logic(net.network());
    EXPECT_EQ(logic.Interfaces(), (std::vector<std::string>{"eth0", "pna"}));
    // Each row joins name, IP and type with three spaces; a missing IP shows as "-", and a missing
    // name falls back to the MAC.
    const std::vector<std::string> rows = logic.Scan("pna");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "drive-1   10.211.0.2   VPD-480-PN (vendor 0x1A7E)");
    EXPECT_EQ(rows[1], "drive-2   -   VPD-480-PN (vendor 0x1A7E)");
    EXPECT_EQ(rows[2], "02:00:00:00:00:04   10.211.0.4   other");
    EXPECT_TRUE(logic.Message().empty());
    // NeedsIp is keyed on the row index of the last scan: row 0 has an address and row 1 has none.
    EXPECT_FALSE(logic.NeedsIp(0));
    EXPECT_TRUE(logic.NeedsIp(1));

    struct Case {
        int row;
        const char* message; // empty: taken
    };
    // Rows -1 and 3 lie outside the three scanned rows, and they give the same message as no
    // selection at all.
    for (const Case& c : {Case{0, ""}, Case{1, "Die Station hat keine IP-Adresse. Bitte zuerst eine setzen."},
                          Case{2, "Die Station hat keinen Stationsnamen."}, Case{-1, "Bitte Station auswählen."},
                          Case{3, "Bitte Station auswählen."}}) {
        SCOPED_TRACE(c.row);
        const std::optional<ProfinetSettings> chosen = logic.Choose(c.row);
        EXPECT_EQ(logic.Message(), c.message);
        // A station is returned exactly when the message is empty, so every refusal both withholds
        // the result and says why.
        EXPECT_EQ(chosen.has_value(), std::string(c.message).empty());
        if (chosen) {
            EXPECT_EQ(chosen->networkInterface, "pna");
            EXPECT_EQ(chosen->station, "drive-1");
        }
    }
}

TEST_F(ProfinetDlgLogicTest, AScanThatFindsNothingOrCannotAskSaysWhy) {
    CProfinetDlgLogic logic(net.network());
    // An empty interface name is refused before the network is asked, which is why net.scans stays
    // empty.
    EXPECT_TRUE(logic.Scan("").empty());
    EXPECT_EQ(logic.Message(), "Bitte Netzwerkschnittstelle auswählen.");
    EXPECT_TRUE(net.scans.empty());
    EXPECT_TRUE(logic.Scan("eth0").empty());
    EXPECT_EQ(logic.Message(), "Keine PROFINET-Station hat geantwortet.");
    net.scanError = "Raw Ethernet on pna needs the capability CAP_NET_RAW";
    // A scan error wins over the stations that were found: the rows are empty and the message is
    // the network's own text.
    EXPECT_TRUE(logic.Scan("pna").empty());
    EXPECT_EQ(logic.Message(), net.scanError);
    // Nothing scanned successfully: nothing to choose.
    net.scanError.clear();
    // The last two scans left no rows, so even row 0 is refused.
    EXPECT_FALSE(logic.Choose(0));
}

TEST_F(ProfinetDlgLogicTest, AStationWithoutAddressGetsOneAndIsThenTaken) {
    CProfinetDlgLogic logic(net.network());
    logic.Scan("pna");
    // SetIp takes a row of the last scan; the MAC in the recorded call comes from that row, not
    // from the caller.
    ASSERT_TRUE(logic.SetIp(1, "10.211.0.3", "255.255.255.0", "", true));
    EXPECT_EQ(net.sets, std::vector<std::string>{"pna 02:00:00:00:00:03 10.211.0.3 255.255.255.0  1"});
    // Scanned again: its row shows the address, and it can be taken.
    EXPECT_EQ(net.scans.size(), 2u);
    EXPECT_EQ(logic.Rows()[1], "drive-2   10.211.0.3   VPD-480-PN (vendor 0x1A7E)");
    const auto chosen = logic.Choose(1);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->station, "drive-2");

    // Refused by the station, or accepted but not shown by the next scan.
    net.setError = "the station refused: (4) resource error";
    // A refusal keeps the dialog's prefix and adds the network's reason after it.
    EXPECT_FALSE(logic.SetIp(1, "10.211.0.9", "255.255.255.0", "", false));
    EXPECT_EQ(logic.Message(), "IP-Adresse nicht gesetzt: the station refused: (4) resource error");
    net.setError.clear();
    net.setTakesEffect = false;
    // The Set is accepted but the rescan still shows no address, so the message names the station
    // by its MAC instead of a reason.
    EXPECT_FALSE(logic.SetIp(1, "10.211.0.9", "255.255.255.0", "", false));
    EXPECT_EQ(logic.Message(), "IP-Adresse nicht gesetzt: 02:00:00:00:00:03");
    // Row 7 is beyond the rescanned rows, so it is refused in the same way as no selection.
    EXPECT_FALSE(logic.SetIp(7, "10.211.0.9", "255.255.255.0", "", false));
    EXPECT_EQ(logic.Message(), "Bitte Station auswählen.");
}

} // namespace
