/*
 * Runs one simulated CAN controller. connect creates a hub client and starts a pump thread that
 * turns hub events into RxItems in a bounded queue, while the caller's thread configures the
 * controller, sends, and drains the queue with take. m_mutex protects the queue, lost count,
 * capacity and filter, which both sides share; flags read by both are atomics. Frames are kept
 * only while online and when they pass the filter. Drops for lack of room are counted and reported
 * as an Overrun item before the next frame, or by take once nothing follows. disconnect stops and
 * joins the pump before the hub client is released.
 */
#include "sim/vendor/SimCanAdapter.h"

#include "sim/bus/HubClient.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace simvendor {

using tamsel::hub::Event;
using tamsel::hub::EventKind;
using tamsel::hub::HubAddress;
using tamsel::hub::HubClient;

// Quanta per bit are sync 1, plus the low nibble of btr1 plus 1, plus bits 4 to 6 plus 1. The
// prescaler is the low 6 bits of btr0 plus 1. Example: btr0 0x00 and btr1 0x14 give brp 1 and tq 1
// + 5 + 2 = 8, so 8000000 / 8 = 1000000.
uint32_t bitrateOfBtr(uint8_t btr0, uint8_t btr1) {
    uint32_t brp = (btr0 & 0x3Fu) + 1;
    uint32_t tq = 1 + (btr1 & 0xFu) + 1 + ((btr1 >> 4) & 7u) + 1;
    return 8000000u / (brp * tq);
}

SimCanAdapter::SimCanAdapter(std::string name, size_t rxCapacity) : m_name(std::move(name)), m_capacity(rxCapacity) {
    // A small controller FIFO on request, so that overruns are easy to provoke.
    if (const char* v = std::getenv("TAMSEL_SIM_RXQUEUE")) {
        // A value that parses to 0 is ignored, and rxCapacity stays.
        unsigned long n = std::strtoul(v, nullptr, 0);
        if (n > 0)
            m_capacity = n;
    }
}

SimCanAdapter::~SimCanAdapter() { disconnect(); }

// Returns true straight away while connected. The rate is declared before the pump starts, so the
// controller never listens at an undeclared rate.
bool SimCanAdapter::connect() {
    if (connected())
        return true;
    // A lost link: its pump has ended but must be joined before a new one
    // starts, and its client must not be replaced under it.
    if (m_hub)
        disconnect();
    m_hub = std::make_unique<HubClient>();
    if (!m_hub->connect(HubAddress::fromEnvironment(), 3000)) {
        m_error = m_hub->lastError();
        m_hub.reset();
        return false;
    }
    m_hub->setName(m_name);
    // Until a rate is set the controller is not on any rate: declare one
    // nobody uses, so that it hears nothing.
    m_hub->setBitrate(m_bitrate ? m_bitrate : 1);
    // disconnect left m_stop true; without this reset the new pump would exit at once.
    m_stop = false;
    m_thread = std::thread([this] { pump(); });
    return true;
}

// Can be called repeatedly, since the join and close are skipped when nothing is running. The pump
// is joined before the client it reads from is closed and released. The lost count is not cleared
// here.
void SimCanAdapter::disconnect() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_hub)
        m_hub->close();
    m_hub.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
    m_online = false;
}

bool SimCanAdapter::connected() const { return m_hub && m_hub->isConnected(); }

bool SimCanAdapter::setBitrate(uint32_t bps) {
    m_bitrate = bps;
    // The rate is remembered while unconnected and declared on the next connect. A rate of 0 is
    // declared to the hub as 1. The result is the hub's answer, or true when there is no hub.
    return m_hub ? m_hub->setBitrate(bps ? bps : 1) : true;
}

void SimCanAdapter::setRxCapacity(size_t frames) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A capacity of 0 is raised to 1.
    m_capacity = frames ? frames : 1;
}

void SimCanAdapter::setFilter(uint32_t code, uint32_t mask, uint32_t codeXtd, uint32_t maskXtd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_filterSet = true;
    m_filter[0] = code;
    m_filter[1] = mask;
    m_filter[2] = codeXtd;
    m_filter[3] = maskXtd;
}

void SimCanAdapter::clearFilter() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_filterSet = false;
}

