#include "pages/PositionDlg.h"

#include <climits>
#include <cmath>
#include <fstream>
#include <iterator>

#include "objectdirectory/ObjectDirectory.h"
#include "pages/NumberText.h"
#include "platform/Clock.h"
#include "profidrive/Profidrive.h"
#include "settings/Language.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace pages {

namespace {

constexpr uint8_t kDefaultSpeed[kBlockCount] = {100, 10, 20, 30, 40, 60, 70, 80, 90, 100};
constexpr uint8_t kDefaultAcc[kBlockCount] = {100, 5, 5, 100, 60, 50, 40, 30, 10, 100};
constexpr uint8_t kDefaultDec[kBlockCount] = {100, 90, 80, 70, 60, 50, 40, 30, 20, 10};

// The controls that the enabling routine switches.
constexpr int kSwitchedControls[] = {
    IDC_POS_LIST_NUMBER, IDC_POS_TARGET_SLIDER,  IDC_POS_TARGET_TEXT, IDC_POS_MANUAL,    IDC_POS_JOG_UP,
    IDC_POS_JOG_DOWN,    IDC_POS_HOMING,         IDC_POS_STOP,        IDC_POS_MICROSTEP, IDC_POS_CYCLIC,
    IDC_POS_MAX_CURRENT, IDC_POS_JOG_PARAMETERS, IDC_POS_ENABLE};

// The limits set for jogging.
constexpr double kJogLimitMin = 0.0;
constexpr double kJogLimitMax = 67108863.0;
constexpr double kJogSoftMin = 1.0;
constexpr double kJogSoftMax = 67108862.0;

// The temperature refresh counts the ticks of all positioning pages.
int g_temperatureTicks = 0;

} // namespace

std::array<TraversingBlock, kBlockCount> DefaultBlocks() {
    std::array<TraversingBlock, kBlockCount> blocks{};
    for (int i = 0; i < kBlockCount; ++i) {
        blocks[static_cast<size_t>(i)].m_speed = kDefaultSpeed[i];
        blocks[static_cast<size_t>(i)].m_acc = kDefaultAcc[i];
        blocks[static_cast<size_t>(i)].m_dec = kDefaultDec[i];
    }
    return blocks;
}

std::vector<uint8_t> EncodeProfileTable(const std::array<TraversingBlock, kBlockCount>& blocks) {
    std::vector<uint8_t> bytes;
    bytes.reserve(kProfileTableSize);
    for (const TraversingBlock& block : blocks) {
        bytes.push_back(block.m_acc);
        bytes.push_back(block.m_dec);
        bytes.push_back(block.m_speed);
    }
    return bytes;
}

void DecodeProfileTable(const std::vector<uint8_t>& bytes, std::array<TraversingBlock, kBlockCount>& blocks) {
    for (size_t i = 0; i < blocks.size() && (i + 1) * 3 <= bytes.size(); ++i) {
        blocks[i].m_acc = bytes[i * 3];
        blocks[i].m_dec = bytes[i * 3 + 1];
        blocks[i].m_speed = bytes[i * 3 + 2];
    }
}

CPositionDlg::CPositionDlg(CObjectDirectory& od, std::string tablePath, std::string fallbackTable, plat::Clock* clock)
    : PageLogic(od, clock, kPositionTickMs), m_tablePath(std::move(tablePath)),
      m_fallbackTable(std::move(fallbackTable)), m_link(od) {
    m_blocks = DefaultBlocks();
    for (int id : kSwitchedControls)
        m_controls.At(id);
    for (int id : {IDC_POS_TARGET_SLIDER, IDC_POS_ACTUAL_SLIDER}) {
        SliderState& slider = m_controls.Slider(id);
        slider.minimum = kSliderMin;
        slider.maximum = kSliderMax;
    }
    m_controls.SetEnabled(IDC_POS_ACTUAL_SLIDER, false);
}

CPositionDlg::~CPositionDlg() {
    Destroy();
    Trace("\r\nCPositionDlg::~CPositionDlg()");
}

std::string CPositionDlg::Caption() { return settings::text("Positioning", "Positionierrampen"); }

// The objects behind SetDriveMaxCurrent.
constexpr uint16_t kCANopenMaxCurrent = 0x6073;
constexpr uint16_t kPROFIdriveMaxCurrent = 302;
// The objects behind the limit fields.
constexpr uint16_t kCANopenSoftwareLimits = 0x607D;
constexpr uint16_t kPROFIdriveLimitMin = 300;
constexpr uint16_t kPROFIdriveLimitMax = 301;
// The objects behind a block's target.
constexpr uint16_t kCANopenTarget = 0x607A;
constexpr uint16_t kPROFIdriveTarget = 200;

bool CPositionDlg::isCANopen() const { return m_od.GetODType() == OD_TYPE_CANOPEN; }

