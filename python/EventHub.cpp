/*
 * Fans each published event out to one bounded queue per reader. EventHub::publish stamps the next
 * sequence number and pushes a copy into every subscribed EventQueue while it holds the hub lock,
 * so all queues get events in the same order. A full queue drops its oldest event and counts the
 * loss. Readers wait in pop on the queue's condition variable until an event arrives, the queue
 * closes or the timeout passes. Closing the hub closes every queue, and any queue subscribed after
 * that starts closed.
 */
#include "python/EventHub.h"

#include <algorithm>
#include <chrono>

namespace pyhost {

void EventQueue::push(const Event& event) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return;
        // At capacity the oldest event is removed so the pusher never blocks: with capacity 2 and
        // events 1, 2, 3 the queue ends up holding 2 and 3, and dropped is 1.
        if (m_events.size() >= m_capacity) {
            m_events.pop_front();
            ++m_dropped;
        }
        m_events.push_back(event);
    }
    // The notify comes after the lock is released, so a woken reader does not immediately block on
    // the mutex.
    m_cv.notify_all();
}

std::optional<Event> EventQueue::pop(int timeoutMs) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                  [this] { return !m_events.empty() || m_closed; });
    if (m_events.empty())
        return std::nullopt;
    Event e = std::move(m_events.front());
    m_events.pop_front();
    return e;
}

void EventQueue::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_cv.notify_all();
}

bool EventQueue::closed() const {
    std::lock_guard lock(m_mutex);
    // A closed queue still counts as open until its remaining events are taken, so readers drain
    // it before they stop.
    return m_closed && m_events.empty();
}

uint64_t EventQueue::dropped() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

std::shared_ptr<EventQueue> EventHub::subscribe() {
    auto queue = std::make_shared<EventQueue>(kCapacity);
    std::lock_guard lock(m_mutex);
    if (m_closed)
        queue->close();
    else
        m_queues.push_back(queue);
    return queue;
}

void EventHub::unsubscribe(const std::shared_ptr<EventQueue>& queue) {
    std::lock_guard lock(m_mutex);
    m_queues.erase(std::remove(m_queues.begin(), m_queues.end(), queue), m_queues.end());
}

void EventHub::publish(std::string name, std::vector<EventArg> args) {
    std::lock_guard lock(m_mutex);
    Event e;
    e.sequence = ++m_sequence;
    e.name = std::move(name);
    e.args = std::move(args);
    for (const auto& q : m_queues)
        q->push(e);
}

void EventHub::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    for (const auto& q : m_queues)
        q->close();
    m_queues.clear();
}

uint64_t EventHub::published() const {
    std::lock_guard lock(m_mutex);
    return m_sequence;
}

} // namespace pyhost
