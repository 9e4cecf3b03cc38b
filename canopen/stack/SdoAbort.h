// SDO abort codes and their texts in both languages.
#pragma once
#include <cstdint>
#include <string>

namespace canopen {

namespace abort_code {
inline constexpr uint32_t kNone = 0x00000000;
inline constexpr uint32_t kToggleNotAlternated = 0x05030000;
inline constexpr uint32_t kTimeout = 0x05040000;
inline constexpr uint32_t kCommandSpecifier = 0x05040001;
inline constexpr uint32_t kInvalidBlockSize = 0x05040002;
inline constexpr uint32_t kInvalidSequence = 0x05040003;
inline constexpr uint32_t kCrcError = 0x05040004;
inline constexpr uint32_t kOutOfMemory = 0x05040005;
inline constexpr uint32_t kUnsupportedAccess = 0x06010000;
inline constexpr uint32_t kWriteOnly = 0x06010001;
inline constexpr uint32_t kReadOnly = 0x06010002;
inline constexpr uint32_t kNoObject = 0x06020000;
inline constexpr uint32_t kNotMappable = 0x06040041;
inline constexpr uint32_t kPdoLengthExceeded = 0x06040042;
inline constexpr uint32_t kParameterIncompatible = 0x06040043;
inline constexpr uint32_t kHardwareError = 0x06060000;
inline constexpr uint32_t kLengthMismatch = 0x06070010;
inline constexpr uint32_t kLengthTooHigh = 0x06070012;
inline constexpr uint32_t kLengthTooLow = 0x06070013;
inline constexpr uint32_t kNoSubindex = 0x06090011;
inline constexpr uint32_t kValueRange = 0x06090030;
inline constexpr uint32_t kGeneralError = 0x08000000;
inline constexpr uint32_t kCannotStore = 0x08000020;
inline constexpr uint32_t kDeviceState = 0x08000022;
} // namespace abort_code

// Number of rows of the abort table (row 0 means no error).
inline constexpr int kSdoAbortTableSize = 30;

// Code of a table row; 0 for rows outside the table.
uint32_t SdoAbortCodeAt(int row);
// Row of a code, -1 when the table does not hold it.
int SdoAbortRow(uint32_t code);

// language: 0 German, any other value English (as g_language). A code
// outside the table gives "SDO error unknown." / "Unbekannter SDO-Fehler.".
std::string GetSdoAbortText(uint32_t code, uint8_t language);

} // namespace canopen