int CPositionDlg::SliderOf(double value) const {
    return truncated(kSliderMin + (value - m_dPosLimMin) * m_dSliderFactor);
}

double CPositionDlg::ValueOf(int position) const { return (position - kSliderMin) / m_dSliderFactor + m_dPosLimMin; }

bool CPositionDlg::ToggleTrend() {
    // The units the page's labels carry; another unit is shown without one.
    const char* unit = m_unit == 0 ? "mm" : m_unit == 1 ? "inc" : "";
    return m_trend.Toggle({{settings::text("Actual position", "Istposition"), unit}});
}

std::string CPositionDlg::positionText(double value) const {
    return m_unit == 0 ? Format("%.4f", value) : Format("%d", truncated(value));
}

// The timer sets the indicator on every tick: the page is redrawn only
// when it changed.
void CPositionDlg::setIndicator(const std::string& text, int state) {
    const std::string before = m_indicator.Text();
    const int stateBefore = m_indicator.State();
    m_indicator.Set(text, state);
    if (m_indicator.Text() != before || m_indicator.State() != stateBefore)
        m_controls.Touch();
}

void CPositionDlg::enableControls(bool enable, int mode) {
    for (int id : kSwitchedControls)
        m_controls.SetEnabled(id, enable);
    // SetEnabled counts its own changes; a released jog button is one more.
    const bool jogWasHeld = m_jogHeld[0] || m_jogHeld[1];
    m_jogHeld[0] = m_jogHeld[1] = false;
    switch (mode) {
    case 1:
        m_controls.SetEnabled(IDC_POS_CYCLIC, true);
        m_controls.SetEnabled(IDC_POS_STOP, true);
        break;
    case 2:
        m_controls.SetEnabled(IDC_POS_STOP, true);
        break;
    case 6:
        m_controls.SetEnabled(IDC_POS_ENABLE, true);
        break;
    default:
        break;
    }
    if (jogWasHeld)
        m_controls.Touch();
}

void CPositionDlg::showTemperature(double offset) {
    m_controls.SetText(IDC_POS_TEMPERATURE, Format("%.1f ° C", m_od.GetDriveTemperature() + offset));
}

// ----- set-up -----

void CPositionDlg::SetUp(plat::IView* view) {
    m_controls.SetText(IDC_POS_CYCLIC, PageText(299));
    m_blocks = DefaultBlocks();
    m_blocks[9].m_target = 0.0;
    m_unit = m_od.GetDrivePositionUnit();
    if (!m_bTargetPositionArrayModified)
        fillBlockLists();
    readTable();
    OnBlockSelected(0);
    showTemperature(-20.0);
    RegisterView(view);
    ShowStatus();
    enableControls(false, 0);
    setIndicator(PageText(980), INDICATOR_RED);
    m_controls.SetEnabled(IDC_POS_MICROSTEP, false);
    m_controls.SetVisible(IDC_POS_MICROSTEP, false);
}

