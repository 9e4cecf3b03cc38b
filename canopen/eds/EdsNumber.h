// Numbers as electronic data sheets write them.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace eds {

// An integer value text: an optional sign, then "0x"/"0X" hexadecimal,
// octal with a leading 0, or decimal; blanks around it are ignored, nothing
// else may follow. With a node id the text may also be a sum of terms
// joined by '+', one of them "$NODEID" (any case): "$NODEID+0x180",
// "1280+$NODEID". Without a node id such a text is not a number.
// The result is the value modulo 2^64 (a negative value or a 64-bit
// two's complement pattern both come back as that pattern); nothing when
// the text is not a number or does not fit into 64 bits.
std::optional<int64_t> parseInteger(std::string_view text, std::optional<uint8_t> nodeId = {});

// A REAL32 value text ("5.2", "-1e3", or an integer form) as the bit
// pattern of the IEEE single-precision number; nothing when not a number.
std::optional<uint32_t> parseReal32Bits(std::string_view text);

// An object index in hexadecimal, with or without "0x" ("1000", "0x1A00");
// nothing when the text is not one or exceeds 0xFFFF.
std::optional<uint16_t> parseObjectIndex(std::string_view text);

} // namespace eds
