/*
 * Adapts the Softing library's two-channel function set to the OifBase back-end interface. resolve
 * binds the board-level entry points and then, for each of the two channels, the same per-channel
 * names, with names ending in 2 for the second channel. A caller locks a channel, with lock taking
 * channel 1 and lockPort taking 1 or 2. measureInit or measureInitBtr then sets up and starts its
 * chip, measureStart drops queued frames and marks it measuring, and only then do sendMessage and
 * getMessage work. measureStop and unlock reset the chip, while the acceptance filter is stored
 * once for both channels and applied at the next chip initialisation.
 */
#include "candriver/softing/OifSoftLib.h"

#include "candriver/DebugTrace.h"
#include "candriver/MessageBoxes.h"
#include "platform/Profile.h"
#include "platform/Prompts.h"
#include "platform/Text.h"

#include <cstdio>
#include <cstring>

namespace gtal {

OifSoftLib::OifSoftLib(int slot) : OifBase("OIFSOFTLIB", slot, GTAL_ERR_RX_EMPTY) {}

bool OifSoftLib::resolve() {
    // All six board-level names must bind; the && chain stops at the first missing name and leaves
    // the later pointers unbound.
    bool ok = m_lib.bind(m_initBoard, "INIPC_initialize_board") && m_lib.bind(m_closeBoard, "INIPC_close_board") &&
              m_lib.bind(m_resetBoard, "CANPC_reset_board") &&
              m_lib.bind(m_initInterface, "CANPC_initialize_interface") &&
              m_lib.bind(m_enableFifo, "CANPC_enable_fifo") && m_lib.bind(m_getVersion, "CANPC_get_version");
    // The loop runs only while every bind so far has succeeded: pass 0 binds, for example,
    // CANPC_reset_chip for channel 1, and pass 1 binds CANPC_reset_chip2 for channel 2.
    for (int i = 0; i < 2 && ok; ++i) {
        const char* s = i == 0 ? "" : "2";
        Channel& c = m_ch[i];
        // The name is built as a temporary string so the suffix can be appended; its c_str stays
        // valid for the whole bind call.
        auto b = [&](auto& fn, const char* name) { return m_lib.bind(fn, (std::string(name) + s).c_str()); };
        ok = b(c.resetChip, "CANPC_reset_chip") && b(c.initializeChip, "CANPC_initialize_chip") &&
             b(c.setMode, "CANPC_set_mode") && b(c.setAcceptance, "CANPC_set_acceptance") &&
             b(c.setOutputControl, "CANPC_set_output_control") && b(c.startChip, "CANPC_start_chip") &&
             b(c.sendRemote, "CANPC_send_remote_object") && b(c.sendData, "CANPC_send_data") &&
             b(c.readAc, "CANPC_read_ac");
    }
    return ok;
}

// Assigning a default Channel clears both channels' entry points and also their locked, measuring
// and chipReady flags.
void OifSoftLib::forgetEntryPoints() {
    m_initBoard = nullptr;
    m_closeBoard = nullptr;
    m_resetBoard = nullptr;
    m_initInterface = nullptr;
    m_enableFifo = nullptr;
    m_getVersion = nullptr;
    m_ch[0] = Channel{};
    m_ch[1] = Channel{};
}

// Board index 0 is initialised, and a nonzero result is traced in hex and reported as an init
// timeout. The board is then reset without checking that result.
bool OifSoftLib::openDriver() {
    int32_t rc = m_initBoard(0);
    if (rc != 0) {
        DebugTrace::line("OIFSOFTLIB\tINIPC_initialize_board: Error 0x%x\n", static_cast<unsigned>(rc));
        setCommonError(GTAL_ERR_INIT_TIMEOUT);
        return false;
    }
    m_resetBoard();
    return true;
}

// The flags are cleared before the board closes, so a later open starts with both channels free.
void OifSoftLib::closeDriver() {
    m_ch[0].measuring = m_ch[1].measuring = false;
    m_ch[0].locked = m_ch[1].locked = false;
    m_closeBoard();
}

int32_t OifSoftLib::driverType() { return 4; }

const char* OifSoftLib::driverName() { return "Softing CAN Interface"; }

// Copies the library's words into info only as far as info->size reaches: version[i] needs a size
// of at least 8+4i, so a size of 12 fills version[0] and version[1], and version5 needs 24.
int32_t OifSoftLib::getVersion(DriverVersionInfo* info) {
    if (!ensureOpen())
        return 0;
    int32_t w[5] = {};
    m_getVersion(&w[0], &w[1], &w[2], &w[3], &w[4]);
    for (int i = 0; i < 4; ++i)
        if (info->size >= static_cast<uint32_t>(8 + 4 * i))
            info->version[i] = static_cast<uint32_t>(w[i]);
    if (info->size >= 24)
        info->version5 = static_cast<uint32_t>(w[4]);
    return 1;
}

// Always claims channel 1 and returns handle 1; it fails with GTAL_ERR_LOCKED while that channel
// is locked or still measuring.
uint32_t OifSoftLib::lock() {
    if (!ensureOpen())
        return 0;
    if (m_ch[0].locked || m_ch[0].measuring) {
        setCommonError(GTAL_ERR_LOCKED);
        return 0;
    }
    m_ch[0].locked = true;
    return 1;
}

// Ports 1 and 2 map to m_ch[0] and m_ch[1], and the returned handle equals the port.
uint32_t OifSoftLib::lockPort(uint32_t port) {
    if (!ensureOpen())
        return 0;
    if (port < 1 || port > 2) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return 0;
    }
    Channel& c = m_ch[port - 1];
    if (c.locked || c.measuring) {
        setCommonError(GTAL_ERR_LOCKED);
        return 0;
    }
    c.locked = true;
    return port;
}

