/*
 * Pure CiA 402 helpers with no bus access, used by Cia402Control. They decode a statusword into a
 * state code by masked compares, give a bilingual state text, and derive each command's
 * controlword by masking the current one. They also supply positioning trace lines and convert
 * between percent values and drive maxima, with results saturated to 32 bits.
 */
#include "canopen/drive/Cia402.h"

#include <cmath>
#include <limits>

namespace cia402 {

// The first match returns, so the order of tests matters. Example: 0x0237 & 0x6F = 0x27 gives
// operation enabled; 0x0250 fails the first two tests, and 0x0250 & 0x4F = 0x40 gives switch on
// disabled. A word matching no pattern gives DSP402_STATE_UNKNOWN.
int DecodeStatusword(uint16_t s) {
    // Operation enabled first: its bits also match looser masks below.
    if ((s & 0x6F) == 0x27)
        return DSP402_STATE_OPERATION_ENABLED;
    if ((s & 0x4F) == 0x00)
        return DSP402_STATE_NOT_READY_TO_SWITCH_ON;
    if ((s & 0x4F) == 0x40)
        return DSP402_STATE_SWITCH_ON_DISABLED;
    if ((s & 0x6F) == 0x21)
        return DSP402_STATE_READY_TO_SWITCH_ON;
    if ((s & 0x6F) == 0x23)
        return DSP402_STATE_SWITCHED_ON;
    if ((s & 0x6F) == 0x07)
        return DSP402_STATE_QUICK_STOP_ACTIVE;
    if ((s & 0x4F) == 0x0F)
        return DSP402_STATE_FAULT_REACTION_ACTIVE;
    if ((s & 0x4F) == 0x08)
        return DSP402_STATE_FAULT;
    return DSP402_STATE_UNKNOWN;
}

// Any nonzero language selects English. The case labels are the DSP402_STATE_* values, so
// DSP402_STATE_UNKNOWN (0) and any other code fall to the default text.
std::string StateText(int code, uint8_t language) {
    const bool en = language != 0;
    switch (code) {
    case 2:
        return en ? "Not ready to switch on" : "Endstufe nicht einschaltbereit";
    case 3:
        return en ? "Switch on disabled" : "Einschalten der Endstufe gesperrt";
    case 4:
        return en ? "Ready to switch on" : "Endstufe einschaltbereit";
    case 5:
        return en ? "Switched on" : "Endstufe eingeschaltet";
    case 6:
        return en ? "Operation enabled" : "Gerät arbeitet in der eingestellten Betriebsart";
    case 7:
        return en ? "Quick Stop active" : "Quick stop wird ausgeführt";
    case 8:
        return en ? "Fault reaction active" : "Fehler erkannt. Fehlerreaktion aktiviert";
    case 9:
        return en ? "Fault" : "Fehler";
    default:
        return en ? "Unknown state. " : "Unbekannter Zustand";
    }
}

// Each case clears bits with an AND mask and sets others with OR, keeping every other bit of c.
// Example: c = 0x0000 with SHUTDOWN gives 0x0006, then ENABLE_OPERATION gives (0x0006 & 0xFF7F) |
// 0x0F = 0x000F. SWITCH_ON and DISABLE_OPERATION compute the same word.
std::optional<uint16_t> CommandControlword(int command, uint16_t c) {
    switch (command) {
    case DSP402_COMMAND_SHUTDOWN:
        return static_cast<uint16_t>((c & 0xFF7E) | 0x06);
    case DSP402_COMMAND_SWITCH_ON:
        return static_cast<uint16_t>((c & 0xFF77) | 0x07);
    case DSP402_COMMAND_DISABLE_VOLTAGE:
        return static_cast<uint16_t>(c & 0xFF7D);
    case DSP402_COMMAND_QUICK_STOP:
        return static_cast<uint16_t>((c & 0xFF7B) | 0x02);
    case DSP402_COMMAND_DISABLE_OPERATION:
        return static_cast<uint16_t>((c & 0xFF77) | 0x07);
    case DSP402_COMMAND_ENABLE_OPERATION:
        return static_cast<uint16_t>((c & 0xFF7F) | 0x0F);
    case DSP402_COMMAND_FAULT_RESET:
        return static_cast<uint16_t>(c | 0x80);
    // Bits 5-8 cleared: change immediately off, absolute, no fault reset,
    // no halt; bit 4 set.
    case DSP402_COMMAND_PPM_NEW_SETPOINT:
        // Example: c = 0x011F gives (0x011F & ~0x01E0) | 0x10 = 0x001F.
        return static_cast<uint16_t>((c & ~0x01E0u) | 0x10);
    case DSP402_COMMAND_PPM_CLR_NEW_SETPOINT:
        return static_cast<uint16_t>(c & ~0x10u);
    case DSP402_COMMAND_HALT:
        return static_cast<uint16_t>(c | 0x100);
    case DSP402_COMMAND_RELEASE_HALT:
        return static_cast<uint16_t>(c & ~0x100u);
    default:
        return std::nullopt;
    }
}

// All results are string literals, so the pointer stays valid for the whole run. The empty result
// lets callers test the first character before tracing, as ppmStep does.
const char* PpmTraceLine(uint8_t state) {
    switch (state) {
    case PPM_NO_STATE:
        return "\r\nPPM: PPM_NO_STATE";
    case PPM_SETTING_PARAMS:
        return "\r\nPPM: PPM_SETTING_PARAMS";
    case PPM_PARAMS_SET:
        return "\r\nPPM: PPM_PARAMS_SET";
    case PPM_SETTING_OPERATION_MODE:
        return "\r\nPPM: PPM_SETTING_OPERATION_MODE";
    case PPM_WAITING_FOR_SETPOINT_ACK:
        return "\n\rPPM: PPM_WAITING_FOR_SETPOINT_ACK";
    case PPM_WAITING_FOR_TGT_REACHED_RESET:
        return "\n\rPPM: PPM_WAITING_FOR_TGT_REACHED_RESET";
    case PPM_RUNNING:
        return "\n\rPPM: PPM_RUNNING";
    default:
        return "";
    }
}

namespace {
// NaN maps to 0 and out-of-range values saturate, so the final cast only sees values int32_t can
// hold. Example: 3e9 gives 2147483647, and -7.9 gives -7.
int32_t clamp32(double v) {
    if (std::isnan(v))
        return 0;
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v); // truncation toward zero
}
} // namespace

int32_t Truncate32(double value) { return clamp32(value); }

// Example: maximum 30000 at 12.5 percent gives 3750.
int32_t ScaleSpeed(double maximum, double percent) { return clamp32(maximum * percent / 100.0); }

// The division is done on the 64-bit integer, so it truncates toward zero before the conversion.
// Example: 200000 at 150 percent gives 300000; INT32_MAX at 200 percent gives about 4.29e9, which
// clamp32 saturates to INT32_MAX.
int32_t ScaleRamp(int32_t maximum, int16_t percent) {
    const int64_t product = static_cast<int64_t>(maximum) * percent;
    return clamp32(static_cast<double>(product / 100));
}

// Example: 15000 of 30000 gives 50.0; a negative value, such as a reverse speed, gives a negative
// percent.
double Percent(double value, double maximum) { return maximum == 0.0 ? 0.0 : value * 100.0 / maximum; }

} // namespace cia402
