/*
 * Owns the back-ends, tries them in a fixed order and remembers which one is current. setInterface
 * hands the same driver name and section to every back-end; boardInit then keeps the first
 * back-end whose initialisation succeeds, and testDriver probes all of them and fills the caller's
 * version record. m_current is set before each back-end is called and cleared when a search ends
 * without a choice. The tal functions add profile reading, write-back and message boxes on top of
 * the same calls.
 */
#include "candriver/GtalLibrary.h"

#include "candriver/DebugTrace.h"
#include "candriver/MessageBoxes.h"
#include "candriver/ncd/OifCanLib.h"
#include "candriver/linux/OifLinux.h"
#include "candriver/peak/OifPeakDrv.h"
#include "candriver/softing/OifSoftLib.h"
#include "candriver/taldrv/OifTalDrv1.h"
#include "platform/Profile.h"
#include "platform/Prompts.h"
#include "platform/Text.h"

#include <cstdlib>
#include <cstring>

namespace gtal {

GtalLibrary& GtalLibrary::instance() {
    // Function-local static: built on first use with initialisation the language makes
    // thread-safe, and destroyed at process exit.
    static GtalLibrary lib;
    return lib;
}

GtalLibrary::GtalLibrary() {
    // The second argument is each back-end's per-thread error slot; OifBase keeps eight slots, and
    // the seven back-ends here use 0 to 6.
    m_backends.push_back(std::make_unique<OifCanLib>(OifCanLib::Flavour::Plain, 0));
    m_backends.push_back(std::make_unique<OifCanLib>(OifCanLib::Flavour::Pascal, 1));
    m_backends.push_back(std::make_unique<OifSoftLib>(2));
    m_backends.push_back(std::make_unique<OifTalDrv1>(3));
    m_backends.push_back(std::make_unique<OifPeakDrv>(4));
    m_backends.push_back(std::make_unique<OifLinux>(OifLinux::Kind::SocketCan, 5));
    m_backends.push_back(std::make_unique<OifLinux>(OifLinux::Kind::Socketcand, 6));
}

// Nothing is shut down here: at process exit the driver libraries, loaded
// after this one, are finalised before it (and join their own threads
// then), so calling into them now would reach code that is already torn
// down. Releasing the back-ends unloads what is still loaded.
GtalLibrary::~GtalLibrary() = default;

int32_t GtalLibrary::setInterface(const char* driverLibrary, const char* section, uint32_t reserved) {
    plat::ProfileFile ini(profilePath());
    // Re-read on every setInterface, so a change to [DEBUG] Print takes effect at the next call.
    DebugTrace::setEnabled(ini.getInt("DEBUG", "Print", 0) != 0);
    for (auto& b : m_backends) {
        m_current = b.get();
        // Each back-end receives the same name; it decides later in boardInit, through acceptsName
        // and loading, whether the name is meant for it.
        b->setInterface(driverLibrary, section, reserved);
    }
    // A changed interface leaves no back-end current until boardInit chooses one; the result is 1
    // in every case.
    m_current = nullptr;
    return 1;
}

int32_t GtalLibrary::boardInit() {
    for (auto& b : m_backends) {
        m_current = b.get();
        // The first back-end that initialises wins and the ones after it are not tried: if 0 and 1
        // fail and 2 succeeds, current stays on back-end 2.
        if (b->boardInit(false))
            return 1;
    }
    m_current = nullptr;
    return 0;
}

void GtalLibrary::storeNames(DriverVersionInfo* info, uint32_t size) {
    if (!m_current)
        return;
    // A name pointer is written only when the caller's record reaches past the end of that field,
    // so a shorter record is never written beyond its size.
    if (size >= offsetof(DriverVersionInfo, interfaceTypeName) + sizeof(void*))
        info->interfaceTypeName = m_current->interfaceTypeName();
    if (size >= offsetof(DriverVersionInfo, driverName) + sizeof(void*))
        info->driverName = m_current->driverName();
}

namespace {
// The record is the caller's: never write beyond its size, and zero it up
// to the size this library answers.
uint32_t prepareRecord(DriverVersionInfo* info) {
    // The size is capped at GTAL_VERSIONINFO_MAX, everything after the size field up to that size
    // is zeroed, and the capped size is written back; a size smaller than the size field itself is
    // left as it is.
    uint32_t size = std::min<uint32_t>(info->size, GTAL_VERSIONINFO_MAX);
    if (size > sizeof(info->size))
        std::memset(reinterpret_cast<char*>(info) + sizeof(info->size), 0, size - sizeof(info->size));
    if (size >= sizeof(info->size))
        info->size = size;
    return size;
}
} // namespace

int32_t GtalLibrary::getVersion(DriverVersionInfo* info) {
    if (!info || !m_current)
        return 0;
    uint32_t size = prepareRecord(info);
    int32_t rc = m_current->getVersion(info);
    // Names are stored only after the back-end reported success.
    if (rc == 0)
        return 0;
    storeNames(info, size);
    return rc;
}

int32_t GtalLibrary::testDriver(const char* driverLibrary, const char* section, uint32_t reserved,
                                DriverVersionInfo* info) {
    if (!info)
        return 0;
    // The back-end in use is shut down first, since the probing below loads and unloads driver
    // libraries.
    if (m_current)
        m_current->shutDown();
    setInterface(driverLibrary, section, reserved);
    const char* found[GTAL_FOUND_MAX] = {};
    size_t n = 0;
    for (auto& b : m_backends) {
        m_current = b.get();
        // boardInit(true) only loads and resolves, then unloads again; the names of the back-ends
        // that pass are collected, at most GTAL_FOUND_MAX of them.
        if (b->boardInit(true) && n < GTAL_FOUND_MAX)
            found[n++] = b->interfaceTypeName();
    }
    uint32_t size = prepareRecord(info);
    int32_t rc = 0;
    // Second pass: the first back-end whose full test succeeds fills the record and stays current;
    // if none succeeds, m_current is left on the last back-end tried.
    for (auto& b : m_backends) {
        m_current = b.get();
        rc = b->testDriver(driverLibrary, section, reserved, info);
        if (rc)
            break;
    }
    storeNames(info, size);
    // The found-interface array is copied only when the record holds all of it.
    if (size >= offsetof(DriverVersionInfo, foundInterfaces) + sizeof(found))
        std::memcpy(info->foundInterfaces, found, sizeof(found));
    return rc;
}

int32_t GtalLibrary::talBoardInit() {
    plat::ProfileFile ini(profilePath());
    // The entry is cut to 259 characters; an empty entry leads to a warning box and a fixed
    // fallback name.
    std::string driver = ini.getString("GTALSIM", "Driver", "").substr(0, 259);
    if (driver.empty()) {
        MessageBoxes::direct(plat::format("Error in duzuva.ini in section [%s]:\nEntry 'Driver' not "
                                          "found.\n\n",
                                          "GTALSIM") +
                                 "Use default Orvane driver nexdrvms.dll.",
                             plat::MB_OK | plat::MB_ICONWARNING);
        driver = "nexdrvms.dll";
    }
    // The name actually used is written back, so a missing entry gets filled in the file.
    ini.writeString("GTALSIM", "Driver", driver);
    if (!setInterface(driver.c_str(), "GTALSIM", 0)) {
        MessageBoxes::direct("Could not set interface.", plat::MB_OK);
        return 0;
    }
    // Reset to "-" before the search, so a failed search leaves "-" instead of the result of an
    // earlier run.
    ini.writeString("GTALSIM", "FoundDriver", "-");
    ini.writeString("GTALSIM", "FoundInterface", "-");
    int32_t rc = boardInit();
    if (rc && m_current) {
        ini.writeString("GTALSIM", "FoundDriver", m_current->driverName());
        ini.writeString("GTALSIM", "FoundInterface", m_current->interfaceTypeName());
    }
    return rc;
}

int32_t GtalLibrary::talMeasureInit(uint32_t handle) {
    plat::ProfileFile ini(profilePath());
    std::string text = ini.getString("GTALSIM", "Baudrate", "").substr(0, 28);
    if (text.empty()) {
        MessageBoxes::direct(plat::format("Error in duzuva.ini in section [%s]:\nEntry 'Baudrate' not "
                                          "found.\n\n",
                                          "GTALSIM") +
                                 "Use default baudrate 125 kBaud.",
                             plat::MB_OK | plat::MB_ICONWARNING);
        text = "125";
    }
    char* end = nullptr;
    // Base 0 accepts decimal, hex with 0x and octal with a leading 0: "0x7D" gives 125, "0125"
    // gives 85, and trailing characters such as "125k" are ignored. Unparsable or negative text
    // falls back to 125.
    long kbit = std::strtol(text.c_str(), &end, 0);
    if (end == text.c_str() || kbit < 0)
        kbit = 125;
    // The text as read is written back, not the number it parsed to.
    ini.writeString("GTALSIM", "Baudrate", text);
    if (!m_current)
        return 0;
    // The profile value is taken as kbit/s and scaled to bit/s, so 500 becomes 500000.
    return m_current->measureInit(handle, static_cast<uint32_t>(kbit) * 1000u);
}

} // namespace gtal
