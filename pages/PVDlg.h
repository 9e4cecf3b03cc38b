// The velocity page: runs the drive in velocity mode with acceleration,
// deceleration and target velocity set by sliders or fields, and shows the
// actual velocity and the temperature. Logic without widgets (PVPageWidget
// shows it); Poll() runs the 50 ms tick by the clock.
#pragma once
#include <cstdint>
#include <string>

#include "pages/DrivePage.h"
#include "pages/LiveTrend.h"

namespace pages {

enum PVControlId : int {
    IDC_PV_ACC_SLIDER = 307,
    IDC_PV_DEC_SLIDER = 306,
    IDC_PV_ACC_TEXT = 304,
    IDC_PV_DEC_TEXT = 305,
    IDC_PV_ACC_MIN_LABEL = 308,
    IDC_PV_ACC_MAX_LABEL = 309,
    IDC_PV_TARGET_SLIDER = 301,
    IDC_PV_TARGET_TEXT = 1020,
    IDC_PV_TARGET_MIN_LABEL = 310,
    IDC_PV_TARGET_MAX_LABEL = 311,
    IDC_PV_ACTUAL_SLIDER = 302,
    IDC_PV_ACTUAL_TEXT = 1021,
    IDC_PV_ON_OFF = 312,
    IDC_PV_TEMPERATURE = 1045,
    IDC_PV_TREND = 1407,
    IDC_PV_STATUS = IDC_PAGE_STATUS,
};
inline constexpr int kPVDialogId = 258;
inline constexpr uint32_t kPVTickMs = 50;

// The percentage of the maximum velocity that a velocity in rpm is; 0 when
// the maximum is not positive. Never exactly -1.0, which asks the drive to
// enter velocity mode instead of naming a target.
double VelocityPercent(double rpm, double maximum);

// The acceleration operations take a percentage of the drive's maximum;
// the sliders and fields hold rpm/s (maximum / 100 ... maximum), which is
// 1 ... 100 % of it. Kept inside 1 ... 100.
int16_t AccelerationPercent(double rpmPerSecond, double maximum);

class CPVDlg : public PageLogic {
public:
    explicit CPVDlg(CObjectDirectory& od, plat::Clock* clock = nullptr);
    ~CPVDlg() override;

    void SetUp(plat::IView* view) override;
    void OnSetActive() override;
    void OnKillActive() override;
    void OnTimer() override;

    // ----- the operator -----
    void OnOnOffButton();
    void OnSlider(int id, int position);
    // Fields 304, 305 and 1020: checked at every change, written to the
    // drive when the entry is confirmed (Enter or loss of focus).
    void OnFieldText(int id, const std::string& text, bool confirmed);

    // ----- the drive -----
    bool HoldsDrive() const override { return m_running && !m_link.Lost(); }
    // Velocity mode off, as the button does.
    void ReleaseDrive() override;

    // ----- the live trend -----
    // The actual velocity (series 0) can go on the page's trend in the page's units, sampled
    // from the values each tick already reads, or come off it; true when on
    // now.
    bool ToggleTrend();
    LiveTrend& Trend() { return m_trend; }
    bool ExportTrend() { return ExportPageTrend(m_trend, Caption()); }

    // ----- what the page shows -----
    bool Running() const { return m_running; }
    double MaxVelocity() const { return m_maxVelocity; }
    double MaxAcceleration() const { return m_maxAcceleration; }
    static std::string Caption();

private:
    void OnDestroy() override;
    void setUpSliders();
    void startVelocityMode();
    void setTargetSpeed(double rpm);
    // A lost drive: velocity mode is over and nothing takes input until
    // the drive answers again.
    void showLink();

    bool m_running = false;
    double m_maxVelocity = 0.0;
    double m_maxAcceleration = 0.0;
    uint8_t m_unit = 0;
    int m_temperatureTicks = 0;
    DriveLink m_link;
    EntryRefusal m_refusal{m_controls};
    LiveTrend m_trend{m_clock};
};

} // namespace pages
