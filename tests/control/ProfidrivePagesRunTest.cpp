// The drive pages of the sheet against the simulated PROFIdrive drive, as a
// service engineer uses them: double-click, the serial link (bus interface
// 9) to the drive's pseudo-terminal, the sheet; the positioning page
// enables the controller, runs a traversing block to a typed target,
// jogs the drive, runs blocks cyclically and has a drive fault
// acknowledged, references the drive to a typed position, and the "last
// block" box of the block dialog bends the cycle back to block 1; the
// velocity page runs the speed control mode and opens the single ramp
// page, which runs one ramp and charts it; a device of profile 16 or more
// gets the directory pages only; the sheet closes.
// The control runs in this process offscreen; the drive is the real
// program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "control/QuillonActiveXCtrl.h"
#include "control/dialogs/DialogText.h"
#include "control/dialogs/PageChoice.h"
#include "control/dialogs/Property.h"
#include "control/dialogs/SerialSettingsDlg.h"
#include "control/support/ControlTestSupport.h"
#include "control/support/ModalDriver.h"
#include "control/support/PageSteps.h"
#include "objectdirectory/ObjectDirectory.h"
#include "pages/DrivePageWidgets.h"
#include "pages/PVDlg.h"
#include "pages/PVPageWidget.h"
#include "pages/PositionDlg.h"
#include "pages/PositionPageWidget.h"
#include "pages/RampendefDlg.h"
#include "pages/RampendefPageWidget.h"
#include "platform/Registry.h"
#include "settings/Settings.h"
#include "support/PdDriveQuery.h"
#include "support/Program.h"
#include "support/TestEnv.h"
#include "ui/QtPrompts.h"

