// The simulated PROFIdrive drive as a library: its parameters (values and
// the 46-byte descriptions) and the parameter channel that serves them,
// request telegram in, response telegram out. It knows nothing of the
// link the telegrams travel on (PdLink). Shares no code with profidrive/.
//
// Telegrams, multi-byte fields high byte first:
//   request:  ref, id (0x01 read, 0x02 change), axis, number of parameters,
//             attribute (0x10 value, 0x20 description, 0x30 text),
//             number of elements, PNU (2), subindex (2)
//             [change: format, number of values, values]
//   response: ref, id (the request's; | 0x80 when negative), axis,
//             number of parameters, then format, number of values, values
//             (negative: format 0x44, the error number, maybe the subindex)
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/ParameterStore.h"
#include "sim/model/PdFirmware.h"
#include "sim/model/PdMotion.h"

namespace simpd {

using Bytes = std::vector<uint8_t>;

// PROFIdrive data types this drive uses, and the sizes of all it knows.
namespace pdtype {
inline constexpr uint8_t Integer16 = 3, Integer32 = 4, Unsigned8 = 5, Unsigned16 = 6, Unsigned32 = 7, VisibleString = 9,
                         OctetString = 10, N2 = 33, V2 = 35;
// Bytes of one element; 0 for a type without a fixed element.
unsigned size(uint8_t type);
bool isSigned(uint8_t type);
} // namespace pdtype

// Flags of a parameter's identifier (bits 8-15; bits 0-7 are the type).
namespace pdflag {
inline constexpr uint16_t ReadOnly = 0x0200, ResetOnly = 0x2000, Array = 0x4000;
}

// The error numbers of a negative response.
namespace pderr {
inline constexpr uint16_t NoParameter = 0, ReadOnly = 1, OutsideLimits = 2, Subindex = 3, NoArray = 4, WrongType = 5,
                          ResetOnly = 6, DescriptionFixed = 7, ControlPriority = 11, NoText = 15, OperatingState = 17,
                          InvalidValue = 20, ResponseTooLong = 21, InvalidAddress = 22, WriteFormat = 23,
                          ValuesVsElements = 24, FirmwareCrc = 101, FirmwareSequence = 102;
}

struct Parameter {
    uint16_t pnu = 0;
    uint8_t type = pdtype::Unsigned16;
    uint16_t flags = 0;    // pdflag
    uint16_t elements = 0; // 0: a simple parameter
    float factor = 1.0f;   // standardisation factor
    uint16_t attribute = 0;
    std::string name; // at most 16 characters on the wire
    bool limited = false;
    int64_t low = 0, high = 0;
    uint16_t refParameter = 0, normalisation = 0;
    bool persistent = true;         // kept by "store parameters" (P971)
    std::vector<uint32_t> defaults; // one raw value per element
    std::vector<uint32_t> values;   // as defaults
    uint16_t id() const { return static_cast<uint16_t>(flags | type); }
    size_t count() const { return elements ? elements : 1; }
    unsigned elementSize() const { return pdtype::size(type); }
};

// The 46-byte description, as the attribute 0x20 at subindex 0 answers it.
Bytes description(const Parameter& p);

// The drive's parameter set with its factory values, P980 last.
std::vector<Parameter> defaultParameters();

class PdDrive {
public:
    static constexpr size_t kDescriptionSize = 46;
    static constexpr size_t kMaxResponse = 240; // a DPV1 data block
    static constexpr unsigned kFirmwarePacketValues = 33;

    // storePath: where P971 keeps the values that survive a restart
    // (loaded here); empty for none. masterClass: 1 or 2, the master this
    // channel serves; P928 (power-on value: this class) decides which of
    // them may write P967.
    explicit PdDrive(std::string storePath = {}, uint8_t masterClass = 2);

    // One request telegram, its response telegram.
    Bytes handle(const Bytes& request);

