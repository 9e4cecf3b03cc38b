// The control in one process with a scripted directory: the automation
// interface, events, the face, languages, settings and registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <QApplication>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QThread>
#include <QTimer>
#include <sys/stat.h>

#include "control/DispatchTable.h"
#include "ui/QtView.h"
#include "control/Registration.h"
#include "control/resources/Resources.h"
#include "settings/Settings.h"
#include "objectdirectory/ObjectDirectory.h"
#include "objectdirectory/ScriptedOD.h"
#include "platform/Paths.h"
#include "control/support/ControlTestSupport.h"
#include "support/TestEnv.h"
#include "trace/Error.h"
#include "trace/Trace.h"
#include "platform/Prompts.h"
#include "ui/QtPrompts.h"

namespace {

using controltest::EventRecorder;
using controltest::Fired;
using controltest::pumpUntil;
using testod::CScriptedOD;

constexpr uint8_t kScriptedBus = 7;

// Every test gets its own isolated environment, and default settings are installed into it before
// the test body runs. Any global directory still left at the end is stopped and freed.
class ControlTest : public ::testing::Test {
protected:
    // The control is a widget, so ensureApplication has to come first. InstallDefaults points the
    // library and application folders into m_env. The help tests depend on this, because they
    // expect help files under m_env.dir().file("app").
    void SetUp() override {
        controltest::ensureApplication();
        ASSERT_TRUE(settings::Settings::InstallDefaults(testenv::libDir(), m_env.dir().file("app"), plat::registry()));
    }
    // This also runs when an ASSERT ended the test early and left a directory behind.
    void TearDown() override {
        // The directory outlives the control; stop and free it here so no
        // worker runs into the end of the process.
        if (g_pOD) {
            g_pOD->shutDown();
            delete g_pOD;
            // Resetting the pointer matters for the next test, for two reasons. Start does nothing
            // while a directory exists, and several tests check for g_pOD == nullptr.
            g_pOD = nullptr;
        }
    }
    // dynamic_cast yields nullptr when g_pOD is null or is not a scripted directory. Callers
    // dereference the result unchecked, so call this only after a scripted run has created the
    // directory.
    CScriptedOD* scripted() { return dynamic_cast<CScriptedOD*>(g_pOD); }

    // Start -> OnSelectSlave -> SetDevice(first device) -> state 16.
    void runToRunning(CQuillonActiveXCtrl& control, EventRecorder& events) {
        control.SelectBusInterface(kScriptedBus);
        control.Start();
        // Start creates the global directory synchronously, so it must exist as soon as Start
        // returns, even before any event has arrived.
        ASSERT_NE(g_pOD, nullptr);
        // Events from the worker reach the control only through this thread's event loop, so
        // pumpUntil keeps processing events until the recorder has counted one OnSelectSlave.
        ASSERT_TRUE(pumpUntil([&] { return events.count("OnSelectSlave") == 1; }));
        // The scripted directory offers exactly the devices listed in its script; twoEntries lists
        // the single device 5.
        ASSERT_EQ(control.GetNumberOfDevices(), 1);
        // The first device number the directory reports is handed back to SetDevice, which lets
        // the worker continue to the running state.
        control.SetDevice(control.GetDevice(0));
        ASSERT_TRUE(pumpUntil([&] { return control.GetState() == STATE_RUNNING; }));
    }

    // Holds the per-test folder that provides the "app" folder, blocker files, logs and registry
    // files used below.
    testenv::IsolatedEnv m_env;
};

// Builds a script with one device (5) and three entries, in this order: 0x6040 with one element,
// 0x1000 with no element spec, and 0x1008 with an element spec of {8, false}.
// HostDrivenRunWritesAndReports expects three parameters from it.
// WideElementIsNotWrittenFromANumber relies on 0x1008 refusing a numeric write.
testod::Script twoEntries() {
    testod::Script script;
    script.devices = {5};
    testod::ScriptedEntrySpec a;
    a.number = 0x6040;
    a.name = "Controlword";
    a.elements = {testod::ElementSpec{2, false}};
    // The start value, 0x0006, differs from the 0x000F written later, so a changed cached value
    // shows that the write went through.
    a.values = {0x0006};
    testod::ScriptedEntrySpec b;
    b.number = 0x1000;
    b.name = "Device type";
    // No element list is given for 0x1000, yet the control reports one element for it.
    b.values = {0x00020192};
    testod::ScriptedEntrySpec text;
    text.number = 0x1008;
    text.name = "Device name";
    text.elements = {testod::ElementSpec{8, false}};
    text.values = {0};
    // The list order puts 0x6040 at position 0 until SortEntriesByNumber moves 0x1000 to the
    // front.
    script.entries = {a, b, text};
    return script;
}

// ----- the dispatch interface -----

TEST_F(ControlTest, DispatchTableNamesEveryMethodAndProperty) {
    const auto table = quillon::dispatchTable();
    size_t methods = 0, properties = 0;
    // One id set is shared by both tables, so a dispatch id that repeats within a table or across
    // the two tables fails the test.
    std::set<int> ids;
    // This collects every name from both tables, so the last loop can reject any invokable method
    // that appears in neither table.
    std::set<std::string> names;
    CQuillonActiveXCtrl control;
    const QMetaObject* meta = control.metaObject();
    for (const auto& entry : table) {
        SCOPED_TRACE(entry.name);
        EXPECT_TRUE(ids.insert(entry.dispid).second) << "dispatch id used twice";
        names.insert(entry.name);
        if (entry.kind == quillon::DispKind::Method) {
            ++methods;
            EXPECT_TRUE(automation::findMethod(&control, entry.name).isValid());
        } else {
            ++properties;
            // An index below propertyOffset would be a property inherited from a base class, not
            // one declared by the control itself.
            const int index = meta->indexOfProperty(entry.name);
            ASSERT_GE(index, meta->propertyOffset());
            EXPECT_TRUE(meta->property(index).isWritable());
            // Both properties must be writable and of type short.
            EXPECT_EQ(meta->property(index).metaType().id(), QMetaType::Short);
        }
    }
    // These counts fix the size of the table, so adding or removing an entry requires changing
    // them here.
    EXPECT_EQ(methods, 57u);
    EXPECT_EQ(properties, 2u);
    // Dispatch ids 1..58 without gaps, and the about box.
    for (int id = 1; id <= 58; ++id)
        EXPECT_TRUE(ids.count(id)) << id;
    EXPECT_TRUE(ids.count(quillon::DISPID_ABOUTBOX));
    // The extension methods (ids from 100 on) are invokable as well.
    for (const auto& entry : quillon::extensionTable()) {
        SCOPED_TRACE(entry.name);
        EXPECT_GE(entry.dispid, 100);
        EXPECT_TRUE(ids.insert(entry.dispid).second) << "dispatch id used twice";
        EXPECT_EQ(quillon::findDispatch(entry.dispid), &entry);
        EXPECT_TRUE(automation::findMethod(&control, entry.name).isValid());
        names.insert(entry.name);
    }
    // Nothing else is invokable: the interface is exactly the tables.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        QMetaMethod m = meta->method(i);
        if (m.methodType() == QMetaMethod::Method) {
            EXPECT_TRUE(names.count(m.name().toStdString())) << m.name().constData();
        }
    }
}

