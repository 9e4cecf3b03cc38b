// The start dialog's decisions with a fake window and scripted
// directories, the sheet's page choice, the serial port list and the file
// filter conversion: everything of the control's windows that needs no
// screen.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/dialogs/BaudrateDlg.h"
#include "control/dialogs/InitDlgLogic.h"
#include "control/dialogs/PageChoice.h"
#include "control/dialogs/SerialPorts.h"
#include "objectdirectory/ObjectDirectory.h"
#include "objectdirectory/ScriptedOD.h"
#include "platform/Registry.h"
#include "platform/View.h"
#include "profidrive/Profidrive.h"
#include "settings/Settings.h"
#include "support/TestEnv.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace {

using testod::CScriptedOD;

// Before anything reads the registry: this program's own settings.
testenv::IsolatedEnv g_env;

class FakeWindow : public IInitDlgWindow {
public:
    plat::QueueView queue;
    std::deque<std::optional<uint8_t>> baudrateAnswers;
    std::deque<std::optional<SerialSettings>> serialAnswers;
    std::deque<std::optional<ProfinetSettings>> profinetAnswers;
    int profinetAsked = 0;
    std::deque<std::optional<std::string>> fileAnswers;
    int baudrateAsked = 0, serialAsked = 0, fileAsked = 0;
    XmlFileRequest lastFileRequest;
    std::vector<std::string> messages;
    std::vector<bool> ends;
    std::string status;
    bool startEnabled = true;
    bool connectEnabled = false;
    std::vector<std::string> slaves;
    std::optional<std::string> selected;
    std::string info;
    std::deque<std::optional<uint8_t>> lssAnswers;
    int lssRuns = 0;
    bool directoryDuringLss = false;
    std::deque<bool> yesNo;
    std::vector<std::string> questions;

    // Back to a fresh window (the queue is emptied, not replaced).
    void reset() {
        queue.drain();
        baudrateAnswers.clear();
        serialAnswers.clear();
        profinetAnswers.clear();
        profinetAsked = 0;
        fileAnswers.clear();
        baudrateAsked = serialAsked = fileAsked = 0;
        lastFileRequest = XmlFileRequest();
        messages.clear();
        ends.clear();
        status.clear();
        startEnabled = true;
        connectEnabled = false;
        slaves.clear();
        selected.reset();
        info.clear();
    }

    plat::IView& view() override { return queue; }
    std::optional<uint8_t> runBaudrateDialog() override {
        ++baudrateAsked;
        return take(baudrateAnswers);
    }
    std::optional<SerialSettings> runSerialDialog() override {
        ++serialAsked;
        return take(serialAnswers);
    }
    std::optional<ProfinetSettings> runProfinetDialog() override {
        ++profinetAsked;
        return take(profinetAnswers);
    }
    std::optional<std::string> runFileDialog(const XmlFileRequest& request) override {
        ++fileAsked;
        lastFileRequest = request;
        return take(fileAnswers);
    }
    void showMessage(const std::string& text) override { messages.push_back(text); }
    void endDialog(bool ok) override { ends.push_back(ok); }
    void showStatusText(const std::string& text) override { status = text; }
    void enableStart(bool enable) override { startEnabled = enable; }
    void enableConnect(bool enable) override { connectEnabled = enable; }
    void showSlaves(const std::vector<std::string>& items) override {
        slaves = items;
        std::sort(slaves.begin(), slaves.end()); // the list box sorts by text
        selected = slaves.empty() ? std::nullopt : std::optional<std::string>(slaves.front());
    }
    std::optional<std::string> selectedSlave() const override { return selected; }
    void showSlaveInfo(const std::string& text) override { info = text; }
    std::optional<uint8_t> runLssDialog() override {
        ++lssRuns;
        directoryDuringLss = g_pOD != nullptr;
        return take(lssAnswers);
    }
    std::vector<ProgressLine> progress;
    void showProgress(const ProgressLine& line) override { progress.push_back(line); }

