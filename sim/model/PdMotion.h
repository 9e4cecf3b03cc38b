// The motion of the simulated PROFIdrive drive: what its control word
// makes the axis do while the device state machine (PdDrive) is in
// "operation enabled", and the values that follow from it (position,
// speed, current, temperature, the motion bits of the status word).
//
// Positioning (P930 = 2): each edge of control word bit 6 while bits 4 and
// 5 are set starts the selected traversing block: the set-point
// acknowledge (status bit 12) toggles, "drive stopped" (bit 13) and
// "target reached" (bit 10) clear, the position moves toward the block's
// target at the block's speed, acceleration and deceleration, and bits 10
// and 13 come back at the target. Bit 5 clear is an intermediate stop (the
// block waits), bit 4 clear rejects the block and brakes. A rising edge of
// bit 11 references: the position becomes the reference position. Bits 8
// and 9 jog forward and backward at the jog speed.
//
// Speed control (P930 = 1): the ramp chain of bits 4 (ramp generator
// enabled; clear: brake at full deceleration), 5 (ramp running; clear: the
// output holds) and 6 (set-point enabled; clear: ramp down to 0) leads the
// speed to the set-point; bit 10 reports "at speed". Bits 8 and 9 jog.
//
// Units: positions in position units (mm x 10000), speeds and
// accelerations of the parameters in N2 (16384 = 100 % of the maxima).
// Time comes from the caller (the drive's clock), so tests step it.
#pragma once
#include <cstdint>

namespace simpd {

// What the motion reads from the drive at each update.
struct MotionInputs {
    uint16_t stw = 0;
    bool enabled = false;                             // the device state machine is in "operation enabled"
    uint16_t mode = 2;                                // P930: 1 speed control, 2 positioning
    int32_t target = 0;                               // P200 of the selected block
    int16_t speed = 0, accel = 0, decel = 0;          // P201..P203 of the block (N2)
    int16_t jogSpeed = 0, jogAccel = 0, jogDecel = 0; // P204..P206 (N2)
    int32_t reference = 0;                            // P3
    double maxSpeed = 1.0;                            // position units per second at 100 %
    double maxAccel = 1.0;                            // position units per second squared at 100 %
    int32_t maxCurrent = 0;                           // P302, A x 10000
};

class PdMotion {
public:
    // Status word bits the motion owns.
    static constexpr uint16_t kTargetReached = 0x0400, kAcknowledge = 0x1000, kStopped = 0x2000;
    // The current at standstill and the temperature around the drive, in
    // the units of P101 and P102.
    static constexpr int32_t kIdleCurrent = 5000, kAmbient = 250000;

    // Moves the axis from the last update to nowMs with the inputs of the
    // last update, then takes the new inputs (control word edges).
    void update(uint64_t nowMs, const MotionInputs& in);

    // A position set from outside (by hand, or the power-on value).
    void setPosition(int32_t position);
    int32_t position() const;
    // Speed in N2 of the maximum speed, signed.
    int16_t speedN2() const;
    int32_t current() const { return m_current; }
    int32_t temperature() const { return static_cast<int32_t>(m_temperature); }
    // Bits 10, 12 and 13 of the status word while operation is enabled.
    uint16_t statusBits() const;
    bool moving() const { return m_velocity != 0.0; }
    // Whether a traversing block is under way (also while it waits at an
    // intermediate stop).
    bool blockActive() const { return m_task == Task::Block; }

private:
    enum class Task { None, Block, Jog, Speed };
    void takeControlWord(uint16_t previous, const MotionInputs& in);
    // One step of dt seconds.
    void step(double dt);
    // Moves the velocity toward v with the rates up and down (units/s2).
    void rampTo(double v, double up, double down, double dt);
    static double fraction(int16_t n2);

    MotionInputs m_in;
    bool m_started = false;
    uint64_t m_lastMs = 0;
    Task m_task = Task::None;
    double m_position = 0.0; // position units
    double m_velocity = 0.0; // units per second
    double m_accelNow = 0.0; // units per second squared, last step
    double m_target = 0.0;
    bool m_reached = true; // the last block ended at its target
    bool m_acknowledge = false;
    bool m_atSpeed = false;
    double m_speedOut = 0.0; // ramp generator output (speed control)
    int16_t m_brake = 16384; // N2 of the braking after a rejected block or a released jog
    int32_t m_current = 0;
    double m_temperature = kAmbient;
};

} // namespace simpd
