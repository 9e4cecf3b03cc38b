// Message boxes and file choices as real dialogs. Calls from another
// thread run the dialog on the GUI thread and wait for the answer there.
// Hosts without a display use plat::HeadlessPrompts instead.
#pragma once
#include "platform/Prompts.h"

namespace quillon {

class QtPrompts final : public plat::IPrompts {
public:
    int messageBox(const std::string& text, const std::string& caption, unsigned type) override;
    std::optional<std::string> chooseFile(const plat::FileChoice& choice) override;
};

// True when the application shows windows to a person (not the offscreen
// or minimal platform).
bool hasDisplay();

} // namespace quillon