// Common gate for every handle-based call: the driver must open, the handle must be 1 or 2, and
// that channel must be locked, otherwise the result is nullptr.
OifSoftLib::Channel* OifSoftLib::lockedChannel(uint32_t handle) {
    if (!ensureOpen())
        return nullptr;
    if (handle < 1 || handle > 2 || !m_ch[handle - 1].locked) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return nullptr;
    }
    return &m_ch[handle - 1];
}

// A channel that is still measuring has its chip reset before release, so unlock also ends
// measurement.
int32_t OifSoftLib::unlock(uint32_t handle) {
    Channel* c = lockedChannel(handle);
    if (!c)
        return 0;
    if (c->measuring)
        c->resetChip();
    c->measuring = false;
    c->locked = false;
    return 1;
}

// The handle is ignored, and the values are only stored here; they reach a chip at the next
// measureInitBtr on either channel.
int32_t OifSoftLib::setAcceptanceFilter(uint32_t, uint32_t code, uint32_t mask, uint32_t codeXtd, uint32_t maskXtd) {
    m_code = code;
    m_mask = mask;
    m_codeXtd = codeXtd;
    m_maskXtd = maskXtd;
    m_filterSet = true;
    setCommonError(GTAL_ERR_OTHER);
    return 1;
}

// Finds the register pair for the rate in profile section AC2 under Baudrate plus the rate in
// kbit/s, so 500000 becomes key Baudrate500. A value such as "0x00,0x1c" parses to BTR0 0 and BTR1
// 28, is written back as BTR0/BTR1 and is then passed to measureInitBtr.
int32_t OifSoftLib::measureInit(uint32_t handle, uint32_t bitRate) {
    if (!lockedChannel(handle))
        return 0;
    bitRate = specialBaudrate(bitRate);
    plat::ProfileFile ini(profilePath());
    std::string key = plat::format("Baudrate%lu", static_cast<unsigned long>(bitRate / 1000));
    // At most 28 characters of the entry are parsed.
    std::string text = ini.getString("AC2", key, "").substr(0, 28);
    int b0 = 0, b1 = 0;
    // %i accepts decimal, 0x-prefixed hex or leading-zero octal, so "28,0x1c" gives the same two
    // values.
    if (std::sscanf(text.c_str(), "%i,%i", &b0, &b1) == 2) {
        ini.writeString("AC2", "BTR0", plat::format("0x%lx", static_cast<unsigned long>(b0)));
        ini.writeString("AC2", "BTR1", plat::format("0x%lx", static_cast<unsigned long>(b1)));
    } else {
        ini.writeString("AC2", "BTR0", "0x03");
        ini.writeString("AC2", "BTR1", "0x1c");
        MessageBoxes::backend("BTR-Values not found in DUZUVA.INI [AC2].\nUse BTR0 = 0x03 and BTR1 = 0x1C (125 kBaud).",
                              plat::MB_OK | plat::MB_ICONWARNING);
    }
    // The pair is read back from the profile rather than taken from b0/b1, so the written text
    // decides; the defaults 3 and 28 equal 0x03 and 0x1c.
    int btr0 = ini.getInt("AC2", "BTR0", 3);
    int btr1 = ini.getInt("AC2", "BTR1", 28);
    return measureInitBtr(handle, static_cast<uint32_t>(btr0), static_cast<uint32_t>(btr1));
}

