// The parameter directory of one PROFIdrive drive. Its worker learns the
// drive's parameters at run time (the list P980, the 46-byte description
// and the values of every parameter, the process data mapping from
// P922/P915/P916) and then serves the window side: pending reads and
// writes of single values, the download of the whole directory, the
// emulated cyclic exchange and the drive's step. The drive operations are
// profidrive::DriveControl's (drive/DriveControl.h) over the directory's
// parameters: the directory owns it and gives it its port.
//
// One subclass per bus master supplies the transport: the master's start,
// its slave list and the parameter channel (a DPV1Exchange). The serial
// link's class is CPROFIdriveODrs232 (PROFIdriveODrs232.h).
//
// Threads: the worker alone talks to the drive; windows hand requests over
// through the entries' transfer state and wait for the worker with bounded
// waits that end as soon as the worker leaves the running state.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "objectdirectory/ObjectDirectory.h"
#include "profidrive/od/PROFIdriveEntry.h"
#include "profidrive/drive/PROFIdriveFirmware.h"
#include "profidrive/drive/DriveControl.h"
#include "profidrive/channel/ParameterChannel.h"
#include "profidrive/od/TextTables.h"

// One item of the process data mapping.
struct PZDItem {
    uint16_t pnu = 0;
    uint16_t length = 0; // bytes
    uint16_t offset = 0; // in the I/O image
};

struct PZDMapping {
    std::vector<PZDItem> toDrive;
    std::vector<PZDItem> fromDrive;
    uint16_t toDriveBytes = 0;
    uint16_t fromDriveBytes = 0;
    bool known = true; // false: an unknown telegram, the default mapping
};

// The mapping of a telegram number (P922); telegram 0 takes the P915 and
// P916 lists (up to their first 0) with the element sizes sizeOf gives.
PZDMapping MapTelegram(uint16_t telegram, const std::vector<uint16_t>& p915, const std::vector<uint16_t>& p916,
                       const std::function<uint16_t(uint16_t pnu)>& sizeOf);

class CPROFIdriveOD : public CObjectDirectory {
public:
    CPROFIdriveOD();
    ~CPROFIdriveOD() override;

    // ----- directory interface -----
    bool WriteValuesToFile(std::ostream& file) override;
    bool ReadValuesFromFile(std::istream& file) override;
    void StartODDownload() override { m_downloadRequested.store(true); }
    void StopODDownload() override { m_downloadRequested.store(false); }
    // Image bytes of the firmware download the drive acknowledged.
    uint32_t GetFirmwareBytesTransferred() override { return m_firmware.BytesTransferred(); }
    void AbortFirmwareDownload() override { m_firmware.Abort(); }
    void SetControlPrio() override;
    void RestoreControlPrio() override;
    void GetControlPrio() override;
    bool IsWarningActive() override { return m_drive.IsWarningActive(); }
    std::string GetWarningText() override;
    int32_t GetODType() override { return OD_TYPE_PROFIDRIVE; }
    // Ends the worker whatever the drive does: the stop request, then the
    // exchange in flight given up, so that the worker ends within a second
    // (traced when it takes longer), then the wait for its end.
    void stopThread() override;
    uint16_t GetDevice(uint16_t position) override;
    uint16_t GetNumberOfDevices() override;
    std::string GetDeviceDiagnostics(uint16_t) override { return " "; }
    std::string GetDeviceConfig(uint16_t) override { return " "; }
    // P971 = 1 stores the drive's values; P970 = 1 loads its factory values.
    void StoreParameters() override;
    void RestoreParameters() override;
    int8_t GetOperationMode() override;
    std::string GetEmcyCaption() override;

