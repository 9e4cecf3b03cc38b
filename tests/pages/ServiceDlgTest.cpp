// The service page's logic against a scripted directory (CANopen and
// PROFIdrive kinds) with fake family operations on a manual clock: the
// list and buttons, single objects, the legacy file, the directory
// transfer with its access code, the progress and the error tree.
#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "objectdirectory/ScriptedOD.h"
#include "pages/ODTransferDlg.h"
#include "pages/ServiceDlg.h"
#include "pages/ServiceOps.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "settings/Language.h"
#include "support/TestEnv.h"
#include "support/TraceText.h"
#include "tests/pages/ServiceFakes.h"
#include "trace/Error.h"
#include "trace/Trace.h"

using namespace pages;
using namespace servicefakes;
using testod::CScriptedEntry;
using testod::ElementSpec;

namespace {

// A host that records what the page shows modally; the transfer runs as
// the headless host runs it.
class RecordingHost final : public ServiceHost {
public:
    explicit RecordingHost(plat::Clock& clock) : m_headless(clock) {}
    bool RunTransfer(CODTransferDlg& dialog) override {
        ++transfers;
        if (cancelTransfer) {
            plat::QueueView view;
            dialog.SetUp(&view);
            if (before)
                before(dialog);
            dialog.Cancel();
            dialog.Destroy();
            return false;
        }
        return m_headless.RunTransfer(dialog);
    }
    bool RunProgress(CTransferProgressDlg& dialog) override {
        ++progresses;
        return m_headless.RunProgress(dialog);
    }
    void ShowErrorList(const std::vector<ErrorTreeItem>& items) override { errorLists.push_back(items); }

    int transfers = 0, progresses = 0;
    bool cancelTransfer = false;
    std::function<void(CODTransferDlg&)> before;
    std::vector<std::vector<ErrorTreeItem>> errorLists;

private:
    HeadlessServiceHost m_headless;
};

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class ServiceFixture : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        CError::Reset();
        g_language.store(1);
        plat::setPrompts(&prompts);
        od = std::make_unique<ServiceOD>(GetParam(), events);
        od->AddEntry(
            new CScriptedEntry(0x6040, "Controlword", {ElementSpec{2, false}}, DATA_TYPE_UNSIGNED32, {0x000F}));
        od->AddEntry(new CScriptedEntry(500, "Access", {ElementSpec{4, false}}, DATA_TYPE_UNSIGNED32, {0x11223344}));
        od->AddEntry(new CScriptedEntry(0x2000, "Table", {ElementSpec{2}, ElementSpec{2}, ElementSpec{2}},
                                        DATA_TYPE_UNSIGNED32, {1, 2, 3}));
        page = std::make_unique<CServiceDlg>(*od, host, &ops, &clock);
        page->SetUp(&view);
    }
    void TearDown() override {
        page.reset();
        plat::setPrompts(nullptr);
    }
    int row(uint16_t number) const {
        for (size_t i = 0; i < page->ListLines().size(); ++i)
            if (std::stoi(page->ListLines()[i]) == number)
                return static_cast<int>(i);
        return -1;
    }
    size_t count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }
    bool shown(const std::string& part) const {
        return std::any_of(prompts.messages.begin(), prompts.messages.end(),
                           [&](const std::string& m) { return m.find(part) != std::string::npos; });
    }

    testenv::IsolatedEnv env;
    plat::ManualClock clock;
    plat::QueueView view;
    RecordingPrompts prompts;
    std::vector<std::string> events;
    FakeOps ops{events};
    RecordingHost host{clock};
    std::unique_ptr<ServiceOD> od;
    std::unique_ptr<CServiceDlg> page;
};

class ServiceBothKinds : public ServiceFixture {};
INSTANTIATE_TEST_SUITE_P(Kinds, ServiceBothKinds, ::testing::Values(OD_TYPE_CANOPEN, OD_TYPE_PROFIDRIVE));
class ServiceCANopen : public ServiceFixture {};
INSTANTIATE_TEST_SUITE_P(Kinds, ServiceCANopen, ::testing::Values(OD_TYPE_CANOPEN));
class ServicePROFIdrive : public ServiceFixture {};
INSTANTIATE_TEST_SUITE_P(Kinds, ServicePROFIdrive, ::testing::Values(OD_TYPE_PROFIDRIVE));

} // namespace

