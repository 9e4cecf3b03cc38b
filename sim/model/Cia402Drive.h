// The power stage and motion of a simulated CiA 402 drive: the device
// control state machine steered by the controlword (0x6040) and shown in
// the statusword (0x6041), with transition times; the modes of operation
// (0x6060/0x6061), whose change may be slow or refused on demand; profile
// position moves along a trapezoid from the profile velocity (0x6081) and
// ramps (0x6083, 0x6084) with the set-point handshake, halt, relative and
// absolute targets bounded by the software limits (0x607D); profile
// velocity mode (0x60FF) on the same ramps; the reference position written
// into 0x6064; actual velocity, current and temperatures that follow the
// motion; faults with their emergency and 0x603F, left by a rising fault
// reset bit.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/CanopenSlave.h"

namespace simdev {

struct Cia402Options {
    // Time the power stage takes for each state change (switch on,
    // enable operation ...). 0: at once, with the controlword.
    uint32_t transitionMs = 0;
    // Time 0x6061 takes to follow a written 0x6060.
    uint32_t modeChangeMs = 0;
    // A write of another mode to 0x6060 is refused (abort 0x08000022).
    bool refuseModeChange = false;
    // Profile position and velocity follow 0x6083/0x6084; off: the drive
    // jumps to the profile velocity and stops dead (the old plain model).
    bool ramps = true;
    // Ambient temperature, degrees Celsius.
    double ambientC = 30.0;
};

class Cia402Drive final : public DeviceApplication {
public:
    enum class State : uint8_t {
        NotReadyToSwitchOn,
        SwitchOnDisabled,
        ReadyToSwitchOn,
        SwitchedOn,
        OperationEnabled,
        QuickStopActive,
        FaultReactionActive,
        Fault,
    };
    // CiA 402 modes of operation this drive supports.
    static constexpr int8_t kProfilePosition = 1;
    static constexpr int8_t kProfileVelocity = 3;
    // The slow mode change knob's time.
    static constexpr uint32_t kSlowModeChangeMs = 1500;

    explicit Cia402Drive(CanopenSlave& slave, Cia402Options options = {}) : m_slave(slave), m_options(options) {}

    uint32_t checkWrite(uint16_t index, uint8_t sub, const Bytes& value) override;
    void written(uint16_t index, uint8_t sub, uint32_t nowMs) override;
    void tick(uint32_t nowMs) override;
    void reset(uint32_t nowMs) override;

    // A fault with its emergency (error code) on demand: the drive brakes
    // on its fastest ramp (fault reaction active), then shows fault.
    void fault(uint16_t errorCode, uint32_t nowMs);
    State state() const { return m_state; }
    Cia402Options& options() { return m_options; }
    double position() const { return m_position; }
    double velocity() const { return m_velocity; }

    // Run-time knobs of the drive, from the control file:
    //   "mode-change slow|refuse|normal", "transition MS".
    // Nothing: the word is not the drive's. Otherwise true, or false with
    // a message.
    std::optional<bool> command(const std::string& word, const std::vector<std::string>& args, std::string& error);

    // The statusword bits 0-6 of each state (CiA 402), without the
    // flags this drive adds (voltage enabled, remote, target reached,
    // set-point acknowledge).
    static uint16_t stateBits(State s);

private:
    void applyControlword(uint16_t cw, uint32_t nowMs);
    State nextState(uint16_t cw) const;
    void enter(State s);
    void startSetPoint(uint16_t cw);
    void step(double dtS);
    void moveTowards(double wantedVelocity, double dtS);
    void arrive();
    void publish();
    int32_t value32(uint16_t index, uint8_t sub = 0) const;
    uint32_t unsigned32(uint16_t index, uint32_t fallback) const;
    void setValue32(uint16_t index, int32_t v, uint8_t sub = 0);
    int8_t modeDisplay() const;
    double maxVelocity() const;

    CanopenSlave& m_slave;
    Cia402Options m_options;
    State m_state = State::SwitchOnDisabled;
    std::optional<State> m_pending;
    uint32_t m_pendingDueMs = 0;
    std::optional<int8_t> m_pendingMode;
    uint32_t m_modeDueMs = 0;
    uint16_t m_lastControlword = 0;
    bool m_setPointAck = false;
    bool m_targetReached = true;
    bool m_moving = false;
    bool m_limitActive = false;
    double m_target = 0;
    double m_position = 0;
    double m_velocity = 0;
    double m_acceleration = 0;
    double m_motorC = 30.0, m_driveC = 30.0;
    uint32_t m_lastTickMs = 0;
    uint32_t m_nowMs = 0;
    bool m_haveTick = false;
};

} // namespace simdev
