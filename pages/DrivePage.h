// What the drive pages (positioning, velocity, single ramp) share beyond
// every page's logic (PageLogic.h): the coloured state indicator, the
// messages, the fault steps and the bounded wait for parameter writes.
// Qt-free; a widget shows the state.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "pages/PageLogic.h"

class CObjectDirectory;
namespace canopen {
class Directory;
}
namespace plat {
class Clock;
}

namespace pages {

class LiveTrend;

// Indicator states and their Windows colour values (0x00BBGGRR).
enum IndicatorState : int {
    INDICATOR_KEEP = 0,
    INDICATOR_GREEN = 10,
    INDICATOR_RED = 11,
    INDICATOR_ORANGE = 12,
};
uint32_t IndicatorColour(int state);

// The state indicator: a text and a state. Green and red always set the
// state, orange only over green, 0 keeps it; the text is always replaced.
class StateIndicator {
public:
    void Set(const std::string& text, int state);
    const std::string& Text() const { return m_text; }
    int State() const { return m_state; }

private:
    std::string m_text;
    int m_state = INDICATOR_RED;
};

// Whether the drive behind the directory still answers. It is lost when
// the directory's worker has ended (a fatal error, the link gone) or the
// family reports the slave silent (CANopen: guarding or heartbeat lost it,
// or its SDO requests keep timing out); it answers again once the family
// says so. The pages look on every tick.
class DriveLink {
public:
    explicit DriveLink(CObjectDirectory& od);
    ~DriveLink();
    DriveLink(const DriveLink&) = delete;
    DriveLink& operator=(const DriveLink&) = delete;
    // Looks again; true when the drive was lost or came back since the
    // last look.
    bool Changed();
    bool Lost() const { return m_lost; }
    // What the pages show of a lost drive: the status text with the
    // directory's reason after it.
    std::string StatusText() const;

private:
    bool lostNow() const;

    CObjectDirectory& m_od;
    std::unique_ptr<canopen::Directory> m_canopen;
    bool m_lost = false;
};

// The refusal of a number beyond what its field takes, naming the range.
std::string OutOfRangeText(const std::string& low, const std::string& high);

// A message box of a page (OK, information icon).
void PageMessage(const std::string& text, const std::string& caption);

// The refusals of typed field texts. While the operator types, nothing is
// said and nothing typed is lost (an unfinished "0." is no fault); a
// confirmed text that is no value gets one message, and the same text
// confirmed again (Enter, then the focus leaving) gets none. A refused
// field is marked from the first keystroke that makes it no value until
// it holds one again, so the operator sees it before confirming.
class EntryRefusal {
public:
    explicit EntryRefusal(PageControls& controls) : m_controls(controls) {}
    // Marks field id; true when the refusal of text in it is to be said now.
    bool Refuse(int id, const std::string& text, bool confirmed);
    // The field holds a value again.
    void Accept(int id);

private:
    PageControls& m_controls;
    int m_id = 0;
    std::string m_text;
    bool m_said = false;
};
// Writes a page's trend to a file the operator chooses; a failure is said
// in a message of the page. True when written.
bool ExportPageTrend(const LiveTrend& trend, const std::string& caption);

// A Yes/No question of a page; true for Yes.
bool PageQuestion(const std::string& text, const std::string& caption);

// Waits on the clock, 10 ms a poll, until none of the parameter states
// first ... last has 1 (write requested) in its low byte; at most
// kParameterWaitMs. Returns the number of polls, or -1 on time-out.
inline constexpr uint32_t kParameterWaitMs = 3000;

// A number of the pages as a 32-bit integer, truncated toward zero and held
// at the ends of the range (anything not above the smallest, NaN included,
// is the smallest).
inline int truncated(double value) {
    if (!(value > -2147483648.0))
        return INT32_MIN;
    if (!(value < 2147483647.0))
        return INT32_MAX;
    return static_cast<int>(value);
}
int WaitForParameterWrites(CObjectDirectory& od, plat::Clock& clock, uint8_t first, uint8_t last);

// The steps of a drive fault that the pages share, run on each tick while
// the drive state is 8. Sub-state 1: the fault text becomes the drive's
// state text and the status; 3: the operator is asked to acknowledge it
// (true when the answer was Yes; the sub-state is then 5).
bool StepFault(CObjectDirectory& od, const std::string& caption);

// The texts of the pages by resource number, in the current language.
std::string PageText(int id);
// Texts of our own (no resource of the dialogs).
inline constexpr int kTextDriveLost = 2010;
inline constexpr int kTextNoSdoAnswer = 2011;

} // namespace pages