TEST(ServiceNames, FileNamesAndListLinesFollowTheirPatterns) {
    struct Case {
        std::string got, expected;
    } cases[] = {
        {SingleObjectFileName(5, 0x6040), "Node_5_Obj_6040h_[24640d].so"},
        {SingleObjectFileName(127, 0x1A00), "Node_127_Obj_1a00h_[6656d].so"},
        {SingleObjectFileName(2, 880), "Node_2_Obj_0370h_[880d].so"},
        {LegacyFileName(5), "Node_5.od"},
        {ObjectListLine(0x6040, "Controlword"), "24640 (0x6040): Controlword "},
        {ObjectListLine(880, "Firmware"), "  880 (0x0370): Firmware "},
        {ObjectListLine(7, ""), "    7 (0x0007):  "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

TEST(ServiceErrorTree, EachRecordIsARootWithOneChildPerMessageLine) {
    struct Case {
        CODErrorRecord record;
        std::string root;
        std::vector<std::string> children;
    } cases[] = {
        {{96, "Accel", "one line"}, "  96 (0x0060): Accel", {"one line"}},
        {{0x6040, "Controlword", "first\r\nsecond"}, "24640 (0x6040): Controlword", {"first", "second"}},
        {{1, "x", "ends with a break\r\n"}, "   1 (0x0001): x", {"ends with a break"}},
        {{2, "y", ""}, "   2 (0x0002): y", {}},
        {{3, "z", "a\r\n\r\nb"}, "   3 (0x0003): z", {"a", "", "b"}},
    };
    for (const Case& c : cases) {
        const auto tree = BuildErrorTree({c.record});
        ASSERT_EQ(tree.size(), 1u);
        EXPECT_EQ(tree[0].text, c.root);
        EXPECT_EQ(tree[0].children, c.children) << c.record.message;
    }
}

TEST_P(ServiceBothKinds, ListsEveryEntryInListOrderAndHidesPartialButtonsForPROFIdrive) {
    EXPECT_EQ(page->ListLines(), (std::vector<std::string>{"24640 (0x6040): Controlword ", "  500 (0x01F4): Access ",
                                                           " 8192 (0x2000): Table "}));
    const bool partial = GetParam() == OD_TYPE_CANOPEN;
    for (int id : {330, 331, 332, 338, 339, 340})
        EXPECT_EQ(page->Controls().Get(id).visible, partial) << id;
    for (int id : {329, 337, 323, 327, 324, 326, 325})
        EXPECT_TRUE(page->Controls().Get(id).visible) << id;
}

TEST_P(ServiceCANopen, StoreAndRestoreButtonsReachTheirCommands) {
    struct Case {
        int id;
        std::string event;
    } cases[] = {{330, "Store 2"},   {331, "Store 3"},   {332, "Store 4"},
                 {338, "Restore 2"}, {339, "Restore 3"}, {340, "Restore 4"}};
    for (const Case& c : cases) {
        events.clear();
        page->OnButton(c.id);
        EXPECT_EQ(events, std::vector<std::string>{c.event}) << c.id;
    }
    page->OnButton(329);
    page->OnButton(337);
    EXPECT_TRUE(od->WasCalled("StoreParameters()"));
    EXPECT_TRUE(od->WasCalled("RestoreParameters()"));
}

TEST_P(ServiceBothKinds, ActivePageTurnsCyclicUpdatingOffAndRestoresIt) {
    g_bCyclicExchangeEnabled.store(true);
    page->OnSetActive();
    EXPECT_FALSE(g_bCyclicExchangeEnabled.load());
    EXPECT_TRUE(g_bServicePageActive.load());
    page->OnKillActive();
    EXPECT_TRUE(g_bCyclicExchangeEnabled.load());
    EXPECT_FALSE(g_bServicePageActive.load());
    // An earlier off stays off.
    g_bCyclicExchangeEnabled.store(false);
    page->OnSetActive();
    page->OnKillActive();
    EXPECT_FALSE(g_bCyclicExchangeEnabled.load());
    g_bCyclicExchangeEnabled.store(true);
}

TEST_P(ServiceBothKinds, SingleObjectNeedsASelection) {
    page->OnButton(IDC_SERVICE_SAVE_OBJECT);
    page->OnButton(IDC_SERVICE_LOAD_OBJECT);
    EXPECT_EQ(prompts.messages, (std::vector<std::string>{"No Object selected.", "No Object selected."}));
    EXPECT_TRUE(prompts.choices.empty());
}

TEST_P(ServiceBothKinds, SavedObjectHoldsItsValueBytesUnderTheProposedName) {
    page->Select(row(0x2000));
    const std::string path = env.dir().file("table.so");
    prompts.files.push_back(path);
    page->OnButton(IDC_SERVICE_SAVE_OBJECT);
    ASSERT_EQ(prompts.choices.size(), 1u);
    EXPECT_FALSE(prompts.choices[0].open);
    EXPECT_EQ(prompts.choices[0].defaultName, "Node_0_Obj_2000h_[8192d].so");
    EXPECT_EQ(prompts.choices[0].filter, "Single Object File (*.so)|*.so||");
    EXPECT_EQ(prompts.choices[0].title, "Save object  8192 (0x2000): Table ");
    EXPECT_EQ(fileBytes(path), std::string("\x01\x00\x02\x00\x03\x00", 6));
}

// Every file dialog of the page names its kind's extension, and a name
// typed without one gets it: saved so, and found so when loaded.
TEST_P(ServiceBothKinds, FileDialogsGiveTheirKindsExtension) {
    page->Select(row(0x2000));
    const std::string typed = env.dir().file("table");
    prompts.files.push_back(typed);
    page->OnButton(IDC_SERVICE_SAVE_OBJECT);
    EXPECT_EQ(fileBytes(typed + ".so"), std::string("\x01\x00\x02\x00\x03\x00", 6));
    prompts.files.push_back(typed);
    page->OnButton(IDC_SERVICE_LOAD_OBJECT);
    EXPECT_FALSE(shown("Cannot open the file"));
    prompts.files.push_back(env.dir().file("none"));
    page->OnButton(IDC_SERVICE_LOAD_XML);
    prompts.files.push_back(env.dir().file("none"));
    page->OnButton(IDC_SERVICE_IMPORT_LEGACY);
    ASSERT_EQ(prompts.choices.size(), 4u);
    EXPECT_EQ(prompts.choices[0].defaultExtension, "so");
    EXPECT_EQ(prompts.choices[1].defaultExtension, "so");
    EXPECT_EQ(prompts.choices[2].defaultExtension, "xml");
    EXPECT_EQ(prompts.choices[3].defaultExtension, "od");
}

TEST_P(ServiceBothKinds, FileOfAnotherSizeIsRefusedAndNothingIsWritten) {
    // A 4-byte file for an object whose value holds 2 bytes.
    const std::string path = env.dir().file("four.so");
    writeFile(path, std::string("\x01\x02\x03\x04", 4));
    page->Select(row(0x6040));
    prompts.files.push_back(path);
    page->OnButton(IDC_SERVICE_LOAD_OBJECT);
    EXPECT_EQ(
        prompts.messages,
        std::vector<std::string>{"File size not compatible with parameter size:   File size =  4 Parameter size = 2"});
    EXPECT_EQ(od->FindEntry(0x6040)->GetValue(0), 0x000Fu);
    EXPECT_TRUE(events.empty());
}

TEST_P(ServiceCANopen, LoadedObjectIsWrittenToTheSlave) {
    const std::string path = env.dir().file("cw.so");
    writeFile(path, std::string("\x06\x00", 2));
    page->Select(row(0x6040));
    prompts.files.push_back(path);
    page->OnButton(IDC_SERVICE_LOAD_OBJECT);
    EXPECT_EQ(prompts.choices.at(0).title, "Load Object24640 (0x6040): Controlword ");
    EXPECT_EQ(od->FindEntry(0x6040)->GetValue(0), 6u);
    EXPECT_EQ(events, std::vector<std::string>{"WriteObject 24640"});
    EXPECT_EQ(prompts.messages, std::vector<std::string>{"Parameter written to slave"});
}

// An object whose subindexes the slave partly or wholly does not take:
// the write skips them, and the page says which; with none to write the
// object keeps its value and nothing goes out.
class PartlyReadOnlyEntry : public CScriptedEntry {
public:
    using CScriptedEntry::CScriptedEntry;
    std::set<uint8_t> readOnly;
    bool IsDownloadParameter(uint8_t subindex) const override {
        return CScriptedEntry::IsDownloadParameter(subindex) && !readOnly.count(subindex);
    }
};

TEST_P(ServiceCANopen, ReadOnlySubindexesAreReportedNotWritten) {
    auto* device =
        new PartlyReadOnlyEntry(0x1000, "Device type", {ElementSpec{4, false}}, DATA_TYPE_UNSIGNED32, {0x00020192});
    device->readOnly = {0};
    od->AddEntry(device);
    auto* record = new PartlyReadOnlyEntry(0x2100, "Record", {ElementSpec{1}, ElementSpec{2}, ElementSpec{2}},
                                           DATA_TYPE_UNSIGNED32, {2, 0, 0});
    record->SetNumberOfElements(3);
    record->readOnly = {0};
    od->AddEntry(record);
    page.reset(); // a page that lists the new entries
    page = std::make_unique<CServiceDlg>(*od, host, &ops, &clock);
    page->SetUp(&view);

    const std::string path = env.dir().file("device.so");
    writeFile(path, std::string("\x01\x02\x03\x04", 4));
    page->Select(row(0x1000));
    prompts.files.push_back(path);
    page->OnButton(IDC_SERVICE_LOAD_OBJECT);
    EXPECT_EQ(prompts.messages,
              std::vector<std::string>{"The parameter cannot be written to the drive (read only): 0x1000"});
    EXPECT_EQ(od->FindEntry(0x1000)->GetValue(0), 0x00020192u);
    EXPECT_TRUE(events.empty());

    prompts.messages.clear();
    const std::string recordPath = env.dir().file("record.so");
    writeFile(recordPath, std::string("\x02\x0A\x00\x0B\x00", 5));
    page->Select(row(0x2100));
    prompts.files.push_back(recordPath);
    page->OnButton(IDC_SERVICE_LOAD_OBJECT);
    EXPECT_EQ(events, std::vector<std::string>{"WriteObject 8448"});
    EXPECT_EQ(prompts.messages,
              std::vector<std::string>{"Parameter written to slave\r\nRead-only subindexes not written: 0"});
}

TEST_P(ServiceCANopen, OversizedDomainFileIsRefused) {
    ops.domains.insert(0x2000);
    const std::string path = env.dir().file("big.so");
    writeFile(path, std::string(kMaxDomainObjectSize + 1, 'x'));
    page->Select(row(0x2000));
    prompts.files.push_back(path);
    page->OnButton(IDC_SERVICE_LOAD_OBJECT);
    EXPECT_EQ(prompts.messages, std::vector<std::string>{"File length exceeds max. DOMAIN object length.  "
                                                         "FileLength=262145, MAX_SDO_DOMAIN_OBJECT_SIZE=262144"});
    EXPECT_TRUE(events.empty());
}

TEST_P(ServiceCANopen, DomainObjectIsReadFromTheSlaveBeforeItIsSaved) {
    ops.domains.insert(0x2000);
    prompts.files.push_back(env.dir().file("domain.so"));
    page->Select(row(0x2000));
    page->OnButton(IDC_SERVICE_SAVE_OBJECT);
    EXPECT_EQ(events, std::vector<std::string>{"ReadObject 8192"});
}

TEST_P(ServicePROFIdrive, LoadedParameterGoesOutElementByElement) {
    const std::string path = env.dir().file("table.so");
    writeFile(path, std::string("\x0A\x00\x0B\x00\x0C\x00", 6));
    page->Select(row(0x2000));
    prompts.files.push_back(path);
    ops.failing.insert(0x2000); // every element refused
    page->OnButton(IDC_SERVICE_LOAD_OBJECT);
    EXPECT_EQ(events, (std::vector<std::string>{"WriteElement 8192:0 " + std::string("\x0A\x00", 2),
                                                "WriteElement 8192:1 " + std::string("\x0B\x00", 2),
                                                "WriteElement 8192:2 " + std::string("\x0C\x00", 2)}));
    EXPECT_EQ(prompts.messages,
              (std::vector<std::string>{"Error writing object  8192:0 ", "Error writing object  8192:1 ",
                                        "Error writing object  8192:2 ", "Elements written: -; not written: 0, 1, 2"}));
}

TEST_P(ServicePROFIdrive, ParameterThatTakesNoWritesKeepsItsValueAndSaysSo) {
    ops.readOnly.insert(0x6040);
    const std::string path = env.dir().file("cw.so");
    writeFile(path, std::string("\x06\x00", 2));
    page->Select(row(0x6040));
    prompts.files.push_back(path);
    page->OnButton(IDC_SERVICE_LOAD_OBJECT);
    EXPECT_EQ(od->FindEntry(0x6040)->GetValue(0), 0x000Fu);
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages[0], "The parameter cannot be written to the drive (read only): 24640");
}

TEST_P(ServicePROFIdrive, FirmwareImageStartsTheDownloadAndShowsItsProgress) {
    od->AddEntry(new CScriptedEntry(880, "Firmware", {ElementSpec{4}}, DATA_TYPE_UNSIGNED32, {0}));
    page->SetUp(&view);
    page->Select(row(880));
    const std::string path = env.dir().file("image.hvf");
    writeFile(path, "FIRM"); // as long as the value: the scripted entry reads no more
    prompts.files.push_back(path);
    page->OnButton(IDC_SERVICE_LOAD_OBJECT);
    ASSERT_EQ(prompts.choices.size(), 1u);
    EXPECT_EQ(prompts.choices[0].filter, "Halvorn Firmware (*.hvf)|*.hvf||");
    EXPECT_EQ(prompts.choices[0].defaultName, "");
    EXPECT_EQ(events, std::vector<std::string>{"StartFirmwareDownload"});
    EXPECT_EQ(host.progresses, 1);

    // A refused image says why and shows no progress.
    ops.firmwareRefusal = 4;
    prompts.files.push_back(path);
    page->OnButton(IDC_SERVICE_LOAD_OBJECT);
    EXPECT_EQ(host.progresses, 1);
    EXPECT_TRUE(shown("Firmware download not started. Reason: 4"));
}

TEST_P(ServiceBothKinds, LegacyFileThatDoesNotFitTheDirectoryIsRefused) {
    // The directory's values take 2 + 4 + 6 = 12 bytes.
    for (size_t length : {11u, 13u}) {
        prompts.messages.clear();
        const std::string path = env.dir().file("misfit.od");
        writeFile(path, std::string(length, '\x55'));
        prompts.files.push_back(path);
        page->OnButton(IDC_SERVICE_IMPORT_LEGACY);
        ASSERT_EQ(prompts.messages.size(), 1u) << length;
        EXPECT_EQ(prompts.messages[0], "File does not fit the object directory: File size =  " +
                                           std::to_string(length) + " Object directory size =  12");
    }
    EXPECT_EQ(prompts.choices.at(0).defaultName, "Node_0.od");
    EXPECT_EQ(od->FindEntry(0x6040)->GetValue(0), 0x000Fu);
    EXPECT_EQ(host.transfers, 0);
}

// A pipe or a device chosen as the file is refused at once, as a file that
// cannot be opened, for a single object and for a whole directory alike.
TEST_P(ServiceBothKinds, PipeOrDeviceChosenAsTheFileIsRefusedWithoutWaiting) {
    const std::string pipe = env.dir().file("pipe.so");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string& path : {pipe, std::string("/dev/zero")}) {
        for (const int button : {IDC_SERVICE_LOAD_OBJECT, IDC_SERVICE_IMPORT_LEGACY}) {
            SCOPED_TRACE(path + (button == IDC_SERVICE_LOAD_OBJECT ? " as an object" : " as a directory"));
            prompts.messages.clear();
            page->Select(row(0x6040));
            prompts.files.push_back(path);
            page->OnButton(button);
            ASSERT_EQ(prompts.messages.size(), 1u);
            EXPECT_EQ(prompts.messages[0].substr(prompts.messages[0].size() - path.size()), path);
        }
    }
    EXPECT_EQ(od->FindEntry(0x6040)->GetValue(0), 0x000Fu);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(host.transfers, 0);
}

TEST_P(ServiceCANopen, LegacyFileThatFitsIsReadAndDownloadedObjectByObject) {
    od->AddError(1, "left over");
    const std::string path = env.dir().file("fits.od");
    writeFile(path, std::string("\x07\x00"
                                "\x44\x33\x22\x11"
                                "\x09\x00\x08\x00\x07\x00",
                                12));
    prompts.files.push_back(path);
    ops.failing.insert(0x2000);
    page->OnButton(IDC_SERVICE_IMPORT_LEGACY);
    EXPECT_EQ(od->FindEntry(0x6040)->GetValue(0), 7u);
    EXPECT_EQ(od->FindEntry(0x2000)->GetValue(2), 7u);
    EXPECT_EQ(events, (std::vector<std::string>{"StartODDownload", "WriteObject 24640", "WriteObject 500",
                                                "WriteObject 8192", "StopODDownload"}));
    // The earlier record went when the file was read; the failure is listed.
    ASSERT_EQ(od->GetErrorCount(), 1);
    EXPECT_EQ(od->GetErrors()[0].number, 0x2000);
    EXPECT_EQ(
        prompts.messages,
        std::vector<std::string>{"Object directory transferred to slave \r\nErros occured writing some parameters."});
    ASSERT_EQ(host.errorLists.size(), 1u);
    EXPECT_EQ(host.errorLists[0][0].children, (std::vector<std::string>{"SDO abort", "Object does not exist"}));
}

TEST_P(ServiceCANopen, TransferWritesOneObjectPerTickAndSkipsDomains) {
    ops.domains.insert(500);
    CODTransferDlg dialog(*od, ops, clock);
    plat::QueueView queue;
    dialog.SetUp(&queue);
    std::vector<size_t> writesAfterTick;
    for (int tick = 0; tick < 4 && dialog.End() == DialogEnd::Running; ++tick) {
        dialog.OnTimer();
        writesAfterTick.push_back(static_cast<size_t>(std::count_if(
            events.begin(), events.end(), [](const std::string& e) { return e.rfind("WriteObject", 0) == 0; })));
    }
    EXPECT_EQ(writesAfterTick, (std::vector<size_t>{1, 1, 2, 2}));
    EXPECT_EQ(dialog.End(), DialogEnd::Ok);
    EXPECT_EQ(dialog.Text(), "Parameter written to slave : 0x2000:0");
}

// The download's progress: one object per tick of the directory's
// entries, the time left from the pace so far, and a cancel that says the
// download ended early.
TEST_P(ServiceCANopen, TransferCountsItsObjectsWithTheTimeLeftAndEndsByCancel) {
    CODTransferDlg dialog(*od, ops, clock);
    plat::QueueView queue;
    dialog.SetUp(&queue);
    const auto total = static_cast<uint32_t>(od->GetEntryCount());
    ASSERT_GE(total, 3u);
    ProgressSnapshot s = dialog.Progress();
    EXPECT_TRUE(s.active);
    EXPECT_TRUE(s.cancellable);
    EXPECT_EQ(s.total, total);
    EXPECT_EQ(s.done, 0u);
    for (int tick = 0; tick < 2; ++tick) {
        clock.advance(kTransferTickMs * 3);
        dialog.OnTimer();
    }
    s = dialog.Progress();
    EXPECT_EQ(s.done, 2u);
    // Two objects in 600 ms: 300 ms for each one left.
    ASSERT_TRUE(s.remainingMs.has_value());
    EXPECT_EQ(*s.remainingMs, (total - 2) * 300u);
    dialog.Cancel();
    s = dialog.Progress();
    EXPECT_FALSE(s.active);
    EXPECT_TRUE(s.endedByCancel);
    EXPECT_EQ(s.done, 2u);
}

TEST_P(ServicePROFIdrive, AccessCodeReachesTheDriveBeforeTheDownloadAndLeavesAtItsEnd) {
    CODTransferDlg dialog(*od, ops, clock);
    plat::QueueView queue;
    dialog.SetUp(&queue);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "WriteElement 500:0 QbWk");
    EXPECT_EQ(events[1], "StartODDownload");
    EXPECT_EQ(od->FindEntry(500)->GetValue(0), 0x6B576251u);

    // An error on the way is shown and listed; the end restores parameter 500.
    od->SetStatus(std::string("refused"));
    dialog.HandleMessage(WM_OD_ITEM_STATE, 2, (0x2000 << 16) | (1 << 8) | ITEM_STATE_ERROR);
    EXPECT_EQ(dialog.Text(), "Error writing object  8192 (0x2000): 1 ");
    EXPECT_EQ(dialog.End(), DialogEnd::Running);
    dialog.HandleMessage(WM_OD_ITEM_STATE, 0, ITEM_STATE_DOWNLOAD_DONE);
    EXPECT_EQ(dialog.End(), DialogEnd::Ok);
    EXPECT_EQ(od->FindEntry(500)->GetValue(0), 0x11223344u);
    EXPECT_EQ(od->FindEntry(500)->GetTransferState(), TRANSFER_WRITE_REQUESTED);
    ASSERT_EQ(od->GetErrorCount(), 1);
    EXPECT_EQ(od->GetErrors()[0].number, 0x2000);
}

