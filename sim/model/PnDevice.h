// The simulated PROFINET station as one piece: DCP, its own IP stack and
// the RPC server for record access, over the PROFIdrive drive model.
// Frames in, timed frames out; the program (tamsel-simdrive --profinet)
// only moves them between this and its raw socket. Time is handed in.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/PdDrive.h"
#include "sim/model/PdLink.h"
#include "sim/model/PnDcp.h"
#include "sim/model/PnIo.h"
#include "sim/model/PnIp.h"
#include "sim/model/PnRpc.h"
#include "sim/model/PnStation.h"

namespace simpn {

class PnDevice {
public:
    // bootTime: the RPC server's boot time (seconds since some epoch).
    PnDevice(PnStation& station, simpd::PdDrive& drive, uint32_t bootTime = 1);

    // One frame as it came off the wire (checksumPending: PnIp::receive).
    void receive(const Bytes& frame, uint64_t nowMs, bool checksumPending = false);
    // The frames due by now, in order.
    std::vector<Bytes> takeDue(uint64_t nowMs);
    std::optional<uint64_t> nextDueMs() const;

    PnStation& station() { return m_station; }
    PnDcp& dcp() { return m_dcp; }
    PnIp& ip() { return m_ip; }
    PnRpc& rpc() { return m_rpc; }
    PnIo& io() { return m_io; }
    // Lines worth telling a person (--trace shows all, else the Sets).
    std::vector<std::string> takeLog();

    // One run-time command (control file): "silent [on|off]" (nothing is
    // answered at all), "normal" (all knobs off), a PNIO or RPC knob
    // (applyPnKnob), or a command of the drive ("set PNU[:SUB] VALUE",
    // "get PNU[:SUB]" with the value in *reply). False with a message
    // for anything else.
    bool command(const std::string& line, std::string& error, std::string* reply = nullptr);

private:
    void queue(Bytes frame, uint64_t dueMs);

    PnStation& m_station;
    simpd::PdDrive& m_drive;
    simpd::PdLink m_link; // only for the drive's commands: no serial line here
    PnDcp m_dcp;
    PnIp m_ip;
    PnIo m_io;
    PnRpc m_rpc;
    uint64_t m_nowMs = 0;
    struct Out {
        uint64_t dueMs;
        uint64_t order;
        Bytes frame;
    };
    std::deque<Out> m_out;
    uint64_t m_order = 0;
    bool m_silent = false;
    std::vector<std::string> m_log;
};

} // namespace simpn
