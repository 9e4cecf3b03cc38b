/*
 * Keeps a trace file that each write opens in append mode and closes again, with a process-wide
 * switch for ordinary lines and a check of the file's age at load. Every write goes through
 * append, which a mutex serialises so that texts from several threads never interleave. line obeys
 * the switch, while assertion and examineAtLoad write regardless of it.
 */
#include "candriver/DebugTrace.h"

#include "candriver/OifBase.h"

#include "platform/Paths.h"
#include "platform/Prompts.h"
#include "platform/Text.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace gtal {

namespace {
// Off until setEnabled is called; atomic so that line can test it from any thread without taking
// the file mutex.
std::atomic<bool> g_enabled{false};
std::mutex g_fileMutex;
} // namespace

void DebugTrace::setEnabled(bool on) { g_enabled = on; }
bool DebugTrace::enabled() { return g_enabled; }

// The Windows-style path goes through plat::nativePath, so the real location is whatever that
// mapping gives.
std::string DebugTrace::path() { return plat::nativePath("c:\\debug.txt"); }

void DebugTrace::append(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    std::string p = path();
    if (FILE* f = std::fopen(p.c_str(), "a")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

void DebugTrace::line(const char* fmt, ...) {
    // Tested before formatting, so a disabled trace costs neither formatting nor file access.
    if (!g_enabled)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string s = plat::vformat(fmt, ap);
    va_end(ap);
    append(s);
}

void DebugTrace::assertion(const char* check, const char* file, int lineNo) {
    append(plat::format("\n!!! assert %s %s Line %d\n", check, file, lineNo));
    plat::prompts().messageBox(plat::format("Assertion failed: %s %s Line: %d", check, file, lineNo),
                               "Orvane GTAL Driver", plat::MB_OK | plat::MB_ICONERROR);
}

void DebugTrace::examineAtLoad() {
    std::string p = path();
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return;
    std::time_t now = std::time(nullptr);
    std::tm today{}, written{};
    localtime_r(&now, &today);
    localtime_r(&st.st_mtime, &written);
    // Same calendar day in local time: a file written at 23:59 and a start at 00:01 the next day
    // count as different days, so the file is deleted.
    if (today.tm_year == written.tm_year && today.tm_yday == written.tm_yday) {
        append(plat::format("\n******** New Start at %02d:%02d:%02d ***********\n\n", today.tm_hour, today.tm_min,
                            today.tm_sec));
    } else {
        std::remove(p.c_str());
    }
}

} // namespace gtal
