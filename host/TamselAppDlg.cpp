#include "host/TamselAppDlg.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "host/AppIcon.h"
#include "ui/MetaCall.h"

namespace host {
namespace {

QString idName(int id) { return QStringLiteral("IDC_%1").arg(id); }

} // namespace

// The tips stay plain text, so that they show every character as written
// (rich text would fold the double blanks), and are broken into lines by
// hand, since Qt wraps only rich text. A line is broken only at a single
// blank, which the break replaces; a run of blanks stays on its line.
QString asTip(const QString& text, int width) {
    QString tip = text;
    int lineStart = 0;
    int lastBreak = -1; // a single blank of the current line
    for (int i = 0; i < tip.size(); ++i) {
        if (tip[i] == QLatin1Char('\n')) {
            lineStart = i + 1;
            lastBreak = -1;
            continue;
        }
        const bool single = tip[i] == QLatin1Char(' ') && (i == 0 || tip[i - 1] != QLatin1Char(' ')) &&
                            (i + 1 == tip.size() || tip[i + 1] != QLatin1Char(' '));
        if (single)
            lastBreak = i;
        if (i - lineStart >= width && lastBreak > lineStart) {
            tip[lastBreak] = QLatin1Char('\n');
            lineStart = lastBreak + 1;
            lastBreak = -1;
        }
    }
    return tip;
}

QString toolTipText(int stringId) {
    switch (stringId) {
    case 102:
        return QStringLiteral("Falls vorhanden, werden die zuletzt gewählten Einstellungen für Bus Interface, "
                              "Slave-Adresse etc. verwendet.  Es erfolgt ggf. kein Bus Scan. \n\nIf available, the "
                              "choices for bus interface, bus address, etc. from the last Tamsel launch will be used. "
                              "No bus scan will be executed.");
    case 103:
        return QStringLiteral("Im Unterverzeichnis LOG des Tamsel Installationsverzeichnisses wird bei jedem "
                              "Tamsel-Lauf eine Trace-Datei erstellt. Nur besondere Ereignisse werden "
                              "aufgezeichnet\n\nIn subfolder LOG of the Tamsel installation directory, every launch "
                              "of Tamsel produces a trace file. With standard trace level, only special events will "
                              "be logged.");
    case 104:
        return QStringLiteral("Bus Interface, Slave-Adresse etc. werden abgefragt. Es erfolgt ein Bus Scan zur "
                              "Ermittlung angeschlossener Slaves.\n\nYou will have to enter your choices for bus "
                              "interface, slave address etc. A bus scan will be executed to detected  connected "
                              "slaves.");
    case 105:
        return QStringLiteral("Im Unterverzeichnis LOG des Tamsel Installationsverzeichnisses wird bei jedem "
                              "Tamsel-Lauf eine Trace-Datei erstellt. Bei dieser Wahl werden alle Nachrichten "
                              "aufgezeichnet.\n\nIn subfolder LOG of the Tamsel installation directory, every "
                              "launch of Tamsel produces a trace file. With this trace level, every message will be "
                              "logged.");
    default:
        return QString();
    }
}

QString aboutEntryText() { return QStringLiteral("Inf&o über tamselapp..."); }

CTamselAppDlg::CTamselAppDlg(QWidget* control, QWidget* parent) : QDialog(parent), m_control(control) {
    setObjectName(QStringLiteral("IDD_%1").arg(kDialogId));
    setWindowTitle(QStringLiteral("Dudazuzudiridor"));
    setWindowIcon(appIcon());

    auto* left = new QVBoxLayout;
    auto* pictures = new QHBoxLayout;
    auto* logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("IDB_150"));
    logo->setPixmap(logoBitmap());
    auto* stripe = new QLabel(this);
    stripe->setObjectName(QStringLiteral("IDB_149"));
    stripe->setPixmap(stripeBitmap());
    pictures->addWidget(logo);
    pictures->addWidget(stripe);
    pictures->addStretch();
    left->addLayout(pictures);

