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
    m_view->setRenderHint(QPainter::Antialiasing);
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
    double low = INFINITY, high = -INFINITY, last = 0;
    for (size_t k = 0; k < store.SeriesCount(); ++k) {
        auto* line = static_cast<QLineSeries*>(shown[static_cast<qsizetype>(k)]);
        QString name = QString::fromStdString(store.Name(k));
        if (!store.Unit(k).empty())
            name += QStringLiteral(" [%1]").arg(QString::fromStdString(store.Unit(k)));
        if (line->name() != name)
            line->setName(name);
        QList<QPointF> points;
        for (const TrendSample& s : store.Samples(k)) {
            points.append(QPointF(s.ms / 1000.0, s.value));
            low = std::min(low, s.value);
            high = std::max(high, s.value);
            last = std::max(last, s.ms / 1000.0);
        }
        line->replace(points);
    }
    if (m_zoomed || m_view->chart()->isZoomed()) {
        m_zoomed = true;
        return;
    }
    // Following the samples: the last window of time, every value in sight.
    m_x->setRange(std::max(0.0, last - kWindowSeconds), std::max(kWindowSeconds, last));
    if (low > high) {
        low = -1;
        high = 1;
    }
    const double margin = std::max((high - low) * 0.05, 0.5);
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
