#include "control/dialogs/LssDlg.h"

#include <iterator>
#include <thread>
#include <QComboBox>
#include <QEventLoop>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "control/dialogs/DialogText.h"

namespace {
QString fromStd(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
} // namespace

CLssDlg::CLssDlg(ILssService& service, QWidget* parent)
    : QDialog(parent), m_logic(*this, service), m_search(new QPushButton(fromStd(CLssDlgLogic::SearchText()), this)),
      m_devices(new QTableWidget(this)), m_nodeId(new QSpinBox(this)), m_bitRate(new QComboBox(this)),
      m_configure(new QPushButton(fromStd(CLssDlgLogic::ConfigureText()), this)), m_status(new QLabel(this)),
      m_scanAgain(new QPushButton(fromStd(CLssDlgLogic::ScanAgainText()), this)),
      m_close(new QPushButton(fromStd(CLssDlgLogic::CloseText()), this)) {
    setObjectName(dlgtext::dialogName(kDialogId));
    setWindowTitle(fromStd(CLssDlgLogic::Caption()));

    m_search->setObjectName(dlgtext::controlName(kSearchId));
    m_devices->setObjectName(dlgtext::controlName(kDeviceTableId));
    QStringList titles;
    for (const std::string& t : CLssDlgLogic::ColumnTitles())
        titles << fromStd(t);
    m_devices->setColumnCount(static_cast<int>(titles.size()));
    m_devices->setHorizontalHeaderLabels(titles);
    m_devices->horizontalHeader()->setStretchLastSection(true);
    m_devices->verticalHeader()->hide();
    m_devices->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_devices->setSelectionMode(QAbstractItemView::SingleSelection);
    m_devices->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_devices->setMinimumWidth(640);
    m_nodeId->setObjectName(dlgtext::controlName(kNodeIdId));
    m_nodeId->setRange(1, 127);
    m_bitRate->setObjectName(dlgtext::controlName(kBitRateId));
    for (const std::string& item : CLssDlgLogic::BitRateItems())
        m_bitRate->addItem(fromStd(item));
    m_configure->setObjectName(dlgtext::controlName(kConfigureId));
    m_status->setObjectName(dlgtext::controlName(kStatusId));
    m_status->setWordWrap(true);
    m_scanAgain->setObjectName(dlgtext::controlName(kScanAgainId));
    m_close->setObjectName(dlgtext::controlName(kCloseId));
    for (QPushButton* b : {m_search, m_configure, m_scanAgain, m_close})
        b->setAutoDefault(false);
    // Tab as the dialog reads: the list (one stop; the arrows move within
    // it), the settings, then the buttons along the bottom.
    m_devices->setTabKeyNavigation(false);
    QWidget* order[] = {m_devices, m_nodeId, m_bitRate, m_configure, m_search, m_scanAgain, m_close};
    for (size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);

    auto* settingsForm = new QFormLayout;
    settingsForm->addRow(fromStd(CLssDlgLogic::NodeIdText()), m_nodeId);
    settingsForm->addRow(fromStd(CLssDlgLogic::BitRateText()), m_bitRate);
    auto* settingsRow = new QHBoxLayout;
    settingsRow->addLayout(settingsForm);
    settingsRow->addWidget(m_configure, 0, Qt::AlignBottom);
    settingsRow->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_search);
    buttons->addStretch(1);
    buttons->addWidget(m_scanAgain);
    buttons->addWidget(m_close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_devices, 1);
    layout->addLayout(settingsRow);
    layout->addWidget(m_status);
    layout->addLayout(buttons);

    connect(m_search, &QPushButton::clicked, this, [this] { m_logic.OnSearch(); });
    connect(m_configure, &QPushButton::clicked, this, [this] { m_logic.OnConfigure(); });
    connect(m_scanAgain, &QPushButton::clicked, this, [this] { m_logic.OnScanAgain(); });
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_devices, &QTableWidget::itemSelectionChanged, this, [this] { m_logic.OnSelectionChanged(); });
}

int CLssDlg::exec() {
    QTimer::singleShot(0, this, [this] { m_logic.OnInitDialog(); });
    return QDialog::exec();
}

void CLssDlg::reject() {
    if (!m_busy)
        QDialog::reject();
}

void CLssDlg::runBusy(const std::string& status, const std::function<void()>& work) {
    showStatus(status);
    m_busy = true;
    const bool wasEnabled = isEnabled();
    for (QWidget* w :
         std::initializer_list<QWidget*>{m_search, m_devices, m_nodeId, m_bitRate, m_configure, m_scanAgain, m_close})
        w->setEnabled(false);
    // The services wait on the bus, bounded; the window goes on drawing.
    QEventLoop loop;
    std::thread worker([&] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    for (QWidget* w : std::initializer_list<QWidget*>{m_search, m_devices, m_nodeId, m_bitRate, m_scanAgain, m_close})
        w->setEnabled(wasEnabled);
    m_busy = false;
    m_logic.OnSelectionChanged();
}

void CLssDlg::showStatus(const std::string& text) { m_status->setText(fromStd(text)); }

void CLssDlg::showDevices(const std::vector<std::vector<std::string>>& rows) {
    const QSignalBlocker quiet(m_devices);
    m_devices->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r)
        for (int c = 0; c < static_cast<int>(rows[static_cast<size_t>(r)].size()) && c < m_devices->columnCount(); ++c)
            m_devices->setItem(r, c,
                               new QTableWidgetItem(fromStd(rows[static_cast<size_t>(r)][static_cast<size_t>(c)])));
    m_devices->resizeColumnsToContents();
}

std::optional<int> CLssDlg::selectedDevice() const {
    const QList<QTableWidgetItem*> selected = m_devices->selectedItems();
    if (selected.isEmpty())
        return std::nullopt;
    return selected.first()->row();
}

void CLssDlg::selectDevice(int row) {
    if (row >= 0 && row < m_devices->rowCount())
        m_devices->selectRow(row);
}

int CLssDlg::nodeId() const { return m_nodeId->value(); }
void CLssDlg::setNodeId(int nodeId) { m_nodeId->setValue(nodeId); }
int CLssDlg::bitRatePosition() const { return m_bitRate->currentIndex(); }
void CLssDlg::setBitRatePosition(int position) { m_bitRate->setCurrentIndex(position); }

void CLssDlg::enableConfigure(bool enable) { m_configure->setEnabled(enable && !m_busy); }
void CLssDlg::enableScanAgain(bool enable) { m_scanAgain->setEnabled(enable); }

void CLssDlg::showMessage(const std::string& text) { dlgtext::message(text, windowTitle()); }

void CLssDlg::endDialog(bool scanAgain) {
    // Queued: the click that ends it is still being handled.
    QMetaObject::invokeMethod(
        this, [this, scanAgain] { QDialog::done(scanAgain ? QDialog::Accepted : QDialog::Rejected); },
        Qt::QueuedConnection);
}
