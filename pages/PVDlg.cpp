#include "pages/PVDlg.h"

#include <algorithm>
#include <cmath>

#include "objectdirectory/ObjectDirectory.h"
#include "pages/NumberText.h"
#include "platform/Clock.h"
#include "settings/Language.h"
#include "trace/Trace.h"

namespace pages {

double VelocityPercent(double rpm, double maximum) {
    if (!(maximum > 0.0))
        return 0.0;
    const double percent = rpm * 100.0 / maximum;
    // -1.0 is the request to enter velocity mode; a target of exactly -1 %
    // goes out as the nearest value above it.
    return percent == -1.0 ? std::nextafter(-1.0, 0.0) : percent;
}

int16_t AccelerationPercent(double rpmPerSecond, double maximum) {
    const double percent = maximum > 0.0 ? std::round(rpmPerSecond * 100.0 / maximum) : rpmPerSecond;
    return static_cast<int16_t>(std::clamp(percent, 1.0, 100.0));
}

namespace {
// What the operator steers the velocity mode with.
constexpr int kPVInputs[] = {IDC_PV_ON_OFF,   IDC_PV_ACC_SLIDER, IDC_PV_DEC_SLIDER, IDC_PV_TARGET_SLIDER,
                             IDC_PV_ACC_TEXT, IDC_PV_DEC_TEXT,   IDC_PV_TARGET_TEXT};
} // namespace

CPVDlg::CPVDlg(CObjectDirectory& od, plat::Clock* clock) : PageLogic(od, clock, kPVTickMs), m_link(od) {
    m_controls.SetEnabled(IDC_PV_ACTUAL_SLIDER, false);
}

CPVDlg::~CPVDlg() { Destroy(); }

std::string CPVDlg::Caption() { return settings::text("Profile Velocity Mode", "Geschwindigkeitsrampe"); }

void CPVDlg::setUpSliders() {
    m_maxVelocity = m_od.GetDriveMaxProfileVelocity();
    m_maxAcceleration = m_od.GetDriveMaxAccelerationLimit();
    m_unit = m_od.GetDrivePositionUnit();
    const int accMin = truncated(m_maxAcceleration / 100);
    const int accMax = truncated(m_maxAcceleration);
    m_controls.SetText(IDC_PV_ACC_MIN_LABEL, Format("%d [rpm/s]", accMin));
    m_controls.SetText(IDC_PV_ACC_MAX_LABEL, Format("%d [rpm/s]", accMax));
    for (int id : {IDC_PV_ACC_SLIDER, IDC_PV_DEC_SLIDER}) {
        SliderState& slider = m_controls.Slider(id);
        slider.minimum = accMin;
        slider.maximum = accMax;
        slider.position = accMax;
    }
    m_controls.SetText(IDC_PV_ACC_TEXT, Format("%d", accMax));
    m_controls.SetText(IDC_PV_DEC_TEXT, Format("%d", accMax));
    const int velMax = truncated(m_maxVelocity);
    const int velMin = m_unit == 0 ? 0 : -velMax;
    for (int id : {IDC_PV_TARGET_SLIDER, IDC_PV_ACTUAL_SLIDER}) {
        SliderState& slider = m_controls.Slider(id);
        slider.minimum = velMin;
        slider.maximum = velMax;
    }
    m_controls.SetText(IDC_PV_TARGET_MIN_LABEL, Format("%d [rpm]", velMin));
    m_controls.SetText(IDC_PV_TARGET_MAX_LABEL, Format("%d [rpm]", velMax));
    m_controls.SetSliderPosition(IDC_PV_TARGET_SLIDER, 0);
}

void CPVDlg::SetUp(plat::IView* view) {
    setUpSliders();
    m_od.SetDriveSpeed(100.0, 0);
    m_controls.SetText(IDC_PV_TARGET_TEXT, "0");
    m_controls.SetText(IDC_PV_ON_OFF, PageText(913));
    RegisterView(view);
    ShowStatus();
}

void CPVDlg::OnDestroy() {
    Trace("\r\nCPVDlg::OnDestroy(): *this = 0x%0x8", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

void CPVDlg::OnSetActive() {
    Trace("CPVDlg::OnSetActive()");
    m_active = true;
    m_running = false;
    m_controls.SetText(IDC_PV_ON_OFF, PageText(913));
    m_od.GetControlPrio();
    m_od.SetControlPrio();
    m_od.SetDriveState(DRIVE_STATE_IDLE);
    m_od.ResetDriveTask();
    setUpSliders();
    m_link.Changed();
    showLink();
    Trace("ENDE CPVDlg::OnSetActive()");
}

void CPVDlg::OnKillActive() {
    Trace("CPVDlg::OnKillActive()");
    m_active = false;
    Trace("ENDE CPVDlg::OnKillActive()");
}

void CPVDlg::setTargetSpeed(double rpm) { m_od.SetDrivePVTargetSpeed(VelocityPercent(rpm, m_maxVelocity)); }

void CPVDlg::startVelocityMode() {
    m_od.SetDriveSpeed(100.0, 0);
    m_od.SetDriveAcceleration(AccelerationPercent(m_controls.GetSlider(IDC_PV_ACC_SLIDER).position, m_maxAcceleration),
                              0);
    m_od.SetDriveDeceleration(AccelerationPercent(m_controls.GetSlider(IDC_PV_DEC_SLIDER).position, m_maxAcceleration),
                              0);
    WaitForParameterWrites(m_od, m_clock, 1, 2);
    m_od.SetDrivePVTargetSpeed(-1.0);
    setTargetSpeed(m_controls.GetSlider(IDC_PV_TARGET_SLIDER).position);
}

void CPVDlg::showLink() {
    for (int id : kPVInputs)
        m_controls.SetEnabled(id, !m_link.Lost());
    if (m_link.Lost()) {
        m_running = false;
        m_controls.SetText(IDC_PV_ON_OFF, PageText(913));
        m_controls.SetText(IDC_PAGE_STATUS, m_link.StatusText());
    } else {
        ShowStatus();
    }
}

void CPVDlg::OnOnOffButton() {
    if (!m_running && m_link.Lost()) {
        PageMessage(m_link.StatusText(), Caption());
        return;
    }
    if (!m_running) {
        if (m_od.GetDriveMaxCurrent() == 0) {
            PageMessage(PageText(930), Caption());
            return;
        }
        startVelocityMode();
        m_controls.SetText(IDC_PV_ON_OFF, PageText(914));
    } else {
        m_controls.SetText(IDC_PV_ON_OFF, PageText(913));
        m_od.SetDriveState(DRIVE_STATE_IDLE);
        m_od.ResetDriveTask();
    }
    m_running = !m_running;
}

void CPVDlg::ReleaseDrive() {
    if (m_running)
        OnOnOffButton();
}

void CPVDlg::OnSlider(int id, int position) {
    m_controls.SetSliderPosition(id, position);
    position = m_controls.GetSlider(id).position;
    switch (id) {
    case IDC_PV_TARGET_SLIDER:
        setTargetSpeed(position);
        m_controls.SetText(IDC_PV_TARGET_TEXT, Format("%d", position));
        break;
    case IDC_PV_DEC_SLIDER:
        m_od.SetDriveDeceleration(AccelerationPercent(position, m_maxAcceleration), 0);
        m_controls.SetText(IDC_PV_DEC_TEXT, Format("%d", position));
        break;
    case IDC_PV_ACC_SLIDER:
        m_od.SetDriveAcceleration(AccelerationPercent(position, m_maxAcceleration), 0);
        m_controls.SetText(IDC_PV_ACC_TEXT, Format("%d", position));
        break;
    default:
        break;
    }
}

void CPVDlg::OnFieldText(int id, const std::string& text, bool confirmed) {
    m_controls.At(id).text = text;
    const bool target = id == IDC_PV_TARGET_TEXT;
    const std::optional<double> value = ParseEntryNumber(text, target ? 0.0 : 1.0);
    if (!value) {
        if (m_refusal.Refuse(id, text, confirmed)) {
            PageMessage(PageText(883), Caption());
            RequestFocus(id);
        }
        return;
    }
    const double low = target ? -m_maxVelocity : 1.0;
    const double high = target ? m_maxVelocity : m_maxAcceleration;
    if (*value < low || *value > high) {
        if (m_refusal.Refuse(id, text, confirmed)) {
            PageMessage(PageText(884) + settings::text(" Allowed: ", "Erlaubt: ") + Format("%.10g", low) +
                            settings::text(" ... ", " … ") + Format("%.10g", high),
                        Caption());
            RequestFocus(id);
        }
        return;
    }
    m_refusal.Accept(id);
    if (!confirmed)
        return;
    if (target) {
        m_controls.SetSliderPosition(IDC_PV_TARGET_SLIDER, truncated(*value));
        setTargetSpeed(*value);
        return;
    }
    const int slider = id == IDC_PV_ACC_TEXT ? IDC_PV_ACC_SLIDER : IDC_PV_DEC_SLIDER;
    m_controls.SetSliderPosition(slider, truncated(*value));
    const int16_t percent = AccelerationPercent(truncated(*value), m_maxAcceleration);
    if (id == IDC_PV_ACC_TEXT)
        m_od.SetDriveAcceleration(percent, 0);
    else
        m_od.SetDriveDeceleration(percent, 0);
}

bool CPVDlg::ToggleTrend() {
    return m_trend.Toggle({{settings::text("Velocity Actual Value", "Istgeschwindigkeit"), "rpm"}});
}

void CPVDlg::OnTimer() {
    if (m_link.Changed()) {
        if (m_link.Lost())
            m_od.SetDriveState(DRIVE_STATE_IDLE);
        showLink();
    }
    if (!m_active || m_link.Lost())
        return;
    if (++m_temperatureTicks >= 30) {
        m_temperatureTicks = 0;
        m_controls.SetText(IDC_PV_TEMPERATURE, Format("%.1f ° C", m_od.GetDriveTemperature()));
    }
    const uint8_t state = m_od.GetDriveState();
    if (state == DRIVE_STATE_IDLE)
        return;
    if (state == DRIVE_STATE_ERROR) {
        StepFault(m_od, Caption());
        return;
    }
    const int velocity = truncated(m_maxVelocity / 100 * m_od.GetDriveVelocityActualValue());
    m_controls.SetText(IDC_PV_ACTUAL_TEXT, Format("%d", velocity));
    m_trend.Sample(0, velocity);
    m_controls.SetSliderPosition(IDC_PV_ACTUAL_SLIDER, velocity);
}

} // namespace pages
