// Every word in the chosen language: the control's windows (the start
// dialog, the bit-rate and serial dialogs, the sheet with each of its
// pages, the single ramp window, the test runner, a question with Qt's
// own buttons, Qt's file dialog)
// opened offscreen over the fake drive in German and in English, and
// every visible widget walked (tests/control/support/LanguageWalk.h).
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <memory>
#include <optional>

#include "control/dialogs/BaudrateDlg.h"
#include "control/dialogs/InitDlg.h"
#include "control/dialogs/MyFileDialog.h"
#include "control/dialogs/Property.h"
#include "control/dialogs/SerialSettingsDlg.h"
#include "control/resources/Resources.h"
#include "control/support/LanguageWalk.h"
#include "pages/ODViewPageWidget.h"
#include "pages/PVPageWidget.h"
#include "pages/PositionDlg.h"
#include "pages/PositionPageWidget.h"
#include "pages/RampendefPageWidget.h"
#include "pages/ServicePageWidget.h"
#include "support/QtApp.h"
#include "testsuite/RunTestPageWidget.h"
#include "tests/pages/DriveFake.h"
#include "tests/pages/SheetPages.h"
#include "ui/QtLanguage.h"

using namespace drivefake;

namespace {

class LanguageWalkTest : public DrivePageFixture {
protected:
    void SetUp() override {
        testenv::ensureApplication("test_language_walk");
        DrivePageFixture::SetUp();
        drive = std::make_unique<FakeDrive>(OD_TYPE_CANOPEN);
        sheetPages.emplace(env.windowsDir() + "/" + pages::kProfileTableName);
    }
    void TearDown() override {
        sheetPages.reset();
        res::UseBuiltinTable();
        g_language.store(1);
        quillon::FollowLanguageWithQtTexts();
        DrivePageFixture::TearDown();
    }

    // The language as the control switches it: its table, Qt's texts.
    static void choose(bool english) {
        g_language.store(english ? 1 : 0);
        ASSERT_TRUE(
            res::LoadLanguageLibrary(testenv::libDir() + "/" + (english ? res::kEnglishLibrary : res::kGermanLibrary)));
        ASSERT_TRUE(quillon::FollowLanguageWithQtTexts()) << "Qt's German texts not installed";
    }

    static void shown(QWidget& w) {
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    }
    std::optional<SheetPages> sheetPages;
};

TEST_F(LanguageWalkTest, EveryWindowSpeaksTheChosenLanguageWholeAndWithoutHoles) {
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "English" : "German");
        choose(english);
        languagewalk::Walk walk(english);

        CInitDlg start([] {});
        shown(start);
        walk.window(&start, QStringLiteral("start dialog"));

        CBaudrateDlg bitRate;
        shown(bitRate);
        walk.window(&bitRate, QStringLiteral("bit-rate dialog"));
        // What the list chooses, named beside it with its unit; the title
        // readable whole.
        auto* rates = bitRate.findChild<QComboBox*>(QStringLiteral("IDC_219"));
        ASSERT_NE(rates, nullptr);
        const QLabel* named = nullptr;
        bool unit = false;
        for (const QLabel* label : bitRate.findChildren<QLabel*>()) {
            if (label->buddy() == rates)
                named = label;
            unit = unit || label->text() == QStringLiteral("kbit/s");
        }
        ASSERT_NE(named, nullptr);
        EXPECT_EQ(named->text(), english ? QStringLiteral("CAN bit rate") : QStringLiteral("CAN-Bitrate"));
        EXPECT_TRUE(unit);
        EXPECT_GT(bitRate.width(), bitRate.fontMetrics().horizontalAdvance(bitRate.windowTitle()) + 100);

