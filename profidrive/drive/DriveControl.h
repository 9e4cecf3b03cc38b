// The drive operations of the PROFIdrive directory over a small port to its
// parameters and fields, so that they run without a bus: set-points and
// actual values (P1 to P971, scaled as Scaling.h says), the control word
// P967, the tasks (traversing block, speed control, referencing, jogging)
// and the step of the drive state machine that the worker runs while a
// drive task is active, from switch-on inhibit up to "operation enabled".
//
// Window-side operations store set-points with pending writes and wait,
// bounded, for the worker; the step runs on the worker and never waits for
// it. Both change the one control word P967 under motion().stwLock.
#pragma once
#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Longest wait of a window-side operation for the worker.
inline constexpr uint32_t PD_WINDOW_WAIT_MS = 5000;

namespace profidrive {

// What the operations need of the directory. Values are the parameters'
// current values; writes and reads are requests the worker serves.
class DrivePort {
public:
    virtual ~DrivePort() = default;

    virtual bool has(uint16_t pnu) = 0;
    // The value of an element as the entry holds it; 0 when absent.
    virtual uint32_t raw(uint16_t pnu, uint8_t subindex = 0) = 0;
    // The same with the sign of the parameter's data type.
    virtual int64_t value(uint16_t pnu, uint8_t subindex = 0) = 0;
    // A pending write of the value (host order) for the element, and the
    // worker woken; false when the parameter or the element is absent.
    virtual bool write(uint16_t pnu, uint8_t subindex, uint32_t value) = 0;
    // Asks the worker for a fresh value (unless a write waits); false when
    // absent or not asked.
    virtual bool requestRead(uint16_t pnu) = 0;
    // Transfer state (TRANSFER_...), its word with the error byte, and the
    // error byte; TRANSFER_IDLE and 0 when absent.
    virtual uint8_t transferState(uint16_t pnu) = 0;
    virtual uint16_t transferStateWord(uint16_t pnu) = 0;
    virtual uint8_t errorByte(uint16_t pnu) = 0;
    virtual void clearError(uint16_t pnu) = 0;
    // Waits in steps while the transfer state is request: false when the
    // wait ended without it (maxMs, or the worker left the running state).
    virtual bool waitWhilePending(uint16_t pnu, uint8_t request, uint32_t maxMs, uint32_t stepMs) = 0;
    // Hands a read or write to the worker and waits until it was served
    // (CPROFIdriveOD::TransferAndWait).
    virtual int transferAndWait(uint16_t pnu, uint8_t request, uint32_t maxMs) = 0;

    virtual void sleepMs(uint32_t ms) = 0;
    // Whether the worker serves requests (the running state).
    virtual bool workerRunning() = 0;

    virtual uint8_t driveState() = 0;
    virtual void setDriveState(uint8_t state) = 0;
    virtual std::atomic<uint8_t>& faultSubstate() = 0;
    virtual std::atomic<bool>& holdOperationEnabled() = 0;
    virtual std::string statusText() = 0;
    virtual void setStatus(const std::string& text) = 0;
    // Tells the views the state machine's state (WM_OD_DRIVE_SM_INFO).
    virtual void announce(uint8_t state) = 0;
    // Takes the control priority P928 for this master.
    virtual void setControlPrio() = 0;
    // The fault table's text of a fault number ("" when none) and the
    // warning table (bit mask -> text).
    virtual std::string faultText(uint16_t fault) = 0;
    virtual const std::map<uint32_t, std::string>& warningTexts() = 0;
};

// What the drive operations (window side) and the worker's step share.
struct PdMotionState {
    // Guards the read-modify-write of the control word: the drive
    // operations and the step all change the one control word P967 (the
    // program keeps no second copy that could undo another's change).
    std::mutex stwLock;
    // The control word while the directory has no P967 (initially 0x0400).
    std::atomic<uint16_t> stw{0x0400};
    // Set-point acknowledge (status bit 12) when the task was triggered.
    std::atomic<bool> acknowledgeBit{false};
    std::atomic<bool> tc1Done{false};
    std::atomic<bool> referencingRequested{false};
    // The words CheckState saw last, and its calls since the last
    // evaluation (both under stwLock).
    uint16_t lastZsw = 0xFFFF;
    uint16_t lastStw = 0xFFFF;
    uint32_t checkCount = 0;
};

class DriveControl {
public:
    explicit DriveControl(DrivePort& port) : m_port(port) {}

    // ----- words and states -----
    // The values of P967 and P968; 0 when the parameter is missing.
    uint16_t GetSTW();
    uint16_t GetZSW();
    // Stores the control word in P967 with a pending write. With wait: up
    // to 4 times, while the write is pending, sleeps 50 ms.
    void SetSTW(uint16_t controlWord, bool wait);
    // The low byte of P930; -1 when absent.
    int8_t GetOperationMode();
    bool IsWarningActive() { return (GetZSW() & 0x0080) != 0; }
    // One line ("\n" and the text) for each warning that shares a bit with P953.
    std::string GetWarningText();
    // The drive state text; in SA11 with the fault number and its text.
    std::string GetDriveStateAsString();
    std::string GetEmcyCaption();