namespace {

using controltest::ModalDriver;
using namespace controltest;

// Before anything reads the registry or the profile: this program's own.
testenv::IsolatedEnv g_env;

constexpr int kSerialInterface = 9;

// The drive states of the current directory as they change.
std::optional<int> driveState() { return g_pOD ? std::optional<int>(g_pOD->GetDriveState()) : std::nullopt; }

std::string text(const std::vector<int>& v) {
    std::string out;
    for (int s : v)
        out += std::to_string(s) + " ";
    return out;
}

class ProfidrivePagesRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        controltest::ensureApplication();
        ASSERT_TRUE(settings::Settings::InstallDefaults(testenv::libDir(), g_env.dir().file("app")));
        settings::settings().UseNewSettings();
        plat::setPrompts(&prompts);
    }
    // The drive on its pseudo-terminal; control lines (parameter values as
    // the drive itself sets them) are carried out before the run starts.
    void startDrive(const std::vector<std::string>& controlLines = {}) {
        std::vector<std::string> args = {
            testenv::binDir() + "/tamsel-simdrive", "--profidrive", "--pty", "--baud", "115200", "--store",
            g_env.dir().file("pd.stored")};
        std::string lines;
        for (const std::string& line : controlLines)
            lines += line + "\n";
        ASSERT_TRUE(testenv::writeFile(controlFile(), lines));
        args.push_back("--control");
        args.push_back(controlFile());
        ASSERT_TRUE(drive.start(args));
        ASSERT_TRUE(drive.waitFor(": ready", 20000)) << drive.all();
        for (const std::string& line : controlLines)
            ASSERT_TRUE(drive.waitFor("done: " + line, 20000)) << drive.all();
        std::smatch m;
        const std::string all = drive.all();
        ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(PROFIdrive drive on (/dev/pts/[0-9]+) at)"))) << all;
        device = m[1];
    }
    void TearDown() override {
        driver.reset();
        control.reset();
        dropDirectory();
        plat::setPrompts(nullptr);
        drive.stop();
    }

    // The control's face and the steps of a run over the serial link, the
    // start dialogs' first; the steps to add.
    ModalDriver& serialRun() {
        control = std::make_unique<CQuillonActiveXCtrl>();
        control->resize(200, 200);
        driver = std::make_unique<ModalDriver>();
        startSerial(*driver);
        return *driver;
    }
    // The run the steps make, from the double click on.
    void run() { runByDoubleClick(*control, *driver, drive.all()); }

    std::string controlFile() const { return g_env.dir().file("drive.control"); }
    // The value the drive itself holds ("0x%08X").
    std::string driveHolds(const std::string& element) { return testenv::pdDriveHolds(drive, controlFile(), element); }
    // The positioning page's controller enable, as the first step after
    // the start dialogs; the page is handed out. justBefore runs right
    // before the click.
    static ModalDriver::Act enableController(pages::PositionPageWidget*& positionPage,
                                             std::function<void(QWidget* sheet)> justBefore = nullptr) {
        return [&positionPage, justBefore](QWidget* w) {
            positionPage = activePage<pages::PositionPageWidget>(w, pages::kPositionDialogId);
            return press(byId(positionPage, pages::IDC_POS_ENABLE), [&] {
                if (justBefore)
                    justBefore(w);
            });
        };
    }
    void enableOnPositioningPage(ModalDriver& driver, pages::PositionPageWidget*& positionPage) {
        driver.then("the positioning page enables the controller", sheet(), enableController(positionPage), 180000);
    }
    // The sheet's page choice and its tabs, with the tabs the choice
    // should have given in this build.
    static void sheetTabs(QWidget* sheet, std::vector<SheetPage>& chosen, QStringList& tabs, QStringList& expected) {
        chosen = CPageChoice::Choose(CPageChoice::InputOf(*g_pOD));
        tabs = tabTexts(sheet);
        for (SheetPage page : chosen)
            if (CProperty::HasPageFactory(page))
                expected << dlgtext::text(dlgtext::kPageCaption(static_cast<uint32_t>(page)));
    }
    // A cycle of blocks that ends after its running block: over once the
    // page says so and the position has settled at the target.
    static bool cycleOver(const pages::CPositionDlg& logic, Settling& settling, double target, double& position) {
        if (logic.Action() != 0 || logic.Cyclic())
            return false;
        position = logic.ActualPosition();
        return settling.settled(position, target, 0.001);
    }
    // A control line for the running drive, carried out within 100 ms.
    bool inject(const std::string& line) const {
        std::FILE* f = std::fopen(controlFile().c_str(), "a");
        if (!f)
            return false;
        const bool written = std::fprintf(f, "%s\n", line.c_str()) > 0;
        return std::fclose(f) == 0 && written;
    }

    // The start dialog: the serial link, the drive's pseudo-terminal typed
    // in, 115200 bit/s.
    void startSerial(ModalDriver& driver) {
        driver.then("choose the serial link and start", ModalDriver::dialog("IDD_232"), startWith(kSerialInterface))
            .then("the drive's port at 115200 bit/s", ModalDriver::dialog("IDD_260"), [this](QWidget* w) {
                auto* port = ModalDriver::child<QComboBox>(w, CSerialSettingsDlg::kPortListId);
                auto* speed = ModalDriver::child<QComboBox>(w, CSerialSettingsDlg::kSpeedListId);
                if (!port || !speed)
                    return false;
                port->setEditText(QString::fromStdString(device));
                speed->setCurrentIndex(speed->findText(QStringLiteral("115200")));
                return ModalDriver::click(w, 1);
            });
    }

    testenv::Program drive;
    std::string device;
    quillon::QtPrompts prompts;
    std::unique_ptr<CQuillonActiveXCtrl> control;
    std::unique_ptr<ModalDriver> driver;
};

