#include "pages/ServicePageWidget.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "objectdirectory/ObjectDirectory.h"
#include "pages/DomainProgressWindow.h"
#include "pages/DrivePageWidgets.h"
#include "pages/ServiceDlg.h"
#include "settings/Language.h"
#include "ui/QtView.h"

namespace pages {

namespace {

// The transfer dialog: takes the directory's notifications as events.
class TransferWindow final : public QDialog {
public:
    TransferWindow(CODTransferDlg& logic, QWidget* parent) : QDialog(parent), m_logic(logic), m_view(this) {
        setObjectName(QString::fromLatin1(kTransferDialogName));
        setWindowTitle(qs(CODTransferDlg::Caption()));
        m_text = new QLineEdit(this);
        m_text->setReadOnly(true);
        m_text->setObjectName(QString::number(IDC_TRANSFER_TEXT));
        m_text->setMinimumWidth(420);
        auto* cancel = new QPushButton(tr2("CANCEL", "Abbruch"), this);
        cancel->setObjectName(QStringLiteral("2"));
        m_bar = new QProgressBar(this);
        m_bar->setObjectName(QString::number(IDC_PROGRESS_BAR));
        m_bar->setTextVisible(false);
        m_left = new QLabel(this);
        m_left->setObjectName(QString::number(IDC_PROGRESS_LEFT));
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(m_text);
        layout->addWidget(m_bar);
        layout->addWidget(m_left);
        layout->addWidget(cancel, 0, Qt::AlignRight);
        connect(cancel, &QPushButton::clicked, this, [this] {
            m_logic.Cancel();
            finish();
        });
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, [this] {
            if (m_logic.IsCANopen())
                m_logic.OnTimer();
            else if (!m_logic.Directory().IsWorkerServing())
                m_logic.Cancel(); // nobody is left to report the end
            finish();
        });
    }
    ~TransferWindow() override {
        m_view.detach();
        m_logic.Destroy();
    }
    void start() {
        m_logic.SetUp(&m_view);
        m_timer->start(static_cast<int>(kTransferTickMs));
    }

protected:
    bool event(QEvent* event) override {
        if (event->type() == quillon::ViewEvent::type()) {
            const plat::ViewMessage& m = static_cast<quillon::ViewEvent*>(event)->message;
            m_logic.HandleMessage(m.msg, m.wParam, m.lParam);
            finish();
            return true;
        }
        return QDialog::event(event);
    }
    void reject() override {
        // Escape and the close box cancel as the button does.
        if (m_logic.End() == DialogEnd::Running)
            m_logic.Cancel();
        finish();
    }

private:
    void finish() {
        m_text->setText(qs(m_logic.Text()));
        ShowProgress(*m_bar, *m_left, m_logic.Progress());
        if (m_logic.End() == DialogEnd::Running || m_done)
            return;
        m_done = true;
        m_timer->stop();
        done(m_logic.End() == DialogEnd::Ok ? QDialog::Accepted : QDialog::Rejected);
    }

    CODTransferDlg& m_logic;
    quillon::QtView m_view;
    QLineEdit* m_text = nullptr;
    QProgressBar* m_bar = nullptr;
    QLabel* m_left = nullptr;
    QTimer* m_timer = nullptr;
    bool m_done = false;
};

} // namespace

bool QtServiceHost::RunTransfer(CODTransferDlg& dialog) {
    TransferWindow window(dialog, m_parent);
    window.start();
    if (dialog.End() == DialogEnd::Running)
        window.exec();
    return dialog.End() == DialogEnd::Ok;
}

bool QtServiceHost::RunProgress(CTransferProgressDlg& dialog) {
    QDialog window(m_parent);
    const ProgressWidgets widgets = BuildProgressWidgets(window);
    widgets.caption->setText(qs(dialog.Caption()));
    QLineEdit* text = widgets.text;
    QPushButton* cancel = widgets.cancel;
    auto step = [&] {
        dialog.OnTimer();
        text->setText(qs(dialog.Text()));
        ShowProgress(*widgets.bar, *widgets.left, dialog.Progress());
        if (dialog.End() != DialogEnd::Running)
            window.done(dialog.End() == DialogEnd::Ok ? QDialog::Accepted : QDialog::Rejected);
    };
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &window, step);
    QObject::connect(cancel, &QPushButton::clicked, &window, [&] {
        dialog.Cancel();
        window.done(QDialog::Rejected);
    });
    QObject::connect(&window, &QDialog::rejected, &window, [&] {
        if (dialog.End() == DialogEnd::Running)
            dialog.Cancel();
    });
    step();
    if (dialog.End() == DialogEnd::Running) {
        timer.start(static_cast<int>(kProgressTickMs));
        window.exec();
    }
    return dialog.End() == DialogEnd::Ok;
}