TEST_P(ServicePROFIdrive, CancelledDownloadStopsAndGivesParameter500ItsValueBack) {
    host.cancelTransfer = true;
    host.before = [this](CODTransferDlg&) { EXPECT_EQ(od->FindEntry(500)->GetValue(0), 0x6B576251u); };
    const std::string path = env.dir().file("fits.od");
    writeFile(path, std::string(12, '\0').replace(2, 4, "\x44\x33\x22\x11", 4));
    prompts.files.push_back(path);
    page->OnButton(IDC_SERVICE_IMPORT_LEGACY);
    EXPECT_EQ(od->FindEntry(500)->GetValue(0), 0x11223344u);
    EXPECT_EQ(od->FindEntry(500)->GetTransferState(), TRANSFER_WRITE_REQUESTED);
    const auto stop = std::find(events.begin(), events.end(), "StopODDownload");
    EXPECT_NE(stop, events.end());
    EXPECT_EQ(prompts.messages, std::vector<std::string>{"Object directory transfer aborted"});
    EXPECT_TRUE(host.errorLists.empty());
}

TEST_P(ServiceBothKinds, DirectoryIsDownloadedOnlyAfterAnXmlFileLoaded) {
    int loads = 0;
    bool loadResult = false;
    CObjectDirectory::SetXMLLoader([&](CObjectDirectory&, const std::string&) {
        ++loads;
        return loadResult ? 0 : 1;
    });
    prompts.files.push_back(env.dir().file("od.xml"));
    page->OnButton(IDC_SERVICE_LOAD_XML);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(host.transfers, 0);
    EXPECT_EQ(prompts.choices.at(0).title, "Open XML file containing Object Directory");
    EXPECT_EQ(prompts.choices.at(0).filter, "Object Directory (*.xml)|*.xml||");
    loadResult = true;
    host.cancelTransfer = true;
    prompts.files.push_back(env.dir().file("od.xml"));
    page->OnButton(IDC_SERVICE_LOAD_XML);
    EXPECT_EQ(host.transfers, 1);
    CObjectDirectory::SetXMLLoader(nullptr);
}

