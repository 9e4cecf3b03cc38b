// The object directory: the abstract model of one connected device that
// every bus family derives from. It owns the entries, the state of the
// start-up run, the status text, the drive state, the view list that
// receives the notifications and the worker thread that talks to the bus.
//
// Threads: the window thread calls the public operations; the worker
// thread (started by StartThread) runs the family's routine and reports
// to windows only by posting the WM_OD_* messages below to the views.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "objectdirectory/OperationProgress.h"
#include "platform/Event.h"
#include "platform/View.h"

class CODEntry;
namespace plat {
class Clock;
}

// Notification messages posted to every view, in list order.
inline constexpr uint32_t WM_OD_SELECT_SLAVE = 0x8001; // wParam 0, lParam 0
inline constexpr uint32_t WM_OD_STATUS = 0x8002;       // wParam new state, lParam 0
// wParam: position of the entry in the entry list (16 bits).
// lParam bits 0..7: item state code; bits 8..15: subindex;
// bits 16..31: the entry's number (PNU or object index). The number is
// there because a sort between posting and handling moves the entry, so
// the position alone may name another entry by then. Read it as
// (static_cast<uint32_t>(lParam) >> 16).
inline constexpr uint32_t WM_OD_ITEM_STATE = 0x8003;
inline constexpr uint32_t WM_OD_DRIVE_STATE = 0x8004;   // wParam new drive state
inline constexpr uint32_t WM_OD_DRIVE_SM_INFO = 0x8005; // wParam information byte

// Item state codes (low byte of the WM_OD_ITEM_STATE lParam).
inline constexpr uint8_t ITEM_STATE_UPDATED = 0;
inline constexpr uint8_t ITEM_STATE_ERROR = 1;
inline constexpr uint8_t ITEM_STATE_READ_DONE = 2;
inline constexpr uint8_t ITEM_STATE_DOWNLOAD_DONE = 3;

// Directory states.
inline constexpr uint8_t STATE_MASTER_INIT = 0;
inline constexpr uint8_t STATE_WAITING_FOR_MASTER_OPERATIONAL = 1;
inline constexpr uint8_t STATE_BUS_SCAN = 2;
inline constexpr uint8_t STATE_FATAL_ERROR = 3;
inline constexpr uint8_t STATE_WAITING_FOR_SLAVE_SELECTION = 4;
inline constexpr uint8_t STATE_SLAVE_SELECTED = 5;
inline constexpr uint8_t STATE_SCAN_DONE = 6;
inline constexpr uint8_t STATE_NO_SLAVE_FOUND = 7;
inline constexpr uint8_t STATE_MSAC2_CONNECT = 9;
inline constexpr uint8_t STATE_READ_OD_SIZE = 10;
inline constexpr uint8_t STATE_READ_PARAM_DESCRIPTIONS = 11;
inline constexpr uint8_t STATE_SETUP_PARAM_QUERY = 12;
inline constexpr uint8_t STATE_GETTING_PARAM_VALUES = 13;
inline constexpr uint8_t STATE_INIT_OD = 14;
inline constexpr uint8_t STATE_RUNNING = 16;
inline constexpr uint8_t STATE_STOPPED = 17;

// Drive states (SetDriveState / GetDriveState).
inline constexpr uint8_t DRIVE_STATE_IDLE = 0;
inline constexpr uint8_t DRIVE_STATE_TRAVERSING = 1;
inline constexpr uint8_t DRIVE_STATE_OPERATION_ENABLED = 2;
inline constexpr uint8_t DRIVE_STATE_TARGET_REACHED = 3;
inline constexpr uint8_t DRIVE_STATE_SETPOINT_SENT = 4;
inline constexpr uint8_t DRIVE_STATE_TRAVERSING_TASK_DONE = 6;
inline constexpr uint8_t DRIVE_STATE_VELOCITY_MODE = 7;
inline constexpr uint8_t DRIVE_STATE_ERROR = 8;

