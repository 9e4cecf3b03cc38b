/*
 * Drives a single CAN dongle, on the parallel port or USB, through a dynamically loaded driver
 * library. openDriver tells the two kinds apart from the version text. measureInitBtr then calls
 * the shared CAN_Init symbol with the argument list of the detected kind, taking the parallel-port
 * settings from a profile section that it also updates with the bit timing. The library has one
 * channel, so handles are ignored: lock always yields 1, and measureInit or measureInitBtr must
 * succeed before sending, receiving or measureStart work. Acceptance filtering is done in software
 * while reading, and mapStatus turns native status bits into common codes.
 */
#include "candriver/peak/OifPeakDrv.h"

#include "candriver/DebugTrace.h"
#include "candriver/MessageBoxes.h"
#include "platform/Profile.h"
#include "platform/Prompts.h"
#include "platform/Text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gtal {

namespace {
constexpr const char* kSection = "PCANLightDongle";

// Accepts decimal, octal or hex, as strtol with base 0 does, but only when the whole text is
// consumed: "0x378" gives 888, "0x378h" fails, and empty text fails.
bool parseWhole(const std::string& text, long& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 0);
    return end && *end == '\0';
}
bool validMsgType(const std::string& v) { return v == "CAN_INIT_TYPE_ST" || v == "CAN_INIT_TYPE_EX"; }
bool validHwType(const std::string& v) { return v == "HW_DONGLE_SJA" || v == "HW_DONGLE_SJA_EPP"; }
// Port numbers must fall in 1..0xFFFF and interrupts in 0..15.
bool validIoPort(const std::string& v) {
    long n = 0;
    return parseWhole(v, n) && n > 0 && n <= 0xFFFF;
}
bool validInterrupt(const std::string& v) {
    long n = 0;
    return parseWhole(v, n) && n >= 0 && n <= 15;
}
} // namespace

OifPeakDrv::OifPeakDrv(int slot) : OifBase("OIFPEAKDRV", slot, PCAN_ERR_QRCVEMPTY) {}

bool OifPeakDrv::resolve() {
    // CAN_Init is one export taken under two signatures; m_usb decides which cast is called.
    void* init = m_lib.symbol("CAN_Init");
    m_initUsb = reinterpret_cast<PFN_CAN_Init_Usb>(init);
    m_initDongle = reinterpret_cast<PFN_CAN_Init_Dongle>(init);
    // CAN_SetRcvEvent is optional: it is bound before the chain and is not part of the result, so
    // setNotification falls back to the base when it is missing.
    m_lib.bind(m_setRcvEvent, "CAN_SetRcvEvent");
    return init && m_lib.bind(m_read, "CAN_Read") && m_lib.bind(m_write, "CAN_Write") &&
           m_lib.bind(m_status, "CAN_Status") && m_lib.bind(m_close, "CAN_Close") &&
           m_lib.bind(m_versionInfo, "CAN_VersionInfo");
}

void OifPeakDrv::forgetEntryPoints() {
    m_initUsb = nullptr;
    m_initDongle = nullptr;
    m_read = nullptr;
    m_write = nullptr;
    m_status = nullptr;
    m_close = nullptr;
    m_versionInfo = nullptr;
    m_setRcvEvent = nullptr;
    // Clearing m_canInit means no later call treats the dongle as initialised.
    m_canInit = false;
}

bool OifPeakDrv::openDriver() {
    char text[256] = {};
    uint32_t rc = m_versionInfo(text, sizeof text);
    // A failing version query is not fatal: the dongle is then taken to be on the parallel port.
    if (rc != 0) {
        DebugTrace::line("OIFPEAKDRV\tgtalBoardInit: Error %lu while calling CAN_VersionInfo."
                         "Use parallel dongle interface.",
                         static_cast<unsigned long>(rc));
        m_usb = false;
    } else {
        // USB is recognised by the PCAN_USB text anywhere in the version string.
        m_usb = std::strstr(text, "PCAN_USB") != nullptr;
    }
    return true;
}

void OifPeakDrv::closeDriver() {
    if (m_canInit && m_close)
        m_close();
    m_canInit = false;
}

// Returns -2 when the library cannot be opened.
int32_t OifPeakDrv::driverType() { return ensureOpen() ? 15 : -2; }

