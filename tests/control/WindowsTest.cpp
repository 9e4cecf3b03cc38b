// The control's windows offscreen, used as a person would: a double-click
// on the face, the start dialog, the bit-rate and serial dialogs, message
// boxes and the property sheet, driven by ModalDriver against a scripted
// directory on bus interface 7, the offline CANopen branch (bus
// interface 6) with the XML reader and real files, and the PROFIBUS
// masters (bus interfaces 2 to 5) against the simulated line.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <typeindex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <sys/stat.h>

#include "control/QuillonActiveXCtrl.h"
#include "control/dialogs/BaudrateDlg.h"
#include "control/dialogs/InitDlg.h"
#include "control/dialogs/MyFileDialog.h"
#include "control/dialogs/Property.h"
#include "control/dialogs/SerialSettingsDlg.h"
#include "control/resources/Resources.h"
#include "control/support/ControlTestSupport.h"
#include "control/support/ModalDriver.h"
#include "control/support/PageSteps.h"
#include "xml/XMLProcessor.h"
#include "objectdirectory/ObjectDirectory.h"
#include "objectdirectory/ScriptedOD.h"
#include "profidrive/od/PROFIdriveODHilscher.h"
#include "profidrive/od/PROFIdriveODSiemensIfak.h"
#include "profidrive/profibus/hilscher/ProfibusDP.h"
#include "platform/Registry.h"
#include "settings/Settings.h"
#include "support/TestEnv.h"
#include "ui/QtPrompts.h"

namespace {

using controltest::ModalDriver;
using testod::CScriptedOD;

// Before anything reads the registry: this program's own settings.
testenv::IsolatedEnv g_env;

// Face background colours: grey without a directory, green while one runs and red after a fatal
// error, as the tests below check.
const QColor kGrey(220, 220, 220), kGreen(0, 255, 0), kRed(255, 0, 0);
// A point of the face's picture away from its drawing: the picture's own
// colour (0, 0, 128) when enabled, ORed into the background when faded.
const QPoint kPicture(12, 52);
// A corner of the face that shows only its background colour, never the picture.
const QPoint kBackground(2, 2);

// What happened to the directories of a test.
struct Watch {
    // Counts WatchedOD constructions and destructions within one test or table row; after a run,
    // every directory that was made must also have been deleted.
    int made = 0;
    int deleted = 0;
    // Set once any directory is destroyed while its worker thread still exists; it is never
    // cleared again within the same Watch.
    bool workerAtDeletion = false;
    // Starts true and can only be cleared, so a single directory deleted after a pass without
    // shutDown fails the test.
    bool shutDownBeforeDeletion = true;
};

// A scripted directory that reports its own creation and deletion into a Watch that the fixture
// owns.
class WatchedOD : public CScriptedOD {
public:
    // The Watch is not owned; the fixture's watch member outlives every directory, because
    // TearDown deletes g_pOD before the fixture is destroyed.
    WatchedOD(testod::Script script, Watch* watch) : CScriptedOD(std::move(script)), m_watch(watch) { ++m_watch->made; }
    ~WatchedOD() override {
        ++m_watch->deleted;
        // Deleted under a running worker would be a worker on freed memory.
        m_watch->workerAtDeletion = m_watch->workerAtDeletion || HasWorkerThread();
        // Only a directory that made at least one pass must have been shut down; one that never
        // ran may be deleted without shutDown.
        if (Passes() > 0 && !WasCalled("shutDown"))
            m_watch->shutDownBeforeDeletion = false;
    }

private:
    Watch* m_watch;
};

// Two slaves at addresses 5 and 12 with a single entry 0x1000; the connect step's slave list shows
// these two rows, the first being address 5.
testod::Script driveScript() {
    testod::Script script;
    script.devices = {5, 12};
    testod::ScriptedEntrySpec type;
    type.number = 0x1000;
    type.name = "Device type";
    type.values = {0x00020192};
    script.entries = {type};
    return script;
}

class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        controltest::ensureApplication();
        // Default settings are installed into the isolated environment's app folder, where the
        // help file and the XML schema are looked up later.
        ASSERT_TRUE(settings::Settings::InstallDefaults(testenv::libDir(), g_env.dir().file("app")));
        plat::RegistryStore& reg = plat::registry();
        // Removing the remembered values keeps every test at the start dialog instead of replaying
        // a choice made by an earlier test.
        for (const char* name : {settings::kBusInterface, settings::kBaudrate, settings::kSlaveAddress,
                                 settings::kComInterface, settings::kComSpeed})
            reg.deleteValue(settings::kRecentKey, name);
        settings::settings().UseNewSettings();
        plat::setPrompts(&m_prompts);
        // Interface 7 builds WatchedODs from driveScript by default; a test may register it again
        // with another script, which replaces this one.
        registerBus(7, driveScript());
        // The object directory page comes with its own folder; a stand-in
        // shows where the sheet puts it.
        CProperty::SetPageFactory(SheetPage::ObjectDirectory, [this](CObjectDirectory& od, QWidget* parent) {
            // Records which directory the sheet handed to the page, so that a test can compare it
            // with g_pOD.
            pageDirectory = &od;
            return new QLabel(QStringLiteral("directory page"), parent);
        });
        // The drive pages and the service page have window tests of their
        // own (tests/pages); here they stay out of the sheet.
        for (SheetPage page : {SheetPage::Positioning, SheetPage::ProfileVelocity, SheetPage::Service})
            CProperty::SetPageFactory(page, [](CObjectDirectory&, QWidget*) -> QWidget* { return nullptr; });
        // Every test starts with the builtin German texts and language 0, even after an earlier
        // test switched to English.
        res::UseBuiltinTable();
        g_language = 0;
    }
    void TearDown() override {
        // Page factories are static state of CProperty; an empty function puts the sheet's own
        // page back for the tests that follow.
        CProperty::SetPageFactory(SheetPage::ObjectDirectory, {});
        for (SheetPage page : {SheetPage::Positioning, SheetPage::ProfileVelocity, SheetPage::Service})
            CProperty::SetPageFactory(page, {});
        // A directory left behind by a test, as in operation mode 1, is shut down before it is
        // deleted, the same order that the Watch checks.
        if (g_pOD) {
            g_pOD->shutDown();
            delete g_pOD;
            g_pOD = nullptr;
        }
        plat::setPrompts(nullptr);
        // Factories are unregistered for every interface id, so no registration carries over to
        // the next test.
        for (uint8_t id = 0; id < BUS_INTERFACE_COUNT; ++id)
            ODFactory::Unregister(id);
    }

    void registerBus(uint8_t id, testod::Script script) {
        // The script is captured by value, so each new directory starts from the same script, and
        // WorkerRoutine is registered as the worker of every directory made here.
        ODFactory::Register(
            id, [this, script] { return new WatchedOD(script, &watch); }, &CScriptedOD::WorkerRoutine);
    }

    // The double-click a person makes on the face's picture; it returns
    // when the run has ended.
    void doubleClick(CQuillonActiveXCtrl& control, ModalDriver& driver) {
        controltest::runByDoubleClick(control, driver);
    }

    // Renders the widget offscreen and reads one pixel, as a person would see it.
    static QColor pixel(QWidget& w, QPoint at) { return w.grab().toImage().pixelColor(at); }

    // The usual way to the sheet: interface 7, 1000 kbit/s, the first slave, Connect.
    void toTheSheet(ModalDriver& driver) {
        // Interface 7 is the CANopen branch over the scripted bus, and bitRateRow(0) is the row
        // that is remembered as baudrate 8.
        driver.then("choose CANopen and start", ModalDriver::dialog("IDD_232"), controltest::startWith(7))
            .then("1000 kbit/s", ModalDriver::dialog("IDD_210"), controltest::bitRateRow(0))
            .then("connect to the first slave", ModalDriver::dialog("IDD_232"), [](QWidget* w) {
                // 210 is the slave list and 213 is Connect; returning false while the list is
                // still empty keeps the step pending until the scan has filled it.
                auto* list = ModalDriver::child<QListWidget>(w, 210);
                return list->count() > 0 && ModalDriver::click(w, 213);
            });
    }

    quillon::QtPrompts m_prompts;
    Watch watch;
    CObjectDirectory* pageDirectory = nullptr;
};