// Directory kinds (GetODType).
inline constexpr int32_t OD_TYPE_CANOPEN = 10;
inline constexpr int32_t OD_TYPE_PROFIDRIVE = 11;

// Bus interface ids are below this value.
inline constexpr uint8_t BUS_INTERFACE_COUNT = 11;

// The selected bus interface id; written only by SetBusInterface.
extern std::atomic<uint8_t> g_busInterface;
// Set by SuspendCyclicUpdates of the CANopen family; reset by every
// directory constructor.
extern std::atomic<bool> g_bCyclicUpdatesSuspended;
// Cleared by the CANopen family while a referencing runs; set by every
// directory constructor.
extern std::atomic<bool> g_bCyclicExchangeEnabled;
// Set while the service page is the active page: the CANopen drive
// operations then leave the statusword unread.
extern std::atomic<bool> g_bServicePageActive;

// The worker routine handed to StartThread; its argument is the one given
// there (usually the directory). Plain functions `unsigned f(void*)`
// convert to it.
using ODWorkerRoutine = std::function<unsigned(void*)>;

// One problem found while loading an XML file.
struct CODErrorRecord {
    uint16_t number = 0; // PNU or object index
    std::string name;    // entry name, empty when the directory has no such entry
    std::string message;
};

class CObjectDirectory {
public:
    CObjectDirectory();
    CObjectDirectory(const CObjectDirectory&) = delete;
    CObjectDirectory& operator=(const CObjectDirectory&) = delete;

