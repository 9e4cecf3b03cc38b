/*
 * Drives a CANopen master card through a driver library loaded at run time. load resolves every
 * Dev* entry point or none. StartUp then opens the driver, takes the first board with CANopen
 * firmware, cold-starts it, deletes any database stored on it and downloads the bus parameters;
 * the mailbox exchanges need all of this done first. All mailbox traffic shares m_board and the
 * running message number m_sequence: SendReceiveMessage carries SDO transfers, diagnostics,
 * filters and node parameter sets, and transparent frames carry SDO transfers frame by frame.
 * DownloadNodeParamSet lays out the images DoPZDUpdate exchanges, and driver failures go through
 * driverFailure, which closes everything.
 */
#include "canopen/hilscher/CANopenHilscher.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "canopen/hilscher/CifTexts.h"
#include "canopen/od/CANopenOD.h"
#include "canopen/od/SdoCollection.h"
#include "objectdirectory/ODEntry.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "settings/Language.h"
#include "settings/Settings.h"
#include "trace/Error.h"
#include "trace/Trace.h"

// Shared by all instances; load clears it before every library load.
std::atomic<bool> CCANopenHilscher::bFilterConfigured{false};

namespace canopen::cif {

namespace {
// Writes little-endian into two existing bytes, so the vector must already reach at + 1.
void put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}
} // namespace

std::vector<uint8_t> BusParameters(uint8_t bitrateIndex) {
    // The code counts down from 8 as the index rises and stops at 0: index 2 gives 6, and index 8
    // or more gives 0.
    const uint8_t code = static_cast<uint8_t>(8 - std::min<uint8_t>(bitrateIndex, 8));
    return {0, kMasterNodeId, 0, 0, code, 0x80, 0x00, 100, 0, 0, 0};
}

// Groups the inputs first, so input PDOs lead set.pdos and the add table counts them first. The
// outputs' running offset starts again at 0 because they fill an image of their own.
NodeParameterSet BuildNodeParameterSet(uint8_t node, const std::vector<PdoMapRecord>& inputs,
                                       const std::vector<PdoMapRecord>& outputs) {
    NodeParameterSet set;
    // The PDOs: consecutive records with the same COB-ID form one.
    auto group = [&set](const std::vector<PdoMapRecord>& list, uint8_t type, std::vector<uint16_t>& offsets,
                        uint16_t& total) {
        // The byte offset within this list's image; at the end it becomes that image's length.
        uint16_t running = 0;
        // A record with index 0 ends the list, whatever follows it.
        for (size_t i = 0; i < list.size() && list[i].index != 0; ++i) {
            const PdoMapRecord& r = list[i];
            const uint8_t bytes = static_cast<uint8_t>(r.bits / 8);
            if (i == 0 || list[i - 1].cobId != r.cobId) {
                NodeParameterSet::Pdo p;
                p.type = type;
                p.cobId = r.cobId;
                p.transmissionType = r.transmissionType;
                p.inhibitTime = r.inhibitTime;
                p.offset = running;
                set.pdos.push_back(p);
            }
            NodeParameterSet::Pdo& p = set.pdos.back();
            // Each record's image offset is its PDO's offset plus the bytes already in that PDO.
            // Records (0x181, 16 bits), (0x181, 8 bits) and (0x281, 32 bits) give one PDO at 0 of
            // length 3 with offsets 0 and 2. They then give one PDO at 3 of length 4 with offset
            // 3, for a total of 7.
            offsets.push_back(static_cast<uint16_t>(p.offset + p.length));
            p.length = static_cast<uint8_t>(p.length + bytes);
            running = static_cast<uint16_t>(running + bytes);
        }
        total = running;
    };
    group(inputs, 1, set.inputOffsets, set.inputLength);
    const size_t inputCount = set.pdos.size();
    group(outputs, 0, set.outputOffsets, set.outputLength);
    const size_t count = set.pdos.size();
    // The PDO table holds 7 bytes per PDO plus its 2-byte length, and the add table holds 2 bytes
    // per PDO plus 4 for its length and the two counts. Two PDOs give 16 and 8, so total is 16 +
    // 21 + 8 = 45.
    const uint16_t pdoTable = static_cast<uint16_t>(7 * count + 2);
    const uint16_t addTable = static_cast<uint16_t>(2 * count + 4);
    const uint16_t total = static_cast<uint16_t>(pdoTable + 21 + addTable);

    std::vector<uint8_t>& b = set.bytes;
    // Zero-filled, so every byte the writes below skip stays 0.
    b.assign(std::max<size_t>(total, 18u + pdoTable + addTable), 0);
    // Writes a fixed 18-byte header: the declared length, constant fields, and 0x80 + node and
    // 0x700 + node, the CANopen emergency and error-control COB-IDs of the node.
    put16(b, 0, total);
    b[2] = 0x80;
    b[3] = 2;
    b[4] = 0;
    put16(b, 5, 0x192);
    put16(b, 7, static_cast<uint16_t>(0x80 + node));
    put16(b, 9, static_cast<uint16_t>(0x700 + node));
    put16(b, 11, 500);
    b[13] = 3;
    b[14] = 0x21;
    b[15] = 0;
    put16(b, 16, 2);
    // The PDO table starts right after the header, and at tracks the write position from here on.
    size_t at = 18;
    put16(b, at, pdoTable);
    at += 2;
    // Seven bytes per PDO: type, length, COB-ID, transmission type and inhibit time, with 16-bit
    // values little-endian.
    for (const NodeParameterSet::Pdo& p : set.pdos) {
        b[at] = p.type;
        b[at + 1] = p.length;
        put16(b, at + 2, p.cobId);
        b[at + 4] = p.transmissionType;
        put16(b, at + 5, p.inhibitTime);
        at += 7;
    }
    put16(b, at, addTable);
    b[at + 2] = static_cast<uint8_t>(inputCount);
    // Inputs were pushed first, so the rest of set.pdos are outputs.
    b[at + 3] = static_cast<uint8_t>(count - inputCount);
    at += 4;
    // Offsets follow in set.pdos order, so the i-th offset belongs to the i-th PDO record written
    // above.
    for (const NodeParameterSet::Pdo& p : set.pdos) {
        put16(b, at, p.offset);
        at += 2;
    }
    return set;
}

std::array<uint8_t, 16> ConnectionTable(uint8_t node) {
    std::array<uint8_t, 16> t{};
    // Sets one bit for the node: byte node / 8, bit node % 8. Node 10 sets 0x04 in byte 1, and the
    // % 16 keeps ids of 128 and above inside the table.
    t[(node / 8) % 16] = static_cast<uint8_t>(1u << (node % 8));
    return t;
}

