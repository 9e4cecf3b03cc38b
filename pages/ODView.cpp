#include "pages/ODView.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "objectdirectory/ODEntry.h"
#include "objectdirectory/ObjectDirectory.h"
#include "pages/DrivePage.h"
#include "pages/TrendUnits.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "settings/Language.h"
#include "trace/Trace.h"

namespace pages {

namespace {

constexpr uint16_t kCANopenControlWord = 0x6040;
constexpr uint16_t kCANopenStatusWord = 0x6041;
constexpr uint16_t kPdControlWord = 967;
constexpr uint16_t kPdStatusWord = 968;
constexpr uint16_t kPdControlWordA = 810;
constexpr uint16_t kPdStatusWordA = 811;
constexpr uint16_t kPdOperatingMode = 930;
constexpr uint16_t kPdFirmware = 880;
constexpr uint16_t kPdProfileNumber = 965;
constexpr uint16_t kCANopenDeviceType = 0x1000;
constexpr uint16_t kCiA402 = 402;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

bool isMappingObject(uint16_t index) {
    return (index >= 0x1600 && index <= 0x17FF) || (index >= 0x1A00 && index <= 0x1BFF);
}

// A whole decimal number (blanks around it allowed).
std::optional<long> parseDecimal(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin)
        return std::nullopt;
    while (*end == ' ' || *end == '\t')
        ++end;
    if (*end != '\0')
        return std::nullopt;
    return value;
}

const Cell kNoCell{};

} // namespace

CODView::CODView(CObjectDirectory& od, plat::Clock* clock)
    : PageLogic(od, clock, kODViewTickMs), m_canopen(canopen::DirectoryOf(od)), m_trend(m_clock) {
    const int ids[] = {IDC_OD_STATUS,
                       IDC_OD_READ_SELECTED,
                       IDC_OD_CYCLIC,
                       IDC_OD_ADMIN,
                       IDC_OD_TEXT1,
                       IDC_OD_TEXT2,
                       IDC_OD_CONTROL_WORD,
                       IDC_OD_STATUS_WORD,
                       IDC_OD_LABEL_CONTROL_WORD,
                       IDC_OD_LABEL_STATUS_WORD,
                       IDC_OD_LABEL_STATE_MACHINE,
                       IDC_OD_DRIVE_STATE,
                       IDC_OD_RUNNING_TIME};
    for (int id : ids)
        m_controls.At(id);
    m_controls.At(IDC_OD_READ_SELECTED).text =
        settings::text("read selected objects from slave", "selektierte Objekte vom Slave lesen");
    m_controls.At(IDC_OD_CYCLIC).text = g_bCyclicExchangeEnabled.load() ? settings::text("Cyclic OFF", "Zyklisch AUS")
                                                                        : settings::text("Cyclic ON", "Zyklisch AN");
    m_controls.At(IDC_OD_ADMIN).text = "Admin";
    m_controls.At(IDC_OD_LABEL_CONTROL_WORD).text = settings::text("Controlword", "Steuerwort");
    m_controls.At(IDC_OD_LABEL_STATUS_WORD).text = settings::text("Statusword", "Zustandswort");
    m_controls.At(IDC_OD_LABEL_STATE_MACHINE).text = settings::text("State Machine", "Zustandsmaschine");
}

CODView::~CODView() { Destroy(); }

std::string CODView::Caption() { return settings::text("Object Directory", "Objektverzeichnis"); }

bool CODView::isCANopen() const { return m_od.GetODType() == OD_TYPE_CANOPEN; }

// ----- set-up and destruction -----

