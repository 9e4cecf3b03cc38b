#include "pages/RampendefDlg.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "objectdirectory/ObjectDirectory.h"
#include "pages/NumberText.h"
#include "platform/Clock.h"
#include "settings/Language.h"
#include "trace/Trace.h"

namespace pages {

namespace {

// A factor the drive does not know is read as -1.0 (the acceleration
// factor as 0.0) and stands for 1.0.
double factor(double value, double unknown) { return value == unknown ? 1.0 : value; }

// A quotient whose divisor may be 0 (a drive that reports nothing).
double ratio(double numerator, double denominator) { return denominator == 0.0 ? 0.0 : numerator / denominator; }

} // namespace

double KnobAngle(const KnobState& knob) {
    const int span = knob.maximum - knob.minimum;
    const double f = span == 0 ? 0.0 : static_cast<double>(knob.value - knob.minimum) / span;
    return (f / 2 + 0.25) * 3 * kKnobPi;
}

int KnobValueAt(const KnobState& knob, double angle) {
    const double f = angle <= kKnobPi / 2 ? 2 * (angle / (3 * kKnobPi) + 5.0 / 12) : 2 * (angle / (3 * kKnobPi) - 0.25);
    const double value = f * (knob.maximum - knob.minimum) + knob.minimum;
    return std::clamp(truncated(value), knob.minimum, knob.maximum);
}

CRampendefDlg::CRampendefDlg(CObjectDirectory& od, plat::Clock* clock)
    : PageLogic(od, clock, kRampTickMs), m_link(od) {}

CRampendefDlg::~CRampendefDlg() { Destroy(); }

std::string CRampendefDlg::Caption() { return settings::text("Single ramp", "Einzelrampe"); }

std::string CRampendefDlg::PositionAxisText() const { return m_unit == 0 ? "s [mm]" : "s [inc]"; }
std::string CRampendefDlg::VelocityAxisText() const { return m_unit == 0 ? "v [mm/sec]" : "v [rpm]"; }

std::string CRampendefDlg::CurveName(int curve) {
    switch (curve) {
    case CURVE_POSITION:
        return settings::text("Position", "Position");
    case CURVE_VELOCITY:
        return settings::text("Velocity", "Geschwindigkeit");
    default:
        return settings::text("Current", "Strom");
    }
}

std::string CRampendefDlg::ValueAxisText(int curve) const {
    switch (curve) {
    case CURVE_POSITION:
        return PositionAxisText();
    case CURVE_VELOCITY:
        return VelocityAxisText();
    default:
        return CurrentAxisText();
    }
}

std::string CRampendefDlg::CurvesCsv() const {
    std::string csv = "t [sec]," + PositionAxisText() + "," + VelocityAxisText() + "," + CurrentAxisText() + "\n";
    const size_t rows = std::min({m_position.size(), m_velocity.size(), m_current.size()});
    for (size_t i = 0; i < rows; ++i)
        csv += Format("%.3f,%.4f,%.4f,%.3f\n", m_position[i].t, m_position[i].value, m_velocity[i].value,
                      m_current[i].value);
    return csv;
}

void CRampendefDlg::SetUp(plat::IView* view) {
    m_unit = m_od.GetDrivePositionUnit();
    const bool mm = m_unit == 0;
    m_controls.SetText(IDC_RAMP_UNIT_1, mm ? "[mm]" : "[inc]");
    m_controls.SetText(IDC_RAMP_UNIT_2, mm ? "[mm/sec]" : "[rpm]");
    m_controls.SetText(IDC_RAMP_UNIT_3, mm ? "[mm/sec²]" : "[rpm/sec]");
    m_controls.SetText(IDC_RAMP_UNIT_4, mm ? "[mm/sec²]" : "[rpm/sec]");
    m_controls.SetText(IDC_RAMP_UNIT_5, mm ? "[mm]" : "[inc]");
    initValues();
    Trace("\r\nCRampendefDlg::OnInitDialog(): m_dPositionFactor=%f, m_dVelocityEncoderFactor=%f, "
          "m_dAccelerationFactor=%f",
          m_dPositionFactor, m_dVelocityEncoderFactor, m_dAccelerationFactor);
    RegisterView(view);
    ShowStatus();
    m_controls.SetEnabled(IDC_RAMP_STOP, false);
}

void CRampendefDlg::OnDestroy() { m_od.FinishDriveTask(); }

void CRampendefDlg::initValues() {
    m_dPosLimMin = m_od.GetDrivePositionLimitMin();
    m_dPosLimMax = m_od.GetDrivePositionLimitMax();
    const double softMin = m_od.GetDrivePositionSoftwareLimitMin();
    const double softMax = m_od.GetDrivePositionSoftwareLimitMax();
    // As on the positioning page: -1.0 is a missing software limit.
    const double narrowedMin = std::max(m_dPosLimMin, softMin == -1.0 ? -1000.0 : softMin);
    const double narrowedMax = std::min(m_dPosLimMax, softMax == -1.0 ? 1000.0 : softMax);
    if (narrowedMin < narrowedMax) {
        m_dPosLimMin = narrowedMin;
        m_dPosLimMax = narrowedMax;
    }
    for (int k : {KNOB_VELOCITY, KNOB_ACC, KNOB_DEC})
        m_knobs[static_cast<size_t>(k)] = KnobState{1, 1, 100};
    recomputeDistanceKnob();
    KnobState& distance = m_knobs[KNOB_DISTANCE];
    distance.value = distance.minimum + (distance.maximum - distance.minimum) / 2;
    m_maxVelocity = m_od.GetDriveMaxProfileVelocity();
    m_maxAcc = m_od.GetDriveMaxAccelerationLimit();
    m_maxDec = m_od.GetDriveMaxDecelerationLimit();
    m_dPositionFactor = factor(m_od.GetPositionFactor(), -1.0);
    m_dVelocityEncoderFactor = factor(m_od.GetVelocityEncoderFactor(), -1.0);
    m_dAccelerationFactor = factor(m_od.GetAccelerationFactor(), 0.0);
    m_positionResolution = factor(m_od.GetPositionEncoderResolution(), -1.0);
    m_velocityResolution = factor(m_od.GetVelocityEncoderResolution(), -1.0);
    m_dVelocity2PositionUnitFactor =
        ratio(m_dVelocityEncoderFactor * m_positionResolution, m_dPositionFactor * m_velocityResolution);
    m_dAcceleration2VelocityUnitFactor = ratio(m_dAccelerationFactor, m_dVelocityEncoderFactor);
    m_dAcceleration2PositionUnitFactor =
        ratio(m_dAccelerationFactor * m_positionResolution, m_dPositionFactor * m_velocityResolution);
    m_maxCurrent = m_od.GetDriveMaxCurrentReal();
    computeAbsolute();
}

void CRampendefDlg::recomputeDistanceKnob() {
    // The knob keeps its pointer; its range moves with the actual position.
    KnobState& distance = m_knobs[KNOB_DISTANCE];
    const double angle = KnobAngle(distance);
    const double actual = m_od.GetDrivePositionActualValue();
    distance.minimum = truncated(m_dPosLimMin - actual);
    distance.maximum = truncated(m_dPosLimMax - actual);
    if (distance.maximum < distance.minimum)
        distance.maximum = distance.minimum;
    distance.value = KnobValueAt(distance, std::fmod(angle, 2 * kKnobPi));
    m_controls.Touch();
}

void CRampendefDlg::computeAbsolute() {
    m_dVel = m_maxVelocity / 100 * m_knobs[KNOB_VELOCITY].value;
    m_dAcc = m_maxAcc / 100 * m_knobs[KNOB_ACC].value;
    m_dDec = m_maxDec / 100 * m_knobs[KNOB_DEC].value;
    if (m_unit == 0) {
        m_controls.SetText(IDC_RAMP_VELOCITY, Format("%.4f", m_dVel * m_dVelocity2PositionUnitFactor));
        m_controls.SetText(IDC_RAMP_ACC, Format("%.4f", m_dAcc * m_dAcceleration2PositionUnitFactor));
        m_controls.SetText(IDC_RAMP_DEC, Format("%.4f", m_dDec * m_dAcceleration2PositionUnitFactor));
    } else {
        m_controls.SetText(IDC_RAMP_VELOCITY, Format("%.1f", m_dVel));
        m_controls.SetText(IDC_RAMP_ACC, Format("%.1f", m_dAcc));
        m_controls.SetText(IDC_RAMP_DEC, Format("%.1f", m_dDec));
    }
}

void CRampendefDlg::clearCurves() {
    m_position.clear();
    m_velocity.clear();
    m_current.clear();
    ++m_curvesSerial;
}

void CRampendefDlg::OnSetActive() {
    m_active = true;
    m_od.SetControlPrio();
    m_od.SetDriveState(DRIVE_STATE_IDLE);
    m_od.ResetDriveTask();
    m_controls.SetEnabled(IDC_RAMP_START, true);
    m_controls.SetEnabled(IDC_RAMP_STOP, false);
    m_done = true;
    initValues();
    m_link.Changed();
    if (m_link.Lost())
        showLink();
}

void CRampendefDlg::OnKnobDragged(int knob, double angle) {
    if (!m_done || knob < 0 || knob > 3)
        return;
    KnobState& k = m_knobs[static_cast<size_t>(knob)];
    k.value = KnobValueAt(k, angle);
    clearCurves();
    computeAbsolute();
    m_controls.Touch();
}

bool CRampendefDlg::OnKnobEntered(int knob, const std::string& text) {
    if (!m_done || knob < 0 || knob > 3)
        return false;
    const std::optional<int64_t> number = ParseFieldInteger(text, INT64_MIN);
    if (!number || *number == INT64_MIN)
        return false;
    KnobState& k = m_knobs[static_cast<size_t>(knob)];
    k.value = static_cast<int>(std::clamp<int64_t>(*number, k.minimum, k.maximum));
    clearCurves();
    computeAbsolute();
    m_controls.Touch();
    return true;
}

void CRampendefDlg::showLink() {
    if (m_link.Lost()) {
        m_runState = 0;
        m_done = true;
        m_controls.SetEnabled(IDC_RAMP_START, false);
        m_controls.SetEnabled(IDC_RAMP_STOP, false);
        m_controls.SetText(IDC_PAGE_STATUS, m_link.StatusText());
    } else {
        m_controls.SetEnabled(IDC_RAMP_START, m_done);
        ShowStatus();
    }
}

void CRampendefDlg::OnStart() {
    if (m_link.Lost()) {
        PageMessage(m_link.StatusText(), Caption());
        return;
    }
    if (m_od.GetDriveMaxCurrent() == 0) {
        PageMessage(PageText(930), Caption());
        return;
    }
    m_runState = 1;
    clearCurves();
    m_controls.SetEnabled(IDC_RAMP_START, false);
    m_controls.SetEnabled(IDC_RAMP_STOP, true);
    const int distance = m_knobs[KNOB_DISTANCE].value;
    Trace("\r\nStart Rampe: m_dDist=%.4f,m_dVel=%.4f, m_dAcc = %.4f,  m_dDec = %.4f", static_cast<double>(distance),
          static_cast<double>(m_knobs[KNOB_VELOCITY].value), static_cast<double>(m_knobs[KNOB_ACC].value),
          static_cast<double>(m_knobs[KNOB_DEC].value));
    m_od.SetDriveSpeed(m_knobs[KNOB_VELOCITY].value, 0);
    m_od.SetDriveAcceleration(static_cast<int16_t>(m_knobs[KNOB_ACC].value), 0);
    m_od.SetDriveDeceleration(static_cast<int16_t>(m_knobs[KNOB_DEC].value), 0);
    m_startPosition = m_od.GetDrivePositionActualValue();
    m_od.SetDriveTargetPosition(m_startPosition + distance, 0);
    WaitForParameterWrites(m_od, m_clock, 0, 3);
    static constexpr int kErrorTexts[4] = {809, 810, 811, 812};
    for (uint8_t selector = 0; selector < 4; ++selector) {
        if ((m_od.GetDriveParameterState(selector) >> 8) != 0) {
            PageMessage(PageText(kErrorTexts[selector]), Caption());
            // The run never started: the page is idle again.
            m_runState = 0;
            m_controls.SetEnabled(IDC_RAMP_START, true);
            m_controls.SetEnabled(IDC_RAMP_STOP, false);
            return;
        }
    }
    Trace("\r\nFahrsatz erfolgreich übertragen");
    m_od.m_bHoldOperationEnabled.store(false);
    m_od.StartDriveTraversingTask();
    m_done = false;
    m_controls.Touch();
}

void CRampendefDlg::OnStop() {
    m_runState = 0;
    m_controls.SetEnabled(IDC_RAMP_START, true);
    m_done = true;
    m_controls.SetEnabled(IDC_RAMP_STOP, false);
    m_od.FinishDriveTask();
    recomputeDistanceKnob();
    m_od.SetDriveState(DRIVE_STATE_IDLE);
    m_od.ResetDriveTask();
}

void CRampendefDlg::ReleaseDrive() {
    if (HoldsDrive())
        OnStop();
}

void CRampendefDlg::record(double position, double current) {
    const uint32_t now = m_clock.tickMs();
    double velocity = m_od.GetDriveVelocityActualValue();
    if (velocity == -1.0) {
        // The drive reports no velocity: estimate it from the position.
        const uint32_t deltaT = now - m_lastTime;
        if (std::fabs(position - m_lastPosition) > 0.0001 && deltaT > 0) {
            const double estimate = std::fabs(position - m_lastPosition) / (deltaT / 1000.0);
            if (GetTraceLevel() >= 2)
                Trace("\r\ndPositionActualValue=%f, m_dLastPositionActualValue=%f, deltaT=%d,dVelocityActualValue=%f",
                      position, m_lastPosition, static_cast<int>(deltaT), estimate);
            m_lastVelocity = estimate;
            m_lastPosition = position;
            m_lastTime = now;
        }
        velocity = ratio(m_lastVelocity, m_dVelocity2PositionUnitFactor);
    } else {
        velocity = std::fabs(velocity) * m_maxVelocity / 100;
    }
    const double t = (now - m_recordStart) / 1000.0;
    const double distance = std::fabs(static_cast<double>(m_knobs[KNOB_DISTANCE].value));
    auto clampTo = [](double v, double low, double high) { return std::clamp(v, low, high); };
    // In the units of the value fields: the distance travelled, the
    // velocity as the velocity field shows it, the current in A.
    const double travelled = std::fabs(position - m_startPosition);
    const double shownVelocity = m_unit == 0 ? velocity * m_dVelocity2PositionUnitFactor : velocity;
    m_position.push_back({t, clampTo(ratio(travelled, distance), 0.0, 1.0), travelled});
    m_velocity.push_back(
        {t, clampTo(ratio(velocity, m_dVel), 0.0, 1.0), std::isfinite(shownVelocity) ? shownVelocity : 0.0});
    m_current.push_back({t, clampTo(ratio(current, m_maxCurrent), -1.0, 1.0), std::isfinite(current) ? current : 0.0});
    ++m_curvesSerial;
}

bool CRampendefDlg::ToggleTrend() {
    return m_trend.Toggle({{settings::text("Actual position", "Istposition"), m_unit == 0 ? "mm" : "inc"},
                           {CurveName(CURVE_CURRENT), "A"}});
}

void CRampendefDlg::OnTimer() {
    if (m_link.Changed()) {
        if (m_link.Lost())
            m_od.SetDriveState(DRIVE_STATE_IDLE);
        showLink();
    }
    if (!m_active || m_link.Lost())
        return;
    const uint8_t state = m_od.GetDriveState();
    const double position = m_od.GetDrivePositionActualValue();
    const double current = m_od.GetDriveCurrentActualValue();
    m_controls.SetText(IDC_RAMP_POSITION, Format(m_unit == 0 ? "%.4f" : "%.0f", position));
    m_controls.SetText(IDC_RAMP_CURRENT, Format("%.1f", current));
    m_trend.Sample(0, position);
    m_trend.Sample(1, current);
    if (state == DRIVE_STATE_IDLE)
        return;
    if (state == DRIVE_STATE_OPERATION_ENABLED) {
        m_runState = 0;
        m_controls.SetEnabled(IDC_RAMP_START, true);
        m_done = true;
        m_controls.SetEnabled(IDC_RAMP_STOP, false);
    } else if (state == DRIVE_STATE_ERROR) {
        if (m_od.m_bFaultSubstate.load() == 1)
            m_runState = 0;
        StepFault(m_od, Caption());
    }
    switch (m_runState) {
    case 1:
        if (state == DRIVE_STATE_SETPOINT_SENT) {
            m_runState = 2;
            m_recordStart = m_clock.tickMs();
            m_lastTime = m_recordStart;
            m_lastVelocity = 0.0;
            m_lastPosition = position;
        } else if (state == DRIVE_STATE_TRAVERSING_TASK_DONE) {
            m_runState = 3;
        }
        break;
    case 2:
        record(position, current);
        if (state == DRIVE_STATE_TRAVERSING_TASK_DONE) {
            m_runState = 3;
            recomputeDistanceKnob();
        }
        break;
    case 3:
        Trace("\r\nCRampendefDlg::OnTimer(): DRIVE_STATE_TRAVERSING_TASK_DONE-->ACTION_NONE");
        m_controls.SetEnabled(IDC_RAMP_START, true);
        m_controls.SetEnabled(IDC_RAMP_STOP, false);
        m_done = true;
        m_runState = 0;
        break;
    default:
        break;
    }
}

} // namespace pages
