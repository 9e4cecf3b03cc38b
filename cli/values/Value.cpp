/*
 * Converts between the text or JSON a user gives for an element and the little-endian bytes sent
 * to or read from a device. parseValue dispatches on the element's Kind. Integers go through
 * parseIntText and integerBits to a bit pattern that littleEndian lays out, reals through realOf,
 * and both are then checked against the data sheet limits by checkLimits. valueFromJson reduces
 * JSON to the same text path. formatValue and jsonValue go the other way through decodeSigned,
 * decodeUnsigned and realFromBytes, and fall back to hex for byte arrays and unknown types.
 */
#include "cli/values/Value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/Text.h"

namespace values {
namespace {

// Sign and magnitude are kept apart so ranges can be checked before any cast; radix lets
// integerBits take a raw bit pattern for a signed element.
struct IntText {
    bool negative = false;
    uint64_t magnitude = 0;
    bool radix = false; // written in another base than 10
};

std::string quoted(std::string_view text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

// why must not be null. A prefix is recognized only when a character follows it: "0x" alone is
// read as decimal and fails on the x, and "-0x10" gives negative with magnitude 16.
std::optional<IntText> parseIntText(std::string_view t, std::string* why) {
    IntText out;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        out.negative = t[0] == '-';
        t.remove_prefix(1);
    }
    int base = 10;
    if (t.size() > 2 && t[0] == '0') {
        const char p = t[1];
        if (p == 'x' || p == 'X')
            base = 16;
        else if (p == 'b' || p == 'B')
            base = 2;
        else if (p == 'o' || p == 'O')
            base = 8;
        if (base != 10)
            t.remove_prefix(2);
    }
    out.radix = base != 10;
    if (t.empty()) {
        *why = "is no number";
        return std::nullopt;
    }
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out.magnitude, base);
    if (ec == std::errc::result_out_of_range) {
        *why = "does not fit in 64 bits";
        return std::nullopt;
    }
    if (ec != std::errc() || end != t.data() + t.size()) {
        *why = "is no number";
        return std::nullopt;
    }
    return out;
}

// Sizes of 8 or more give UINT64_MAX without shifting by 64. Size 2 gives 65535, so signedMax is
// 32767 and signedMin is -32768.
uint64_t unsignedMax(uint32_t size) { return size >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * size)) - 1; }
int64_t signedMax(uint32_t size) { return static_cast<int64_t>(unsignedMax(size) >> 1); }
int64_t signedMin(uint32_t size) { return -signedMax(size) - 1; }

