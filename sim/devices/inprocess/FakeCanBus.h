// An in-process CAN bus for tests: every frame one endpoint sends reaches
// every other online endpoint, in one order, never its sender. Endpoints
// are CanPorts, so a stack under test runs frame by frame without a
// process or a socket. Not thread-safe: one thread drives the bus.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "canopen/port/CanPort.h"

namespace canopen {

class FakeCanBus {
public:
    class Port;

    struct Logged {
        std::string sender;
        CanMessage message;
    };

    // The endpoint lives as long as the bus.
    Port& attach(const std::string& name);
    // Every frame that went onto the bus, in order.
    const std::vector<Logged>& log() const { return m_log; }
    void clearLog() { m_log.clear(); }
    // Puts a frame on the bus as if an outside node sent it.
    void inject(const CanMessage& message, const std::string& sender = "outside");

private:
    void deliver(const Port* from, const CanMessage& message, const std::string& sender);
    std::vector<std::unique_ptr<Port>> m_ports;
    std::vector<Logged> m_log;
};

class FakeCanBus::Port final : public CanPort {
public:
    Port(FakeCanBus& bus, std::string name) : m_bus(bus), m_name(std::move(name)) {}

    void load() override;
    void unload() override;
    bool loaded() const override { return m_loaded; }
    bool ready() const override { return m_loaded && !failInit; }
    int loadError() const override { return m_loadError; }
    bool open(uint32_t kbitPerSecond) override;
    void close() override;
    bool online() const override { return m_online; }
    bool send(const CanMessage& message) override;
    bool receive(CanMessage& message, uint32_t timeoutMs) override;
    int32_t error() override;

    const std::string& name() const { return m_name; }
    size_t pending() const { return m_rx.size(); }

    // Knobs for failure paths.
    bool failLoad = false;   // the library is missing: load error 17
    bool failInit = false;   // loaded, but the board does not initialise
    bool failStart = false;  // the measurement does not start
    bool failSend = false;   // every send is refused
    size_t rxCapacity = 256; // frames beyond are lost with an overrun

    // What happened, for tests.
    int loads = 0, unloads = 0, opens = 0, closes = 0;
    uint32_t bitRateKbit = 0;

private:
    friend class FakeCanBus;
    void take(const CanMessage& message);
    FakeCanBus& m_bus;
    std::string m_name;
    bool m_loaded = false;
    bool m_online = false;
    int m_loadError = 0;
    int32_t m_error = 1;
    std::deque<CanMessage> m_rx;
};

} // namespace canopen
