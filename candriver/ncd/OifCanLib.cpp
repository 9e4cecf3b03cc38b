/*
 * Drives a CAN interface through a dynamically loaded ncd driver library, in two flavours that
 * differ in how entry points are spelled and in whether acceptance filters are applied. resolve
 * binds the entry points into m_fn. openDriver reads the driver's channel list into m_channels and
 * builds m_assigned, the application's ports, from the configuration section, falling back to
 * auto-assignment when the section names none. Client handles are 1-based positions in m_assigned:
 * a port must be locked, then measureInit or measureInitBtr opens a driver port and sets timing
 * and acceptance, measureStart activates it, and sendMessage and getMessage move frames. Errors
 * are stored as native codes through setError, and translate turns them into common codes.
 */
#include "candriver/ncd/OifCanLib.h"

#include "candriver/DebugTrace.h"
#include "candriver/MessageBoxes.h"
#include "platform/Prompts.h"
#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace gtal {

namespace {
// Receive queue size requested from the driver for every port opened in openPortFor.
constexpr uint32_t kRxQueueSize = 1024;
// Private codes that getMessage passes through setError; translate turns kErrOverrun into an
// overrun code and kErrChipState into a code chosen from m_chipState.
constexpr uint32_t kErrOverrun = 1000;
constexpr uint32_t kErrChipState = 1001;

// True when a channel's hardware type appears in kTypes; openDriver auto-assigns such channels
// only when the application section names none.
bool autoAssignable(uint32_t hwType) {
    static constexpr uint32_t kTypes[] = {2, 3, 5, 6, 9, 11, 12, 15, 17, 19, 21, 23, 25, 27, 40, 42, 46};
    return std::find(std::begin(kTypes), std::end(kTypes), hwType) != std::end(kTypes);
}
} // namespace

// The flavour picks the trace name given to OifBase; NCD_ERR_QUEUE_EMPTY is the base's third
// argument, and it is the same code the success paths in getMessage leave as the last error.
OifCanLib::OifCanLib(Flavour flavour, int slot)
    : OifBase(flavour == Flavour::Plain ? "OIFCANLIB" : "OIFCANLIBPASCAL", slot, NCD_ERR_QUEUE_EMPTY),
      m_flavour(flavour) {}

const char* OifCanLib::interfaceTypeName() const {
    return m_flavour == Flavour::Plain ? "Orvane ncd Interface" : "Orvane ncd pascal Interface";
}

