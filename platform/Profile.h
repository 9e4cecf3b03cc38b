// Profile files (".INI") with the semantics of the Windows profile API:
// sections and keys compare case-insensitively, integers are read with
// base 0 (decimal, 0x-hexadecimal, 0-octal), a missing file, section or
// key gives the default. Shared by the control and the CAN driver library.
#pragma once
#include <string>

namespace plat {

class ProfileFile {
public:
    explicit ProfileFile(std::string path);

    // windowsDir() + "/" + name: where "DUZUVA.INI" lives.
    static std::string inWindowsDir(const std::string& name);

    const std::string& path() const { return m_path; }

    // Leading/trailing blanks of the value are dropped; surrounding
    // double quotes are removed, as the profile API does.
    std::string getString(const std::string& section, const std::string& key, const std::string& def) const;
    // The leading number of the value; the default when there is none.
    int getInt(const std::string& section, const std::string& key, int def) const;
    // Creates file, section or key as needed; the file is replaced atomically.
    bool writeString(const std::string& section, const std::string& key, const std::string& value);

private:
    std::string m_path;
};

} // namespace plat
