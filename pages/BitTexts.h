// The texts of the control word and status word bit lists of the object
// directory page, in both languages, by device family and operation mode.
#pragma once
#include <array>
#include <string>

namespace pages {

enum class BitFamily {
    CANopen,    // CiA 402; modes 1 (profile position) and 3 (profile velocity) have their own texts
    PROFIdrive, // mode 1 speed control, any other value positioning
    FamilyA,    // PROFIdrive devices whose profile number has 0xA in its high nibble
};

using BitTexts = std::array<std::string, 16>;

// The 16 items "Bit %2d: " + text, in the current language.
BitTexts controlWordBitTexts(BitFamily family, int operationMode);
BitTexts statusWordBitTexts(BitFamily family, int operationMode);

} // namespace pages
