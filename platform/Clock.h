// Monotonic millisecond clock, injectable so that tests can run on virtual time.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace plat {

// The 32-bit tick wraps like the millisecond tick counter it replaces;
// differences of two ticks are taken as unsigned 32-bit values.
//
// Two kinds of timed waits, which differ on virtual time only:
// - idleFor is the pause of a thread that keeps its own time-outs (a
//   worker between its passes): the time it waits is time that passes,
//   so on virtual time it moves the clock, as sleepMs does.
// - waitFor waits for another thread: on virtual time the wait lasts until
//   others have moved the clock by its time-out.
// Both end early once ready() holds. ready() is called with the mutex of
// lock held (the caller holds it on entry and on return); whoever makes it
// true does so under that mutex and notifies cv.
class Clock {
public:
    using Ready = std::function<bool()>;

    virtual ~Clock() = default;
    virtual uint32_t tickMs() = 0;
    virtual void sleepMs(uint32_t ms) = 0;
    // A pause shorter than a tick.
    virtual void sleepUs(uint32_t us) = 0;
    // Up to ms of the caller's own time; true when ready() held.
    virtual bool idleFor(uint32_t ms, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         const Ready& ready) = 0;
    // Up to ms for what another thread does; true when ready() held.
    virtual bool waitFor(uint32_t ms, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         const Ready& ready) = 0;
};

// Real time: std::chrono::steady_clock. idleFor and waitFor are the same
// wait on the condition variable.
class SteadyClock final : public Clock {
public:
    uint32_t tickMs() override;
    void sleepMs(uint32_t ms) override;
    void sleepUs(uint32_t us) override;
    bool idleFor(uint32_t ms, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 const Ready& ready) override;
    bool waitFor(uint32_t ms, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 const Ready& ready) override;
};

// Virtual time for tests: sleepMs, sleepUs and an idleFor that nothing
// ends early advance the clock instead of waiting (idleFor first gives the
// other threads a moment of real time to end it). A waitFor ends when the
// clock has been moved past its time-out; every move wakes it.
// advance() may be called from another thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(uint32_t start = 1000) : m_now(start) {}
    uint32_t tickMs() override;
    void sleepMs(uint32_t ms) override;
    void sleepUs(uint32_t us) override;
    bool idleFor(uint32_t ms, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 const Ready& ready) override;
    bool waitFor(uint32_t ms, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 const Ready& ready) override;
    void advance(uint32_t ms);
    void set(uint32_t now);

private:
    // Moves the clock and wakes every waitFor (m_mutex held).
    void moved();

    std::mutex m_mutex;
    uint32_t m_now;
    uint32_t m_us = 0; // below the tick, 0..999
    std::vector<std::condition_variable*> m_waiters;
};

// The process-wide real clock.
Clock& systemClock();

} // namespace plat