void CODView::SetUp(plat::IView* view) {
    showRunningTime();
    showDriveState();
    ShowStatus();
    fillGrid();
    m_operationMode = readOperationMode();
    buildBitTexts();
    m_controls.SetEnabled(IDC_OD_CONTROL_WORD, false);
    m_controls.SetEnabled(IDC_OD_STATUS_WORD, false);
    showStatusWord();
    // The control word is shown as the drive holds it. Writing the list
    // here would send whatever it shows (all bits clear before anything
    // was read) to a drive that may be running.
    showControlWord();
    m_controls.SetVisible(IDC_OD_ADMIN, false);
    m_controls.SetEnabled(IDC_OD_CONTROL_WORD, true);

    const uint8_t bus = CObjectDirectory::GetBusInterface();
    if (bus == 1 || bus == 6) {
        for (int id : {IDC_OD_CONTROL_WORD, IDC_OD_STATUS_WORD, IDC_OD_LABEL_CONTROL_WORD, IDC_OD_LABEL_STATUS_WORD,
                       IDC_OD_LABEL_STATE_MACHINE, IDC_OD_DRIVE_STATE, IDC_OD_CYCLIC, IDC_OD_READ_SELECTED})
            m_controls.SetVisible(id, false);
    } else if (bus == 3 || bus == 4 || bus == 5 || bus == 9 || bus == 10) {
        m_controls.SetVisible(IDC_OD_CYCLIC, false);
        if (isFamilyA())
            m_controls.SetVisible(IDC_OD_DRIVE_STATE, false);
        m_controls.SetText(IDC_OD_LABEL_CONTROL_WORD, m_controls.Get(IDC_OD_LABEL_CONTROL_WORD).text + " [P967]");
        m_controls.SetText(IDC_OD_LABEL_STATUS_WORD, m_controls.Get(IDC_OD_LABEL_STATUS_WORD).text + " [P968]");
    } else if ((bus == 7 || bus == 8) && !isCiA402Device()) {
        m_controls.SetVisible(IDC_OD_CONTROL_WORD, false);
        m_controls.SetVisible(IDC_OD_STATUS_WORD, false);
    }

    RegisterView(view);
    m_setUp = true;
}

void CODView::OnDestroy() {
    Trace("\r\nCODView::OnDestroy(): *this = 0x%0*" PRIxPTR, static_cast<int>(2 * sizeof(uintptr_t)),
          reinterpret_cast<uintptr_t>(this));
}

void CODView::fillGrid() {
    m_rows.clear();
    m_rowOfNumber.clear();
    m_modified.clear();
    m_dirty.clear();
    const int count = m_od.GetEntryCount();
    if (CODEntry::GetDescriptionHeaderCount() == 0 && count > 0)
        if (CODEntry* first = m_od.GetEntry(0))
            first->FillDescriptionHeaders();
    m_columns = CODEntry::GetDescriptionHeaderCount();
    m_rows.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        if (CODEntry* entry = m_od.GetEntry(i))
            m_rows.push_back(entry);

    m_cells.assign(m_rows.size() + 1, std::vector<Cell>(static_cast<size_t>(m_columns)));
    for (int c = 0; c < m_columns; ++c)
        m_cells[0][static_cast<size_t>(c)].text = CODEntry::GetDescriptionHeader(c);
    m_mappings.clear();
    for (size_t r = 0; r < m_rows.size(); ++r) {
        m_rowOfNumber.emplace(m_rows[r]->GetNumber(), static_cast<int>(r + 1));
        fillRow(static_cast<int>(r + 1), m_rows[r]);
        if (isCANopen() && isMappingObject(m_rows[r]->GetNumber()))
            noteMapping(m_rows[r]);
    }
    m_dirty.clear(); // a new grid is shown whole
}

void CODView::fillRow(int row, CODEntry* entry) {
    std::vector<Cell>& cells = m_cells[static_cast<size_t>(row)];
    const std::vector<std::string> texts = entry->GetDescriptionTexts();
    for (int c = 0; c < m_columns; ++c) {
        Cell& cell = cells[static_cast<size_t>(c)];
        // Columns the entry has no text for stay empty.
        cell.text = static_cast<size_t>(c) < texts.size() ? texts[static_cast<size_t>(c)] : std::string();
        cell.readOnly = !(c == kColSubindex || c == kColValue || c == kColFormat ||
                          (c == kColCyclic && entry->GetCyclic() != CYCLIC_WRITE_BY_MASTER));
        cell.colour = cell.readOnly ? kReadOnlyColour : kNoColour;
    }
    if (kColValue < m_columns)
        cells[kColValue].text = entry->GetValueText(entry->GetSubindex());
    if (kColFormat < m_columns) {
        const uint8_t fmt = entry->GetDisplayFormat();
        cells[kColFormat].text = fmt < 5 ? g_displayFormatNames[fmt] : "";
    }
    if (kColCyclic < m_columns)
        cells[kColCyclic].text = entry->GetCyclic() != CYCLIC_NONE ? "yes" : "no";
}

// ----- cells and controls -----

const Cell& CODView::CellAt(int row, int col) const {
    if (row < 0 || row >= RowCount() || col < 0 || col >= m_columns)
        return kNoCell;
    return m_cells[static_cast<size_t>(row)][static_cast<size_t>(col)];
}

CODEntry* CODView::EntryOfRow(int row) const {
    if (row < 1 || row > static_cast<int>(m_rows.size()))
        return nullptr;
    return m_rows[static_cast<size_t>(row - 1)];
}

int CODView::RowOfEntry(uint16_t number) const {
    auto it = m_rowOfNumber.find(number);
    return it == m_rowOfNumber.end() ? -1 : it->second;
}

