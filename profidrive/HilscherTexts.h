// The texts of the Hilscher CIF binding: driver return codes, the status
// codes of its DPV1 services and the DPV1 configuration errors.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace profidrive {

// The driver's text for a return code (German only); "" for 0, "???" for
// a code without a text.
std::string CifDriverErrorText(int code);
// The text of a DPV1 service status (the low word of a result).
std::string CifDpv1StatusText(uint32_t status);
// The configuration error text of 0x36, 0x81, 0x82 and 0x84 in the
// current language; nothing for any other code.
std::optional<std::string> CifConfigErrorText(uint32_t status);

} // namespace profidrive
