#include "pages/DomainProgressWindow.h"

#include "canopen/CANopen.h"

#include <QCoreApplication>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>

#include <algorithm>
#include <cstdint>

#include "pages/DrivePageWidgets.h"
#include "pages/ODTransferDlg.h"
#include "pages/ServicePageWidget.h"

namespace pages {

ProgressWidgets BuildProgressWidgets(QDialog& window) {
    window.setObjectName(QString::fromLatin1(kProgressDialogName));
    window.setWindowTitle(QStringLiteral("Upload/Download"));
    ProgressWidgets w;
    w.caption = new QLabel(&window);
    auto* label = new QLabel(qs(CTransferProgressDlg::Label()), &window);
    w.text = new QLineEdit(&window);
    w.text->setReadOnly(true);
    w.text->setObjectName(QString::number(IDC_PROGRESS_TEXT));
    w.cancel = new QPushButton(qs(CTransferProgressDlg::CancelText()), &window);
    w.cancel->setObjectName(QStringLiteral("2"));
    auto* layout = new QGridLayout(&window);
    layout->addWidget(w.caption, 0, 0, 1, 2);
    layout->addWidget(label, 1, 0);
    layout->addWidget(w.text, 1, 1);
    w.bar = new QProgressBar(&window);
    w.bar->setObjectName(QString::number(IDC_PROGRESS_BAR));
    w.bar->setTextVisible(false);
    w.left = new QLabel(&window);
    w.left->setObjectName(QString::number(IDC_PROGRESS_LEFT));
    layout->addWidget(w.bar, 2, 0, 1, 2);
    layout->addWidget(w.left, 3, 0, 1, 2);
    layout->addWidget(w.cancel, 4, 1, Qt::AlignRight);
    return w;
}

void ShowProgress(QProgressBar& bar, QLabel& label, const ProgressSnapshot& s) {
    const auto clamp = [](uint32_t v) { return static_cast<int>(std::min<uint32_t>(v, INT32_MAX)); };
    bar.setRange(0, clamp(s.total));
    bar.setValue(s.total ? clamp(s.done) : 0);
    label.setText(qs(OperationProgress::Text(s)));
}

DomainProgressWindow::DomainProgressWindow(QWidget* parent) : m_parent(parent) {
    // Started after each step: it fires once the thread is back in its
    // event loop, that is, after the transfer.
    m_end.setSingleShot(true);
    m_end.setInterval(0);
    QObject::connect(&m_end, &QTimer::timeout, [this] { ended(); });
}

DomainProgressWindow::~DomainProgressWindow() { delete m_window.data(); }

void DomainProgressWindow::make() {
    if (m_window)
        return;
    m_window = new QDialog(m_parent.data());
    m_widgets = BuildProgressWidgets(*m_window);
    m_window->setWindowModality(Qt::ApplicationModal);
    QObject::connect(m_widgets.cancel, &QPushButton::clicked, m_window.data(), [this] { cancel(); });
    // Escape and the close box cancel as the button does.
    QObject::connect(m_window.data(), &QDialog::rejected, m_window.data(), [this] { cancel(); });
}

bool DomainProgressWindow::Report(uint32_t transferred, uint32_t total) {
    // Widgets live on the window thread; a transfer of another thread
    // runs without the window.
    if (QThread::currentThread() != m_end.thread())
        return true;
    m_end.stop();
    if (!m_cancelled) {
        make();
        m_widgets.caption->setText(qs(CTransferProgressDlg::CaptionFor(total)));
        m_widgets.text->setText(qs(CTransferProgressDlg::ProgressText(transferred, total)));
        if (!m_progress.Active())
            m_progress.Begin(total, true, m_clock.tickMs());
        m_progress.Advance(transferred);
        ShowProgress(*m_widgets.bar, *m_widgets.left, m_progress.Snapshot(m_clock.tickMs()));
        if (!m_window->isVisible())
            m_window->show();
    }
    QCoreApplication::processEvents();
    const bool goOn = !m_cancelled;
    m_end.start();
    return goOn;
}

void DomainProgressWindow::cancel() {
    m_cancelled = true;
    m_progress.End(true);
    if (m_window)
        m_window->hide();
}

void DomainProgressWindow::ended() {
    m_cancelled = false;
    m_progress.End();
    if (m_window)
        m_window->hide();
}

void DomainProgressWindow::Install(canopen::Directory& od, QWidget* parent) {
    auto window = std::make_shared<DomainProgressWindow>(parent);
    od.SetDomainProgress([window](uint32_t transferred, uint32_t total) { return window->Report(transferred, total); });
}

void DomainProgressWindow::Uninstall(canopen::Directory& od) { od.SetDomainProgress({}); }

} // namespace pages
