/*
 * Implements a CAN port on top of a socketcand Connection. open() parses the gateway address,
 * connects with a 5 s limit and optionally asks for a bitrate; receive() then turns connection
 * events into frames, bus states and error codes. The acceptance filter is applied here to
 * received frames and is never sent to the gateway. m_mutex guards the name, open flag, state,
 * filter and error fields, and the blocking calls into m_conn (open, send, next, command) are made
 * with it released.
 */
#include "candriver/socketcand/SocketcandPort.h"

#include "candriver/socketcand/SocketcandCodec.h"

#include <linux/can/error.h>

#include <chrono>

namespace tamsel::candriver {

SocketcandPort::SocketcandPort() = default;

SocketcandPort::~SocketcandPort() { close(); }

// Records the numeric code and the text that lastError() and lastErrorText() return.
void SocketcandPort::fail(uint32_t code, const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_lastError = code;
    m_lastErrorText = text;
}

bool SocketcandPort::open(const std::string& address, uint32_t bitrateKbit) {
    close();
    std::string host, bus, error;
    uint16_t port = 0;
    // Both address errors and connection errors report kFileAccess.
    if (!socketcand::parseGatewayAddress(address, host, port, bus, &error)) {
        fail(CanPortCodes::kFileAccess, "socketcand: " + error);
        return false;
    }
    std::string label = "socketcand:" + host + ":" + std::to_string(port) + "/" + bus;
    if (!m_conn.open(host, port, bus, 5000)) {
        fail(CanPortCodes::kFileAccess, label + ": " + m_conn.lastError());
        return false;
    }
    // 0 leaves the rate alone. The rate goes out in bit/s computed in 64 bits, so 500 becomes
    // "x_bitrate 500000", and the command's result is ignored.
    if (bitrateKbit != 0) {
        // A gateway that does not know the declaration keeps its own rate.
        m_conn.command("x_bitrate " + std::to_string(uint64_t(bitrateKbit) * 1000u), 2000);
    }
    // Earlier error state is cleared only once the link is up.
    std::lock_guard lock(m_mutex);
    m_name = label;
    m_open = true;
    m_state = CanBusState::ErrorActive;
    m_lastError = CanPortCodes::kNothingToReport;
    m_lastErrorText.clear();
    return true;
}

void SocketcandPort::close() {
    // The connection is closed outside m_mutex because it waits for its receive thread to end.
    m_conn.close();
    std::lock_guard lock(m_mutex);
    m_open = false;
}

bool SocketcandPort::isOpen() const {
    std::lock_guard lock(m_mutex);
    // False once the link broke, even before close() clears m_open.
    return m_open && m_conn.isOpen();
}

bool SocketcandPort::setAcceptanceFilter(uint32_t code, uint32_t mask, uint32_t codeXtd, uint32_t maskXtd) {
    std::lock_guard lock(m_mutex);
    // Always succeeds, since the filter is only stored here and checked in receive().
    m_filter = AcceptanceFilter{true, code, mask, codeXtd, maskXtd};
    return true;
}

void SocketcandPort::clearAcceptanceFilter() {
    std::lock_guard lock(m_mutex);
    m_filter = AcceptanceFilter{};
}

bool SocketcandPort::send(const CanMessage& msg) {
    {
        std::lock_guard lock(m_mutex);
        // m_mutex is released before sending, so a slow write does not block receive() or the
        // getters.
        if (!m_open) {
            m_lastError = CanPortCodes::kInvalidHandle;
            m_lastErrorText = m_name + ": port not open";
            return false;
        }
    }
    if (!m_conn.send(normalizedForSend(msg))) {
        // A broken link maps to kFileAccess and any other send failure to kTxQueueFull.
        fail(m_conn.broken() ? CanPortCodes::kFileAccess : CanPortCodes::kTxQueueFull,
             m_name + ": " + m_conn.lastError());
        return false;
    }
    return true;
}

bool SocketcandPort::receive(CanMessage& msg, uint32_t timeoutMs) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_open) {
            m_lastError = CanPortCodes::kInvalidHandle;
            m_lastErrorText = m_name + ": port not open";
            return false;
        }
    }
    using Clock = std::chrono::steady_clock;
    // One deadline spans the whole loop, so skipped events use up the caller's time. A wait that
    // ends with nothing reports kNothingToReport with empty text.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        socketcand::Event ev;
        // Negative time left becomes 0, so next() only checks for an event that is already queued.
        if (!m_conn.next(ev, left > 0 ? uint32_t(left) : 0)) {
            if (m_conn.broken()) {
                fail(CanPortCodes::kFileAccess, m_name + ": " + m_conn.lastError());
            } else {
                fail(CanPortCodes::kNothingToReport, "");
            }
            return false;
        }
        // Held for the switch only; a continue leaves the guard's scope and goes back to waiting
        // without the lock.
        std::lock_guard lock(m_mutex);
        switch (ev.kind) {
        case socketcand::EventKind::Frame:
            if (!m_filter.accepts(ev.frame))
                continue;
            // Someone acknowledged traffic: a controller that was only
            // error passive for lack of listeners is active again.
            if (m_state == CanBusState::ErrorPassive)
                m_state = CanBusState::ErrorActive;
            msg = ev.frame;
            m_lastError = CanPortCodes::kNothingToReport;
            return true;
        // Each loss report ends the call with kRxOverrun, and the event's value gives the count.
        case socketcand::EventKind::Overrun:
            m_lastError = CanPortCodes::kRxOverrun;
            m_lastErrorText = m_name + ": " + std::to_string(ev.value) + " frames lost";
            return false;
        case socketcand::EventKind::BusOff:
            m_state = CanBusState::BusOff;
            m_lastError = CanPortCodes::kBusOff;
            m_lastErrorText = m_name + ": bus off";
            return false;
        case socketcand::EventKind::NoAck:
            // A lone sender's controller ends up error passive.
            if (m_state == CanBusState::ErrorPassive || m_state == CanBusState::BusOff)
                continue;
            // Reached only for the first NoAck since the port was last active; repeats are skipped
            // above.
            m_state = CanBusState::ErrorPassive;
            m_lastError = CanPortCodes::kErrorPassive;
            m_lastErrorText = m_name + ": frame " + socketcand::formatId(ev.frame.id) + " not acknowledged";
            return false;
        case socketcand::EventKind::ErrorFrame:
            // Bus-off wins when both bits are set. The text shows the class bits printed through
            // formatId.
            if (ev.value & CAN_ERR_BUSOFF) {
                m_state = CanBusState::BusOff;
                m_lastError = CanPortCodes::kBusOff;
            } else if (ev.value & CAN_ERR_RESTARTED) {
                m_state = CanBusState::ErrorActive;
                m_lastError = CanPortCodes::kErrorActive;
            } else {
                continue; // other bus errors are not a state of this port
            }
            m_lastErrorText = m_name + ": error frame " + socketcand::formatId(ev.value);
            return false;
        }
    }
}

uint32_t SocketcandPort::lastError() const {
    std::lock_guard lock(m_mutex);
    return m_lastError;
}

std::string SocketcandPort::lastErrorText() const {
    std::lock_guard lock(m_mutex);
    return m_lastErrorText;
}

CanBusState SocketcandPort::busState() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

// A refusal or time-out reports kNotSupported and leaves the state unchanged. On success, both the
// connection's bus-off flag and this port's state go back to active.
bool SocketcandPort::resetController() {
    if (!m_conn.command("x_reset", 2000)) {
        fail(CanPortCodes::kNotSupported, m_name + ": " + m_conn.lastError());
        return false;
    }
    m_conn.clearBusOff();
    std::lock_guard lock(m_mutex);
    m_state = CanBusState::ErrorActive;
    return true;
}

std::string SocketcandPort::name() const {
    std::lock_guard lock(m_mutex);
    return m_name;
}

} // namespace tamsel::candriver
