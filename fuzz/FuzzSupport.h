// Shared pieces of the fuzz targets: a private installation (registry,
// folders, no hub) made once per process, prompts that answer OK without
// printing, and a reader that takes typed values off the front of the
// input.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include "platform/Prompts.h"

namespace fuzzsupport {

// A temporary folder of the process with the environment variables the
// stand-ins read pointed into it, so that a target never touches the
// user's settings. Made on first use under $TMPDIR (scripts/fuzz.sh points
// it at /dev/shm, where the file writes' fsync costs nothing); removed at
// a normal exit, left behind for a look after a crash.
inline const std::string& privateDir() {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tamsel-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        // A copy that outlives the static this lambda initialises.
        static const std::string* const removeAtExit = new std::string(pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*removeAtExit, ignored);
        });
        ::setenv("TAMSEL_REGISTRY", (pattern + "/registry.reg").c_str(), 1);
        ::setenv("TAMSEL_WINDIR", pattern.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (pattern + "/state").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
        ::setenv("TAMSEL_CANHUB", "127.0.0.1:1/none", 1);
        return pattern;
    }();
    return dir;
}

// Prompts that show nothing and answer every question with OK (a file
// choice with Cancel), installed as the process-wide handler.
inline void quietPrompts() {
    static plat::HeadlessPrompts prompts{[](const std::string&) {}};
    plat::setPrompts(&prompts);
}

// Takes values off the front of the input; past its end every value is 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    size_t left() const { return m_size - m_pos; }
    bool empty() const { return left() == 0; }

    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
    bool flag() { return (byte() & 1) != 0; }

    // Up to n bytes (fewer at the end of the input).
    std::string_view bytes(size_t n) {
        n = std::min(n, left());
        std::string_view out(reinterpret_cast<const char*>(m_data + m_pos), n);
        m_pos += n;
        return out;
    }
    std::string_view rest() { return bytes(left()); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

} // namespace fuzzsupport
