// The object directory of one CANopen slave behind the software master
// (bus interface 7). Its worker runs the start-up and bus scan and then
// serves single reads and writes through SDO request collections; the
// window side hands requests over through the entries' transfer state.
//
// The EDS reader's description fills it (EdsDirectory.h: entries, EDS
// identity); the worker loop is CANopenWorker.h, with the software
// master's side in CANopenStartup.cpp; the stack is the process-wide
// canopen::Stack().
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "canopen/CANopen.h"
#include "canopen/od/CANopenEntry.h"
#include "canopen/stack/CanopenMaster.h"
#include "objectdirectory/ObjectDirectory.h"
#include "settings/Settings.h"

class CSDOCollection;

// One slave found on the bus (or remembered from the last run).
struct CANopenSlave {
    uint8_t nodeId = 0;
    std::string deviceName;      // 0x1008
    uint32_t deviceType = 0;     // 0x1000
    uint32_t vendorId = 0;       // 0x1018:1
    uint32_t productCode = 0;    // 0x1018:2
    uint32_t revisionNumber = 0; // 0x1018:3
    uint32_t serialNumber = 0;   // 0x1018:4
};

// The last SDO failure of a collection.
struct CANopenSdoFailure {
    uint32_t abortCode = 0;
    uint16_t index = 0;
    uint8_t subindex = 255;
};

// Abort code a wait reports when the worker did not serve a request in
// time (the SDO "timeout" abort of the protocol).
inline constexpr uint32_t CO_ABORT_TIMEOUT = 0x05040000;

// The bus interface of the software master.
inline constexpr uint8_t CO_BUS_INTERFACE_SOFTWARE_MASTER = 7;

// At most this many missing manufacturer objects are listed.
inline constexpr size_t CO_MAX_MISSING_OBJECTS = 20;

class CCANopenOD : public CObjectDirectory {
public:
    // settings: the remembered slave and device values the start-up reads
    // and writes (the process-wide settings by default).
    explicit CCANopenOD(settings::Settings& settings = settings::settings());
    ~CCANopenOD() override;

    settings::Settings& GetSettings() const { return m_settings; }

    // ----- directory interface -----
    bool WriteValuesToFile(std::ostream& file) override;
    bool ReadValuesFromFile(std::istream& file) override;
    uint32_t GetFirmwareBytesTransferred() override;
    void AbortFirmwareDownload() override;
    void SuspendCyclicUpdates() override;
    bool IsWarningActive() override;
    std::string GetWarningText() override;
    int32_t GetODType() override { return OD_TYPE_CANOPEN; }
    void shutDown() override;
    void FreeDll() override;
    // The bus log of this connection (canopen/stack/BusLog.h): created
    // (emptied) at path and handed to the stack; it takes the frames up to
    // the end of shutDown. False when it cannot be written.
    bool StartBusLog(const std::string& path);
    uint16_t GetDevice(uint16_t position) override;
    uint16_t GetNumberOfDevices() override;
    // The identity text of a slave, " " when no slave has that node id.
    std::string GetDeviceDiagnostics(uint16_t busAddress) override;
    std::string GetDeviceConfig(uint16_t busAddress) override;
    // Subindex 1, as the pages pass it.
    void StoreParameters() override { StoreParameters(1); }
    void RestoreParameters() override { RestoreParameters(1); }
    std::string GetEmcyCaption() override;