TEST_F(ProfidrivePagesRunTest, PositioningRunsABlockAndJogsAndTheVelocityPageRunsSpeedControl) {
    ASSERT_NO_FATAL_FAILURE(startDrive());
    std::vector<SheetPage> chosen;
    QStringList tabs, expectedTabs;
    int32_t typeAtSheet = 0;
    pages::PositionPageWidget* positionPage = nullptr;
    pages::PVPageWidget* velocityPage = nullptr;
    double positionTarget = 0.0, positionAtStart = 0.0, positionReached = 0.0;
    Settling settling;
    double jogFrom = 0.0;
    int jogPresses = 0;
    Standing standing(50);
    bool jogMoving = true;
    std::vector<int> enableStates, blockStates, velocityStates;
    bool indicatorGreen = false;
    double velocityShown = 0.0, velocityWanted = 0.0, maxVelocity = 0.0;
    ChangeLog log(driveState);
    ModalDriver& driver = serialRun();
    driver
        .then("the sheet: its tabs; the positioning page enables the controller", sheet(),
              enableController(positionPage,
                               [&](QWidget* w) {
                                   typeAtSheet = g_pOD->GetODType();
                                   sheetTabs(w, chosen, tabs, expectedTabs);
                                   log.start();
                               }),
              180000)
        .then(
            "operation enabled: a block to a target 50 mm further", operationEnabledOn(positionPage),
            [&](QWidget*) {
                indicatorGreen = true;
                enableStates = log.now();
                const pages::CPositionDlg& logic = positionPage->logic();
                positionAtStart = logic.ActualPosition();
                positionTarget = std::trunc(positionAtStart) + 50.0;
                if (positionTarget > logic.PosLimMax())
                    positionTarget = std::trunc(positionAtStart) - 50.0;
                type(byId(positionPage, pages::IDC_POS_TARGET_TEXT), QString::number(positionTarget, 'f', 0));
                return press(byId(positionPage, pages::IDC_POS_MANUAL), [&] { log.start(); });
            },
            30000)
        .then(
            "the block is done and the position settles; a jog button pressed", sheet(),
            [&](QWidget*) {
                const pages::CPositionDlg& logic = positionPage->logic();
                if (logic.Action() != 0)
                    return false;
                positionReached = logic.ActualPosition();
                // The last read of the position may be a tick older than
                // the stop; a few more ticks bring it.
                if (!settling.settled(positionReached, positionTarget, 0.001))
                    return false;
                blockStates = log.now();
                // Jogging forward: on this drive the first press moves it.
                jogFrom = logic.ActualPosition();
                QTest::mousePress(byId(positionPage, pages::IDC_POS_JOG_DOWN), Qt::LeftButton);
                return true;
            },
            60000)
        .then(
            "the drive jogs forward while the button is held; released", sheet(),
            [&](QWidget*) {
                jogPresses = positionPage->logic().JogPresses();
                if (positionPage->logic().ActualPosition() < jogFrom + 2.0)
                    return false;
                QTest::mouseRelease(byId(positionPage, pages::IDC_POS_JOG_DOWN), Qt::LeftButton);
                return true;
            },
            30000)
        .then(
            "the drive stands; to the velocity page", sheet(),
            [&](QWidget* w) {
                // Standing: the same position over ten ticks of the page.
                if (!standing.stands(positionPage->logic().ActualPosition()))
                    return false;
                jogMoving = g_pOD->IsDriveMoving();
                velocityPage = showPageOf<pages::PVPageWidget>(w, pages::kPVDialogId);
                return true;
            },
            30000)
        .then("velocity mode on at a quarter of the maximum", sheet(),
              speedControlOn(velocityPage, velocityWanted,
                             [&] {
                                 maxVelocity = velocityPage->logic().MaxVelocity();
                                 log.start();
                             }),
              30000)
        .then(
            "the actual velocity reaches the target; off", sheet(),
            [&](QWidget*) {
                if (!velocityPage)
                    return true;
                velocityShown = byId<QLabel>(velocityPage, pages::IDC_PV_ACTUAL_TEXT)->text().toDouble();
                if (std::fabs(velocityShown - velocityWanted) > velocityWanted * 0.02)
                    return false;
                return press(byId(velocityPage, pages::IDC_PV_ON_OFF));
            },
            30000)
        .then(
            "the drive task is reset; close", sheet(),
            [&](QWidget* w) {
                if (g_pOD->GetDriveState() != DRIVE_STATE_IDLE)
                    return false;
                velocityStates = log.now();
                log.stop();
                return closeSheet(w);
            },
            30000);
    run();

    // A PROFIdrive drive of profile 3: the four pages of a drive, each
    // present in this build as a tab.
    EXPECT_EQ(typeAtSheet, OD_TYPE_PROFIDRIVE);
    EXPECT_EQ(chosen, (std::vector<SheetPage>{SheetPage::Positioning, SheetPage::ProfileVelocity,
                                              SheetPage::ObjectDirectory, SheetPage::Service}));
    ASSERT_GE(tabs.size(), 3);
    EXPECT_EQ(tabs.mid(0, 3), (QStringList{QStringLiteral("Positionierrampen"), QStringLiteral("Geschwindigkeitsrampe"),
                                           QStringLiteral("Objektverzeichnis")}));
    EXPECT_EQ(tabs, expectedTabs);

    // The controller enable holds at "operation enabled".
    EXPECT_TRUE(indicatorGreen);
    ASSERT_FALSE(enableStates.empty());
    EXPECT_EQ(enableStates.back(), DRIVE_STATE_OPERATION_ENABLED) << text(enableStates);
    EXPECT_NE(std::find(enableStates.begin(), enableStates.end(), DRIVE_STATE_TRAVERSING), enableStates.end())
        << text(enableStates);

    // The block: traversing, set-point sent, done; at the typed target
    // within the drive's positioning window (0.01 mm).
    EXPECT_EQ(blockStates,
              (std::vector<int>{DRIVE_STATE_TRAVERSING, DRIVE_STATE_SETPOINT_SENT, DRIVE_STATE_TRAVERSING_TASK_DONE}))
        << text(blockStates);
    EXPECT_NE(positionTarget, positionAtStart);
    EXPECT_NEAR(positionReached, positionTarget, 0.01) << "from " << positionAtStart;

    // Jogging: moved by the first press, standing after the release.
    EXPECT_EQ(jogPresses, 1);
    EXPECT_GT(standing.value(), jogFrom + 2.0);
    EXPECT_FALSE(jogMoving);

    // Speed control: the drive ran in velocity mode at the set speed, and
    // switching off reset the task.
    ASSERT_NE(velocityPage, nullptr);
    EXPECT_GT(maxVelocity, 0.0);
    EXPECT_GT(velocityWanted, 0.0);
    EXPECT_NE(std::find(velocityStates.begin(), velocityStates.end(), DRIVE_STATE_VELOCITY_MODE), velocityStates.end())
        << text(velocityStates);
    EXPECT_NEAR(velocityShown, velocityWanted, velocityWanted * 0.02);
    ASSERT_FALSE(velocityStates.empty());
    EXPECT_EQ(velocityStates.back(), DRIVE_STATE_IDLE) << text(velocityStates);

    // The sheet has closed: the directory is gone.
    EXPECT_EQ(g_pOD, nullptr);
    EXPECT_TRUE(control->isRunEnabled());
}

