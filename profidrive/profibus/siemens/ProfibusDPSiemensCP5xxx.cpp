#include "profidrive/profibus/siemens/ProfibusDPSiemensCP5xxx.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/Text.h"
#include "settings/Language.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace profidrive {

namespace {

constexpr const char* kCaption = "PROFIBUS DP (Siemens CP5xxx)";
constexpr int32_t kErrorMaster = 3;
constexpr int32_t kErrorDpv1 = 32;
constexpr uint8_t kFirstAddress = 1;
constexpr uint8_t kLastAddress = 126;

const std::array<const char*, 22> kFunctionNames = {"dpn_init",
                                                    "dpn_read_sys_info",
                                                    "dpn_reset",
                                                    "dpn_slv_diag",
                                                    "dpn_read_slv_par",
                                                    "dpn_out_slv",
                                                    "dpn_in_slv",
                                                    "dpn_set_mode",
                                                    "dpn_get_mode",
                                                    "dpc1_write",
                                                    "dpc1_read",
                                                    "dpc1_get_cref",
                                                    "dpc1_get_slvadr_from_cref",
                                                    "dpc1_get_event_sync",
                                                    "dpc1_get_event",
                                                    "dpc2_activate",
                                                    "dpc2_reset",
                                                    "dpc2_read",
                                                    "dpc2_write",
                                                    "dpc2_abort",
                                                    "dpc2_initiate",
                                                    "dpc2_get_event"};

// The library's status codes in words (traces and error texts).
const char* dpStatusText(uint32_t status) {
    switch (status) {
    case DP_OK:
        return "kein Fehler";
    case DP_NO_EVENT:
        return "keine Bestätigung vorhanden";
    case DP_NEGATIVE:
        return "negative DPV1-Bestätigung";
    case DP_NO_BOARD:
        return "Board nicht vorhanden";
    case DP_BAD_HANDLE:
        return "Board nicht aktiviert";
    case DP_BAD_CREF:
        return "Verbindung nicht vorhanden";
    case DP_BAD_PARAM:
        return "ungültiger Parameter";
    case DP_NOT_READY:
        return "Board nicht bereit";
    case DP_NO_SLAVE:
        return "Slave antwortet nicht";
    case DP_CLOSED:
        return "Verbindung vom Slave geschlossen";
    case DP_NO_DATA:
        return "Antwort ohne Daten";
    case DP_BUSY:
        return "Auftrag noch nicht beendet";
    default:
        return "unbekannter Fehlercode";
    }
}

std::string masterError(const std::string& what, uint32_t result) {
    if (IsTimeoutResult(result))
        return plat::format("%s . Fehlercode = %u (Timeout)", what.c_str(), result);
    const uint32_t s = siemens::status(result);
    return plat::format("%s . Fehlercode = %d (%s)", what.c_str(), static_cast<int>(s), dpStatusText(s));
}

std::string startTime() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &tm);
    return text;
}

} // namespace

namespace siemens {

std::string ErrorCode1Text(uint8_t errorCode1) {
    const unsigned cls = errorCode1 >> 4;
    const unsigned code = errorCode1 & 0x0F;
    static const char* const application[16] = {
        "read error", "write error",      "module failure",       nullptr, nullptr, nullptr, nullptr,
        nullptr,      "version conflict", "feature not supported"};
    static const char* const access[16] = {"invalid index",     "write length error", "invalid slot",  "type conflict",
                                           "invalid area",      "state conflict",     "access denied", "invalid range",
                                           "invalid parameter", "invalid type"};
    static const char* const resource[16] = {"read constrain conflict", "write constrain conflict", "resource busy",
                                             "resource unavailable"};
    const char* className = "reserved";
    const char* codeName = nullptr;
    switch (cls) {
    case 10:
        className = "application";
        codeName = application[code];
        break;
    case 11:
        className = "access";
        codeName = access[code];
        break;
    case 12:
        className = "resource";
        codeName = resource[code];
        break;
    case 13:
    case 14:
    case 15:
        className = "user specific";
        break;
    default:
        break;
    }
    return codeName ? plat::format("%s, %s", className, codeName) : plat::format("%s, code %u", className, code);
}

std::string NegativeAnswerText(const char* service, const DpError& e) {
    return plat::format("%s: Error_Class=0x%04x, Error_Code=0x%04x, Error_Decode=0x%02x,Error_Code_1=0x%02x, "
                        "Error_Code_2=0x%02x\r\nError_Class : ",
                        service, e.error_class, e.error_code, e.error_decode, e.error_code_1, e.error_code_2) +
           ErrorCode1Text(e.error_code_1);
}

} // namespace siemens

