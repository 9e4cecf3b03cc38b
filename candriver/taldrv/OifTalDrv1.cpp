/*
 * Forwards the common back-end calls to a port driver that exports the tal function set, binding
 * its entry points by name. The driver owns the handles: lock returns its handle, and unlock,
 * filter, measurement, send and receive pass that handle straight through. result() turns each
 * return into the common error, GTAL_ERR_RX_EMPTY on nonzero or the driver's talError for that
 * handle on zero. The rate for measureInit is handed over through the profile file.
 */
#include "candriver/taldrv/OifTalDrv1.h"

#include "candriver/DebugTrace.h"
#include "platform/Profile.h"
#include "platform/Text.h"

namespace gtal {

OifTalDrv1::OifTalDrv1(int slot) : OifBase("OIFTALDRV1", slot, GTAL_ERR_RX_EMPTY) {}

bool OifTalDrv1::resolve() {
    // Type, name, version and section name have stated fall-backs; the
    // rest is the port driver.
    m_lib.bind(m_driverType, "talDriverType");
    m_lib.bind(m_driverName, "talDriverName");
    m_lib.bind(m_getVersion, "talGetVersion");
    m_lib.bind(m_iniSection, "talGetIniSectionName");
    // The required names are chained with &&, so the first missing one ends binding and makes
    // resolve fail; the four binds above have their results ignored.
    return m_lib.bind(m_boardInit, "talBoardInit") && m_lib.bind(m_shutDown, "talShutDown") &&
           m_lib.bind(m_lock, "talLock") && m_lib.bind(m_unlock, "talUnlock") &&
           m_lib.bind(m_setFilter, "talSetAcceptanceFilter") && m_lib.bind(m_measureInit, "talMeasureInit") &&
           m_lib.bind(m_measureStart, "talMeasureStart") && m_lib.bind(m_measureStop, "talMeasureStop") &&
           m_lib.bind(m_send, "talSendMessage") && m_lib.bind(m_get, "talGetMessage") &&
           m_lib.bind(m_error, "talError");
}

void OifTalDrv1::forgetEntryPoints() {
    m_boardInit = nullptr;
    m_driverType = nullptr;
    m_driverName = nullptr;
    m_getVersion = nullptr;
    m_shutDown = nullptr;
    m_lock = nullptr;
    m_unlock = nullptr;
    m_setFilter = nullptr;
    m_measureInit = nullptr;
    m_measureStart = nullptr;
    m_measureStop = nullptr;
    m_send = nullptr;
    m_get = nullptr;
    m_error = nullptr;
    m_iniSection = nullptr;
}

// talBoardInit returns nonzero on success; on zero the driver's error for handle 0 becomes the
// common error.
bool OifTalDrv1::openDriver() {
    if (m_boardInit() != 0)
        return true;
    setCommonError(m_error(0));
    DebugTrace::line("OIFTALDRV1\tgtalBoardInit: talBoardInit failed\n");
    return false;
}

void OifTalDrv1::closeDriver() { m_shutDown(); }

// Nonzero means success; zero fetches talError for the handle. rc is returned either way.
int32_t OifTalDrv1::result(int32_t rc, uint32_t handle) {
    setCommonError(rc != 0 ? GTAL_ERR_RX_EMPTY : m_error(handle));
    return rc;
}

// Gives -2 when the driver cannot be opened and 0xFFFF when it exports no type function.
int32_t OifTalDrv1::driverType() {
    if (!ensureOpen())
        return -2;
    return m_driverType ? m_driverType() : 0xFFFF;
}

// The name is copied into m_name so the returned pointer does not depend on the driver's string; a
// null name gets the fall-back.
const char* OifTalDrv1::driverName() {
    if (!ensureOpen() || !m_driverName)
        return "TALDRV1-???";
    const char* n = m_driverName();
    m_name = n ? n : "TALDRV1-???";
    return m_name.c_str();
}

// Each driver word is taken as signed 16-bit and widened, so 0xFFFF becomes 0xFFFFFFFF. The three
// slots are filled as info->size allows, version[i] needing 8+4i.
int32_t OifTalDrv1::getVersion(DriverVersionInfo* info) {
    if (!ensureOpen())
        return 0;
    TalVersion v{};
    if (m_getVersion)
        m_getVersion(&v);
    for (int i = 0; i < 3; ++i)
        if (info->size >= static_cast<uint32_t>(8 + 4 * i))
            info->version[i] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v.word[i])));
    return 1;
}