    bool askYesNo(const std::string& question) override {
        questions.push_back(question);
        if (yesNo.empty())
            return false;
        const bool answer = yesNo.front();
        yesNo.pop_front();
        return answer;
    }

private:
    template <class T> std::optional<T> take(std::deque<std::optional<T>>& answers) {
        if (answers.empty())
            return std::nullopt;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

class InitDlgLogicTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(settings::Settings::InstallDefaults(testenv::libDir(), g_env.dir().file("app")));
        for (uint8_t id = 0; id < BUS_INTERFACE_COUNT; ++id)
            ODFactory::Unregister(id);
        CInitDlgLogic::SetXMLLoader({});
        settings::settings().UseNewSettings();
        plat::registry().deleteValue(settings::kRecentKey, settings::kBusInterface);
        plat::registry().deleteValue(settings::kRecentKey, settings::kBaudrate);
        plat::registry().deleteValue(settings::kRecentKey, settings::kSlaveAddress);
        CError::Reset();
    }
    void TearDown() override {
        discard();
        CInitDlgLogic::SetXMLLoader({});
    }

    // What the control does with a directory it gives up.
    void discard() {
        if (!g_pOD)
            return;
        ++discards;
        g_pOD->shutDown();
        delete g_pOD;
        g_pOD = nullptr;
    }

    // Delivers the directory's notifications to the logic until pred holds.
    bool deliverUntil(const std::function<bool()>& pred, uint32_t ms = 20000) {
        plat::ViewMessage m;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            if (!window.queue.waitFor([](const plat::ViewMessage&) { return true; }, 50, &m))
                continue;
            if (m.msg == WM_OD_SELECT_SLAVE)
                logic.OnSelectSlave();
            else if (m.msg == WM_OD_STATUS)
                logic.OnStatus(m.wParam);
        }
        return true;
    }

    CScriptedOD* scripted() { return dynamic_cast<CScriptedOD*>(g_pOD); }

    FakeWindow window;
    int discards = 0;
    CInitDlgLogic logic{window, [this] { discard(); }};
};

TEST_F(InitDlgLogicTest, InterfacesWithoutTheirDirectoryClassAreNotSupported) {
    CScriptedOD::Register(7);
    CScriptedOD::Register(6); // offline, but no XML reader yet
    struct Row {
        int id;
        bool supported;
    };
    for (const Row row : {Row{0, false}, Row{1, false}, Row{2, false}, Row{6, false}, Row{7, true}, Row{8, false},
                          Row{9, false}, Row{10, false}, Row{11, false}, Row{-1, false}}) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(CInitDlgLogic::IsSupported(row.id), row.supported);
        if (row.supported)
            continue;
        window.messages.clear();
        EXPECT_EQ(logic.StartBusInterface(row.id), 0);
        EXPECT_EQ(window.messages, std::vector<std::string>{"Bus Interface nicht unterstützt"});
        EXPECT_EQ(g_pOD, nullptr);
        EXPECT_EQ(CError::GetErrNum(), 0); // a message, no error record
    }
    CInitDlgLogic::SetXMLLoader([](CObjectDirectory&, const std::string&) { return 0; });
    EXPECT_TRUE(CInitDlgLogic::IsSupported(6));
}

TEST_F(InitDlgLogicTest, BusInterfaceListHasTheEmptyItemAndTheTenInterfaces) {
    const std::vector<std::string> items = CInitDlgLogic::BusInterfaceItems();
    ASSERT_EQ(items.size(), 13u); // German: two empty items at the end
    EXPECT_EQ(items[0], "");
    EXPECT_EQ(items[1], "PROFIdrive OFFLINE");
    EXPECT_EQ(items[7], "CANopen / PCAN");
    EXPECT_EQ(items[9], "PROFIdrive / DPV1 über RS232");
    EXPECT_EQ(items[10], "PROFIdrive / PROFINET");
    EXPECT_EQ(items[11], "");
    EXPECT_EQ(items[12], "");
}

