// Dialog texts from the string table of the current language, and the
// object names that carry the resource ids (IDD_n for a dialog, IDC_n for
// a control), by which tests and scripts find the controls.
#pragma once
#include <cstdint>
#include <string>
#include <QString>

#include "control/dialogs/DialogTextIds.h"
#include "control/resources/Resources.h"
#include "platform/Prompts.h"

namespace dlgtext {

inline QString text(uint32_t id) {
    const std::string s = res::LoadString(id);
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

inline QString dialogName(int id) { return QStringLiteral("IDD_%1").arg(id); }
inline QString controlName(int id) { return QStringLiteral("IDC_%1").arg(id); }

// A message box of a dialog: the text under the dialog's caption.
inline void message(const std::string& text, const QString& caption) {
    plat::prompts().messageBox(text, caption.toStdString(), plat::MB_OK | plat::MB_ICONWARNING);
}

} // namespace dlgtext
