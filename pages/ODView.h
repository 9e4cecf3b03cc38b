// The object directory page: one grid row per entry of the current object
// directory, the control word and status word as bit lists, a 100 ms tick
// that keeps the grid current, blinks cyclically updated values and
// carries out the operator's edits.
//
// This is the page's logic without widgets: it keeps the state of every
// cell and control, and a widget (ODViewPageWidget) shows that state. After each
// call the widget takes the cells that changed (TakeDirtyCells) and
// repaints only those; the serial of Controls() tells it when a control
// changed.
//
// Grid coordinates are those of the grid: row 0 holds the titles, row r
// (from 1) the entry r - 1 as it stood at set-up; column 0 the number,
// 2 the subindex, 3 the value, 4 the display format, 5 the cyclic flag.
//
// Threads: as every page's logic (PageLogic.h).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "canopen/CANopen.h"
#include "pages/BitTexts.h"
#include "pages/PageLogic.h"
#include "pages/LiveTrend.h"

class CODEntry;

namespace pages {

// Colours as Windows colour values (0x00BBGGRR).
inline constexpr uint32_t kNoColour = 0xFFFFFFFF;
inline constexpr uint32_t kReadOnlyColour = 0xDCDCDC;
inline constexpr uint32_t kBlinkColour = 0xC8C8C8;
inline constexpr uint32_t kGreen = 0x00FF00;
inline constexpr uint32_t kRed = 0x0000FF;
inline constexpr uint32_t kBlue = 0xFF0000;

// Grid columns the page relies on.
inline constexpr int kColSubindex = 2;
inline constexpr int kColValue = 3;
inline constexpr int kColFormat = 4;
inline constexpr int kColCyclic = 5;

// A column title of the grid as the user reads it: the directory names its
// columns (GetDescriptionHeader) in the mix of German and English the
// automation interface keeps; the grid shows each in the chosen language.
std::string GridHeaderText(const std::string& header);

// Controls of the page (the ids of its dialog).
enum ControlId : int {
    IDC_OD_STATUS = IDC_PAGE_STATUS,
    IDC_OD_READ_SELECTED = 1022,
    IDC_OD_CYCLIC = 333,
    IDC_OD_ADMIN = 228,
    IDC_OD_TEXT1 = 318,
    IDC_OD_TEXT2 = 319,
    IDC_OD_GRID = 223,
    IDC_OD_CONTROL_WORD = 252,
    IDC_OD_STATUS_WORD = 253,
    IDC_OD_LABEL_CONTROL_WORD = 360,
    IDC_OD_LABEL_STATUS_WORD = 361,
    IDC_OD_LABEL_STATE_MACHINE = 362,
    IDC_OD_DRIVE_STATE = 1049,
    IDC_OD_RUNNING_TIME = 1046,
    IDC_OD_TREND = 1405,
};
inline constexpr int kODViewDialogId = 222;
// The tick's timer: id 1, every 100 ms.
inline constexpr uint32_t kODViewTickMs = 100;

struct Cell {
    std::string text;
    uint32_t colour = kNoColour;
    bool readOnly = true;
    bool modified = false;
    std::string tip; // why the value cell is red (a failed transfer)
};

class CODView : public PageLogic {
public:
    // The page of od; the clock paces Poll() (the system clock by default).
    explicit CODView(CObjectDirectory& od, plat::Clock* clock = nullptr);
    ~CODView() override;

    // Page set-up: fills the grid, builds and shows the bit lists (the
    // control word is shown as the drive holds it, never written here),
    // sets the controls by bus interface and registers view with the
    // directory. The tick starts counting from here.
    void SetUp(plat::IView* view) override;
    // The drive words are read anew.
    void OnSetActive() override;

    // The 100 ms tick; Poll() runs none before the set-up.
    void OnTimer() override;
    bool Poll() override;

    // The notifications: status, drive state information, item states.
    void HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;

    // ----- the operator -----
    // Items of the drop-down editor of a cell; empty when the cell has none.
    std::vector<std::string> EditorItems(int row, int col) const;
    bool IsEditable(int row, int col) const;
    // A drop-down choice: column 2 selects a subindex, column 3 the
    // subindex of the chosen value text, column 4 the display format,
    // column 5 the cyclic flag ("no", "yes").
    void SelectItem(int row, int col, int item);
    // A typed text: stored and marked modified; the next tick carries it out.
    void EditCell(int row, int col, const std::string& text);
    // Button 1022 with the selected grid rows (first, last), none when no
    // cell is selected.
    void OnReadSelected(std::optional<std::pair<int, int>> rows);
    // Button 333.
    void OnCyclicSwitch();
    // A check of the control word list changed.
    void OnControlWordCheck(int bit, bool checked);

