// LinuxCanPort over a socketcand gateway (or the virtual bus tamsel-canhub).
// The acceptance filter is applied here, in software. The bit rate is
// declared to the gateway with the hub's extension command; a gateway that
// does not know it is used at the rate it was set up with.
#pragma once

#include "candriver/linux/AcceptanceFilter.h"
#include "candriver/linux/LinuxCanPort.h"
#include "candriver/socketcand/SocketcandConnection.h"

#include <atomic>
#include <mutex>

namespace tamsel::candriver {

class SocketcandPort : public LinuxCanPort {
public:
    SocketcandPort();
    ~SocketcandPort() override;

    // address: "HOST:PORT/BUS" (parts may be left out), or empty for the
    // address in TAMSEL_CANHUB.
    bool open(const std::string& address, uint32_t bitrateKbit) override;
    void close() override;
    bool isOpen() const override;
    bool setAcceptanceFilter(uint32_t code, uint32_t mask, uint32_t codeXtd, uint32_t maskXtd) override;
    void clearAcceptanceFilter() override;
    bool send(const CanMessage& msg) override;
    bool receive(CanMessage& msg, uint32_t timeoutMs) override;
    uint32_t lastError() const override;
    std::string lastErrorText() const override;
    CanBusState busState() const override;
    bool resetController() override;
    std::string name() const override;

    const socketcand::Connection& connection() const { return m_conn; }

private:
    void fail(uint32_t code, const std::string& text);

    socketcand::Connection m_conn;
    mutable std::mutex m_mutex; // filter, error, state, name
    AcceptanceFilter m_filter;
    uint32_t m_lastError = CanPortCodes::kNothingToReport;
    std::string m_lastErrorText;
    CanBusState m_state = CanBusState::ErrorActive;
    std::string m_name = "socketcand:";
    bool m_open = false;
};

} // namespace tamsel::candriver