    // One step of the drive state machine; the worker runs it in every
    // running pass while the drive state is not 0 (idle).
    void step();
    // The worker's check of the drive state, once per running pass: when
    // the status or the control word changed since the last look (or at
    // every 20th call) the state is evaluated anew; true then. The look,
    // the evaluation and the new state happen under the control word's
    // lock, so that a task the window side starts meanwhile (SA10 and its
    // control word) comes before or after them, never between.
    bool CheckState();
    PdMotionState& motion() { return m_motion; }

    // ----- tasks -----
    void StartDriveTraversingTask();
    // -1.0 starts the speed control mode; any other value is the speed.
    void SetDrivePVTargetSpeed(double percent);
    void DriveDoReferencing(int32_t position);
    void FinishDriveTask();
    void ResetDriveTask();
    // Clears control word bit 4: the traversing task is rejected.
    void HaltDrive();
    // Control word bits 8 (direction 0) or 9; off clears both.
    void SetDriveJogging(bool on, uint8_t direction);

    // ----- set-points -----
    void SetDriveTargetPosition(double millimetres, int32_t subindex);
    void SetDriveSpeed(double percent, int32_t subindex);
    void SetDriveAcceleration(int16_t percent, int32_t subindex);
    void SetDriveDeceleration(int16_t percent, int32_t subindex);
    void SetDriveJogVelocoty(int16_t percent);
    void SetDriveJogAcceleration(int16_t percent);
    void SetDriveJogDeceleration(int16_t percent);
    void SetDriveMaxCurrent(int32_t value);
    // P300 (Min) or P301 (Max), then a wait of at most 100 x 10 ms while
    // the write is pending.
    void SetDrivePositionLimitMin(double millimetres) { setLimit(300, millimetres, "Min"); }
    void SetDrivePositionLimitMax(double millimetres) { setLimit(301, millimetres, "Max"); }

    // ----- actual values and factors -----
    // Getters take the parameters' values and ask the worker for fresh
    // ones; missing parameters give -1.0 (0 where noted).
    double GetDrivePositionActualValue();
    double GetDriveTargetPosition();
    double GetDriveVelocityActualValue();
    double GetDriveProfileVelocityPercent();
    float GetDriveCurrentActualValue(); // 0 when absent
    float GetDriveTemperature();        // 0 when absent
    int32_t GetDriveMaxCurrent();       // 0 when absent
    float GetDriveMaxCurrentReal();     // 0 when absent
    double GetDriveMaxProfileVelocity();
    double GetDriveMaxAccelerationLimit();
    double GetDrivePositionLimitMin();
    double GetDrivePositionLimitMax();
    double GetEncoderResolution(); // P505, 0 when absent
    double GetPositionFactor();
    uint16_t GetDriveParameterState(uint8_t selector);
    bool IsDriveMoving();

private:
    // The control word as the program last set it (P967's value).
    uint16_t stwCopy();
    // Sets the control word (P967 with a pending write); the caller holds
    // the lock.
    void writeStw(uint16_t stw);
    // Writes the control word a transition gives; the caller holds the lock.
    uint16_t stwTransition(int number);
    // Applies a change to the control word and writes it, as one step.
    template <class F> uint16_t changeStw(F change);
    // Makes a state of the machine current (and tells the views: enter).
    void newState(int state);
    void enter(int state);
    void announce();
    // The step's status text, traced as well.
    void stepStatus(const std::string& text);
    void setLimit(uint16_t pnu, double millimetres, const char* traceName);
    // The value as a double when present (asking for a fresh one), else the fallback.
    template <class F> double readOr(uint16_t pnu, double fallback, F convert);
    // Writes the operating mode P930 when it differs, and waits for it.
    void selectOperatingMode(uint16_t mode);
    // Asks the worker for the status word and waits for it (1 s at most).
    uint16_t freshZsw();
    // Starts a task in drive state driveState: unless the machine is in
    // runningState already, back to SA10 with the control word stw.
    // beforeLook runs under the step's lock right before that look.
    void beginTask(int runningState, uint16_t stw, uint8_t driveState,
                   const std::function<void()>& beforeLook = nullptr);
    // The traversing task; referencing asks for a referencing run in it.
    void startTraversing(bool referencing);

    // ----- the step, by state -----
    // A control priority that could not be set ends the task.
    bool controlPriorityFailed();
    void switchOnInhibit(uint16_t zsw);                                                          // SA1
    void readyToSwitchOn(uint16_t zsw);                                                          // SA2
    void switchingOn(uint16_t zsw);                                                              // SA3
    void enablingOperation(uint16_t zsw, uint8_t driveState);                                    // SA4
    void off2(uint16_t zsw);                                                                     // SA10
    void fault();                                                                                // SA11
    void operationEnabled(uint16_t zsw, uint8_t driveState, std::unique_lock<std::mutex>& lock); // SC1
    void startTraversingTask(uint16_t zsw, std::unique_lock<std::mutex>& lock);
    void watchTraversingTask(uint16_t zsw);
    void traversingTaskActive(uint16_t zsw); // SC2
    void referencing(uint16_t zsw);          // SC8
    // The end of a referencing run: the actual position has become the
    // reference position.
    void referencingDone(uint16_t zsw);
    void rampGenerator(int state, uint16_t zsw); // SB1 to SB3

    DrivePort& m_port;
    PdMotionState m_motion;
};

} // namespace profidrive
