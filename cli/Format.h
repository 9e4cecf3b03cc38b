// How tamsel-cli prints values: integers in decimal, reals in the
// shortest form that reads back exactly, booleans as true/false, texts in
// double quotes with C escapes.
#pragma once
#include <cstdint>
#include <string>

namespace cli {

std::string formatInteger(int64_t value);
std::string formatDouble(double value);
std::string formatFloat(float value); // shortest form that reads back as this float
std::string formatBool(bool value);
// "\r", "\n", "\"", "\\" and "\xNN" for every other control byte; bytes
// from 0x80 up pass unchanged (UTF-8).
std::string quoteText(const std::string& utf8);

} // namespace cli
