#include "cli/Install.h"

#include <cstdio>
#include <vector>
#include <unistd.h>

#include "candriver/DefaultProfile.h"
#include "ui/ControlLoader.h"
#include "settings/Settings.h"
#include "platform/Paths.h"
#include "platform/Profile.h"

namespace cli {
namespace {

struct Step {
    const char* name;
    std::function<bool(const InstallContext&, const InstallOutput&, const InstallOutput&)> run;
};

std::string hex(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", value);
    return buffer;
}

bool writeDirectories(const InstallContext& c, const InstallOutput& out, const InstallOutput& err) {
    // A registry file this program cannot read or may not write (a UTF-16
    // export of Windows, a read-only file) stays as it is; the user decides.
    if (const std::string problem = c.store->problem(); !problem.empty()) {
        err("the registry file " + c.store->path() + " " + problem + "; it was left as it is");
        return false;
    }
    if (!settings::Settings::InstallDefaults(c.libDir, c.appDir, *c.store)) {
        err("cannot write the folders into " + c.store->path());
        return false;
    }
    out("registry " + c.store->path());
    for (const char* name : {settings::kLogDir, settings::kLibDir, settings::kAppDir}) {
        auto value = c.store->query(settings::kDirectoriesKey, name);
        out(std::string("  ") + settings::kDirectoriesKey + " " + name + " = " + (value ? value->str : std::string()));
    }
    out(std::string("  ") + settings::kRecentKey);
    return true;
}

// The saved objects live in the user's data folder, which the program
// writes; the application folder may be read-only (an installed package).
// A writable application folder (a build tree) gets one too, as before.
bool makeSavedObjects(const InstallContext& c, const InstallOutput& out, const InstallOutput& err) {
    const std::string folder = plat::dataHome() + "/tamsel/SavedObjects";
    if (!plat::makeDirs(folder)) {
        err("cannot create " + folder);
        return false;
    }
    out("folder " + folder);
    if (::access(c.appDir.c_str(), W_OK) == 0 && plat::makeDirs(c.appDir + "/SavedObjects"))
        out("folder " + c.appDir + "/SavedObjects");
    return true;
}

bool registerControl(const InstallContext& c, const InstallOutput& out, const InstallOutput& err) {
    std::string error;
    auto library = controlloader::ControlLibrary::loadFile(c.libDir + "/libQuillonActiveX.so", error);
    if (!library) {
        err(error);
        return false;
    }
    const uint32_t code = library->registerServer();
    if (code != 0) {
        err("registering " + library->path() + " failed: " + hex(code));
        return false;
    }
    out(std::string("registered ") + settings::kProgId + " " + settings::kClassId + " -> " + library->path());
    return true;
}

bool writeCanProfile(const InstallContext& c, const InstallOutput& out, const InstallOutput& err) {
    const std::string path = plat::ProfileFile::inWindowsDir("DUZUVA.INI");
    if (!gtal::WriteDefaultProfile(c.libDir)) {
        err("cannot write " + path);
        return false;
    }
    const plat::ProfileFile profile(path);
    out("profile " + path);
    out("  [GTALSIM] Driver = " + profile.getString("GTALSIM", "Driver", "") +
        ", Baudrate = " + profile.getString("GTALSIM", "Baudrate", ""));
    return true;
}

// A PROFIBUS master library in the library folder gets the registry key
// its driver's own installation would leave, as the binding checks for it.
bool writeMasterDriverKeys(const InstallContext& c, const InstallOutput& out, const InstallOutput& err) {
    static const char* const kHilscherKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Hilscher GmbH\\CIF Device Driver";
    if (::access((c.libDir + "/CIF32DLL.so").c_str(), F_OK) != 0)
        return true;
    if (!c.store->createKey(kHilscherKey)) {
        err(std::string("cannot write the key ") + kHilscherKey + " into " + c.store->path());
        return false;
    }
    out(std::string("  ") + kHilscherKey);
    return true;
}

// The steps, in order. A later part of the system adds its own here.
const std::vector<Step>& steps() {
    static const std::vector<Step> list = {
        {"folders", writeDirectories},
        {"saved objects", makeSavedObjects},
        {"control", registerControl},
        {"CAN port profile", writeCanProfile},
        {"PROFIBUS master drivers", writeMasterDriverKeys},
    };
    return list;
}

} // namespace

bool runInstallation(const InstallContext& context, const InstallOutput& out, const InstallOutput& err) {
    for (const Step& step : steps()) {
        if (!step.run(context, out, err)) {
            err(std::string("installation step \"") + step.name + "\" failed");
            return false;
        }
    }
    return true;
}

} // namespace cli
