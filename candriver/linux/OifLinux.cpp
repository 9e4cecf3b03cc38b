/*
 * Adapts one LinuxCanPort to the OifBase back-end scheme as a single port with handle 1.
 * loadDriver creates the port from the Driver value, and openDriver opens it once as a
 * reachability check. lockPort hands out the handle. measureInit or measureInitBtr reopens the
 * port at the requested bit rate and reapplies any stored filter, and measureStart enables
 * sendMessage and getMessage until measureStop. portHandle gates the per-handle calls on m_locked,
 * and sending and receiving also need m_measuring.
 */
#include "candriver/linux/OifLinux.h"

#include "candriver/DebugTrace.h"

namespace gtal {

using tamsel::candriver::createLinuxCanPort;
using tamsel::candriver::splitLinuxCanDriver;

OifLinux::OifLinux(Kind kind, int slot)
    : OifBase(kind == Kind::SocketCan ? "OIFSOCKETCAN" : "OIFSOCKETCAND", slot, GTAL_ERR_RX_EMPTY), m_kind(kind) {}

OifLinux::~OifLinux() {
    if (m_port)
        m_port->close();
}

const char* OifLinux::interfaceTypeName() const {
    return m_kind == Kind::SocketCan ? "Linux SocketCAN Interface" : "Linux socketcand Interface";
}

// rfind at position 0 is a prefix test; the SocketCan kind rejects "socketcand:..." because its
// tenth character is 'd', not ':'.
bool OifLinux::acceptsName(const std::string& name) const {
    return name.rfind(m_kind == Kind::SocketCan ? "socketcan:" : "socketcand:", 0) == 0;
}

bool OifLinux::loadDriver() {
    std::string kind, error;
    if (!splitLinuxCanDriver(m_library, kind, m_address))
        return false;
    m_port = createLinuxCanPort(m_library, &error);
    if (!m_port) {
        DebugTrace::line("%s\tgtalBoardInit: %s\n", m_trace, error.c_str());
        return false;
    }
    DebugTrace::line("%s\tgtalBoardInit: Load library %s\n", m_trace, m_library.c_str());
    return true;
}

bool OifLinux::openDriver() {
    // Open once now so that an unreachable interface or gateway fails the
    // initialisation rather than the bit-rate set-up later.
    if (!m_port->open(m_address, 0)) {
        DebugTrace::line("%s\tgtalBoardInit: %s\n", m_trace, m_port->lastErrorText().c_str());
        // The port's code, such as 502 for an unreachable interface or gateway, is handed on
        // unchanged because translate is the identity.
        setCommonError(static_cast<int32_t>(m_port->lastError()));
        return false;
    }
    return true;
}

void OifLinux::closeDriver() {
    // Closing also drops the lock and the measurement state, but the stored filter is kept, unlike
    // unloadDriver.
    m_port->close();
    m_locked = false;
    m_measuring = false;
}

void OifLinux::unloadDriver() {
    if (m_port)
        m_port->close();
    m_port.reset();
    m_locked = false;
    m_measuring = false;
    m_haveFilter = false;
}

int32_t OifLinux::driverType() {
    // Numbers of this library's own for the two Linux families.
    if (!ensureOpen())
        return -2;
    return m_kind == Kind::SocketCan ? 50 : 51;
}

const char* OifLinux::driverName() {
    if (!ensureOpen())
        return "???";
    // Copied into m_name so that the returned pointer stays valid after this call returns.
    m_name = m_port->name();
    return m_name.c_str();
}

int32_t OifLinux::getVersion(DriverVersionInfo* info) {
    if (!ensureOpen())
        return 0;
    // Only the first version word is written, and only when the caller's record reaches offset 8.
    if (info->size >= 8)
        info->version[0] = 522;
    return 1;
}

bool OifLinux::portHandle(uint32_t handle) {
    if (!ensureOpen())
        return false;
    // Only handle 1 exists, and only while it is locked.
    if (handle != 1 || !m_locked) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return false;
    }
    return true;
}

uint32_t OifLinux::lock() { return lockPort(1); }

uint32_t OifLinux::lockPort(uint32_t port) {
    if (!ensureOpen())
        return 0;
    if (port != 1) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return 0;
    }
    if (m_locked) {
        setCommonError(GTAL_ERR_LOCKED);
        return 0;
    }
    m_locked = true;
    return 1;
}