// Lowest byte first; bits above 8*size are dropped.
Bytes littleEndian(uint64_t bits, uint32_t size) {
    Bytes b(size);
    for (uint32_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(bits >> (8 * i));
    return b;
}

// The integer a text gives for an element of this type, as its bits.
std::optional<uint64_t> integerBits(const ValueType& type, std::string_view text, std::string* why) {
    auto n = parseIntText(text, why);
    if (!n)
        return std::nullopt;
    const uint32_t size = type.size;
    if (type.kind == Kind::Unsigned) {
        // "-0" passes as 0 for an unsigned element.
        if (n->negative && n->magnitude != 0) {
            *why = "is negative; " + type.name + " takes 0 to " + std::to_string(unsignedMax(size));
            return std::nullopt;
        }
        if (n->magnitude > unsignedMax(size)) {
            *why = "is out of range for " + type.name + " (0 to " + std::to_string(unsignedMax(size)) + ")";
            return std::nullopt;
        }
        return n->magnitude;
    }
    // Signed: a bit pattern in another base, else the signed range.
    if (n->radix && !n->negative && n->magnitude <= unsignedMax(size))
        return n->magnitude;
    // The negative side allows one more: for one byte, -128 meets the limit 128, while 128 exceeds
    // 127.
    const uint64_t limit =
        n->negative ? static_cast<uint64_t>(signedMax(size)) + 1 : static_cast<uint64_t>(signedMax(size));
    if (n->magnitude > limit) {
        *why = "is out of range for " + type.name + " (" + std::to_string(signedMin(size)) + " to " +
               std::to_string(signedMax(size)) + ")";
        return std::nullopt;
    }
    // Negating in unsigned arithmetic gives the two's-complement pattern; littleEndian later keeps
    // only the element's bytes, so -128 becomes 0x80 in one byte.
    const int64_t v = n->negative ? static_cast<int64_t>(0 - n->magnitude) : static_cast<int64_t>(n->magnitude);
    return static_cast<uint64_t>(v);
}

// The leading '+' is stripped here before from_chars. Trailing characters, NaN and infinities are
// refused.
std::optional<double> realOf(std::string_view t) {
    if (!t.empty() && t[0] == '+')
        t.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// A limit of the data sheet as a comparable number; nothing when there is
// none (empty, or a form such as $NODEID+0x180).
struct Limit {
    bool isSigned = false;
    // For integers, s and u come from the same bits, so a limit compares as signed or unsigned as
    // the element needs; for reals only d is set.
    int64_t s = 0;
    uint64_t u = 0;
    double d = 0;
};

// A limit goes through the same parsing as a value, so a limit text that parsing rejects or that
// lies outside the type's range counts as no limit.
std::optional<Limit> limitOf(const ValueType& type, const std::string& text) {
    if (text.empty())
        return std::nullopt;
    Limit l;
    std::string why;
    if (type.kind == Kind::Real) {
        auto v = realOf(text);
        if (!v)
            return std::nullopt;
        l.d = *v;
        return l;
    }
    auto bits = integerBits(type, text, &why);
    if (!bits)
        return std::nullopt;
    l.isSigned = type.kind == Kind::Signed;
    const Bytes b = littleEndian(*bits, type.size);
    l.s = decodeSigned(b);
    l.u = decodeUnsigned(b);
    return l;
}

// Returns true unless both limits parse and the value lies outside them. Only integer and real
// types are checked, and a pair with low above high is ignored; why is written only on failure.
bool checkLimits(const Element& e, const Bytes& bytes, std::string* why) {
    const ValueType& t = e.type;
    if (!(isInteger(t) || t.kind == Kind::Real))
        return true;
    auto low = limitOf(t, e.low);
    auto high = limitOf(t, e.high);
    if (!low || !high)
        return true;
    // Some data sheets write 0 for both: no limit.
    if (low->s == 0 && low->u == 0 && low->d == 0 && high->s == 0 && high->u == 0 && high->d == 0)
        return true;
    bool inside = true;
    if (t.kind == Kind::Real) {
        double v = 0;
        // A REAL32 is widened to double, the form its limits were parsed in.
        if (t.size == 4) {
            float f = 0;
            std::memcpy(&f, bytes.data(), 4);
            v = f;
        } else {
            std::memcpy(&v, bytes.data(), 8);
        }
        if (low->d > high->d)
            return true;
        inside = v >= low->d && v <= high->d;
    } else if (t.kind == Kind::Signed) {
        if (low->s > high->s)
            return true;
        const int64_t v = decodeSigned(bytes);
        inside = v >= low->s && v <= high->s;
    } else {
        if (low->u > high->u)
            return true;
        const uint64_t v = decodeUnsigned(bytes);
        inside = v >= low->u && v <= high->u;
    }
    if (!inside)
        *why = "lies outside the limits " + e.low + " to " + e.high;
    return inside;
}

// to_chars without a format gives the shortest text that reads back as the same value.
std::string shortest(double v) {
    char b[64];
    auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

// The float overload keeps a REAL32 from printing as the longer decimal of its widened double.
std::string shortest(float v) {
    char b[64];
    auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

// Nothing when the type is neither 4 nor 8 bytes wide or too few bytes are given.
std::optional<double> realFromBytes(const ValueType& type, const Bytes& bytes) {
    if (type.size == 4 && bytes.size() >= 4) {
        float f = 0;
        std::memcpy(&f, bytes.data(), 4);
        return static_cast<double>(f);
    }
    if (type.size == 8 && bytes.size() >= 8) {
        double d = 0;
        std::memcpy(&d, bytes.data(), 8);
        return d;
    }
    return std::nullopt;
}

} // namespace

// Sign-extends from the top byte of at most eight: {0x80} gives -128, {0x80, 0x00} gives 128, and
// an empty array gives 0.
int64_t decodeSigned(const Bytes& bytes) {
    const size_t n = std::min<size_t>(bytes.size(), 8);
    if (n == 0)
        return 0;
    uint64_t bits = decodeUnsigned(bytes);
    if (n < 8 && (bytes[n - 1] & 0x80))
        bits |= ~uint64_t{0} << (8 * n);
    return static_cast<int64_t>(bits);
}

// Reads at most eight bytes, so a longer array never shifts past 64 bits; empty gives 0.
uint64_t decodeUnsigned(const Bytes& bytes) {
    uint64_t bits = 0;
    for (size_t i = 0; i < std::min<size_t>(bytes.size(), 8); ++i)
        bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return bits;
}

// Stops at the first zero byte, so the padding of a zero-filled buffer is dropped before the
// Windows text is turned into UTF-8.
std::string textOf(const Bytes& bytes) {
    size_t end = 0;
    while (end < bytes.size() && bytes[end] != 0)
        ++end;
    return plat::toUtf8FromWindowsText(std::string_view(reinterpret_cast<const char*>(bytes.data()), end));
}

// Two lower-case digits per byte with no separators, e.g. {0x0a, 0xff} gives "0aff", which
// parseHexBytes reads back.
std::string hexBytes(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// Blanks, colons, dashes and tabs between digits are skipped, so "0a:0b-ff" and "0a 0b ff" give
// the same three bytes. Empty text gives an empty array.
std::optional<Bytes> parseHexBytes(std::string_view text, std::string* error) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-' || c == '\t')
            continue;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            if (error)
                *error = quoted(text) + " is no byte array: write hexadecimal bytes such as 0a0bff";
            return std::nullopt;
        }
        digits += c;
    }
    if (digits.size() % 2) {
        if (error)
            *error = quoted(text) + " has an odd number of hexadecimal digits";
        return std::nullopt;
    }
    Bytes out;
    // Every character was checked as a hex digit, so each pair converts to one byte.
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// error may be null; each message quotes the text before its reason.
std::optional<Bytes> parseValue(const Element& element, std::string_view text, std::string* error) {
    const ValueType& t = element.type;
    std::string why;
    auto fail = [&](const std::string& reason) -> std::optional<Bytes> {
        if (error)
            *error = quoted(text) + " " + reason;
        return std::nullopt;
    };
    switch (t.kind) {
    case Kind::Boolean: {
        // A boolean is written at least one byte wide even when its type gives size 0.
        const uint32_t size = std::max<uint32_t>(t.size, 1);
        if (text == "true" || text == "1")
            return littleEndian(1, size);
        if (text == "false" || text == "0")
            return littleEndian(0, size);
        return fail("is no boolean (true, false, 1 or 0)");
    }
    case Kind::Signed:
    case Kind::Unsigned: {
        auto bits = integerBits(t, text, &why);
        if (!bits)
            return fail(why);
        Bytes b = littleEndian(*bits, t.size);
        if (!checkLimits(element, b, &why))
            return fail(why);
        return b;
    }
    case Kind::Real: {
        auto v = realOf(text);
        if (!v)
            return fail("is no real number (12.5, -3, 1e-3)");
        // Any real size other than 4 is written as eight bytes.
        Bytes b(t.size == 4 ? 4 : 8);
        if (t.size == 4) {
            // A value beyond float's largest finite value is refused rather than becoming
            // infinity. checkLimits then sees the rounded float as stored.
            if (std::fabs(*v) > std::numeric_limits<float>::max())
                return fail("is out of range for " + t.name);
            const float f = static_cast<float>(*v);
            std::memcpy(b.data(), &f, 4);
        } else {
            std::memcpy(b.data(), &*v, 8);
        }
        if (!checkLimits(element, b, &why))
            return fail(why);
        return b;
    }
    case Kind::Text:
        // Text goes out byte for byte, with no terminator and no size check.
        return Bytes(text.begin(), text.end());
    case Kind::Bytes:
    case Kind::Domain: {
        auto b = parseHexBytes(text, error);
        // The size must match only when the type gives one; a parse failure keeps the message
        // parseHexBytes set.
        if (b && t.size && b->size() != t.size)
            return fail("has " + std::to_string(b->size()) + " bytes; " + t.name + " takes " + std::to_string(t.size));
        return b;
    }
    case Kind::Unknown:
        break;
    }
    return fail("cannot be written: the data type " + std::to_string(t.code) + " is unknown");
}

std::optional<Bytes> valueFromJson(const Element& element, const Json& value, std::string* error) {
    // Strings parse like command-line text. Booleans and integers become the text parseValue
    // reads, e.g. JSON 42 becomes "42".
    if (value.is_string())
        return parseValue(element, value.get<std::string>(), error);
    if (value.is_boolean())
        return parseValue(element, value.get<bool>() ? "true" : "false", error);
    if (value.is_number_integer() || value.is_number_unsigned())
        return parseValue(element, value.dump(), error);
    // A JSON float is accepted only for a real element, so 3.0 for an integer element is refused
    // although whole.
    if (value.is_number_float()) {
        if (element.type.kind == Kind::Real)
            return parseValue(element, shortest(value.get<double>()), error);
        if (error)
            *error = value.dump() + " is no integer";
        return std::nullopt;
    }
    // Null, arrays and objects end here.
    if (error)
        *error = value.dump() + " is no value";
    return std::nullopt;
}

// For known types the text reads back through parseValue; byte arrays, domains and unknown types
// come out as hex.
std::string formatValue(const ValueType& type, const Bytes& bytes) {
    switch (type.kind) {
    case Kind::Boolean:
        return decodeUnsigned(bytes) ? "true" : "false";
    case Kind::Signed:
        return std::to_string(decodeSigned(bytes));
    case Kind::Unsigned:
        return std::to_string(decodeUnsigned(bytes));
    case Kind::Real:
        // A REAL32 prints through the float overload; too few bytes fall through to hex.
        if (type.size == 4 && bytes.size() >= 4) {
            float f = 0;
            std::memcpy(&f, bytes.data(), 4);
            return shortest(f);
        }
        if (auto d = realFromBytes(type, bytes))
            return shortest(*d);
        return hexBytes(bytes);
    case Kind::Text:
        return textOf(bytes);
    case Kind::Bytes:
    case Kind::Domain:
    case Kind::Unknown:
        break;
    }
    return hexBytes(bytes);
}

Json jsonValue(const ValueType& type, const Bytes& bytes) {
    switch (type.kind) {
    case Kind::Boolean:
        return decodeUnsigned(bytes) != 0;
    case Kind::Signed:
        return decodeSigned(bytes);
    case Kind::Unsigned:
        return decodeUnsigned(bytes);
    case Kind::Real: {
        auto d = realFromBytes(type, bytes);
        // JSON has no NaN or infinity, so such values, like a real of unusable size, become null.
        if (!d || !std::isfinite(*d))
            return nullptr;
        // A REAL32 goes out as the shortest decimal that reads back as the
        // same float, not as the double it widens to (0.1, not
        // 0.10000000149011612).
        if (type.size == 4)
            return *realOf(shortest(static_cast<float>(*d)));
        return *d;
    }
    case Kind::Text:
        return textOf(bytes);
    case Kind::Bytes:
    case Kind::Domain:
    case Kind::Unknown:
        break;
    }
    return hexBytes(bytes);
}

} // namespace values
