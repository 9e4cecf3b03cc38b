/*
 * Converts text between Windows forms and UTF-8, formats printf-style in the C locale, and
 * compares names case-insensitively. readWindowsTextFile reads the raw bytes and passes them to
 * toUtf8FromWindowsText, which keeps valid UTF-8 and otherwise maps each byte through
 * Windows-1252. utf8ToWindows1252 reverses that mapping using the same kCp1252High table, so both
 * directions agree. format wraps vformat, which switches only the calling thread to a cached C
 * locale while it formats.
 */
#include "platform/Text.h"

#include "platform/FileLock.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <locale.h>

namespace plat {

namespace {

// Windows-1252 0x80..0x9F; the five unassigned codes map to the C1
// controls of the same value, as the Windows conversion does.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Picks 1 to 4 bytes by range, e.g. cp 0xE9 is below 0x800, so it gives 0xC0|3 = 0xC3 and then
// 0x80|0x29 = 0xA9. Callers here pass only bytes 0xA0..0xFF, table entries or decoded code points.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one strict UTF-8 sequence (no overlong forms, no surrogates);
// false on a malformed one.
bool decodeUtf8(std::string_view s, size_t& i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    }
    // The lead byte fixes the length and the smallest code point allowed for it. For example, C0
    // 80 decodes to 0, which is below min 0x80, so the overlong form is rejected.
    size_t len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else
        return false;
    // A sequence cut off at the end fails here, before any byte past s is read.
    if (i + len > s.size())
        return false;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    // On any failure i is left unchanged, so the caller chooses how to advance.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    i += len;
    return true;
}

bool isValidUtf8(std::string_view s) {
    char32_t cp;
    for (size_t i = 0; i < s.size();)
        if (!decodeUtf8(s, i, cp))
            return false;
    return true;
}

// Created once, on the first call. If newlocale fails it returns 0, and vformat then formats in
// whatever locale is current.
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

} // namespace

std::string toUtf8FromWindowsText(std::string_view bytes) {
    // The mark is removed before the validity test, so it is never converted as three Windows-1252
    // characters.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    if (isValidUtf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    // Each byte becomes exactly one character. Bytes 0xA0..0xFF equal their code points, e.g. 0xE9
    // becomes U+00E9, written as C3 A9.
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80)
            out.push_back(ch);
        else if (c < 0xA0)
            appendUtf8(out, kCp1252High[c - 0x80]);
        else
            appendUtf8(out, c);
    }
    return out;
}

std::optional<std::string> readWindowsTextFile(const std::string& path) {
    std::string bytes;
    bool exists = false;
    // A missing file and a failed read both give nothing.
    if (!detail::readWholeFile(path, bytes, exists) || !exists)
        return std::nullopt;
    return toUtf8FromWindowsText(bytes);
}

std::string utf8ToWindows1252(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp;
        // Each malformed byte becomes one '?', and the loop steps one byte so that decoding can
        // resync on the next lead byte.
        if (!decodeUtf8(utf8, i, cp)) {
            out.push_back('?');
            ++i;
            continue;
        }
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        // Other code points are searched linearly in the table, so a C1 control maps back only
        // where the table holds it.
        char mapped = '?';
        for (unsigned k = 0; k < 32; ++k)
            if (kCp1252High[k] == cp) {
                mapped = static_cast<char>(0x80 + k);
                break;
            }
        out.push_back(mapped);
    }
    return out;
}

std::string vformat(const char* fmt, va_list args) {
    // Numbers in the C locale whatever the program's locale is.
    locale_t c = cLocale();
    locale_t old = c ? uselocale(c) : static_cast<locale_t>(0);
    // The first vsnprintf consumes args, so the second pass needs this copy.
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, args);
    std::string out;
    // n excludes the NUL. For a 600-character result the first call returns 600, and the second
    // writes into a string resized to 600 with size 601, since a std::string keeps room for its
    // terminator. A negative n gives "".
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        out.resize(static_cast<size_t>(n));
        std::vsnprintf(out.data(), out.size() + 1, fmt, copy);
    }
    va_end(copy);
    // The thread gets its previous locale back before returning.
    if (c)
        uselocale(old);
    return out;
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out = vformat(fmt, args);
    va_end(args);
    return out;
}

// A character is a lead byte plus the continuation bytes after it, not validated. For "héllo" with
// maxBytes 2, 'h' ends at 1, 'é' would end at 3 > 2, so the result is "h".
std::string utf8Prefix(std::string_view utf8, size_t maxCharacters, size_t maxBytes) {
    size_t end = 0;
    for (size_t count = 0; end < utf8.size() && count < maxCharacters; ++count) {
        size_t next = end + 1;
        while (next < utf8.size() && (static_cast<unsigned char>(utf8[next]) & 0xC0) == 0x80)
            ++next;
        if (next > maxBytes)
            break;
        end = next;
    }
    return std::string(utf8.substr(0, end));
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // Only ASCII letters fold, so non-ASCII UTF-8 letters that differ in case compare unequal.
    const auto fold = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

} // namespace plat
