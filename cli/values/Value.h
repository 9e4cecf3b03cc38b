// Values of elements: parsed from the command line (or a file) by the
// element's type into its bytes, and printed from its bytes for people
// and as JSON. Bytes are little-endian, as the directory holds them.
//
// Numbers are written in any base: 25000, -12, 0x61A8, 0b1010, 0o17. A
// negative number needs a signed type; a hexadecimal, binary or octal
// number may give a signed element its bit pattern (0xFFFF is -1 for an
// INTEGER16). Reals in the C form (12.5, 1e-3). Booleans true/false/1/0.
// Texts as they are. Octet strings and domains as hexadecimal bytes
// (0a0bff, also 0x0a0bff or "0a 0b ff").
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/values/Catalog.h"
#include "cli/values/Outcome.h"

namespace values {

using Bytes = std::vector<uint8_t>;

// The element's bytes for a text; nothing, with the reason, when the text
// is no value of the element's type or lies outside its range or limits.
std::optional<Bytes> parseValue(const Element& element, std::string_view text, std::string* error);
// The same from a JSON value (a number, a text, true/false) as dump
// writes it.
std::optional<Bytes> valueFromJson(const Element& element, const Json& value, std::string* error);

// The bytes as people read them: decimal integers, reals in their
// shortest exact form, texts as they are, bytes in hexadecimal.
std::string formatValue(const ValueType& type, const Bytes& bytes);
// The bytes as JSON: integers as numbers (64-bit exact), reals as numbers
// (null when not finite), booleans, texts as strings, bytes as a
// hexadecimal string.
Json jsonValue(const ValueType& type, const Bytes& bytes);

// "0a0bff" and back.
std::string hexBytes(const Bytes& bytes);
std::optional<Bytes> parseHexBytes(std::string_view text, std::string* error);

// The integer of little-endian bytes (at most 8), sign-extended when
// signed is set.
int64_t decodeSigned(const Bytes& bytes);
uint64_t decodeUnsigned(const Bytes& bytes);

// A text element's characters: the bytes up to the first zero, as UTF-8
// (bytes that are no UTF-8 are taken as Windows-1252).
std::string textOf(const Bytes& bytes);

} // namespace values
