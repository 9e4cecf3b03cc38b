// CanPort over a CAN port library with the tal... function set, found by
// file name ("TALDRV32.so") in the library folder and bound at run time.
//
// Received frames are signalled where the port library can (its
// gtalSetNotification, bound when the library has it, and a back-end that
// supports it): the driver counts an eventfd up, and a watch thread of the
// port calls the receive notifier for it.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "canopen/port/CanPort.h"
#include "platform/Clock.h"
#include "platform/DynLib.h"

namespace canopen {

class TalCanPort final : public CanPort {
public:
    // libraryPath: the full path of the port library (LibDir + "/TALDRV32.so").
    TalCanPort(std::string libraryPath, plat::Clock& clock);
    ~TalCanPort() override;

    void load() override;
    void unload() override;
    bool loaded() const override { return m_lib.isOpen(); }
    bool ready() const override { return m_ready; }
    int loadError() const override { return m_loadError; }
    bool open(uint32_t kbitPerSecond) override;
    void close() override;
    bool online() const override { return m_online; }
    bool send(const CanMessage& message) override;
    bool receive(CanMessage& message, uint32_t timeoutMs) override;
    int32_t error() override;
    void setReceiveNotifier(std::function<void()> notify) override;
    bool signalsReceive() const override { return m_signals; }

    const std::string& libraryPath() const { return m_path; }
    uint32_t handle() const { return m_handle; }

private:
    struct Api;
    void attachNotification();
    void watch();

    std::string m_path;
    plat::Clock& m_clock;
    plat::DynLib m_lib;
    Api* m_api = nullptr;
    uint32_t m_handle = 0;
    bool m_ready = false;
    bool m_online = false;
    int m_loadError = 0;

    int m_rxFd = -1;   // counted up by the driver per received frame
    int m_stopFd = -1; // ends the watch thread
    bool m_signals = false;
    std::thread m_watcher;
    std::mutex m_notifyLock; // held while the notifier runs
    std::function<void()> m_notify;
};

} // namespace canopen
