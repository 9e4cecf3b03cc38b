// What a host does to get the control: look its ProgID up in the registry
// store, find the library registered for the class id, load it and ask
// its factory for the control. Hosts never link the control library.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/DynLib.h"
#include "platform/Registry.h"

class QWidget;
namespace plat {
class IPrompts;
}

namespace controlloader {

class ControlLibrary {
public:
    // Resolves ProgID -> class id -> InprocServer32 in the store and loads
    // the library. Nothing (with error set) when any step fails.
    static std::unique_ptr<ControlLibrary> loadByProgId(plat::RegistryStore& store, const std::string& progId,
                                                        std::string& error);
    static std::unique_ptr<ControlLibrary> loadByClassId(plat::RegistryStore& store, const std::string& classId,
                                                         std::string& error);
    // Loads a library file directly (the installation step, before any
    // registration exists).
    static std::unique_ptr<ControlLibrary> loadFile(const std::string& path, std::string& error);

    // A new control of the class id this library was found by (the
    // caller owns it); nullptr when the factory refuses.
    QWidget* createControl(QWidget* parent = nullptr) const;
    // The library's registration entry points.
    uint32_t registerServer() const;
    uint32_t unregisterServer() const;
    // Hands the host's prompt handler to the control's process-wide prompts.
    void setPrompts(plat::IPrompts* prompts) const;
    // Sets an Options value (settings/Settings.h) for this process only;
    // false when the library has no such entry point or refuses the name.
    bool setOption(const std::string& name, uint32_t value) const;

    // Runs a test definition file against the control's directory (the
    // entry point QuillonRunTests); 2 when the library has none.
    int runTests(const std::string& file, const std::string& suite, const std::string& junit,
                 const std::function<void(const std::string& line)>& out) const;

    const std::string& classId() const { return m_classId; }
    const std::string& path() const { return m_lib.path(); }

private:
    ControlLibrary() = default;
    bool bind(std::string& error);
    plat::DynLib m_lib;
    std::string m_classId;
};

} // namespace controlloader