void CODView::setCell(int row, int col, const std::string& text) {
    if (row < 1 || row >= RowCount() || col < 0 || col >= m_columns)
        return;
    Cell& cell = m_cells[static_cast<size_t>(row)][static_cast<size_t>(col)];
    if (cell.text == text)
        return;
    cell.text = text;
    m_dirty.emplace_back(row, col);
}

void CODView::setColour(int row, int col, uint32_t colour) {
    if (row < 1 || row >= RowCount() || col < 0 || col >= m_columns)
        return;
    Cell& cell = m_cells[static_cast<size_t>(row)][static_cast<size_t>(col)];
    if (cell.colour == colour)
        return;
    cell.colour = colour;
    m_dirty.emplace_back(row, col);
}

void CODView::setModified(int row, int col, bool modified) {
    Cell& cell = m_cells[static_cast<size_t>(row)][static_cast<size_t>(col)];
    if (cell.modified == modified)
        return;
    cell.modified = modified;
    const auto at = std::find(m_modified.begin(), m_modified.end(), std::make_pair(row, col));
    if (modified && at == m_modified.end())
        m_modified.emplace_back(row, col);
    else if (!modified && at != m_modified.end())
        m_modified.erase(at);
}

void CODView::setTip(int row, int col, const std::string& tip) {
    Cell& cell = m_cells[static_cast<size_t>(row)][static_cast<size_t>(col)];
    if (cell.tip == tip)
        return;
    cell.tip = tip;
    m_dirty.emplace_back(row, col);
}

