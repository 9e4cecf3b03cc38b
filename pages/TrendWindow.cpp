#include "pages/TrendWindow.h"

#include <QChart>
#include <QChartView>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPushButton>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "pages/ODView.h"
#include "pages/PageWidget.h"
#include "settings/Language.h"

namespace pages {

TrendWindow::TrendWindow(CODView& logic, QWidget* parent) : QWidget(parent, Qt::Window), m_logic(logic) {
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
    auto* all = new QPushButton(tr2("Show all", "Alles zeigen"), this);
    all->setObjectName(QString::number(IDC_TREND_ZOOM_RESET));
    auto* exportCsv = new QPushButton(tr2("Export CSV ...", "CSV exportieren ..."), this);
    exportCsv->setObjectName(QString::number(IDC_TREND_EXPORT));
    m_readout = new QLabel(this);
    m_readout->setObjectName(QString::number(IDC_TREND_READOUT));
    m_readout->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_pause);
    buttons->addWidget(all);
    buttons->addWidget(exportCsv);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_view, 1);
    layout->addWidget(m_readout);
    layout->addLayout(buttons);

    connect(m_pause, &QPushButton::toggled, this, [this](bool on) { m_logic.SetTrendPaused(on); });
    connect(all, &QPushButton::clicked, this, [this] {
        m_chart->zoomReset();
        m_zoomed = false;
        refresh();
    });
    connect(exportCsv, &QPushButton::clicked, this, [this] { m_logic.ExportTrend(); });
    refresh();
}

void TrendWindow::refresh() {
    const TrendStore& store = m_logic.Trend();
    QList<QAbstractSeries*> shown = m_chart->series();
    // One line per series of the store, in its order.
    while (shown.size() > static_cast<qsizetype>(store.SeriesCount())) {
        m_chart->removeSeries(shown.back());
        delete shown.back();
        shown.removeLast();
    }
    while (shown.size() < static_cast<qsizetype>(store.SeriesCount())) {
        auto* line = new QLineSeries;
        m_chart->addSeries(line);
        line->attachAxis(m_x);
        line->attachAxis(m_y);
        shown.append(line);
    }
    if (m_zoomed || m_chart->isZoomed()) {
        // The operator looks at a part: it stays as drawn until "Show all".
        m_zoomed = true;
        return;
    }
    // Following the samples: the last window of time, every value in it
    // in sight. Only the samples in the window are drawn, so that a tick
    // costs the same after ten minutes as after ten seconds.
    double last = 0;
    for (size_t k = 0; k < store.SeriesCount(); ++k)
        if (store.Size(k) > 0)
            last = std::max(last, store.Samples(k).back().ms / 1000.0);
    const double from = std::max(0.0, last - kWindowSeconds);
    double low = INFINITY, high = -INFINITY;
    for (size_t k = 0; k < store.SeriesCount(); ++k) {
        auto* line = static_cast<QLineSeries*>(shown[static_cast<qsizetype>(k)]);
        QString name = QString::fromStdString(store.Name(k));
        if (!store.Unit(k).empty())
            name += QStringLiteral(" [%1]").arg(QString::fromStdString(store.Unit(k)));
        if (line->name() != name) {
            // Another series than the line drew (one before it went).
            line->setName(name);
            line->clear();
        }
        // Only what changed: the samples since the line's last point are
        // appended, those that left the window taken off its front.
        const std::vector<TrendSample> samples = store.Samples(k);
        const double drawnUpTo = line->count() > 0 ? line->at(line->count() - 1).x() : -1.0;
        QList<QPointF> added;
        for (auto it = samples.rbegin(); it != samples.rend() && it->ms / 1000.0 > drawnUpTo; ++it)
            added.prepend(QPointF(it->ms / 1000.0, it->value));
        if (!added.isEmpty())
            line->append(added);
        int gone = 0;
        while (gone < line->count() && line->at(gone).x() < from)
            ++gone;
        if (gone > 0)
            line->removePoints(0, gone);
        for (const QPointF& p : line->points()) {
            low = std::min(low, p.y());
            high = std::max(high, p.y());
        }
    }
    m_x->setRange(from, std::max(kWindowSeconds, last));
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

QString TrendWindow::readoutAt(double seconds) const {
    const TrendStore& store = m_logic.Trend();
    const uint32_t ms = seconds <= 0 ? 0 : static_cast<uint32_t>(std::lround(seconds * 1000.0));
    QStringList parts;
    parts << QStringLiteral("t = %1 s").arg(ms / 1000.0, 0, 'f', 1);
    for (size_t k = 0; k < store.SeriesCount(); ++k) {
        TrendSample s;
        if (store.Nearest(k, ms, s))
            parts << QStringLiteral("%1 = %2").arg(QString::fromStdString(store.Name(k))).arg(s.value, 0, 'g', 10);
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
