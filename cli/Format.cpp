/*
 * Formats values as text. Integers and floating-point numbers are written independent of the
 * locale, booleans as true or false, and text as a double-quoted literal with escapes.
 */
#include "cli/Format.h"

#include <charconv>
#include <cstdio>

namespace cli {

std::string formatInteger(int64_t value) { return std::to_string(value); }

std::string formatDouble(double value) {
    char buffer[64];
    // to_chars without a format gives the shortest text that reads back
    // exactly, independent of the locale.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string formatFloat(float value) {
    char buffer[64];
    // The float overload rounds for float precision, so 0.1f gives "0.1" rather than the longer
    // digits its double value would show.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string formatBool(bool value) { return value ? "true" : "false"; }

// Works byte by byte. CR, LF, the quote and the backslash get backslash escapes; other bytes below
// 0x20 and 0x7F become \xNN, so a tab gives "\x09". Bytes from 0x80 up pass through unchanged,
// which keeps UTF-8 sequences intact.
std::string quoteText(const std::string& utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

} // namespace cli
