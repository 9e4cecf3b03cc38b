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
    // maxBytes (0: none) is the size at which the file is rotated; it is
    // taken at every call, so that a later run may change it.
    void OpenTrace(const std::string& path, uint64_t maxBytes = 0);
    // Once a file holds maxBytes, it is renamed with ".1" appended (an
    // older ".1" goes) and the lines go on in a fresh file of its name. A
    // line is never split: a file exceeds the size only by its last line.
    // When the rename fails the full file is emptied instead, so that the
    // trace stays bounded; the failure is recorded once.
    void SetMaxBytes(uint64_t maxBytes);
    uint64_t MaxBytes() const;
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
    void rotate();
    plat::Clock& m_clock;
    std::atomic<uint8_t> m_level{0};
    mutable std::mutex m_lock;
    FILE* m_file = nullptr;
    int m_lockFd = -1;
    std::string m_filePath;
    // Set once the file is open: lets a line be dropped before it is formatted.
    std::atomic<bool> m_open{false};
    std::string m_lastLine;
    std::atomic<uint64_t> m_maxBytes{0};
    uint64_t m_size = 0; // bytes in the file written now
    bool m_rotationFailed = false;
    std::atomic<uint32_t> m_origin{0};
};

// The process-wide instance (system clock unless replaced first).
CTraceLog& traceLog();
// Replaces the clock of the process-wide instance; for tests, before first use.
void SetTraceClock(plat::Clock* clock);

void SetTraceLevel(uint8_t level);
uint8_t GetTraceLevel();
void OpenTrace(const std::string& path, uint64_t maxBytes = 0);
void Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string GetTimestamp();
uint32_t GetElapsedSeconds();
void StartClock();
std::string HexDump(const std::string& title, const uint8_t* bytes, size_t count);
uint16_t Swap16(uint16_t value);
uint32_t Swap32(uint32_t value);

// Trace file name of a bus interface ("\CANopen_PCAN.log" for 7), "" for others.
const char* TraceFileName(uint8_t busInterface);
