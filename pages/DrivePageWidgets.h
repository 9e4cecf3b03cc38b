// Widgets the drive pages share: the state indicator, the rotary knob,
// and the step that shows a page's control state on its widgets.
#pragma once
#include <functional>
#include <map>

#include <QLineEdit>
#include <QWidget>

#include "pages/DrivePage.h"

namespace pages {

QString qs(const std::string& text);
// The text of the program's language.
QString tr2(const char* english, const char* german);
QColor windowsColour(uint32_t colour);

// A rectangle in the colour of its state with its text centred.
class StateIndicatorWidget final : public QWidget {
    Q_OBJECT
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
    void setKnob(int value, int minimum, int maximum);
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
    int m_value = 0;
    int m_minimum = 0;
    int m_maximum = 100;
    bool m_dragging = false;
};

// A field that reports every change (confirmed = false) and the
// confirmation of its entry, Enter or the loss of focus (confirmed = true).
void connectField(QLineEdit* edit, QObject* context, std::function<void(const std::string&, bool)> handler);

// Shows the control state on the widgets named by id: texts of labels,
// buttons and fields (a field that has the focus keeps what is typed),
// enabled and visible, and the sliders' ranges and positions.
void showControls(const PageControls& controls, const std::map<int, QWidget*>& widgets);

// Gives a refused field the focus with its whole text selected.
void focusField(QWidget* widget);

} // namespace pages
