// One language library: the string table of one language, selected at
// build time by TAMSEL_LANGUAGE_ENGLISH.
#include "control/resources/Resources.h"

namespace {
#ifdef TAMSEL_LANGUAGE_ENGLISH
constexpr unsigned kLanguageId = 0x409;
#define TAMSEL_TEXT(number, german, english) \
    case number:                             \
        return english;
#else
constexpr unsigned kLanguageId = 0x407;
#define TAMSEL_TEXT(number, german, english) \
    case number:                             \
        return german;
#endif
} // namespace

extern "C" __attribute__((visibility("default"))) const char* LoadResourceString(unsigned id) {
    switch (id) {
#include "control/resources/StringTable.inc"
    default:
        return nullptr;
    }
}
#undef TAMSEL_TEXT

extern "C" __attribute__((visibility("default"))) unsigned ResourceLanguageId(void) { return kLanguageId; }
