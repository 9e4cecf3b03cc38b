#include "sim/devices/inprocess/FakeCanBus.h"

namespace canopen {

FakeCanBus::Port& FakeCanBus::attach(const std::string& name) {
    m_ports.push_back(std::make_unique<Port>(*this, name));
    return *m_ports.back();
}

void FakeCanBus::inject(const CanMessage& message, const std::string& sender) { deliver(nullptr, message, sender); }

void FakeCanBus::deliver(const Port* from, const CanMessage& message, const std::string& sender) {
    m_log.push_back({sender, message});
    for (auto& p : m_ports)
        if (p.get() != from && p->m_online)
            p->take(message);
}

void FakeCanBus::Port::load() {
    unload();
    ++loads;
    m_loadError = failLoad ? 17 : 0;
    m_loaded = !failLoad;
}

void FakeCanBus::Port::unload() {
    close();
    if (m_loaded)
        ++unloads;
    m_loaded = false;
}

bool FakeCanBus::Port::open(uint32_t kbitPerSecond) {
    if (!m_loaded)
        return false;
    close();
    ++opens;
    bitRateKbit = kbitPerSecond;
    m_online = !failStart && !failInit;
    return m_online;
}

void FakeCanBus::Port::close() {
    if (m_online)
        ++closes;
    m_online = false;
    m_rx.clear();
}

bool FakeCanBus::Port::send(const CanMessage& message) {
    if (!m_online || failSend) {
        m_error = 2;
        return false;
    }
    m_bus.deliver(this, message, m_name);
    return true;
}

void FakeCanBus::Port::take(const CanMessage& message) {
    if (m_rx.size() >= rxCapacity) {
        m_error = 101;
        return;
    }
    m_rx.push_back(message);
}

bool FakeCanBus::Port::receive(CanMessage& message, uint32_t) {
    if (m_rx.empty())
        return false;
    message = m_rx.front();
    m_rx.pop_front();
    return true;
}

int32_t FakeCanBus::Port::error() {
    int32_t e = m_error;
    m_error = 1;
    return e;
}

} // namespace canopen
