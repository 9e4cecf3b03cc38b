// Registration of the control in the registry store, as a component
// registration writes it, and the entry points a host finds by name.
#pragma once
#include <cstdint>
#include <string>

#include "platform/Registry.h"

namespace quillon {

inline constexpr const char* kProgId = "QUILLONACTIVEX.QuillonActiveXCtrl.1";
inline constexpr const char* kClassId = "{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}";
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

inline constexpr const char* kClassesRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes";

// Writes the type library, then the classes; libraryPath is the absolute
// path of the control library.
uint32_t registerServer(plat::RegistryStore& store, const std::string& libraryPath);
// Removes what registerServer wrote. The class key keeps its Directories
// and Recent subkeys (the installation's settings live there).
uint32_t unregisterServer(plat::RegistryStore& store);

// True when text names the control's class id (braces and case optional).
bool isControlClassId(const std::string& text);

} // namespace quillon

// ----- entry points of libQuillonActiveX.so, found with dlsym -----
class QWidget;
namespace plat { class IPrompts; }
extern "C" {
// Registers the control in the process's registry store: 0, or
// 0x80040200 when the type library, 0x80040201 when the classes could
// not be written.
uint32_t DllRegisterServer(void);
uint32_t DllUnregisterServer(void);
// Creates the control of that class id as a child of parent (may be
// null); null for another class id or without a QApplication.
QWidget* QuillonCreateControl(const char* classId, QWidget* parent);
// Installs the host's prompt handler in the control's process-wide
// prompts (null restores the default).
void QuillonSetPrompts(plat::IPrompts* prompts);
}
typedef uint32_t (*DllRegisterServerFn)(void);
typedef QWidget* (*QuillonCreateControlFn)(const char* classId, QWidget* parent);
typedef void (*QuillonSetPromptsFn)(plat::IPrompts* prompts);