    // ----- drive operations (PROFIdriveDrive.cpp: DriveControl's) -----
    // Set-points go out as pending writes with the scaling of
    // drive/Scaling.h; getters take the entries' values (and ask the
    // worker for fresh ones). Missing parameters give -1.0 (0 where noted).
    void DriveDoReferencing(int32_t position) override;
    uint16_t GetDriveParameterState(uint8_t selector) override;
    double GetPositionFactor() override;
    double GetVelocityEncoderFactor() override;
    double GetVelocityFactor1() override { return -1.0; }
    double GetVelocityFactor2() override { return -1.0; }
    double GetAccelerationFactor() override;
    double GetPositionEncoderResolution() override;
    double GetVelocityEncoderResolution() override;
    int32_t GetDriveMaxCurrent() override;
    void SetDriveMaxCurrent(int32_t value) override;
    double GetDriveMaxProfileVelocity() override;
    double GetDriveMaxAccelerationLimit() override;
    double GetDriveMaxDecelerationLimit() override;
    double GetDrivePositionSoftwareLimitMin() override;
    double GetDrivePositionSoftwareLimitMax() override;
    double GetDrivePositionLimitMin() override;
    double GetDrivePositionLimitMax() override;
    void SetDrivePositionLimitMin(double millimetres) override;
    void SetDrivePositionLimitMax(double millimetres) override;
    bool IsDriveMoving() override;
    // Clears control word bit 4: the traversing task is rejected.
    void HaltDrive() override;
    double GetDriveProfileVelocityPercent() override;
    void SetDrivePositionSoftwareLimitMin(double millimetres) override;
    void SetDrivePositionSoftwareLimitMax(double millimetres) override;
    double GetDrivePositionActualValue() override;
    double GetDriveTargetPosition() override;
    double GetDriveVelocityActualValue() override;
    float GetDriveCurrentActualValue() override;
    float GetDriveMaxCurrentReal() override;
    float GetDriveTemperature() override; // 0.0 when absent
    // Does nothing: the control word goes out through SetSTW.
    void WriteControlWord(uint16_t) override {}
    void SetDriveTargetPosition(double millimetres, int32_t subindex) override;
    void SetDriveSpeed(double percent, int32_t subindex) override;
    // -1.0 starts the speed control mode; any other value is the speed.
    void SetDrivePVTargetSpeed(double percent) override;
    void SetDriveAcceleration(int16_t percent, int32_t subindex) override;
    void SetDriveDeceleration(int16_t percent, int32_t subindex) override;
    void SetDriveJogDeceleration(int16_t percent) override;
    void SetDriveJogAcceleration(int16_t percent) override;
    void SetDriveJogVelocoty(int16_t percent) override;
    // Control word bits 8 (direction 0) or 9; off clears both.
    void SetDriveJogging(bool on, uint8_t direction) override;
    void StartDriveTraversingTask() override;
    void FinishDriveTask() override;
    void ResetDriveTask() override;
    // One step of the drive state machine; the worker runs it in every
    // running pass while the drive state is not 0 (idle).
    void DriveStateMachineStep() { m_drive.step(); }
    profidrive::PdMotionState& GetMotionState() { return m_drive.motion(); }
    // The values of P967 and P968; 0 when the entry is missing.
    uint16_t GetSTW() override;
    uint16_t GetZSW() override;
    // Stores the control word in P967 with a pending write. With wait: up
    // to 4 times, while the write is pending, sleeps 50 ms.
    void SetSTW(uint16_t controlWord, bool wait) override;
    uint8_t GetDrivePositionUnit() override { return 0; }
    // The drive state text; in SA11 with the fault number and its text.
    std::string GetDriveStateAsString() override;

    // ----- parameter channel (each master) -----
    virtual uint32_t doSyncDPV1Request(std::span<uint8_t> buffer, uint8_t& length, uint32_t timeout);
    virtual int GetReturnCodeMeaning(uint32_t result, const uint8_t* response, uint8_t length);
    // The real cyclic exchange of the process data images (class 1
    // masters), once per running pass while the cyclic exchange is enabled.
    virtual void DoPZDUpdate() {}

    // ----- state machine -----
    // Once per running pass: true when the state was re-evaluated
    // (DriveControl::CheckState, under the control word's lock).
    bool CheckPROFIDRIVEState();
    uint16_t GetSavedControlPrio() const { return m_savedControlPrio.load(); }

    // ----- entries and tables -----
    CPROFIdriveEntry* FindPDEntry(uint16_t pnu) const;
    PZDMapping GetPZDMapping() const;
    std::string GetErrorText(uint16_t faultNumber) const;
    const profidrive::ErrorsAndWarnings& GetErrorsAndWarnings() const { return m_tables; }
    // Replaces the tables (tests, or a host that ships its own).
    void SetErrorsAndWarnings(profidrive::ErrorsAndWarnings tables) { m_tables = std::move(tables); }
    // Hands a read (2) or write (1) of the entry's selected subindex to the
    // worker and waits until it was served: 0 done, 1 refused by the drive,
    // -1 when the worker did not serve it (5 s, or it left the running state).
    int TransferAndWait(CPROFIdriveEntry* entry, uint8_t request, uint32_t maxMs = PD_WINDOW_WAIT_MS);
    uint32_t GetPassCount() const { return m_passCount.load(); }
    // Runs job on the worker thread, between two of its exchanges, and
    // waits for it: a master's library is never entered from two threads
    // at once. Without a serving worker (none started, or it has ended) the
    // job runs here at once. False (the job dropped, never run) when the
    // worker did not take it within maxMs.
    bool RunOnWorker(const std::function<void()>& job, uint32_t maxMs = PD_WINDOW_WAIT_MS);

