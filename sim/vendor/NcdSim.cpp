// Simulated ncd CAN driver: two channels, each a controller on the virtual
// bus once a port is opened on it. NCD_SIM_PASCAL exports the upper-case
// names of the pascal build; broken builds: NCD_SIM_NO_CHANNELS (a driver
// without channels), NCD_SIM_OPEN_FAILS (ncdOpenDriver fails).
#include "candriver/ncd/NcdApi.h"
#include "sim/vendor/SimCanAdapter.h"
#include "sim/vendor/SimExport.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#ifdef NCD_SIM_PASCAL
// Under NCD_SIM_PASCAL every entry point below is exported under its upper-case name, and
// otherwise under the plain one, so one source serves both builds.
#define NCD_FN(plain, upper) upper
#else
#define NCD_FN(plain, upper) plain
#endif

namespace {

#ifdef NCD_SIM_NO_CHANNELS
// With no channels, ncdGetDriverConfig reports a count of 0, every hardware lookup misses (index
// -1, mask 0), and ncdGetChannelVersion rejects every index.
const std::vector<NcdChannelConfig> kChannels;
#else
// ncdGetChannelIndex and ncdGetChannelMask search this table by its hardware type, index and
// channel; each entry has its own mask bit.
const std::vector<NcdChannelConfig> kChannels = {
    {"Virtual CAN channel 1", 2, 0, 0, 0, 0x1},
    {"Virtual CAN channel 2", 2, 0, 1, 1, 0x2},
};
#endif

// One opened port. mask is the access mask granted at open. Every call that takes a channel
// argument ignores it and acts on the one adapter, so all channels in the mask share a single
// controller.
struct Port {
    uint32_t mask = 0;
    std::unique_ptr<simvendor::SimCanAdapter> adapter; // the port's first channel
    // Chip-state answers queued by ncdRequestChipState. receiveOne hands these out before any
    // adapter item, and ncdGetReceiveQueueLevel counts them.
    std::deque<NcdEvent> extra;                        // chip state answers
    // Set when receiveOne takes an Overrun item, and cleared once the next received frame has
    // carried NCD_MSG_OVERRUN.
    bool overrunPending = false;
};

// Guards g_open, g_appl, g_ports, g_nextPort and every Port. The port calls hold it for their
// whole body through WITH_PORT.
std::mutex g_mutex;
bool g_open = false;
// Application configuration, keyed by (application name, application channel) and giving (hwType,
// hwIndex, hwChannel). A null name is stored under the same key as an empty one.
std::map<std::tuple<std::string, uint32_t>, std::tuple<uint32_t, uint32_t, uint32_t>> g_appl;
std::map<NcdPort, std::unique_ptr<Port>> g_ports;
// Handles start at 1 and only count up, and ncdCloseDriver does not reset them, so a handle is not
// handed out twice.
NcdPort g_nextPort = 1;

// Caller must hold g_mutex. Gives nullptr for a handle that was never opened or has been closed.
Port* port(NcdPort p) {
    auto it = g_ports.find(p);
    return it == g_ports.end() ? nullptr : it->second.get();
}

// Each bus state maps to one NCD chip bit. ErrorActive, the remaining case, falls to the default.
uint8_t chipBits(simvendor::BusState s) {
    switch (s) {
    case simvendor::BusState::BusOff:
        return NCD_CHIP_BUSOFF;
    case simvendor::BusState::ErrorPassive:
        return NCD_CHIP_ERROR_PASSIVE;
    case simvendor::BusState::ErrorWarning:
        return NCD_CHIP_ERROR_WARNING;
    default:
        return NCD_CHIP_ERROR_ACTIVE;
    }
}

} // namespace

// Opening only sets g_open, which ncdOpenPort requires. Under NCD_SIM_OPEN_FAILS nothing is set,
// so every later ncdOpenPort answers NCD_ERR_PORT_IS_OFFLINE.
SIM_EXPORT NcdStatus NCD_FN(ncdOpenDriver, NCDOPENDRIVER)(void) {
#ifdef NCD_SIM_OPEN_FAILS
    return NCD_ERR_CANNOT_OPEN_DRIVER;
#else
    std::lock_guard<std::mutex> lock(g_mutex);
    g_open = true;
    return NCD_SUCCESS;
#endif
}

