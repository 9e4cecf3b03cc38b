// The control-driven run against the simulated drive on the virtual bus,
// as a service engineer makes it: double-click, bus interface, bit rate,
// scan, slave choice, Connect, the data sheet, the sheet; then the sheet
// closes and the directory and its worker are gone. The control runs in
// this process offscreen; hub and drive are the real programs.
// The CANopen headers come before Qt's, which would turn their member
// named "slots" into a keyword.
#include "canopen/CANopen.h"
#include "canopen/od/CANopenOD.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <cinttypes>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QPlainTextEdit>
#include <QSlider>

#include "candriver/DefaultProfile.h"
#include "control/QuillonActiveXCtrl.h"
#include "control/dialogs/PageChoice.h"
#include "control/dialogs/Property.h"
#include "control/support/ControlTestSupport.h"
#include "control/support/ModalDriver.h"
#include "control/support/PageSteps.h"
#include "objectdirectory/ObjectDirectory.h"
#include "pages/ODView.h"
#include "pages/ODViewPageWidget.h"
#include "pages/PVDlg.h"
#include "pages/PVPageWidget.h"
#include "pages/PositionDlg.h"
#include "pages/PositionPageWidget.h"
#include "pages/DrivePageWidgets.h"
#include "pages/SheetClose.h"
#include "platform/Profile.h"
#include "platform/Registry.h"
#include "settings/Settings.h"
#include "sim/bus/HubClient.h"
#include "sim/bus/HubProcess.h"
#include "support/Program.h"
#include "support/SdoTimeout.h"
#include "support/TestEnv.h"
#include "ui/QtPrompts.h"

namespace {

using controltest::ModalDriver;
using namespace controltest;

// Before anything reads the registry or the profile: this program's own.
testenv::IsolatedEnv g_env;

constexpr int kDriveNode = 5;

struct Watch {
    int made = 0;
    int deleted = 0;
    bool workerAtDeletion = false;
};
Watch g_watch;

// The CANopen directory, watched: was its worker still there when it was deleted?
class WatchedCANopenOD : public CCANopenOD {
public:
    WatchedCANopenOD() { ++g_watch.made; }
    ~WatchedCANopenOD() override {
        ++g_watch.deleted;
        g_watch.workerAtDeletion = g_watch.workerAtDeletion || HasWorkerThread();
    }
};

// Listens on the virtual bus beside tool and drive, as a bus analyser
// would: what the drive was sent and answered, seen on the wire.
class BusTap {
public:
    bool start() {
        if (!m_client.connect())
            return false;
        m_thread = std::thread([this] {
            CanMessage m;
            while (!m_stop)
                if (m_client.receive(m, 50)) {
                    char text[40];
                    int n = std::snprintf(text, sizeof text, "%03X#", static_cast<unsigned>(m.id & 0x7FF));
                    for (int i = 0; i < (m.dlc & 0xFF) && i < 8; ++i)
                        n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02X", m.data[i]);
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_frames.emplace_back(text);
                }
        });
        return true;
    }
    ~BusTap() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::string holding(const std::string& part) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string out;
        for (const auto& f : m_frames)
            if (f.find(part) != std::string::npos)
                out += f + " ";
        return out + std::to_string(m_frames.size());
    }
    bool saw(const std::string& frame) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::find(m_frames.begin(), m_frames.end(), frame) != m_frames.end();
    }

private:
    tamsel::hub::HubClient m_client;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_frames;
};

class ControlRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        controltest::ensureApplication();
        std::string error;
        ASSERT_TRUE(hub.start(testenv::binDir() + "/tamsel-canhub", {}, &error)) << error;
        hubEnv = std::make_unique<testenv::ScopedEnv>("TAMSEL_CANHUB", hub.address());
        ASSERT_TRUE(settings::Settings::InstallDefaults(testenv::libDir(), g_env.dir().file("app")));
        ASSERT_TRUE(gtal::WriteDefaultProfile(testenv::libDir()));
        plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
        ASSERT_TRUE(ini.writeString("GTALSIM", "Baudrate", "1000"));
        ASSERT_TRUE(startDrive()) << drive.all();
        settings::settings().UseNewSettings();
        plat::setPrompts(&prompts);
        RegisterCANopenDirectory();
        const ODWorkerRoutine routine = ODFactory::Routine(7);
        ODFactory::Register(
            7, [] { return new WatchedCANopenOD(); }, routine);
        g_watch = Watch();
        QObject::connect(&sdoTimeoutAfterScan, &QTimer::timeout, [this] {
            const int state = g_pOD ? g_pOD->GetState() : -1;
            if (state == STATE_SLAVE_SELECTED || state == STATE_SCAN_DONE || state >= STATE_READ_OD_SIZE) {
                sdoTimeout.emplace();
                sdoTimeoutAfterScan.stop();
            }
        });
        sdoTimeoutAfterScan.start(5);
    }
    void TearDown() override {
        sdoTimeoutAfterScan.stop();
        dropDirectory();
        plat::setPrompts(nullptr);
        drive.stop();
        hub.stop();
    }

    // The simulated drive on the hub, until it says it is ready.
    bool startDrive() {
        return drive.start({testenv::binDir() + "/tamsel-simdrive", "--canopen", "--node", std::to_string(kDriveNode),
                            "--hub", hub.address(), "--store", g_env.dir().file("drive-store.txt")}) &&
               drive.waitFor("ready", 20000);
    }

    // The start dialog: the software CANopen master at 1000 kbit/s.
    static ModalDriver& startCANopen(ModalDriver& driver) {
        return driver.then("choose CANopen and start", ModalDriver::dialog("IDD_232"), startWith(7))
            .then("1000 kbit/s", ModalDriver::dialog("IDD_210"), bitRateRow(0));
    }
    // From the start dialog to the sheet: the drive once the scan lists
    // it, Connect, its data sheet.
    static ModalDriver& connectDrive(ModalDriver& driver) {
        return startCANopen(driver)
            .then(
                "the drive listed; Connect", ModalDriver::dialog("IDD_232"),
                [](QWidget* w) {
                    auto* list = ModalDriver::child<QListWidget>(w, 210);
                    return list->count() > 0 && ModalDriver::click(w, 213);
                },
                180000)
            .then(
                "the data sheet of the drive", ModalDriver::fileDialog(),
                [](QWidget* w) {
                    const QString eds = QString::fromStdString(testenv::sourceDir() + "/sim/devices/eds/VPD-480.eds");
                    return ModalDriver::typeFileName(w, eds) && ModalDriver::accept(w);
                },
                60000);
    }

    // The directory runs in this process: once the scan has chosen the
    // drive, a late answer of the simulated drive on a loaded machine must
    // not count as a time-out, or two in a row would have the pages take
    // the drive for lost. The scan keeps the short time-out: it waits out
    // every node id without a drive.
    std::optional<testenv::ScopedSdoTimeout> sdoTimeout;
    QTimer sdoTimeoutAfterScan;
    tamsel::hub::HubProcess hub;
    std::unique_ptr<testenv::ScopedEnv> hubEnv;
    testenv::Program drive;
    quillon::QtPrompts prompts;
};

