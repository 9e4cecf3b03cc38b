// Widgets the drive pages share: the state indicator and the rotary knob.
#pragma once
#include <QWidget>

#include "pages/DrivePage.h"
#include "pages/PageWidget.h" // qs and tr2 for the users of these widgets

namespace pages {

// A rectangle in the colour of its state with its text centred.
// Its text and state are properties, for a caller that has the widget only
// as a QWidget (a run of the control loaded as a library).
class StateIndicatorWidget final : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text)
    Q_PROPERTY(int state READ state)
public:
    explicit StateIndicatorWidget(QWidget* parent = nullptr);
    void show(const StateIndicator& indicator);
    const QString& text() const { return m_text; }
    int state() const { return m_state; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    int m_state = INDICATOR_RED;
};

// A round knob with a pointer and ticks, its minimum and maximum written at
// the ends of the scale. Dragging with the left button reports the angle
// of the mouse around the centre (0 ... 2 pi, screen coordinates).
class KnobWidget final : public QWidget {
    Q_OBJECT
public:
    explicit KnobWidget(QWidget* parent = nullptr);
    // Widens the knob where its end labels would not fit its width.
    void setKnob(int value, int minimum, int maximum);
    // The end labels stand apart, each whole.
    bool endLabelsApart() const;
    // The angle of a point of the widget around its centre.
    double angleAt(const QPointF& point) const;
    QPointF centre() const;

signals:
    void dragged(double angle);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    static constexpr int kKnobWidth = 110;
    static constexpr int kEndLabelGap = 8;
    int m_value = 0;
    int m_minimum = 0;
    int m_maximum = 100;
    bool m_dragging = false;
};

} // namespace pages
