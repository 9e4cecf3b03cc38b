#include "ui/ButtonKey.h"

#include <QAbstractButton>
#include <QKeySequence>
#include <QShortcut>

namespace quillon {

namespace {
// The name of the key that presses a button, kept for its tip.
constexpr const char* kKeyNameProperty = "keyName";
} // namespace

void GiveKey(QAbstractButton* button, const QKeySequence& key) {
    auto* shortcut = new QShortcut(key, button);
    QObject::connect(shortcut, &QShortcut::activated, button, [button] {
        if (button->isEnabled())
            button->animateClick();
    });
    button->setProperty(kKeyNameProperty, key.toString(QKeySequence::NativeText));
    button->setToolTip(TipWithKey(button, button->toolTip()));
}

QString TipWithKey(const QWidget* widget, const QString& tip) {
    const QString key = widget->property(kKeyNameProperty).toString();
    if (key.isEmpty())
        return tip;
    return tip.isEmpty() ? key : tip + QStringLiteral(" (") + key + QLatin1Char(')');
}

} // namespace quillon
