// The tool's CAN port onto one simulated CANopen drive, the drive's own
// model in this process: every frame the master sends reaches the drive at
// once, and what the drive answers waits for the master's next look (which
// the drive wakes through onAnswer).
#pragma once
#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "candriver/CanMessage.h"
#include "canopen/port/CanPort.h"
#include "platform/Clock.h"
#include "sim/model/CanopenSlave.h"

namespace odtest {

class ModelDrivePort final : public canopen::CanPort {
public:
    ModelDrivePort(plat::Clock& clock, uint8_t node, simdev::LoadedEds eds)
        : m_clock(clock), m_drive(node, std::move(eds), "") {}

    void powerOn() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_drive.powerOn(m_clock.tickMs());
        collect();
    }
    // Runs fn on the drive under the port's lock.
    template <class Fn> auto locked(Fn fn) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return fn(m_drive);
    }
    std::function<void()> onAnswer;

    void load() override { m_loaded = true; }
    void unload() override { m_loaded = m_online = false; }
    bool loaded() const override { return m_loaded; }
    bool ready() const override { return m_loaded; }
    int loadError() const override { return 0; }
    bool open(uint32_t) override { return m_online = m_loaded; }
    void close() override { m_online = false; }
    bool online() const override { return m_online; }
    int32_t error() override { return 1; }

    // Every SDO request the master sent to the drive, in order.
    std::vector<CanMessage> sdoRequests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sdoRequests;
    }
    void clearSdoRequests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sdoRequests.clear();
    }

    bool send(const CanMessage& message) override {
        bool answered;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if ((message.id & CANMSG_STD_ID_MASK) == 0x600u + m_drive.nodeId())
                m_sdoRequests.push_back(message);
            simdev::Frame f;
            f.id = message.id & CANMSG_STD_ID_MASK;
            f.rtr = message.rtr != 0;
            f.dlc = static_cast<uint8_t>(std::min<uint16_t>(message.dlc, 8));
            std::copy(message.data, message.data + 8, f.data.begin());
            m_drive.receive(f, m_clock.tickMs());
            answered = collect();
        }
        if (answered && onAnswer)
            onAnswer();
        return true;
    }
    bool receive(CanMessage& message, uint32_t) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_drive.tick(m_clock.tickMs());
        collect();
        if (m_rx.empty())
            return false;
        const simdev::Frame f = m_rx.front();
        m_rx.pop_front();
        message = CanMessage{};
        message.id = f.id;
        message.rtr = f.rtr ? 1 : 0;
        message.dlc = f.dlc;
        std::copy(f.data.begin(), f.data.end(), message.data);
        return true;
    }

private:
    bool collect() {
        const auto due = m_drive.takeDue(m_clock.tickMs());
        m_rx.insert(m_rx.end(), due.begin(), due.end());
        return !due.empty();
    }

    plat::Clock& m_clock;
    std::mutex m_mutex;
    simdev::CanopenSlave m_drive;
    std::deque<simdev::Frame> m_rx;
    std::vector<CanMessage> m_sdoRequests;
    bool m_loaded = false;
    bool m_online = false;
};

} // namespace odtest
