// Runs one one-shot command against the control: selects the bus,
// starts the directory, finds the node (by a scan, or taken as known),
// waits for the running state with bounds, does the command and prints
// its result as text or JSON. The exit code follows values::ExitCode.
#pragma once
#include <functional>
#include <string>

#include "cli/CommandLine.h"

namespace controlloader {
class ControlLibrary;
}
namespace plat {
class RegistryStore;
}

namespace cli {

struct OneShotContext {
    controlloader::ControlLibrary* library = nullptr;
    plat::RegistryStore* store = nullptr;
    // One call per line (no line feed): results to stdout, errors to
    // stderr.
    std::function<void(const std::string&)> out;
    std::function<void(const std::string&)> err;
};

int runOneShot(OneShot shot, const OneShotContext& context);

} // namespace cli
