// Read-modify-write of small shared files (registry store, profile files):
// an exclusive lock on a side file serializes the writers of all processes,
// and the new content replaces the file by rename, so that a reader never
// sees half a file and no writer loses another's change.
#pragma once
#include <string>

namespace plat::detail {

class FileLock {
public:
    // Locks path + ".lock" (created as needed, with its folder); blocks
    // until the lock is granted. locked() is false when the lock file
    // cannot be created.
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return m_fd >= 0; }
private:
    int m_fd = -1;
};

// The whole file; false when it cannot be read. A missing file reads as
// empty with exists = false.
bool readWholeFile(const std::string& path, std::string& out, bool& exists);

// Writes a temporary file next to path and renames it over path; the
// mode of an existing file is kept.
bool replaceFile(const std::string& path, const std::string& content);

} // namespace plat::detail
