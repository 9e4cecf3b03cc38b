// A page's live trend: the samples of the series it traces, their time
// from the first series put on it, the pause and the CSV export. The page
// logic samples it from its tick with the values it already holds (no bus
// traffic of its own); TrendWindow draws it. Qt-free.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pages/TrendStore.h"

namespace plat {
class Clock;
}

namespace pages {

class LiveTrend {
public:
    // Samples a series keeps: ten minutes of 100 ms ticks.
    static constexpr size_t kSamples = 6000;

    explicit LiveTrend(plat::Clock& clock, size_t capacity = kSamples);

    // A series of that name, added when it is not there yet; the first
    // series of an empty trend starts its time (and clears what was left).
    size_t Trace(const std::string& name, const std::string& unit);
    void Untrace(size_t series);
    // A page that offers a fixed set of values puts them all on (in that
    // order, series 0, 1, ...) or takes them all off; true when on now.
    struct Series {
        std::string name;
        std::string unit;
    };
    bool Toggle(const std::vector<Series>& series);
    bool Empty() const { return m_store.SeriesCount() == 0; }
    // A sample of series at the clock's time (none while paused, none of
    // a series not traced).
    void Sample(size_t series, double value);
    // While paused no samples are taken; the trend keeps its time.
    void SetPaused(bool paused) { m_paused = paused; }
    bool Paused() const { return m_paused; }
    const TrendStore& Store() const { return m_store; }

    enum class Export { Written, NotChosen, Failed };
    // Asks for a file and writes the samples to it as CSV; on Failed,
    // failure holds the words for the operator.
    Export ExportCsv(std::string& failure) const;

private:
    plat::Clock& m_clock;
    TrendStore m_store;
    uint32_t m_start = 0;
    bool m_paused = false;
};

} // namespace pages