struct CProfibusDPSiemensCP5xxx::Functions {
    dpn_init_t dpn_init;
    dpn_read_sys_info_t dpn_read_sys_info;
    dpn_reset_t dpn_reset;
    dpn_slv_diag_t dpn_slv_diag;
    dpn_read_slv_par_t dpn_read_slv_par;
    dpn_out_slv_t dpn_out_slv;
    dpn_in_slv_t dpn_in_slv;
    dpn_set_mode_t dpn_set_mode;
    dpn_get_mode_t dpn_get_mode;
    dpc1_write_t dpc1_write;
    dpc1_read_t dpc1_read;
    dpc1_get_cref_t dpc1_get_cref;
    dpc1_get_slvadr_from_cref_t dpc1_get_slvadr_from_cref;
    dpc1_get_event_sync_t dpc1_get_event_sync;
    dpc1_get_event_t dpc1_get_event;
    dpc2_activate_t dpc2_activate;
    dpc2_reset_t dpc2_reset;
    dpc2_read_t dpc2_read;
    dpc2_write_t dpc2_write;
    dpc2_abort_t dpc2_abort;
    dpc2_initiate_t dpc2_initiate;
    dpc2_get_event_t dpc2_get_event;

    // Every function, in the order of kFunctionNames.
    std::vector<VendorLibrary::Function> dplib() {
        return {VendorLibrary::bind(kFunctionNames[0], dpn_init),
                VendorLibrary::bind(kFunctionNames[1], dpn_read_sys_info),
                VendorLibrary::bind(kFunctionNames[2], dpn_reset),
                VendorLibrary::bind(kFunctionNames[3], dpn_slv_diag),
                VendorLibrary::bind(kFunctionNames[4], dpn_read_slv_par),
                VendorLibrary::bind(kFunctionNames[5], dpn_out_slv),
                VendorLibrary::bind(kFunctionNames[6], dpn_in_slv),
                VendorLibrary::bind(kFunctionNames[7], dpn_set_mode),
                VendorLibrary::bind(kFunctionNames[8], dpn_get_mode),
                VendorLibrary::bind(kFunctionNames[9], dpc1_write),
                VendorLibrary::bind(kFunctionNames[10], dpc1_read),
                VendorLibrary::bind(kFunctionNames[11], dpc1_get_cref),
                VendorLibrary::bind(kFunctionNames[12], dpc1_get_slvadr_from_cref),
                VendorLibrary::bind(kFunctionNames[13], dpc1_get_event_sync),
                VendorLibrary::bind(kFunctionNames[14], dpc1_get_event)};
    }
    std::vector<VendorLibrary::Function> dpc2lib() {
        return {VendorLibrary::bind(kFunctionNames[15], dpc2_activate),
                VendorLibrary::bind(kFunctionNames[16], dpc2_reset),
                VendorLibrary::bind(kFunctionNames[17], dpc2_read),
                VendorLibrary::bind(kFunctionNames[18], dpc2_write),
                VendorLibrary::bind(kFunctionNames[19], dpc2_abort),
                VendorLibrary::bind(kFunctionNames[20], dpc2_initiate),
                VendorLibrary::bind(kFunctionNames[21], dpc2_get_event)};
    }
};

const std::array<const char*, 22>& CProfibusDPSiemensCP5xxx::FunctionNames() { return kFunctionNames; }

CProfibusDPSiemensCP5xxx::CProfibusDPSiemensCP5xxx(Config config)
    : m_config(std::move(config)), m_clock(m_config.clock ? *m_config.clock : plat::systemClock()) {}

CProfibusDPSiemensCP5xxx::~CProfibusDPSiemensCP5xxx() {
    shutDown();
    FreeDll();
}

