// Pictures for a person: the whole control-driven run from tamselapp's
// dialog, against the simulated drive on the virtual bus, on a real X
// display (Xvfb), saved as PNG files into the build folder's screenshots/.
// The pictures show the real texts and colours: the face is checked green
// while the drive runs. The last ones show what a user must never miss: a
// number beyond its field refused, the question before the sheet closes on
// a drive in use, and a drive that stopped answering; each is checked on
// the widgets it shows. Long work shows its progress (the scan's bar part
// way), and values can be watched move (a live trend of two objects).
#include <gtest/gtest.h>

#include <QAbstractAxis>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QChartView>
#include <QLineSeries>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <memory>
#include <string>

#include "candriver/DefaultProfile.h"
#include "control/support/ModalDriver.h"
#include "host/TamselAppDlg.h"
#include "pages/DrivePage.h"
#include "pages/ODView.h"
#include "pages/TrendWindow.h"
#include "pages/PageWidget.h"
#include "pages/PositionDlg.h"
#include "pages/ServicePageWidget.h"
#include "platform/Profile.h"
#include "platform/Registry.h"
#include "settings/ClassKey.h"
#include "settings/Settings.h"
#include "sim/bus/HubProcess.h"
#include "support/Program.h"
#include "support/TestEnv.h"
#include "ui/ControlLoader.h"
#include "ui/QtPrompts.h"

namespace {

using controltest::ModalDriver;

testenv::IsolatedEnv g_env;

QString folder() { return QString::fromStdString(testenv::buildDir()) + QStringLiteral("/screenshots"); }

QStringList g_saved;

void save(QWidget* w, const QString& name) {
    const QString path = folder() + QLatin1Char('/') + name + QStringLiteral(".png");
    if (w->grab().save(path))
        g_saved << path;
    else
        ADD_FAILURE() << "cannot save " << path.toStdString();
}

// The control comes as a library loaded at run time: its pages are seen
// as a person sees them, through their widgets, found by id.
template <class T = QWidget> T* byId(QWidget* in, int id) {
    return in ? in->findChild<T*>(QString::number(id)) : nullptr;
}

QWidget* positioningPage(QWidget* sheet) {
    return sheet->findChild<QWidget*>(QStringLiteral("IDD_%1").arg(pages::kPositionDialogId));
}

// What the page's state indicator shows.
QString indicatorText(QWidget* page) {
    QWidget* indicator = byId(page, pages::IDC_POS_INDICATOR);
    return indicator ? indicator->property("text").toString() : QString();
}
int indicatorState(QWidget* page) {
    QWidget* indicator = byId(page, pages::IDC_POS_INDICATOR);
    return indicator ? indicator->property("state").toInt() : -1;
}

// Clicks the button once it is there and enabled.
bool press(QWidget* widget) {
    auto* button = qobject_cast<QAbstractButton*>(widget);
    if (!button || !button->isEnabled())
        return false;
    button->click();
    return true;
}

TEST(Screenshots, TheControlDrivenRunFromTheHostDialog) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    QDir().mkpath(folder());
    for (const QString& old : QDir(folder()).entryList({QStringLiteral("*.png")}))
        QFile::remove(folder() + QLatin1Char('/') + old);

    tamsel::hub::HubProcess hub;
    std::string error;
    ASSERT_TRUE(hub.start(testenv::binDir() + "/tamsel-canhub", {}, &error)) << error;
    testenv::ScopedEnv hubEnv("TAMSEL_CANHUB", hub.address());
    testenv::Program drive;
    ASSERT_TRUE(drive.start({testenv::binDir() + "/tamsel-simdrive", "--canopen", "--node", "5", "--hub", hub.address(),
                             "--store", g_env.dir().file("drive-store.txt")}));
    ASSERT_TRUE(drive.waitFor("ready", 20000)) << drive.all();