// Each field is one above its register bits: presc is BTR0 bits 0-5, sjw bits 6-7, tseg1 is BTR1
// bits 0-3 and tseg2 bits 4-6, while sam is bit 7 as it stands. For BTR0 0x03 and BTR1 0x1c this
// gives presc 4, sjw 1, tseg1 13, tseg2 2 and sam 0.
OifSoftLib::ChipTiming OifSoftLib::timingOf(uint32_t btr0, uint32_t btr1) {
    return ChipTiming{static_cast<int32_t>((btr0 & 0x3F) + 1), static_cast<int32_t>(((btr0 >> 6) & 3) + 1),
                      static_cast<int32_t>((btr1 & 0xF) + 1), static_cast<int32_t>(((btr1 >> 4) & 7) + 1),
                      static_cast<int32_t>((btr1 >> 7) & 1)};
}

// Only the low byte of each register counts. The channel leaves measuring and is reset before
// initialisation, so re-initialising a running channel stops it first, and chipReady is set only
// after the chip starts.
int32_t OifSoftLib::measureInitBtr(uint32_t handle, uint32_t btr0, uint32_t btr1) {
    Channel* c = lockedChannel(handle);
    if (!c)
        return 0;
    ChipTiming t = timingOf(btr0 & 0xFF, btr1 & 0xFF);
    c->measuring = false;
    c->resetChip();
    if (c->initializeChip(t.presc, t.sjw, t.tseg1, t.tseg2, t.sam) != 0) {
        setCommonError(GTAL_ERR_INIT_TIMEOUT);
        return 0;
    }
    c->setMode(0, 0);
    c->setOutputControl(0xFB);
    // Without a stored filter all four acceptance values are zero.
    if (m_filterSet)
        c->setAcceptance(m_code, m_mask, m_codeXtd, m_maskXtd);
    else
        c->setAcceptance(0, 0, 0, 0);
    if (c->startChip() != 0) {
        setCommonError(GTAL_ERR_INIT_TIMEOUT);
        return 0;
    }
    c->chipReady = true;
    return 1;
}

int32_t OifSoftLib::measureStart(uint32_t handle) {
    Channel* c = lockedChannel(handle);
    if (!c)
        return 0;
    // measureStart needs a successful measureInitBtr on this channel first.
    if (!c->chipReady) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return 0;
    }
    // What queued up before the start is stale.
    SoftingFrame f{};
    // Reads and discards up to 125 frames, stopping at the first result that is not positive,
    // whether nothing is queued or a fault.
    for (int i = 0; i < 125 && c->readAc(&f) > 0; ++i) {
    }
    c->measuring = true;
    return 1;
}

