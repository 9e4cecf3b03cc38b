// The service page as a window, offscreen: its buttons and list, a single
// object saved by clicks, the test runner button, and the modal transfer,
// progress and error list dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <fstream>
#include <iterator>
#include <memory>

#include "pages/DomainProgressWindow.h"
#include "pages/ODTransferDlg.h"
#include "pages/ServiceDlg.h"
#include "pages/ServicePageWidget.h"
#include "platform/Clock.h"
#include "settings/Language.h"
#include "support/QtApp.h"
#include "support/TestEnv.h"
#include "tests/pages/ServiceFakes.h"
#include "trace/Error.h"

using namespace pages;
using namespace servicefakes;
using testod::CScriptedEntry;
using testod::ElementSpec;

namespace {

void ensureApplication() { testenv::ensureApplication("test_service_page_view"); }

// Runs f on the modal dialog once it is shown.
void onModal(std::function<void(QWidget*)> f) {
    // A zero-delay timer fires only once an event loop runs, and the blocking call that follows
    // starts the dialog's own loop, so the active modal widget is that dialog; if none is up, the
    // assertion fails and f is skipped.
    QTimer::singleShot(0, [f] {
        QWidget* modal = QApplication::activeModalWidget();
        ASSERT_NE(modal, nullptr);
        f(modal);
    });
}

// Each test gets a fresh clock, prompts and event log; the fake operations and every directory
// from directory() append to the same log, so their calls appear in one order.
class ServicePageView : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApplication();
        CError::Reset();
        g_language.store(1);
        plat::setPrompts(&prompts);
    }
    // Uninstalls the recording prompts before the fixture that owns them is destroyed.
    void TearDown() override { plat::setPrompts(nullptr); }
    std::unique_ptr<ServiceOD> directory(int32_t family) {
        auto od = std::make_unique<ServiceOD>(family, events);
        // The controlword holds 0x0102 in a 2-byte element and object 500 holds 7 in a 4-byte one;
        // the page's list shows them in this order as rows 0 and 1.
        od->AddEntry(new CScriptedEntry(0x6040, "Controlword", {ElementSpec{2}}, DATA_TYPE_UNSIGNED32, {0x0102}));
        od->AddEntry(new CScriptedEntry(500, "Access", {ElementSpec{4}}, DATA_TYPE_UNSIGNED32, {7}));
        return od;
    }

    testenv::IsolatedEnv env;
    plat::ManualClock clock;
    RecordingPrompts prompts;
    std::vector<std::string> events;
    // events is declared above ops, so the vector exists before ops keeps a reference to it.
    FakeOps ops{events};
};

TEST_F(ServicePageView, PageShowsItsButtonsListAndRunnerButton) {
    const struct {
        int32_t family;
        bool partial;
    } cases[] = {{OD_TYPE_CANOPEN, true}, {OD_TYPE_PROFIDRIVE, false}};
    for (const auto& c : cases) {
        auto od = directory(c.family);
        auto owned = std::make_unique<ServicePageWidget>(*od, nullptr, nullptr, &ops, &clock);
        ServicePageWidget& page = *owned;
        page.show();
        for (int id : {330, 331, 332, 338, 339, 340})
            EXPECT_EQ(page.control(id)->isVisible(), c.partial) << id;
        EXPECT_EQ(static_cast<QPushButton*>(page.control(IDC_SERVICE_SAVE_OD))->text(),
                  QStringLiteral("Save Object Directory to File"));
        auto* list = static_cast<QListWidget*>(page.control(IDC_SERVICE_OBJECT_LIST));
        ASSERT_EQ(list->count(), 2);
        EXPECT_EQ(list->item(1)->text(), QStringLiteral("  500 (0x01F4): Access "));

        // The runner button is found by object name and stays hidden until a callback is set.
        auto* runner = page.findChild<QPushButton*>(QString::fromLatin1(kRunTestsButton));
        ASSERT_NE(runner, nullptr);
        EXPECT_FALSE(runner->isVisible());
        int shown = 0;
        page.setRunTestsCallback([&] { ++shown; });
        EXPECT_TRUE(runner->isVisible());
        QTest::mouseClick(runner, Qt::LeftButton);
        EXPECT_EQ(shown, 1);
        // The page is destroyed before the check, because it holds a view on the directory while
        // alive.
        owned.reset();
        EXPECT_EQ(od->GetViewCount(), 0) << "the page leaves no view behind";
    }
}

