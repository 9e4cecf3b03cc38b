// One control for Python: created, called and destroyed on the host
// thread (QtHost), its events published to the Python readers (EventHub).
// Every member function runs on the host thread unless it says otherwise.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <QStringList>
#include <QVariant>

#include "platform/Prompts.h"
#include "python/EventHub.h"
#include "python/QtHost.h"

class QWidget;
namespace automation {
class EventSink;
}
namespace cli {
class ControlSession;
}

namespace pyhost {

// A failure Python sees as tamsel.Error: the tool's error number (where
// the tool has one), the text, and the SDO abort code of a CANopen
// transfer. An interrupted wait is a failure of its own kind.
struct CallFailure : std::runtime_error {
    explicit CallFailure(const std::string& text) : std::runtime_error(text) {}
    std::optional<long long> number;
    std::optional<uint32_t> abortCode;
    bool interrupted = false;
};

class DriveLink;

class HostControl final : public Closable {
public:
    HostControl();
    ~HostControl() override;

    // Loads the control library (once per process) and creates the
    // control. Throws CallFailure.
    void open();
    bool isOpen() const { return m_widget != nullptr; }

    // A method by name or dispatch id, arguments converted to its
    // parameters' types; throws CallFailure when there is no such method
    // or the arguments do not fit.
    QVariant call(const QByteArray& name, const QVariantList& args);
    QVariant callById(int dispid, const QVariantList& args);
    // The automation methods the control offers, by name.
    QStringList methods() const;
    bool has(const QByteArray& name) const;

    // Ends the waits in progress (the session stays usable after resume).
    void interrupt();
    void resume();

    cli::ControlSession& session();
    plat::HeadlessPrompts& prompts() { return m_prompts; }
    // Any thread.
    EventHub& events() { return m_events; }

    // The drive session on this control (at most one).
    DriveLink* link() const { return m_link.get(); }
    void setLink(std::unique_ptr<DriveLink> link);

    // Destroys the control (the directory's worker ends with it) and ends
    // the event readers. A close asked for while a call is in progress
    // (its waits deliver the work of other threads, the close among it)
    // interrupts that call and happens when it returned.
    void closeOnHost() override;

    // Held by every piece of work that uses the control.
    class Use {
    public:
        explicit Use(HostControl& control) : m_control(control) { ++m_control.m_depth; }
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        HostControl& m_control;
    };

private:
    void closeNow();

    std::unique_ptr<QWidget> m_widget;
    std::unique_ptr<cli::ControlSession> m_session;
    std::unique_ptr<automation::EventSink> m_sink;
    std::unique_ptr<DriveLink> m_link;
    plat::HeadlessPrompts m_prompts;
    EventHub m_events;
    QtHost* m_host = nullptr;
    bool m_enrolled = false;
    int m_depth = 0;
    bool m_closeRequested = false;
};

} // namespace pyhost