// Pascal libraries export upper-case names, so "ncdOpenDriver" is looked up as "NCDOPENDRIVER";
// the plain flavour uses the name unchanged.
std::string OifCanLib::fnName(const char* plain) const {
    std::string n = plain;
    if (m_flavour == Flavour::Pascal)
        std::transform(n.begin(), n.end(), n.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return n;
}

bool OifCanLib::resolve() {
    auto b = [this](auto& fn, const char* name) { return m_lib.bind(fn, fnName(name).c_str()); };
    // The && chain stops at the first entry point that fails to bind, which leaves the rest of
    // m_fn null and makes resolve return false.
    bool ok =
        b(m_fn.openDriver, "ncdOpenDriver") && b(m_fn.getDriverConfig, "ncdGetDriverConfig") &&
        b(m_fn.getChannelIndex, "ncdGetChannelIndex") && b(m_fn.getChannelMask, "ncdGetChannelMask") &&
        b(m_fn.openPort, "ncdOpenPort") && b(m_fn.setChannelMode, "ncdSetChannelMode") &&
        b(m_fn.setChannelOutput, "ncdSetChannelOutput") && b(m_fn.setChannelTransceiver, "ncdSetChannelTransceiver") &&
        b(m_fn.setChannelParams, "ncdSetChannelParams") && b(m_fn.setChannelParamsC200, "ncdSetChannelParamsC200") &&
        b(m_fn.setChannelBitrate, "ncdSetChannelBitrate") && b(m_fn.setChannelAcceptance, "ncdSetChannelAcceptance") &&
        b(m_fn.setTimerRate, "ncdSetTimerRate") && b(m_fn.resetClock, "ncdResetClock") &&
        b(m_fn.setNotification, "ncdSetNotification") && b(m_fn.transmit, "ncdTransmit") &&
        b(m_fn.receive1, "ncdReceive1") && b(m_fn.receive, "ncdReceive") &&
        b(m_fn.requestChipState, "ncdRequestChipState") && b(m_fn.flushTransmitQueue, "ncdFlushTransmitQueue") &&
        b(m_fn.flushReceiveQueue, "ncdFlushReceiveQueue") && b(m_fn.getReceiveQueueLevel, "ncdGetReceiveQueueLevel") &&
        b(m_fn.getState, "ncdGetState") && b(m_fn.activateChannel, "ncdActivateChannel") &&
        b(m_fn.deactivateChannel, "ncdDeactivateChannel") && b(m_fn.closePort, "ncdClosePort") &&
        b(m_fn.closeDriver, "ncdCloseDriver") && b(m_fn.getApplConfig, "ncdGetApplConfig") &&
        b(m_fn.setApplConfig, "ncdSetApplConfig");
    // ncdGetChannelVersion is bound outside the chain and its result is ignored, so a library
    // without it still resolves; getVersion checks the pointer before calling it.
    b(m_fn.getChannelVersion, "ncdGetChannelVersion");
    return ok;
}

void OifCanLib::forgetEntryPoints() {
    // Clearing the channel lists together with the pointers keeps stale driver indices from
    // outliving the library they came from.
    m_fn = Fns{};
    m_channels.clear();
    m_assigned.clear();
}

bool OifCanLib::openDriver() {
    NcdStatus rc = m_fn.openDriver();
    if (rc != NCD_SUCCESS) {
        setError(rc);
        return false;
    }
    uint32_t count = 0;
    // The first call only asks for the channel count; the list is then sized, capped at
    // NCD_MAX_CHANNELS, and filled by a second call.
    m_fn.getDriverConfig(&count, nullptr);
    count = std::min<uint32_t>(count, NCD_MAX_CHANNELS);
    m_channels.assign(count, NcdChannelConfig{});
    // A failing second call empties the list, so no channel from a half-filled table is ever used.
    if (count > 0 && m_fn.getDriverConfig(&count, m_channels.data()) != NCD_SUCCESS)
        count = 0;
    m_channels.resize(std::min<size_t>(count, m_channels.size()));
    m_assigned.clear();
    // Per-session receive state is reset, so a reopened driver starts at error active with no
    // overrun and no held frame.
    m_chipState = NCD_CHIP_ERROR_ACTIVE;
    m_overruns = 0;
    m_havePending = false;

    const char* app = m_section.c_str();
    // Application slot i of the section is looked up for each i below the channel count; slots
    // that are unset or that name a channel outside m_channels are skipped, so the ports are
    // numbered densely.
    for (uint32_t i = 0; i < m_channels.size(); ++i) {
        uint32_t type = 0, idx = 0, ch = 0;
        if (m_fn.getApplConfig(app, i, &type, &idx, &ch) != NCD_SUCCESS)
            continue;
        int32_t index = m_fn.getChannelIndex(type, idx, ch);
        if (index >= 0 && static_cast<size_t>(index) < m_channels.size()) {
            Assigned a;
            a.index = static_cast<uint32_t>(index);
            a.mask = m_fn.getChannelMask(type, idx, ch);
            m_assigned.push_back(a);
        }
    }
    // With nothing configured, every channel whose type passes autoAssignable becomes a port, in
    // driver order.
    if (m_assigned.empty()) {
        for (uint32_t i = 0; i < m_channels.size(); ++i) {
            if (!autoAssignable(m_channels[i].hwType))
                continue;
            Assigned a;
            a.index = i;
            a.mask = m_channels[i].channelMask;
            m_assigned.push_back(a);
        }
    }
    // The final assignment is written back to the section, slot p for port p, so the section
    // matches m_assigned.
    for (size_t p = 0; p < m_assigned.size(); ++p) {
        const NcdChannelConfig& c = m_channels[m_assigned[p].index];
        m_fn.setApplConfig(app, static_cast<uint32_t>(p), c.hwType, c.hwIndex, c.hwChannel);
    }
    if (m_assigned.empty()) {
        // The configuration program is a Windows tool; say what is missing.
        DebugTrace::line("%s\tgtalBoardInit: no channel assigned to application %s\n", m_trace, app);
        MessageBoxes::backend(plat::format("No CAN channel is assigned to the application '%s'.\n"
                                           "Assign one with the channel configuration program nexcanconf.exe.",
                                           app),
                              plat::MB_OK | plat::MB_ICONWARNING);
        // The driver stays open only when channel 0 exists and its hardware type is at most 1;
        // channel 0 then becomes the single port, and this fallback is not written back to the
        // section.
        if (m_channels.empty() || m_channels[0].hwType > 1) {
            m_fn.closeDriver();
            setError(NCD_ERR_PORT_IS_OFFLINE);
            return false;
        }
        Assigned a;
        a.index = 0;
        a.mask = m_channels[0].channelMask;
        m_assigned.push_back(a);
    }
    return true;
}

void OifCanLib::closePortOf(Assigned& a) {
    // A port of -1 marks a closed port, which makes the call a no-op and lets callers close
    // without checking first.
    if (a.port >= 0) {
        m_fn.deactivateChannel(a.port, a.mask);
        m_fn.closePort(a.port);
        a.port = -1;
    }
}

void OifCanLib::closeDriver() {
    for (auto& a : m_assigned)
        closePortOf(a);
    m_fn.closeDriver();
}

// Types not listed map to 18, the same value driverType returns when no port is assigned.
int32_t OifCanLib::kindOfHardware(uint32_t hwType) {
    switch (hwType) {
    case 2:
    case 12:
        return 17;
    case 3:
        return 23;
    case 5:
        return 6;
    case 6:
        return 21;
    case 9:
        return 27;
    case 11:
        return 28;
    case 15:
        return 24;
    case 17:
        return 26;
    case 19:
        return 25;
    case 21:
        return 33;
    case 23:
        return 34;
    case 25:
        return 35;
    case 27:
        return 36;
    case 40:
        return 29;
    case 42:
        return 30;
    case 44:
        return 31;
    case 46:
        return 32;
    default:
        return 18;
    }
}

uint8_t OifCanLib::tseg1For(uint32_t bitRate) { return bitRate == 800000 ? 7 : bitRate == 1000000 ? 5 : 13; }

// Returns -2 when the driver could not be opened; otherwise the kind of the first port's channel
// stands for the whole interface.
int32_t OifCanLib::driverType() {
    if (!ensureOpen())
        return -2;
    if (m_assigned.empty())
        return 18;
    return kindOfHardware(m_channels[m_assigned[0].index].hwType);
}

const char* OifCanLib::driverName() {
    if (!ensureOpen())
        return "???";
    if (m_assigned.empty()) {
        m_name = "ncd driver configuration";
    } else {
        const NcdChannelConfig& c = m_channels[m_assigned[0].index];
        // The channel name may fill its array without a terminator, so the copy is bounded by
        // strnlen.
        m_name.assign(c.name, strnlen(c.name, sizeof c.name));
    }
    return m_name.c_str();
}

// Fills as many version words as info->size allows: with size 16, version[0], version[1] and
// version[2] are written and version[3] is left untouched because 16 < 20. The channel words stay
// zero when the optional entry point is missing or no port is assigned.
int32_t OifCanLib::getVersion(DriverVersionInfo* info) {
    if (!ensureOpen())
        return 0;
    uint32_t v[3] = {};
    if (m_fn.getChannelVersion && !m_assigned.empty())
        m_fn.getChannelVersion(m_assigned[0].index, v);
    if (info->size >= 8)
        info->version[0] = 522;
    for (int i = 0; i < 3; ++i)
        if (info->size >= static_cast<uint32_t>(12 + 4 * i))
            info->version[i + 1] = v[i];
    return 1;
}

// lock always asks for port 1, the first assigned channel.
uint32_t OifCanLib::lock() { return lockPort(1); }

// The returned handle equals the 1-based port number, so handle n refers to m_assigned[n-1]; a
// second lock on the same port fails with NCD_ERR_PORT_LOCKED.
uint32_t OifCanLib::lockPort(uint32_t port) {
    if (!ensureOpen())
        return 0;
    if (port < 1 || port > m_assigned.size()) {
        setError(NCD_ERR_INVALID_PORT);
        return 0;
    }
    Assigned& a = m_assigned[port - 1];
    if (a.locked) {
        setError(NCD_ERR_PORT_LOCKED);
        return 0;
    }
    a.locked = true;
    return port;
}

// Closes the driver port before clearing the lock, and does not require the port to have been
// locked.
int32_t OifCanLib::unlock(uint32_t handle) {
    if (!ensureOpen())
        return 0;
    if (handle < 1 || handle > m_assigned.size()) {
        setError(NCD_ERR_INVALID_HANDLE);
        return 0;
    }
    Assigned& a = m_assigned[handle - 1];
    closePortOf(a);
    a.locked = false;
    return 1;
}

// Common gate for the per-handle calls: the handle must be in range and locked, but the port may
// still be closed, which callers check themselves.
OifCanLib::Assigned* OifCanLib::lockedPort(uint32_t handle) {
    if (!ensureOpen())
        return nullptr;
    if (handle < 1 || handle > m_assigned.size() || !m_assigned[handle - 1].locked) {
        setError(NCD_ERR_INVALID_HANDLE);
        return nullptr;
    }
    return &m_assigned[handle - 1];
}

// The handle is ignored, so one filter serves all ports. The pascal flavour accepts the filter and
// drops it; the plain flavour stores it for the next setAcceptance and forces NCD_EXT_ID into the
// extended code and mask.
int32_t OifCanLib::setAcceptanceFilter(uint32_t, uint32_t code, uint32_t mask, uint32_t codeXtd, uint32_t maskXtd) {
    if (m_flavour == Flavour::Pascal) {
        DebugTrace::line("OIFCANLIBPASCAL\tgtalSetAcceptanceFilter\n");
        return 1;
    }
    m_code = code;
    m_mask = mask;
    m_codeXtd = codeXtd | NCD_EXT_ID;
    m_maskXtd = maskXtd | NCD_EXT_ID;
    m_filterSet = true;
    return 1;
}

// Any port already open for this handle is closed first, so repeated initialisation reopens it.
// initAccess is true only when the driver grants permission for the port's channel mask, and
// without it the callers leave the bit timing alone.
OifCanLib::Assigned* OifCanLib::openPortFor(uint32_t handle, bool& initAccess) {
    Assigned* a = lockedPort(handle);
    if (!a)
        return nullptr;
    closePortOf(*a);
    uint32_t permission = 0;
    NcdStatus rc = m_fn.openPort(&a->port, m_section.c_str(), a->mask, &permission, kRxQueueSize);
    if (rc != NCD_SUCCESS) {
        a->port = -1;
        setError(rc);
        return nullptr;
    }
    initAccess = (permission & a->mask) != 0;
    return a;
}

// The first call sets the standard-identifier code and mask, the second the extended ones; without
// a stored filter, or in the pascal flavour, 0/0 and NCD_EXT_ID/NCD_EXT_ID are passed.
void OifCanLib::setAcceptance(Assigned& a) {
    bool use = m_filterSet && m_flavour == Flavour::Plain;
    m_fn.setChannelAcceptance(a.port, a.mask, use ? m_code : 0, use ? m_mask : 0, 1);
    m_fn.setChannelAcceptance(a.port, a.mask, use ? m_codeXtd : NCD_EXT_ID, use ? m_maskXtd : NCD_EXT_ID, 2);
}

int32_t OifCanLib::measureInit(uint32_t handle, uint32_t bitRate) {
    bool init = false;
    Assigned* a = openPortFor(handle, init);
    if (!a)
        return 0;
    // Timing, mode and output are set only with init access; acceptance is set in either case.
    if (init) {
        // A bit rate of 0 means 125 kbit/s.
        if (bitRate == 0)
            bitRate = 125000;
        bitRate = specialBaudrate(bitRate);
        // TSEG1 comes from tseg1For, so 1000000 gives 5 and 500000 falls to the default 13.
        NcdChipParams p{bitRate, 1, tseg1For(bitRate), 2, 1};
        NcdStatus rc = m_fn.setChannelParams(a->port, a->mask, &p);
        if (rc != NCD_SUCCESS) {
            setError(rc);
            return 0;
        }
        m_fn.setChannelMode(a->port, a->mask, 0, 0);
        m_fn.setChannelOutput(a->port, a->mask, 1);
    }
    setAcceptance(*a);
    return 1;
}

// Follows the same sequence as measureInit, but the two register bytes go to the driver as given,
// truncated to 8 bits each.
int32_t OifCanLib::measureInitBtr(uint32_t handle, uint32_t btr0, uint32_t btr1) {
    bool init = false;
    Assigned* a = openPortFor(handle, init);
    if (!a)
        return 0;
    if (init) {
        NcdStatus rc =
            m_fn.setChannelParamsC200(a->port, a->mask, static_cast<uint8_t>(btr0), static_cast<uint8_t>(btr1));
        if (rc != NCD_SUCCESS) {
            setError(rc);
            return 0;
        }
        m_fn.setChannelMode(a->port, a->mask, 0, 0);
        m_fn.setChannelOutput(a->port, a->mask, 1);
    }
    setAcceptance(*a);
    return 1;
}

// Needs a port opened by measureInit or measureInitBtr; this call only activates the channel.
int32_t OifCanLib::measureStart(uint32_t handle) {
    Assigned* a = lockedPort(handle);
    if (!a)
        return 0;
    if (a->port < 0) {
        setError(NCD_ERR_INVALID_HANDLE);
        return 0;
    }
    NcdStatus rc = m_fn.activateChannel(a->port, a->mask);
    if (rc != NCD_SUCCESS) {
        setError(rc);
        return 0;
    }
    return 1;
}

// Stopping closes the port instead of only deactivating it, so measureStart after measureStop
// fails until the port is initialised again.
int32_t OifCanLib::measureStop(uint32_t handle) {
    Assigned* a = lockedPort(handle);
    if (!a)
        return 0;
    closePortOf(*a);
    return 1;
}

int32_t OifCanLib::sendMessage(uint32_t handle, const CanMessage* msg) {
    Assigned* a = lockedPort(handle);
    if (!a)
        return 0;
    if (!msg || a->port < 0) {
        setError(NCD_ERR_INVALID_HANDLE);
        return 0;
    }
    NcdEvent ev{};
    ev.tag = NCD_EV_TRANSMIT_MSG;
    // The common extended flag becomes NCD_EXT_ID on the driver identifier; a standard id is
    // masked to CANMSG_STD_ID_MASK.
    bool xtd = (msg->id & CANMSG_EXTENDED_FLAG) != 0;
    ev.tagData.msg.id = xtd ? ((msg->id & CANMSG_EXT_ID_MASK) | NCD_EXT_ID) : (msg->id & CANMSG_STD_ID_MASK);
    ev.tagData.msg.flags = msg->rtr ? NCD_MSG_REMOTE : 0;
    // The length is clamped to 8 after taking its low byte, so a dlc of 12 sends 8 bytes.
    ev.tagData.msg.dlc = static_cast<uint16_t>(std::min<unsigned>(msg->dlc & 0xFF, 8));
    std::memcpy(ev.tagData.msg.data, msg->data, ev.tagData.msg.dlc);
    if (m_flavour == Flavour::Plain)
        DebugTrace::line("ncdTransmit: id=%8lx dlc=%d\n", static_cast<unsigned long>(ev.tagData.msg.id),
                         ev.tagData.msg.dlc);
    NcdStatus rc = m_fn.transmit(a->port, a->mask, &ev);
    if (rc != NCD_SUCCESS) {
        DebugTrace::line("Error in %s::gtalSendMessage\n", m_trace);
        setError(rc);
        return 0;
    }
    return 1;
}

int32_t OifCanLib::getMessage(uint32_t handle, CanMessage* msg) {
    Assigned* a = lockedPort(handle);
    if (!a)
        return 0;
    if (!msg || a->port < 0) {
        setError(NCD_ERR_INVALID_HANDLE);
        return 0;
    }
    // A nonzero lost-frame count is reported once and cleared atomically, before any frame is
    // returned.
    if (m_overruns.exchange(0) != 0) {
        setError(static_cast<int32_t>(kErrOverrun));
        return 0;
    }
    // A frame held back by an overrun report is delivered on the next call, before the driver is
    // read again.
    if (m_havePending) {
        *msg = m_pending;
        m_havePending = false;
        // Leaves the queue-empty code as the last error, which translate maps to GTAL_ERR_RX_EMPTY
        // without tracing.
        setError(NCD_ERR_QUEUE_EMPTY);
        return 1;
    }
    for (;;) {
        NcdEvent ev{};
        NcdStatus rc = m_fn.receive1(a->port, &ev);
        if (rc == NCD_ERR_QUEUE_EMPTY) {
            // Every 100th empty poll asks the driver for a chip-state event, which a later call
            // then reads from the queue.
            if (++m_emptyPolls % 100 == 0)
                m_fn.requestChipState(a->port, a->mask);
            setError(rc);
            return 0;
        }
        if (rc != NCD_SUCCESS) {
            setError(rc);
            return 0;
        }
        if (ev.tag == NCD_EV_RECEIVE_MSG || ev.tag == NCD_EV_TRANSMIT_MSG) {
            uint16_t flags = ev.tagData.msg.flags;
            // Events flagged as transmit acknowledgement or transmit request are skipped, and the
            // loop reads the next event.
            if (flags & (NCD_MSG_TX_ACK | NCD_MSG_TX_REQUEST))
                continue;
            CanMessage out{};
            uint32_t id = ev.tagData.msg.id;
            out.id = (id & NCD_EXT_ID) ? ((id & CANMSG_EXT_ID_MASK) | CANMSG_EXTENDED_FLAG) : (id & CANMSG_STD_ID_MASK);
            out.rtr = (flags & NCD_MSG_REMOTE) ? 1 : 0;
            out.dlc = std::min<uint16_t>(ev.tagData.msg.dlc, 8);
            std::memcpy(out.data, ev.tagData.msg.data, out.dlc);
            if (flags & NCD_MSG_OVERRUN) {
                // Frames were lost before this one; the frame itself is
                // good: report the loss now and hand it over next.
                m_pending = out;
                m_havePending = true;
                setError(static_cast<int32_t>(kErrOverrun));
                return 0;
            }
            if (m_flavour == Flavour::Plain)
                DebugTrace::line("ncdReceive1: id=%8lx dlc=%d\n", static_cast<unsigned long>(id), out.dlc);
            *msg = out;
            setError(NCD_ERR_QUEUE_EMPTY);
            return 1;
        }
        // A bus status of 0 counts as error active. Only a change against m_chipState is reported;
        // an unchanged state, like any other event tag, just continues the loop.
        if (ev.tag == NCD_EV_CHIP_STATE) {
            uint8_t state = ev.tagData.chipState.busStatus;
            if (state == 0)
                state = NCD_CHIP_ERROR_ACTIVE;
            if (state != m_chipState.load()) {
                m_chipState = state;
                DebugTrace::line("BusState: (%lu)\n", static_cast<unsigned long>(state));
                setError(static_cast<int32_t>(kErrChipState));
                return 0;
            }
        }
    }
}

int32_t OifCanLib::setNotification(uint32_t handle, const int* eventFd) {
    Assigned* a = lockedPort(handle);
    if (!a)
        return 0;
    if (a->port < 0 || !eventFd) {
        setError(NCD_ERR_INVALID_HANDLE);
        return 0;
    }
    NcdStatus rc = m_fn.setNotification(a->port, eventFd, 1);
    if (rc != NCD_SUCCESS) {
        setError(rc);
        return 0;
    }
    return 1;
}

// Opens the driver the way a board init does, then opens and closes port 1 once with its lock set
// for the moment so that lockedPort accepts handle 1. It then restores the previous lock flag,
// reads the version and shuts everything down again.
int32_t OifCanLib::testDriver(const char* driverLibrary, const char* section, uint32_t reserved,
                              DriverVersionInfo* info) {
    setInterface(driverLibrary, section, reserved);
    if (!boardInit(false))
        return 0;
    if (!m_assigned.empty()) {
        bool init = false;
        bool wasLocked = m_assigned[0].locked;
        m_assigned[0].locked = true;
        if (openPortFor(1, init))
            closePortOf(m_assigned[0]);
        m_assigned[0].locked = wasLocked;
    }
    if (info)
        getVersion(info);
    shutDown();
    return 1;
}

// Traces every code except queue empty, then maps the native code. kErrChipState is resolved from
// the latest stored chip state, with bus off taking precedence over error passive, warning and
// active.
int32_t OifCanLib::translate(int32_t code) {
    if (code != NCD_ERR_QUEUE_EMPTY) {
        if (m_flavour == Flavour::Plain)
            DebugTrace::line("OIFCANLIB\tgtalError: %d\n", code);
        else
            DebugTrace::line("OIFCANLIBPASCAL\tgtalError\n");
    }
    switch (code) {
    case NCD_ERR_QUEUE_EMPTY:
        return GTAL_ERR_RX_EMPTY;
    case NCD_ERR_QUEUE_FULL:
    case NCD_ERR_TX_NOT_POSSIBLE:
        return GTAL_ERR_TX_FULL;
    case NCD_ERR_NO_LICENSE:
        return GTAL_ERR_PEAK_NO_MESSAGE;
    case NCD_ERR_WRONG_PARAMETER:
    case NCD_ERR_TWICE_REGISTER:
        return GTAL_ERR_ALREADY_INIT;
    case NCD_ERR_PORT_IS_OFFLINE:
    case NCD_ERR_HW_NOT_PRESENT:
        return GTAL_ERR_NO_BACKEND;
    case NCD_ERR_CMD_TIMEOUT:
        return GTAL_ERR_TIMEOUT;
    case NCD_ERR_INVALID_HANDLE:
        return GTAL_ERR_INVALID_HANDLE;
    case NCD_ERR_CANNOT_OPEN_DRIVER:
        return GTAL_ERR_FILE_ACCESS;
    case static_cast<int32_t>(kErrOverrun):
        return GTAL_ERR_RX_OVERRUN;
    case static_cast<int32_t>(kErrChipState): {
        uint8_t s = m_chipState;
        if (s & NCD_CHIP_BUSOFF)
            return GTAL_ERR_BUS_OFF;
        if (s & NCD_CHIP_ERROR_PASSIVE)
            return GTAL_ERR_ERROR_PASSIVE;
        if (s & NCD_CHIP_ERROR_WARNING)
            return GTAL_ERR_ERROR_WARNING;
        if (s & NCD_CHIP_ERROR_ACTIVE)
            return GTAL_ERR_ERROR_ACTIVE;
        return GTAL_ERR_OTHER;
    }
    default:
        return GTAL_ERR_OTHER;
    }
}

} // namespace gtal
