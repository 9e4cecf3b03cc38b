// The saved-objects folder, where the file dialogs start: below the
// user's data folder ($XDG_DATA_HOME/tamsel/SavedObjects), so that an
// installation with a read-only application folder works. Qt-free.
#pragma once
#include <string>

namespace savedobjects {

// The folder, created when missing.
std::string Folder();

} // namespace savedobjects
