// Where a window of its own opens: over the window it belongs to, and
// always whole on the screen that window is on, however large its own
// size asks to be.
#pragma once

class QWidget;

namespace quillon {

// Fits window (a top-level widget, not yet shown or shown) into the
// available area of the screen of over's window (the primary screen
// without one), centred over that window where it fits.
void PlaceOnScreen(QWidget* window, const QWidget* over);

} // namespace quillon