// A handle of 0 means failure.
uint32_t OifTalDrv1::lock() {
    if (!ensureOpen())
        return 0;
    uint32_t h = m_lock();
    setCommonError(h != 0 ? GTAL_ERR_RX_EMPTY : m_error(0));
    DebugTrace::line("OIFTALDRV1\tgtalLock: handle=%u\n", h);
    return h;
}

uint32_t OifTalDrv1::lockPort(uint32_t port) {
    DebugTrace::line("OIFTALDRV1\tgtalLockPort: port=%u\n", port);
    setCommonError(GTAL_ERR_NOT_IMPLEMENTED);
    return 0;
}

int32_t OifTalDrv1::unlock(uint32_t handle) {
    if (!ensureOpen())
        return 0;
    return result(m_unlock(handle), handle);
}

int32_t OifTalDrv1::setAcceptanceFilter(uint32_t handle, uint32_t code, uint32_t mask, uint32_t codeXtd,
                                        uint32_t maskXtd) {
    if (!ensureOpen())
        return 0;
    return result(m_setFilter(handle, code, mask, codeXtd, maskXtd), handle);
}

// The rate goes to the driver through the profile, not as an argument. After specialBaudrate, 0
// becomes 125000, and 250000 is written as Baudrate=250 in the driver's section, or DUZuva when it
// names none, before talMeasureInit is called.
int32_t OifTalDrv1::measureInit(uint32_t handle, uint32_t bitRate) {
    if (!ensureOpen())
        return 0;
    // The section function is called twice, and the fall-back applies when it is missing or
    // returns null.
    std::string section = m_iniSection && m_iniSection() ? m_iniSection() : "DUZuva";
    bitRate = specialBaudrate(bitRate);
    if (bitRate == 0)
        bitRate = 125000;
    plat::ProfileFile(profilePath())
        .writeString(section, "Baudrate", plat::format("%lu", static_cast<unsigned long>(bitRate / 1000)));
    return result(m_measureInit(handle), handle);
}

int32_t OifTalDrv1::measureInitBtr(uint32_t, uint32_t, uint32_t) {
    setCommonError(GTAL_ERR_NOT_IMPLEMENTED);
    return 0;
}

int32_t OifTalDrv1::measureStart(uint32_t handle) {
    if (!ensureOpen())
        return 0;
    return result(m_measureStart(handle), handle);
}

int32_t OifTalDrv1::measureStop(uint32_t handle) {
    if (!ensureOpen())
        return 0;
    return result(m_measureStop(handle), handle);
}

// The caller's message is copied so clamping dlc to 8 leaves it unchanged; only the low byte of
// dlc is tested.
int32_t OifTalDrv1::sendMessage(uint32_t handle, const CanMessage* msg) {
    if (!ensureOpen())
        return 0;
    if (!msg) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return 0;
    }
    CanMessage out = *msg;
    if ((out.dlc & 0xFF) > 8)
        out.dlc = 8;
    return result(m_send(handle, &out), handle);
}

// msg is written only when the driver returns a frame, with dlc clamped to 8 as on send.
int32_t OifTalDrv1::getMessage(uint32_t handle, CanMessage* msg) {
    if (!ensureOpen())
        return 0;
    if (!msg) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return 0;
    }
    CanMessage in{};
    int32_t rc = m_get(handle, &in);
    if (rc != 0) {
        if ((in.dlc & 0xFF) > 8)
            in.dlc = 8;
        *msg = in;
    }
    return result(rc, handle);
}

} // namespace gtal
