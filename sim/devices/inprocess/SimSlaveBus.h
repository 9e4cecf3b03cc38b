// A CAN port with simulated CANopen slaves behind it, for tests of the
// directory's worker: every frame the master sends is answered at once
// by the slaves (SDO server, NMT, node guarding), and the answers wait in
// the port's receive queue. The master's worker thread drives it; the
// test thread turns the knobs, so everything is under one lock.
//
// The port tells of every frame it queues (setReceiveNotifier), as a
// driver that signals its receive queue does. With holdAnswers set, SDO
// answers are kept back until the test releases them (releaseAnswers):
// an answer that arrives while the worker waits.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "canopen/stack/CanFrame.h"
#include "canopen/port/CanPort.h"
#include "canopen/stack/SdoServer.h"
#include "platform/Clock.h"

namespace odtest {

using canopen::CanFrame;

class SimSlave final : public canopen::SdoObjectAccess {
public:
    explicit SimSlave(uint8_t node) : m_node(node), m_server(*this, node) {}

    // Objects: a value per index/subindex (bytes, little-endian).
    void set(uint16_t index, uint8_t sub, std::vector<uint8_t> value) { m_objects[key(index, sub)] = std::move(value); }
    void setU32(uint16_t index, uint8_t sub, uint32_t v) {
        set(index, sub, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
    void setU16(uint16_t index, uint8_t sub, uint16_t v) { set(index, sub, {uint8_t(v), uint8_t(v >> 8)}); }
    void setU8(uint16_t index, uint8_t sub, uint8_t v) { set(index, sub, {v}); }
    void setText(uint16_t index, uint8_t sub, const std::string& s) { set(index, sub, {s.begin(), s.end()}); }
    bool has(uint16_t index, uint8_t sub) const { return m_objects.count(key(index, sub)) != 0; }
    std::vector<uint8_t> get(uint16_t index, uint8_t sub) const {
        auto it = m_objects.find(key(index, sub));
        return it == m_objects.end() ? std::vector<uint8_t>{} : it->second;
    }
    // A read-only object refuses writes with 0x06010002.
    void readOnly(uint16_t index, uint8_t sub) { m_readOnly.insert(key(index, sub)); }

    // Every access to index/subindex is aborted with this code.
    void failWith(uint16_t index, uint8_t sub, uint32_t code) { m_failures[key(index, sub)] = code; }

    // Asked before every read; a code other than 0 aborts it.
    std::function<uint32_t(uint16_t index, uint8_t sub)> readHook;

    uint32_t sdoRead(uint16_t index, uint8_t sub, std::vector<uint8_t>& value) override {
        if (readHook)
            if (uint32_t code = readHook(index, sub))
                return code;
        if (auto f = m_failures.find(key(index, sub)); f != m_failures.end())
            return f->second;
        auto it = m_objects.find(key(index, sub));
        if (it != m_objects.end()) {
            value = it->second;
            return 0;
        }
        for (const auto& o : m_objects)
            if ((o.first >> 8) == index)
                return 0x06090011; // the object is there, the subindex is not
        return 0x06020000;
    }
    uint32_t sdoWrite(uint16_t index, uint8_t sub, const uint8_t* data, uint32_t size) override {
        if (auto f = m_failures.find(key(index, sub)); f != m_failures.end())
            return f->second;
        if (!has(index, sub)) {
            for (const auto& o : m_objects)
                if ((o.first >> 8) == index)
                    return 0x06090011;
            return 0x06020000;
        }
        if (m_readOnly.count(key(index, sub)))
            return 0x06010002;
        m_objects[key(index, sub)] = std::vector<uint8_t>(data, data + size);
        writes.push_back({index, sub, std::vector<uint8_t>(data, data + size)});
        if (writeHook)
            writeHook(index, sub);
        return 0;
    }
    // Called after every write was taken, before it is answered.
    std::function<void(uint16_t index, uint8_t sub)> writeHook;

    struct Write {
        uint16_t index;
        uint8_t sub;
        std::vector<uint8_t> value;
    };
    std::vector<Write> writes;
    uint8_t nmtState = canopen::nmt::kStatePreOperational;
    uint8_t toggle = 0;
    bool silent = false;                              // answers nothing at all (a slave that is gone)
    bool answersGuarding = true;                      // false: remote requests on 0x700 + node go unanswered
    int dropSdo = 0;                                  // this many SDO requests go unanswered (late answers)
    std::function<bool(const CanFrame&)> dropRequest; // true: this request goes unanswered
    uint8_t node() const { return m_node; }
    // The producer heartbeat time in force (object 0x1017, 0: none).
    uint32_t heartbeatMs() const {
        const std::vector<uint8_t> v = get(0x1017, 0);
        uint32_t ms = 0;
        for (size_t i = 0; i < v.size() && i < 4; ++i)
            ms |= uint32_t(v[i]) << (8 * i);
        return ms;
    }
    uint32_t nextHeartbeatMs = 0; // the bus's bookkeeping
    canopen::SdoServer& server() { return m_server; }

private:
    static uint32_t key(uint16_t index, uint8_t sub) { return (uint32_t(index) << 8) | sub; }
    uint8_t m_node;
    canopen::SdoServer m_server;
    std::map<uint32_t, std::vector<uint8_t>> m_objects;
    std::set<uint32_t> m_readOnly;
    std::map<uint32_t, uint32_t> m_failures;
};

class SimSlaveBus final : public canopen::CanPort {
public:
    // A slave on the bus (owned by the bus).
    SimSlave& addSlave(uint8_t node) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slaves.push_back(std::make_unique<SimSlave>(node));
        return *m_slaves.back();
    }
    // Runs fn under the bus lock (knobs and checks while the worker runs).
    template <class Fn> auto locked(Fn fn) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return fn();
    }
    // A boot-up of a slave as if it had been reset by itself.
    void bootUp(uint8_t node) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& s : m_slaves)
            if (s->node() == node) {
                s->nmtState = canopen::nmt::kStatePreOperational;
                s->toggle = 0;
            }
        push(CanFrame::make(canopen::cob::kNmtErrorControl + node, {0}));
    }
    // Heartbeats follow this clock (none without one): each slave whose
    // 0x1017 is set sends its NMT state every so many milliseconds, looked
    // at whenever the master reads from the bus.
    void setClock(plat::Clock* clock) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clock = clock;
    }
    // How many frames the master read from the bus.
    uint64_t delivered() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_delivered;
    }
    // Every frame the master sent, in order.
    std::vector<CanFrame> sent() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    // How often the master looked for a received frame (each worker pass
    // looks once, and again for every frame it finds).
    uint64_t polls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_polls;
    }
    // SDO answers kept back (holdAnswers), and their release into the
    // receive queue; the number released.
    void holdAnswers(bool on) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdAnswers = on;
    }
    size_t heldAnswers() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held.size();
    }
    size_t releaseAnswers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        const size_t n = m_held.size();
        for (const CanFrame& f : m_held)
            push(f);
        m_held.clear();
        return n;
    }
    // Whether the receive notifier is set (the worker waits on it).
    bool notifierSet() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<bool>(m_notify);
    }

    void setReceiveNotifier(std::function<void()> notify) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notify = std::move(notify);
    }
    bool signalsReceive() const override { return true; }

    void load() override { m_loaded = true; }
    void unload() override { m_loaded = m_online = false; }
    bool loaded() const override { return m_loaded; }
    bool ready() const override { return m_loaded; }
    int loadError() const override { return 0; }
    bool open(uint32_t) override { return m_online = m_loaded && !refuseOpen; }
    // The adapter refuses to open (unplugged, unreachable).
    std::atomic<bool> refuseOpen{false};
    void close() override { m_online = false; }
    bool online() const override { return m_online; }
    int32_t error() override { return 1; }

    bool send(const CanMessage& message) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const CanFrame f = canopen::fromCanMessage(message);
        m_sent.push_back(f);
        for (auto& s : m_slaves)
            answer(*s, f);
        return true;
    }
    bool receive(CanMessage& message, uint32_t) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_polls;
        produceHeartbeats();
        if (m_rx.empty())
            return false;
        message = canopen::toCanMessage(m_rx.front());
        m_rx.pop_front();
        ++m_delivered;
        return true;
    }

