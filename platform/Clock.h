// Monotonic millisecond clock, injectable so that tests can run on virtual time.
#pragma once
#include <cstdint>
#include <mutex>
#include <condition_variable>

namespace plat {

// The 32-bit tick wraps like the millisecond tick counter it replaces;
// differences of two ticks are taken as unsigned 32-bit values.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint32_t tickMs() = 0;
    virtual void sleepMs(uint32_t ms) = 0;
};

// Real time: std::chrono::steady_clock.
class SteadyClock final : public Clock {
public:
    uint32_t tickMs() override;
    void sleepMs(uint32_t ms) override;
};

// Virtual time for tests: sleepMs advances the clock instead of waiting.
// advance() may be called from another thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(uint32_t start = 1000) : m_now(start) {}
    uint32_t tickMs() override;
    void sleepMs(uint32_t ms) override;
    void advance(uint32_t ms);
    void set(uint32_t now);
private:
    std::mutex m_mutex;
    uint32_t m_now;
};

// The process-wide real clock.
Clock& systemClock();

} // namespace plat