TEST_F(InitDlgLogicTest, BitRateIsAskedUnlessRememberedAndCancelStartsNothing) {
    CScriptedOD::Register(7);
    struct Row {
        const char* name;
        std::optional<uint32_t> remembered;
        std::optional<uint8_t> answer;
        int asked;
        int result;
        bool started;
        std::vector<bool> ends;
    };
    const Row rows[] = {
        {"asked, 250 kbit/s", std::nullopt, uint8_t{5}, 1, 1, true, {}},
        {"asked, cancelled", std::nullopt, std::nullopt, 1, 0, false, {false}},
        {"remembered", 8u, std::nullopt, 0, 1, true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings::settings().UseNewSettings();
        if (row.remembered) {
            ASSERT_TRUE(plat::registry().setDword(settings::kRecentKey, settings::kBaudrate, *row.remembered));
            settings::settings().LoadRegistrySettings();
        }
        window.reset();
        window.baudrateAnswers.push_back(row.answer);
        EXPECT_EQ(logic.StartBusInterface(7), row.result);
        EXPECT_EQ(window.baudrateAsked, row.asked);
        EXPECT_EQ(window.ends, row.ends);
        ASSERT_NE(g_pOD, nullptr); // made first; the owner deletes it on Cancel
        EXPECT_EQ(g_pOD->HasWorkerThread(), row.started);
        EXPECT_EQ(CObjectDirectory::GetBusInterface(), 7);
        discard();
        plat::registry().deleteValue(settings::kRecentKey, settings::kBaudrate);
    }
}

TEST_F(InitDlgLogicTest, SerialInterfaceAsksForItsSettingsEveryTime) {
    CScriptedOD::Register(9);
    settings::settings().UseNewSettings();
    window.serialAnswers = {std::nullopt, SerialSettings{"/dev/ttyUSB0", 19200}};
    EXPECT_EQ(logic.StartBusInterface(9), 0);
    EXPECT_EQ(window.ends, std::vector<bool>{false});
    ASSERT_NE(g_pOD, nullptr);
    EXPECT_FALSE(g_pOD->HasWorkerThread());
    // A second attempt replaces the unstarted directory, never beside it.
    EXPECT_EQ(logic.StartBusInterface(9), 1);
    EXPECT_EQ(discards, 1);
    EXPECT_EQ(window.serialAsked, 2);
    EXPECT_TRUE(g_pOD->HasWorkerThread());
}

// Bus interface 10 asks for its station every time; Cancel starts nothing,
// and the chosen interface and station are the run's: the directory's
// start tries that interface and says so when it is not there.
TEST_F(InitDlgLogicTest, ProfinetAsksForItsStationEveryTimeAndTheRunTakesIt) {
    RegisterPROFIdriveDirectories();
    settings::settings().UseNewSettings();
    CError::Reset();
    window.profinetAnswers = {std::nullopt, ProfinetSettings{"nosuch9", "drive-1"}};
    EXPECT_EQ(logic.StartBusInterface(10), 0);
    EXPECT_EQ(window.ends, std::vector<bool>{false});
    ASSERT_NE(g_pOD, nullptr);
    EXPECT_FALSE(g_pOD->HasWorkerThread());
    EXPECT_EQ(logic.StartBusInterface(10), 1);
    EXPECT_EQ(discards, 1);
    EXPECT_EQ(window.profinetAsked, 2);
    ASSERT_TRUE(deliverUntil([] { return g_pOD->GetState() == STATE_FATAL_ERROR; }));
    EXPECT_NE(g_pOD->GetStatusText().find("\"nosuch9\""), std::string::npos) << g_pOD->GetStatusText();
}

TEST_F(InitDlgLogicTest, AnotherStartStopsTheRunningDirectoryFirst) {
    testod::Script script;
    // The second directory outlives this body (TearDown deletes it), so
    // what its hook writes must outlive the body too.
    struct Gone {
        std::vector<std::string> firstCalls;
        bool firstGone = false;
    };
    auto gone = std::make_shared<Gone>();
    script.onDestroyed = [gone](const std::vector<std::string>& calls) {
        if (!gone->firstGone)
            gone->firstCalls = calls;
        gone->firstGone = true;
    };
    CScriptedOD::Register(7, script);
    settings::settings().UseNewSettings();
    window.baudrateAnswers = {uint8_t{8}, uint8_t{8}};
    ASSERT_EQ(logic.StartBusInterface(7), 1);
    CObjectDirectory* first = g_pOD;
    ASSERT_TRUE(first->HasWorkerThread());
    ASSERT_EQ(logic.StartBusInterface(7), 1);
    EXPECT_EQ(discards, 1);
    ASSERT_TRUE(gone->firstGone);
    EXPECT_NE(std::find(gone->firstCalls.begin(), gone->firstCalls.end(), "shutDown()"), gone->firstCalls.end());
    EXPECT_TRUE(g_pOD->HasWorkerThread());
}

TEST_F(InitDlgLogicTest, OfflineBranchesFollowTheFileChoiceAndTheLoadResult) {
    CScriptedOD::Register(6);
    CScriptedOD::Register(1);
    int loaderResult = 0;
    std::string loadedPath;
    CInitDlgLogic::SetXMLLoader([&](CObjectDirectory& od, const std::string& path) {
        loadedPath = path;
        if (loaderResult == 3)
            od.AddError(0x6040, "Controlword", "Datentyp nicht konsistent. ");
        return loaderResult;
    });
    struct Row {
        const char* name;
        int id;
        std::optional<std::string> file;
        int loaded;
        int result;
        std::vector<bool> ends;
        std::vector<std::string> messages;
        bool directory;
    };
    const Row rows[] = {
        {"file choice cancelled", 6, std::nullopt, 0, 1, {true}, {}, false},
        {"loaded", 6, std::string("/x/od.xml"), 0, 1, {true}, {}, true},
        {"invalid with a record",
         1,
         std::string("/x/bad.xml"),
         3,
         0,
         {},
         {"XML-Datei ungültig.", "24640 (0x6040): Controlword\r\nDatentyp nicht konsistent. "},
         true},
        {"invalid without records", 6, std::string("/x/bad.xml"), 5, 0, {}, {"XML-Datei ungültig."}, true},
        {"other failure", 6, std::string("/x/none.xml"), 7, 0, {}, {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        window.reset();
        window.fileAnswers.push_back(row.file);
        loaderResult = row.loaded;
        EXPECT_EQ(logic.StartBusInterface(row.id), row.result);
        EXPECT_EQ(window.ends, row.ends);
        EXPECT_EQ(window.messages, row.messages);
        EXPECT_EQ(g_pOD != nullptr, row.directory);
        EXPECT_EQ(window.lastFileRequest.title, "XML-Datei mit Objektverzeichnis öffnen ");
        EXPECT_EQ(window.lastFileRequest.filter, "XML Object Directory (*.xml) | *.xml||");
        EXPECT_TRUE(std::filesystem::is_directory(window.lastFileRequest.folder));
        if (row.file) {
            EXPECT_EQ(loadedPath, *row.file);
        }
        if (g_pOD) {
            EXPECT_FALSE(g_pOD->HasWorkerThread()); // offline: no worker
            EXPECT_EQ(CObjectDirectory::GetBusInterface(), row.id);
        }
        discard();
    }
}

TEST_F(InitDlgLogicTest, EveryStartGivesTheTraceTheSizeSetInTheOptions) {
    CScriptedOD::Register(6);
    CInitDlgLogic::SetXMLLoader([](CObjectDirectory&, const std::string&) { return 0; });
    ASSERT_TRUE(plat::registry().createKey(settings::kOptionsKey));
    const struct {
        std::optional<uint32_t> stored;
        uint64_t bytes;
    } rows[] = {{std::nullopt, 50u << 20}, {3, 3u << 20}, {0, 50u << 20}, {1, 1u << 20}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.stored ? std::to_string(*r.stored) : "absent");
        if (r.stored)
            ASSERT_TRUE(plat::registry().setDword(settings::kOptionsKey, settings::kTraceMaxMB, *r.stored));
        else
            plat::registry().deleteValue(settings::kOptionsKey, settings::kTraceMaxMB);
        window.reset();
        window.fileAnswers.push_back(std::nullopt); // offline, nothing loaded
        EXPECT_EQ(logic.StartBusInterface(6), 1);
        ASSERT_TRUE(traceLog().IsOpen());
        EXPECT_EQ(traceLog().MaxBytes(), r.bytes);
        discard();
    }
    plat::registry().deleteValue(settings::kOptionsKey, settings::kTraceMaxMB);
}

TEST_F(InitDlgLogicTest, StartButtonRemembersOnlyAStartedInterface) {
    CScriptedOD::Register(7);
    logic.OnStartButton(std::nullopt);
    EXPECT_EQ(window.messages, std::vector<std::string>{"Kein Bus Interface ausgewählt"});
    logic.OnStartButton(3); // no directory class
    EXPECT_TRUE(window.startEnabled);
    EXPECT_FALSE(settings::settings().ReadRecentDword(settings::kBusInterface).has_value());
    window.baudrateAnswers = {uint8_t{8}};
    logic.OnStartButton(7);
    EXPECT_FALSE(window.startEnabled);
    EXPECT_EQ(settings::settings().ReadRecentDword(settings::kBusInterface), 7u);
    EXPECT_NE(window.status.find("BUS SCAN"), std::string::npos) << window.status; // the worker's text by now
}

TEST_F(InitDlgLogicTest, ScannedSlavesAreListedAndConnectEndsTheDialogAtRunning) {
    testod::Script script;
    script.devices = {12, 5, 100};
    CScriptedOD::Register(7, script);
    window.baudrateAnswers = {uint8_t{8}};
    ASSERT_EQ(logic.StartBusInterface(7), 1);
    scripted()->SetTextResult("GetDeviceConfig", "DeviceName=VPD-480");
    scripted()->SetTextResult("GetDeviceDiagnostics", "keine Diagnose");
    ASSERT_TRUE(deliverUntil([&] { return !window.slaves.empty(); }));
    EXPECT_EQ(window.slaves, (std::vector<std::string>{"  5", " 12", "100"}));
    EXPECT_TRUE(window.connectEnabled);
    EXPECT_EQ(window.info, "DeviceName=VPD-480\r\nkeine Diagnose");
    EXPECT_TRUE(scripted()->WasCalled("GetDeviceConfig(5)"));
    // Another selection replaces the text.
    window.selected = "100";
    scripted()->SetTextResult("GetDeviceConfig", "DeviceName=other");
    logic.ShowSlaveInfo();
    EXPECT_EQ(window.info, "DeviceName=other\r\nkeine Diagnose");
    // A family whose diagnostics are its configuration (the slave's
    // identity): said once.
    scripted()->SetTextResult("GetDeviceDiagnostics", "DeviceName=other");
    logic.ShowSlaveInfo();
    EXPECT_EQ(window.info, "DeviceName=other");

    window.selected.reset();
    logic.OnConnect();
    EXPECT_EQ(window.messages, std::vector<std::string>{"Kein Slave ausgewählt"});
    window.selected = " 12";
    logic.OnConnect();
    EXPECT_FALSE(window.connectEnabled);
    EXPECT_EQ(g_pOD->GetSlaveAddress(), 12);
    EXPECT_EQ(settings::settings().ReadRecentDword(settings::kSlaveAddress), 12u);
    ASSERT_TRUE(deliverUntil([&] { return !window.ends.empty(); }));
    EXPECT_EQ(window.ends, std::vector<bool>{true});
    EXPECT_EQ(g_pOD->GetState(), STATE_RUNNING);
}

TEST_F(InitDlgLogicTest, RememberedRunStartsAtInitialisationAndPicksTheSlaveItself) {
    testod::Script script;
    script.devices = {5};
    CScriptedOD::Register(7, script);
    plat::RegistryStore& reg = plat::registry();
    ASSERT_TRUE(reg.setDword(settings::kRecentKey, settings::kBusInterface, 7));
    ASSERT_TRUE(reg.setDword(settings::kRecentKey, settings::kBaudrate, 8));
    ASSERT_TRUE(reg.setDword(settings::kRecentKey, settings::kSlaveAddress, 5));
    settings::settings().LoadRegistrySettings();
    EXPECT_EQ(logic.OnInitDialog(12), 7);
    EXPECT_FALSE(window.startEnabled);
    EXPECT_EQ(window.baudrateAsked, 0);
    ASSERT_NE(g_pOD, nullptr);
    EXPECT_NE(window.status.find("BUS SCAN"), std::string::npos) << window.status;
    ASSERT_TRUE(deliverUntil([&] { return !window.ends.empty(); }));
    EXPECT_TRUE(window.slaves.empty()); // never shown
    EXPECT_FALSE(window.connectEnabled);
    EXPECT_EQ(window.ends, std::vector<bool>{true});
    EXPECT_EQ(g_pOD->GetSlaveAddress(), 5);
}

TEST_F(InitDlgLogicTest, PreselectionOnlyForAValueTheListHas) {
    ASSERT_TRUE(plat::registry().setDword(settings::kRecentKey, settings::kBusInterface, 12));
    EXPECT_EQ(logic.OnInitDialog(12), std::nullopt);
    ASSERT_TRUE(plat::registry().setDword(settings::kRecentKey, settings::kBusInterface, 11));
    EXPECT_EQ(logic.OnInitDialog(12), 11);
    EXPECT_EQ(g_pOD, nullptr); // not remembered in memory: nothing started
    EXPECT_TRUE(window.startEnabled);
}

TEST_F(InitDlgLogicTest, DetachRemovesTheWindowFromTheDirectory) {
    CScriptedOD::Register(7);
    window.baudrateAnswers = {uint8_t{8}};
    ASSERT_EQ(logic.StartBusInterface(7), 1);
    g_pOD->AddViewWindow(&window.view()); // registered twice
    EXPECT_EQ(g_pOD->GetViewCount(), 2);
    logic.Detach();
    EXPECT_EQ(g_pOD->GetViewCount(), 0);
}

// The progress line follows the directory's count: shown while an
// operation counts, with the button only where it can stop, and kept after
// a stop so that the list of slaves is not taken for the whole bus.
TEST_F(InitDlgLogicTest, ProgressLineShowsTheCountAndTheStopOnlyWhereItWorks) {
    struct Case {
        const char* name;
        ProgressSnapshot snapshot;
        bool visible;
        bool cancelEnabled;
        const char* text;
    } const cases[] = {
        {"nothing counts", {}, false, false, ""},
        {"a scan", {true, 40, 254, true, false, 9000u, false}, true, true, "40 of 254, about 0:09 left"},
        {"a scan being stopped",
         {true, 41, 254, true, true, std::nullopt, false},
         true,
         false,
         "41 of 254 - stopping ..."},
        {"reading every value", {true, 7, 300, false, false, std::nullopt, false}, true, false, "7 of 300"},
        {"reading a drive's parameter descriptions",
         {true, 120, 480, false, false, 65000u, false},
         true,
         false,
         "120 of 480, about 1:05 left"},
        {"a stopped scan",
         {false, 41, 254, true, false, std::nullopt, true},
         true,
         false,
         "Cancelled after 41 of 254: the slaves found so far are listed."},
        {"a read that ended", {false, 300, 300, false, false, std::nullopt, false}, false, false, ""},
    };
    g_language = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgressLine line = CInitDlgLogic::LineFor(c.snapshot);
        EXPECT_EQ(line.visible, c.visible);
        EXPECT_EQ(line.cancelEnabled, c.cancelEnabled);
        EXPECT_EQ(line.text, c.text);
        if (c.visible) {
            EXPECT_EQ(line.value, c.snapshot.done);
            EXPECT_EQ(line.maximum, c.snapshot.total);
        }
    }
    g_language = 0;
    EXPECT_EQ(CInitDlgLogic::LineFor(cases[1].snapshot).text, "40 von 254, noch etwa 0:09");
}

TEST_F(InitDlgLogicTest, StopReachesTheDirectoryOnlyWhileItsOperationCanStop) {
    logic.OnCancelOperation(); // no directory: nothing happens
    EXPECT_TRUE(window.progress.empty());
    CScriptedOD::Register(7);
    window.baudrateAnswers = {uint8_t{8}};
    ASSERT_EQ(logic.StartBusInterface(7), 1);

    g_pOD->BeginProgress(300, false);
    logic.OnCancelOperation();
    EXPECT_FALSE(g_pOD->Progress().CancelRequested());

    g_pOD->BeginProgress(254, true);
    g_pOD->Progress().Advance(12);
    logic.OnProgressTick();
    ASSERT_FALSE(window.progress.empty());
    EXPECT_TRUE(window.progress.back().cancelEnabled);
    logic.OnCancelOperation();
    EXPECT_TRUE(g_pOD->Progress().CancelRequested());
    ASSERT_FALSE(window.progress.empty());
    EXPECT_FALSE(window.progress.back().cancelEnabled);
    EXPECT_EQ(window.progress.back().value, 12u);
}

// ----- page choice -----

TEST(PageChoice, PagesByBusInterfaceAndDevice) {
    using P = SheetPage;
    const std::vector<P> drive{P::Positioning, P::ProfileVelocity, P::ObjectDirectory, P::Service};
    const std::vector<P> parameters{P::ObjectDirectory, P::Service};
    const std::vector<P> offline{P::ObjectDirectory};
    struct Row {
        const char* name;
        PageChoiceInput input;
        std::vector<P> pages;
    };
    const Row rows[] = {
        {"PROFIdrive offline", {1, OD_TYPE_PROFIDRIVE, std::nullopt, uint8_t{3}}, offline},
        {"CANopen offline", {6, OD_TYPE_CANOPEN, 0x00020192u, std::nullopt}, offline},
        {"CiA 402 drive", {7, OD_TYPE_CANOPEN, 0x00020192u, std::nullopt}, drive},
        {"device type 406", {7, OD_TYPE_CANOPEN, 0x00010196u, std::nullopt}, parameters},
        {"only the low half counts", {8, OD_TYPE_CANOPEN, 0x01920000u, std::nullopt}, parameters},
        {"no slave record", {7, OD_TYPE_CANOPEN, std::nullopt, std::nullopt}, drive},
        {"PROFIdrive drive, P965 second byte 15", {3, OD_TYPE_PROFIDRIVE, std::nullopt, uint8_t{15}}, drive},
        {"PROFIdrive encoder, P965 second byte 16", {2, OD_TYPE_PROFIDRIVE, std::nullopt, uint8_t{16}}, parameters},
        {"PROFIdrive without P965", {9, OD_TYPE_PROFIDRIVE, std::nullopt, std::nullopt}, drive},
        {"PROFIdrive ignores a device type", {9, OD_TYPE_PROFIDRIVE, 0x196u, std::nullopt}, drive},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CPageChoice::Choose(row.input), row.pages);
    }
}

