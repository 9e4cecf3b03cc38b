// How far a long operation of the worker is: "n of N", the time left where
// the pace so far tells it, and the user's wish to cancel. The worker
// writes it while it works and the window thread reads a copy whenever a
// status message arrives, so neither waits for the other beyond a short
// lock. Times are ticks handed in by the caller (the directory's clock), so
// the estimate can be checked on any time line.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

struct ProgressSnapshot {
    bool active = false;      // an operation is counting
    uint32_t done = 0;        // steps finished
    uint32_t total = 0;       // steps in all (0: not known)
    bool cancellable = false; // the operation can stop early and stay consistent
    bool cancelRequested = false;
    std::optional<uint32_t> remainingMs; // known once the pace is
    // The last operation that ended did so because the user cancelled it.
    bool endedByCancel = false;
};

class OperationProgress {
public:
    // No estimate before this much time has passed or before this many
    // steps are done: the first steps say little about the pace.
    static constexpr uint32_t kMinElapsedMs = 500;
    static constexpr uint32_t kMinSteps = 2;

    // A new operation of total steps starts at nowMs (an earlier one ends).
    void Begin(uint32_t total, bool cancellable, uint32_t nowMs);
    // done steps are finished (never beyond total, never backwards).
    void Advance(uint32_t done);
    // The operation ended; cancelled: because the user asked for it.
    void End(bool cancelled = false);
    // The user asks to stop: false when nothing cancellable runs.
    bool RequestCancel();
    bool CancelRequested() const;
    bool Active() const;

    ProgressSnapshot Snapshot(uint32_t nowMs) const;

    // "12 of 254" and, when known, the time left: for the window's label.
    static std::string Text(const ProgressSnapshot& s);
    // "1:05" for 65 s; seconds rounded up, so that 0:00 is never shown early.
    static std::string Duration(uint32_t ms);

private:
    mutable std::mutex m_lock;
    bool m_active = false;
    uint32_t m_done = 0;
    uint32_t m_total = 0;
    bool m_cancellable = false;
    bool m_cancelRequested = false;
    bool m_endedByCancel = false;
    uint32_t m_startMs = 0;
};
