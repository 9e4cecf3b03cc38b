/*
 * Integrates the axis in fixed 1 ms steps between updates. update replays step for each elapsed
 * millisecond with the inputs of the previous call, then takeControlWord reads edges of the new
 * control word to choose the task (none, block, jog or speed). step moves the velocity through
 * rampTo toward the task's wanted speed, advances the position, and derives current and
 * temperature from that step's acceleration and velocity. statusBits and speedN2 only read the
 * resulting state, and m_brake carries a braking rate from takeControlWord into the Task::None
 * branch of step.
 */
#include "sim/model/PdMotion.h"

#include <algorithm>
#include <cmath>

namespace simpd {

namespace {

constexpr uint16_t kRampEnabled = 0x0010; // positioning: do not reject the block
constexpr uint16_t kRampRunning = 0x0020; // positioning: no intermediate stop
constexpr uint16_t kSetpoint = 0x0040;    // positioning: the block's start edge
constexpr uint16_t kJogForward = 0x0100, kJogBackward = 0x0200;
constexpr uint16_t kReference = 0x0800;

// The longest stretch of time one update integrates; longer idle times
// are skipped (nothing moves that far without a request in between).
constexpr uint64_t kMaxCatchUpMs = 60000;
// Each millisecond of nowMs is integrated as one step of this length by the loop in update.
constexpr double kStepSeconds = 0.001;
// A block closer to its target than this (position units) has arrived.
constexpr double kArrived = 1.0;

// Zero counts as positive.
double sign(double v) { return v < 0 ? -1.0 : 1.0; }

} // namespace

// N2 scaling with 16384 as 1.0: 8192 gives 0.5 and -32768 gives -2.0.
double PdMotion::fraction(int16_t n2) { return n2 / 16384.0; }

void PdMotion::setPosition(int32_t position) { m_position = position; }

int32_t PdMotion::position() const { return static_cast<int32_t>(std::lround(m_position)); }

int16_t PdMotion::speedN2() const {
    if (m_in.maxSpeed <= 0)
        return 0;
    // Example: velocity 250 with maxSpeed 1000 gives 0.25 × 16384 = 4096; values beyond the int16
    // range are clamped.
    const double n = std::round(m_velocity / m_in.maxSpeed * 16384.0);
    return static_cast<int16_t>(std::clamp(n, -32768.0, 32767.0));
}

uint16_t PdMotion::statusBits() const {
    // The exact compare with zero holds because rampTo snaps to its target once it is within one
    // step's change, and the stopping paths assign 0.0 directly.
    const bool still = m_velocity == 0.0;
    // In speed control, bit 10 means "at speed" rather than a reached position.
    if (m_in.mode == 1)
        return static_cast<uint16_t>((m_atSpeed ? kTargetReached : 0) | (still ? kStopped : 0));
    // A block under way is not "stopped" before its first step; at an
    // intermediate stop it is.
    const bool stopped = still && (m_task != Task::Block || !(m_in.stw & kRampRunning));
    uint16_t bits = 0;
    // Target reached needs standstill after a block ended at its target, and is withheld while a
    // block is still the task, including at an intermediate stop.
    if (m_reached && still && m_task != Task::Block)
        bits |= kTargetReached;
    if (m_acknowledge)
        bits |= kAcknowledge;
    if (stopped)
        bits |= kStopped;
    return bits;
}

void PdMotion::update(uint64_t nowMs, const MotionInputs& in) {
    // The first call has no earlier interval to integrate; comparing the control word with itself
    // makes no bit count as an edge.
    if (!m_started) {
        m_started = true;
        m_lastMs = nowMs;
        m_in = in;
        takeControlWord(in.stw, in);
        return;
    }
    // Caps the catch-up: after a gap of 90000 ms only the last 60000 ms are integrated.
    if (nowMs > m_lastMs + kMaxCatchUpMs)
        m_lastMs = nowMs - kMaxCatchUpMs;
    // The steps use m_in, the inputs of the previous update, so new inputs take effect only from
    // this call on.
    for (; m_lastMs < nowMs; ++m_lastMs)
        step(kStepSeconds);
    // The old control word is kept before m_in is overwritten so that takeControlWord can find the
    // edges.
    const uint16_t previous = m_in.stw;
    m_in = in;
    takeControlWord(previous, in);
}

void PdMotion::takeControlWord(uint16_t previous, const MotionInputs& in) {
    const uint16_t stw = in.stw;
    const auto changed = static_cast<uint16_t>(stw ^ previous);
    // rising holds the bits that went from 0 to 1; changed also holds the falling ones.
    const auto rising = static_cast<uint16_t>(stw & changed);
    if (!in.enabled) {
        // Pulses off: the axis coasts, a block is dropped.
        if (m_task == Task::Block)
            m_reached = false;
        m_task = Task::None;
        m_velocity = 0.0;
        m_speedOut = 0.0;
        m_atSpeed = false;
        return;
    }
    const uint16_t jog = stw & (kJogForward | kJogBackward);
    if (in.mode == 1) {
        // In speed control a held jog bit overrides the ramp chain.
        if (jog) {
            m_task = Task::Jog;
        } else if (m_task != Task::Speed) {
            // Coming from a jog, the ramp output starts at the jog's velocity so the speed does
            // not jump; from any other task it starts at 0.
            m_speedOut = m_task == Task::Jog ? m_velocity : 0.0;
            m_task = Task::Speed;
        }
        return;
    }
    // Leaving speed control drops the speed task so that positioning starts from no task.
    if (m_task == Task::Speed)
        m_task = Task::None;
    if (m_task == Task::Block && !(stw & kRampEnabled)) {
        // Rejected: brake (at full deceleration) and forget the block.
        m_task = Task::None;
        m_reached = false;
        m_brake = 16384;
    }
    // Either edge of bit 6 (changed, not only rising) starts a block, but only with bits 4 and 5
    // both set and no jog active; each start toggles the acknowledge bit.
    if ((changed & kSetpoint) && (stw & (kRampEnabled | kRampRunning)) == (kRampEnabled | kRampRunning) &&
        m_task != Task::Jog) {
        m_target = in.target;
        m_task = Task::Block;
        m_acknowledge = !m_acknowledge;
        m_reached = false;
    }
    // Referencing is ignored while a block is the task; it stops the axis at once, and a held jog
    // bit re-selects jogging just below.
    if ((rising & kReference) && m_task != Task::Block) {
        m_position = in.reference;
        m_velocity = 0.0;
        m_task = Task::None;
    }
    // Jogging starts only from no task or an ongoing jog, so it never interrupts a block;
    // releasing both jog bits leaves the braking at the jog deceleration to Task::None.
    if (jog && (m_task == Task::None || m_task == Task::Jog))
        m_task = Task::Jog;
    else if (!jog && m_task == Task::Jog) {
        m_task = Task::None;
        m_brake = in.jogDecel;
    }
}

void PdMotion::rampTo(double v, double up, double down, double dt) {
    const double before = m_velocity;
    // Faster means a larger magnitude in the same direction or from rest; slowing down and
    // reversing use the down rate.
    const bool faster = std::fabs(v) > std::fabs(m_velocity) && v * m_velocity >= 0.0;
    const double change = (faster ? up : down) * dt;
    const double diff = v - m_velocity;
    // Example: velocity 100, v 50, down 1000, dt 0.001: change is 1, so the new velocity is 99 and
    // m_accelNow is -1000.
    m_velocity = std::fabs(diff) <= change ? v : m_velocity + sign(diff) * change;
    m_accelNow = (m_velocity - before) / dt;
}

void PdMotion::step(double dt) {
    const MotionInputs& in = m_in;
    const double full = in.maxAccel;
    // Rates have a floor of one N2 count of maxAccel, so a zero ramp parameter still moves the
    // axis slowly instead of not at all.
    auto rate = [&](int16_t n2) { return std::max(std::fabs(fraction(n2)), 1.0 / 16384.0) * full; };
    m_accelNow = 0.0;
    m_atSpeed = false;
    if (in.enabled) {
        switch (m_task) {
        case Task::Block: {
            const double remaining = m_target - m_position;
            double wanted = 0.0;
            if (in.stw & kRampRunning) {
                const double top = std::fabs(fraction(in.speed)) * in.maxSpeed;
                // The wanted speed is the lower of the block speed and sqrt(2·a·d), the speed from
                // which the deceleration stops within the remaining distance: a 1000 and 500 units
                // left give 1000. Without bit 5 it stays 0, which is the intermediate stop with
                // the target kept.
                wanted = sign(remaining) * std::min(top, std::sqrt(2.0 * rate(in.decel) * std::fabs(remaining)));
            }
            rampTo(wanted, rate(in.accel), rate(in.decel), dt);
            const double next = m_position + m_velocity * dt;
            // Catches a step that would overshoot the target, so the block snaps to the target
            // instead of oscillating around it.
            const bool passes = remaining > 0 ? next >= m_target : next <= m_target;
            if ((in.stw & kRampRunning) && (std::fabs(remaining) <= kArrived || passes)) {
                m_position = m_target;
                m_velocity = 0.0;
                m_task = Task::None;
                m_reached = true;
            } else {
                m_position = next;
            }
            break;
        }
        case Task::Jog: {
            const double dir = (in.stw & kJogForward) ? 1.0 : -1.0;
            rampTo(dir * std::fabs(fraction(in.jogSpeed)) * in.maxSpeed, rate(in.jogAccel), rate(in.jogDecel), dt);
            m_position += m_velocity * dt;
            break;
        }
        case Task::Speed: {
            // Ramp generator disabled: the axis brakes at full deceleration and the ramp output
            // follows it.
            if (!(in.stw & kRampEnabled)) {
                rampTo(0.0, full, full, dt);
                m_speedOut = m_velocity;
            } else {
                const double set = (in.stw & kSetpoint) ? fraction(in.speed) * in.maxSpeed : 0.0;
                // Without bit 5 the ramp output holds its value, and the velocity is set back to
                // it below.
                if (in.stw & kRampRunning) {
                    m_velocity = m_speedOut;
                    rampTo(set, rate(in.accel), rate(in.decel), dt);
                    m_speedOut = m_velocity;
                }
                m_velocity = m_speedOut;
                // The exact equality is reachable because rampTo snaps to the set-point.
                m_atSpeed = (in.stw & (kRampRunning | kSetpoint)) == (kRampRunning | kSetpoint) && m_speedOut == set;
            }
            m_position += m_velocity * dt;
            break;
        }
        case Task::None:
            // Brakes what is left of a rejected block or a released jog.
            rampTo(0.0, full, rate(m_brake), dt);
            m_position += m_velocity * dt;
            break;
        }
    }
    // The current follows acceleration and speed; the temperature follows
    // the current's heat with a time constant of 20 s.
    double amps = 0.0;
    if (in.enabled) {
        // Example: full acceleration at rest adds 20000 to the idle 5000; full speed at constant
        // velocity adds 10000; the sum is capped at maxCurrent when one is set.
        amps = kIdleCurrent + 20000.0 * std::fabs(m_accelNow) / std::max(full, 1.0) +
               10000.0 * std::fabs(m_velocity) / std::max(in.maxSpeed, 1.0);
        if (in.maxCurrent > 0)
            amps = std::min(amps, static_cast<double>(in.maxCurrent));
    }
    m_current = static_cast<int32_t>(amps);
    const double load = in.maxCurrent > 0 ? amps / in.maxCurrent : 0.0;
    // The steady temperature rises with the square of the load: load 0.5 gives 250000 + 100000;
    // each step moves the temperature 0.001/20 of the way toward it.
    const double hot = kAmbient + 400000.0 * load * load;
    m_temperature += (hot - m_temperature) * dt / 20.0;
}

} // namespace simpd
