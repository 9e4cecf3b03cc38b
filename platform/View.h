// Views: what a window was to the worker threads. The worker posts
// notifications; posting never blocks and never calls into the view's
// owner on the posting thread.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace plat {

struct ViewMessage {
    uint32_t msg = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

class IView {
public:
    virtual ~IView() = default;
    virtual void post(uint32_t msg, uintptr_t wParam, intptr_t lParam) = 0;
};

// A view for tests and headless hosts: a queue that the owner pumps.
class QueueView final : public IView {
public:
    void post(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    bool tryPop(ViewMessage& out);
    std::vector<ViewMessage> drain();
    // Waits (real time, at most timeoutMs) for a message satisfying pred,
    // consuming the messages before it; true when found.
    bool waitFor(const std::function<bool(const ViewMessage&)>& pred, uint32_t timeoutMs, ViewMessage* found = nullptr);
    size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<ViewMessage> m_queue;
};

} // namespace plat