bool CProfibusDPSiemensCP5xxx::LoadDll() {
    if (m_loaded)
        return true;
    FreeDll();
    m_fn = new Functions{};
    if (!m_dplib.loadOrFail(m_config.libDir, "dplib.dll", m_fn->dplib())) {
        Trace("\r\nCProfibusDPSiemensCP5xxx::LoadDll(): %s", m_dplib.errorText().c_str());
        FreeDll();
        return false;
    }
    Trace("\r\n%s erfolgreich geladen", plat::soName("DPLIB.DLL").c_str());
    if (!m_dpc2lib.loadOrFail(m_config.libDir, "dpc2lib.dll", m_fn->dpc2lib())) {
        Trace("\r\nCProfibusDPSiemensCP5xxx::LoadDll(): %s", m_dpc2lib.errorText().c_str());
        FreeDll();
        return false;
    }
    Trace("\r\n%s erfolgreich geladen", plat::soName("DPC2LIB.DLL").c_str());
    m_loaded = true;
    return true;
}

void CProfibusDPSiemensCP5xxx::FreeDll() {
    m_loaded = false;
    m_activated = false;
    m_dpnOpen = false;
    m_dpc2lib.release();
    m_dplib.release();
    delete m_fn;
    m_fn = nullptr;
}

std::vector<const void*> CProfibusDPSiemensCP5xxx::LoadedLibraries() const {
    std::vector<const void*> handles;
    for (const VendorLibrary* lib : {&m_dplib, &m_dpc2lib})
        if (lib->isLoaded())
            handles.push_back(lib->handle());
    return handles;
}

std::string CProfibusDPSiemensCP5xxx::statusText(int address, int found) const {
    return settings::english() ? plat::format("Bus Scan. Polling Slave %3d. Active Slaves: %d", address, found)
                               : plat::format("Bus Scan. Abfrage Slave %3d. Aktive Slaves: %d", address, found);
}

bool CProfibusDPSiemensCP5xxx::DPM2init() {
    Trace("\n******** START PROFIBUS DP (SIEMENS CP5xxx). Startzeit: %s\n", startTime().c_str());
    if (!LoadDll())
        return false;

    // Every board that activates and resets answers.
    m_slaves.clear();
    std::vector<uint16_t> boards;
    uint32_t last = DP_NO_BOARD;
    for (uint16_t board = 1; board <= siemens::kBoards; ++board) {
        uint32_t handle = 0;
        uint32_t r = m_fn->dpc2_activate(board, &handle);
        if (r == DP_OK)
            r = m_fn->dpc2_reset(handle);
        Trace("\r\nDPM2init(): Board %d: dpc2_activate/dpc2_reset()=0x%04x", board, r);
        if (r == DP_OK)
            boards.push_back(board);
        else if (last == DP_NO_BOARD)
            last = r; // a board that is there but fails tells more than a missing one
    }
    if (boards.empty()) {
        Trace("\r\nDPM2init(): kein CP5xxx-Board gefunden");
        CError::SetError(kErrorMaster, masterError("dpc2_activate", last), true);
        return false;
    }
    size_t chosen = 0;
    if (boards.size() > 1) {
        std::vector<std::string> items;
        for (uint16_t b : boards)
            items.push_back(plat::format("CP5xxx Board %d", b));
        plat::IPrompts& prompts = m_config.prompts ? *m_config.prompts : plat::prompts();
        const auto pick =
            prompts.chooseItem(settings::text("Several CP5xxx boards found. Please choose the board to use.",
                                              "Mehrere CP5xxx-Boards gefunden. Bitte Board auswählen."),
                               kCaption, items);
        if (!pick || *pick >= boards.size()) {
            Trace("\r\nDPM2init(): kein Board ausgewählt");
            CError::SetError(kErrorMaster, settings::text("No CP5xxx board chosen. ", "Kein CP5xxx-Board ausgewählt. "),
                             true);
            return false;
        }
        chosen = *pick;
    }
    m_board = boards[chosen];
    Trace("\r\nDPM2init(): Board %d ausgewählt", m_board);
    const uint32_t r = m_fn->dpc2_activate(m_board, &m_handle);
    if (r != DP_OK) {
        Trace("\r\nDPM2init(): dpc2_activate()=0x%04x", r);
        CError::SetError(kErrorMaster, masterError("dpc2_activate", r), true);
        return false;
    }
    m_activated = true;

    // Bus scan: a slave is an address that takes a class 2 connection.
    for (int address = kFirstAddress; address <= kLastAddress; ++address) {
        if (m_config.status)
            m_config.status(statusText(address, m_slaves.count()));
        uint16_t cref = siemens::kNoConnection;
        if (Msac2Initiate(static_cast<uint8_t>(address), cref) == DP_OK) {
            AbortC2Connection(cref);
            addSlave(static_cast<uint8_t>(address));
        }
    }
    Trace("\r\nDPM2init(): %d Slaves gefunden", m_slaves.count());
    return true;
}

