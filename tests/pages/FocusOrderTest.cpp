// The keyboard's way through every window of the control: the start
// dialog, the bit-rate, serial, LSS and PROFINET station dialogs, the
// sheet with each of its pages, the single ramp window, the positioning
// page with its controller enabled and the test runner, opened offscreen over
// the fake drive; Tab pressed round each (tests/control/support/FocusChain.h).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QSet>
#include <QShortcut>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

#include "control/dialogs/BaudrateDlg.h"
#include "control/dialogs/InitDlg.h"
#include "control/dialogs/LssDlg.h"
#include "control/dialogs/ProfinetDlg.h"
#include "control/dialogs/Property.h"
#include "control/dialogs/SerialSettingsDlg.h"
#include "control/support/FocusChain.h"
#include "pages/ODViewPageWidget.h"
#include "pages/PVPageWidget.h"
#include "pages/PositionDlg.h"
#include "pages/PositionPageWidget.h"
#include "pages/DrivePageWidgets.h"
#include "pages/RampendefPageWidget.h"
#include "pages/ServicePageWidget.h"
#include "pages/ServiceDlg.h"
#include "pages/ODView.h"
#include "pages/PVDlg.h"
#include "support/QtApp.h"
#include "testsuite/RunTestPageWidget.h"
#include "tests/pages/DriveFake.h"
#include "tests/pages/SheetPages.h"

using namespace drivefake;

namespace {

// One device without a node id, found at once: the LSS dialog's inputs
// all take input.
class OneDevice final : public ILssService {
public:
    int fastscan() override { return 0; }
    std::vector<canopen::LssDevice> found() override { return {{0x1234, 1, 2, 77}}; }
    uint8_t bitRateIndex() override { return 8; }
    int configureNodeId(const canopen::LssDevice&, int) override { return 0; }
    int configureBitRate(const canopen::LssDevice&, int) override { return 0; }
    int store(const canopen::LssDevice&) override { return 0; }
    int activateBitRate(int) override { return 0; }
    std::string lastText() override { return {}; }
};

class FocusOrderTest : public DrivePageFixture {
protected:
    void SetUp() override {
        testenv::ensureApplication("test_focus_order");
        DrivePageFixture::SetUp();
        drive = std::make_unique<FakeDrive>(OD_TYPE_CANOPEN);
        sheetPages.emplace(env.windowsDir() + "/" + pages::kProfileTableName);
    }
    void TearDown() override {
        sheetPages.reset();
        DrivePageFixture::TearDown();
    }

    // Shown and active, as a window the user types into.
    static void active(QWidget& w) {
        w.show();
        w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    }
    // The faults of one window, each named with the window.
    void walk(QWidget* top, const QString& where, int atLeast) {
        const focuschain::Walk chain(top);
        for (const QString& fault : chain.faults())
            m_faults << where + QStringLiteral(": ") + fault;
        if (chain.chain().size() < atLeast)
            m_faults << where + QStringLiteral(": only %1 stops").arg(chain.chain().size());
        if (!chain.faults().isEmpty()) {
            QStringList names;
            for (QWidget* w : chain.chain())
                names << focuschain::nameOf(w) +
                             QStringLiteral("@%1,%2").arg(w->mapTo(top, QPoint()).x()).arg(w->mapTo(top, QPoint()).y());
            m_faults << where + QStringLiteral(": way ") + names.join(QStringLiteral(" "));
        }
    }
    // Each of the sheet's pages shown once, as the user opens them (each
    // page's logic then gave its controls their texts and tips); visit
    // after each.
    static void eachPage(CProperty& sheet, const std::function<void(QTabWidget& tabs, int page)>& visit) {
        auto* tabs = sheet.findChild<QTabWidget*>(QStringLiteral("tabs"));
        ASSERT_NE(tabs, nullptr);
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            QApplication::processEvents();
            visit(*tabs, i);
        }
    }
    QStringList m_faults;
    std::optional<SheetPages> sheetPages;
};

