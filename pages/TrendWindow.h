// The window of a live trend: a chart of the traced series that scrolls
// as the page samples them, with pause, zoom (drag a rectangle; the button
// shows all again), a readout of the samples under the cursor and the CSV
// export. The samples are the page logic's (LiveTrend); this window only
// draws them, at a bounded rate of its own rather than with every tick of
// the page, and each time only the samples new since it last drew.
#pragma once
#include <QList>
#include <QPointF>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <vector>

#include "pages/TrendStore.h"

class QChart;
class QChartView;
class QLabel;
class QLineSeries;
class QPushButton;
class QValueAxis;

namespace pages {

class LiveTrend;

inline constexpr int IDC_TREND_CHART = 1400;
inline constexpr int IDC_TREND_PAUSE = 1401;
inline constexpr int IDC_TREND_ZOOM_RESET = 1402;
inline constexpr int IDC_TREND_EXPORT = 1403;
inline constexpr int IDC_TREND_READOUT = 1404;
inline constexpr const char* kTrendWindowName = "trend";

class TrendWindow final : public QWidget {
public:
    // exportCsv: the page's export (it asks for the file and reports a
    // failure in its own place).
    TrendWindow(LiveTrend& trend, std::function<void()> exportCsv, QWidget* parent);
    // Draws what is new at once (the window's own timer does so while it
    // is shown).
    void refresh();
    // The seconds the chart shows while it follows the samples.
    static constexpr double kWindowSeconds = 30.0;
    // The period of the redraw: 10 per second, whatever the pages' ticks.
    static constexpr int kRedrawMs = 100;
    QChart* chart() const { return m_chart; }
    // The readout for a time on the chart, as the cursor shows it.
    QString readoutAt(double seconds) const;
    // A series' name as its line and the readout show it: with its unit.
    static QString SeriesTitle(const TrendStore& store, size_t series);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // One line of the chart and what it has drawn of its series.
    struct Line {
        QLineSeries* series = nullptr;
        uint64_t id = 0;    // the store's id of the series it draws
        uint64_t drawn = 0; // the sequence number of the next sample to draw
        QList<QPointF> points;
    };
    LiveTrend& m_trend;
    QChart* m_chart = nullptr;
    QChartView* m_view = nullptr;
    QValueAxis* m_x = nullptr;
    QValueAxis* m_y = nullptr;
    QPushButton* m_pause = nullptr;
    QLabel* m_readout = nullptr;
    QTimer m_redraw;
    std::vector<Line> m_lines;
    std::vector<TrendSample> m_new; // kept between redraws: no allocation each time
    bool m_zoomed = false;
};

// Shows page's trend window, made the first time as a child of page named
// kTrendWindowName, with what is new drawn at once.
TrendWindow* ShowTrendWindow(QWidget* page, LiveTrend& trend, const std::function<void()>& exportCsv);

// The Trend button of a drive page: toggle puts the page's values on its
// trend or takes them off (true when on now); while they are on, the
// trend's window (a child of page, named kTrendWindowName) is shown.
QPushButton* makeTrendButton(QWidget* page, int id, LiveTrend& trend, std::function<bool()> toggle,
                             std::function<void()> exportCsv);

} // namespace pages
