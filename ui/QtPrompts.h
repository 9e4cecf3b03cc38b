// Message boxes and file choices as real dialogs. Calls from another
// thread run the dialog on the GUI thread and wait for the answer there.
// Hosts without a display use plat::HeadlessPrompts instead.
#pragma once
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Prompts.h"

namespace quillon {

class QtPrompts final : public plat::IPrompts {
public:
    int messageBox(const std::string& text, const std::string& caption, unsigned type) override;
    std::optional<std::string> chooseFile(const plat::FileChoice& choice) override;
    // A modeless box, shown on the GUI thread; the caller goes on at once.
    void notify(const std::string& text, const std::string& caption, unsigned type) override;
    // A prompt asked from another thread waits for the GUI thread; while
    // cancelled, such prompts get Cancel (the waiting ones at once, their
    // dialogs closed), so that the GUI thread may wait for that thread.
    void cancelPrompts() override;
    void resumePrompts() override;
    // Prompts of other threads waiting for their answer.
    size_t waiting() const;

private:
    struct Request;
    template <class R, class Show> R ask(Show show, R cancelled);

    mutable std::mutex m_lock;
    int m_cancelling = 0;
    std::vector<std::shared_ptr<Request>> m_waiting;
};

// True when the application shows windows to a person (not the offscreen
// or minimal platform).
bool hasDisplay();

} // namespace quillon