void QtServiceHost::ShowErrorList(const std::vector<ErrorTreeItem>& items) {
    QDialog window(m_parent);
    window.setObjectName(QString::fromLatin1(kErrorListDialogName));
    window.setWindowTitle(tr2("Download Errors", "Fehlerliste"));
    auto* text = new QLabel(tr2("The following parameters could not be downloaded to the drive. Expand the "
                                "corresponding entry for error details.",
                                "Folgende Parameter konnten nicht an den Antrieb übertragen werden. Expandieren Sie "
                                "den zugehörigen Eintrag, um die Fehlerurache anzuzeigen"),
                            &window);
    text->setWordWrap(true);
    auto* tree = new QTreeWidget(&window);
    tree->setObjectName(QString::number(IDC_ERROR_TREE));
    tree->setHeaderHidden(true);
    const QIcon rootIcon = window.style()->standardIcon(QStyle::SP_MessageBoxWarning);
    const QIcon childIcon = window.style()->standardIcon(QStyle::SP_MessageBoxInformation);
    for (const ErrorTreeItem& item : items) {
        auto* root = new QTreeWidgetItem(tree, QStringList{qs(item.text)});
        root->setIcon(0, rootIcon);
        for (const std::string& line : item.children) {
            auto* child = new QTreeWidgetItem(root, QStringList{qs(line)});
            child->setIcon(0, childIcon);
        }
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &window);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &window, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &window, &QDialog::reject);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(text);
    layout->addWidget(tree);
    layout->addWidget(buttons);
    window.resize(520, 360);
    window.exec();
}

// ----- the page -----

QWidget* createServicePageWidget(CObjectDirectory& od, QWidget* parent) { return new ServicePageWidget(od, parent); }

ServicePageWidget::ServicePageWidget(CObjectDirectory& od, QWidget* parent, ServiceHost* host, ServiceOps* ops,
                                     plat::Clock* clock)
    : PageWidget(kServiceDialogId, CServiceDlg::Caption(), parent),
      m_ownHost(host ? nullptr : std::make_unique<QtServiceHost>(this)),
      m_logic(std::make_unique<CServiceDlg>(od, host ? *host : *m_ownHost, ops, clock)) {
    auto serviceButton = [this](int id) {
        auto* b = button(id);
        connect(b, &QPushButton::clicked, this, [this, id] {
            m_logic->OnButton(id);
            sync();
        });
        return b;
    };
    auto* status = textBox(IDC_SERVICE_STATUS, 50);

    auto* memory = new QGroupBox(tr2("Non volatile memory", "Remanenter Speicher"), this);
    auto* memoryLayout = new QGridLayout(memory);
    const int store[] = {IDC_SERVICE_STORE_ALL, IDC_SERVICE_STORE_COMM, IDC_SERVICE_STORE_APP, IDC_SERVICE_STORE_MANUF};
    const int restore[] = {IDC_SERVICE_RESTORE_ALL, IDC_SERVICE_RESTORE_COMM, IDC_SERVICE_RESTORE_APP,
                           IDC_SERVICE_RESTORE_MANUF};
    for (int i = 0; i < 4; ++i) {
        memoryLayout->addWidget(serviceButton(store[i]), i, 0);
        memoryLayout->addWidget(serviceButton(restore[i]), i, 1);
    }

    auto* directory = new QGroupBox(tr2("Object Directory", "Objektverzeichnis"), this);
    auto* directoryLayout = new QHBoxLayout(directory);
    for (int id : {IDC_SERVICE_SAVE_OD, IDC_SERVICE_LOAD_XML, IDC_SERVICE_IMPORT_LEGACY})
        directoryLayout->addWidget(serviceButton(id));
    // The page's main actions from the keyboard, as on the other pages.
    accelerate(qobject_cast<QPushButton*>(control(IDC_SERVICE_SAVE_OD)), QKeySequence(Qt::Key_F7));
    accelerate(qobject_cast<QPushButton*>(control(IDC_SERVICE_LOAD_XML)), QKeySequence(Qt::Key_F8));

    auto* single = new QGroupBox(qs(CServiceDlg::ButtonText(IDC_SERVICE_OBJECT_LIST)), this);
    auto* singleLayout = new QVBoxLayout(single);
    auto* list = named(new QListWidget(single), IDC_SERVICE_OBJECT_LIST);
    QFont fixed(QStringLiteral("Monospace"));
    fixed.setStyleHint(QFont::TypeWriter);
    list->setFont(fixed);
    singleLayout->addWidget(list);
    auto* singleButtons = new QHBoxLayout;
    singleButtons->addWidget(serviceButton(IDC_SERVICE_SAVE_OBJECT));
    singleButtons->addWidget(serviceButton(IDC_SERVICE_LOAD_OBJECT));
    singleButtons->addStretch(1);
    singleLayout->addLayout(singleButtons);

    m_runTests = new QPushButton(tr2("Test runner ...", "Testablauf ..."), this);
    m_runTests->setObjectName(QString::fromLatin1(kRunTestsButton));
    m_runTests->setAutoDefault(false);
    m_runTests->setVisible(false);
    connect(m_runTests, &QPushButton::clicked, this, [this] {
        if (m_runTestsCallback)
            m_runTestsCallback();
    });
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(m_runTests);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(status);
    layout->addWidget(memory);
    layout->addWidget(directory);
    layout->addWidget(single, 1);
    layout->addLayout(bottom);

    setUp(*m_logic);
    for (const std::string& line : m_logic->ListLines())
        list->addItem(qs(line));
    m_logic->SetPump([this] {
        sync();
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    });
    connect(list, &QListWidget::currentRowChanged, this, [this](int row) { m_logic->Select(row); });
    sync();
}

// The logic leaves the active page and removes its view as it goes.
ServicePageWidget::~ServicePageWidget() = default;

void ServicePageWidget::setRunTestsCallback(std::function<void()> callback) {
    m_runTestsCallback = std::move(callback);
    m_runTests->setVisible(static_cast<bool>(m_runTestsCallback));
}

} // namespace pages
