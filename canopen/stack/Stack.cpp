#include "canopen/stack/Stack.h"

#include <memory>
#include <mutex>

#include "canopen/stack/EmcyText.h"
#include "canopen/port/PcanCheck.h"
#include "canopen/stack/SdoAbort.h"
#include "canopen/port/TalCanPort.h"
#include "settings/Settings.h"
#include "platform/DynLib.h"
#include "platform/Paths.h"

namespace canopen {

namespace {

struct DefaultStack {
    TalCanPort port{PortLibraryPath(settings::settings()), plat::systemClock()};
    CanopenMaster master{port, plat::systemClock()};
};

std::mutex g_lock;
CanopenMaster* g_installed = nullptr;
std::unique_ptr<DefaultStack> g_default;

} // namespace

std::string PortLibraryPath(const settings::Settings& settings) {
    return settings.libraryPath(plat::soName("TALDRV32.DLL"));
}

CanopenMaster& Stack() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_installed)
        return *g_installed;
    if (!g_default)
        g_default = std::make_unique<DefaultStack>();
    return g_default->master;
}

void SetStack(CanopenMaster* stack) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_installed = stack;
}

std::string GetSdoAbortText(uint32_t code) { return GetSdoAbortText(code, g_language.load()); }

std::string GetEmcyText(uint8_t errorRegister, uint16_t errorCode) {
    return GetEmcyText(errorRegister, errorCode, g_language.load());
}

int CheckPcanHardware(const settings::Settings& settings) {
    return CheckPcanHardware(plat::nativePath(settings.folders().libDir), g_language.load());
}

} // namespace canopen
