// The simulated station's PNIO side, behind its RPC server: connect of a
// supervisor's device access AR (the AR block alone), release, record
// write and read on it, Read Implicit without it. Records: base mode
// parameter access 0xB02E (local) and 0xB02F (global) of the drive
// object's submodule, slot 1 subslot 1, carrying the PROFIdrive
// parameter channel of the drive model (a write hands the request to the
// drive, the next read fetches its response; a read before that meets a
// state conflict); I&M0 (0xAFF0) of the device (slot 0 subslot 1) and of
// the submodule. Fault knobs answer with a PNIO error status, keep the
// drive's answer back for some reads, or take the local access away.
// Shares no code with profidrive/.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/PdDrive.h"
#include "sim/model/PnRpc.h"
#include "sim/model/PnStation.h"

namespace simpn {

struct IoKnobs {
    static constexpr uint32_t kAlways = UINT32_MAX;
    // The next count record accesses of the parameter records are
    // answered with this PNIORW error (ErrorCode1, ErrorCode2).
    uint32_t pnioError = 0;
    uint8_t errorCode1 = 0xB6, errorCode2 = 0;
    // The next count reads of the parameter record meet a state conflict
    // although the drive's answer is there.
    uint32_t notReady = 0;
    // No local parameter access (0xB02E): only the global one.
    bool noLocalAccess = false;
};

class PnIo {
public:
    PnIo(PnStation& station, simpd::PdDrive& drive);

    // The RPC server's handler: the answer's body for an operation.
    std::optional<Bytes> handle(uint16_t opnum, const Bytes& body, bool littleEndian, uint64_t nowMs);

    IoKnobs& knobs() { return m_knobs; }
    bool connected() const { return m_ar.has_value(); }
    uint64_t parameterRequests() const { return m_requests; }
    std::vector<std::string> takeLog();

    static constexpr uint16_t kParameterLocal = 0xB02E, kParameterGlobal = 0xB02F, kIM0 = 0xAFF0;

private:
    struct AR {
        Uuid16 uuid{};
        uint16_t sessionKey = 0;
        uint16_t timeoutFactor = 0; // 100 ms units
        uint64_t lastMs = 0;
        std::string initiator;
        std::optional<Bytes> response; // the drive's answer not yet read
    };
    Bytes answer(uint32_t status, const Bytes& blocks, uint32_t argsMaximum, bool le) const;
    Bytes connect(const Bytes& blocks, uint32_t argsMaximum, bool le, uint64_t nowMs);
    Bytes release(const Bytes& blocks, uint32_t argsMaximum, bool le);
    Bytes record(uint16_t opnum, const Bytes& blocks, uint32_t argsMaximum, bool le, uint64_t nowMs);
    Bytes im0() const;

    PnStation& m_station;
    simpd::PdDrive& m_drive;
    std::optional<AR> m_ar;
    IoKnobs m_knobs;
    uint64_t m_requests = 0;
    std::vector<std::string> m_log;
};

// One PNIO knob in the words of the command line without the dashes:
//   pnio-error CODE1[:CODE2] [on|off|N]   (default: the next one)
//   not-ready N | not-ready off
//   no-local-access [on|off]
// and the RPC knobs:
//   rpc-silent [on|off], late MS [on|off|N] | late off,
//   drop-fragment [INDEX] [on|off|N], fragment-size BYTES
// False with a message for anything else.
bool applyPnKnob(IoKnobs& io, RpcKnobs& rpc, const std::string& name, const std::vector<std::string>& args,
                 std::string& error);

} // namespace simpn
