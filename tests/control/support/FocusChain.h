// The keyboard's way through a window: Tab pressed on the focused widget,
// as the user presses it, once around the window. Judged by what a person
// expects: every enabled input of the window is reached, nothing hidden
// is, no widget keeps Tab for itself, and the way reads like the window (never back along a row, never up
// a column, never back up and to the left).
#pragma once
#include <QApplication>
#include <QRect>
#include <QSet>
#include <QStringList>
#include <QTest>
#include <QWidget>

namespace focuschain {

// What a fault names: the widget's object name, else its class.
inline QString nameOf(const QWidget* w) {
    return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
}

// The widget that takes the focus for w (a spin box's line edit …).
inline QWidget* focusTaker(QWidget* w) {
    while (w->focusProxy())
        w = w->focusProxy();
    return w;
}

class Walk {
public:
    // Presses Tab from the window's first stop until the focus comes back
    // to it (at most limit presses). The window must be shown and active.
    explicit Walk(QWidget* top, int limit = 200) : m_top(top) {
        QWidget* first = nullptr;
        for (QWidget* w = top->nextInFocusChain(); w != top; w = w->nextInFocusChain())
            if (takesTab(w)) {
                first = focusTaker(w);
                break;
            }
        if (!first)
            return;
        first->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        QWidget* at = QApplication::focusWidget();
        for (int i = 0; at && i < limit; ++i) {
            m_chain << at;
            QTest::keyClick(at, Qt::Key_Tab);
            QWidget* next = QApplication::focusWidget();
            if (next == m_chain.front())
                return; // once around
            if (next == at) {
                m_faults << nameOf(at) + QStringLiteral(": keeps Tab for itself");
                return;
            }
            if (m_chain.contains(next)) {
                m_faults << QStringLiteral("Tab circles from %1 back to %2, not to the first stop")
                                .arg(nameOf(at), nameOf(next));
                return;
            }
            at = next;
        }
        m_faults << QStringLiteral("Tab never comes back to the first stop (%1 presses)").arg(limit);
    }

    const QList<QWidget*>& chain() const { return m_chain; }

    // Every fault, one a line: an input not reached, a hidden one reached,
    // a step against the reading order.
    QStringList faults() const {
        QStringList faults = m_faults;
        for (QWidget* w : m_top->findChildren<QWidget*>())
            if (takesTab(w) && !m_chain.contains(focusTaker(w)))
                faults << nameOf(w) + QStringLiteral(": enabled input not reached by Tab");
        for (QWidget* w : m_chain)
            if (!w->isVisible() || !w->isEnabled() || w->window() != m_top)
                faults << nameOf(w) + QStringLiteral(": reached, but hidden, disabled or elsewhere");
        for (qsizetype i = 1; i < m_chain.size(); ++i) {
            const QRect a = rectOf(m_chain[i - 1]);
            const QRect b = rectOf(m_chain[i]);
            const bool sameRow = b.top() < a.bottom() && a.top() < b.bottom();
            const bool sameColumn = b.left() < a.right() && a.left() < b.right();
            const bool above = b.bottom() <= a.top();
            const bool left = b.right() <= a.left();
            const char* why = nullptr;
            if (sameRow && b.center().x() < a.center().x() && !above)
                why = "back along a row";
            else if (above && sameColumn)
                why = "up a column";
            else if (above && left)
                why = "back up and to the left";
            if (why)
                faults << QStringLiteral("%1 -> %2: %3")
                              .arg(nameOf(m_chain[i - 1]), nameOf(m_chain[i]), QString::fromLatin1(why));
        }
        return faults;
    }

private:
    // A stop of Tab: a widget that takes the focus by Tab, shown and
    // enabled, not handing its focus to another.
    bool takesTab(QWidget* w) const {
        return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isVisibleTo(m_top) && w->isVisible() &&
               w->isEnabled() && !w->focusProxy() && w->window() == m_top;
    }
    QRect rectOf(QWidget* w) const { return QRect(w->mapTo(m_top, QPoint(0, 0)), w->size()); }

    QWidget* m_top;
    QList<QWidget*> m_chain;
    QStringList m_faults;
};

} // namespace focuschain
