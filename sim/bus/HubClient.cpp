/*
 * Gives access to the hub's socketcand extensions over a Connection it owns, mostly by forwarding:
 * setup, fault and sync commands go through command, frames and error frames through the send
 * calls, and incoming data through next. The address comes from the caller or from the
 * TAMSEL_CANHUB variable, parsed as a gateway address with host, port and bus. receive filters the
 * event stream down to frames within one overall time limit.
 */
#include "sim/bus/HubClient.h"

#include <chrono>
#include <cstdlib>

namespace tamsel::hub {

bool HubAddress::parse(const std::string& text, HubAddress& out, std::string* error) {
    HubAddress a;
    if (!candriver::socketcand::parseGatewayAddress(text, a.host, a.port, a.bus, error, false))
        return false;
    // out stays unchanged when parsing fails.
    out = a;
    return true;
}

HubAddress HubAddress::fromEnvironment() {
    HubAddress a;
    // An unset, empty or unparsable variable leaves the default-constructed address.
    if (const char* env = std::getenv("TAMSEL_CANHUB"); env && *env)
        parse(env, a);
    return a;
}

std::string HubAddress::toString() const { return host + ":" + std::to_string(port) + "/" + bus; }

HubClient::HubClient() : m_conn(std::make_unique<candriver::socketcand::Connection>()) {}

// Closing in the destructor ends the connection together with the object.
HubClient::~HubClient() { close(); }

bool HubClient::connect(const HubAddress& address, uint32_t timeoutMs) {
    return m_conn->open(address.host, address.port, address.bus, timeoutMs);
}

bool HubClient::connect(uint32_t timeoutMs) { return connect(HubAddress::fromEnvironment(), timeoutMs); }

void HubClient::close() { m_conn->close(); }

bool HubClient::isConnected() const { return m_conn->isOpen(); }

bool HubClient::setBitrate(uint32_t bitsPerSecond) {
    return m_conn->command("x_bitrate " + std::to_string(bitsPerSecond));
}

bool HubClient::setName(const std::string& name) { return m_conn->command("x_name " + name); }

bool HubClient::send(const CanMessage& msg) { return m_conn->send(msg); }

bool HubClient::sendErrorFrame(uint32_t errorClass) { return m_conn->sendErrorFrame(errorClass); }

bool HubClient::receive(CanMessage& msg, uint32_t timeoutMs) {
    // Reports update the status as they are decoded; only frames count here.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The time left is recomputed on each pass, so events that are not frames do not extend the
    // wait; once it is used up, next gets 0.
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        Event ev;
        if (!m_conn->next(ev, left > 0 ? uint32_t(left) : 0))
            return false;
        if (ev.kind == EventKind::Frame) {
            msg = ev.frame;
            return true;
        }
    }
}

bool HubClient::receiveEvent(Event& ev, uint32_t timeoutMs) { return m_conn->next(ev, timeoutMs); }

bool HubClient::sync() { return m_conn->command("x_sync"); }

// Local bus-off state is cleared only after the hub accepted x_reset.
bool HubClient::resetBusOff() {
    if (!m_conn->command("x_reset"))
        return false;
    m_conn->clearBusOff();
    return true;
}

bool HubClient::injectFault(const std::string& fault) { return m_conn->command("x_fault " + fault); }

LinkStatus HubClient::status() const { return m_conn->status(); }

uint32_t HubClient::takeOverruns() { return m_conn->takeOverruns(); }

std::string HubClient::lastError() const { return m_conn->lastError(); }

} // namespace tamsel::hub
