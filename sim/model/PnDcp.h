// The simulated station's end of PROFINET DCP: it answers Identify (all,
// or its name of station), Get and Set (name of station, IP parameter,
// control: start, stop, signal, reset to factory), delays its Identify
// answers by the request's ResponseDelay factor as the protocol has it
// (10 ms × a number from its MAC, below the factor), and keeps quiet
// when told to. Frames in and out are whole Ethernet frames; time is
// handed in, so tests run it on virtual time. Shares no code with
// profidrive/.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/model/PnStation.h"

namespace simpn {

struct TimedFrame {
    Bytes frame;
    uint64_t dueMs = 0;
};

class PnDcp {
public:
    explicit PnDcp(PnStation& station) : m_station(station) {}

    // One frame as it came off the wire (any EtherType: others are
    // ignored); the answers it calls for, each with the time it leaves.
    std::vector<TimedFrame> receive(const Bytes& frame, uint64_t nowMs);

    // Nothing is answered while silent.
    bool silent = false;
    // How many Identify requests this station answered.
    uint64_t identifies() const { return m_identifies; }
    // What a person watching wants to read (--trace), oldest first.
    std::vector<std::string> takeLog();
    // The delay of an Identify answer for a ResponseDelay factor.
    uint32_t identifyDelayMs(uint16_t factor) const;

private:
    Bytes answerFrame(const Mac& to, uint16_t frameId, uint8_t service, uint8_t type, uint32_t xid,
                      const Bytes& blocks) const;
    void addBlock(Bytes& out, uint8_t option, uint8_t suboption) const;

    PnStation& m_station;
    uint64_t m_identifies = 0;
    std::vector<std::string> m_log;
};

} // namespace simpn
