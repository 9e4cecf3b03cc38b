// The single ramp page: one relative positioning ramp whose velocity,
// acceleration, deceleration and distance are set with four rotary knobs;
// position, velocity and current of the run are recorded as three curves.
// Logic without widgets (RampendefPageWidget shows it with knobs and a chart);
// Poll() runs the 50 ms tick by the clock.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pages/DrivePage.h"
#include "pages/LiveTrend.h"

namespace pages {

enum RampControlId : int {
    IDC_RAMP_KNOB_VELOCITY = 283,
    IDC_RAMP_KNOB_ACC = 282,
    IDC_RAMP_KNOB_DEC = 281,
    IDC_RAMP_KNOB_DISTANCE = 280,
    IDC_RAMP_VELOCITY = 289,
    IDC_RAMP_ACC = 291,
    IDC_RAMP_DEC = 293,
    IDC_RAMP_POSITION = 295,
    IDC_RAMP_CURRENT = 297,
    // The unit labels, in dialog order: position, velocity, acceleration,
    // deceleration, distance.
    IDC_RAMP_UNIT_1 = 288,
    IDC_RAMP_UNIT_2 = 290,
    IDC_RAMP_UNIT_3 = 292,
    IDC_RAMP_UNIT_4 = 294,
    IDC_RAMP_UNIT_5 = 296,
    IDC_RAMP_START = 212,
    IDC_RAMP_STOP = 1042,
    IDC_RAMP_CHART = 260,
    IDC_RAMP_TREND = 1408,
    IDC_RAMP_STATUS = IDC_PAGE_STATUS,
};
inline constexpr int kRampDialogId = 242;
inline constexpr uint32_t kRampTickMs = 50;
inline constexpr double kKnobPi = 3.14159;

// Knob numbers.
enum Knob : int { KNOB_VELOCITY = 0, KNOB_DISTANCE = 1, KNOB_ACC = 2, KNOB_DEC = 3 };

struct KnobState {
    int value = 1;
    int minimum = 1;
    int maximum = 100;
};

// The pointer angle of a value (radians, as screen coordinates measure
// it: 0 to the right, growing clockwise): three quarters of a turn from
// the minimum at 0.75 pi to the maximum at 2.25 pi.
double KnobAngle(const KnobState& knob);
// The value that a pointer at angle a (0 ... 2 pi) stands for, truncated
// and kept inside the knob's range.
int KnobValueAt(const KnobState& knob, double angle);

struct ChartPoint {
    double t = 0.0;     // seconds since the recording began
    double y = 0.0;     // position and velocity 0 ... 1, current -1 ... 1
    double value = 0.0; // the same in the drive's units (ValueAxisText)
};

// The curves of the chart, in this order.
enum Curve : int { CURVE_POSITION = 0, CURVE_VELOCITY = 1, CURVE_CURRENT = 2 };

class CRampendefDlg : public PageLogic {
public:
    explicit CRampendefDlg(CObjectDirectory& od, plat::Clock* clock = nullptr);
    ~CRampendefDlg() override;

    void SetUp(plat::IView* view) override;
    void OnSetActive() override;
    void OnTimer() override;

    // ----- the operator -----
    // A knob dragged to a pointer angle; ignored while a run is in progress.
    void OnKnobDragged(int knob, double angle);
    // A value typed beside a knob, taken as the knob's value within its
    // range; false, and nothing changed, for a text that is no number or
    // while a run is in progress.
    bool OnKnobEntered(int knob, const std::string& text);
    void OnStart();
    void OnStop();

    // ----- the drive -----
    bool HoldsDrive() const override { return (m_runState != 0 || !m_done) && !m_link.Lost(); }
    // The run stopped, as Stop does.
    void ReleaseDrive() override;

    // ----- the live trend -----
    // The actual position (series 0) and current (1) can go on the page's trend in the page's units, sampled
    // from the values each tick already reads, or come off it; true when on
    // now.
    bool ToggleTrend();
    LiveTrend& Trend() { return m_trend; }
    bool ExportTrend() { return ExportPageTrend(m_trend, Caption()); }

    // ----- what the page shows -----
    const KnobState& KnobAt(int knob) const { return m_knobs[static_cast<size_t>(knob)]; }
    const std::vector<ChartPoint>& PositionCurve() const { return m_position; }
    const std::vector<ChartPoint>& VelocityCurve() const { return m_velocity; }
    const std::vector<ChartPoint>& CurrentCurve() const { return m_current; }
    // Grows with every change of the curves, so the chart redraws after one.
    uint64_t CurvesSerial() const { return m_curvesSerial; }
    int RunState() const { return m_runState; }
    bool Done() const { return m_done; }
    double Vel() const { return m_dVel; }
    double Acc() const { return m_dAcc; }
    double Dec() const { return m_dDec; }
    double MaxCurrent() const { return m_maxCurrent; }
    // Axis texts: position, velocity, time.
    std::string PositionAxisText() const;
    std::string VelocityAxisText() const;
    static std::string CurrentAxisText() { return "I [A]"; }
    // A curve's name (the chart's legend) and the title of its axis.
    static std::string CurveName(int curve);
    std::string ValueAxisText(int curve) const;
    // The recorded run in the drive's units: a title line, then one line
    // per sample (time, position travelled, velocity, current), commas
    // between the fields and points in the numbers, whatever the locale.
    std::string CurvesCsv() const;
    static std::string Caption();

private:
    void OnDestroy() override;
    void initValues();
    void computeAbsolute();
    void clearCurves();
    void recomputeDistanceKnob();
    void record(double position, double current);
    // A lost drive ends the run; Start waits until it answers again.
    void showLink();

    std::array<KnobState, 4> m_knobs{};
    int m_runState = 0;
    bool m_done = true;
    uint8_t m_unit = 0;
    double m_dPosLimMin = 0.0;
    double m_dPosLimMax = 0.0;
    double m_maxVelocity = 0.0;
    double m_maxAcc = 0.0;
    double m_maxDec = 0.0;
    double m_dVel = 0.0;
    double m_dAcc = 0.0;
    double m_dDec = 0.0;
    double m_dPositionFactor = 1.0;
    double m_dVelocityEncoderFactor = 1.0;
    double m_dAccelerationFactor = 1.0;
    double m_positionResolution = 1.0;
    double m_velocityResolution = 1.0;
    double m_dVelocity2PositionUnitFactor = 1.0;
    double m_dAcceleration2VelocityUnitFactor = 1.0;
    double m_dAcceleration2PositionUnitFactor = 1.0;
    double m_startPosition = 0.0;
    double m_maxCurrent = 0.0;
    std::vector<ChartPoint> m_position;
    std::vector<ChartPoint> m_velocity;
    std::vector<ChartPoint> m_current;
    uint64_t m_curvesSerial = 0;
    uint32_t m_recordStart = 0;
    double m_lastPosition = 0.0;
    uint32_t m_lastTime = 0;
    double m_lastVelocity = 0.0;
    DriveLink m_link;
    LiveTrend m_trend{m_clock};
};

} // namespace pages
