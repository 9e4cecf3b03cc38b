#include "platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace plat {

namespace {

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// $HOME when set and non-empty, else the password entry of the real user id, else /tmp.
std::string home() {
    std::string h = envOr("HOME");
    if (!h.empty())
        return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/tmp";
}

// The XDG rules ignore a relative value.
std::string xdg(const char* name, const char* fallback) {
    std::string v = envOr(name);
    if (!v.empty() && v[0] == '/')
        return v;
    return home() + fallback;
}

bool isDriveRoot(const std::string& p) {
    return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

} // namespace

std::string configHome() { return xdg("XDG_CONFIG_HOME", "/.config"); }
std::string stateHome() { return xdg("XDG_STATE_HOME", "/.local/state"); }
std::string dataHome() { return xdg("XDG_DATA_HOME", "/.local/share"); }

std::string windowsDir() {
    std::string v = envOr("TAMSEL_WINDIR");
    if (!v.empty())
        return v;
    return configHome() + "/tamsel";
}

std::string nativePath(const std::string& windowsPath) {
    std::string rest = windowsPath;
    std::string base;
    // With windowsDir() = "/home/u/.config/tamsel", "c:debug.txt" loses "c:", gains "/" and ends
    // as "/home/u/.config/tamsel/debug.txt"; a bare "c:" gives the folder itself.
    if (isDriveRoot(rest)) {
        // "c:\debug.txt" and the drive-relative "c:debug.txt" both land in the Windows folder.
        base = windowsDir();
        rest = rest.substr(2);
        if (rest.empty())
            return base;
        if (rest[0] != '\\' && rest[0] != '/')
            rest = "/" + rest;
    } else if (!rest.empty() && rest[0] == '\\') {
        // A root path: the folder setting in front of it was empty.
        base = windowsDir();
    }
    std::string out = base;
    out.reserve(base.size() + rest.size());
    // An empty out keeps a leading slash, so absolute paths stay absolute and relative ones
    // relative; a run of separators, such as two back slashes, becomes one slash.
    for (char c : rest) {
        if (c == '\\')
            c = '/';
        // Folder settings and appended names both bring their separator.
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out.push_back(c);
    }
    return out;
}

bool makeDirs(const std::string& path) {
    if (path.empty())
        return false;
    std::error_code ec;
    // The error_code overloads keep failures from throwing; the result comes from is_directory, so
    // a folder that already existed counts as success.
    std::filesystem::create_directories(path, ec);
    return std::filesystem::is_directory(path, ec);
}

} // namespace plat