TEST_F(WindowsTest, HelpKeepsTheSheetOpenAndCloseEndsTheRun) {
    // The help viewer is replaced by a script that appends its first argument to this log, so the
    // test sees which file help opened.
    const std::string log = g_env.dir().file("viewer.log");
    const std::string viewer = g_env.dir().file("viewer.sh");
    ASSERT_TRUE(testenv::writeFile(viewer, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + log + "\n"));
    ASSERT_EQ(chmod(viewer.c_str(), 0755), 0);
    testenv::ScopedEnv viewerEnv("TAMSEL_HELP_VIEWER", viewer);

    CQuillonActiveXCtrl control;
    control.resize(200, 200);
    // Read before the run, while the picture is drawn in its own colour on grey.
    const QColor pictureBefore = pixel(control, kPicture);
    QStringList tabs;
    QString helpText, closeText;
    QColor faceDuringRun, pictureDuringRun;
    int viewsDuringSheet = 0;
    ModalDriver driver;
    toTheSheet(driver);
    driver
        .then("look at the sheet, press Hilfe", ModalDriver::dialog("CProperty"),
              [&](QWidget* w) {
                  // The tabs are found by object name; with the drive and service pages turned off
                  // in SetUp, only the directory page is left.
                  auto* tabWidget = w->findChild<QTabWidget*>(QStringLiteral("tabs"));
                  for (int i = 0; i < tabWidget->count(); ++i)
                      tabs << tabWidget->tabText(i);
                  helpText = ModalDriver::child<QPushButton>(w, 1)->text();
                  closeText = ModalDriver::child<QPushButton>(w, 2)->text();
                  // Read while the sheet is modal, so these two pixels show the face during the
                  // run.
                  faceDuringRun = pixel(control, kBackground);
                  pictureDuringRun = pixel(control, kPicture);
                  // The view count is taken while the sheet is still up.
                  viewsDuringSheet = g_pOD->GetViewCount();
                  // Button 1 is Hilfe; the next step waits until the viewer has written the log.
                  return ModalDriver::click(w, 1);
              })
        .then("the sheet stays while help opens; Schließen", ModalDriver::dialog("CProperty"), [&](QWidget* w) {
            // Returning false leaves the step pending, so the driver keeps retrying until the
            // viewer script has run.
            if (testenv::readFile(log).empty())
                return false;
            return ModalDriver::click(w, 2);
        });
    doubleClick(control, driver);

    EXPECT_EQ(tabs, QStringList{QStringLiteral("Objektverzeichnis")});
    EXPECT_EQ(helpText, QStringLiteral("Hilfe"));
    EXPECT_EQ(closeText, QStringLiteral("Schließen"));
    // The help file carries the German language in its name and lies in the app folder given to
    // InstallDefaults.
    EXPECT_EQ(testenv::readFile(log), g_env.dir().file("app") + "/Tamsel_Help_Deutsch.html\n");
    // During the run: green, and the picture faded into it.
    EXPECT_EQ(faceDuringRun, kGreen);
    EXPECT_EQ(pictureBefore, QColor(0, 0, 128));
    // Worked example: the picture's (0, 0, 128) ORed into green (0, 255, 0) gives (0, 255, 128).
    EXPECT_EQ(pictureDuringRun, QColor(0, 255, 128));
    EXPECT_EQ(viewsDuringSheet, 1); // the control; the start dialog has left
    // After the sheet: no directory, its worker stopped before it went.
    EXPECT_EQ(g_pOD, nullptr);
    EXPECT_EQ(watch.made, 1);
    EXPECT_EQ(watch.deleted, 1);
    EXPECT_FALSE(watch.workerAtDeletion);
    EXPECT_TRUE(watch.shutDownBeforeDeletion);
    // The run has ended, so the face takes a new double-click again.
    EXPECT_TRUE(control.isRunEnabled());
    EXPECT_EQ(pixel(control, kBackground), kGrey);
    EXPECT_EQ(pixel(control, kPicture), QColor(0, 0, 128));
    EXPECT_EQ(settings::settings().ReadRecentDword(settings::kBusInterface), 7u);
    // Row 0 of the bit-rate dialog is remembered as 8, and the first slave of driveScript is
    // address 5.
    EXPECT_EQ(settings::settings().ReadRecentDword(settings::kBaudrate), 8u);
    EXPECT_EQ(settings::settings().ReadRecentDword(settings::kSlaveAddress), 5u);
}

