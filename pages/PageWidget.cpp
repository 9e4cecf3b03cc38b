#include "pages/PageWidget.h"

#include <QAbstractSlider>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QKeyEvent>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>

#include "pages/PageLogic.h"
#include "settings/Language.h"
#include "ui/ButtonKey.h"
#include "ui/QtView.h"

namespace pages {

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString tr2(const char* english, const char* german) { return qs(settings::text(english, german)); }

QColor windowsColour(uint32_t colour) {
    return QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                  static_cast<int>((colour >> 16) & 0xFF));
}

namespace {
// Set by Escape on a field until the next keystroke: the focus leaving
// then confirms nothing.
constexpr const char* kGivenUpProperty = "givenUp";
// Set on a control whose tool tip the page's logic gave.
constexpr const char* kPageTipProperty = "pageTip";
} // namespace

void connectField(QLineEdit* edit, QObject* context, std::function<void(const std::string&, bool)> handler) {
    QObject::connect(edit, &QLineEdit::textEdited, context, [edit, handler](const QString& text) {
        edit->setProperty(kGivenUpProperty, false);
        handler(text.toStdString(), false);
    });
    QObject::connect(edit, &QLineEdit::editingFinished, context, [edit, handler] {
        if (edit->property(kGivenUpProperty).toBool())
            return;
        handler(edit->text().toStdString(), true);
    });
}

namespace {

// A field whose text is no value it takes gets a red frame and background.
// The sheet's frame takes the place of the style's, so the focus gets a
// frame of its own there: the user still sees where the keys go.
void markRefused(QLineEdit* edit, bool refused) {
    if (edit->property(kRefusedProperty).toBool() == refused)
        return;
    edit->setProperty(kRefusedProperty, refused);
    edit->setStyleSheet(refused ? QStringLiteral("QLineEdit { border: 1px solid #c00000; background: #ffe0e0; }"
                                                 "QLineEdit:focus { border: 2px solid palette(highlight); }")
                                : QString());
}

} // namespace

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
        // Only a tip the page gave is the page's to change.
        if (!state.tip.empty() || widget->property(kPageTipProperty).toBool()) {
            widget->setToolTip(quillon::TipWithKey(widget, qs(state.tip)));
            widget->setProperty(kPageTipProperty, !state.tip.empty());
        }
        const QString text = qs(state.text);
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            label->setText(text);
            // A value not known yet leaves no empty box behind.
            if (label->pixmap().isNull() && text.isEmpty())
                label->setVisible(false);
        } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
            if (!text.isEmpty())
                button->setText(text);
        } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            if (!edit->hasFocus()) {
                // What Escape gives back while the field is being edited.
                edit->setProperty(kPageValueProperty, text);
                if (edit->text() != text) {
                    const QSignalBlocker block(edit);
                    edit->setText(text);
                }
            }
            markRefused(edit, state.refused);
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
            if (plain->toPlainText() != text)
                plain->setPlainText(text);
        }
    }
}

void PageWidget::releaseFields() {
    for (QLineEdit* edit : findChildren<QLineEdit*>())
        QObject::disconnect(edit, nullptr, this, nullptr);
}

void focusField(QWidget* widget) {
    if (!widget)
        return;
    widget->setFocus(Qt::OtherFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        edit->selectAll();
}

PageWidget::PageWidget(int dialogId, const std::string& caption, QWidget* parent)
    : QWidget(parent), m_view(std::make_unique<quillon::QtView>(this)) {
    setObjectName(QString::number(dialogId));
    setWindowTitle(qs(caption));
}

PageWidget::~PageWidget() {
    if (m_timer)
        m_timer->stop();
    m_view->detach();
}

void PageWidget::setUp(PageLogic& logic) {
    m_logic = &logic;
    logic.SetUp(m_view.get());
}

void PageWidget::startTicks(const char* name, int intervalMs) {
    m_timer = new QTimer(this);
    m_timer->setObjectName(QString::fromLatin1(name));
    connect(m_timer, &QTimer::timeout, this, &PageWidget::tick);
    m_timer->start(intervalMs);
}

QWidget* PageWidget::control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

std::vector<PageLogic*> PageWidget::pageLogics() const { return {m_logic}; }

void PageWidget::tick() {
    if (runTick())
        sync();
}

bool PageWidget::runTick() { return m_logic->Poll(); }

void PageWidget::sync() {
    const PageControls& controls = m_logic->Controls();
    const bool changed = controls.Serial() != m_serial;
    if (changed) {
        m_serial = controls.Serial();
        showControls(controls, m_controls);
    }
    syncMore(changed);
    if (auto focus = m_logic->TakeFocusRequest())
        focusField(control(*focus));
}

QPushButton* PageWidget::button(int id, const QString& text) {
    auto* b = new QPushButton(text, this);
    b->setAutoDefault(false);
    return named(b, id);
}

void PageWidget::accelerate(QAbstractButton* button, const QKeySequence& key) { quillon::GiveKey(button, key); }

QLineEdit* PageWidget::field(int id) {
    auto* edit = named(new QLineEdit(this), id);
    edit->installEventFilter(this);
    return edit;
}

bool PageWidget::eventFilter(QObject* watched, QEvent* event) {
    auto* edit = qobject_cast<QLineEdit*>(watched);
    if (!edit || event->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape)
        return QWidget::eventFilter(watched, event);
    const QVariant value = edit->property(kPageValueProperty);
    const QString shown = value.isValid() ? value.toString() : edit->text();
    if (edit->text() != shown) {
        // Seen by the page as typed, not confirmed: a refusal mark of the
        // given-up text goes with it, nothing is written.
        edit->setText(shown);
        emit edit->textEdited(shown);
    }
    edit->setProperty(kGivenUpProperty, true);
    edit->selectAll();
    sync();
    return true;
}

QLabel* PageWidget::label(int id) { return named(new QLabel(this), id); }

QSlider* PageWidget::slider(int id) { return named(new QSlider(Qt::Horizontal, this), id); }

QPlainTextEdit* PageWidget::textBox(int id, int maxHeight) {
    auto* box = new QPlainTextEdit(this);
    box->setReadOnly(true);
    box->setMaximumHeight(maxHeight);
    return named(box, id);
}

bool PageWidget::event(QEvent* event) {
    if (event->type() == quillon::ViewEvent::type()) {
        const plat::ViewMessage& m = static_cast<quillon::ViewEvent*>(event)->message;
        m_logic->HandleMessage(m.msg, m.wParam, m.lParam);
        sync();
        return true;
    }
    return QWidget::event(event);
}

void PageWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous())
        return; // the window restored, not the page chosen
    m_logic->OnSetActive();
    sync();
}

void PageWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return; // the window minimized, not another page chosen
    m_logic->OnKillActive();
}

} // namespace pages
