/*
 * Controls a CiA 402 drive through a port object that caches object directory values. Writes and
 * read requests on the port complete asynchronously and are tracked by per-object transfer states.
 * The worker thread runs step(), which decodes the statusword, sends at most one transition
 * command per pass, latches faults and advances the profile-position sub-states in ppmStep. Tasks
 * such as StartDriveTraversingTask, SetDriveJogging and SetDrivePVTargetSpeed run on caller
 * threads: they write parameters, switch the mode of operation with bounded polling waits, and
 * hand positioning to the worker through m_ppm. The fault sub-state and the holdOperationEnabled
 * flag in the port are shared between the worker and those tasks.
 */
#include "canopen/drive/Cia402Control.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "canopen/stack/EmcyText.h"
#include "objectdirectory/ODEntry.h"
#include "objectdirectory/ObjectDirectory.h"
#include "platform/Text.h"
#include "trace/Trace.h"

namespace cia402 {

namespace {

// Set while the worker runs its step: the step must never wait for the
// worker, which is itself.
thread_local bool t_inStep = false;

// Checks and sleeps of the bounded waits.
constexpr int kSetStwChecks = 4;
// SetSTW's waits are bounded by 4 × 50 ms = 200 ms each.
constexpr uint32_t kSetStwSleepMs = 50;
constexpr int kSetPointChecks = 10;
constexpr uint32_t kSetPointSleepMs = 50;
// A mode read in GetOperationMode gives up after 20 × 50 ms = 1 s.
constexpr int kModeReadChecks = 20;
constexpr uint32_t kModeReadSleepMs = 50;
// After a mode write, changeOperationMode reads the mode back at most 10 times, 100 ms apart.
constexpr int kModeChecks = 10;
constexpr uint32_t kModeSleepMs = 100;
// Jogging polls its mode write at most 5 times, with kModeSleepMs between checks.
constexpr int kJogModeChecks = 5;
constexpr int kLimitChecks = 9;
constexpr uint32_t kLimitSleepMs = 50;
// Referencing polls the position write for up to 100 × 10 ms = 1 s.
constexpr int kReferenceChecks = 100;
constexpr uint32_t kReferenceSleepMs = 10;
constexpr uint32_t kJogSettleMs = 100;
constexpr uint32_t kReferenceSettleMs = 200;
// Position difference that counts as "at the target" while the statusword
// may still show the target reached bit of the last move.
constexpr int64_t kTargetWindow = 5;

// Language 0 gives German and any other value English, as in StateText.
const char* modeErrorText(uint8_t language) {
    return language ? "Error changing operation mode" : "Fehler beim Wechsel der Betriebsart";
}

} // namespace

// ----- state and commands -----

uint16_t Cia402Control::GetZSW() {
    // A read is only requested while reads are not suspended. Either way the cached value is
    // returned, so it may come from an earlier transfer.
    if (!m_port.readsSuspended())
        m_port.requestRead(0x6041);
    return static_cast<uint16_t>(m_port.value(0x6041));
}

// Returns the locally held controlword; no read is requested.
uint16_t Cia402Control::GetSTW() { return static_cast<uint16_t>(m_port.value(0x6040)); }

void Cia402Control::SetSTW(uint16_t controlword, bool wait) {
    // A drive without a controlword object is silently skipped.
    if (!m_port.has(0x6040))
        return;
    // A controlword stored while the previous one is still on its way
    // would be taken as served with it; the window side lets it go first.
    // The worker cannot wait for itself.
    for (int i = 0; !t_inStep && i < kSetStwChecks && m_port.transferState(0x6040) == TRANSFER_WRITE_REQUESTED &&
                    m_port.workerRunning();
         ++i)
        m_port.sleepMs(kSetStwSleepMs);
    m_port.write(0x6040, 0, controlword);
    if (GetTraceLevel() >= 3)
        Trace("\r\nCCANopenOD::SetSTW(): stw=0x%04x", controlword);
    // With wait set, polls until this write leaves the requested state, bounded as above; inside
    // the step no waiting happens at all.
    for (int i = 0; wait && !t_inStep && i < kSetStwChecks && m_port.transferState(0x6040) == TRANSFER_WRITE_REQUESTED;
         ++i)
        m_port.sleepMs(kSetStwSleepMs);
}

// The fault sub-state goes from FAULT_NONE to FAULT_DETECTED on the first fault pass. The
// compare-exchange makes exactly one caller, worker or task, perform the halt.
int Cia402Control::GetDSP402State() {
    const int code = DecodeStatusword(GetZSW());
    std::atomic<uint8_t>& fault = m_port.faultSubstate();
    if (code == DSP402_STATE_FAULT) {
        uint8_t expected = FAULT_NONE;
        // Once per fault: the drive is halted and the error reported.
        if (fault.compare_exchange_strong(expected, FAULT_DETECTED)) {
            m_port.setDriveState(DRIVE_STATE_ERROR);
            // Clears the bit that PPM_NEW_SETPOINT sets and sets the bit that HALT sets, without
            // waiting.
            SetSTW(static_cast<uint16_t>((GetSTW() & 0xFFEF) | 0x0100), false);
        }
    } else if (code == DSP402_STATE_UNKNOWN) {
        // Only an undecodable statusword rearms detection here. Other non-fault states leave the
        // sub-state unchanged until a task stores FAULT_NONE.
        fault.store(FAULT_NONE);
    }
    return code;
}

// Unknown commands are ignored. The new word is not waited for, so the worker can call this from
// step().
void Cia402Control::sendCommand(int command) {
    const uint16_t old = GetSTW();
    const std::optional<uint16_t> next = CommandControlword(command, old);
    if (!next)
        return;
    if (command == DSP402_COMMAND_PPM_NEW_SETPOINT && GetTraceLevel() >= 1) {
        Trace("\r\nAlt: stw=%04x", old);
        Trace("\r\nNeu: stw=%04x", *next);
    }
    SetSTW(*next, false);
}

// Returns -1 if the drive lacks 0x6061, the read is still pending after kModeReadChecks, or the
// worker has stopped. Callers comparing the result with a mode then see a mismatch.
int8_t Cia402Control::GetOperationMode() {
    if (!m_port.has(0x6061))
        return -1;
    m_port.requestRead(0x6061);
    // Example: a read that finishes by the third check returns after two 50 ms sleeps.
    for (int i = 0; m_port.transferState(0x6061) == TRANSFER_READ_REQUESTED; ++i) {
        if (i == kModeReadChecks || !m_port.workerRunning()) {
            m_port.setStatus(m_port.language() ? "Timeout reading actual operation mode."
                                               : "Timeout beim Lesen der aktuellen Betriebsart.");
            return -1;
        }
        m_port.sleepMs(kModeReadSleepMs);
    }
    return static_cast<int8_t>(m_port.value(0x6061));
}

// Calling GetDSP402State here can itself latch a new fault, so a fault is reported on the same
// call that detects it. Moving to FAULT_REPORTED means the emergency text is appended only once
// per fault.
std::string Cia402Control::GetDriveStateAsString() {
    std::string text = m_port.commStateText();
    if (GetDSP402State() == DSP402_STATE_FAULT && m_port.faultSubstate().load() == FAULT_DETECTED) {
        text += "\n";
        if (auto e = m_port.lastEmergency())
            text += canopen::GetEmcyText(e->first, e->second, m_port.language());
        m_port.faultSubstate().store(FAULT_REPORTED);
    }
    return text;
}

// ----- the worker's step -----

void Cia402Control::setPpm(uint8_t state) { m_ppm.store(state); }

void Cia402Control::step() {
    // t_inStep stays set for the whole pass, and Leave's destructor clears it on every exit,
    // including a throw.
    t_inStep = true;
    struct Leave {
        ~Leave() { t_inStep = false; }
    } leave;

    const int code = GetDSP402State();
    if (GetTraceLevel() >= 2)
        Trace("\r\nCCANopenOD::CANopenStateMachine():GetDSP402State()=0x%x (%s)", static_cast<unsigned>(code),
              StateText(code, m_port.language()).c_str());
    m_port.stateMachineInfo(code);
    // Each pass sends at most one command and re-reads the statusword on the next pass. A drive
    // therefore climbs from switch on disabled through ready to switch on and switched on to
    // operation enabled over three passes.
    switch (code) {
    case DSP402_STATE_SWITCH_ON_DISABLED:
        sendCommand(DSP402_COMMAND_SHUTDOWN);
        break;
    case DSP402_STATE_READY_TO_SWITCH_ON:
        sendCommand(DSP402_COMMAND_SWITCH_ON);
        break;
    case DSP402_STATE_SWITCHED_ON:
        sendCommand(DSP402_COMMAND_ENABLE_OPERATION);
        break;
    case DSP402_STATE_OPERATION_ENABLED:
        // A reached target latches holdOperationEnabled and clears the set-point bit. Later passes
        // then only report operation enabled and skip ppmStep; in this file, only SetDriveJogging
        // clears the latch.
        if (m_port.driveState() == DRIVE_STATE_TARGET_REACHED) {
            m_port.holdOperationEnabled().store(true);
            SetSTW(static_cast<uint16_t>(GetSTW() & 0xFFEF), false);
            m_port.setDriveState(DRIVE_STATE_OPERATION_ENABLED);
        } else if (m_port.holdOperationEnabled().load()) {
            m_port.setDriveState(DRIVE_STATE_OPERATION_ENABLED);
        } else if (m_port.driveState() != DRIVE_STATE_VELOCITY_MODE) {
            ppmStep();
        }
        break;
    case DSP402_STATE_FAULT:
        // A fault is reset only from FAULT_ACKNOWLEDGED and then marked FAULT_HANDLED, so the
        // reset is sent once. Setting TARGET_REACHED makes the next operation-enabled pass latch
        // the hold and clear the set-point bit.
        if (m_port.faultSubstate().load() == FAULT_ACKNOWLEDGED) {
            sendCommand(DSP402_COMMAND_FAULT_RESET);
            m_port.setDriveState(DRIVE_STATE_TARGET_REACHED);
            m_port.faultSubstate().store(FAULT_HANDLED);
        }
        break;
    default:
        break;
    }
}

// Advances the positioning sub-state by at most one step per pass, using only cached transfer
// states and the statusword, without any waits.
void Cia402Control::ppmStep() {
    const uint8_t state = m_ppm.load();
    // Only states that have a trace line are traced, so PPM_IDLE and other values print nothing.
    if (GetTraceLevel() >= 1 && *PpmTraceLine(state))
        Trace("%s", PpmTraceLine(state));
    switch (state) {
    case PPM_SETTING_PARAMS:
        // Waits for the speed, acceleration, deceleration and target writes to finish.
        // PPM_PARAMS_SET then idles until StartDriveTraversingTask.
        if (m_port.transferState(0x607A) == TRANSFER_IDLE && m_port.transferState(0x6081) == TRANSFER_IDLE &&
            m_port.transferState(0x6083) == TRANSFER_IDLE && m_port.transferState(0x6084) == TRANSFER_IDLE)
            setPpm(PPM_PARAMS_SET);
        break;
    case PPM_SETTING_OPERATION_MODE:
        // A controlword still on its way would swallow the new set-point:
        // the next pass sends it.
        if (m_port.transferState(0x6060) == TRANSFER_IDLE && m_port.errorByte(0x6060) == 0 &&
            m_port.transferState(0x6040) != TRANSFER_WRITE_REQUESTED) {
            Trace("\r\nPPM: Op Mode umgestellt--> new Setpoint");
            sendCommand(DSP402_COMMAND_PPM_NEW_SETPOINT);
            setPpm(PPM_WAITING_FOR_SETPOINT_ACK);
        }
        break;
    case PPM_WAITING_FOR_SETPOINT_ACK: {
        const uint16_t zsw = GetZSW();
        // The drive's set-point acknowledge moves on to waiting for the previous move's
        // target-reached bit to clear.
        if (zsw & ZSW_SETPOINT_ACK) {
            setPpm(PPM_WAITING_FOR_TGT_REACHED_RESET);
            m_port.setDriveState(DRIVE_STATE_SETPOINT_SENT);
            if (GetTraceLevel() >= 1) {
                Trace("\r\nCANopenStateMachine: SETPOINT_ACK. target=%d", static_cast<int>(m_port.value(0x607A)));
                if (zsw & ZSW_TARGET_REACHED)
                    Trace(" TARGET REACHED!!");
            }
        }
        break;
    }
    case PPM_WAITING_FOR_TGT_REACHED_RESET: {
        // Example: target 1000 and actual 998 give a diff of 2, strictly inside ±5. A move to
        // where the drive already stands therefore does not wait for a target-reached bit that
        // stays set.
        const int64_t diff = m_port.value(0x607A) - m_port.value(0x6064);
        if (!(GetZSW() & ZSW_TARGET_REACHED) || (diff > -kTargetWindow && diff < kTargetWindow))
            setPpm(PPM_RUNNING);
        break;
    }
    case PPM_RUNNING: {
        const uint16_t zsw = GetZSW();
        // Target reached ends the move: the sub-state returns to PPM_NO_STATE and the drive state
        // becomes TRAVERSING_TASK_DONE.
        if (zsw & ZSW_TARGET_REACHED) {
            setPpm(PPM_NO_STATE);
            m_port.setDriveState(DRIVE_STATE_TRAVERSING_TASK_DONE);
            if (GetTraceLevel() >= 1)
                Trace("\r\nENDE Positionierung, StatusWord=0x%04x, Position=%d, Target=%d", zsw,
                      static_cast<int>(m_port.value(0x6064)), static_cast<int>(m_port.value(0x607A)));
        }
        break;
    }
    default:
        break; // PPM_NO_STATE, PPM_PARAMS_SET, PPM_IDLE
    }
}

// ----- tasks -----

std::pair<uint16_t, int> Cia402Control::waitSetPointCleared() {
    // Polls until the set-point acknowledge bit drops, at most kSetPointChecks × 50 ms = 500 ms,
    // and stops early if the worker stops. Returns the last statusword and the number of sleeps
    // for tracing.
    int retry = 0;
    uint16_t zsw = GetZSW();
    while ((zsw & ZSW_SETPOINT_ACK) && retry < kSetPointChecks && m_port.workerRunning()) {
        m_port.sleepMs(kSetPointSleepMs);
        ++retry;
        zsw = GetZSW();
    }
    return {zsw, retry};
}

// Waits for the mode write for up to writeChecks × writeSleepMs, then reads the mode back. Each
// read-back may itself wait up to 1 s in GetOperationMode. Returns true only when the drive
// reports the requested mode, and false early once the worker has stopped.
bool Cia402Control::changeOperationMode(int8_t mode, uint32_t writeSleepMs, int writeChecks, bool traversing) {
    m_port.write(0x6060, 0, static_cast<uint8_t>(mode));
    int retry = 0;
    while (m_port.transferState(0x6060) == TRANSFER_WRITE_REQUESTED && retry < writeChecks && m_port.workerRunning()) {
        m_port.sleepMs(writeSleepMs);
        ++retry;
    }
    if (traversing)
        Trace("\r\nCCANopenOD::StartDriveTraversingTask(): Setze Betriebsart PPM: iRetry=%d", retry);
    for (int i = 0; i < kModeChecks; ++i) {
        if (GetOperationMode() == mode) {
            m_port.notifyItemState(0x6061, 0, ITEM_STATE_READ_DONE);
            return true;
        }
        if (!m_port.workerRunning())
            break;
        m_port.sleepMs(kModeSleepMs);
    }
    return false;
}

void Cia402Control::StartDriveTraversingTask() {
    // Parameters already written by the speed and ramp setters keep PPM_PARAMS_SET. Any other
    // sub-state, or a latched hold, is discarded.
    if (m_ppm.load() != PPM_PARAMS_SET || m_port.holdOperationEnabled().load())
        setPpm(PPM_NO_STATE);
    // 0xFEEF clears both the halt bit and the set-point bit and waits for the write. The set-point
    // bit that ppmStep sets later therefore changes from 0 to 1.
    SetSTW(static_cast<uint16_t>(GetSTW() & 0xFEEF), true);
    const auto [zsw, retry] = waitSetPointCleared();
    if (GetTraceLevel() >= 1)
        Trace("\r\nCCANopenOD::StartDriveTraversingTask():DSP402_COMMAND_PPM_CLR_NEW_SETPOINT ausgeführt. "
              "ZSW=0x%04x, retry=%d",
              zsw, retry);
    const int8_t mode = GetOperationMode();
    Trace("\r\nStartDriveTraversingTask():opMode=%d", mode);
    // While the hold is latched, the worker is not given the sub-state, because step() skips
    // ppmStep anyway.
    if (!m_port.holdOperationEnabled().load())
        setPpm(PPM_SETTING_OPERATION_MODE);
    // Here the mode write is polled at most 5 times, 100 ms apart.
    if (mode != MODE_PROFILE_POSITION && !changeOperationMode(MODE_PROFILE_POSITION, 100, 5, true)) {
        const std::string text = modeErrorText(m_port.language());
        Trace("\r\nCCANopenOD::StartDriveTraversingTask():%s", text.c_str());
        // Nothing was started: the worker must not send a set-point for a
        // mode the drive did not take.
        setPpm(PPM_NO_STATE);
        m_port.messageBox(text);
        return;
    }
    // Clearing the fault sub-state lets a new fault be detected and reported again by the state
    // read just below.
    m_port.faultSubstate().store(FAULT_NONE);
    const int code = GetDSP402State();
    // The command depends on the state read just now; other states, including operation enabled,
    // get none. A drive in fault keeps its drive state.
    if (code == DSP402_STATE_READY_TO_SWITCH_ON)
        sendCommand(DSP402_COMMAND_QUICK_STOP);
    else if (code == DSP402_STATE_SWITCHED_ON || code == DSP402_STATE_QUICK_STOP_ACTIVE)
        sendCommand(DSP402_COMMAND_DISABLE_VOLTAGE);
    if (code != DSP402_STATE_FAULT)
        m_port.setDriveState(DRIVE_STATE_TRAVERSING);
}

void Cia402Control::SetDrivePVTargetSpeed(double percent) {
    // -1.0 requests a switch to profile velocity and prepares the drive without writing a speed.
    // Any other value only writes the scaled target velocity.
    if (percent == -1.0) {
        const int8_t mode = GetOperationMode();
        Trace("\r\nSetDrivePVTargetSpeed():opMode=%d", mode);
        if (mode != MODE_PROFILE_VELOCITY) {
            // The write is waited for as long as any transfer may take,
            // and not at all once the worker has gone.
            const uint32_t checks = std::max<uint32_t>(1, m_port.transferTimeoutMs() / 10);
            if (!changeOperationMode(MODE_PROFILE_VELOCITY, 10, static_cast<int>(std::min<uint32_t>(checks, 1u << 20)),
                                     false)) {
                m_port.messageBox(modeErrorText(m_port.language()));
                return;
            }
        }
        // 0xFEFF clears only the halt bit.
        SetSTW(static_cast<uint16_t>(GetSTW() & 0xFEFF), false);
        const int code = GetDSP402State();
        if (code == DSP402_STATE_READY_TO_SWITCH_ON)
            sendCommand(DSP402_COMMAND_QUICK_STOP);
        else if (code >= DSP402_STATE_SWITCHED_ON && code <= DSP402_STATE_QUICK_STOP_ACTIVE)
            sendCommand(DSP402_COMMAND_DISABLE_VOLTAGE);
        // VELOCITY_MODE makes step() skip ppmStep while the drive is operation enabled.
        m_port.setDriveState(DRIVE_STATE_VELOCITY_MODE);
        return;
    }
    // Example: maximum 30000 at 25 percent writes 7500. A negative percent writes the
    // two's-complement bits of a negative velocity.
    const int32_t velocity = ScaleSpeed(GetDriveMaxProfileVelocity(), percent);
    if (m_port.has(0x60FF))
        m_port.write(0x60FF, 0, static_cast<uint32_t>(velocity));
}

void Cia402Control::SetDriveJogging(bool on, uint8_t direction) {
    // on goes into bit 0 and direction into the high byte, so on with direction 1 gives 0x0101. A
    // call repeating the last request sends nothing.
    const auto request = static_cast<uint16_t>((on ? 1 : 0) | (direction << 8));
    if (request == m_lastJog)
        return;
    m_lastJog = request;
    // Stopping only sets the halt bit and clears the set-point bit; the target and mode stay as
    // they were.
    if (!on) {
        SetSTW(static_cast<uint16_t>((GetSTW() & 0xFFEF) | 0x0100), false);
        return;
    }
    m_port.faultSubstate().store(FAULT_NONE);
    // Clearing the latch lets step() call ppmStep again while the drive is operation enabled.
    m_port.holdOperationEnabled().store(false);
    // Towards the software limit; a drive without one is jogged towards
    // its position range limit, and without that to the end of the range,
    // never to the made-up position -1 in both directions.
    double target;
    // Any direction other than 0 counts as the positive direction.
    if (m_port.has(0x607D))
        target = GetLimit(direction == 0 ? Limit::SoftwareMin : Limit::SoftwareMax);
    else if (m_port.has(0x607B))
        target = GetLimit(direction == 0 ? Limit::Min : Limit::Max);
    else
        target = direction == 0 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
    SetDriveTargetPosition(target);
    // Gives the target write 100 ms before the mode check.
    m_port.sleepMs(kJogSettleMs);
    const int8_t mode = GetOperationMode();
    Trace("\r\nSetDriveJogging():opMode=%d", mode);
    if (mode != MODE_PROFILE_POSITION) {
        m_port.write(0x6060, 0, static_cast<uint8_t>(MODE_PROFILE_POSITION));
        // The controlword may travel by PDO and overtake the mode written
        // by SDO: a set-point that arrives in the old mode is lost, so the
        // mode goes first.
        for (int i = 0;
             i < kJogModeChecks && m_port.transferState(0x6060) == TRANSFER_WRITE_REQUESTED && m_port.workerRunning();
             ++i)
            m_port.sleepMs(kModeSleepMs);
    }
    // Clears the halt and set-point bits and waits, as StartDriveTraversingTask does. The
    // set-point bit is then sent directly rather than through ppmStep.
    SetSTW(static_cast<uint16_t>(GetSTW() & 0xFEEF), true);
    const auto [zsw, retry] = waitSetPointCleared();
    if (GetTraceLevel() >= 1)
        Trace("\r\nCCANopenOD::SetDriveJogging():DSP402_COMMAND_PPM_CLR_NEW_SETPOINT. ZSW=0x%04x, retry=%d", zsw,
              retry);
    sendCommand(DSP402_COMMAND_PPM_NEW_SETPOINT);
}

void Cia402Control::DriveDoReferencing(int32_t position) {
    // The previous cyclic PDO setting is restored on every path through the method. Only a
    // finished transfer that reports an error is reverted; a write still pending after the polls
    // is left as it is.
    const bool cyclic = m_port.cyclicPdoUpdate();
    m_port.setCyclicPdoUpdate(false);
    m_port.sleepMs(kReferenceSettleMs);
    if (m_port.has(0x6064)) {
        // The cached position from before the write is what gets put back if the drive refuses the
        // reference.
        const int64_t before = m_port.value(0x6064);
        m_port.write(0x6064, 0, static_cast<uint32_t>(position));
        for (int i = 0;
             i < kReferenceChecks && m_port.transferState(0x6064) == TRANSFER_WRITE_REQUESTED && m_port.workerRunning();
             ++i)
            m_port.sleepMs(kReferenceSleepMs);
        // A drive that refused the reference still stands where it stood:
        // the directory must not show a position the drive never took.
        if (m_port.transferState(0x6064) == TRANSFER_IDLE && m_port.errorByte(0x6064) != 0) {
            m_port.store(0x6064, 0, static_cast<uint32_t>(before));
            m_port.requestRead(0x6064);
        }
    }
    m_port.setCyclicPdoUpdate(cyclic);
}

void Cia402Control::FinishDriveTask() {
    sendCommand(DSP402_COMMAND_DISABLE_VOLTAGE);
    m_port.setDriveState(DRIVE_STATE_TRAVERSING_TASK_DONE);
}

// The DISABLE_OPERATION mask 0xFF77 keeps the bit that HALT sets.
void Cia402Control::ResetDriveTask() {
    sendCommand(DSP402_COMMAND_HALT);
    sendCommand(DSP402_COMMAND_DISABLE_OPERATION);
    m_port.setDriveState(DRIVE_STATE_IDLE);
}

// ----- values -----

bool Cia402Control::kplx() { return plat::equalsNoCase(m_port.slaveDeviceName(), "KPLX"); }

// Example: 1234.9 writes 1234 and -0.5 writes 0; values beyond 32 bits saturate.
void Cia402Control::SetDriveTargetPosition(double position) {
    const int32_t target = Truncate32(position);
    m_port.write(0x607A, 0, static_cast<uint32_t>(target));
    if (GetTraceLevel() >= 1)
        Trace("\r\nCCANopenOD::SetDriveTargetPosition(): targetPosition = %d", target);
}

double Cia402Control::GetDriveMaxProfileVelocity() {
    return m_port.has(0x607F) ? static_cast<double>(m_port.value(0x607F)) : DEFAULT_MAX_PROFILE_VELOCITY;
}

double Cia402Control::GetDriveMaxAccelerationLimit() {
    return m_port.has(0x60C5) && !kplx() ? static_cast<double>(m_port.value(0x60C5)) : DEFAULT_MAX_RAMP;
}

double Cia402Control::GetDriveMaxDecelerationLimit() {
    return m_port.has(0x60C6) && !kplx() ? static_cast<double>(m_port.value(0x60C6)) : DEFAULT_MAX_RAMP;
}

// Each of the three profile setters sets PPM_SETTING_PARAMS, so ppmStep waits for their writes
// before PPM_PARAMS_SET.
void Cia402Control::SetDriveSpeed(double percent) {
    const double maximum = GetDriveMaxProfileVelocity();
    const int32_t speed = ScaleSpeed(maximum, percent);
    m_port.write(0x6081, 0, static_cast<uint32_t>(speed));
    Trace("\r\nCCANopenOD::SetDriveSpeed(): m_slaveDeviceName=%s, speedProzent = %f, valueMax=%d, speed=%d",
          m_port.slaveDeviceName().c_str(), percent, Truncate32(maximum), speed);
    setPpm(PPM_SETTING_PARAMS);
}

// Example: maximum 200000 at 50 percent writes 100000.
void Cia402Control::SetDriveAcceleration(int16_t percent) {
    const int32_t maximum = Truncate32(GetDriveMaxAccelerationLimit());
    const int32_t acc = ScaleRamp(maximum, percent);
    m_port.write(0x6083, 0, static_cast<uint32_t>(acc));
    Trace("\r\nCCANopenOD::SetDriveAcceleration(): m_slaveDeviceName=%s, accProzent = %d, valueMax=%d, acc=%d",
          m_port.slaveDeviceName().c_str(), percent, maximum, acc);
    setPpm(PPM_SETTING_PARAMS);
}

void Cia402Control::SetDriveDeceleration(int16_t percent) {
    const int32_t maximum = Truncate32(GetDriveMaxDecelerationLimit());
    const int32_t dec = ScaleRamp(maximum, percent);
    m_port.write(0x6084, 0, static_cast<uint32_t>(dec));
    Trace("\r\nCCANopenOD::SetDriveDeceleration(): m_slaveDeviceName=%s, decProzent = %d, valueMax=%d, acc=%d",
          m_port.slaveDeviceName().c_str(), percent, maximum, dec);
    setPpm(PPM_SETTING_PARAMS);
}

// The read is only requested and the cached values are used, so the result may lag one refresh.
// The percent is taken of 0x607F.
double Cia402Control::GetDriveProfileVelocityPercent() {
    if (!m_port.has(0x6081) || !m_port.has(0x607F))
        return 0.0;
    m_port.requestRead(0x6081);
    return Percent(static_cast<double>(m_port.value(0x6081)), static_cast<double>(m_port.value(0x607F)));
}

double Cia402Control::GetDriveVelocityActualValue() {
    if (!m_port.has(0x606C))
        return 0.0;
    m_port.requestRead(0x606C);
    // Reported as a percent of the maximum profile velocity, or of the default when 0x607F is
    // absent.
    return Percent(static_cast<double>(m_port.value(0x606C)), GetDriveMaxProfileVelocity());
}

double Cia402Control::GetDrivePositionActualValue() {
    m_port.requestRead(0x6064);
    return static_cast<double>(m_port.value(0x6064));
}

// More than 0.1 percent of the maximum speed, in either direction, counts as moving.
bool Cia402Control::IsDriveMoving() { return std::fabs(GetDriveVelocityActualValue()) > 0.1; }

// Selectors 0 to 3 pick speed, acceleration, deceleration or target. The result is the transfer
// state ORed with the error byte shifted into bits 8–15; it is 0 for a larger selector or an
// absent object.
uint16_t Cia402Control::GetDriveParameterState(uint8_t selector) {
    static const uint16_t objects[4] = {0x6081, 0x6083, 0x6084, 0x607A};
    if (selector > 3 || !m_port.has(objects[selector]))
        return 0;
    return static_cast<uint16_t>(m_port.transferState(objects[selector]) | (m_port.errorByte(objects[selector]) << 8));
}

// Sub-index 1 is the numerator and sub-index 2 the divisor; -1.0 marks an absent object. Example:
// 10 over 4 gives 2.5.
double Cia402Control::factor(uint16_t index) {
    if (!m_port.has(index))
        return -1.0;
    const auto numerator = static_cast<uint32_t>(m_port.value(index, 1));
    const auto divisor = static_cast<uint32_t>(m_port.value(index, 2));
    // A divisor of 0 would make every scaled value meaningless.
    return divisor == 0 ? -1.0 : static_cast<double>(numerator) / static_cast<double>(divisor);
}

// ----- limits -----

double Cia402Control::GetLimit(Limit which) {
    // Software limits use 0x607D and the others 0x607B. Sub-index 1 holds the minimum and 2 the
    // maximum.
    const bool software = which == Limit::SoftwareMin || which == Limit::SoftwareMax;
    const uint16_t index = software ? 0x607D : 0x607B;
    const uint8_t sub = (which == Limit::Min || which == Limit::SoftwareMin) ? 1 : 2;
    if (!m_port.has(index))
        return -1.0;
    m_port.requestRead(index, sub);
    // The cached value is narrowed to int32, so a stored bit pattern of 0xFFFFFF9C reads as -100.
    // The traced retry count is always 0.
    const auto value = static_cast<int32_t>(m_port.value(index, sub));
    if (GetTraceLevel() >= 5) {
        switch (which) {
        case Limit::Min:
            Trace("\r\nGetDrivePositionLimitMin(): value=%d , retry=%d", value, 0);
            break;
        case Limit::Max:
            Trace("\r\nGetDrivePositionLimitMax(): value=%d , retry=%d", value, 0);
            break;
        case Limit::SoftwareMin:
            Trace("\r\nGetDrivePositionSoftwareLimitMin(): value=%d, retry=%d", value, 0);
            break;
        case Limit::SoftwareMax:
            Trace("\r\nGetDrivePositionSoftwareLimitMax(): value=%d, retry=%d", value, 0);
            break;
        }
    }
    return value;
}

void Cia402Control::SetLimit(Limit which, double value) {
    const bool software = which == Limit::SoftwareMin || which == Limit::SoftwareMax;
    const uint16_t index = software ? 0x607D : 0x607B;
    const uint8_t sub = (which == Limit::Min || which == Limit::SoftwareMin) ? 1 : 2;
    // A write the port refuses returns at once. Otherwise the write is polled up to 9 × 50 ms =
    // 450 ms, and the number of sleeps is traced.
    if (!m_port.write(index, sub, static_cast<uint32_t>(Truncate32(value))))
        return;
    int checks = 0;
    while (checks < kLimitChecks && m_port.transferState(index) == TRANSFER_WRITE_REQUESTED && m_port.workerRunning()) {
        m_port.sleepMs(kLimitSleepMs);
        ++checks;
    }
    if (GetTraceLevel() >= 5) {
        switch (which) {
        case Limit::Min:
            Trace("\r\nSetDrivePositionLimitMin(): value=%f, retry=%d", value, checks);
            break;
        case Limit::Max:
            Trace("\r\nSetDrivePositionLimitMax(): value=%f, retry=%d", value, checks);
            break;
        case Limit::SoftwareMin:
            Trace("\r\nSetDrivePositionSoftwareLimitMin(): value=%f, retry=%d", value, checks);
            break;
        case Limit::SoftwareMax:
            Trace("\r\nSetDrivePositionSoftwareLimitMax(): value=%f, retry=%d", value, checks);
            break;
        }
    }
}

} // namespace cia402
