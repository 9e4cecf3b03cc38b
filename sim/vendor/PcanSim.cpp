// Simulated PEAK adapter library: the USB adapter (PCAN_SIM_USB) or the
// parallel-port dongle, one controller on the virtual bus. Broken builds
// for the failure paths: PCAN_SIM_OMIT_READ leaves CAN_Read out,
// PCAN_SIM_INIT_FAILS makes CAN_Init fail (result from
// TAMSEL_SIM_PCAN_INIT_RESULT, default "resource not available").
#include "candriver/peak/PeakApi.h"
#include "sim/vendor/SimCanAdapter.h"
#include "sim/vendor/SimExport.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Guards the one adapter and the flags below. init and the exported calls other than
// CAN_VersionInfo hold it while they use this state.
std::mutex g_mutex;
std::unique_ptr<simvendor::SimCanAdapter> g_adapter;
bool g_init = false;
// Set by init from msgType. It decides whether CAN_Write takes extended ids and whether the
// adapter receives extended frames at all.
bool g_extended = false;
int g_rcvEventFd = -1; // CAN_SetRcvEvent; kept for the adapter of the next CAN_Init

#ifdef PCAN_SIM_USB
constexpr const char* kVersion = "PCAN_USB 2.3 (simulated PCAN-USB adapter on the virtual CAN bus)";
#else
constexpr const char* kVersion = "PCAN_DNG V2.1 (simulated parallel-port dongle on the virtual CAN bus)";
#endif

// Shared by both CAN_Init forms; the high byte of btr is BTR0 and the low byte BTR1. The adapter
// is reused across repeated inits. It goes offline before being reconfigured and back online
// afterwards, which empties its queue, so nothing from the previous setup is delivered. Under
// PCAN_SIM_INIT_FAILS the result is parsed from the environment by strtoul with base 0, so
// 0x-prefixed values are read as hex, and no state is touched.
uint32_t init(uint16_t btr, int32_t msgType) {
#ifdef PCAN_SIM_INIT_FAILS
    (void)btr;
    (void)msgType;
    const char* v = std::getenv("TAMSEL_SIM_PCAN_INIT_RESULT");
    return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0)) : static_cast<uint32_t>(PCAN_ERR_RESOURCE);
#else
    std::lock_guard<std::mutex> lock(g_mutex);
    if (msgType != PCAN_INIT_TYPE_ST && msgType != PCAN_INIT_TYPE_EX)
        return PCAN_ERR_ILLPARAMVAL;
    if (!g_adapter)
        g_adapter = std::make_unique<simvendor::SimCanAdapter>("pcan");
    // connect returns true at once when already connected, so a repeated init keeps the same link.
    if (!g_adapter->connect())
        return PCAN_ERR_NOVXD;
    g_adapter->goOffline();
    g_adapter->setBitrate(simvendor::bitrateOfBtr(static_cast<uint8_t>(btr >> 8), static_cast<uint8_t>(btr & 0xFF)));
    g_extended = msgType == PCAN_INIT_TYPE_EX;
    g_adapter->setAcceptExtended(g_extended);
    g_adapter->setNotifyFd(g_rcvEventFd);
    g_adapter->goOnline();
    g_init = true;
    return PCAN_ERR_OK;
#endif
}

// Caller holds g_mutex. Each bus state gives one PCAN error bit. With no adapter, or when
// error-active, the result is PCAN_ERR_OK.
uint32_t statusBits() {
    if (!g_adapter)
        return PCAN_ERR_OK;
    switch (g_adapter->busState()) {
    case simvendor::BusState::BusOff:
        return PCAN_ERR_BUSOFF;
    case simvendor::BusState::ErrorPassive:
        return PCAN_ERR_BUSHEAVY;
    case simvendor::BusState::ErrorWarning:
        return PCAN_ERR_BUSLIGHT;
    default:
        return PCAN_ERR_OK;
    }
}

} // namespace

#ifdef PCAN_SIM_USB
SIM_EXPORT uint32_t CAN_Init(uint16_t btr0btr1, int32_t msgType) { return init(btr0btr1, msgType); }
#else
SIM_EXPORT uint32_t CAN_Init(uint16_t btr0btr1, int32_t msgType, int32_t hwType, uint32_t ioPort, uint16_t interrupt) {
    // The dongle form checks the hardware type, a nonzero I/O port and an interrupt of 0 to 15.
    // These values are not used beyond that check.
    if (hwType != PCAN_HW_DONGLE_SJA && hwType != PCAN_HW_DONGLE_SJA_EPP)
        return PCAN_ERR_ILLPARAMVAL;
    if (ioPort == 0 || interrupt > 15)
        return PCAN_ERR_ILLPARAMVAL;
    return init(btr0btr1, msgType);
}
#endif

