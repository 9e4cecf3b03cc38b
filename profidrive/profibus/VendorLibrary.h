// Loading a PROFIBUS master's vendor library: by file name from the library
// folder ("NAME.DLL" becomes "NAME.so"), resolving every function in a
// fixed order; the first missing one ends the load, and the library is
// released again.
#pragma once
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/DynLib.h"

namespace profidrive {

// Fatal error numbers of a failed load.
inline constexpr int kErrorLibraryNotFound = 15;
inline constexpr int kErrorFunctionMissing = 16;

class VendorLibrary {
public:
    // One function to resolve: its name and where its address goes.
    struct Function {
        const char* name;
        std::function<void(void*)> assign;
    };
    template <class F> static Function bind(const char* name, F*& slot) {
        return {name, [&slot](void* p) { slot = reinterpret_cast<F*>(p); }};
    }

    enum class Result { Loaded, NotFound, FunctionMissing };

    // Loads folder/soName(windowsName) and resolves functions in order.
    // On failure the library is released, every slot assigned so far is
    // set back to null, and errorText() holds the text:
    //   not found:  "Datei nicht gefunden: " / "File not found: " + the .so
    //               file name (language of the process);
    //   a function: "GetProcAddress für NAME liefert NULL".
    Result load(const std::string& folder, const std::string& windowsName, const std::vector<Function>& functions);
    // As load(), and records the failure as a fatal error (15 not found,
    // 16 a missing function) through CError.
    bool loadOrFail(const std::string& folder, const std::string& windowsName, const std::vector<Function>& functions);

    void release();
    bool isLoaded() const { return m_lib.isOpen(); }
    // The loader's handle (null when not loaded).
    const void* handle() const { return m_lib.handle(); }
    const std::string& errorText() const { return m_errorText; }
    // The function a failed resolve stopped at ("" otherwise).
    const std::string& missingFunction() const { return m_missing; }
    // The .so file name (no folder).
    const std::string& fileName() const { return m_fileName; }
    void* symbol(const char* name) const { return m_lib.symbol(name); }

private:
    plat::DynLib m_lib;
    std::vector<Function> m_assigned;
    std::string m_errorText;
    std::string m_missing;
    std::string m_fileName;
};

} // namespace profidrive
