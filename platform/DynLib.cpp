/*
 * Maps a Windows library name to a shared-object name, and wraps one dlopen handle that DynLib
 * owns alone: open closes any earlier handle first, a move hands the handle over and leaves the
 * source without one, and the destructor closes it.
 */
#include "platform/DynLib.h"

#include "platform/Text.h"

#include <dlfcn.h>

#include <utility>

namespace plat {

std::string soName(std::string_view windowsName) {
    if (windowsName.empty())
        return {};
    if (windowsName.size() >= 4 && equalsNoCase(windowsName.substr(windowsName.size() - 4), ".dll"))
        return std::string(windowsName.substr(0, windowsName.size() - 4)) + ".so";
    // Compared exactly, so "x.SO" is not matched here and becomes "x.SO.so".
    if (windowsName.size() >= 3 && windowsName.substr(windowsName.size() - 3) == ".so")
        return std::string(windowsName);
    return std::string(windowsName) + ".so";
}

DynLib::~DynLib() { close(); }

DynLib::DynLib(DynLib&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_path(std::move(other.m_path)),
      m_error(std::move(other.m_error)) {}

DynLib& DynLib::operator=(DynLib&& other) noexcept {
    if (this != &other) {
        // Closed first, so a handle moved in over an open one does not keep the old library
        // loaded.
        close();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_path = std::move(other.m_path);
        m_error = std::move(other.m_error);
    }
    return *this;
}

bool DynLib::open(const std::string& path) {
    close();
    m_path = path;
    m_error.clear();
    if (path.empty()) {
        // dlopen("") would hand back the main program and every symbol in it.
        m_error = "empty library path";
        return false;
    }
    // Clears any message left by an earlier call, so the dlerror below reports this dlopen only.
    dlerror();
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char* why = dlerror();
        m_error = why ? why : "dlopen failed";
        return false;
    }
    return true;
}

void DynLib::close() {
    if (m_handle) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

void* DynLib::symbol(const char* name) const {
    if (!m_handle || !name)
        return nullptr;
    return dlsym(m_handle, name);
}

} // namespace plat
