// The control's identity in the registry store: its class id, ProgID and
// the root its class keys live under. Settings, registration and hosts
// all take them from here.
#pragma once

// A literal, so that the keys below are built from it at compile time.
#define TAMSEL_CONTROL_CLASS_ID "{6F1B2C34-8A57-4D0E-9C21-5E7A3B9D4C60}"
#define TAMSEL_CLASSES_ROOT "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"

namespace settings {

inline constexpr const char* kClassesRoot = TAMSEL_CLASSES_ROOT;
inline constexpr const char* kClassId = TAMSEL_CONTROL_CLASS_ID;
inline constexpr const char* kProgId = "QUILLONACTIVEX.QuillonActiveXCtrl.1";
// The control's class key, below which Directories and Recent live.
inline constexpr const char* kClassKey = TAMSEL_CLASSES_ROOT "\\CLSID\\" TAMSEL_CONTROL_CLASS_ID;

} // namespace settings