const char* OifPeakDrv::driverName() {
    const char* fallback = "Peak CAN Dongle (Win9x,WinNT,Win2000)";
    if (!ensureOpen())
        return fallback;
    char text[256] = {};
    uint32_t rc = m_versionInfo(text, sizeof text);
    if (rc != 0) {
        DebugTrace::line("OIFPEAKDRV\tgtalDriverName: Error %lu while calling CAN_VersionInfo.",
                         static_cast<unsigned long>(rc));
        return fallback;
    }
    m_name = m_usb ? "PCAN-USB Dongle " : "PCAN Dongle ";
    // The version text is shown only when it contains an opening parenthesis; otherwise a
    // placeholder follows the prefix.
    m_name += std::strchr(text, '(') ? text : "<Name not available>";
    return m_name.c_str();
}

int32_t OifPeakDrv::getVersion(DriverVersionInfo* info) {
    if (!ensureOpen())
        return 0;
    char text[256] = {};
    int major = 0, minor = 0;
    if (m_versionInfo(text, sizeof text) == 0) {
        // Four spellings are tried in turn. With "PCAN_USB V2.3" the third pattern fails at the V
        // and the fourth yields 2 and 3, so version[1] becomes 3 + 256 * 2 = 515.
        if (std::sscanf(text, "PCAN_DNG V%i.%i", &major, &minor) != 2 &&
            std::sscanf(text, "PCAN_DNG %i.%i", &major, &minor) != 2 &&
            std::sscanf(text, "PCAN_USB %i.%i", &major, &minor) != 2 &&
            std::sscanf(text, "PCAN_USB V%i.%i", &major, &minor) != 2) {
            major = minor = 0;
        }
    }
    if (info->size >= 8)
        info->version[0] = 522;
    if (info->size >= 12)
        info->version[1] = static_cast<uint32_t>(minor + 256 * major);
    if (info->size >= 16)
        info->version[2] = 0;
    if (info->size >= 20)
        info->version[3] = 0;
    return 1;
}

// The dongle has a single channel, so lock hands out handle 1 whenever the library opened;
// lockPort is refused and unlock has nothing to release.
uint32_t OifPeakDrv::lock() { return ensureOpen() ? 1u : 0u; }

uint32_t OifPeakDrv::lockPort(uint32_t) {
    setCommonError(GTAL_ERR_NOT_IMPLEMENTED);
    return 0;
}

int32_t OifPeakDrv::unlock(uint32_t) { return 1; }

// Only stores the filter, which all callers share; getMessage applies it through accepts.
int32_t OifPeakDrv::setAcceptanceFilter(uint32_t, uint32_t code, uint32_t mask, uint32_t codeXtd, uint32_t maskXtd) {
    m_code = code;
    m_mask = mask;
    m_codeXtd = codeXtd;
    m_maskXtd = maskXtd;
    m_filterSet = true;
    setCommonError(GTAL_ERR_OTHER);
    return 1;
}

// Bits set in the mask must match the code. With code 0x100 and mask 0x700, id 0x123 gives (0x123
// ^ 0x100) & 0x700 = 0 and passes, while 0x223 leaves 0x300 and is dropped; extended ids use the
// Xtd pair instead.
bool OifPeakDrv::accepts(const CanMessage& msg) const {
    if (!m_filterSet)
        return true;
    if (msg.id & CANMSG_EXTENDED_FLAG)
        return ((msg.id ^ m_codeXtd) & m_maskXtd & CANMSG_EXT_ID_MASK) == 0;
    return ((msg.id ^ m_code) & m_mask & CANMSG_STD_ID_MASK) == 0;
}

// Listed rates use fixed register pairs, with 0 counting as 125 kbit/s.
bool OifPeakDrv::timingFor(uint32_t bitRate, uint16_t& btr) {
    switch (bitRate) {
    case 5000:
        btr = 0x7F7F;
        return true;
    case 10000:
        btr = 0x672F;
        return true;
    case 20000:
        btr = 0x532F;
        return true;
    case 50000:
        btr = 0x472F;
        return true;
    case 100000:
        btr = 0x432F;
        return true;
    case 0:
    case 125000:
        btr = 0x031C;
        return true;
    case 250000:
        btr = 0x011C;
        return true;
    case 500000:
        btr = 0x001C;
        return true;
    case 800000:
        btr = 0x0016;
        return true;
    case 1000000:
        btr = 0x0014;
        return true;
    default:
        break;
    }
    // Any other rate: the first prescaler that gives a whole number of
    // 8 to 25 time quanta per bit, sample point near 87.5 %.
    constexpr uint32_t kClock = 8000000;
    // Example: 200000 bit/s finds nothing at brp 1, then at brp 2 tq 20 gives 8 MHz exactly; tseg2
    // = max(2, 24 / 8) = 3 and tseg1 = 16, so btr = 0x012F, with the sample taken after 17 of 20
    // quanta.
    for (uint32_t brp = 1; brp <= 64; ++brp) {
        for (uint32_t tq = 25; tq >= 8; --tq) {
            // The product is computed in 64 bits, so a large rate times prescaler and quanta
            // cannot wrap into a false match.
            if (static_cast<uint64_t>(bitRate) * brp * tq != kClock)
                continue;
            uint32_t tseg2 = std::max<uint32_t>(2, (tq + 4) / 8);
            uint32_t tseg1 = tq - 1 - tseg2;
            // Splits that exceed the register fields are skipped, and the search goes on.
            if (tseg1 > 16 || tseg2 > 8)
                continue;
            btr = static_cast<uint16_t>(((brp - 1) << 8) | ((tseg2 - 1) << 4) | (tseg1 - 1));
            return true;
        }
    }
    // Without an exact split, measureInit refuses the rate.
    return false;
}