void CProfibusDPSiemensCP5xxx::addSlave(uint8_t address) {
    uint8_t diag[DP_MAX_DATA] = {};
    uint16_t diagLength = sizeof diag;
    uint16_t ident = 0;
    if (m_fn->dpn_slv_diag(m_handle, address, diag, &diagLength) == DP_OK)
        ident = DecodeDiagnostics(diag, diagLength).ident;
    else
        diagLength = 0;
    uint8_t cfg[DP_MAX_CFG] = {};
    uint16_t cfgLength = sizeof cfg;
    uint16_t parIdent = 0;
    if (m_fn->dpn_read_slv_par(m_handle, address, &parIdent, cfg, &cfgLength) != DP_OK)
        cfgLength = 0;
    else if (!ident)
        ident = parIdent;
    m_slaves.add(address, ident);
    m_slaves.setDiagnostics(address, diag, diagLength);
    m_slaves.setConfig(address, cfg, cfgLength);
}

uint32_t CProfibusDPSiemensCP5xxx::awaitEvent(Wait which, uint16_t cref, uint32_t orderId, const char* who,
                                              DpEvent& event) {
    const bool one = which == Wait::Class1;
    const uint32_t handle = one ? m_dpnHandle : m_handle;
    for (int count = 1; count <= siemens::kEventPolls; ++count) {
        if (giveUp(who))
            return kAbandonedResult;
        std::memset(&event, 0, sizeof event);
        const uint32_t r = one ? m_fn->dpc1_get_event(handle, &event) : m_fn->dpc2_get_event(handle, &event);
        if (r == DP_OK) {
            if (event.cref == cref && event.order_id == orderId)
                return event.status;
            if (event.service == DP_SRV_CLOSE_IND && !one && event.cref == m_c2Cref) {
                closedBySlave(who, event.cref);
                if (event.cref == cref)
                    return DP_CLOSED;
            } else {
                Trace("\r\n%s(): Ereignis ohne Auftrag: cref=%d, order_id=%u", who, event.cref, event.order_id);
            }
            continue; // another event may wait
        }
        if (r != DP_NO_EVENT) {
            Trace("\r\n%s(): %s()=0x%04x", who, one ? "dpc1_get_event" : "dpc2_get_event", r);
            return r;
        }
        if (count < siemens::kEventPolls)
            m_clock.sleepMs(siemens::kEventPeriodMs);
    }
    Trace("\r\n%s(): %s() : TIMEOUT, sCount=%d", who, one ? "dpc1_get_event" : "dpc2_get_event", siemens::kEventPolls);
    return kTimeoutResult;
}

uint32_t CProfibusDPSiemensCP5xxx::negative(const char* service, const DpEvent& event) {
    const std::string text = siemens::NegativeAnswerText(service, event.error);
    Trace("\r\n%s", text.c_str());
    CError::SetError(kErrorDpv1, text, true);
    plat::IPrompts& prompts = m_config.prompts ? *m_config.prompts : plat::prompts();
    prompts.notify(text, kCaption, plat::MB_OK | plat::MB_ICONERROR);
    return siemens::makeResult(DP_NEGATIVE, event.error.error_code_1, event.error.error_code_2);
}

uint32_t CProfibusDPSiemensCP5xxx::Msac2Initiate(uint8_t address, uint16_t& cref) {
    cref = siemens::kNoConnection;
    if (!m_activated)
        return DP_BAD_HANDLE;
    const uint32_t order = ++m_orderId;
    uint16_t ref = siemens::kNoConnection;
    uint32_t r = m_fn->dpc2_initiate(m_handle, address, order, &ref);
    if (r != DP_OK)
        return r;
    DpEvent event;
    r = awaitEvent(Wait::Class2, ref, order, "Msac2Initiate", event);
    if (r == DP_OK) {
        cref = ref;
        return DP_OK;
    }
    if (r == DP_NEGATIVE)
        return siemens::makeResult(DP_NEGATIVE, event.error.error_code_1, event.error.error_code_2);
    if (siemens::isTimeout(r))
        m_fn->dpc2_abort(m_handle, ref); // give the reference back
    return r;
}

