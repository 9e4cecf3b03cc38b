// The velocity page as a widget over CPVDlg (dialog 258). It carries one
// button more than the dialog: "Single ramp" opens the single ramp page,
// which the sheet keeps without a tab of its own.
#pragma once
#include <memory>

#include "pages/PageWidget.h"

class CObjectDirectory;
class QDialog;
namespace plat {
class Clock;
}

namespace pages {

class CPVDlg;
class RampendefPageWidget;

QWidget* createPVPageWidget(CObjectDirectory& od, QWidget* parent);

// Object name of the button that opens the single ramp page.
inline constexpr const char* kSingleRampButton = "singleRamp";

class PVPageWidget final : public PageWidget {
    Q_OBJECT
public:
    explicit PVPageWidget(CObjectDirectory& od, QWidget* parent = nullptr, plat::Clock* clock = nullptr);
    ~PVPageWidget() override;

    CPVDlg& logic() { return *m_logic; }
    // Shows the single ramp page in a window of its own (built on first use).
    RampendefPageWidget* openSingleRamp();
    // This page's logic and the single ramp page's, once it was opened.
    std::vector<PageLogic*> pageLogics() const override;

private:
    CObjectDirectory& m_od;
    plat::Clock* m_clock;
    std::unique_ptr<CPVDlg> m_logic;
    QDialog* m_rampWindow = nullptr;
    RampendefPageWidget* m_ramp = nullptr;
};

} // namespace pages