TEST_P(ServiceBothKinds, FailedOrCancelledSaveReportsNoTransfer) {
    // Cancelled: nothing. Failed (no writer for this directory, or a folder
    // that does not exist): no success message.
    page->OnButton(IDC_SERVICE_SAVE_OD);
    prompts.files.push_back(env.dir().file("missing/folder/od.xml"));
    page->OnButton(IDC_SERVICE_SAVE_OD);
    EXPECT_EQ(prompts.choices.size(), 2u);
    EXPECT_FALSE(shown("successfully transferred"));
}

TEST_P(ServiceBothKinds, ProgressCountsBytesWhileTheTransferRuns) {
    CScriptedEntry entry(880, "Firmware", {ElementSpec{4}});
    entry.SetTransferState(TRANSFER_WRITE_REQUESTED);
    od->bytesTransferred = 128;
    CTransferProgressDlg download(*od, &entry, 1000, clock);
    EXPECT_EQ(download.Caption(), "Download");
    clock.advance(1000);
    download.OnTimer();
    EXPECT_EQ(download.Text(), "   128 /   1000");
    // 128 bytes a second: 872 bytes left take 6.8 s.
    const ProgressSnapshot part = download.Progress();
    EXPECT_EQ(part.done, 128u);
    EXPECT_EQ(part.total, 1000u);
    EXPECT_EQ(part.remainingMs, std::optional<uint32_t>(6812u));
    EXPECT_EQ(download.End(), DialogEnd::Running);
    entry.SetTransferState(TRANSFER_IDLE);
    download.OnTimer();
    EXPECT_EQ(download.End(), DialogEnd::Ok);

    entry.SetTransferState(TRANSFER_READ_REQUESTED);
    CTransferProgressDlg upload(*od, &entry, 0, clock);
    EXPECT_EQ(upload.Caption(), "Upload");
    upload.OnTimer();
    EXPECT_EQ(upload.Text(), "   128");
    // An upload does not know its size: a count without time left.
    EXPECT_EQ(upload.Progress().total, 0u);
    EXPECT_EQ(upload.Progress().done, 128u);
    EXPECT_FALSE(upload.Progress().remainingMs.has_value());
    const uint32_t before = clock.tickMs();
    upload.Cancel();
    EXPECT_EQ(upload.End(), DialogEnd::Cancelled);
    EXPECT_TRUE(upload.Progress().endedByCancel);
    EXPECT_GE(clock.tickMs() - before, 100u);
    EXPECT_EQ(count("AbortFirmwareDownload"), 1u);
}