// A device whose profile number (P965, high byte) is 16 or more is no
// drive: the sheet offers the directory pages only, and the drive pages
// never touch it.
TEST_F(ProfidrivePagesRunTest, DeviceOfProfileSixteenGetsTheDirectoryPagesOnly) {
    ASSERT_NO_FATAL_FAILURE(startDrive({"set 965 0x1003"}));
    std::vector<SheetPage> chosen;
    QStringList tabs, expectedTabs;
    bool positionPage = true, velocityPage = true;
    ModalDriver& driver = serialRun();
    driver.then(
        "the sheet: its tabs; close", sheet(),
        [&](QWidget* w) {
            sheetTabs(w, chosen, tabs, expectedTabs);
            positionPage = findPage<pages::PositionPageWidget>(w, pages::kPositionDialogId) != nullptr;
            velocityPage = findPage<pages::PVPageWidget>(w, pages::kPVDialogId) != nullptr;
            return closeSheet(w);
        },
        180000);
    run();

    EXPECT_EQ(chosen, (std::vector<SheetPage>{SheetPage::ObjectDirectory, SheetPage::Service}));
    ASSERT_GE(tabs.size(), 1);
    EXPECT_EQ(tabs.front(), QStringLiteral("Objektverzeichnis"));
    EXPECT_EQ(tabs, expectedTabs);
    EXPECT_FALSE(positionPage);
    EXPECT_FALSE(velocityPage);
    EXPECT_EQ(g_pOD, nullptr);
}