    // Drive operations (CiA 402 objects of the slave; CANopenDrive.cpp).
    int8_t GetOperationMode() override;
    void DriveDoReferencing(int32_t position) override;
    uint16_t GetDriveParameterState(uint8_t selector) override;
    double GetPositionFactor() override;
    double GetVelocityEncoderFactor() override;
    double GetVelocityFactor1() override;
    double GetVelocityFactor2() override;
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
    void SetDrivePositionLimitMin(double value) override;
    void SetDrivePositionLimitMax(double value) override;
    bool IsDriveMoving() override;
    void HaltDrive() override;
    double GetDriveProfileVelocityPercent() override;
    void SetDrivePositionSoftwareLimitMin(double value) override;
    void SetDrivePositionSoftwareLimitMax(double value) override;
    double GetDrivePositionActualValue() override;
    double GetDriveTargetPosition() override;
    double GetDriveVelocityActualValue() override;
    float GetDriveCurrentActualValue() override;
    float GetDriveMaxCurrentReal() override;
    float GetDriveTemperature() override;
    void WriteControlWord(uint16_t value) override;
    void SetDriveTargetPosition(double position, int32_t flag) override;
    void SetDriveSpeed(double percent, int32_t flag) override;
    void SetDrivePVTargetSpeed(double percent) override;
    void SetDriveAcceleration(int16_t percent, int32_t flag) override;
    void SetDriveDeceleration(int16_t percent, int32_t flag) override;
    void SetDriveJogDeceleration(int16_t percent) override;
    void SetDriveJogAcceleration(int16_t percent) override;
    void SetDriveJogVelocoty(int16_t percent) override;
    void SetDriveJogging(bool on, uint8_t direction) override;
    void StartDriveTraversingTask() override;
    void FinishDriveTask() override;
    void ResetDriveTask() override;
    uint16_t GetSTW() override;
    uint16_t GetZSW() override;
    void SetSTW(uint16_t controlWord, bool wait) override;
    uint8_t GetDrivePositionUnit() override;
    std::string GetDriveStateAsString() override;

    // CiA 402 state decoded from the statusword (0 unknown, 2-9), its
    // text, and the controlword commands 1-11.
    int GetDSP402State();
    static std::string DSP402StateText(int code);
    void sendDSP402CommandStateMachine(int command);
    // One step of the drive state machine; the worker runs it on every
    // pass while the drive state is not 0 (CANopenDrive.cpp).
    void CANopenStateMachine();

    // ----- object access from the window side -----
    // Hands one subindex to the worker (direction 1 write, 2 read) and
    // waits until it was served, at most the transfer limit: 0, the SDO
    // abort code of the failure, or CO_ABORT_TIMEOUT. A write pending on
    // the entry goes out before a read is handed over.
    uint32_t WaitUntilParameterTransferred(CCANopenEntry* entry, uint8_t subindex, uint8_t direction);
    // Reads all subindices; message boxes report the outcome. 0 or -1.
    // A DOMAIN object goes the transfer progress way (below).
    int CANReadObject(CCANopenEntry* entry);
    // Writes all writable subindices (mapping objects with subindex 0
    // cleared first and restored last). 0, or -1 with the message in
    // *errorText (or a message box when errorText is null). A DOMAIN
    // object goes the transfer progress way; once the object named
    // "Flash" was written, the cyclic work stops and the user is told to
    // restart the tool.
    int CANWriteObject(CCANopenEntry* entry, std::string* errorText);

    // The transfer progress of a DOMAIN object, as the progress dialog
    // shows it: the bytes transferred so far and the total (0 for an
    // upload), every 200 ms of the directory's clock while the transfer
    // runs and once at its end. Answering false cancels the transfer.
    using DomainProgress = std::function<bool(uint32_t transferred, uint32_t total)>;
    void SetDomainProgress(DomainProgress progress);
    // Hands one DOMAIN subindex to the worker (direction 1 write, 2 read)
    // and waits until it was served, reporting progress; the wait ends
    // when no byte moved for the transfer limit. 0, the SDO abort code of
    // the failure, or CO_ABORT_TIMEOUT.
    uint32_t TransferDomain(CCANopenEntry* entry, uint8_t subindex, uint8_t direction);
    // The worker's side of AbortFirmwareDownload: true once per request.
    bool TakeAbortRequest() { return m_abortRequested.exchange(false); }
    // An NMT command for a node (0: every node), handed to the worker,
    // which alone drives the stack, and awaited for at most timeoutMs of
    // the directory's clock: true when the master sent it.
    bool SendNmtCommand(uint8_t node, uint8_t command, uint32_t timeoutMs);
    // The slave's NMT state as the supervision last heard it, -1 unknown.
    // The stack keeps it in an atomic, so any thread may ask.
    int SlaveNmtState() const;
    // The worker's side: the waiting command (node << 8 | command), once.
    std::optional<uint16_t> TakeNmtRequest();
    void FinishNmtRequest(bool sent) { m_nmtResult.store(sent ? 1 : 2); }
    // "save" to 0x1010 / "load" to 0x1011 at the subindex; the outcome is
    // shown in a message box. 0 on success, -1 on failure or time-out.
    int StoreParameters(uint8_t subindex);
    int RestoreParameters(uint8_t subindex);
    // Limit of every wait for the worker (transfers, store, restore).
    void SetTransferTimeout(uint32_t ms) { m_transferTimeoutMs.store(ms); }
    uint32_t GetTransferTimeout() const { return m_transferTimeoutMs.load(); }