TEST_F(FocusOrderTest, TabReachesEveryInputOfEveryWindowInReadingOrder) {
    g_language.store(1);
    CInitDlg start([] {});
    active(start);
    walk(&start, QStringLiteral("start dialog"), 3);

    CBaudrateDlg bitRate;
    active(bitRate);
    walk(&bitRate, QStringLiteral("bit-rate dialog"), 2);

    CSerialSettingsDlg serial(nullptr, env.dir().path());
    active(serial);
    walk(&serial, QStringLiteral("serial dialog"), 3);

    {
        CProperty sheet(QStringLiteral(" Velmora"), nullptr, 0, *drive);
        active(sheet);
        ASSERT_NO_FATAL_FAILURE(eachPage(
            sheet, [&](QTabWidget& tabs, int i) { walk(&sheet, QStringLiteral("sheet/") + tabs.tabText(i), 3); }));
        auto* tabs = sheet.findChild<QTabWidget*>(QStringLiteral("tabs"));
        ASSERT_NE(tabs, nullptr);
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->widget(i)->findChild<QPushButton*>(QString::fromLatin1(pages::kSingleRampButton)))
                tabs->setCurrentIndex(i);
        auto* singleRamp = sheet.findChild<QPushButton*>(QString::fromLatin1(pages::kSingleRampButton));
        ASSERT_NE(singleRamp, nullptr);
        singleRamp->click();
        auto* ramp = sheet.findChild<pages::RampendefPageWidget*>();
        ASSERT_NE(ramp, nullptr);
        active(*ramp->window());
        walk(ramp->window(), QStringLiteral("single ramp"), 3);
        ramp->window()->close();
    }

    // The positioning page with its controller enabled: every field and
    // button of it takes input.
    {
        pages::PositionPageWidget position(*drive, env.windowsDir() + "/" + pages::kProfileTableName, std::string(),
                                           nullptr, &clock);
        active(position);
        QTest::mouseClick(position.findChild<QPushButton*>(QString::number(pages::IDC_POS_ENABLE)), Qt::LeftButton);
        for (int i = 0; i < 10; ++i) { // the 50 ms tick comes with the 10th poll
            drive->Step();
            clock.advance(5);
            position.tick();
        }
        ASSERT_EQ(position.indicator()->state(), pages::INDICATOR_GREEN);
        walk(&position, QStringLiteral("positioning, enabled"), 8);
    }

    {
        OneDevice service;
        CLssDlg lss(service);
        active(lss);
        QApplication::processEvents(); // the scan when the dialog opens
        walk(&lss, QStringLiteral("LSS dialog"), 3);
    }
    {
        ProfinetNetwork network;
        network.interfaces = [] { return std::vector<std::string>{"eth0", "eth1"}; };
        network.scan = [](const std::string&, std::string&) { return std::vector<profidrive::ProfinetStation>{}; };
        network.setIp = [](const std::string&, const std::string&, const std::string&, const std::string&,
                           const std::string&, bool, std::string&) { return false; };
        CProfinetDlg profinet(nullptr, network);
        active(profinet);
        walk(&profinet, QStringLiteral("PROFINET dialog"), 3);
    }

    std::unique_ptr<QWidget> runner(testsuite::createRunTestPageWidget());
    runner->resize(900, 560);
    active(*runner);
    walk(runner.get(), QStringLiteral("test runner"), 2);
    runner.reset();

    EXPECT_TRUE(m_faults.isEmpty()) << m_faults.join(QLatin1Char('\n')).toStdString();
}

