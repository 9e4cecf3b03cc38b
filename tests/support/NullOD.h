// A directory whose bus operations do nothing and answer neutrally: 0,
// false, an empty text, no devices, and neither family for GetODType. A
// fake derives from it and overrides only the operations its tests give a
// meaning to.
//
// Each operation tells its call, with its arguments as the test reads them
// ("SetDriveSpeed(100,0)", "GetDevice(2)"), to Record and takes its answer
// from Answer or TextAnswer by the operation's name ("GetDriveTemperature").
// A fake that logs calls or scripts answers overrides those three and none
// of the operations. GetODType is asked everywhere and is no bus
// operation: it is not recorded. shutDown stops a worker a test started.
#pragma once
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <string>

#include "objectdirectory/ObjectDirectory.h"

namespace testod {

class CNullOD : public CObjectDirectory {
public:
    // ----- the directory and its devices -----
    int32_t GetODType() override { return 0; }
    void shutDown() override {
        Record("shutDown()");
        stopThread();
    }
    void FreeDll() override { Record("FreeDll()"); }
    uint16_t GetDevice(uint16_t position) override { return ask<uint16_t>("GetDevice", position); }
    uint16_t GetNumberOfDevices() override { return ask<uint16_t>("GetNumberOfDevices"); }
    std::string GetDeviceDiagnostics(uint16_t busAddress) override {
        return askText("GetDeviceDiagnostics", busAddress);
    }
    std::string GetDeviceConfig(uint16_t busAddress) override { return askText("GetDeviceConfig", busAddress); }
    bool IsWarningActive() override { return ask<bool>("IsWarningActive"); }
    std::string GetWarningText() override { return askText("GetWarningText"); }
    std::string GetEmcyCaption() override { return askText("GetEmcyCaption"); }
    void StoreParameters() override { Record("StoreParameters()"); }
    void RestoreParameters() override { Record("RestoreParameters()"); }
    uint32_t GetFirmwareBytesTransferred() override { return ask<uint32_t>("GetFirmwareBytesTransferred"); }
    void AbortFirmwareDownload() override { Record("AbortFirmwareDownload()"); }

    // ----- the drive's scaling and limits -----
    double GetPositionFactor() override { return ask<double>("GetPositionFactor"); }
    double GetVelocityEncoderFactor() override { return ask<double>("GetVelocityEncoderFactor"); }
    double GetVelocityFactor1() override { return ask<double>("GetVelocityFactor1"); }
    double GetVelocityFactor2() override { return ask<double>("GetVelocityFactor2"); }
    double GetAccelerationFactor() override { return ask<double>("GetAccelerationFactor"); }
    double GetPositionEncoderResolution() override { return ask<double>("GetPositionEncoderResolution"); }
    double GetVelocityEncoderResolution() override { return ask<double>("GetVelocityEncoderResolution"); }
    uint8_t GetDrivePositionUnit() override { return ask<uint8_t>("GetDrivePositionUnit"); }
    int32_t GetDriveMaxCurrent() override { return ask<int32_t>("GetDriveMaxCurrent"); }
    void SetDriveMaxCurrent(int32_t value) override { Record(call("SetDriveMaxCurrent", value)); }
    float GetDriveMaxCurrentReal() override { return ask<float>("GetDriveMaxCurrentReal"); }
    double GetDriveMaxProfileVelocity() override { return ask<double>("GetDriveMaxProfileVelocity"); }
    double GetDriveMaxAccelerationLimit() override { return ask<double>("GetDriveMaxAccelerationLimit"); }
    double GetDriveMaxDecelerationLimit() override { return ask<double>("GetDriveMaxDecelerationLimit"); }
    double GetDrivePositionLimitMin() override { return ask<double>("GetDrivePositionLimitMin"); }
    double GetDrivePositionLimitMax() override { return ask<double>("GetDrivePositionLimitMax"); }
    void SetDrivePositionLimitMin(double value) override { Record(call("SetDrivePositionLimitMin", value)); }
    void SetDrivePositionLimitMax(double value) override { Record(call("SetDrivePositionLimitMax", value)); }
    double GetDrivePositionSoftwareLimitMin() override { return ask<double>("GetDrivePositionSoftwareLimitMin"); }
    double GetDrivePositionSoftwareLimitMax() override { return ask<double>("GetDrivePositionSoftwareLimitMax"); }
    void SetDrivePositionSoftwareLimitMin(double value) override {
        Record(call("SetDrivePositionSoftwareLimitMin", value));
    }
    void SetDrivePositionSoftwareLimitMax(double value) override {
        Record(call("SetDrivePositionSoftwareLimitMax", value));
    }