    // ----- PDO mapping -----
    // Builds both lists from the slave's 0x14xx/0x16xx/0x18xx/0x1Axx
    // objects (at most CanopenMaster::kMaxMapRecords records each).
    void GetPDOMapping();
    // The master's TPDO list (slave's receive PDOs) and RPDO list.
    std::vector<canopen::PdoMapRecord> GetTpdoList() const;
    std::vector<canopen::PdoMapRecord> GetRpdoList() const;

    void SetBaudrate(uint8_t index);
    uint8_t GetBaudrateIndex() const { return m_baudrateIndex.load(); }

    // ----- slaves -----
    std::vector<CANopenSlave> GetSlaves() const;
    void AddSlave(const CANopenSlave& slave); // replaces a record of the same node
    void ClearSlaves();
    std::optional<CANopenSlave> FindSlave(uint8_t nodeId) const;
    // "DeviceName=%s\r\nDeviceType=0x%08x..." or " ".
    std::string GetSlaveIdentityText(uint8_t nodeId) const;
    std::string GetSlaveDeviceName() const;
    void SetSlaveDeviceName(const std::string& name);

    // ----- EDS identity (written by the EDS reader) -----
    std::string GetEdsProductName() const;
    void SetEdsProductName(const std::string& name);
    uint32_t GetEdsRevisionNumber() const { return m_edsRevision.load(); }
    void SetEdsRevisionNumber(uint32_t revision) { m_edsRevision.store(revision); }

    // ----- SDO collection bookkeeping -----
    CANopenSdoFailure GetLastSdoFailure() const;
    void SetLastSdoFailure(const CANopenSdoFailure& failure);
    // Manufacturer objects the slave reported as missing (at most 20).
    void AddMissingObject(uint16_t index);
    std::vector<uint16_t> GetMissingObjects() const;
    void ClearMissingObjects();

    // ----- flags -----
    bool IsNodeLost() const { return m_nodeLost.load(); }
    // A loss also keeps the directory's time at which it was seen, which
    // tells how long the supervision took whatever the reader's delay.
    void SetNodeLost(bool lost) {
        if (lost && !m_nodeLost.load())
            m_nodeLostAtMs.store(GetClock().tickMs());
        m_nodeLost.store(lost);
    }
    uint32_t NodeLostAtMs() const { return m_nodeLostAtMs.load(); }
    // The SDO requests of the running state: a time-out counts, any answer
    // of the slave (a value or an abort) clears the count. Two time-outs
    // in a row make the slave silent.
    void NoteSdoOutcome(bool timedOut) {
        if (timedOut)
            m_sdoTimeouts.fetch_add(1);
        else
            m_sdoTimeouts.store(0);
    }
    bool IsSlaveSilent() const { return m_sdoTimeouts.load() >= kSilentAfterTimeouts; }
    static constexpr int kSilentAfterTimeouts = 2;
    bool IsSuspended() const { return m_suspended.load(); }
    void Suspend() { m_suspended.store(true); }
    // "Comm State %s Module State %s\n\r..." rebuilt when a state changed;
    // true when it changed since the last call. The states are those the
    // worker last published (PublishCommState; "??" before): a window
    // never reaches into the stack, which only the worker drives.
    virtual bool GetCommStateText(std::string& text);
    // The worker's report of the stack's NMT and module states.
    void PublishCommState(uint8_t nmt, uint8_t module) {
        m_seenNmt.store(nmt);
        m_seenModule.store(module);
    }

