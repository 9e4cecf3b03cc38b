#include "canopen/port/TalCanPort.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>
#include <string>

#include "platform/Profile.h"

namespace canopen {

// The tal... function set as the port library exports it (C linkage,
// 32-bit results, 32-bit port handles).
struct TalCanPort::Api {
    int32_t (*talBoardInit)();
    int32_t (*talDriverType)();
    const char* (*talDriverName)();
    int32_t (*talGetVersion)(void*);
    int32_t (*talShutDown)();
    uint32_t (*talLock)();
    int32_t (*talUnlock)(uint32_t);
    int32_t (*talSetAcceptanceFilter)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
    int32_t (*talMeasureInit)(uint32_t);
    int32_t (*talMeasureStart)(uint32_t);
    int32_t (*talMeasureStop)(uint32_t);
    int32_t (*talSendMessage)(uint32_t, const CanMessage*);
    int32_t (*talGetMessage)(uint32_t, CanMessage*);
    int32_t (*talError)(uint32_t);
    const char* (*talGetIniSectionName)();
    // Not of the tal... set; a port library of this system has it.
    int32_t (*gtalSetNotification)(uint32_t, const int*);
};

namespace {

// At process exit the port library's own static objects are destroyed
// before a port held by a static owner (the process-wide stack): calling
// into the library then, or unloading it, would touch freed memory. A
// handler registered after each load runs before those destructors and
// marks the exit; from then on a port lets go of the library untouched.
std::atomic<bool> g_exiting{false};
std::atomic<int> g_exitHandlers{0};

void markExiting() { g_exiting = true; }

void registerExitMark() {
    if (g_exitHandlers.fetch_add(1) < 32)
        std::atexit(markExiting);
}

// Libraries let go of at exit stay loaded and reachable.
std::vector<plat::DynLib*>& keptAtExit() {
    static auto* kept = new std::vector<plat::DynLib*>();
    return *kept;
}

} // namespace

TalCanPort::TalCanPort(std::string libraryPath, plat::Clock& clock)
    : m_path(std::move(libraryPath)), m_clock(clock), m_rxFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_stopFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TalCanPort::~TalCanPort() {
    unload();
    if (m_watcher.joinable()) {
        uint64_t one = 1;
        ssize_t n = ::write(m_stopFd, &one, sizeof one);
        (void)n;
        m_watcher.join();
    }
    for (int fd : {m_rxFd, m_stopFd})
        if (fd >= 0)
            ::close(fd);
}

void TalCanPort::setReceiveNotifier(std::function<void()> notify) {
    std::lock_guard<std::mutex> lock(m_notifyLock);
    m_notify = std::move(notify);
    if (m_notify && !m_watcher.joinable() && m_rxFd >= 0 && m_stopFd >= 0)
        m_watcher = std::thread([this] { watch(); });
}

void TalCanPort::watch() {
    pollfd fds[2] = {{m_rxFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        if (fds[0].revents) {
            uint64_t count = 0;
            ssize_t n = ::read(m_rxFd, &count, sizeof count);
            (void)n;
            std::lock_guard<std::mutex> lock(m_notifyLock);
            if (m_notify)
                m_notify();
        }
    }
}

// A port opened anew has forgotten the event: handed over after every start.
void TalCanPort::attachNotification() {
    m_signals = m_api && m_api->gtalSetNotification && m_handle != 0 && m_rxFd >= 0 &&
                m_api->gtalSetNotification(m_handle, &m_rxFd) != 0;
}

void TalCanPort::load() {
    unload();
    m_loadError = 0;
    if (!m_lib.open(m_path)) {
        m_loadError = 17;
        return;
    }
    registerExitMark();
    auto api = std::make_unique<Api>();
    // Resolved in this order; the first missing one leaves the port not ready.
    bool ok = (api->talBoardInit = m_lib.function<decltype(api->talBoardInit)>("talBoardInit")) &&
              (api->talDriverType = m_lib.function<decltype(api->talDriverType)>("talDriverType")) &&
              (api->talDriverName = m_lib.function<decltype(api->talDriverName)>("talDriverName")) &&
              (api->talGetVersion = m_lib.function<decltype(api->talGetVersion)>("talGetVersion")) &&
              (api->talShutDown = m_lib.function<decltype(api->talShutDown)>("talShutDown")) &&
              (api->talLock = m_lib.function<decltype(api->talLock)>("talLock")) &&
              (api->talUnlock = m_lib.function<decltype(api->talUnlock)>("talUnlock")) &&
              (api->talSetAcceptanceFilter =
                   m_lib.function<decltype(api->talSetAcceptanceFilter)>("talSetAcceptanceFilter")) &&
              (api->talMeasureInit = m_lib.function<decltype(api->talMeasureInit)>("talMeasureInit")) &&
              (api->talMeasureStart = m_lib.function<decltype(api->talMeasureStart)>("talMeasureStart")) &&
              (api->talMeasureStop = m_lib.function<decltype(api->talMeasureStop)>("talMeasureStop")) &&
              (api->talSendMessage = m_lib.function<decltype(api->talSendMessage)>("talSendMessage")) &&
              (api->talGetMessage = m_lib.function<decltype(api->talGetMessage)>("talGetMessage")) &&
              (api->talError = m_lib.function<decltype(api->talError)>("talError")) &&
              (api->talGetIniSectionName = m_lib.function<decltype(api->talGetIniSectionName)>("talGetIniSectionName"));
    if (!ok)
        return;
    api->gtalSetNotification = m_lib.function<decltype(api->gtalSetNotification)>("gtalSetNotification");
    m_api = api.release();
    m_ready = m_api->talBoardInit() != 0;
}

void TalCanPort::close() {
    if (m_signals && m_api && m_handle != 0 && !g_exiting)
        m_api->gtalSetNotification(m_handle, nullptr);
    m_signals = false;
    if (m_api && m_handle != 0 && !g_exiting) {
        m_api->talMeasureStop(m_handle);
        m_api->talUnlock(m_handle);
    }
    m_handle = 0;
    m_online = false;
}

void TalCanPort::unload() {
    close();
    if (m_lib.isOpen()) {
        if (g_exiting) {
            keptAtExit().push_back(new plat::DynLib(std::move(m_lib)));
        } else {
            if (m_api)
                m_api->talShutDown();
            m_lib.close();
        }
    }
    delete m_api;
    m_api = nullptr;
    m_ready = false;
    m_online = false;
}

bool TalCanPort::open(uint32_t kbitPerSecond) {
    if (!m_api)
        return false;
    if (m_handle != 0)
        m_api->talMeasureStop(m_handle);
    m_online = false;
    close();
    // The port library reads the bit rate from the profile file.
    const char* section = m_api->talGetIniSectionName();
    plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
    ini.writeString(section ? section : "GTALSIM", "Baudrate", std::to_string(kbitPerSecond));
    if (m_handle == 0)
        m_handle = m_api->talLock();
    m_api->talMeasureInit(m_handle);
    m_online = m_api->talMeasureStart(m_handle) != 0;
    if (m_online)
        attachNotification();
    return m_online;
}

bool TalCanPort::send(const CanMessage& message) {
    if (!m_api || m_handle == 0 || !m_ready || !m_online)
        return false;
    CanMessage copy = message;
    if (m_api->talSendMessage(m_handle, &copy) != 0)
        return true;
    m_api->talError(m_handle);
    return false;
}

bool TalCanPort::receive(CanMessage& message, uint32_t timeoutMs) {
    if (!m_api || m_handle == 0 || !m_ready || !m_online)
        return false;
    uint32_t start = m_clock.tickMs();
    for (;;) {
        if (m_api->talGetMessage(m_handle, &message) != 0)
            return true;
        if (m_clock.tickMs() - start >= timeoutMs)
            return false;
        m_clock.sleepMs(1);
    }
}

int32_t TalCanPort::error() {
    if (!m_api || m_handle == 0)
        return 1;
    return m_api->talError(m_handle);
}

} // namespace canopen
