// The directory base on the window thread: bus interface, views and
// notifications, status, entries, lists, factory, trace lines.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "objectdirectory/ScriptedOD.h"
#include "support/TestEnv.h"
#include "trace/Error.h"
#include "trace/Trace.h"

using testod::CScriptedEntry;
using testod::CScriptedOD;
using testod::ElementSpec;

namespace {

class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_busInterface.store(0);
        CError::Reset();
    }
    // Opens this process's trace file in the test's folder.
    std::string openTrace(uint8_t level) {
        const std::string path = env.dir().file("od.log");
        OpenTrace(path);
        SetTraceLevel(level);
        return path;
    }
    CScriptedEntry* add(CObjectDirectory& od, uint16_t number, const std::string& name = "x") {
        auto* entry = new CScriptedEntry(number, name, {ElementSpec{2, false}}, 6, {number});
        od.AddEntry(entry);
        return entry;
    }
    testenv::IsolatedEnv env;
};

std::vector<uint32_t> kinds(const std::vector<plat::ViewMessage>& messages) {
    std::vector<uint32_t> out;
    for (const auto& m : messages)
        out.push_back(m.msg);
    return out;
}

TEST_F(DirectoryTest, SetBusInterfaceKeepsOnlyKnownIds) {
    CObjectDirectory::SetBusInterface(7);
    EXPECT_EQ(CObjectDirectory::GetBusInterface(), 7);
    EXPECT_EQ(CError::GetErrNum(), 0);

    CObjectDirectory::SetBusInterface(11);
    EXPECT_EQ(CObjectDirectory::GetBusInterface(), 7);
    EXPECT_EQ(CError::GetErrNum(), 2);
    EXPECT_EQ(CError::GetErrText(), "Bus Interface nicht unterstützt");
    EXPECT_FALSE(CError::IsFatal());

    CObjectDirectory::SetBusInterface(9);
    EXPECT_EQ(CObjectDirectory::GetBusInterface(), 9);
    // PROFIdrive over PROFINET, the last one.
    CObjectDirectory::SetBusInterface(10);
    EXPECT_EQ(CObjectDirectory::GetBusInterface(), 10);
}

TEST_F(DirectoryTest, StartThreadWithoutBusInterfaceFails) {
    plat::QueueView early;
    plat::QueueView window;
    CScriptedOD od;
    od.AddViewWindow(&early);
    od.StartThread(&window, &CScriptedOD::WorkerRoutine, &od);

    EXPECT_FALSE(od.HasWorkerThread());
    EXPECT_EQ(od.GetState(), STATE_FATAL_ERROR);
    EXPECT_EQ(CError::GetErrNum(), 2);
    const std::string status = od.GetStatusText();
    EXPECT_NE(status.find("Ungültiges Bus Interface. SelectBusInterface() nicht erfolgt"), std::string::npos);
    // Only the view registered before hears of it; the window is not added.
    const auto messages = early.drain();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].msg, WM_OD_STATUS);
    EXPECT_EQ(messages[0].wParam, STATE_FATAL_ERROR);
    EXPECT_EQ(window.size(), 0u);
    EXPECT_EQ(od.GetViewCount(), 1);
}

TEST_F(DirectoryTest, StartThreadOnFreshDirectoryWithoutBusInterface) {
    CScriptedOD od;
    od.StartThread(nullptr, &CScriptedOD::WorkerRoutine, &od);
    EXPECT_EQ(od.GetState(), STATE_FATAL_ERROR);
    EXPECT_FALSE(od.HasWorkerThread());
}

TEST_F(DirectoryTest, DoubleRegistrationDoublesNotifications) {
    plat::QueueView view;
    CScriptedOD od;
    od.AddViewWindow(&view);
    od.AddViewWindow(&view);
    od.AddViewWindow(nullptr);
    EXPECT_EQ(od.GetViewCount(), 2);
    od.SetDriveState(DRIVE_STATE_TRAVERSING);
    EXPECT_EQ(view.drain().size(), 2u);

    od.RemoveViewWindow(&view);
    od.SetDriveState(DRIVE_STATE_IDLE);
    EXPECT_EQ(view.drain().size(), 1u);

    plat::QueueView stranger;
    od.RemoveViewWindow(&stranger);
    od.RemoveViewWindow(nullptr);
    EXPECT_EQ(od.GetViewCount(), 1);
}

