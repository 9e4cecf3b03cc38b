/*
 * Serializes read-modify-write of small shared files across processes. FileLock takes a
 * non-blocking flock on path + ".lock", retrying with growing pauses up to the limit from
 * setLockWaitLimit, and once it holds the lock deletes temporaries left by dead writers.
 * replaceFile writes the content into a fresh temporary beside path and renames it over the
 * original.
 */
#include "platform/FileLock.h"

#include "platform/BoundedFile.h"

#include "platform/Paths.h"
#include "platform/Text.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <filesystem>

namespace plat::detail {

namespace {
using std::chrono::milliseconds;

// Atomic, as it may be set while other threads construct locks; each FileLock reads it once, at
// the start of its wait.
std::atomic<milliseconds::rep> g_lockWaitLimitMs{5000};

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// A temporary file of replaceFile is named path + ".tmp" + "<pid>.XXXXXX";
// older builds named it path + ".tmpXXXXXX" (XXXXXX: six letters or digits).
bool isTemplateTail(const std::string& s) {
    return s.size() == 6 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Signal 0 only probes; EPERM means the process exists but belongs to another user, so it counts
// as alive.
bool processAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Whether the temporary file whose name ends with tail (what follows
// ".tmp") was left by a writer that is gone. Called under the lock, so
// that no writer of an older build, which wrote only under this lock
// too, is still writing its file.
bool isStaleTemporary(const std::string& tail) {
    if (isTemplateTail(tail))
        return true;
    // The current form is "<pid>.XXXXXX": a dot at index 1 to 9, only digits before it and six
    // alphanumerics after it, e.g. "4213.a1B2c3" gives pid 4213, which is stale only if that
    // process is gone.
    const size_t dot = tail.find('.');
    if (dot == 0 || dot == std::string::npos || dot > 9 || !isTemplateTail(tail.substr(dot + 1)))
        return false;
    const std::string digits = tail.substr(0, dot);
    if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return false;
    const long pid = std::stol(digits);
    return pid > 0 && !processAlive(static_cast<pid_t>(pid));
}

void removeStaleTemporaries(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "/f" gives the folder "/" and "f" gives ".", so the listing and the joined names stay valid.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            isStaleTemporary(name.substr(prefix.size())))
            stale.push_back(dir + "/" + name);
    }
    ::closedir(d);
    // Unlinked after closedir, so the directory does not change while readdir walks it.
    for (const auto& file : stale)
        ::unlink(file.c_str());
}

} // namespace

milliseconds setLockWaitLimit(milliseconds limit) { return milliseconds(g_lockWaitLimitMs.exchange(limit.count())); }

FileLock::FileLock(const std::string& path) {
    std::string dir = parentOf(path);
    if (!dir.empty())
        makeDirs(dir);
    const std::string lockPath = path + ".lock";
    m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
        return;
    // Another process holds the lock for one short read-modify-write; one
    // that holds it for longer hangs or is stopped, so waiting is bounded.
    const milliseconds limit(g_lockWaitLimitMs.load());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    milliseconds pause(1);
    while (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        const auto now = std::chrono::steady_clock::now();
        // Any error other than EWOULDBLOCK gives up at once without a message; EWOULDBLOCK gives
        // up only once the deadline has passed.
        if (errno != EWOULDBLOCK || now >= deadline) {
            if (errno == EWOULDBLOCK)
                // Formatted in the C locale, like every number the program writes.
                std::fputs(format("%s is locked by another process (lock file %s); gave up after %g s\n", path.c_str(),
                                  lockPath.c_str(), static_cast<double>(limit.count()) / 1000.0)
                               .c_str(),
                           stderr);
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        // Pauses double from 1 ms to a cap of 50 ms (1, 2, 4, 8, 16, 32, 50, 50 ...) and are cut
        // to the time left, rounded up to whole milliseconds.
        std::this_thread::sleep_for(std::min(pause, std::chrono::ceil<milliseconds>(deadline - now)));
        pause = std::min(pause * 2, milliseconds(50));
    }
    removeStaleTemporaries(path);
}

FileLock::~FileLock() {
    if (m_fd >= 0) {
        flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}

bool readWholeFile(const std::string& path, std::string& out, bool& exists) {
    out.clear();
    BoundedFile file = readBoundedFile(path, kSettingsFileMaxBytes);
    // Every status but Missing counts as existing, so a pipe or an oversized file reports exists =
    // true while the call returns false.
    exists = file.status != FileReadStatus::Missing;
    switch (file.status) {
    case FileReadStatus::Ok:
        out = std::move(file.bytes);
        return true;
    case FileReadStatus::Missing:
        return true;
    case FileReadStatus::NotRegular:
        errno = EINVAL;
        return false;
    case FileReadStatus::TooLarge:
        errno = EFBIG;
        return false;
    case FileReadStatus::Unreadable:
        break;
    }
    return false;
}

bool mayReplace(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (::geteuid() != 0)
        return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
    // Root may write anything; a file its owner made read-only stays so.
    const mode_t writeBits = st.st_uid == 0 ? S_IWUSR : (S_IWUSR | S_IWGRP | S_IWOTH);
    return (st.st_mode & writeBits) != 0;
}

bool replaceFile(const std::string& path, const std::string& content) {
    if (!mayReplace(path)) {
        errno = EACCES;
        return false;
    }
    std::string dir = parentOf(path);
    if (!dir.empty() && !makeDirs(dir))
        return false;
    // mkstemp replaces the trailing XXXXXX, giving a name of the "<pid>.XXXXXX" form that
    // isStaleTemporary recognises.
    std::string tmp = path + ".tmp" + std::to_string(::getpid()) + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return false;
    struct stat st {};
    // The temporary gets the old file's permission bits, so the rename does not change them; a new
    // file gets 0644.
    if (::stat(path.c_str(), &st) == 0)
        fchmod(fd, st.st_mode & 07777);
    else
        fchmod(fd, 0644);
    const char* p = content.data();
    size_t left = content.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // fsync comes before the rename, so the content is on disk before the name points at it.
    if (ok && fsync(fd) != 0)
        ok = false;
    if (::close(fd) != 0)
        ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0)
        ok = false;
    // On any failure the temporary is removed and path keeps its old content.
    if (!ok)
        ::unlink(tmp.c_str());
    return ok;
}

} // namespace plat::detail
