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
#include <cstdio>
#include <functional>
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
#include <QMouseEvent>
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
#include "objectdirectory/ObjectDirectory.h"
#include "pages/DrivePageWidgets.h"
#include "pages/PVDlg.h"
#include "pages/PVPage.h"
#include "pages/PositionDlg.h"
#include "pages/PositionPage.h"
#include "pages/RampendefDlg.h"
#include "pages/RampendefPage.h"
#include "platform/Registry.h"
#include "settings/Settings.h"
#include "support/PdDriveQuery.h"
#include "support/Program.h"
#include "support/TestEnv.h"
#include "ui/QtPrompts.h"

namespace {

using controltest::ModalDriver;

// Before anything reads the registry or the profile: this program's own.
testenv::IsolatedEnv g_env;

constexpr int kSerialInterface = 9;

// The drive states of the current directory as they change, sampled more
// often than any of them lasts.
class DriveStateLog {
public:
    DriveStateLog() {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (!g_pOD)
                return;
            const int state = g_pOD->GetDriveState();
            if (m_states.empty() || m_states.back() != state)
                m_states.push_back(state);
        });
    }
    void start() {
        m_states.clear();
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    const std::vector<int>& states() const { return m_states; }

private:
    QTimer m_timer;
    std::vector<int> m_states;
};