TEST_F(DirectoryTest, NotificationMessages) {
    plat::QueueView view;
    CScriptedOD od;
    od.AddViewWindow(&view);

    od.SetStatus(STATE_BUS_SCAN);
    od.SetStatus(std::string("scan"));
    od.SetDriveState(DRIVE_STATE_VELOCITY_MODE);
    od.NewDriveStateMachineInformation(0x42);
    od.PostSelectSlave();

    const auto m = view.drain();
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(kinds(m), (std::vector<uint32_t>{WM_OD_STATUS, WM_OD_STATUS, WM_OD_DRIVE_STATE, WM_OD_DRIVE_SM_INFO,
                                               WM_OD_SELECT_SLAVE}));
    EXPECT_EQ(m[0].wParam, STATE_BUS_SCAN);
    EXPECT_EQ(m[1].wParam, STATE_BUS_SCAN); // the text form posts the current state
    EXPECT_EQ(m[2].wParam, DRIVE_STATE_VELOCITY_MODE);
    EXPECT_EQ(m[3].wParam, 0x42u);
    for (const auto& msg : m)
        EXPECT_EQ(msg.lParam, 0);
    EXPECT_EQ(od.GetDriveState(), DRIVE_STATE_VELOCITY_MODE);
}

TEST_F(DirectoryTest, SetStatusStateKeepsTextAndPreviousState) {
    CScriptedOD od;
    od.SetStatus(std::string("hello"));
    const std::string text = od.GetStatusText();
    od.SetStatus(STATE_BUS_SCAN);
    od.SetStatus(STATE_WAITING_FOR_SLAVE_SELECTION);
    EXPECT_EQ(od.GetState(), STATE_WAITING_FOR_SLAVE_SELECTION);
    EXPECT_EQ(od.GetPreviousState(), STATE_BUS_SCAN);
    EXPECT_EQ(od.GetStatusText(), text);
}

TEST_F(DirectoryTest, StatusTextStartsWithTimeStamp) {
    CScriptedOD od;
    od.SetStatus(std::string("MASTER INIT"));
    const std::string status = od.GetStatusText();
    EXPECT_TRUE(std::regex_match(status, std::regex("[0-9]{2,}:[0-9]{2}:[0-9]{3}\r\nMASTER INIT"))) << status;
}

TEST_F(DirectoryTest, SetDeviceSelectsSilently) {
    plat::QueueView view;
    CScriptedOD od;
    od.AddViewWindow(&view);
    od.SetDevice(12);
    EXPECT_EQ(od.GetSlaveAddress(), 12);
    EXPECT_EQ(od.GetState(), STATE_SLAVE_SELECTED);
    EXPECT_EQ(view.size(), 0u);
}

TEST_F(DirectoryTest, ItemStateCarriesPositionSubindexCodeAndNumber) {
    plat::QueueView view;
    CScriptedOD od;
    od.AddViewWindow(&view);
    add(od, 0x2000);
    CScriptedEntry* target = add(od, 0x1000);

    od.NotifyItemStateChanged(1, 3, ITEM_STATE_READ_DONE);
    plat::ViewMessage m;
    ASSERT_TRUE(view.tryPop(m));
    EXPECT_EQ(m.msg, WM_OD_ITEM_STATE);
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_EQ(m.lParam & 0xFFFF, 0x0302);
    EXPECT_EQ(static_cast<uint32_t>(m.lParam) >> 16, 0x1000u);

    // After a sort the entry has moved; the message still names it.
    od.SortEntriesByNumber();
    od.NotifyEntryStateChanged(target, 0, ITEM_STATE_ERROR);
    ASSERT_TRUE(view.tryPop(m));
    EXPECT_EQ(m.wParam, 0u);
    EXPECT_EQ(m.lParam & 0xFFFF, 0x0001);
    EXPECT_EQ(static_cast<uint32_t>(m.lParam) >> 16, 0x1000u);

    // An entry of no directory posts nothing.
    CScriptedEntry stranger(0x3000, "x", {ElementSpec{}});
    od.NotifyEntryStateChanged(&stranger, 0, ITEM_STATE_UPDATED);
    EXPECT_EQ(view.size(), 0u);
}

