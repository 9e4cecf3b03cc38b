// The control's events handed from the host thread to Python threads. The
// host thread only appends under a short lock and never waits for a
// reader; each reader (an iterator, the callback thread) has a queue of
// its own that starts with the events fired after it subscribed, in the
// order they were fired. A reader that falls far behind loses its oldest
// events and is told how many.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pyhost {

using EventArg = std::variant<long long, double, bool, std::string>;

struct Event {
    uint64_t sequence = 0; // 1 for the control's first event, then one more each
    std::string name;
    std::vector<EventArg> args;
};

class EventQueue {
public:
    explicit EventQueue(size_t capacity) : m_capacity(capacity) {}
    void push(const Event& event);
    // The next event, waiting at most timeoutMs; nothing when none came
    // or the queue is closed and empty.
    std::optional<Event> pop(int timeoutMs);
    void close();
    bool closed() const;
    uint64_t dropped() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Event> m_events;
    size_t m_capacity;
    uint64_t m_dropped = 0;
    bool m_closed = false;
};

class EventHub {
public:
    static constexpr size_t kCapacity = 100000;
    std::shared_ptr<EventQueue> subscribe();
    void unsubscribe(const std::shared_ptr<EventQueue>& queue);
    void publish(std::string name, std::vector<EventArg> args);
    // Ends every queue (and every later one): readers see the end once
    // they took what is queued.
    void close();
    uint64_t published() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<EventQueue>> m_queues;
    uint64_t m_sequence = 0;
    bool m_closed = false;
};

} // namespace pyhost
