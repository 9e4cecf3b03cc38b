// What the logic of every page shares, Qt-free: the directory it shows and
// the clock that paces it, the view it registers with the directory for
// the notifications, being the active page, its tick, the state of its
// controls as the widget shows them, and the field it wants focused.
//
// Threads: everything runs on the page's window thread; the directory's
// worker reaches the page only through the view it posts to, whose
// messages the owner hands to HandleMessage.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/View.h"

class CObjectDirectory;
namespace plat {
class Clock;
}

namespace pages {

// The status box of every page: it shows the directory's status text.
inline constexpr int IDC_PAGE_STATUS = 208;

struct PageControl {
    std::string text;
    bool visible = true;
    bool enabled = true;
    // An entry field whose text is no value it takes: shown marked.
    bool refused = false;
    // The control's tool tip (the status box: the words behind its text).
    std::string tip;
};

struct SliderState {
    int minimum = 0;
    int maximum = 100;
    int position = 0;
    int tickInterval = 0; // 0: no ticks
    bool enabled = true;
};

// The controls of one page by dialog id, with a serial that grows with
// every change, so that the widget repaints only after one.
class PageControls {
public:
    PageControl& At(int id) { return m_controls[id]; }
    const PageControl& Get(int id) const;
    void SetText(int id, const std::string& text);
    void SetEnabled(int id, bool enabled);
    void SetVisible(int id, bool visible);
    void SetRefused(int id, bool refused);
    void SetTip(int id, const std::string& tip);
    SliderState& Slider(int id);
    const SliderState& GetSlider(int id) const;
    void SetSliderPosition(int id, int position);
    uint64_t Serial() const { return m_serial; }
    void Touch() { ++m_serial; }

private:
    std::map<int, PageControl> m_controls;
    std::map<int, SliderState> m_sliders;
    uint64_t m_serial = 1;
};

class PageLogic {
public:
    // Removes the view registration (see Destroy).
    virtual ~PageLogic();
    PageLogic(const PageLogic&) = delete;
    PageLogic& operator=(const PageLogic&) = delete;

    // Page set-up; the page calls RegisterView with the view (may be null).
    virtual void SetUp(plat::IView* view) = 0;
    // Removes the view registration, then runs the page's OnDestroy; the
    // owner calls it before the window that the view posts to goes away.
    // Safe to call twice.
    void Destroy();

    // Becoming and leaving the active page.
    virtual void OnSetActive() { m_active = true; }
    virtual void OnKillActive() { m_active = false; }
    bool IsActive() const { return m_active; }

    // The tick. Poll() runs it when one is due by the clock (one tick per
    // call, however late); a page without a tick never runs one.
    virtual void OnTimer() {}
    virtual bool Poll();

    // A notification posted by the directory; a new state shows the
    // status text in the status box.
    virtual void HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);

    // ----- the drive -----
    // Whether the page keeps the drive enabled or moving (a controller it
    // enabled, a positioning, velocity mode, a ramp): closing the sheet
    // then asks first.
    virtual bool HoldsDrive() const { return false; }
    // Stops what the page keeps the drive doing and takes the enable back.
    virtual void ReleaseDrive() {}

    // ----- what the page shows -----
    const PageControls& Controls() const { return m_controls; }
    // A field that the page wants focused with its text selected (after a
    // refused entry), taken once.
    std::optional<int> TakeFocusRequest();

protected:
    // tickMs: the period of the tick, 0 for a page without one; clock: the
    // system clock when null.
    PageLogic(CObjectDirectory& od, plat::Clock* clock, uint32_t tickMs);

    // The view gets the directory's notifications from here on, and the
    // tick counts from here.
    void RegisterView(plat::IView* view);
    // What the page finishes when its view registration is removed.
    virtual void OnDestroy() {}
    // True (and the next tick counts from now) when a tick is due at now.
    bool TickDue(uint32_t now);
    void RequestFocus(int id) { m_focus = id; }
    void ShowStatus();

    CObjectDirectory& m_od;
    plat::Clock& m_clock;
    PageControls m_controls;
    bool m_active = false;

private:
    plat::IView* m_view = nullptr;
    bool m_registered = false;
    uint32_t m_tickMs;
    uint32_t m_lastTick = 0;
    std::optional<int> m_focus;
};

} // namespace pages
