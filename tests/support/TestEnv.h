// Test isolation: every test gets its own folders and settings files.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testenv {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The SDO time-out (TAMSEL_SDO_TIMEOUT_MS) of runs that must not lose a
// transfer to a simulated drive answering late on a loaded machine.
inline constexpr const char* kSimulatedSdoTimeoutMs = "250";

// The LSS Fastscan's time-out (TAMSEL_LSS_TIMEOUT_MS) of the same runs: a
// simulated drive's answer that comes after it is taken for no device.
inline constexpr const char* kSimulatedLssTimeoutMs = "250";

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::string& value);
    // Unsets the variable for the scope.
    ScopedEnv(const std::string& name, std::nullopt_t);
    ~ScopedEnv();

private:
    std::string m_name;
    bool m_had = false;
    std::string m_old;
};

// Points TAMSEL_REGISTRY, TAMSEL_WINDIR, TAMSEL_CANHUB and the XDG folders
// into a temporary folder, so that a test never touches the user's files.
class IsolatedEnv {
public:
    IsolatedEnv();
    const TempDir& dir() const { return m_dir; }
    std::string registryPath() const { return m_dir.file("registry.reg"); }
    std::string windowsDir() const { return m_dir.file("windows"); }

private:
    TempDir m_dir;
    std::vector<ScopedEnv> m_env;
};

// The build tree's folders: bin/ (programs), lib/ (shared libraries).
std::string buildDir();
std::string binDir();
std::string libDir();
std::string sourceDir();

// Writes text to a file (creating parent folders); true on success.
bool writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);

} // namespace testenv
