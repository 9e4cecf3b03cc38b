// A directory and entry driven by a script, for the tests of the directory
// core and of its users (the control). Every bus operation answers a value
// the test gives and is written to a call log; the worker routine plays a
// start-up run and serves the entries' transfer requests.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "objectdirectory/ODEntry.h"
#include "objectdirectory/ObjectDirectory.h"

namespace testod {

struct ElementSpec {
    uint16_t size = 4;
    bool isSigned = false;
};

// An entry with a given element layout; elements lie one after another.
class CScriptedEntry : public CODEntry {
public:
    // Lays out the elements with the given values (little-endian), as a bus
    // family does when it builds an entry.
    CScriptedEntry(uint16_t number, const std::string& name, std::vector<ElementSpec> elements,
                   uint16_t dataType = DATA_TYPE_UNSIGNED32, std::vector<uint32_t> values = {});

    void Serialize(std::iostream& ar, bool storing) override;
    uint32_t GetSize(uint8_t subindex) const override;
    bool IsSigned(uint8_t subindex) const override;
    uint32_t GetOffset(uint8_t subindex) const override;
    std::string GetSubindexName(uint8_t subindex) const override;
    void FillDescriptionHeaders() override;
    bool IsDownloadParameter(uint8_t subindex) const override;

    // Subindex names for GetSubindexName (index = subindex).
    std::vector<std::string> subindexNames;

private:
    std::vector<ElementSpec> m_elements;
};

struct ScriptedEntrySpec {
    uint16_t number = 0;
    std::string name;
    std::vector<ElementSpec> elements{ElementSpec{}};
    std::vector<uint32_t> values;
    uint16_t dataType = DATA_TYPE_UNSIGNED32;
    uint8_t cyclic = CYCLIC_NONE;
};

// What the worker routine plays.
struct Script {
    // Which error check the routine runs (OD_TYPE_CANOPEN or OD_TYPE_PROFIDRIVE);
    // also what GetODType answers.
    int32_t family = OD_TYPE_CANOPEN;
    // Slaves the scan "finds" (GetNumberOfDevices / GetDevice).
    std::vector<uint16_t> devices{5};
    // Entries added in state 13.
    std::vector<ScriptedEntrySpec> entries;
    // Records this error during the bus scan instead of offering a slave.
    bool fatalAtScan = false;
    // Longest sleep of the worker between passes (it is woken earlier by
    // transfer requests, SetDevice and stop requests).
    uint32_t idleMs = 20;
    // Called on the worker thread at each pass in state 16.
    std::function<void(class CScriptedOD&)> onRunningPass;
    // Called by the destructor with the call log: what had been done to the
    // directory when its owner deleted it.
    std::function<void(const std::vector<std::string>& calls)> onDestroyed;
};

class CScriptedOD : public CObjectDirectory {
public:
    explicit CScriptedOD(Script script = Script());
    ~CScriptedOD() override;

    // The routine to hand to StartThread; its argument is the CScriptedOD.
    static unsigned WorkerRoutine(void* argument);

    // Registers this class with ODFactory for a bus interface id.
    static void Register(uint8_t busInterface, Script script = Script());

    // The call log ("SetDriveTargetPosition(12.5,0)", "shutDown()", ...).
    std::vector<std::string> Calls() const;
    bool WasCalled(const std::string& prefix) const;
    // Results of the value operations by operation name (default 0).
    void SetResult(const std::string& operation, double value);
    void SetTextResult(const std::string& operation, const std::string& text);

    // Writes the worker has served: entry number, subindex, value.
    struct ServedWrite {
        uint16_t number;
        uint8_t subindex;
        uint32_t value;
    };
    std::vector<ServedWrite> ServedWrites() const;
    int ServedReads() const;
    int Passes() const;

    // ----- the bus operations -----
    uint32_t GetFirmwareBytesTransferred() override;
    void AbortFirmwareDownload() override;
    bool IsWarningActive() override;
    std::string GetWarningText() override;
    int32_t GetODType() override;
    void shutDown() override;
    void FreeDll() override;
    uint16_t GetDevice(uint16_t position) override;
    uint16_t GetNumberOfDevices() override;
    std::string GetDeviceDiagnostics(uint16_t busAddress) override;
    std::string GetDeviceConfig(uint16_t busAddress) override;
    void StoreParameters() override;
    void RestoreParameters() override;
    int8_t GetOperationMode() override;
    void DriveDoReferencing(int32_t position) override;
    std::string GetEmcyCaption() override;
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

    // The worker-frame pieces, reachable by tests that write their own routine.
    using CObjectDirectory::CheckErrorCANopen;
    using CObjectDirectory::CheckErrorPROFIdrive;
    using CObjectDirectory::CheckStopRequest;
    using CObjectDirectory::IsStopRequested;
    using CObjectDirectory::SignalEnd;
    using CObjectDirectory::WaitForWork;

private:
    unsigned run();
    void addScriptEntries();
    void serveTransfers();
    void log(const std::string& call);
    double result(const char* operation) const;
    std::string textResult(const char* operation) const;

    Script m_script;
    mutable std::mutex m_logLock;
    std::vector<std::string> m_calls;
    std::map<std::string, double> m_results;
    std::map<std::string, std::string> m_textResults;
    std::vector<ServedWrite> m_writes;
    int m_reads = 0;
    int m_passes = 0;
};

} // namespace testod
