#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace plat {

namespace {

// The moment of real time an idleFor on virtual time leaves the other
// threads before it moves the clock.
constexpr std::chrono::microseconds kIdleGrace{100};
// A waitFor on virtual time looks again at least this often: a move of
// the clock between its look and its sleep would otherwise go unseen.
constexpr std::chrono::milliseconds kWaitRecheck{1};

} // namespace

uint32_t SteadyClock::tickMs() {
    using namespace std::chrono;
    // Truncation to 32 bits is the point: the tick wraps like the one it replaces.
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SteadyClock::sleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void SteadyClock::sleepUs(uint32_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

bool SteadyClock::idleFor(uint32_t ms, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          const Ready& ready) {
    return cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
}

bool SteadyClock::waitFor(uint32_t ms, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          const Ready& ready) {
    return cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
}

uint32_t ManualClock::tickMs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now;
}

void ManualClock::sleepMs(uint32_t ms) { advance(ms); }

void ManualClock::sleepUs(uint32_t us) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint32_t total = m_us + us;
    m_now += total / 1000;
    m_us = total % 1000;
    moved();
}

bool ManualClock::idleFor(uint32_t ms, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          const Ready& ready) {
    if (cv.wait_for(lock, kIdleGrace, ready))
        return true;
    advance(ms);
    return ready();
}

bool ManualClock::waitFor(uint32_t ms, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          const Ready& ready) {
    uint32_t start;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        start = m_now;
        m_waiters.push_back(&cv);
    }
    // Without a predicate: a move of the clock ends the sleep, not only a
    // change of ready().
    bool result;
    while (!(result = ready()) && tickMs() - start < ms)
        cv.wait_for(lock, kWaitRecheck);
    {
        // Removed before the caller may destroy cv; moves notify under m_mutex.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), &cv));
    }
    return result;
}

void ManualClock::advance(uint32_t ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now += ms;
    moved();
}

void ManualClock::set(uint32_t now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now = now;
    m_us = 0;
    moved();
}

void ManualClock::moved() {
    for (std::condition_variable* cv : m_waiters)
        cv->notify_all();
}

Clock& systemClock() {
    // Never destroyed: threads may still read the clock while statics are torn down.
    static SteadyClock* clock = new SteadyClock;
    return *clock;
}

} // namespace plat
