#include "ui/QtView.h"

#include <QCoreApplication>

namespace quillon {

QEvent::Type ViewEvent::type() {
    static const QEvent::Type registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
}

void QtView::post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    // The mutex orders this against detach(), which the owner calls on its
    // own thread before the target goes away, so the target read here is
    // either alive or already cleared.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (QObject* target = m_target)
        QCoreApplication::postEvent(target, new ViewEvent(msg, wParam, lParam));
}

void QtView::detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_target = nullptr;
}

} // namespace quillon
