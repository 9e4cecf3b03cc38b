// Libraries loaded at run time by file name ("NAME.DLL" becomes "NAME.so").
#pragma once
#include <string>
#include <string_view>

namespace plat {

// "TALDRV32.DLL" -> "TALDRV32.so", "x.dll" -> "x.so"; a name without the
// Windows extension gets ".so" unless it already ends with ".so".
std::string soName(std::string_view windowsName);

class DynLib {
public:
    DynLib() = default;
    ~DynLib();
    DynLib(const DynLib&) = delete;
    DynLib& operator=(const DynLib&) = delete;
    DynLib(DynLib&& other) noexcept;
    DynLib& operator=(DynLib&& other) noexcept;

    // dlopen(RTLD_NOW | RTLD_LOCAL). An empty path is refused: dlopen("")
    // would hand back the main program. On failure error() says why.
    bool open(const std::string& path);
    void close();
    bool isOpen() const { return m_handle != nullptr; }
    void* symbol(const char* name) const;
    template <class F> F function(const char* name) const { return reinterpret_cast<F>(symbol(name)); }
    const std::string& error() const { return m_error; }
    const std::string& path() const { return m_path; }
    void* handle() const { return m_handle; }

private:
    void* m_handle = nullptr;
    std::string m_path;
    std::string m_error;
};

} // namespace plat
