#include "control/dialogs/SavedObjects.h"

#include "platform/Paths.h"

namespace savedobjects {

std::string Folder() {
    const std::string folder = plat::dataHome() + "/tamsel/SavedObjects";
    plat::makeDirs(folder);
    return folder;
}

} // namespace savedobjects