TEST_F(ControlTest, EventsAreTheFiveSignals) {
    CQuillonActiveXCtrl control;
    // The event sink connects to the control's signals. signalNames reports which ones it found.
    automation::EventSink sink(&control, {});
    QStringList expected;
    for (const auto& e : quillon::eventTable())
        expected.append(QString::fromLatin1(e.name));
    QStringList heard = sink.signalNames();
    // Both lists are sorted first, so the order of the signals does not matter, only the set of
    // names.
    std::sort(expected.begin(), expected.end());
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(heard.size(), 5);
}

TEST_F(ControlTest, InvokeByDispatchId) {
    CQuillonActiveXCtrl control;
    bool ok = false;
    // invoke takes a dispatch id and QVariant arguments and reports success through ok. Before any
    // Start, GetState answers -1.
    EXPECT_EQ(control.invoke(28, {}, &ok).toInt(), -1); // GetState
    EXPECT_TRUE(ok);
    EXPECT_EQ(control.invoke(52, {}, &ok).toDouble(), 0.0);      // GetDriveMaxVelocity
    // Id 2 with an argument writes the settings property, and id 2 without one reads it. The read
    // gives 2, not 3, because SetSettings ignores the value 3 (see
    // SettingsPropertyAndLastSettings).
    control.invoke(2, {QVariant::fromValue<qlonglong>(3)}, &ok); // settings = 3
    EXPECT_TRUE(ok);
    EXPECT_EQ(control.invoke(2, {}, &ok).toInt(), 2);
    // 0xA000 as the 16-bit argument of SelectBusInterface is -24576: low byte 0.
    control.invoke(11, {QVariant::fromValue<qlonglong>(0xA000)}, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(CObjectDirectory::GetBusInterface(), 0);
    QString error;
    // An unknown id gives an invalid QVariant, clears ok and fills in an error text.
    EXPECT_FALSE(control.invoke(999, {}, &ok, &error).isValid());
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.isEmpty());
    // A text where a number is expected fails, and so does a missing argument. Each failure shows
    // up only in ok.
    control.invoke(6, {QStringLiteral("x")}, &ok, &error); // GetDevice with a text
    EXPECT_FALSE(ok);
    control.invoke(6, {}, &ok, &error); // missing argument
    EXPECT_FALSE(ok);
}

// ----- host-driven run -----

TEST_F(ControlTest, AnswersBeforeAnyStart) {
    // Without a directory, every getter answers a default: state -1, zero drive limits, index -1,
    // an empty status text and the grey idle face.
    CQuillonActiveXCtrl control;
    EXPECT_EQ(control.GetState(), -1);
    EXPECT_EQ(control.GetDriveMaxVelocity(), 0.0);
    EXPECT_EQ(control.GetDriveMaxAcceleration(), 0.0);
    EXPECT_EQ(control.GetDriveMaxDeceleration(), 0.0);
    EXPECT_EQ(control.GetParamIndex(0x6040), -1);
    EXPECT_EQ(control.GetStatusText(), QString());
    EXPECT_EQ(control.faceColor(), QColor(220, 220, 220));
    EXPECT_EQ(control.GetSlaveNmtState(), -1) << "no directory";
}

TEST_F(ControlTest, UnsupportedBusInterfaceFiresStateChanged) {
    // 4 and 5 have registered directory classes (for the start dialog) but
    // Start does not run them; 11 is no bus interface at all. (7, the
    // CANopen family, is registered by the control.)
    for (short id : {short(4), short(5), short(0), short(11)}) {
        SCOPED_TRACE(id);
        // A fresh control for each id means that the single recorded event comes only from this
        // Start.
        CQuillonActiveXCtrl control;
        EventRecorder events(control);
        // The error is process-wide, so it is cleared first; the checks at the end then see only
        // what this Start set.
        CError::Reset();
        control.SelectBusInterface(id);
        // Clearing the flag first lets modifiedWhenFired show that the control was marked modified
        // again before OnStateChanged fired.
        control.setModifiedFlag(false);
        control.Start();
        ASSERT_EQ(events.fired().size(), 1u);
        EXPECT_EQ(events.fired()[0], (Fired{"OnStateChanged", {3}}));
        EXPECT_TRUE(events.fired()[0].modifiedWhenFired);
        EXPECT_EQ(control.GetState(), -1);
        // A refused Start leaves no directory behind and keeps the state at -1. It sets error
        // number 2 with its German text.
        EXPECT_EQ(g_pOD, nullptr);
        EXPECT_EQ(CError::GetErrNum(), 2);
        EXPECT_EQ(CError::GetErrText(), "Bus Interface nicht unterstützt");
    }
}

TEST_F(ControlTest, HostDrivenRunWritesAndReports) {
    CScriptedOD::Register(kScriptedBus, twoEntries());
    CQuillonActiveXCtrl control;
    EventRecorder events(control);
    runToRunning(control, events);
    // The face turns green once the state is running.
    EXPECT_EQ(control.faceColor(), QColor(0, 255, 0));
    EXPECT_EQ(control.GetNumberOfParameters(), 3);
    EXPECT_EQ(control.GetParamValue(0x1000, 0), 0x00020192);
    EXPECT_EQ(control.GetParamNumberOfElements(0x1000), 1);
    // A directory of no CANopen master knows no NMT state.
    EXPECT_EQ(control.GetSlaveNmtState(), -1);

    // A second Start while a directory exists does nothing.
    CObjectDirectory* first = g_pOD;
    control.Start();
    EXPECT_EQ(g_pOD, first);

    // Clearing the recorder leaves only the events caused by the write.
    events.clear();
    control.SetParamValue(0x6040, 0, 0x000F);
    ASSERT_TRUE(pumpUntil([&] { return events.count("OnItemStateChanged") == 1; }));
    const Fired& f = events.fired().back();
    // The second argument packs the element index into the high byte and the item state into the
    // low byte. Element 0 with ITEM_STATE_UPDATED gives just ITEM_STATE_UPDATED; element 2, as in
    // EventsArriveInPostingOrder, gives (2 << 8) | state.
    EXPECT_EQ(f, (Fired{"OnItemStateChanged", {0x6040, (0 << 8) | ITEM_STATE_UPDATED}}));
    EXPECT_TRUE(f.modifiedWhenFired);
    // ServedWrites lists the writes the scripted worker actually carried out. Exactly one, to
    // 0x6040 with the value 0x000F, is expected.
    auto writes = scripted()->ServedWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].number, 0x6040);
    EXPECT_EQ(writes[0].value, 0x000Fu);
    // After the write has been served, the cached value reads back as the new one.
    EXPECT_EQ(control.GetParamValue(0x6040, 0), 0x000F);

    events.clear();
    // RequestUpdate reads 0x1000 again; its event carries ITEM_STATE_READ_DONE for element 0.
    control.RequestUpdate(0x1000);
    ASSERT_TRUE(pumpUntil([&] { return events.count("OnItemStateChanged") == 1; }));
    EXPECT_EQ(events.fired().back(), (Fired{"OnItemStateChanged", {0x1000, ITEM_STATE_READ_DONE}}));
}