// Clearing g_ports destroys each Port and its adapter. Each adapter disconnects and joins its pump
// thread while g_mutex is still held.
SIM_EXPORT NcdStatus NCD_FN(ncdCloseDriver, NCDCLOSEDRIVER)(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ports.clear();
    g_open = false;
    return NCD_SUCCESS;
}

// A two-call pattern with no lock, since kChannels is constant. With channels null, *count
// receives the channel count. With a buffer, *count is its capacity going in and the number copied
// coming out. Example: a capacity of 1 with two channels copies only the first and leaves *count
// at 1.
SIM_EXPORT NcdStatus NCD_FN(ncdGetDriverConfig, NCDGETDRIVERCONFIG)(uint32_t* count, NcdChannelConfig* channels) {
    if (!count)
        return NCD_ERR_WRONG_PARAMETER;
    if (channels) {
        uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(kChannels.size()));
        std::memcpy(channels, kChannels.data(), n * sizeof(NcdChannelConfig));
        *count = n;
    } else {
        *count = static_cast<uint32_t>(kChannels.size());
    }
    return NCD_SUCCESS;
}

// Answers NCD_ERR_INVALID_ACCESS until ncdSetApplConfig has stored this (name, channel) pair.
SIM_EXPORT NcdStatus NCD_FN(ncdGetApplConfig, NCDGETAPPLCONFIG)(const char* app, uint32_t appChannel, uint32_t* hwType,
                                                                uint32_t* hwIndex, uint32_t* hwChannel) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_appl.find({app ? app : "", appChannel});
    if (it == g_appl.end())
        return NCD_ERR_INVALID_ACCESS;
    std::tie(*hwType, *hwIndex, *hwChannel) = it->second;
    return NCD_SUCCESS;
}

// Inserts or overwrites: setting the same pair again replaces the earlier triple.
SIM_EXPORT NcdStatus NCD_FN(ncdSetApplConfig, NCDSETAPPLCONFIG)(const char* app, uint32_t appChannel, uint32_t hwType,
                                                                uint32_t hwIndex, uint32_t hwChannel) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_appl[{app ? app : "", appChannel}] = {hwType, hwIndex, hwChannel};
    return NCD_SUCCESS;
}

// The first table entry matching all three values wins.
SIM_EXPORT int32_t NCD_FN(ncdGetChannelIndex, NCDGETCHANNELINDEX)(uint32_t hwType, uint32_t hwIndex,
                                                                  uint32_t hwChannel) {
    for (const auto& c : kChannels)
        if (c.hwType == hwType && c.hwIndex == hwIndex && c.hwChannel == hwChannel)
            return static_cast<int32_t>(c.channelIndex);
    return -1;
}

// Gives 0, no channel bits at all, when no entry matches.
SIM_EXPORT uint32_t NCD_FN(ncdGetChannelMask, NCDGETCHANNELMASK)(uint32_t hwType, uint32_t hwIndex,
                                                                 uint32_t hwChannel) {
    for (const auto& c : kChannels)
        if (c.hwType == hwType && c.hwIndex == hwIndex && c.hwChannel == hwChannel)
            return c.channelMask;
    return 0;
}

// The new Port is built locally. It is inserted, and a handle used up, only after its adapter has
// joined the hub, so a failed open changes nothing shared. The permission given back always equals
// the access mask. A queue size of 0 becomes 256 frames, though TAMSEL_SIM_RXQUEUE overrides
// either in the adapter's constructor.
SIM_EXPORT NcdStatus NCD_FN(ncdOpenPort, NCDOPENPORT)(NcdPort* p, const char* user, uint32_t accessMask,
                                                      uint32_t* permissionMask, uint32_t rxQueueSize) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_open)
        return NCD_ERR_PORT_IS_OFFLINE;
    if (!p || !permissionMask || accessMask == 0)
        return NCD_ERR_WRONG_PARAMETER;
    auto np = std::make_unique<Port>();
    np->mask = accessMask;
    np->adapter = std::make_unique<simvendor::SimCanAdapter>(std::string("ncd:") + (user ? user : ""),
                                                             rxQueueSize ? rxQueueSize : 256);
    if (!np->adapter->connect())
        return NCD_ERR_HW_NOT_PRESENT;
    *permissionMask = accessMask;
    *p = g_nextPort++;
    g_ports[*p] = std::move(np);
    return NCD_SUCCESS;
}

