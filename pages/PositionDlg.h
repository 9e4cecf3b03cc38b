// The positioning page: ten traversing blocks run one at a time or
// cyclically, controller enable, jogging, referencing, the target and
// actual position on two sliders, the temperature and a coloured state
// indicator. Every drive action goes through the drive operations of the
// directory.
//
// This is the page's logic without widgets (PositionPageWidget shows it). Time
// comes from a clock: Poll() runs the 50 ms tick and the controller-enable
// time-out when they are due. Everything runs on the page's window thread.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "objectdirectory/ODEntry.h"
#include "pages/DrivePage.h"
#include "pages/LiveTrend.h"

namespace pages {

// Controls of the page (the ids of its dialog).
enum PositionControlId : int {
    IDC_POS_ENABLE = 349,
    IDC_POS_STATUS = IDC_PAGE_STATUS,
    IDC_POS_INDICATOR = 354,
    IDC_POS_TEMPERATURE = 1045,
    IDC_POS_MAX_CURRENT = 353,
    IDC_POS_LIST_NUMBER = 1031,
    IDC_POS_LIST_TARGET = 1033,
    IDC_POS_LIST_SPEED = 1034,
    IDC_POS_LIST_ACC = 1035,
    IDC_POS_LIST_DEC = 1036,
    IDC_POS_CYCLIC = 1038,
    IDC_POS_STOP = 1042,
    IDC_POS_LABEL_TARGET = 1051,
    IDC_POS_LABEL_ACTUAL = 1052,
    IDC_POS_TARGET_TEXT = 1020,
    IDC_POS_TARGET_SLIDER = 1018,
    IDC_POS_ACTUAL_TEXT = 1021,
    IDC_POS_ACTUAL_SLIDER = 1015,
    IDC_POS_LIMIT_MIN = 1016,
    IDC_POS_LIMIT_MAX = 1017,
    IDC_POS_MANUAL = 1023,
    IDC_POS_JOG_UP = 350,   // direction 1
    IDC_POS_JOG_DOWN = 351, // direction 0
    IDC_POS_JOG_PARAMETERS = 358,
    IDC_POS_MICROSTEP = 352,
    IDC_POS_HOMING = 338,
    IDC_POS_TREND = 1406,
};
inline constexpr int kPositionDialogId = 223;
inline constexpr uint32_t kPositionTickMs = 50;
inline constexpr int kBlockCount = 10;
inline constexpr int kSliderMin = -10000;
inline constexpr int kSliderMax = 10000;
// The file of the blocks' velocity, acceleration and deceleration.
inline constexpr const char* kProfileTableName = "PositionProfiles.tbl";
inline constexpr size_t kProfileTableSize = 30;

struct TraversingBlock {
    double m_target = 0.0;
    uint8_t m_speed = 100;
    uint8_t m_acc = 100;
    uint8_t m_dec = 100;
    bool m_bIsLast = false;
};

// The defaults of the ten blocks (targets 0).
std::array<TraversingBlock, kBlockCount> DefaultBlocks();
// The table file's 30 bytes of the blocks: acceleration, deceleration,
// velocity of each block in order.
std::vector<uint8_t> EncodeProfileTable(const std::array<TraversingBlock, kBlockCount>& blocks);
// Takes what a file holds: a shorter file sets the blocks it covers in
// full, a longer one is read for its first 30 bytes.
void DecodeProfileTable(const std::vector<uint8_t>& bytes, std::array<TraversingBlock, kBlockCount>& blocks);

class CPositionDlg : public PageLogic {
public:
    // tablePath: where the block table is read and written; fallbackTable:
    // a shipped default read when tablePath does not exist (may be empty).
    CPositionDlg(CObjectDirectory& od, std::string tablePath, std::string fallbackTable = {},
                 plat::Clock* clock = nullptr);
    ~CPositionDlg() override;

    // Page set-up; view (may be null) is registered with the directory.
    // Destroy() unregisters it and finishes the drive task.
    void SetUp(plat::IView* view) override;
    void OnSetActive() override;
    void OnKillActive() override;

    // The 50 ms tick (timer 2) and the controller-enable time-out (timer
    // 1007); Poll() runs whichever is due by the clock.
    void OnTimer() override;
    void OnEnableTimeout();
    bool Poll() override;
    // A fatal state also shows its error on the indicator.
    void HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;

