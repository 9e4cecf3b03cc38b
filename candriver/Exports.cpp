// The exported functions: thin C entry points over GtalLibrary. Calls that
// load, unload or reconfigure take the library lock exclusively; frame
// traffic and error queries share it, so that a receive thread and a
// sending thread can work on one port at the same time, and a shut-down
// waits for both to leave the driver before it unloads it.
#include "candriver/GtalLibrary.h"
#include "candriver/DebugTrace.h"
#include "candriver/gtaldrv.h"

#include <mutex>
#include <shared_mutex>

// Gives each marked function C linkage and default visibility, so it is exported even when the
// build hides symbols by default.
#define GTAL_EXPORT extern "C" __attribute__((visibility("default")))

using gtal::GtalLibrary;

namespace {
// Returned by the two name queries while no back-end is current, for example before gtalBoardInit
// has chosen one.
constexpr const char* kNoBackend = "Unknown (not yet connected to CAN hardware)";

// Every entry point works on the single GtalLibrary instance, which is created on first use.
GtalLibrary& lib() { return GtalLibrary::instance(); }

// An object of this type holds the library mutex exclusively for the scope of an entry point;
// Shared holds it in shared mode.
struct Exclusive {
    std::unique_lock<std::shared_mutex> lock{lib().mutex()};
};
struct Shared {
    std::shared_lock<std::shared_mutex> lock{lib().mutex()};
};

// At load: the day's trace file gets its "New Start" line, an older one goes.
__attribute__((constructor)) void atLoad() { gtal::DebugTrace::examineAtLoad(); }
} // namespace

// Exclusive because setInterface rewrites the settings of every back-end.
GTAL_EXPORT int32_t gtalSetInterface(const char* driverLibrary, const char* sectionName, uint32_t reserved) {
    Exclusive x;
    return lib().setInterface(driverLibrary, sectionName, reserved);
}

GTAL_EXPORT int32_t gtalTestDriver(const char* driverLibrary, const char* sectionName, uint32_t reserved,
                                   DriverVersionInfo* info) {
    Exclusive x;
    return lib().testDriver(driverLibrary, sectionName, reserved, info);
}

GTAL_EXPORT int32_t gtalBoardInit(void) {
    Exclusive x;
    return lib().boardInit();
}

GTAL_EXPORT int32_t gtalShutDown(void) {
    Exclusive x;
    // Most entry points forward to the current back-end and return a fixed fallback when none is
    // current: 0 here, -2 for the driver type, the placeholder text for the names.
    return lib().current() ? lib().current()->shutDown() : 0;
}

GTAL_EXPORT int32_t gtalDriverType(void) {
    Exclusive x;
    return lib().current() ? lib().current()->driverType() : -2;
}

GTAL_EXPORT const char* gtalDriverName(void) {
    Exclusive x;
    return lib().current() ? lib().current()->driverName() : kNoBackend;
}

GTAL_EXPORT const char* gtalInterfaceTypeName(void) {
    Exclusive x;
    return lib().current() ? lib().current()->interfaceTypeName() : kNoBackend;
}

GTAL_EXPORT int32_t gtalGetVersion(DriverVersionInfo* info) {
    Exclusive x;
    return lib().getVersion(info);
}

GTAL_EXPORT uint32_t gtalLock(void) {
    Exclusive x;
    return lib().current() ? lib().current()->lock() : 0;
}

GTAL_EXPORT uint32_t gtalLockPort(uint32_t port) {
    Exclusive x;
    return lib().current() ? lib().current()->lockPort(port) : 0;
}

GTAL_EXPORT int32_t gtalUnlock(uint32_t handle) {
    Exclusive x;
    return lib().current() ? lib().current()->unlock(handle) : 0;
}

GTAL_EXPORT int32_t gtalSetAcceptanceFilter(uint32_t handle, uint32_t code, uint32_t mask, uint32_t codeXtd,
                                            uint32_t maskXtd) {
    Exclusive x;
    return lib().current() ? lib().current()->setAcceptanceFilter(handle, code, mask, codeXtd, maskXtd) : 0;
}

GTAL_EXPORT int32_t gtalMeasureInit(uint32_t handle, uint32_t bitRate) {
    Exclusive x;
    return lib().current() ? lib().current()->measureInit(handle, bitRate) : 0;
}

GTAL_EXPORT int32_t gtalMeasureInitBtr(uint32_t handle, uint32_t btr0, uint32_t btr1) {
    Exclusive x;
    return lib().current() ? lib().current()->measureInitBtr(handle, btr0, btr1) : 0;
}

