/*
 * Keeps posted messages in a deque guarded by one mutex. post appends a message and wakes waiters,
 * and the owner takes messages with tryPop, drain or waitFor.
 */
#include "platform/View.h"

#include <chrono>

namespace plat {

void QueueView::post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(ViewMessage{msg, wParam, lParam});
    }
    // The notify comes after the lock is released, so a woken waiter can take the lock at once.
    m_cv.notify_all();
}

bool QueueView::tryPop(ViewMessage& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty())
        return false;
    out = m_queue.front();
    m_queue.pop_front();
    return true;
}

std::vector<ViewMessage> QueueView::drain() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<ViewMessage> all(m_queue.begin(), m_queue.end());
    m_queue.clear();
    return all;
}

// The deadline is fixed once, so spurious wakeups do not extend the wait. Messages that fail pred
// are discarded. pred runs with the mutex held, so it must not post to this view.
bool QueueView::waitFor(const std::function<bool(const ViewMessage&)>& pred, uint32_t timeoutMs, ViewMessage* found) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        while (!m_queue.empty()) {
            ViewMessage m = m_queue.front();
            m_queue.pop_front();
            if (pred(m)) {
                if (found)
                    *found = m;
                return true;
            }
        }
        // A timeout still returns false only when the queue is empty, so messages that arrive at
        // the deadline get checked.
        if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout && m_queue.empty())
            return false;
    }
}

size_t QueueView::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

} // namespace plat