std::vector<SlaveDiagnostics::Emcy> SlaveDiagnostics::emergencies() const {
    std::vector<Emcy> out;
    // As many entries as the stored record holds, whatever the count says.
    const size_t n = std::min<size_t>(emcyEntries(), (kDiagnosticBytes - 8) / 8);
    for (size_t k = 0; k < n; ++k) {
        // Entries start at byte 8, eight bytes each. The error code is little-endian in the first
        // two bytes and the error register sits in the third.
        const uint8_t* e = bytes.data() + 8 + 8 * k;
        out.push_back({static_cast<uint16_t>(e[0] | (e[1] << 8)), e[2]});
    }
    return out;
}

std::string SlaveDiagnosticsText(const SlaveDiagnostics& d) {
    std::string t = "\r\n**** Slave Diagnostics ******\r\n";
    t += plat::format("\r\nbNodeNoResponse:%d", d.nodeNoResponse() ? 1 : 0);
    t += plat::format("\r\nbEmcyBuffOverflow:%d", d.emcyBufferOverflow() ? 1 : 0);
    t += plat::format("\r\nbPrmFault:%d", d.parameterFault() ? 1 : 0);
    t += plat::format("\r\nbGuardActive:%d", d.guardActive() ? 1 : 0);
    t += plat::format("\r\nbDeactivated:%d", d.deactivated() ? 1 : 0);
    t += plat::format("\r\nbNodeState:%d (%s)", d.nodeState(), NodeStateName(d.nodeState()).c_str());
    t += plat::format("\r\nbActualError:%d", d.actualError());
    t += plat::format("\r\nbEmcyEntries:%d", d.emcyEntries());
    // Numbers the emergencies from 0 in record order.
    int k = 0;
    for (const SlaveDiagnostics::Emcy& e : d.emergencies())
        t += plat::format("\r\n*** EMCY No. %d\r\nusEmcyErrCode=0x%04x, usEmcyErrorReg_OBJ1001=0x%04x", k++,
                          e.errorCode, e.errorRegister);
    return t;
}

} // namespace canopen::cif

namespace {

using namespace canopen::cif;
using settings::text;

constexpr const char* kDriverKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Hilscher GmbH\\CIF Device Driver";
constexpr const char* kLibrary = "CIF32DLL.DLL";
// The mailbox receiver and transmitter that prepare puts into every message.
constexpr uint8_t kRx = 3, kTx = 0x10;
// Sixteen bytes of driver version text, then twelve bytes per board, as findBoard reads it.
constexpr size_t kBoardInfoBytes = 16 + kMaxBoards * 12;
// How long the answer to the database deletion may take, and how often
// the card may still report a database after it was deleted.
constexpr uint32_t kDeleteAnswerMs = 5000;
constexpr int kMaxDeletions = 3;

// Local time in the layout of ctime without its newline; localtime_r is the POSIX reentrant form.
std::string startTime() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char b[64];
    std::strftime(b, sizeof b, "%a %b %d %H:%M:%S %Y", &tm);
    return b;
}

std::string dump(const char* title, const void* bytes, size_t n) {
    return HexDump(title, static_cast<const uint8_t*>(bytes), n);
}

} // namespace

// A null store means the process registry is consulted, and an empty folder means the library path
// from the settings.
CCANopenHilscher::CCANopenHilscher(CCANopenOD& od, std::string libraryFolder, plat::RegistryStore* store)
    : m_od(od), m_folder(std::move(libraryFolder)), m_store(store) {}

// Closes board, driver and library if they were opened.
CCANopenHilscher::~CCANopenHilscher() { shutDown(); }

bool CCANopenHilscher::load() {
    bFilterConfigured.store(false);
    std::string folder = m_folder.empty() ? settings::settings().libraryPath("") : m_folder;
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    const std::string file = plat::soName(kLibrary);
    // A library that will not open records error 15 and returns false.
    if (!m_lib.open(folder + file)) {
        CError::SetError(15, text("File not found: ", "Datei nicht gefunden: ") + file, true);
        return false;
    }
    Trace("\n%s erfolgreich geladen", file.c_str());
    struct Entry {
        const char* name;
        void** slot;
    };
    const Entry entries[] = {
        {"DevOpenDriver", reinterpret_cast<void**>(&m_DevOpenDriver)},
        {"DevCloseDriver", reinterpret_cast<void**>(&m_DevCloseDriver)},
        {"DevGetBoardInfo", reinterpret_cast<void**>(&m_DevGetBoardInfo)},
        {"DevInitBoard", reinterpret_cast<void**>(&m_DevInitBoard)},
        {"DevExitBoard", reinterpret_cast<void**>(&m_DevExitBoard)},
        {"DevPutTaskParameter", reinterpret_cast<void**>(&m_DevPutTaskParameter)},
        {"DevReset", reinterpret_cast<void**>(&m_DevReset)},
        {"DevPutMessage", reinterpret_cast<void**>(&m_DevPutMessage)},
        {"DevGetMessage", reinterpret_cast<void**>(&m_DevGetMessage)},
        {"DevGetTaskState", reinterpret_cast<void**>(&m_DevGetTaskState)},
        {"DevGetInfo", reinterpret_cast<void**>(&m_DevGetInfo)},
        {"DevGetTaskParameter", reinterpret_cast<void**>(&m_DevGetTaskParameter)},
        {"DevExchangeIO", reinterpret_cast<void**>(&m_DevExchangeIO)},
        {"DevSetHostState", reinterpret_cast<void**>(&m_DevSetHostState)},
        {"DevReadWriteDPMRaw", reinterpret_cast<void**>(&m_DevReadWriteDPMRaw)},
        {"DevGetMBXState", reinterpret_cast<void**>(&m_DevGetMBXState)},
    };
    // All or nothing: one missing symbol clears every slot, closes the library and records error
    // 16, so no caller sees a partial set of entry points.
    for (const Entry& e : entries) {
        void* p = m_lib.symbol(e.name);
        if (!p) {
            for (const Entry& clear : entries)
                *clear.slot = nullptr;
            m_lib.close();
            CError::SetError(16, std::string("GetProcAddress für ") + e.name + " liefert NULL", true);
            return false;
        }
        *e.slot = p;
    }
    Trace("\nFunktionszeiger DevXXX erfolgreich geladen");
    return true;
}

// Shuts down before recording error 3, so board and driver are already closed when the error is
// read. Returns false so callers can return it directly.
bool CCANopenHilscher::driverFailure(const std::string& name, int code) {
    shutDown();
    CError::SetError(3, name + " : " + plat::format(" . Fehlercode = %d (%s)", code, DriverErrorText(code).c_str()),
                     true);
    return false;
}