GTAL_EXPORT int32_t gtalMeasureStart(uint32_t handle) {
    Exclusive x;
    return lib().current() ? lib().current()->measureStart(handle) : 0;
}

GTAL_EXPORT int32_t gtalMeasureStop(uint32_t handle) {
    Exclusive x;
    return lib().current() ? lib().current()->measureStop(handle) : 0;
}

// Send and get run under the shared lock; the driver's lazy first start
// changes the back-end and runs under the exclusive one, once.
static void startDriverOnce() {
    {
        // First check under the shared lock: once the start has been attempted, senders and
        // receivers never queue for the exclusive lock.
        Shared s;
        if (!lib().current() || lib().current()->startAttempted())
            return;
    }
    // A shared_mutex cannot be upgraded, so the shared lock is released first; another thread may
    // start the driver in between, which is why the test is repeated.
    Exclusive x;
    if (lib().current() && !lib().current()->startAttempted())
        lib().current()->startOnce();
}

GTAL_EXPORT int32_t gtalSendMessage(uint32_t handle, const CanMessage* message) {
    // Runs before the shared lock below is taken, since startDriverOnce may need the exclusive
    // one.
    startDriverOnce();
    Shared s;
    // current is tested again under the lock, because an exclusive call such as a new setInterface
    // may have cleared it after startDriverOnce returned.
    return lib().current() ? lib().current()->sendMessage(handle, message) : 0;
}

GTAL_EXPORT int32_t gtalGetMessage(uint32_t handle, CanMessage* message) {
    startDriverOnce();
    Shared s;
    return lib().current() ? lib().current()->getMessage(handle, message) : 0;
}

GTAL_EXPORT int32_t gtalError(uint32_t handle) {
    Shared s;
    // Without a back-end this returns the dedicated GTAL_ERR_NO_BACKEND code instead of 0, so the
    // caller can tell why the previous call failed.
    return lib().current() ? lib().current()->error(handle) : GTAL_ERR_NO_BACKEND;
}

GTAL_EXPORT int32_t gtalSetNotification(uint32_t handle, const int* eventFd) {
    // Exclusive, like the other calls that change a back-end's configuration.
    Exclusive x;
    return lib().current() ? lib().current()->setNotification(handle, eventFd) : 0;
}

// ---- port-driver-compatible family ----

GTAL_EXPORT int32_t talBoardInit(void) {
    Exclusive x;
    return lib().talBoardInit();
}

// Fixed answer that takes no lock and depends on no back-end.
GTAL_EXPORT int32_t talDriverType(void) { return 17; }

GTAL_EXPORT const char* talDriverName(void) { return "Quorvex TALDRV32 V1 simulation on base of GTALDRV"; }

GTAL_EXPORT int32_t talGetVersion(TalVersion* version) {
    if (!version)
        return 0;
    // word[0] gets 0x0100 and the other two words zero; a null pointer returns 0 without writing
    // anything.
    version->word[0] = 0x0100;
    version->word[1] = 0;
    version->word[2] = 0;
    return 1;
}

// These wrappers call the gtal functions, which take the lock themselves; std::shared_mutex is not
// recursive, so the wrappers must not hold it as well.
GTAL_EXPORT int32_t talShutDown(void) { return gtalShutDown(); }
GTAL_EXPORT uint32_t talLock(void) { return gtalLock(); }
GTAL_EXPORT int32_t talUnlock(uint32_t handle) { return gtalUnlock(handle); }
GTAL_EXPORT int32_t talSetAcceptanceFilter(uint32_t handle, uint32_t code, uint32_t mask, uint32_t codeXtd,
                                           uint32_t maskXtd) {
    return gtalSetAcceptanceFilter(handle, code, mask, codeXtd, maskXtd);
}

GTAL_EXPORT int32_t talMeasureInit(uint32_t handle) {
    Exclusive x;
    // Implemented separately: the bit rate comes from the profile instead of an argument.
    return lib().talMeasureInit(handle);
}

GTAL_EXPORT int32_t talMeasureStart(uint32_t handle) { return gtalMeasureStart(handle); }
GTAL_EXPORT int32_t talMeasureStop(uint32_t handle) { return gtalMeasureStop(handle); }
GTAL_EXPORT int32_t talSendMessage(uint32_t handle, const CanMessage* message) {
    return gtalSendMessage(handle, message);
}
GTAL_EXPORT int32_t talGetMessage(uint32_t handle, CanMessage* message) { return gtalGetMessage(handle, message); }
GTAL_EXPORT int32_t talError(uint32_t handle) { return gtalError(handle); }
// The same section name that talBoardInit and talMeasureInit read from the profile.
GTAL_EXPORT const char* talGetIniSectionName(void) { return "GTALSIM"; }
