// The runner page as a window, offscreen: it reads its remembered file on
// first show, runs the chosen suite against a running directory by a
// click on Run, and shows the failure row, the counters, the red bar and
// the execution time; closing it while a suite runs joins the suite.
#include "testsuite/RunTestPageWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <map>
#include <utility>

#include "control/support/LanguageWalk.h"
#include "objectdirectory/ScriptedOD.h"
#include "platform/Prompts.h"
#include "settings/Language.h"
#include "settings/Settings.h"
#include "support/QtApp.h"
#include "support/TestEnv.h"
#include "trace/Error.h"

using testod::CScriptedOD;
using testod::ElementSpec;

namespace {

constexpr int kBound = 20000; // ms; a bound for hangs, never a speed claim

void ensureApplication() { testenv::ensureApplication("test_testsuite_page"); }

bool pumpUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(kBound);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

template <class T> T* control(QWidget& page, int id) { return page.findChild<T*>(QStringLiteral("IDC_%1").arg(id)); }

class RunTestPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApplication();
        CError::Reset();
        CObjectDirectory::SetBusInterface(7);
        plat::setPrompts(&prompts);
        language = g_language.load();
        g_language = 1; // the words of the rows follow the language
        testod::Script s;
        s.entries = {{0x6040, "Controlword", {ElementSpec{2, false}}, {0x0006}, 6},
                     {0x6041, "Statusword", {ElementSpec{2, false}}, {0x0231}, 6}};
        od = std::make_unique<CScriptedOD>(s);
        od->StartThread(&queue, &CScriptedOD::WorkerRoutine, od.get());
        ASSERT_TRUE(queue.waitFor([](const plat::ViewMessage& m) { return m.msg == WM_OD_SELECT_SLAVE; }, kBound));
        od->SetDevice(5);
        ASSERT_TRUE(pumpUntil([this] { return od->GetState() == STATE_RUNNING; }));
        g_pOD = od.get();
    }
    void TearDown() override {
        g_pOD = nullptr;
        od.reset();
        plat::setPrompts(nullptr);
        g_language = language;
    }

    // Remembers a test file, as the last settings would.
    void remember(const std::string& text) {
        const std::string path = env.dir().file("page.tst");
        ASSERT_TRUE(testenv::writeFile(path, text));
        settings::settings().CreateRecentKey();
        settings::settings().WriteRecentString(settings::kTestSuite, path);
    }

    uint8_t language = 0;
    testenv::IsolatedEnv env;
    std::vector<std::string> shown;
    plat::HeadlessPrompts prompts{[this](const std::string& line) { shown.push_back(line); }};
    plat::QueueView queue;
    std::unique_ptr<CScriptedOD> od;
};

TEST_F(RunTestPageTest, RunShowsTheFailureRowCountersRedBarAndTime) {
    remember("PROFILE CANopen\n"
             "SUITE Switch on\n"
             "BEGIN\nTITLE Ready\nSET 0x6040/0 = 0x06\nASSERT\t0x6041/0 & 0x6f 0x27\nEND\n" // line 6 fails
             "BEGIN\nTITLE Still there\nASSERT 0x6041/0 & 0x01 0x01\nEND\n"
             "E_SUITE\n");
    testsuite::RunTestPageWidget page;
    EXPECT_EQ(page.objectName(), "IDD_235");
    page.show();
    auto* suites = control<QComboBox>(page, testsuite::IDC_RT_SUITES);
    auto* run = control<QPushButton>(page, testsuite::IDC_RT_RUN);
    ASSERT_TRUE(suites && run);
    ASSERT_EQ(suites->count(), 1);
    EXPECT_EQ(suites->itemText(0), "suite  Switch on") << "the name keeps the blank after SUITE";
    ASSERT_TRUE(run->isEnabled());

    QTest::mouseClick(run, Qt::LeftButton);
    auto* runs = control<QLabel>(page, testsuite::IDC_RT_RUNS);
    ASSERT_TRUE(pumpUntil([&] { return runs->text() == "2" && run->isEnabled(); }));
    EXPECT_EQ(control<QLabel>(page, testsuite::IDC_RT_ERRORS)->text(), "0");
    EXPECT_EQ(control<QLabel>(page, testsuite::IDC_RT_FAILURES)->text(), "1");
    auto* rows = control<QTableWidget>(page, testsuite::IDC_RT_RESULTS);
    ASSERT_EQ(rows->rowCount(), 1);
    EXPECT_EQ(rows->item(0, 0)->text(), "Failure");
    EXPECT_EQ(rows->item(0, 1)->text(), "TestCaller. Ready");
    EXPECT_EQ(rows->item(0, 2)->text(), "ASSERT 0x6041/0 & 0x6f 0x27");
    EXPECT_EQ(rows->item(0, 3)->text(), "6");
    EXPECT_EQ(rows->item(0, 4)->text(), "page.tst");
    EXPECT_EQ(rows->horizontalHeaderItem(3)->text(), "Line Number");
    // Every column of the failure within the table's width: nothing to
    // scroll to, however long the test's name.
    page.resize(700, 500);
    QApplication::processEvents();
    int columns = 0;
    for (int c = 0; c < rows->columnCount(); ++c)
        columns += rows->columnWidth(c);
    EXPECT_LE(columns, rows->viewport()->width());
    EXPECT_GT(rows->columnWidth(2), 0);
    EXPECT_EQ(rows->item(0, 2)->toolTip(), rows->item(0, 2)->text()) << "a text cut short reads whole in its tip";
    EXPECT_TRUE(page.logic().Progress().red());
    EXPECT_TRUE(control<QLineEdit>(page, testsuite::IDC_RT_TIME)->text().startsWith("Execution time: "));
    const auto writes = od->ServedWrites();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().number, 0x6040);
}

