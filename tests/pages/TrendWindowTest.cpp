// The trend's window draws only what is new since it last drew, yet its
// lines hold exactly the store's samples of the window of time in sight,
// however the samples came: one at a time, in bursts, beyond the ring,
// after a series went, after a zoom.
#include <gtest/gtest.h>

#include <QApplication>
#include <QChart>
#include <QLineSeries>
#include <QPushButton>

#include <vector>

#include "pages/LiveTrend.h"
#include "pages/TrendWindow.h"
#include "platform/Clock.h"
#include "support/QtApp.h"

namespace {

using pages::TrendSample;
using pages::TrendWindow;

// The store's samples of series in the last window of time, as points.
QList<QPointF> expectedLine(const pages::TrendStore& store, size_t series) {
    uint32_t last = 0;
    for (size_t k = 0; k < store.SeriesCount(); ++k)
        if (store.Size(k) > 0)
            last = std::max(last, store.Last(k).ms);
    const double from = std::max(0.0, last / 1000.0 - TrendWindow::kWindowSeconds);
    QList<QPointF> points;
    for (const TrendSample& s : store.Samples(series))
        if (s.ms / 1000.0 >= from)
            points.append(QPointF(s.ms / 1000.0, s.value));
    return points;
}

QLineSeries* line(TrendWindow& window, int k) { return static_cast<QLineSeries*>(window.chart()->series()[k]); }

TEST(TrendWindow, LinesHoldTheWindowsSamplesHoweverTheyCame) {
    testenv::ensureApplication("test_pages_view");
    struct Case {
        const char* name;
        size_t capacity;
        std::vector<int> bursts; // ticks between two redraws
    } const cases[] = {
        {"one tick a redraw", 6000, {1, 1, 1, 1}},
        {"several ticks a redraw", 6000, {3, 7, 2}},
        {"past the window of time", 6000, {250, 200, 1}},
        {"past the ring between two redraws", 400, {30, 500, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::ManualClock clock;
        pages::LiveTrend trend(clock, c.capacity);
        const size_t a = trend.Trace("a", "inc");
        const size_t b = trend.Trace("b", "");
        TrendWindow window(
            trend, [] {}, nullptr);
        int tick = 0;
        for (int burst : c.bursts) {
            for (int k = 0; k < burst; ++k, ++tick) {
                clock.advance(100);
                trend.Sample(a, tick);
                if (tick % 3 != 0) // b misses some ticks
                    trend.Sample(b, -tick * 0.5);
            }
            window.refresh();
            ASSERT_EQ(window.chart()->series().size(), 2);
            EXPECT_EQ(line(window, 0)->points(), expectedLine(trend.Store(), a));
            EXPECT_EQ(line(window, 1)->points(), expectedLine(trend.Store(), b));
        }
        EXPECT_EQ(line(window, 0)->name(), QStringLiteral("a [inc]"));
        EXPECT_EQ(line(window, 1)->name(), QStringLiteral("b"));
    }
}

TEST(TrendWindow, ALineFollowsItsSeriesWhenAnotherGoesOrTheViewWasZoomed) {
    testenv::ensureApplication("test_pages_view");
    plat::ManualClock clock;
    pages::LiveTrend trend(clock);
    trend.Trace("a", "");
    trend.Trace("b", "rpm");
    TrendWindow window(
        trend, [] {}, nullptr);
    for (int k = 0; k < 5; ++k) {
        clock.advance(100);
        trend.Sample(0, k);
        trend.Sample(1, 10 * k);
    }
    window.refresh();
    trend.Untrace(0);
    clock.advance(100);
    trend.Sample(0, 50);
    window.refresh();
    ASSERT_EQ(window.chart()->series().size(), 1);
    EXPECT_EQ(line(window, 0)->name(), QStringLiteral("b [rpm]"));
    EXPECT_EQ(line(window, 0)->points(), expectedLine(trend.Store(), 0));

    // Zoomed in, the line stays as drawn; shown whole again, it has every
    // sample that came meanwhile.
    window.show(); // a chart zooms only once it is laid out
    QApplication::processEvents();
    window.chart()->zoomIn();
    ASSERT_TRUE(window.chart()->isZoomed());
    const QList<QPointF> drawn = line(window, 0)->points();
    for (int k = 0; k < 20; ++k) {
        clock.advance(100);
        trend.Sample(0, 100 + k);
    }
    window.refresh();
    EXPECT_EQ(line(window, 0)->points(), drawn);
    window.findChild<QPushButton*>(QString::number(pages::IDC_TREND_ZOOM_RESET))->click();
    EXPECT_EQ(line(window, 0)->points(), expectedLine(trend.Store(), 0));
    EXPECT_EQ(line(window, 0)->count(), 26);
}

} // namespace
