// A CAN port with simulated drives behind it, for the LSS master on
// virtual time: every frame the master sends reaches each drive at the
// port's bit rate at once, and what a drive sends comes back after its
// latency. The drives are the simulator's own (sim/model), which shares
// no code with the master.
#pragma once
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "canopen/port/CanPort.h"
#include "canopen/stack/CanFrame.h"
#include "platform/Clock.h"
#include "sim/model/CanopenSlave.h"
#include "sim/model/EdsLoader.h"
#include "support/TestEnv.h"

namespace lsstest {

struct DeviceSpec {
    uint32_t vendor = 0, product = 0, revision = 0, serial = 0;
    uint8_t node = 255;     // 255: unconfigured
    unsigned kbit = 1000;   // the rate it runs at
    uint32_t latencyMs = 0; // how long its frames take to arrive
    std::string store = {}; // its store file ("" none)
    uint32_t echoMs = 0;    // every frame arrives once more this much later (0: once)
};

class LssBus final : public canopen::CanPort {
public:
    explicit LssBus(plat::ManualClock& clock) : m_clock(clock) {}

    simdev::CanopenSlave& add(const DeviceSpec& setup) {
        const std::string eds = testenv::sourceDir() + "/tests/sim/devices/fixtures/small-drive.eds";
        std::string error;
        auto loaded = simdev::loadEdsFile(eds, setup.node, error);
        auto slave = std::make_unique<simdev::CanopenSlave>(setup.node, std::move(*loaded), setup.store);
        const uint32_t identity[4] = {setup.vendor, setup.product, setup.revision, setup.serial};
        for (uint8_t sub = 1; sub <= 4; ++sub)
            slave->od().find(0x1018, sub)->defaultValue = simdev::leBytes(identity[sub - 1], 4);
        slave->setBitRate(setup.kbit);
        slave->setDictionaryLoader([eds](uint8_t node) -> std::optional<simdev::ObjectDictionary> {
            std::string e;
            auto again = simdev::loadEdsFile(eds, node, e);
            return again ? std::optional<simdev::ObjectDictionary>(std::move(again->od)) : std::nullopt;
        });
        slave->powerOn(m_clock.tickMs());
        m_devices.push_back(Device{std::move(slave), setup.latencyMs, setup.echoMs});
        collect();
        m_rx.clear(); // boot-ups before the test begins
        return *m_devices.back().slave;
    }
    simdev::CanopenSlave& device(size_t i) { return *m_devices.at(i).slave; }

    // Every frame the master sent, as "7E5#0401000000000000".
    const std::vector<std::string>& sent() const { return m_sent; }
    void clearSent() { m_sent.clear(); }
    // Frames of the drives that reached the master's side, in order.
    std::vector<canopen::CanFrame> heard;
    uint32_t kbit() const { return m_kbit; }
    // false: the master must look for frames by itself every millisecond.
    bool signals = true;

    void load() override { m_loaded = true; }
    void unload() override { m_loaded = m_online = false; }
    bool loaded() const override { return m_loaded; }
    bool ready() const override { return m_loaded; }
    int loadError() const override { return 0; }
    bool open(uint32_t kbit) override {
        m_kbit = kbit;
        m_rx.clear(); // a port opened anew starts empty
        return m_online = m_loaded;
    }
    void close() override { m_online = false; }
    bool online() const override { return m_online; }
    int32_t error() override { return 1; }
    void setReceiveNotifier(std::function<void()> notify) override { m_notify = std::move(notify); }
    bool signalsReceive() const override { return signals; }

    bool send(const CanMessage& message) override {
        if (!m_online)
            return false;
        const canopen::CanFrame f = canopen::fromCanMessage(message);
        char text[40];
        int n = std::snprintf(text, sizeof text, "%03X#", f.id());
        for (int i = 0; i < f.length(); ++i)
            n += std::snprintf(text + n, sizeof text - size_t(n), "%02X", f.data[size_t(i)]);
        m_sent.emplace_back(text);
        simdev::Frame sf;
        sf.id = f.id();
        sf.dlc = f.length();
        std::copy(f.data.begin(), f.data.end(), sf.data.begin());
        const uint32_t now = m_clock.tickMs();
        for (Device& d : m_devices)
            if (d.slave->lss().kbit() == m_kbit)
                d.slave->receive(sf, now);
        collect();
        return true;
    }
    bool receive(CanMessage& message, uint32_t) override {
        collect();
        const uint32_t now = m_clock.tickMs();
        if (m_rx.empty() || static_cast<int32_t>(now - m_rx.front().due) < 0)
            return false;
        message = canopen::toCanMessage(m_rx.front().frame);
        heard.push_back(m_rx.front().frame);
        m_rx.pop_front();
        return true;
    }

private:
    struct Device {
        std::unique_ptr<simdev::CanopenSlave> slave;
        uint32_t latencyMs = 0;
        uint32_t echoMs = 0;
    };
    struct Pending {
        canopen::CanFrame frame;
        uint32_t due;
    };
    // What the drives send now, into the master's queue (a drive at
    // another rate is not heard).
    void collect() {
        const uint32_t now = m_clock.tickMs();
        bool any = false;
        for (Device& d : m_devices) {
            d.slave->tick(now);
            d.slave->takeBitRateSwitch(now);
            for (const simdev::Frame& f : d.slave->takeDue(now)) {
                if (d.slave->lss().kbit() != m_kbit)
                    continue;
                canopen::CanFrame cf;
                cf.identifier = f.id;
                cf.info = f.dlc;
                std::copy(f.data.begin(), f.data.end(), cf.data.begin());
                enqueue(Pending{cf, now + d.latencyMs});
                if (d.echoMs)
                    enqueue(Pending{cf, now + d.latencyMs + d.echoMs});
                any = true;
            }
        }
        if (any && m_notify)
            m_notify();
    }

    // Kept in the order of arrival.
    void enqueue(const Pending& p) {
        auto at = m_rx.end();
        while (at != m_rx.begin() && static_cast<int32_t>(std::prev(at)->due - p.due) > 0)
            --at;
        m_rx.insert(at, p);
    }

    plat::ManualClock& m_clock;
    std::vector<Device> m_devices;
    std::deque<Pending> m_rx;
    std::vector<std::string> m_sent;
    std::function<void()> m_notify;
    uint32_t m_kbit = 0;
    bool m_loaded = false;
    bool m_online = false;
};

} // namespace lsstest
