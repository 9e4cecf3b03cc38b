#include "host/AppIcon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace host {
namespace {

// The same picture as tamselapp.svg: a blue tile, a white encoder disc
// with its index mark, a green status lamp.
QPixmap drawIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1d, 0x3f, 0x72));
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 10, 10);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(30, 34), 20, 20);
    p.setBrush(QColor(0x1d, 0x3f, 0x72));
    p.drawEllipse(QPointF(30, 34), 6, 6);
    p.drawRect(QRectF(28, 14, 4, 10));
    p.setBrush(QColor(0, 200, 0));
    p.drawEllipse(QPointF(52, 12), 6, 6);
    return pixmap;
}

} // namespace

QIcon appIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64})
        icon.addPixmap(drawIcon(size));
    return icon;
}

QPixmap logoBitmap() { return drawIcon(48); }

QPixmap stripeBitmap() {
    QPixmap pixmap(150, 48);
    QPainter p(&pixmap);
    QLinearGradient gradient(0, 0, 150, 0);
    gradient.setColorAt(0, QColor(0x1d, 0x3f, 0x72));
    gradient.setColorAt(1, QColor(0x8f, 0xb3, 0xe0));
    p.fillRect(pixmap.rect(), gradient);
    p.setPen(Qt::white);
    QFont font = p.font();
    font.setBold(true);
    font.setPointSize(14);
    p.setFont(font);
    p.drawText(pixmap.rect().adjusted(8, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Velmora"));
    return pixmap;
}

} // namespace host