void CProfibusDPSiemensCP5xxx::AbortC2Connection(uint16_t cref) {
    if (!m_activated || cref == siemens::kNoConnection)
        return;
    const uint32_t r = m_fn->dpc2_abort(m_handle, cref);
    Trace("\r\nCProfibusDPSiemensCP5xxx::AbortC2Connection(): dpc2_abort()==0x%04x", r);
    if (cref == m_c2Cref)
        m_c2Cref = siemens::kNoConnection;
}

bool CProfibusDPSiemensCP5xxx::SetSlaveAddress(uint8_t address) {
    Trace("\r\nCPROFIdriveODSiemensDPM1::SetSlaveAddress(%d)", address);
    ProfibusMaster::SetSlaveAddress(address);
    if (m_config.connectionClass == 1) {
        uint16_t cref = 0;
        const uint32_t r = classOneCref(address, cref);
        if (r != DP_OK) {
            Trace("RE_INIT(): dpc1_get_cref()=0x%04x", r);
            CError::SetError(kErrorMaster, masterError("RE-INIT: dpc1_get_cref", r), true);
            return false;
        }
        Trace("\r\n************ RE_INIT: OK ************* ");
        return true;
    }
    AbortC2Connection(m_c2Cref);
    uint16_t cref = siemens::kNoConnection;
    const uint32_t r = Msac2Initiate(address, cref);
    if (r != DP_OK) {
        Trace("RE_INIT(): dpc2_initiate()=0x%04x", r);
        CError::SetError(kErrorMaster, masterError("RE-INIT: dpc2_initiate", r), true);
        return false;
    }
    m_c2Cref = cref;
    Trace("\r\n************ RE_INIT: OK ************* ");
    return true;
}

uint32_t CProfibusDPSiemensCP5xxx::classOneCref(uint8_t address, uint16_t& cref) {
    if (!m_loaded)
        return DP_BAD_HANDLE;
    if (!m_dpnOpen) {
        uint32_t r = m_fn->dpn_init(m_board ? m_board : 1, &m_dpnHandle);
        if (r == DP_OK)
            r = m_fn->dpn_set_mode(m_dpnHandle, DP_MODE_OPERATE);
        Trace("\r\nCProfibusDPSiemensCP5xxx: dpn_init/dpn_set_mode(OPERATE)=0x%04x", r);
        if (r != DP_OK)
            return r;
        m_dpnOpen = true;
    }
    if (m_c1Cref != siemens::kNoConnection && m_c1Address == address) {
        cref = m_c1Cref;
        return DP_OK;
    }
    const uint32_t r = m_fn->dpc1_get_cref(m_dpnHandle, address, &cref);
    if (r != DP_OK)
        return r;
    uint16_t check = 0;
    m_fn->dpc1_get_slvadr_from_cref(m_dpnHandle, cref, &check);
    Trace("\r\ndpc1_get_cref(): Slave %d: cref=%d (Slave %d)", address, cref, check);
    m_c1Cref = cref;
    m_c1Address = address;
    return DP_OK;
}

uint32_t CProfibusDPSiemensCP5xxx::msac1Write(uint8_t address, const uint8_t* data, uint8_t length) {
    uint16_t cref = 0;
    uint32_t r = classOneCref(address, cref);
    if (r != DP_OK)
        return r;
    const uint32_t order = ++m_orderId;
    r = m_fn->dpc1_write(m_dpnHandle, cref, order, siemens::kParameterSlot, siemens::kParameterIndex, data, length);
    if (r != DP_OK) {
        Trace("\r\nmsac1Write(): dpc1_write()=0x%04x", r);
        return r;
    }
    DpEvent event;
    r = awaitEvent(Wait::Class1, cref, order, "msac1Write", event);
    if (r == DP_NEGATIVE)
        return negative("msac1Write", event);
    return r;
}

