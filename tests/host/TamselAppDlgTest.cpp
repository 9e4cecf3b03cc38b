// The host dialog offscreen: its texts, marks and tool tips, the one
// automation call each click makes (against a control that records its
// calls), the about entry, and with the real control found through the
// registry store, the language the start dialog comes up in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QMenu>
#include <QMouseEvent>
#include <QTextDocument>

#include "control/support/ControlTestSupport.h"
#include "control/support/ModalDriver.h"
#include "host/TamselAppDlg.h"
#include "platform/Registry.h"
#include "settings/ClassKey.h"
#include "settings/Settings.h"
#include "support/TestEnv.h"
#include "ui/ControlLoader.h"

namespace {

using controltest::ModalDriver;

// Stands in for the control: every automation call it gets, in order.
class RecordingControl : public QWidget {
    Q_OBJECT
public:
    std::vector<std::string> calls;
    Q_INVOKABLE void SetLanguageGerman() { calls.push_back("SetLanguageGerman"); }
    Q_INVOKABLE void SetLanguageEnglish() { calls.push_back("SetLanguageEnglish"); }
    Q_INVOKABLE void SetTraceLevel(short level) { calls.push_back("SetTraceLevel(" + std::to_string(level) + ")"); }
    Q_INVOKABLE void UseNewSettings() { calls.push_back("UseNewSettings"); }
    Q_INVOKABLE void UseLastSettings() { calls.push_back("UseLastSettings"); }
    Q_INVOKABLE void ShowHelpInfo() { calls.push_back("ShowHelpInfo"); }
    Q_INVOKABLE void ShowHelpString(short show) { calls.push_back("ShowHelpString(" + std::to_string(show) + ")"); }
};

QAbstractButton* button(QWidget& dialog, int id) {
    return dialog.findChild<QAbstractButton*>(QStringLiteral("IDC_%1").arg(id));
}

class HostDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        controltest::ensureApplication();
        control = new RecordingControl;
        dialog = std::make_unique<host::CTamselAppDlg>(control);
    }
    RecordingControl* control = nullptr; // owned by the dialog
    std::unique_ptr<host::CTamselAppDlg> dialog;
};

TEST_F(HostDialogTest, TitleTextsAndInitialMarks) {
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Dudazuzudiridor"));
    EXPECT_EQ(dialog->objectName(), QStringLiteral("IDD_102"));
    EXPECT_FALSE(dialog->windowIcon().isNull());
    struct Row {
        int id;
        const char* text;
        bool checked;
    };
    const Row rows[] = {
        {1005, "Neue Einstellungen / new settings", true},
        {1006, "Einstellungen der letzten Ausfühung übernehmen", false},
        {1001, "Deutsch", true},
        {1002, "English", false},
        {1003, "Standard", true},
        {1004, "Ausführlich / verbose", false},
        {1007, "Hilfe / Help", false},
    };
    for (const Row& r : rows) {
        QAbstractButton* b = button(*dialog, r.id);
        ASSERT_NE(b, nullptr) << r.id;
        EXPECT_EQ(b->text(), QString::fromUtf8(r.text)) << r.id;
        EXPECT_EQ(b->isChecked(), r.checked) << r.id;
    }
    QStringList groups;
    for (auto* g : dialog->findChildren<QGroupBox*>())
        groups << g->title();
    EXPECT_EQ(groups, (QStringList{QStringLiteral("Einstellungen / Settings"), QStringLiteral("Sprache / Language"),
                                   QStringLiteral("Trace")}));
    EXPECT_EQ(dialog->control()->objectName(), QStringLiteral("IDC_1015"));
    EXPECT_EQ(dialog->control()->parentWidget(), dialog.get());
    // Opening makes one call: the face shows no help line. The initial
    // marks match the control's defaults, so nothing else is called.
    EXPECT_EQ(control->calls, std::vector<std::string>{"ShowHelpString(0)"});
}

