// Folders of the Linux build and the mapping of Windows-style paths.
#pragma once
#include <string>

namespace plat {

// $XDG_CONFIG_HOME, $XDG_STATE_HOME, $XDG_DATA_HOME with their standard
// fall-backs under $HOME (~/.config, ~/.local/state, ~/.local/share).
std::string configHome();
std::string stateHome();
std::string dataHome();

// The stand-in of the Windows folder: $TAMSEL_WINDIR, default
// configHome() + "/tamsel". Home of DUZUVA.INI and of drive-root paths.
std::string windowsDir();

// Turns a path built the Windows way into a path of this system:
// back slashes become slashes; a drive-root path ("c:\debug.txt",
// "\ProfibusDP.log", i.e. a folder setting that was empty) lands under
// windowsDir(); an absolute POSIX folder with a Windows-style tail
// ("/var/log/tamsel\CANopen_PCAN.log") keeps its folder; a relative
// path stays relative.
std::string nativePath(const std::string& windowsPath);

// Creates the folder and its parents; true when it exists afterwards.
bool makeDirs(const std::string& path);

} // namespace plat
