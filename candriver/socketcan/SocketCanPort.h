// LinuxCanPort over a kernel SocketCAN interface (PF_CAN, raw socket).
// The bit rate belongs to the interface and is set outside this process
// ("ip link set can0 type can bitrate 125000"); open() takes it as given.
// The acceptance filter becomes kernel filters; error frames become the
// common error codes; kernel receive drops (SO_RXQ_OVFL) become 101.
#pragma once

#include "candriver/linux/AcceptanceFilter.h"
#include "candriver/linux/LinuxCanPort.h"

#include <linux/can.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace tamsel::candriver {

class SocketCanPort : public LinuxCanPort {
public:
    SocketCanPort();
    ~SocketCanPort() override;

    bool open(const std::string& interfaceName, uint32_t bitrateKbit) override;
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

private:
    void fail(uint32_t code, const std::string& text);
    bool applyFilter();

    int m_fd = -1;
    // send() and receive() hold it shared while they use the socket;
    // close() takes it exclusively, so the socket is never closed under a
    // caller. Receivers wait in short slices and leave when m_closing is set.
    std::shared_mutex m_useMutex;
    std::atomic<bool> m_closing{false};
    mutable std::mutex m_mutex; // everything below
    AcceptanceFilter m_filter;
    uint32_t m_lastError = CanPortCodes::kNothingToReport;
    std::string m_lastErrorText;
    CanBusState m_state = CanBusState::ErrorActive;
    uint32_t m_dropCount = 0;
    can_frame m_stash{}; // the frame after a reported gap
    bool m_hasStash = false;
    std::string m_name = "socketcan:";
};

} // namespace tamsel::candriver
