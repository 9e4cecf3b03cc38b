/*
 * Maps the data type codes of CANopen and PROFIdrive to ValueType records, which give the shell a
 * value's kind, byte size, code and display name. canopenType and profidriveType are plain switch
 * tables whose entries are built by make. untypedOf serves elements whose type is not known but
 * whose byte count is. isInteger and familyName are small queries on the results.
 */
#include "cli/values/DataType.h"

namespace values {
namespace {

// Fills every field of a ValueType in one call, so each table entry stays one line.
ValueType make(Kind kind, uint32_t size, uint16_t code, const char* name, Family family) {
    ValueType t;
    t.kind = kind;
    t.size = size;
    t.code = code;
    t.name = name;
    t.family = family;
    return t;
}

} // namespace

// Text, octet strings and DOMAIN get size 0, their length being the value's own; TIME_OF_DAY and
// TIME_DIFFERENCE are six raw bytes. The integer types of 3, 5, 6 and 7 bytes keep those sizes.
// Any other code, such as 0, 0x0E or 0x17, gives Kind::Unknown with size 0 and the code kept.
ValueType canopenType(uint16_t code) {
    constexpr Family f = Family::CANopen;
    switch (code) {
    case 0x01:
        return make(Kind::Boolean, 1, code, "BOOLEAN", f);
    case 0x02:
        return make(Kind::Signed, 1, code, "INTEGER8", f);
    case 0x03:
        return make(Kind::Signed, 2, code, "INTEGER16", f);
    case 0x04:
        return make(Kind::Signed, 4, code, "INTEGER32", f);
    case 0x05:
        return make(Kind::Unsigned, 1, code, "UNSIGNED8", f);
    case 0x06:
        return make(Kind::Unsigned, 2, code, "UNSIGNED16", f);
    case 0x07:
        return make(Kind::Unsigned, 4, code, "UNSIGNED32", f);
    case 0x08:
        return make(Kind::Real, 4, code, "REAL32", f);
    case 0x09:
        return make(Kind::Text, 0, code, "VISIBLE_STRING", f);
    case 0x0A:
        return make(Kind::Bytes, 0, code, "OCTET_STRING", f);
    case 0x0B:
        return make(Kind::Bytes, 0, code, "UNICODE_STRING", f);
    case 0x0C:
        return make(Kind::Bytes, 6, code, "TIME_OF_DAY", f);
    case 0x0D:
        return make(Kind::Bytes, 6, code, "TIME_DIFFERENCE", f);
    case 0x0F:
        return make(Kind::Domain, 0, code, "DOMAIN", f);
    case 0x10:
        return make(Kind::Signed, 3, code, "INTEGER24", f);
    case 0x11:
        return make(Kind::Real, 8, code, "REAL64", f);
    case 0x12:
        return make(Kind::Signed, 5, code, "INTEGER40", f);
    case 0x13:
        return make(Kind::Signed, 6, code, "INTEGER48", f);
    case 0x14:
        return make(Kind::Signed, 7, code, "INTEGER56", f);
    case 0x15:
        return make(Kind::Signed, 8, code, "INTEGER64", f);
    case 0x16:
        return make(Kind::Unsigned, 3, code, "UNSIGNED24", f);
    case 0x18:
        return make(Kind::Unsigned, 5, code, "UNSIGNED40", f);
    case 0x19:
        return make(Kind::Unsigned, 6, code, "UNSIGNED48", f);
    case 0x1A:
        return make(Kind::Unsigned, 7, code, "UNSIGNED56", f);
    case 0x1B:
        return make(Kind::Unsigned, 8, code, "UNSIGNED64", f);
    default:
        return make(Kind::Unknown, 0, code, "UNKNOWN", f);
    }
}

// Codes 33 to 44 are held as plain integers of 2 or 4 bytes, and among them only 42 is signed. Any
// code not listed gives Kind::Unknown with size 0.
ValueType profidriveType(uint16_t code) {
    constexpr Family f = Family::PROFIdrive;
    switch (code) {
    case 1:
        return make(Kind::Boolean, 1, code, "Boolean", f);
    case 2:
        return make(Kind::Signed, 1, code, "Integer8", f);
    case 3:
        return make(Kind::Signed, 2, code, "Integer16", f);
    case 4:
        return make(Kind::Signed, 4, code, "Integer32", f);
    case 5:
        return make(Kind::Unsigned, 1, code, "Unsigned8", f);
    case 6:
        return make(Kind::Unsigned, 2, code, "Unsigned16", f);
    case 7:
        return make(Kind::Unsigned, 4, code, "Unsigned32", f);
    case 8:
        return make(Kind::Real, 4, code, "FloatingPoint", f);
    // A text or octet string is an array of one-byte elements.
    case 9:
        return make(Kind::Text, 1, code, "VisibleString", f);
    case 10:
        return make(Kind::Bytes, 1, code, "OctetString", f);
    case 33:
        return make(Kind::Unsigned, 2, code, "N2", f);
    case 34:
        return make(Kind::Unsigned, 4, code, "N4", f);
    case 35:
        return make(Kind::Unsigned, 2, code, "V2", f);
    case 36:
        return make(Kind::Unsigned, 2, code, "L2", f);
    case 37:
        return make(Kind::Unsigned, 2, code, "R2", f);
    case 38:
        return make(Kind::Unsigned, 2, code, "T2", f);
    case 39:
        return make(Kind::Unsigned, 4, code, "T4", f);
    case 40:
        return make(Kind::Unsigned, 2, code, "D2", f);
    case 41:
        return make(Kind::Unsigned, 2, code, "E2", f);
    case 42:
        return make(Kind::Signed, 4, code, "C4", f);
    case 43:
        return make(Kind::Unsigned, 2, code, "X2", f);
    case 44:
        return make(Kind::Unsigned, 4, code, "X4", f);
    default:
        return make(Kind::Unknown, 0, code, "Unknown", f);
    }
}

// Sizes 1, 2, 4 and 8 are shown as unsigned integers, and every other size, 0 and 3 included, as
// raw bytes of that length. The code is 0 either way: 2 bytes gives Unsigned, size 2, name
// "UNKNOWN".
ValueType untypedOf(uint32_t size, Family family) {
    switch (size) {
    case 1:
    case 2:
    case 4:
    case 8:
        return make(Kind::Unsigned, size, 0, "UNKNOWN", family);
    default:
        return make(Kind::Bytes, size, 0, "UNKNOWN", family);
    }
}

// Boolean and Real do not count as integers here.
bool isInteger(const ValueType& type) { return type.kind == Kind::Signed || type.kind == Kind::Unsigned; }

// Any family other than CANopen is named "PROFIdrive".
const char* familyName(Family family) { return family == Family::CANopen ? "CANopen" : "PROFIdrive"; }

} // namespace values