TEST_F(ControlTest, ItemStateNamesTheEntryEvenAfterASort) {
    CScriptedOD::Register(kScriptedBus, twoEntries());
    CQuillonActiveXCtrl control;
    EventRecorder events(control);
    runToRunning(control, events);
    ASSERT_EQ(control.GetParamNumber(0), 0x6040);
    events.clear();
    control.SetParamValue(0x6040, 0, 7);
    // The worker serves the write and posts; before the control hears of
    // it the list is sorted, so position 0 now holds 0x1000.
    QDeadlineTimer deadline(20000);
    // This loop sleeps instead of pumping events. The notification the worker posted therefore
    // stays queued on this thread until after the sort, which is exactly the order this test
    // needs.
    while (scripted()->ServedWrites().empty() && !deadline.hasExpired())
        QThread::msleep(2);
    ASSERT_EQ(scripted()->ServedWrites().size(), 1u);
    // Sorting swaps the positions of the entries, so any event that carried only a position would
    // now name 0x1000.
    g_pOD->SortEntriesByNumber();
    ASSERT_EQ(control.GetParamNumber(0), 0x1000);
    ASSERT_TRUE(pumpUntil([&] { return events.count("OnItemStateChanged") == 1; }));
    // The event still names 0x6040, which shows it carries the entry number rather than the
    // position.
    EXPECT_EQ(events.fired().back().args.at(0), 0x6040);
}

TEST_F(ControlTest, EventsArriveInPostingOrder) {
    CScriptedOD::Register(kScriptedBus, twoEntries());
    CQuillonActiveXCtrl control;
    EventRecorder events(control);
    runToRunning(control, events);
    events.clear();
    control.setModifiedFlag(false);
    // These calls come straight from the test thread. Each one that produces an event posts it,
    // and SetStatus posts no event, as its text says.
    g_pOD->SetDriveState(DRIVE_STATE_TRAVERSING);
    g_pOD->NewDriveStateMachineInformation(9);
    g_pOD->SetStatus(std::string("no event for a status"));
    g_pOD->PostSelectSlave();
    // NotifyItemStateChanged takes the entry's position, yet the event reports the entry number
    // 0x1000 with element 2 in its high byte.
    g_pOD->NotifyItemStateChanged(static_cast<uint16_t>(g_pOD->GetParamIndex(0x1000)), 2, ITEM_STATE_ERROR);
    g_pOD->SetDriveState(DRIVE_STATE_ERROR);
    ASSERT_TRUE(pumpUntil([&] { return events.fired().size() >= 5; }));
    // Pumping another 100 ms after five events have arrived lets any extra event show up in the
    // comparison below.
    pumpUntil([] { return false; }, 100);
    // The expected list gives each drive state as the number its event carries, in exactly the
    // order the calls were made.
    const std::vector<Fired> expected = {
        {"OnNewDriveState", {1}}, {"OnNewDriveStateMachineInfo", {9}},
        {"OnSelectSlave", {}},    {"OnItemStateChanged", {0x1000, (2 << 8) | ITEM_STATE_ERROR}},
        {"OnNewDriveState", {8}},
    };
    EXPECT_EQ(events.fired(), expected);
    // The modified flag was cleared at the start, so each event must have set it again before it
    // fired.
    for (const auto& f : events.fired())
        EXPECT_TRUE(f.modifiedWhenFired) << f.name;
}

TEST_F(ControlTest, FatalRunTurnsTheFaceRed) {
    testod::Script script;
    // fatalAtScan makes the worker end the scan in a fatal error, so no slave is offered.
    script.fatalAtScan = true;
    CScriptedOD::Register(kScriptedBus, script);
    CQuillonActiveXCtrl control;
    control.SelectBusInterface(kScriptedBus);
    control.Start();
    ASSERT_TRUE(pumpUntil([&] { return control.GetState() == STATE_FATAL_ERROR; }));
    EXPECT_EQ(control.faceColor(), QColor(255, 0, 0));
    // The status text must contain the German message saying that no slave was found.
    EXPECT_NE(control.GetStatusText().indexOf(QStringLiteral("Kein Slave gefunden.")), -1);
}

TEST_F(ControlTest, DestroyingTheControlShutsDownAndDeletesItsDirectory) {
    testod::Script script = twoEntries();
    // Both values are shared_ptrs captured by the callback. The callback runs inside the
    // directory's destructor and must not depend on anything else that may already be gone.
    auto callsAtDelete = std::make_shared<std::vector<std::string>>();
    auto deleted = std::make_shared<std::atomic<bool>>(false);
    // The callback stores the directory's call log at the moment of its destruction, so the test
    // can check afterwards that shutDown came before the delete.
    script.onDestroyed = [callsAtDelete, deleted](const std::vector<std::string>& calls) {
        *callsAtDelete = calls;
        deleted->store(true);
    };
    CScriptedOD::Register(kScriptedBus, script);
    auto control = std::make_unique<CQuillonActiveXCtrl>();
    EventRecorder events(*control);
    control->SelectBusInterface(kScriptedBus);
    control->Start();
    ASSERT_TRUE(pumpUntil([&] { return events.count("OnSelectSlave") == 1; }));
    // The control has registered itself as the directory's only view.
    ASSERT_EQ(g_pOD->GetViewCount(), 1);
    // Destroying the control synchronously shuts down and deletes the directory it created, and
    // clears g_pOD.
    control.reset();
    // The control created the directory: it is shut down, then deleted.
    EXPECT_EQ(g_pOD, nullptr);
    EXPECT_TRUE(deleted->load());
    EXPECT_NE(std::find(callsAtDelete->begin(), callsAtDelete->end(), "shutDown()"), callsAtDelete->end());
    // Nothing posted before the end reaches a dead control.
    QCoreApplication::processEvents();
}

TEST_F(ControlTest, ASecondControlStartsAfterTheFirstIsDestroyed) {
    CScriptedOD::Register(kScriptedBus, twoEntries());
    {
        CQuillonActiveXCtrl first;
        EventRecorder events(first);
        runToRunning(first, events);
    }
    // The first control's destructor has cleared g_pOD, so the second control's Start builds a new
    // directory instead of doing nothing.
    EXPECT_EQ(g_pOD, nullptr);
    CQuillonActiveXCtrl second;
    EventRecorder events(second);
    EXPECT_EQ(second.GetState(), -1);
    runToRunning(second, events);
    // The second recorder sees exactly one OnSelectSlave, the one from its own run.
    EXPECT_EQ(events.count("OnSelectSlave"), 1u);
    // The scripted worker sets the state before its status text.
    EXPECT_TRUE(pumpUntil([&] { return second.GetStatusText().indexOf(QStringLiteral("RUNNING")) != -1; }))
        << second.GetStatusText().toStdString();
}