// Cyclic execution on narrowed limits: the block targets follow the
// limits typed into the page (20 ... 120 mm: block 1 at 20 mm, block 2 at
// 30 mm); block 1 runs, block 2 follows by itself, and pressing the
// button again ends the cycle after the running block.
TEST_F(ProfidrivePagesRunTest, CyclicExecutionRunsTheBlocksOneAfterAnotherOnTheTypedLimits) {
    ASSERT_NO_FATAL_FAILURE(startDrive());
    pages::PositionPageWidget* positionPage = nullptr;
    QTabWidget* tabWidget = nullptr;
    double firstTarget = 0.0, secondTarget = 0.0, afterFirst = 0.0, afterSecond = 0.0;
    Settling settling;
    QString cyclicText;
    ModalDriver& driver = serialRun();
    driver
        .then(
            "the limits typed into the positioning page; away to the velocity page", sheet(),
            [&](QWidget* w) {
                positionPage = activePage<pages::PositionPageWidget>(w, pages::kPositionDialogId);
                tabWidget = tabsOf(w);
                if (!positionPage)
                    return false;
                type(byId(positionPage, pages::IDC_POS_LIMIT_MAX), QStringLiteral("120"));
                type(byId(positionPage, pages::IDC_POS_LIMIT_MIN), QStringLiteral("20"));
                tabWidget->setCurrentIndex(1);
                return true;
            },
            180000)
        .then(
            "back to the positioning page: the targets follow the limits; enable", sheet(),
            [&](QWidget* w) {
                if (tabWidget->currentWidget() != positionPage) {
                    showPage(w, positionPage);
                    return false;
                }
                const pages::CPositionDlg& logic = positionPage->logic();
                return logic.IsActive() && press(byId(positionPage, pages::IDC_POS_ENABLE), [&] {
                           firstTarget = logic.Blocks()[0].m_target;
                           secondTarget = logic.Blocks()[1].m_target;
                       });
            },
            30000)
        .then(
            "operation enabled: cyclic execution", operationEnabledOn(positionPage),
            [&](QWidget*) { return press(byId(positionPage, pages::IDC_POS_CYCLIC)); }, 30000)
        .then(
            "block 1 done, block 2 under way: end the cycle after it", sheet(),
            [&](QWidget*) {
                const pages::CPositionDlg& logic = positionPage->logic();
                if (logic.CyclicIndex() != 1)
                    return false;
                afterFirst = logic.ActualPosition();
                return press(byId(positionPage, pages::IDC_POS_CYCLIC));
            },
            30000)
        .then(
            "block 2 done and the cycle over; close", sheet(),
            [&](QWidget* w) {
                if (!cycleOver(positionPage->logic(), settling, secondTarget, afterSecond))
                    return false;
                cyclicText = byId<QPushButton>(positionPage, pages::IDC_POS_CYCLIC)->text();
                return closeSheet(w);
            },
            30000)
        // The drive is still enabled: the sheet asks before it closes.
        .then("the close question: Yes", ModalDriver::messageBox(), answer(QMessageBox::Yes));
    run();

    EXPECT_DOUBLE_EQ(firstTarget, 20.0);
    EXPECT_DOUBLE_EQ(secondTarget, 30.0);
    // Block 1 had (nearly) arrived when block 2 was started.
    EXPECT_NEAR(afterFirst, firstTarget, 1.0);
    EXPECT_NEAR(afterSecond, secondTarget, 0.01);
    EXPECT_EQ(cyclicText, QStringLiteral("Fahrsätze zyklisch abarbeiten"));
    EXPECT_EQ(g_pOD, nullptr);
}

// A drive fault while operation is enabled: the page turns red with the
// fault, asks once for the acknowledgement, and after "Yes" the drive
// comes back to operation enabled by itself. The page's next tick shows
// whether the drive moves instead: the texts are logged as they change.
TEST_F(ProfidrivePagesRunTest, FaultIsShownAcknowledgedAndOperationEnabledAgain) {
    ASSERT_NO_FATAL_FAILURE(startDrive());
    pages::PositionPageWidget* positionPage = nullptr;
    QString question, faultIndicator;
    int faultState = 0;
    ValueLog<QString> greenTexts([&positionPage]() -> std::optional<QString> {
        if (!positionPage || positionPage->logic().Indicator().State() != pages::INDICATOR_GREEN)
            return std::nullopt;
        return QString::fromStdString(positionPage->logic().Indicator().Text());
    });
    ModalDriver& driver = serialRun();
    enableOnPositioningPage(driver, positionPage);
    driver
        .then(
            "operation enabled: the drive faults", operationEnabledOn(positionPage),
            [&](QWidget*) { return inject("set 947:0 5"); }, 30000)
        .then("the question: Yes", ModalDriver::messageBox(),
              answer(QMessageBox::Yes,
                     [&](QMessageBox& box) {
                         question = box.text();
                         faultIndicator = QString::fromStdString(positionPage->logic().Indicator().Text());
                         faultState = positionPage->logic().Indicator().State();
                         greenTexts.start();
                     }),
              30000)
        .then(
            "operation enabled again; close", operationEnabledOn(positionPage),
            [&](QWidget* w) {
                greenTexts.stop();
                return closeSheet(w);
            },
            30000)
        // The drive is still enabled: the sheet asks before it closes.
        .then("the close question: Yes", ModalDriver::messageBox(), answer(QMessageBox::Yes));
    run();

    EXPECT_TRUE(question.endsWith(QStringLiteral("\nFehler quittieren ?"))) << question.toStdString();
    EXPECT_EQ(faultState, pages::INDICATOR_RED);
    EXPECT_TRUE(faultIndicator.startsWith(QStringLiteral("STÖRUNG."))) << faultIndicator.toStdString();
    // The first green after the acknowledgement: operation enabled.
    ASSERT_FALSE(greenTexts.values().empty());
    EXPECT_EQ(greenTexts.values().front(), QStringLiteral("Betrieb freigegeben"))
        << greenTexts.values().front().toStdString();
    EXPECT_EQ(g_pOD, nullptr);
}

