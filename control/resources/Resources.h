// String resources of the control: the built-in (German) table and the
// language libraries that replace it at run time. Qt-free, so that every
// layer can look up a text by its number.
#pragma once
#include <cstdint>
#include <string>

namespace res {

// The text of a string resource in the table in use, "" when it has none.
// Safe to call from any thread while the GUI thread switches languages.
std::string LoadString(uint32_t id);

// The built-in table (the module's own resources): German.
const char* BuiltinString(uint32_t id);

// Loads a language library (GermanResourceDLL.so, EnglishResourceDLL.so)
// and makes its table the one in use. A library that does not load, or
// that lacks the table, leaves the texts as they were and returns false.
// Loaded libraries stay loaded for the life of the process.
bool LoadLanguageLibrary(const std::string& path);

// Language id of the table in use: 0x407 German, 0x409 English.
uint32_t CurrentLanguageId();

// Back to the built-in table; for tests and for hosts that unload nothing.
void UseBuiltinTable();

// File names of the two language libraries.
inline constexpr const char* kGermanLibrary = "GermanResourceDLL.so";
inline constexpr const char* kEnglishLibrary = "EnglishResourceDLL.so";

} // namespace res

// What every language library exports.
extern "C" {
// The text of string resource id in the library's language, or NULL.
typedef const char* (*LoadResourceStringFn)(unsigned id);
// 0x407 German, 0x409 English.
typedef unsigned (*ResourceLanguageIdFn)(void);
}
