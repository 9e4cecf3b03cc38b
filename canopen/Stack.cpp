/*
 * Hands out the process-wide CANopen master. A master installed through SetStack wins; otherwise a
 * default master on a TalCanPort, built from the configured driver library, is created on first
 * use. Both paths run under one mutex. The text and hardware-check helpers forward to their
 * language-taking forms with the current global language.
 */
#include "canopen/Stack.h"

#include <memory>
#include <mutex>

#include "canopen/EmcyText.h"
#include "canopen/PcanCheck.h"
#include "canopen/SdoAbort.h"
#include "canopen/TalCanPort.h"
#include "control/settings/Settings.h"
#include "platform/DynLib.h"
#include "platform/Paths.h"

namespace canopen {

namespace {

// The port is declared first, so it is constructed before the master built on it and destroyed
// after it.
struct DefaultStack {
    TalCanPort port{PortLibraryPath(), plat::systemClock()};
    CanopenMaster master{port, plat::systemClock()};
};

std::mutex g_lock;
CanopenMaster* g_installed = nullptr;
std::unique_ptr<DefaultStack> g_default;

} // namespace

std::string PortLibraryPath()
{
    return settings::settings().libraryPath(plat::soName("TALDRV32.DLL"));
}

CanopenMaster& Stack()
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_installed)
        return *g_installed;
    if (!g_default)
        g_default = std::make_unique<DefaultStack>();
    return g_default->master;
}

// Passing nullptr makes Stack fall back to the default master; the caller keeps ownership of an
// installed one.
void SetStack(CanopenMaster* stack)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_installed = stack;
}

std::string GetSdoAbortText(uint32_t code) { return GetSdoAbortText(code, g_language.load()); }

std::string GetEmcyText(uint8_t errorRegister, uint16_t errorCode)
{
    return GetEmcyText(errorRegister, errorCode, g_language.load());
}

int CheckPcanHardware()
{
    return CheckPcanHardware(plat::nativePath(settings::settings().folders().libDir), g_language.load());
}

} // namespace canopen