        {
            CProperty sheet(QStringLiteral(" Velmora"), nullptr, 0, *drive);
            shown(sheet);
            auto* tabs = sheet.findChild<QTabWidget*>(QStringLiteral("tabs"));
            ASSERT_NE(tabs, nullptr);
            ASSERT_EQ(tabs->count(), 4);
            for (int i = 0; i < tabs->count(); ++i) {
                tabs->setCurrentIndex(i);
                QApplication::processEvents();
                walk.window(&sheet, QStringLiteral("sheet/") + tabs->tabText(i));
            }
            // The single ramp window, opened from the velocity page.
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->widget(i)->findChild<QPushButton*>(QString::fromLatin1(pages::kSingleRampButton)))
                    tabs->setCurrentIndex(i);
            auto* singleRamp = sheet.findChild<QPushButton*>(QString::fromLatin1(pages::kSingleRampButton));
            ASSERT_NE(singleRamp, nullptr);
            singleRamp->click();
            auto* ramp = sheet.findChild<pages::RampendefPageWidget*>();
            ASSERT_NE(ramp, nullptr);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(ramp->window()));
            walk.window(ramp->window(), QStringLiteral("single ramp"));
            ramp->window()->close();
        }

        CSerialSettingsDlg serial(nullptr, env.dir().path());
        shown(serial);
        walk.window(&serial, QStringLiteral("serial dialog"));

        // The test runner, as the service page opens it: without a
        // remembered suite it asks for none here (the prompts cancel).
        std::unique_ptr<QWidget> runner(testsuite::createRunTestPageWidget());
        runner->resize(900, 560);
        shown(*runner);
        walk.window(runner.get(), QStringLiteral("test runner"));
        runner.reset();

        // Qt's own buttons: the question the sheet asks before it closes.
        QMessageBox question(QMessageBox::Question, QStringLiteral("Velmora"), QStringLiteral("?"),
                             QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        shown(question);
        walk.window(&question, QStringLiteral("question"));
        EXPECT_EQ(languagewalk::readable(question.button(QMessageBox::Cancel)->text()),
                  english ? QStringLiteral("Cancel") : QStringLiteral("Abbrechen"));
        EXPECT_EQ(languagewalk::readable(question.button(QMessageBox::No)->text()),
                  english ? QStringLiteral("No") : QStringLiteral("Nein"));

        // Qt's file dialog, as the data sheet is chosen.
        CMyFileDialog files(QString::fromStdString(env.windowsDir()), QStringLiteral("EDS"), true,
                            QStringLiteral("eds"), QString(), 0, QStringLiteral("EDS (*.eds)|*.eds||"));
        shown(files);
        walk.window(&files, QStringLiteral("file dialog"));
        auto* box = files.findChild<QDialogButtonBox*>();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(languagewalk::readable(box->button(QDialogButtonBox::Cancel)->text()),
                  english ? QStringLiteral("Cancel") : QStringLiteral("Abbrechen"));

        EXPECT_GT(walk.words(), 100);
        EXPECT_TRUE(walk.faults().isEmpty()) << walk.faults().join(QLatin1Char('\n')).toStdString();
    }
}

// The walk itself: each kind of fault it is there to find, found.
TEST_F(LanguageWalkTest, TheWalkFindsAForeignWordACutTextAndAHole) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Velmora"));
    auto* foreign = new QPushButton(QStringLiteral("&Abbrechen"), &window);
    foreign->setGeometry(0, 0, 200, 30);
    auto* cut = new QLabel(QStringLiteral("A label much longer than its narrow widget"), &window);
    cut->setGeometry(0, 40, 30, 20);
    auto* hole = new QLabel(&window);
    hole->setGeometry(0, 70, 50, 20);
    shown(window);
    languagewalk::Walk walk(true);
    walk.window(&window, QStringLiteral("w"));
    const QString faults = walk.faults().join(QLatin1Char('\n'));
    EXPECT_TRUE(faults.contains(QStringLiteral("\"Abbrechen\" is German"))) << faults.toStdString();
    EXPECT_TRUE(faults.contains(QStringLiteral("cut"))) << faults.toStdString();
    EXPECT_TRUE(faults.contains(QStringLiteral("empty label"))) << faults.toStdString();
    EXPECT_EQ(walk.faults().size(), 3) << faults.toStdString();
    // The same button is right in German.
    languagewalk::Walk german(false);
    foreign->hide();
    german.window(&window, QStringLiteral("w"));
    EXPECT_EQ(german.faults().size(), 2) << german.faults().join(QLatin1Char('\n')).toStdString();
}

} // namespace
