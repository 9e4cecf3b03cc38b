#include "candriver/ReceiveWait.h"

#include "candriver/gtaldrv.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

namespace gtal {

ReceiveWait::ReceiveWait() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ReceiveWait::~ReceiveWait() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ReceiveWait::attach(uint32_t handle) { return m_fd >= 0 && gtalSetNotification(handle, &m_fd) != 0; }

void ReceiveWait::wait(int timeoutMs, int coalesceUs) {
    if (m_fd < 0) {
        ::usleep(static_cast<useconds_t>(timeoutMs) * 1000u);
        return;
    }
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) > 0) {
        uint64_t count = 0;
        ssize_t n = ::read(m_fd, &count, sizeof count);
        (void)n;
        if (coalesceUs > 0)
            ::usleep(static_cast<useconds_t>(coalesceUs));
    }
}

void ReceiveWait::wake() {
    if (m_fd < 0)
        return;
    uint64_t one = 1;
    ssize_t n = ::write(m_fd, &one, sizeof one);
    (void)n;
}

uint32_t tickCount() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace gtal