    // Installed as tamsel-cli --install does it.
    ASSERT_TRUE(settings::Settings::InstallDefaults(testenv::libDir(), g_env.dir().file("app")));
    ASSERT_TRUE(gtal::WriteDefaultProfile(testenv::libDir()));
    plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
    ASSERT_TRUE(ini.writeString("GTALSIM", "Baudrate", "1000"));
    // The test runner opens the example suite it remembers instead of asking for one.
    {
        plat::RegistryStore recent(g_env.registryPath());
        settings::Settings remembered(recent);
        ASSERT_TRUE(remembered.CreateRecentKey());
        ASSERT_TRUE(remembered.WriteRecentString(settings::kTestSuite,
                                                 testenv::sourceDir() + "/testsuite/examples/drive-canopen.tst"));
    }
    auto direct = controlloader::ControlLibrary::loadFile(testenv::libDir() + "/libQuillonActiveX.so", error);
    ASSERT_TRUE(direct) << error;
    ASSERT_EQ(direct->registerServer(), 0u);
    plat::RegistryStore store(g_env.registryPath());
    auto library = controlloader::ControlLibrary::loadByClassId(store, settings::kClassId, error);
    ASSERT_TRUE(library) << error;
    quillon::QtPrompts prompts;
    library->setPrompts(&prompts);

    auto dialog = std::make_unique<host::CTamselAppDlg>(library->createControl(nullptr));
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    save(dialog.get(), QStringLiteral("01-tamselapp"));

