#include "pages/RampendefPageWidget.h"

#include <QChart>
#include <QFile>
#include <QChartView>
#include <QGridLayout>
#include <QLabel>
#include <QLegend>
#include <QLineEdit>
#include <QLineSeries>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QValueAxis>
#include <QVBoxLayout>

#include "objectdirectory/ObjectDirectory.h"
#include "pages/DrivePageWidgets.h"
#include "pages/NumberText.h"
#include "pages/RampendefDlg.h"
#include "pages/TrendWindow.h"
#include "platform/Prompts.h"
#include "settings/Language.h"

namespace pages {

namespace {
constexpr int kPollMs = 10;
} // namespace

struct RampendefPageWidget::Widgets {
    KnobWidget* knobs[4] = {};
    QChart* chart = nullptr;
    QLineSeries* series[3] = {};
    QLineEdit* entries[4] = {};
    QValueAxis* timeAxis = nullptr;
    QValueAxis* valueAxes[3] = {};
    QChartView* chartView = nullptr;
    uint64_t curvesSerial = ~uint64_t{0};
};

RampendefPageWidget::RampendefPageWidget(CObjectDirectory& od, QWidget* parent, plat::Clock* clock)
    : PageWidget(kRampDialogId, CRampendefDlg::Caption(), parent), m_logic(std::make_unique<CRampendefDlg>(od, clock)),
      m_w(std::make_unique<Widgets>()) {
    auto* status = textBox(IDC_RAMP_STATUS, 50);

    // Knob areas in dialog order, each under its title.
    const struct {
        int id;
        int knob;
        const char* english;
        const char* german;
    } knobs[] = {{IDC_RAMP_KNOB_VELOCITY, KNOB_VELOCITY, "Velocity [%]", "Geschwindigkeit [%]"},
                 {IDC_RAMP_KNOB_ACC, KNOB_ACC, "Acceleration [%]", "Beschleunigung [%]"},
                 {IDC_RAMP_KNOB_DEC, KNOB_DEC, "Deceleration [%]", "Bremsverzögerung [%]"},
                 {IDC_RAMP_KNOB_DISTANCE, KNOB_DISTANCE, "Distance ", "Fahrweg "}};
    auto* knobRow = new QGridLayout;
    int column = 0;
    for (const auto& k : knobs) {
        auto* widget = new KnobWidget(this);
        widget->setObjectName(QString::number(k.id));
        m_w->knobs[k.knob] = widget;
        auto* title = new QHBoxLayout;
        title->addWidget(new QLabel(tr2(k.english, k.german), this));
        if (k.knob == KNOB_DISTANCE)
            title->addWidget(label(IDC_RAMP_UNIT_5));
        title->addStretch(1);
        knobRow->addLayout(title, 0, column);
        knobRow->addWidget(widget, 1, column);
        // The value typed instead of turned: taken on Enter, within the
        // knob's range.
        auto* entry = new QLineEdit(this);
        entry->setObjectName(QStringLiteral("%1%2").arg(QString::fromLatin1(kKnobEntryPrefix)).arg(k.id));
        entry->setToolTip(tr2("Type a value, Enter takes it", "Wert eingeben, Enter übernimmt ihn"));
        m_w->entries[k.knob] = entry;
        knobRow->addWidget(entry, 2, column);
        const int knob = k.knob;
        connect(widget, &KnobWidget::dragged, this, [this, knob](double angle) {
            m_logic->OnKnobDragged(knob, angle);
            sync();
        });
        connect(entry, &QLineEdit::returnPressed, this, [this, knob, entry] {
            m_logic->OnKnobEntered(knob, entry->text().toStdString());
            entry->setText(QString::number(m_logic->KnobAt(knob).value));
            sync();
        });
        ++column;
    }
    // The value fields with their unit labels.
    const struct {
        int field;
        int unit;
        const char* english;
        const char* german;
    } fields[] = {{IDC_RAMP_VELOCITY, IDC_RAMP_UNIT_2, "Velocity", "Geschwindigkeit"},
                  {IDC_RAMP_ACC, IDC_RAMP_UNIT_3, "Acceleration", "Beschleunigung"},
                  {IDC_RAMP_DEC, IDC_RAMP_UNIT_4, "Deceleration", "Bremsverzögerung"},
                  {IDC_RAMP_POSITION, IDC_RAMP_UNIT_1, "Position", "Position"},
                  {IDC_RAMP_CURRENT, 0, "Actual Current", "Strom-Istwert"}};
    auto* values = new QGridLayout;
    int row = 0;
    for (const auto& f : fields) {
        auto* edit = field(f.field);
        edit->setReadOnly(true);
        edit->setMinimumWidth(110);
        values->addWidget(new QLabel(tr2(f.english, f.german), this), row, 0);
        values->addWidget(edit, row, 1);
        if (f.unit)
            values->addWidget(label(f.unit), row, 2);
        ++row;
    }
    auto* start = button(IDC_RAMP_START, QStringLiteral("Start"));
    auto* stop = button(IDC_RAMP_STOP, QStringLiteral("Stop"));
    accelerate(start, QKeySequence(Qt::Key_F5));
    accelerate(stop, QKeySequence(Qt::Key_F6));
    for (QPushButton* b : {start, stop})
        values->addWidget(b, row++, 0, 1, 2);

    // The chart: time on x; each curve on an axis of its own in the
    // drive's units, as the value fields show them.
    m_w->chart = new QChart;
    const QColor colours[3] = {Qt::blue, Qt::darkGreen, Qt::red};
    const Qt::Alignment sides[3] = {Qt::AlignLeft, Qt::AlignRight, Qt::AlignRight};
    m_w->timeAxis = new QValueAxis;
    m_w->timeAxis->setTitleText(QStringLiteral("t [sec]"));
    m_w->timeAxis->setRange(0, 1);
    m_w->chart->addAxis(m_w->timeAxis, Qt::AlignBottom);
    for (int i = 0; i < 3; ++i) {
        auto* axis = new QValueAxis;
        axis->setRange(0, 1);
        axis->setLinePenColor(colours[i]);
        axis->setLabelsColor(colours[i]);
        axis->setTitleBrush(colours[i]);
        m_w->valueAxes[i] = axis;
        m_w->chart->addAxis(axis, sides[i]);
        m_w->series[i] = new QLineSeries;
        m_w->series[i]->setName(qs(CRampendefDlg::CurveName(i)));
        m_w->series[i]->setColor(colours[i]);
        m_w->chart->addSeries(m_w->series[i]);
        m_w->series[i]->attachAxis(m_w->timeAxis);
        m_w->series[i]->attachAxis(axis);
    }
    m_w->chart->legend()->setAlignment(Qt::AlignBottom);
    auto* chartView = new QChartView(m_w->chart, this);
    chartView->setObjectName(QString::number(IDC_RAMP_CHART));
    chartView->setRenderHint(QPainter::Antialiasing);
    chartView->setMinimumHeight(260);
    m_w->chartView = chartView;
    auto* exportCsv = new QPushButton(tr2("Export CSV...", "CSV exportieren..."), this);
    exportCsv->setObjectName(QString::fromLatin1(kExportCsvButton));
    exportCsv->setAutoDefault(false);
    auto* exportPng = new QPushButton(tr2("Export PNG...", "PNG exportieren..."), this);
    exportPng->setObjectName(QString::fromLatin1(kExportPngButton));
    exportPng->setAutoDefault(false);
    auto* exports = new QHBoxLayout;
    exports->addStretch(1);
    exports->addWidget(exportCsv);
    exports->addWidget(exportPng);
    exports->addWidget(makeTrendButton(
        this, IDC_RAMP_TREND, m_logic->Trend(), [this] { return m_logic->ToggleTrend(); },
        [this] { m_logic->ExportTrend(); }));
    connect(exportCsv, &QPushButton::clicked, this, [this] { exportCurves(false); });
    connect(exportPng, &QPushButton::clicked, this, [this] { exportCurves(true); });

    auto* upper = new QHBoxLayout;
    upper->addLayout(knobRow);
    upper->addLayout(values);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(status);
    layout->addLayout(upper);
    layout->addWidget(chartView, 1);
    layout->addLayout(exports);

    setUp(*m_logic);

    connect(start, &QPushButton::clicked, this, [this] {
        m_logic->OnStart();
        sync();
    });
    connect(stop, &QPushButton::clicked, this, [this] {
        m_logic->OnStop();
        sync();
    });
    sync();
    startTicks("timer1", kPollMs);
}

RampendefPageWidget::~RampendefPageWidget() = default;

KnobWidget* RampendefPageWidget::knob(int knob) const { return knob >= 0 && knob < 4 ? m_w->knobs[knob] : nullptr; }

int RampendefPageWidget::chartPointCount(int curve) const {
    return curve >= 0 && curve < 3 ? static_cast<int>(m_w->series[curve]->count()) : 0;
}

void RampendefPageWidget::syncChart() {
    m_w->curvesSerial = m_logic->CurvesSerial();
    const std::vector<ChartPoint>* curves[3] = {&m_logic->PositionCurve(), &m_logic->VelocityCurve(),
                                                &m_logic->CurrentCurve()};
    double end = 1.0;
    for (int i = 0; i < 3; ++i) {
        QList<QPointF> points;
        points.reserve(static_cast<qsizetype>(curves[i]->size()));
        double low = 0.0, high = 0.0;
        for (const ChartPoint& p : *curves[i]) {
            points.append(QPointF(p.t, p.value));
            end = std::max(end, p.t);
            low = std::min(low, p.value);
            high = std::max(high, p.value);
        }
        m_w->series[i]->replace(points);
        // A little room above the highest value; a flat curve still spans 1.
        if (high - low < 1e-9)
            high = low + 1.0;
        m_w->valueAxes[i]->setRange(low, high + (high - low) * 0.05);
        m_w->valueAxes[i]->setTitleText(qs(m_logic->ValueAxisText(i)));
    }
    m_w->timeAxis->setRange(0, end);
}

void RampendefPageWidget::exportCurves(bool picture) {
    plat::FileChoice choice;
    choice.open = false;
    choice.title = picture ? settings::text("Export the chart as a picture", "Diagramm als Bild exportieren")
                           : settings::text("Export the curves", "Kurven exportieren");
    choice.defaultName = picture ? "ramp.png" : "ramp.csv";
    choice.filter = picture ? "PNG (*.png)|*.png||" : "CSV (*.csv)|*.csv||";
    choice.defaultExtension = picture ? "png" : "csv";
    const std::optional<std::string> path = plat::prompts().chooseFile(choice);
    if (!path)
        return;
    bool written = false;
    if (picture) {
        written = m_w->chartView->grab().save(QString::fromStdString(*path), "PNG");
    } else {
        QFile file(QString::fromStdString(*path));
        const std::string csv = m_logic->CurvesCsv();
        written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                  file.write(csv.data(), static_cast<qint64>(csv.size())) == static_cast<qint64>(csv.size());
    }
    if (!written)
        PageMessage(settings::text("Could not write ", "Konnte nicht geschrieben werden: ") + *path,
                    CRampendefDlg::Caption());
}

void RampendefPageWidget::syncMore(bool controlsChanged) {
    if (controlsChanged)
        for (int k = 0; k < 4; ++k) {
            const KnobState& state = m_logic->KnobAt(k);
            m_w->knobs[k]->setKnob(state.value, state.minimum, state.maximum);
            m_w->knobs[k]->setEnabled(m_logic->Done());
            m_w->entries[k]->setEnabled(m_logic->Done());
            if (!m_w->entries[k]->hasFocus())
                m_w->entries[k]->setText(QString::number(state.value));
        }
    if (m_logic->CurvesSerial() != m_w->curvesSerial)
        syncChart();
}

} // namespace pages