std::vector<std::pair<int, int>> CODView::TakeDirtyCells() {
    std::vector<std::pair<int, int>> out;
    out.swap(m_dirty);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void CODView::showRunningTime() {
    const uint32_t s = GetElapsedSeconds();
    m_controls.SetText(IDC_OD_RUNNING_TIME, format("%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60));
}

void CODView::showDriveState() {
    std::string text = m_od.GetDriveStateAsString();
    const std::string fault = m_od.GetFaultText();
    if (m_od.GetDriveState() == DRIVE_STATE_ERROR && !fault.empty())
        text = fault + "\r\n" + text;
    m_controls.SetText(IDC_OD_DRIVE_STATE, text);
}

void CODView::showMessages() {
    const std::vector<std::string> lines = m_od.GetMessages();
    std::string text = format("%d %s", static_cast<int>(lines.size()), m_od.GetEmcyCaption().c_str());
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        text += "\r\n" + *it;
    m_controls.SetText(IDC_OD_TEXT2, text);
}

void CODView::message(const std::string& text) {
    plat::prompts().messageBox(text, Caption(), plat::MB_OK | plat::MB_ICONINFORMATION);
}

bool CODView::isDomain(CODEntry* entry) const {
    if (!isCANopen())
        return false;
    return canopen::IsDomainObject(*entry);
}

// ----- control and status words -----

bool CODView::isFamilyA() const {
    if (m_od.GetODType() != OD_TYPE_PROFIDRIVE)
        return false;
    CODEntry* profile = m_od.FindEntry(kPdProfileNumber);
    if (!profile)
        return false;
    const std::vector<uint8_t> bytes = profile->GetValueBytes();
    return bytes.size() >= 2 && (bytes[1] & 0xF0) == 0xA0;
}

bool CODView::isCiA402Device() const {
    uint32_t deviceType = 0;
    bool known = false;
    if (m_canopen) {
        if (auto scanned = m_canopen->SelectedSlaveDeviceType()) {
            deviceType = *scanned;
            known = true;
        }
    }
    if (!known) {
        if (CODEntry* entry = m_od.FindEntry(kCANopenDeviceType)) {
            deviceType = entry->GetValue(0);
            known = true;
        }
    }
    return !known || (deviceType & 0xFFFF) == kCiA402;
}

uint16_t CODView::controlWordNumber() const {
    if (isCANopen())
        return kCANopenControlWord;
    return isFamilyA() ? kPdControlWordA : kPdControlWord;
}

uint16_t CODView::statusWordNumber() const {
    if (isCANopen())
        return kCANopenStatusWord;
    return isFamilyA() ? kPdStatusWordA : kPdStatusWord;
}

BitFamily CODView::bitFamily() const {
    if (isCANopen())
        return BitFamily::CANopen;
    return isFamilyA() ? BitFamily::FamilyA : BitFamily::PROFIdrive;
}

int CODView::readOperationMode() {
    if (isCANopen())
        return m_od.GetOperationMode();
    CODEntry* mode = m_od.FindEntry(kPdOperatingMode);
    return mode ? static_cast<int>(mode->GetValue(0)) : 1;
}

void CODView::buildBitTexts() {
    m_controlWordTexts = controlWordBitTexts(bitFamily(), m_operationMode);
    m_statusWordTexts = statusWordBitTexts(bitFamily(), m_operationMode);
    m_controls.Touch();
}

std::optional<uint16_t> CODView::wordOf(uint16_t number) const {
    if (CODEntry* entry = m_od.FindEntry(number))
        return static_cast<uint16_t>(entry->GetValue(0));
    return std::nullopt;
}

void CODView::showStatusWord() {
    const auto word = wordOf(statusWordNumber());
    const uint16_t value = word ? *word : m_od.GetZSW();
    if (value != m_statusWordChecks) {
        m_statusWordChecks = value;
        m_controls.Touch();
    }
}

void CODView::showControlWord() {
    const auto word = wordOf(controlWordNumber());
    const uint16_t value = word ? *word : m_od.GetSTW();
    if (value != m_controlWordChecks) {
        m_controlWordChecks = value;
        m_controls.Touch();
    }
}

void CODView::writeControlWord(uint16_t word) {
    CODEntry* entry = m_od.FindEntry(controlWordNumber());
    if (!entry)
        return;
    const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), 0, 0};
    entry->SetValue(0, bytes, true, true);
    if (isCANopen())
        entry->SetTransferState(TRANSFER_WRITE_REQUESTED);
    m_od.WakeWorker();
    const int row = RowOfEntry(entry->GetNumber());
    if (row > 0)
        onItemState(row, 0, ITEM_STATE_READ_DONE);
}

void CODView::OnControlWordCheck(int bit, bool checked) {
    if (bit < 0 || bit > 15 || CObjectDirectory::GetBusInterface() == 1)
        return;
    const uint16_t mask = static_cast<uint16_t>(1u << bit);
    const uint16_t word = checked ? (m_controlWordChecks | mask) : (m_controlWordChecks & ~mask);
    m_controlWordChecks = static_cast<uint16_t>(word);
    m_controls.Touch();
    Trace("\r\nOnNewStw(): stw = 0x%04x", m_controlWordChecks);
    writeControlWord(m_controlWordChecks);
}

// ----- active page -----

void CODView::OnSetActive() {
    m_active = true;
    if (isCANopen() && !isCiA402Device())
        return;
    // The drive words are read anew; their lists follow when the reads are done.
    for (uint16_t number : {controlWordNumber(), statusWordNumber()})
        if (CODEntry* entry = m_od.FindEntry(number))
            entry->RequestUpdate();
    showStatusWord();
    if (GetTraceLevel() > 1)
        Trace("\r\nCODView::OnSetActive() : stw = 0x%04x", m_statusWordChecks);
    // Shown, not written: the list holds what the drive held when it was
    // last read, and the other pages may have changed the drive since.
    showControlWord();
}

// ----- the tick -----

bool CODView::Poll() { return m_setUp && PageLogic::Poll(); }

void CODView::OnTimer() {
    // A question of the tick runs a local event loop, in which the timer
    // fires again; that tick waits for the next.
    if (!m_active || m_inTick || !m_setUp)
        return;
    m_inTick = true;
    showRunningTime();
    if (m_od.HasNewMessages()) {
        m_od.SetNewMessages(false);
        showMessages();
    }
    if (++m_tickCount % 5 == 0 && m_trackOperationMode) {
        const int mode = readOperationMode();
        if (mode != m_operationMode) {
            m_operationMode = mode;
            Trace("\nNeuer Operation Mode:%d", mode);
            buildBitTexts();
            showStatusWord();
        }
    }
    tickCyclic();
    tickModified();
    tickTrend();
    m_blink = (m_blink + 1) % 10;
    m_inTick = false;
}

void CODView::tickCyclic() {
    if (kColValue >= m_columns)
        return;
    const bool cyclicOn = g_bCyclicExchangeEnabled.load();
    if (!cyclicOn)
        return;
    const bool canopen = isCANopen();
    const uint16_t statusWord = statusWordNumber();
    const uint32_t blinkColour = m_blink >= 5 ? kBlinkColour : kNoColour;
    for (size_t i = 0; i < m_rows.size(); ++i) {
        CODEntry* entry = m_rows[i];
        const uint8_t cyclic = entry->GetCyclic();
        const int row = static_cast<int>(i + 1);
        if (cyclic == CYCLIC_READ_BY_MASTER) {
            const uint8_t sub = entry->GetSubindex();
            setCell(row, kColValue, entry->GetValueText(sub));
            if (sub == 0 || canopen)
                setColour(row, kColValue, blinkColour);
            if (entry->GetNumber() == statusWord)
                showStatusWord();
        } else if (cyclic == CYCLIC_WRITE_BY_MASTER && entry->GetError() != 0) {
            setColour(row, kColValue, kRed);
        }
    }
}

std::optional<double> CODView::NumericValue(const CODEntry& entry, uint8_t subindex) {
    const uint32_t size = entry.GetSize(subindex);
    if (size != 1 && size != 2 && size != 4)
        return std::nullopt;
    const uint32_t raw = entry.GetValue(subindex);
    if (size == 4 && entry.IsReal(subindex)) {
        const float real = std::bit_cast<float>(raw);
        if (!std::isfinite(real))
            return std::nullopt;
        return static_cast<double>(real);
    }
    if (!entry.IsSigned(subindex))
        return static_cast<double>(raw);
    const unsigned shift = 32 - 8 * size;
    return static_cast<double>(static_cast<int32_t>(raw << shift) >> shift);
}

bool CODView::IsTraced(int row) const {
    const CODEntry* entry = EntryOfRow(row);
    for (const Traced& t : m_traced)
        if (t.entry == entry)
            return true;
    return false;
}

bool CODView::ToggleTrend(int row) {
    CODEntry* entry = EntryOfRow(row);
    if (!entry)
        return false;
    for (size_t k = 0; k < m_traced.size(); ++k) {
        if (m_traced[k].entry != entry)
            continue;
        const size_t series = m_traced[k].series;
        m_trend.Untrace(series);
        m_traced.erase(m_traced.begin() + static_cast<std::ptrdiff_t>(k));
        for (Traced& t : m_traced)
            if (t.series > series)
                --t.series;
        return false;
    }
    const uint8_t sub = entry->GetSubindex();
    if (!NumericValue(*entry, sub)) {
        message(settings::text("Only a number can go on the trend.", "Nur eine Zahl kann in den Verlauf."));
        return false;
    }
    const std::string name = format("0x%04X:%d %s", entry->GetNumber(), sub, entry->GetName().c_str());
    const TrendUnit unit = TrendUnitOf(m_od.GetODType(), entry->GetNumber());
    m_traced.push_back(Traced{entry, sub, m_trend.Trace(name, unit.unit), unit.scale});
    return true;
}

bool CODView::ExportTrend() { return ExportPageTrend(m_trend, Caption()); }

void CODView::tickTrend() {
    if (m_trend.Paused())
        return;
    for (const Traced& t : m_traced)
        if (const std::optional<double> v = NumericValue(*t.entry, t.subindex))
            m_trend.Sample(t.series, *v * t.scale);
}

void CODView::tickModified() {
    // Handling a cell may ask a question; the list is taken first.
    const std::vector<std::pair<int, int>> modified = m_modified;
    for (const auto& [row, col] : modified) {
        if (col == kColFormat)
            continue;
        CODEntry* entry = EntryOfRow(row);
        if (!entry)
            continue;
        const bool green = entry->GetCyclic() == CYCLIC_WRITE_BY_MASTER && (entry->GetSubindex() == 0 || isCANopen());
        setColour(row, col, green ? kGreen : kBlue);
        setModified(row, col, false);
        if (col == kColSubindex)
            applySubindexText(row, entry);
        else if (col == kColValue)
            applyValueText(row, entry);
    }
}

void CODView::applySubindexText(int row, CODEntry* entry) {
    const std::optional<long> sub = parseDecimal(CellAt(row, kColSubindex).text);
    const long count = entry->GetTextElementCount();
    if (sub && *sub >= 0 && *sub < count) {
        entry->SetSubindex(static_cast<uint8_t>(*sub));
        setCell(row, kColValue, entry->GetValueText(entry->GetSubindex()));
        setCell(row, kColSubindex, format("%d", static_cast<int>(*sub)));
        return;
    }
    if (sub && isCANopen() && canopen::IsArrayObject(*entry)) {
        // Past the end of an array: its last element, read anew.
        const uint8_t last = static_cast<uint8_t>(count - 1);
        entry->RequestUpdate(last);
        setCell(row, kColSubindex, format("%d", last));
        setCell(row, kColValue, entry->GetValueText(last));
        return;
    }
    setCell(row, kColSubindex, format("%d", entry->GetSubindex()));
}

void CODView::applyValueText(int row, CODEntry* entry) {
    const uint16_t number = entry->GetNumber();
    if (!isCANopen() && number == kPdFirmware) {
        message(settings::text("Use Service Tab to change Firmware object",
                               "Schreibzugriff auf Firmware-Objekt nur über Registerkarte Wartung"));
        showValueOfSelected(row, entry);
        setColour(row, kColValue, kNoColour);
        return;
    }
    const std::string value = CellAt(row, kColValue).text;
    const std::string subText = CellAt(row, kColSubindex).text;
    // A text that is no value of the object is refused before anyone is
    // asked to take it: nothing but the value typed is ever written.
    // (A DOMAIN takes no text here at all; it is refused below.)
    const std::string refusal = isDomain(entry) ? std::string() : entry->CheckValueText(entry->GetSubindex(), value);
    if (!refusal.empty()) {
        const std::string reason =
            format(isCANopen() ? "0x%04x:%d: " : "%d:%d: ", number, entry->GetSubindex()) + refusal;
        showValueOfSelected(row, entry);
        setColour(row, kColValue, kRed);
        setTip(row, kColValue, reason);
        message(reason);
        return;
    }
    if (entry->GetCyclic() != CYCLIC_WRITE_BY_MASTER) {
        const std::string question = settings::english()
                                         ? format("Change value for object %d (0x%04x) / subindex %s to %s ?", number,
                                                  number, subText.c_str(), value.c_str())
                                         : format("Wert %s für Objekt %d (0x%04x) / Subindex %s übernehmen?",
                                                  value.c_str(), number, number, subText.c_str());
        if (plat::prompts().messageBox(question, Caption(), plat::MB_YESNO | plat::MB_ICONQUESTION) != plat::IDYES) {
            // Declined: the cell shows the entry's value again.
            showValueOfSelected(row, entry);
            setColour(row, kColValue, kNoColour);
            return;
        }
    }
    if (GetTraceLevel() > 4)
        Trace("\n\rCOverview::OnTimer(): pnu %d (row %d) modifiziert, neuer Wert:%s", number, row, value.c_str());
    // A DOMAIN is refused before anything is handed to the worker, which
    // would otherwise send it before the request could be taken back.
    if (isDomain(entry)) {
        message(settings::text("To access DOMAIN objects use Service Tab ",
                               "Zugriff auf DOMAIN-Objekte nur über Registerkarte Wartung"));
        showValueOfSelected(row, entry);
        setColour(row, kColValue, kNoColour);
        return;
    }
    if (!entry->SetValue(std::to_string(entry->GetSubindex()), value)) {
        // Not a value of this element: nothing was written.
        setColour(row, kColValue, kRed);
        return;
    }
    m_valueChanged = true;
    setCell(row, kColValue, entry->GetValueText(entry->GetSubindex()));
    if (isCANopen()) {
        if (number == kCANopenControlWord)
            showControlWord();
        if (isMappingObject(number) && entry->GetSubindex() == 0 && entry->GetValue(0) != 0 && mappingChanged(entry))
            activateMappingChange(entry);
    } else if (number == controlWordNumber()) {
        showControlWord();
    }
}

void CODView::activateMappingChange(CODEntry* entry) {
    Trace("\r\nMapping-Änderung wird aktiviert: 0x%04x:%d = %d", entry->GetNumber(), entry->GetSubindex(),
          static_cast<int>(entry->GetValue(0)));
    m_savedCyclicSwitch = g_bCyclicExchangeEnabled.load();
    g_bCyclicExchangeEnabled.store(false);
    m_controls.SetEnabled(IDC_OD_CYCLIC, false);
}

bool CODView::mappingChanged(CODEntry* entry) const {
    const auto known = m_mappings.find(entry->GetNumber());
    return known == m_mappings.end() || known->second != entry->GetValueBytes();
}

void CODView::noteMapping(CODEntry* entry) { m_mappings[entry->GetNumber()] = entry->GetValueBytes(); }

void CODView::showValueOfSelected(int row, CODEntry* entry) {
    setCell(row, kColValue, entry->GetValueText(entry->GetSubindex()));
}

// ----- the operator -----

bool CODView::IsEditable(int row, int col) const {
    if (row < 1 || row >= RowCount())
        return false;
    if (col == kColCyclic) {
        // The flag of an entry the master writes cyclically is the bus
        // family's, not the operator's.
        const CODEntry* entry = EntryOfRow(row);
        return col < m_columns && entry && entry->GetCyclic() != CYCLIC_WRITE_BY_MASTER;
    }
    return col == kColSubindex || col == kColValue || col == kColFormat;
}

std::vector<std::string> CODView::EditorItems(int row, int col) const {
    std::vector<std::string> items;
    CODEntry* entry = EntryOfRow(row);
    if (!entry || !IsEditable(row, col))
        return items;
    const int count = entry->GetTextElementCount();
    if (col == kColSubindex) {
        for (int s = 0; s < count; ++s) {
            std::string item = format("%d", s);
            const std::string name = entry->GetSubindexName(static_cast<uint8_t>(s));
            if (!name.empty())
                item += ":" + name;
            items.push_back(item);
        }
    } else if (col == kColValue) {
        if (!CellAt(row, col).modified)
            for (int s = 0; s < count; ++s)
                items.push_back(entry->GetValueText(static_cast<uint8_t>(s)));
    } else if (col == kColFormat) {
        for (const char* name : g_displayFormatNames)
            items.emplace_back(name);
    } else if (col == kColCyclic) {
        items = {"no", "yes"};
    }
    return items;
}

void CODView::SelectItem(int row, int col, int item) {
    CODEntry* entry = EntryOfRow(row);
    if (!entry || !IsEditable(row, col) || item < 0)
        return;
    if (col == kColSubindex || col == kColValue) {
        if (item >= entry->GetTextElementCount())
            return;
        entry->SetSubindex(static_cast<uint8_t>(item));
        const std::string name = entry->GetSubindexName(static_cast<uint8_t>(item));
        setCell(row, kColSubindex, name.empty() ? format("%d", item) : format("%d:%s", item, name.c_str()));
        showValueOfSelected(row, entry);
    } else if (col == kColFormat) {
        if (item >= 5)
            return;
        entry->ApplyDisplayFormat(static_cast<uint8_t>(item));
        const std::vector<std::string> texts = entry->GetStoredDescriptionTexts();
        for (int c = 0; c < m_columns; ++c) {
            if (c == kColValue || c == kColFormat || c == kColCyclic)
                continue;
            setCell(row, c, static_cast<size_t>(c) < texts.size() ? texts[static_cast<size_t>(c)] : std::string());
        }
        setCell(row, kColFormat, g_displayFormatNames[item]);
        showValueOfSelected(row, entry);
    } else if (col == kColCyclic) {
        if (item > 1)
            return;
        entry->SetCyclic(item == 1 ? CYCLIC_READ_BY_MASTER : CYCLIC_NONE);
        setCell(row, kColCyclic, item == 1 ? "yes" : "no");
    }
}

void CODView::EditCell(int row, int col, const std::string& text) {
    if (!IsEditable(row, col) || col == kColFormat || col == kColCyclic)
        return;
    setCell(row, col, text);
    setModified(row, col, true);
}

void CODView::OnReadSelected(std::optional<std::pair<int, int>> rows) {
    if (!rows) {
        message(settings::text("no cell selected", "keine Zelle ausgewählt"));
        return;
    }
    const int first = std::max(1, std::min(rows->first, rows->second));
    const int last = std::min(RowCount() - 1, std::max(rows->first, rows->second));
    for (int row = first; row <= last; ++row) {
        CODEntry* entry = EntryOfRow(row);
        if (!entry)
            continue;
        if (GetTraceLevel() > 1)
            Trace("\n\rCODView::OnUpdate():i=%d, PNU=%d (0x%04x)", row, entry->GetNumber(), entry->GetNumber());
        if (isDomain(entry)) {
            message(settings::text("To access DOMAIN objects use Service Tab ",
                                   "Zugriff auf DOMAIN-Objekte nur über Registerkarte Wartung"));
            break;
        }
        entry->SetTransferState(TRANSFER_READ_REQUESTED);
    }
    m_od.WakeWorker();
}

void CODView::OnCyclicSwitch() {
    if (g_bCyclicExchangeEnabled.load()) {
        m_controls.SetText(IDC_OD_CYCLIC, settings::text("Cyclic ON", "Zyklisch AN"));
        g_bCyclicExchangeEnabled.store(false);
    } else {
        m_controls.SetText(IDC_OD_CYCLIC, settings::text("Cyclic OFF", "Zyklisch AUS"));
        g_bCyclicExchangeEnabled.store(true);
    }
}

// ----- notifications -----

void CODView::HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    switch (msg) {
    case WM_OD_STATUS:
        ShowStatus();
        break;
    case WM_OD_DRIVE_SM_INFO:
        showDriveState();
        break;
    case WM_OD_ITEM_STATE: {
        const auto l = static_cast<uint32_t>(lParam);
        const auto code = static_cast<uint8_t>(l & 0xFF);
        const auto subindex = static_cast<uint8_t>((l >> 8) & 0xFF);
        const auto number = static_cast<uint16_t>(l >> 16);
        if (GetTraceLevel() > 5)
            Trace("\r\nCOverview::OnNewItemState():odIndex=%d, bItemState=%d", static_cast<int>(wParam & 0xFFFF), code);
        // The entry's number names the row even after a sort; the list
        // position is the fall-back for a message without it.
        int row = number != 0 ? RowOfEntry(number) : -1;
        if (row < 0) {
            CODEntry* entry = m_od.GetEntry(static_cast<int>(wParam & 0xFFFF));
            row = entry ? RowOfEntry(entry->GetNumber()) : -1;
        }
        if (row > 0)
            onItemState(row, subindex, code);
        break;
    }
    default:
        break;
    }
}

