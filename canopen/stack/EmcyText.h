// Readable text of an emergency message: error code and error register.
#pragma once
#include <cstdint>
#include <string>

namespace canopen {

// language: 0 German, any other value English (as g_language). The code
// itself is not part of the text; callers print it beside the text.
std::string GetEmcyText(uint8_t errorRegister, uint16_t errorCode, uint8_t language);

} // namespace canopen