// specialBaudrate may replace the requested rate before the lookup; timingFor turns the result
// into a timing word for measureInitBtr.
int32_t OifPeakDrv::measureInit(uint32_t handle, uint32_t bitRate) {
    bitRate = specialBaudrate(bitRate);
    uint16_t btr = 0;
    if (!timingFor(bitRate, btr)) {
        // The original fell back to 125 kbit/s here without a word, which
        // leaves the node on the wrong bit rate: refuse instead.
        DebugTrace::line("OIFPEAKDRV\tgtalMeasureInit: no bus timing for %lu bit/s\n",
                         static_cast<unsigned long>(bitRate));
        MessageBoxes::backend(plat::format("PCAN-Dongle initialization failed:\nBit rate %lu bit/s "
                                           "cannot be set.",
                                           static_cast<unsigned long>(bitRate)),
                              plat::MB_OK | plat::MB_ICONERROR);
        setCommonError(GTAL_ERR_PEAK_PARAMETER);
        return 0;
    }
    // The high byte of the timing word is BTR0 and the low byte BTR1.
    return measureInitBtr(handle, btr >> 8, btr & 0xFF);
}

// An invalid profile value is reported, replaced by the default and written back, so the warning
// shows once and the default is used from then on.
std::string OifPeakDrv::readChecked(const char* key, const char* def, bool (*valid)(const std::string&)) {
    plat::ProfileFile ini(profilePath());
    std::string value = ini.getString(kSection, key, def);
    if (!valid(value)) {
        MessageBoxes::backend(std::string("Error in duzuva.ini in section [PCANLightDongle]:\n"
                                          "Invalid value '") +
                                  value + "' in entry '" + key + "'\nDefault value '" + def + "' is taken",
                              plat::MB_OK | plat::MB_ICONWARNING);
        ini.writeString(kSection, key, def);
        value = def;
    }
    return value;
}