SIM_EXPORT NcdStatus NCD_FN(ncdClosePort, NCDCLOSEPORT)(NcdPort p) {
    // The Port is moved out of the map so that it is destroyed after the lock is released. Its
    // adapter's disconnect then joins the pump thread outside g_mutex.
    std::unique_ptr<Port> gone;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_ports.find(p);
        if (it == g_ports.end())
            return NCD_ERR_INVALID_HANDLE;
        gone = std::move(it->second);
        g_ports.erase(it);
    }
    return NCD_SUCCESS;
}

// Declares lock and pp in the caller's scope, so it must open the function body and can be used
// only once there. An unknown handle returns NCD_ERR_INVALID_HANDLE.
#define WITH_PORT(p)                           \
    std::lock_guard<std::mutex> lock(g_mutex); \
    Port* pp = port(p);                        \
    if (!pp)                                   \
        return NCD_ERR_INVALID_HANDLE;

// This call, and likewise output, transceiver, timer rate, clock reset, transmit-queue flush and
// ncdGetState, only checks the handle.
SIM_EXPORT NcdStatus NCD_FN(ncdSetChannelMode, NCDSETCHANNELMODE)(NcdPort p, uint32_t, int32_t, int32_t) {
    WITH_PORT(p);
    return NCD_SUCCESS;
}
SIM_EXPORT NcdStatus NCD_FN(ncdSetChannelOutput, NCDSETCHANNELOUTPUT)(NcdPort p, uint32_t, int32_t) {
    WITH_PORT(p);
    return NCD_SUCCESS;
}
SIM_EXPORT NcdStatus NCD_FN(ncdSetChannelTransceiver, NCDSETCHANNELTRANSCEIVER)(NcdPort p, uint32_t, int32_t, int32_t,
                                                                                int32_t) {
    WITH_PORT(p);
    return NCD_SUCCESS;
}

SIM_EXPORT NcdStatus NCD_FN(ncdSetChannelParams, NCDSETCHANNELPARAMS)(NcdPort p, uint32_t,
                                                                      const NcdChipParams* params) {
    WITH_PORT(p);
    // Only bitRate is applied. tseg1 and tseg2 are merely required to be nonzero.
    if (!params || params->bitRate == 0 || params->tseg1 == 0 || params->tseg2 == 0)
        return NCD_ERR_WRONG_PARAMETER;
    pp->adapter->setBitrate(params->bitRate);
    return NCD_SUCCESS;
}

SIM_EXPORT NcdStatus NCD_FN(ncdSetChannelParamsC200, NCDSETCHANNELPARAMSC200)(NcdPort p, uint32_t, uint8_t btr0,
                                                                              uint8_t btr1) {
    WITH_PORT(p);
    // bitrateOfBtr reads the BTR pair with an 8 MHz controller clock.
    pp->adapter->setBitrate(simvendor::bitrateOfBtr(btr0, btr1));
    return NCD_SUCCESS;
}

SIM_EXPORT NcdStatus NCD_FN(ncdSetChannelBitrate, NCDSETCHANNELBITRATE)(NcdPort p, uint32_t, uint32_t bitRate) {
    WITH_PORT(p);
    pp->adapter->setBitrate(bitRate);
    return NCD_SUCCESS;
}

namespace {
// Acceptance code and mask for the standard range (g_std) and the extended range (g_xtd), shared
// by all ports. Each call updates one range and hands both to the calling port's adapter, so the
// other range carries whatever the last call on any port set.
uint32_t g_std[2] = {0, 0};
uint32_t g_xtd[2] = {0, 0};
} // namespace

SIM_EXPORT NcdStatus NCD_FN(ncdSetChannelAcceptance, NCDSETCHANNELACCEPTANCE)(NcdPort p, uint32_t, uint32_t code,
                                                                              uint32_t mask, int32_t idRange) {
    WITH_PORT(p);
    // idRange 1 selects the standard range and 2 the extended one. Any other value is rejected
    // before anything changes.
    if (idRange == 1) {
        g_std[0] = code;
        g_std[1] = mask;
    } else if (idRange == 2) {
        // NCD_EXT_ID is cleared so that code and mask hold only id bits for the adapter's 29-bit
        // comparison.
        g_xtd[0] = code & ~NCD_EXT_ID;
        g_xtd[1] = mask & ~NCD_EXT_ID;
    } else {
        return NCD_ERR_WRONG_PARAMETER;
    }
    pp->adapter->setFilter(g_std[0], g_std[1], g_xtd[0], g_xtd[1]);
    return NCD_SUCCESS;
}