TEST_F(ControlTest, DirectoryTheControlDidNotCreateIsOnlyShutDown) {
    // A directory a host made itself outlives the control, stopped.
    CScriptedOD::Register(kScriptedBus, twoEntries());
    // These lines do what a host does itself: set the bus interface, create the directory through
    // the factory, and start its worker with the host's own view.
    CObjectDirectory::SetBusInterface(kScriptedBus);
    plat::QueueView hostView;
    g_pOD = ODFactory::Create(kScriptedBus);
    g_pOD->StartThread(&hostView, ODFactory::Routine(kScriptedBus), g_pOD);
    // waitFor scans the view's message queue for up to 20000 ms until the select-slave message
    // arrives.
    ASSERT_TRUE(hostView.waitFor([](const plat::ViewMessage& m) { return m.msg == WM_OD_SELECT_SLAVE; }, 20000));
    {
        CQuillonActiveXCtrl control;
        control.Start(); // a directory exists: nothing happens
    }
    // The control stopped the directory but did not delete it. TearDown frees it afterwards.
    ASSERT_NE(g_pOD, nullptr);
    EXPECT_TRUE(scripted()->WasCalled("shutDown"));
    EXPECT_FALSE(g_pOD->HasWorkerThread());
}

TEST_F(ControlTest, StartClearsTheErrorOfAnEarlierRun) {
    CScriptedOD::Register(kScriptedBus, twoEntries());
    // A fatal error from an earlier run is set beforehand; Start has to clear it, or the run would
    // stay fatal.
    CError::SetError(5, "Kein Slave gefunden. ", true);
    CQuillonActiveXCtrl control;
    EventRecorder events(control);
    runToRunning(control, events);
    EXPECT_FALSE(CError::IsFatal());
    EXPECT_EQ(CError::GetErrNum(), 0);
}

TEST_F(ControlTest, TraceFileErrorOfTheStartDialogEndsTheRun) {
    // The start dialog opens the trace file first, then starts the worker:
    // a file that cannot be created ends the run with its error.
    ASSERT_FALSE(traceLog().IsOpen()) << "a trace file of this process is already open";
    // A plain file named "blocker" means no file can ever be created under the path "blocker/".
    ASSERT_TRUE(testenv::writeFile(m_env.dir().file("blocker"), "not a folder"));
    const std::string tracePath = m_env.dir().file("blocker/CANopen_PCAN.log");
    CScriptedOD::Register(kScriptedBus, twoEntries());
    plat::QueueView dialogView;
    uint8_t stateSeen = 0;
    std::string statusSeen;
    // The runner stands in for the start dialog and is static, so it is reset at 409 to keep it
    // away from later tests.
    CQuillonActiveXCtrl::setStartDialogRunner([&](CQuillonActiveXCtrl&) {
        OpenTrace(tracePath);
        CObjectDirectory::SetBusInterface(kScriptedBus);
        g_pOD = ODFactory::Create(kScriptedBus);
        g_pOD->StartThread(&dialogView, ODFactory::Routine(kScriptedBus), g_pOD);
        // The wait ends on whichever comes first: the select-slave message, or a status message
        // whose wParam is STATE_FATAL_ERROR.
        EXPECT_TRUE(dialogView.waitFor(
            [](const plat::ViewMessage& m) {
                return m.msg == WM_OD_SELECT_SLAVE || (m.msg == WM_OD_STATUS && m.wParam == STATE_FATAL_ERROR);
            },
            20000));
        // State and status are captured before the dialog's view is removed.
        stateSeen = g_pOD->GetState();
        statusSeen = g_pOD->GetStatusText();
        g_pOD->RemoveViewWindow(&dialogView);
        return true;
    });
    CQuillonActiveXCtrl control;
    // The earlier error is set after the control is constructed and before the run; error number 1
    // at the end shows that the trace failure replaced it.
    CError::SetError(5, "Kein Slave gefunden. ", true); // of an earlier run
    control.runFromDoubleClick(QPoint(50, 100));
    CQuillonActiveXCtrl::setStartDialogRunner({});
    EXPECT_EQ(stateSeen, STATE_FATAL_ERROR);
    EXPECT_NE(statusSeen.find("Erstellung der Trace-Datei " + tracePath + " fehlgeschlagen."), std::string::npos)
        << statusSeen;
    EXPECT_EQ(CError::GetErrNum(), 1);
    EXPECT_EQ(g_pOD, nullptr); // a run that did not reach 16 ends without a directory
}

// Ends the test program with a message when a step has not come back
// within its bound, so that a deadlock fails instead of hanging.
class Watchdog {
public:
    // The constructor starts a thread that waits on the condition for the given number of seconds.
    // If m_finished is still false by then, it prints a message and calls _Exit(1). This ends the
    // process without unwinding, so a blocked main thread cannot keep it alive.
    Watchdog(const char* what, int seconds)
        : m_thread([this, what, seconds] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_finished; })) {
                  std::fprintf(stderr, "FAILED: %s did not return within %d s (deadlock)\n", what, seconds);
                  std::fflush(stderr);
                  std::_Exit(1);
              }
          }) {}
    // The flag is set under the lock before the notify, and the wait uses a predicate. A
    // destructor that runs before the thread has started waiting is therefore still seen, and join
    // returns promptly.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_finished = false;
    std::thread m_thread; // last: starts when the rest is ready
};

