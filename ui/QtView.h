// The control's window as a view of the object directory: the worker
// thread posts a notification, the GUI thread delivers it to the widget.
#pragma once
#include <mutex>
#include <QEvent>
#include <QObject>

#include "platform/View.h"

namespace quillon {

// The posted notification, delivered to the target on its own thread.
class ViewEvent : public QEvent {
public:
    static QEvent::Type type();
    ViewEvent(uint32_t msg, uintptr_t wParam, intptr_t lParam) : QEvent(type()), message{msg, wParam, lParam} {}
    plat::ViewMessage message;
};

class QtView final : public plat::IView {
public:
    explicit QtView(QObject* target) : m_target(target) {}
    // Never blocks: the event goes into the target thread's queue. After
    // detach() nothing is posted any more; events already queued are
    // dropped by Qt when the target is destroyed.
    void post(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    void detach();

private:
    std::mutex m_mutex;
    QObject* m_target;
};

} // namespace quillon
