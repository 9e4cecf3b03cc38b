// The master's own CANopen stack on a client of the test's hub, stepped by
// a thread of its own.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "canopen/port/CanPort.h"
#include "canopen/stack/CanopenMaster.h"
#include "platform/Clock.h"
#include "sim/bus/HubClient.h"

namespace simtest {

// The stack's port over a client of the hub; the bit rate the stack
// applies is declared to the hub, so only drives at that rate are heard.
class HubCanPort final : public canopen::CanPort {
public:
    explicit HubCanPort(std::string address) : m_address(std::move(address)) {}
    void load() override { m_loaded = true; }
    void unload() override {
        close();
        m_loaded = false;
    }
    bool loaded() const override { return m_loaded; }
    bool ready() const override { return m_loaded; }
    int loadError() const override { return 0; }
    bool open(uint32_t kbit) override {
        close();
        tamsel::hub::HubAddress a;
        if (!tamsel::hub::HubAddress::parse(m_address, a))
            return false;
        m_client = std::make_unique<tamsel::hub::HubClient>();
        if (!m_client->connect(a))
            return false;
        m_client->setBitrate(kbit * 1000);
        return true;
    }
    void close() override { m_client.reset(); }
    bool online() const override { return m_client && m_client->isConnected(); }
    bool send(const CanMessage& m) override { return online() && m_client->send(m); }
    bool receive(CanMessage& m, uint32_t timeoutMs) override { return online() && m_client->receive(m, timeoutMs); }
    int32_t error() override { return 1; }

private:
    std::string m_address;
    bool m_loaded = false;
    std::unique_ptr<tamsel::hub::HubClient> m_client;
};

// The master stepped by a thread of its own, as the worker loop steps it;
// everything else reaches it only through run(), on that thread.
class SteppedMaster {
public:
    explicit SteppedMaster(const std::string& hub) : m_port(hub), m_master(m_port, m_clock) {
        m_master.InitCANopen(2);
        m_thread = std::thread([this] { loop(); });
    }
    ~SteppedMaster() {
        m_stop = true;
        m_thread.join();
    }
    // Runs f on the stepping thread between two passes.
    template <class F> auto run(F f) {
        std::unique_lock lock(m_mutex);
        return f(m_master);
    }
    // Waits (bounded) until pred holds, checked between passes.
    template <class P> bool waitFor(P pred, uint32_t timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (run(pred))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

private:
    void loop() {
        while (!m_stop) {
            {
                std::unique_lock lock(m_mutex);
                m_master.StackPass();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    HubCanPort m_port;
    plat::SteadyClock m_clock;
    canopen::CanopenMaster m_master;
    std::mutex m_mutex;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace simtest
