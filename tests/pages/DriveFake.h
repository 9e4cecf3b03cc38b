// A fake drive directory for the drive pages: the scripted directory's call
// log, with a drive behind the drive operations. A positioning goes through
// the drive states 1 -> 4 -> 6 while the position moves toward its target,
// one Step() at a time; an enable without a positioning ends in state 2.
// The CANopen and PROFIdrive variants differ in GetODType only.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "objectdirectory/ScriptedOD.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "settings/Language.h"
#include "support/TestEnv.h"
#include "trace/Error.h"

namespace drivefake {

class FakeDrive : public testod::CScriptedOD {
public:
    // Each of these five scripted calls answers 1.0, so positions and speeds pass through
    // unscaled.
    explicit FakeDrive(int32_t family) : CScriptedOD(script(family)), m_family(family) {
        for (const char* factor : {"GetPositionFactor", "GetVelocityEncoderFactor", "GetAccelerationFactor",
                                   "GetPositionEncoderResolution", "GetVelocityEncoderResolution"})
            SetResult(factor, 1.0);
    }

    // ----- the drive -----
    double limitMin = 0.0, limitMax = 1000.0;
    double softMin = -1.0, softMax = -1.0;
    double actual = 0.0, target = 0.0;
    // With target 1000 from 0: the start sets TRAVERSING, the first Step moves it to
    // SETPOINT_SENT, and four more Steps reach 250, 500, 750 and 1000. The last of these ends in
    // TRAVERSING_TASK_DONE.
    double stepSize = 250.0; // position change per Step()
    double velocityPercent = 0.0;
    double maxVelocity = 3000.0, maxAcc = 10000.0, maxDec = 10000.0;
    int32_t maxCurrent = 1000;
    float current = 1.5f, maxCurrentReal = 3.0f, temperature = 45.0f;
    uint8_t unit = 1;
    // Indexed by the selector of GetDriveParameterState; a selector of 4 or more reads 0.
    uint16_t parameterState[4] = {0, 0, 0, 0};
    bool moving = false;
    bool started = false;
    // Each SetDriveJogging call is appended, so tests can check both order and direction.
    std::vector<std::pair<bool, int>> jogging; // (on, direction) in call order
    std::vector<double> pvTargets;

    // One step of the drive's own work, as its worker would do it.
    void Step() {
        const uint8_t state = GetDriveState();
        // Nothing moves until StartDriveTraversingTask sets started, and again after a task is
        // done.
        if (!started)
            return;
        // While the hold flag is set, each Step forces OPERATION_ENABLED and the position stays
        // where it is.
        if (m_bHoldOperationEnabled.load()) {
            SetDriveState(DRIVE_STATE_OPERATION_ENABLED);
            return;
        }
        if (state == DRIVE_STATE_TRAVERSING) {
            SetDriveState(DRIVE_STATE_SETPOINT_SENT);
            return;
        }
        if (state == DRIVE_STATE_SETPOINT_SENT) {
            // The clamp limits a step to stepSize: with actual 500 and target 600, delta is 100,
            // so this step finishes the task.
            const double delta = std::clamp(target - actual, -stepSize, stepSize);
            actual += delta;
            moving = actual != target;
            if (!moving) {
                // Cleared so that later Steps do nothing until the next start.
                started = false;
                SetDriveState(DRIVE_STATE_TRAVERSING_TASK_DONE);
            }
        }
    }