int32_t OifLinux::unlock(uint32_t handle) {
    if (!portHandle(handle))
        return 0;
    m_locked = false;
    return 1;
}

int32_t OifLinux::setAcceptanceFilter(uint32_t handle, uint32_t code, uint32_t mask, uint32_t codeXtd,
                                      uint32_t maskXtd) {
    if (!portHandle(handle))
        return 0;
    // Stored so that openAt can reapply the filter after each reopen, even if the port rejects it
    // now.
    m_haveFilter = true;
    m_filter[0] = code;
    m_filter[1] = mask;
    m_filter[2] = codeXtd;
    m_filter[3] = maskXtd;
    return m_port->setAcceptanceFilter(code, mask, codeXtd, maskXtd) ? 1 : 0;
}

int32_t OifLinux::openAt(uint32_t bitRate) {
    m_measuring = false;
    // A reopen stops measuring, so measureStart is needed again. The rate is passed in kbit/s with
    // truncation, so 500000 opens at 500 and 83333 opens at 83.
    m_port->close();
    if (!m_port->open(m_address, bitRate / 1000)) {
        DebugTrace::line("%s\tgtalMeasureInit: %s\n", m_trace, m_port->lastErrorText().c_str());
        setCommonError(static_cast<int32_t>(m_port->lastError()));
        return 0;
    }
    if (m_haveFilter)
        m_port->setAcceptanceFilter(m_filter[0], m_filter[1], m_filter[2], m_filter[3]);
    return 1;
}

int32_t OifLinux::measureInit(uint32_t handle, uint32_t bitRate) {
    if (!portHandle(handle))
        return 0;
    bitRate = specialBaudrate(bitRate);
    return openAt(bitRate == 0 ? 125000 : bitRate);
}

uint32_t OifLinux::bitRateOfBtr(uint32_t btr0, uint32_t btr1) {
    // brp is the prescaler, and tq counts the sync, tseg1 and tseg2 quanta. For example, btr0 0x00
    // and btr1 0x1C give brp 1 and tq 1+13+2 = 16, so 8000000/16 = 500000.
    uint32_t brp = (btr0 & 0x3F) + 1;
    uint32_t tq = 1 + (btr1 & 0xF) + 1 + ((btr1 >> 4) & 7) + 1;
    return 8000000 / (brp * tq);
}

int32_t OifLinux::measureInitBtr(uint32_t handle, uint32_t btr0, uint32_t btr1) {
    if (!portHandle(handle))
        return 0;
    return openAt(bitRateOfBtr(btr0 & 0xFF, btr1 & 0xFF));
}

int32_t OifLinux::measureStart(uint32_t handle) {
    if (!portHandle(handle))
        return 0;
    if (!m_port->isOpen()) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return 0;
    }
    m_measuring = true;
    return 1;
}

int32_t OifLinux::measureStop(uint32_t handle) {
    if (!portHandle(handle))
        return 0;
    m_measuring = false;
    return 1;
}

int32_t OifLinux::sendMessage(uint32_t handle, const CanMessage* msg) {
    if (!portHandle(handle))
        return 0;
    if (!msg || !m_measuring) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return 0;
    }
    if (!m_port->send(*msg)) {
        setCommonError(static_cast<int32_t>(m_port->lastError()));
        return 0;
    }
    return 1;
}

int32_t OifLinux::getMessage(uint32_t handle, CanMessage* msg) {
    if (!portHandle(handle))
        return 0;
    if (!msg || !m_measuring) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return 0;
    }
    CanMessage in{};
    // Timeout 0 only polls. The port's code (1 when nothing arrived, 101 for an overrun, or a
    // bus-state code) becomes the common error.
    if (!m_port->receive(in, 0)) {
        setCommonError(static_cast<int32_t>(m_port->lastError()));
        return 0;
    }
    if ((in.dlc & 0xFF) > 8)
        in.dlc = 8;
    *msg = in;
    // A successful read resets the common error to 1, meaning nothing to report, so gtalError does
    // not show an older failure.
    setCommonError(GTAL_ERR_RX_EMPTY);
    return 1;
}

} // namespace gtal