    // ----- the operator -----
    void OnBlockSelected(int row);
    // The traversing block dialog's fields; OK with them. False when the
    // target is not a number (the dialog stays open, nothing changes).
    struct BlockEdit {
        std::string target;
        int speed = 100;
        int acc = 100;
        int dec = 100;
        bool last = false;
    };
    BlockEdit BlockDialogFields(int block) const;
    bool ApplyBlockDialog(int block, const BlockEdit& edit);
    // The target slider moved, the target field changed or lost the focus.
    void OnTargetSlider(int position);
    // A refused text is said only when confirmed (Enter, loss of focus).
    void OnTargetText(const std::string& text, bool confirmed = true);
    // The limit fields (1016, 1017) and the maximum current field (353):
    // a change is checked at once; the value is written to the drive only
    // when the entry is confirmed (Enter or loss of focus).
    void OnLimitText(int id, const std::string& text, bool confirmed);
    void OnMaxCurrentText(const std::string& text, bool confirmed);
    void OnEnableButton();
    void OnManualPositioning();
    void OnCyclicButton();
    void OnStop();
    void OnJogParameters();
    void OnReferencing(int32_t position);
    void OnJogPressed(int id);
    void OnJogReleased(int id);

    // ----- the drive -----
    // The controller enabled (or being enabled), a positioning, a cycle or
    // a jog.
    bool HoldsDrive() const override;
    // Everything stopped and the controller disabled, as its button does.
    void ReleaseDrive() override;

    // ----- the live trend -----
    // The actual position (series 0) can go on the page's trend in the page's units, sampled
    // from the values each tick already reads, or come off it; true when on
    // now.
    bool ToggleTrend();
    LiveTrend& Trend() { return m_trend; }
    bool ExportTrend() { return ExportPageTrend(m_trend, Caption()); }

    // ----- what the page shows -----
    const StateIndicator& Indicator() const { return m_indicator; }
    const std::array<TraversingBlock, kBlockCount>& Blocks() const { return m_blocks; }
    // The rows of the lists 1033 ... 1036 (target, velocity, acceleration, deceleration).
    const std::vector<std::array<std::string, 4>>& BlockRows() const { return m_rows; }
    int SelectedBlock() const { return m_selected; }
    bool JogHeld(int id) const { return id == IDC_POS_JOG_UP ? m_jogHeld[1] : m_jogHeld[0]; }

    double TargetPosition() const { return m_dTargetPos; }
    double ActualPosition() const { return m_actual; }
    double PosLimMin() const { return m_dPosLimMin; }
    double PosLimMax() const { return m_dPosLimMax; }
    double SliderFactor() const { return m_dSliderFactor; }
    int Action() const { return m_action; }
    bool Cyclic() const { return m_cyclic; }
    int CyclicIndex() const { return m_index; }
    bool EnablePending() const { return m_enablePending; }
    bool EnableTimerRunning() const { return m_enableTimerStart.has_value(); }
    int JogPresses() const { return m_jogPresses; }
    bool TargetsModified() const { return m_bTargetPositionArrayModified; }
    uint8_t PositionUnit() const { return m_unit; }

    int SliderOf(double value) const;
    double ValueOf(int position) const;
    static std::string Caption();

private:
    void OnDestroy() override;
    bool isCANopen() const;
    // The numbers the drive's maximum current object takes; nothing when
    // the directory has no such object.
    std::optional<CODEntry::ValueRange> maxCurrentRange() const;
    // The values a limit field takes, in the page's units: what the
    // drive's limit object holds.
    std::pair<double, double> limitRange(bool isMin) const;
    // The positions an object holds, in the page's units.
    std::pair<double, double> positionRange(uint16_t canopenIndex, uint8_t canopenSubindex, uint16_t pnu) const;
    std::string positionText(double value) const;
    void setIndicator(const std::string& text, int state);
    void enableControls(bool enable, int mode);
    void fillBlockLists();
    void initPositionLimits();
    void initSliders();
    void readTable();
    void writeTable();
    void startPositioning(int block);
    void startEnableTimer();
    void stopEnableTimer();
    void showTemperature(double offset);
    // The drive stopped answering, and came back.
    void onDriveLost();
    void showLost();
    void onDriveBack();
    // True (with a message) when the drive is lost: nothing is sent.
    bool refusedWhileLost();

    std::string m_tablePath;
    std::string m_fallbackTable;

    StateIndicator m_indicator;
    std::array<TraversingBlock, kBlockCount> m_blocks{};
    std::vector<std::array<std::string, 4>> m_rows;
    int m_selected = 0;

    uint8_t m_unit = 0;
    double m_dTargetPos = 0.0;
    double m_actual = 0.0;
    double m_dPosLimMin = 0.0;
    double m_dPosLimMax = 0.0;
    double m_softMin = 0.0;
    double m_softMax = 0.0;
    double m_dSliderFactor = 1.0;
    int m_index = 0;
    bool m_cyclic = false;
    int m_action = 0;
    bool m_enablePending = false;
    int m_jogPresses = 0;
    bool m_jogHeld[2] = {false, false}; // [direction]
    bool m_limitsSetup = false;
    bool m_bTargetPositionArrayModified = false;

    std::optional<uint32_t> m_enableTimerStart;
    DriveLink m_link;
    EntryRefusal m_refusal{m_controls};
    LiveTrend m_trend{m_clock};
};

} // namespace pages