// Does nothing when no library is open, so a second call does nothing. Board and driver are closed
// before the library is unloaded because the entry points live in it. Resetting m_board makes the
// exchange methods refuse afterwards.
void CCANopenHilscher::shutDown() {
    if (!m_lib.isOpen())
        return;
    Trace("\r\nCCANopenHilscher::shutDown(). usBoardNumber = 0x%04x", m_board);
    if (m_board != kNoBoard && m_DevExitBoard)
        m_DevExitBoard(m_board);
    if (m_driverOpen && m_DevCloseDriver)
        m_DevCloseDriver(0);
    m_driverOpen = false;
    m_board = kNoBoard;
    m_lib.close();
}

// The steps run in this order: registry key, library, driver, board, cold start, then the database
// check. Each failure returns false with its error already recorded.
bool CCANopenHilscher::StartUp() {
    Trace("\n******** START CANopen Master (Hilscher CIF50-COM). Startzeit: %s\n", startTime().c_str());
    if (!(m_store ? *m_store : plat::registry()).keyExists(kDriverKey)) {
        CError::SetError(15,
                         std::string("Hilscher CIF Device  ") +
                             text("driver not properly installed.", "Treiber nicht korrekt installiert."),
                         true);
        return false;
    }
    // Loads only once; a library still open from an earlier call is reused.
    if (!m_lib.isOpen() && !load())
        return false;
    const short r = m_DevOpenDriver(0);
    if (r != 0) {
        Trace("\nDevOpenDriver(0): FEHLER %d (%s)", r, DriverErrorText(r).c_str());
        return driverFailure("DevOpenDriver()", r);
    }
    m_driverOpen = true;
    Trace("\nDevOpenDriver(0) == DRV_NO_ERROR");
    if (!findBoard() || !coldStart())
        return false;
    // A cold start and another check follow each round that deletes a database. With kMaxDeletions
    // at 3, rounds 0 and 1 may delete and restart, and a deletion in round 2 ends the start-up as
    // a DevGetInfo failure with code 0.
    for (int round = 0;; ++round) {
        bool deleted = false;
        if (!clearDatabase(deleted))
            return false;
        if (!deleted)
            break;
        if (round + 1 >= kMaxDeletions)
            return driverFailure("DevGetInfo()", 0);
        if (!coldStart())
            return false;
    }
    Trace("\r\n****** Board ready - database empty ******\n");
    Trace("\r\n****** Downloading Bus Parameters ....\n");
    return downloadBusParameters();
}

// Takes the first available board that initialises and whose firmware name starts with "CANopen ";
// boards that initialise but carry other firmware are exited again.
bool CCANopenHilscher::findBoard() {
    uint8_t info[kBoardInfoBytes] = {};
    const short r = m_DevGetBoardInfo(0, sizeof info, info);
    if (r != 0) {
        Trace("DevGetBoardInfo(0, sizeof(BOARD_INFO), %p): %d (%s)\n", static_cast<void*>(info), r,
              DriverErrorText(r).c_str());
        return driverFailure("DevGetBoardInfo()", r);
    }
    // The version text is cut at its field, whatever the card wrote there.
    const std::string version(reinterpret_cast<const char*>(info), strnlen(reinterpret_cast<const char*>(info), 16));
    Trace("\nBoardInfo: Driver Version: %s\n", version.c_str());
    bool available[kMaxBoards] = {};
    for (int i = 0; i < kMaxBoards; ++i) {
        // Each board entry is 12 bytes: availability at +2, physical address at +4, interrupt at
        // +8. memcpy reads them without alignment demands, in host byte order.
        const uint8_t* e = info + 16 + 12 * i;
        uint16_t avail = 0, irq = 0;
        uint32_t address = 0;
        std::memcpy(&avail, e + 2, 2);
        std::memcpy(&address, e + 4, 4);
        std::memcpy(&irq, e + 8, 2);
        available[i] = avail != 0;
        Trace("\nBoard Nr.= %d:usBoardAvailable:%d, ulPhysicalAddress=%08lx,usInterruptNo=%d\n", i, avail,
              static_cast<unsigned long>(address), irq);
    }
    for (int i = 0; i < kMaxBoards; ++i) {
        if (!available[i])
            continue;
        const auto board = static_cast<unsigned short>(i);
        const short init = m_DevInitBoard(board);
        // A board that will not initialise is skipped and does not count as a failure.
        if (init != 0) {
            Trace("DevInitBoard(%d, NULL): %d, board skipped\n", i, init);
            continue;
        }
        char firmware[32] = {};
        // Info type 3 holds the firmware name in its first 16 bytes and the version in the next
        // 16, and both are cut at their field below.
        if (m_DevGetInfo(board, 3, sizeof firmware, firmware) != 0 || std::memcmp(firmware, "CANopen ", 8) != 0) {
            m_DevExitBoard(board);
            continue;
        }
        m_board = board;
        Trace("\n**** CANopen Master Board gefunden: Board Number=%d\n", i);
        Trace("\nFirmwareName : %s", std::string(firmware, strnlen(firmware, 16)).c_str());
        Trace("\nFirmwareVersion : %s", std::string(firmware + 16, strnlen(firmware + 16, 16)).c_str());
        return true;
    }
    // No suitable board means a failure with code 0, after shutDown.
    Trace("\r\nKein CANopen Master Board gefunden ");
    return driverFailure(text("Board not found: ", "Board nicht gefunden: ") + " Hilscher CANopen Master CIF-COM", 0);
}

bool CCANopenHilscher::coldStart() {
    // Mode 2, the reset the trace calls COLDSTART, with 5000 ms allowed.
    const short r = m_DevReset(m_board, 2, 5000);
    if (r != 0) {
        Trace("DevReset(%d, COLDSTART, 5000) =  %d\n", m_board, r);
        return driverFailure("DevReset()", r);
    }
    Trace("\r\nCOLDSTART executed");
    return true;
}

