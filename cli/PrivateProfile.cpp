#include "cli/PrivateProfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/Profile.h"

namespace cli {

std::string PrivateProfile::use(const values::CanAdapter& adapter, const std::string& libraryFolder,
                                const std::string& prefix) {
    restore();
    const std::string userProfile = plat::ProfileFile::inWindowsDir("DUZUVA.INI");
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return "cannot make a folder for the CAN profile: " + std::string(std::strerror(errno));
    m_folder = pattern;
    std::error_code ec;
    std::filesystem::copy_file(userProfile, m_folder + "/DUZUVA.INI", ec);
    const char* old = std::getenv("TAMSEL_WINDIR");
    m_userWindowsDir = old ? old : "";
    ::setenv("TAMSEL_WINDIR", m_folder.c_str(), 1);
    plat::ProfileFile profile(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
    if (!profile.writeString("GTALSIM", "Driver", values::driverValue(adapter, libraryFolder)))
        return "cannot write " + profile.path();
    return {};
}

void PrivateProfile::restore() {
    if (m_userWindowsDir) {
        if (m_userWindowsDir->empty())
            ::unsetenv("TAMSEL_WINDIR");
        else
            ::setenv("TAMSEL_WINDIR", m_userWindowsDir->c_str(), 1);
        m_userWindowsDir.reset();
    }
    if (!m_folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
        m_folder.clear();
    }
}

} // namespace cli
