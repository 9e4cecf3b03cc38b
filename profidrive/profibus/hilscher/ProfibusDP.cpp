#include "profidrive/profibus/hilscher/ProfibusDP.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/Prompts.h"
#include "platform/Text.h"
#include "cif/CifTexts.h"
#include "profidrive/profibus/hilscher/HilscherTexts.h"
#include "settings/Language.h"
#include "settings/Settings.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace profidrive {

namespace {

constexpr int kFatalDriver = 3;
constexpr int kFatalBoard = 25;
constexpr int kFatalDpv1 = 32;

plat::Clock& systemClock() {
    static plat::SteadyClock clock;
    return clock;
}

// "Wed Jan 02 02:03:55 1980", C names whatever the locale.
std::string startTime() {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return plat::format("%s %s %02d %02d:%02d:%02d %d", days[tm.tm_wday % 7], months[tm.tm_mon % 12], tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

uint16_t u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

uint32_t u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A driver code as the low word of a result.
uint32_t driverResult(int code) { return static_cast<uint16_t>(static_cast<int16_t>(code)); }

} // namespace

ProfibusDP::ProfibusDP(std::string libraryFolder, plat::Clock* clock, plat::RegistryStore* store)
    : m_folder(std::move(libraryFolder)), m_clock(clock ? *clock : systemClock()),
      m_store(store ? *store : plat::registry()) {}

ProfibusDP::~ProfibusDP() {
    if (m_driverOpen)
        shutDown();
    FreeDll();
}

void ProfibusDP::status(const std::string& text) {
    if (m_status)
        m_status(text);
}

bool ProfibusDP::load() {
    std::string folder = m_folder;
    if (folder.empty())
        folder = settings::settings().libraryPath("");
    const bool ok = m_lib.loadOrFail(folder, kCifLibrary,
                                     {
                                         VendorLibrary::bind("DevOpenDriver", m_DevOpenDriver),
                                         VendorLibrary::bind("DevCloseDriver", m_DevCloseDriver),
                                         VendorLibrary::bind("DevGetBoardInfo", m_DevGetBoardInfo),
                                         VendorLibrary::bind("DevInitBoard", m_DevInitBoard),
                                         VendorLibrary::bind("DevExitBoard", m_DevExitBoard),
                                         VendorLibrary::bind("DevPutTaskParameter", m_DevPutTaskParameter),
                                         VendorLibrary::bind("DevReset", m_DevReset),
                                         VendorLibrary::bind("DevPutMessage", m_DevPutMessage),
                                         VendorLibrary::bind("DevGetMessage", m_DevGetMessage),
                                         VendorLibrary::bind("DevGetTaskState", m_DevGetTaskState),
                                         VendorLibrary::bind("DevGetInfo", m_DevGetInfo),
                                         VendorLibrary::bind("DevGetTaskParameter", m_DevGetTaskParameter),
                                         VendorLibrary::bind("DevExchangeIO", m_DevExchangeIO),
                                         VendorLibrary::bind("DevSetHostState", m_DevSetHostState),
                                     });
    if (!ok) {
        Trace("\r\n%s", m_lib.errorText().c_str());
        return false;
    }
    Trace("\r\n%s erfolgreich geladen", m_lib.fileName().c_str());
    return true;
}

bool ProfibusDP::driverFailure(const char* function, int code) {
    const std::string text =
        std::string(function) + plat::format(" . Fehlercode = %d (%s)", code, ::cif::DriverErrorText(code).c_str());
    Trace("\n%s", text.c_str());
    if (m_c2Address != kNoConnection && m_board != kNoBoard)
        msac2AbortReq(m_c2Address);
    CError::SetError(kFatalDriver, text, true);
    return false;
}

bool ProfibusDP::StartMaster() {
    Trace("\n******** START PROFIBUS DP. Startzeit: %s\n", startTime().c_str());
    m_slaves.clear();
    if (!m_store.keyExists(kCifDriverKey)) {
        const std::string text = std::string("Hilscher CIF Device  ") +
                                 settings::text("driver not properly installed.", "Treiber nicht korrekt installiert.");
        Trace("\r\n%s", text.c_str());
        CError::SetError(kErrorLibraryNotFound, text, true);
        return false;
    }
    if (!m_lib.isLoaded() && !load())
        return false;
    status(settings::text("Starting the PROFIBUS master board ...", "PROFIBUS-Masterboard wird gestartet..."));
    const short r = m_DevOpenDriver(0);
    if (r != 0)
        return driverFailure("DevOpenDriver", r);
    m_driverOpen = true;
    return findBoard() && warmStart() && waitForOperate() && scanBus();
}

bool ProfibusDP::findBoard() {
    uint8_t info[cif::kBoardInfoBytes] = {};
    const short r = m_DevGetBoardInfo(0, sizeof info, info);
    if (r != 0)
        return driverFailure("DevGetBoardInfo", r);
    char version[17] = {};
    std::memcpy(version, info, 16);
    Trace("\nBoardInfo: Driver Version: %s\n", version);
    bool available[cif::kMaxBoards] = {};
    for (int i = 0; i < cif::kMaxBoards; ++i) {
        const uint8_t* e = info + 16 + 12 * i;
        available[i] = u16(e + 2) != 0;
        Trace("Board %d: BoardNumber=%d, Available=%d, PhysAddress=0x%08x, Irq=%d\n", i, u16(e), u16(e + 2), u32(e + 4),
              u16(e + 8));
    }
    m_board = kNoBoard;
    for (int i = 0; i < cif::kMaxBoards; ++i) {
        if (!available[i])
            continue;
        const unsigned short board = static_cast<unsigned short>(i);
        short s = m_DevInitBoard(board);
        if (s != 0) {
            Trace("\nDevInitBoard(%d) . Fehlercode = %d (%s)", i, s, ::cif::DriverErrorText(s).c_str());
            continue;
        }
        char firmware[32] = {};
        s = m_DevGetInfo(board, cif::kInfoFirmware, sizeof firmware, firmware);
        const std::string name(firmware, 8);
        if (m_board == kNoBoard && s == 0 && (name == "PB-COMBI" || name == "DPM     ")) {
            m_board = board;
            Trace("\nDP Master Board gefunden: Board Number=%d\n", i);
            continue;
        }
        m_DevExitBoard(board);
    }
    if (m_board == kNoBoard) {
        Trace("\nKein DP Master Board gefunden ");
        CError::SetError(
            kFatalBoard,
            settings::text("Board not found: ", "Board nicht gefunden: ") + " Hilscher PROFIBUS Master  CIF-PB", true);
        return false;
    }
    return true;
}

bool ProfibusDP::warmStart() {
    short r = m_DevSetHostState(m_board, cif::kHostReady, m_timing.hostStateMs);
    if (r != 0)
        return driverFailure("DevSetHostState", r);
    r = m_DevReset(m_board, cif::kWarmStart, m_timing.resetMs);
    if (r != 0) {
        Trace("\nWarmstart (DevReset()) fehlgeschlagen: %d (%s)\n", r, ::cif::DriverErrorText(r).c_str());
        return driverFailure("DevReset", r);
    }
    Trace("\r\nWarmstart durchgeführt");
    return true;
}

bool ProfibusDP::waitForOperate() {
    status(settings::text("Waiting for the master board to reach OPERATE ...",
                          "Warten auf den Zustand OPERATE des Masterboards..."));
    const uint32_t start = m_clock.tickMs();
    uint8_t last = 0; // the board's state at the last look, for the failure text
    for (;;) {
        uint8_t state[4] = {};
        const short r = m_DevGetTaskState(m_board, 1, sizeof state, state);
        if (r != 0)
            return driverFailure("DevGetTaskState", r);
        last = state[0];
        if (state[0] == kCifOperate) {
            Trace("\r\nDPM_STATE:  OPERATE ");
            return true;
        }
        if (m_clock.tickMs() - start >= m_timing.operateLimitMs)
            break;
        m_clock.sleepMs(m_timing.operatePollMs);
    }
    // The board never came up: give up rather than wait for ever.
    const std::string text =
        plat::format("%s%u ms (DPM_STATE=0x%02x)",
                     settings::text("DevGetTaskState: the master board did not reach OPERATE within ",
                                    "DevGetTaskState: Masterboard hat OPERATE nicht erreicht innerhalb von ")
                         .c_str(),
                     m_timing.operateLimitMs, static_cast<unsigned>(last));
    Trace("\n%s", text.c_str());
    CError::SetError(kFatalDriver, text, true);
    return false;
}

cif::Message ProfibusDP::request(uint8_t command, uint8_t length) const {
    cif::Message m{};
    m.rx = cif::kTaskDp;
    m.tx = cif::kHost;
    m.ln = length;
    m.nr = 0;
    m.a = 0;
    m.f = 0;
    m.b = command;
    m.e = 0;
    return m;
}

int ProfibusDP::transact(cif::Message& req, cif::Message& answer) {
    m_lastDriverError = 0;
    req.nr = ++m_messageNumber;
    int r = m_DevPutMessage(m_board, &req, m_timing.putMessageMs);
    if (r != 0) {
        m_lastDriverError = r;
        m_lastDriverFunction = "DevPutMessage";
        Trace("\nDevPutMessage . Fehlercode = %d (%s)", r, ::cif::DriverErrorText(r).c_str());
        return r;
    }
    // The board's answer is awaited in slices, so that a stop need not
    // wait out a board that says nothing.
    uint32_t waited = 0;
    for (;;) {
        const uint32_t slice = std::min(kGetMessageSliceMs, m_timing.getMessageMs - waited);
        r = m_DevGetMessage(m_board, sizeof answer, &answer, slice);
        waited += slice;
        if (r != kDevGetTimeout || waited >= m_timing.getMessageMs || Abandoned())
            break;
    }
    if (r != 0) {
        m_lastDriverError = r;
        m_lastDriverFunction = "DevGetMessage";
        Trace("\nDevGetMessage . Fehlercode = %d (%s)", r, ::cif::DriverErrorText(r).c_str());
    }
    return r;
}

bool ProfibusDP::scanBus() {
    status(settings::text("Bus scan ...", "Bus Scan..."));
    uint8_t stations[127];
    std::memset(stations, 0xFF, sizeof stations);
    for (int i = 0; i < kLifeListRequests; ++i) {
        cif::Message req = request(cif::kLifeList, 0), answer{};
        const int r = transact(req, answer);
        if (r != 0)
            return driverFailure(m_lastDriverFunction, r);
        std::memset(stations, 0xFF, sizeof stations);
        std::memcpy(stations, answer.data, std::min<size_t>(answer.ln, sizeof stations));
    }
    for (uint8_t address = 0; address < 126; ++address) {
        if (stations[address] != 0)
            continue;
        cif::Message req = request(cif::kSlaveDiag, 1), answer{};
        req.data[0] = address;
        const int r = transact(req, answer);
        if (r != 0)
            return driverFailure(m_lastDriverFunction, r);
        const size_t n = std::min<size_t>(answer.ln, sizeof answer.data);
        const SlaveDiagnostics d = DecodeDiagnostics(answer.data, n);
        m_slaves.add(address, d.ident);
        m_slaves.setDiagnostics(address, answer.data, n);
        Trace("\n***** TEILNEHMER %d MIT IDENTNUMMER %XH GEFUNDEN *****", address, d.ident);
        Trace("%s", DiagnosticsLines(d).c_str());
    }
    for (uint8_t address : m_slaves.addresses()) {
        cif::Message req = request(cif::kGetConfig, 1), answer{};
        req.data[0] = address;
        const int r = transact(req, answer);
        if (r != 0)
            return driverFailure(m_lastDriverFunction, r);
        const size_t n = answer.f == 0 ? std::min<size_t>(answer.ln, kMaxConfigBytes) : 0;
        m_slaves.setConfig(address, answer.data, n);
        std::string bytes;
        for (size_t i = 0; i < n; ++i)
            bytes += plat::format("%02x ", answer.data[i]);
        Trace("\nConfig-Daten für Slave %d:%s", address, bytes.c_str());
    }
    if (m_slaves.count() == 0)
        Trace("\r\nKein DP Slave gefunden\n");
    return true;
}

uint32_t ProfibusDP::dpv1Write(uint8_t command, uint8_t cls, uint8_t address, const uint8_t* data, uint8_t length) {
    if (m_board == kNoBoard)
        return driverResult(-1);
    const size_t n = std::min<size_t>(length, sizeof(cif::Message::data) - 4);
    cif::Message req = request(command, static_cast<uint8_t>(4 + n)), answer{};
    req.data[0] = address;
    req.data[1] = 0;
    req.data[2] = 0x2F;
    req.data[3] = static_cast<uint8_t>(n);
    if (data && n)
        std::memcpy(req.data + 4, data, n);
    const int r = transact(req, answer);
    if (r != 0)
        return driverResult(r);
    if (answer.a == cif::kMsac2CloseInd) {
        Trace("\nMSAC2_Close_ind empfangen!");
        m_c2Address = kNoConnection;
        return kCifConnectionClosed;
    }
    if (answer.f == (cls == 1 ? kCifNegativeClass1 : kCifNegativeClass2))
        return ResultWithCodes(answer.f, answer.data[5], answer.data[6]);
    return answer.f;
}

uint32_t ProfibusDP::dpv1Read(uint8_t command, uint8_t cls, uint8_t address, uint8_t* data, uint8_t& length) {
    const uint8_t capacity = length;
    length = 0;
    if (m_board == kNoBoard)
        return driverResult(-1);
    cif::Message req = request(command, 4), answer{};
    req.data[0] = address;
    req.data[1] = 0;
    req.data[2] = 0x2F;
    req.data[3] = capacity;
    const int r = transact(req, answer);
    if (r != 0)
        return driverResult(r);
    if (answer.a == cif::kMsac2CloseInd) {
        Trace("\nMSAC2_Close_ind empfangen!");
        m_c2Address = kNoConnection;
        return kCifConnectionClosed;
    }
    if (answer.f == (cls == 1 ? kCifNegativeClass1 : kCifNegativeClass2))
        return ResultWithCodes(answer.f, answer.data[5], answer.data[6]);
    if (answer.f == 0) {
        // Never more than asked for, nor more than the answer holds.
        const size_t n = std::min<size_t>({answer.data[3], capacity, answer.ln >= 4 ? answer.ln - 4u : 0u});
        if (data && n)
            std::memcpy(data, answer.data + 4, n);
        length = static_cast<uint8_t>(n);
    }
    return answer.f;
}

uint32_t ProfibusDP::msac1Write(uint8_t address, const uint8_t* data, uint8_t length) {
    return dpv1Write(cif::kMsac1Write, 1, address, data, length);
}

uint32_t ProfibusDP::msac1Read(uint8_t address, uint8_t* data, uint8_t& length) {
    return dpv1Read(cif::kMsac1Read, 1, address, data, length);
}

uint32_t ProfibusDP::msac2Write(uint8_t address, const uint8_t* data, uint8_t length) {
    return dpv1Write(cif::kMsac2Write, 2, address, data, length);
}

uint32_t ProfibusDP::msac2ReadReq(uint8_t address, uint8_t* data, uint8_t& length) {
    return dpv1Read(cif::kMsac2Read, 2, address, data, length);
}

uint32_t ProfibusDP::msac2Initiate(uint8_t address) {
    if (m_board == kNoBoard)
        return driverResult(-1);
    // The directory says "Setting up MSAC2 connection ..." itself (state 9).
    static const uint8_t kParameters[27] = {
        0x00, 0x64,                                                 // send time-out 100
        0x01, 0x00,                                                 // features supported
        0x00, 0x00,                                                 // profile features supported
        0x00, 0x00,                                                 // profile ident number
        0x01, 0x0A,                                                 // source address: type 1, 10 bytes
        0x02, 0x05,                                                 // destination address: type 2, 5 bytes
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, // source address
        0x00, 0x12, 0x13, 0x14, 0x15,                               // destination address
    };
    cif::Message req = request(cif::kMsac2Initiate, 28), answer{};
    req.data[0] = address;
    std::memcpy(req.data + 1, kParameters, sizeof kParameters);
    const int r = transact(req, answer);
    if (r != 0)
        return driverResult(r);
    const uint32_t result = ResultWithCodes(answer.f, answer.a, answer.b);
    Trace("\r\nMSAC2_Initiate: Slave %d, Resultat=0x%08x", address, result);
    if (InitiateSucceeded(result))
        m_c2Address = address;
    return result;
}

uint32_t ProfibusDP::msac2AbortReq(uint8_t address) {
    if (m_board == kNoBoard)
        return driverResult(-1);
    cif::Message req = request(cif::kMsac2Abort, 1), answer{};
    req.data[0] = address;
    m_c2Address = kNoConnection;
    const int r = transact(req, answer);
    Trace("\r\nMSAC2_Abort: Slave %d, Resultat=%d", address, r != 0 ? r : answer.f);
    return r != 0 ? driverResult(r) : answer.f;
}

void ProfibusDP::configurationError(uint32_t statusCode) {
    const auto text = CifConfigErrorText(statusCode);
    if (!text)
        return;
    // Shown without waiting: the worker never blocks on a window.
    plat::prompts().notify(*text, "PROFIBUS DP", plat::MB_OK | plat::MB_ICONERROR);
    CError::SetError(kFatalDpv1, *text, true);
}

uint32_t ProfibusDP::doSyncDPV1Request(std::span<uint8_t> buffer, uint8_t& length, uint32_t /*timeout*/) {
    const uint8_t cls = m_class;
    const uint8_t address = m_slaveAddress;
    const uint8_t negative = cls == 1 ? kCifNegativeClass1 : kCifNegativeClass2;
    if (length > buffer.size())
        length = static_cast<uint8_t>(buffer.size());
    // The exchange says nothing in the status text: the directory's own
    // text (a refusal, the step of the start-up) stays in view, and the
    // views get no message per exchange.
    if (GetTraceLevel() >= 3)
        Trace("\r\nDPV1-Request an Slave %d wird gesendet...", address);
    if (giveUp("ProfibusDP::doSyncDPV1Request()")) {
        length = 0;
        return kAbandonedResult;
    }
    uint32_t r = cls == 1 ? msac1Write(address, buffer.data(), length) : msac2Write(address, buffer.data(), length);
    if (r != 0 && m_lastDriverError && giveUp("ProfibusDP::doSyncDPV1Request()")) {
        length = 0;
        return kAbandonedResult;
    }
    if (r != 0) {
        Trace("\nMSAC1/MSAC2_WRITE: Resultat=%d (%s)", static_cast<int>(r),
              m_lastDriverError ? ::cif::DriverErrorText(m_lastDriverError).c_str()
                                : CifDpv1StatusText(ResultStatus(r)).c_str());
        if (!m_lastDriverError)
            configurationError(ResultStatus(r));
        length = 0;
        return r;
    }
    const int limit = static_cast<int>(kExchangeTimeoutMs / 10);
    int reads = 0;
    bool repeat = false;
    uint8_t got = 0;
    do {
        ++reads;
        if (GetTraceLevel() >= 3)
            Trace("\r\nWarten auf die DPV1-Antwort von Slave %d (Lesen %d von %d)...", address, reads, limit);
        got = static_cast<uint8_t>(std::min<size_t>(buffer.size(), kReadCapacity));
        r = cls == 1 ? msac1Read(address, buffer.data(), got) : msac2ReadReq(address, buffer.data(), got);
        repeat = false;
        if (m_lastDriverError && giveUp("ProfibusDP::doSyncDPV1Request()")) {
            length = 0;
            return kAbandonedResult;
        }
        if (m_lastDriverError) {
            // The board's mailbox did not answer: waiting longer would not help.
            Trace("\nMSAC1/MSAC2_READ: %s", ::cif::DriverErrorText(m_lastDriverError).c_str());
            length = 0;
            return r;
        }
        const uint16_t s = ResultStatus(r);
        if (s == kCifNoData) {
            Trace("\r\nMSAC1/2_READ Response ohne Daten");
            repeat = true;
        } else if (r == kCifConnectionClosed) {
            Trace("\r\nMSAC2_CLOSE");
            break;
        } else if (s == negative) {
            const uint8_t code1 = static_cast<uint8_t>(r >> 16);
            Trace("\r\nMSAC1/MSAC2_READ: msg.f=0x%02x (CON_AD/CON_NEG). Error_code_1=0x%02x", s, code1);
            repeat = code1 == kCifStateConflict;
        } else if (r != 0) {
            configurationError(s);
        }
        // The pause comes between two reads: an answer is taken at once.
        if (repeat && reads < limit)
            m_clock.sleepMs(m_timing.readPauseMs);
        if (repeat && giveUp("ProfibusDP::doSyncDPV1Request()")) {
            length = 0;
            return kAbandonedResult;
        }
    } while (repeat && reads < limit);
    if (reads >= limit && ResultStatus(r) == kCifNoData) {
        Trace("\nTimeout bei Warten auf DPV1 Response");
        length = 0;
        return kTimeoutResult;
    }
    Trace("\n%s", CifDpv1StatusText(ResultStatus(r)).c_str());
    length = r == 0 ? got : 0;
    return r;
}

int ProfibusDP::DoPZDExchange(const uint8_t* output, uint16_t outputSize, uint8_t* input, uint16_t inputSize) {
    if (m_board == kNoBoard || !m_DevExchangeIO)
        return -1;
    auto slave = m_slaves.find(m_slaveAddress);
    const size_t pkw = (slave && !slave->config.empty() && slave->config[0] == 0xF3) ? 8 : 0;
    std::vector<uint8_t> out(pkw + outputSize, 0), in(pkw + inputSize, 0);
    if (output && outputSize)
        std::memcpy(out.data() + pkw, output, outputSize);
    const short r = m_DevExchangeIO(m_board, 0, static_cast<unsigned short>(out.size()), out.data(), 0,
                                    static_cast<unsigned short>(in.size()), in.data(), m_timing.exchangeIOMs);
    if (r != 0) {
        Trace("\r\nProfibusDP::DoPZDExchange(): FEHLER %d (%s)", r, ::cif::DriverErrorText(r).c_str());
        return r;
    }
    if (input && inputSize)
        std::memcpy(input, in.data() + pkw, inputSize);
    return 0;
}

std::string ProfibusDP::GetDeviceDiagnostics(uint8_t address) {
    auto slave = m_slaves.find(address);
    if (!slave)
        return {};
    return DiagnosticsText(DiagnosticsHeading::Hilscher, address,
                           DecodeDiagnostics(slave->diagnostics.data(), slave->diagnostics.size()));
}

void ProfibusDP::shutDown() {
    Trace("\r\nProfibusDP::shutDownDP(). boardNumber = 0x%04x", m_board);
    if (!m_lib.isLoaded())
        return;
    if (m_board != kNoBoard) {
        if (m_c2Address != kNoConnection)
            msac2AbortReq(m_c2Address);
        m_DevExitBoard(m_board);
        m_board = kNoBoard;
    }
    if (m_driverOpen) {
        m_DevCloseDriver(0);
        m_driverOpen = false;
    }
}

void ProfibusDP::FreeDll() {
    if (m_driverOpen)
        shutDown();
    m_lib.release();
}

} // namespace profidrive