// Releasing the adapter joins its pump thread while g_mutex is held. g_rcvEventFd is kept for the
// next CAN_Init.
SIM_EXPORT uint32_t CAN_Close(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_init = false;
    if (g_adapter)
        g_adapter->disconnect();
    g_adapter.reset();
    return PCAN_ERR_OK;
}

SIM_EXPORT uint32_t CAN_Status(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return statusBits();
}

SIM_EXPORT uint32_t CAN_Write(const PcanMsg* msg) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Before init, or after CAN_Close, writes fail with PCAN_ERR_RESOURCE. An extended frame is
    // refused with PCAN_ERR_ILLPARAMTYPE when init chose standard only.
    if (!g_init || !g_adapter)
        return PCAN_ERR_RESOURCE;
    if (!msg)
        return PCAN_ERR_ILLPARAMVAL;
    bool xtd = (msg->msgType & PCAN_MSGTYPE_EXTENDED) != 0;
    if (xtd && !g_extended)
        return PCAN_ERR_ILLPARAMTYPE;
    if (msg->len > 8)
        return PCAN_ERR_ILLPARAMVAL;
    if (g_adapter->busState() == simvendor::BusState::BusOff)
        return PCAN_ERR_BUSOFF;
    CanMessage out{};
    out.id = xtd ? ((msg->id & CANMSG_EXT_ID_MASK) | CANMSG_EXTENDED_FLAG) : (msg->id & CANMSG_STD_ID_MASK);
    out.rtr = (msg->msgType & PCAN_MSGTYPE_RTR) ? 1 : 0;
    out.dlc = msg->len;
    std::memcpy(out.data, msg->data, msg->len);
    return g_adapter->send(out) ? PCAN_ERR_OK : PCAN_ERR_QXMTFULL;
}

#ifndef PCAN_SIM_OMIT_READ
SIM_EXPORT uint32_t CAN_Read(PcanMsg* msg) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_init || !g_adapter)
        return PCAN_ERR_RESOURCE;
    if (!msg)
        return PCAN_ERR_ILLPARAMVAL;
    simvendor::RxItem item;
    if (!g_adapter->take(item))
        return PCAN_ERR_QRCVEMPTY;
    *msg = PcanMsg{};
    // An Overrun item becomes PCAN_ERR_QOVERRUN with msg zeroed and no frame, so the caller must
    // read again for the next frame. A state item becomes a status message whose id holds the
    // current status bits, which may differ from the state at the time of the event.
    switch (item.kind) {
    case simvendor::RxItem::Overrun:
        return PCAN_ERR_QOVERRUN;
    case simvendor::RxItem::State:
        msg->msgType = PCAN_MSGTYPE_STATUS;
        msg->len = 4;
        msg->id = statusBits();
        return PCAN_ERR_OK;
    case simvendor::RxItem::Frame:
        break;
    }
    bool xtd = (item.msg.id & CANMSG_EXTENDED_FLAG) != 0;
    msg->id = xtd ? (item.msg.id & CANMSG_EXT_ID_MASK) : (item.msg.id & CANMSG_STD_ID_MASK);
    msg->msgType = static_cast<uint8_t>((xtd ? PCAN_MSGTYPE_EXTENDED : 0) | (item.msg.rtr ? PCAN_MSGTYPE_RTR : 0));
    // Capping the length at 8 keeps the memcpy inside data.
    msg->len = static_cast<uint8_t>(std::min<unsigned>(item.msg.dlc & 0xFF, 8));
    std::memcpy(msg->data, item.msg.data, msg->len);
    return PCAN_ERR_OK;
}
#endif

SIM_EXPORT uint32_t CAN_SetRcvEvent(const int* eventFd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Stored even with no adapter, so that the next init installs it. A null pointer stores -1,
    // which means none.
    g_rcvEventFd = eventFd ? *eventFd : -1;
    if (g_adapter)
        g_adapter->setNotifyFd(g_rcvEventFd);
    return PCAN_ERR_OK;
}

SIM_EXPORT uint32_t CAN_VersionInfo(char* text, uint32_t size) {
    if (!text || size == 0)
        return PCAN_ERR_ILLPARAMVAL;
    // At most size - 1 characters are copied and the text is always terminated; a size of 1 gives
    // an empty string.
    std::strncpy(text, kVersion, size - 1);
    text[size - 1] = '\0';
    return PCAN_ERR_OK;
}
