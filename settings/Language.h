// The user interface language of the process and the one helper that picks
// a text built in code by it.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

// User interface language: 0 German, any other value English.
extern std::atomic<uint8_t> g_language;

namespace settings {

inline bool english() { return g_language.load() != 0; }

// The English or the German text, by the current language.
inline std::string text(const char* english_, const char* german) { return english() ? english_ : german; }

} // namespace settings
