// The samples of a live trend: one bounded ring per traced series, filled
// on the window thread from the values the worker's cyclic reads leave in
// the entries. The oldest samples give way once a ring is full; how many
// did is counted, so that an export says what it lacks. Qt-free: the chart
// widget draws what it finds here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace pages {

struct TrendSample {
    uint32_t ms = 0; // since the trend began
    double value = 0;
};

class TrendStore {
public:
    // Each series keeps at most capacity samples (at least 1).
    explicit TrendStore(size_t capacity);

    // A new series, its index returned; an existing name gives its index.
    size_t AddSeries(const std::string& name, const std::string& unit);
    // Forgets a series and its samples; the later ones move up by one.
    void RemoveSeries(size_t series);
    size_t SeriesCount() const { return m_series.size(); }
    const std::string& Name(size_t series) const { return m_series[series].name; }
    const std::string& Unit(size_t series) const { return m_series[series].unit; }
    // The index of the series of that name, or SeriesCount() when none.
    size_t Find(const std::string& name) const;

    void Add(size_t series, uint32_t ms, double value);
    // The samples kept, oldest first.
    std::vector<TrendSample> Samples(size_t series) const;
    size_t Size(size_t series) const { return m_series[series].count; }
    // Samples that gave way to newer ones since the series began.
    uint64_t Dropped(size_t series) const { return m_series[series].taken - m_series[series].count; }

    // A drawing follows the samples by their sequence numbers (0 for the
    // first sample a series takes) rather than copying whole rings: Taken
    // is the number the next sample gets.
    uint64_t Taken(size_t series) const { return m_series[series].taken; }
    // Appends to out the samples kept whose number is from or later, oldest
    // first (those that gave way are gone); returns Taken.
    uint64_t SamplesFrom(size_t series, uint64_t from, std::vector<TrendSample>& out) const;
    // The newest sample; the series must have one.
    const TrendSample& Last(size_t series) const;
    // Stays with a series until it goes or the trend is cleared, never
    // given twice, so that a drawing knows a line's series after another
    // went before it.
    uint64_t Id(size_t series) const { return m_series[series].id; }
    size_t Capacity() const { return m_capacity; }
    void Clear();

    // The sample of series nearest to ms (the cursor's readout); false
    // when the series has none.
    bool Nearest(size_t series, uint32_t ms, TrendSample& found) const;

    // "time_ms;name [unit];..." then one line per distinct time, a value
    // where its series has a sample at that time, empty where not. Values
    // are written so that they read back to the same double.
    void ExportCsv(std::ostream& out) const;

private:
    struct Series {
        std::string name;
        std::string unit;
        std::vector<TrendSample> ring;
        size_t head = 0; // next slot to write
        size_t count = 0;
        uint64_t taken = 0;
        uint64_t id = 0;
    };
    // The kept sample at position i, 0 the oldest.
    const TrendSample& at(const Series& s, size_t i) const {
        return s.ring[(s.head + m_capacity - s.count + i) % m_capacity];
    }
    size_t m_capacity;
    uint64_t m_nextId = 1;
    std::vector<Series> m_series;
};

} // namespace pages