    int32_t GetODType() override {
        // The base call only puts the call in the log; the family comes from the constructor.
        CScriptedOD::GetODType();
        return m_family;
    }
    double GetDrivePositionLimitMin() override { return limitMin; }
    double GetDrivePositionLimitMax() override { return limitMax; }
    double GetDrivePositionSoftwareLimitMin() override { return softMin; }
    double GetDrivePositionSoftwareLimitMax() override { return softMax; }
    // Each setter calls the base first, so the call appears in the log, and then stores the value,
    // so the matching getter returns it.
    void SetDrivePositionLimitMin(double v) override {
        CScriptedOD::SetDrivePositionLimitMin(v);
        limitMin = v;
    }
    void SetDrivePositionLimitMax(double v) override {
        CScriptedOD::SetDrivePositionLimitMax(v);
        limitMax = v;
    }
    void SetDrivePositionSoftwareLimitMin(double v) override {
        CScriptedOD::SetDrivePositionSoftwareLimitMin(v);
        softMin = v;
    }
    void SetDrivePositionSoftwareLimitMax(double v) override {
        CScriptedOD::SetDrivePositionSoftwareLimitMax(v);
        softMax = v;
    }
    double GetDrivePositionActualValue() override { return actual; }
    double GetDriveTargetPosition() override { return target; }
    void SetDriveTargetPosition(double position, int32_t flag) override {
        CScriptedOD::SetDriveTargetPosition(position, flag);
        target = position;
    }
    uint16_t GetDriveParameterState(uint8_t selector) override { return selector < 4 ? parameterState[selector] : 0; }
    int32_t GetDriveMaxCurrent() override { return maxCurrent; }
    double GetDriveMaxProfileVelocity() override { return maxVelocity; }
    double GetDriveMaxAccelerationLimit() override { return maxAcc; }
    double GetDriveMaxDecelerationLimit() override { return maxDec; }
    // Always 25.0, whatever was set.
    double GetDriveProfileVelocityPercent() override { return 25.0; }
    double GetDriveVelocityActualValue() override { return velocityPercent; }
    float GetDriveCurrentActualValue() override { return current; }
    float GetDriveMaxCurrentReal() override { return maxCurrentReal; }
    float GetDriveTemperature() override { return temperature; }
    bool IsDriveMoving() override { return moving; }
    uint8_t GetDrivePositionUnit() override { return unit; }
    void StartDriveTraversingTask() override {
        CScriptedOD::StartDriveTraversingTask();
        // started is set even under hold, but the state changes only without hold; under hold,
        // Step then forces OPERATION_ENABLED.
        started = true;
        if (!m_bHoldOperationEnabled.load())
            SetDriveState(DRIVE_STATE_TRAVERSING);
    }
    void SetDriveJogging(bool on, uint8_t direction) override {
        CScriptedOD::SetDriveJogging(on, direction);
        jogging.emplace_back(on, direction);
    }
    void SetDrivePVTargetSpeed(double percent) override {
        CScriptedOD::SetDrivePVTargetSpeed(percent);
        pvTargets.push_back(percent);
    }
    std::string GetDriveStateAsString() override { return "Fault 0x2310"; }

private:
    // Only the family is set; the script's other fields keep their defaults.
    static testod::Script script(int32_t family) {
        testod::Script s;
        s.family = family;
        return s;
    }
    int32_t m_family;
};

class DrivePageFixture : public ::testing::TestWithParam<int32_t> {
protected:
    // Prompts are installed process-wide and removed in TearDown, because the prompts member is
    // destroyed along with the fixture.
    void SetUp() override {
        CError::Reset();
        g_language.store(1);
        CObjectDirectory::SetBusInterface(7);
        plat::setPrompts(&prompts);
    }
    void TearDown() override { plat::setPrompts(nullptr); }

    size_t count(const std::string& part) const {
        return std::count_if(shown.begin(), shown.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // Counts log entries that begin with prefix (rfind at position 0). drive must already be
    // created, since it starts out empty.
    size_t calls(const std::string& prefix) const {
        const auto log = drive->Calls();
        return std::count_if(log.begin(), log.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }

    // Declared before prompts, whose callback appends here, so it is constructed first.
    std::vector<std::string> shown;
    plat::HeadlessPrompts prompts{[this](const std::string& line) { shown.push_back(line); }};
    testenv::IsolatedEnv env;
    plat::ManualClock clock;
    plat::QueueView view;
    std::unique_ptr<FakeDrive> drive;
};

} // namespace drivefake
