#include "platform/Clock.h"

#include <chrono>
#include <thread>

namespace plat {

uint32_t SteadyClock::tickMs() {
    using namespace std::chrono;
    // Truncation to 32 bits is the point: the tick wraps like the one it replaces.
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SteadyClock::sleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint32_t ManualClock::tickMs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now;
}

void ManualClock::sleepMs(uint32_t ms) {
    advance(ms);
}

void ManualClock::advance(uint32_t ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now += ms;
}

void ManualClock::set(uint32_t now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now = now;
}

Clock& systemClock() {
    // Never destroyed: threads may still read the clock while statics are torn down.
    static SteadyClock* clock = new SteadyClock;
    return *clock;
}

} // namespace plat