TEST_F(ControlTest, DestroyingTheControlAnswersAWaitingPromptWithCancel) {
    // The real dialogs, as a GUI host has them.
    quillon::QtPrompts qtPrompts;
    // The prompts are process-wide. The real Qt dialogs are installed here and removed again at
    // 545.
    plat::setPrompts(&qtPrompts);
    enum class Ask { File, YesNo, OkCancel };
    struct Row {
        const char* name;
        Ask ask;
        bool dialogOpen; // destroyed while the dialog is up, else before it shows
        int boxAnswer;   // the cancel answer of a message box
    };
    // Each row lists the answer a cancel gives: for the file choice it is nullopt, for the yes/no
    // box IDNO, for the ok/cancel box IDCANCEL.
    const Row rows[] = {
        {"EDS file choice, not shown yet", Ask::File, false, 0},
        {"EDS file choice, dialog open", Ask::File, true, 0},
        {"yes/no question, not shown yet", Ask::YesNo, false, plat::IDNO},
        {"ok/cancel box, dialog open", Ask::OkCancel, true, plat::IDCANCEL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        struct Shared {
            std::atomic<bool> go{false}; // asks once the test is ready
            // The worker calls onRunningPass on every running pass. exchange(true) lets only the
            // first pass after go ask, so each row raises exactly one prompt.
            std::atomic<bool> asking{false};
            std::atomic<bool> answered{false};
            // The start value differs from nullopt, so a file choice that was never asked cannot
            // pass as a cancelled one.
            std::optional<std::string> file{"<not asked>"};
            int box = -1;
        };
        auto shared = std::make_shared<Shared>();
        testod::Script script = twoEntries();
        const Ask ask = row.ask;
        // This runs on the worker thread, which blocks in the prompt until an answer is delivered.
        script.onRunningPass = [shared, ask](CScriptedOD&) {
            if (!shared->go.load() || shared->asking.exchange(true))
                return;
            if (ask == Ask::File) {
                plat::FileChoice choice;
                choice.title = "EDS-Datei";
                choice.filter = "EDS files (*.eds)";
                shared->file = plat::prompts().chooseFile(choice);
            } else {
                shared->box = plat::prompts().messageBox("Weiter?", "CANopen",
                                                         ask == Ask::YesNo ? plat::MB_YESNO | plat::MB_ICONQUESTION
                                                                           : plat::MB_OKCANCEL);
            }
            shared->answered.store(true);
        };
        CScriptedOD::Register(kScriptedBus, script);
        // The control is held in a unique_ptr so that the timer callback below can destroy it and
        // then test whether it is gone.
        auto control = std::make_unique<CQuillonActiveXCtrl>();
        EventRecorder events(*control);
        runToRunning(*control, events);

        // A dialog that shows up after the control is gone is a fault: it
        // is recorded and closed.
        bool lateDialog = false;
        // The timer polls every 5 ms for a modal widget on this thread.
        QTimer watcher;
        watcher.setInterval(5);
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            if (control) {
                // In the dialog-open rows, the control is destroyed from inside the dialog's own
                // event loop. The watchdog ends the process if that destruction does not return
                // within 20 s.
                if (row.dialogOpen) {
                    Watchdog watchdog("destroying the control during a prompt", 20);
                    control.reset();
                }
                return;
            }
            // A modal widget that appears after the control is gone is recorded and closed.
            // lateDialog must stay false.
            lateDialog = true;
            modal->close();
        });
        watcher.start();
        // Only now may the worker ask, because the watcher is running.
        shared->go.store(true);
        if (row.dialogOpen) {
            // The dialog comes up in this thread's event loop; the control
            // is destroyed from inside it.
            ASSERT_TRUE(pumpUntil([&] { return !control; }));
        } else {
            // The worker waits for this thread, which delivers nothing.
            QDeadlineTimer deadline(20000);
            // This sleeps without pumping events, so the request is counted as waiting but never
            // shown.
            while (qtPrompts.waiting() == 0 && !deadline.hasExpired())
                QThread::msleep(2);
            ASSERT_EQ(qtPrompts.waiting(), 1u);
            Watchdog watchdog("destroying the control during a prompt", 20);
            control.reset();
        }
        // Destroying the control must have answered the worker with cancel and left no prompt
        // waiting.
        EXPECT_TRUE(shared->answered.load());
        EXPECT_EQ(qtPrompts.waiting(), 0u);
        if (row.ask == Ask::File)
            EXPECT_EQ(shared->file, std::nullopt);
        else
            EXPECT_EQ(shared->box, row.boxAnswer);
        // The request the worker had posted finds nobody waiting.
        pumpUntil([] { return false; }, 200);
        watcher.stop();
        EXPECT_FALSE(lateDialog);
        // Each row starts a new directory, while TearDown frees only the last one, so each row
        // cleans up after itself.
        if (g_pOD) {
            g_pOD->shutDown();
            delete g_pOD;
            g_pOD = nullptr;
        }
    }
    plat::setPrompts(nullptr);
}

TEST_F(ControlTest, WideElementIsNotWrittenFromANumber) {
    CScriptedOD::Register(kScriptedBus, twoEntries());
    CQuillonActiveXCtrl control;
    EventRecorder events(control);
    runToRunning(control, events);
    // A number written to the entry whose element spec is {8, false} must not lead to a write.
    control.SetParamValue(0x1008, 0, 0x41424344);
    // Pumping for 200 ms gives the worker time to serve a write, if one had been queued.
    pumpUntil([] { return false; }, 200);
    EXPECT_TRUE(scripted()->ServedWrites().empty());
    // The entry's transfer state stays TRANSFER_IDLE, which shows the write never started.
    EXPECT_EQ(g_pOD->FindEntry(0x1008)->GetTransferState(), TRANSFER_IDLE);
}

TEST_F(ControlTest, VelocityIsTruncatedAndHeldInRange) {
    CScriptedOD::Register(kScriptedBus, twoEntries());
    CQuillonActiveXCtrl control;
    EventRecorder events(control);
    runToRunning(control, events);
    struct Row {
        double value;
        short expected;
    };
    // The value is truncated toward zero, then held in the range of short. 12.9 gives 12, -12.9
    // gives -12, 1e6 gives 32767, -1e6 gives -32768, and 32767.5 truncates to 32767.
    for (const Row& row : {Row{12.9, 12}, Row{-12.9, -12}, Row{1e6, 32767}, Row{-1e6, -32768}, Row{32767.5, 32767}}) {
        SCOPED_TRACE(row.value);
        // SetResult sets the double the scripted directory returns for this call.
        scripted()->SetResult("GetDriveVelocityActualValue", row.value);
        EXPECT_EQ(control.GetDriveVelocityActualValue(), row.expected);
    }
    // Even while running, the maximum velocity reads 0.0.
    EXPECT_EQ(control.GetDriveMaxVelocity(), 0.0);
}

class ViewTarget : public QObject {
public:
    // Stores the message number of every ViewEvent it receives and consumes the event. All other
    // events go on to QObject.
    bool event(QEvent* e) override {
        if (e->type() == quillon::ViewEvent::type()) {
            received.push_back(static_cast<quillon::ViewEvent*>(e)->message.msg);
            return true;
        }
        return QObject::event(e);
    }
    std::vector<uint32_t> received;
};

TEST_F(ControlTest, ViewPostsToItsTargetUntilDetached) {
    auto target = std::make_unique<ViewTarget>();
    quillon::QtView view(target.get());
    // Posting from another thread lands on the target's thread.
    std::thread worker([&] {
        view.post(WM_OD_SELECT_SLAVE, 0, 0);
        view.post(WM_OD_DRIVE_STATE, 4, 0);
    });
    worker.join();
    // The worker has already been joined, yet nothing has arrived: posting only queues events for
    // the target's thread.
    EXPECT_TRUE(target->received.empty()); // nothing runs on the posting thread
    ASSERT_TRUE(pumpUntil([&] { return target->received.size() == 2; }));
    EXPECT_EQ(target->received, (std::vector<uint32_t>{WM_OD_SELECT_SLAVE, WM_OD_DRIVE_STATE}));
    // Queued, then the target goes away: the event is dropped with it.
    view.post(WM_OD_STATUS, 16, 0);
    view.detach();
    target.reset();
    QCoreApplication::processEvents();
    // After detach nothing is posted any more.
    view.post(WM_OD_STATUS, 16, 0);
    QCoreApplication::processEvents();
}

// ----- settings -----

