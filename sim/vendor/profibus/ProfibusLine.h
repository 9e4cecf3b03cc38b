// The simulated PROFIBUS line that the simulated master libraries carry in
// their own process: boards, and on each board's bus a set of slaves built
// from the PROFIdrive drive model (sim/model/PdDrive.h). Each library
// speaks its own interface over it; the line knows no library's codes.
//
// What a slave offers:
// - the standard diagnostic bytes (6: station status 1 to 3, the address of
//   the master that parameterised it, ident number high and low) and its
//   configuration bytes;
// - the DPV1 parameter channel: a write of a parameter request to slot 0,
//   index 0x2F hands it to the drive model, a read fetches the response once
//   the slave's answer delay has passed (before that the read is "not
//   ready": the DPV1 state conflict); class 1 and class 2 each have their
//   own channel;
// - class 2 connections: initiate, abort, and a close the slave itself
//   may decide (then a close indication waits for the master);
// - cyclic I/O mapped as the drive's P922 telegram says (control word and
//   setpoints out, status word and actual values in), after 8 bytes of PKW
//   when its first configuration byte is 0xF3.
//
// Fault knobs are generic: a name and a count ("always" or the next N
// uses) on a slave or a board. The slave itself interprets "absent",
// "silent", "not-ready", "negative", "close" and "diag" (see README.md);
// every other name is left to the library that consume()s it.
//
// Thread safe: every public operation takes the line's lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/PdDrive.h"

namespace simpb {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kParameterSlot = 0;
inline constexpr uint8_t kParameterIndex = 0x2F;
inline constexpr int64_t kAlways = -1;
inline constexpr size_t kLifeListStations = 127;
inline constexpr size_t kDiagnosticBytes = 6;
inline constexpr size_t kMaxConfigBytes = 244;
inline constexpr size_t kPkwBytes = 8;
inline constexpr uint8_t kPkwConfigByte = 0xF3;

// One knob: its name, how often it acts (kAlways, or a count that
// consume() takes down to 0) and up to three numbers it carries.
struct Knob {
    std::string name;
    int64_t count = kAlways;
    std::vector<uint32_t> args;
};

// A set of knobs; consume() is the only way a knob acts.
class KnobSet {
public:
    void set(Knob knob); // replaces a knob of the same name
    void clear(const std::string& name);
    // True when the knob is set and has a use left; takes one use. args
    // (when given) receives its numbers.
    bool consume(const std::string& name, std::vector<uint32_t>* args = nullptr);
    // True when set with a use left, without taking it.
    bool armed(const std::string& name) const;
    const std::vector<Knob>& all() const { return m_knobs; }

private:
    std::vector<Knob> m_knobs;
};

// Firmware kinds a board can carry. Only the DP master exists today.
enum class FirmwareKind { ProfibusMaster, CanopenMaster, Other };

struct SlaveConfig {
    uint8_t address = 5;
    uint16_t ident = 0x0A7C;
    Bytes config = {0xAA, 0x6B}; // 11 output words, 12 input words
    uint16_t telegram = 100;     // P922 of the drive model
    uint32_t delayMs = 0;        // time the slave takes to prepare a response
    uint8_t masterClass = 2;     // the drive model's master class (P928)
    std::vector<Knob> knobs;
    // The drive model grown to this many parameters (P980 included); 0 or
    // fewer than it has: as it is.
    uint32_t parameters = 0;
    // The drive model with a parameter of every data type (PNU 700 on).
    bool everyType = false;
    // Values the drive model starts with, set as the drive itself would
    // (after the telegram): PNU, subindex, value.
    struct StartValue {
        uint16_t pnu = 0, subindex = 0;
        uint32_t value = 0;
    };
    std::vector<StartValue> startValues;
};

struct BoardConfig {
    unsigned number = 0;
    std::string firmware = "PB-COMBI"; // 8 characters on the board
    bool reachesOperate = true;
    uint32_t operateMs = 0; // from the warm start to OPERATE
    uint8_t masterAddress = 1;
    std::vector<SlaveConfig> slaves;
    std::vector<Knob> knobs;
};

struct LineConfig {
    std::vector<BoardConfig> boards;
    // How long a service to a slave that does not answer takes before the
    // master gives up on it (the slave's bus time-out).
    uint32_t silentMs = 20;
    // Each library may shorten its own waits for tests (e.g. a mailbox
    // time-out); the line keeps the numbers, by name, for them.
    std::map<std::string, uint32_t> timeouts;