SIM_EXPORT NcdStatus NCD_FN(ncdSetTimerRate, NCDSETTIMERRATE)(NcdPort p, uint32_t) {
    WITH_PORT(p);
    return NCD_SUCCESS;
}
SIM_EXPORT NcdStatus NCD_FN(ncdResetClock, NCDRESETCLOCK)(NcdPort p) {
    WITH_PORT(p);
    return NCD_SUCCESS;
}

SIM_EXPORT NcdStatus NCD_FN(ncdSetNotification, NCDSETNOTIFICATION)(NcdPort p, const int* eventFd, int32_t) {
    WITH_PORT(p);
    // The fd value is read once. A null pointer stores -1, which switches notification off. The
    // last argument is ignored.
    pp->adapter->setNotifyFd(eventFd ? *eventFd : -1);
    return NCD_SUCCESS;
}

SIM_EXPORT NcdStatus NCD_FN(ncdTransmit, NCDTRANSMIT)(NcdPort p, uint32_t, NcdEvent* ev) {
    WITH_PORT(p);
    // Checks run in this order: parameters, then online, then bus-off. Only then is the event
    // converted.
    if (!ev || ev->tag != NCD_EV_TRANSMIT_MSG || ev->tagData.msg.dlc > 8)
        return NCD_ERR_WRONG_PARAMETER;
    if (!pp->adapter->online())
        return NCD_ERR_PORT_IS_OFFLINE;
    if (pp->adapter->busState() == simvendor::BusState::BusOff)
        return NCD_ERR_TX_NOT_POSSIBLE;
    CanMessage m{};
    uint32_t id = ev->tagData.msg.id;
    // NCD marks an extended id with NCD_EXT_ID, while CanMessage uses CANMSG_EXTENDED_FLAG. The id
    // is masked to the extended or standard width to match.
    m.id = (id & NCD_EXT_ID) ? ((id & CANMSG_EXT_ID_MASK) | CANMSG_EXTENDED_FLAG) : (id & CANMSG_STD_ID_MASK);
    m.rtr = (ev->tagData.msg.flags & NCD_MSG_REMOTE) ? 1 : 0;
    m.dlc = ev->tagData.msg.dlc;
    std::memcpy(m.data, ev->tagData.msg.data, m.dlc);
    // A false from send (offline, bus-off or no hub) is reported as NCD_ERR_QUEUE_FULL.
    return pp->adapter->send(m) ? NCD_SUCCESS : NCD_ERR_QUEUE_FULL;
}

namespace {
// Fills *ev with the port's next event. Pending chip-state answers come first, then adapter items.
// Overrun items are never returned themselves; they mark the next frame instead. When nothing is
// left, *ev stays zeroed and NCD_ERR_QUEUE_EMPTY is returned, and a just-taken overrun stays
// pending for a later call.
NcdStatus receiveOne(Port* pp, NcdEvent* ev) {
    *ev = NcdEvent{};
    if (!pp->extra.empty()) {
        *ev = pp->extra.front();
        pp->extra.pop_front();
        return NCD_SUCCESS;
    }
    simvendor::RxItem item;
    for (;;) {
        if (!pp->adapter->take(item))
            return NCD_ERR_QUEUE_EMPTY;
        if (item.kind == simvendor::RxItem::Overrun) {
            // The loss is marked on the next frame.
            pp->overrunPending = true;
            continue;
        }
        break;
    }
    // A state event leaves overrunPending set, so the loss is still shown on the next frame.
    if (item.kind == simvendor::RxItem::State) {
        ev->tag = NCD_EV_CHIP_STATE;
        ev->tagData.chipState.busStatus = chipBits(item.state);
        return NCD_SUCCESS;
    }
    ev->tag = NCD_EV_RECEIVE_MSG;
    uint32_t id = item.msg.id;
    ev->tagData.msg.id =
        (id & CANMSG_EXTENDED_FLAG) ? ((id & CANMSG_EXT_ID_MASK) | NCD_EXT_ID) : (id & CANMSG_STD_ID_MASK);
    ev->tagData.msg.flags =
        static_cast<uint16_t>((item.msg.rtr ? NCD_MSG_REMOTE : 0) | (pp->overrunPending ? NCD_MSG_OVERRUN : 0));
    pp->overrunPending = false;
    // Capping the DLC at 8 keeps the memcpy inside data.
    ev->tagData.msg.dlc = std::min<uint16_t>(item.msg.dlc, 8);
    std::memcpy(ev->tagData.msg.data, item.msg.data, ev->tagData.msg.dlc);
    return NCD_SUCCESS;
}
} // namespace

