/*
 * Picks the screen of the anchor's window (the primary screen otherwise), shrinks the window to
 * that screen's free area less a frame margin, then centres it over the anchor or the area and
 * clamps it inside; with no window or no screen nothing changes.
 */
#include "ui/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace quillon {

void PlaceOnScreen(QWidget* window, const QWidget* over) {
    if (!window)
        return;
    const QWidget* anchor = over ? over->window() : nullptr;
    QScreen* screen = anchor && anchor->screen() ? anchor->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // The frame the window manager adds is not known before the window
    // shows; a margin keeps the title bar on the screen.
    constexpr int kFrame = 40;
    // A 1200-high window on an 800-high area becomes min(1200, max(760, 100)) = 760 high.
    const QSize size(std::min(window->width(), std::max(area.width() - kFrame, 100)),
                     std::min(window->height(), std::max(area.height() - kFrame, 100)));
    window->resize(size.expandedTo(window->minimumSize()).boundedTo(area.size()));
    const QPoint centre = anchor ? anchor->frameGeometry().center() : area.center();
    QRect placed(QPoint(0, 0), window->size());
    placed.moveCenter(centre);
    // The max keeps the clamp's upper bound from falling below its lower one when the window
    // nearly fills the area.
    placed.moveLeft(
        std::clamp(placed.left(), area.left(), std::max(area.left(), area.right() - placed.width() - kFrame / 2)));
    placed.moveTop(
        std::clamp(placed.top(), area.top(), std::max(area.top(), area.bottom() - placed.height() - kFrame)));
    window->move(placed.topLeft());
}

} // namespace quillon
