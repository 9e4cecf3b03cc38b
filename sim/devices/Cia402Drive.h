// The power stage of a simulated CiA 402 drive: the device control state
// machine steered by the controlword (0x6040) and shown in the statusword
// (0x6041), the modes of operation (0x6060/0x6061), and a plain motion
// model: profile position moves at the profile velocity without ramps,
// profile velocity mode at the target velocity. Faults come on demand.
#pragma once
#include <cstdint>
#include <optional>

#include "sim/devices/CanopenSlave.h"

namespace simdev {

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

    explicit Cia402Drive(CanopenSlave& slave) : m_slave(slave) {}

    uint32_t checkWrite(uint16_t index, uint8_t sub, const Bytes& value) override;
    void written(uint16_t index, uint8_t sub, uint32_t nowMs) override;
    void tick(uint32_t nowMs) override;
    void reset(uint32_t nowMs) override;

    // A fault with its emergency (error code) on demand.
    void fault(uint16_t errorCode, uint32_t nowMs);
    State state() const { return m_state; }
    // The statusword bits 0-6 of each state (CiA 402), without the
    // flags this drive adds (voltage enabled, remote, target reached,
    // set-point acknowledge).
    static uint16_t stateBits(State s);

private:
    void applyControlword(uint16_t cw, uint32_t nowMs);
    void publish();
    int32_t value32(uint16_t index) const;
    void setValue32(uint16_t index, int32_t v);

    CanopenSlave& m_slave;
    State m_state = State::SwitchOnDisabled;
    uint16_t m_lastControlword = 0;
    bool m_setPointAck = false;
    bool m_targetReached = true;
    bool m_moving = false;
    int64_t m_target = 0;
    double m_position = 0;
    uint32_t m_lastTickMs = 0;
    bool m_haveTick = false;
};

} // namespace simdev
