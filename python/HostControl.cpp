/*
 * Owns one control widget and everything wired to it: the session used for waits, the sink that
 * turns the control's Qt events into EventHub events, the prompt answerer and an optional drive
 * link. open builds these in that order and enrolls the object with the host. Calls reach the
 * widget through the automation helpers, either by name or by id through the dispatch table. While
 * Use guards count work in progress, closeOnHost only marks the close and interrupts; the last Use
 * to end then runs closeNow, which tears the pieces down and ends the event readers.
 */
#include "python/HostControl.h"

#include <QMetaMethod>
#include <QWidget>

#include "cli/ControlSession.h"
#include "control/DispatchTable.h"
#include "python/DriveLink.h"
#include "ui/ControlLoader.h"
#include "ui/MetaCall.h"

namespace pyhost {
namespace {

constexpr int kFirstExtensionId = 100;

// Bools, floating types and strings keep their kind. Every other type, including unsigned
// integers, is read with toLongLong, so a value that does not convert becomes 0.
EventArg argOf(const QVariant& v) {
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::Double:
    case QMetaType::Float:
        return v.toDouble();
    case QMetaType::QString:
        return v.toString().toStdString();
    default:
        return v.toLongLong();
    }
}

} // namespace

HostControl::HostControl() = default;

// Withdraws only when open got as far as enrolling and closeNow has not already withdrawn the
// control.
HostControl::~HostControl() {
    if (m_enrolled)
        m_host->withdraw(this);
}

void HostControl::open() {
    m_host = &QtHost::instance();
    std::string error;
    controlloader::ControlLibrary* library = m_host->library(error);
    if (!library)
        throw CallFailure(error);
    m_widget.reset(library->createControl(nullptr));
    if (!m_widget)
        throw CallFailure("the control library refused to create " + library->classId());
    // The control's questions are answered by default, or by what the
    // caller queued; they are kept quiet.
    m_prompts.setLog([](const std::string&) {});
    library->setPrompts(&m_prompts);
    m_session = std::make_unique<cli::ControlSession>(m_widget.get());
    // The callback captures this and publishes under the hub lock; closeNow resets the sink before
    // the widget it watches.
    m_sink =
        std::make_unique<automation::EventSink>(m_widget.get(), [this](const QString& name, const QVariantList& args) {
            std::vector<EventArg> out;
            for (const QVariant& a : args)
                out.push_back(argOf(a));
            m_events.publish(name.toStdString(), std::move(out));
        });
    // Enrolling comes last, so an open that throws earlier leaves the host unaware of this control
    // and the destructor does not withdraw it.
    m_host->enroll(this);
    m_enrolled = true;
}

cli::ControlSession& HostControl::session() {
    if (!m_session)
        throw CallFailure("the control is closed");
    return *m_session;
}

QVariant HostControl::call(const QByteArray& name, const QVariantList& args) {
    if (!m_widget)
        throw CallFailure("the control is closed");
    automation::CallResult r = automation::invokeMethod(m_widget.get(), name, args);
    if (!r.ok)
        throw CallFailure(name.toStdString() + ": " + r.error.toStdString());
    return r.value;
}

QVariant HostControl::callById(int dispid, const QVariantList& args) {
    const quillon::DispEntry* entry = quillon::findDispatch(dispid);
    if (!entry)
        throw CallFailure("no method has the dispatch id " + std::to_string(dispid));
    // A Property entry is read when no argument is given and written with the first argument
    // otherwise; any further arguments are ignored.
    if (entry->kind == quillon::DispKind::Property) {
        if (!m_widget)
            throw CallFailure("the control is closed");
        automation::CallResult r = args.isEmpty() ? automation::readProperty(m_widget.get(), entry->name)
                                                  : automation::writeProperty(m_widget.get(), entry->name, args[0]);
        if (!r.ok)
            throw CallFailure(std::string(entry->name) + ": " + r.error.toStdString());
        return r.value;
    }
    return call(entry->name, args);
}

QStringList HostControl::methods() const {
    QStringList names;
    auto add = [&](const quillon::DispEntry* e) {
        if (e && e->kind == quillon::DispKind::Method && has(e->name))
            names << QString::fromLatin1(e->name);
    };
    for (const quillon::DispEntry& e : quillon::dispatchTable())
        add(&e);
    // The extension methods are found by id only; their ids run from 100
    // on without gaps.
    for (int id = kFirstExtensionId; const quillon::DispEntry* e = quillon::findDispatch(id); ++id)
        add(e);
    return names;
}

bool HostControl::has(const QByteArray& name) const {
    return m_widget && automation::findMethod(m_widget.get(), name).isValid();
}

void HostControl::interrupt() {
    if (m_session)
        m_session->interrupt();
}

void HostControl::resume() {
    if (m_session)
        m_session->resume();
}

void HostControl::setLink(std::unique_ptr<DriveLink> link) { m_link = std::move(link); }

HostControl::Use::~Use() {
    // Only the outermost Use ending carries out a close requested while work was running; nested
    // Uses only decrement the depth.
    if (--m_control.m_depth == 0 && m_control.m_closeRequested)
        m_control.closeNow();
}

void HostControl::closeOnHost() {
    if (m_depth > 0) {
        m_closeRequested = true;
        interrupt();
        return;
    }
    closeNow();
}

void HostControl::closeNow() {
    m_closeRequested = false;
    // The drive session first, then the control: destroying it shuts the
    // directory down (its worker is joined) while its prompts still exist.
    m_link.reset();
    m_sink.reset();
    m_session.reset();
    m_widget.reset();
    std::string error;
    // Detaches m_prompts, which open handed to the library, before this object can go away; the
    // library is looked up again through the host.
    if (m_host)
        if (controlloader::ControlLibrary* library = m_host->library(error))
            library->setPrompts(nullptr);
    // After this, each reader's pop returns nothing once its queue is drained, which ends its
    // iteration.
    m_events.close();
    if (m_enrolled) {
        m_host->withdraw(this);
        m_enrolled = false;
    }
}

} // namespace pyhost