TEST_F(HostDialogTest, ToolTipsCarryBothLanguagesWholeAsPlainText) {
    const struct {
        int id;
        int text;
    } rows[] = {{1004, 105}, {1003, 103}, {1006, 102}, {1005, 104}, {1015, 104}};
    for (const auto& r : rows) {
        QWidget* w = dialog->findChild<QWidget*>(QStringLiteral("IDC_%1").arg(r.id));
        ASSERT_NE(w, nullptr) << r.id;
        const QString tip = w->toolTip();
        const QString expected = host::toolTipText(r.text);
        EXPECT_FALSE(expected.isEmpty()) << r.text;
        // Plain text: rich text would fold the blanks and eat the breaks.
        EXPECT_FALSE(Qt::mightBeRichText(tip)) << r.id;
        // Every character kept: only single blanks turned into breaks.
        ASSERT_EQ(tip.size(), expected.size()) << r.id;
        for (int i = 0; i < tip.size(); ++i) {
            if (tip[i] != expected[i]) {
                EXPECT_TRUE(expected[i] == QLatin1Char(' ') && tip[i] == QLatin1Char('\n')) << r.id << " at " << i;
            }
        }
        EXPECT_EQ(tip.count(QStringLiteral("  ")), expected.count(QStringLiteral("  "))) << r.id;
        // German paragraph, a blank line, the English one.
        EXPECT_TRUE(tip.contains(QStringLiteral("\n\n"))) << r.id;
        for (const QString& line : tip.split(QLatin1Char('\n')))
            EXPECT_LE(line.size(), host::kTipWidth + 20) << r.id << ": " << line.toStdString();
    }
    // The double blanks the texts are written with.
    EXPECT_TRUE(host::toolTipText(102).contains(QStringLiteral("verwendet.  Es erfolgt")));
    EXPECT_TRUE(dialog->findChild<QWidget*>(QStringLiteral("IDC_1006"))
                    ->toolTip()
                    .contains(QStringLiteral("verwendet.  Es erfolgt")));
    EXPECT_TRUE(host::toolTipText(102).startsWith(QStringLiteral("Falls vorhanden")));
    EXPECT_TRUE(host::toolTipText(105).endsWith(QStringLiteral("every message will be logged.")));
    EXPECT_TRUE(dialog->findChild<QWidget*>(QStringLiteral("IDC_1001"))->toolTip().isEmpty());
}