    // ----- virtual operations, in slot order -----
    // Deletes the entries. Owners call shutDown first, and a family whose
    // routine uses its own members stops the worker in its own destructor
    // (by the time this one runs those members are gone); a worker still
    // running here is only stopped and joined as a last resort.
    virtual ~CObjectDirectory();
    virtual bool WriteValuesToFile(std::ostream& file);
    virtual bool ReadValuesFromFile(std::istream& file);
    // Loads values with the XML reader registered by SetXMLLoader.
    virtual bool LoadFromXML(const std::string& path);
    virtual void StartODDownload() {}
    virtual void StopODDownload() {}
    virtual uint32_t GetFirmwareBytesTransferred() = 0;
    virtual void AbortFirmwareDownload() = 0;
    virtual void SuspendCyclicUpdates() {}
    virtual void SetControlPrio() {}
    virtual void RestoreControlPrio() {}
    virtual void GetControlPrio() {}
    virtual bool IsWarningActive() = 0;
    virtual std::string GetWarningText() = 0;
    virtual int32_t GetODType() = 0;
    virtual void stopThread();
    virtual void shutDown() = 0;
    virtual void FreeDll() = 0;
    virtual uint16_t GetDevice(uint16_t position) = 0;
    virtual uint16_t GetNumberOfDevices() = 0;
    virtual std::string GetDeviceDiagnostics(uint16_t busAddress) = 0;
    virtual std::string GetDeviceConfig(uint16_t busAddress) = 0;
    virtual void StoreParameters() = 0;
    virtual void RestoreParameters() = 0;
    // Slave address = address, state = 5 without notification; wakes the worker.
    virtual void SetDevice(uint8_t busAddress);
    virtual int8_t GetOperationMode() = 0;
    virtual void DriveDoReferencing(int32_t position) = 0;
    virtual std::string GetEmcyCaption() = 0;
    virtual uint16_t GetDriveParameterState(uint8_t selector) = 0;
    virtual double GetPositionFactor() = 0;
    virtual double GetVelocityEncoderFactor() = 0;
    virtual double GetVelocityFactor1() = 0;
    virtual double GetVelocityFactor2() = 0;
    virtual double GetAccelerationFactor() = 0;
    virtual double GetPositionEncoderResolution() = 0;
    virtual double GetVelocityEncoderResolution() = 0;
    virtual int32_t GetDriveMaxCurrent() = 0;
    virtual void SetDriveMaxCurrent(int32_t value) = 0;
    virtual double GetDriveMaxProfileVelocity() = 0;
    virtual double GetDriveMaxAccelerationLimit() = 0;
    virtual double GetDriveMaxDecelerationLimit() = 0;
    virtual double GetDrivePositionSoftwareLimitMin() = 0;
    virtual double GetDrivePositionSoftwareLimitMax() = 0;
    virtual double GetDrivePositionLimitMin() = 0;
    virtual double GetDrivePositionLimitMax() = 0;
    virtual void SetDrivePositionLimitMin(double value) = 0;
    virtual void SetDrivePositionLimitMax(double value) = 0;
    virtual bool IsDriveMoving() = 0;
    virtual void HaltDrive() = 0;
    virtual double GetDriveProfileVelocityPercent() = 0;
    virtual void SetDrivePositionSoftwareLimitMin(double value) = 0;
    virtual void SetDrivePositionSoftwareLimitMax(double value) = 0;
    virtual double GetDrivePositionActualValue() = 0;
    virtual double GetDriveTargetPosition() = 0;
    virtual double GetDriveVelocityActualValue() = 0;
    virtual float GetDriveCurrentActualValue() = 0;
    virtual float GetDriveMaxCurrentReal() = 0;
    virtual float GetDriveTemperature() = 0;
    virtual void WriteControlWord(uint16_t value) = 0;
    // flag: unused by CANopen; the PROFIdrive family takes it as subindex.
    virtual void SetDriveTargetPosition(double position, int32_t flag) = 0;
    virtual void SetDriveSpeed(double percent, int32_t flag) = 0;
    virtual void SetDrivePVTargetSpeed(double percent) = 0;
    virtual void SetDriveAcceleration(int16_t percent, int32_t flag) = 0;
    virtual void SetDriveDeceleration(int16_t percent, int32_t flag) = 0;
    virtual void SetDriveJogDeceleration(int16_t percent) = 0;
    virtual void SetDriveJogAcceleration(int16_t percent) = 0;
    // [fixed name] spelled as the automation interface and its callers expect it.
    virtual void SetDriveJogVelocoty(int16_t percent) = 0;
    virtual void SetDriveJogging(bool on, uint8_t direction) = 0;
    virtual void StartDriveTraversingTask() = 0;
    virtual void FinishDriveTask() = 0;
    virtual void ResetDriveTask() = 0;
    virtual uint16_t GetSTW() = 0;
    virtual uint16_t GetZSW() = 0;
    virtual void SetSTW(uint16_t controlWord, bool wait) = 0;
    virtual uint8_t GetDrivePositionUnit() = 0;
    virtual std::string GetDriveStateAsString() = 0;

    // ----- process-wide -----
    // id < 10: becomes the bus interface; otherwise error 2, value kept.
    static void SetBusInterface(uint8_t id);
    static uint8_t GetBusInterface();
    // The XML reader registers itself here; LoadFromXML is true when it returns 0.
    using XMLLoader = std::function<int(CObjectDirectory& od, const std::string& path)>;
    static void SetXMLLoader(XMLLoader loader);

    // ----- worker thread -----
    // Clears the stop request and the last error (a fatal flag of an
    // earlier run must not end this one), then starts routine(argument)
    // on a new thread. Refused (error 2, state 3) without a bus interface.
    void StartThread(plat::IView* window, ODWorkerRoutine routine, void* argument);
    bool HasWorkerThread() const;
    // A worker that still serves requests: started, and not at its end
    // (one that has ended stays a thread until stopThread joins it).
    bool IsWorkerServing() const;
    // Exit code of the last routine that ended (0 while none has).
    unsigned GetWorkerExitCode() const { return m_exitCode.load(); }
    // The clock of the worker's waits and of the families' time-outs
    // (default: the system clock); set it before StartThread.
    void SetClock(plat::Clock* clock);
    plat::Clock& GetClock() const;

