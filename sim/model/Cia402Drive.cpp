/*
 * Simulates a CiA 402 drive on top of a CanopenSlave's object dictionary. Writes reach it through
 * checkWrite and written, time through tick, and publish writes every result back into the
 * dictionary. A controlword write is decoded by applyControlword and nextState into a target
 * state, which is entered at once or, with transitionMs, held in m_pending until tick completes
 * it. tick integrates the motion in 1 ms steps through step and moveTowards, then moves motor and
 * drive temperatures toward a steady value set by the current. fault and command are called from
 * outside, runCommand among the callers, and reset reloads position, mode display and the last
 * controlword from the dictionary.
 */
#include "sim/model/Cia402Drive.h"

#include <algorithm>
#include <cmath>

namespace simdev {

namespace {
// Statusword flags besides the state bits.
constexpr uint16_t kVoltageEnabled = 0x0010;
constexpr uint16_t kRemote = 0x0200;
constexpr uint16_t kTargetReached = 0x0400;
constexpr uint16_t kInternalLimit = 0x0800;
constexpr uint16_t kSetPointAck = 0x1000;

// Controlword bits.
constexpr uint16_t kSwitchOn = 0x0001, kEnableVoltage = 0x0002, kQuickStopOff = 0x0004, kEnableOperation = 0x0008,
                   kNewSetPoint = 0x0010, kRelative = 0x0040, kFaultReset = 0x0080, kHalt = 0x0100;

// Motion is integrated in steps of this length whatever the tick rate,
// so that a coarse tick neither overshoots a ramp nor skips a target.
constexpr double kStepS = 0.001;
// A tick after a long pause moves the drive at most this far in time.
constexpr uint32_t kMaxTickMs = 1000;

// Current (per mille of rated current) at standstill with the power stage
// on, and what full acceleration and full speed add to it.
constexpr double kHoldCurrent = 100.0, kAccelCurrent = 500.0, kSpeedCurrent = 400.0;
// Temperature rise per (per mille current)^2 at steady state, and the
// thermal time constants of motor and drive.
constexpr double kHeatPerCurrent2 = 60.0 / 1.0e6;
// With a 120 s constant, a 1 s tick moves the motor 1/120 of the way to its steady temperature;
// the drive, at 60 s, moves 1/60 of the way.
constexpr double kMotorTauS = 120.0, kDriveTauS = 60.0;

// Returns 0 for 0, so a standing drive counts as the same direction as any wanted velocity in the
// speed-up test of moveTowards (0 * x >= 0).
double sign(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }

// These are the states in which the motor is energised: only they draw current and heat, and only
// they keep their velocity when entered.
bool powerStageOn(Cia402Drive::State s) {
    return s == Cia402Drive::State::OperationEnabled || s == Cia402Drive::State::QuickStopActive ||
           s == Cia402Drive::State::FaultReactionActive;
}
} // namespace

// Each enumerator has a case; the trailing return is reached only for a value outside the
// enumeration.
uint16_t Cia402Drive::stateBits(State s) {
    switch (s) {
    case State::NotReadyToSwitchOn:
        return 0x0000;
    case State::SwitchOnDisabled:
        return 0x0040;
    case State::ReadyToSwitchOn:
        return 0x0021;
    case State::SwitchedOn:
        return 0x0023;
    case State::OperationEnabled:
        return 0x0027;
    case State::QuickStopActive:
        return 0x0007;
    case State::FaultReactionActive:
        return 0x000F;
    case State::Fault:
        return 0x0008;
    }
    return 0;
}

// Sign-extends from the stored byte length, so a shorter signed object keeps its sign in 32 bits;
// a missing object or empty value gives 0.
int32_t Cia402Drive::value32(uint16_t index, uint8_t sub) const {
    const SubObject* s = m_slave.od().find(index, sub);
    if (!s || s->value.empty())
        return 0;
    return static_cast<int32_t>(signExtend(leValue(s->value), static_cast<unsigned>(s->value.size())));
}

// Reads only sub 0 of the index; a missing object or value gives the caller's fallback, such as
// 200000 for 0x60C5 in publish.
uint32_t Cia402Drive::unsigned32(uint16_t index, uint32_t fallback) const {
    auto v = m_slave.od().unsignedValue(index, 0);
    return v ? static_cast<uint32_t>(*v) : fallback;
}

// Writes in the size of the object's declared data type, or 4 bytes when that size is 0; a missing
// object is silently left alone.
void Cia402Drive::setValue32(uint16_t index, int32_t v, uint8_t sub) {
    if (SubObject* s = m_slave.od().find(index, sub)) {
        const unsigned n = dtype::size(s->dataType);
        s->value = leBytes(static_cast<uint32_t>(v), n ? n : 4);
    }
}

int8_t Cia402Drive::modeDisplay() const {
    return static_cast<int8_t>(m_slave.od().unsignedValue(0x6061, 0).value_or(0));
}

double Cia402Drive::maxVelocity() const {
    // Without 0x607F nothing bounds the profile velocity but itself.
    return static_cast<double>(unsigned32(0x607F, 0xFFFFFFFFu));
}

// Mirrors the internal state into the dictionary: statusword, rounded position and velocity, a
// modelled current, and the two temperatures in 0x2E02 subs 1 and 2. It runs after each write,
// tick, reset and fault.
void Cia402Drive::publish() {
    uint16_t sw = stateBits(m_state) | kVoltageEnabled | kRemote;
    if (m_targetReached)
        sw |= kTargetReached;
    if (m_setPointAck)
        sw |= kSetPointAck;
    if (m_limitActive)
        sw |= kInternalLimit;
    m_slave.od().setUnsigned(0x6041, 0, sw);
    setValue32(0x6064, static_cast<int32_t>(std::llround(m_position)));
    setValue32(0x606C, static_cast<int32_t>(std::llround(m_velocity)));

    double current = 0;
    if (powerStageOn(m_state)) {
        // max(1, ...) keeps both ratios finite when 0x60C5 or 0x607F is 0, and the velocity bound
        // is capped at 1e9 when 0x607F is missing and gives 0xFFFFFFFF.
        const double maxAcc = std::max(1.0, static_cast<double>(unsigned32(0x60C5, 200000)));
        const double maxVel = std::max(1.0, std::min(maxVelocity(), 1.0e9));
        // Example: half the maximum acceleration at standstill gives 100 + 500 * 0.5 + 0 = 350 per
        // mille, and full speed without acceleration gives 100 + 0 + 400 = 500.
        const double magnitude = kHoldCurrent + kAccelCurrent * std::min(1.0, std::fabs(m_acceleration) / maxAcc) +
                                 kSpeedCurrent * std::min(1.0, std::fabs(m_velocity) / maxVel);
        const double limit = static_cast<double>(unsigned32(0x6073, 32767));
        // The sign follows the acceleration while speed changes and otherwise the direction of
        // travel, with standstill counted as positive, so braking shows a current opposite to the
        // motion.
        const double direction = m_acceleration != 0 ? sign(m_acceleration) : (m_velocity < 0 ? -1.0 : 1.0);
        // 0x6073 caps only the magnitude; with its default of 32767 the modelled maximum of 1000
        // is never cut.
        current = direction * std::min(magnitude, limit);
    }
    setValue32(0x6078, static_cast<int32_t>(std::lround(current)));
    setValue32(0x2E02, static_cast<int32_t>(std::lround(m_motorC)), 1);
    setValue32(0x2E02, static_cast<int32_t>(std::lround(m_driveC)), 2);
}

// Returns to switch on disabled and drops pending state and mode changes.
void Cia402Drive::reset(uint32_t nowMs) {
    m_nowMs = nowMs;
    m_state = State::SwitchOnDisabled;
    m_pending.reset();
    m_pendingMode.reset();
    // Taken from the present 0x6040, so a bit already set there does not count as a rising edge on
    // the next write.
    m_lastControlword = static_cast<uint16_t>(m_slave.od().unsignedValue(0x6040, 0).value_or(0));
    m_setPointAck = false;
    m_targetReached = true;
    m_moving = false;
    m_limitActive = false;
    // The next tick then integrates no time, so the gap from before the reset is not applied to
    // the motion.
    m_haveTick = false;
    m_velocity = 0;
    m_acceleration = 0;
    // Taken from 0x6064, so a referenced position survives the reset.
    m_position = value32(0x6064);
    m_target = m_position;
    m_motorC = m_driveC = m_options.ambientC;
    // 0x6061 takes the configured mode at once, without the modeChangeMs delay.
    if (auto mode = m_slave.od().unsignedValue(0x6060, 0))
        m_slave.od().setUnsigned(0x6061, 0, *mode);
    setValue32(0x603F, 0);
    publish();
}

// Vetoes a 0x6060 write before it is stored: only modes 1 and 3 are accepted, and with
// refuseModeChange any mode other than the displayed one is refused. Writing the displayed mode
// stays allowed, and every other write passes with 0.
uint32_t Cia402Drive::checkWrite(uint16_t index, uint8_t sub, const Bytes& value) {
    if (index == 0x6060 && sub == 0 && !value.empty()) {
        const int8_t mode = static_cast<int8_t>(value[0]);
        if (mode != kProfilePosition && mode != kProfileVelocity)
            return abort::kValueRange;
        if (m_options.refuseModeChange && mode != modeDisplay())
            return abort::kDeviceState;
    }
    return 0;
}

void Cia402Drive::written(uint16_t index, uint8_t sub, uint32_t nowMs) {
    m_nowMs = nowMs;
    // A write to a non-zero sub returns without publishing; other indices than the three below
    // only republish.
    if (sub != 0)
        return;
    switch (index) {
    case 0x6040:
        applyControlword(static_cast<uint16_t>(m_slave.od().unsignedValue(0x6040, 0).value_or(0)), nowMs);
        break;
    case 0x6060: {
        const int8_t mode = static_cast<int8_t>(m_slave.od().unsignedValue(0x6060, 0).value_or(0));
        // Writing back the displayed mode cancels a slower change that is still pending.
        if (mode == modeDisplay()) {
            m_pendingMode.reset();
        } else if (m_options.modeChangeMs == 0) {
            m_slave.od().setUnsigned(0x6061, 0, static_cast<uint8_t>(mode));
            // A move begun in the old mode is dropped, so it does not continue in the new mode.
            m_moving = false;
        } else {
            m_pendingMode = mode;
            m_modeDueMs = nowMs + m_options.modeChangeMs;
        }
        break;
    }
    case 0x6064: // referencing sets the actual position
        m_position = value32(0x6064);
        // A drive at rest takes the new position as its target as well; during a move the target
        // stays, so the move goes on to it in the new coordinates.
        if (!m_moving)
            m_target = m_position;
        break;
    default:
        break;
    }
    publish();
}

Cia402Drive::State Cia402Drive::nextState(uint16_t cw) const {
    // CiA 402 command decoding: disable voltage wins, then quick stop,
    // then shutdown / switch on / enable operation.
    const bool disableVoltage = !(cw & kEnableVoltage);
    // At most one of these flags holds for any cw, since each requires the earlier ones false;
    // e.g. 0x0006 is shutdown, 0x0007 switch on, 0x000F enable operation, 0x0002 quick stop,
    // 0x0000 disable voltage.
    const bool quickStop = !disableVoltage && !(cw & kQuickStopOff);
    const bool shutdown = !disableVoltage && !quickStop && !(cw & kSwitchOn);
    const bool switchOn = !disableVoltage && !quickStop && (cw & kSwitchOn) && !(cw & kEnableOperation);
    const bool enableOp = !disableVoltage && !quickStop && (cw & kSwitchOn) && (cw & kEnableOperation);

    // Not ready, fault reaction and fault fall to the default and keep their state;
    // applyControlword leaves fault by itself.
    switch (m_state) {
    case State::SwitchOnDisabled:
        if (shutdown)
            return State::ReadyToSwitchOn;
        break;
    case State::ReadyToSwitchOn:
        if (disableVoltage || quickStop)
            return State::SwitchOnDisabled;
        if (switchOn)
            return State::SwitchedOn;
        if (enableOp)
            return State::OperationEnabled; // transitions 3 and 4 at once
        break;
    case State::SwitchedOn:
        if (disableVoltage || quickStop)
            return State::SwitchOnDisabled;
        if (shutdown)
            return State::ReadyToSwitchOn;
        if (enableOp)
            return State::OperationEnabled;
        break;
    case State::OperationEnabled:
        if (disableVoltage)
            return State::SwitchOnDisabled;
        if (quickStop)
            return State::QuickStopActive;
        if (shutdown)
            return State::ReadyToSwitchOn;
        if (switchOn)
            return State::SwitchedOn;
        break;
    // In quick stop only disable voltage or enable operation leave; shutdown and switch on keep
    // the drive where it is.
    case State::QuickStopActive:
        if (disableVoltage)
            return State::SwitchOnDisabled;
        if (enableOp)
            return State::OperationEnabled;
        break;
    default:
        break;
    }
    return m_state;
}

// Entering the present state does nothing, so the side effects below, the fault-leaving emergency
// among them, happen once per change.
void Cia402Drive::enter(State s) {
    if (s == m_state)
        return;
    const State before = m_state;
    m_state = s;
    if (!powerStageOn(s)) {
        // Without the power stage the motor no longer holds a set-point.
        m_moving = false;
        m_velocity = 0;
        m_acceleration = 0;
        m_targetReached = true;
    }
    // The error code in 0x603F is cleared before the code-0 emergency goes out.
    if (before == State::Fault) {
        setValue32(0x603F, 0);
        m_slave.emergency(0, std::nullopt, {}, m_nowMs); // error reset
    }
}

void Cia402Drive::applyControlword(uint16_t cw, uint32_t nowMs) {
    // Bits set now and clear in the previous controlword; e.g. previous 0x000F and now 0x001F give
    // 0x0010, a new set-point.
    const uint16_t rising = static_cast<uint16_t>(cw & ~m_lastControlword);
    m_lastControlword = cw;

    State next = m_state;
    if (m_state == State::Fault) {
        // Only the rising edge of the fault reset bit leaves the fault.
        if (rising & kFaultReset)
            next = State::SwitchOnDisabled;
        else if (m_pending)
            return; // a reset already under way
    } else if (m_state != State::FaultReactionActive && m_state != State::NotReadyToSwitchOn) {
        next = nextState(cw);
    }
    // Asking for the present state cancels a pending transition. A different target restarts the
    // delay, but the same target keeps its due time, so repeating the controlword does not
    // postpone it.
    if (next == m_state) {
        m_pending.reset();
    } else if (m_options.transitionMs == 0) {
        enter(next);
    } else if (!m_pending || *m_pending != next) {
        m_pending = next;
        m_pendingDueMs = nowMs + m_options.transitionMs;
    }

    // Only an enabled drive takes a set-point, and only on the rising edge of bit 4.
    if (m_state == State::OperationEnabled && (rising & kNewSetPoint))
        startSetPoint(cw);
    // Clearing bit 4 clears the acknowledge, which startSetPoint needs cleared before it takes the
    // next set-point.
    if (!(cw & kNewSetPoint))
        m_setPointAck = false;
}

void Cia402Drive::startSetPoint(uint16_t cw) {
    // Ignored while the acknowledge from the last set-point is still set, or when the displayed
    // mode is not profile position.
    if (!(cw & kNewSetPoint) || m_setPointAck || modeDisplay() != kProfilePosition)
        return;
    double target = value32(0x607A);
    // Relative targets add to the running target during a move, otherwise to the rounded actual
    // position; e.g. 1000 sent during a move to 5000 gives 6000.
    if (cw & kRelative)
        target += m_moving ? m_target : std::round(m_position);
    // CiA 402: targets outside the software limits are taken to the limit.
    const double lo = value32(0x607D, 1), hi = value32(0x607D, 2);
    m_limitActive = false;
    // The limits apply only when 0x607D sub 1 exists and lo < hi, so equal or reversed limits
    // switch clamping off. Example: limits -1000 and 1000 turn a target of 1500 into 1000 and set
    // the internal limit flag.
    if (m_slave.od().find(0x607D, 1) && lo < hi) {
        if (target < lo || target > hi)
            m_limitActive = true;
        target = std::clamp(target, lo, hi);
    }
    m_target = target;
    m_setPointAck = true;
    m_targetReached = false;
    m_moving = true;
}

// Changes m_velocity toward the wanted value by at most one step of the applicable ramp and
// records the resulting acceleration for publish.
void Cia402Drive::moveTowards(double wanted, double dtS) {
    const double before = m_velocity;
    if (!m_options.ramps) {
        m_velocity = wanted;
    } else {
        // Speeding up uses the acceleration, slowing down (and the way to
        // zero before a reversal) the deceleration.
        const bool speedingUp = sign(m_velocity) * sign(wanted) >= 0 && std::fabs(wanted) > std::fabs(m_velocity);
        // Example: 0x6083 = 1000 and a 0.001 s step allow a change of 1 unit/s per step; a rate of
        // 0, or a missing object, jumps straight to the wanted velocity.
        const double rate = static_cast<double>(unsigned32(speedingUp ? 0x6083 : 0x6084, 0));
        if (rate <= 0) {
            m_velocity = wanted;
        } else {
            const double maxStep = rate * dtS;
            m_velocity += std::clamp(wanted - m_velocity, -maxStep, maxStep);
        }
    }
    // dtS is always kStepS here, so the division never meets 0.
    m_acceleration = (m_velocity - before) / dtS;
}

// One integration step: chooses a velocity by state and mode, then advances the position by
// velocity times dtS, unless arrive has already placed the drive on the target.
void Cia402Drive::step(double dtS) {
    // Reset on each step, so a branch that sets no velocity reports no acceleration.
    m_acceleration = 0;
    // Halt is read from the last controlword applied, not from the dictionary.
    const bool halted = (m_lastControlword & kHalt) != 0;
    const int8_t mode = modeDisplay();
    if (m_state == State::OperationEnabled) {
        if (halted) {
            moveTowards(0, dtS);
            // CiA 402: with halt, bit 10 tells that the drive stands.
            m_targetReached = m_velocity == 0;
        } else if (mode == kProfilePosition && m_moving) {
            // The profile velocity is bounded by 0x607F; a missing 0x6081 gives 0.
            const double profile = std::min(static_cast<double>(unsigned32(0x6081, 0)), maxVelocity());
            const double remaining = m_target - m_position;
            const double dec = static_cast<double>(unsigned32(0x6084, 0));
            if (profile <= 0) {
                // A profile velocity of 0 leaves the drive waiting at its place.
                moveTowards(0, dtS);
            } else if (std::fabs(remaining) < 0.5 && m_velocity == 0) {
                arrive();
                return;
            } else {
                // The fastest speed from which the deceleration still stops
                // at the target, but never above the profile velocity.
                // Looked at one step ahead, so that the discrete ramp never
                // lags behind the braking curve and overshoots.
                const double toward = sign(m_velocity) == sign(remaining) ? std::fabs(m_velocity) * dtS : 0.0;
                const double ahead = std::max(0.0, std::fabs(remaining) - toward);
                // Example: deceleration 1000 with 2 units ahead gives sqrt(2 * 1000 * 2) of about
                // 63.2 units/s, so a drive at a profile of 100 brakes along that curve.
                const double stopping = (m_options.ramps && dec > 0) ? std::sqrt(2.0 * dec * ahead) : profile;
                moveTowards(sign(remaining) * std::min(profile, stopping), dtS);
                m_targetReached = false;
                // The last step towards the target ends on it: the braking
                // curve has brought the speed down to almost nothing by then.
                if (sign(m_velocity) == sign(remaining) && std::fabs(m_velocity) * dtS >= std::fabs(remaining)) {
                    arrive();
                    return;
                }
            }
        } else if (mode == kProfileVelocity) {
            const double vmax = maxVelocity();
            // The wanted velocity is bounded by 0x607F in both directions.
            double wanted = std::clamp(static_cast<double>(value32(0x60FF)), -vmax, vmax);
            // The software limits stop a velocity move as well.
            const double lo = value32(0x607D, 1), hi = value32(0x607D, 2);
            m_limitActive = false;
            // Only a move further into a limit is stopped; driving back out of it is allowed.
            if (m_slave.od().find(0x607D, 1) && lo < hi &&
                ((wanted > 0 && m_position >= hi) || (wanted < 0 && m_position <= lo))) {
                wanted = 0;
                m_limitActive = true;
            }
            moveTowards(wanted, dtS);
            // Target reached means the actual velocity is within 0.5 of the wanted one, which is 0
            // while a limit stops the move.
            m_targetReached = std::fabs(m_velocity - wanted) < 0.5;
        } else {
            // Any other mode, or profile position without an active move, brakes to rest.
            moveTowards(0, dtS);
        }
    } else if (m_state == State::QuickStopActive || m_state == State::FaultReactionActive) {
        // Quick stop and fault reaction brake on the fastest ramp.
        const double rate = static_cast<double>(unsigned32(0x6085, unsigned32(0x60C6, unsigned32(0x6084, 0))));
        const double before = m_velocity;
        if (rate <= 0)
            m_velocity = 0;
        else
            m_velocity -= std::clamp(m_velocity, -rate * dtS, rate * dtS);
        m_acceleration = (m_velocity - before) / dtS;
        m_moving = false;
        // Fault reaction ends in fault once the drive stands, through enter so the stopped state
        // is applied.
        if (m_state == State::FaultReactionActive && m_velocity == 0)
            enter(State::Fault);
    } else {
        // Without the power stage nothing moves.
        m_velocity = 0;
    }
    m_position += m_velocity * dtS;
}

// Snaps exactly onto the target, so the rounded position in publish equals it and no residual
// velocity remains.
void Cia402Drive::arrive() {
    m_position = m_target;
    m_velocity = 0;
    m_acceleration = 0;
    m_moving = false;
    m_targetReached = true;
}

// Sets the state directly, bypassing enter and any transition delay, so no error-reset emergency
// goes out; publish runs before the emergency, so 0x603F already holds the code.
void Cia402Drive::fault(uint16_t errorCode, uint32_t nowMs) {
    m_nowMs = nowMs;
    m_pending.reset();
    m_setPointAck = false;
    m_moving = false;
    setValue32(0x603F, errorCode);
    // A drive that is moving brakes first; one that stands is in fault at once.
    if (powerStageOn(m_state) && m_velocity != 0) {
        // The velocity is kept, so that step brakes it on the quick-stop ramp before the drive
        // shows fault.
        m_state = State::FaultReactionActive;
    } else {
        m_state = State::Fault;
        m_velocity = 0;
    }
    publish();
    m_slave.emergency(errorCode, std::nullopt, {}, nowMs);
}

// Advances the drive to nowMs: completes due transitions and mode changes, integrates each elapsed
// millisecond, then updates the temperatures and publishes.
void Cia402Drive::tick(uint32_t nowMs) {
    // The unsigned difference survives counter wraparound, the first tick after reset counts 0 ms,
    // and gaps are capped, so a 5 s pause moves the drive only 1 s.
    const uint32_t dtMs = std::min(m_haveTick ? nowMs - m_lastTickMs : 0u, kMaxTickMs);
    m_lastTickMs = nowMs;
    m_haveTick = true;
    m_nowMs = nowMs;
    // The signed difference compares correctly across wraparound; e.g. due 0xFFFFFFF0 and now 0x10
    // give 32, which is due.
    if (m_pending && static_cast<int32_t>(nowMs - m_pendingDueMs) >= 0) {
        const State s = *m_pending;
        m_pending.reset();
        enter(s);
    }
    if (m_pendingMode && static_cast<int32_t>(nowMs - m_modeDueMs) >= 0) {
        m_slave.od().setUnsigned(0x6061, 0, static_cast<uint8_t>(*m_pendingMode));
        m_pendingMode.reset();
        // A mode change that takes effect drops a move begun in the old mode.
        m_moving = false;
    }
    for (uint32_t i = 0; i < dtMs; ++i)
        step(kStepS);

    // Motor and drive warm up with the square of the current.
    double current = 0;
    // Uses the current written by the previous publish, so heating lags the motion by one tick.
    if (const SubObject* s = m_slave.od().find(0x6078, 0); s && powerStageOn(m_state))
        current = std::fabs(static_cast<double>(value32(0x6078)));
    const double dtS = dtMs / 1000.0;
    // Example: 1000 per mille gives 30 + 60e-6 * 1e6 = 90 degrees at steady state, and 500 per
    // mille gives 30 + 15 = 45.
    const double steady = m_options.ambientC + kHeatPerCurrent2 * current * current;
    // The factor is capped at 1, so a long step reaches the steady value but never overshoots it.
    m_motorC += (steady - m_motorC) * std::min(1.0, dtS / kMotorTauS);
    m_driveC += (steady - m_driveC) * std::min(1.0, dtS / kDriveTauS);
    publish();
}

// Unknown words return nullopt, so the caller can pass them on to other handlers.
std::optional<bool> Cia402Drive::command(const std::string& word, const std::vector<std::string>& args,
                                         std::string& error) {
    if (word == "mode-change") {
        // Exactly one argument is accepted; any other count ends in the error.
        const std::string how = args.size() == 1 ? args[0] : "";
        if (how == "slow") {
            m_options.modeChangeMs = kSlowModeChangeMs;
            // slow also lifts a refusal, while refuse leaves the delay as it was.
            m_options.refuseModeChange = false;
        } else if (how == "refuse") {
            m_options.refuseModeChange = true;
        } else if (how == "normal") {
            m_options.modeChangeMs = 0;
            m_options.refuseModeChange = false;
        } else {
            error = "mode-change: expected slow, refuse or normal";
            return false;
        }
        return true;
    }
    if (word == "transition") {
        auto ms = args.size() == 1 ? parseKnobNumber(args[0]) : std::nullopt;
        // 0 is allowed and makes transitions immediate again.
        if (!ms || *ms > 60000) {
            error = "transition: expected milliseconds 0-60000";
            return false;
        }
        m_options.transitionMs = static_cast<uint32_t>(*ms);
        return true;
    }
    return std::nullopt;
}

} // namespace simdev
