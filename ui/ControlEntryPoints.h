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
// Runs the suites of a test definition file (suite: only that one, null or
// "" for all) against the current object directory, INFO and QUERY
// answered by the process-wide prompts; with a junit path it writes a
// JUnit XML report there. Every line of output goes to out(line, context).
// 0 every test passed, 1 a test failed, 2 the file cannot be run (or there
// is no directory).
int QuillonRunTests(const char* file, const char* suite, const char* junit,
                    void (*out)(const char* line, void* context), void* context);
}
typedef uint32_t (*DllRegisterServerFn)(void);
typedef QWidget* (*QuillonCreateControlFn)(const char* classId, QWidget* parent);
typedef void (*QuillonSetPromptsFn)(plat::IPrompts* prompts);
typedef int (*QuillonSetOptionFn)(const char* name, uint32_t value);
typedef int (*QuillonRunTestsFn)(const char* file, const char* suite, const char* junit,
                                 void (*out)(const char* line, void* context), void* context);