// Sets deleted only when the card confirms a deletion. A card with no database, or an answer with
// a non-zero f, leaves it false, and the start-up goes on.
bool CCANopenHilscher::clearDatabase(bool& deleted) {
    deleted = false;
    uint8_t info[33] = {};
    short r = m_DevGetInfo(m_board, 1, sizeof info, info);
    if (r != 0) {
        Trace("\nDevGetInfo(...): %d\n", r);
        return driverFailure("DevGetInfo()", r);
    }
    // Bit 0x40 of byte 26 of info type 1 marks a configured card; without it there is nothing to
    // delete.
    if (!(info[26] & 0x40)) {
        Trace("\r\nBoard not SyCon configured");
        return true;
    }
    Message m;
    prepare(m, kCmdDeleteDatabase, 2);
    // This message goes to receiver 0, not to the kRx that prepare set.
    m.rx = 0;
    m.data[0] = 4;
    m.data[1] = 8;
    m.nr = ++m_sequence;
    r = m_DevPutMessage(m_board, &m, 5000);
    if (r != 0) {
        Trace("\r\nDevPutMessage(%d, &tMsg, 5000): %d\n", m_board, r);
        return driverFailure("DevPutMessage()", r);
    }
    // The answer is awaited for a bounded time: a card that never answers
    // ends the start-up rather than holding it for ever.
    plat::Clock& clock = m_od.GetClock();
    const uint32_t start = clock.tickMs();
    for (;;) {
        r = m_DevGetMessage(m_board, sizeof m, &m, 0);
        if (r == 0)
            break;
        // Only kNoMessage means keep waiting, and any other driver code fails at once. The
        // unsigned difference stays correct across a wrap of the tick counter.
        if (r != kNoMessage || clock.tickMs() - start >= kDeleteAnswerMs) {
            Trace("\r\nDevGetMessage(%d, sizeof(tMsg), &tMsg, 500): %d\n", m_board, r);
            return driverFailure("DevGetMessage()", r);
        }
        clock.sleepMs(1);
    }
    if (m.f == 0) {
        Trace("\nSyCon database deleted");
        deleted = true;
    }
    return true;
}

// Uses the baud rate index the directory holds. Any driver code or non-zero answer f is reported
// with code 0.
bool CCANopenHilscher::downloadBusParameters() {
    Message m;
    const std::vector<uint8_t> p = BusParameters(m_od.GetBaudrateIndex());
    prepare(m, kCmdBusParameters, static_cast<uint8_t>(p.size()));
    std::copy(p.begin(), p.end(), m.data);
    const int r = SendReceiveMessage(m, 100, 3000);
    if (r != 0 || m.f != 0) {
        Trace("\nMaster Bus Parameter Download failed (%s) ****\n", MessageErrorText(m.f).c_str());
        return driverFailure("SendReceiveMessage()", 0);
    }
    Trace("\n***** Master Bus Parameter Download successful *****\n");
    return true;
}

// Clears the whole message so data bytes from an earlier use never travel along. The number nr is
// left to the caller or to SendReceiveMessage.
void CCANopenHilscher::prepare(Message& m, uint8_t command, uint8_t ln) const {
    m = Message{};
    m.rx = kRx;
    m.tx = kTx;
    m.ln = ln;
    m.b = command;
    m.e = 0;
}

// Returns 0 on an answer with the current number, a driver code, kCardError for an answer with
// another number, or -1 without a board. While the directory is suspended nothing is sent and 0
// comes back with m as prepared, so its f reads 0.
int CCANopenHilscher::SendReceiveMessage(Message& m, uint32_t putTimeout, uint32_t getTimeout) {
    if (m_od.IsSuspended())
        return 0;
    if (!m_lib.isOpen() || m_board == kNoBoard)
        return -1;
    unsigned short dev = 0, host = 0;
    m_DevGetMBXState(m_board, &dev, &host);
    if (dev != 0 || host != 0)
        Trace("\r\nusDevMBXState=%d, usHostMBXState=%d", dev, host);
    // A full host mailbox is drained first, and each stale message is traced, so its contents
    // cannot be read as this exchange's answer.
    if (host == 1) {
        Trace("\r\nHost MBX Full");
        Message stale;
        int loops = 0;
        while (m_DevGetMessage(m_board, sizeof stale, &stale, 0) == 0) {
            ++loops;
            Trace("\r\nAus MsgBox: %s", dump("\nrMsg", &stale, 8u + stale.ln).c_str());
        }
        m_DevGetMBXState(m_board, &dev, &host);
        Trace("\r\nAfter %d Loops: usDevMBXState=%d, usHostMBXState=%d", loops, dev, host);
    }
    // m_sequence is shared by every sender in this class, so each message carries a new number and
    // the check below can match the answer to it.
    m.nr = ++m_sequence;
    if (GetTraceLevel() >= 2)
        Trace("%s", dump("\nDevPutMsg: ptMsg", &m, 8u + m.ln).c_str());
    short r = m_DevPutMessage(m_board, &m, putTimeout);
    if (r != 0)
        return r;
    r = m_DevGetMessage(m_board, sizeof m, &m, getTimeout);
    if (r != 0)
        return r;
    // A late answer to an earlier message is never taken for this one.
    if (m.nr != m_sequence) {
        if (GetTraceLevel() >= 5)
            Trace("%s", dump("\nDevGetMsg: ptMsg", &m, 8u + m.ln).c_str());
        Trace("\n\rWrong sequence number");
        return static_cast<int>(kCardError);
    }
    if (GetTraceLevel() >= 5)
        Trace("%s", dump("\nDevGetMsg: ptMsg", &m, 8u + m.ln).c_str());
    return 0;
}

