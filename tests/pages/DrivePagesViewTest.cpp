// The drive pages as windows, offscreen, over the fake drive: typed field
// entries (also under a German process locale), the controller enable and
// a positioning shown on the indicator and the sliders, the velocity
// page's button to the single ramp page and its chart after a run, the
// sheet's tabs for a drive and for a device that is no drive, and the
// sheet's question before it closes on a drive a page keeps enabled.
#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractSeries>
#include <QChart>
#include <QImage>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTest>

#include <clocale>
#include <functional>
#include <memory>

#include "control/dialogs/DialogText.h"
#include "control/dialogs/Property.h"
#include "pages/DrivePageWidgets.h"
#include "pages/PVDlg.h"
#include "pages/PVPageWidget.h"
#include "pages/PositionDlg.h"
#include "pages/PositionPageWidget.h"
#include "pages/RampendefDlg.h"
#include "pages/RampendefPageWidget.h"
#include "pages/SheetClose.h"
#include "pages/TrendWindow.h"
#include "support/QtApp.h"
#include "tests/pages/DriveFake.h"

using namespace drivefake;

namespace {

void ensureApplication() { testenv::ensureApplication("test_drive_pages_view"); }

class DrivePagesViewTest : public DrivePageFixture {
protected:
    void SetUp() override {
        ensureApplication();
        DrivePageFixture::SetUp();
        drive = std::make_unique<FakeDrive>(OD_TYPE_CANOPEN);
    }
    void TearDown() override {
        position.reset();
        pv.reset();
        DrivePageFixture::TearDown();
    }
    pages::PositionPageWidget& positionPage() {
        if (!position) {
            position = std::make_unique<pages::PositionPageWidget>(
                *drive, env.windowsDir() + "/" + pages::kProfileTableName, std::string(), nullptr, &clock);
            position->show();
        }
        return *position;
    }
    template <class T> T* child(QWidget& page, int id) { return page.findChild<T*>(QString::number(id)); }
    // Drive steps and page ticks on the manual clock.
    template <class Page> void run(Page& page, int ticks, uint32_t tickMs) {
        for (int i = 0; i < ticks; ++i) {
            drive->Step();
            clock.advance(tickMs);
            page.tick();
        }
    }
    // The fields take input once the controller is enabled.
    void enableController(pages::PositionPageWidget& page) {
        QTest::mouseClick(child<QPushButton>(page, pages::IDC_POS_ENABLE), Qt::LeftButton);
        run(page, 10, 5); // the 50 ms tick comes with the 10th poll
        ASSERT_EQ(page.indicator()->state(), pages::INDICATOR_GREEN);
    }
    void typeInto(QLineEdit* edit, const QString& text) {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
    }

    std::unique_ptr<pages::PositionPageWidget> position;
    std::unique_ptr<pages::PVPageWidget> pv;
};

TEST_F(DrivePagesViewTest, TargetFieldKeepsTypedTextAndRefusesCommaUnderAnyLocale) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        if (!std::setlocale(LC_ALL, locale)) {
            ADD_FAILURE() << "locale " << locale << " is not installed";
            continue;
        }
        shown.clear();
        position.reset();
        drive->unit = 0;
        pages::PositionPageWidget& page = positionPage();
        auto* target = child<QLineEdit>(page, pages::IDC_POS_TARGET_TEXT);
        ASSERT_NE(target, nullptr);
        EXPECT_FALSE(target->isEnabled());
        enableController(page);
        ASSERT_TRUE(target->isEnabled());
        EXPECT_EQ(child<QListWidget>(page, pages::IDC_POS_LIST_TARGET)->item(1)->text(), "100.0000") << locale;
        typeInto(target, "12,5");
        // Said once the entry is confirmed, not at a keystroke.
        EXPECT_EQ(count("Invalid target position"), 0u) << locale;
        EXPECT_EQ(target->text(), "12,5");
        // ... but the field shows at once that its text is refused.
        EXPECT_TRUE(target->property(pages::kRefusedProperty).toBool()) << locale;
        EXPECT_FALSE(target->styleSheet().isEmpty()) << locale;
        QTest::keyClick(target, Qt::Key_Return);
        EXPECT_EQ(count("Invalid target position"), 1u) << locale;
        typeInto(target, "12.5");
        EXPECT_EQ(page.logic().TargetPosition(), 12.5) << locale;
        EXPECT_EQ(target->text(), "12.5");
        EXPECT_FALSE(target->property(pages::kRefusedProperty).toBool()) << locale;
        EXPECT_TRUE(target->styleSheet().isEmpty()) << locale;
        typeInto(target, "5000");
        EXPECT_EQ(child<QSlider>(page, pages::IDC_POS_TARGET_SLIDER)->value(), pages::kSliderMax) << locale;
        EXPECT_EQ(target->text(), "5000");
    }
    std::setlocale(LC_ALL, previous.c_str());
}

