#include "pages/TrendStore.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <ostream>

namespace pages {

TrendStore::TrendStore(size_t capacity) : m_capacity(std::max<size_t>(capacity, 1)) {}

size_t TrendStore::Find(const std::string& name) const {
    for (size_t k = 0; k < m_series.size(); ++k)
        if (m_series[k].name == name)
            return k;
    return m_series.size();
}

size_t TrendStore::AddSeries(const std::string& name, const std::string& unit) {
    const size_t found = Find(name);
    if (found < m_series.size())
        return found;
    Series s;
    s.name = name;
    s.unit = unit;
    s.ring.resize(m_capacity);
    s.id = m_nextId++;
    m_series.push_back(std::move(s));
    return m_series.size() - 1;
}

void TrendStore::RemoveSeries(size_t series) {
    if (series < m_series.size())
        m_series.erase(m_series.begin() + static_cast<std::ptrdiff_t>(series));
}

void TrendStore::Add(size_t series, uint32_t ms, double value) {
    if (series >= m_series.size())
        return;
    Series& s = m_series[series];
    s.ring[s.head] = TrendSample{ms, value};
    s.head = (s.head + 1) % m_capacity;
    if (s.count < m_capacity)
        ++s.count;
    ++s.taken;
}

std::vector<TrendSample> TrendStore::Samples(size_t series) const {
    std::vector<TrendSample> out;
    if (series >= m_series.size())
        return out;
    const Series& s = m_series[series];
    out.reserve(s.count);
    for (size_t k = 0; k < s.count; ++k)
        out.push_back(at(s, k));
    return out;
}

uint64_t TrendStore::SamplesFrom(size_t series, uint64_t from, std::vector<TrendSample>& out) const {
    if (series >= m_series.size())
        return 0;
    const Series& s = m_series[series];
    const uint64_t oldest = s.taken - s.count;
    for (uint64_t n = std::max(from, oldest); n < s.taken; ++n)
        out.push_back(at(s, static_cast<size_t>(n - oldest)));
    return s.taken;
}

const TrendSample& TrendStore::Last(size_t series) const { return at(m_series[series], m_series[series].count - 1); }

void TrendStore::Clear() {
    for (Series& s : m_series) {
        s.head = 0;
        s.count = 0;
        s.taken = 0;
        s.id = m_nextId++;
    }
}

bool TrendStore::Nearest(size_t series, uint32_t ms, TrendSample& found) const {
    if (series >= m_series.size() || m_series[series].count == 0)
        return false;
    const Series& s = m_series[series];
    // Samples are in time order: the first at or after ms, or the one
    // before; searched in the ring, not in a copy of it.
    size_t low = 0, high = s.count;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (at(s, middle).ms < ms)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == s.count) {
        found = at(s, s.count - 1);
        return true;
    }
    if (low > 0 && ms - at(s, low - 1).ms <= at(s, low).ms - ms)
        --low;
    found = at(s, low);
    return true;
}

namespace {
std::string number(double v) {
    char buffer[64];
    // The shortest text that reads back to the same double.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}
} // namespace

void TrendStore::ExportCsv(std::ostream& out) const {
    out << "time_ms";
    for (const Series& s : m_series) {
        out << ';' << s.name;
        if (!s.unit.empty())
            out << " [" << s.unit << ']';
    }
    out << '\n';
    // One line per time; several samples of one series at one time keep
    // their order on lines of their own.
    std::map<uint32_t, std::vector<std::vector<double>>> lines;
    for (size_t k = 0; k < m_series.size(); ++k)
        for (const TrendSample& sample : Samples(k)) {
            auto& at = lines[sample.ms];
            size_t line = 0;
            while (line < at.size() && at[line].size() > k && !std::isnan(at[line][k]))
                ++line;
            if (line == at.size())
                at.emplace_back();
            at[line].resize(m_series.size(), std::nan(""));
            at[line][k] = sample.value;
        }
    for (const auto& [ms, rows] : lines)
        for (const std::vector<double>& row : rows) {
            out << ms;
            for (size_t k = 0; k < m_series.size(); ++k) {
                out << ';';
                if (k < row.size() && !std::isnan(row[k]))
                    out << number(row[k]);
            }
            out << '\n';
        }
}

} // namespace pages
