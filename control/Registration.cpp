/*
 * Writes and removes the registry entries that describe this library as a COM control, and exports
 * the C entry points a host looks up by name. registerServer writes the type library and its two
 * interfaces first, then the control class and the property-page class, and stops at the first
 * step that fails; unregisterServer undoes the same keys in the same order. Every key is built
 * under kClassesRoot by key(), and each result is one of the three result codes. The remaining
 * exports create the control widget, install the prompt handler, set a per-run option, and run a
 * test suite headless.
 */
#include "control/Registration.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <QApplication>

#include "control/QuillonActiveXCtrl.h"
#include "platform/Prompts.h"
#include "platform/Text.h"
#include "settings/Settings.h"
#include "objectdirectory/ObjectDirectory.h"
#include "testsuite/HeadlessRun.h"

namespace quillon {
namespace {

std::string key(const std::string& tail) { return std::string(kClassesRoot) + "\\" + tail; }

// Creates the key, then sets its unnamed (default) value; false if either step fails, and the
// value is not written when the key could not be created.
bool setDefault(plat::RegistryStore& store, const std::string& k, const std::string& value) {
    return store.createKey(k) && store.setString(k, "", value);
}

// The directory part of a slash-separated path, e.g. "/opt/q/libq.so" gives "/opt/q"; a path with
// no slash gives ".".
std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool writeTypeLibrary(plat::RegistryStore& store, const std::string& libraryPath) {
    const std::string lib = key(std::string("TypeLib\\") + kTypeLibId + "\\1.0");
    bool ok = setDefault(store, lib, "QuillonActiveX ActiveX Control module") &&
              setDefault(store, lib + "\\0\\win32", libraryPath) && setDefault(store, lib + "\\FLAGS", "2") &&
              setDefault(store, lib + "\\HELPDIR", folderOf(libraryPath));
    const std::pair<const char*, const char*> interfaces[] = {{kDispatchIid, "_DQuillonActiveX"},
                                                              {kEventsIid, "_DQuillonActiveXEvents"}};
    // Once ok is false, the short-circuit skips all later writes, so a failure leaves the
    // remaining interface keys unwritten.
    for (const auto& [iid, name] : interfaces) {
        const std::string k = key(std::string("Interface\\") + iid);
        ok = ok && setDefault(store, k, name) &&
             setDefault(store, k + "\\ProxyStubClsid32", "{00020420-0000-0000-C000-000000000046}") &&
             setDefault(store, k + "\\TypeLib", kTypeLibId) && store.setString(k + "\\TypeLib", "Version", "1.0");
    }
    return ok;
}

bool writeClass(plat::RegistryStore& store, const char* progId, const char* classId, const std::string& description,
                const std::string& libraryPath, bool control) {
    const std::string prog = key(progId);
    const std::string cls = key(std::string("CLSID\\") + classId);
    bool ok = setDefault(store, prog, description) && setDefault(store, prog + "\\CLSID", classId) &&
              setDefault(store, cls, description) && setDefault(store, cls + "\\InprocServer32", libraryPath) &&
              store.setString(cls + "\\InprocServer32", "ThreadingModel", "Apartment") &&
              setDefault(store, cls + "\\ProgID", progId);
    // Only the control class gets the Control, Insertable, MiscStatus, TypeLib and Version keys;
    // the property page gets only the common entries.
    if (ok && control) {
        ok = setDefault(store, prog + "\\Insertable", "") && setDefault(store, cls + "\\Control", "") &&
             setDefault(store, cls + "\\Insertable", "") && setDefault(store, cls + "\\MiscStatus", "0") &&
             setDefault(store, cls + "\\MiscStatus\\1", std::to_string(kMiscStatus)) &&
             setDefault(store, cls + "\\TypeLib", kTypeLibId) && setDefault(store, cls + "\\Version", "1.0");
    }
    return ok;
}

// Removes the registration subkeys of a class and the class key itself
// only when nothing else (the settings) lives below it.
bool removeClass(plat::RegistryStore& store, const char* progId, const char* classId) {
    const std::string cls = key(std::string("CLSID\\") + classId);
    bool ok = true;
    if (store.keyExists(key(progId)))
        ok = store.deleteKey(key(progId)) && ok;
    for (const char* sub : {"InprocServer32", "ProgID", "Control", "Insertable", "MiscStatus", "TypeLib", "Version"}) {
        if (store.keyExists(cls + "\\" + sub))
            ok = store.deleteKey(cls + "\\" + sub) && ok;
    }
    if (store.keyExists(cls)) {
        // When other subkeys remain, the class key stays and only its description (the default
        // value) is removed.
        if (store.subKeys(cls).empty())
            ok = store.deleteKey(cls) && ok;
        else if (store.query(cls, ""))
            ok = store.deleteValue(cls, "") && ok;
    }
    return ok;
}

} // namespace

uint32_t registerServer(plat::RegistryStore& store, const std::string& libraryPath) {
    // The type library must be written before the classes; a failure there reports
    // SELFREG_E_TYPELIB and no class is written.
    if (!writeTypeLibrary(store, libraryPath))
        return SELFREG_E_TYPELIB;
    if (!writeClass(store, kProgId, kClassId, "QuillonActiveX Control", libraryPath, true) ||
        !writeClass(store, kPropPageProgId, kPropPageClassId, "QuillonActiveX Property Page", libraryPath, false))
        return SELFREG_E_CLASS;
    return kRegOk;
}

uint32_t unregisterServer(plat::RegistryStore& store) {
    bool ok = true;
    const std::string typeLib = key(std::string("TypeLib\\") + kTypeLibId);
    if (store.keyExists(typeLib))
        ok = store.deleteKey(typeLib);
    for (const char* iid : {kDispatchIid, kEventsIid}) {
        const std::string k = key(std::string("Interface\\") + iid);
        if (store.keyExists(k))
            ok = store.deleteKey(k) && ok;
    }
    if (!ok)
        return SELFREG_E_TYPELIB;
    // Class removal runs only when the type library and interfaces were removed; if the control
    // class fails, the property page is not attempted.
    if (!removeClass(store, kProgId, kClassId) || !removeClass(store, kPropPageProgId, kPropPageClassId))
        return SELFREG_E_CLASS;
    return kRegOk;
}

bool isControlClassId(const std::string& text) {
    std::string t = text;
    // A class id without braces (36 characters) is wrapped so it compares like the braced
    // 38-character form; any other length is rejected before comparing.
    if (t.size() == 36)
        t = "{" + t + "}";
    if (t.size() != 38)
        return false;
    return plat::equalsNoCase(t, kClassId);
}

} // namespace quillon

