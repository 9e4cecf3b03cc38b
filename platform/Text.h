// Text helpers: files read as Windows text (UTF-8, else Windows-1252),
// and numbers in the C locale whatever the user's locale is.
#pragma once
#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// Returns the text as UTF-8: valid UTF-8 (a byte-order mark removed) is
// kept, anything else is taken as Windows-1252 and converted.
std::string toUtf8FromWindowsText(std::string_view bytes);
// Reads a whole file that way; nothing when it cannot be read.
std::optional<std::string> readWindowsTextFile(const std::string& path);
// UTF-8 back to Windows-1252 where every character has a code there;
// others become '?'.
std::string utf8ToWindows1252(std::string_view utf8);
// The first maxCharacters characters of a UTF-8 text, and no more than
// maxBytes bytes: a character that would not fit whole is left out, so the
// result never ends inside a character.
std::string utf8Prefix(std::string_view utf8, size_t maxCharacters, size_t maxBytes = std::string_view::npos);

// printf-style formatting into a std::string (C locale for numbers). The
// one formatter of the tree: every printf-style helper ends here.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

// Names compared the way Windows compares profile sections and keys and
// registry names: ASCII letters fold (A-Z equals a-z), every other byte
// compares as it is, whatever the user's locale is.
bool equalsNoCase(std::string_view a, std::string_view b);

} // namespace plat
