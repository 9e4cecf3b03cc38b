// The decisions of "Find unconfigured devices (LSS)" with a fake window
// and a scripted session: what the search shows, what a device is given
// and in which order, what a refusal leaves, the bit rate the next scan
// runs at; both languages.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "control/dialogs/LssDlgLogic.h"
#include "settings/Language.h"

namespace {

using canopen::LssDevice;

// Stands in for the LSS session. fastscan returns fastscanResult, found and bitRateIndex hand back
// the scripted devices and rate, and each configure, store and activate call is logged in calls
// before it is answered from results.
class ScriptedService final : public ILssService {
public:
    int fastscanResult = 0;
    std::vector<LssDevice> devices;
    uint8_t rate = 8;
    std::deque<int> results; // of the configure, store and activate calls, in turn (0 when empty)
    std::string text;
    // Each entry is a step kind followed by the device's serial and the value sent. Configuring
    // serial 1 with node 12 logs "node 1 12", so tests can compare the exact order of steps.
    std::vector<std::string> calls;

    int fastscan() override {
        calls.push_back("fastscan");
        return fastscanResult;
    }
    std::vector<LssDevice> found() override { return devices; }
    uint8_t bitRateIndex() override { return rate; }
    int configureNodeId(const LssDevice& d, int nodeId) override {
        return next("node " + std::to_string(d.serial) + " " + std::to_string(nodeId));
    }
    int configureBitRate(const LssDevice& d, int index) override {
        return next("rate " + std::to_string(d.serial) + " " + std::to_string(index));
    }
    int store(const LssDevice& d) override { return next("store " + std::to_string(d.serial)); }
    int activateBitRate(int delayMs) override { return next("activate " + std::to_string(delayMs)); }
    std::string lastText() override { return text; }

private:
    // The call is logged before the result is taken, so a refused step still shows in calls. With
    // results {0, 1}, the first call gets 0, the second gets 1, and every later call gets 0.
    int next(std::string call) {
        calls.push_back(std::move(call));
        if (results.empty())
            return 0;
        const int r = results.front();
        results.pop_front();
        return r;
    }
};

// runBusy records its text and runs the work at once, so each handler has finished when it
// returns. The fields hold what the logic last showed, and tests set selected, node and position
// directly, as a user would.
class FakeWindow final : public ILssDlgWindow {
public:
    std::vector<std::string> busy;
    std::string status;
    std::vector<std::vector<std::string>> rows;
    std::optional<int> selected;
    // position starts at -1, before the first search sets it to the rate the devices were found
    // at.
    int node = 0, position = -1;
    bool configureEnabled = false, scanAgainEnabled = false;
    std::vector<std::string> messages;
    // Holds the scanAgain argument of each endDialog call, so an empty vector means the dialog
    // stayed open.
    std::vector<bool> ends;

    void runBusy(const std::string& s, const std::function<void()>& work) override {
        busy.push_back(s);
        work();
    }
    void showStatus(const std::string& text) override { status = text; }
    void showDevices(const std::vector<std::vector<std::string>>& r) override { rows = r; }
    std::optional<int> selectedDevice() const override { return selected; }
    void selectDevice(int row) override { selected = row; }
    int nodeId() const override { return node; }
    void setNodeId(int n) override { node = n; }
    int bitRatePosition() const override { return position; }
    void setBitRatePosition(int p) override { position = p; }
    void enableConfigure(bool e) override { configureEnabled = e; }
    void enableScanAgain(bool e) override { scanAgainEnabled = e; }
    void showMessage(const std::string& text) override { messages.push_back(text); }
    void endDialog(bool scanAgain) override { ends.push_back(scanAgain); }
};

class LssDlgLogicTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 1 gives the English texts most tests expect; TearDown puts back 0, which gives the
        // German texts checked at the end.
        g_language = 1;
        service.fastscanResult = 2;
        // The two devices differ only in the last field, which the table shows as the serial
        // number (column 3) and the calls log as d.serial: 1 and 2.
        service.devices = {{0xA3C, 0x480, 0x20007, 1}, {0xA3C, 0x480, 0x20007, 2}};
        service.rate = 6; // found at 500 kbit/s
    }
    void TearDown() override { g_language = 0; }

    ScriptedService service;
    FakeWindow window;
    // Members are built in declaration order, so service and window exist before logic takes them
    // by reference.
    CLssDlgLogic logic{window, service};
};

TEST_F(LssDlgLogicTest, TheFirstSearchListsTheDevicesAtTheRateTheyWereFound) {
    logic.OnInitDialog();
    EXPECT_EQ(service.calls, std::vector<std::string>{"fastscan"});
    EXPECT_EQ(window.busy, std::vector<std::string>{"Searching for devices without a node id (LSS Fastscan)..."});
    ASSERT_EQ(window.rows.size(), 2u);
    // Each field is hex with 8 digits; the last column stays empty until the device is configured.
    EXPECT_EQ(window.rows[1], (std::vector<std::string>{"0x00000A3C", "0x00000480", "0x00020007", "0x00000002", ""}));
    EXPECT_EQ(window.status, "2 unconfigured devices found at 500 kbit/s.");
    // Rate index 6 sits at position 2 of the rate list, so the list is left on the rate the
    // devices already run at.
    EXPECT_EQ(CLssDlgLogic::BitRateIndexAt(window.position), 6); // offered: the rate they run at
    EXPECT_EQ(window.selected, std::optional<int>(0));
    EXPECT_TRUE(window.configureEnabled);
    EXPECT_EQ(window.node, 1);
}