TEST_F(DirectoryTest, FindEntryAndParamIndex) {
    CScriptedOD od;
    CScriptedEntry* a = add(od, 0x6040);
    CScriptedEntry* b = add(od, 0x6041);
    EXPECT_EQ(od.FindEntry(0x6041), b);
    EXPECT_EQ(od.GetParamIndex(0x6040), 0);
    EXPECT_EQ(od.GetParamIndex(0x6041), 1);
    EXPECT_EQ(od.FindEntry(0x6060), nullptr);
    EXPECT_EQ(od.GetParamIndex(0x6060), -1);
    EXPECT_EQ(static_cast<uint16_t>(od.GetParamIndex(0x6060)), 0xFFFF);
    EXPECT_EQ(od.GetEntry(1), b);
    EXPECT_EQ(od.GetEntry(2), nullptr);
    EXPECT_EQ(od.GetEntry(-1), nullptr);
    EXPECT_EQ(a->GetOwner(), &od);
}

TEST_F(DirectoryTest, SortByNumber) {
    CScriptedOD od;
    add(od, 0x2000);
    add(od, 0x1000);
    add(od, 0x1800);
    od.SortEntriesByNumber();
    ASSERT_EQ(od.GetEntryCount(), 3);
    EXPECT_EQ(od.GetEntry(0)->GetNumber(), 0x1000);
    EXPECT_EQ(od.GetEntry(1)->GetNumber(), 0x1800);
    EXPECT_EQ(od.GetEntry(2)->GetNumber(), 0x2000);
}

TEST_F(DirectoryTest, SortByNameIsByteWiseAndCaseSensitive) {
    CScriptedOD od;
    add(od, 1, "b");
    add(od, 2, "\xC3\xA9t\xC3\xA9"); // a UTF-8 name: bytes above 0x7F sort last
    add(od, 3, "a");
    add(od, 4, "B");
    add(od, 5, "_");
    od.SortEntriesByName();
    std::vector<uint16_t> order;
    for (int i = 0; i < od.GetEntryCount(); ++i)
        order.push_back(od.GetEntry(i)->GetNumber());
    EXPECT_EQ(order, (std::vector<uint16_t>{4, 5, 3, 1, 2}));
}

TEST_F(DirectoryTest, ErrorListTakesNamesFromEntries) {
    CScriptedOD od;
    add(od, 0x6081, "Profile velocity");
    od.AddError(0x6081, "value out of range");
    od.AddError(0x6099, "no such object");
    od.AddError(0x1000, "given name", "message");
    const auto errors = od.GetErrors();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].number, 0x6081);
    EXPECT_EQ(errors[0].name, "Profile velocity");
    EXPECT_EQ(errors[0].message, "value out of range");
    EXPECT_EQ(errors[1].name, "");
    EXPECT_EQ(errors[2].name, "given name");
    od.ClearErrors();
    EXPECT_EQ(od.GetErrorCount(), 0);
}

TEST_F(DirectoryTest, MessageListRaisesNewMessages) {
    CScriptedOD od;
    EXPECT_FALSE(od.HasNewMessages());
    od.AddMessage("EMCY 0x2310");
    EXPECT_TRUE(od.HasNewMessages());
    EXPECT_EQ(od.GetMessages(), (std::vector<std::string>{"EMCY 0x2310"}));
    od.SetNewMessages(false);
    od.ClearMessages();
    EXPECT_EQ(od.GetMessageCount(), 0);
}

TEST_F(DirectoryTest, FieldsStartAsDocumented) {
    g_bCyclicUpdatesSuspended.store(true);
    g_bCyclicExchangeEnabled.store(false);
    CScriptedOD od;
    EXPECT_FALSE(g_bCyclicUpdatesSuspended.load());
    EXPECT_TRUE(g_bCyclicExchangeEnabled.load());
    EXPECT_EQ(od.m_iTimeoutReglerfreigabe.load(), 5000);
    EXPECT_TRUE(od.m_bLimitsRefresh.load());
    EXPECT_FALSE(od.m_bHoldOperationEnabled.load());
    EXPECT_EQ(od.m_bFaultSubstate.load(), 6);
    EXPECT_EQ(od.GetState(), STATE_MASTER_INIT);
    EXPECT_EQ(od.GetDriveState(), DRIVE_STATE_IDLE);
    EXPECT_FALSE(od.HasWorkerThread());
}

