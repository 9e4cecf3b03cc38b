#include "pages/DrivePageWidgets.h"

#include <algorithm>
#include <cmath>

#include <QMouseEvent>
#include <QPainter>

#include "pages/RampendefDlg.h"

namespace pages {

StateIndicatorWidget::StateIndicatorWidget(QWidget* parent) : QWidget(parent) { setMinimumSize(160, 40); }

void StateIndicatorWidget::show(const StateIndicator& indicator) {
    const QString text = qs(indicator.Text());
    if (text == m_text && indicator.State() == m_state)
        return;
    m_text = text;
    m_state = indicator.State();
    update();
}

void StateIndicatorWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), windowsColour(IndicatorColour(m_state)));
    painter.setPen(Qt::black);
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, m_text);
}

KnobWidget::KnobWidget(QWidget* parent) : QWidget(parent) { setFixedSize(kKnobWidth, 90); }

void KnobWidget::setKnob(int value, int minimum, int maximum) {
    if (value == m_value && minimum == m_minimum && maximum == m_maximum)
        return;
    m_value = value;
    m_minimum = minimum;
    m_maximum = maximum;
    // Both end labels whole, a gap between them: a range of a million
    // increments needs more than the knob's own width.
    const QFontMetrics metrics(font());
    const int needed = metrics.horizontalAdvance(QString::number(minimum)) +
                       metrics.horizontalAdvance(QString::number(maximum)) + kEndLabelGap + 4;
    setFixedWidth(std::max(kKnobWidth, needed));
    update();
}

bool KnobWidget::endLabelsApart() const {
    const QFontMetrics metrics(font());
    const int low = 2 + metrics.horizontalAdvance(QString::number(m_minimum));
    const int high = width() - 2 - metrics.horizontalAdvance(QString::number(m_maximum));
    return high - low >= kEndLabelGap;
}

QPointF KnobWidget::centre() const { return QPointF(width() / 2.0, height() / 2.0); }

double KnobWidget::angleAt(const QPointF& point) const {
    const QPointF d = point - centre();
    double angle = std::atan2(d.y(), d.x());
    if (angle < 0)
        angle += 2 * M_PI;
    return angle;
}

void KnobWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF c = centre();
    const double radius = 35.0 * 0.6; // inside the 70-pixel knob area
    painter.setPen(QPen(Qt::darkGray, 1));
    painter.setBrush(QColor(0xE0, 0xE0, 0xE0));
    painter.drawEllipse(c, radius, radius);
    // Ticks: eleven over the scale.
    for (int i = 0; i <= 10; ++i) {
        const double a = (i / 20.0 + 0.25) * 3 * kKnobPi;
        painter.drawLine(c + QPointF(std::cos(a), std::sin(a)) * (radius + 2),
                         c + QPointF(std::cos(a), std::sin(a)) * (radius + 6));
    }
    const double a = KnobAngle(KnobState{m_value, m_minimum, m_maximum});
    painter.setPen(QPen(Qt::red, 2));
    painter.drawLine(c, c + QPointF(std::cos(a), std::sin(a)) * (radius - 2));
    painter.setPen(Qt::black);
    const QFontMetrics metrics(font());
    const QString low = QString::number(m_minimum);
    const QString high = QString::number(m_maximum);
    painter.drawText(QPointF(2, height() - 2), low);
    painter.drawText(QPointF(width() - 2 - metrics.horizontalAdvance(high), height() - 2), high);
    const QString value = QString::number(m_value);
    painter.drawText(QPointF(c.x() - metrics.horizontalAdvance(value) / 2.0, c.y() + metrics.ascent() / 2.0), value);
}

void KnobWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    m_dragging = true;
    emit dragged(angleAt(event->position()));
}

void KnobWidget::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragging)
        emit dragged(angleAt(event->position()));
}

void KnobWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (m_dragging && event->button() == Qt::LeftButton) {
        m_dragging = false;
        emit dragged(angleAt(event->position()));
    }
}

} // namespace pages