namespace {

const std::string& serviceTraceFile() {
    static testenv::TempDir dir;
    static const std::string path = dir.file("service.log");
    return path;
}

} // namespace

// With the master card, the page's first activation in the process sets the
// card's receive filter for the slave's SDO answers (0x580 + slave 5);
// every later activation, of this page or another, leaves it alone. Other
// bus interfaces have no filter.
TEST_P(ServiceCANopen, ReceiveFilterOfTheMasterCardIsSetOncePerProcess) {
    struct Case {
        const char* name;
        bool masterCard, refused;
        std::vector<std::string> calls; // over all activations
        int error;                      // number recorded
        bool traced;                    // "SDO Receive Filter konfiguriert"
    };
    const Case cases[] = {
        {"another bus interface", false, false, {}, 0, false},
        {"taken by the card", true, false, {"ConfigureReceiveFilter 0x585", "SetReceiveFilterConfigured"}, 0, true},
        {"refused by the card", true, true, {"ConfigureReceiveFilter 0x585"}, 3, false},
    };
    OpenTrace(serviceTraceFile());
    const std::string line = testenv::traceFileForm("\r\nSDO Receive Filter konfiguriert");
    od->SetDevice(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CError::Reset();
        events.clear();
        ops.masterCard = c.masterCard;
        ops.filterRefused = c.refused;
        const size_t traceStart = testenv::readFile(serviceTraceFile()).size();
        std::atomic<bool> latch{false};
        page->SetReceiveFilterLatch(latch);
        page->OnSetActive();
        page->OnKillActive();
        page->OnSetActive();
        page->OnKillActive();
        // Another page of the same process.
        CServiceDlg other(*od, host, &ops, &clock);
        other.SetReceiveFilterLatch(latch);
        other.OnSetActive();
        other.OnKillActive();

        EXPECT_EQ(events, c.calls);
        EXPECT_EQ(CError::GetErrNum(), c.error);
        if (c.error) {
            EXPECT_EQ(CError::GetErrText(), "ConfigureCANRxFilter()");
            EXPECT_FALSE(CError::IsFatal());
        }
        const std::string trace = testenv::readFile(serviceTraceFile()).substr(traceStart);
        EXPECT_EQ(trace.find(line) != std::string::npos, c.traced) << trace;
        // The filter comes after the switch-over of the cyclic updates.
        if (c.traced) {
            EXPECT_LT(trace.find("CServiceDlg::OnSetActive()"), trace.find(line)) << trace;
        }
    }
    g_bCyclicExchangeEnabled.store(true);
}
