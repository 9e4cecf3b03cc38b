// The trace file: one per process, time-stamped lines, a trace level.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/Clock.h"

// Process-wide trace facility. The free functions below forward to the
// process-wide instance; tests may build their own CTraceLog with a
// virtual clock.
class CTraceLog {
public:
    explicit CTraceLog(plat::Clock& clock);
    ~CTraceLog();

    void SetTraceLevel(uint8_t level);
    uint8_t GetTraceLevel() const;
    // Opens the file once per process (see the file for the "_2" rule).
    void OpenTrace(const std::string& path);
    bool IsOpen() const;
    std::string FilePath() const; // the file actually written, "" when none
    void Trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void TraceV(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
    std::string GetTimestamp();
    uint32_t GetElapsedSeconds();
    uint32_t GetElapsedMs();
    void StartClock();
    plat::Clock& clock() { return m_clock; }

private:
    bool create(const std::string& path, int& cause);
    plat::Clock& m_clock;
    std::atomic<uint8_t> m_level{0};
    mutable std::mutex m_lock;
    FILE* m_file = nullptr;
    int m_lockFd = -1;
    std::string m_filePath;
    // Set once the file is open: lets a line be dropped before it is formatted.
    std::atomic<bool> m_open{false};
    std::string m_lastLine;
    std::atomic<uint32_t> m_origin{0};
};

// The process-wide instance (system clock unless replaced first).
CTraceLog& traceLog();
// Replaces the clock of the process-wide instance; for tests, before first use.
void SetTraceClock(plat::Clock* clock);

void SetTraceLevel(uint8_t level);
uint8_t GetTraceLevel();
void OpenTrace(const std::string& path);
void Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string GetTimestamp();
uint32_t GetElapsedSeconds();
void StartClock();
std::string HexDump(const std::string& title, const uint8_t* bytes, size_t count);
uint16_t Swap16(uint16_t value);
uint32_t Swap32(uint32_t value);

// Trace file name of a bus interface ("\CANopen_PCAN.log" for 7), "" for others.
const char* TraceFileName(uint8_t busInterface);