// The main actions of every page and of the test runner are pressed by a
// function key, named in the button's tip, also once the page's logic gave
// the button its text and tip; no two buttons of a window share one.
TEST_F(FocusOrderTest, MainActionsHaveTheirFunctionKeysNamedInTheirTips) {
    g_language.store(1);
    struct Case {
        const char* window;
        int id;
        Qt::Key key;
    } const cases[] = {
        {"223", pages::IDC_POS_ENABLE, Qt::Key_F2},       {"223", pages::IDC_POS_MANUAL, Qt::Key_F3},
        {"223", pages::IDC_POS_HOMING, Qt::Key_F4},       {"223", pages::IDC_POS_CYCLIC, Qt::Key_F5},
        {"223", pages::IDC_POS_STOP, Qt::Key_F6},         {"258", pages::IDC_PV_ON_OFF, Qt::Key_F5},
        {"222", pages::IDC_OD_READ_SELECTED, Qt::Key_F7}, {"222", pages::IDC_OD_CYCLIC, Qt::Key_F8},
        {"227", pages::IDC_SERVICE_SAVE_OD, Qt::Key_F7},  {"227", pages::IDC_SERVICE_LOAD_XML, Qt::Key_F8},
        {"runner", testsuite::IDC_RT_RUN, Qt::Key_F5},    {"runner", testsuite::IDC_RT_STOP, Qt::Key_F6},
    };
    // The key that presses a button: its own or a shortcut that belongs to it.
    const auto keyOf = [](const QAbstractButton* button) {
        if (!button->shortcut().isEmpty())
            return button->shortcut();
        const QList<QShortcut*> own = button->findChildren<QShortcut*>(Qt::FindDirectChildrenOnly);
        return own.isEmpty() ? QKeySequence() : own.front()->key();
    };
    CProperty sheet(QStringLiteral(" Velmora"), nullptr, 0, *drive);
    // Shown, so that each page's logic gave its buttons their texts and tips.
    active(sheet);
    ASSERT_NO_FATAL_FAILURE(eachPage(sheet, [](QTabWidget&, int) {}));
    std::unique_ptr<QWidget> runner(testsuite::createRunTestPageWidget());
    const auto windowOf = [&](const QString& name) -> QWidget* {
        if (name == QStringLiteral("runner"))
            return runner.get();
        return sheet.findChild<QWidget*>(QStringLiteral("IDD_") + name);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.window) + "/" + std::to_string(c.id));
        QWidget* window = windowOf(QString::fromLatin1(c.window));
        ASSERT_NE(window, nullptr);
        const QString name = window == runner.get() ? QStringLiteral("IDC_%1").arg(c.id) : QString::number(c.id);
        auto* button = window->findChild<QAbstractButton*>(name);
        ASSERT_NE(button, nullptr);
        const QKeySequence key(c.key);
        EXPECT_EQ(keyOf(button), key);
        EXPECT_TRUE(button->toolTip().contains(key.toString(QKeySequence::NativeText)))
            << button->toolTip().toStdString();
    }
    for (const char* name : {"223", "258", "222", "227", "runner"}) {
        SCOPED_TRACE(name);
        QWidget* window = windowOf(QString::fromLatin1(name));
        ASSERT_NE(window, nullptr);
        QSet<QKeySequence> keys;
        for (const QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
            const QKeySequence key = keyOf(button);
            if (key.isEmpty())
                continue;
            EXPECT_FALSE(keys.contains(key)) << key.toString().toStdString();
            keys.insert(key);
        }
    }
}

// The walk itself: a way back along a row, a hidden field passed by, and
// a field Tab never reaches behind a box that keeps Tab, each found.
TEST_F(FocusOrderTest, TheWalkFindsAnUnreachedInputAndAStepBack) {
    QWidget window;
    auto* left = new QLineEdit(&window);
    left->setObjectName(QStringLiteral("left"));
    left->setGeometry(10, 10, 80, 24);
    auto* right = new QLineEdit(&window);
    right->setObjectName(QStringLiteral("right"));
    right->setGeometry(110, 10, 80, 24);
    auto* below = new QLineEdit(&window);
    below->setObjectName(QStringLiteral("below"));
    below->setGeometry(10, 90, 80, 24);
    auto* hidden = new QLineEdit(&window);
    hidden->setGeometry(10, 130, 80, 24);
    hidden->hide();
    window.resize(220, 170);
    QWidget::setTabOrder(right, left); // right, left, below: back along the row
    QWidget::setTabOrder(left, below);
    active(window);
    {
        const focuschain::Walk walk(&window);
        const QString faults = walk.faults().join(QLatin1Char('\n'));
        EXPECT_TRUE(faults.contains(QStringLiteral("right -> left: back along a row"))) << faults.toStdString();
        EXPECT_EQ(walk.faults().size(), 1) << faults.toStdString();
        EXPECT_FALSE(walk.chain().contains(hidden));
    }
    // A text box that keeps Tab for itself: whatever follows it is out of
    // the keyboard's reach.
    auto* trap = new QPlainTextEdit(&window);
    trap->setObjectName(QStringLiteral("trap"));
    trap->setGeometry(110, 50, 80, 24);
    trap->show();
    QWidget::setTabOrder(left, right);
    QWidget::setTabOrder(right, trap);
    QWidget::setTabOrder(trap, below);
    {
        const focuschain::Walk walk(&window);
        EXPECT_EQ(walk.chain(), (QList<QWidget*>{left, right, trap}));
        const QString faults = walk.faults().join(QLatin1Char('\n'));
        EXPECT_TRUE(faults.contains(QStringLiteral("below: enabled input not reached by Tab"))) << faults.toStdString();
    }
    trap->setTabChangesFocus(true);
    {
        const focuschain::Walk walk(&window);
        EXPECT_EQ(walk.chain(), (QList<QWidget*>{left, right, trap, below}));
        EXPECT_TRUE(walk.faults().isEmpty()) << walk.faults().join(QLatin1Char('\n')).toStdString();
    }
}

} // namespace
