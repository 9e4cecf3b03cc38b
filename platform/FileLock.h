// Read-modify-write of small shared files (registry store, profile files):
// an exclusive lock on a side file serializes the writers of all processes,
// and the new content replaces the file by rename, so that a reader never
// sees half a file and no writer loses another's change.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

namespace plat::detail {

// How long a FileLock waits for another process to let go: 5 s unless
// changed (tests shorten it). Returns the limit it replaces.
std::chrono::milliseconds setLockWaitLimit(std::chrono::milliseconds limit);

class FileLock {
public:
    // Locks path + ".lock" (created as needed, with its folder). Waits up
    // to the lock wait limit for another holder; when that passes, it says
    // on standard error which file is locked and locked() is false, as it
    // is when the lock file cannot be created. Once locked, it removes the
    // temporary files that writers which died left beside path.
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Settings and text files are small: one larger than this, or one that is
// no regular file (a pipe, a device), is not read.
inline constexpr size_t kSettingsFileMaxBytes = 16u << 20;

// The whole file; false when it cannot be read (errno tells why: EINVAL
// for no regular file, EFBIG beyond kSettingsFileMaxBytes). A missing file
// reads as empty with exists = false.
bool readWholeFile(const std::string& path, std::string& out, bool& exists);

// False when path exists and may not be written. The mode bits decide,
// for root too: a file without a write bit for its owner (root) or for
// anyone (a file of another user) counts as read-only, although root
// could replace it.
bool mayReplace(const std::string& path);

// Under the FileLock of path: writes a temporary file next to path (its
// name holds the writer's process id) and renames it over path; the mode
// of an existing file is kept. Refuses (false) when mayReplace is false.
bool replaceFile(const std::string& path, const std::string& content);

} // namespace plat::detail
