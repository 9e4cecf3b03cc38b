/*
 * Runs the PROFIdrive state machine of one drive through its parameter port: window-side calls
 * (set-points, traversing, velocity, referencing, jogging, halt, reset) write parameters and
 * control-word bits, while `step`, run by the worker on each pass, reads the status word and moves
 * the state machine through switch-on, operation enabled, traversing and ramp-generator states.
 * Both sides change the control word under `m_motion.stwLock` and keep a copy of it in
 * `m_motion.stw`. Shared flags such as `tc1Done`, `referencingRequested`, the port's hold flag and
 * the drive state carry each request from a window call to the step that acts on it. `CheckState`
 * re-derives the state from the two words outside the step.
 */
#include "profidrive/drive/DriveControl.h"

#include <iterator>

#include "objectdirectory/ODEntry.h"
#include "objectdirectory/ObjectDirectory.h"
#include "platform/Text.h"
#include "profidrive/drive/PROFIdriveSM.h"
#include "profidrive/drive/Scaling.h"
#include "settings/Language.h"
#include "trace/Error.h"
#include "trace/Trace.h"

using plat::format;
using settings::text;

namespace profidrive {

using namespace PROFIdriveSM;

namespace {
// The parameters the operations use.
constexpr uint16_t kStwPnu = 967, kZswPnu = 968, kOperatingModePnu = 930, kControlPrioPnu = 928;
constexpr uint16_t kReferencePnu = 3, kActualPositionPnu = 100, kTargetPositionPnu = 200, kWindowPnu = 304;
// Status word bits the step looks at.
constexpr uint16_t kZswReadyToSwitchOn = 0x0001, kZswReady = 0x0002, kZswEnabled = 0x0004, kZswFault = 0x0008,
                   kZswInhibit = 0x0040, kZswAcknowledge = 0x1000, kZswStopped = 0x2000;
constexpr uint16_t kStwReferencing = 0x0800;
} // namespace

// ----- helpers -----

uint16_t DriveControl::stwCopy() {
    // Prefers the port's held P967 value and falls back to the atomic copy only when the port has
    // no control-word parameter.
    return m_port.has(kStwPnu) ? static_cast<uint16_t>(m_port.raw(kStwPnu)) : m_motion.stw.load();
}

// The copy is stored before the port write, so `stwCopy` still has the new word where P967 is
// absent.
void DriveControl::writeStw(uint16_t stw) {
    m_motion.stw.store(stw);
    m_port.write(kStwPnu, 0, stw);
}

// Applies numbered transition `number` to the current word and writes the result. Callers in this
// file call it either from the step, which holds `stwLock`, or from `changeStw`.
uint16_t DriveControl::stwTransition(int number) {
    const uint16_t stw = transition(stwCopy(), number);
    writeStw(stw);
    return stw;
}

// Callers must not already hold `stwLock`, because `std::mutex` is not recursive. `HaltDrive`,
// `SetDriveJogging` and `ResetDriveTask` call it from outside the step.
template <class F> uint16_t DriveControl::changeStw(F change) {
    std::lock_guard<std::mutex> lock(m_motion.stwLock);
    const auto stw = static_cast<uint16_t>(change(stwCopy()));
    writeStw(stw);
    return stw;
}

// Every state change carries the port's fault substate, so `NewState` sees the same substate that
// `fault()` and `GetDriveStateAsString` look at.
void DriveControl::newState(int state) { NewState(state, m_port.faultSubstate()); }

void DriveControl::enter(int state) {
    newState(state);
    announce();
}

void DriveControl::announce() { m_port.announce(static_cast<uint8_t>(GetState())); }

// The step runs on every pass of the worker; a state that stays gives the
// same text again, which is neither posted nor traced again while it is
// still the status shown.
void DriveControl::stepStatus(const std::string& status) {
    // The match is a suffix test on "\r\n" plus the text. For example, a shown status ending in
    // "\r\nSA1, STW=0000, ZSW=0040" suppresses a second "SA1, STW=0000, ZSW=0040", but a changed
    // ZSW is posted.
    const std::string shown = m_port.statusText();
    const std::string line = "\r\n" + status;
    if (shown.size() >= line.size() && shown.compare(shown.size() - line.size(), line.size(), line) == 0)
        return;
    m_port.setStatus(status);
    Trace("\r\nSTATE_MACHINE: %s", status.c_str());
}

// ----- words and states -----

uint16_t DriveControl::GetSTW() { return static_cast<uint16_t>(m_port.raw(kStwPnu)); }
uint16_t DriveControl::GetZSW() { return static_cast<uint16_t>(m_port.raw(kZswPnu)); }

// Returns -1 when P930 is absent. Callers cast it differently: `CheckState` widens it to 0xFFFF,
// while the step lambdas go through `uint8_t` and give 0x00FF.
int8_t DriveControl::GetOperationMode() {
    return m_port.has(kOperatingModePnu) ? static_cast<int8_t>(m_port.raw(kOperatingModePnu)) : static_cast<int8_t>(-1);
}

void DriveControl::SetSTW(uint16_t stw, bool wait) {
    const bool present = m_port.has(kStwPnu);
    {
        std::lock_guard<std::mutex> lock(m_motion.stwLock);
        writeStw(stw);
    }
    // Without P967 there is no transfer to wait for. Otherwise it polls at most 4 x 50 ms,
    // stopping early once the write leaves the requested state or the worker stops.
    if (!present || !wait)
        return;
    int retry = 0;
    for (; retry < 4 && m_port.transferState(kStwPnu) == TRANSFER_WRITE_REQUESTED && m_port.workerRunning(); ++retry)
        m_port.sleepMs(50);
    Trace("\r\nPROFIdriveSM::SetSTW(): retry=%d, bWantUpdate=%d", retry, m_port.transferState(kStwPnu));
}

std::string DriveControl::GetWarningText() {
    // One line ("\n" and the text) for each table entry that shares a bit
    // with P953, in table order.
    if (!IsWarningActive() || !m_port.has(953))
        return {};
    // The bits are whatever P953 holds once the read has been requested. A zero word skips the
    // table and yields an empty string.
    m_port.requestRead(953);
    const uint32_t bits = m_port.raw(953);
    std::string out;
    if (bits != 0)
        for (const auto& [mask, t] : m_port.warningTexts())
            if (bits & mask)
                out += "\n" + t;
    Trace("P953=0x%04x (%s)", bits, out.c_str());
    return out;
}

std::string DriveControl::GetDriveStateAsString() {
    std::string s = GetStateText();
    // A fault number is added only in SA11 with fault substate 1 and P947 present. Every other
    // case returns the bare state text.
    if (GetState() != SA11 || m_port.faultSubstate().load() != 1 || !m_port.has(947))
        return s;
    // A fresh fault number: up to 10 x 100 ms for the worker.
    int retry = 0;
    // When the worker is not running or the read request is refused, `retry` stays 0 and the P947
    // value already held is used. The wait is at most 10 x 100 ms.
    if (m_port.workerRunning() && m_port.requestRead(947))
        for (; retry < 10 && m_port.transferState(947) == TRANSFER_READ_REQUESTED && m_port.workerRunning(); ++retry)
            m_port.sleepMs(100);
    const auto fault = static_cast<uint16_t>(m_port.raw(947));
    Trace("\r\nGetDriveStateAsString(): SA11, P947=%d  (retry=%d)", fault, retry);
    // Fault number 0 leaves the state text unchanged, for example a plain SA11 text with nothing
    // appended.
    if (fault != 0) {
        s += format("P947:0=%d. ", fault) + m_port.faultText(fault);
        Trace("\r\n%s", s.c_str());
    }
    return s;
}

// `text` takes the English and German strings and chooses one by the current language.
std::string DriveControl::GetEmcyCaption() { return text("Failure messages ", "Störungsmeldungen "); }

// ----- set-points -----

void DriveControl::SetDriveTargetPosition(double millimetres, int32_t subindex) {
    // The subindex is truncated to 8 bits, and the converted position is sent as the bit pattern
    // of a 32-bit value.
    m_port.write(kTargetPositionPnu, static_cast<uint8_t>(subindex),
                 static_cast<uint32_t>(MillimetresToPosition(millimetres)));
}

void DriveControl::SetDriveSpeed(double percent, int32_t subindex) {
    // The signed N2 value goes to P201 as its 16-bit pattern. For example, -1 is sent as 0xFFFF.
    const int16_t n2 = PercentToN2(percent);
    Trace("\r\nCPROFIdriveOD::SetDriveSpeed(): TargetSpeed=%f, TargetSpeedN2 = %d", percent, n2);
    m_port.write(201, static_cast<uint8_t>(subindex), static_cast<uint16_t>(n2));
}

void DriveControl::SetDriveAcceleration(int16_t percent, int32_t subindex) {
    // P202 and P203 take the acceleration and deceleration as N2 values in the same 16-bit form as
    // the speed.
    m_port.write(202, static_cast<uint8_t>(subindex), static_cast<uint16_t>(PercentToN2(percent)));
}

void DriveControl::SetDriveDeceleration(int16_t percent, int32_t subindex) {
    m_port.write(203, static_cast<uint8_t>(subindex), static_cast<uint16_t>(PercentToN2(percent)));
}

// P204 to P206 hold the jog set-points, always written to subindex 0.
void DriveControl::SetDriveJogVelocoty(int16_t percent) {
    const int16_t n2 = PercentToN2(percent);
    Trace("\r\nCPROFIdriveOD::SetDriveJogVelocoty(): TargetSpeed=%d, TargetSpeedN2 = %d", percent, n2);
    m_port.write(204, 0, static_cast<uint16_t>(n2));
}

void DriveControl::SetDriveJogAcceleration(int16_t percent) {
    const int16_t n2 = PercentToN2(percent);
    Trace("\r\nCPROFIdriveOD::SetDriveJogAcceleration(): TargetAcc=%d, TargetAccN2 = %d", percent, n2);
    m_port.write(205, 0, static_cast<uint16_t>(n2));
}

void DriveControl::SetDriveJogDeceleration(int16_t percent) {
    const int16_t n2 = PercentToN2(percent);
    Trace("\r\nCPROFIdriveOD::SetDriveJogDeceleration(): TargetDec=%d, TargetDecN2 = %d", percent, n2);
    m_port.write(206, 0, static_cast<uint16_t>(n2));
}

void DriveControl::SetDriveMaxCurrent(int32_t value) { m_port.write(302, 0, static_cast<uint32_t>(value)); }

void DriveControl::setLimit(uint16_t pnu, double millimetres, const char* traceName) {
    // A limit parameter the drive does not have is skipped silently. After the write it waits at
    // most 100 x 10 ms for the transfer.
    if (!m_port.has(pnu))
        return;
    m_port.write(pnu, 0, static_cast<uint32_t>(MillimetresToPosition(millimetres)));
    int retry = 0;
    for (; retry < 100 && m_port.transferState(pnu) == TRANSFER_WRITE_REQUESTED && m_port.workerRunning(); ++retry)
        m_port.sleepMs(10);
    Trace("\nSetDrivePositionLimit%s(): retry=%d", traceName, retry);
}

// ----- actual values and factors -----

template <class F> double DriveControl::readOr(uint16_t pnu, double fallback, F convert) {
    // An absent parameter returns `fallback` without a request. A present one has a read
    // requested, then converts the value the port holds at that moment.
    if (!m_port.has(pnu))
        return fallback;
    m_port.requestRead(pnu);
    return convert(m_port.value(pnu));
}

double DriveControl::GetDrivePositionActualValue() {
    return readOr(kActualPositionPnu, -1.0, [](int64_t v) { return PositionToMillimetres(static_cast<int32_t>(v)); });
}

double DriveControl::GetDriveTargetPosition() {
    // Unlike the `readOr` getters, no read is requested: it converts the value already held, or
    // -1.0 without P200.
    if (!m_port.has(kTargetPositionPnu))
        return -1.0;
    return PositionToMillimetres(static_cast<int32_t>(m_port.value(kTargetPositionPnu)));
}

double DriveControl::GetDriveVelocityActualValue() {
    return readOr(103, -1.0, [](int64_t v) { return N2ToPercent(static_cast<int16_t>(v)); });
}

double DriveControl::GetDriveProfileVelocityPercent() {
    return readOr(201, -1.0, [](int64_t v) { return N2ToPercent(static_cast<int16_t>(v)); });
}

float DriveControl::GetDriveCurrentActualValue() {
    return static_cast<float>(readOr(101, 0.0, [](int64_t v) { return double(v); }));
}

float DriveControl::GetDriveTemperature() {
    // The raw P102 value is divided by `kPositionScale`, the same divisor the position conversions
    // use.
    return static_cast<float>(readOr(102, 0.0, [](int64_t v) { return double(v) / kPositionScale; }));
}

int32_t DriveControl::GetDriveMaxCurrent() { return static_cast<int32_t>(m_port.value(302)); }
float DriveControl::GetDriveMaxCurrentReal() { return static_cast<float>(m_port.value(302)); }

double DriveControl::GetDriveMaxProfileVelocity() {
    return readOr(514, -1.0, [](int64_t v) { return double(v); });
}
double DriveControl::GetDriveMaxAccelerationLimit() {
    return readOr(515, -1.0, [](int64_t v) { return double(v); });
}

double DriveControl::GetDrivePositionLimitMin() {
    return readOr(300, -1.0, [](int64_t v) { return PositionToMillimetres(static_cast<int32_t>(v)); });
}
double DriveControl::GetDrivePositionLimitMax() {
    return readOr(301, -1.0, [](int64_t v) { return PositionToMillimetres(static_cast<int32_t>(v)); });
}

double DriveControl::GetEncoderResolution() { return static_cast<double>(m_port.value(505)); }

double DriveControl::GetPositionFactor() {
    // A zero P2 returns 0.0 before the division. For example, P1 = 2 x scale, P2 = 4 x scale and
    // P505 = 4096 give 2 / 4 x 4096 = 2048.
    const double pitch = static_cast<double>(m_port.value(2)) / kPositionScale;
    if (pitch == 0.0)
        return 0.0;
    return (static_cast<double>(m_port.value(1)) / kPositionScale) / pitch * GetEncoderResolution();
}

uint16_t DriveControl::GetDriveParameterState(uint8_t selector) {
    // Selectors 0 to 3 pick P201, P202, P203 and P200, in that order. Selector 4 or above returns
    // 0.
    static const uint16_t pnus[] = {201, 202, 203, 200};
    if (selector >= std::size(pnus))
        return 0;
    return m_port.transferStateWord(pnus[selector]);
}

// The drive counts as moving whenever status bit 0x2000 is clear.
bool DriveControl::IsDriveMoving() { return (GetZSW() & kZswStopped) == 0; }

// ----- tasks -----

void DriveControl::HaltDrive() {
    changeStw([](uint16_t stw) { return transition(stw, 29); });
}

void DriveControl::SetDriveJogging(bool on, uint8_t direction) {
    // Off clears both jog bits. On only adds one bit, so switching direction while jogging gives,
    // for example, 0x0100 | 0x0200 = 0x0300.
    changeStw([&](uint16_t stw) -> uint16_t {
        if (!on)
            return stw & ~0x0300;
        return stw | (direction == 0 ? 0x0100 : 0x0200);
    });
}

void DriveControl::selectOperatingMode(uint16_t mode) {
    // The write and its wait happen only when P930 is present and differs. Asking for the current
    // mode costs nothing.
    if (m_port.has(kOperatingModePnu) && m_port.value(kOperatingModePnu) != mode) {
        m_port.write(kOperatingModePnu, 0, mode);
        m_port.waitWhilePending(kOperatingModePnu, TRANSFER_WRITE_REQUESTED, PD_WINDOW_WAIT_MS, 10);
    }
}

uint16_t DriveControl::freshZsw() {
    // The wait's outcome is not checked: after 1000 ms the held ZSW is returned as it stands.
    if (m_port.has(kZswPnu))
        m_port.transferAndWait(kZswPnu, TRANSFER_READ_REQUESTED, 1000);
    return GetZSW();
}

void DriveControl::beginTask(int runningState, uint16_t stw, uint8_t driveState,
                             const std::function<void()>& beforeLook) {
    {
        // Under the lock the worker's step holds: it must not move the
        // state machine between this look and the new state.
        std::lock_guard<std::mutex> lock(m_motion.stwLock);
        if (beforeLook)
            beforeLook();
        // Already in the running state, neither the state nor the word changes. Otherwise SA10
        // makes the step start again from off, with `stw` as the word it builds on.
        if (GetState() != runningState) {
            newState(SA10);
            announce();
            writeStw(stw);
        }
    }
    // The drive state is set after the lock is released, so a step between the two sees SA10 with
    // the previous drive state.
    m_port.setDriveState(driveState);
}

void DriveControl::StartDriveTraversingTask() { startTraversing(false); }

void DriveControl::startTraversing(bool referencing) {
    // Cleared first so the next SC1 pass starts a new task instead of watching the last one.
    m_motion.tc1Done.store(false);
    m_port.setControlPrio();
    // Mode 2 is selected for traversing; the velocity task selects mode 1.
    selectOperatingMode(2);
    const uint16_t zsw = freshZsw();
    const std::string state = GetStateText();
    Trace("\r\nCPROFIdriveOD::StartDriveTraversingTask(): zsw=%04x, State=%s ", zsw, state.c_str());
    m_port.setStatus(format("StartDriveTraversingTask(): zsw=%04x, (%s) ", zsw, state.c_str()));
    // The referencing request is raised under the step's lock with the
    // look at the state: a step that saw it earlier would start the run
    // (SC8), and the look would then take SC8 for a machine to restart and
    // switch the drive off in the middle of its referencing.
    beginTask(SC1, 0x0400, DRIVE_STATE_TRAVERSING, [this, referencing] {
        if (!referencing)
            return;
        m_motion.referencingRequested.store(true);
        m_port.holdOperationEnabled().store(false);
    });
}

void DriveControl::SetDrivePVTargetSpeed(double percent) {
    // -1.0 is the only value that starts velocity mode. Any other value just writes the speed to
    // subindex 0.
    if (percent != -1.0) {
        SetDriveSpeed(percent, 0);
        return;
    }
    selectOperatingMode(1);
    m_port.setControlPrio();
    const uint16_t zsw = freshZsw();
    const std::string state = GetStateText();
    Trace("\n\rCPROFIdriveOD::SetDrivePVTargetSpeed(): zsw=%04x (%s) ", zsw, state.c_str());
    m_port.setStatus(format("SetDrivePVTargetSpeed(): zsw=%04x, (%s) ", zsw, state.c_str()));
    beginTask(SB1, 0, DRIVE_STATE_VELOCITY_MODE);
}

void DriveControl::DriveDoReferencing(int32_t position) {
    Trace("\r\nCPROFIdriveOD::DriveDoReferencing(): iRefPos=%d", position);
    if (m_port.has(kReferencePnu)) {
        // The reference position is written before the traversing start, so `referencingDone`
        // compares against the new P3.
        m_port.write(kReferencePnu, 0, static_cast<uint32_t>(position));
        // Bounded: 5 s, or at once when the worker stops serving.
        m_port.waitWhilePending(kReferencePnu, TRANSFER_WRITE_REQUESTED, PD_WINDOW_WAIT_MS, 10);
    }
    startTraversing(true);
}

void DriveControl::FinishDriveTask() {
    // The done state is set before the lock. The word goes to 0 with SA10 under the lock, and the
    // 200 ms pause follows outside it so the step can run.
    m_port.setDriveState(DRIVE_STATE_TRAVERSING_TASK_DONE);
    {
        std::lock_guard<std::mutex> lock(m_motion.stwLock);
        newState(SA10);
        announce();
        writeStw(0);
    }
    m_port.sleepMs(200);
}

void DriveControl::ResetDriveTask() {
    // The 0xA device family (high nibble of the profile's high byte) keeps
    // its task.
    if (m_port.has(965) && ((m_port.value(965) >> 8) & 0xF0) == 0xA0)
        return;
    // Idle first: the step stops before the enable bit is cleared, so that
    // it cannot set the bit again while the drive takes the word.
    m_port.setDriveState(DRIVE_STATE_IDLE);
    // Transition 4 goes through `changeStw`, which takes the lock itself. Without P967 only the
    // idle state is set.
    if (m_port.has(kStwPnu)) {
        changeStw([](uint16_t stw) { return transition(stw, 4); });
        m_port.sleepMs(200);
    }
}

// ----- the state check -----

bool DriveControl::CheckState() {
    std::lock_guard<std::mutex> lock(m_motion.stwLock);
    // The counter forces a re-evaluation on the 20th call even with unchanged words. For example,
    // after a reset, calls 1 to 19 with the same ZSW and STW return false and call 20 evaluates.
    // It resets only once it reaches 20.
    const uint32_t count = ++m_motion.checkCount;
    const uint16_t zsw = GetZSW();
    const uint16_t stw = GetSTW();
    if (zsw == m_motion.lastZsw && stw == m_motion.lastStw && count != 20)
        return false;
    Trace("\r\nCheckPROFIDRIVEState(): Oldzsw=%04x, Oldstw=%04x", m_motion.lastZsw, m_motion.lastStw);
    Trace("\r\nCPROFIdriveOD::CheckPROFIDRIVEState(): oldZSW=0x%04x, newZSW=0x%04x", m_motion.lastZsw, zsw);
    if (count >= 20)
        m_motion.checkCount = 0;
    m_motion.lastZsw = zsw;
    m_motion.lastStw = stw;
    // The last words are stored before `getState`, so the next call compares against the pair just
    // evaluated.
    newState(getState(zsw, stw, [this] { return static_cast<uint16_t>(GetOperationMode()); }));
    Trace("\r\nPROFIdriveSM::NewState(): zsw=0x%04x, State=%d (%s)", zsw, GetState(), GetStateText().c_str());
    return true;
}

// ----- the step -----

void DriveControl::step() {
    // A reported control-priority error ends the pass before any word is read.
    if (controlPriorityFailed())
        return;
    m_port.requestRead(kZswPnu);
    const uint16_t zsw = GetZSW();
    // While a P200 transfer is pending the step does nothing, so no state acts on a target
    // position still on its way.
    if (m_port.transferState(kTargetPositionPnu) != TRANSFER_IDLE)
        return;

    // Each state's step changes the control word under the lock, so that a
    // window-side change (jogging, halt) made meanwhile is kept; the fault
    // is evaluated under it too, as CheckState evaluates.
    std::unique_lock<std::mutex> lock(m_motion.stwLock);
    // Only a set fault bit re-derives the state here; other changes are left to the state handlers
    // and to `CheckState`.
    if (zsw & kZswFault)
        newState(getState(zsw, stwCopy(),
                          [this] { return static_cast<uint16_t>(static_cast<uint8_t>(GetOperationMode())); }));
    // The task was reset meanwhile: its control word stands.
    if (m_port.driveState() == DRIVE_STATE_IDLE)
        return;
    const uint8_t driveState = m_port.driveState();
    // The state is read once, after any fault re-evaluation, and only that state's handler runs on
    // this pass.
    switch (const int state = GetState()) {
    case SA1:
        switchOnInhibit(zsw);
        break;
    case SA2:
        readyToSwitchOn(zsw);
        break;
    case SA3:
        switchingOn(zsw);
        break;
    case SA4:
        enablingOperation(zsw, driveState);
        break;
    case SA10:
        off2(zsw);
        break;
    case SA11:
        fault();
        break;
    case SC1:
        // The lock is passed on because starting a traversing task releases it for its pause.
        operationEnabled(zsw, driveState, lock);
        break;
    case SC2:
        traversingTaskActive(zsw);
        break;
    case SC8:
        referencing(zsw);
        break;
    case SB1:
    case SB2:
    case SB3:
        rampGenerator(state, zsw);
        break;
    case SB4:
        stepStatus(format("SB4, STW=%04x ZSW=%04x", stwCopy(), zsw));
        break;
    default:
        break;
    }
}

bool DriveControl::controlPriorityFailed() {
    // An error counts only when P928 is present, idle and has a nonzero error byte.
    if (!m_port.has(kControlPrioPnu) || m_port.transferState(kControlPrioPnu) != TRANSFER_IDLE ||
        m_port.errorByte(kControlPrioPnu) == 0)
        return false;
    // Clearing the error byte makes the error reported once, not on every following pass.
    m_port.clearError(kControlPrioPnu);
    CError::SetError(17, text("Error setting control priority. ", "Fehler beim Setzen der Control Priority"), false);
    m_port.setDriveState(DRIVE_STATE_ERROR);
    announce();
    return true;
}

void DriveControl::switchOnInhibit(uint16_t zsw) {
    stepStatus(format("SA1, STW=%04x, ZSW=%04x", stwCopy(), zsw));
    // SA1 and SA10 both wait for status bit 0x0040 before going to SA2.
    if (zsw & kZswInhibit)
        enter(SA2);
}

void DriveControl::readyToSwitchOn(uint16_t zsw) {
    // Bit 0x0080 is cleared and 0x0400 set before transition 1. The word is rewritten on every SA2
    // pass until ZSW bit 0x0001 moves the machine to SA3.
    const uint16_t stw = transition(static_cast<uint16_t>((stwCopy() & ~0x0080) | 0x0400), 1);
    writeStw(stw);
    stepStatus(format("SA2-->TA2  STW=%04x, ZSW=%04x", stw, zsw));
    if (zsw & kZswReadyToSwitchOn)
        enter(SA3);
}

void DriveControl::switchingOn(uint16_t zsw) {
    stepStatus(format("SA3, STW=%04x, ZSW=%04x", stwCopy(), zsw));
    // Transition 2 is written on every SA3 pass; status bit 0x0002 moves the machine to SA4.
    const uint16_t stw = stwTransition(2);
    Trace("\r\nSTATE_MACHINE: SA3-->TA3, STW=%04x, ZSW=%04x", stw, zsw);
    if (zsw & kZswReady)
        enter(SA4);
}

void DriveControl::enablingOperation(uint16_t zsw, uint8_t driveState) {
    // A drive in `DRIVE_STATE_TARGET_REACHED` is held in operation enabled, and this pass writes
    // no control word.
    if (driveState == DRIVE_STATE_TARGET_REACHED) {
        m_port.holdOperationEnabled().store(true);
        m_port.setDriveState(DRIVE_STATE_OPERATION_ENABLED);
        return;
    }
    const uint16_t stw = stwTransition(3);
    stepStatus(format("SA4-->TA4, STW=%04x, ZSW=%04x", stw, zsw));
    m_port.requestRead(kTargetPositionPnu);
    m_port.requestRead(kWindowPnu);
    m_port.requestRead(kActualPositionPnu);
    // These are the values held when the reads are requested, so the window test may use values
    // from an earlier transfer.
    const auto target = static_cast<int32_t>(m_port.value(kTargetPositionPnu));
    const auto window = static_cast<int32_t>(m_port.value(kWindowPnu));
    const auto actual = static_cast<int32_t>(m_port.value(kActualPositionPnu));
    if (WithinWindow(target, actual, window)) {
        Trace("\nabs(Zielposition  (%d) - Istposition (%d)) < window(%d)", target, actual, window);
        // `driveState` is the copy taken before this change. A task marked done here still leads
        // to SC1 below in the same pass.
        if (driveState == DRIVE_STATE_TRAVERSING && !m_port.holdOperationEnabled().load())
            m_port.setDriveState(DRIVE_STATE_TRAVERSING_TASK_DONE);
    }
    // With the enable bit set, a traversing drive goes to SC1 and a velocity drive to SB1. Any
    // other drive state keeps SA4 and only announces it.
    if (zsw & kZswEnabled) {
        if (driveState == DRIVE_STATE_TRAVERSING)
            newState(SC1);
        else if (driveState == DRIVE_STATE_VELOCITY_MODE)
            newState(SB1);
        announce();
    }
}

void DriveControl::off2(uint16_t zsw) {
    stepStatus(format("SA10, ZSW=%04x", zsw));
    if (zsw & kZswInhibit)
        enter(SA2);
}

void DriveControl::fault() {
    std::atomic<uint8_t>& substate = m_port.faultSubstate();
    // Substate 1 reports an error on every pass. Substate 5 acknowledges once with transition 15
    // and moves to 6, which later passes leave alone.
    if (substate.load() == 1) {
        m_port.setDriveState(DRIVE_STATE_ERROR);
    } else if (substate.load() == 5) {
        stwTransition(15);
        substate.store(6);
        m_port.setDriveState(DRIVE_STATE_TARGET_REACHED);
    }
}

void DriveControl::operationEnabled(uint16_t zsw, uint8_t driveState, std::unique_lock<std::mutex>& lock) {
    stepStatus(format("SC1: STW=%04x ZSW=%04x", stwCopy(), zsw));
    // The branches are tried in order, so the hold flag wins over a pending referencing request
    // and over a traversing task.
    if (m_port.holdOperationEnabled().load()) {
        m_port.setDriveState(DRIVE_STATE_OPERATION_ENABLED);
    } else if (m_motion.referencingRequested.load()) {
        // Transition 31 starts the referencing run once. The flag is cleared so the next pass sees
        // the referencing bit instead.
        const uint16_t stw = stwTransition(31);
        stepStatus(format("SC1-->TC13: STW=%04x ZSW=%04x", stw, zsw));
        m_motion.referencingRequested.store(false);
    } else if (stwCopy() & kStwReferencing) {
        // A referencing run still on (the state was re-evaluated before its
        // end was seen): wait for its end here, never start a traversing
        // task over it.
        referencingDone(zsw);
    } else if (driveState == DRIVE_STATE_TRAVERSING) {
        // Only a task asked for by StartDriveTraversingTask starts:
        // "operation enabled" without the hold (a page clearing it before
        // its set-points are written) waits for that call, so no block
        // runs on set-points still on their way.
        if (!m_motion.tc1Done.load())
            startTraversingTask(zsw, lock);
        else
            watchTraversingTask(zsw);
    }
}

void DriveControl::startTraversingTask(uint16_t zsw, std::unique_lock<std::mutex>& lock) {
    // The acknowledge bit is recorded so `watchTraversingTask` can tell when the drive has taken
    // the set-point.
    m_motion.acknowledgeBit.store((zsw & kZswAcknowledge) != 0);
    const uint16_t stw = stwTransition(17);
    m_motion.tc1Done.store(true);
    stepStatus(format("SC1-->TC1: STW=%04x ZSW=%04x", stw, zsw));
    // The lock is released before the 200 ms pause so window-side calls are not blocked. The
    // `unique_lock` then knows it no longer owns the mutex.
    lock.unlock();
    m_port.sleepMs(200);
}

void DriveControl::watchTraversingTask(uint16_t zsw) {
    const uint16_t stw = stwCopy();
    stepStatus(format("SC1, STW=%04x ZSW=%04x", stw, zsw));
    writeStw(stw);
    // The drive counts as having taken the task when its acknowledge bit differs from the recorded
    // one or it is no longer stopped. Either case moves the machine to SC2.
    if (((zsw & kZswAcknowledge) != 0) != m_motion.acknowledgeBit.load() || !(zsw & kZswStopped)) {
        newState(SC2);
        m_port.setDriveState(DRIVE_STATE_SETPOINT_SENT);
        announce();
    }
}

void DriveControl::traversingTaskActive(uint16_t zsw) {
    stepStatus(format("SC2, STW=%04x, ZSW=%04x", stwCopy(), zsw));
    // Until status bit 0x2000 is set the task runs on and nothing changes.
    if (!(zsw & kZswStopped))
        return;
    m_port.setDriveState(DRIVE_STATE_TRAVERSING_TASK_DONE);
    stepStatus(format("DRIVE_STATE_TRAVERSING_TASK_DONE, ZSW=%04x", zsw));
    // Without the enable bit the state stays SC2, and the next pass marks the task done again.
    if (zsw & kZswEnabled)
        enter(SC1);
    Trace("\n\rENDE Positionierung, ZSW=%04x. State=%s", zsw, GetStateText().c_str());
}

void DriveControl::referencing(uint16_t zsw) {
    stepStatus(format("SC8, STW=%04x, ZSW=%04x", stwCopy(), zsw));
    referencingDone(zsw);
}

void DriveControl::referencingDone(uint16_t zsw) {
    m_port.requestRead(kActualPositionPnu);
    m_port.requestRead(kReferencePnu);
    const auto actual = static_cast<int32_t>(m_port.value(kActualPositionPnu));
    const auto reference = static_cast<int32_t>(m_port.value(kReferencePnu));
    Trace("\r\nReferencing: actPos=%d, refPos=%d", actual, reference);
    // Referencing is done only when the actual position equals P3 exactly; any difference waits
    // for a later pass.
    if (actual != reference)
        return;
    m_port.setDriveState(DRIVE_STATE_TRAVERSING_TASK_DONE);
    stepStatus(format("REFERENCING_DONE, ZSW=%04x", zsw));
    Trace("\n\rENDE Referenzierung, ZSW=%04x", zsw);
    // The hold flag makes later SC1 passes keep operation enabled instead of starting a traversing
    // task.
    m_port.holdOperationEnabled().store(true);
    stwTransition(32);
}

// SB1 enables the ramp-function generator, SB2 starts it, SB3 enables the
// set-point; the first two move on when the words give the next state.
void DriveControl::rampGenerator(int state, uint16_t zsw) {
    uint16_t stw = 0;
    int next = 0;
    switch (state) {
    case SB1:
        stw = stwTransition(37);
        stepStatus(format("SB1-->TB1, STW=%04x ZSW=%04x", stw, zsw));
        next = SB2;
        break;
    case SB2:
        stw = stwTransition(38);
        stepStatus(format("SB2-->TB2, STW=%04x ZSW=%04x", stw, zsw));
        next = SB3;
        break;
    // SB3 writes transition 39 on every pass and never moves on by itself.
    default:
        stw = stwTransition(39);
        stepStatus(format("SB3-->TB3, STW=%04x ZSW=%04x", stw, zsw));
        return;
    }
    // The state is derived from the ZSW and the word just written. For example, SB1 moves to SB2
    // only when that pair already gives SB2; otherwise transition 37 is repeated on the next pass.
    if (getState(zsw, stw, [this] { return static_cast<uint16_t>(static_cast<uint8_t>(GetOperationMode())); }) == next)
        enter(next);
}

} // namespace profidrive