// Called with m_mutex held. Extended frames are refused when not accepted, even with no filter
// set. Example with standard code 0x100 and mask 0x700: id 0x123 gives (0x123 ^ 0x100) & 0x700 = 0
// and passes, while id 0x223 leaves 0x100 and is dropped.
bool SimCanAdapter::passes(const CanMessage& msg) const {
    bool xtd = (msg.id & CANMSG_EXTENDED_FLAG) != 0;
    if (xtd && !m_acceptExtended)
        return false;
    if (!m_filterSet)
        return true;
    if (xtd)
        return ((msg.id ^ m_filter[2]) & m_filter[3] & CANMSG_EXT_ID_MASK) == 0;
    return ((msg.id ^ m_filter[0]) & m_filter[1] & CANMSG_STD_ID_MASK) == 0;
}

void SimCanAdapter::goOnline() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clearing the queue and the lost count means only frames arriving from now on are seen.
    m_queue.clear();
    m_lost = 0;
    m_online = true;
}

void SimCanAdapter::goOffline() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_online = false;
    m_queue.clear();
    m_lost = 0;
}

// m_state is read without the lock. The DLC is clipped in a copy, so the caller's message is left
// unchanged.
bool SimCanAdapter::send(const CanMessage& msg) {
    if (!m_online || !m_hub || m_state == BusState::BusOff)
        return false;
    CanMessage out = msg;
    if ((out.dlc & 0xFF) > 8)
        out.dlc = 8;
    return m_hub->send(out);
}

// Runs on the pump thread. Items are dropped while offline. Frames must pass the filter and are
// counted as lost when the queue is full. A pending loss goes in as an Overrun marker just before
// the next frame that fits, so the queue can go one past capacity. Example: capacity 2, full, 3
// more frames arrive, giving a lost count of 3. After one take, the next frame queues Overrun(3)
// and then itself, 3 items in all. State items skip the filter and capacity checks. The eventfd
// gets 1 per queued item, written after the lock is released.
void SimCanAdapter::push(RxItem&& item) {
    bool signal = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_online)
            return;
        if (item.kind == RxItem::Frame) {
            if (!passes(item.msg))
                return;
            if (m_queue.size() >= m_capacity) {
                ++m_lost;
                return;
            }
            if (m_lost) {
                RxItem gap;
                gap.kind = RxItem::Overrun;
                gap.lost = m_lost;
                m_lost = 0;
                m_queue.push_back(gap);
            }
        }
        m_queue.push_back(std::move(item));
        signal = true;
    }
    int fd = m_notifyFd;
    if (signal && fd >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(fd, &one, sizeof one);
        (void)n;
    }
}

// Ends on m_stop or a lost link. A hub BusOff sets m_state before the state item is pushed, so
// send sees bus-off even while offline, when push drops the item itself.
void SimCanAdapter::pump() {
    while (!m_stop) {
        Event ev;
        if (!m_hub->receiveEvent(ev, 20)) {
            // A lost link answers at once and never again carries anything:
            // end here rather than spin.
            if (!m_hub->isConnected())
                break;
            continue;
        }
        switch (ev.kind) {
        case EventKind::Frame: {
            RxItem item;
            item.msg = ev.frame;
            push(std::move(item));
            break;
        }
        case EventKind::Overrun: {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Losses reported by the hub are added to the local count only while online, the same
            // rule that push applies to frames.
            if (m_online)
                m_lost += ev.value;
            break;
        }
        case EventKind::BusOff: {
            m_state = BusState::BusOff;
            RxItem item;
            item.kind = RxItem::State;
            item.state = BusState::BusOff;
            push(std::move(item));
            break;
        }
        case EventKind::NoAck:
        case EventKind::ErrorFrame:
            break;
        }
    }
}

bool SimCanAdapter::take(RxItem& item) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The queue is served first. A stranded lost count is handed out only once the queue is empty.
    if (m_queue.empty()) {
        // Frames dropped with nothing after them are still a loss to report.
        if (m_lost) {
            item = RxItem{};
            item.kind = RxItem::Overrun;
            item.lost = m_lost;
            m_lost = 0;
            return true;
        }
        return false;
    }
    item = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

size_t SimCanAdapter::queued() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

bool SimCanAdapter::resetBusOff() {
    if (!m_hub)
        return false;
    bool ok = m_hub->resetBusOff();
    // On success the state goes back to ErrorActive without queuing a state item.
    if (ok)
        m_state = BusState::ErrorActive;
    return ok;
}

} // namespace simvendor