namespace {

// The absolute path of this library, found from one of its own functions.
std::string thisLibraryPath() {
    Dl_info info{};
    // dladdr on an exported function of this library yields the file it was loaded from; an empty
    // string comes back when that lookup fails.
    if (!dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) || !info.dli_fname)
        return {};
    char resolved[PATH_MAX];
    // realpath gives the absolute path for the registry; if it fails, the path as the loader
    // reported it is used.
    if (realpath(info.dli_fname, resolved))
        return resolved;
    return info.dli_fname;
}

} // namespace

extern "C" __attribute__((visibility("default"))) uint32_t DllRegisterServer(void) {
    return quillon::registerServer(plat::registry(), thisLibraryPath());
}

extern "C" __attribute__((visibility("default"))) uint32_t DllUnregisterServer(void) {
    return quillon::unregisterServer(plat::registry());
}

extern "C" __attribute__((visibility("default"))) QWidget* QuillonCreateControl(const char* classId, QWidget* parent) {
    if (!classId || !quillon::isControlClassId(classId))
        return nullptr;
    // The widget can be created only inside a QApplication; a console-only QCoreApplication or no
    // application yields nullptr.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return nullptr;
    return new CQuillonActiveXCtrl(parent);
}

extern "C" __attribute__((visibility("default"))) void QuillonSetPrompts(plat::IPrompts* prompts) {
    plat::setPrompts(prompts);
}

extern "C" __attribute__((visibility("default"))) int QuillonSetOption(const char* name, uint32_t value) {
    // 1 only when a name is given and the settings accept the option for this run; 0 otherwise.
    return name && settings::settings().SetOptionForRun(name, value) ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) int QuillonRunTests(const char* file, const char* suite,
                                                                      const char* junit,
                                                                      void (*out)(const char* line, void* context),
                                                                      void* context) {
    // Every output line goes through out with the caller's context; with no callback the lines are
    // dropped and the run still happens.
    auto print = [out, context](const std::string& line) {
        if (out)
            out(line.c_str(), context);
    };
    // The tests need the object directory; without it, or without a file, the run ends with the
    // file error code before anything is read.
    if (!file || !g_pOD) {
        print("runtests: no object directory");
        return testsuite::kRunFileError;
    }
    testsuite::HeadlessOptions options;
    options.path = file;
    // A null suite or JUnit path becomes an empty string for the headless runner.
    options.suite = suite ? suite : "";
    options.junitPath = junit ? junit : "";
    return testsuite::RunTestsHeadless(options, g_pOD, plat::prompts(), print);
}