    // ----- collaborators -----
    // The directory's clock (SetClock, GetClock) times the worker and the
    // waits for it; the stack keeps time by the clock it was given, which
    // is to be the same one.
    // The EDS reader: fills the directory, 0 or -1 (a failure other than
    // a cancelled file choice leaves a fatal error with its text).
    using EdsLoader = std::function<int(CCANopenOD& od, const std::string& title)>;
    static void SetEdsLoader(EdsLoader loader);
    int LoadEDS(const std::string& title);

    // Value preparation: storage for every subindex, 0x6040/0x6041 in hex.
    void PrepareValues();
    CCANopenEntry* FindCANopenEntry(uint16_t index) const;
    // Whether the directory was started with the remembered slave.
    bool UsesRememberedSlave() const { return m_rememberedSlave.load(); }
    void SetUsesRememberedSlave(bool value) { m_rememberedSlave.store(value); }

    // The worker routine of bus interface 7 (argument: the directory).
    static unsigned StartupRoutine(void* argument);

private:
    settings::Settings& m_settings;
    friend class CANopenWorker;
    friend class CANopenStartup;
    friend class CANopenStartupSteps;
    // Waits while the entry's transfer state is request, at most the
    // transfer limit; a request still pending then is withdrawn when
    // withdraw is set (0 or CO_ABORT_TIMEOUT).
    uint32_t waitWhileRequested(CODEntry* entry, uint8_t request, bool withdraw = true);
    int storeOrRestore(uint16_t index, uint8_t subindex, bool store);

    mutable std::mutex m_dataLock; // slaves, names, failure, lists, missing objects
    std::vector<CANopenSlave> m_slaves;
    std::string m_slaveDeviceName;
    std::string m_edsProductName;
    CANopenSdoFailure m_lastFailure;
    std::vector<uint16_t> m_missingObjects;
    std::vector<canopen::PdoMapRecord> m_tpdoList;
    std::vector<canopen::PdoMapRecord> m_rpdoList;
    std::string m_commStateText;
    int m_lastNmt = -1, m_lastModule = -1, m_lastDrive = -1;

    std::atomic<uint32_t> m_edsRevision{0};
    std::atomic<uint8_t> m_baudrateIndex{8};
    std::atomic<bool> m_nodeLost{false};
    std::atomic<uint32_t> m_nodeLostAtMs{0};
    std::atomic<int> m_sdoTimeouts{0};
    std::atomic<bool> m_suspended{false};
    std::atomic<bool> m_abortRequested{false};
    // Bit 16 marks a waiting NMT command; 0 waiting, 1 sent, 2 not sent.
    std::atomic<uint32_t> m_nmtRequest{0};
    std::atomic<int> m_nmtResult{0};
    std::mutex m_progressLock;
    DomainProgress m_domainProgress;
    std::atomic<uint8_t> m_seenNmt{0xFF};
    std::atomic<uint8_t> m_seenModule{0xFF};
    std::atomic<bool> m_rememberedSlave{false};
    std::atomic<uint32_t> m_transferTimeoutMs{10000};
    std::atomic<bool> m_shutDownDone{false};
    std::unique_ptr<canopen::BusLog> m_busLog;
    uint16_t m_lastJogRequest = 0xFFFF;
    // Positioning sub-state of the drive operations; 0xFF (none) for
    // every new directory.
    std::atomic<uint8_t> m_ppmState{0xFF};
    // The CiA 402 state last told to the views (WM_OD_DRIVE_SM_INFO).
    std::atomic<uint8_t> m_lastStateMachineInfo{0xFF};
};

// Cyclic PDO update of the running state: on when the control starts,
// off while the slave's PDO mapping is being changed.
extern std::atomic<bool> g_bCyclicPdoUpdate;