TEST_F(ControlRunTest, DoubleClickToTheSheetAndBackWithoutADirectory) {
    CQuillonActiveXCtrl control;
    control.resize(200, 200);
    std::set<std::string> scanTexts;
    QString slaveInfo;
    bool connectEnabled = false;
    std::vector<SheetPage> chosen;
    QStringList tabs;
    uint8_t stateAtSheet = 0;
    int32_t typeAtSheet = 0;
    pages::ODViewPageWidget* page = nullptr;
    pages::PositionPageWidget* positionPage = nullptr;
    pages::PVPageWidget* velocityPage = nullptr;
    double positionTarget = 0.0, positionReached = 0.0, positionAtStart = 0.0;
    QString velocityShown;
    int setSpeed = 0;
    QModelIndex target;
    std::vector<QVariant> colours;
    QString question;
    QString valueShown;
    BusTap tap;
    ASSERT_TRUE(tap.start());
    ModalDriver driver;
    startCANopen(driver)
        .then(
            "watch the scan until the drive is listed; Connect", ModalDriver::dialog("IDD_232"),
            [&](QWidget* w) {
                const QString status = ModalDriver::child<QLabel>(w, 232)->text();
                if (status.contains(QStringLiteral("Bus Scan")))
                    scanTexts.insert(status.toStdString());
                auto* list = ModalDriver::child<QListWidget>(w, 210);
                if (list->count() == 0)
                    return false;
                EXPECT_EQ(list->item(0)->text(), QStringLiteral("  5"));
                slaveInfo = ModalDriver::child<QPlainTextEdit>(w, 211)->toPlainText();
                connectEnabled = ModalDriver::child<QWidget>(w, 213)->isEnabled();
                return ModalDriver::click(w, 213);
            },
            180000)
        .then("the data sheet of the drive", ModalDriver::fileDialog(),
              ModalDriver::chooseFile(QString::fromStdString(testenv::sourceDir() + "/sim/devices/eds/VPD-480.eds")),
              60000)
        .then(
            "the sheet opens on the positioning page: enable the controller", sheet(),
            [&](QWidget* w) {
                positionPage = activePage<pages::PositionPageWidget>(w, pages::kPositionDialogId);
                return press(byId(positionPage, pages::IDC_POS_ENABLE));
            },
            120000)
        .then(
            "operation enabled: a manual positioning to the middle of the range", operationEnabledOn(positionPage),
            [&](QWidget*) {
                const pages::CPositionDlg& logic = positionPage->logic();
                positionAtStart = logic.ActualPosition();
                positionTarget = std::trunc((logic.PosLimMin() + logic.PosLimMax()) / 2);
                if (std::fabs(positionTarget - positionAtStart) < 100)
                    positionTarget = std::trunc(positionAtStart + (logic.PosLimMax() - positionAtStart) / 2);
                // The whole number at once: a lone minus sign on the way would be refused.
                type(byId(positionPage, pages::IDC_POS_TARGET_TEXT), QString::number(positionTarget, 'f', 0));
                return press(byId(positionPage, pages::IDC_POS_MANUAL));
            },
            30000)
        .then(
            "the drive reaches the target; to the velocity page", sheet(),
            [&](QWidget* w) {
                if (positionPage->logic().Action() != 0)
                    return false;
                positionReached = positionPage->logic().ActualPosition();
                velocityPage = showPageOf<pages::PVPageWidget>(w, pages::kPVDialogId);
                return true;
            },
            60000)
        .then("velocity mode on at a quarter of the maximum", sheet(), speedControlOn(velocityPage, setSpeed), 30000)
        .then(
            "the actual velocity shows; off", sheet(),
            [&](QWidget*) {
                if (!velocityPage)
                    return true;
                const QString actual = byId<QLabel>(velocityPage, pages::IDC_PV_ACTUAL_TEXT)->text();
                if (actual.isEmpty() || actual == QStringLiteral("0"))
                    return false;
                velocityShown = actual;
                return press(byId(velocityPage, pages::IDC_PV_ON_OFF));
            },
            30000)
        .then(
            "the sheet: the profile acceleration edited in the grid", sheet(),
            [&](QWidget* w) {
                stateAtSheet = g_pOD->GetState();
                typeAtSheet = g_pOD->GetODType();
                chosen = CPageChoice::Choose(CPageChoice::InputOf(*g_pOD));
                tabs = tabTexts(w);
                page = findPage<pages::ODViewPageWidget>(w, pages::kODViewDialogId);
                if (page)
                    showPage(w, page);
                if (!page || !page->logic().IsActive())
                    return false;
                const int row = page->logic().RowOfEntry(0x6083);
                if (row <= 0)
                    return false;
                target = page->grid()->model()->index(row - 1, pages::kColValue);
                QObject::connect(page->grid()->model(), &QAbstractItemModel::dataChanged,
                                 [&](const QModelIndex& first, const QModelIndex& last) {
                                     if (first.row() <= target.row() && target.row() <= last.row() &&
                                         first.column() <= target.column() && target.column() <= last.column())
                                         colours.push_back(target.data(Qt::BackgroundRole));
                                 });
                page->grid()->setCurrentIndex(target);
                page->grid()->edit(target);
                auto* editor = page->grid()->viewport()->findChild<QComboBox*>();
                if (!editor)
                    return false;
                editor->setEditText(QStringLiteral("12345"));
                QTest::keyClick(editor, Qt::Key_Return);
                return true;
            },
            120000)
        .then("the question: Yes", ModalDriver::messageBox(),
              answer(QMessageBox::Yes, [&](QMessageBox& box) { question = box.text(); }))
        .then(
            "the sheet: the written colour until the drive confirms; close", sheet(),
            [&](QWidget* w) {
                const bool blueSeen = std::any_of(colours.begin(), colours.end(), [](const QVariant& c) {
                    return c.value<QColor>() == QColor(0, 0, 255);
                });
                if (!blueSeen || colours.back().isValid())
                    return false;
                valueShown = target.data().toString();
                return closeSheet(w);
            },
            30000);
    runByDoubleClick(control, driver);

    EXPECT_FALSE(scanTexts.empty());
    EXPECT_NE(slaveInfo.indexOf(QStringLiteral("DeviceName=")), -1) << slaveInfo.toStdString();
    EXPECT_TRUE(connectEnabled);
    EXPECT_EQ(stateAtSheet, STATE_RUNNING);
    EXPECT_EQ(typeAtSheet, OD_TYPE_CANOPEN);
    // A CiA 402 drive: the four pages.
    EXPECT_EQ(chosen, (std::vector<SheetPage>{SheetPage::Positioning, SheetPage::ProfileVelocity,
                                              SheetPage::ObjectDirectory, SheetPage::Service}));
    EXPECT_EQ(tabs, (QStringList{QStringLiteral("Positionierrampen"), QStringLiteral("Geschwindigkeitsrampe"),
                                 QStringLiteral("Objektverzeichnis"), QStringLiteral("Wartung")}));
    // The positioning page moved the drive to the typed target, and the
    // velocity page ran it in velocity mode.
    EXPECT_NE(positionTarget, positionAtStart);
    EXPECT_NEAR(positionReached, positionTarget, 10.0) << "from " << positionAtStart;
    EXPECT_FALSE(velocityShown.isEmpty());
    // The edited value went to the drive: the expedited download of 12345
    // to 0x6083:00 and the drive's confirmation, as the bus carried them.
    EXPECT_NE(question.indexOf(QStringLiteral("0x6083")), -1) << question.toStdString();
    EXPECT_EQ(valueShown, QStringLiteral("12345"));
    EXPECT_TRUE(tap.saw("605#2383600039300000")) << tap.holding("8360");
    EXPECT_TRUE(tap.saw("585#6083600000000000")) << tap.holding("8360");
    // The sheet has closed: the directory is gone, its worker first.
    EXPECT_EQ(g_pOD, nullptr);
    EXPECT_EQ(g_watch.made, 1);
    EXPECT_EQ(g_watch.deleted, 1);
    EXPECT_FALSE(g_watch.workerAtDeletion);
    EXPECT_TRUE(control.isRunEnabled());
    EXPECT_EQ(settings::settings().ReadRecentDword(settings::kSlaveAddress), uint32_t(kDriveNode));
    // The trace names the control by its whole address.
    char line[96];
    std::snprintf(line, sizeof line, "STATE_RUNNING. CQuillonActiveXCtrl: *this = 0x%" PRIxPTR "\r\n",
                  reinterpret_cast<uintptr_t>(&control));
    const std::string trace = testenv::readFile(settings::settings().logFilePath(7));
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\ntrace end:\n"
                                                   << trace.substr(trace.size() > 3000 ? trace.size() - 3000 : 0);
    EXPECT_NE(trace.find("userDlg.DoModal() ENDE."), std::string::npos);
}

