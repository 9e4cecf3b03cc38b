// Reading a file that came from outside (a data sheet, an object directory
// file, a test definition, a settings file) with bounds: only a regular
// file is read, and only up to a size its kind never reaches. A pipe, a
// device or a folder named as the file is refused at once instead of
// being waited on or read for ever.
#pragma once
#include <cstddef>
#include <string>

namespace plat {

enum class FileReadStatus {
    Ok,
    Missing,    // no such file
    Unreadable, // the system refused it, or a folder (error tells why)
    NotRegular, // a pipe, device or socket
    TooLarge,   // larger than the bound
};

struct BoundedFile {
    FileReadStatus status = FileReadStatus::Unreadable;
    std::string bytes; // the content when status is Ok
    std::string error; // the system's text for Missing and Unreadable
};

// The whole file when it is a regular file of at most maxBytes. Opening
// never waits on the file, and a file that grows while it is read is held
// to the same bound.
BoundedFile readBoundedFile(const std::string& path, size_t maxBytes);

// Whether path names a regular file (Ok), without reading or waiting on
// it: for a caller that reads the file its own way afterwards.
FileReadStatus checkRegularFile(const std::string& path, std::string* error = nullptr);

// The refusals in the user's words: "not a regular file" and "larger than
// N MiB", in English or German.
std::string boundedFileProblem(FileReadStatus status, size_t maxBytes, bool english);

} // namespace plat