private:
    void push(const CanFrame& f) {
        m_rx.push_back(f);
        if (m_notify)
            m_notify();
    }

    void produceHeartbeats() {
        if (!m_clock)
            return;
        const uint32_t now = m_clock->tickMs();
        for (auto& s : m_slaves) {
            const uint32_t period = s->heartbeatMs();
            if (period == 0 || s->silent) {
                s->nextHeartbeatMs = 0;
                continue;
            }
            if (s->nextHeartbeatMs == 0 || int32_t(now - s->nextHeartbeatMs) > int32_t(period))
                s->nextHeartbeatMs = now; // starts now (also after a gap)
            if (int32_t(now - s->nextHeartbeatMs) < 0)
                continue;
            push(CanFrame::make(canopen::cob::kNmtErrorControl + s->node(), {s->nmtState}));
            s->nextHeartbeatMs += period;
        }
    }

    void answer(SimSlave& s, const CanFrame& f) {
        if (s.silent)
            return;
        const uint8_t node = s.node();
        if (f.id() == canopen::cob::kNmt && f.length() >= 2 && (f.data[1] == 0 || f.data[1] == node)) {
            switch (f.data[0]) {
            case canopen::nmt::kStart:
                s.nmtState = canopen::nmt::kStateOperational;
                break;
            case canopen::nmt::kStop:
                s.nmtState = canopen::nmt::kStateStopped;
                break;
            case canopen::nmt::kEnterPreOperational:
                s.nmtState = canopen::nmt::kStatePreOperational;
                break;
            case canopen::nmt::kResetNode:
            case canopen::nmt::kResetCommunication:
                s.nmtState = canopen::nmt::kStatePreOperational;
                s.toggle = 0;
                push(CanFrame::make(canopen::cob::kNmtErrorControl + node, {0}));
                break;
            default:
                break;
            }
            return;
        }
        if (f.id() == canopen::cob::kNmtErrorControl + node && f.remote() && s.answersGuarding) {
            push(CanFrame::make(canopen::cob::kNmtErrorControl + node, {uint8_t(s.nmtState | s.toggle)}));
            s.toggle ^= 0x80;
            return;
        }
        if (f.id() == s.server().requestCobId() && !f.remote()) {
            // Aborts the client sends after its time-out are not requests.
            if (s.dropSdo > 0 && f.data[0] != canopen::sdo::kAbort) {
                --s.dropSdo;
                return;
            }
            if (s.dropRequest && f.data[0] != canopen::sdo::kAbort && s.dropRequest(f))
                return;
            std::vector<CanFrame> answers;
            if (auto r = s.server().onRequest(f))
                answers.push_back(*r);
            // A block upload's sub-block follows its start or acknowledgement.
            for (; s.server().hasSegment(); s.server().segmentSent())
                answers.push_back(s.server().nextSegment());
            for (const CanFrame& a : answers) {
                if (m_holdAnswers)
                    m_held.push_back(a);
                else
                    push(a);
            }
        }
    }

    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<SimSlave>> m_slaves;
    std::deque<CanFrame> m_rx;
    std::vector<CanFrame> m_sent;
    uint64_t m_polls = 0;
    uint64_t m_delivered = 0;
    plat::Clock* m_clock = nullptr;
    bool m_holdAnswers = false;
    std::vector<CanFrame> m_held;
    std::function<void()> m_notify;
    bool m_loaded = false;
    bool m_online = false;
};

} // namespace odtest