    // One board (number 0, "PB-COMBI", OPERATE) with one slave at address 5.
    static LineConfig defaults();
    // Parses the configuration text; every problem is added to problems (one
    // line each) and the field in question is left at its default.
    static LineConfig parse(const std::string& text, std::vector<std::string>& problems);
    // From the file TAMSEL_PROFIBUS_SIM names, defaults without it. Problems
    // go to stderr, prefixed by "tamsel profibus line: ".
    static LineConfig fromEnvironment();
};

// A DPV1 service's outcome, as the slave sees it; each library turns it
// into its own status codes.
enum class Dpv1 {
    Ok,
    NotReady,     // the response is not prepared yet (state conflict)
    NoResponse,   // the slave does not answer
    Negative,     // a negative response: decode, code 1, code 2
    NotConnected, // class 2 service without an open connection
    Closed,       // the slave has closed the class 2 connection
    InvalidIndex, // not slot 0 / index 0x2F
};

struct Dpv1Result {
    Dpv1 status = Dpv1::Ok;
    uint8_t errorDecode = 0, errorCode1 = 0, errorCode2 = 0;
    Bytes data; // a read's response
    // NotReady: the time left until the slave's answer delay has passed
    // (0 when nothing is asked or the knob "not-ready" caused it).
    uint32_t readyInMs = 0;
};

// Error_Decode and Error_Code_1 of the DPV1 answers the line produces.
inline constexpr uint8_t kErrorDecodeDpv1 = 0x80;
inline constexpr uint8_t kCodeStateConflict = 0xB5;
inline constexpr uint8_t kCodeInvalidIndex = 0xB0;

class Line;

class Slave {
public:
    Slave(Line& line, const SlaveConfig& config, uint8_t masterAddress);

    uint8_t address() const { return m_config.address; }
    uint16_t ident() const { return m_config.ident; }
    // The configured time the slave takes to prepare a response.
    uint32_t delayMs() const { return m_config.delayMs; }
    Bytes config() const;
    // The 6 standard diagnostic bytes (knob "diag" overrides bytes 0-2).
    Bytes diagnostics();
    // False while the knob "absent" holds: the slave is not on the bus (it
    // is missing from the life list and its diagnostics say so).
    bool present();

    // DPV1. cls is 1 or 2.
    Dpv1Result write(uint8_t cls, uint8_t slot, uint8_t index, const Bytes& data);
    Dpv1Result read(uint8_t cls, uint8_t slot, uint8_t index, size_t maxLength);
    Dpv1Result initiate();
    void abort();
    bool connected() const;
    // The close indication the slave sent, once.
    bool takeCloseIndication();

    // Cyclic I/O: the sizes of the output and input areas (PKW included)
    // and one exchange. Shorter images are taken as far as they go.
    size_t outputBytes() const;
    size_t inputBytes() const;
    void exchange(const uint8_t* out, size_t outLength, uint8_t* in, size_t inLength);

    // The drive model itself, for tests and benchmarks (under the lock).
    template <class F> auto withDrive(F f) {
        std::lock_guard<std::mutex> lock(mutex());
        return f(m_drive);
    }
    // Knobs of this slave; the library interprets those that concern it.
    bool consume(const std::string& name, std::vector<uint32_t>* args = nullptr);
    void setKnob(Knob knob);

    struct Item {
        uint16_t pnu;
        uint8_t length;
    };
    // The process data items of the current P922, to the drive and from it.
    std::vector<Item> outputItems();
    std::vector<Item> inputItems();

private:
    std::mutex& mutex() const;
    std::vector<Item> itemsLocked(bool toDrive);
    bool pkw() const { return !m_config.config.empty() && m_config.config[0] == kPkwConfigByte; }
    void waitSilent(std::unique_lock<std::mutex>& lock);

    Line& m_line;
    SlaveConfig m_config;
    uint8_t m_masterAddress;
    simpd::PdDrive m_drive;
    KnobSet m_knobs;
    struct Channel {
        bool pending = false;
        Bytes response;
        std::chrono::steady_clock::time_point readyAt{};
    };
    Channel m_channel[2];
    bool m_connected = false;
    bool m_closeIndication = false;
};

class Board {
public:
    Board(Line& line, const BoardConfig& config);
    unsigned number() const { return m_config.number; }
    const std::string& firmware() const { return m_config.firmware; }
    FirmwareKind firmwareKind() const;
    uint8_t masterAddress() const { return m_config.masterAddress; }
    bool reachesOperate() const { return m_config.reachesOperate; }
    uint32_t operateMs() const { return m_config.operateMs; }
    // The slaves in address order.
    std::vector<Slave*> slaves();
    Slave* slave(uint8_t address);
    // The addresses of the slaves on the bus, in order.
    std::vector<uint8_t> activeAddresses();
    bool consume(const std::string& name, std::vector<uint32_t>* args = nullptr);
    void setKnob(Knob knob);

private:
    Slave* slaveUnlocked(uint8_t address);

    Line& m_line;
    BoardConfig m_config;
    std::vector<std::unique_ptr<Slave>> m_slaves;
    KnobSet m_knobs;
};

class Line {
public:
    Line() { configure(LineConfig::defaults()); }
    explicit Line(const LineConfig& config) { configure(config); }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Replaces every board and slave. Not while another thread uses them.
    void configure(const LineConfig& config);
    // fromEnvironment(), for a library's open function.
    void reload() { configure(LineConfig::fromEnvironment()); }

    std::vector<Board*> boards();
    Board* board(unsigned number);
    uint32_t silentMs() const { return m_silentMs; }
    // A library's own time-out by name (fallback when not configured).
    uint32_t timeout(const std::string& name, uint32_t fallback) const;

    std::mutex& mutex() const { return m_mutex; }

private:
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Board>> m_boards;
    uint32_t m_silentMs = 20;
    std::map<std::string, uint32_t> m_timeouts;
};

// The process-wide line of a library (one per loaded library image).
Line& processLine();

} // namespace simpb
