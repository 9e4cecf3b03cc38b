// The object directory page as a window, offscreen: a value edited in the
// grid's drop-down editor goes through the directory's write path to the
// worker, and its cell takes the written colour, even when a value comes
// in while it is typed; the page repaints only
// the cells that changed and leaves no view behind when it dies.
#include <gtest/gtest.h>

#include <QApplication>
#include <QChart>
#include <QComboBox>
#include <QLineSeries>
#include <QPushButton>
#include <QDeadlineTimer>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>

#include "pages/ODView.h"
#include "pages/ODViewPageWidget.h"
#include "pages/TrendWindow.h"
#include "support/QtApp.h"
#include "tests/pages/ODViewFixture.h"

using testod::CScriptedOD;
using testod::ElementSpec;

namespace {

constexpr int kBound = 20000; // ms; a bound for hangs, never a speed claim

void ensureApplication() { testenv::ensureApplication("test_pages_view"); }

bool pumpUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(kBound);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

class ODViewPageTest : public odviewtest::ODViewFixture {
protected:
    void SetUp() override {
        ensureApplication();
        ODViewFixture::SetUp();
        testod::Script s;
        s.entries = {
            {0x607A, "Target position", {ElementSpec{4, true}}, {5}, 4, CYCLIC_NONE},
            {0x6064, "Position actual value", {ElementSpec{4, true}}, {1000}, 4, CYCLIC_READ_BY_MASTER},
        };
        od = std::make_unique<CScriptedOD>(s);
        od->StartThread(&queue, &CScriptedOD::WorkerRoutine, od.get());
        ASSERT_TRUE(queue.waitFor([](const plat::ViewMessage& m) { return m.msg == WM_OD_SELECT_SLAVE; }, kBound));
        od->SetDevice(5);
        ASSERT_TRUE(queue.waitFor(
            [](const plat::ViewMessage& m) { return m.msg == WM_OD_STATUS && m.wParam == STATE_RUNNING; }, kBound));
    }
    void TearDown() override {
        page.reset();
        if (od)
            od->shutDown();
        od.reset();
        ODViewFixture::TearDown();
    }
    // The model index of a grid cell (row from 1, as the page counts).
    QModelIndex cell(int row, int col) { return grid()->model()->index(row - 1, col); }
    QTableView* grid() { return page->findChild<QTableView*>(QString::number(pages::IDC_OD_GRID)); }

    plat::QueueView queue;
    std::unique_ptr<CScriptedOD> od;
    std::unique_ptr<pages::ODViewPageWidget> page;
};

TEST_F(ODViewPageTest, ValueEditedInTheGridIsWrittenAndItsCellTakesTheWrittenColour) {
    page.reset(static_cast<pages::ODViewPageWidget*>(pages::createODViewPageWidget(*od, nullptr)));
    page->show();
    ASSERT_TRUE(page->logic().IsActive());
    const int row = page->logic().RowOfEntry(0x607A);
    ASSERT_GT(row, 0);
    const QModelIndex at = cell(row, pages::kColValue);
    EXPECT_EQ(at.data().toString(), "5");

    // Every colour the value cell is repainted with.
    std::vector<QVariant> colours;
    QObject::connect(grid()->model(), &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& first, const QModelIndex& last) {
                         if (first.row() <= at.row() && at.row() <= last.row() && first.column() <= at.column() &&
                             at.column() <= last.column())
                             colours.push_back(at.data(Qt::BackgroundRole));
                     });

    grid()->setCurrentIndex(at);
    grid()->edit(at);
    auto* editor = grid()->viewport()->findChild<QComboBox*>();
    ASSERT_NE(editor, nullptr);
    editor->setEditText("-42");
    QTest::keyClick(editor, Qt::Key_Return);

    // The tick asks (answered Yes), writes, and colours; the worker sends it.
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& w : od->ServedWrites())
            if (w.number == 0x607A && static_cast<int32_t>(w.value) == -42)
                return true;
        return false;
    }));
    // The written colour (0xFF0000 as a Windows value), then, the write
    // done, no colour again.
    const auto blue = [&] {
        return std::find_if(colours.begin(), colours.end(),
                            [](const QVariant& c) { return c.value<QColor>() == QColor(0, 0, 255); });
    };
    ASSERT_TRUE(pumpUntil([&] { return blue() != colours.end() && !colours.back().isValid(); }));
    EXPECT_EQ(at.data().toString(), "-42");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("Change value for object 24698 (0x607a) / subindex 0 to -42 ?"), std::string::npos);
}

TEST_F(ODViewPageTest, ValueArrivingWhileTheOperatorTypesKeepsWhatIsTypedAndTheQuestionFollows) {
    page.reset(static_cast<pages::ODViewPageWidget*>(pages::createODViewPageWidget(*od, nullptr)));
    page->show();
    const int row = page->logic().RowOfEntry(0x607A);
    ASSERT_GT(row, 0);
    const QModelIndex at = cell(row, pages::kColValue);
    grid()->setCurrentIndex(at);
    grid()->edit(at);
    auto* editor = grid()->viewport()->findChild<QComboBox*>();
    ASSERT_NE(editor, nullptr);
    editor->setEditText("-42");

    // Another writer's value comes in before Enter: the cell shows it, the
    // open editor keeps the text typed.
    CODEntry* entry = od->FindEntry(0x607A);
    odviewtest::arrive(entry, 0, 77);
    od->NotifyEntryStateChanged(entry, 0, ITEM_STATE_UPDATED);
    ASSERT_TRUE(pumpUntil([&] { return at.data().toString() == "77"; }));
    EXPECT_EQ(editor->currentText(), "-42");

    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& w : od->ServedWrites())
            if (w.number == 0x607A && static_cast<int32_t>(w.value) == -42)
                return true;
        return false;
    }));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("Change value for object 24698 (0x607a) / subindex 0 to -42 ?"), std::string::npos);
}

