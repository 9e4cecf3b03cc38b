// The installation step of tamsel-cli --install: one list of steps that
// later parts of the system extend, each printing what it wrote.
#pragma once
#include <functional>
#include <string>

#include "platform/Registry.h"

namespace cli {

struct InstallContext {
    std::string libDir; // folder of libQuillonActiveX.so and the language libraries
    std::string appDir; // the data folder (help files, xsd, SavedObjects)
    plat::RegistryStore* store = nullptr;
};

using InstallOutput = std::function<void(const std::string& line)>;

// Runs every step in order and stops at the first that fails; true when
// all succeeded.
bool runInstallation(const InstallContext& context, const InstallOutput& out, const InstallOutput& err);

} // namespace cli