uint32_t CProfibusDPSiemensCP5xxx::msac1Read(uint8_t address, uint8_t* data, uint8_t& length, uint8_t capacity) {
    length = 0;
    uint16_t cref = 0;
    uint32_t r = classOneCref(address, cref);
    if (r != DP_OK)
        return r;
    const uint32_t order = ++m_orderId;
    r = m_fn->dpc1_read(m_dpnHandle, cref, order, siemens::kParameterSlot, siemens::kParameterIndex, capacity);
    if (r != DP_OK) {
        Trace("\r\nmsac1Read(): dpc1_read()=0x%04x", r);
        return r;
    }
    DpEvent event;
    r = awaitEvent(Wait::Class1, cref, order, "msac1Read", event);
    if (r == DP_OK) {
        length = static_cast<uint8_t>(std::min<uint16_t>(event.length, capacity));
        std::memcpy(data, event.data, length);
    } else if (r == DP_NEGATIVE) {
        const uint32_t result = siemens::makeResult(DP_NEGATIVE, event.error.error_code_1, event.error.error_code_2);
        return siemens::isStateConflict(result) ? result : negative("msac1Read", event);
    }
    return r;
}

uint32_t CProfibusDPSiemensCP5xxx::msac2Write(const uint8_t* data, uint8_t length) {
    if (m_c2Cref == siemens::kNoConnection)
        return DP_BAD_CREF;
    const uint16_t cref = m_c2Cref;
    const uint32_t order = ++m_orderId;
    uint32_t r =
        m_fn->dpc2_write(m_handle, cref, order, siemens::kParameterSlot, siemens::kParameterIndex, data, length);
    if (r != DP_OK) {
        Trace("\r\nmsac2Write(): dpc2_write()=0x%04x", r);
        return r;
    }
    DpEvent event;
    r = awaitEvent(Wait::Class2, cref, order, "msac2Write", event);
    if (r == DP_NEGATIVE)
        return negative("msac2Write", event);
    if (r == DP_CLOSED)
        closedBySlave("msac2Write", cref);
    return r;
}

uint32_t CProfibusDPSiemensCP5xxx::msac2Read(uint8_t* data, uint8_t& length, uint8_t capacity) {
    length = 0;
    if (m_c2Cref == siemens::kNoConnection)
        return DP_BAD_CREF;
    const uint16_t cref = m_c2Cref;
    const uint32_t order = ++m_orderId;
    uint32_t r = m_fn->dpc2_read(m_handle, cref, order, siemens::kParameterSlot, siemens::kParameterIndex, capacity);
    if (r != DP_OK) {
        Trace("\r\nmsac2Read(): dpc2_read()=0x%04x", r);
        return r;
    }
    DpEvent event;
    r = awaitEvent(Wait::Class2, cref, order, "msac2Read", event);
    if (r == DP_OK) {
        length = static_cast<uint8_t>(std::min<uint16_t>(event.length, capacity));
        std::memcpy(data, event.data, length);
    } else if (r == DP_NEGATIVE) {
        const uint32_t result = siemens::makeResult(DP_NEGATIVE, event.error.error_code_1, event.error.error_code_2);
        return siemens::isStateConflict(result) ? result : negative("msac2Read", event);
    } else if (r == DP_CLOSED) {
        closedBySlave("msac2Read", cref);
    }
    return r;
}

void CProfibusDPSiemensCP5xxx::closedBySlave(const char* who, uint16_t cref) {
    Trace("\r\n%s(): Verbindung vom Slave geschlossen (cref=%d)", who, cref);
    if (cref == m_c2Cref)
        m_c2Cref = siemens::kNoConnection;
}

uint32_t CProfibusDPSiemensCP5xxx::doSyncDPV1Request(std::span<uint8_t> buffer, uint8_t& length, uint32_t /*timeout*/) {
    const bool one = m_config.connectionClass == 1;
    if (giveUp("doSyncDPV1Request()"))
        return kAbandonedResult;
    uint32_t r = one ? msac1Write(m_slaveAddress, buffer.data(), length) : msac2Write(buffer.data(), length);
    if (r != DP_OK)
        return r;
    const uint8_t capacity = static_cast<uint8_t>(std::min<size_t>(buffer.size(), 0xFF));
    for (int count = 1; count <= siemens::kExchangeReads; ++count) {
        if (giveUp("doSyncDPV1Request()"))
            return kAbandonedResult;
        uint8_t got = 0;
        r = one ? msac1Read(m_slaveAddress, buffer.data(), got, capacity) : msac2Read(buffer.data(), got, capacity);
        if (r == DP_OK) {
            Trace("\r\ndoSyncDPV1Request(): MSAC_READ: DPC1_OK, count=%d", count);
            length = got;
            return r;
        }
        if (!siemens::isStateConflict(r))
            return r;
        Trace("\r\ndoSyncDPV1Request(): STATE_CONFLICT (0xb5), sCount=%d", count);
        if (count < siemens::kExchangeReads)
            m_clock.sleepMs(siemens::kExchangePauseMs);
    }
    // Not the low word + 0x10000: the state conflict's 0xB5 in the high
    // word would make every later reader take any odd code for a time-out.
    Trace("\r\ndoSyncDPV1Request(): Timeout bei Warten auf DPV1 Response");
    return kTimeoutResult;
}