TEST_F(ControlRunTest, CancelDuringTheScanStopsTheWorkerAndANewRunStartsClean) {
    CQuillonActiveXCtrl control;
    ModalDriver driver;
    startCANopen(driver).then("cancel while the bus is scanned", ModalDriver::dialog("IDD_232"), [](QWidget* w) {
        if (!ModalDriver::child<QLabel>(w, 232)->text().contains(QStringLiteral("Bus Scan")))
            return false;
        return ModalDriver::click(w, 2);
    });
    runByDoubleClick(control, driver);
    EXPECT_EQ(g_pOD, nullptr);
    EXPECT_EQ(g_watch.deleted, 1);
    EXPECT_FALSE(g_watch.workerAtDeletion);
    EXPECT_TRUE(control.isRunEnabled());

    // The next run starts from nothing: one directory, one worker.
    ModalDriver again;
    startCANopen(again).then("cancel again", ModalDriver::dialog("IDD_232"), [](QWidget* w) {
        if (!g_pOD || !g_pOD->HasWorkerThread())
            return false;
        return ModalDriver::click(w, 2);
    });
    runByDoubleClick(control, again);
    EXPECT_EQ(g_watch.made, 2);
    EXPECT_EQ(g_watch.deleted, 2);
    EXPECT_FALSE(g_watch.workerAtDeletion);
    EXPECT_EQ(g_pOD, nullptr);
}

} // namespace

