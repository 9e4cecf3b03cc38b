#include "control/dialogs/SerialSettingsDlg.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "control/dialogs/DialogText.h"
#include "control/dialogs/SerialPorts.h"
#include "settings/Settings.h"

CSerialSettingsDlg::CSerialSettingsDlg(QWidget* parent, const std::string& root)
    : QDialog(parent), m_ports(new QComboBox(this)), m_speeds(new QComboBox(this)) {
    setObjectName(dlgtext::dialogName(kDialogId));
    setWindowTitle(dlgtext::text(dlgtext::kSerialCaption));
    m_ports->setObjectName(dlgtext::controlName(kPortListId));
    // A path of one's own (a pseudo-terminal, a device not listed) may be typed in.
    m_ports->setEditable(true);
    m_ports->setInsertPolicy(QComboBox::NoInsert);
    for (const std::string& port : serialports::PresentPorts(root))
        m_ports->addItem(QString::fromStdString(port));
    m_speeds->setObjectName(dlgtext::controlName(kSpeedListId));
    for (uint32_t speed : serialports::Speeds())
        m_speeds->addItem(QString::number(speed));

    settings::Settings& s = settings::settings();
    m_ports->setCurrentIndex(-1);
    m_ports->setEditText(QString());
    if (auto remembered = s.ReadRecentString(settings::kComInterface); remembered && !remembered->empty()) {
        const QString path = QString::fromStdString(serialports::PathOfRemembered(*remembered));
        int at = m_ports->findText(path);
        if (at < 0) {
            m_ports->addItem(path);
            at = m_ports->count() - 1;
        }
        m_ports->setCurrentIndex(at);
    }
    m_speeds->setCurrentIndex(-1);
    if (auto remembered = s.ReadRecentDword(settings::kComSpeed))
        m_speeds->setCurrentIndex(m_speeds->findText(QString::number(*remembered)));

    auto* form = new QFormLayout;
    form->addRow(new QLabel(dlgtext::text(dlgtext::kSerialPortLabel), this), m_ports);
    form->addRow(new QLabel(dlgtext::text(dlgtext::kSerialSpeedLabel), this), m_speeds);
    auto* ok = new QPushButton(dlgtext::text(dlgtext::kSerialOk), this);
    ok->setObjectName(dlgtext::controlName(1));
    ok->setDefault(true);
    auto* cancel = new QPushButton(dlgtext::text(dlgtext::kSerialCancel), this);
    cancel->setObjectName(dlgtext::controlName(2));
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(ok, QDialogButtonBox::AcceptRole);
    buttons->addButton(cancel, QDialogButtonBox::RejectRole);
    connect(ok, &QPushButton::clicked, this, &CSerialSettingsDlg::onOk);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

void CSerialSettingsDlg::onOk() {
    const QString port = m_ports->currentText().trimmed();
    if (port.isEmpty()) {
        dlgtext::message(res::LoadString(dlgtext::kSerialSelectPort), windowTitle());
        return;
    }
    if (m_speeds->currentIndex() < 0) {
        dlgtext::message(res::LoadString(dlgtext::kSerialSelectSpeed), windowTitle());
        return;
    }
    m_port = port;
    m_speed = m_speeds->currentText().toUInt();
    // The Recent key is made here when the installation left it out: the
    // next run must find the port it was given.
    settings::Settings& s = settings::settings();
    s.CreateRecentKey();
    s.WriteRecentString(settings::kComInterface, m_port.toStdString());
    s.WriteRecentDword(settings::kComSpeed, m_speed);
    accept();
}