TEST_F(DrivePagesViewTest, LimitFieldWritesWhenTheEntryIsConfirmed) {
    drive->unit = 1;
    pages::PositionPageWidget& page = positionPage();
    enableController(page);
    auto* limit = child<QLineEdit>(page, pages::IDC_POS_LIMIT_MAX);
    typeInto(limit, "750");
    EXPECT_FALSE(drive->WasCalled("SetDrivePositionSoftwareLimitMax"));
    QTest::keyClick(limit, Qt::Key_Return);
    EXPECT_EQ(drive->softMax, 750.0);
}

// Enter confirms a typed entry: one write, and none more when the focus
// then leaves the field (by Tab, as a keyboard user goes on) or Enter is
// pressed again on the same text.
TEST_F(DrivePagesViewTest, EnterConfirmsAnEntryWithOneWrite) {
    drive->unit = 1;
    pages::PositionPageWidget& page = positionPage();
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    enableController(page);
    struct Case {
        int id;
        const char* call;
        const char* text;
    } const cases[] = {
        {pages::IDC_POS_LIMIT_MAX, "SetDrivePositionSoftwareLimitMax", "750"},
        {pages::IDC_POS_MAX_CURRENT, "SetDriveMaxCurrent", "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        auto* field = child<QLineEdit>(page, c.id);
        ASSERT_NE(field, nullptr);
        const size_t before = calls(c.call);
        typeInto(field, QString::fromLatin1(c.text));
        EXPECT_EQ(calls(c.call), before) << "typing alone writes nothing";
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(calls(c.call), before + 1);
        QTest::keyClick(field, Qt::Key_Tab);
        QApplication::processEvents();
        EXPECT_FALSE(field->hasFocus());
        EXPECT_EQ(calls(c.call), before + 1) << "leaving a confirmed field writes it again";
    }
}

// The focused control shows it: its frame (the window's first rows of
// pixels, away from the text cursor) differs from the unfocused one, for a
// button, for a field, and for a field marked as refused (whose mark is a
// style sheet's frame in place of the style's).
TEST_F(DrivePagesViewTest, TheFocusedControlShowsAFocusFrame) {
    drive->unit = 0;
    pages::PositionPageWidget& page = positionPage();
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    enableController(page);
    auto* target = child<QLineEdit>(page, pages::IDC_POS_TARGET_TEXT);
    auto* elsewhere = child<QLineEdit>(page, pages::IDC_POS_LIMIT_MAX);
    auto* manual = child<QPushButton>(page, pages::IDC_POS_MANUAL);
    ASSERT_TRUE(target && elsewhere && manual);
    // The edge of a control as drawn: its top two rows.
    const auto edge = [](QWidget* w) {
        QApplication::processEvents();
        const QImage image = w->grab().toImage();
        return image.copy(0, 0, image.width(), 2);
    };
    struct Case {
        const char* name;
        QWidget* control;
        const char* typed; // typed into the field first (nullptr: nothing)
    } const cases[] = {
        {"button", manual, nullptr},
        {"field", target, "12.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.typed)
            typeInto(static_cast<QLineEdit*>(c.control), QString::fromLatin1(c.typed));
        elsewhere->setFocus(Qt::TabFocusReason);
        const QImage without = edge(c.control);
        // Reached by Tab, as the keyboard's user reaches it (a button shows
        // its frame after a focus change by the keyboard only).
        for (int presses = 0; presses < 40 && !c.control->hasFocus(); ++presses)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_TRUE(c.control->hasFocus());
        EXPECT_NE(edge(c.control), without);
    }
    // A refused entry keeps the focus in its field; its frame is compared
    // with a twin that wears the same mark without the focus.
    typeInto(target, QStringLiteral("12,5"));
    ASSERT_TRUE(target->property(pages::kRefusedProperty).toBool());
    ASSERT_TRUE(target->hasFocus());
    QLineEdit twin(target->text(), &page);
    twin.setStyleSheet(target->styleSheet());
    twin.setGeometry(target->geometry().translated(0, 200));
    twin.show();
    EXPECT_NE(edge(target), edge(&twin)) << target->styleSheet().toStdString();
}

// Escape gives the typed text up: the drive's value shown again, the
// refusal mark gone, nothing written, not even when the focus leaves.
TEST_F(DrivePagesViewTest, EscapeGivesUpAnEntryAndWritesNothing) {
    drive->unit = 1;
    pages::PositionPageWidget& page = positionPage();
    enableController(page);
    for (const int id : {pages::IDC_POS_LIMIT_MAX, pages::IDC_POS_MAX_CURRENT}) {
        auto* field = child<QLineEdit>(page, id);
        ASSERT_NE(field, nullptr) << id;
        const QString before = field->text();
        typeInto(field, QStringLiteral("99999999"));
        QTest::keyClick(field, Qt::Key_Escape);
        EXPECT_EQ(field->text(), before) << id;
        EXPECT_FALSE(field->property(pages::kRefusedProperty).toBool()) << id;
        child<QPushButton>(page, pages::IDC_POS_ENABLE)->setFocus();
        QApplication::processEvents();
    }
    EXPECT_FALSE(drive->WasCalled("SetDrivePositionSoftwareLimitMax"));
    EXPECT_FALSE(drive->WasCalled("SetDriveMaxCurrent"));
    EXPECT_EQ(shown.size(), 0u) << "no message for a text given up";
}

TEST_F(DrivePagesViewTest, EnableAndPositioningShowOnIndicatorAndSliders) {
    pages::PositionPageWidget& page = positionPage();
    auto* manual = child<QPushButton>(page, pages::IDC_POS_MANUAL);
    auto* enable = child<QPushButton>(page, pages::IDC_POS_ENABLE);
    EXPECT_FALSE(manual->isEnabled());
    EXPECT_EQ(page.indicator()->state(), pages::INDICATOR_RED);
    enableController(page);
    EXPECT_EQ(enable->text(), "Disable Operation");
    ASSERT_TRUE(manual->isEnabled());
    typeInto(child<QLineEdit>(page, pages::IDC_POS_TARGET_TEXT), "600");
    QTest::mouseClick(manual, Qt::LeftButton);
    run(page, 200, 5);
    EXPECT_EQ(drive->actual, 600.0);
    EXPECT_EQ(child<QLabel>(page, pages::IDC_POS_ACTUAL_TEXT)->text(), "600");
    EXPECT_EQ(child<QSlider>(page, pages::IDC_POS_ACTUAL_SLIDER)->value(), page.logic().SliderOf(600));
    EXPECT_TRUE(manual->isEnabled());
}

// Each drive page's Trend button puts its actual values on a trend whose
// window opens with their lines, named with their units; the button again
// takes them off and the window goes.
TEST_F(DrivePagesViewTest, TrendButtonsShowThePagesActualValuesWithTheirUnits) {
    pv = std::make_unique<pages::PVPageWidget>(*drive, nullptr, &clock);
    pv->show();
    QTest::mouseClick(pv->findChild<QPushButton*>(QString::fromLatin1(pages::kSingleRampButton)), Qt::LeftButton);
    pages::RampendefPageWidget* ramp = pv->findChild<pages::RampendefPageWidget*>();
    ASSERT_NE(ramp, nullptr);
    struct Case {
        QWidget* page;
        int button;
        QStringList lines;
    } const cases[] = {
        {&positionPage(), pages::IDC_POS_TREND, {QStringLiteral("Actual position [inc]")}},
        {pv.get(), pages::IDC_PV_TREND, {QStringLiteral("Velocity Actual Value [rpm]")}},
        {ramp, pages::IDC_RAMP_TREND, {QStringLiteral("Actual position [inc]"), QStringLiteral("Current [A]")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        auto* button = child<QPushButton>(*c.page, c.button);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        auto* window =
            static_cast<pages::TrendWindow*>(c.page->findChild<QWidget*>(QString::fromLatin1(pages::kTrendWindowName)));
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(window->isVisible());
        QStringList names;
        for (QAbstractSeries* line : window->chart()->series())
            names << line->name();
        EXPECT_EQ(names, c.lines);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_FALSE(window->isVisible());
        window->refresh();
        EXPECT_TRUE(window->chart()->series().isEmpty()) << "its series went with it";
    }
}

// The single ramp page lives inside the velocity page's window: with its
// trend open, the velocity page's Trend button still shows the velocity
// page's own trend, not the ramp's.
TEST_F(DrivePagesViewTest, EachPageShowsItsOwnTrendWhenTheSingleRampsIsOpen) {
    pv = std::make_unique<pages::PVPageWidget>(*drive, nullptr, &clock);
    pv->show();
    QTest::mouseClick(pv->findChild<QPushButton*>(QString::fromLatin1(pages::kSingleRampButton)), Qt::LeftButton);
    pages::RampendefPageWidget* ramp = pv->findChild<pages::RampendefPageWidget*>();
    ASSERT_NE(ramp, nullptr);
    QTest::mouseClick(child<QPushButton>(*ramp, pages::IDC_RAMP_TREND), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(*pv, pages::IDC_PV_TREND), Qt::LeftButton);
    const auto own = [](QWidget* page) {
        return static_cast<pages::TrendWindow*>(
            page->findChild<QWidget*>(QString::fromLatin1(pages::kTrendWindowName), Qt::FindDirectChildrenOnly));
    };
    ASSERT_NE(own(ramp), nullptr);
    ASSERT_NE(own(pv.get()), nullptr) << "the velocity page made no window of its own";
    EXPECT_TRUE(own(pv.get())->isVisible());
    QStringList names;
    for (QAbstractSeries* line : own(pv.get())->chart()->series())
        names << line->name();
    EXPECT_EQ(names, QStringList{QStringLiteral("Velocity Actual Value [rpm]")});
    EXPECT_TRUE(own(ramp)->isVisible());
}

TEST_F(DrivePagesViewTest, VelocityPageOpensTheSingleRampWhoseChartShowsARun) {
    pv = std::make_unique<pages::PVPageWidget>(*drive, nullptr, &clock);
    pv->show();
    auto* button = pv->findChild<QPushButton*>(QString::fromLatin1(pages::kSingleRampButton));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    auto* ramp = pv->findChild<pages::RampendefPageWidget*>();
    ASSERT_NE(ramp, nullptr);
    ASSERT_TRUE(ramp->isVisible());
    EXPECT_TRUE(ramp->logic().IsActive());
    EXPECT_FALSE(pv->logic().IsActive());
    drive->stepSize = 100;
    QTest::mouseClick(ramp->control(pages::IDC_RAMP_START), Qt::LeftButton);
    EXPECT_EQ(ramp->logic().RunState(), 1);
    EXPECT_EQ(drive->target, 500.0);
    run(*ramp, 40, pages::kRampTickMs); // one drive step per page tick
    EXPECT_TRUE(ramp->logic().Done());
    EXPECT_GE(ramp->chartPointCount(0), 3);
    EXPECT_EQ(ramp->chartPointCount(0), ramp->chartPointCount(2));
    // A knob dragged past its scale's end stops there.
    pages::KnobWidget* knob = ramp->knob(pages::KNOB_ACC);
    const QPoint c = knob->centre().toPoint();
    QTest::mousePress(knob, Qt::LeftButton, {}, c + QPoint(5, 30)); // straight down: in the gap
    QTest::mouseRelease(knob, Qt::LeftButton, {}, c + QPoint(5, 30));
    EXPECT_EQ(ramp->logic().KnobAt(pages::KNOB_ACC).value, 100);
}

// The single ramp over a wide range: the distance knob's end labels
// whole and apart, a value typed beside a knob taken on Enter, the chart
// titled in the drive's units.
TEST_F(DrivePagesViewTest, SingleRampKnobsReadAndTakeTypedValuesOverAWideRange) {
    drive->limitMin = drive->softMin = -800000;
    drive->limitMax = drive->softMax = 300000;
    pages::RampendefPageWidget ramp(*drive, nullptr, &clock);
    ramp.show();
    pages::KnobWidget* distance = ramp.knob(pages::KNOB_DISTANCE);
    ASSERT_EQ(ramp.logic().KnobAt(pages::KNOB_DISTANCE).minimum, -800000);
    EXPECT_TRUE(distance->endLabelsApart()) << distance->width();
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(ramp.knob(k)->endLabelsApart()) << k;
    auto* entry = ramp.findChild<QLineEdit*>(
        QStringLiteral("%1%2").arg(QString::fromLatin1(pages::kKnobEntryPrefix)).arg(pages::IDC_RAMP_KNOB_VELOCITY));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->text(), QStringLiteral("1"));
    typeInto(entry, QStringLiteral("40"));
    QTest::keyClick(entry, Qt::Key_Return);
    EXPECT_EQ(ramp.logic().KnobAt(pages::KNOB_VELOCITY).value, 40);
    typeInto(entry, QStringLiteral("x"));
    QTest::keyClick(entry, Qt::Key_Return);
    EXPECT_EQ(ramp.logic().KnobAt(pages::KNOB_VELOCITY).value, 40);
    EXPECT_EQ(entry->text(), QStringLiteral("40")) << "a refused entry shows the knob's value again";
    // Start and Stop from the keyboard, the keys named in their tips.
    auto* start = qobject_cast<QPushButton*>(ramp.control(pages::IDC_RAMP_START));
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(start->toolTip().contains(QStringLiteral("F5"))) << start->toolTip().toStdString();
    ramp.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&ramp));
    // Through the window, as the window system delivers keys: shortcuts
    // are looked up only there. A shortcut clicks its button after the
    // button showed itself pressed: waited for, within a bound.
    const auto until = [](const std::function<bool()>& done) {
        QDeadlineTimer bound(10000);
        while (!done() && !bound.hasExpired())
            QTest::qWait(10);
        return done();
    };
    ASSERT_TRUE(start->isEnabled());
    QTest::keyClick(ramp.windowHandle(), Qt::Key_F5);
    EXPECT_TRUE(until([&] { return ramp.logic().RunState() == 1; }));
    QTest::keyClick(ramp.windowHandle(), Qt::Key_F6);
    EXPECT_TRUE(until([&] { return ramp.logic().RunState() == 0; }));
}

TEST_F(DrivePagesViewTest, SheetShowsDrivePagesForADriveOnly) {
    // A stand-in for the service page, whose window comes from elsewhere.
    CProperty::SetPageFactory(SheetPage::Service,
                              [](CObjectDirectory&, QWidget* parent) { return new QWidget(parent); });
    CProperty::SetPageFactory(SheetPage::ObjectDirectory,
                              [](CObjectDirectory&, QWidget* parent) { return new QWidget(parent); });
    CProperty::SetPageFactory(SheetPage::Positioning, [this](CObjectDirectory& od, QWidget* parent) {
        return pages::createPositionPageWidget(od, parent, env.windowsDir() + "/" + pages::kProfileTableName, {});
    });
    CProperty::SetPageFactory(SheetPage::ProfileVelocity, pages::createPVPageWidget);
    g_language.store(0);
    const struct {
        int32_t family;
        std::vector<uint8_t> profile; // P965, when the device has it
        QStringList tabs;
    } cases[] = {
        {OD_TYPE_CANOPEN, {}, {"Positionierrampen", "Geschwindigkeitsrampe", "Objektverzeichnis", "Wartung"}},
        {OD_TYPE_PROFIDRIVE, {3, 2}, {"Positionierrampen", "Geschwindigkeitsrampe", "Objektverzeichnis", "Wartung"}},
        {OD_TYPE_PROFIDRIVE, {3, 16}, {"Objektverzeichnis", "Wartung"}},
    };
    for (const auto& c : cases) {
        drive = std::make_unique<FakeDrive>(c.family);
        if (!c.profile.empty()) {
            auto* entry =
                new testod::CScriptedEntry(965, "Profile number", {testod::ElementSpec{1}, testod::ElementSpec{1}},
                                           DATA_TYPE_UNSIGNED32, {c.profile[0], c.profile[1]});
            drive->AddEntry(entry);
        }
        QStringList tabs;
        {
            CProperty sheet(QStringLiteral(" Velmora"), nullptr, 0, *drive);
            auto* tabWidget = sheet.findChild<QTabWidget*>(QStringLiteral("tabs"));
            for (int i = 0; i < tabWidget->count(); ++i)
                tabs << tabWidget->tabText(i);
        }
        EXPECT_EQ(tabs, c.tabs) << c.family;
        EXPECT_EQ(drive->GetViewCount(), 0) << "the pages leave no view behind";
    }
    for (SheetPage page :
         {SheetPage::Service, SheetPage::ObjectDirectory, SheetPage::Positioning, SheetPage::ProfileVelocity})
        CProperty::SetPageFactory(page, {});
}

// The sheet asks before closing only where a page keeps its drive
// enabled or moving; what the directory reports of a drive no page runs
// (a block's end state, a moving flag) asks nothing, and a controller
// whose task another page reset is no longer held.
TEST_F(DrivePagesViewTest, SheetAsksBeforeClosingOnlyOverADriveAPageKeepsEnabled) {
    const std::string table = env.windowsDir() + "/" + pages::kProfileTableName;
    pages::PositionPageWidget* positioning = nullptr;
    pages::PVPageWidget* velocity = nullptr;
    CProperty::SetPageFactory(SheetPage::Positioning, [&](CObjectDirectory& od, QWidget* parent) {
        positioning = new pages::PositionPageWidget(od, table, std::string(), parent, &clock);
        return positioning;
    });
    CProperty::SetPageFactory(SheetPage::ProfileVelocity, [&](CObjectDirectory& od, QWidget* parent) {
        velocity = new pages::PVPageWidget(od, parent, &clock);
        return velocity;
    });
    // The prompts log the question with its line breaks escaped.
    const std::string question = plat::cEscape(pages::CloseQuestion());
    enum class Before { Nothing, DriveReportsAnEndedBlock, ControllerEnabled, TaskResetByTheVelocityPage };
    const struct {
        Before before;
        bool asks;
    } cases[] = {
        {Before::Nothing, false},
        {Before::DriveReportsAnEndedBlock, false},
        {Before::ControllerEnabled, true},
        {Before::TaskResetByTheVelocityPage, false},
    };
    for (const auto& c : cases) {
        const int which = static_cast<int>(c.before);
        drive = std::make_unique<FakeDrive>(OD_TYPE_CANOPEN);
        shown.clear();
        positioning = nullptr;
        velocity = nullptr;
        CProperty sheet(QStringLiteral(" Velmora"), nullptr, 0, *drive);
        sheet.show();
        ASSERT_NE(positioning, nullptr);
        ASSERT_NE(velocity, nullptr);
        auto* tabs = sheet.findChild<QTabWidget*>(QStringLiteral("tabs"));
        switch (c.before) {
        case Before::Nothing:
            break;
        case Before::DriveReportsAnEndedBlock:
            drive->SetDriveState(DRIVE_STATE_TRAVERSING_TASK_DONE);
            drive->moving = true;
            break;
        case Before::ControllerEnabled:
            enableController(*positioning);
            break;
        case Before::TaskResetByTheVelocityPage:
            enableController(*positioning);
            tabs->setCurrentWidget(velocity);
            ASSERT_TRUE(velocity->logic().IsActive());
            break;
        }
        auto* close = sheet.findChild<QPushButton*>(dlgtext::controlName(2));
        ASSERT_NE(close, nullptr);
        if (c.asks) {
            // No keeps the sheet and the drive as they are.
            prompts.queue({plat::HeadlessPrompts::Answer::No, {}});
            QTest::mouseClick(close, Qt::LeftButton);
            EXPECT_TRUE(sheet.isVisible()) << which;
            EXPECT_EQ(drive->GetDriveState(), DRIVE_STATE_OPERATION_ENABLED) << which;
            EXPECT_EQ(count(question), 1u) << which;
            prompts.queue({plat::HeadlessPrompts::Answer::Yes, {}});
        }
        const size_t resetsBefore = calls("ResetDriveTask");
        QTest::mouseClick(close, Qt::LeftButton);
        EXPECT_FALSE(sheet.isVisible()) << which;
        EXPECT_EQ(count(question), c.asks ? 2u : 0u) << which;
        EXPECT_EQ(prompts.pending(), 0u) << which;
        // Yes stopped the drive before the sheet went.
        if (c.asks) {
            EXPECT_GT(calls("ResetDriveTask"), resetsBefore) << which;
            EXPECT_EQ(drive->GetDriveState(), DRIVE_STATE_IDLE) << which;
        }
    }
    for (SheetPage page : {SheetPage::Positioning, SheetPage::ProfileVelocity})
        CProperty::SetPageFactory(page, {});
}

} // namespace
