// The registry stand-in: one typed store kept in a text file in the
// ".reg" export form, e.g.
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{...}\Recent]
//   "EDSFile"="/home/me/drive.eds"
//   "BusInterface"=dword:00000007
//
// Key and value names compare case-insensitively, as in the registry.
// Every write re-reads the file, changes it and replaces it atomically
// (temporary file + rename), so that several processes can share it.
// A write changes only the lines of what it writes: comments, blank lines
// and lines this store does not understand stay as they were, where they
// were. A file that is not a registry file in this form (a UTF-16 export
// of Windows, say) or that may not be written is never rewritten: writes
// fail and problem() says why.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat {

inline constexpr const char* kHKLM = "HKEY_LOCAL_MACHINE";

enum class RegType { String, Dword };

struct RegValue {
    RegType type = RegType::String;
    std::string str;    // RegType::String
    uint32_t dword = 0; // RegType::Dword
};

class RegistryStore {
public:
    // path: the .reg file; it need not exist yet.
    explicit RegistryStore(std::string path);

    // $TAMSEL_REGISTRY, default configHome() + "/tamsel/registry.reg".
    static std::string defaultPath();

    const std::string& path() const { return m_path; }

    // Why the file cannot be written, as the end of a sentence that starts
    // with its name ("is read-only", "is UTF-16 text ..."); "" when it can
    // be (also when it does not exist yet).
    std::string problem() const;

    // Keys are full paths with their root: "HKEY_LOCAL_MACHINE\SOFTWARE\...".
    bool keyExists(const std::string& key) const;
    bool createKey(const std::string& key); // with missing parents
    bool deleteKey(const std::string& key); // with its subkeys
    std::vector<std::string> subKeys(const std::string& key) const;

    std::optional<RegValue> query(const std::string& key, const std::string& name) const;
    // Writes fail (false) when the key does not exist: writing never creates.
    bool setString(const std::string& key, const std::string& name, const std::string& value);
    bool setDword(const std::string& key, const std::string& name, uint32_t value);
    bool deleteValue(const std::string& key, const std::string& name);

private:
    std::string m_path;
};

// The process-wide store, at defaultPath() as it is when first used.
RegistryStore& registry();

// A Win32-shaped handle on one key: opening never creates the key.
class RegKey {
public:
    static std::optional<RegKey> open(RegistryStore& store, const std::string& key, bool forWriting = false);
    static std::optional<RegKey> create(RegistryStore& store, const std::string& key);

    // Like a read with a buffer of maxBytes (terminating NUL included):
    // false when the value is missing, not a text, or too long.
    bool queryString(const std::string& name, std::string& out, size_t maxBytes) const;
    // false when missing or not a DWORD.
    bool queryDword(const std::string& name, uint32_t& out) const;
    bool setString(const std::string& name, const std::string& value);
    bool setDword(const std::string& name, uint32_t value);
    const std::string& key() const { return m_key; }

private:
    RegKey(RegistryStore& store, std::string key, bool writable)
        : m_store(&store), m_key(std::move(key)), m_writable(writable) {}
    RegistryStore* m_store;
    std::string m_key;
    bool m_writable;
};

} // namespace plat
