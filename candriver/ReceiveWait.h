// The wait of a receive thread on its port: an eventfd that the driver
// signals while its receive queue holds frames (gtalSetNotification), and
// that the owner signals to wake the thread at once (to stop or resume it).
// Without the driver's signal the wait ends after its time-out, and the
// thread polls.
#pragma once
#include <cstdint>

namespace gtal {

class ReceiveWait {
public:
    ReceiveWait();
    ~ReceiveWait();
    ReceiveWait(const ReceiveWait&) = delete;
    ReceiveWait& operator=(const ReceiveWait&) = delete;

    // Hands the eventfd to the port; true when the driver will signal it.
    // Call again after every measurement start: a port opened anew has
    // forgotten it.
    bool attach(uint32_t handle);
    // Waits until the driver or wake() signals, or timeoutMs passes. After
    // a signal it lets coalesceUs pass before it returns, so that under
    // load one wake-up takes several frames instead of one each.
    void wait(int timeoutMs, int coalesceUs = 0);
    void wake();

private:
    int m_fd = -1;
};

// The millisecond tick count (wraps after 49 days, as the original's).
uint32_t tickCount();

} // namespace gtal