// Referencing from the positioning page: the reference position typed
// into its input dialog (position units, mm x 10000) becomes the drive's
// position, and the drive is back in operation enabled without a fault.
TEST_F(ProfidrivePagesRunTest, ReferencingMakesTheTypedPositionTheDrivesPosition) {
    ASSERT_NO_FATAL_FAILURE(startDrive());
    constexpr int kReference = 1234567; // 123.4567 mm, away from the power-on position 0
    pages::PositionPageWidget* positionPage = nullptr;
    QString inputTitle;
    double positionBefore = 0.0, positionAfter = 0.0;
    ChangeLog log(driveState);
    ModalDriver& driver = serialRun();
    enableOnPositioningPage(driver, positionPage);
    driver
        .then(
            "operation enabled: Homing", operationEnabledOn(positionPage),
            [&](QWidget*) {
                return press(byId(positionPage, pages::IDC_POS_HOMING), [&] {
                    positionBefore = positionPage->logic().ActualPosition();
                    log.start();
                });
            },
            30000)
        .then(
            "the reference position typed; OK", [](QWidget* w) { return qobject_cast<QInputDialog*>(w) != nullptr; },
            [&](QWidget* w) {
                auto* input = qobject_cast<QInputDialog*>(w);
                inputTitle = input->windowTitle();
                input->setIntValue(kReference);
                input->accept();
                return true;
            },
            30000)
        .then(
            "the drive referenced; close", sheet(),
            [&](QWidget* w) {
                // Referenced: at the reference, and operation enabled again
                // (the task's end, state 6, may pass between two samples).
                positionAfter = positionPage->logic().ActualPosition();
                if (std::fabs(positionAfter - kReference / 10000.0) > 1e-6 ||
                    g_pOD->GetDriveState() != DRIVE_STATE_OPERATION_ENABLED)
                    return false;
                log.stop();
                return closeSheet(w);
            },
            30000)
        // The drive is still enabled: the sheet asks before it closes.
        .then("the close question: Yes", ModalDriver::messageBox(), answer(QMessageBox::Yes));
    run();

    EXPECT_EQ(inputTitle, QStringLiteral("Referenzposition"));
    EXPECT_NE(positionBefore, kReference / 10000.0);
    EXPECT_NEAR(positionAfter, kReference / 10000.0, 1e-6) << text(log.values());
    const std::vector<int>& states = log.values();
    // The task may pass between two samples of the state; a fault may not.
    EXPECT_EQ(std::find(states.begin(), states.end(), DRIVE_STATE_ERROR), states.end()) << text(states);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), DRIVE_STATE_OPERATION_ENABLED) << text(states);
    // The drive itself: the reference position and the position it took.
    EXPECT_EQ(driveHolds("3"), "0x0012D687") << drive.all();
    EXPECT_EQ(driveHolds("100"), "0x0012D687") << drive.all();
    EXPECT_EQ(g_pOD, nullptr);
}