    // ----- state and status -----
    void SetStatus(const std::string& text);
    void SetStatus(uint8_t newState);
    // A copy of the status text; safe against a concurrent SetStatus.
    std::string GetStatusText() const;
    uint8_t GetState() const { return m_state.load(); }
    uint8_t GetPreviousState() const { return m_previousState.load(); }
    uint8_t GetSlaveAddress() const { return m_slaveAddress.load(); }
    // The long operation of the worker (scan, reading every value) as far
    // as it has come; the worker counts, the windows read and may cancel.
    OperationProgress& Progress() { return m_progress; }
    ProgressSnapshot GetProgress() const;
    void BeginProgress(uint32_t total, bool cancellable);

    // ----- views and notifications -----
    void AddViewWindow(plat::IView* window);
    void RemoveViewWindow(plat::IView* window);
    int GetViewCount() const;
    void NotifyItemStateChanged(uint16_t position, uint8_t subindex, uint8_t code);
    // The same for an entry of this directory (its position is looked up
    // under the entry-list lock, so a concurrent sort cannot misname it).
    void NotifyEntryStateChanged(const CODEntry* entry, uint8_t subindex, uint8_t code);
    void NewDriveStateMachineInformation(uint8_t information);
    // Stores the drive state; only a change is traced and posted
    // (WM_OD_DRIVE_STATE): setting the state the drive is in tells nobody.
    void SetDriveState(uint8_t driveState);
    uint8_t GetDriveState() const { return m_driveState.load(); }
    // Posts WM_OD_SELECT_SLAVE to every view.
    void PostSelectSlave();

    // ----- entries -----
    // Takes ownership; the entry learns its directory (see CODEntry::GetOwner).
    void AddEntry(CODEntry* entry);
    int GetEntryCount() const;
    // Entry at a position of the entry list, nullptr when out of range.
    CODEntry* GetEntry(int position) const;
    CODEntry* FindEntry(uint16_t number) const;
    // Position of the first entry with that number, -1 when absent.
    int GetParamIndex(uint16_t number) const;
    // Position of that very entry, -1 when it is not in this directory.
    int GetEntryPosition(const CODEntry* entry) const;
    void SortEntriesByNumber();
    void SortEntriesByName();

    // ----- error list (XML loading problems) -----
    // The name is taken from this directory's entry with that number.
    void AddError(uint16_t number, const std::string& message);
    void AddError(uint16_t number, const std::string& name, const std::string& message);
    std::vector<CODErrorRecord> GetErrors() const;
    int GetErrorCount() const;
    void ClearErrors();

    // ----- message list (emergency and diagnostic texts) -----
    // Appends a text and sets the new-messages flag.
    void AddMessage(const std::string& text);
    std::vector<std::string> GetMessages() const;
    int GetMessageCount() const;
    void ClearMessages();
    bool HasNewMessages() const { return m_bNewMessages.load(); }
    void SetNewMessages(bool value) { m_bNewMessages.store(value); }

    // ----- drive fault handling (pages and drive state machines) -----
    std::string GetFaultText() const;
    void SetFaultText(const std::string& text);

    // ----- waking the worker -----
    // Wakes a worker waiting in WaitForWork; a wake-up that arrives while
    // the worker is busy is kept for its next wait. On the worker thread
    // itself it does nothing: the worker serves its own requests at its
    // next step and must not skip its wait for them.
    void WakeWorker();
    // A frame for the worker arrived: wakes it, or keeps the wake-up for
    // its next wait, from any thread, the worker's own included (a frame
    // is work, whoever took it in).
    void WakeWorkerForFrame();