// Direction 2 is an upload and anything else a download. Returns 0, the SDO abort code the slave
// sent, or kCardError.
uint32_t CCANopenHilscher::DoSynchSDORequest(uint8_t node, uint8_t direction, uint16_t index, uint8_t subindex,
                                             std::vector<uint8_t>& data, uint32_t& length) {
    const bool upload = direction == 2;
    if (GetTraceLevel() >= 5)
        Trace("\nCCANopenHilscher::DoSynchSDORequest: bNodeID=%d, %s, Obj=0x%04x", node,
              upload ? "SDO UPLOAD" : "SDO_DOWNLOAD", index);
    Message m;
    // The data area less the 8-byte SDO header.
    const uint32_t room = sizeof m.data - 8;
    const uint32_t n = upload ? 0 : std::min<uint32_t>(length, 255);
    if (!upload && (length > room || length > 255)) {
        // The mailbox carries at most this many bytes of one value.
        Trace("\nCCANopenHilscher::DoSynchSDORequest(): %u Bytes zu lang", static_cast<unsigned>(length));
        return kCardError;
    }
    prepare(m, kCmdSdo, static_cast<uint8_t>(n + 8));
    // Request layout: node at 0, index little-endian at 2 and 3, subindex at 4, byte count at 5,
    // and at 7 either 1 for upload or 2 for download.
    m.data[0] = node;
    m.data[2] = static_cast<uint8_t>(index);
    m.data[3] = static_cast<uint8_t>(index >> 8);
    m.data[4] = subindex;
    m.data[5] = static_cast<uint8_t>(n);
    m.data[7] = upload ? 1 : 2;
    if (!upload)
        std::copy_n(data.begin(), std::min<size_t>(n, data.size()), m.data + 8);
    // The card's answer within 50 ms, or the longer SDO time-out the
    // environment asks for (simulated drives on a loaded machine).
    const uint32_t answerMs = std::max<uint32_t>(50, CSDOCollection::LongerTimeout());
    const int r = SendReceiveMessage(m, 50, answerMs);
    if (r == 0) {
        if (m.f == 0) {
            if (upload) {
                // The answer's count at byte 5 is capped by the data area. data grows to fit but
                // never shrinks, and length gives the bytes taken.
                const uint32_t got = std::min<uint32_t>(m.data[5], room);
                if (data.size() < got)
                    data.resize(got);
                std::copy_n(m.data + 8, got, data.begin());
                length = got;
            }
            return 0;
        }
        // The abort code comes back little-endian in bytes 8 to 11.
        if (m.f == kAnswerAbort)
            return static_cast<uint32_t>(m.data[8]) | (static_cast<uint32_t>(m.data[9]) << 8) |
                   (static_cast<uint32_t>(m.data[10]) << 16) | (static_cast<uint32_t>(m.data[11]) << 24);
        Trace("\nCCANopenHilscher::DoSynchSDORequest(): tMsg.f=%d (%s)", m.f, MessageErrorText(m.f).c_str());
        return kCardError;
    }
    // A late answer is fetched and dropped here, with 50 ms allowed, so it does not wait in the
    // mailbox for the next exchange.
    if (r == kNoMessage) {
        Trace("\nCCANopenHilscher::DoSynchSDORequest(): Fehler 0x%02x bei SendReceiveMessage()", r & 0xFF);
        Message late;
        if (m_DevGetMessage(m_board, sizeof late, &late, 50) == 0 && GetTraceLevel() >= 5)
            Trace("%s", dump("\nDevGetMsg: &tMsg", &late, 8u + late.ln).c_str());
        return kCardError;
    }
    if (r == -17 || r == -16)
        Trace("\r\nsRet=%d", r);
    else
        Trace("\nCCANopenHilscher::DoSynchSDORequest(): Fehler 0x%02x bei SendReceiveMessage()", r & 0xFF);
    return kCardError;
}

// Returns 0 with the frame, a driver code, or kNoMessage once the 500 ms are spent.
short CCANopenHilscher::receiveTransparent(uint16_t identifier, uint8_t (&frame)[8]) {
    // 500 ms for the answer as a whole: a steady stream of other messages
    // must not hold the transfer beyond it.
    constexpr uint32_t kAnswerMs = 500;
    plat::Clock& clock = m_od.GetClock();
    const uint32_t start = clock.tickMs();
    for (;;) {
        const uint32_t spent = clock.tickMs() - start;
        if (spent >= kAnswerMs)
            return kNoMessage;
        Message m;
        // Only the time left is passed as the timeout, so the total wait never exceeds kAnswerMs.
        const short r = m_DevGetMessage(m_board, sizeof m, &m, kAnswerMs - spent);
        if (r != 0)
            return r;
        // The descriptor is big-endian: identifier times 32 plus the frame length, as
        // SendCANMessageTransparent builds it. Identifier 0x585 with 8 bytes gives 0xB0A8, and
        // 0xB0A8 / 32 is 0x585 again.
        const uint16_t descriptor = static_cast<uint16_t>((m.data[0] << 8) | m.data[1]);
        if (m.b != kCmdTransparent || descriptor / 32 != identifier)
            continue; // another message: not this transfer's answer
        std::copy_n(m.data + 2, 8, frame);
        return 0;
    }
}

// Sends the slave an SDO abort with code 0x05040000, little-endian in bytes 4 to 7, waits 200 ms
// and returns that code. The driver code is only traced.
uint32_t CCANopenHilscher::abortTransparent(uint8_t node, uint16_t index, uint8_t subindex, short code) {
    Trace("\r\nDoSynchSDORequestTransparent(): sRet=%d (%s). Transfer Abort", code, DriverErrorText(code).c_str());
    const uint8_t abort[8] = {
        0x80, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), subindex, 0x00, 0x00, 0x04, 0x05};
    SendCANMessageTransparent(static_cast<uint16_t>(0x600 + node), abort, 8);
    m_od.GetClock().sleepMs(200);
    return 0x05040000;
}

// Sends an abort with the given code and returns it, so callers end the transfer with one return.
uint32_t CCANopenHilscher::refuseTransparent(uint8_t node, uint16_t index, uint8_t subindex, uint32_t code) {
    Trace("\r\nDoSynchSDORequestTransparent(): 0x%04x:%d Abort 0x%08x", index, subindex, code);
    const uint8_t abort[8] = {0x80,
                              static_cast<uint8_t>(index),
                              static_cast<uint8_t>(index >> 8),
                              subindex,
                              static_cast<uint8_t>(code),
                              static_cast<uint8_t>(code >> 8),
                              static_cast<uint8_t>(code >> 16),
                              static_cast<uint8_t>(code >> 24)};
    SendCANMessageTransparent(static_cast<uint16_t>(0x600 + node), abort, 8);
    return code;
}

