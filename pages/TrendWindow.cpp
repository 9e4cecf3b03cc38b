#include "pages/TrendWindow.h"

#include <QChart>
#include <QChartView>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPen>
#include <QPushButton>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "pages/LiveTrend.h"
#include "pages/PageWidget.h"
#include "settings/Language.h"

namespace pages {

TrendWindow::TrendWindow(LiveTrend& trend, std::function<void()> exportCsv, QWidget* parent)
    : QWidget(parent, Qt::Window), m_trend(trend) {
    setObjectName(QString::fromLatin1(kTrendWindowName));
    setWindowTitle(tr2("Trend", "Verlauf"));
    m_chart = new QChart;
    m_x = new QValueAxis;
    m_x->setTitleText(QStringLiteral("t [s]"));
    m_x->setRange(0, kWindowSeconds);
    m_y = new QValueAxis;
    m_y->setRange(-1, 1);
    m_chart->addAxis(m_x, Qt::AlignBottom);
    m_chart->addAxis(m_y, Qt::AlignLeft);
    m_chart->legend()->setAlignment(Qt::AlignBottom);
    m_view = new QChartView(m_chart, this);
    m_view->setObjectName(QString::number(IDC_TREND_CHART));
    m_view->setRubberBand(QChartView::RectangleRubberBand);
    m_view->setMinimumSize(560, 300);
    m_view->setMouseTracking(true);
    m_view->viewport()->installEventFilter(this);

    m_pause = new QPushButton(tr2("Pause", "Anhalten"), this);
    m_pause->setObjectName(QString::number(IDC_TREND_PAUSE));
    m_pause->setCheckable(true);
    m_pause->setChecked(m_trend.Paused());
    auto* all = new QPushButton(tr2("Show all", "Alles zeigen"), this);
    all->setObjectName(QString::number(IDC_TREND_ZOOM_RESET));
    auto* exportButton = new QPushButton(tr2("Export CSV ...", "CSV exportieren ..."), this);
    exportButton->setObjectName(QString::number(IDC_TREND_EXPORT));
    m_readout = new QLabel(this);
    m_readout->setObjectName(QString::number(IDC_TREND_READOUT));
    m_readout->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_pause);
    buttons->addWidget(all);
    buttons->addWidget(exportButton);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_view, 1);
    layout->addWidget(m_readout);
    layout->addLayout(buttons);

    connect(m_pause, &QPushButton::toggled, this, [this](bool on) { m_trend.SetPaused(on); });
    connect(all, &QPushButton::clicked, this, [this] {
        m_chart->zoomReset();
        m_zoomed = false;
        refresh();
    });
    connect(exportButton, &QPushButton::clicked, this, [exportCsv = std::move(exportCsv)] { exportCsv(); });
    m_redraw.setInterval(kRedrawMs);
    connect(&m_redraw, &QTimer::timeout, this, [this] { refresh(); });
    refresh();
}

void TrendWindow::showEvent(QShowEvent* event) {
    m_redraw.start();
    QWidget::showEvent(event);
}

void TrendWindow::hideEvent(QHideEvent* event) {
    m_redraw.stop();
    QWidget::hideEvent(event);
}

QString TrendWindow::SeriesTitle(const TrendStore& store, size_t series) {
    QString name = QString::fromStdString(store.Name(series));
    if (!store.Unit(series).empty())
        name += QStringLiteral(" [%1]").arg(QString::fromStdString(store.Unit(series)));
    return name;
}