bool CProfibusDPSiemensCP5xxx::DoPZDExchange(const uint8_t* out, uint16_t outLength, uint8_t* in, uint16_t inLength) {
    uint16_t cref = 0;
    uint32_t r = classOneCref(m_slaveAddress, cref);
    if (r != DP_OK) {
        Trace("\r\nDoPZDExchange(): dpn_init()=0x%04x", r);
        return false;
    }
    // A slave whose configuration starts with a PKW channel (0xF3) has its
    // 8 PKW bytes before the process data, in both directions; they stay 0.
    if (m_pkwAddress != m_slaveAddress) {
        uint8_t cfg[DP_MAX_CFG] = {};
        uint16_t length = sizeof cfg;
        uint16_t ident = 0;
        m_pkw = m_fn->dpn_read_slv_par(m_dpnHandle, m_slaveAddress, &ident, cfg, &length) == DP_OK && length > 0 &&
                cfg[0] == siemens::kPkwConfigByte;
        m_pkwAddress = m_slaveAddress;
    }
    const size_t skip = m_pkw ? siemens::kPkwBytes : 0;
    std::vector<uint8_t> output(skip + outLength, 0);
    if (out && outLength)
        std::memcpy(output.data() + skip, out, outLength);
    DpSlvState state{};
    r = m_fn->dpn_out_slv(m_dpnHandle, m_slaveAddress, output.data(), static_cast<uint16_t>(output.size()), &state);
    if (r != DP_OK) {
        Trace("\r\nDoPZDExchange() / dpn_out_slv(): error_code=0x%04x, slv_state=%d, sys_state=%d ", r, state.slv_state,
              state.sys_state);
        return false;
    }
    std::vector<uint8_t> input(skip + inLength, 0);
    uint16_t got = static_cast<uint16_t>(input.size());
    r = m_fn->dpn_in_slv(m_dpnHandle, m_slaveAddress, input.data(), &got, &state);
    if (r != DP_OK) {
        Trace("\r\nDoPZDExchange() / dpn_in_slv(): error_code=0x%04x, slv_state=%d, sys_state=%d ", r, state.slv_state,
              state.sys_state);
        return false;
    }
    if (in && inLength)
        std::memcpy(in, input.data() + skip, inLength); // bytes the slave did not send stay 0
    return true;
}

void CProfibusDPSiemensCP5xxx::shutDown() {
    if (!m_loaded)
        return;
    Trace("\r\nCProfibusDPSiemensCP5xxx::shutDownDP()");
    AbortC2Connection(m_c2Cref);
    const bool board = m_activated || m_dpnOpen;
    if (m_activated) {
        const uint32_t r = m_fn->dpc2_reset(m_handle);
        Trace("\r\nshutDownDP(): dpc2_reset()=0x%04x", r);
        m_activated = false;
    }
    if (board)
        m_fn->dpn_reset(m_dpnOpen ? m_dpnHandle : m_handle);
    m_dpnOpen = false;
    m_c1Cref = siemens::kNoConnection;
}

std::string CProfibusDPSiemensCP5xxx::GetDeviceDiagnostics(uint8_t address) {
    auto slave = m_slaves.find(address);
    if (!slave)
        return {};
    // The slave's bytes as they are now; the scan's when the board cannot tell.
    if (m_activated) {
        uint8_t diag[DP_MAX_DATA] = {};
        uint16_t length = sizeof diag;
        if (m_fn->dpn_slv_diag(m_handle, address, diag, &length) == DP_OK) {
            m_slaves.setDiagnostics(address, diag, length);
            return DiagnosticsText(DiagnosticsHeading::Siemens, address, DecodeDiagnostics(diag, length));
        }
    }
    return DiagnosticsText(DiagnosticsHeading::Siemens, address,
                           DecodeDiagnostics(slave->diagnostics.data(), slave->diagnostics.size()));
}

} // namespace profidrive