TEST_F(ControlTest, SettingsPropertyAndLastSettings) {
    plat::RegistryStore& store = plat::registry();
    // The stored bus interface is 263 (0x107). After UseLastSettings it is remembered as 7, its
    // low byte.
    ASSERT_TRUE(store.setDword(settings::kRecentKey, settings::kBusInterface, 263));
    ASSERT_TRUE(store.setString(settings::kRecentKey, settings::kEDSFile, "/eds/drive.eds"));
    CQuillonActiveXCtrl control;
    // A new control starts with settings 2.
    EXPECT_EQ(control.GetSettings(), 2);
    control.setModifiedFlag(false);
    // The value 3 is ignored, but the call still marks the control modified.
    control.SetSettings(3); // ignored
    EXPECT_EQ(control.GetSettings(), 2);
    EXPECT_TRUE(control.isModified());
    // Nothing is remembered until UseLastSettings has been chosen.
    EXPECT_EQ(settings::settings().remembered().busInterface, settings::kNotRemembered);
    control.SetSettings(1); // UseLastSettings
    EXPECT_EQ(control.GetSettings(), 1);
    EXPECT_EQ(settings::settings().remembered().busInterface, 7);
    EXPECT_EQ(settings::settings().remembered().edsFile, "/eds/drive.eds");
    // UseNewSettings returns to 2 and forgets the remembered bus interface and EDS file.
    control.UseNewSettings();
    EXPECT_EQ(control.GetSettings(), 2);
    EXPECT_EQ(settings::settings().remembered().busInterface, settings::kNotRemembered);
    EXPECT_EQ(settings::settings().remembered().edsFile, "");
}

// ----- language and help -----

TEST_F(ControlTest, LanguageTwoIsStoredButLoadsNothing) {
    CQuillonActiveXCtrl control;
    // The language byte 2 is stored, yet the resource language id stays at 0x407 and the texts
    // stay German. Only the help file switches to the English one.
    control.SetLanguage(2);
    EXPECT_EQ(control.GetLang(), 2);
    EXPECT_EQ(g_language.load(), 2);
    EXPECT_EQ(res::CurrentLanguageId(), 0x407u);
    EXPECT_EQ(res::LoadString(303), "Start: Doppelklick auf Bitmap");
    EXPECT_TRUE(control.helpFilePath().endsWith(QStringLiteral("/Tamsel_Help_English.html")));
    // The property goes the same way and marks the control modified.
    control.setModifiedFlag(false);
    control.SetLang(0x0102); // low byte 2
    EXPECT_EQ(control.GetLang(), 2);
    EXPECT_TRUE(control.isModified());
}

TEST_F(ControlTest, LanguageLibrariesSwitchTheTexts) {
    CQuillonActiveXCtrl control;
    // The English library replaces the texts and the help file name; switching to German brings
    // both back.
    control.SetLanguageEnglish();
    EXPECT_EQ(control.GetLang(), 1);
    EXPECT_EQ(res::LoadString(303), "Start: doubleclick bitmap");
    EXPECT_EQ(res::LoadString(304), "Help: F1");
    EXPECT_EQ(res::LoadString(554), "ERROR: ");
    EXPECT_TRUE(control.helpFilePath().endsWith(QStringLiteral("/Tamsel_Help_English.html")));
    control.SetLanguageGerman();
    EXPECT_EQ(control.GetLang(), 0);
    EXPECT_EQ(res::LoadString(303), "Start: Doppelklick auf Bitmap");
    EXPECT_EQ(res::LoadString(886), "EMCY-Nachrichten ");
    EXPECT_TRUE(control.helpFilePath().endsWith(QStringLiteral("/Tamsel_Help_Deutsch.html")));
}

TEST_F(ControlTest, MissingLanguageLibraryLeavesTheTexts) {
    // A library folder without the language libraries.
    ASSERT_TRUE(
        settings::Settings::InstallDefaults(m_env.dir().file("nolibs"), m_env.dir().file("app"), plat::registry()));
    CQuillonActiveXCtrl control;
    control.SetLanguage(1);
    EXPECT_EQ(control.GetLang(), 1); // the language byte is stored anyway
    EXPECT_EQ(res::LoadString(303), "Start: Doppelklick auf Bitmap");
    EXPECT_EQ(res::CurrentLanguageId(), 0x407u);
}

TEST_F(ControlTest, HelpOpensTheLanguagesFileWithTheViewer) {
    const std::string log = m_env.dir().file("viewer.log");
    const std::string viewer = m_env.dir().file("viewer.sh");
    // The script appends its first argument to the log, so the log shows which file the control
    // asked the viewer to open.
    ASSERT_TRUE(testenv::writeFile(viewer, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + log + "\n"));
    ASSERT_EQ(chmod(viewer.c_str(), 0755), 0);
    // ScopedEnv sets the variable that names the viewer and restores it when the test ends.
    testenv::ScopedEnv env("TAMSEL_HELP_VIEWER", viewer);
    CQuillonActiveXCtrl control;
    control.ShowHelpInfo();
    // The viewer runs as a separate process, so the log is polled until a path shows up in it.
    ASSERT_TRUE(pumpUntil([&] { return testenv::readFile(log).find(".html") != std::string::npos; }));
    // The log holds exactly one line: the German help file in the app folder, since German is the
    // default language.
    EXPECT_EQ(testenv::readFile(log), m_env.dir().file("app") + "/Tamsel_Help_Deutsch.html\n");
    // The help file path is also left on the application as the "helpFile" property.
    EXPECT_EQ(qApp->property("helpFile").toString().toStdString(),
              m_env.dir().file("app") + "/Tamsel_Help_Deutsch.html");
}

TEST_F(ControlTest, HelpWithoutAViewerSaysWhereTheFileIsInTheUsersLanguage) {
    // Records each message box and answers it with IDOK. File choices are answered with nullopt.
    struct Recorder final : plat::IPrompts {
        struct Box {
            std::string text, caption;
            unsigned type;
        };
        std::vector<Box> boxes;
        int messageBox(const std::string& text, const std::string& caption, unsigned type) override {
            boxes.push_back({text, caption, type});
            return plat::IDOK;
        }
        std::optional<std::string> chooseFile(const plat::FileChoice&) override { return std::nullopt; }
    };
    struct Row {
        const char* name;
        bool german;
        std::optional<std::string> viewer;
        const char* file;
        const char* caption;
        const char* opening;
    };
    const Row rows[] = {
        {"German, no viewer named", true, std::nullopt, "/Tamsel_Help_Deutsch.html", "Hilfe",
         "Es konnte kein Programm zum Anzeigen der Hilfe gestartet werden."},
        {"English, no viewer named", false, std::nullopt, "/Tamsel_Help_English.html", "Help",
         "No program to show the help could be started."},
        {"English, the named viewer missing", false, m_env.dir().file("no-such-viewer") + " --new-window",
         "/Tamsel_Help_English.html", "Help", "No program to show the help could be started."},
    };
    // One control serves all rows; the language is switched at the start of each row.
    CQuillonActiveXCtrl control;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.german)
            control.SetLanguageGerman();
        else
            control.SetLanguage(1);
        Recorder prompts;
        plat::setPrompts(&prompts);
        {
            // No program can be found: xdg-open is never reached.
            testenv::ScopedEnv path("PATH", "");
            std::optional<testenv::ScopedEnv> viewer;
            if (r.viewer)
                viewer.emplace("TAMSEL_HELP_VIEWER", *r.viewer);
            else
                viewer.emplace("TAMSEL_HELP_VIEWER", std::nullopt);
            control.ShowHelpInfo();
        }
        plat::setPrompts(nullptr);
        ASSERT_EQ(prompts.boxes.size(), 1u);
        const Recorder::Box& box = prompts.boxes.front();
        const std::string file = m_env.dir().file("app") + r.file;
        // rfind with position 0 finds the opening sentence only at the start of the text, so a
        // result of 0 means the text begins with it.
        EXPECT_EQ(box.text.rfind(r.opening, 0), 0u) << box.text;
        // The file path has to stand on a line of its own inside the box text.
        EXPECT_NE(box.text.find("\n" + file + "\n"), std::string::npos) << box.text;
        EXPECT_EQ(box.caption, r.caption);
        EXPECT_EQ(box.type, plat::MB_OK | plat::MB_ICONINFORMATION);
        EXPECT_EQ(qApp->property("helpFile").toString().toStdString(), file);
    }
}