void TrendWindow::refresh() {
    const TrendStore& store = m_trend.Store();
    // One line per series of the store, in its order.
    while (m_lines.size() > store.SeriesCount()) {
        m_chart->removeSeries(m_lines.back().series);
        delete m_lines.back().series;
        m_lines.pop_back();
    }
    while (m_lines.size() < store.SeriesCount()) {
        Line line;
        line.series = new QLineSeries;
        m_chart->addSeries(line.series);
        line.series->attachAxis(m_x);
        line.series->attachAxis(m_y);
        // A thin pen: a wide one costs the painter far more per point.
        QPen pen = line.series->pen();
        pen.setWidth(1);
        line.series->setPen(pen);
        m_lines.push_back(std::move(line));
    }
    for (size_t k = 0; k < m_lines.size(); ++k) {
        Line& line = m_lines[k];
        if (line.id == store.Id(k))
            continue;
        // Another series than the line drew (one before it went, or the
        // trend began anew).
        line.id = store.Id(k);
        line.drawn = 0;
        line.points.clear();
        line.series->clear();
        line.series->setName(SeriesTitle(store, k));
    }
    if (m_zoomed || m_chart->isZoomed()) {
        // The operator looks at a part: it stays as drawn until "Show all";
        // the samples wait in the store (within its bound).
        m_zoomed = true;
        return;
    }
    // Following the samples: the last window of time, every value in it
    // in sight. Only the samples new since the last redraw are taken from
    // the store, and a line holds only the window's, so that a redraw costs
    // the same after ten minutes as after ten seconds.
    double last = 0;
    for (size_t k = 0; k < store.SeriesCount(); ++k)
        if (store.Size(k) > 0)
            last = std::max(last, store.Last(k).ms / 1000.0);
    const double from = std::max(0.0, last - kWindowSeconds);
    double low = INFINITY, high = -INFINITY;
    for (size_t k = 0; k < m_lines.size(); ++k) {
        Line& line = m_lines[k];
        m_new.clear();
        line.drawn = store.SamplesFrom(k, line.drawn, m_new);
        for (const TrendSample& s : m_new)
            line.points.append(QPointF(s.ms / 1000.0, s.value));
        qsizetype gone = 0;
        while (gone < line.points.size() && line.points[gone].x() < from)
            ++gone;
        line.points.remove(0, gone);
        // One replacement per redraw: the chart works its line out once.
        if (!m_new.empty() || gone > 0)
            line.series->replace(line.points);
        for (const QPointF& p : line.points) {
            low = std::min(low, p.y());
            high = std::max(high, p.y());
        }
    }
    const double to = std::max(kWindowSeconds, last);
    if (m_x->min() != from || m_x->max() != to)
        m_x->setRange(from, to);
    if (low > high) {
        low = -1;
        high = 1;
    }
    const double margin = std::max((high - low) * 0.05, 0.5);
    // The value axis moves only when a value leaves it or it is far too
    // wide, not with every sample.
    if (low < m_y->min() || high > m_y->max() || (high - low) + 2 * margin < (m_y->max() - m_y->min()) / 4)
        m_y->setRange(low - margin, high + margin);
}

namespace {
// The page's own window, never one of a page inside it (the single ramp
// page lives in the velocity page's window): its only direct child of that
// name. No meta-object of its own to cast by.
TrendWindow* windowOf(QWidget* page) {
    return static_cast<TrendWindow*>(
        page->findChild<QWidget*>(QString::fromLatin1(kTrendWindowName), Qt::FindDirectChildrenOnly));
}
} // namespace

TrendWindow* ShowTrendWindow(QWidget* page, LiveTrend& trend, const std::function<void()>& exportCsv) {
    TrendWindow* window = windowOf(page);
    if (!window)
        window = new TrendWindow(trend, exportCsv, page);
    window->refresh();
    window->show();
    window->raise();
    return window;
}

QPushButton* makeTrendButton(QWidget* page, int id, LiveTrend& trend, std::function<bool()> toggle,
                             std::function<void()> exportCsv) {
    auto* button = new QPushButton(tr2("Trend", "Verlauf"), page);
    button->setObjectName(QString::number(id));
    button->setAutoDefault(false);
    button->setToolTip(tr2("Puts the actual values on a live trend or takes them off",
                           "Nimmt die Istwerte in den Verlauf auf oder daraus heraus"));
    QObject::connect(button, &QPushButton::clicked, page,
                     [page, &trend, toggle = std::move(toggle), exportCsv = std::move(exportCsv)] {
                         if (toggle()) {
                             ShowTrendWindow(page, trend, exportCsv);
                         } else if (TrendWindow* window = windowOf(page)) {
                             window->hide();
                         }
                     });
    return button;
}

QString TrendWindow::readoutAt(double seconds) const {
    const TrendStore& store = m_trend.Store();
    const uint32_t ms = seconds <= 0 ? 0 : static_cast<uint32_t>(std::lround(seconds * 1000.0));
    QStringList parts;
    parts << QStringLiteral("t = %1 s").arg(ms / 1000.0, 0, 'f', 1);
    for (size_t k = 0; k < store.SeriesCount(); ++k) {
        TrendSample s;
        if (!store.Nearest(k, ms, s))
            continue;
        QString part = QStringLiteral("%1 = %2").arg(QString::fromStdString(store.Name(k))).arg(s.value, 0, 'g', 10);
        if (!store.Unit(k).empty())
            part += QStringLiteral(" [%1]").arg(QString::fromStdString(store.Unit(k)));
        parts << part;
    }
    return parts.join(QStringLiteral("   "));
}

bool TrendWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_view->viewport() && event->type() == QEvent::MouseMove && !m_chart->series().isEmpty()) {
        const QPoint pixel = static_cast<QMouseEvent*>(event)->position().toPoint();
        const QPointF at = m_chart->mapToValue(m_chart->mapFromScene(m_view->mapToScene(pixel)));
        m_readout->setText(readoutAt(at.x()));
    }
    if (watched == m_view->viewport() && event->type() == QEvent::MouseButtonRelease)
        m_zoomed = m_chart->isZoomed();
    return QWidget::eventFilter(watched, event);
}

} // namespace pages