void CPositionDlg::OnDestroy() {
    Trace("\r\nCPositionDlg::OnDestroy(): *this = 0x%0x8", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    m_action = 0;
    m_od.FinishDriveTask();
    m_od.SetDriveState(DRIVE_STATE_IDLE);
}

void CPositionDlg::readTable() {
    std::ifstream file(m_tablePath, std::ios::binary);
    if (!file && !m_fallbackTable.empty())
        file.open(m_fallbackTable, std::ios::binary);
    std::vector<uint8_t> bytes;
    if (file) {
        char buffer[kProfileTableSize];
        file.read(buffer, kProfileTableSize);
        bytes.assign(buffer, buffer + file.gcount());
    }
    if (bytes.size() < 3) {
        Trace("\r\nKeine gespeicherte Fahrsatztabelle");
        fillBlockLists();
        return;
    }
    DecodeProfileTable(bytes, m_blocks);
    Trace("\r\nGespeicherte Fahrsatztabelle geladen");
    for (size_t i = 0; i < m_rows.size(); ++i) {
        m_rows[i][1] = Format("%d", m_blocks[i].m_speed);
        m_rows[i][2] = Format("%d", m_blocks[i].m_acc);
        m_rows[i][3] = Format("%d", m_blocks[i].m_dec);
    }
    m_controls.Touch();
}

void CPositionDlg::writeTable() {
    const std::vector<uint8_t> bytes = EncodeProfileTable(m_blocks);
    std::ofstream file(m_tablePath, std::ios::binary | std::ios::trunc);
    if (file)
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (file && file.flush())
        Trace("\r\nFahrsatztabelle gespeichert.");
    else
        Trace("\r\nFahrsatztabelle konnte nicht gespeichert werden");
}

void CPositionDlg::fillBlockLists() {
    initPositionLimits();
    for (int i = 0; i <= 8; ++i)
        m_blocks[static_cast<size_t>(i)].m_target = std::trunc(m_dPosLimMin + i * (m_dPosLimMax - m_dPosLimMin) / 10);
    m_rows.clear();
    for (const TraversingBlock& block : m_blocks)
        m_rows.push_back({positionText(block.m_target), Format("%d", block.m_speed), Format("%d", block.m_acc),
                          Format("%d", block.m_dec)});
    m_controls.Touch();
}

void CPositionDlg::initPositionLimits() {
    m_limitsSetup = true;
    initSliders();
    const char* suffix = nullptr;
    if (m_unit == 0) {
        m_controls.SetText(IDC_POS_TARGET_TEXT, Format("%.4f", m_dTargetPos));
        m_actual = m_od.GetDrivePositionActualValue();
        m_controls.SetText(IDC_POS_ACTUAL_TEXT, Format("%.4f", m_actual));
        suffix = " [mm]";
        m_controls.SetText(IDC_POS_LIMIT_MAX, Format("%.4f", m_dPosLimMax));
        m_controls.SetText(IDC_POS_LIMIT_MIN, Format("%.4f", m_dPosLimMin));
    } else if (m_unit == 1) {
        m_controls.SetText(IDC_POS_TARGET_TEXT, Format("%.0f", m_dTargetPos));
        m_actual = m_od.GetDrivePositionActualValue();
        m_controls.SetText(IDC_POS_ACTUAL_TEXT, Format("%.0f", m_actual));
        suffix = " [inc]";
        m_controls.SetText(IDC_POS_LIMIT_MAX, Format("%d", truncated(m_dPosLimMax)));
        m_controls.SetText(IDC_POS_LIMIT_MIN, Format("%d", truncated(m_dPosLimMin)));
    }
    if (suffix) {
        m_controls.SetText(IDC_POS_LABEL_TARGET, PageText(999) + suffix);
        m_controls.SetText(IDC_POS_LABEL_ACTUAL, PageText(1000) + suffix);
    }
    Trace("\r\nInitPositionLimits(): m_dPosLimMin=%f, m_dPosLimMax=%f", m_dPosLimMin, m_dPosLimMax);
    m_limitsSetup = false;
}

void CPositionDlg::initSliders() {
    for (int id : {IDC_POS_TARGET_SLIDER, IDC_POS_ACTUAL_SLIDER}) {
        SliderState& slider = m_controls.Slider(id);
        slider.minimum = kSliderMin;
        slider.maximum = kSliderMax;
        slider.tickInterval = (kSliderMax - kSliderMin) / 10;
    }
    m_dPosLimMin = m_od.GetDrivePositionLimitMin();
    m_dPosLimMax = m_od.GetDrivePositionLimitMax();
    if (m_unit == 1) {
        m_softMin = m_od.GetDrivePositionSoftwareLimitMin();
        m_softMax = m_od.GetDrivePositionSoftwareLimitMax();
        Trace("\r\nInitSliders(): GetDrivePositionSoftwareLimitMin()=%f, GetDrivePositionSoftwareLimitMax()=%f",
              m_softMin, m_softMax);
        // -1.0 is what a drive without software limits answers; such a
        // limit stands for +-1000 and never empties the position range.
        const double softMin = m_softMin == -1.0 ? -1000.0 : m_softMin;
        const double softMax = m_softMax == -1.0 ? 1000.0 : m_softMax;
        const double narrowedMin = m_dPosLimMin < softMin ? softMin : m_dPosLimMin;
        const double narrowedMax = m_dPosLimMax > softMax ? softMax : m_dPosLimMax;
        if (narrowedMin < narrowedMax) {
            m_dPosLimMin = narrowedMin;
            m_dPosLimMax = narrowedMax;
        }
        Trace("\r\nInitSliders(): m_dPosLimMin=%f, m_dPosLimMax=%f", m_dPosLimMin, m_dPosLimMax);
    }
    const double span = m_dPosLimMax - m_dPosLimMin;
    m_dSliderFactor = std::fabs(span) > 1e-8 ? 20000.0 / span : 1.0;
    m_dTargetPos = m_od.GetDriveTargetPosition();
    m_controls.SetSliderPosition(IDC_POS_TARGET_SLIDER, SliderOf(m_dTargetPos));
    m_actual = m_od.GetDrivePositionActualValue();
    m_controls.SetSliderPosition(IDC_POS_ACTUAL_SLIDER, SliderOf(m_actual));
}

// ----- active page -----

void CPositionDlg::OnSetActive() {
    Trace("CPositionDlg::OnSetActive()");
    m_od.GetControlPrio();
    m_active = true;
    m_od.SetDriveState(DRIVE_STATE_IDLE);
    m_od.ResetDriveTask();
    m_od.SetControlPrio();
    m_controls.SetText(IDC_POS_CYCLIC, PageText(299));
    m_controls.SetText(IDC_POS_ENABLE, PageText(983));
    enableControls(false, 0);
    m_controls.SetEnabled(IDC_POS_ENABLE, true);
    setIndicator(PageText(980), INDICATOR_RED);
    m_limitsSetup = true; // the field's new text is no operator's entry
    m_controls.SetText(IDC_POS_MAX_CURRENT, Format("%d", m_od.GetDriveMaxCurrent()));
    m_limitsSetup = false;
    if (!m_bTargetPositionArrayModified)
        fillBlockLists();
    m_link.Changed();
    if (m_link.Lost())
        showLost();
    Trace("ENDE CPositionDlg::OnSetActive()");
}

void CPositionDlg::OnKillActive() {
    Trace("CPositionDlg::OnKillActive()");
    m_action = 0;
    m_cyclic = false;
    m_active = false;
    Trace("ENDE CPositionDlg::OnKillActive()");
}

// ----- the operator -----

void CPositionDlg::OnBlockSelected(int row) {
    if (row < 0 || row >= kBlockCount)
        return;
    m_selected = row;
    m_controls.Touch();
}

CPositionDlg::BlockEdit CPositionDlg::BlockDialogFields(int block) const {
    const TraversingBlock& b = m_blocks[static_cast<size_t>(block)];
    return BlockEdit{positionText(b.m_target), b.m_speed, b.m_acc, b.m_dec, b.m_bIsLast};
}

bool CPositionDlg::ApplyBlockDialog(int block, const BlockEdit& edit) {
    if (block < 0 || block >= kBlockCount)
        return false;
    // A double keeps every whole increment of a 32-bit position.
    const std::optional<double> target = ParseEntryNumber(edit.target, 0.0);
    if (!target) {
        PageMessage("Zielposition keine Zahl", Caption());
        return false;
    }
    // A target beyond what the drive's target object holds would reach it
    // cut to the object's size.
    const auto [low, high] = positionRange(kCANopenTarget, 0, kPROFIdriveTarget);
    if (*target < low || *target > high) {
        PageMessage(OutOfRangeText(Format("%.10g", low), Format("%.10g", high)), Caption());
        return false;
    }
    TraversingBlock& b = m_blocks[static_cast<size_t>(block)];
    const double old = b.m_target;
    auto percent = [](int value) { return static_cast<uint8_t>(value < 1 ? 1 : value > 100 ? 100 : value); };
    b.m_target = *target;
    b.m_speed = percent(edit.speed);
    b.m_acc = percent(edit.acc);
    b.m_dec = percent(edit.dec);
    b.m_bIsLast = edit.last;
    if (std::fabs(b.m_target - old) > 0.0001) {
        Trace("OnDblclkFahrsatzNr(): Zielpos-Array veraendert: alt: %f neu: %f", old, b.m_target);
        m_bTargetPositionArrayModified = true;
    }
    if (static_cast<size_t>(block) < m_rows.size())
        m_rows[static_cast<size_t>(block)] = {positionText(b.m_target), Format("%d", b.m_speed), Format("%d", b.m_acc),
                                              Format("%d", b.m_dec)};
    m_controls.Touch();
    writeTable();
    return true;
}

void CPositionDlg::OnTargetSlider(int position) {
    m_controls.SetSliderPosition(IDC_POS_TARGET_SLIDER, position);
    m_dTargetPos = ValueOf(m_controls.GetSlider(IDC_POS_TARGET_SLIDER).position);
    m_controls.SetText(IDC_POS_TARGET_TEXT, positionText(m_dTargetPos));
}

void CPositionDlg::OnTargetText(const std::string& text, bool confirmed) {
    // The field keeps the operator's text; only the page's value follows it.
    m_controls.At(IDC_POS_TARGET_TEXT).text = text;
    const std::optional<double> value = ParseEntryNumber(text, 0.0);
    if (!value) {
        if (m_refusal.Refuse(IDC_POS_TARGET_TEXT, text, confirmed)) {
            PageMessage(PageText(311), Caption());
            RequestFocus(IDC_POS_TARGET_TEXT);
        }
        return;
    }
    m_refusal.Accept(IDC_POS_TARGET_TEXT);
    double target = *value;
    if (target < m_dPosLimMin)
        target = m_dPosLimMin;
    if (target > m_dPosLimMax)
        target = m_dPosLimMax;
    m_dTargetPos = target;
    if (GetTraceLevel() >= 2)
        Trace("\r\nCPositionDlg::OnKillfocusTargetText() : m_dTargetPos = %f, (int)m_dTargetPos=%d", m_dTargetPos,
              truncated(m_dTargetPos));
    m_controls.SetSliderPosition(IDC_POS_TARGET_SLIDER, SliderOf(m_dTargetPos));
}

void CPositionDlg::OnLimitText(int id, const std::string& text, bool confirmed) {
    const bool isMin = id == IDC_POS_LIMIT_MIN;
    m_controls.At(id).text = text;
    if (m_limitsSetup) {
        Trace(isMin ? "\r\nOnKillfocusPositionLimitMin() ignoriert" : "\r\nOnKillfocusPositionLimitMax() ignoriert");
        return;
    }
    const std::optional<double> value = ParseEntryNumber(text, 0.0);
    if (!value) {
        if (m_refusal.Refuse(id, text, confirmed)) {
            PageMessage(PageText(984), Caption());
            RequestFocus(id);
        }
        return;
    }
    // A limit beyond what its object holds would reach the drive cut to
    // the object's size.
    const auto [low, high] = limitRange(isMin);
    if (*value < low || *value > high) {
        if (m_refusal.Refuse(id, text, confirmed)) {
            PageMessage(OutOfRangeText(Format("%.10g", low), Format("%.10g", high)), Caption());
            RequestFocus(id);
        }
        return;
    }
    m_refusal.Accept(id);
    // While the operator types, an unfinished number must not reach the drive.
    if (!confirmed)
        return;
    if (isMin) {
        Trace("\r\nOnChangePositionLimitMin(): fVal=%f", *value);
        m_od.SetDrivePositionSoftwareLimitMin(*value);
    } else {
        Trace("\r\nOnChangePositionLimitMax(): fVal=%f", *value);
        m_od.SetDrivePositionSoftwareLimitMax(*value);
    }
    initSliders();
}

void CPositionDlg::OnMaxCurrentText(const std::string& text, bool confirmed) {
    m_controls.At(IDC_POS_MAX_CURRENT).text = text;
    if (m_limitsSetup)
        return;
    const std::optional<int64_t> value = ParseFieldInteger(text, 0);
    if (!value) {
        if (m_refusal.Refuse(IDC_POS_MAX_CURRENT, text, confirmed)) {
            PageMessage(PageText(984), Caption());
            RequestFocus(IDC_POS_MAX_CURRENT);
        }
        return;
    }
    // The drive gets the number typed or none: one beyond what its object
    // holds would arrive cut to the object's size.
    const std::optional<CODEntry::ValueRange> range = maxCurrentRange();
    const int64_t low = range ? range->low : INT32_MIN;
    const int64_t high = range ? range->high : INT32_MAX;
    if (*value < low || *value > high) {
        if (!m_refusal.Refuse(IDC_POS_MAX_CURRENT, text, confirmed))
            return;
        PageMessage(
            OutOfRangeText(Format("%lld", static_cast<long long>(low)), Format("%lld", static_cast<long long>(high))),
            Caption());
        RequestFocus(IDC_POS_MAX_CURRENT);
        return;
    }
    m_refusal.Accept(IDC_POS_MAX_CURRENT);
    if (confirmed)
        m_od.SetDriveMaxCurrent(static_cast<int32_t>(*value));
}

std::pair<double, double> CPositionDlg::positionRange(uint16_t canopenIndex, uint8_t canopenSubindex,
                                                      uint16_t pnu) const {
    // CANopen takes positions in the page's units as they are; PROFIdrive
    // in parts of a millimetre. Without the object, the 32 bits every
    // position travels in.
    const bool canopen = isCANopen();
    const CODEntry* entry = m_od.FindEntry(canopen ? canopenIndex : pnu);
    const std::optional<CODEntry::ValueRange> range =
        entry ? entry->GetValueRange(canopen ? canopenSubindex : 0) : std::nullopt;
    const double low = range ? static_cast<double>(range->low) : INT32_MIN;
    const double high = range ? static_cast<double>(range->high) : INT32_MAX;
    const double scale = canopen ? 1.0 : profidrive::kPositionUnitsPerMillimetre;
    return {low / scale, high / scale};
}

std::pair<double, double> CPositionDlg::limitRange(bool isMin) const {
    return positionRange(kCANopenSoftwareLimits, isMin ? 1 : 2, isMin ? kPROFIdriveLimitMin : kPROFIdriveLimitMax);
}

std::optional<CODEntry::ValueRange> CPositionDlg::maxCurrentRange() const {
    const CODEntry* entry = m_od.FindEntry(isCANopen() ? kCANopenMaxCurrent : kPROFIdriveMaxCurrent);
    return entry ? entry->GetValueRange(0) : std::nullopt;
}

void CPositionDlg::startEnableTimer() { m_enableTimerStart = m_clock.tickMs(); }

void CPositionDlg::stopEnableTimer() { m_enableTimerStart.reset(); }

bool CPositionDlg::refusedWhileLost() {
    if (!m_link.Lost())
        return false;
    PageMessage(m_link.StatusText(), Caption());
    return true;
}

void CPositionDlg::onDriveLost() {
    // Whatever the page had the drive do is over; the drive state machine
    // rests until the drive is back.
    m_action = 0;
    m_cyclic = false;
    m_enablePending = false;
    stopEnableTimer();
    m_jogHeld[0] = m_jogHeld[1] = false;
    m_od.m_bHoldOperationEnabled.store(false);
    m_od.SetDriveState(DRIVE_STATE_IDLE);
    showLost();
}

void CPositionDlg::showLost() {
    setIndicator(PageText(kTextDriveLost), INDICATOR_RED);
    m_controls.SetText(IDC_POS_ENABLE, PageText(983));
    m_controls.SetText(IDC_POS_CYCLIC, PageText(299));
    enableControls(false, 0);
    m_controls.SetEnabled(IDC_POS_LIMIT_MIN, false);
    m_controls.SetEnabled(IDC_POS_LIMIT_MAX, false);
    m_controls.SetText(IDC_PAGE_STATUS, m_link.StatusText());
}

void CPositionDlg::onDriveBack() {
    // The drive came back from a reset: its controller is to be enabled
    // anew, as when the page is chosen.
    setIndicator(PageText(980), INDICATOR_RED);
    enableControls(false, 0);
    m_controls.SetEnabled(IDC_POS_ENABLE, m_active);
    m_controls.SetEnabled(IDC_POS_LIMIT_MIN, true);
    m_controls.SetEnabled(IDC_POS_LIMIT_MAX, true);
    ShowStatus();
}

void CPositionDlg::OnEnableButton() {
    if (refusedWhileLost())
        return;
    if (m_controls.Get(IDC_POS_ENABLE).text == PageText(982)) {
        Trace("\r\n*** REGLER SPERREN ***");
        setIndicator(PageText(980), INDICATOR_RED);
        m_controls.SetText(IDC_POS_ENABLE, PageText(983));
        m_od.SetDriveState(DRIVE_STATE_IDLE);
        m_od.ResetDriveTask();
        m_controls.SetText(IDC_POS_CYCLIC, PageText(299));
        enableControls(false, 0);
        m_controls.SetEnabled(IDC_POS_ENABLE, true);
        return;
    }
    Trace("\r\n*** REGLER FREIGEBEN ***");
    m_enablePending = true;
    enableControls(false, 0);
    startEnableTimer();
    Trace("\r\nTimer fuer Reglerfreigabe gestartet. SetTimer()=%d, m_iTimeoutReglerfreigabe=%d", 1007,
          m_od.m_iTimeoutReglerfreigabe.load());
    // The drive is to be held in operation enabled, without a positioning.
    m_od.m_bHoldOperationEnabled.store(true);
    m_od.StartDriveTraversingTask();
}

void CPositionDlg::startPositioning(int block) {
    if (block < 0 || block >= kBlockCount)
        return;
    m_od.m_bHoldOperationEnabled.store(false);
    if (m_od.GetDriveMaxCurrent() == 0) {
        PageMessage(PageText(930), Caption());
        return;
    }
    const TraversingBlock& b = m_blocks[static_cast<size_t>(block)];
    const double target = m_cyclic ? b.m_target : m_dTargetPos;
    m_action = 3;
    m_controls.SetSliderPosition(IDC_POS_TARGET_SLIDER, SliderOf(target));
    m_controls.SetText(IDC_POS_TARGET_TEXT, positionText(target));
    m_od.SetDriveTargetPosition(target, 0);
    m_clock.sleepMs(100);
    if (GetTraceLevel() >= 1)
        Trace("\r\nStart Pos.: Target=%f, fahrsatzIndex=%d", target, block);
    m_od.SetDriveSpeed(b.m_speed, 0);
    m_od.SetDriveAcceleration(b.m_acc, 0);
    m_od.SetDriveDeceleration(b.m_dec, 0);
    const int polls = WaitForParameterWrites(m_od, m_clock, 0, 3);
    if (GetTraceLevel() >= 1)
        Trace("\r\nPositionierung: Parameter übernommen,. iCount=%d", polls);
    m_od.StartDriveTraversingTask();
}

void CPositionDlg::OnManualPositioning() {
    if (refusedWhileLost())
        return;
    m_cyclic = false;
    m_controls.SetEnabled(IDC_POS_CYCLIC, false);
    enableControls(false, 2);
    startPositioning(m_selected);
}

void CPositionDlg::OnCyclicButton() {
    if (m_controls.Get(IDC_POS_CYCLIC).text == PageText(299)) {
        if (refusedWhileLost())
            return;
        Trace("\r\n**** Fahrsaetze zyklisch abarbeiten");
        m_controls.SetText(IDC_POS_CYCLIC, PageText(300));
        enableControls(false, 1);
        m_cyclic = true;
        m_index = 0;
        OnBlockSelected(0);
        startPositioning(0);
    } else {
        enableControls(false, 1);
        m_controls.SetEnabled(IDC_POS_CYCLIC, false);
        m_cyclic = false;
    }
}

void CPositionDlg::OnStop() {
    m_action = 0;
    m_controls.SetText(IDC_POS_CYCLIC, PageText(299));
    m_od.SetDriveState(DRIVE_STATE_IDLE);
    m_od.HaltDrive();
    // A lost drive gets none of its controls back.
    if (m_link.Lost()) {
        showLost();
        return;
    }
    enableControls(true, 0);
    setIndicator(PageText(302), INDICATOR_KEEP);
}

bool CPositionDlg::HoldsDrive() const {
    if (m_link.Lost())
        return false;
    if (m_action != 0 || m_cyclic || m_enablePending || m_jogHeld[0] || m_jogHeld[1])
        return true;
    // The controller this page enabled, unless another page has reset the
    // drive's task since (the drive is disabled then) or it failed.
    if (m_controls.Get(IDC_POS_ENABLE).text != PageText(982))
        return false;
    const uint8_t state = m_od.GetDriveState();
    return state != DRIVE_STATE_IDLE && state != DRIVE_STATE_ERROR;
}

void CPositionDlg::ReleaseDrive() {
    for (uint8_t direction : {uint8_t{0}, uint8_t{1}})
        if (m_jogHeld[direction])
            m_od.SetDriveJogging(false, direction);
    m_action = 0;
    m_cyclic = false;
    m_enablePending = false;
    stopEnableTimer();
    m_od.HaltDrive();
    Trace("\r\n*** REGLER SPERREN ***");
    setIndicator(PageText(980), INDICATOR_RED);
    m_controls.SetText(IDC_POS_ENABLE, PageText(983));
    m_od.SetDriveState(DRIVE_STATE_IDLE);
    m_od.ResetDriveTask();
    m_controls.SetText(IDC_POS_CYCLIC, PageText(299));
    enableControls(false, 0);
    m_controls.SetEnabled(IDC_POS_ENABLE, true);
}

void CPositionDlg::OnJogParameters() {
    const TraversingBlock& b = m_blocks[static_cast<size_t>(m_selected)];
    m_od.SetDriveJogVelocoty(b.m_speed);
    m_od.SetDriveJogAcceleration(b.m_acc);
    m_od.SetDriveJogDeceleration(b.m_dec);
}

void CPositionDlg::OnReferencing(int32_t position) {
    if (refusedWhileLost())
        return;
    m_od.DriveDoReferencing(position);
    Trace("\r\nNeue Referenzposition: %d", position);
}

void CPositionDlg::OnJogPressed(int id) {
    if (refusedWhileLost())
        return;
    const uint8_t direction = id == IDC_POS_JOG_UP ? 1 : 0;
    m_jogHeld[direction] = true;
    bool yes = true;
    if (m_od.m_bLimitsRefresh.load() && isCANopen()) {
        // The question names the limits jogging needs; they are set only
        // when the operator agrees.
        const double percent = m_od.GetDriveProfileVelocityPercent();
        const std::string limits =
            Format("%s 607B:1= %d, 607B:2 = %d, 607D:1 = %d, 607D:2=%d", PageText(1012).c_str(),
                   truncated(kJogLimitMin), truncated(kJogLimitMax), truncated(kJogSoftMin), truncated(kJogSoftMax));
        const std::string question =
            Format("%s\n\n%s\n%5.1f %% (%6.1f RPM)\n%s", limits.c_str(), PageText(1001).c_str(), percent,
                   percent * m_od.GetDriveMaxProfileVelocity() / 100, PageText(1002).c_str());
        Trace("\r\n%s", question.c_str());
        yes = PageQuestion(question, Caption());
        if (yes) {
            m_od.SetDrivePositionLimitMin(kJogLimitMin);
            m_od.SetDrivePositionLimitMax(kJogLimitMax);
            m_od.SetDrivePositionSoftwareLimitMin(kJogSoftMin);
            m_od.SetDrivePositionSoftwareLimitMax(kJogSoftMax);
            initPositionLimits();
            m_od.m_bLimitsRefresh.store(false);
        }
    }
    // A press the operator agreed to moves the drive at once; one he
    // declined moves nothing and changes nothing.
    if (!yes) {
        m_jogHeld[0] = m_jogHeld[1] = false;
        m_controls.Touch();
        return;
    }
    if (m_jogPresses < 2)
        ++m_jogPresses;
    m_od.SetDriveJogging(true, direction);
    m_controls.Touch();
}

void CPositionDlg::OnJogReleased(int id) {
    const uint8_t direction = id == IDC_POS_JOG_UP ? 1 : 0;
    m_jogHeld[direction] = false;
    m_od.SetDriveJogging(false, direction);
    m_controls.Touch();
}

// ----- time -----

bool CPositionDlg::Poll() {
    bool ran = false;
    const uint32_t now = m_clock.tickMs();
    if (m_enableTimerStart &&
        now - *m_enableTimerStart >= static_cast<uint32_t>(m_od.m_iTimeoutReglerfreigabe.load())) {
        OnEnableTimeout();
        ran = true;
    }
    if (TickDue(now)) {
        OnTimer();
        ran = true;
    }
    return ran;
}

void CPositionDlg::OnEnableTimeout() {
    stopEnableTimer();
    m_controls.SetEnabled(IDC_POS_ENABLE, true);
    Trace("\r\nTimeout bei Reglerfreigabe");
}

void CPositionDlg::OnTimer() {
    if (m_link.Changed()) {
        if (m_link.Lost())
            onDriveLost();
        else
            onDriveBack();
    }
    if (m_link.Lost())
        return;
    if (CError::GetErrNum() != 0 && CError::IsFatal()) {
        setIndicator(CError::GetErrText(), INDICATOR_RED);
        enableControls(false, 0);
        return;
    }
    if (!m_active)
        return;
    if (m_jogPresses >= 1) {
        if (m_jogHeld[1])
            m_od.SetDriveJogging(true, 1);
        else if (m_jogHeld[0])
            m_od.SetDriveJogging(true, 0);
        else
            m_od.SetDriveJogging(false, 0);
    }
    if (m_indicator.State() == INDICATOR_GREEN)
        setIndicator(PageText(m_od.IsDriveMoving() ? 301 : 302), INDICATOR_KEEP);
    if (++g_temperatureTicks >= 30) {
        g_temperatureTicks = 0;
        showTemperature(0.0);
    }
    m_actual = m_od.GetDrivePositionActualValue();
    m_controls.SetSliderPosition(IDC_POS_ACTUAL_SLIDER, SliderOf(m_actual));
    m_controls.SetText(IDC_POS_ACTUAL_TEXT, positionText(m_actual));
    m_trend.Sample(0, m_actual);
    const uint8_t state = m_od.GetDriveState();
    if (GetTraceLevel() >= 5)
        Trace("\nCPositionDlg::OnTimer(): DriveState = %d, m_action=%d", state, m_action);
    if (m_od.IsWarningActive()) {
        std::string text = m_indicator.Text();
        const size_t newline = text.find('\n');
        if (newline != std::string::npos)
            text.resize(newline);
        setIndicator(text + "\n" + PageText(997) + m_od.GetWarningText(), INDICATOR_ORANGE);
    }
    switch (state) {
    case DRIVE_STATE_IDLE:
        return;
    case DRIVE_STATE_OPERATION_ENABLED:
        if (m_od.m_bHoldOperationEnabled.load()) {
            m_controls.SetText(IDC_POS_ENABLE, PageText(982));
            m_controls.SetText(IDC_POS_CYCLIC, PageText(299));
            enableControls(true, 0);
            if (m_enablePending) {
                m_enablePending = false;
                stopEnableTimer();
                setIndicator(PageText(981), INDICATOR_GREEN);
                m_controls.SetSliderPosition(IDC_POS_TARGET_SLIDER, SliderOf(m_od.GetDriveTargetPosition()));
            }
        }
        break;
    case DRIVE_STATE_ERROR:
        setIndicator(PageText(985), INDICATOR_RED);
        if (StepFault(m_od, Caption())) {
            enableControls(false, 0);
            m_action = 0;
            m_enablePending = true;
            startEnableTimer();
            Trace("\r\nTimer fuer Reglerfreigabe gestartet. SetTimer()=%d", 1007);
        }
        break;
    default:
        break;
    }
    if (m_action != 3)
        return;
    if (state == DRIVE_STATE_SETPOINT_SENT) {
        setIndicator(PageText(301), INDICATOR_GREEN);
    } else if (state == DRIVE_STATE_TRAVERSING_TASK_DONE) {
        setIndicator(PageText(302), INDICATOR_KEEP);
        m_action = 0;
        if (m_cyclic) {
            if (GetTraceLevel() >= 1)
                Trace("\r\nFahrsatz abgearbeitet. m_index=%d", m_index);
            m_index = m_blocks[static_cast<size_t>(m_index)].m_bIsLast ? 0 : m_index + 1;
            if (m_index >= kBlockCount)
                m_index = 0;
            OnBlockSelected(m_index);
            startPositioning(m_index);
        } else {
            m_controls.SetText(IDC_POS_CYCLIC, PageText(299));
            enableControls(true, 0);
        }
    }
}

void CPositionDlg::HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    PageLogic::HandleMessage(msg, wParam, lParam);
    if (msg == WM_OD_STATUS && wParam == STATE_FATAL_ERROR) {
        // The worker has ended: the drive is lost for good.
        if (m_link.Changed() && m_link.Lost())
            onDriveLost();
        else
            showLost();
    } else if (msg == WM_OD_STATUS && m_link.Lost()) {
        m_controls.SetText(IDC_PAGE_STATUS, m_link.StatusText());
    }
}

} // namespace pages