// Builds an SDO transfer frame by frame on 0x600 + node and takes the answers from 0x580 + node.
// Returns 0 on success, the slave's abort code, the code sent in this side's own abort, or
// kCardError.
uint32_t CCANopenHilscher::DoSynchSDORequestTransparent(uint8_t node, uint8_t direction, uint16_t index,
                                                        uint8_t subindex, std::vector<uint8_t>& data,
                                                        uint32_t& length) {
    if (!m_lib.isOpen() || m_board == kNoBoard)
        return kCardError;
    const bool upload = direction == 2;
    if (GetTraceLevel() >= 5)
        Trace("\nCCANopenHilscher::DoSynchSDORequestTransparent: bNodeID=%d, %s, Obj=0x%04x", node,
              upload ? "SDO UPLOAD" : "SDO_DOWNLOAD", index);
    const auto request = static_cast<uint16_t>(0x600 + node);
    const auto answer = static_cast<uint16_t>(0x580 + node);
    const uint8_t lo = static_cast<uint8_t>(index), hi = static_cast<uint8_t>(index >> 8);
    uint8_t f[8] = {};
    std::vector<uint8_t> received;
    // An upload takes at most the length the caller gave, or CO_DOMAIN_BUFFER_SIZE when that
    // length was 0.
    const size_t most = upload && length ? length : CO_DOMAIN_BUFFER_SIZE;
    bool initiated = false; // an upload's initiate answer came
    bool announced = false; // with the value's size
    uint32_t announcedSize = 0;
    size_t sent = 0;
    bool segmentSent = false;
    uint8_t toggle = 0;
    const size_t total = upload ? 0 : std::min<size_t>(length, data.size());
    // The first request frame.
    uint8_t first[8] = {0x40, lo, hi, subindex, 0, 0, 0, 0};
    // Up to 4 bytes go expedited, with the unused count in bits 2 and 3, so two bytes give 0x23 |
    // 0x08 = 0x2B. Longer values start a segmented download that announces the size in bytes 4 to
    // 7.
    if (!upload && total <= 4) {
        first[0] = static_cast<uint8_t>(0x23 | ((4 - total) << 2));
        std::copy_n(data.begin(), total, first + 4);
    } else if (!upload) {
        first[0] = 0x21;
        for (int k = 0; k < 4; ++k)
            first[4 + k] = static_cast<uint8_t>(total >> (8 * k));
    }
    short r = SendCANMessageTransparent(request, first, 8);
    if (r != 0)
        return abortTransparent(node, index, subindex, r);
    for (;;) {
        r = receiveTransparent(answer, f);
        if (r != 0)
            return abortTransparent(node, index, subindex, r);
        // The top three bits of the command byte choose the kind of answer. After each request it
        // sends, the loop waits for the next answer.
        switch (f[0] & 0xE0) {
        case 0x80:
            return static_cast<uint32_t>(f[4]) | (static_cast<uint32_t>(f[5]) << 8) |
                   (static_cast<uint32_t>(f[6]) << 16) | (static_cast<uint32_t>(f[7]) << 24);
        case 0x40: { // initiate upload answer
            if (!upload)
                return kCardError;
            if (initiated) // once per transfer
                return refuseTransparent(node, index, subindex, 0x05040001);
            initiated = true;
            if (f[0] & 0x02) {
                // Expedited answer: with the size bit set the count is 4 minus bits 2 and 3, so
                // 0x4B carries 2 bytes; without the size bit all 4 bytes count.
                const size_t n = (f[0] & 0x01) ? 4u - ((f[0] >> 2) & 3u) : 4u;
                if (n > most)
                    return refuseTransparent(node, index, subindex, 0x06070012);
                received.assign(f + 4, f + 4 + n);
                // Leaves the switch, and the break after it leaves the loop with the value in
                // received.
                break;
            }
            // Segmented upload: the size is kept only when the slave marks it as given. The first
            // segment is then requested with toggle 0.
            announced = (f[0] & 0x01) != 0;
            announcedSize = static_cast<uint32_t>(f[4]) | (static_cast<uint32_t>(f[5]) << 8) |
                            (static_cast<uint32_t>(f[6]) << 16) | (static_cast<uint32_t>(f[7]) << 24);
            const uint8_t next[8] = {static_cast<uint8_t>(0x60 | toggle), 0, 0, 0, 0, 0, 0, 0};
            SendCANMessageTransparent(request, next, 8);
            continue;
        }
        case 0x00: { // upload segment
            if (!upload)
                return kCardError;
            if (!initiated)
                return refuseTransparent(node, index, subindex, 0x05040001);
            // The segment's toggle must match the one requested: 0x00 first, then 0x10 and 0x00
            // alternately.
            if ((f[0] & 0x10) != toggle)
                return refuseTransparent(node, index, subindex, 0x05030000);
            // Seven minus bits 1 to 3 are data, so 0x0B holds 2 bytes and, with bit 0 set, is the
            // last segment.
            const size_t n = 7u - ((f[0] >> 1) & 7u);
            if (received.size() + n > most)
                return refuseTransparent(node, index, subindex, 0x06070012);
            received.insert(received.end(), f + 1, f + 1 + n);
            // On the last segment, an announced size must equal what arrived.
            if ((f[0] & 0x01) && announced && received.size() != announcedSize)
                return refuseTransparent(node, index, subindex, 0x06070010);
            if (!(f[0] & 0x01)) {
                toggle ^= 0x10;
                const uint8_t next[8] = {static_cast<uint8_t>(0x60 | toggle), 0, 0, 0, 0, 0, 0, 0};
                SendCANMessageTransparent(request, next, 8);
                continue;
            }
            break;
        }
        case 0x20:
        case 0x60: { // download answers
            if (upload)
                return kCardError;
            // The answer to a segment carries the segment's toggle bit.
            if (segmentSent && (f[0] & 0xE0) != 0x20)
                return refuseTransparent(node, index, subindex, 0x05040001);
            // The toggle was flipped after sending, so the answer must carry the toggle value from
            // before the flip.
            if (segmentSent && (f[0] & 0x10) != (toggle ^ 0x10))
                return refuseTransparent(node, index, subindex, 0x05030000);
            // Expedited downloads end with their first answer, and segmented ones end once every
            // byte was sent; length then reports the bytes written.
            if (total <= 4 || sent >= total) {
                length = static_cast<uint32_t>(total);
                return 0;
            }
            const size_t n = std::min<size_t>(7, total - sent);
            uint8_t segment[8] = {};
            // Command byte: toggle, unused count in bits 1 to 3, and the last-segment bit. Ten
            // bytes go as 7 with 0x00, then 3 with 0x10 | 0x08 | 1 = 0x19.
            segment[0] = static_cast<uint8_t>(toggle | ((7 - n) << 1) | (sent + n >= total ? 1 : 0));
            std::copy_n(data.begin() + static_cast<long>(sent), n, segment + 1);
            sent += n;
            segmentSent = true;
            toggle ^= 0x10;
            SendCANMessageTransparent(request, segment, 8);
            continue;
        }
        default:
            // Any other kind of answer ends the transfer without an abort frame.
            return kCardError;
        }
        break; // an upload is complete
    }
    // data grows to fit the value but never shrinks, and length tells how much of it is valid.
    if (data.size() < received.size())
        data.resize(received.size());
    std::copy(received.begin(), received.end(), data.begin());
    length = static_cast<uint32_t>(received.size());
    return 0;
}

