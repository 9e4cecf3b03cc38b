/*
 * Common machinery of every back-end: driver library loading, the boardInit and shutDown state,
 * the interface settings and error bookkeeping. boardInit loads the library named by setInterface,
 * lets the subclass resolve its entry points and open the hardware, and records progress in
 * m_attempted, m_initialised and m_opened; shutDown undoes each step. Errors are kept both in a
 * shared field and in a per-thread slot, and error turns them into common codes. The free helpers
 * read the profile and copy text into caller buffers.
 */
#include "candriver/OifBase.h"

#include "candriver/DebugTrace.h"
#include "candriver/MessageBoxes.h"
#include "platform/Profile.h"
#include "platform/Prompts.h"
#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace gtal {

namespace {
// Back-ends whose slot is outside 0 to 7 keep only the shared error field.
constexpr int kSlots = 8;
// A failed send on the client's thread must not be hidden by the receive
// thread's next poll: each thread keeps its own last error per back-end.
// Static TLS (initial-exec, 40 bytes): the leak checker's scan of the
// threads at exit crashed on this library's dynamically allocated TLS block.
__attribute__((tls_model("initial-exec"))) thread_local std::array<int32_t, kSlots> t_error{};
__attribute__((tls_model("initial-exec"))) thread_local std::array<bool, kSlots> t_errorSet{};
} // namespace

std::string profilePath() { return plat::ProfileFile::inWindowsDir("DUZUVA.INI"); }

uint32_t specialBaudrate(uint32_t requested) {
    plat::ProfileFile ini(profilePath());
    int special = ini.getInt("Special", "Baudrate", 0);
    // Zero, which is also the result for a missing entry, keeps the requested rate; any other
    // value replaces it and is announced in a back-end box.
    if (special == 0)
        return requested;
    MessageBoxes::backend(plat::format("Baudrate is set to %d Baud (like specified in %s)", special, "DUZUVA.INI"),
                          plat::MB_OK | plat::MB_ICONINFORMATION);
    return static_cast<uint32_t>(special);
}