TEST_F(DirectoryTest, ValueFilesCoverEveryEntryInOrder) {
    CScriptedOD source;
    add(source, 0x1111);
    add(source, 0x2222);
    std::stringstream file;
    ASSERT_TRUE(source.WriteValuesToFile(file));
    EXPECT_EQ(file.str(), std::string("\x11\x11\x22\x22", 4));

    CScriptedOD target;
    add(target, 0);
    add(target, 0);
    ASSERT_TRUE(target.ReadValuesFromFile(file));
    EXPECT_EQ(target.GetEntry(0)->GetValue(0), 0x1111u);
    EXPECT_EQ(target.GetEntry(1)->GetValue(0), 0x2222u);

    std::stringstream shortFile(std::string("\x01\x02\x03", 3));
    EXPECT_FALSE(target.ReadValuesFromFile(shortFile));
    EXPECT_EQ(target.GetEntry(0)->GetValue(0), 0x0201u);
    EXPECT_EQ(target.GetEntry(1)->GetValue(0), 0x2222u); // kept
}

TEST_F(DirectoryTest, LoadFromXMLUsesTheRegisteredReader) {
    CScriptedOD od;
    CObjectDirectory::SetXMLLoader(nullptr);
    EXPECT_FALSE(od.LoadFromXML("a.xml"));

    std::string seen;
    CObjectDirectory::SetXMLLoader([&seen](CObjectDirectory&, const std::string& path) {
        seen = path;
        return path == "good.xml" ? 0 : -1;
    });
    EXPECT_TRUE(od.LoadFromXML("good.xml"));
    EXPECT_EQ(seen, "good.xml");
    EXPECT_FALSE(od.LoadFromXML("bad.xml"));
    CObjectDirectory::SetXMLLoader(nullptr);
}

TEST_F(DirectoryTest, FactoryCreatesRegisteredClasses) {
    EXPECT_FALSE(ODFactory::IsRegistered(7));
    EXPECT_EQ(ODFactory::Create(7), nullptr);
    EXPECT_FALSE(static_cast<bool>(ODFactory::Routine(7)));

    testod::Script script;
    script.family = OD_TYPE_PROFIDRIVE;
    CScriptedOD::Register(7, script);
    ASSERT_TRUE(ODFactory::IsRegistered(7));
    std::unique_ptr<CObjectDirectory> od(ODFactory::Create(7));
    ASSERT_NE(od, nullptr);
    EXPECT_EQ(od->GetODType(), OD_TYPE_PROFIDRIVE);
    EXPECT_TRUE(static_cast<bool>(ODFactory::Routine(7)));

    ODFactory::Unregister(7);
    EXPECT_EQ(ODFactory::Create(7), nullptr);
}

TEST_F(DirectoryTest, TraceLines) {
    const std::string path = openTrace(1);
    plat::QueueView view;
    {
        CScriptedOD od;
        od.AddViewWindow(&view);
        od.SetDriveState(DRIVE_STATE_ERROR);
        od.NewDriveStateMachineInformation(1); // level 1: not written
        SetTraceLevel(5);
        od.NewDriveStateMachineInformation(2);
        od.SetDriveState(DRIVE_STATE_IDLE); // another line between, so a repeat would show
        SetTraceLevel(6);
        od.NewDriveStateMachineInformation(3); // exactly 5 only
        od.stopThread();
    }
    const std::string text = testenv::readFile(path);
    char expected[128];
    std::snprintf(expected, sizeof expected, "CObjectDirectory::AddViewWindow(): hWnd=0x%08lx, hViews.GetSize()=1",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&view)));
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_NE(text.find("CObjectDirectory::SetDriveState(8):hViews.GetSize()=1"), std::string::npos);
    size_t first = text.find("NewDriveStateMachineInformation():hViews.GetSize()=1");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("NewDriveStateMachineInformation()", first + 1), std::string::npos);
    EXPECT_NE(text.find("CObjectDirectory::stopThread(): pChangeListenerThread == NULL"), std::string::npos);
    EXPECT_NE(text.find("~CObjectDirectory()"), std::string::npos);
}

} // namespace
