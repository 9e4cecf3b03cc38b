// Registration of the control in the registry store, as a component
// registration writes it, and the entry points a host finds by name.
#pragma once
#include <cstdint>
#include <string>

#include "platform/Registry.h"
#include "settings/ClassKey.h"
#include "ui/ControlEntryPoints.h"

namespace quillon {

inline constexpr const char* kProgId = settings::kProgId;
inline constexpr const char* kClassId = settings::kClassId;
inline constexpr const char* kTypeLibId = "{6F1B2C30-8A57-4D0E-9C21-5E7A3B9D4C60}";
inline constexpr const char* kDispatchIid = "{6F1B2C32-8A57-4D0E-9C21-5E7A3B9D4C60}";
inline constexpr const char* kEventsIid = "{6F1B2C33-8A57-4D0E-9C21-5E7A3B9D4C60}";
inline constexpr const char* kPropPageProgId = "QUILLONACTIVEX.QuillonActiveXPropPage.1";
inline constexpr const char* kPropPageClassId = "{6F1B2C31-8A57-4D0E-9C21-5E7A3B9D4C60}";
inline constexpr uint32_t kMiscStatus = 0x20191;

// Result codes of the register and unregister entry points.
inline constexpr uint32_t kRegOk = 0;
inline constexpr uint32_t SELFREG_E_TYPELIB = 0x80040200;
inline constexpr uint32_t SELFREG_E_CLASS = 0x80040201;

inline constexpr const char* kClassesRoot = settings::kClassesRoot;

// Writes the type library, then the classes; libraryPath is the absolute
// path of the control library.
uint32_t registerServer(plat::RegistryStore& store, const std::string& libraryPath);
// Removes what registerServer wrote. The class key keeps its Directories
// and Recent subkeys (the installation's settings live there).
uint32_t unregisterServer(plat::RegistryStore& store);

// True when text names the control's class id (braces and case optional).
bool isControlClassId(const std::string& text);

} // namespace quillon
