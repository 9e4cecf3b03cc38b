// The single ramp page as a widget over CRampendefDlg (dialog 242): four
// knobs, the value fields, Start and Stop, and a chart of the recorded
// position, velocity and current.
#pragma once
#include <memory>

#include "pages/PageWidget.h"

class CObjectDirectory;
namespace plat {
class Clock;
}

namespace pages {

class CRampendefDlg;
class KnobWidget;

// Object names: the entry beside each knob (the prefix and the knob's
// id) and the export buttons.
inline constexpr const char* kKnobEntryPrefix = "knobEntry";
inline constexpr const char* kExportCsvButton = "exportCsv";
inline constexpr const char* kExportPngButton = "exportPng";

class RampendefPageWidget final : public PageWidget {
    Q_OBJECT
public:
    explicit RampendefPageWidget(CObjectDirectory& od, QWidget* parent = nullptr, plat::Clock* clock = nullptr);
    ~RampendefPageWidget() override;

    CRampendefDlg& logic() { return *m_logic; }
    KnobWidget* knob(int knob) const;
    // Points of the chart's curves: 0 position, 1 velocity, 2 current.
    int chartPointCount(int curve) const;

protected:
    // The knobs, and the chart when the curves changed.
    void syncMore(bool controlsChanged) override;

private:
    void syncChart();
    // Asks for a file and writes the curves (CSV) or the chart (PNG).
    void exportCurves(bool picture);

    struct Widgets;
    std::unique_ptr<CRampendefDlg> m_logic;
    std::unique_ptr<Widgets> m_w;
};

} // namespace pages
