// CiA 402 vocabulary of the CANopen directory: the drive state decoded
// from the statusword (0x6041), the controlword (0x6040) of each command,
// the positioning sub-states, and the scaling of percent values against
// the drive's maxima. Plain functions, no bus.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace cia402 {

// Drive state codes of GetDSP402State.
enum : int {
    DSP402_STATE_UNKNOWN = 0,
    DSP402_STATE_NOT_READY_TO_SWITCH_ON = 2,
    DSP402_STATE_SWITCH_ON_DISABLED = 3,
    DSP402_STATE_READY_TO_SWITCH_ON = 4,
    DSP402_STATE_SWITCHED_ON = 5,
    DSP402_STATE_OPERATION_ENABLED = 6,
    DSP402_STATE_QUICK_STOP_ACTIVE = 7,
    DSP402_STATE_FAULT_REACTION_ACTIVE = 8,
    DSP402_STATE_FAULT = 9,
};

// Commands of sendDSP402CommandStateMachine.
enum : int {
    DSP402_COMMAND_SHUTDOWN = 1,
    DSP402_COMMAND_SWITCH_ON = 2,
    DSP402_COMMAND_DISABLE_VOLTAGE = 3,
    DSP402_COMMAND_QUICK_STOP = 4,
    DSP402_COMMAND_DISABLE_OPERATION = 5,
    DSP402_COMMAND_ENABLE_OPERATION = 6,
    DSP402_COMMAND_FAULT_RESET = 7,
    DSP402_COMMAND_PPM_NEW_SETPOINT = 8,
    DSP402_COMMAND_PPM_CLR_NEW_SETPOINT = 9,
    DSP402_COMMAND_HALT = 10,
    DSP402_COMMAND_RELEASE_HALT = 11,
};

// Positioning sub-states; PPM_IDLE does nothing (the value at start).
enum : uint8_t {
    PPM_NO_STATE = 0,
    PPM_SETTING_PARAMS = 1,
    PPM_PARAMS_SET = 2,
    PPM_SETTING_OPERATION_MODE = 3,
    PPM_WAITING_FOR_SETPOINT_ACK = 4,
    PPM_WAITING_FOR_TGT_REACHED_RESET = 5,
    PPM_RUNNING = 6,
    PPM_IDLE = 0xFF,
};

// Statusword bits used besides the state.
inline constexpr uint16_t ZSW_WARNING = 0x0080;
inline constexpr uint16_t ZSW_TARGET_REACHED = 0x0400;
inline constexpr uint16_t ZSW_SETPOINT_ACK = 0x1000;

// Modes of operation (0x6060/0x6061).
inline constexpr int8_t MODE_PROFILE_POSITION = 1;
inline constexpr int8_t MODE_PROFILE_VELOCITY = 3;

// The state code of a statusword, first matching mask wins.
int DecodeStatusword(uint16_t statusword);
// "Operation enabled" / "Gerät arbeitet in der eingestellten Betriebsart" ...
// language 0 German, otherwise English.
std::string StateText(int code, uint8_t language);
// The controlword a command makes of the current one; nothing for an
// unknown command.
std::optional<uint16_t> CommandControlword(int command, uint16_t current);
// The trace line of a positioning sub-state ("\r\nPPM: PPM_NO_STATE" ...),
// empty for values without one.
const char* PpmTraceLine(uint8_t state);

// Maximum speed when 0x607F is absent, maximum ramp when 0x60C5/0x60C6 are
// absent or the drive is a KPLX.
inline constexpr double DEFAULT_MAX_PROFILE_VELOCITY = 30000.0;
inline constexpr int32_t DEFAULT_MAX_RAMP = 200000;

// A position or speed truncated toward zero and kept within 32 bits.
int32_t Truncate32(double value);
// maximum x percent / 100, truncated and kept within 32 bits.
int32_t ScaleSpeed(double maximum, double percent);
// (maximum x percent) / 100 for the ramps, with a 64-bit product so that
// large maxima do not wrap, truncated and kept within 32 bits.
int32_t ScaleRamp(int32_t maximum, int16_t percent);
// value x 100 / maximum; 0.0 when the maximum is 0 (a drive that was never
// given one has no meaningful percent).
double Percent(double value, double maximum);

} // namespace cia402