TEST_F(ServicePageView, ClicksSaveTheSelectedObject) {
    auto od = directory(OD_TYPE_CANOPEN);
    ServicePageWidget page(*od, nullptr, nullptr, &ops, &clock);
    page.show();
    auto* list = static_cast<QListWidget*>(page.control(IDC_SERVICE_OBJECT_LIST));
    // Row 0 is object 0x6040, and the queued path is the answer chooseFile returns.
    list->setCurrentRow(0);
    const std::string path = env.dir().file("cw.so");
    prompts.files.push_back(path);
    QTest::mouseClick(static_cast<QPushButton*>(page.control(IDC_SERVICE_SAVE_OBJECT)), Qt::LeftButton);
    ASSERT_EQ(prompts.choices.size(), 1u);
    // The default name gives the node, then the index in hex (6040h) and in decimal (24640d).
    EXPECT_EQ(prompts.choices[0].defaultName, "Node_0_Obj_6040h_[24640d].so");
    std::ifstream in(path, std::ios::binary);
    // The file holds the element's 2 bytes low byte first: 0x0102 is written as 02 01.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\x02\x01", 2));
}

TEST_F(ServicePageView, TransferDialogEndsWithTheDownloadOrItsCancel) {
    QtServiceHost host(nullptr);
    auto od = directory(OD_TYPE_PROFIDRIVE);
    {
        // The worker reports the end of the download.
        CODTransferDlg dialog(*od, ops, clock);
        onModal([&](QWidget* modal) {
            EXPECT_EQ(modal->objectName(), QString::fromLatin1(kTransferDialogName));
            // Marking item 0 as downloaded is what ends the dialog with success.
            od->NotifyItemStateChanged(0, 0, ITEM_STATE_DOWNLOAD_DONE);
        });
        EXPECT_TRUE(host.RunTransfer(dialog));
    }
    {
        // The operator cancels: parameter 500 is written back.
        CODTransferDlg dialog(*od, ops, clock);
        onModal([](QWidget* modal) {
            QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("2")), Qt::LeftButton);
        });
        EXPECT_FALSE(host.RunTransfer(dialog));
        // After the cancel, object 500 must still read 7, its value from directory().
        EXPECT_EQ(od->FindEntry(500)->GetValue(0), 7u);
    }
    {
        // Nobody reports: without a worker the dialog gives up by itself.
        CODTransferDlg dialog(*od, ops, clock);
        EXPECT_FALSE(host.RunTransfer(dialog));
    }
    // None of the three dialogs may leave a view registered on the directory.
    EXPECT_EQ(od->GetViewCount(), 0);
}

TEST_F(ServicePageView, ErrorListShowsOneRootPerRecordWithItsLines) {
    QtServiceHost host(nullptr);
    int roots = -1, children = -1;
    QString first;
    // The lambda only copies values out and accepts the dialog so ShowErrorList returns; an ASSERT
    // inside would leave just the lambda, so the checks run after the modal loop ends.
    onModal([&](QWidget* modal) {
        auto* tree = modal->findChild<QTreeWidget*>(QString::number(IDC_ERROR_TREE));
        roots = tree->topLevelItemCount();
        children = tree->topLevelItem(0)->childCount();
        first = tree->topLevelItem(0)->text(0);
        static_cast<QDialog*>(modal)->accept();
    });
    // The first record's text splits at "\r\n" into two child lines; the root names the index in
    // decimal, then in hex (0x6040 is 24640), then the object's name.
    host.ShowErrorList(BuildErrorTree({{0x6040, "Controlword", "abort\r\nObject does not exist"}, {1, "x", "y"}}));
    EXPECT_EQ(roots, 2);
    EXPECT_EQ(children, 2);
    EXPECT_EQ(first, QStringLiteral("24640 (0x6040): Controlword"));
}

TEST_F(ServicePageView, ProgressDialogShowsBytesUntilCancelled) {
    QtServiceHost host(nullptr);
    auto od = directory(OD_TYPE_PROFIDRIVE);
    CScriptedEntry entry(880, "Firmware", {ElementSpec{4}});
    entry.SetTransferState(TRANSFER_WRITE_REQUESTED);
    od->bytesTransferred = 256;
    // 256 of 1024 bytes are reported while the entry waits on its write request.
    CTransferProgressDlg dialog(*od, &entry, 1024, clock);
    QString text;
    int barValue = -1, barMaximum = -1;
    onModal([&](QWidget* modal) {
        text = modal->findChild<QLineEdit*>(QString::number(IDC_PROGRESS_TEXT))->text();
        // If the bar is missing, barValue and barMaximum stay -1 and the checks below fail.
        if (auto* bar = modal->findChild<QProgressBar*>(QString::number(IDC_PROGRESS_BAR))) {
            barValue = bar->value();
            barMaximum = bar->maximum();
        }
        QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("2")), Qt::LeftButton);
    });
    EXPECT_FALSE(host.RunProgress(dialog));
    // Both counts are right-aligned in six columns.
    EXPECT_EQ(text, QStringLiteral("   256 /   1024"));
    EXPECT_EQ(barValue, 256);
    EXPECT_EQ(barMaximum, 1024);
    // The cancel must abort the firmware download on the directory exactly once.
    EXPECT_EQ(std::count(events.begin(), events.end(), "AbortFirmwareDownload"), 1);
}

} // namespace
