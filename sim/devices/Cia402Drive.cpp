#include "sim/devices/Cia402Drive.h"

#include <cmath>

namespace simdev {

namespace {
constexpr uint16_t kVoltageEnabled = 0x0010;
constexpr uint16_t kRemote = 0x0200;
constexpr uint16_t kTargetReached = 0x0400;
constexpr uint16_t kSetPointAck = 0x1000;

// Controlword bits.
constexpr uint16_t kSwitchOn = 0x0001, kEnableVoltage = 0x0002, kQuickStopOff = 0x0004,
                   kEnableOperation = 0x0008, kNewSetPoint = 0x0010, kRelative = 0x0040,
                   kFaultReset = 0x0080, kHalt = 0x0100;
} // namespace

uint16_t Cia402Drive::stateBits(State s) {
    switch (s) {
    case State::NotReadyToSwitchOn: return 0x0000;
    case State::SwitchOnDisabled: return 0x0040;
    case State::ReadyToSwitchOn: return 0x0021;
    case State::SwitchedOn: return 0x0023;
    case State::OperationEnabled: return 0x0027;
    case State::QuickStopActive: return 0x0007;
    case State::FaultReactionActive: return 0x000F;
    case State::Fault: return 0x0008;
    }
    return 0;
}

int32_t Cia402Drive::value32(uint16_t index) const {
    const SubObject* s = m_slave.od().find(index, 0);
    if (!s) return 0;
    return static_cast<int32_t>(signExtend(leValue(s->value), static_cast<unsigned>(s->value.size())));
}

void Cia402Drive::setValue32(uint16_t index, int32_t v) {
    if (SubObject* s = m_slave.od().find(index, 0)) {
        const unsigned n = dtype::size(s->dataType);
        s->value = leBytes(static_cast<uint32_t>(v), n ? n : 4);
    }
}

void Cia402Drive::publish() {
    uint16_t sw = stateBits(m_state) | kVoltageEnabled | kRemote;
    if (m_targetReached) sw |= kTargetReached;
    if (m_setPointAck) sw |= kSetPointAck;
    m_slave.od().setUnsigned(0x6041, 0, sw);
    setValue32(0x6064, static_cast<int32_t>(std::llround(m_position)));
}

void Cia402Drive::reset(uint32_t nowMs) {
    (void)nowMs;
    m_state = State::SwitchOnDisabled;
    m_lastControlword = static_cast<uint16_t>(m_slave.od().unsignedValue(0x6040, 0).value_or(0));
    m_setPointAck = false;
    m_targetReached = true;
    m_moving = false;
    m_haveTick = false;
    m_position = value32(0x6064);
    if (auto mode = m_slave.od().unsignedValue(0x6060, 0)) m_slave.od().setUnsigned(0x6061, 0, *mode);
    setValue32(0x606C, 0);
    publish();
}

uint32_t Cia402Drive::checkWrite(uint16_t index, uint8_t sub, const Bytes& value) {
    if (index == 0x6060 && sub == 0 && !value.empty()) {
        const int8_t mode = static_cast<int8_t>(value[0]);
        if (mode != kProfilePosition && mode != kProfileVelocity) return abort::kValueRange;
    }
    return 0;
}

void Cia402Drive::written(uint16_t index, uint8_t sub, uint32_t nowMs) {
    if (sub != 0) return;
    switch (index) {
    case 0x6040:
        applyControlword(static_cast<uint16_t>(m_slave.od().unsignedValue(0x6040, 0).value_or(0)), nowMs);
        break;
    case 0x6060:
        if (auto mode = m_slave.od().unsignedValue(0x6060, 0)) m_slave.od().setUnsigned(0x6061, 0, *mode);
        m_moving = false;
        break;
    case 0x6064: // referencing sets the actual position
        m_position = value32(0x6064);
        break;
    default:
        break;
    }
    publish();
}

void Cia402Drive::applyControlword(uint16_t cw, uint32_t nowMs) {
    (void)nowMs;
    const uint16_t rising = static_cast<uint16_t>(cw & ~m_lastControlword);
    m_lastControlword = cw;

    if (m_state == State::Fault) {
        if (rising & kFaultReset) m_state = State::SwitchOnDisabled;
        return;
    }
    if (m_state == State::FaultReactionActive || m_state == State::NotReadyToSwitchOn) return;

    // CiA 402 command decoding: disable voltage wins, then quick stop,
    // then shutdown / switch on / enable operation.
    const bool disableVoltage = !(cw & kEnableVoltage);
    const bool quickStop = !disableVoltage && !(cw & kQuickStopOff);
    const bool shutdown = !disableVoltage && !quickStop && !(cw & kSwitchOn);
    const bool switchOn = !disableVoltage && !quickStop && (cw & kSwitchOn) && !(cw & kEnableOperation);
    const bool enableOp = !disableVoltage && !quickStop && (cw & kSwitchOn) && (cw & kEnableOperation);

    State next = m_state;
    switch (m_state) {
    case State::SwitchOnDisabled:
        if (shutdown) next = State::ReadyToSwitchOn;
        break;
    case State::ReadyToSwitchOn:
        if (disableVoltage || quickStop) next = State::SwitchOnDisabled;
        else if (switchOn) next = State::SwitchedOn;
        else if (enableOp) next = State::OperationEnabled; // transitions 3 and 4 at once
        break;
    case State::SwitchedOn:
        if (disableVoltage || quickStop) next = State::SwitchOnDisabled;
        else if (shutdown) next = State::ReadyToSwitchOn;
        else if (enableOp) next = State::OperationEnabled;
        break;
    case State::OperationEnabled:
        if (disableVoltage) next = State::SwitchOnDisabled;
        else if (quickStop) next = State::QuickStopActive;
        else if (shutdown) next = State::ReadyToSwitchOn;
        else if (switchOn) next = State::SwitchedOn;
        break;
    case State::QuickStopActive:
        if (disableVoltage) next = State::SwitchOnDisabled;
        else if (enableOp) next = State::OperationEnabled;
        break;
    default:
        break;
    }
    if (next != State::OperationEnabled) m_moving = false;
    m_state = next;

    // Profile position: the new set-point handshake of bits 4 and 12.
    const int8_t mode = static_cast<int8_t>(m_slave.od().unsignedValue(0x6061, 0).value_or(0));
    if (m_state == State::OperationEnabled && mode == kProfilePosition) {
        if (rising & kNewSetPoint) {
            const int64_t target = value32(0x607A);
            m_target = (cw & kRelative) ? static_cast<int64_t>(std::llround(m_position)) + target : target;
            m_setPointAck = true;
            m_targetReached = false;
            m_moving = true;
        }
    }
    if (!(cw & kNewSetPoint)) m_setPointAck = false;
}

void Cia402Drive::fault(uint16_t errorCode, uint32_t nowMs) {
    m_state = State::Fault;
    m_moving = false;
    setValue32(0x606C, 0);
    publish();
    m_slave.emergency(errorCode, std::nullopt, {}, nowMs);
}

void Cia402Drive::tick(uint32_t nowMs) {
    const uint32_t dt = m_haveTick ? nowMs - m_lastTickMs : 0;
    m_lastTickMs = nowMs;
    m_haveTick = true;
    const uint16_t cw = m_lastControlword;
    const bool halted = (cw & kHalt) != 0;
    const int8_t mode = static_cast<int8_t>(m_slave.od().unsignedValue(0x6061, 0).value_or(0));
    int32_t velocity = 0;
    if (m_state == State::OperationEnabled && !halted) {
        if (mode == kProfilePosition && m_moving) {
            const double speed = static_cast<double>(m_slave.od().unsignedValue(0x6081, 0).value_or(0));
            const double step = speed * dt / 1000.0;
            const double remaining = static_cast<double>(m_target) - m_position;
            if (speed > 0 && std::fabs(remaining) <= step) {
                m_position = static_cast<double>(m_target);
                m_moving = false;
                m_targetReached = true;
            } else {
                // A profile velocity of 0 leaves the drive waiting at its place.
                m_position += remaining > 0 ? step : -step;
                velocity = static_cast<int32_t>(remaining > 0 ? speed : -speed);
                m_targetReached = false;
            }
        } else if (mode == kProfileVelocity) {
            velocity = value32(0x60FF);
            m_position += static_cast<double>(velocity) * dt / 1000.0;
            m_targetReached = true;
        }
    } else if (halted && m_state == State::OperationEnabled) {
        m_targetReached = true; // CiA 402: with halt, bit 10 tells the drive stands
    }
    setValue32(0x606C, velocity);
    publish();
}

} // namespace simdev
