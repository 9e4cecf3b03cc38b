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
    else
        ++s.dropped;
}

std::vector<TrendSample> TrendStore::Samples(size_t series) const {
    std::vector<TrendSample> out;
    if (series >= m_series.size())
        return out;
    const Series& s = m_series[series];
    out.reserve(s.count);
    const size_t first = (s.head + m_capacity - s.count) % m_capacity;
    for (size_t k = 0; k < s.count; ++k)
        out.push_back(s.ring[(first + k) % m_capacity]);
    return out;
}

void TrendStore::Clear() {
    for (Series& s : m_series) {
        s.head = 0;
        s.count = 0;
        s.dropped = 0;
    }
}

bool TrendStore::Nearest(size_t series, uint32_t ms, TrendSample& found) const {
    const std::vector<TrendSample> samples = Samples(series);
    if (samples.empty())
        return false;
    // Samples are in time order: the first at or after ms, or the one before.
    auto it =
        std::lower_bound(samples.begin(), samples.end(), ms, [](const TrendSample& s, uint32_t t) { return s.ms < t; });
    if (it == samples.end()) {
        found = samples.back();
        return true;
    }
    if (it != samples.begin() && ms - std::prev(it)->ms <= it->ms - ms)
        --it;
    found = *it;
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