void copyText(char* dst, size_t size, const std::string& text) {
    if (!dst || size == 0)
        return;
    // One byte is kept for the terminator: a 4-byte buffer gets "abc" of "abcdef" followed by the
    // null character.
    size_t n = std::min(size - 1, text.size());
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

OifBase::OifBase(const char* traceName, int slot, int32_t nothing)
    : m_trace(traceName), m_slot(slot), m_sharedError(nothing) {}

OifBase::~OifBase() = default;

void OifBase::setError(int32_t native) {
    // The shared field gets every error, so a thread without its own slot value reads the latest
    // error from any thread.
    m_sharedError = native;
    if (m_slot >= 0 && m_slot < kSlots) {
        t_error[static_cast<size_t>(m_slot)] = native;
        t_errorSet[static_cast<size_t>(m_slot)] = true;
    }
}

namespace {
// Bit 30 marks a value that is already a common code and so skips translate: setCommonError(3011)
// stores 0x40000BC3, and error clears the bit and returns 3011.
constexpr int32_t kCommonFlag = 0x40000000;
}

void OifBase::setCommonError(int32_t code) { setError(code | kCommonFlag); }

int32_t OifBase::error(uint32_t) {
    int32_t e = lastError();
    if (e & kCommonFlag)
        return e & ~kCommonFlag;
    // Any other value is a native code of the loaded driver, converted by the subclass.
    return translate(e);
}

int32_t OifBase::lastError() const {
    // A thread that has set an error for this back-end sees its own; a thread that has not sees
    // the shared, most recently set one.
    if (m_slot >= 0 && m_slot < kSlots && t_errorSet[static_cast<size_t>(m_slot)])
        return t_error[static_cast<size_t>(m_slot)];
    return m_sharedError;
}

bool OifBase::acceptsName(const std::string& name) const {
    // rfind at position 0 tests only the start: "socketcan:can0" or "socketcand:..." is refused by
    // this default, any other name is accepted.
    return name.rfind("socketcan:", 0) != 0 && name.rfind("socketcand:", 0) != 0;
}

bool OifBase::loadDriver() {
    if (!m_lib.open(m_library)) {
        // Only a refusal shows a box; other load failures are traced, and a missing file stays
        // silent while the remaining back-ends are tried.
        if (m_lib.failure() == DriverLibrary::Failure::Refused) {
            DebugTrace::line("%s\tgtalBoardInit: refused %s: %s\n", m_trace, m_library.c_str(),
                             m_lib.errorText().c_str());
            MessageBoxes::backend(plat::format("The driver library '%s' is this CAN driver library itself and cannot "
                                               "serve as its own driver.",
                                               m_library.c_str()),
                                  plat::MB_OK | plat::MB_ICONERROR);
        } else if (m_lib.failure() != DriverLibrary::Failure::NotFound) {
            DebugTrace::line("%s\tgtalBoardInit: LoadLibrary error = %s\n", m_trace, m_lib.errorText().c_str());
        }
        return false;
    }
    DebugTrace::line("%s\tgtalBoardInit: Load library %s\n", m_trace, m_lib.path().c_str());
    return true;
}

void OifBase::unloadDriver() {
    forgetEntryPoints();
    m_lib.close();
}

int32_t OifBase::boardInit(bool testOnly) {
    // Once initialised, further calls succeed without reloading; after a failed attempt the whole
    // sequence runs again.
    if (m_attempted && m_initialised)
        return 1;
    m_attempted = true;
    m_initialised = false;
    m_opened = false;
    clearFilter();
    // A name the back-end does not accept is reported like a library that cannot be loaded.
    if (!acceptsName(m_library) || !loadDriver()) {
        setCommonError(GTAL_ERR_FILE_ACCESS);
        return 0;
    }
    if (!resolve()) {
        DebugTrace::line("%s\tgtalBoardInit: function set not found in %s\n", m_trace, m_library.c_str());
        unloadDriver();
        setCommonError(GTAL_ERR_FILE_ACCESS);
        return 0;
    }
    if (testOnly) {
        unloadDriver();
        // A test run unloads again and clears m_attempted, so the next real use does a full
        // initialisation.
        m_attempted = false;
        return 1;
    }
    m_opened = openDriver();
    if (!m_opened) {
        unloadDriver();
        return 0;
    }
    m_initialised = true;
    return 1;
}

bool OifBase::ensureOpen() {
    // Lazy first open for a back-end used without boardInit; after a failed attempt it is not
    // retried until shutDown clears m_attempted.
    if (!m_attempted)
        boardInit(false);
    if (!m_initialised) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return false;
    }
    return true;
}

int32_t OifBase::shutDown() {
    // closeDriver runs only for an opened driver, while unloading and the reset always happen, so
    // shutDown on an idle back-end also returns 1.
    if (m_opened)
        closeDriver();
    m_opened = false;
    unloadDriver();
    m_attempted = false;
    m_initialised = false;
    return 1;
}

int32_t OifBase::setNotification(uint32_t, const int*) {
    setCommonError(GTAL_ERR_NOT_IMPLEMENTED);
    return 0;
}

int32_t OifBase::setInterface(const char* driverLibrary, const char* section, uint32_t reserved) {
    // Null pointers become empty strings, and both names are cut to 260 characters.
    m_library = std::string(driverLibrary ? driverLibrary : "").substr(0, 260);
    m_section = std::string(section ? section : "").substr(0, 260);
    m_reserved = reserved;
    return 1;
}

int32_t OifBase::testDriver(const char* driverLibrary, const char* section, uint32_t reserved,
                            DriverVersionInfo* info) {
    setInterface(driverLibrary, section, reserved);
    // A full open, version query and shutdown, so the back-end is left unloaded after a successful
    // test.
    if (!boardInit(false))
        return 0;
    if (info)
        getVersion(info);
    shutDown();
    return 1;
}

} // namespace gtal