namespace {

// The enables of the positioning page's motion controls, as a person sees
// them: manual positioning, cyclic execution, both jog buttons, homing.
std::string motionEnables(QWidget* page) {
    std::string out;
    for (int id : {pages::IDC_POS_MANUAL, pages::IDC_POS_CYCLIC, pages::IDC_POS_JOG_UP, pages::IDC_POS_JOG_DOWN,
                   pages::IDC_POS_HOMING})
        out += byId(page, id)->isEnabled() ? "1" : "0";
    return out;
}

// A drive that dies in the middle of a move: no key closes the sheet
// meanwhile (Escape does nothing, Close asks first and No keeps it), the
// positioning page shows the drive as lost once its process is killed,
// keeps every motion control disabled (Stop gives none back) until the
// drive answers again, and a Close with the drive enabled again asks and
// stops it on Yes.
TEST_F(ControlRunTest, LostDriveShowsAsLostAndNoSingleKeyEndsTheSession) {
    CQuillonActiveXCtrl control;
    control.resize(200, 200);
    pages::PositionPageWidget* positionPage = nullptr;
    bool openAfterEscape = false, movingAtKill = false;
    QString firstQuestion, lastQuestion, lostIndicator, lostStatus, afterStop;
    int lostState = 0;
    std::string lostEnables, afterStopEnables, againEnables;
    bool stopPressed = false, enableAgain = false;
    double positionAtKill = 0.0;
    ModalDriver driver;
    connectDrive(driver)
        .then(
            "the positioning page: enable the controller", sheet(),
            [&](QWidget* w) {
                positionPage = activePage<pages::PositionPageWidget>(w, pages::kPositionDialogId);
                return press(byId(positionPage, pages::IDC_POS_ENABLE));
            },
            120000)
        .then(
            "operation enabled: a long move to the upper limit", operationEnabledOn(positionPage),
            [&](QWidget*) {
                const pages::CPositionDlg& logic = positionPage->logic();
                type(byId(positionPage, pages::IDC_POS_TARGET_TEXT), QString::number(logic.PosLimMax(), 'f', 0));
                return press(byId(positionPage, pages::IDC_POS_MANUAL));
            },
            30000)
        .then(
            "the drive moves: Escape on the sheet", sheetOnce([&] { return g_pOD->IsDriveMoving(); }),
            [&](QWidget* w) {
                QTest::keyClick(w, Qt::Key_Escape);
                return true;
            },
            30000)
        .then("the sheet stayed; Close", sheet(),
              [&](QWidget* w) {
                  openAfterEscape = w->isVisible();
                  return closeSheet(w);
              })
        .then("the close question: No", ModalDriver::messageBox(),
              answer(QMessageBox::No, [&](QMessageBox& box) { firstQuestion = box.text(); }))
        .then("still moving: the drive's process killed", sheet(),
              [&](QWidget*) {
                  movingAtKill = g_pOD->IsDriveMoving();
                  positionAtKill = positionPage->logic().ActualPosition();
                  drive.signal(SIGKILL);
                  return true;
              })
        .then(
            "the page shows the drive lost; Stop", sheetOnce([&] {
                return positionPage->logic().Indicator().Text().rfind(pages::PageText(pages::kTextDriveLost), 0) == 0;
            }),
            [&](QWidget*) {
                lostIndicator = positionPage->indicator()->text();
                lostState = positionPage->indicator()->state();
                lostStatus = byId<QPlainTextEdit>(positionPage, pages::IDC_POS_STATUS)->toPlainText();
                lostEnables = motionEnables(positionPage);
                stopPressed = press(byId(positionPage, pages::IDC_POS_STOP));
                return true;
            },
            20000)
        .then("Stop gave nothing back; the drive started again", sheet(),
              [&](QWidget*) {
                  afterStopEnables = motionEnables(positionPage);
                  afterStop = positionPage->indicator()->text();
                  drive.stop();
                  return startDrive();
              })
        .then(
            "the drive answers again: enable the controller",
            sheetOnce([&] { return byId(positionPage, pages::IDC_POS_ENABLE)->isEnabled(); }),
            [&](QWidget*) {
                againEnables = motionEnables(positionPage);
                enableAgain = press(byId(positionPage, pages::IDC_POS_ENABLE));
                return true;
            },
            30000)
        .then(
            "operation enabled again: Close", operationEnabledOn(positionPage),
            [&](QWidget* w) { return closeSheet(w); }, 30000)
        .then("the close question: Yes", ModalDriver::messageBox(),
              answer(QMessageBox::Yes, [&](QMessageBox& box) { lastQuestion = box.text(); }));
    runByDoubleClick(control, driver, drive.all());

    // No single key ended the session while the drive moved.
    EXPECT_TRUE(openAfterEscape);
    EXPECT_TRUE(movingAtKill);
    EXPECT_EQ(firstQuestion.toStdString(), pages::CloseQuestion());
    // The lost drive: red, said so, its reason in the status, every
    // motion control off; Stop gave none of them back.
    EXPECT_EQ(lostState, pages::INDICATOR_RED);
    EXPECT_TRUE(lostIndicator.startsWith(QString::fromStdString(pages::PageText(pages::kTextDriveLost))))
        << lostIndicator.toStdString();
    EXPECT_FALSE(lostStatus.isEmpty());
    EXPECT_EQ(lostEnables, "00000");
    EXPECT_EQ(afterStopEnables, "00000") << "stop pressed: " << stopPressed;
    EXPECT_TRUE(afterStop.startsWith(QString::fromStdString(pages::PageText(pages::kTextDriveLost))))
        << afterStop.toStdString();
    // Back again: the controller can be enabled (the rest waits for it).
    EXPECT_EQ(againEnables, "00000");
    EXPECT_TRUE(enableAgain);
    EXPECT_EQ(lastQuestion.toStdString(), pages::CloseQuestion());
    // Yes stopped the drive and closed the sheet.
    EXPECT_EQ(g_pOD, nullptr);
    EXPECT_TRUE(control.isRunEnabled());
}

// Cyclic execution against the simulated CANopen drive on limits typed
// into the page: block 1 runs, block 2 follows by itself and arrives, and
// block 3 starts after it; pressing the button again ends the cycle after
// the running block, and closing on the enabled drive asks.
TEST_F(ControlRunTest, CyclicExecutionRunsBlockAfterBlockOnTheCANopenDrive) {
    CQuillonActiveXCtrl control;
    control.resize(200, 200);
    pages::PositionPageWidget* positionPage = nullptr;
    std::vector<double> targets;
    std::vector<double> reached;
    bool closed = false;
    ModalDriver driver;
    QTabWidget* tabWidget = nullptr;
    connectDrive(driver)
        .then(
            "narrow limits typed into the positioning page; away to the velocity page", sheet(),
            [&](QWidget* w) {
                positionPage = activePage<pages::PositionPageWidget>(w, pages::kPositionDialogId);
                tabWidget = tabsOf(w);
                if (!positionPage)
                    return false;
                type(byId(positionPage, pages::IDC_POS_LIMIT_MAX), QStringLiteral("61000"));
                type(byId(positionPage, pages::IDC_POS_LIMIT_MIN), QStringLiteral("1000"));
                tabWidget->setCurrentIndex(1);
                return true;
            },
            120000)
        .then(
            "back to the positioning page: the targets follow the limits; enable", sheet(),
            [&](QWidget* w) {
                if (tabWidget->currentWidget() != positionPage) {
                    showPage(w, positionPage);
                    return false;
                }
                return positionPage->logic().IsActive() && press(byId(positionPage, pages::IDC_POS_ENABLE));
            },
            30000)
        .then(
            "operation enabled: cyclic execution", operationEnabledOn(positionPage),
            [&](QWidget*) {
                for (const auto& block : positionPage->logic().Blocks())
                    targets.push_back(block.m_target);
                return press(byId(positionPage, pages::IDC_POS_CYCLIC));
            },
            30000)
        .then(
            "block 1 done: block 2 under way", sheet(),
            [&](QWidget*) {
                if (positionPage->logic().CyclicIndex() != 1)
                    return false;
                reached.push_back(positionPage->logic().ActualPosition());
                return true;
            },
            60000)
        .then(
            "block 2 done: block 3 under way; end the cycle after it", sheet(),
            [&](QWidget*) {
                if (positionPage->logic().CyclicIndex() != 2)
                    return false;
                reached.push_back(positionPage->logic().ActualPosition());
                return press(byId(positionPage, pages::IDC_POS_CYCLIC));
            },
            60000)
        .then(
            "the cycle is over; close", sheet(),
            [&](QWidget* w) {
                const pages::CPositionDlg& logic = positionPage->logic();
                if (logic.Action() != 0 || logic.Cyclic())
                    return false;
                return closeSheet(w);
            },
            60000)
        .then("the close question: Yes", ModalDriver::messageBox(),
              answer(QMessageBox::Yes, [&](QMessageBox&) { closed = true; }));
    runByDoubleClick(control, driver, drive.all());

    ASSERT_GE(targets.size(), 3u);
    ASSERT_EQ(reached.size(), 2u) << "the cycle stopped before block 3";
    // Each block had (nearly) arrived when the next one was started.
    EXPECT_NEAR(reached[0], targets[0], 2.0);
    EXPECT_NEAR(reached[1], targets[1], 2.0);
    EXPECT_TRUE(closed);
    EXPECT_EQ(g_pOD, nullptr);
}

} // namespace
