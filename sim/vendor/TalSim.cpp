// Simulated port driver with the tal... function set: one controller on
// the virtual bus whose bit rate comes from its section "TALSIM" of
// DUZUVA.INI ("Baudrate", kbit/s), as a port driver's does. Broken builds:
// TAL_SIM_OMIT_LOCK leaves talLock out, TAL_SIM_INIT_FAILS makes
// talBoardInit fail.
#include "candriver/gtaldrv.h"
#include "platform/Profile.h"
#include "sim/vendor/SimCanAdapter.h"
#include "sim/vendor/SimExport.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// The single handle talLock hands out; validHandle accepts no other value.
constexpr uint32_t kHandle = 7;
std::mutex g_mutex;
std::unique_ptr<simvendor::SimCanAdapter> g_adapter;
// Set only by a successful talBoardInit and cleared by talShutDown; while it is set g_adapter
// exists, so the locked calls use the adapter without a null check.
bool g_open = false;
bool g_locked = false;
// Last error for talError, atomic because talError reads it without g_mutex; a fresh init and each
// successful talGetMessage leave RX_EMPTY here.
std::atomic<int32_t> g_error{GTAL_ERR_RX_EMPTY};

// Records the code and returns 0, so a call can fail with a single return fail(...); the 0 also
// serves talLock as its no-handle value.
int32_t fail(int32_t code) {
    g_error = code;
    return 0;
}

// Passes only after talBoardInit and talLock, and only for the value talLock returned; otherwise
// INVALID_HANDLE is recorded. Callers already hold g_mutex.
bool validHandle(uint32_t h) {
    if (g_open && g_locked && h == kHandle)
        return true;
    fail(GTAL_ERR_INVALID_HANDLE);
    return false;
}

} // namespace

SIM_EXPORT int32_t talBoardInit(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
#ifdef TAL_SIM_INIT_FAILS
    return fail(GTAL_ERR_CONTROLLER_MISSING);
#else
    // The adapter is made once and kept across repeated inits until talShutDown; a failed connect
    // leaves g_open as it was.
    if (!g_adapter)
        g_adapter = std::make_unique<simvendor::SimCanAdapter>("taldrvsim");
    if (!g_adapter->connect())
        return fail(GTAL_ERR_INIT_TIMEOUT);
    g_open = true;
    g_error = GTAL_ERR_RX_EMPTY;
    return 1;
#endif
}

SIM_EXPORT int32_t talDriverType(void) { return 19; }
SIM_EXPORT const char* talDriverName(void) { return "Simulated port driver on the virtual CAN bus"; }

SIM_EXPORT int32_t talGetVersion(TalVersion* v) {
    if (!v)
        return 0;
    v->word[0] = 0x0102;
    v->word[1] = 0xFFFE; // a negative build number, as 16-bit words allow
    v->word[2] = 3;
    return 1;
}

SIM_EXPORT int32_t talShutDown(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_adapter)
        g_adapter->disconnect();
    // Dropping the adapter makes the next talBoardInit build a new one; g_error is left as it was.
    g_adapter.reset();
    g_open = false;
    g_locked = false;
    return 1;
}

#ifndef TAL_SIM_OMIT_LOCK
SIM_EXPORT uint32_t talLock(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_open)
        return fail(GTAL_ERR_INVALID_HANDLE);
    // Only one lock at a time: a second talLock before talUnlock records LOCKED and returns 0.
    if (g_locked)
        return fail(GTAL_ERR_LOCKED);
    g_locked = true;
    return kHandle;
}
#endif

SIM_EXPORT int32_t talUnlock(uint32_t h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!validHandle(h))
        return 0;
    // Unlocking also takes the controller off the bus.
    g_adapter->goOffline();
    g_locked = false;
    return 1;
}

SIM_EXPORT int32_t talSetAcceptanceFilter(uint32_t h, uint32_t code, uint32_t mask, uint32_t codeXtd,
                                          uint32_t maskXtd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!validHandle(h))
        return 0;
    g_adapter->setFilter(code, mask, codeXtd, maskXtd);
    return 1;
}

SIM_EXPORT int32_t talMeasureInit(uint32_t h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!validHandle(h))
        return 0;
    plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
    // Read anew on each call, in kbit/s, defaulting to 125; e.g. Baudrate=500 gives 500000 bit/s,
    // while 0 or 1001 fail with PEAK_PARAMETER and leave the rate unchanged.
    int kbit = ini.getInt("TALSIM", "Baudrate", 125);
    if (kbit <= 0 || kbit > 1000)
        return fail(GTAL_ERR_PEAK_PARAMETER);
    // The controller is offline before the rate changes, so talMeasureStart is needed afterwards
    // to rejoin the bus.
    g_adapter->goOffline();
    g_adapter->setBitrate(static_cast<uint32_t>(kbit) * 1000u);
    return 1;
}

SIM_EXPORT int32_t talMeasureStart(uint32_t h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!validHandle(h))
        return 0;
    g_adapter->goOnline();
    return 1;
}

SIM_EXPORT int32_t talMeasureStop(uint32_t h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!validHandle(h))
        return 0;
    g_adapter->goOffline();
    return 1;
}

SIM_EXPORT int32_t talSendMessage(uint32_t h, const CanMessage* msg) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!validHandle(h))
        return 0;
    if (!msg)
        return fail(GTAL_ERR_INVALID_HANDLE);
    // A bus-off controller refuses before the adapter is asked; a full transmit queue then shows
    // as TX_FULL.
    if (g_adapter->busState() == simvendor::BusState::BusOff)
        return fail(GTAL_ERR_BUS_OFF);
    if (!g_adapter->send(*msg))
        return fail(GTAL_ERR_TX_FULL);
    return 1;
}

SIM_EXPORT int32_t talGetMessage(uint32_t h, CanMessage* msg) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!validHandle(h))
        return 0;
    if (!msg)
        return fail(GTAL_ERR_INVALID_HANDLE);
    simvendor::RxItem item;
    if (!g_adapter->take(item))
        return fail(GTAL_ERR_RX_EMPTY);
    // Overrun and state entries are taken from the queue but leave *msg untouched, each reported
    // through its own error code.
    if (item.kind == simvendor::RxItem::Overrun)
        return fail(GTAL_ERR_RX_OVERRUN);
    if (item.kind == simvendor::RxItem::State)
        return fail(GTAL_ERR_BUS_OFF);
    *msg = item.msg;
    g_error = GTAL_ERR_RX_EMPTY;
    return 1;
}

// The handle is ignored, so the last error can be read even after an invalid-handle failure.
SIM_EXPORT int32_t talError(uint32_t) { return g_error; }

SIM_EXPORT const char* talGetIniSectionName(void) { return "TALSIM"; }