    // Adds plain parameters (Unsigned16, PNU 1000 on) until the drive holds
    // count parameters, P980 included, and lists them in P980 (benchmarks
    // of larger drives). A count at or below the present one changes nothing.
    void growTo(size_t count);
    // Adds one parameter of every data type the directory files carry
    // (PNU 700 on: values at the limits of their type, small and large
    // floats, a Windows text with characters beyond ASCII, octets) and
    // lists them in P980 (round trips of directory files).
    void addEveryType();

    Parameter* find(uint16_t pnu);
    const std::vector<Parameter>& parameters() const { return m_params; }
    // As the drive itself: no access rule, no limit. False when there is no
    // such element.
    bool set(uint16_t pnu, uint16_t subindex, uint32_t value);
    // The control word of the class 1 master's cyclic output: taken as a
    // write of P967 when P928 gives the class 1 master the control (1) and
    // the word differs from the last one; otherwise kept in P967 without
    // effect on the state machine (false).
    bool cyclicControlWord(uint16_t stw);
    std::optional<uint32_t> value(uint16_t pnu, uint16_t subindex = 0) const;

    // The next count firmware packets (P880) are refused with this error
    // (101 or 102), whatever they hold.
    void rejectFirmware(uint16_t error, unsigned count) { m_firmware.rejectPackets(error, count); }
    // The same for the next count trailers (P880 subindex 32).
    void rejectFirmwareTrailer(uint16_t error, unsigned count) { m_firmware.rejectTrailers(error, count); }
    // Packets taken since the last packet 1, and whether the trailer came.
    unsigned firmwarePackets() const { return m_firmware.packets(); }
    bool firmwareTrailerSeen() const { return m_firmware.trailerSeen(); }
    const PdFirmware& firmware() const { return m_firmware; }

    // What the drive has to say (stores, refusals worth a line), oldest first.
    std::vector<std::string> takeLog();

    // The drive's device state machine (status word P968 from control word
    // P967, each step after kStepMs): 0 switching on inhibited, 1 ready to
    // switch on, 2 switched on, 3 operation enabled, 4 fault (P947[0] not 0;
    // acknowledged on the rising edge of control word bit 7). A warning
    // (P953 not 0) sets status word bit 7. The machine takes over the status
    // word once P967 was written or a fault appeared; setting P968 by hand
    // (set) leaves it to the hand until the next P967 write.
    static constexpr uint64_t kStepMs = 20;
    using MsClock = uint64_t (*)();
    void setClock(MsClock clock) { m_clock = clock; }
    // Brings the status word up to the present time.
    void advance();
    int deviceState() const { return m_devState; }
    // The axis (PdMotion.h): moves while operation is enabled; advance
    // brings it up to the present time and writes P100 to P103.
    const PdMotion& motion() const { return m_motion; }

private:
    void takeControlWord(uint16_t stw);
    struct Address {
        uint8_t ref, id, axis, attribute, elements;
        uint16_t pnu, subindex;
    };
    Bytes negative(const Address& a, uint16_t error, std::optional<uint16_t> at = std::nullopt) const;
    Bytes readValue(const Address& a, const Parameter& p) const;
    Bytes readDescription(const Address& a, const Parameter& p) const;
    Bytes change(const Address& a, Parameter& p, const Bytes& request);
    // 0 when the element value may go in, else the error number.
    uint16_t check(const Parameter& p, uint16_t subindex, uint32_t value) const;
    void load();
    void store();

    std::vector<Parameter> m_params;
    std::map<uint16_t, size_t> m_index;
    simdev::ParameterStore m_store;
    uint8_t m_masterClass;
    PdFirmware m_firmware;
    std::vector<std::string> m_log;
    MsClock m_clock = nullptr;
    bool m_machine = false; // the state machine owns the status word
    int m_devState = 0;
    uint64_t m_lastChangeMs = 0;
    uint16_t m_lastStw = 0;
    uint16_t statusWord() const;
    void updateMotion(uint64_t nowMs);
    PdMotion m_motion;
    int32_t m_motionPosition = 0; // P100 as the motion last wrote it
};

} // namespace simpd
