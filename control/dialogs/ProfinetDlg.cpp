#include "control/dialogs/ProfinetDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "control/dialogs/DialogText.h"

CProfinetDlg::CProfinetDlg(QWidget* parent, ProfinetNetwork network)
    : QDialog(parent), m_logic(std::move(network)), m_interfaces(new QComboBox(this)),
      m_stations(new QListWidget(this)), m_ip(new QLineEdit(this)), m_mask(new QLineEdit(this)),
      m_gateway(new QLineEdit(this)), m_permanent(new QCheckBox(dlgtext::text(dlgtext::kProfinetPermanent), this)) {
    setObjectName(dlgtext::dialogName(kDialogId));
    setWindowTitle(dlgtext::text(dlgtext::kProfinetCaption));
    m_interfaces->setObjectName(dlgtext::controlName(kInterfaceListId));
    for (const std::string& name : m_logic.Interfaces())
        m_interfaces->addItem(QString::fromStdString(name));
    m_stations->setObjectName(dlgtext::controlName(kStationListId));
    m_ip->setObjectName(dlgtext::controlName(kIpId));
    m_mask->setObjectName(dlgtext::controlName(kMaskId));
    m_mask->setText(QStringLiteral("255.255.255.0"));
    m_gateway->setObjectName(dlgtext::controlName(kGatewayId));
    m_permanent->setObjectName(dlgtext::controlName(6));

    const auto button = [this](uint32_t text, int id) {
        auto* b = new QPushButton(dlgtext::text(text), this);
        b->setObjectName(dlgtext::controlName(id));
        return b;
    };
    QPushButton* scan = button(dlgtext::kProfinetScan, 3);
    QPushButton* setIp = button(dlgtext::kProfinetSetIp, 4);
    QPushButton* ok = button(dlgtext::kProfinetOk, 1);
    ok->setDefault(true);
    QPushButton* cancel = button(dlgtext::kProfinetCancel, 2);
    connect(scan, &QPushButton::clicked, this, &CProfinetDlg::onScan);
    connect(setIp, &QPushButton::clicked, this, &CProfinetDlg::onSetIp);
    connect(ok, &QPushButton::clicked, this, &CProfinetDlg::onOk);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(dlgtext::text(dlgtext::kProfinetInterfaceLabel), this));
    top->addWidget(m_interfaces, 1);
    top->addWidget(scan);
    auto* ip = new QFormLayout;
    ip->addRow(new QLabel(dlgtext::text(dlgtext::kProfinetIpLabel), this), m_ip);
    ip->addRow(new QLabel(dlgtext::text(dlgtext::kProfinetMaskLabel), this), m_mask);
    ip->addRow(new QLabel(dlgtext::text(dlgtext::kProfinetGatewayLabel), this), m_gateway);
    ip->addRow(m_permanent, setIp);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(ok, QDialogButtonBox::AcceptRole);
    buttons->addButton(cancel, QDialogButtonBox::RejectRole);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(new QLabel(dlgtext::text(dlgtext::kProfinetStationsLabel), this));
    layout->addWidget(m_stations, 1);
    layout->addLayout(ip);
    layout->addWidget(buttons);
}

void CProfinetDlg::tell() {
    if (!m_logic.Message().empty())
        dlgtext::message(m_logic.Message(), windowTitle());
}

void CProfinetDlg::showRows(const std::vector<std::string>& rows) {
    m_stations->clear();
    for (const std::string& row : rows)
        m_stations->addItem(QString::fromStdString(row));
    if (!rows.empty())
        m_stations->setCurrentRow(0);
}

void CProfinetDlg::onScan() {
    showRows(m_logic.Scan(m_interfaces->currentText().toStdString()));
    tell();
}

void CProfinetDlg::onSetIp() {
    const int row = m_stations->currentRow();
    m_logic.SetIp(row, m_ip->text().trimmed().toStdString(), m_mask->text().trimmed().toStdString(),
                  m_gateway->text().trimmed().toStdString(), m_permanent->isChecked());
    // The scan after the setting shows the station with its address.
    showRows(m_logic.Rows());
    if (row < m_stations->count())
        m_stations->setCurrentRow(row);
    tell();
}

void CProfinetDlg::onOk() {
    const std::optional<ProfinetSettings> chosen = m_logic.Choose(m_stations->currentRow());
    if (!chosen) {
        tell();
        return;
    }
    m_chosen = *chosen;
    accept();
}