uint8_t CCANopenHilscher::ScanSlaves(uint8_t first) {
    // The last node asked; the one before first when none could be, so
    // that the scan goes on from first once answers came back (every node
    // id is asked, whatever the number outstanding).
    uint8_t last = static_cast<uint8_t>(first - 1);
    // Stops at node 127, or once kMaxOutstandingScans requests wait for answers. If that cap is
    // already reached, nothing is sent.
    for (uint8_t node = first; node < 128 && m_outstanding < kMaxOutstandingScans; ++node) {
        Message m;
        prepare(m, kCmdSdo, 8);
        // Requests an upload of 0x1000:0 in the layout DoSynchSDORequest uses; the answers are not
        // awaited here.
        m.data[0] = node;
        m.data[2] = 0x00;
        m.data[3] = 0x10;
        m.data[4] = 0;
        m.data[7] = 1;
        m.nr = ++m_sequence;
        const short r = m_DevPutMessage(m_board, &m, 500);
        if (r != 0) {
            Trace("\r\nCANopenHilscher::ScanSlaves():lpfnDevPutMessage()=%d (%s)", r, DriverErrorText(r).c_str());
            // A refused put ends the round, and the caller resumes after the last node that was
            // put.
            return last;
        }
        ++m_outstanding;
        Trace("\r\nCCANopenHilscher::ScanSlaves():tMsg.device_adr=%d bMsgOutstanding=%d", node, m_outstanding);
        last = node;
    }
    return last;
}

// Takes one waiting message without blocking and counts it as a scan answer. node and f come from
// it, and m_outstanding drops by one but never below 0.
bool CCANopenHilscher::CheckScanResponseMessage(uint8_t& node, uint8_t& f) {
    Message m;
    if (m_DevGetMessage(m_board, sizeof m, &m, 0) != 0)
        return false;
    if (m_outstanding > 0)
        --m_outstanding;
    Trace("\r\nCCANopenHilscher::CheckScanResponseMessage():bMsgOutstanding=%d", m_outstanding);
    node = m.data[0];
    f = m.f;
    return true;
}

// Rebuilds the layout from the directory's current PDO lists. The images are resized and zeroed,
// so earlier values are lost.
int CCANopenHilscher::DownloadNodeParamSet(uint8_t node) {
    m_inputs = m_od.GetRpdoList();
    m_outputs = m_od.GetTpdoList();
    const NodeParameterSet set = BuildNodeParameterSet(node, m_inputs, m_outputs);
    for (size_t i = 0; i < set.pdos.size(); ++i) {
        const NodeParameterSet::Pdo& p = set.pdos[i];
        Trace("\n\rCCANopenHilscher::DownloadNodeParamSet():atPdoCfgData[%d]:\r\ntype=%d, bLength=%d, "
              "bTransType=%d,usInhibitCycle=%d, PdoCobId=%03X",
              static_cast<int>(i), p.type, p.length, p.transmissionType, p.inhibitTime, p.cobId);
    }
    // Input PDOs have type 1, as BuildNodeParameterSet sets them.
    const size_t inputCount = static_cast<size_t>(
        std::count_if(set.pdos.begin(), set.pdos.end(), [](const NodeParameterSet::Pdo& p) { return p.type == 1; }));
    Trace("\n\rCCANopenHilscher::DownloadNodeParamSet():COM_ND_PRM_ADD_TAB[] Tablen=%d,bInputCount=%d, "
          "bOutputCount=%d\r\n",
          static_cast<int>(2 * set.pdos.size() + 4), static_cast<int>(inputCount),
          static_cast<int>(set.pdos.size() - inputCount));
    for (size_t i = 0; i < set.pdos.size(); ++i)
        Trace("\r\nNr. %d: ausIO_Offset=%d", static_cast<int>(i), set.pdos[i].offset);
    m_inputLength = set.inputLength;
    m_outputLength = set.outputLength;
    m_inputOffsets = set.inputOffsets;
    m_outputOffsets = set.outputOffsets;
    m_inputImage.assign(m_inputLength, 0);
    m_outputImage.assign(m_outputLength, 0);
    // The transmit list counts up to its first empty record, at most 30;
    // a record the layout gave no offset has no room in the image. An
    // input beyond the image is left out.
    m_outputPlaces.clear();
    for (size_t i = 0; i < m_outputs.size() && i < 30 && m_outputs[i].index != 0; ++i) {
        const size_t at = i < m_outputOffsets.size() ? m_outputOffsets[i] : m_outputImage.size();
        m_outputPlaces.push_back(canopen::PlaceInImage(m_outputs[i], at, m_outputImage.size()));
    }
    m_inputPlaces.clear();
    for (size_t i = 0; i < m_inputs.size() && i < m_inputOffsets.size(); ++i)
        if (m_inputOffsets[i] < m_inputImage.size())
            m_inputPlaces.push_back(canopen::PlaceInImage(m_inputs[i], m_inputOffsets[i], m_inputImage.size()));

    Message m;
    const size_t room = sizeof m.data - 4;
    // The set follows a 4-byte header in the data area, and ln = size + 8 must fit in a byte. A
    // set too large for either is not sent and fails like a driver error.
    if (set.bytes.size() > room || set.bytes.size() + 8 > 255) {
        Trace("\nCCANopenHilscher::DownloadNodeParamSet(): Fehler 0x%02x (%s) bei SendReceiveMessage()", 53,
              MessageErrorText(53).c_str());
        driverFailure("CCANopenHilscher::DownloadNodeParamSet()", 0);
        return static_cast<int>(kCardError);
    }
    prepare(m, kCmdBusParameters, static_cast<uint8_t>(set.bytes.size() + 8));
    // Header: 0, the node, 0, with byte 3 left zero by prepare.
    m.data[0] = 0;
    m.data[1] = node;
    m.data[2] = 0;
    std::copy(set.bytes.begin(), set.bytes.end(), m.data + 4);
    const int r = SendReceiveMessage(m, 100, 3000);
    if (r != 0 || m.f != 0) {
        const int code = r != 0 ? r : m.f;
        Trace("\nCCANopenHilscher::DownloadNodeParamSet(): Fehler 0x%02x (%s) bei SendReceiveMessage()", code & 0xFF,
              r != 0 ? DriverErrorText(r).c_str() : MessageErrorText(m.f).c_str());
        // driverFailure closes the card, so further exchanges return -1 until StartUp runs again.
        driverFailure("CCANopenHilscher::DownloadNodeParamSet()", r);
        return static_cast<int>(kCardError);
    }
    Trace("\r\nCCANopenHilscher::DownloadNodeParamSet() successful");
    return 0;
}