    // Public fields shared by pages and drive state machines.
    // [fixed name] the pages know this field by its German name (drive enable time-out, ms).
    std::atomic<int32_t> m_iTimeoutReglerfreigabe{5000};
    std::atomic<bool> m_bLimitsRefresh{true};
    std::atomic<bool> m_bHoldOperationEnabled{false};
    std::atomic<uint8_t> m_bFaultSubstate{6};

protected:
    // ----- pieces of the worker routine frame, for the bus families -----
    bool IsStopRequested() const { return m_stopRequest.load(); }
    // Step 1 of every pass: true when the routine must return 1 now (the
    // end event is then signalled).
    bool CheckStopRequest();
    // The first step of stopThread: the stop request, the worker woken. A
    // family that gives up a bus exchange in flight does so after it, so
    // that its worker sees a stop and not a failure.
    void RequestStop();
    // Waits at most maxMs for the worker's end event; true when it ended
    // (or there is no worker). Never waits on the worker thread itself.
    bool WaitForWorkerEnd(uint32_t maxMs);
    // Error check of the CANopen family: a fatal error becomes the status
    // text, state 3, end. True when the routine must return 1.
    bool CheckErrorCANopen();
    // Error check of the PROFIdrive family: each newly recorded error is
    // shown as "FEHLER: "/"ERROR: " + text (by g_language of the settings);
    // a fatal one ends the run.
    bool CheckErrorPROFIdrive();
    // Signals the end event (the thread wrapper does so as well).
    void SignalEnd();
    // Sleeps until WakeWorker, a stop request or maxMs ms of the
    // directory's clock; true when woken.
    bool WaitForWork(uint32_t maxMs);
    // Sets the state without notification (SetDevice, stopThread, families).
    void SetStateSilently(uint8_t state) { m_state.store(state); }
    void SetSlaveAddress(uint8_t address) { m_slaveAddress.store(address); }

    // Guards the entry list; the families hold it while they walk the list.
    mutable std::recursive_mutex m_entryLock;
    std::vector<CODEntry*> m_entries;

private:
    void postToViews(uint32_t msg, uintptr_t wParam, intptr_t lParam);
    void workerMain(ODWorkerRoutine routine, void* argument);

    mutable std::recursive_mutex m_viewLock; // views, status text, posting
    std::vector<plat::IView*> m_views;
    std::string m_statusText;

    mutable std::mutex m_listLock; // error list, message list, fault text
    std::vector<CODErrorRecord> m_errors;
    std::vector<std::string> m_messages;
    std::atomic<bool> m_bNewMessages{false};
    std::string m_faultText;

    plat::Event m_endEvent{false, false};
    std::atomic<bool> m_stopRequest{false};
    std::unique_ptr<std::thread> m_pChangeListenerThread;
    std::atomic<unsigned> m_exitCode{0};
    uint32_t m_reportedErrorSerial = 0; // worker thread only

    std::atomic<plat::Clock*> m_clock{nullptr};
    std::atomic<std::thread::id> m_workerThreadId{}; // while the routine runs
    std::mutex m_wakeLock;
    std::condition_variable m_wakeCv;
    bool m_wakePending = false;

    std::atomic<uint8_t> m_state{STATE_MASTER_INIT};
    std::atomic<uint8_t> m_previousState{STATE_MASTER_INIT};
    std::atomic<uint8_t> m_slaveAddress{0};
    std::atomic<uint8_t> m_driveState{DRIVE_STATE_IDLE};
    OperationProgress m_progress;
};

// The current directory of the process (none while nullptr).
extern CObjectDirectory* g_pOD;

// Creators of the directory classes per bus interface id; the bus families
// register theirs, the control's Start and the start dialog create "the
// directory of the table" through it.
class ODFactory {
public:
    using Creator = std::function<CObjectDirectory*()>;
    static void Register(uint8_t busInterface, Creator creator, ODWorkerRoutine routine);
    static void Unregister(uint8_t busInterface);
    static bool IsRegistered(uint8_t busInterface);
    // A new directory (owned by the caller), nullptr when none is registered.
    static CObjectDirectory* Create(uint8_t busInterface);
    // The worker routine registered with it (empty when none).
    static ODWorkerRoutine Routine(uint8_t busInterface);
};