    // ----- the live trend -----
    // The value of row's object (as its subindex stands) goes on the trend
    // or comes off it: true when it is on now. Only a number of 1, 2 or 4
    // bytes can go on; another is refused with a message. A drive object
    // goes on in its unit where one is known (TrendUnits.h).
    bool ToggleTrend(int row);
    bool IsTraced(int row) const;
    // While paused the tick takes no samples; the trend keeps its time.
    void SetTrendPaused(bool paused) { m_trend.SetPaused(paused); }
    bool TrendPaused() const { return m_trend.Paused(); }
    // Each tick adds a sample of every traced object, its time from the
    // first object put on the trend.
    const TrendStore& Trend() const { return m_trend.Store(); }
    LiveTrend& Live() { return m_trend; }
    // Asks for a file and writes the trend's samples to it as CSV; false
    // when nothing was written (no choice, or the file refused, said so).
    bool ExportTrend();
    // Samples a series keeps: ten minutes of ticks.
    static constexpr size_t kTrendSamples = LiveTrend::kSamples;
    // The number a value of 1, 2 or 4 bytes stands for (sign by its type).
    static std::optional<double> NumericValue(const CODEntry& entry, uint8_t subindex);

    // ----- what the page shows -----
    int RowCount() const { return static_cast<int>(m_cells.size()); }
    int ColumnCount() const { return m_columns; }
    const Cell& CellAt(int row, int col) const;
    // Cells changed since the last call, each once. The controls and bit
    // lists are in Controls(), whose serial also grows with a bit list.
    std::vector<std::pair<int, int>> TakeDirtyCells();
    const BitTexts& ControlWordTexts() const { return m_controlWordTexts; }
    const BitTexts& StatusWordTexts() const { return m_statusWordTexts; }
    uint16_t ControlWordChecks() const { return m_controlWordChecks; }
    uint16_t StatusWordChecks() const { return m_statusWordChecks; }
    // The entry shown in a row (nullptr for row 0 or beyond the grid).
    CODEntry* EntryOfRow(int row) const;
    int RowOfEntry(uint16_t number) const;

    bool ValueChanged() const { return m_valueChanged; }
    bool MappingChangeSeen() const { return m_mappingChangeSeen; }
    int OperationModeShown() const { return m_operationMode; }
    // Operation-mode tracking of the tick (on by default).
    void SetOperationModeTracking(bool on) { m_trackOperationMode = on; }
    // The page's caption in the current language.
    static std::string Caption();

private:
    void OnDestroy() override;
    bool isCANopen() const;
    void fillGrid();
    void fillRow(int row, CODEntry* entry);
    void setCell(int row, int col, const std::string& text);
    void setColour(int row, int col, uint32_t colour);
    void setModified(int row, int col, bool modified);
    void setTip(int row, int col, const std::string& tip);
    void showRunningTime();
    void showDriveState();
    void showMessages();

    // Control and status words.
    uint16_t controlWordNumber() const;
    uint16_t statusWordNumber() const;
    bool isFamilyA() const;
    bool isCiA402Device() const;
    BitFamily bitFamily() const;
    int readOperationMode();
    void buildBitTexts();
    void showStatusWord();
    void showControlWord();
    std::optional<uint16_t> wordOf(uint16_t number) const;
    void writeControlWord(uint16_t word);

    // Tick steps and notifications.
    void tickCyclic();
    void tickModified();
    void tickTrend();
    void applySubindexText(int row, CODEntry* entry);
    void applyValueText(int row, CODEntry* entry);
    void activateMappingChange(CODEntry* entry);
    // Whether a mapping entry now holds other values than it did when the
    // page was set up (or last took a change of it).
    bool mappingChanged(CODEntry* entry) const;
    void noteMapping(CODEntry* entry);
    void onItemState(int row, uint8_t subindex, uint8_t code);
    void showValueOfSelected(int row, CODEntry* entry);
    void message(const std::string& text);
    bool isDomain(CODEntry* entry) const;

    // The CANopen side of the directory; null for another family.
    std::unique_ptr<canopen::Directory> m_canopen;

    std::vector<CODEntry*> m_rows; // row r shows m_rows[r - 1]
    std::unordered_map<uint16_t, int> m_rowOfNumber;
    std::vector<std::vector<Cell>> m_cells;
    int m_columns = 0;
    std::vector<std::pair<int, int>> m_dirty;
    std::vector<std::pair<int, int>> m_modified; // cells the operator modified
    // The values of the PDO mapping entries the page knows the drive has.
    std::unordered_map<uint16_t, std::vector<uint8_t>> m_mappings;

    BitTexts m_controlWordTexts;
    BitTexts m_statusWordTexts;
    uint16_t m_controlWordChecks = 0;
    uint16_t m_statusWordChecks = 0;

    int m_operationMode = 0;
    bool m_trackOperationMode = true;
    bool m_mappingChangeSeen = false;
    bool m_savedCyclicSwitch = true;
    bool m_valueChanged = false;
    bool m_inTick = false;
    bool m_setUp = false;
    int m_tickCount = 0;
    int m_blink = 0; // 0..9, one second per round

    struct Traced {
        CODEntry* entry;
        uint8_t subindex;
        size_t series;
        double scale; // from the stored number to the series' unit
    };
    std::vector<Traced> m_traced;
    LiveTrend m_trend;
};

} // namespace pages