// Runs cold start, task parameters, warm start, node parameter set, connection table and bus
// parameters, in that order; any failing step returns -1.
int CCANopenHilscher::ReinitMaster(uint8_t node) {
    Trace("\r\n**** Re-Init Master *******");
    if (!coldStart())
        return -1;
    // Three bytes: 3, then 10000 little-endian.
    uint8_t parameter[3] = {3, static_cast<uint8_t>(10000 & 0xFF), static_cast<uint8_t>(10000 >> 8)};
    m_DevPutTaskParameter(m_board, 2, 3, parameter);
    const short r = m_DevReset(m_board, 3, 5000);
    if (r != 0) {
        Trace("DevReset(%d, WARMSTART, 5000) =  %d\n", m_board, r);
        driverFailure("DevReset()", r);
        return -1;
    }
    Trace("\r\nWARMSTART executed");
    if (DownloadNodeParamSet(node) != 0)
        return -1;
    std::array<uint8_t, 16> table = ConnectionTable(node);
    // The connection table marks only this node and is written raw at kConnectionTableOffset.
    Trace("\r\nDevReadWriteDPMRaw: abConnStatus[%d] = 0x%02x", node / 8, table[node / 8]);
    m_DevReadWriteDPMRaw(m_board, 2, kConnectionTableOffset, 16, table.data());
    Trace("\r\n****** Downloading Bus Parameters ....\n");
    if (!downloadBusParameters())
        return -1;
    // Trace levels above 1 are brought down to 1 once the master runs.
    if (GetTraceLevel() > 1)
        SetTraceLevel(1);
    return 0;
}

void CCANopenHilscher::DoPZDUpdate(bool force) {
    // Nothing happens without a board. ExchangeProcessImages receives the images and their places
    // along with the exchange below, which sends m_outputLength bytes and reads m_inputLength
    // bytes with 500 ms allowed. It answers false on a driver error.
    if (!m_lib.isOpen() || m_board == kNoBoard)
        return;
    canopen::ProcessImages images;
    images.owner = "CCANopenHilscher";
    images.output = m_outputImage;
    images.outputPlaces = m_outputPlaces;
    images.input = m_inputImage;
    images.inputPlaces = m_inputPlaces;
    canopen::ExchangeProcessImages(m_od, force, images, [this] {
        if (GetTraceLevel() >= 2)
            Trace("%s", dump("\nabIOSendData:", m_outputImage.data(), m_outputImage.size()).c_str());
        const short r = m_DevExchangeIO(m_board, 0, m_outputLength, m_outputImage.data(), 0, m_inputLength,
                                        m_inputImage.data(), 500);
        if (GetTraceLevel() >= 2)
            Trace("%s", dump("\nabIORecvData:", m_inputImage.data(), m_inputImage.size()).c_str());
        if (r != 0) {
            Trace("\nDevExchangeIO(): FEHLER %d (%s)", r, DriverErrorText(r).c_str());
            return false;
        }
        return true;
    });
}

std::string CCANopenHilscher::GetSlaveDiagnostics(uint8_t node, SlaveDiagnostics* record) {
    Message m;
    prepare(m, kCmdSlaveDiagnostics, 8);
    m.data[0] = node;
    m.data[6] = 5;
    m.data[7] = 1;
    const int r = SendReceiveMessage(m, 100, 3000);
    // A message that did not come is no record: its bytes are not read
    // as a node state.
    if (r != 0) {
        Trace("\r\nCCANopenHilscher::GetSlaveDiagnostics(): Fehler 0x%02x bei SendReceiveMessage()", r & 0xFF);
        return "";
    }
    if (m.f != 0) {
        Trace("\r\nCCANopenHilscher::GetSlaveDiagnostics(): tMsg.f=%d (%s)", m.f, MessageErrorText(m.f).c_str());
        return "";
    }
    SlaveDiagnostics d;
    // The first kDiagnosticBytes of the answer form the record, and the node state is kept in the
    // atomic m_nodeState.
    std::copy_n(m.data, kDiagnosticBytes, d.bytes.begin());
    m_nodeState.store(d.nodeState());
    // record may be null when only the text is wanted.
    if (record)
        *record = d;
    return SlaveDiagnosticsText(d);
}

bool CCANopenHilscher::ConfigureCANRxFilter(const uint16_t* identifiers, int count) {
    // A suspended card takes no message: an exchange would report success
    // without sending anything.
    if (m_od.IsSuspended())
        return false;
    Message m;
    // Sends at most 64 identifiers, two little-endian bytes each; a negative count sends an empty
    // list.
    const int n = std::clamp(count, 0, 64);
    prepare(m, kCmdReceiveFilter, static_cast<uint8_t>(2 * n));
    for (int i = 0; i < n; ++i) {
        m.data[2 * i] = static_cast<uint8_t>(identifiers[i]);
        m.data[2 * i + 1] = static_cast<uint8_t>(identifiers[i] >> 8);
    }
    const int r = SendReceiveMessage(m, 100, 3000);
    // A failed filter returns false without closing the card.
    if (r != 0 || m.f != 0) {
        Trace("\nConfigureCANRxFilter() failed (%s) ****\n",
              r != 0 ? DriverErrorText(r).c_str() : MessageErrorText(m.f).c_str());
        return false;
    }
    return true;
}

short CCANopenHilscher::SendCANMessageTransparent(uint16_t identifier, const uint8_t* data, uint8_t length) {
    Message m;
    const uint8_t n = std::min<uint8_t>(length, 8);
    // ln is always 10, the descriptor plus eight bytes, and bytes beyond n stay zero.
    prepare(m, kCmdTransparent, 10);
    m.e = 2;
    // The low 5 bits take the length: identifier 0x601 with 8 bytes gives 0xC028, sent high byte
    // first, unlike the other fields.
    const uint16_t descriptor = static_cast<uint16_t>(identifier * 32 + n);
    m.data[0] = static_cast<uint8_t>(descriptor >> 8);
    m.data[1] = static_cast<uint8_t>(descriptor);
    std::copy_n(data, n, m.data + 2);
    m.nr = ++m_sequence;
    // Put only: receiveTransparent reads any answer.
    return m_DevPutMessage(m_board, &m, 500);
}

void CCANopenHilscher::StopNetworkCommunication() {
    Trace("\r\nCCANopenHilscher::StopNetworkCommunication()");
    // Host state 0 is set only when a board is in place.
    if (m_lib.isOpen() && m_board != kNoBoard)
        m_DevSetHostState(m_board, 0, 0);
}

// Returns 0 both when no board is open and when the state cannot be read, so a 0 alone does not
// tell these apart.
uint8_t CCANopenHilscher::TaskStateByte3() {
    if (!m_lib.isOpen() || m_board == kNoBoard)
        return 0;
    uint8_t state[64] = {};
    if (m_DevGetTaskState(m_board, 2, sizeof state, state) != 0)
        return 0;
    return state[3];
}