SIM_EXPORT NcdStatus NCD_FN(ncdReceive1, NCDRECEIVE1)(NcdPort p, NcdEvent* ev) {
    WITH_PORT(p);
    if (!ev)
        return NCD_ERR_WRONG_PARAMETER;
    return receiveOne(pp, ev);
}

// Fills up to *count events and stops at the first empty answer; *count becomes the number filled.
// Example: asking for 10 with 3 waiting gives 3 and NCD_SUCCESS. Asking for 0 gives
// NCD_ERR_QUEUE_EMPTY even when events are waiting.
SIM_EXPORT NcdStatus NCD_FN(ncdReceive, NCDRECEIVE)(NcdPort p, uint32_t* count, NcdEvent* events) {
    WITH_PORT(p);
    if (!count || !events)
        return NCD_ERR_WRONG_PARAMETER;
    uint32_t n = 0;
    while (n < *count && receiveOne(pp, &events[n]) == NCD_SUCCESS)
        ++n;
    *count = n;
    return n ? NCD_SUCCESS : NCD_ERR_QUEUE_EMPTY;
}

// The answer holds the current bus state. Because it is queued in extra, the next receive delivers
// it ahead of any queued frames.
SIM_EXPORT NcdStatus NCD_FN(ncdRequestChipState, NCDREQUESTCHIPSTATE)(NcdPort p, uint32_t) {
    WITH_PORT(p);
    NcdEvent ev{};
    ev.tag = NCD_EV_CHIP_STATE;
    ev.tagData.chipState.busStatus = chipBits(pp->adapter->busState());
    pp->extra.push_back(ev);
    return NCD_SUCCESS;
}

SIM_EXPORT NcdStatus NCD_FN(ncdFlushTransmitQueue, NCDFLUSHTRANSMITQUEUE)(NcdPort p, uint32_t) {
    WITH_PORT(p);
    return NCD_SUCCESS;
}

// Draining through take also uses up any lost count not yet queued. Chip-state answers are dropped
// too, but overrunPending is left as it was.
SIM_EXPORT NcdStatus NCD_FN(ncdFlushReceiveQueue, NCDFLUSHRECEIVEQUEUE)(NcdPort p) {
    WITH_PORT(p);
    simvendor::RxItem item;
    while (pp->adapter->take(item)) {
    }
    pp->extra.clear();
    return NCD_SUCCESS;
}

SIM_EXPORT NcdStatus NCD_FN(ncdGetReceiveQueueLevel, NCDGETRECEIVEQUEUELEVEL)(NcdPort p, int32_t* level) {
    WITH_PORT(p);
    if (!level)
        return NCD_ERR_WRONG_PARAMETER;
    *level = static_cast<int32_t>(pp->adapter->queued() + pp->extra.size());
    return NCD_SUCCESS;
}

SIM_EXPORT NcdStatus NCD_FN(ncdGetState, NCDGETSTATE)(NcdPort p) {
    WITH_PORT(p);
    return NCD_SUCCESS;
}

SIM_EXPORT NcdStatus NCD_FN(ncdActivateChannel, NCDACTIVATECHANNEL)(NcdPort p, uint32_t) {
    WITH_PORT(p);
    // Going online empties the adapter queue and lost count, so anything received before is
    // discarded.
    pp->adapter->goOnline();
    return NCD_SUCCESS;
}

SIM_EXPORT NcdStatus NCD_FN(ncdDeactivateChannel, NCDDEACTIVATECHANNEL)(NcdPort p, uint32_t) {
    WITH_PORT(p);
    pp->adapter->goOffline();
    return NCD_SUCCESS;
}

SIM_EXPORT NcdStatus NCD_FN(ncdGetChannelVersion, NCDGETCHANNELVERSION)(uint32_t channelIndex, uint32_t* version3) {
    // No lock and no open driver are needed. A null version3 also gives
    // NCD_ERR_INVALID_CHAN_INDEX.
    if (!version3 || channelIndex >= kChannels.size())
        return NCD_ERR_INVALID_CHAN_INDEX;
    version3[0] = 0x0301;
    version3[1] = 5;
    version3[2] = 1;
    return NCD_SUCCESS;
}