// The "last block" box of the block dialog: block 2 marked as the last,
// the cycle runs 1, 2, 1 instead of going on to block 3.
TEST_F(ProfidrivePagesRunTest, LastBlockBoxSendsTheCycleBackToTheFirstBlock) {
    ASSERT_NO_FATAL_FAILURE(startDrive());
    pages::PositionPageWidget* positionPage = nullptr;
    bool lastBefore = true, lastAfter = false;
    double afterCycle = 0.0;
    Settling settling;
    ChangeLog blocks([&positionPage] { return positionPage ? positionPage->logic().CyclicIndex() : -1; });
    ModalDriver& driver = serialRun();
    enableOnPositioningPage(driver, positionPage);
    // Short runs near the power-on position 0: block 1 to 5 mm, block 2 to
    // 10 mm, the second marked as the last; each typed into the block
    // dialog opened by a double click in the block list.
    const struct {
        int row;
        const char* target;
        bool last;
    } edits[] = {{0, "5", false}, {1, "10", true}};
    for (const auto& e : edits) {
        driver
            .then(
                "operation enabled: a block opened in the block dialog", operationEnabledOn(positionPage),
                [&, e](QWidget*) {
                    auto* list = byId<QListWidget>(positionPage, pages::IDC_POS_LIST_NUMBER);
                    if (!list || list->count() < 3)
                        return false;
                    if (e.last)
                        lastBefore = positionPage->logic().Blocks()[1].m_bIsLast;
                    list->setCurrentRow(e.row);
                    emit list->itemDoubleClicked(list->item(e.row));
                    return true;
                },
                30000)
            .then("its target typed, the last block box set; OK", ModalDriver::dialog("230"), [e](QWidget* w) {
                auto* target = byId<QLineEdit>(w, 1039);
                auto* last = byId<QCheckBox>(w, 355);
                auto* buttons = w->findChild<QDialogButtonBox*>();
                if (!target || !last || !buttons)
                    return false;
                target->setText(QString::fromLatin1(e.target));
                last->setChecked(e.last);
                buttons->button(QDialogButtonBox::Ok)->click();
                return true;
            });
    }
    driver
        .then(
            "cyclic execution", sheet(),
            [&](QWidget*) {
                lastAfter = positionPage->logic().Blocks()[1].m_bIsLast;
                return press(byId(positionPage, pages::IDC_POS_CYCLIC), [&] { blocks.start(); });
            },
            30000)
        .then(
            "block 1 again after block 2: end the cycle after it", sheet(),
            [&](QWidget*) {
                // Whatever follows block 2 decides.
                const std::vector<int>& seen = blocks.values();
                const auto second = std::find(seen.begin(), seen.end(), 1);
                if (second == seen.end() || second + 1 == seen.end())
                    return false;
                return press(byId(positionPage, pages::IDC_POS_CYCLIC));
            },
            60000)
        .then(
            "the cycle over; close", sheet(),
            [&](QWidget* w) {
                const pages::CPositionDlg& logic = positionPage->logic();
                if (!cycleOver(logic, settling, logic.Blocks()[0].m_target, afterCycle))
                    return false;
                blocks.stop();
                return closeSheet(w);
            },
            60000)
        // The drive is still enabled: the sheet asks before it closes.
        .then("the close question: Yes", ModalDriver::messageBox(), answer(QMessageBox::Yes));
    run();

    EXPECT_FALSE(lastBefore);
    EXPECT_TRUE(lastAfter);
    EXPECT_NEAR(afterCycle, 5.0, 0.01);
    // The blocks the cycle started, in order (the sampling begins before
    // the first one): block 1, block 2, block 1 again, never block 3.
    const std::vector<int>& seen = blocks.values();
    ASSERT_GE(seen.size(), 3u) << text(seen);
    EXPECT_EQ(std::vector<int>(seen.end() - 3, seen.end()), (std::vector<int>{0, 1, 0})) << text(seen);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), 2), seen.end()) << text(seen);
    EXPECT_EQ(g_pOD, nullptr);
}

// The drive's process killed during a block: the positioning page shows the
// drive as lost, with the link's failure in its status, and keeps every
// motion control off (Stop gives none back); the sheet closes without a
// question, for nothing is held any more.
TEST_F(ProfidrivePagesRunTest, KilledDriveShowsAsLostAndTheSheetClosesWithoutAQuestion) {
    ASSERT_NO_FATAL_FAILURE(startDrive());
    pages::PositionPageWidget* positionPage = nullptr;
    QString lostIndicator, lostStatus;
    int lostState = 0;
    std::string lostEnables, afterStopEnables;
    auto motionEnables = [&positionPage] {
        std::string out;
        for (int id : {pages::IDC_POS_MANUAL, pages::IDC_POS_CYCLIC, pages::IDC_POS_JOG_UP, pages::IDC_POS_JOG_DOWN,
                       pages::IDC_POS_HOMING, pages::IDC_POS_ENABLE})
            out += byId(positionPage, id)->isEnabled() ? "1" : "0";
        return out;
    };
    ModalDriver& driver = serialRun();
    enableOnPositioningPage(driver, positionPage);
    driver
        .then(
            "operation enabled: a block 100 mm away", operationEnabledOn(positionPage),
            [&](QWidget*) {
                const pages::CPositionDlg& logic = positionPage->logic();
                double target = std::trunc(logic.ActualPosition()) + 100.0;
                if (target > logic.PosLimMax())
                    target = std::trunc(logic.ActualPosition()) - 100.0;
                type(byId(positionPage, pages::IDC_POS_TARGET_TEXT), QString::number(target, 'f', 0));
                return press(byId(positionPage, pages::IDC_POS_MANUAL));
            },
            30000)
        .then(
            "the block under way: the drive's process killed",
            sheetOnce([&] { return positionPage->logic().Action() == 3; }),
            [&](QWidget*) {
                drive.signal(SIGKILL);
                return true;
            },
            30000)
        .then(
            "the page shows the drive lost; Stop", sheetOnce([&] {
                return positionPage->logic().Indicator().Text().rfind(pages::PageText(pages::kTextDriveLost), 0) == 0;
            }),
            [&](QWidget*) {
                lostIndicator = positionPage->indicator()->text();
                lostState = positionPage->indicator()->state();
                lostStatus = byId<QPlainTextEdit>(positionPage, pages::IDC_POS_STATUS)->toPlainText();
                lostEnables = motionEnables();
                press(byId(positionPage, pages::IDC_POS_STOP));
                return true;
            },
            60000)
        .then("nothing given back; close", sheet(), [&](QWidget* w) {
            afterStopEnables = motionEnables();
            return closeSheet(w);
        });
    run();

    EXPECT_EQ(lostState, pages::INDICATOR_RED);
    EXPECT_TRUE(lostIndicator.startsWith(QStringLiteral("Antrieb antwortet nicht"))) << lostIndicator.toStdString();
    EXPECT_TRUE(lostStatus.startsWith(QStringLiteral("Antrieb antwortet nicht\n"))) << lostStatus.toStdString();
    EXPECT_GT(lostStatus.size(), QStringLiteral("Antrieb antwortet nicht\n").size()) << "the reason follows";
    EXPECT_EQ(lostEnables, "000000");
    EXPECT_EQ(afterStopEnables, "000000");
    EXPECT_EQ(g_pOD, nullptr);
}

