/*
 * Keeps a worker operation's progress under one mutex. The worker calls Begin, then Advance as
 * steps finish, then End. The window thread calls RequestCancel and Snapshot, and turns the
 * snapshot into a label with Text. Begin resets every field, so a cancel request or end-by-cancel
 * flag left from an earlier run cannot leak into the new one.
 */
#include "objectdirectory/OperationProgress.h"

#include "platform/Text.h"
#include "settings/Language.h"

void OperationProgress::Begin(uint32_t total, bool cancellable, uint32_t nowMs) {
    const std::lock_guard lock(m_lock);
    m_active = true;
    m_done = 0;
    m_total = total;
    m_cancellable = cancellable;
    m_cancelRequested = false;
    m_endedByCancel = false;
    m_startMs = nowMs;
}

void OperationProgress::Advance(uint32_t done) {
    const std::lock_guard lock(m_lock);
    if (!m_active)
        return;
    // The clamp applies only when total is known (nonzero). A smaller count than already recorded
    // is ignored, so done never moves backwards.
    if (m_total > 0 && done > m_total)
        done = m_total;
    if (done > m_done)
        m_done = done;
}

void OperationProgress::End(bool cancelled) {
    const std::lock_guard lock(m_lock);
    if (!m_active)
        return;
    m_active = false;
    m_endedByCancel = cancelled;
    // Ending clears the cancel request, so CancelRequested turns false. endedByCancel stays set
    // until the next Begin.
    m_cancelRequested = false;
}

bool OperationProgress::RequestCancel() {
    const std::lock_guard lock(m_lock);
    if (!m_active || !m_cancellable)
        return false;
    m_cancelRequested = true;
    return true;
}

bool OperationProgress::CancelRequested() const {
    const std::lock_guard lock(m_lock);
    return m_active && m_cancelRequested;
}

bool OperationProgress::Active() const {
    const std::lock_guard lock(m_lock);
    return m_active;
}

ProgressSnapshot OperationProgress::Snapshot(uint32_t nowMs) const {
    const std::lock_guard lock(m_lock);
    ProgressSnapshot s;
    s.active = m_active;
    s.done = m_done;
    s.total = m_total;
    s.cancellable = m_cancellable;
    s.cancelRequested = m_cancelRequested;
    s.endedByCancel = m_endedByCancel;
    // No estimate while inactive, while total is unknown or while fewer than kMinSteps steps are
    // done; this also keeps the division below from seeing zero.
    if (!m_active || m_total == 0 || m_done < kMinSteps)
        return s;
    // Unsigned difference: the tick wraps.
    const uint32_t elapsed = nowMs - m_startMs;
    if (elapsed < kMinElapsedMs)
        return s;
    // The pace so far, carried over the steps still to come.
    const uint64_t left = static_cast<uint64_t>(elapsed) * (m_total - m_done) / m_done;
    s.remainingMs = left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
    return s;
}

std::string OperationProgress::Duration(uint32_t ms) {
    // Rounds up: 1 ms gives 1 s ("0:01"), 65000 ms gives "1:05", and only 0 ms gives "0:00".
    const uint64_t seconds = (static_cast<uint64_t>(ms) + 999) / 1000;
    return plat::format("%u:%02u", static_cast<unsigned>(seconds / 60), static_cast<unsigned>(seconds % 60));
}

std::string OperationProgress::Text(const ProgressSnapshot& s) {
    const bool english = settings::english();
    std::string t =
        s.total > 0 ? plat::format(english ? "%u of %u" : "%u von %u", s.done, s.total) : plat::format("%u", s.done);
    // This tests whether the optional holds a value, not whether it is nonzero, so an estimate of
    // 0 ms still appends "0:00".
    if (s.remainingMs)
        t += plat::format(english ? ", about %s left" : ", noch etwa %s", Duration(*s.remainingMs).c_str());
    return t;
}
