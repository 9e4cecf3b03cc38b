// Numbers typed into the pages' fields and numbers shown in them. Both go
// by the C locale whatever the user's locale is: a decimal point, never a
// comma, and no exponent (its letter is one of the forbidden characters).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace pages {

// True when text holds one of the characters the fields refuse: the
// letters a-z and A-Z, and ß ! $ % & ( ) = ? * # , _ < > | @ ² ³ § [ ] } {
// \ / ~ ' ´ ^ ° and the grave accent (UTF-8 or their Windows-1252 bytes).
bool HasForbiddenCharacter(const std::string& text);

// A field's text as a number: blanks around it allowed, an optional sign,
// digits with at most one decimal point; the whole text must be the
// number. An empty (or all-blank) text is emptyValue. Nothing else reads.
std::optional<double> ParseFieldNumber(const std::string& text, double emptyValue);

// A number typed into an entry field: as ParseFieldNumber, and while the
// user's language is German a decimal comma in place of the point
// ("12,5"). Files, scripts and the automation interface keep the point.
std::optional<double> ParseEntryNumber(const std::string& text, double emptyValue);

// The same for a whole number (no decimal point).
std::optional<int64_t> ParseFieldInteger(const std::string& text, int64_t emptyValue);

// printf-style formatting in the C locale.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace pages