    // Radio buttons are exclusive within their group box.
    auto group = [&](const QString& title, std::initializer_list<QAbstractButton*> buttons) {
        auto* box = new QGroupBox(title, this);
        auto* layout = new QVBoxLayout(box);
        for (QAbstractButton* b : buttons) {
            b->setParent(box);
            layout->addWidget(b);
        }
        left->addWidget(box);
    };
    QAbstractButton* newSettings = radio(kNewSettings, QStringLiteral("Neue Einstellungen / new settings"));
    QAbstractButton* lastSettings =
        radio(kLastSettings, QStringLiteral("Einstellungen der letzten Ausfühung übernehmen"));
    group(QStringLiteral("Einstellungen / Settings"), {newSettings, lastSettings});
    QAbstractButton* german = radio(kGerman, QStringLiteral("Deutsch"));
    QAbstractButton* english = radio(kEnglish, QStringLiteral("English"));
    group(QStringLiteral("Sprache / Language"), {german, english});
    QAbstractButton* standard = radio(kTraceStandard, QStringLiteral("Standard"));
    QAbstractButton* verbose = radio(kTraceVerbose, QStringLiteral("Ausführlich / verbose"));
    group(QStringLiteral("Trace"), {standard, verbose});

    auto* help = new QPushButton(QStringLiteral("Hilfe / Help"), this);
    help->setObjectName(idName(kHelp));
    help->setAutoDefault(false);
    left->addWidget(help);
    left->addStretch();

    auto* layout = new QHBoxLayout(this);
    layout->addLayout(left);
    if (m_control) {
        m_control->setParent(this);
        m_control->setObjectName(idName(kControl));
        // Room for the face: texts above, the start bitmap below them.
        m_control->setFixedSize(200, 175);
        layout->addWidget(m_control, 0, Qt::AlignTop);
    }

    // Tool tips: 1004, 1003, 1006, 1005 and the control.
    verbose->setToolTip(asTip(toolTipText(105)));
    standard->setToolTip(asTip(toolTipText(103)));
    lastSettings->setToolTip(asTip(toolTipText(102)));
    newSettings->setToolTip(asTip(toolTipText(104)));
    if (m_control)
        m_control->setToolTip(asTip(toolTipText(104)));

    // The initial marks match the control's own defaults: no call for them.
    standard->setChecked(true);
    german->setChecked(true);
    newSettings->setChecked(true);

    connect(german, &QAbstractButton::clicked, this, [this] { call("SetLanguageGerman"); });
    connect(english, &QAbstractButton::clicked, this, [this] { call("SetLanguageEnglish"); });
    connect(standard, &QAbstractButton::clicked, this, [this] { call("SetTraceLevel", 1); });
    connect(verbose, &QAbstractButton::clicked, this, [this] { call("SetTraceLevel", 3); });
    connect(newSettings, &QAbstractButton::clicked, this, [this] { call("UseNewSettings"); });
    connect(lastSettings, &QAbstractButton::clicked, this, [this] { call("UseLastSettings"); });
    connect(help, &QAbstractButton::clicked, this, [this] { call("ShowHelpInfo"); });

    // Linux has no system menu: the about entry lives in the dialog's
    // context menu, after a separator as it stood there.
    m_menu = new QMenu(this);
    m_menu->setObjectName(QStringLiteral("contextMenu"));
    m_menu->addSeparator();
    QAction* about = m_menu->addAction(aboutEntryText());
    about->setData(kAboutCommand);
    connect(about, &QAction::triggered, this, &CTamselAppDlg::showAbout);

    // The face shows no "Hilfe: F1" line.
    call("ShowHelpString", 0);
}

QAbstractButton* CTamselAppDlg::radio(int id, const QString& text) {
    auto* button = new QRadioButton(text, this);
    button->setObjectName(idName(id));
    return button;
}

void CTamselAppDlg::call(const char* method) {
    if (m_control)
        automation::invokeMethod(m_control, method, {});
}

void CTamselAppDlg::call(const char* method, short argument) {
    if (m_control)
        automation::invokeMethod(m_control, method, {QVariant::fromValue(argument)});
}

void CTamselAppDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CTamselAppDlg::contextMenuEvent(QContextMenuEvent* event) {
    // A right click on the face is the control's own (its about box).
    if (m_control && m_control->geometry().contains(event->pos())) {
        event->accept();
        return;
    }
    m_menu->popup(event->globalPos());
    event->accept();
}

void CTamselAppDlg::showAbout() {
    QMessageBox box(this);
    box.setObjectName(QStringLiteral("IDD_ABOUTBOX"));
    box.setWindowTitle(QStringLiteral("Info über tamselapp"));
    box.setIconPixmap(logoBitmap());
    box.setText(QStringLiteral("tamselapp Version %1").arg(QApplication::applicationVersion()));
    box.setInformativeText(QStringLiteral("Inbetriebnahme von Drehgebern und Positionierantrieben.\n"
                                          "Commissioning of encoders and positioning drives."));
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

} // namespace host