TEST_F(WindowsTest, FaceColourFollowsTheDirectoryState) {
    testod::Script fatal = driveScript();
    // fatalAtScan makes the scripted scan end in STATE_FATAL_ERROR; registering interface 7 again
    // replaces the factory from SetUp.
    fatal.fatalAtScan = true;
    registerBus(7, fatal);
    CQuillonActiveXCtrl control;
    control.resize(200, 200);
    EXPECT_EQ(pixel(control, kBackground), kGrey); // no directory
    QColor faceAtFatal;
    QString statusAtFatal;
    ModalDriver driver;
    driver.then("start", ModalDriver::dialog("IDD_232"), controltest::startWith(7))
        .then("1000 kbit/s", ModalDriver::dialog("IDD_210"), controltest::bitRateRow(0))
        .then("the scan fails; the user cancels", ModalDriver::dialog("IDD_232"), [&](QWidget* w) {
            // Returns false until the directory exists and has failed, so the driver retries until
            // the scan's failure is visible.
            if (!g_pOD || g_pOD->GetState() != STATE_FATAL_ERROR)
                return false;
            QCoreApplication::processEvents(); // the status notification
            faceAtFatal = pixel(control, kBackground);
            // Label 232 is the start dialog's status line, and button 2 is Cancel.
            statusAtFatal = ModalDriver::child<QLabel>(w, 232)->text();
            return ModalDriver::click(w, 2);
        });
    doubleClick(control, driver);
    EXPECT_EQ(faceAtFatal, kRed);
    EXPECT_TRUE(statusAtFatal.contains(QStringLiteral("Kein Slave gefunden."))) << statusAtFatal.toStdString();
    EXPECT_EQ(g_pOD, nullptr);
    // Cancelling deleted the failed directory, and the face went back to grey.
    EXPECT_EQ(pixel(control, kBackground), kGrey);

    // Operation mode 1: the running directory stays after the start
    // dialog, and so does the faded picture on green.
    registerBus(7, driveScript());
    // In this mode the directory stays in g_pOD after the run; TearDown shuts it down and deletes
    // it.
    control.SetOperationMode(CQuillonActiveXCtrl::OPMODE_INIT_BY_CONTROL);
    ModalDriver second;
    toTheSheet(second);
    doubleClick(control, second);
    ASSERT_NE(g_pOD, nullptr);
    EXPECT_EQ(g_pOD->GetState(), STATE_RUNNING);
    EXPECT_EQ(pixel(control, kBackground), kGreen);
    EXPECT_EQ(pixel(control, kPicture), QColor(0, 255, 128));
    // The run stays disabled while that directory is kept.
    EXPECT_FALSE(control.isRunEnabled());
}

TEST_F(WindowsTest, EnglishCaptionsAfterSetLanguageEnglish) {
    CQuillonActiveXCtrl control;
    // The language is switched before any dialog exists, so every caption read below comes from
    // the English texts.
    control.SetLanguageEnglish();
    QString caption, start, connect, cancel, lastInterface, bitRateCaption, helpText, closeText;
    int interfaces = 0;
    QStringList tabs;
    ModalDriver driver;
    driver
        .then("read the start dialog", ModalDriver::dialog("IDD_232"),
              [&](QWidget* w) {
                  caption = w->windowTitle();
                  // In the start dialog, 239 is Start, 213 is Connect, 2 is Cancel and 238 is the
                  // interface list.
                  start = ModalDriver::child<QPushButton>(w, 239)->text();
                  connect = ModalDriver::child<QPushButton>(w, 213)->text();
                  cancel = ModalDriver::child<QPushButton>(w, 2)->text();
                  auto* list = ModalDriver::child<QComboBox>(w, 238);
                  interfaces = list->count();
                  lastInterface = list->itemText(list->count() - 1);
                  // Item 7 of the interface list is CANopen, the same choice that startWith(7)
                  // makes.
                  return ModalDriver::choose(w, 238, 7) && ModalDriver::click(w, 239);
              })
        .then("read the bit-rate dialog", ModalDriver::dialog("IDD_210"),
              [&](QWidget* w) {
                  bitRateCaption = w->windowTitle();
                  // Combo 219 holds the bit rates; row 0 is chosen, then OK.
                  return ModalDriver::choose(w, 219, 0) && ModalDriver::click(w, 1);
              })
        .then("connect", ModalDriver::dialog("IDD_232"),
              [](QWidget* w) {
                  return ModalDriver::child<QListWidget>(w, 210)->count() > 0 && ModalDriver::click(w, 213);
              })
        .then("read the sheet and close it", ModalDriver::dialog("CProperty"), [&](QWidget* w) {
            auto* tabWidget = w->findChild<QTabWidget*>(QStringLiteral("tabs"));
            for (int i = 0; i < tabWidget->count(); ++i)
                tabs << tabWidget->tabText(i);
            helpText = ModalDriver::child<QPushButton>(w, 1)->text();
            closeText = ModalDriver::child<QPushButton>(w, 2)->text();
            return ModalDriver::click(w, 2);
        });
    doubleClick(control, driver);
    EXPECT_EQ(caption, QStringLiteral("Bus Scan, Object Directory Initialisation"));
    EXPECT_EQ(start, QStringLiteral("Start"));
    EXPECT_EQ(connect, QStringLiteral("Connect"));
    EXPECT_EQ(cancel, QStringLiteral("Cancel"));
    // The English list ends with the PROFINET item, giving eleven entries in all.
    EXPECT_EQ(interfaces, 11); // no trailing empty items in English
    EXPECT_EQ(lastInterface, QStringLiteral("PROFIdrive / PROFINET"));
    EXPECT_EQ(bitRateCaption, QStringLiteral("Baudrate"));
    EXPECT_EQ(tabs, QStringList{QStringLiteral("Object Directory")});
    EXPECT_EQ(helpText, QStringLiteral("Help"));
    EXPECT_EQ(closeText, QStringLiteral("Close"));
}