TEST(PageChoice, ReadsTheProfileNumberOfAPROFIdriveDirectory) {
    testod::Script script;
    script.family = OD_TYPE_PROFIDRIVE;
    CScriptedOD od(script);
    CObjectDirectory::SetBusInterface(3);
    EXPECT_EQ(CPageChoice::InputOf(od).profileSecondByte, std::nullopt);
    auto* p965 = new testod::CScriptedEntry(965, "Profilnummer", {testod::ElementSpec{1}, testod::ElementSpec{1}});
    p965->SetValueBytes({3, 17});
    od.AddEntry(p965);
    const PageChoiceInput input = CPageChoice::InputOf(od);
    EXPECT_EQ(input.busInterface, 3);
    EXPECT_EQ(input.odType, OD_TYPE_PROFIDRIVE);
    EXPECT_EQ(input.profileSecondByte, 17);
    EXPECT_EQ(CPageChoice::Choose(input).size(), 2u);
}

// ----- the small dialogs' rules -----

TEST(SerialPorts, ListsTheSerialDevicesPresentInNaturalOrder) {
    testenv::TempDir root;
    for (const char* name : {"dev/ttyS10", "dev/ttyS2", "dev/ttyUSB0", "dev/ttyACM1", "dev/tty0", "dev/ttyS",
                             "dev/serial/by-id/usb-Adapter_123-if00-port0"})
        ASSERT_TRUE(testenv::writeFile(root.file(name), ""));
    EXPECT_EQ(serialports::PresentPorts(root.path()),
              (std::vector<std::string>{"/dev/ttyS2", "/dev/ttyS10", "/dev/ttyUSB0", "/dev/ttyACM1",
                                        "/dev/serial/by-id/usb-Adapter_123-if00-port0"}));
    testenv::TempDir empty;
    EXPECT_TRUE(serialports::PresentPorts(empty.path()).empty());
    EXPECT_EQ(serialports::Speeds(), (std::vector<uint32_t>{9600, 2400, 4800, 19200, 38400, 57600, 115200}));
}