    // ----- the drive's state and values -----
    int8_t GetOperationMode() override { return ask<int8_t>("GetOperationMode"); }
    std::string GetDriveStateAsString() override { return askText("GetDriveStateAsString"); }
    uint16_t GetDriveParameterState(uint8_t selector) override {
        return ask<uint16_t>("GetDriveParameterState", selector);
    }
    bool IsDriveMoving() override { return ask<bool>("IsDriveMoving"); }
    double GetDriveProfileVelocityPercent() override { return ask<double>("GetDriveProfileVelocityPercent"); }
    double GetDrivePositionActualValue() override { return ask<double>("GetDrivePositionActualValue"); }
    double GetDriveTargetPosition() override { return ask<double>("GetDriveTargetPosition"); }
    double GetDriveVelocityActualValue() override { return ask<double>("GetDriveVelocityActualValue"); }
    float GetDriveCurrentActualValue() override { return ask<float>("GetDriveCurrentActualValue"); }
    float GetDriveTemperature() override { return ask<float>("GetDriveTemperature"); }
    uint16_t GetSTW() override { return ask<uint16_t>("GetSTW"); }
    uint16_t GetZSW() override { return ask<uint16_t>("GetZSW"); }

    // ----- the drive operations -----
    void WriteControlWord(uint16_t value) override { Record(call("WriteControlWord", value)); }
    void SetSTW(uint16_t controlWord, bool wait) override { Record(call("SetSTW", controlWord, wait)); }
    void DriveDoReferencing(int32_t position) override { Record(call("DriveDoReferencing", position)); }
    void HaltDrive() override { Record("HaltDrive()"); }
    void SetDriveTargetPosition(double position, int32_t flag) override {
        Record(call("SetDriveTargetPosition", position, flag));
    }
    void SetDriveSpeed(double percent, int32_t flag) override { Record(call("SetDriveSpeed", percent, flag)); }
    void SetDrivePVTargetSpeed(double percent) override { Record(call("SetDrivePVTargetSpeed", percent)); }
    void SetDriveAcceleration(int16_t percent, int32_t flag) override {
        Record(call("SetDriveAcceleration", percent, flag));
    }
    void SetDriveDeceleration(int16_t percent, int32_t flag) override {
        Record(call("SetDriveDeceleration", percent, flag));
    }
    void SetDriveJogDeceleration(int16_t percent) override { Record(call("SetDriveJogDeceleration", percent)); }
    void SetDriveJogAcceleration(int16_t percent) override { Record(call("SetDriveJogAcceleration", percent)); }
    void SetDriveJogVelocoty(int16_t percent) override { Record(call("SetDriveJogVelocoty", percent)); }
    void SetDriveJogging(bool on, uint8_t direction) override { Record(call("SetDriveJogging", on, direction)); }
    void StartDriveTraversingTask() override { Record("StartDriveTraversingTask()"); }
    void FinishDriveTask() override { Record("FinishDriveTask()"); }
    void ResetDriveTask() override { Record("ResetDriveTask()"); }

protected:
    // Where the calls go and the answers come from; called on the window
    // thread and on the worker alike.
    virtual void Record(const std::string& call) { (void)call; }
    virtual double Answer(const char* operation) {
        (void)operation;
        return 0.0;
    }
    virtual std::string TextAnswer(const char* operation) {
        (void)operation;
        return {};
    }

    // "Name(a,b)": numbers in decimal (real numbers as %g), flags as 1 or 0.
    template <class... Args> static std::string call(const char* operation, Args... args) {
        std::string list;
        ((list += (list.empty() ? "" : ","), list += argument(args)), ...);
        std::string text = operation;
        text += "(";
        text += list;
        text += ")";
        return text;
    }

private:
    template <class T, class... Args> T ask(const char* operation, Args... args) {
        Record(call(operation, args...));
        return static_cast<T>(Answer(operation));
    }
    template <class... Args> std::string askText(const char* operation, Args... args) {
        Record(call(operation, args...));
        return TextAnswer(operation);
    }
    static std::string argument(bool value) { return value ? "1" : "0"; }
    static std::string argument(double value) {
        char buffer[48];
        std::snprintf(buffer, sizeof buffer, "%g", value);
        return buffer;
    }
    template <std::integral T> static std::string argument(T value) {
        return std::to_string(static_cast<long long>(value));
    }
};

} // namespace testod