// The single ramp page, opened from the velocity page's button: the knobs
// set to half speed and ramps and a distance of 20 mm, one ramp runs
// against the drive, which moves by that distance, and the chart gets the
// recorded points of position, velocity and current.
TEST_F(ProfidrivePagesRunTest, SingleRampFromTheVelocityPageMovesTheDriveAndChartsTheRun) {
    ASSERT_NO_FATAL_FAILURE(startDrive());
    pages::PVPageWidget* velocityPage = nullptr;
    pages::RampendefPageWidget* ramp = nullptr;
    double start = 0.0, end = 0.0;
    int distance = 0;
    Settling settling;
    int points[3] = {0, 0, 0};
    bool runStarted = false;
    ModalDriver& driver = serialRun();
    driver
        .then(
            "the sheet: to the velocity page", sheet(),
            [&](QWidget* w) {
                return (velocityPage = showPageOf<pages::PVPageWidget>(w, pages::kPVDialogId)) != nullptr;
            },
            180000)
        .then(
            "Single ramp ...", sheet(),
            [&](QWidget*) {
                return velocityPage->logic().IsActive() &&
                       press(velocityPage->findChild<QPushButton*>(QString::fromLatin1(pages::kSingleRampButton)));
            },
            30000)
        .then(
            "the ramp page: knobs set; Start", sheet(),
            [&](QWidget*) {
                ramp = activePage<pages::RampendefPageWidget>(velocityPage, pages::kRampDialogId);
                if (!ramp || !ramp->isVisible())
                    return false;
                auto* startButton = byId<QPushButton>(ramp, pages::IDC_RAMP_START);
                if (!startButton || !startButton->isEnabled())
                    return false;
                for (int k : {pages::KNOB_VELOCITY, pages::KNOB_ACC, pages::KNOB_DEC}) {
                    pages::KnobState half = ramp->logic().KnobAt(k);
                    half.value = 50;
                    emit ramp->knob(k)->dragged(pages::KnobAngle(half));
                }
                pages::KnobState twenty = ramp->logic().KnobAt(pages::KNOB_DISTANCE);
                twenty.value = twenty.maximum >= 20 ? 20 : -20;
                emit ramp->knob(pages::KNOB_DISTANCE)->dragged(pages::KnobAngle(twenty));
                distance = ramp->logic().KnobAt(pages::KNOB_DISTANCE).value;
                start = g_pOD->GetDrivePositionActualValue();
                startButton->click();
                return true;
            },
            30000)
        .then(
            "the ramp has run; the ramp window closed, then the sheet", sheet(),
            [&](QWidget* w) {
                runStarted = runStarted || !ramp->logic().Done();
                if (!runStarted || !ramp->logic().Done())
                    return false;
                end = g_pOD->GetDrivePositionActualValue();
                if (!settling.settled(end, start + distance, 0.001))
                    return false;
                for (int curve = 0; curve < 3; ++curve)
                    points[curve] = ramp->chartPointCount(curve);
                qobject_cast<QDialog*>(ramp->window())->reject();
                return closeSheet(w);
            },
            60000);
    run();

    EXPECT_TRUE(runStarted);
    EXPECT_GE(std::abs(distance), 19); // the knob's pointer, truncated
    EXPECT_NEAR(end, start + distance, 0.01);
    // Every curve has the run's points: at least a start and an end.
    for (int curve = 0; curve < 3; ++curve)
        EXPECT_GE(points[curve], 2) << "curve " << curve;
    EXPECT_EQ(g_pOD, nullptr);
}

} // namespace