// The page's words, its grid's titles and the rows' words in the chosen
// language: the page holds its own copy of the texts, which must be what
// the control's string table says for the runner, so that the language
// walk judges them as the control's other windows.
TEST_F(RunTestPageTest, WordsOfThePageAndItsRowsAreTheStringTablesInEitherLanguage) {
    std::map<uint32_t, std::pair<QString, QString>> table; // German, English
#define TAMSEL_TEXT(number, german, english) table[number] = {QString::fromUtf8(german), QString::fromUtf8(english)};
#include "control/resources/StringTable.inc"
#undef TAMSEL_TEXT
    remember("PROFILE CANopen\nSUITE Words\n"
             "BEGIN\nTITLE Fails\nASSERT 0x6041/0 & 0x6f 0x27\nEND\n"
             "BEGIN\nTITLE Lacks\nASSERT 0x1234/0 & 1 1\nEND\n"
             "E_SUITE\n");
    for (const uint8_t english : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(english ? "English" : "German");
        g_language = english;
        const auto word = [&](uint32_t number) {
            const auto found = table.find(number);
            EXPECT_NE(found, table.end()) << number;
            return found == table.end() ? QString() : english ? found->second.second : found->second.first;
        };
        testsuite::RunTestPageWidget page;
        page.show();
        EXPECT_EQ(page.windowTitle(), word(235000));
        QStringList labels;
        for (const QLabel* label : page.findChildren<QLabel*>())
            labels << label->text();
        for (uint32_t number : {235901u, 235902u, 235903u, 235904u, 235905u, 235906u})
            EXPECT_TRUE(labels.contains(word(number))) << number << ": " << labels.join('|').toStdString();
        auto* run = control<QPushButton>(page, testsuite::IDC_RT_RUN);
        ASSERT_NE(run, nullptr);
        EXPECT_EQ(run->text(), word(235907));

        QTest::mouseClick(run, Qt::LeftButton);
        auto* rows = control<QTableWidget>(page, testsuite::IDC_RT_RESULTS);
        ASSERT_TRUE(pumpUntil([&] { return rows->rowCount() == 2 && run->isEnabled(); }));
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(rows->horizontalHeaderItem(c)->text(), word(235801u + static_cast<uint32_t>(c))) << c;
        EXPECT_EQ(rows->item(0, 0)->text(), word(235807)); // the failed check
        EXPECT_EQ(rows->item(1, 0)->text(), word(235806)); // the object the directory lacks
        // The language walk judges the page, its rows included, as the
        // control's other windows.
        page.resize(900, 560);
        QApplication::processEvents();
        languagewalk::Walk walk(english != 0);
        walk.window(&page, QStringLiteral("test runner"));
        EXPECT_TRUE(walk.faults().isEmpty()) << walk.faults().join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(RunTestPageTest, ClosingThePageWhileASuiteRunsJoinsIt) {
    remember("PROFILE CANopen\nSUITE Slow\nBEGIN\nWAIT 50\nEND\nBEGIN\nWAIT 50\nEND\nBEGIN\nWAIT 50\nEND\nE_SUITE\n");
    auto page = std::make_unique<testsuite::RunTestPageWidget>();
    page->show();
    QTest::mouseClick(control<QPushButton>(*page, testsuite::IDC_RT_RUN), Qt::LeftButton);
    EXPECT_TRUE(page->logic().Running());
    page->close();
    EXPECT_FALSE(page->logic().Running());
    EXPECT_LT(page->logic().Runs(), 3) << "the suite ended after its current test";
    page.reset();
    QCoreApplication::processEvents(); // a queued refresh finds no page
}

} // namespace