int32_t OifPeakDrv::measureInitBtr(uint32_t, uint32_t btr0, uint32_t btr1) {
    if (!ensureOpen())
        return 0;
    btr0 &= 0xFF;
    btr1 &= 0xFF;
    {
        // The timing is recorded in the profile before initialising; the enclosing block ends this
        // ProfileFile's lifetime before readChecked opens the file again.
        plat::ProfileFile ini(profilePath());
        ini.writeString(kSection, "BTR0", plat::format("0x%lx", static_cast<unsigned long>(btr0)));
        ini.writeString(kSection, "BTR1", plat::format("0x%lx", static_cast<unsigned long>(btr1)));
    }
    std::string msgType = readChecked("MsgType", "CAN_INIT_TYPE_ST", validMsgType);
    int type = msgType == "CAN_INIT_TYPE_EX" ? PCAN_INIT_TYPE_EX : PCAN_INIT_TYPE_ST;
    std::string hwType, ioPort, irq;
    long hw = 0, port = 0, intr = 0;
    // Hardware type, port and interrupt matter only for the parallel-port dongle; the USB call
    // takes only the timing and the message type.
    if (!m_usb) {
        hwType = readChecked("HWType", "HW_DONGLE_SJA", validHwType);
        ioPort = readChecked("IO_Port", "0x378", validIoPort);
        irq = readChecked("Interrupt", "7", validInterrupt);
        hw = hwType == "HW_DONGLE_SJA_EPP" ? PCAN_HW_DONGLE_SJA_EPP : PCAN_HW_DONGLE_SJA;
        // readChecked has already validated these texts, so parsing them cannot fail here.
        parseWhole(ioPort, port);
        parseWhole(irq, intr);
    }
    // A previous initialisation is closed first, and m_canInit stays false until the new one
    // succeeds.
    if (m_canInit)
        m_close();
    m_canInit = false;
    uint16_t timing = static_cast<uint16_t>(btr0 << 8 | btr1);
    uint32_t rc = m_usb ? m_initUsb(timing, type)
                        : m_initDongle(timing, type, static_cast<int32_t>(hw), static_cast<uint32_t>(port),
                                       static_cast<uint16_t>(intr));
    if (rc != 0) {
        std::string text =
            plat::format("PCAN-Dongle initialization failed:\nPCAN-Dongle error 0x%x\n", static_cast<unsigned>(rc));
        if (rc & PCAN_ERR_RESOURCE)
            text += "Resource (FIFO, Client, Timeout) not available\n";
        if (rc & PCAN_ERR_REGTEST)
            text += "Register test of 82C200/SJA100 failed\n";
        text += "\nInitialization parameter:\nMessage Type:\t" + msgType;
        text += plat::format("\nBtr0:\t\t0x%02x", static_cast<unsigned>(btr0));
        text += plat::format("\nBtr1:\t\t0x%02x", static_cast<unsigned>(btr1));
        if (!m_usb) {
            text += "\nHardware type:\t" + hwType;
            text += "\nIO-Port:\t\t" + ioPort;
            text += "\nIRQ:\t\t" + irq;
        }
        text += plat::format("\n\nGTALDRV.DLL\t Version %i.%i\n", 2, 10);
        char version[256] = {};
        int major = 0, minor = 0;
        if (m_versionInfo(version, sizeof version) == 0 &&
            (std::sscanf(version, "PCAN_DNG V%i.%i", &major, &minor) == 2 ||
             std::sscanf(version, "PCAN_DNG %i.%i", &major, &minor) == 2 ||
             std::sscanf(version, "PCAN_USB %i.%i", &major, &minor) == 2 ||
             std::sscanf(version, "PCAN_USB V%i.%i", &major, &minor) == 2))
            text += plat::format("PCAN Dongle\t Version %i.%i\n", major, minor);
        else
            text += "PCAN Dongle Version information not available";
        MessageBoxes::backend(text, plat::MB_OK | plat::MB_ICONERROR);
        // The raw driver code is kept, so mapStatus can later report its bits.
        setError(static_cast<int32_t>(rc));
        return 0;
    }
    m_canInit = true;
    return 1;
}

// Only confirms that the library is open and CAN_Init succeeded; there is no separate start step.
int32_t OifPeakDrv::measureStart(uint32_t) {
    if (!m_initialised || !m_canInit) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return 0;
    }
    return 1;
}

// Stopping closes the dongle, so measureInit or measureInitBtr is needed before sending or
// receiving again.
int32_t OifPeakDrv::measureStop(uint32_t) {
    if (!m_initialised) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return 0;
    }
    if (m_canInit)
        m_close();
    m_canInit = false;
    return 1;
}

int32_t OifPeakDrv::sendMessage(uint32_t, const CanMessage* msg) {
    // A null message is checked before the dongle state, so it reports GTAL_ERR_PEAK_NO_MESSAGE
    // even when nothing is initialised.
    if (!msg) {
        setCommonError(GTAL_ERR_PEAK_NO_MESSAGE);
        return 0;
    }
    if (!m_initialised || !m_canInit) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return 0;
    }
    PcanMsg out{};
    bool xtd = (msg->id & CANMSG_EXTENDED_FLAG) != 0;
    // Extended identifiers keep all 29 bits, and an extended remote frame
    // stays extended: the type bits combine.
    out.id = xtd ? (msg->id & CANMSG_EXT_ID_MASK) : (msg->id & CANMSG_STD_ID_MASK);
    out.msgType = static_cast<uint8_t>((msg->rtr ? PCAN_MSGTYPE_RTR : 0) | (xtd ? PCAN_MSGTYPE_EXTENDED : 0));
    // The low byte of dlc is clamped to 8 data bytes.
    out.len = static_cast<uint8_t>(std::min<unsigned>(msg->dlc & 0xFF, 8));
    std::memcpy(out.data, msg->data, out.len);
    DebugTrace::line("pCAN_Write: id=%8lx xtd=%d dlc=%d\n", static_cast<unsigned long>(out.id), xtd ? 1 : 0, out.len);
    uint32_t rc = m_write(&out);
    if (rc != 0) {
        setError(static_cast<int32_t>(rc));
        return 0;
    }
    return 1;
}