void CODView::onItemState(int row, uint8_t subindex, uint8_t code) {
    CODEntry* entry = EntryOfRow(row);
    if (!entry)
        return;
    const uint16_t number = entry->GetNumber();
    switch (code) {
    case ITEM_STATE_UPDATED:
        setColour(row, kColValue, entry->GetCyclic() == CYCLIC_WRITE_BY_MASTER ? kGreen : kNoColour);
        setTip(row, kColValue, "");
        // A value that came in (a read answered by the process data) is
        // shown, unless the operator is about to change it.
        if (!CellAt(row, kColValue).modified)
            setCell(row, kColValue, entry->GetValueText(entry->GetSubindex()));
        setModified(row, kColValue, false);
        if (isCANopen()) {
            const bool mapping = (number >= 0x1600 && number <= 0x17FF) ||
                                 (number >= 0x1A00 && number <= 0x1BFF && entry->GetSubindex() == 0);
            // Only a mapping that is now other than the drive had is a
            // change; writing back what it holds (a directory reloaded)
            // changes nothing and stops nothing.
            if (mapping && entry->GetValue(0) != 0 && !m_mappingChangeSeen && mappingChanged(entry)) {
                m_mappingChangeSeen = true;
                m_controls.SetEnabled(IDC_OD_CYCLIC, false);
                message(settings::text("Mapping change successful. Cyclic PDO update stopped. To activate new mapping "
                                       "on master side, please restart master.",
                                       "Mapping erfolgreich geändert. Zyklische Aktualisierung gestoppt. Zur "
                                       "Aktivierung des geänderten Mappings auf Master-Seite ist ein Neustart "
                                       "erforderlich. "));
            }
            if (number == kCANopenControlWord)
                showControlWord();
            if (number == kCANopenStatusWord)
                showStatusWord();
        } else {
            if (number == controlWordNumber())
                showControlWord();
            if (number == statusWordNumber())
                showStatusWord();
            if (number == kPdOperatingMode && !isFamilyA()) {
                m_operationMode = readOperationMode();
                buildBitTexts();
                showControlWord();
                showStatusWord();
            }
        }
        break;
    case ITEM_STATE_ERROR: {
        setColour(row, kColValue, kRed);
        setModified(row, kColValue, false);
        // Why, where the operator looks: on the cell and in the status.
        std::string reason = entry->GetErrorText();
        if (reason.empty())
            reason = m_od.GetStatusText();
        setTip(row, kColValue, reason);
        if (!reason.empty())
            m_controls.SetText(IDC_OD_STATUS, reason);
        break;
    }
    case ITEM_STATE_READ_DONE: {
        setTip(row, kColValue, "");
        const std::string text = entry->GetValueText(entry->GetSubindex());
        entry->SetItemText(text);
        setCell(row, kColValue, text);
        (void)subindex;
        if (isCANopen() && number == kCANopenStatusWord)
            showStatusWord();
        if (number == controlWordNumber())
            showControlWord();
        if (!isCANopen() && number == kPdOperatingMode && !isFamilyA()) {
            m_operationMode = readOperationMode();
            buildBitTexts();
        }
        break;
    }
    default:
        break;
    }
}

std::string GridHeaderText(const std::string& header) {
    // The directory's title, English, German.
    static const struct {
        const char* header;
        const char* english;
        const char* german;
    } kTitles[] = {
        {"ObjectID", "Object ID", "Objekt-ID"},
        {"Wert", "Value", "Wert"},
        {"PDO Mapping", "PDO mapping", "PDO-Mapping"},
        {"DataType", "Data type", "Datentyp"},
        {"Anzahl El.", "Elements", "Anzahl El."},
        {"Min. Wert", "Min. value", "Min. Wert"},
        {"Max. Wert", "Max. value", "Max. Wert"},
        {"AccessType", "Access", "Zugriff"},
        {"PDO-Telegramm", "PDO telegram", "PDO-Telegramm"},
        {"Zyklisch", "Cyclic", "Zyklisch"},
        {"Std. Factor", "Std. factor", "Std.-Faktor"},
        {"Attribut", "Attribute", "Attribut"},
        {"PZD Normal.", "PZD normalisation", "PZD-Normierung"},
    };
    for (const auto& title : kTitles)
        if (header == title.header)
            return settings::text(title.english, title.german);
    return header;
}

} // namespace pages
