#include "pages/LiveTrend.h"

#include <fstream>

#include "platform/Clock.h"
#include "platform/FileFilter.h"
#include "platform/Prompts.h"
#include "settings/Language.h"

namespace pages {

LiveTrend::LiveTrend(plat::Clock& clock, size_t capacity) : m_clock(clock), m_store(capacity) {}

size_t LiveTrend::Trace(const std::string& name, const std::string& unit) {
    if (m_store.SeriesCount() == 0) {
        m_store.Clear();
        m_start = m_clock.tickMs();
    }
    return m_store.AddSeries(name, unit);
}

void LiveTrend::Untrace(size_t series) { m_store.RemoveSeries(series); }

bool LiveTrend::Toggle(const std::vector<Series>& series) {
    if (!Empty()) {
        while (!Empty())
            Untrace(m_store.SeriesCount() - 1);
        return false;
    }
    for (const Series& s : series)
        Trace(s.name, s.unit);
    return true;
}

void LiveTrend::Sample(size_t series, double value) {
    if (!m_paused)
        m_store.Add(series, m_clock.tickMs() - m_start, value);
}

LiveTrend::Export LiveTrend::ExportCsv(std::string& failure) const {
    plat::FileChoice choice;
    choice.open = false;
    choice.title = settings::text("Export trend", "Verlauf exportieren");
    choice.defaultName = "trend.csv";
    choice.filter = "CSV (*.csv)|*.csv||";
    choice.defaultExtension = "csv";
    const std::optional<std::string> chosen = plat::prompts().chooseFile(choice);
    if (!chosen)
        return Export::NotChosen;
    const std::string path = plat::WithDefaultExtension(*chosen, "csv");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        m_store.ExportCsv(out);
    out.close();
    if (!out) {
        failure =
            settings::text("The trend could not be written to ", "Der Verlauf konnte nicht geschrieben werden: ") +
            path;
        return Export::Failed;
    }
    return Export::Written;
}

} // namespace pages