TEST(SerialPorts, RememberedComPortNamesItsDevice) {
    struct Row {
        const char* remembered;
        const char* path;
    };
    for (const Row row : {Row{"COM1", "/dev/ttyS0"}, Row{"COM7", "/dev/ttyS6"}, Row{"/dev/pts/3", "/dev/pts/3"},
                          Row{"COM0", "COM0"}, Row{"COMX", "COMX"}}) {
        SCOPED_TRACE(row.remembered);
        EXPECT_EQ(serialports::PathOfRemembered(row.remembered), row.path);
    }
}

TEST(BaudrateDlg, PositionAndIndexMirrorEachOther) {
    EXPECT_EQ(CBaudrateDlg::IndexOfPosition(0), 8); // 1000 kbit/s
    EXPECT_EQ(CBaudrateDlg::IndexOfPosition(3), 5); // 250 kbit/s
    EXPECT_EQ(CBaudrateDlg::IndexOfPosition(8), 0); // 10 kbit/s
    for (int position = 0; position <= 8; ++position)
        EXPECT_EQ(CBaudrateDlg::PositionOfIndex(CBaudrateDlg::IndexOfPosition(position)), position);
}

} // namespace

namespace {

TEST_F(InitDlgLogicTest, NoSlaveFoundOffersTheLssDialogOnceAndScansAgainAtItsRate) {
    testod::Script script;
    script.devices.clear();
    CScriptedOD::Register(7, script);
    window.baudrateAnswers = {uint8_t{8}};
    ASSERT_EQ(logic.StartBusInterface(7), 1);
    window.yesNo = {true};
    window.lssAnswers = {uint8_t{6}};
    logic.OnStatus(STATE_FATAL_ERROR);
    EXPECT_EQ(window.questions,
              std::vector<std::string>{"Kein Slave gefunden. Nach Geräten ohne Node-ID suchen (LSS)?"});
    EXPECT_EQ(window.lssRuns, 1);
    EXPECT_FALSE(window.directoryDuringLss); // the port was given up first
    EXPECT_EQ(discards, 1);
    // The new scan runs at the dialog's rate, without asking for one.
    ASSERT_NE(g_pOD, nullptr);
    EXPECT_TRUE(g_pOD->HasWorkerThread());
    EXPECT_EQ(window.baudrateAsked, 1);
    EXPECT_FALSE(window.startEnabled);
    // Offered once.
    logic.OnStatus(STATE_FATAL_ERROR);
    EXPECT_EQ(window.questions.size(), 1u);
}

TEST_F(InitDlgLogicTest, TheOfferNeedsACANopenScanThatFoundNobody) {
    struct Row {
        const char* what;
        int busInterface;
        std::vector<uint16_t> devices;
        uint8_t state;
    };
    const Row rows[] = {{"slaves found", 7, {5}, STATE_FATAL_ERROR},
                        {"not the end of the scan", 7, {}, STATE_BUS_SCAN},
                        {"the serial interface", 9, {}, STATE_FATAL_ERROR}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        testod::Script script;
        script.devices = r.devices;
        CScriptedOD::Register(static_cast<uint8_t>(r.busInterface), script);
        CInitDlgLogic fresh{window, [this] { discard(); }};
        window.reset();
        window.baudrateAnswers = {uint8_t{8}};
        window.serialAnswers = {SerialSettings{"/dev/ttyS0", 19200}};
        ASSERT_EQ(fresh.StartBusInterface(r.busInterface), 1);
        fresh.OnStatus(r.state);
        EXPECT_TRUE(window.questions.empty());
        discard();
    }
}

TEST_F(InitDlgLogicTest, LssButtonGivesUpTheRunAndAClosedDialogStartsNothing) {
    CScriptedOD::Register(7);
    window.baudrateAnswers = {uint8_t{8}};
    ASSERT_EQ(logic.StartBusInterface(7), 1);
    window.startEnabled = false;
    window.lssAnswers = {std::nullopt};
    logic.OnFindUnconfigured();
    EXPECT_EQ(window.lssRuns, 1);
    EXPECT_EQ(discards, 1);
    EXPECT_EQ(g_pOD, nullptr);
    EXPECT_TRUE(window.startEnabled);
    EXPECT_TRUE(window.ends.empty());
}

} // namespace
