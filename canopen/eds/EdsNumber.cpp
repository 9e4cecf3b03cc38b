/*
 * Parses the integer, REAL32 and object-index texts of data sheets, each giving nothing unless the
 * whole trimmed text is one number. trim strips blanks and tabs, parseDigits reads one base with
 * std::from_chars and rejects leftovers or overflow past 64 bits, parsePlain adds the sign and
 * base choice, and parseInteger splits node-id sums on '+'.
 */
#include "canopen/eds/EdsNumber.h"

#include "platform/Text.h"

#include <bit>
#include <charconv>
#include <string>

namespace eds {

namespace {

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Digits of one base, all of them, into a 64-bit value.
std::optional<uint64_t> parseDigits(std::string_view digits, int base) {
    if (digits.empty())
        return std::nullopt;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::optional<uint64_t> parsePlain(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::optional<uint64_t> magnitude;
    // "0x" needs a digit after it; "0x" alone falls into the octal branch and then fails both
    // bases.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        magnitude = parseDigits(text.substr(2), 16);
    } else if (text.size() > 1 && text[0] == '0') {
        // Octal by the data sheet rules; a leading zero before 8 or 9 can
        // only have been meant as decimal.
        magnitude = parseDigits(text.substr(1), 8);
        // "09" fails as octal and so reads as decimal 9, while "010" reads as octal 8.
        if (!magnitude)
            magnitude = parseDigits(text, 10);
    } else {
        magnitude = parseDigits(text, 10);
    }
    if (!magnitude)
        return std::nullopt;
    // Negation is two's complement modulo 2^64, so "-1" gives 0xFFFFFFFFFFFFFFFF, which the
    // caller's cast turns back into -1.
    return negative ? ~*magnitude + 1 : *magnitude;
}

} // namespace

std::optional<int64_t> parseInteger(std::string_view text, std::optional<uint8_t> nodeId) {
    // A sum is only the node-id form; "1+2" is no number.
    const size_t firstPlus = text.find('+', trim(text).empty() ? 0 : text.find_first_not_of(" \t") + 1);
    if (firstPlus == std::string_view::npos) {
        if (plat::equalsNoCase(trim(text), "$NODEID"))
            return nodeId ? std::optional<int64_t>(*nodeId) : std::nullopt;
        const auto value = parsePlain(text);
        return value ? std::optional<int64_t>(static_cast<int64_t>(*value)) : std::nullopt;
    }
    uint64_t sum = 0;
    int nodeTerms = 0;
    size_t start = 0;
    while (true) {
        // The first term reuses firstPlus so that its own leading sign is skipped the same way.
        const size_t plus = text.find('+', start == 0 ? firstPlus : start);
        const std::string_view term =
            text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        if (plat::equalsNoCase(trim(term), "$NODEID")) {
            ++nodeTerms;
            sum += nodeId.value_or(0);
        } else {
            const auto value = parsePlain(term);
            if (!value)
                return std::nullopt;
            sum += *value;
        }
        if (plus == std::string_view::npos)
            break;
        start = plus + 1;
    }
    // Exactly one "$NODEID" term is allowed: with node id 5, "$NODEID+0x180" gives 0x185, while
    // "$NODEID+$NODEID" gives nothing.
    if (nodeTerms != 1 || !nodeId)
        return std::nullopt;
    return static_cast<int64_t>(sum);
}

std::optional<uint32_t> parseReal32Bits(std::string_view text) {
    text = trim(text);
    // std::from_chars takes a leading '-' but not a '+', so the '+' is stripped here.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    float value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return std::bit_cast<uint32_t>(value);
}

std::optional<uint16_t> parseObjectIndex(std::string_view text) {
    text = trim(text);
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    const auto value = parseDigits(text, 16);
    // "10000" parses as 0x10000 and is refused.
    if (!value || *value > 0xFFFF)
        return std::nullopt;
    return static_cast<uint16_t>(*value);
}

} // namespace eds
