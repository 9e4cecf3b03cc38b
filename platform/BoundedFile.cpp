#include "platform/BoundedFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens without waiting (a pipe without a writer returns at once) and
// looks at what path is; Ok for a regular file, whose size st then holds.
FileReadStatus openRegular(const std::string& path, Fd& file, struct stat& st, std::string& error) {
    file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) {
        const int err = errno;
        error = std::strerror(err);
        return err == ENOENT ? FileReadStatus::Missing : FileReadStatus::Unreadable;
    }
    if (::fstat(file.fd, &st) != 0) {
        error = std::strerror(errno);
        return FileReadStatus::Unreadable;
    }
    if (S_ISDIR(st.st_mode)) {
        error = std::strerror(EISDIR);
        return FileReadStatus::Unreadable;
    }
    return S_ISREG(st.st_mode) ? FileReadStatus::Ok : FileReadStatus::NotRegular;
}

} // namespace

FileReadStatus checkRegularFile(const std::string& path, std::string* error) {
    Fd file;
    struct stat st {};
    std::string why;
    const FileReadStatus status = openRegular(path, file, st, why);
    if (error)
        *error = why;
    return status;
}

BoundedFile readBoundedFile(const std::string& path, size_t maxBytes) {
    BoundedFile out;
    Fd file;
    struct stat st {};
    out.status = openRegular(path, file, st, out.error);
    if (out.status != FileReadStatus::Ok)
        return out;
    const int fd = file.fd;
    out.status = FileReadStatus::Unreadable;
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        out.status = FileReadStatus::TooLarge;
        return out;
    }
    std::string bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.error = std::strerror(errno);
            return out;
        }
        if (n == 0)
            break;
        bytes.append(buf, static_cast<size_t>(n));
        if (bytes.size() > maxBytes) {
            out.status = FileReadStatus::TooLarge;
            return out;
        }
    }
    out.status = FileReadStatus::Ok;
    out.bytes = std::move(bytes);
    return out;
}

std::string boundedFileProblem(FileReadStatus status, size_t maxBytes, bool english) {
    switch (status) {
    case FileReadStatus::NotRegular:
        return english ? "not a regular file" : "keine gewöhnliche Datei";
    case FileReadStatus::TooLarge: {
        // In whole MiB when the bound is one, else in bytes.
        const std::string size = maxBytes % (1u << 20) == 0
                                     ? std::to_string(maxBytes >> 20) + " MiB"
                                     : std::to_string(maxBytes) + (english ? " bytes" : " Bytes");
        return english ? "larger than " + size : "größer als " + size;
    }
    default:
        return {};
    }
}

} // namespace plat