// ----- face and double-click run -----

TEST_F(ControlTest, ShowHelpStringAndOperationMode) {
    CQuillonActiveXCtrl control;
    EXPECT_TRUE(control.showsHelpText());
    // 0 hides the help text and any other value, such as -5, shows it.
    control.ShowHelpString(0);
    EXPECT_FALSE(control.showsHelpText());
    control.ShowHelpString(-5);
    EXPECT_TRUE(control.showsHelpText());
    control.setModifiedFlag(false);
    // OPMODE_INVISIBLE reads back as operation mode 0 and marks the control modified.
    control.SetOperationMode(CQuillonActiveXCtrl::OPMODE_INVISIBLE);
    EXPECT_EQ(control.operationMode(), 0);
    EXPECT_TRUE(control.isModified());
    // The face paints in every state without a display.
    control.resize(200, 200);
    // grab renders the face off-screen. The corner pixel is the grey of the idle face.
    QPixmap face = control.grab();
    EXPECT_EQ(face.toImage().pixelColor(2, 2), QColor(220, 220, 220));
}

TEST_F(ControlTest, DoubleClickStartsOnlyInsideTheStartArea) {
    int dialogs = 0;
    // This stands in for the start dialog. It counts each call and returns false, as a cancelled
    // dialog does.
    CQuillonActiveXCtrl::setStartDialogRunner([&](CQuillonActiveXCtrl& c) {
        ++dialogs;
        EXPECT_FALSE(c.isRunEnabled());
        return false; // cancelled
    });
    CQuillonActiveXCtrl control;
    struct Row {
        short mode;
        QPoint point;
        int dialogs;
    };
    // From these rows the start area runs from x 5 to 159 and from y 50 to 164, edges included.
    // OPMODE_INVISIBLE never starts a run, while OPMODE_INIT_BY_CONTROL starts one just as
    // OPMODE_FULL_UI does.
    const Row rows[] = {
        {CQuillonActiveXCtrl::OPMODE_INVISIBLE, {50, 100}, 0},
        {CQuillonActiveXCtrl::OPMODE_FULL_UI, {4, 100}, 0},
        {CQuillonActiveXCtrl::OPMODE_FULL_UI, {160, 100}, 0}, // right edge is outside
        {CQuillonActiveXCtrl::OPMODE_FULL_UI, {50, 165}, 0},  // bottom edge is outside
        {CQuillonActiveXCtrl::OPMODE_FULL_UI, {50, 49}, 0},
        {CQuillonActiveXCtrl::OPMODE_FULL_UI, {5, 50}, 1},
        {CQuillonActiveXCtrl::OPMODE_INIT_BY_CONTROL, {159, 164}, 1},
    };
    for (const auto& row : rows) {
        // The trace key packs the point as x * 1000 + y, so {159, 164} shows up as 159164.
        SCOPED_TRACE(row.point.x() * 1000 + row.point.y());
        dialogs = 0;
        control.SetOperationMode(row.mode);
        control.runFromDoubleClick(row.point);
        EXPECT_EQ(dialogs, row.dialogs);
        // A run must be enabled again after a cancelled start dialog.
        EXPECT_TRUE(control.isRunEnabled()); // a cancelled run enables again
    }
    CQuillonActiveXCtrl::setStartDialogRunner({});
}

TEST_F(ControlTest, LeftDoubleClickOnTheFaceRunsTheStartDialog) {
    int dialogs = 0;
    CQuillonActiveXCtrl::setStartDialogRunner([&](CQuillonActiveXCtrl&) {
        ++dialogs;
        return false;
    });
    CQuillonActiveXCtrl control;
    control.resize(200, 200);
    auto doubleClick = [&](Qt::MouseButton button, QPointF at) {
        // The event carries both the local and the global position, the same path a real
        // double-click takes.
        QMouseEvent event(QEvent::MouseButtonDblClick, at, control.mapToGlobal(at), button, button, Qt::NoModifier);
        QCoreApplication::sendEvent(&control, &event);
    };
    // A right-button double-click and a point outside the start area both leave the dialog
    // unshown; only the left click inside it runs the dialog once.
    doubleClick(Qt::RightButton, QPointF(50, 100));
    EXPECT_EQ(dialogs, 0);
    doubleClick(Qt::LeftButton, QPointF(170, 100));
    EXPECT_EQ(dialogs, 0);
    doubleClick(Qt::LeftButton, QPointF(50, 100));
    EXPECT_EQ(dialogs, 1);
    EXPECT_TRUE(control.isRunEnabled());
    CQuillonActiveXCtrl::setStartDialogRunner({});
}

TEST_F(ControlTest, DoubleClickRunWithSheetDeletesTheDirectoryAfterwards) {
    CScriptedOD::Register(kScriptedBus, twoEntries());
    plat::QueueView dialogView;
    // This follows the start dialog: create the directory, start the worker, select device 5, then
    // wait up to 20 s for the running state.
    CQuillonActiveXCtrl::setStartDialogRunner([&](CQuillonActiveXCtrl&) {
        // What the start dialog does: create, start, select, wait for 16.
        CObjectDirectory::SetBusInterface(kScriptedBus);
        g_pOD = ODFactory::Create(kScriptedBus);
        g_pOD->StartThread(&dialogView, ODFactory::Routine(kScriptedBus), g_pOD);
        EXPECT_TRUE(dialogView.waitFor([](const plat::ViewMessage& m) { return m.msg == WM_OD_SELECT_SLAVE; }, 20000));
        g_pOD->SetDevice(5);
        QDeadlineTimer deadline(20000);
        while (g_pOD->GetState() != STATE_RUNNING && !deadline.hasExpired())
            QThread::msleep(2);
        // Once the dialog's view is removed, the control is the directory's only view while the
        // sheet runs.
        g_pOD->RemoveViewWindow(&dialogView);
        return true;
    });
    int sheets = 0;
    // The property sheet runs while the directory is running and further runs are disabled.
    CQuillonActiveXCtrl::setPropertySheetRunner([&](CQuillonActiveXCtrl& c) {
        ++sheets;
        EXPECT_EQ(c.GetState(), STATE_RUNNING);
        EXPECT_FALSE(c.isRunEnabled());
        EXPECT_EQ(g_pOD->GetViewCount(), 1); // the control is a view now
    });
    CQuillonActiveXCtrl control;
    control.runFromDoubleClick(QPoint(50, 100));
    // After the sheet, the directory is deleted, runs are enabled again and the state is back to
    // -1.
    EXPECT_EQ(sheets, 1);
    EXPECT_EQ(g_pOD, nullptr);
    EXPECT_TRUE(control.isRunEnabled());
    EXPECT_EQ(control.GetState(), -1);
    CQuillonActiveXCtrl::setStartDialogRunner({});
    CQuillonActiveXCtrl::setPropertySheetRunner({});
}