// Lines break only at single blanks and only past the width; a run of
// blanks and a word longer than the line stay whole.
TEST(HostToolTip, BreaksAtSingleBlanksPastTheWidth) {
    const struct {
        const char* text;
        int width;
        const char* shown;
    } cases[] = {
        {"short text", 20, "short text"},           {"aaaa bbbb cccc", 6, "aaaa\nbbbb\ncccc"},
        {"aaaa  bbbb cccc", 6, "aaaa  bbbb\ncccc"}, {"averyveryverylongword next", 5, "averyveryverylongword\nnext"},
        {"one\ntwo three", 5, "one\ntwo\nthree"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::asTip(QString::fromUtf8(c.text), c.width), QString::fromUtf8(c.shown)) << c.text;
}

TEST_F(HostDialogTest, EachClickMakesItsOneCallAndMovesTheMark) {
    const struct {
        int id;
        const char* call;
        int unmarked; // the other radio of its group, 0 for the help button
    } rows[] = {
        {1002, "SetLanguageEnglish", 1001}, {1001, "SetLanguageGerman", 1002}, {1004, "SetTraceLevel(3)", 1003},
        {1003, "SetTraceLevel(1)", 1004},   {1006, "UseLastSettings", 1005},   {1005, "UseNewSettings", 1006},
        {1007, "ShowHelpInfo", 0},
    };
    for (const auto& r : rows) {
        control->calls.clear();
        button(*dialog, r.id)->click();
        EXPECT_EQ(control->calls, std::vector<std::string>{r.call}) << r.id;
        if (r.unmarked) {
            EXPECT_TRUE(button(*dialog, r.id)->isChecked()) << r.id;
            EXPECT_FALSE(button(*dialog, r.unmarked)->isChecked()) << r.id;
        }
    }
    // A click on the radio already marked calls again (the click is the trigger).
    control->calls.clear();
    button(*dialog, 1005)->click();
    EXPECT_EQ(control->calls, std::vector<std::string>{"UseNewSettings"});
}

TEST_F(HostDialogTest, ContextMenuHoldsTheAboutEntryAfterASeparator) {
    const QList<QAction*> actions = dialog->contextMenu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_TRUE(actions[0]->isSeparator());
    EXPECT_EQ(actions[1]->text(), QStringLiteral("Inf&o über tamselapp..."));
    EXPECT_EQ(actions[1]->data().toInt(), host::kAboutCommand);
    QString title;
    ModalDriver driver;
    driver.then("the about box", ModalDriver::messageBox(), [&](QWidget* w) {
        title = w->windowTitle();
        return ModalDriver::reject(w);
    });
    driver.start();
    actions[1]->trigger();
    driver.stop();
    EXPECT_EQ(driver.failed(), "");
    EXPECT_TRUE(title.contains(QStringLiteral("tamselapp")));
}

// The real control, found by its class id as tamselapp finds it.
class HostWithControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        controltest::ensureApplication();
        ASSERT_TRUE(settings::Settings::InstallDefaults(testenv::libDir(), env.dir().file("app")));
        std::string error;
        auto direct = controlloader::ControlLibrary::loadFile(testenv::libDir() + "/libQuillonActiveX.so", error);
        ASSERT_TRUE(direct) << error;
        ASSERT_EQ(direct->registerServer(), 0u);
        plat::RegistryStore store(env.registryPath());
        library = controlloader::ControlLibrary::loadByClassId(store, settings::kClassId, error);
        ASSERT_TRUE(library) << error;
        QWidget* control = library->createControl(nullptr);
        ASSERT_NE(control, nullptr);
        dialog = std::make_unique<host::CTamselAppDlg>(control);
        dialog->show();
    }
    void TearDown() override { dialog.reset(); }

    // Double-clicks the face and reads the start dialog's caption, then
    // cancels it.
    QString startDialogCaption() {
        QString caption;
        ModalDriver driver;
        driver.then("the start dialog", ModalDriver::dialog("IDD_232"), [&](QWidget* w) {
            caption = w->windowTitle();
            return ModalDriver::click(w, 2);
        });
        driver.start();
        const QPointF at(50, 100);
        QWidget* face = dialog->control();
        QMouseEvent event(QEvent::MouseButtonDblClick, at, face->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(face, &event);
        driver.stop();
        EXPECT_EQ(driver.failed(), "");
        return caption;
    }

    testenv::IsolatedEnv env;
    std::unique_ptr<controlloader::ControlLibrary> library;
    std::unique_ptr<host::CTamselAppDlg> dialog;
};

TEST_F(HostWithControlTest, WithoutTouchingAnOptionTheStartDialogIsGerman) {
    EXPECT_EQ(startDialogCaption(), QStringLiteral("Bus Scan, Initialisierung Objektverzeichnis"));
    EXPECT_EQ(dialog->control()->property("lang").toInt(), 0);
}

TEST_F(HostWithControlTest, EnglishThenDoubleClickGivesEnglishCaptions) {
    button(*dialog, host::kEnglish)->click();
    EXPECT_EQ(dialog->control()->property("lang").toInt(), 1);
    EXPECT_EQ(startDialogCaption(), QStringLiteral("Bus Scan, Object Directory Initialisation"));
    // And back.
    button(*dialog, host::kGerman)->click();
    EXPECT_EQ(dialog->control()->property("lang").toInt(), 0);
    EXPECT_EQ(startDialogCaption(), QStringLiteral("Bus Scan, Initialisierung Objektverzeichnis"));
}

} // namespace

#include "TamselAppDlgTest.moc"
