// Texts of the common error codes of the CAN port interface.
#pragma once
#include <cstdint>

namespace gtal {

// The text of a common error code; nullptr for a code without text.
const char* errorText(int32_t code);

} // namespace gtal
