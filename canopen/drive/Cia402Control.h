// The CiA 402 drive operations of the CANopen directory, over a small port
// to the directory's entries and fields, so that they run without a bus:
// the drive state with its fault sub-state, the controlword commands, the
// step the worker runs while a drive task is active, traversing tasks,
// velocity mode, jogging, referencing, limits and percent scaling.
//
// Window-side operations only mark entries and wait, with bounds, for the
// worker to serve them; the step never waits.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "canopen/drive/Cia402.h"

namespace cia402 {

// What the operations need of the directory. Values are the entries'
// current values; writes and reads are requests the worker serves.
class Cia402Port {
public:
    virtual ~Cia402Port() = default;

    virtual bool has(uint16_t index) = 0;
    // The value of a subindex, signed or unsigned as its data type says;
    // 0 when absent.
    virtual int64_t value(uint16_t index, uint8_t subindex = 0) = 0;
    // Stores the value with a write request (transfer state 1) for the
    // subindex; false when the object is absent.
    virtual bool write(uint16_t index, uint8_t subindex, uint32_t value) = 0;
    // Stores a value as a read from the drive would: no write request.
    virtual void store(uint16_t index, uint8_t subindex, uint32_t value) = 0;
    // Marks the subindex for reading, unless a write of the object waits.
    virtual void requestRead(uint16_t index, uint8_t subindex = 0) = 0;
    // Transfer state (0 idle, 1 write, 2 read) and error byte; 0 when absent.
    virtual uint8_t transferState(uint16_t index) = 0;
    virtual uint8_t errorByte(uint16_t index) = 0;
    // Whether reads of the statusword are suspended (service page shown).
    virtual bool readsSuspended() = 0;

    virtual void sleepMs(uint32_t ms) = 0;
    // False once the worker has ended: waits for it end at once.
    virtual bool workerRunning() = 0;
    // Longest wait for one transfer where no count of checks is given.
    virtual uint32_t transferTimeoutMs() = 0;

    virtual uint8_t driveState() = 0;
    virtual void setDriveState(uint8_t state) = 0;
    virtual std::atomic<uint8_t>& faultSubstate() = 0;
    virtual std::atomic<bool>& holdOperationEnabled() = 0;
    // NotifyItemStateChanged for the entry of that object.
    virtual void notifyItemState(uint16_t index, uint8_t subindex, uint8_t code) = 0;
    virtual void setStatus(const std::string& text) = 0;
    virtual void messageBox(const std::string& text) = 0;
    virtual std::string slaveDeviceName() = 0;
    // "Comm State ... DSP402: ..." as the directory last built it.
    virtual std::string commStateText() = 0;
    // Error register and code of the last emergency received.
    virtual std::optional<std::pair<uint8_t, uint16_t>> lastEmergency() = 0;
    // The cyclic PDO update switch of the running state.
    virtual bool cyclicPdoUpdate() = 0;
    virtual void setCyclicPdoUpdate(bool on) = 0;
    virtual uint8_t language() = 0;
    // The CiA 402 state the worker's step saw; the directory tells its
    // views (WM_OD_DRIVE_SM_INFO) when it differs from the last one told.
    virtual void stateMachineInfo(int code) = 0;
};

// Fault sub-states (m_bFaultSubstate).
enum : uint8_t {
    FAULT_NONE = 0,
    FAULT_DETECTED = 1,
    FAULT_REPORTED = 3,
    FAULT_ASKING = 4,
    FAULT_ACKNOWLEDGED = 5,
    FAULT_HANDLED = 6,
};

class Cia402Control {
public:
    // ppmState and lastJogRequest outlive the control (the directory's).
    Cia402Control(Cia402Port& port, std::atomic<uint8_t>& ppmState, uint16_t& lastJogRequest)
        : m_port(port), m_ppm(ppmState), m_lastJog(lastJogRequest) {}

    // ----- state and commands -----
    int GetDSP402State();
    void sendCommand(int command);
    uint16_t GetSTW();
    uint16_t GetZSW();
    void SetSTW(uint16_t controlword, bool wait);
    bool IsWarningActive() { return (GetZSW() & ZSW_WARNING) != 0; }
    int8_t GetOperationMode();
    std::string GetDriveStateAsString();

    // One step of the worker (CANopenStateMachine).
    void step();

    // ----- tasks -----
    void StartDriveTraversingTask();
    void SetDrivePVTargetSpeed(double percent);
    void SetDriveJogging(bool on, uint8_t direction);
    void DriveDoReferencing(int32_t position);
    void FinishDriveTask();
    void ResetDriveTask();
    void HaltDrive() { sendCommand(10); }

    // ----- values -----
    void SetDriveTargetPosition(double position);
    void SetDriveSpeed(double percent);
    void SetDriveAcceleration(int16_t percent);
    void SetDriveDeceleration(int16_t percent);
    double GetDriveMaxProfileVelocity();
    double GetDriveMaxAccelerationLimit();
    double GetDriveMaxDecelerationLimit();
    double GetDriveProfileVelocityPercent();
    double GetDriveVelocityActualValue();
    double GetDrivePositionActualValue();
    bool IsDriveMoving();
    uint16_t GetDriveParameterState(uint8_t selector);
    // Subindex 1 / subindex 2 of a factor object; -1.0 when absent or the
    // divisor is 0.
    double factor(uint16_t index);

    // ----- limits (0x607B position range, 0x607D software) -----
    enum class Limit { Min, Max, SoftwareMin, SoftwareMax };
    double GetLimit(Limit which);
    void SetLimit(Limit which, double value);

    uint8_t ppmState() const { return m_ppm.load(); }

private:
    bool kplx();
    void setPpm(uint8_t state);
    // Writes 0x6060 and waits until 0x6061 shows the mode; false with the
    // message box when it does not within 10 checks.
    bool changeOperationMode(int8_t mode, uint32_t writeSleepMs, int writeChecks, bool traversing);
    // Waits (bounded) until the set-point acknowledge is clear: the last
    // statusword and the number of failed checks.
    std::pair<uint16_t, int> waitSetPointCleared();
    void ppmStep();

    Cia402Port& m_port;
    std::atomic<uint8_t>& m_ppm;
    uint16_t& m_lastJog;
};

} // namespace cia402