TEST_F(LssDlgLogicTest, NothingFoundAndAFailedSearchLeaveAnEmptyList) {
    service.fastscanResult = 0;
    service.devices.clear();
    logic.OnInitDialog();
    EXPECT_TRUE(window.rows.empty());
    EXPECT_EQ(window.status, "No unconfigured device found.");
    EXPECT_FALSE(window.configureEnabled);
    // A negative fastscan result is a failure; the status then shows the session's lastText word
    // for word instead of a count.
    service.fastscanResult = -1;
    service.text = "LSS needs the bus to itself: a directory is running";
    logic.OnSearch();
    EXPECT_EQ(window.status, service.text);
}

TEST_F(LssDlgLogicTest, ConfigureGivesNodeIdThenBitRateThenStores) {
    logic.OnInitDialog();
    window.node = 12;
    window.position = 0; // 1000 kbit/s
    service.calls.clear();
    logic.OnConfigure();
    // Position 0 maps to rate index 8. The order is node id, then bit rate, then store, and no
    // activate call is made while configuring.
    EXPECT_EQ(service.calls, (std::vector<std::string>{"node 1 12", "rate 1 8", "store 1"}));
    EXPECT_EQ(window.rows[0][4], "node 12, 1000 kbit/s, stored");
    EXPECT_EQ(window.rows[1][4], "");
    EXPECT_EQ(window.node, 13);                        // the next device gets the next id
    EXPECT_EQ(window.selected, std::optional<int>(1)); // and is selected
    EXPECT_TRUE(window.messages.empty());
}

TEST_F(LssDlgLogicTest, ARefusalStopsTheStepsAndSaysWhy) {
    logic.OnInitDialog();
    window.node = 12;
    window.position = 0;
    service.calls.clear();
    // The node id is accepted and the bit rate step returns 1. Store is never sent, and the
    // outcome column stays empty.
    service.results = {0, 1};
    service.text = "configure bit timing: error 1 (bit timing not supported)";
    logic.OnConfigure();
    EXPECT_EQ(service.calls, (std::vector<std::string>{"node 1 12", "rate 1 8"}));
    EXPECT_EQ(window.messages, std::vector<std::string>{service.text});
    EXPECT_EQ(window.status, service.text);
    EXPECT_EQ(window.rows[0][4], "");
    // A node id the spin box cannot hold is not sent.
    window.node = 0;
    service.calls.clear();
    logic.OnConfigure();
    EXPECT_TRUE(service.calls.empty());
}

TEST_F(LssDlgLogicTest, ScanAgainSwitchesTheBusToTheRateGiven) {
    struct Row {
        const char* what;
        std::optional<int> position; // the rate given, if any
        std::vector<std::string> activations;
        uint8_t scanRate;
    };
    // Position 2 maps to index 6, the rate found, so no switch is sent. Positions 0 and 7 map to 8
    // and 0, which differ from it, so a switch with a 100 ms delay is sent and the next scan uses
    // the new index.
    const Row rows[] = {
        {"nothing given: the rate found", std::nullopt, {}, 6},
        {"the rate found given: no switch", 2, {}, 6},
        {"1000 kbit/s given", 0, {"activate 100"}, 8},
        {"10 kbit/s given", 7, {"activate 100"}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        FakeWindow w;
        // Every row gets a fresh window and a copy of the set-up service, so calls and results
        // from one row never reach the next.
        ScriptedService s = service;
        CLssDlgLogic l{w, s};
        l.OnInitDialog();
        if (r.position) {
            w.node = 12;
            w.position = *r.position;
            l.OnConfigure();
        }
        s.calls.clear();
        l.OnScanAgain();
        EXPECT_EQ(s.calls, r.activations);
        // Scan again ends the dialog with true in every row, whether or not a switch was sent.
        EXPECT_EQ(w.ends, std::vector<bool>{true});
        EXPECT_EQ(l.ScanBitRate(), r.scanRate);
    }
}

TEST_F(LssDlgLogicTest, AFailedSwitchKeepsTheDialogOpen) {
    logic.OnInitDialog();
    window.node = 12;
    window.position = 0;
    logic.OnConfigure();
    // Set after configuring, so its three steps got 0 from the empty queue and only the activate
    // call gets the failure.
    service.results = {canopen::kLssNoPort};
    service.text = "the CAN port cannot be opened at 1000 kbit/s";
    logic.OnScanAgain();
    EXPECT_TRUE(window.ends.empty());
    EXPECT_EQ(window.messages, std::vector<std::string>{service.text});
}

TEST_F(LssDlgLogicTest, RatesAreTableZerosInBothLanguages) {
    EXPECT_EQ(CLssDlgLogic::BitRateItems(),
              (std::vector<std::string>{"1000", "800", "500", "250", "125", "50", "20", "10"}));
    // 800 kbit/s is index 7 and 50 kbit/s is index 2; index 3 is not offered.
    const uint8_t indices[] = {8, 7, 6, 5, 4, 2, 1, 0};
    for (int p = 0; p < 8; ++p)
        EXPECT_EQ(CLssDlgLogic::BitRateIndexAt(p), indices[p]) << p;
    EXPECT_EQ(CLssDlgLogic::Caption(), "Find unconfigured devices (LSS)");
    EXPECT_EQ(CLssDlgLogic::ColumnTitles().at(3), "Serial number");
    // The texts are read at each call, so switching to 0 changes them at once, including the
    // status of the next search.
    g_language = 0;
    EXPECT_EQ(CLssDlgLogic::Caption(), "Unkonfigurierte Geräte suchen (LSS)");
    EXPECT_EQ(CLssDlgLogic::ConfigureText(), "Konfigurieren und speichern");
    EXPECT_EQ(CLssDlgLogic::ColumnTitles().at(3), "Seriennummer");
    logic.OnInitDialog();
    EXPECT_EQ(window.status, "2 unkonfigurierte Geräte bei 500 kBit/s gefunden.");
}

} // namespace
