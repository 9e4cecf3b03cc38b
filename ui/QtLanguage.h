// Qt's own texts (the standard buttons of message boxes and button boxes,
// the file dialog, the context menus of fields) in the language the user
// chose: Qt's translations, loaded from the folder Qt was installed with,
// follow the process language.
#pragma once
#include <QString>

namespace quillon {

// Installs Qt's German translation while the process language is German
// and removes it while it is English. Cheap when nothing changed; call it
// on the window thread wherever the language may have switched (the
// language methods, a window about to open). False when German is chosen
// and Qt's translation cannot be found: Qt's texts stay English then.
bool FollowLanguageWithQtTexts();

// The file Qt's German translation is read from (empty when none is
// installed).
QString QtGermanTranslationFile();

} // namespace quillon
