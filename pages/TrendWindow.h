// The live trend of the object directory page: a chart of the traced
// objects that scrolls with the page's tick, with pause, zoom (drag a
// rectangle; the button shows all again), a readout of the samples under
// the cursor and the CSV export. The samples are the page logic's
// (CODView::Trend); this window only draws them.
#pragma once
#include <QWidget>

class QChart;
class QChartView;
class QLabel;
class QPushButton;
class QValueAxis;

namespace pages {

class CODView;

inline constexpr int IDC_TREND_CHART = 1400;
inline constexpr int IDC_TREND_PAUSE = 1401;
inline constexpr int IDC_TREND_ZOOM_RESET = 1402;
inline constexpr int IDC_TREND_EXPORT = 1403;
inline constexpr int IDC_TREND_READOUT = 1404;
inline constexpr const char* kTrendWindowName = "trend";

class TrendWindow final : public QWidget {
public:
    TrendWindow(CODView& logic, QWidget* parent);
    // Draws the samples anew (after each tick of the page).
    void refresh();
    // The seconds the chart shows while it follows the samples.
    static constexpr double kWindowSeconds = 30.0;
    QChart* chart() const { return m_chart; }
    // The readout for a time on the chart, as the cursor shows it.
    QString readoutAt(double seconds) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CODView& m_logic;
    QChart* m_chart = nullptr;
    QChartView* m_view = nullptr;
    QValueAxis* m_x = nullptr;
    QValueAxis* m_y = nullptr;
    QPushButton* m_pause = nullptr;
    QLabel* m_readout = nullptr;
    bool m_zoomed = false;
};

} // namespace pages
