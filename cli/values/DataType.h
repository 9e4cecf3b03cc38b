// The data types of the two families as the shell sees them: what kind of
// value an element holds and how many bytes it takes. Shared by tamsel-cli
// and the Python package; no Qt.
#pragma once
#include <cstdint>
#include <string>

namespace values {

enum class Family { CANopen, PROFIdrive };

enum class Kind {
    Boolean,
    Signed,   // two's complement, little-endian
    Unsigned, // little-endian
    Real,     // IEEE 754, 4 or 8 bytes
    Text,     // characters; a zero byte ends the text
    Bytes,    // an octet string
    Domain,   // bytes of any length
    Unknown,
};

struct ValueType {
    Kind kind = Kind::Unknown;
    // Bytes of one element; 0 where the length is the value's own (texts,
    // octet strings, domains).
    uint32_t size = 0;
    uint16_t code = 0; // the family's data type code
    std::string name;  // "UNSIGNED32", "N2", ...
    Family family = Family::CANopen;
};

// The CANopen basic data types (codes 0x01 to 0x1B); a code of no basic
// type gives Kind::Unknown with the code kept.
ValueType canopenType(uint16_t code);
// The PROFIdrive data types (the low byte of a parameter's identifier),
// signed exactly where the tool shows them signed (2, 3, 4 and 42).
ValueType profidriveType(uint16_t code);
// An element of which only the size is known.
ValueType untypedOf(uint32_t size, Family family);

bool isInteger(const ValueType& type);

// "CANopen" / "PROFIdrive".
const char* familyName(Family family);

} // namespace values
