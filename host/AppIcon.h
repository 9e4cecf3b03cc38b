// The pictures of tamselapp, drawn rather than shipped: the application
// icon (resource 128) and the two bitmaps of the dialog (149 and 150).
#pragma once
#include <QIcon>
#include <QPixmap>

namespace host {

QIcon appIcon();
QPixmap logoBitmap();   // 150, top left
QPixmap stripeBitmap(); // 149

} // namespace host
