// A key that presses a button, named in the button's tip: the pages' and
// the test runner's main actions take function keys this way.
#pragma once
#include <QString>

class QAbstractButton;
class QKeySequence;
class QWidget;

namespace quillon {

// The key is a shortcut of its own, not the button's: the button's goes
// with every text it is given (its mnemonic), and page texts change. The
// key presses the button only while it is enabled.
void GiveKey(QAbstractButton* button, const QKeySequence& key);
// tip with the name of widget's key after it (the name alone for an empty
// tip); tip as it is where widget has no key.
QString TipWithKey(const QWidget* widget, const QString& tip);

} // namespace quillon
