// Win32-style event: auto-reset or manual-reset, waits bounded in real time.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class Event {
public:
    explicit Event(bool manualReset = false, bool initiallySet = false);
    void set();
    void reset();
    // true when the event was set within timeoutMs (kInfinite: no limit).
    // An auto-reset event is reset by the wait that consumes it.
    bool wait(uint32_t timeoutMs);
    bool isSet() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_manual;
    bool m_set;
};

} // namespace plat