int32_t OifPeakDrv::setNotification(uint32_t handle, const int* eventFd) {
    // Without the optional receive-event entry point, the base's notification handling is used.
    if (!m_setRcvEvent)
        return OifBase::setNotification(handle, eventFd);
    if (!m_initialised || !m_canInit) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return 0;
    }
    const uint32_t rc = m_setRcvEvent(eventFd);
    if (rc != 0) {
        setError(static_cast<int32_t>(rc));
        return 0;
    }
    return 1;
}

int32_t OifPeakDrv::getMessage(uint32_t, CanMessage* msg) {
    if (!msg) {
        setCommonError(GTAL_ERR_PEAK_NO_MESSAGE);
        return 0;
    }
    if (!m_initialised || !m_canInit) {
        setCommonError(GTAL_ERR_INVALID_HANDLE);
        return 0;
    }
    for (;;) {
        PcanMsg in{};
        uint32_t rc = m_read(&in);
        if (rc != 0) {
            setError(static_cast<int32_t>(rc));
            return 0;
        }
        // A status entry in the queue ends the read: the current status word is fetched, traced
        // and left as the error, with PCAN_ERR_BUSLIGHT standing in for an all-clear status.
        if (in.msgType & PCAN_MSGTYPE_STATUS) {
            uint32_t status = m_status();
            if (status & PCAN_ERR_BUSOFF)
                DebugTrace::line("BusState: Busoff (%lu)\n", static_cast<unsigned long>(status));
            else if (status & PCAN_ERR_BUSHEAVY)
                DebugTrace::line("BusState: Error passiv (%lu)\n", static_cast<unsigned long>(status));
            else
                DebugTrace::line("BusState: Error active (%lu)\n", static_cast<unsigned long>(status));
            setError(status != 0 ? static_cast<int32_t>(status) : PCAN_ERR_BUSLIGHT);
            return 0;
        }
        CanMessage out{};
        bool xtd = (in.msgType & PCAN_MSGTYPE_EXTENDED) != 0;
        out.id = xtd ? ((in.id & CANMSG_EXT_ID_MASK) | CANMSG_EXTENDED_FLAG) : (in.id & CANMSG_STD_ID_MASK);
        out.rtr = (in.msgType & PCAN_MSGTYPE_RTR) ? 1 : 0;
        out.dlc = std::min<uint16_t>(in.len, 8);
        std::memcpy(out.data, in.data, out.dlc);
        // Frames rejected by the software filter are dropped and the next one is read; the loop
        // ends only on a delivered frame, a status entry, or a nonzero read code such as an empty
        // queue.
        if (!accepts(out))
            continue;
        *msg = out;
        // A successful read leaves nothing to report, so that a client that
        // asks for the error after a full poll is not told of a fault.
        setError(PCAN_ERR_QRCVEMPTY);
        return 1;
    }
}

// A zero status gives GTAL_ERR_PEAK_OTHER. With several bits set, the first test in this order
// wins: a status with both PCAN_ERR_BUSOFF and PCAN_ERR_QRCVEMPTY maps to GTAL_ERR_BUS_OFF.
int32_t OifPeakDrv::mapStatus(int32_t status) {
    if (status == PCAN_ERR_OK)
        return GTAL_ERR_PEAK_OTHER;
    // Several bits at once: the one a receiving client must not miss first.
    if (status & PCAN_ERR_QOVERRUN)
        return GTAL_ERR_RX_OVERRUN;
    if (status & PCAN_ERR_BUSOFF)
        return GTAL_ERR_BUS_OFF;
    if (status & PCAN_ERR_BUSHEAVY)
        return GTAL_ERR_ERROR_PASSIVE;
    if (status & PCAN_ERR_BUSLIGHT)
        return GTAL_ERR_ERROR_ACTIVE;
    if (status & PCAN_ERR_OVERRUN)
        return GTAL_ERR_RX_REGISTER_OVERRUN;
    if (status & (PCAN_ERR_XMTFULL | PCAN_ERR_QXMTFULL))
        return GTAL_ERR_TX_FULL;
    if (status & PCAN_ERR_QRCVEMPTY)
        return GTAL_ERR_RX_EMPTY;
    if (status & PCAN_ERR_REGTEST)
        return GTAL_ERR_NO_BACKEND;
    if (status & PCAN_ERR_NOVXD)
        return GTAL_ERR_FIRMWARE;
    if (status & PCAN_ERR_RESOURCE)
        return GTAL_ERR_NO_MEMORY;
    if (status & PCAN_ERR_ILLPARAMTYPE)
        return GTAL_ERR_PEAK_PARAMETER;
    if (status & PCAN_ERR_ILLPARAMVAL)
        return GTAL_ERR_PEAK_NO_MESSAGE;
    return GTAL_ERR_OTHER;
}

} // namespace gtal
