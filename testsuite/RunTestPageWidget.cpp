#include "testsuite/RunTestPageWidget.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>

#include "settings/Language.h"
#include "settings/Settings.h"
#include "ui/ButtonKey.h"

namespace testsuite {

namespace {

QColor colourOf(uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

QString q(const std::string& text) { return QString::fromStdString(text); }

template <class W> W* named(W* widget, int id) {
    widget->setObjectName(QStringLiteral("IDC_%1").arg(id));
    return widget;
}

} // namespace

// The progress bar the page draws itself: a frame on the dialog face and
// the bar in the page's green or red.
class ProgressWidget final : public QWidget {
public:
    explicit ProgressWidget(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("progress"));
        setFixedSize(425, 25); // (50, 85)-(475, 110)
    }
    void setBar(const ProgressBar& bar) {
        m_bar = bar;
        update();
    }
    const ProgressBar& bar() const { return m_bar; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRect r = rect().adjusted(0, 0, -1, -1);
        p.fillRect(rect(), palette().window());
        p.setPen(QColor(128, 128, 128));
        p.drawLine(r.topLeft(), r.topRight());
        p.drawLine(r.topLeft(), r.bottomLeft());
        p.setPen(Qt::white);
        p.drawLine(r.bottomLeft(), r.bottomRight());
        p.drawLine(r.topRight(), r.bottomRight());
        if (m_bar.steps() == 0 && m_bar.total() > 0)
            return;
        if (m_bar.total() < 1 && m_bar.steps() == 0)
            return;
        const int len = m_bar.length(width() - 2);
        p.fillRect(QRect(1, 1, len, height() - 2), colourOf(m_bar.colour()));
    }

private:
    ProgressBar m_bar;
};

RunTestPageWidget::RunTestPageWidget(QWidget* parent) : QWidget(parent), m_logic(std::make_unique<CRunTestDlg>()) {
    setObjectName(QStringLiteral("IDD_%1").arg(kRunTestDialogId));
    setWindowTitle(q(settings::text("Unit Tests", "Tests")));
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(q(settings::text("Test name:", "Name des Tests")), this), 0, 0);
    m_suites = named(new QComboBox(this), IDC_RT_SUITES);
    grid->addWidget(m_suites, 0, 1, 1, 3);
    m_run = named(new QPushButton(q(settings::text("Run", "Start")), this), IDC_RT_RUN);
    m_stop = named(new QPushButton(QStringLiteral("Stop"), this), IDC_RT_STOP);
    // Run and stop from the keyboard, as the single ramp's start and stop.
    quillon::GiveKey(m_run, QKeySequence(Qt::Key_F5));
    quillon::GiveKey(m_stop, QKeySequence(Qt::Key_F6));
    grid->addWidget(m_run, 0, 4);
    grid->addWidget(m_stop, 0, 5);
    grid->addWidget(new QLabel(q(settings::text("Progress:", "Fortschritt")), this), 1, 0);
    m_progressText = named(new QLabel(this), IDC_RT_PROGRESS_TEXT);
    m_progressText->setVisible(false); // until a run has something to count
    grid->addWidget(m_progressText, 1, 1, 1, 5);
    m_progress = new ProgressWidget(this);
    grid->addWidget(m_progress, 2, 0, 1, 6);
    m_runs = named(new QLabel(QStringLiteral("0"), this), IDC_RT_RUNS);
    m_errors = named(new QLabel(QStringLiteral("0"), this), IDC_RT_ERRORS);
    m_failures = named(new QLabel(QStringLiteral("0"), this), IDC_RT_FAILURES);
    grid->addWidget(new QLabel(q(settings::text("Runs:", "Tests:")), this), 3, 0);
    grid->addWidget(m_runs, 3, 1);
    grid->addWidget(new QLabel(q(settings::text("Errors:", "Fehler:")), this), 3, 2);
    grid->addWidget(m_errors, 3, 3);
    grid->addWidget(new QLabel(q(settings::text("Failures:", "Abbrüche:")), this), 3, 4);
    grid->addWidget(m_failures, 3, 5);
    grid->addWidget(new QLabel(q(settings::text("Errors and Failures:", "Fehler und Abbruchursachen")), this), 4, 0, 1,
                    6);
    m_rows = named(new QTableWidget(0, 5, this), IDC_RT_RESULTS);
    const QStringList headers{q(settings::text("Type", "Typ")), q(settings::text("Name", "Name")),
                              q(settings::text("Failed Condition", "Fehlgeschlagene Bedingung")),
                              q(settings::text("Line Number", "Zeilennummer")),
                              q(settings::text("File Name", "Dateiname"))};
    m_rows->setHorizontalHeaderLabels(headers);
    // Every column of a failure within the window's width: the short ones
    // as wide as their contents, the texts sharing the rest; a long text
    // reads whole in its tool tip.
    QHeaderView* header = m_rows->horizontalHeader();
    const QHeaderView::ResizeMode modes[5] = {QHeaderView::ResizeToContents, QHeaderView::Stretch, QHeaderView::Stretch,
                                              QHeaderView::ResizeToContents, QHeaderView::Stretch};
    for (int c = 0; c < 5; ++c)
        header->setSectionResizeMode(c, modes[c]);
    m_rows->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_rows->setWordWrap(false);
    m_rows->setTextElideMode(Qt::ElideMiddle);
    m_rows->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_rows->verticalHeader()->hide();
    m_rows->setTabKeyNavigation(false); // one stop of Tab; the arrows move within

