// The texts with which the worker loop reports the stack's events: the
// receive queue at its high-water mark, a missing port library, a lost
// slave, an emergency message.
#pragma once
#include <cstdint>
#include <string>

namespace canopen {

// language: 0 German, any other value English (as g_language).
std::string HighWaterText(uint8_t language);
// Error 15 (fatal): the port library could not be loaded.
std::string PortLibraryMissingText(uint8_t language);
// Error 24 (not fatal): the guarded slave stopped answering.
std::string GuardingErrorText(uint8_t language);
// Trace line, status text and error 9 text of an emergency message.
std::string EmergencyMessageText(uint8_t errorRegister, uint16_t errorCode, uint8_t language);
// The line for the directory's emergency list: elapsed time stamp
// ("%02d:%02d:%03d"), register, code and text, without any CR or LF.
std::string EmergencyListLine(const std::string& timestamp, uint8_t errorRegister, uint16_t errorCode,
                              uint8_t language);

} // namespace canopen
