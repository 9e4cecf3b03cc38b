#include "pages/DrivePageWidgets.h"

#include "settings/Language.h"

#include <cmath>

#include <QAbstractSlider>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>

#include "pages/RampendefDlg.h"

namespace pages {

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString tr2(const char* english, const char* german) { return qs(settings::text(english, german)); }

QColor windowsColour(uint32_t colour) {
    return QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                  static_cast<int>((colour >> 16) & 0xFF));
}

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

KnobWidget::KnobWidget(QWidget* parent) : QWidget(parent) { setFixedSize(110, 90); }

void KnobWidget::setKnob(int value, int minimum, int maximum) {
    if (value == m_value && minimum == m_minimum && maximum == m_maximum)
        return;
    m_value = value;
    m_minimum = minimum;
    m_maximum = maximum;
    update();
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

void connectField(QLineEdit* edit, QObject* context, std::function<void(const std::string&, bool)> handler) {
    QObject::connect(edit, &QLineEdit::textEdited, context,
                     [handler](const QString& text) { handler(text.toStdString(), false); });
    QObject::connect(edit, &QLineEdit::editingFinished, context,
                     [edit, handler] { handler(edit->text().toStdString(), true); });
}

void showControls(const PageControls& controls, const std::map<int, QWidget*>& widgets) {
    for (const auto& [id, widget] : widgets) {
        const PageControl& state = controls.Get(id);
        if (auto* slider = qobject_cast<QAbstractSlider*>(widget)) {
            const SliderState& s = controls.GetSlider(id);
            const QSignalBlocker block(slider);
            slider->setRange(s.minimum, s.maximum);
            slider->setValue(s.position);
            if (auto* plain = qobject_cast<QSlider*>(slider)) {
                plain->setTickInterval(s.tickInterval);
                plain->setTickPosition(s.tickInterval > 0 ? QSlider::TicksBelow : QSlider::NoTicks);
            }
            slider->setEnabled(s.enabled && state.enabled);
            continue;
        }
        widget->setVisible(state.visible);
        widget->setEnabled(state.enabled);
        const QString text = qs(state.text);
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            label->setText(text);
        } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
            if (!text.isEmpty())
                button->setText(text);
        } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            if (edit->text() != text && !edit->hasFocus()) {
                const QSignalBlocker block(edit);
                edit->setText(text);
            }
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
            if (plain->toPlainText() != text)
                plain->setPlainText(text);
        }
    }
}

void focusField(QWidget* widget) {
    if (!widget)
        return;
    widget->setFocus(Qt::OtherFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        edit->selectAll();
}

} // namespace pages
