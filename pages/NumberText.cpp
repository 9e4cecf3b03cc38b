#include "pages/NumberText.h"

#include "platform/Text.h"
#include "settings/Language.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <string_view>

namespace pages {

namespace {

constexpr std::string_view kForbiddenAscii = "!$%&()=?*#,_<>|@[]}{\\/~'^`";
// The other forbidden characters, as UTF-8 and as their Windows-1252 byte.
constexpr std::string_view kForbiddenUtf8[] = {"ß", "²", "³", "§", "´", "°"};
constexpr unsigned char kForbiddenCp1252[] = {0xDF, 0xB2, 0xB3, 0xA7, 0xB4, 0xB0};

std::string_view trimmed(const std::string& text) {
    std::string_view view(text);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t'))
        view.remove_prefix(1);
    while (!view.empty() && (view.back() == ' ' || view.back() == '\t' || view.back() == '\r' || view.back() == '\n'))
        view.remove_suffix(1);
    return view;
}

// Sign, digits and (when allowed) one decimal point, with a digit somewhere.
bool isPlainNumber(std::string_view view, bool allowPoint) {
    size_t at = 0;
    if (at < view.size() && (view[at] == '+' || view[at] == '-'))
        ++at;
    bool digit = false;
    bool point = false;
    for (; at < view.size(); ++at) {
        const char c = view[at];
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c == '.' && allowPoint && !point)
            point = true;
        else
            return false;
    }
    return digit;
}

} // namespace

bool HasForbiddenCharacter(const std::string& text) {
    for (std::string_view utf8 : kForbiddenUtf8)
        if (text.find(utf8) != std::string::npos)
            return true;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return true;
        if (c < 0x80) {
            if (kForbiddenAscii.find(static_cast<char>(c)) != std::string_view::npos)
                return true;
            continue;
        }
        // A UTF-8 sequence (the forbidden ones were found above) is skipped;
        // a lone byte is read as Windows-1252.
        const bool lead = (c & 0xE0) == 0xC0 || (c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0;
        const bool follows = i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80;
        if (lead && follows) {
            ++i;
            while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80)
                ++i;
            continue;
        }
        for (unsigned char forbidden : kForbiddenCp1252)
            if (c == forbidden)
                return true;
    }
    return false;
}

std::optional<double> ParseFieldNumber(const std::string& text, double emptyValue) {
    std::string_view view = trimmed(text);
    if (view.empty())
        return emptyValue;
    if (HasForbiddenCharacter(text) || !isPlainNumber(view, true))
        return std::nullopt;
    if (view.front() == '+')
        view.remove_prefix(1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != view.data() + view.size())
        return std::nullopt;
    return value;
}

std::optional<double> ParseEntryNumber(const std::string& text, double emptyValue) {
    const size_t comma = text.find(',');
    if (settings::english() || comma == std::string::npos || text.find(',', comma + 1) != std::string::npos ||
        text.find('.') != std::string::npos)
        return ParseFieldNumber(text, emptyValue);
    std::string pointed = text;
    pointed[comma] = '.';
    return ParseFieldNumber(pointed, emptyValue);
}

std::optional<int64_t> ParseFieldInteger(const std::string& text, int64_t emptyValue) {
    std::string_view view = trimmed(text);
    if (view.empty())
        return emptyValue;
    if (HasForbiddenCharacter(text) || !isPlainNumber(view, false))
        return std::nullopt;
    if (view.front() == '+')
        view.remove_prefix(1);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (ec != std::errc() || end != view.data() + view.size())
        return std::nullopt;
    return value;
}

// In the C locale whatever the process locale is: the one formatter of the
// tree does that.
std::string Format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out = plat::vformat(fmt, args);
    va_end(args);
    return out;
}

} // namespace pages
