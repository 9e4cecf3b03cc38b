/*
 * Sends boxes to the platform prompt handler with a fixed caption; while the atomic switch is off,
 * back-end boxes are not shown and answer IDOK as if confirmed.
 */
#include "candriver/MessageBoxes.h"

#include "platform/Prompts.h"

#include <atomic>

namespace gtal {

namespace {
std::atomic<bool> g_on{true};
}

void MessageBoxes::setEnabled(bool on) { g_on = on; }
bool MessageBoxes::enabled() { return g_on; }

int MessageBoxes::backend(const std::string& text, unsigned type) {
    if (!g_on)
        return plat::IDOK;
    return direct(text, type);
}

int MessageBoxes::direct(const std::string& text, unsigned type) {
    return plat::prompts().messageBox(text, kCaption, type);
}

} // namespace gtal
