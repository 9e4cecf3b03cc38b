/*
 * Parses command-line object addresses into Address values and writes them back for display. An 0x
 * prefix selects a 16-bit object index, P followed by a digit a parameter number, and any other
 * text not starting with a digit a name; each may carry a subindex after ':' or '.'. parseNumber
 * underlies parseCount and both numeric branches, and setSub reuses parseCount with a limit of
 * 255. Names go through normaliseName so they compare in the same form as the catalog's names.
 */
#include "cli/values/Address.h"

#include <charconv>
#include <cstdio>

namespace values {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Succeeds only when the whole text is digits of the base and the value is at most max: "1A" in
// base 16 gives 26, while "12x", a sign, or a value beyond uint32_t fails.
std::optional<uint32_t> parseNumber(std::string_view text, int base, uint32_t max) {
    if (text.empty())
        return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

bool setSub(std::string_view text, Address& address, std::string* error) {
    auto sub = parseCount(text, 255);
    if (!sub) {
        if (error) {
            std::string why = "\"";
            why += text;
            why += "\" is no subindex (0 to 255, decimal or 0x-hexadecimal)";
            *error = why;
        }
        return false;
    }
    address.sub = static_cast<uint8_t>(*sub);
    return true;
}

} // namespace

// A bare "0x" has size 2, so it falls to decimal and fails on the 'x'; "010" is decimal 10, not
// octal.
std::optional<uint32_t> parseCount(std::string_view text, uint32_t max) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return parseNumber(text.substr(2), 16, max);
    return parseNumber(text, 10, max);
}

std::optional<Address> parseAddress(std::string_view text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<Address> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    Address a;
    a.text = std::string(text);
    if (text.empty())
        return fail("an empty object address");
    // The first separator splits head from tail: "0x1018:4" gives head "0x1018" and tail "4"; a
    // tail such as "4:5" then fails in setSub.
    const size_t cut = text.find_first_of(":.");
    std::string_view head = text.substr(0, cut);
    std::string_view tail = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    const bool hasSub = cut != std::string_view::npos;
    if (head.size() > 2 && head[0] == '0' && (head[1] == 'x' || head[1] == 'X')) {
        auto number = parseNumber(head.substr(2), 16, 0xFFFF);
        if (!number)
            return fail("\"" + a.text + "\" is no object index (0x0000 to 0xFFFF)");
        a.form = Address::Form::Index;
        a.number = static_cast<uint16_t>(*number);
        if (hasSub && !setSub(tail, a, error))
            return std::nullopt;
        return a;
    }
    // Requiring a digit after P lets names such as "profile_acceleration" reach the name branch,
    // while "P12a" fails here instead of becoming a name.
    if (head.size() > 1 && (head[0] == 'P' || head[0] == 'p') && isDigit(head[1])) {
        auto number = parseNumber(head.substr(1), 10, 0xFFFF);
        if (!number)
            return fail("\"" + a.text + "\" is no parameter number (P0 to P65535)");
        a.form = Address::Form::Pnu;
        a.number = static_cast<uint16_t>(*number);
        if (hasSub && !setSub(tail, a, error))
            return std::nullopt;
        return a;
    }
    // A leading digit without 0x or P is refused, so "6083" asks the user to choose between an
    // index and a parameter number.
    if (isDigit(text[0]))
        return fail("\"" + a.text + "\": write 0x" + std::string(head) + " for an object index or P" +
                    std::string(head) + " for a parameter number");
    // A name, perhaps with a subindex behind its last separator.
    std::string_view name = text;
    // Only the last separator can start a subindex, and only when a digit follows it:
    // "identity_object:4" is name "identity_object" with sub 4, "motor.speed" stays one name, and
    // "motor.2a" is refused.
    if (const size_t last = text.find_last_of(":."); last != std::string_view::npos) {
        std::string_view after = text.substr(last + 1);
        if (!after.empty() && isDigit(after[0])) {
            if (!setSub(after, a, error))
                return std::nullopt;
            name = text.substr(0, last);
        }
    }
    a.form = Address::Form::Name;
    a.name = normaliseName(name);
    // Text made only of separators or punctuation normalises to nothing and is refused here.
    if (a.name.empty())
        return fail("\"" + a.text + "\" is no object address");
    return a;
}

std::string formatAddress(Family family, uint16_t number, std::optional<uint8_t> sub) {
    // The longest results, "0xFFFF:255" and "P65535.255", need 10 characters, well inside the
    // buffer.
    char buffer[32];
    if (family == Family::CANopen) {
        if (sub)
            std::snprintf(buffer, sizeof buffer, "0x%04X:%u", number, static_cast<unsigned>(*sub));
        else
            std::snprintf(buffer, sizeof buffer, "0x%04X", number);
    } else {
        if (sub)
            std::snprintf(buffer, sizeof buffer, "P%u.%u", static_cast<unsigned>(number), static_cast<unsigned>(*sub));
        else
            std::snprintf(buffer, sizeof buffer, "P%u", static_cast<unsigned>(number));
    }
    return buffer;
}

std::string normaliseName(std::string_view name) {
    std::string out;
    // gap marks a run of dropped characters; '_' is written only when a kept character follows and
    // something is already out, so leading and trailing runs vanish: "  Profile -- acceleration!"
    // gives "profile_acceleration". Bytes from 0x80 up are copied unchanged, so they are not
    // lowered.
    bool gap = false;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool upper = u >= 'A' && u <= 'Z';
        if (upper || (u >= 'a' && u <= 'z') || isDigit(c)) {
            if (gap && !out.empty())
                out += '_';
            gap = false;
            out += upper ? static_cast<char>(u - 'A' + 'a') : c;
        } else if (u >= 0x80) {
            // Letters beyond ASCII (a German name) are kept as they are.
            if (gap && !out.empty())
                out += '_';
            gap = false;
            out += c;
        } else {
            gap = true;
        }
    }
    return out;
}

} // namespace values