// ----- registration -----

TEST_F(ControlTest, RegistrationWritesTheClassKeys) {
    plat::RegistryStore store(m_env.dir().file("reg/classes.reg"));
    // The folder has to exist before registerServer can write the store file.
    ASSERT_TRUE(plat::makeDirs(m_env.dir().file("reg")));
    const std::string lib = "/opt/tamsel/lib/libQuillonActiveX.so";
    ASSERT_EQ(quillon::registerServer(store, lib), quillon::kRegOk);
    const std::string classes = quillon::kClassesRoot;
    // A missing key or value reads as "<missing>", so a failed check shows what was absent.
    auto text = [&](const std::string& key, const std::string& name) {
        auto v = store.query(classes + "\\" + key, name);
        return v ? v->str : std::string("<missing>");
    };
    EXPECT_EQ(text("QUILLONACTIVEX.QuillonActiveXCtrl.1\\CLSID", ""), "{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}");
    EXPECT_EQ(text("CLSID\\{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}\\InprocServer32", ""), lib);
    EXPECT_EQ(text("CLSID\\{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(text("CLSID\\{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}\\ProgID", ""), "QUILLONACTIVEX.QuillonActiveXCtrl.1");
    EXPECT_EQ(text("CLSID\\{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}\\TypeLib", ""),
              "{6F1B2C30-8A57-4D0E-9C21-5E7A3B9D4C60}");
    EXPECT_EQ(text("CLSID\\{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}\\MiscStatus\\1", ""), "131473");
    EXPECT_EQ(text("TypeLib\\{6F1B2C30-8A57-4D0E-9C21-5E7A3B9D4C60}\\1.0\\0\\win32", ""), lib);
    EXPECT_EQ(text("Interface\\{6F1B2C32-8A57-4D0E-9C21-5E7A3B9D4C60}", ""), "_DQuillonActiveX");
    EXPECT_EQ(text("Interface\\{6F1B2C33-8A57-4D0E-9C21-5E7A3B9D4C60}", ""), "_DQuillonActiveXEvents");
    EXPECT_EQ(text("QUILLONACTIVEX.QuillonActiveXPropPage.1\\CLSID", ""), "{6F1B2C31-8A57-4D0E-9C21-5E7A3B9D4C60}");
}

TEST_F(ControlTest, UnregistrationKeepsTheSettings) {
    plat::RegistryStore store(m_env.dir().file("classes.reg"));
    // Settings keys are written into the same store as the class keys, so the test can show that
    // unregistering leaves them alone.
    ASSERT_TRUE(settings::Settings::InstallDefaults("/lib", "/app", store));
    ASSERT_TRUE(store.setDword(settings::kRecentKey, settings::kBusInterface, 7));
    ASSERT_EQ(quillon::registerServer(store, "/lib/libQuillonActiveX.so"), quillon::kRegOk);
    ASSERT_EQ(quillon::unregisterServer(store), quillon::kRegOk);
    const std::string classes = quillon::kClassesRoot;
    // The class, type library and property page keys are gone, while the remembered bus interface
    // and the library folder setting remain.
    EXPECT_FALSE(store.keyExists(classes + "\\QUILLONACTIVEX.QuillonActiveXCtrl.1"));
    EXPECT_FALSE(store.keyExists(classes + "\\CLSID\\{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}\\InprocServer32"));
    EXPECT_FALSE(store.keyExists(classes + "\\TypeLib\\{6F1B2C30-8A57-4D0E-9C21-5E7A3B9D4C60}"));
    EXPECT_FALSE(store.keyExists(classes + "\\CLSID\\{6F1B2C31-8A57-4D0E-9C21-5E7A3B9D4C60}"));
    auto kept = store.query(settings::kRecentKey, settings::kBusInterface);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->dword, 7u);
    EXPECT_TRUE(store.query(settings::kDirectoriesKey, settings::kLibDir));
}

TEST_F(ControlTest, UnwritableRegistryFailsWithTheTypeLibraryCode) {
    // A store whose folder is a plain file, and a read-only store file in a
    // writable folder: neither can be written.
    ASSERT_TRUE(testenv::writeFile(m_env.dir().file("blocker"), "not a folder"));
    const std::string readOnly = m_env.dir().file("readonly/registry.reg");
    // The store file is created with one key and then made read-only.
    ASSERT_TRUE(plat::RegistryStore(readOnly).createKey(settings::kRecentKey));
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    for (const std::string& path : {m_env.dir().file("blocker/registry.reg"), readOnly}) {
        SCOPED_TRACE(path);
        plat::RegistryStore store(path);
        const std::string before = testenv::readFile(path);
        // Both kinds of unwritable store fail with SELFREG_E_TYPELIB. A second call fails the same
        // way, checked against the numeric code.
        EXPECT_EQ(quillon::registerServer(store, "/lib/libQuillonActiveX.so"), quillon::SELFREG_E_TYPELIB);
        EXPECT_EQ(quillon::registerServer(store, "/lib/libQuillonActiveX.so"), 0x80040200u);
        // A failed registration leaves the file contents exactly as they were.
        EXPECT_EQ(testenv::readFile(path), before);
    }
}

TEST_F(ControlTest, ClassIdsAreRecognised) {
    // Matching ignores case, and the braces are optional. Another class id, an empty text and the
    // ProgID are all rejected.
    EXPECT_TRUE(quillon::isControlClassId("{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}"));
    EXPECT_TRUE(quillon::isControlClassId("{6f1b2c34-8a57-4d0e-9c21-5e7a3b9d4c60}"));
    EXPECT_TRUE(quillon::isControlClassId("6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60"));
    EXPECT_FALSE(quillon::isControlClassId("{6F1B2C31-8A57-4D0E-9C21-5E7A3B9D4C60}"));
    EXPECT_FALSE(quillon::isControlClassId(""));
    EXPECT_FALSE(quillon::isControlClassId("QUILLONACTIVEX.QuillonActiveXCtrl.1"));
}

} // namespace
