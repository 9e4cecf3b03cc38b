/*
 * Qt window for the start dialog, in which the user picks a bus interface, starts a scan, picks a
 * slave and connects. CInitDlgLogic holds the decisions: this class forwards button clicks, a
 * timer tick and posted view messages to it, and it calls back here to show status, progress and
 * slaves, to enable buttons and to run the bit-rate, serial, PROFINET, LSS and file dialogs. exec
 * runs initDialog once before the event loop. done and endDialog stop the timer and detach the
 * logic and the view, after which posted messages are ignored.
 */
#include "control/dialogs/InitDlg.h"

#include <algorithm>
#include <cstdint>

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "control/dialogs/BaudrateDlg.h"
#include "control/dialogs/DialogText.h"
#include "control/dialogs/LssDlg.h"
#include "control/dialogs/MyFileDialog.h"
#include "control/dialogs/ProfinetDlg.h"
#include "control/dialogs/SerialSettingsDlg.h"
#include "objectdirectory/ObjectDirectory.h"
#include "settings/Language.h"

namespace {
QString fromStd(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
} // namespace

CInitDlg::CInitDlg(CInitDlgLogic::DiscardDirectory discard, QWidget* parent)
    : QDialog(parent), m_view(this), m_logic(*this, std::move(discard)), m_busInterfaces(new QComboBox(this)),
      m_start(new QPushButton(dlgtext::text(dlgtext::kInitStart), this)), m_status(new QLabel(this)),
      m_slaves(new QListWidget(this)), m_slaveInfo(new QPlainTextEdit(this)),
      m_connect(new QPushButton(dlgtext::text(dlgtext::kInitConnect), this)),
      m_findUnconfigured(new QPushButton(fromStd(CInitDlgLogic::FindUnconfiguredText()), this)),
      m_cancel(new QPushButton(dlgtext::text(dlgtext::kInitCancel), this)), m_progressBar(new QProgressBar(this)),
      m_progressText(new QLabel(this)),
      m_stopOperation(new QPushButton(fromStd(settings::text("Stop scan", "Scan beenden")), this)),
      m_progressTimer(new QTimer(this)) {
    setObjectName(dlgtext::dialogName(kDialogId));
    setWindowTitle(dlgtext::text(dlgtext::kInitCaption));

    m_busInterfaces->setObjectName(dlgtext::controlName(kBusInterfaceListId));
    for (const std::string& item : CInitDlgLogic::BusInterfaceItems())
        m_busInterfaces->addItem(fromStd(item));
    m_busInterfaces->setCurrentIndex(-1);
    m_start->setObjectName(dlgtext::controlName(kStartId));
    m_status->setObjectName(dlgtext::controlName(kStatusId));
    m_status->setWordWrap(true);
    m_status->setMinimumWidth(360);
    m_slaves->setObjectName(dlgtext::controlName(kSlaveListId));
    m_slaves->setSortingEnabled(true);
    m_slaveInfo->setObjectName(dlgtext::controlName(kSlaveInfoId));
    m_slaveInfo->setReadOnly(true);
    m_slaveInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_connect->setObjectName(dlgtext::controlName(kConnectId));
    m_connect->setEnabled(false);
    m_cancel->setObjectName(dlgtext::controlName(kCancelId));
    m_findUnconfigured->setObjectName(dlgtext::controlName(kFindUnconfiguredId));
    // Without autodefault, pressing Enter does not trigger these buttons just because they have
    // focus.
    m_findUnconfigured->setAutoDefault(false);
    m_start->setAutoDefault(false);
    m_connect->setAutoDefault(false);
    m_cancel->setAutoDefault(false);

    auto* busGroup = new QGroupBox(dlgtext::text(dlgtext::kInitBusGroup), this);
    auto* busLayout = new QHBoxLayout(busGroup);
    busLayout->addWidget(m_busInterfaces, 1);
    busLayout->addWidget(m_start);
    auto* messagesGroup = new QGroupBox(dlgtext::text(dlgtext::kInitMessagesGroup), this);
    auto* messagesLayout = new QVBoxLayout(messagesGroup);
    messagesLayout->addWidget(m_status);
    m_status->setVisible(false); // until there is something to say
    m_progressBar->setObjectName(dlgtext::controlName(kProgressBarId));
    m_progressBar->setTextVisible(false);
    m_progressText->setObjectName(dlgtext::controlName(kProgressTextId));
    m_progressText->setWordWrap(true);
    m_stopOperation->setObjectName(dlgtext::controlName(kStopOperationId));
    m_stopOperation->setAutoDefault(false);
    auto* progressRow = new QHBoxLayout;
    progressRow->addWidget(m_progressBar, 1);
    progressRow->addWidget(m_stopOperation);
    messagesLayout->addLayout(progressRow);
    messagesLayout->addWidget(m_progressText);
    // The progress row starts in the state a default ProgressLine gives it.
    showProgress(ProgressLine{});
    m_progressTimer->setInterval(kProgressTickMs);
    // The logic polls progress on each timer tick; the timer runs only from initDialog until the
    // dialog ends.
    connect(m_progressTimer, &QTimer::timeout, this, [this] { m_logic.OnProgressTick(); });
    connect(m_stopOperation, &QPushButton::clicked, this, [this] { m_logic.OnCancelOperation(); });

    auto* slaveGroup = new QGroupBox(dlgtext::text(dlgtext::kInitSlaveGroup), this);
    auto* slaveLayout = new QHBoxLayout(slaveGroup);
    slaveLayout->addWidget(m_slaves);
    slaveLayout->addWidget(m_slaveInfo, 2);
    auto* slaveButtons = new QVBoxLayout;
    slaveButtons->addWidget(m_connect);
    slaveButtons->addWidget(m_findUnconfigured);
    slaveButtons->addStretch(1);
    slaveLayout->addLayout(slaveButtons);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(busGroup);
    layout->addWidget(messagesGroup);
    layout->addWidget(slaveGroup, 1);
    layout->addWidget(m_cancel);

    connect(m_start, &QPushButton::clicked, this, [this] {
        const int item = m_busInterfaces->currentIndex();
        // No item chosen (index -1) goes to the logic as no value rather than as a position.
        m_logic.OnStartButton(item < 0 ? std::nullopt : std::optional<int>(item));
    });
    connect(m_connect, &QPushButton::clicked, this, [this] { m_logic.OnConnect(); });
    connect(m_findUnconfigured, &QPushButton::clicked, this, [this] { m_logic.OnFindUnconfigured(); });
    connect(m_slaves, &QListWidget::itemSelectionChanged, this, [this] { m_logic.ShowSlaveInfo(); });
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

CInitDlg::~CInitDlg() {
    // Nothing may be posted to this window once it is gone.
    m_logic.Detach();
    m_view.detach();
}

int CInitDlg::exec() {
    // The setup runs once even if exec is called again.
    if (!m_initialised)
        initDialog();
    return QDialog::exec();
}

void CInitDlg::initDialog() {
    m_initialised = true;
    m_progressTimer->start();
    // The logic may pick the initial bus interface from the number of list items; without a value
    // the list stays unselected.
    if (auto item = m_logic.OnInitDialog(m_busInterfaces->count()))
        m_busInterfaces->setCurrentIndex(*item);
}

void CInitDlg::done(int result) {
    m_ending = true;
    m_progressTimer->stop();
    m_logic.Detach();
    m_view.detach();
    QDialog::done(result);
}

bool CInitDlg::event(QEvent* event) {
    if (event->type() == quillon::ViewEvent::type()) {
        const plat::ViewMessage& m = static_cast<quillon::ViewEvent*>(event)->message;
        // View messages that arrive after the dialog began to end are consumed and dropped, so the
        // logic is not called after it was detached.
        if (m_ending)
            return true;
        if (m.msg == WM_OD_SELECT_SLAVE)
            m_logic.OnSelectSlave();
        else if (m.msg == WM_OD_STATUS)
            m_logic.OnStatus(m.wParam);
        return true;
    }
    return QDialog::event(event);
}

std::optional<uint8_t> CInitDlg::runBaudrateDialog() {
    CBaudrateDlg dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.index();
}

std::optional<SerialSettings> CInitDlg::runSerialDialog() {
    CSerialSettingsDlg dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return SerialSettings{dialog.port().toStdString(), dialog.speed()};
}

std::optional<ProfinetSettings> CInitDlg::runProfinetDialog() {
    CProfinetDlg dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.settings();
}

std::optional<std::string> CInitDlg::runFileDialog(const XmlFileRequest& request) {
    // Only the folder, title and filter come from the request; the result is the first selected
    // file, or no value when the dialog is cancelled or nothing is selected.
    CMyFileDialog dialog(fromStd(request.folder), fromStd(request.title), true, QString(), QString(), 0,
                         fromStd(request.filter), nullptr);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

void CInitDlg::showMessage(const std::string& text) { dlgtext::message(text, windowTitle()); }

void CInitDlg::endDialog(bool ok) {
    // Queued: an end asked for while the dialog is being set up (before
    // its loop runs) must still end it once it runs.
    if (m_ending)
        return;
    m_ending = true;
    m_progressTimer->stop();
    m_logic.Detach();
    m_view.detach();
    // QDialog::done is called directly, not the override, so the detach and timer stop above are
    // not repeated.
    QMetaObject::invokeMethod(
        this, [this, ok] { QDialog::done(ok ? QDialog::Accepted : QDialog::Rejected); }, Qt::QueuedConnection);
}

void CInitDlg::showStatusText(const std::string& text) {
    m_status->setText(fromStd(text));
    // Nothing to say yet: no empty line in the dialog.
    m_status->setVisible(!text.empty());
}

void CInitDlg::showProgress(const ProgressLine& line) {
    m_progressBar->setVisible(line.visible);
    m_progressText->setVisible(line.visible);
    m_stopOperation->setVisible(line.visible);
    if (!line.visible)
        return;
    // The bar takes int values; counts above INT32_MAX are capped, e.g. 0xFFFFFFFF shows as
    // 2147483647.
    const auto clamp = [](uint32_t v) { return static_cast<int>(std::min<uint32_t>(v, INT32_MAX)); };
    m_progressBar->setRange(0, clamp(line.maximum));
    m_progressBar->setValue(clamp(line.value));
    m_progressText->setText(fromStd(line.text));
    m_stopOperation->setEnabled(line.cancelEnabled);
}

void CInitDlg::enableStart(bool enable) { m_start->setEnabled(enable); }

void CInitDlg::enableConnect(bool enable) { m_connect->setEnabled(enable); }

void CInitDlg::showSlaves(const std::vector<std::string>& items) {
    // The blocker stays in force through the setCurrentRow call below, so refilling and selecting
    // the first row send no selection signal and the slave info is not refreshed from here.
    const QSignalBlocker quiet(m_slaves);
    m_slaves->clear();
    for (const std::string& item : items)
        m_slaves->addItem(fromStd(item));
    if (m_slaves->count() > 0)
        m_slaves->setCurrentRow(0);
}

std::optional<std::string> CInitDlg::selectedSlave() const {
    const QList<QListWidgetItem*> selected = m_slaves->selectedItems();
    if (selected.isEmpty())
        return std::nullopt;
    // The text of the first selected item names the slave; no value when nothing is selected.
    return selected.first()->text().toStdString();
}

void CInitDlg::showSlaveInfo(const std::string& text) { m_slaveInfo->setPlainText(fromStd(text)); }

std::optional<uint8_t> CInitDlg::runLssDialog() {
    CLssDlg dialog(LssServiceOfFace(), this);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.scanBitRate();
}

bool CInitDlg::askYesNo(const std::string& question) {
    // True only for a Yes answer; any other result counts as No.
    return plat::prompts().messageBox(question, windowTitle().toStdString(), plat::MB_YESNO | plat::MB_ICONQUESTION) ==
           plat::IDYES;
}
