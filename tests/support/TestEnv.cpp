#include "support/TestEnv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testenv {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tamsel-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name.c_str())) {
        m_had = true;
        m_old = old;
    }
    setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::ScopedEnv(const std::string& name, std::nullopt_t) : m_name(name) {
    if (const char* old = std::getenv(name.c_str())) {
        m_had = true;
        m_old = old;
    }
    unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (m_name.empty())
        return;
    if (m_had)
        setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

IsolatedEnv::IsolatedEnv() {
    fs::create_directories(m_dir.file("windows"));
    fs::create_directories(m_dir.file("config"));
    fs::create_directories(m_dir.file("state"));
    fs::create_directories(m_dir.file("data"));
    m_env.reserve(8);
    m_env.emplace_back("TAMSEL_REGISTRY", registryPath());
    m_env.emplace_back("TAMSEL_WINDIR", windowsDir());
    m_env.emplace_back("XDG_CONFIG_HOME", m_dir.file("config"));
    m_env.emplace_back("XDG_STATE_HOME", m_dir.file("state"));
    m_env.emplace_back("XDG_DATA_HOME", m_dir.file("data"));
    // No test may reach a hub it did not start itself.
    m_env.emplace_back("TAMSEL_CANHUB", "127.0.0.1:1/none");
}

std::string buildDir() {
    if (const char* d = std::getenv("TAMSEL_BUILD_DIR"))
        return d;
    return TAMSEL_BUILD_DIR;
}
std::string binDir() { return buildDir() + "/bin"; }
std::string libDir() { return buildDir() + "/lib"; }
std::string sourceDir() {
    if (const char* d = std::getenv("TAMSEL_SOURCE_DIR"))
        return d;
    return TAMSEL_SOURCE_DIR;
}

bool writeFile(const std::string& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out << text;
    return bool(out);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace testenv
