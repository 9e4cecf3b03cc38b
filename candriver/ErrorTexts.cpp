/*
 * Maps error codes to fixed texts by a linear search through a constant table; a code absent from
 * the table, such as 7 or 13, gives nullptr.
 */
#include "candriver/ErrorTexts.h"

#include <algorithm>
#include <iterator>

namespace gtal {

namespace {
// One table row: a code and its text. The texts are string literals, so a returned pointer stays
// valid for the whole life of the process.
struct CodeText {
    int32_t code;
    const char* text;
};
// Byte for byte as the users of the interface know them, typos included.
constexpr CodeText kTexts[] = {
    {0, "Timeout while board initialization"},
    {1, "RX queue empty"},
    {2, "TX queue full"},
    {3, "Unknown controller number"},
    {4, "Timeout during command"},
    {5, "DPRAM overflow"},
    {6, "Unknown command"},
    {8, "Hardware is not compatible to the driver"},
    {9, "Declaration of CAN chip is not correct"},
    {10, "Hardware doesn't support two channels"},
    {11, "Function is not implemented"},
    {12, "No acces to IMP (82526)"},
    {14, "Last message wasn't transfered (82526)"},
    {15, "Driver is already intiailized"},
    {100, "Uknown send identifier (FullCAN)"},
    {101, "RX queue overrun"},
    {102, "CAN controller BUS OFF"},
    {103, "CAN controller ERROR PASSIVE"},
    {104, "CAN controller ERROR ACTIVE"},
    {105, "RX register overrun (BasicCAN)"},
    {106, "Fireware cannot acces controller"},
    {107, "PlugIn card not found"},
    {108, "No interrupt from hardware received"},
    {109, "Wrong module number"},
    {110, "Wrong pointer to source buffer"},
    {111, "Wrong address"},
    {112, "Wrong size"},
    {113, "CAN controller is missing"},
    {114, "FIFO size exceeded"},
    {115, "CAN controller ERROR WARNING"},
    {501, "Invalid firmware version"},
    {502, "Error during file access"},
    {999, "Busload event"},
    {3000, "CAN identifier not set"},
    {3001, "Not enough memory available"},
    {3010, "Driver is already locked"},
    {3011, "Invalid handle"},
    {3012, "Driver is not supported"},
    {3013, "CARDINST not called"},
};
} // namespace

const char* errorText(int32_t code) {
    // Searches in table order; each code occurs once in the table, so the first match is the only
    // one.
    auto it = std::find_if(std::begin(kTexts), std::end(kTexts), [code](const CodeText& t) { return t.code == code; });
    // nullptr rather than an empty text, so that a caller can tell a missing code apart and choose
    // its own fallback.
    return it == std::end(kTexts) ? nullptr : it->text;
}

} // namespace gtal
