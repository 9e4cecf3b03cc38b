// The drive's end of the serial line: frames in, the model's answers out,
// with the link's own packet numbers, an ACK for every data frame, the last
// response sent again when the same request comes again, and fault knobs
// that bend all of this. Time is handed in (microseconds), so tests run it
// on virtual time; LinePacer gives the bytes the time the line would take.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/PdDrive.h"
#include "sim/model/PdFrame.h"

namespace simpd {

// Misbehaviour of the link. A count is how many of the next exchanges it
// touches; kAlways touches every one.
struct LinkKnobs {
    static constexpr uint32_t kAlways = UINT32_MAX;
    uint32_t dropAck = 0;      // no ACK for the request
    uint32_t dropResponse = 0; // no response (it is kept for a repetition)
    uint32_t badCrc = 0;       // the response's CRC is wrong
    uint32_t late = 0;         // the response leaves lateMs later
    uint32_t lateMs = 4500;
    uint32_t plus = 0;     // "+++" goes out instead of the response
    uint32_t oneWrite = 0; // ACK and response leave in one write
    uint32_t wrongAck = 0; // the ACK names another packet number
    uint32_t garbage = 0;  // bytes without STX go before each frame
    bool silent = false;   // nothing at all is sent
};

// One knob in the words of the command line without the dashes:
//   drop-ack, drop-response, bad-crc, plus, one-write, wrong-ack, garbage
//     [on|off|N]      (on: every exchange; N: the next N; bare: on)
//   late [MS [on|off|N]] | late off   (MS default 4500)
//   silent [on|off], normal (all off)
// False with a message for anything else.
bool applyLinkKnob(LinkKnobs& knobs, const std::string& name, const std::vector<std::string>& args, std::string& error);

// The bytes sent before a frame by the garbage knob: no STX among them.
extern const Bytes kGarbage;

class PdLink {
public:
    explicit PdLink(PdDrive& drive) : m_drive(drive) {}

    // Bytes as they arrive from the line.
    void receive(const uint8_t* data, size_t length, uint64_t nowUs);
    void receive(const Bytes& data, uint64_t nowUs) { receive(data.data(), data.size(), nowUs); }

    struct Write {
        Bytes bytes;
        bool whole = false; // leaves in one piece (ACK and response in one write)
    };
    // What is to be written by now, in order.
    std::vector<Write> takeDue(uint64_t nowUs);
    // When the next write falls due, if one is waiting.
    std::optional<uint64_t> nextDueUs() const;

    LinkKnobs& knobs() { return m_knobs; }

    struct Stats {
        uint64_t requests = 0, repetitions = 0, acksReceived = 0, acksUnexpected = 0, crcErrors = 0, tooShort = 0,
                 disconnects = 0;
    };
    const Stats& stats() const { return m_stats; }
    // A line per event worth telling a person (--trace), oldest first.
    std::vector<std::string> takeLog();

private:
    void onFrame(const Bytes& body, uint64_t nowUs);
    void answer(uint32_t requestNumber, const Bytes& responseBody, uint64_t nowUs);
    static bool take(uint32_t& count);
    void queue(Bytes bytes, uint64_t dueUs, bool whole);

    struct Pending {
        uint64_t dueUs;
        uint64_t order;
        Write write;
    };
    PdDrive& m_drive;
    LinkKnobs m_knobs;
    FrameDecoder m_decoder;
    uint32_t m_nextNumber = 1;
    std::optional<uint32_t> m_lastRequest;
    Bytes m_lastPayload;
    Bytes m_lastResponseBody;
    std::optional<uint32_t> m_awaitingAck;
    std::vector<Pending> m_out;
    uint64_t m_order = 0;
    Stats m_stats;
    std::vector<std::string> m_log;
};

// One direction of the line at a speed: a byte takes 10 bit times. Bytes
// handed in at a time come out when the line would have carried them,
// never sooner than the bytes before them.
class LinePacer {
public:
    explicit LinePacer(uint32_t bitsPerSecond);
    uint64_t byteNs() const { return m_byteNs; }

    // whole: the bytes come out together, when the last of them is through.
    void push(const Bytes& bytes, uint64_t nowNs, bool whole = false);
    // The bytes through by now, as chunks (a whole push stays one chunk).
    std::vector<Bytes> take(uint64_t nowNs);
    std::optional<uint64_t> nextNs() const;
    bool empty() const { return m_items.empty(); }

private:
    struct Item {
        uint64_t doneNs;
        uint8_t byte;
        uint64_t group; // 0: alone; else the whole push it belongs to
        bool last;
    };
    uint64_t m_byteNs;
    uint64_t m_lineFreeNs = 0;
    uint64_t m_groups = 0;
    std::deque<Item> m_items;
};

} // namespace simpd

namespace simpd {

// One run-time command, from a control file or a test:
//   any link knob (above)
//   "set PNU[:SUB] VALUE"         change a value as the drive itself (no
//                                 access rule, no limit; negative values
//                                 for signed types)
//   "firmware-reject 101|102 [N]" refuse the next N (default 1) firmware
//                                 packets with that error
//   "get PNU[:SUB]"               the value the drive holds, in *reply as
//                                 "0x%08X" (a look from outside while the
//                                 serial line is busy)
// Empty lines and lines starting with '#' do nothing. False with a message
// for anything not understood.
bool runCommand(PdDrive& drive, PdLink& link, const std::string& line, std::string& error,
                std::string* reply = nullptr);

} // namespace simpd
