// Object addresses as an engineer writes them on a command line:
//
//   0x6083  0x1018:4     a CANopen object, optionally one subindex
//   P930    P930.2       a PROFIdrive parameter, optionally one element
//   profile_acceleration  identity_object:4   a name from the data sheet
//                        (or the drive's parameter texts)
//
// A subindex is decimal or 0x-hexadecimal, after ':' or '.'. A bare
// number is refused: it would be an index to one reader and a PNU to
// another.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/values/DataType.h"

namespace values {

struct Address {
    enum class Form { Index, Pnu, Name } form = Form::Index;
    uint16_t number = 0;        // Index, Pnu
    std::optional<uint8_t> sub; // all elements when absent
    std::string name;           // Name: normalised (normaliseName)
    std::string text;           // as written
};

// Nothing (with the reason in *error) when the text is no address.
std::optional<Address> parseAddress(std::string_view text, std::string* error);

// How the tool writes an element's address: "0x1018:4" or "P930.2"
// ("0x6083", "P930" without a subindex).
std::string formatAddress(Family family, uint16_t number, std::optional<uint8_t> sub = std::nullopt);

// Names compare in this form: lower case, every run of characters other
// than letters and digits one '_', none at either end ("Profile
// acceleration" and "PROFILE-ACCELERATION" are "profile_acceleration").
std::string normaliseName(std::string_view name);

// A number as the command line writes it: decimal or 0x-hexadecimal,
// no sign; nothing when it is not one or exceeds max.
std::optional<uint32_t> parseCount(std::string_view text, uint32_t max);

} // namespace values