    // ----- firmware download (drive/PROFIdriveFirmware.h) -----
    // Starts sending the value of P880 as a firmware image; the worker sends
    // it one packet per running pass. Refused (nothing sent) without a
    // running directory, without P880, while a transfer runs, or for an
    // image that is empty, too large or lacks a marker text.
    profidrive::FirmwareStart StartFirmwareDownload(profidrive::FirmwareImageCheck* imageCheck = nullptr);
    const profidrive::FirmwareDownload& Firmware() const { return m_firmware; }

    // The worker routine of every PROFIdrive class (argument: the directory).
    static unsigned WorkerRoutine(void* argument);

protected:
    // ----- the master's part -----
    // A PROFIBUS master plugs in as a subclass that owns its binding: it
    // starts the master and scans in StartMaster (state 2 then reads the
    // slave list through GetNumberOfDevices and GetDevice, which it
    // overrides with the binding's list), hands the chosen address to the
    // binding in SlaveSelected, returns the binding as Exchange, and
    // forwards shutDown, FreeDll and the slave texts.
    // State 0: brings the master up; returns the next state (10 for a
    // master without slave selection, 2 after a bus scan, 4 for a preset
    // slave), or STATE_FATAL_ERROR with the error recorded.
    virtual uint8_t StartMaster() = 0;
    // After the slave selection: the next state (9 or 10).
    virtual uint8_t SlaveSelected() { return STATE_READ_OD_SIZE; }
    // State 9: opens the class 2 connection to the chosen slave; false
    // when it could not be opened.
    virtual bool ConnectMSAC2() { return true; }
    // The control priority (P928) SetControlPrio takes: 2 for a class 2
    // master, 1 for a class 1 master.
    virtual uint16_t MasterControlPrio() const { return 2; }
    virtual profidrive::DPV1Exchange& Exchange() = 0;
    // The text appended to the failed size read (the cable hint of the
    // serial link).
    virtual std::string SizeReadHint() const { return {}; }
    // Whether P918 becomes the slave address (serial link).
    virtual bool TakesSlaveAddressFromP918() const { return false; }
    // Emulated cyclic exchange: which from-drive parameters this pass reads.
    virtual bool ReadsCyclicallyThisPass(uint16_t pnu, uint32_t pass) const;
    // The trace lines of the emulated exchange, each master's own: a
    // from-drive read (none by default) and a to-drive write (its number
    // and value).
    virtual void TraceCyclicRead(uint32_t pass, uint16_t pnu) const;
    virtual void TraceCyclicWrite(const CPROFIdriveEntry& entry, uint16_t pnu) const;
    // Whether the process data travel in the master's real cyclic exchange
    // (DoPZDUpdate); otherwise acyclic reads and writes emulate it.
    virtual bool RealCyclicExchange() const { return false; }
    // Whether the automatic acknowledgement of fault 800 is traced in the
    // short form (the Hilscher class 2 master).
    virtual bool ShortFaultAckTrace() const { return false; }
    // The master's pause in the running state between two passes.
    virtual uint32_t RunningPauseMs() const { return 10; }
    // Gives up the exchange in flight (DPV1Exchange::Abandon) of the
    // master the worker talks through, from the window thread; nothing
    // when there is none yet.
    virtual void AbandonExchange() {}
    // The list of slaves found by the bus scan (the default slave list).
    std::vector<uint8_t> m_slaves;

private:
    friend class PROFIdriveWorker;
    friend class PROFIdriveDrivePort;
    // The worker runs the jobs handed over by RunOnWorker.
    void ServeWorkerJobs();
    // At the worker's end: the jobs it did not take go back to their
    // callers at once.
    void AbandonWorkerJobs();
    struct WorkerJob;
    std::mutex m_jobLock;
    std::condition_variable m_jobDone;
    std::deque<std::shared_ptr<WorkerJob>> m_jobs;
    std::atomic<std::thread::id> m_workerId{};
    // Waits while the entry's transfer state is request; false when the
    // wait ended without it (time, or the worker left the running state).
    bool waitWhilePending(CODEntry* entry, uint8_t request, uint32_t maxMs, uint32_t stepMs);
    void storeOrRestore(uint16_t pnu, uint16_t value, const std::string& success);
    void writeDirect(uint16_t pnu, uint16_t value);
    // The drive's port to this directory (PROFIdriveDrive.cpp).
    std::unique_ptr<profidrive::DrivePort> makeDrivePort();

    profidrive::ErrorsAndWarnings m_tables;
    mutable std::mutex m_mappingLock;
    PZDMapping m_mapping;
    std::atomic<bool> m_downloadRequested{false};
    std::atomic<uint16_t> m_savedControlPrio{0};
    std::atomic<uint32_t> m_passCount{0};
    std::atomic<bool> m_stopped{false};
    profidrive::FirmwareDownload m_firmware;
    std::unique_ptr<profidrive::DrivePort> m_drivePort;
    profidrive::DriveControl m_drive;
};