TEST_F(ODViewPageTest, TickRepaintsOnlyTheCellThatChanged) {
    page = std::make_unique<pages::ODViewPageWidget>(*od, nullptr);
    page->show();
    page->tick(); // the blink counter leaves its first step
    int changed = 0;
    QObject::connect(grid()->model(), &QAbstractItemModel::dataChanged, [&] { ++changed; });
    page->tick();
    EXPECT_EQ(changed, 0);
    odviewtest::arrive(od->FindEntry(0x6064), 0, 2000);
    page->tick();
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(cell(page->logic().RowOfEntry(0x6064), pages::kColValue).data().toString(), "2000");
}

TEST_F(ODViewPageTest, PageLeavesNoViewBehindWhenItDies) {
    const int before = od->GetViewCount();
    page = std::make_unique<pages::ODViewPageWidget>(*od, nullptr);
    EXPECT_EQ(od->GetViewCount(), before + 1);
    // Notifications already on their way when the page dies are dropped.
    od->NotifyItemStateChanged(0, 0, ITEM_STATE_UPDATED);
    page.reset();
    EXPECT_EQ(od->GetViewCount(), before);
    od->NotifyItemStateChanged(0, 0, ITEM_STATE_UPDATED);
    QCoreApplication::processEvents();
}

TEST_F(ODViewPageTest, ControlsCarryTheDialogIdsAndTexts) {
    page = std::make_unique<pages::ODViewPageWidget>(*od, nullptr);
    EXPECT_EQ(page->objectName(), "222");
    auto* cyclic = page->findChild<QWidget*>(QString::number(pages::IDC_OD_CYCLIC));
    ASSERT_NE(cyclic, nullptr);
    EXPECT_EQ(cyclic->property("text").toString(), "Cyclic OFF");
    EXPECT_TRUE(page->findChild<QWidget*>(QString::number(pages::IDC_OD_ADMIN))->isHidden());
}

} // namespace

// The live trend: the button puts the selected object on it and opens its
// window, each tick draws the samples, the cursor names them, and the
// export writes exactly what the page holds.
TEST_F(ODViewPageTest, TrendButtonOpensALiveChartThatExportsItsSamples) {
    page.reset(static_cast<pages::ODViewPageWidget*>(pages::createODViewPageWidget(*od, nullptr)));
    page->show();
    auto* trendButton = page->findChild<QPushButton*>(QString::number(pages::IDC_OD_TREND));
    ASSERT_NE(trendButton, nullptr);
    for (uint16_t index : {0x6064, 0x607A}) {
        grid()->setCurrentIndex(cell(page->logic().RowOfEntry(index), pages::kColValue));
        QTest::mouseClick(trendButton, Qt::LeftButton);
    }
    auto* window = static_cast<pages::TrendWindow*>(page->trendWindow());
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    ASSERT_EQ(window->chart()->series().size(), 2);
    auto* position = static_cast<QLineSeries*>(window->chart()->series()[0]);
    // The window draws on its own timer, never more than the store holds.
    ASSERT_TRUE(pumpUntil([&] {
        return page->logic().Trend().Size(0) >= 3 && page->logic().Trend().Size(1) >= 3 && position->count() >= 1;
    }));
    const pages::TrendStore& store = page->logic().Trend();
    EXPECT_EQ(position->name(), QStringLiteral("0x6064:0 Position actual value [inc]"));
    EXPECT_LE(static_cast<size_t>(position->count()), store.Size(0));
    EXPECT_TRUE(window->readoutAt(0).contains(QStringLiteral("0x607A:0 Target position = 5 [inc]")))
        << window->readoutAt(0).toStdString();

    // Paused, the logic takes no samples.
    QTest::mouseClick(window->findChild<QPushButton*>(QString::number(pages::IDC_TREND_PAUSE)), Qt::LeftButton);
    EXPECT_TRUE(page->logic().TrendPaused());

    const std::string path = env.dir().file("trend.csv");
    prompts.queue({plat::HeadlessPrompts::Answer::File, path});
    QTest::mouseClick(window->findChild<QPushButton*>(QString::number(pages::IDC_TREND_EXPORT)), Qt::LeftButton);
    std::ostringstream expected;
    store.ExportCsv(expected);
    std::ifstream in(path, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(written, expected.str());
    EXPECT_EQ(written.rfind("time_ms;0x6064:0 Position actual value [inc];0x607A:0 Target position [inc]\n", 0), 0u)
        << written;

    // Taken off again, its line goes with the next tick.
    grid()->setCurrentIndex(cell(page->logic().RowOfEntry(0x6064), pages::kColValue));
    QTest::mouseClick(trendButton, Qt::LeftButton);
    QTest::mouseClick(window->findChild<QPushButton*>(QString::number(pages::IDC_TREND_PAUSE)), Qt::LeftButton);
    window->refresh();
    EXPECT_EQ(window->chart()->series().size(), 1);
}