    grid->addWidget(m_rows, 5, 0, 1, 6);
    m_time = named(new QLineEdit(this), IDC_RT_TIME);
    m_time->setReadOnly(true);
    grid->addWidget(m_time, 6, 0, 1, 6);

    connect(m_suites, &QComboBox::activated, this, [this](int index) {
        m_logic->ChooseSuite(index);
        refresh();
    });
    connect(m_run, &QPushButton::clicked, this, [this] {
        m_logic->Run();
        refresh();
    });
    connect(m_stop, &QPushButton::clicked, this, [this] { m_logic->Stop(); });
    // The worker tells of its changes from its own thread: the widgets are
    // brought up to date on this one.
    QPointer<RunTestPageWidget> self(this);
    m_logic->SetChangedCallback([self] {
        if (self)
            QMetaObject::invokeMethod(self.data(), "refresh", Qt::QueuedConnection);
    });
    refresh();
}

RunTestPageWidget::~RunTestPageWidget() {
    // The run ends (and is joined) before the widgets it reports to go;
    // only then is the callback it calls dropped.
    m_logic->Close();
    m_logic->SetChangedCallback({});
}

void RunTestPageWidget::setUpPage() {
    m_setUp = true;
    settings::Settings& s = settings::settings();
    m_logic->SetUp(s.ReadRecentString(settings::kTestSuite).value_or(""), s);
    refresh();
}

void RunTestPageWidget::setUpPage(std::unique_ptr<CTestDefinition> definition) {
    m_setUp = true;
    m_logic->SetUp(std::move(definition));
    refresh();
}

void RunTestPageWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_setUp)
        setUpPage();
}

void RunTestPageWidget::closeEvent(QCloseEvent* event) {
    m_logic->Close();
    QWidget::closeEvent(event);
}

void RunTestPageWidget::refresh() {
    const std::vector<std::string> entries = m_logic->SuiteEntries();
    if (m_suites->count() != static_cast<int>(entries.size())) {
        m_suites->clear();
        for (const std::string& entry : entries)
            m_suites->addItem(q(entry));
    }
    m_suites->setCurrentIndex(m_logic->SelectedSuite());
    m_run->setEnabled(m_logic->RunEnabled());
    m_stop->setEnabled(m_logic->StopEnabled());
    m_runs->setText(q(m_logic->CounterText(IDC_RT_RUNS)));
    m_errors->setText(q(m_logic->CounterText(IDC_RT_ERRORS)));
    m_failures->setText(q(m_logic->CounterText(IDC_RT_FAILURES)));
    m_time->setText(q(m_logic->TimeText()));
    m_progress->setBar(m_logic->Progress());
    const QString progress = q(m_logic->ProgressText());
    m_progressText->setText(progress);
    m_progressText->setVisible(!progress.isEmpty());
    const std::vector<ResultRow> rows = m_logic->Rows();
    m_rows->setRowCount(static_cast<int>(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::string* cells[5] = {&rows[r].type, &rows[r].name, &rows[r].condition, &rows[r].line, &rows[r].file};
        for (int c = 0; c < 5; ++c) {
            QTableWidgetItem* item = m_rows->item(static_cast<int>(r), c);
            if (!item) {
                item = new QTableWidgetItem();
                m_rows->setItem(static_cast<int>(r), c, item);
            }
            item->setText(q(*cells[c]));
            item->setToolTip(q(*cells[c]));
        }
    }
    if (!rows.empty())
        m_rows->scrollToItem(m_rows->item(static_cast<int>(rows.size()) - 1, 0));
}

QWidget* createRunTestPageWidget(QWidget* parent) { return new RunTestPageWidget(parent); }

} // namespace testsuite
