// One simulated CAN controller on the virtual bus: the common core of the
// simulated vendor libraries. It joins the hub named by TAMSEL_CANHUB,
// declares its bit rate (nodes at different rates do not hear each other),
// keeps a bounded receive queue that counts what it had to drop, and
// passes on the bus-off state the hub puts it in.
#pragma once
#include "candriver/CanMessage.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tamsel::hub {
class HubClient;
}

namespace simvendor {

enum class BusState { ErrorActive, ErrorWarning, ErrorPassive, BusOff };

struct RxItem {
    enum Kind { Frame, Overrun, State } kind = Frame;
    CanMessage msg{};
    uint32_t lost = 0;                      // Overrun: frames dropped before the next frame
    BusState state = BusState::ErrorActive; // State
};

class SimCanAdapter {
public:
    // TAMSEL_SIM_RXQUEUE, when set, replaces rxCapacity.
    explicit SimCanAdapter(std::string name, size_t rxCapacity = 4096);
    ~SimCanAdapter();
    SimCanAdapter(const SimCanAdapter&) = delete;
    SimCanAdapter& operator=(const SimCanAdapter&) = delete;

    // Joins the bus; false with error() when the hub cannot be reached.
    bool connect();
    void disconnect();
    bool connected() const;

    // 0 leaves the controller without a rate: it hears nobody.
    bool setBitrate(uint32_t bitsPerSecond);
    uint32_t bitrate() const { return m_bitrate; }
    void setRxCapacity(size_t frames);

    // Software acceptance: standard frames against code/mask over 11 bits,
    // extended ones against codeXtd/maskXtd over 29 bits; mask bit 0 means
    // "don't care".
    void setFilter(uint32_t code, uint32_t mask, uint32_t codeXtd, uint32_t maskXtd);
    void clearFilter();
    // Receiving extended frames at all (a standard-only controller drops them).
    void setAcceptExtended(bool on) { m_acceptExtended = on; }

    // Online: frames are received and may be sent. Offline: the queue is
    // emptied and what arrives is not kept.
    void goOnline();
    void goOffline();
    bool online() const { return m_online; }

    // False when offline, bus-off or not connected.
    bool send(const CanMessage& msg);
    bool take(RxItem& item);
    size_t queued() const;
    BusState busState() const { return m_state; }
    bool resetBusOff();

    // An eventfd to signal (write 1) whenever a frame is queued; -1: none.
    void setNotifyFd(int fd) { m_notifyFd = fd; }

    const std::string& error() const { return m_error; }

private:
    void pump();
    void push(RxItem&& item);
    bool passes(const CanMessage& msg) const;

    std::string m_name;
    std::unique_ptr<tamsel::hub::HubClient> m_hub;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::deque<RxItem> m_queue;
    size_t m_capacity;
    uint32_t m_lost = 0;
    std::atomic<bool> m_online{false};
    std::atomic<bool> m_acceptExtended{true};
    std::atomic<BusState> m_state{BusState::ErrorActive};
    std::atomic<int> m_notifyFd{-1};
    uint32_t m_bitrate = 0;
    bool m_filterSet = false;
    uint32_t m_filter[4] = {};
    std::string m_error;
};

// The bit rate of SJA1000 bus timing registers with an 8 MHz CAN clock.
uint32_t bitrateOfBtr(uint8_t btr0, uint8_t btr1);

} // namespace simvendor
