// The library-wide message box service: caption "Orvane Generic CAN
// Driver", no owner, shown through the process's prompt handler (never
// blocking in a headless process). Back-end boxes obey an on/off switch
// (on at load); the port-driver-compatible family shows its boxes directly.
#pragma once
#include <string>

namespace gtal {

class MessageBoxes {
public:
    static constexpr const char* kCaption = "Orvane Generic CAN Driver";
    static void setEnabled(bool on);
    static bool enabled();
    // A back-end's box: not shown while the switch is off.
    static int backend(const std::string& text, unsigned type);
    // Shown whatever the switch says.
    static int direct(const std::string& text, unsigned type);
};

} // namespace gtal
