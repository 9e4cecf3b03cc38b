// One SDO server channel (CiA 301 expedited, segmented and block
// transfer). Frames in, frames out: the caller moves the 8 data bytes to
// and from the bus, so the protocol is testable byte by byte. A request
// has no answer, one, or (a sub-block of a block upload) many.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/model/ObjectDictionary.h"

namespace simdev {

// What the server reads and writes. Results are 0 or a CiA 301 abort code.
class SdoTarget {
public:
    virtual ~SdoTarget() = default;
    virtual uint32_t sdoRead(uint16_t index, uint8_t sub, Bytes& out) = 0;
    // Checked when a download starts, before any data is taken.
    virtual uint32_t sdoCheckWrite(uint16_t index, uint8_t sub, std::optional<size_t> size) = 0;
    // sizeIndicated false: an expedited download that did not say how many
    // of its 4 bytes count; the target takes the object's own size.
    virtual uint32_t sdoWrite(uint16_t index, uint8_t sub, const Bytes& data, bool sizeIndicated) = 0;
};

using SdoData = std::array<uint8_t, 8>;

// CRC-16 of block transfer: polynomial 0x1021, start 0, not reflected.
uint16_t blockCrc(const uint8_t* data, size_t n);

// Misbehaviour of block transfer, from the fault knobs.
struct BlockFaults {
    bool refuse = false;                 // block initiates aborted with 0x05040001
    std::optional<uint32_t> loseSegment; // the Nth segment of a transfer is lost (not one that ends a sub-block)
    bool badCrc = false;                 // the server's own CRC is wrong (sent, or checked against)
    bool wrongBlockSize = false;         // announces block size 0; uploads one segment more per sub-block
};

class SdoServer {
public:
    // The longest value a segmented download may carry (the largest domain).
    static constexpr size_t kMaxDownload = 0x40000;
    // The block size this server takes in a block download.
    static constexpr uint8_t kBlockSize = 127;

    explicit SdoServer(SdoTarget& target) : m_target(target) {}

    // A client request (dlc data bytes). Returns the frames to send in
    // order: none (an abort from the client, a segment inside a sub-block),
    // one answer, or a whole sub-block of a block upload.
    std::vector<SdoData> request(const uint8_t* data, uint8_t dlc, uint32_t nowMs);
    // A segmented transfer that stalls longer than the timeout is aborted
    // with 0x05040000; returns that abort frame once.
    std::optional<SdoData> tick(uint32_t nowMs);
    void reset() { m_state = State::Idle; }
    void setBlockFaults(const BlockFaults& faults) { m_faults = faults; }
    bool busy() const { return m_state != State::Idle; }

    // Fault knob: upload segments all carry toggle 0, not alternated.
    void setWrongToggle(bool on) { m_wrongToggle = on; }
    void setTimeoutMs(uint32_t ms) { m_timeoutMs = ms; }

    static SdoData abortFrame(uint16_t index, uint8_t sub, uint32_t code);

private:
    enum class State {
        Idle,
        Upload,
        Download,
        BlockDownload,    // taking the segments of sub-blocks
        BlockDownloadEnd, // the c segment came: the end is due
        BlockUploadStart, // initiate answered: the start is due
        BlockUpload,      // a sub-block went out: its acknowledgement is due
        BlockUploadEnd,   // the end went out: its answer is due
    };
    std::optional<SdoData> plainRequest(const uint8_t* req, uint8_t dlc);
    SdoData plainUploadAnswer(const Bytes& value);
    SdoData fail(uint32_t code);
    SdoData failOutOfSequence();
    // Block transfer (SdoServerBlock.cpp).
    std::vector<SdoData> blockRequest(const uint8_t* req, uint8_t dlc);
    std::vector<SdoData> blockSegment(const uint8_t* req, uint8_t dlc);
    std::vector<SdoData> subBlock();
    bool loses(bool endsSubBlock);

    SdoTarget& m_target;
    State m_state = State::Idle;
    uint16_t m_index = 0;
    uint8_t m_sub = 0;
    uint8_t m_toggle = 0;
    Bytes m_buffer;
    size_t m_offset = 0;
    std::optional<size_t> m_announced;
    uint32_t m_lastMs = 0;
    uint32_t m_timeoutMs = 1000;
    bool m_wrongToggle = false;

    BlockFaults m_faults;
    uint8_t m_blockSize = 0;   // of the current sub-blocks
    uint8_t m_nextSeq = 1;     // download: the sequence number taken next
    bool m_lastTaken = false;  // download: the c segment came in order
    uint8_t m_sentInBlock = 0; // upload: segments of the current sub-block sent
    bool m_clientCrc = false;
    uint32_t m_segmentCount = 0; // segments of this transfer so far (the lost-segment knob)
    bool m_lost = false;         // the knob's segment was lost in this transfer
};

} // namespace simdev