// A number of the pages as it changes, sampled like the drive states.
class ChangeLog {
public:
    explicit ChangeLog(std::function<int()> sample) : m_sample(std::move(sample)) {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const int value = m_sample();
            if (m_values.empty() || m_values.back() != value)
                m_values.push_back(value);
        });
    }
    void start() {
        m_values.clear();
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    const std::vector<int>& values() const { return m_values; }

private:
    std::function<int()> m_sample;
    QTimer m_timer;
    std::vector<int> m_values;
};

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
        std::string control;
        for (const std::string& line : controlLines)
            control += line + "\n";
        ASSERT_TRUE(testenv::writeFile(controlFile(), control));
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
        if (g_pOD) {
            g_pOD->shutDown();
            delete g_pOD;
            g_pOD = nullptr;
        }
        plat::setPrompts(nullptr);
        drive.stop();
    }

    void doubleClick(CQuillonActiveXCtrl& control, ModalDriver& driver) {
        driver.start();
        const QPointF at(50, 100);
        QMouseEvent event(QEvent::MouseButtonDblClick, at, control.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(&control, &event);
        driver.stop();
        EXPECT_EQ(driver.failed(), "") << "steps done: " << driver.done().size() << "\n" << drive.all();
        EXPECT_TRUE(driver.finished());
    }

    std::string controlFile() const { return g_env.dir().file("drive.control"); }
    // The value the drive itself holds ("0x%08X").
    std::string driveHolds(const std::string& element) { return testenv::pdDriveHolds(drive, controlFile(), element); }
    // The positioning page's controller enable, as the first step after
    // the start dialogs; the page is handed out.
    void enableOnPositioningPage(ModalDriver& driver, pages::PositionPage*& positionPage) {
        driver.then(
            "the positioning page enables the controller", ModalDriver::dialog("CProperty"),
            [&positionPage](QWidget* w) {
                positionPage = w->findChild<pages::PositionPage*>();
                if (!positionPage || !positionPage->logic().IsActive())
                    return false;
                auto* enable = qobject_cast<QPushButton*>(positionPage->control(pages::IDC_POS_ENABLE));
                if (!enable || !enable->isEnabled())
                    return false;
                enable->click();
                return true;
            },
            180000);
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
        driver
            .then(
                "choose the serial link and start", ModalDriver::dialog("IDD_232"),
                [](QWidget* w) { return ModalDriver::choose(w, 238, kSerialInterface) && ModalDriver::click(w, 239); })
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
};

TEST_F(ProfidrivePagesRunTest, PositioningRunsABlockAndJogsAndTheVelocityPageRunsSpeedControl) {
    ASSERT_NO_FATAL_FAILURE(startDrive());
    CQuillonActiveXCtrl control;
    control.resize(200, 200);
    std::vector<SheetPage> chosen;
    QStringList tabs, expectedTabs;
    int32_t typeAtSheet = 0;
    pages::PositionPage* positionPage = nullptr;
    pages::PVPage* velocityPage = nullptr;
    double positionTarget = 0.0, positionAtStart = 0.0, positionReached = 0.0;
    int settlePolls = 0;
    double jogFrom = 0.0, jogTo = 0.0;
    int jogPresses = 0, standingPolls = 0;
    bool jogMoving = true;
    std::vector<int> enableStates, blockStates, velocityStates;
    bool indicatorGreen = false;
    double velocityShown = 0.0, velocityWanted = 0.0, maxVelocity = 0.0;
    DriveStateLog log;
    ModalDriver driver;
    startSerial(driver);
    driver
        .then(
            "the sheet: its tabs; the positioning page enables the controller", ModalDriver::dialog("CProperty"),
            [&](QWidget* w) {
                positionPage = w->findChild<pages::PositionPage*>();
                if (!positionPage || !positionPage->logic().IsActive())
                    return false;
                auto* enable = qobject_cast<QPushButton*>(positionPage->control(pages::IDC_POS_ENABLE));
                if (!enable || !enable->isEnabled())
                    return false;
                typeAtSheet = g_pOD->GetODType();
                chosen = CPageChoice::Choose(CPageChoice::InputOf(*g_pOD));
                auto* tabWidget = w->findChild<QTabWidget*>(QStringLiteral("tabs"));
                for (int i = 0; i < tabWidget->count(); ++i)
                    tabs << tabWidget->tabText(i);
                for (SheetPage page : chosen)
                    if (CProperty::HasPageFactory(page))
                        expectedTabs << dlgtext::text(dlgtext::kPageCaption(static_cast<uint32_t>(page)));
                log.start();
                enable->click();
                return true;
            },
            180000)
        .then(
            "operation enabled: a block to a target 50 mm further", ModalDriver::dialog("CProperty"),
            [&](QWidget*) {
                if (positionPage->indicator()->state() != pages::INDICATOR_GREEN)
                    return false;
                indicatorGreen = true;
                enableStates = log.states();
                const pages::CPositionDlg& logic = positionPage->logic();
                positionAtStart = logic.ActualPosition();
                positionTarget = std::trunc(positionAtStart) + 50.0;
                if (positionTarget > logic.PosLimMax())
                    positionTarget = std::trunc(positionAtStart) - 50.0;
                auto* field = qobject_cast<QLineEdit*>(positionPage->control(pages::IDC_POS_TARGET_TEXT));
                field->setText(QString::number(positionTarget, 'f', 0));
                emit field->editingFinished();
                auto* manual = qobject_cast<QPushButton*>(positionPage->control(pages::IDC_POS_MANUAL));
                if (!manual->isEnabled())
                    return false;
                log.start();
                manual->click();
                return true;
            },
            30000)
        .then(
            "the block is done and the position settles; a jog button pressed", ModalDriver::dialog("CProperty"),
            [&](QWidget*) {
                const pages::CPositionDlg& logic = positionPage->logic();
                if (logic.Action() != 0)
                    return false;
                positionReached = logic.ActualPosition();
                // The last read of the position may be a tick older than
                // the stop; a few more ticks bring it.
                if (std::fabs(positionReached - positionTarget) > 0.001 && ++settlePolls < 100)
                    return false;
                blockStates = log.states();
                // Jogging forward: on this drive the first press moves it.
                jogFrom = logic.ActualPosition();
                QTest::mousePress(positionPage->control(pages::IDC_POS_JOG_DOWN), Qt::LeftButton);
                return true;
            },
            60000)
        .then(
            "the drive jogs forward while the button is held; released", ModalDriver::dialog("CProperty"),
            [&](QWidget*) {
                jogPresses = positionPage->logic().JogPresses();
                if (positionPage->logic().ActualPosition() < jogFrom + 2.0)
                    return false;
                QTest::mouseRelease(positionPage->control(pages::IDC_POS_JOG_DOWN), Qt::LeftButton);
                return true;
            },
            30000)
        .then(
            "the drive stands; to the velocity page", ModalDriver::dialog("CProperty"),
            [&](QWidget* w) {
                // Standing: the same position over ten ticks of the page.
                const double now = positionPage->logic().ActualPosition();
                if (now != jogTo) {
                    jogTo = now;
                    standingPolls = 0;
                    return false;
                }
                if (++standingPolls < 50)
                    return false;
                jogMoving = g_pOD->IsDriveMoving();
                velocityPage = w->findChild<pages::PVPage*>();
                if (!velocityPage)
                    return true;
                w->findChild<QTabWidget*>(QStringLiteral("tabs"))->setCurrentWidget(velocityPage);
                return true;
            },
            30000)
        .then(
            "velocity mode on at a quarter of the maximum", ModalDriver::dialog("CProperty"),
            [&](QWidget*) {
                if (!velocityPage || !velocityPage->logic().IsActive())
                    return velocityPage == nullptr;
                maxVelocity = velocityPage->logic().MaxVelocity();
                auto* slider = qobject_cast<QSlider*>(velocityPage->control(pages::IDC_PV_TARGET_SLIDER));
                slider->setValue(slider->maximum() / 4);
                velocityWanted = slider->value();
                log.start();
                qobject_cast<QPushButton*>(velocityPage->control(pages::IDC_PV_ON_OFF))->click();
                return true;
            },
            30000)
        .then(
            "the actual velocity reaches the target; off", ModalDriver::dialog("CProperty"),
            [&](QWidget*) {
                if (!velocityPage)
                    return true;
                auto* actual = qobject_cast<QLabel*>(velocityPage->control(pages::IDC_PV_ACTUAL_TEXT));
                velocityShown = actual->text().toDouble();
                if (std::fabs(velocityShown - velocityWanted) > velocityWanted * 0.02)
                    return false;
                qobject_cast<QPushButton*>(velocityPage->control(pages::IDC_PV_ON_OFF))->click();
                return true;
            },
            30000)
        .then(
            "the drive task is reset; close", ModalDriver::dialog("CProperty"),
            [&](QWidget* w) {
                if (g_pOD->GetDriveState() != DRIVE_STATE_IDLE)
                    return false;
                velocityStates = log.states();
                log.stop();
                return ModalDriver::click(w, 2);
            },
            30000);
    doubleClick(control, driver);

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
    EXPECT_GT(jogTo, jogFrom + 2.0);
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
    EXPECT_TRUE(control.isRunEnabled());
}

// A device whose profile number (P965, high byte) is 16 or more is no
// drive: the sheet offers the directory pages only, and the drive pages
// never touch it.
TEST_F(ProfidrivePagesRunTest, DeviceOfProfileSixteenGetsTheDirectoryPagesOnly) {
    ASSERT_NO_FATAL_FAILURE(startDrive({"set 965 0x1003"}));
    CQuillonActiveXCtrl control;
    control.resize(200, 200);
    std::vector<SheetPage> chosen;
    QStringList tabs, expectedTabs;
    bool positionPage = true, velocityPage = true;
    ModalDriver driver;
    startSerial(driver);
    driver.then(
        "the sheet: its tabs; close", ModalDriver::dialog("CProperty"),
        [&](QWidget* w) {
            chosen = CPageChoice::Choose(CPageChoice::InputOf(*g_pOD));
            auto* tabWidget = w->findChild<QTabWidget*>(QStringLiteral("tabs"));
            for (int i = 0; i < tabWidget->count(); ++i)
                tabs << tabWidget->tabText(i);
            for (SheetPage page : chosen)
                if (CProperty::HasPageFactory(page))
                    expectedTabs << dlgtext::text(dlgtext::kPageCaption(static_cast<uint32_t>(page)));
            positionPage = w->findChild<pages::PositionPage*>() != nullptr;
            velocityPage = w->findChild<pages::PVPage*>() != nullptr;
            return ModalDriver::click(w, 2);
        },
        180000);
    doubleClick(control, driver);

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
    CQuillonActiveXCtrl control;
    control.resize(200, 200);
    pages::PositionPage* positionPage = nullptr;
    QTabWidget* tabWidget = nullptr;
    double firstTarget = 0.0, secondTarget = 0.0, afterFirst = 0.0, afterSecond = 0.0;
    int settlePolls = 0;
    QString cyclicText;
    ModalDriver driver;
    startSerial(driver);
    auto confirm = [](QWidget* field, const QString& text) {
        auto* edit = qobject_cast<QLineEdit*>(field);
        edit->setText(text);
        emit edit->editingFinished();
    };
    driver
        .then(
            "the limits typed into the positioning page; away to the velocity page", ModalDriver::dialog("CProperty"),
            [&](QWidget* w) {
                positionPage = w->findChild<pages::PositionPage*>();
                tabWidget = w->findChild<QTabWidget*>(QStringLiteral("tabs"));
                if (!positionPage || !positionPage->logic().IsActive())
                    return false;
                confirm(positionPage->control(pages::IDC_POS_LIMIT_MAX), QStringLiteral("120"));
                confirm(positionPage->control(pages::IDC_POS_LIMIT_MIN), QStringLiteral("20"));
                tabWidget->setCurrentIndex(1);
                return true;
            },
            180000)
        .then(
            "back to the positioning page: the targets follow the limits; enable", ModalDriver::dialog("CProperty"),
            [&](QWidget*) {
                if (tabWidget->currentWidget() != positionPage) {
                    tabWidget->setCurrentWidget(positionPage);
                    return false;
                }
                const pages::CPositionDlg& logic = positionPage->logic();
                auto* enable = qobject_cast<QPushButton*>(positionPage->control(pages::IDC_POS_ENABLE));
                if (!logic.IsActive() || !enable->isEnabled())
                    return false;
                firstTarget = logic.Blocks()[0].m_target;
                secondTarget = logic.Blocks()[1].m_target;
                enable->click();
                return true;
            },
            30000)
        .then(
            "operation enabled: cyclic execution", ModalDriver::dialog("CProperty"),
            [&](QWidget*) {
                if (positionPage->indicator()->state() != pages::INDICATOR_GREEN)
                    return false;
                auto* cyclic = qobject_cast<QPushButton*>(positionPage->control(pages::IDC_POS_CYCLIC));
                if (!cyclic->isEnabled())
                    return false;
                cyclic->click();
                return true;
            },
            30000)
        .then(
            "block 1 done, block 2 under way: end the cycle after it", ModalDriver::dialog("CProperty"),
            [&](QWidget*) {
                const pages::CPositionDlg& logic = positionPage->logic();
                if (logic.CyclicIndex() != 1)
                    return false;
                afterFirst = logic.ActualPosition();
                auto* cyclic = qobject_cast<QPushButton*>(positionPage->control(pages::IDC_POS_CYCLIC));
                if (!cyclic->isEnabled())
                    return false;
                cyclic->click();
                return true;
            },
            30000)
        .then(
            "block 2 done and the cycle over; close", ModalDriver::dialog("CProperty"),
            [&](QWidget* w) {
                const pages::CPositionDlg& logic = positionPage->logic();
                if (logic.Action() != 0 || logic.Cyclic())
                    return false;
                afterSecond = logic.ActualPosition();
                if (std::fabs(afterSecond - secondTarget) > 0.001 && ++settlePolls < 100)
                    return false;
                cyclicText = qobject_cast<QPushButton*>(positionPage->control(pages::IDC_POS_CYCLIC))->text();
                return ModalDriver::click(w, 2);
            },
            30000);
    doubleClick(control, driver);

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
// comes back to operation enabled by itself.
TEST_F(ProfidrivePagesRunTest, FaultIsShownAcknowledgedAndOperationEnabledAgain) {
    ASSERT_NO_FATAL_FAILURE(startDrive());
    CQuillonActiveXCtrl control;
    control.resize(200, 200);
    pages::PositionPage* positionPage = nullptr;
    QString question, faultIndicator, indicatorAfter;
    int faultState = 0;
    ModalDriver driver;
    startSerial(driver);
    driver
        .then(
            "the positioning page enables the controller", ModalDriver::dialog("CProperty"),
            [&](QWidget* w) {
                positionPage = w->findChild<pages::PositionPage*>();
                if (!positionPage || !positionPage->logic().IsActive())
                    return false;
                auto* enable = qobject_cast<QPushButton*>(positionPage->control(pages::IDC_POS_ENABLE));
                if (!enable->isEnabled())
                    return false;
                enable->click();
                return true;
            },
            180000)
        .then(
            "operation enabled: the drive faults", ModalDriver::dialog("CProperty"),
            [&](QWidget*) {
                if (positionPage->indicator()->state() != pages::INDICATOR_GREEN)
                    return false;
                return inject("set 947:0 5");
            },
            30000)
        .then(
            "the question: Yes", ModalDriver::messageBox(),
            [&](QWidget* w) {
                auto* box = qobject_cast<QMessageBox*>(w);
                question = box->text();
                faultIndicator = QString::fromStdString(positionPage->logic().Indicator().Text());
                faultState = positionPage->logic().Indicator().State();
                box->button(QMessageBox::Yes)->click();
                return true;
            },
            30000)
        .then(
            "operation enabled again; close", ModalDriver::dialog("CProperty"),
            [&](QWidget* w) {
                if (positionPage->indicator()->state() != pages::INDICATOR_GREEN)
                    return false;
                indicatorAfter = QString::fromStdString(positionPage->logic().Indicator().Text());
                return ModalDriver::click(w, 2);
            },
            30000);
    doubleClick(control, driver);

    EXPECT_TRUE(question.endsWith(QStringLiteral("\nFehler quittieren ?"))) << question.toStdString();
    EXPECT_EQ(faultState, pages::INDICATOR_RED);
    EXPECT_TRUE(faultIndicator.startsWith(QStringLiteral("STÖRUNG."))) << faultIndicator.toStdString();
    EXPECT_EQ(indicatorAfter, QStringLiteral("Betrieb freigegeben"));
    EXPECT_EQ(g_pOD, nullptr);
}

// Referencing from the positioning page: the reference position typed
// into its input dialog (position units, mm x 10000) becomes the drive's
// position, and the drive is back in operation enabled without a fault.
TEST_F(ProfidrivePagesRunTest, ReferencingMakesTheTypedPositionTheDrivesPosition) {
    ASSERT_NO_FATAL_FAILURE(startDrive());
    CQuillonActiveXCtrl control;
    control.resize(200, 200);
    constexpr int kReference = 1234567; // 123.4567 mm, away from the power-on position 0
    pages::PositionPage* positionPage = nullptr;
    QString inputTitle;
    double positionBefore = 0.0, positionAfter = 0.0;
    DriveStateLog log;
    ModalDriver driver;
    startSerial(driver);
    enableOnPositioningPage(driver, positionPage);
    driver
        .then(
            "operation enabled: Homing", ModalDriver::dialog("CProperty"),
            [&](QWidget*) {
                if (positionPage->indicator()->state() != pages::INDICATOR_GREEN)
                    return false;
                auto* homing = qobject_cast<QPushButton*>(positionPage->control(pages::IDC_POS_HOMING));
                if (!homing || !homing->isEnabled())
                    return false;
                positionBefore = positionPage->logic().ActualPosition();
                log.start();
                homing->click();
                return true;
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
            "the drive referenced; close", ModalDriver::dialog("CProperty"),
            [&](QWidget* w) {
                // Referenced: at the reference, and operation enabled again
                // (the task's end, state 6, may pass between two samples).
                positionAfter = positionPage->logic().ActualPosition();
                if (std::fabs(positionAfter - kReference / 10000.0) > 1e-6 ||
                    g_pOD->GetDriveState() != DRIVE_STATE_OPERATION_ENABLED)
                    return false;
                log.stop();
                return ModalDriver::click(w, 2);
            },
            30000);
    doubleClick(control, driver);

    EXPECT_EQ(inputTitle, QStringLiteral("Referenzposition"));
    EXPECT_NE(positionBefore, kReference / 10000.0);
    EXPECT_NEAR(positionAfter, kReference / 10000.0, 1e-6) << text(log.states());
    const std::vector<int>& states = log.states();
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
    CQuillonActiveXCtrl control;
    control.resize(200, 200);
    pages::PositionPage* positionPage = nullptr;
    bool lastBefore = true, lastAfter = false;
    double afterCycle = 0.0;
    int settlePolls = 0;
    ChangeLog blocks([&positionPage] { return positionPage ? positionPage->logic().CyclicIndex() : -1; });
    ModalDriver driver;
    startSerial(driver);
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
                "operation enabled: a block opened in the block dialog", ModalDriver::dialog("CProperty"),
                [&, e](QWidget*) {
                    if (positionPage->indicator()->state() != pages::INDICATOR_GREEN)
                        return false;
                    auto* list = qobject_cast<QListWidget*>(positionPage->control(pages::IDC_POS_LIST_NUMBER));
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
                auto* target = w->findChild<QLineEdit*>(QStringLiteral("1039"));
                auto* last = w->findChild<QCheckBox*>(QStringLiteral("355"));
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
            "cyclic execution", ModalDriver::dialog("CProperty"),
            [&](QWidget*) {
                lastAfter = positionPage->logic().Blocks()[1].m_bIsLast;
                auto* cyclic = qobject_cast<QPushButton*>(positionPage->control(pages::IDC_POS_CYCLIC));
                if (!cyclic->isEnabled())
                    return false;
                blocks.start();
                cyclic->click();
                return true;
            },
            30000)
        .then(
            "block 1 again after block 2: end the cycle after it", ModalDriver::dialog("CProperty"),
            [&](QWidget*) {
                // Whatever follows block 2 decides.
                const std::vector<int>& seen = blocks.values();
                const auto second = std::find(seen.begin(), seen.end(), 1);
                if (second == seen.end() || second + 1 == seen.end())
                    return false;
                auto* cyclic = qobject_cast<QPushButton*>(positionPage->control(pages::IDC_POS_CYCLIC));
                if (!cyclic->isEnabled())
                    return false;
                cyclic->click();
                return true;
            },
            60000)
        .then(
            "the cycle over; close", ModalDriver::dialog("CProperty"),
            [&](QWidget* w) {
                const pages::CPositionDlg& logic = positionPage->logic();
                if (logic.Action() != 0 || logic.Cyclic())
                    return false;
                afterCycle = logic.ActualPosition();
                if (std::fabs(afterCycle - logic.Blocks()[0].m_target) > 0.001 && ++settlePolls < 100)
                    return false;
                blocks.stop();
                return ModalDriver::click(w, 2);
            },
            60000);
    doubleClick(control, driver);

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

// The single ramp page, opened from the velocity page's button: the knobs
// set to half speed and ramps and a distance of 20 mm, one ramp runs
// against the drive, which moves by that distance, and the chart gets the
// recorded points of position, velocity and current.
TEST_F(ProfidrivePagesRunTest, SingleRampFromTheVelocityPageMovesTheDriveAndChartsTheRun) {
    ASSERT_NO_FATAL_FAILURE(startDrive());
    CQuillonActiveXCtrl control;
    control.resize(200, 200);
    pages::PVPage* velocityPage = nullptr;
    pages::RampendefPage* ramp = nullptr;
    double start = 0.0, end = 0.0;
    int distance = 0, settlePolls = 0;
    int points[3] = {0, 0, 0};
    bool runStarted = false;
    ModalDriver driver;
    startSerial(driver);
    driver
        .then(
            "the sheet: to the velocity page", ModalDriver::dialog("CProperty"),
            [&](QWidget* w) {
                velocityPage = w->findChild<pages::PVPage*>();
                if (!velocityPage)
                    return false;
                w->findChild<QTabWidget*>(QStringLiteral("tabs"))->setCurrentWidget(velocityPage);
                return true;
            },
            180000)
        .then(
            "Single ramp ...", ModalDriver::dialog("CProperty"),
            [&](QWidget*) {
                auto* button = velocityPage->findChild<QPushButton*>(QString::fromLatin1(pages::kSingleRampButton));
                if (!velocityPage->logic().IsActive() || !button || !button->isEnabled())
                    return false;
                button->click();
                return true;
            },
            30000)
        .then(
            "the ramp page: knobs set; Start", ModalDriver::dialog("CProperty"),
            [&](QWidget*) {
                ramp = velocityPage->findChild<pages::RampendefPage*>();
                if (!ramp || !ramp->isVisible() || !ramp->logic().IsActive())
                    return false;
                auto* startButton = qobject_cast<QPushButton*>(ramp->control(pages::IDC_RAMP_START));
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
            "the ramp has run; the ramp window closed, then the sheet", ModalDriver::dialog("CProperty"),
            [&](QWidget* w) {
                runStarted = runStarted || !ramp->logic().Done();
                if (!runStarted || !ramp->logic().Done())
                    return false;
                end = g_pOD->GetDrivePositionActualValue();
                if (std::fabs(end - (start + distance)) > 0.001 && ++settlePolls < 100)
                    return false;
                for (int curve = 0; curve < 3; ++curve)
                    points[curve] = ramp->chartPointCount(curve);
                qobject_cast<QDialog*>(ramp->window())->reject();
                return ModalDriver::click(w, 2);
            },
            60000);
    doubleClick(control, driver);

    EXPECT_TRUE(runStarted);
    EXPECT_GE(std::abs(distance), 19); // the knob's pointer, truncated
    EXPECT_NEAR(end, start + distance, 0.01);
    // Every curve has the run's points: at least a start and an end.
    for (int curve = 0; curve < 3; ++curve)
        EXPECT_GE(points[curve], 2) << "curve " << curve;
    EXPECT_EQ(g_pOD, nullptr);
}

} // namespace
