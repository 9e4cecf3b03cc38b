#include "pages/PageLogic.h"

#include "objectdirectory/ObjectDirectory.h"
#include "pages/StatusWords.h"
#include "platform/Clock.h"

namespace pages {

const PageControl& PageControls::Get(int id) const {
    static const PageControl none;
    auto it = m_controls.find(id);
    return it == m_controls.end() ? none : it->second;
}

void PageControls::SetText(int id, const std::string& text) {
    PageControl& c = m_controls[id];
    if (c.text != text) {
        c.text = text;
        ++m_serial;
    }
}

void PageControls::SetRefused(int id, bool refused) {
    PageControl& c = m_controls[id];
    if (c.refused != refused) {
        c.refused = refused;
        ++m_serial;
    }
}

void PageControls::SetTip(int id, const std::string& tip) {
    PageControl& c = m_controls[id];
    if (c.tip != tip) {
        c.tip = tip;
        ++m_serial;
    }
}

void PageControls::SetEnabled(int id, bool enabled) {
    PageControl& c = m_controls[id];
    if (c.enabled != enabled) {
        c.enabled = enabled;
        ++m_serial;
    }
    auto slider = m_sliders.find(id);
    if (slider != m_sliders.end() && slider->second.enabled != enabled) {
        slider->second.enabled = enabled;
        ++m_serial;
    }
}

void PageControls::SetVisible(int id, bool visible) {
    PageControl& c = m_controls[id];
    if (c.visible != visible) {
        c.visible = visible;
        ++m_serial;
    }
}

SliderState& PageControls::Slider(int id) {
    ++m_serial;
    return m_sliders[id];
}

const SliderState& PageControls::GetSlider(int id) const {
    static const SliderState none;
    auto it = m_sliders.find(id);
    return it == m_sliders.end() ? none : it->second;
}

void PageControls::SetSliderPosition(int id, int position) {
    SliderState& s = m_sliders[id];
    // As a slider control does: the position stays inside its range.
    if (position < s.minimum)
        position = s.minimum;
    if (position > s.maximum)
        position = s.maximum;
    if (s.position != position) {
        s.position = position;
        ++m_serial;
    }
}

PageLogic::PageLogic(CObjectDirectory& od, plat::Clock* clock, uint32_t tickMs)
    : m_od(od), m_clock(clock ? *clock : plat::systemClock()), m_tickMs(tickMs) {}

PageLogic::~PageLogic() { Destroy(); }

void PageLogic::RegisterView(plat::IView* view) {
    m_lastTick = m_clock.tickMs();
    m_view = view;
    if (view && !m_registered) {
        m_od.AddViewWindow(view);
        m_registered = true;
    }
}

void PageLogic::Destroy() {
    if (!m_registered)
        return;
    m_od.RemoveViewWindow(m_view);
    m_registered = false;
    m_view = nullptr;
    OnDestroy();
}

bool PageLogic::TickDue(uint32_t now) {
    if (m_tickMs == 0 || now - m_lastTick < m_tickMs)
        return false;
    m_lastTick = now;
    return true;
}

bool PageLogic::Poll() {
    if (!TickDue(m_clock.tickMs()))
        return false;
    OnTimer();
    return true;
}

void PageLogic::HandleMessage(uint32_t msg, uintptr_t, intptr_t) {
    if (msg == WM_OD_STATUS)
        ShowStatus();
}

void PageLogic::ShowStatus() {
    const SpokenStatus spoken = SpeakStatus(m_od.GetStatusText());
    m_controls.SetText(IDC_PAGE_STATUS, spoken.text);
    m_controls.SetTip(IDC_PAGE_STATUS, spoken.raw);
}

std::optional<int> PageLogic::TakeFocusRequest() {
    auto focus = m_focus;
    m_focus.reset();
    return focus;
}

} // namespace pages
