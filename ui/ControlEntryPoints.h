// The entry points of libQuillonActiveX.so that a host finds with dlsym.
#pragma once
#include <cstdint>

class QWidget;
namespace plat {
class IPrompts;
}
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
// Sets a value of the Options key for this process only (a host's
// command-line switch); 0 for a name that is no Options value.
int QuillonSetOption(const char* name, uint32_t value);
}
typedef uint32_t (*DllRegisterServerFn)(void);
typedef QWidget* (*QuillonCreateControlFn)(const char* classId, QWidget* parent);
typedef void (*QuillonSetPromptsFn)(plat::IPrompts* prompts);
typedef int (*QuillonSetOptionFn)(const char* name, uint32_t value);