TEST_F(WindowsTest, CancelAtEachStepLeavesNoDirectoryAndNoWorker) {
    // Interface 9 leads to the serial settings dialog; its scripted bus is used only by the row
    // that cancels there.
    registerBus(9, driveScript());
    struct Row {
        const char* name;
        // Writes remembered values into the registry before the run, so the run starts from them;
        // empty for rows that start from nothing.
        std::function<void()> remember; // settings of a last run
        std::function<void(ModalDriver&)> steps;
        // The count of directories made before the cancel: none at the start dialog, and one once
        // the bit-rate or serial dialog is reached.
        int directories; // made during the run
    };
    using controltest::startWith;
    // Button 2 is Cancel in the start dialog.
    auto cancelStart = [](QWidget* w) { return ModalDriver::click(w, 2); };
    const Row rows[] = {
        {"at the bus interface choice",
         {},
         [&](ModalDriver& d) { d.then("cancel", ModalDriver::dialog("IDD_232"), cancelStart); },
         0},
        // The empty first item names no interface in any build.
        {"unsupported interface, then cancel",
         {},
         [&](ModalDriver& d) {
             // Item 0 is the empty first item, and the control answers it with text 306 from the
             // string table.
             d.then("start the empty item", ModalDriver::dialog("IDD_232"), startWith(0))
                 .then("read message 306", ModalDriver::messageBox(),
                       [](QWidget* w) {
                           auto* box = qobject_cast<QMessageBox*>(w);
                           EXPECT_EQ(box->text(), QStringLiteral("Bus Interface nicht unterstützt"));
                           box->button(QMessageBox::Ok)->click();
                           return true;
                       })
                 .then("cancel", ModalDriver::dialog("IDD_232"), cancelStart);
         },
         0},
        {"in the bit-rate dialog",
         {},
         [&](ModalDriver& d) {
             d.then("start CANopen", ModalDriver::dialog("IDD_232"), startWith(7))
                 .then("close the bit-rate dialog", ModalDriver::dialog("IDD_210"), ModalDriver::reject);
         },
         1},
        {"in the serial settings dialog",
         {},
         [&](ModalDriver& d) {
             d.then("start serial", ModalDriver::dialog("IDD_232"), startWith(9))
                 .then("cancel the serial settings", ModalDriver::dialog("IDD_260"),
                       [](QWidget* w) { return ModalDriver::click(w, 2); });
         },
         1},
        {"at the slave choice",
         {},
         [&](ModalDriver& d) {
             d.then("start CANopen", ModalDriver::dialog("IDD_232"), startWith(7))
                 .then("1000 kbit/s", ModalDriver::dialog("IDD_210"), controltest::bitRateRow(0))
                 .then("cancel at the slave list", ModalDriver::dialog("IDD_232"), [](QWidget* w) {
                     // Both slaves of driveScript must be listed before the cancel counts as one
                     // made at the slave choice.
                     return ModalDriver::child<QListWidget>(w, 210)->count() == 2 && ModalDriver::click(w, 2);
                 });
         },
         1},
        {"bit rate asked while the remembered interface starts",
         [] {
             // A remembered interface starts its branch at once, so the bit-rate dialog appears
             // before the start dialog.
             ASSERT_TRUE(plat::registry().setDword(settings::kRecentKey, settings::kBusInterface, 7));
             settings::settings().LoadRegistrySettings();
         },
         [&](ModalDriver& d) {
             // The start dialog is not up yet: this Cancel must still end it.
             d.then("close the bit-rate dialog", ModalDriver::dialog("IDD_210"), ModalDriver::reject);
         },
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from new counters, fresh settings, cleared remembered values and a new
        // control, so no row inherits another row's run.
        watch = Watch();
        settings::settings().UseNewSettings();
        for (const char* name : {settings::kBusInterface, settings::kBaudrate, settings::kSlaveAddress})
            plat::registry().deleteValue(settings::kRecentKey, name);
        if (row.remember)
            row.remember();
        CQuillonActiveXCtrl control;
        ModalDriver driver;
        row.steps(driver);
        doubleClick(control, driver);
        EXPECT_EQ(g_pOD, nullptr);
        EXPECT_EQ(watch.made, row.directories);
        // Every directory that was made must also have been deleted by the time the run returns.
        EXPECT_EQ(watch.deleted, watch.made);
        EXPECT_FALSE(watch.workerAtDeletion);
        EXPECT_TRUE(watch.shutDownBeforeDeletion);
        EXPECT_TRUE(control.isRunEnabled());
    }
}

TEST_F(WindowsTest, RememberedRunNeedsNoInputUntilTheSheet) {
    plat::RegistryStore& reg = plat::registry();
    // Interface 7, baudrate 8 (bit-rate row 0) and slave 12, the second slave of driveScript.
    ASSERT_TRUE(reg.setDword(settings::kRecentKey, settings::kBusInterface, 7));
    ASSERT_TRUE(reg.setDword(settings::kRecentKey, settings::kBaudrate, 8));
    ASSERT_TRUE(reg.setDword(settings::kRecentKey, settings::kSlaveAddress, 12));
    CQuillonActiveXCtrl control;
    // With these settings the run takes the remembered values and shows neither the start dialog
    // nor the bit-rate dialog.
    control.UseLastSettings();
    uint8_t slave = 0;
    ModalDriver driver;
    driver.then("the sheet comes by itself; close it", ModalDriver::dialog("CProperty"), [&](QWidget* w) {
        // Read while the sheet is up, before the directory is deleted.
        slave = g_pOD->GetSlaveAddress();
        return ModalDriver::click(w, 2);
    });
    doubleClick(control, driver);
    EXPECT_EQ(slave, 12);
    EXPECT_EQ(watch.made, 1);
    EXPECT_EQ(g_pOD, nullptr);
}

TEST_F(WindowsTest, CloseSheetClosesTheSheetThatIsShown) {
    // With no sheet shown, the call must change nothing.
    CProperty::CloseSheet(); // no sheet: nothing happens
    CQuillonActiveXCtrl control;
    ModalDriver driver;
    toTheSheet(driver);
    driver.then("closed from the worker's side", ModalDriver::dialog("CProperty"), [](QWidget*) {
        // Called from another thread and joined; the sheet still closes, and the run ends as it
        // does with Schließen.
        std::thread([] { CProperty::CloseSheet(); }).join();
        return true;
    });
    doubleClick(control, driver);
    EXPECT_EQ(g_pOD, nullptr);
    EXPECT_TRUE(control.isRunEnabled());
}

// ----- the PROFIBUS masters -----

TEST_F(WindowsTest, ProfibusMastersScanConnectTheChosenSlaveAndReachTheSheet) {
    // One board with the drive at address 5; the Hilscher driver counts as
    // installed when its key exists.
    ASSERT_TRUE(testenv::writeFile(g_env.dir().file("line.conf"), "[board 0]\n[slave 5]\n"));
    // The PROFIBUS masters take the simulated line from this file: one board and one slave at
    // address 5.
    testenv::ScopedEnv line("TAMSEL_PROFIBUS_SIM", g_env.dir().file("line.conf"));
    ASSERT_TRUE(plat::registry().createKey(profidrive::kCifDriverKey));
    struct Row {
        int item;
        // Each master item builds a directory of its own class, compared below by its dynamic
        // type.
        std::type_index directory;
    };
    const Row rows[] = {
        {2, typeid(CPROFIdriveODHilscherDPM1)},
        {3, typeid(CPROFIdriveODHilscher)},
        {4, typeid(CPROFIdriveODSiemensDPM2)},
        {5, typeid(CPROFIdriveODifak)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.item);
        settings::settings().UseNewSettings();
        // Forgetting the interface and the slave keeps each row's run at the start dialog.
        for (const char* name : {settings::kBusInterface, settings::kSlaveAddress})
            plat::registry().deleteValue(settings::kRecentKey, name);
        CQuillonActiveXCtrl control;
        QStringList slaves;
        QString slaveInfo, status;
        std::optional<std::type_index> directory;
        int stateAtSheet = -1, busAtSheet = -1, entriesAtSheet = 0;
        ModalDriver driver;
        driver
            .then("choose the master and start", ModalDriver::dialog("IDD_232"),
                  [&](QWidget* w) { return ModalDriver::choose(w, 238, row.item) && ModalDriver::click(w, 239); })
            .then(
                "the scan's slave, then Connect", ModalDriver::dialog("IDD_232"),
                [&](QWidget* w) {
                    status = ModalDriver::child<QLabel>(w, 232)->text();
                    auto* list = ModalDriver::child<QListWidget>(w, 210);
                    // Returning false retries until the scan has filled the list, within the
                    // step's timeout of 60000 ms.
                    if (list->count() == 0)
                        return false;
                    for (int i = 0; i < list->count(); ++i)
                        slaves << list->item(i)->text();
                    slaveInfo = ModalDriver::child<QPlainTextEdit>(w, 211)->toPlainText();
                    return ModalDriver::click(w, 213);
                },
                60000)
            .then(
                "the sheet once the directory runs; close it", ModalDriver::dialog("CProperty"),
                [&](QWidget* w) {
                    // typeid of the dereferenced pointer gives the directory's dynamic class, not
                    // CObjectDirectory.
                    directory = typeid(*g_pOD);
                    stateAtSheet = static_cast<int>(g_pOD->GetState());
                    busAtSheet = CObjectDirectory::GetBusInterface();
                    entriesAtSheet = g_pOD->GetEntryCount();
                    return ModalDriver::click(w, 2);
                },
                60000);
        doubleClick(control, driver);

        // The slave list shows the address right-aligned in three characters.
        EXPECT_EQ(slaves, QStringList{QStringLiteral("  5")}) << status.toStdString();
        EXPECT_TRUE(slaveInfo.contains(QStringLiteral("CFG DATA : "))) << slaveInfo.toStdString();
        EXPECT_TRUE(slaveInfo.contains(QStringLiteral("Slave 5"))) << slaveInfo.toStdString();
        ASSERT_TRUE(directory.has_value());
        EXPECT_EQ(*directory, row.directory) << directory->name();
        EXPECT_EQ(stateAtSheet, STATE_RUNNING);
        EXPECT_EQ(busAtSheet, row.item);
        // The directory must hold more than ten entries by the time the sheet opens.
        EXPECT_GT(entriesAtSheet, 10);
        EXPECT_EQ(settings::settings().ReadRecentDword(settings::kBusInterface), static_cast<uint32_t>(row.item));
        EXPECT_EQ(settings::settings().ReadRecentDword(settings::kSlaveAddress), 5u);
        // Closing the sheet deleted the directory of this row before the next row starts.
        EXPECT_EQ(g_pOD, nullptr);
        EXPECT_TRUE(control.isRunEnabled());
    }
}

TEST_F(WindowsTest, TheMasterCardTakesTheSameStepsAsTheCanPort) {
    // Item 8, the CANopen master card, must ask for a bit rate and remember it just as the CAN
    // port of interface 7 does.
    registerBus(8, driveScript());
    CQuillonActiveXCtrl control;
    ModalDriver driver;
    driver
        .then("choose the CANopen master card and start", ModalDriver::dialog("IDD_232"),
              [](QWidget* w) { return ModalDriver::choose(w, 238, 8) && ModalDriver::click(w, 239); })
        .then("its bit rate, 1000 kbit/s", ModalDriver::dialog("IDD_210"), controltest::bitRateRow(0))
        .then("connect to the first slave", ModalDriver::dialog("IDD_232"),
              [](QWidget* w) {
                  auto* list = ModalDriver::child<QListWidget>(w, 210);
                  return list->count() > 0 && ModalDriver::click(w, 213);
              })
        .then("close the sheet", ModalDriver::dialog("CProperty"), [](QWidget* w) { return ModalDriver::click(w, 2); });
    doubleClick(control, driver);
    EXPECT_EQ(watch.made, 1);
    EXPECT_EQ(g_pOD, nullptr);
    EXPECT_EQ(settings::settings().ReadRecentDword(settings::kBusInterface), 8u);
    // Row 0 is remembered as 8 for this interface too.
    EXPECT_EQ(settings::settings().ReadRecentDword(settings::kBaudrate), 8u);
}

// ----- offline -----

// Both offline branches: CANopen (6) and PROFIdrive (1).
TEST_F(WindowsTest, OfflineCANopenLoadsTheChosenFileIntoARunningDirectoryWithOnlyItsPage) {
    // The XML reader validates against the schema in the application folder.
    ASSERT_TRUE(testenv::writeFile(g_env.dir().file("app") + "/xsd/VelmoraOD.xsd",
                                   testenv::readFile(testenv::sourceDir() + "/xml/xsd/VelmoraOD.xsd")));
    // The test source's XML fixtures, read in place by the file dialog's answers.
    const std::string fixtures = testenv::sourceDir() + "/tests/fixtures/xml/";
    struct Row {
        const char* name;
        int item;                        // bus interface chosen
        std::optional<std::string> file; // answer to the file dialog; nothing: Cancel
        bool fileDialog;                 // a file dialog is expected
        bool sheet;                      // the sheet opens
        // Texts expected in the message boxes, in order; empty means that no box may appear.
        std::vector<std::string> messages;
    };
    const Row rows[] = {
        {"a saved CANopen directory", 6, fixtures + "valid.xml", true, true, {}},
        {"the file choice cancelled", 6, std::nullopt, true, false, {}},
        {"a file of the wrong schema",
         6,
         fixtures + "wrong-namespace.xml",
         true,
         false,
         // The reader's box with the line, then the start dialog's: the
         // file invalid, and the record that names the file and the line.
         {"Fehlerhafte XML-Datei oder XML-Schema nicht gefunden", "XML-Datei ungültig.",
          "   0 (0x0000): " + fixtures + "wrong-namespace.xml\r\nLine 2, Column "}},
        {"a saved PROFIdrive directory", 1, fixtures + "valid-profidrive.xml", true, true, {}},
        {"the PROFIdrive file choice cancelled", 1, std::nullopt, true, false, {}},
        {"a PROFIdrive file of the wrong schema",
         1,
         fixtures + "wrong-namespace.xml",
         true,
         false,
         // The reader's box with the line, then the start dialog's: the
         // file invalid, and the record that names the file and the line.
         {"Fehlerhafte XML-Datei oder XML-Schema nicht gefunden", "XML-Datei ungültig.",
          "   0 (0x0000): " + fixtures + "wrong-namespace.xml\r\nLine 2, Column "}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings::settings().UseNewSettings();
        // Only the interface is forgotten, so the start dialog is shown.
        plat::registry().deleteValue(settings::kRecentKey, settings::kBusInterface);
        CQuillonActiveXCtrl control;
        QString folder, title;
        QStringList filters, tabs, messages;
        int stateAtSheet = -1, busAtSheet = -1;
        bool entryAtSheet = false, pageOnTheDirectory = false;
        pageDirectory = nullptr;
        ModalDriver driver;
        driver.then("choose the interface and start", ModalDriver::dialog("IDD_232"),
                    [&](QWidget* w) { return ModalDriver::choose(w, 238, row.item) && ModalDriver::click(w, 239); });
        if (row.fileDialog)
            driver.then(
                "the file dialog", [](QWidget* w) { return qobject_cast<CMyFileDialog*>(w) != nullptr; },
                [&](QWidget* w) {
                    auto* dialog = qobject_cast<CMyFileDialog*>(w);
                    folder = dialog->directory().absolutePath();
                    title = dialog->windowTitle();
                    filters = dialog->nameFilters();
                    if (!row.file) {
                        // reject acts as the user's Cancel; the run goes on without a sheet.
                        dialog->reject();
                        return true;
                    }
                    // Typed into the file name field, as a person does.
                    auto* name = w->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                    if (!name)
                        return false;
                    name->setText(QString::fromStdString(*row.file));
                    static_cast<QDialog*>(dialog)->accept();
                    return true;
                });
        if (row.sheet)
            driver.then("look at the sheet and close it", ModalDriver::dialog("CProperty"), [&](QWidget* w) {
                auto* tabWidget = w->findChild<QTabWidget*>(QStringLiteral("tabs"));
                for (int i = 0; i < tabWidget->count(); ++i)
                    tabs << tabWidget->tabText(i);
                stateAtSheet = static_cast<int>(g_pOD->GetState());
                busAtSheet = CObjectDirectory::GetBusInterface();
                // A parameter of the file: 0x607A of the CANopen one, P601
                // of the PROFIdrive one.
                entryAtSheet = g_pOD->FindEntry(row.item == 1 ? 601 : 0x607A) != nullptr;
                // The object directory page must be built on the same directory as g_pOD.
                pageOnTheDirectory = pageDirectory == g_pOD;
                return ModalDriver::click(w, 2);
            });
        if (!row.messages.empty())
            // Every message box up to the one that ends the load (the
            // reader's own report comes first), then Cancel. The start
            // dialog stays open beneath the boxes, so it is only taken once
            // that last box has been read: the next box may still be on its way.
            driver.then(
                "read the messages, then cancel",
                [](QWidget* w) { return qobject_cast<QMessageBox*>(w) || w->objectName() == "IDD_232"; },
                [&](QWidget* w) {
                    // Every box is read and dismissed; returning false keeps the step for the next
                    // box or for the start dialog.
                    if (auto* box = qobject_cast<QMessageBox*>(w)) {
                        messages << box->text();
                        box->button(QMessageBox::Ok)->click();
                        return false;
                    }
                    // Cancel (button 2) is pressed only once the last box read holds the final
                    // expected text.
                    return !messages.isEmpty() &&
                           messages.last().contains(QString::fromStdString(row.messages.back())) &&
                           ModalDriver::click(w, 2);
                });
        doubleClick(control, driver);

        if (row.fileDialog) {
            // The file dialog opens in the folder where saved directories are kept.
            EXPECT_EQ(folder.toStdString(), CXMLProcessor::SavedObjectsFolder());
            EXPECT_EQ(title, QStringLiteral("XML-Datei mit Objektverzeichnis öffnen "));
            // Saving appends ".XML": the filter takes both cases.
            EXPECT_EQ(filters, QStringList{QStringLiteral("XML Object Directory (*.xml *.XML)")});
        }
        if (row.sheet) {
            EXPECT_EQ(tabs, QStringList{QStringLiteral("Objektverzeichnis")});
            EXPECT_EQ(stateAtSheet, STATE_RUNNING);
            EXPECT_EQ(busAtSheet, row.item);
            EXPECT_TRUE(entryAtSheet) << "the file's parameter is in the directory";
            EXPECT_TRUE(pageOnTheDirectory);
        } else {
            EXPECT_TRUE(tabs.isEmpty());
        }
        // The boxes shown, in order: each text below is part of one of them,
        // the last of them in the last box.
        qsizetype from = 0;
        for (const std::string& expected : row.messages) {
            const QString part = QString::fromStdString(expected);
            while (from < messages.size() && !messages[from].contains(part))
                ++from;
            EXPECT_LT(from, messages.size()) << expected << " in " << messages.join(" | ").toStdString();
        }
        if (!row.messages.empty() && !messages.isEmpty()) {
            EXPECT_TRUE(messages.last().contains(QString::fromStdString(row.messages.back())));
        }
        if (row.messages.empty()) {
            EXPECT_TRUE(messages.isEmpty()) << messages.join(" | ").toStdString();
        }
        // Whatever happened, the run leaves no directory behind.
        EXPECT_EQ(g_pOD, nullptr);
        EXPECT_TRUE(control.isRunEnabled());
        // Neither offline branch uses the scripted bus, so no WatchedOD is ever built.
        EXPECT_EQ(watch.made, 0) << "no directory of the scripted bus";
    }
}

// ----- the small dialogs -----

TEST_F(WindowsTest, BitRateDialogInsistsOnAChoiceAndRemembersIt) {
    // Baudrate 5 is shown as the "250" row, the same row that bitRateRow(3) picks below.
    ASSERT_TRUE(plat::registry().setDword(settings::kRecentKey, settings::kBaudrate, 5));
    {
        // Scoped so that the first dialog is destroyed before the second one is built.
        CBaudrateDlg remembered;
        EXPECT_EQ(ModalDriver::child<QComboBox>(&remembered, 219)->currentText(), QStringLiteral("250"));
    }
    plat::registry().deleteValue(settings::kRecentKey, settings::kBaudrate);
    CBaudrateDlg dialog;
    QString message;
    ModalDriver driver;
    driver
        .then("OK without a choice", ModalDriver::dialog("IDD_210"),
              [](QWidget* w) { return ModalDriver::click(w, 1); })
        .then("read message 1003", ModalDriver::messageBox(),
              [&](QWidget* w) {
                  auto* box = qobject_cast<QMessageBox*>(w);
                  message = box->text();
                  box->button(QMessageBox::Ok)->click();
                  return true;
              })
        .then("250 kbit/s", ModalDriver::dialog("IDD_210"), controltest::bitRateRow(3));
    // The driver works beside the modal exec: started before it and stopped after it, then
    // failed() names any step that did not happen.
    driver.start();
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    driver.stop();
    EXPECT_EQ(driver.failed(), "");
    EXPECT_EQ(message, QStringLiteral("Bitte Baudrate auswählen."));
    // Row 3, 250 kbit/s, gives index 5, and 5 is also the value remembered.
    EXPECT_EQ(dialog.index(), 5);
    EXPECT_EQ(settings::settings().ReadRecentDword(settings::kBaudrate), 5u);
}

TEST_F(WindowsTest, SerialDialogOffersThePortsAndStoresTheChoice) {
    testenv::TempDir root;
    // A device file under a temporary root, which the dialog is given as its root in place of the
    // system's.
    ASSERT_TRUE(testenv::writeFile(root.file("dev/ttyUSB0"), ""));
    ASSERT_TRUE(plat::registry().setString(settings::kRecentKey, settings::kComInterface, "COM2"));
    ASSERT_TRUE(plat::registry().setDword(settings::kRecentKey, settings::kComSpeed, 19200));
    {
        CSerialSettingsDlg remembered(nullptr, root.path());
        // The remembered "COM2" is offered as /dev/ttyS1, and the remembered speed 19200 as its
        // own row.
        EXPECT_EQ(ModalDriver::child<QComboBox>(&remembered, 261)->currentText(), QStringLiteral("/dev/ttyS1"));
        EXPECT_EQ(ModalDriver::child<QComboBox>(&remembered, 262)->currentText(), QStringLiteral("19200"));
    }
    plat::registry().deleteValue(settings::kRecentKey, settings::kComInterface);
    plat::registry().deleteValue(settings::kRecentKey, settings::kComSpeed);
    CSerialSettingsDlg dialog(nullptr, root.path());
    QStringList messages;
    auto readBox = [&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        messages << box->text();
        box->button(QMessageBox::Ok)->click();
        return true;
    };
    ModalDriver driver;
    driver
        .then("OK without a port", ModalDriver::dialog("IDD_260"), [](QWidget* w) { return ModalDriver::click(w, 1); })
        .then("read", ModalDriver::messageBox(), readBox)
        .then("a port, no speed", ModalDriver::dialog("IDD_260"),
              [](QWidget* w) { return ModalDriver::choose(w, 261, 0) && ModalDriver::click(w, 1); })
        .then("read", ModalDriver::messageBox(), readBox)
        .then("a path of one's own and 115200", ModalDriver::dialog("IDD_260"), [](QWidget* w) {
            // A path typed into the editable combo that is not in its list is taken as the port.
            ModalDriver::child<QComboBox>(w, 261)->setEditText(QStringLiteral("/dev/pts/7"));
            // Speed row 6 is stored as 115200, as the checks below show.
            return ModalDriver::choose(w, 262, 6) && ModalDriver::click(w, 1);
        });
    driver.start();
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    driver.stop();
    EXPECT_EQ(driver.failed(), "");
    EXPECT_EQ(messages, (QStringList{QStringLiteral("Bitte Schnittstelle auswählen."),
                                     QStringLiteral("Bitte Übertragungsgeschwindigkeit auswählen.")}));
    EXPECT_EQ(dialog.port(), QStringLiteral("/dev/pts/7"));
    EXPECT_EQ(dialog.speed(), 115200u);
    EXPECT_EQ(settings::settings().ReadRecentString(settings::kComInterface), "/dev/pts/7");
    EXPECT_EQ(settings::settings().ReadRecentDword(settings::kComSpeed), 115200u);
}

TEST_F(WindowsTest, FileDialogIsQtsOwnWithTheFilterConverted) {
    testenv::TempDir folder;
    // The filter is given in the pipe form, and the dialog turns it into Qt's form with an
    // upper-case copy of the pattern.
    CMyFileDialog dialog(QString::fromStdString(folder.path()), QStringLiteral("XML-Datei öffnen"), true, QString(),
                         QString(), 0, QStringLiteral("XML Object Directory (*.xml) | *.xml||"));
    EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("XML-Datei öffnen"));
    EXPECT_EQ(dialog.directory().absolutePath().toStdString(), folder.path());
    EXPECT_EQ(dialog.nameFilters(), QStringList{QStringLiteral("XML Object Directory (*.xml *.XML)")});
    EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptOpen);
    struct Row {
        const char* filter;
        QStringList converted;
    };
    const Row rows[] = {
        {"Objektverzeichnis|*.od|Alle Dateien (*.*)|*.*||",
         {QStringLiteral("Objektverzeichnis (*.od *.OD)"), QStringLiteral("Alle Dateien (*.*)")}},
        {"Texte|*.txt;*.log||", {QStringLiteral("Texte (*.txt *.TXT *.log *.LOG)")}},
        {"", {QStringLiteral("*")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.filter);
        EXPECT_EQ(CMyFileDialog::ConvertFilter(QString::fromUtf8(row.filter)), row.converted);
    }
}

// The pages' file dialogs (through the prompts) are Qt's own as well:
// the filter in the dialog's form, both cases, and the kind's extension
// given to a name typed without one.
TEST_F(WindowsTest, PromptsFileDialogShowsQtFiltersAndAddsTheExtension) {
    testenv::TempDir folder;
    plat::FileChoice choice;
    choice.open = false;
    choice.title = "Save object ";
    choice.initialDir = folder.path();
    // In the pipe form; the prompts convert it the same way CMyFileDialog does.
    choice.filter = "Single Object File (*.so)|*.so||";
    choice.defaultExtension = "so";
    QStringList filters;
    QString suffix;
    bool native = true;
    ModalDriver driver;
    driver.then("the file dialog", ModalDriver::fileDialog(), [&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        filters = dialog->nameFilters();
        suffix = dialog->defaultSuffix();
        native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
        // The name is typed without an extension, so the default suffix "so" must be appended to
        // it.
        return ModalDriver::typeFileName(w, QStringLiteral("mine")) && ModalDriver::accept(w);
    });
    driver.start();
    const std::optional<std::string> chosen = m_prompts.chooseFile(choice);
    driver.stop();
    EXPECT_EQ(driver.failed(), "");
    EXPECT_FALSE(native);
    EXPECT_EQ(filters, QStringList{QStringLiteral("Single Object File (*.so *.SO)")});
    EXPECT_EQ(suffix, QStringLiteral("so"));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, folder.path() + "/mine.so");
}

} // namespace

// A worker's notice: the call returns before the GUI thread has run at
// all, and the box then shows without blocking anyone.
TEST_F(WindowsTest, NoticeFromAWorkerShowsAModelessBoxWithoutWaiting) {
    // notify is called from a thread that is joined before the GUI thread has processed any event.
    std::thread worker(
        [this] { m_prompts.notify("Slave verweigert Zugriff. ", "PROFIBUS", plat::MB_OK | plat::MB_ICONERROR); });
    worker.join();
    // No call is left waiting on the GUI thread.
    EXPECT_EQ(m_prompts.waiting(), 0u);
    QPointer<QMessageBox> box;
    // Up to 100 passes of the event loop for the posted box to appear.
    for (int i = 0; i < 100 && !box; ++i) {
        QCoreApplication::processEvents();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible())
                box = b;
    }
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Slave verweigert Zugriff. ");
    EXPECT_EQ(box->windowTitle(), "PROFIBUS");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_FALSE(box->isModal());
    box->close();
    // Deferred deletes run here, so the QPointer is cleared if the box deleted itself on close.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(box); // it deletes itself when closed
}