// Clears chipReady, so measuring again needs a new measureInit; the channel stays locked.
int32_t OifSoftLib::measureStop(uint32_t handle) {
    Channel* c = lockedChannel(handle);
    if (!c)
        return 0;
    c->measuring = false;
    c->chipReady = false;
    c->resetChip();
    return 1;
}

// Works only on a measuring channel. The id is cut to the extended or standard range according to
// its extended flag, and a library result of -2 maps to GTAL_ERR_TX_FULL, any other nonzero to
// GTAL_ERR_OTHER.
int32_t OifSoftLib::sendMessage(uint32_t handle, const CanMessage* msg) {
    Channel* c = lockedChannel(handle);
    if (!c)
        return 0;
    if (!msg || !c->measuring) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return 0;
    }
    // Only the low byte of dlc counts: 0x10C is read as 12, traced, and sent as 8 bytes.
    unsigned dlc = msg->dlc & 0xFF;
    if (dlc > 8) {
        DebugTrace::line("ERROR!!!!!!!!! dlc=%u  !!!!!!!!!!!!!!!!!!!\n", dlc);
        dlc = 8;
    }
    uint32_t id = (msg->id & CANMSG_EXTENDED_FLAG) ? (msg->id & (CANMSG_EXT_ID_MASK | CANMSG_EXTENDED_FLAG))
                                                   : (msg->id & CANMSG_STD_ID_MASK);
    int32_t rc =
        msg->rtr ? c->sendRemote(id, static_cast<int32_t>(dlc)) : c->sendData(id, static_cast<int32_t>(dlc), msg->data);
    if (rc != 0) {
        setCommonError(rc == -2 ? GTAL_ERR_TX_FULL : GTAL_ERR_OTHER);
        return 0;
    }
    return 1;
}

// Reads one library event per call. Only data and remote frames write msg and return 1; bus-state,
// overrun, empty and fault results return 0 with the kind in the common error.
int32_t OifSoftLib::getMessage(uint32_t handle, CanMessage* msg) {
    Channel* c = lockedChannel(handle);
    if (!c)
        return 0;
    if (!msg || !c->measuring) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return 0;
    }
    SoftingFrame f{};
    int32_t rc = c->readAc(&f);
    switch (rc) {
    case SOFT_RX_DATA:
    case SOFT_RX_REMOTE: {
        CanMessage out{};
        out.id = (f.id & CANMSG_EXTENDED_FLAG) ? (f.id & (CANMSG_EXT_ID_MASK | CANMSG_EXTENDED_FLAG))
                                               : (f.id & CANMSG_STD_ID_MASK);
        out.rtr = rc == SOFT_RX_REMOTE ? 1 : 0;
        // Clamping to 8 keeps the copy within both 8-byte data buffers.
        out.dlc = std::min<uint16_t>(f.dlc, 8);
        std::memcpy(out.data, f.data, out.dlc);
        *msg = out;
        setCommonError(GTAL_ERR_RX_EMPTY);
        return 1;
    }
    case SOFT_RX_BUS_STATE:
        // Any state other than passive or bus-off, including unknown values, is reported as error
        // active.
        if (f.busState == SOFT_BUS_ERROR_PASSIVE) {
            DebugTrace::line("BusState: Error passiv\n");
            setCommonError(GTAL_ERR_ERROR_PASSIVE);
        } else if (f.busState == SOFT_BUS_OFF) {
            DebugTrace::line("BusState: Busoff\n");
            setCommonError(GTAL_ERR_BUS_OFF);
        } else {
            DebugTrace::line("BusState: Error active\n");
            setCommonError(GTAL_ERR_ERROR_ACTIVE);
        }
        return 0;
    case SOFT_RX_OVERRUN:
        setCommonError(GTAL_ERR_RX_OVERRUN);
        return 0;
    case SOFT_RX_NOTHING:
        setCommonError(GTAL_ERR_RX_EMPTY);
        return 0;
    default:
        setCommonError(GTAL_ERR_OTHER);
        return 0;
    }
}

} // namespace gtal