    QColor faceWhileRunning;
    QStringList tabs;
    QWidget* rampWindow = nullptr;
    QElapsedTimer rampStarted;
    QModelIndex target;
    QWidget* positionPage = nullptr;
    // The run's language, as its tabs show it.
    const auto inGerman = [&] { return tabs.contains(QStringLiteral("Wartung")); };
    QString maxCurrentBefore, refusal, refusedField, closeQuestion, statusBeforeKill, lostIndicator, lostStatus;
    bool markedWhileTyped = false, markedWithMessage = false, markedAfterValue = true, openAfterNo = false;
    int lostState = -1;
    int scanBarValue = -1, scanBarMaximum = -1;
    QWidget* trendWindow = nullptr;
    QElapsedTimer trendShown;
    QString trendReadout;
    QStringList trendLines;
    bool trendVisible = false;
    QString scanBarText;
    bool scanStopEnabled = false;
    std::string lostMotionEnables;
    // The ramp chart's axis titles and its largest value; the question's
    // buttons (Qt's own); the test runner's place against the screen's.
    QStringList rampAxes;
    double rampLargest = 0.0;
    QStringList questionButtons;
    QRect runnerFrame, screenArea;
    ModalDriver driver;
    driver
        .then("the start dialog: CANopen, Start", ModalDriver::dialog("IDD_232"),
              [](QWidget* w) {
                  if (!ModalDriver::choose(w, 238, 7))
                      return false;
                  save(w, QStringLiteral("02-start-dialog"));
                  return ModalDriver::click(w, 239);
              })
        .then("the bit rate", ModalDriver::dialog("IDD_210"),
              [](QWidget* w) {
                  if (!ModalDriver::choose(w, 219, 0))
                      return false;
                  save(w, QStringLiteral("03-bit-rate"));
                  return ModalDriver::click(w, 1);
              })
        .then("the start dialog during the scan, its bar part way", ModalDriver::dialog("IDD_232"),
              [&](QWidget* w) {
                  if (!ModalDriver::child<QLabel>(w, 232)->text().contains(QStringLiteral("Bus Scan")))
                      return false;
                  auto* bar = ModalDriver::child<QProgressBar>(w, 216);
                  auto* barText = ModalDriver::child<QLabel>(w, 217);
                  // Once the pace is known, so that the time left shows.
                  if (!bar || !barText || !bar->isVisible() || bar->value() <= 0 ||
                      !(barText->text().contains(QStringLiteral("left")) ||
                        barText->text().contains(QStringLiteral("noch"))))
                      return false;
                  scanBarValue = bar->value();
                  scanBarMaximum = bar->maximum();
                  scanBarText = barText->text();
                  scanStopEnabled = ModalDriver::child<QPushButton>(w, 218)->isEnabled();
                  save(w, QStringLiteral("04-start-dialog-scan"));
                  return true;
              })
        .then(
            "the slave list; Connect", ModalDriver::dialog("IDD_232"),
            [](QWidget* w) {
                if (ModalDriver::child<QListWidget>(w, 210)->count() == 0)
                    return false;
                ModalDriver::child<QListWidget>(w, 210)->setCurrentRow(0);
                save(w, QStringLiteral("05-slave-list"));
                return ModalDriver::click(w, 213);
            },
            120000)
        .then(
            "the data sheet", ModalDriver::fileDialog(),
            [](QWidget* w) {
                if (!ModalDriver::typeFileName(
                        w, QString::fromStdString(testenv::sourceDir() + "/sim/devices/eds/VPD-480.eds")))
                    return false;
                save(w, QStringLiteral("06-data-sheet"));
                return ModalDriver::accept(w);
            },
            60000)
        .then(
            "the sheet, each tab; the face; an edit", ModalDriver::dialog("CProperty"),
            [&](QWidget* w) {
                auto* tabWidget = w->findChild<QTabWidget*>(QStringLiteral("tabs"));
                if (!tabWidget || tabWidget->count() == 0)
                    return false;
                tabs.clear();
                for (int i = 0; i < tabWidget->count(); ++i) {
                    tabWidget->setCurrentIndex(i);
                    tabs << tabWidget->tabText(i);
                    save(w, QStringLiteral("07-sheet-%1").arg(i + 1));
                }
                // The single ramp page, opened from the velocity page's
                // button; a ramp runs while the rest goes on, its chart is
                // taken before the sheet closes.
                if (auto* singleRamp = w->findChild<QPushButton*>(QStringLiteral("singleRamp"))) {
                    for (int i = 0; i < tabWidget->count(); ++i)
                        if (tabWidget->widget(i)->isAncestorOf(singleRamp))
                            tabWidget->setCurrentIndex(i);
                    singleRamp->click();
                    if (auto* rampPage = w->findChild<QWidget*>(QStringLiteral("242")))
                        rampWindow = rampPage->window();
                    if (rampWindow) {
                        // Velocity, acceleration and deceleration near 80 %,
                        // a distance of about a sixth of the range upward:
                        // clicks at those angles of the knobs.
                        const struct {
                            const char* knob;
                            QPoint at;
                        } turns[] = {{"283", {90, 40}}, {"282", {90, 40}}, {"281", {90, 40}}, {"280", {70, 10}}};
                        for (const auto& turn : turns)
                            if (auto* knob = rampWindow->findChild<QWidget*>(QString::fromLatin1(turn.knob)))
                                QTest::mouseClick(knob, Qt::LeftButton, {}, turn.at);
                        if (auto* start = rampWindow->findChild<QPushButton*>(QStringLiteral("212")))
                            start->click();
                        rampStarted.start();
                    }
                }
                QWidget* face = dialog->control();
                faceWhileRunning = face->grab().toImage().pixelColor(2, 2);
                save(dialog.get(), QStringLiteral("08-tamselapp-running"));
                // An edit of the profile acceleration asks before it writes;
                // the grid is on the object directory page.
                QTableView* grid = nullptr;
                for (int i = 0; i < tabWidget->count() && !grid; ++i)
                    if ((grid = tabWidget->widget(i)->findChild<QTableView*>()))
                        tabWidget->setCurrentIndex(i);
                if (!grid)
                    return false;
                int row = -1;
                for (int r = 0; r < grid->model()->rowCount() && row < 0; ++r)
                    if (grid->model()->index(r, 0).data().toString().contains(QStringLiteral("6083")))
                        row = r;
                if (row < 0 || !(grid->model()->index(row, pages::kColValue).flags() & Qt::ItemIsEditable))
                    return false;
                target = grid->model()->index(row, pages::kColValue);
                grid->setCurrentIndex(target);
                grid->edit(target);
                auto* editor = grid->viewport()->findChild<QComboBox*>();
                if (!editor)
                    return false;
                editor->setEditText(QStringLiteral("12345"));
                QTest::keyClick(editor, Qt::Key_Return);
                return true;
            },
            120000)
        .then("the question", ModalDriver::messageBox(),
              [&](QWidget* w) {
                  save(w, QStringLiteral("09-message-box"));
                  for (QAbstractButton* b : qobject_cast<QMessageBox*>(w)->buttons())
                      questionButtons << b->text().remove(QLatin1Char('&'));
                  qobject_cast<QMessageBox*>(w)->button(QMessageBox::No)->click();
                  return true;
              })
        .then(
            "a live trend of two objects from the object directory page", ModalDriver::dialog("CProperty"),
            [&](QWidget* w) {
                auto* tabWidget = w->findChild<QTabWidget*>(QStringLiteral("tabs"));
                QTableView* grid = nullptr;
                for (int i = 0; tabWidget && i < tabWidget->count() && !grid; ++i)
                    if ((grid = tabWidget->widget(i)->findChild<QTableView*>()))
                        tabWidget->setCurrentIndex(i);
                if (!grid)
                    return false;
                QWidget* page = grid->parentWidget();
                if (!trendWindow) {
                    for (const char* object : {"6064", "6041"})
                        for (int r = 0; r < grid->model()->rowCount(); ++r)
                            if (grid->model()->index(r, 0).data().toString().contains(QLatin1String(object))) {
                                grid->setCurrentIndex(grid->model()->index(r, pages::kColValue));
                                press(page->findChild<QPushButton*>(QString::number(pages::IDC_OD_TREND)));
                                break;
                            }
                    trendWindow = page->findChild<QWidget*>(QString::fromLatin1(pages::kTrendWindowName));
                    return false;
                }
                // A few seconds of samples, then the cursor at the middle.
                auto* chartView = trendWindow->findChild<QAbstractScrollArea*>(QString::number(pages::IDC_TREND_CHART));
                auto* readout = trendWindow->findChild<QLabel*>(QString::number(pages::IDC_TREND_READOUT));
                if (!chartView || !readout || !trendShown.isValid()) {
                    trendShown.start();
                    return false;
                }
                if (trendShown.elapsed() < 3000)
                    return false;
                const QPoint middle = chartView->viewport()->rect().center();
                QMouseEvent move(QEvent::MouseMove, QPointF(middle),
                                 chartView->viewport()->mapToGlobal(QPointF(middle)), Qt::NoButton, Qt::NoButton,
                                 Qt::NoModifier);
                QCoreApplication::sendEvent(chartView->viewport(), &move);
                trendReadout = readout->text();
                trendVisible = trendWindow->isVisible();
                // The window's class lives in the control's library: its chart view is found by name.
                if (auto* view = trendWindow->findChild<QChartView*>(QString::number(pages::IDC_TREND_CHART)))
                    for (QAbstractSeries* line : view->chart()->series())
                        trendLines << line->name();
                save(trendWindow, QStringLiteral("14-live-trend"));
                trendWindow->close();
                return true;
            },
            60000)
        .then(
            "the single ramp's chart after a few seconds of its run; close the sheet", ModalDriver::dialog("CProperty"),
            [&](QWidget* w) {
                if (rampWindow) {
                    if (rampStarted.elapsed() < 3000)
                        return false;
                    save(rampWindow, QStringLiteral("07-sheet-single-ramp"));
                    if (auto* chart = rampWindow->findChild<QChartView*>(QStringLiteral("260"))) {
                        for (QAbstractAxis* axis : chart->chart()->axes())
                            rampAxes << axis->titleText();
                        for (QAbstractSeries* series : chart->chart()->series())
                            if (auto* line = qobject_cast<QLineSeries*>(series))
                                for (const QPointF& p : line->points())
                                    rampLargest = std::max(rampLargest, std::fabs(p.y()));
                    }
                    // Stopped before the sheet closes, which otherwise asks
                    // whether to stop a drive still in use.
                    if (auto* stop = rampWindow->findChild<QPushButton*>(QStringLiteral("1042")))
                        stop->click();
                    rampWindow->close();
                    rampWindow = nullptr;
                }
                auto* tabWidget = w->findChild<QTabWidget*>(QStringLiteral("tabs"));
                // The test runner from the service page, on the screen.
                if (auto* runTests = w->findChild<QPushButton*>(QString::fromLatin1(pages::kRunTestsButton));
                    runTests && tabWidget && runnerFrame.isNull()) {
                    for (int i = 0; i < tabWidget->count(); ++i)
                        if (tabWidget->widget(i)->isAncestorOf(runTests))
                            tabWidget->setCurrentIndex(i);
                    runTests->click();
                    // No waiting for it to show: a nested event loop here
                    // would let the driver run its next steps inside this one.
                    if (auto* runner = w->findChild<QWidget*>(QStringLiteral("runTestWindow"));
                        runner && runner->isVisible()) {
                        runnerFrame = runner->frameGeometry();
                        screenArea = runner->screen()->availableGeometry();
                        save(runner, QStringLiteral("13-test-runner"));
                        runner->close();
                    }
                    // Without a window manager the sheet takes the focus back only when told.
                    w->activateWindow();
                }
                // On to the positioning page: its controller enabled.
                positionPage = positioningPage(w);
                if (!positionPage || !tabWidget)
                    return false;
                tabWidget->setCurrentWidget(positionPage);
                return true;
            },
            30000)
        .then(
            "the positioning page active: enable the controller", ModalDriver::dialog("CProperty"),
            [&](QWidget*) { return press(byId(positionPage, pages::IDC_POS_ENABLE)); }, 30000)
        .then(
            "operation enabled: a maximum current beyond its object typed", ModalDriver::dialog("CProperty"),
            [&](QWidget*) {
                if (indicatorState(positionPage) != pages::INDICATOR_GREEN ||
                    !byId(positionPage, pages::IDC_POS_MAX_CURRENT)->isEnabled())
                    return false;
                auto* field = byId<QLineEdit>(positionPage, pages::IDC_POS_MAX_CURRENT);
                maxCurrentBefore = field->text();
                field->setFocus();
                field->selectAll();
                QTest::keyClicks(field, QStringLiteral("99999999"));
                markedWhileTyped = field->property(pages::kRefusedProperty).toBool();
                QTest::keyClick(field, Qt::Key_Return);
                return true;
            },
            30000)
        .then("the refusal naming the range", ModalDriver::messageBox(),
              [&](QWidget* w) {
                  auto* field = byId<QLineEdit>(positionPage, pages::IDC_POS_MAX_CURRENT);
                  refusal = qobject_cast<QMessageBox*>(w)->text();
                  refusedField = field->text();
                  markedWithMessage = field->property(pages::kRefusedProperty).toBool();
                  save(positionPage->window(), QStringLiteral("10-refused-value"));
                  save(w, QStringLiteral("10-refused-value-message"));
                  qobject_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click();
                  return true;
              })
        .then("the field holds the drive's value again; Close", ModalDriver::dialog("CProperty"),
              [&](QWidget* w) {
                  auto* field = byId<QLineEdit>(positionPage, pages::IDC_POS_MAX_CURRENT);
                  field->setText(maxCurrentBefore);
                  emit field->editingFinished();
                  markedAfterValue = field->property(pages::kRefusedProperty).toBool();
                  return ModalDriver::click(w, 2);
              })
        .then("the close question: No", ModalDriver::messageBox(),
              [&](QWidget* w) {
                  closeQuestion = qobject_cast<QMessageBox*>(w)->text();
                  save(w, QStringLiteral("11-close-question"));
                  qobject_cast<QMessageBox*>(w)->button(QMessageBox::No)->click();
                  return true;
              })
        .then("the sheet stayed: the drive's process killed", ModalDriver::dialog("CProperty"),
              [&](QWidget* w) {
                  openAfterNo = w->isVisible();
                  statusBeforeKill = byId<QPlainTextEdit>(positionPage, pages::IDC_POS_STATUS)->toPlainText();
                  drive.signal(SIGKILL);
                  return true;
              })
        .then(
            "the page shows the drive lost; close the sheet", ModalDriver::dialog("CProperty"),
            [&](QWidget* w) {
                const QString lost =
                    inGerman() ? QStringLiteral("Antrieb antwortet nicht") : QStringLiteral("Drive not responding");
                if (!indicatorText(positionPage).startsWith(lost))
                    return false;
                lostIndicator = indicatorText(positionPage);
                lostState = indicatorState(positionPage);
                lostStatus = byId<QPlainTextEdit>(positionPage, pages::IDC_POS_STATUS)->toPlainText();
                for (int id : {pages::IDC_POS_MANUAL, pages::IDC_POS_CYCLIC, pages::IDC_POS_JOG_UP,
                               pages::IDC_POS_JOG_DOWN, pages::IDC_POS_HOMING})
                    lostMotionEnables += byId(positionPage, id)->isEnabled() ? '1' : '0';
                save(w, QStringLiteral("12-drive-lost"));
                return ModalDriver::click(w, 2);
            },
            30000);
    driver.start();
    const QPointF at(50, 100);
    QWidget* face = dialog->control();
    QMouseEvent event(QEvent::MouseButtonDblClick, at, face->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(face, &event);
    driver.stop();
    EXPECT_EQ(driver.failed(), "") << "steps done: " << driver.done().size();
    EXPECT_TRUE(driver.finished());

    // The scan's bar part way: both passes over every node id, "n of N"
    // and the time left, and the stop offered.
    EXPECT_EQ(scanBarMaximum, 254);
    EXPECT_GT(scanBarValue, 0);
    EXPECT_LT(scanBarValue, 254);
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral("^%1 (of 254, about \\d+:\\d\\d left|von 254, noch etwa \\d+:\\d\\d)$").arg(scanBarValue))
            .match(scanBarText)
            .hasMatch())
        << scanBarText.toStdString();
    EXPECT_TRUE(scanStopEnabled);
    // The live trend: shown, and the cursor names both objects' samples.
    EXPECT_TRUE(trendVisible);
    EXPECT_TRUE(trendReadout.startsWith(QStringLiteral("t = "))) << trendReadout.toStdString();
    EXPECT_TRUE(trendReadout.contains(QStringLiteral("0x6064:0 ")) &&
                trendReadout.contains(QStringLiteral("0x6041:0 ")))
        << trendReadout.toStdString();
    // Each line named with its object's unit where the drive profile has
    // one: the position in increments, the status word without.
    EXPECT_EQ(trendLines.size(), 2) << trendLines.join(QLatin1Char('|')).toStdString();
    if (trendLines.size() == 2) {
        EXPECT_TRUE(trendLines[0].startsWith(QStringLiteral("0x6064:0 ")) &&
                    trendLines[0].endsWith(QStringLiteral(" [inc]")))
            << trendLines[0].toStdString();
        EXPECT_TRUE(trendLines[1].startsWith(QStringLiteral("0x6041:0 ")) && !trendLines[1].contains(QLatin1Char('[')))
            << trendLines[1].toStdString();
    }
    EXPECT_TRUE(trendReadout.contains(QRegularExpression(QStringLiteral("0x6064:0 [^=]+ = -?\\d+ \\[inc\\]"))))
        << trendReadout.toStdString();
    EXPECT_EQ(faceWhileRunning, QColor(0, 255, 0));
    EXPECT_FALSE(tabs.isEmpty());
    // The service page is among the tabs shot.
    EXPECT_TRUE(tabs.contains(QStringLiteral("Wartung")) || tabs.contains(QStringLiteral("Service")))
        << tabs.join(QLatin1Char(' ')).toStdString();
    const bool german = inGerman();
    // The refused number: marked from the keystroke that took it beyond
    // the object, kept as typed, the message naming the object's range
    // (the drive's maximum current, an UNSIGNED16); the drive's own value
    // typed again is taken.
    EXPECT_TRUE(markedWhileTyped);
    EXPECT_TRUE(markedWithMessage);
    EXPECT_EQ(refusedField, QStringLiteral("99999999"));
    EXPECT_EQ(refusal, german ? QStringLiteral("Wert außerhalb des Bereichs. Erlaubt: 0 … 65535")
                              : QStringLiteral("Value out of range. Allowed: 0 ... 65535"));
    EXPECT_FALSE(markedAfterValue) << maxCurrentBefore.toStdString();
    // The question before the sheet closes on an enabled drive; No kept it.
    EXPECT_EQ(closeQuestion,
              german ? QStringLiteral("Der Antrieb ist freigegeben oder fährt.\nBeim Schließen wird er angehalten und "
                                      "gesperrt.\n\nTrotzdem schließen?")
                     : QStringLiteral("The drive is enabled or moving.\nClosing stops it and disables operation.\n\n"
                                      "Close anyway?"));
    EXPECT_TRUE(openAfterNo);
    // The killed drive: said so in red and first in the status, no
    // motion control left to press.
    const QString lost = german ? QStringLiteral("Antrieb antwortet nicht") : QStringLiteral("Drive not responding");
    EXPECT_TRUE(lostIndicator.startsWith(lost)) << lostIndicator.toStdString();
    EXPECT_EQ(lostState, pages::INDICATOR_RED);
    EXPECT_TRUE(lostStatus.startsWith(lost)) << lostStatus.toStdString();
    // ... and nothing left in it of the run before, which said all was well.
    const QString lastBefore = statusBeforeKill.split(QLatin1Char('\n')).last().trimmed();
    EXPECT_FALSE(lastBefore.isEmpty());
    EXPECT_FALSE(lostStatus.contains(lastBefore)) << lostStatus.toStdString();
    EXPECT_EQ(lostMotionEnables, "00000");
    // The ramp chart in the drive's units: an axis per curve, titled
    // whole, values beyond the fractions the chart once showed.
    EXPECT_TRUE(rampAxes.contains(QStringLiteral("t [sec]"))) << rampAxes.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(rampAxes.contains(QStringLiteral("I [A]"))) << rampAxes.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(rampAxes.contains(QStringLiteral("s [inc]")) || rampAxes.contains(QStringLiteral("s [mm]")))
        << rampAxes.join(QLatin1Char('|')).toStdString();
    EXPECT_GT(rampLargest, 1.0);
    // Qt's own buttons speak the run's language.
    EXPECT_TRUE(questionButtons.contains(german ? QStringLiteral("Nein") : QStringLiteral("No")))
        << questionButtons.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(questionButtons.contains(german ? QStringLiteral("Ja") : QStringLiteral("Yes")))
        << questionButtons.join(QLatin1Char('|')).toStdString();
    // The test runner whole on the screen.
    EXPECT_FALSE(runnerFrame.isNull());
    EXPECT_TRUE(screenArea.contains(runnerFrame))
        << runnerFrame.x() << "," << runnerFrame.y() << " " << runnerFrame.width() << "x" << runnerFrame.height();
    EXPECT_GE(g_saved.size(), 15) << g_saved.join(QLatin1Char(' ')).toStdString();
    for (const QString& path : g_saved)
        EXPECT_GT(QFileInfo(path).size(), 1000) << path.toStdString();
    dialog.reset();
    library->setPrompts(nullptr);
    drive.stop();
    hub.stop();
    std::printf("screenshots in %s\n", folder().toLocal8Bit().constData());
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
