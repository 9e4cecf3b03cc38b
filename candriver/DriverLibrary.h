// A vendor driver library loaded by file name. A bare name is looked up in
// the folder of this library first, then by the dynamic loader's search;
// a Windows name ("nexdrvms.dll") stands for its ".so". This library
// itself, under whatever name, link or copy, is refused: loading it as its
// own port driver would recurse without end.
#pragma once
#include <string>

namespace gtal {

class DriverLibrary {
public:
    enum class Failure { None, NotFound, Refused, LoadError };

    DriverLibrary() = default;
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    bool open(const std::string& name);
    void close();
    bool isOpen() const { return m_handle != nullptr; }
    void* symbol(const char* name) const;
    template <class F> bool bind(F& fn, const char* name) const {
        fn = reinterpret_cast<F>(symbol(name));
        return fn != nullptr;
    }

    Failure failure() const { return m_failure; }
    const std::string& errorText() const { return m_error; }
    const std::string& path() const { return m_path; }

    // The file this code was loaded from, and its folder.
    static std::string ownPath();
    static std::string ownFolder();
    // The path a driver name stands for (see above); the name itself when
    // it is to be found by the loader's search.
    static std::string resolve(const std::string& name);
    // True when path is this library: the same file, or a byte-identical copy.
    static bool isSelf(const std::string& path);

private:
    void* m_handle = nullptr;
    std::string m_path;
    std::string m_error;
    Failure m_failure = Failure::None;
};

} // namespace gtal
