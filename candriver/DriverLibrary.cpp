/*
 * Loads a driver shared object by name and keeps its handle, resolved path and the reason for a
 * failure. open maps the name with resolve, checks an explicit path for existence and for identity
 * with this library, then calls dlopen and compares the loaded object's gtalSetInterface with its
 * own. ownPath finds this library's file through dladdr on one of its own exported functions.
 * close runs at the start of open and in the destructor, so reusing an object releases the
 * previous handle first.
 */
#include "candriver/DriverLibrary.h"

#include "candriver/gtaldrv.h"
#include "platform/DynLib.h"
#include "platform/Text.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace gtal {

DriverLibrary::~DriverLibrary() { close(); }

std::string DriverLibrary::ownPath() {
    Dl_info info{};
    // dladdr returns 0 when the address lies in no loaded object; the empty path then makes isSelf
    // answer false and ownFolder answer ".".
    if (dladdr(reinterpret_cast<void*>(&gtalSetInterface), &info) == 0 || !info.dli_fname)
        return {};
    return info.dli_fname;
}

std::string DriverLibrary::ownFolder() {
    std::string p = ownPath();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

static bool fileExists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string DriverLibrary::resolve(const std::string& name) {
    // Only the Windows extension is translated; any other name is taken
    // as given ("libfoo.so.2" stays what it is).
    bool dll = name.size() >= 4 && plat::equalsNoCase(std::string_view(name).substr(name.size() - 4), ".dll");
    std::string so = dll ? plat::soName(name) : name;
    if (so.find('/') != std::string::npos)
        return so;
    std::string local = ownFolder() + "/" + so;
    // The copy beside this library is preferred only when it is a regular file; otherwise the bare
    // name is left to the loader's search.
    return fileExists(local) ? local : so;
}

static bool sameContent(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb)
        return false;
    // Two 64 KiB buffers read in lockstep; files of different length show up as unequal gcount in
    // some round.
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount())
            return false;
        if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
            return false;
        // Equal counts and bytes so far; a short or empty read means both files ended together, so
        // they are identical.
        if (fa.gcount() == 0 || !fa)
            return true;
    }
}

bool DriverLibrary::isSelf(const std::string& path) {
    std::string own = ownPath();
    struct stat a {
    }, b{};
    if (own.empty() || ::stat(own.c_str(), &a) != 0 || ::stat(path.c_str(), &b) != 0)
        return false;
    // stat follows symbolic links, so a link or a hard link to this library has the same device
    // and inode.
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return true;
    // A copy of this library is still this library: same size, same bytes.
    return a.st_size == b.st_size && sameContent(own, path);
}

bool DriverLibrary::open(const std::string& name) {
    close();
    m_failure = Failure::None;
    m_error.clear();
    if (name.empty()) {
        m_failure = Failure::NotFound;
        m_error = "empty driver library name";
        return false;
    }
    m_path = resolve(name);
    // Only a name with a slash is checked on disk here; a bare name is left to dlopen's own
    // search.
    if (m_path.find('/') != std::string::npos && !fileExists(m_path)) {
        m_failure = Failure::NotFound;
        m_error = m_path + ": No such file";
        return false;
    }
    if (m_path.find('/') != std::string::npos && isSelf(m_path)) {
        m_failure = Failure::Refused;
        m_error = m_path + " is this CAN driver library itself";
        return false;
    }
    // Clears any pending message so that the dlerror after a failed dlopen reports this call.
    dlerror();
    m_handle = dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char* e = dlerror();
        m_error = e ? e : "dlopen failed";
        // The loader's message text decides: "No such file" in it gives NotFound, anything else
        // LoadError.
        m_failure = m_error.find("No such file") != std::string::npos ? Failure::NotFound : Failure::LoadError;
        return false;
    }
    // Found by the loader's search under another name: the identity check
    // on the loaded object catches it.
    void* theirs = dlsym(m_handle, "gtalSetInterface");
    if (theirs == reinterpret_cast<void*>(&gtalSetInterface)) {
        dlclose(m_handle);
        m_handle = nullptr;
        m_failure = Failure::Refused;
        m_error = m_path + " is this CAN driver library itself";
        return false;
    }
    return true;
}

void DriverLibrary::close() {
    if (m_handle) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

void* DriverLibrary::symbol(const char* name) const { return m_handle ? dlsym(m_handle, name) : nullptr; }

} // namespace gtal
