// SDO client: one channel towards one server, expedited, segmented and
// block transfer in both directions. A frame-in / frame-out engine: frames
// leave through the send function given at construction (true = handed
// over). The segments of a block download leave through pump(), as many
// as the owner lets through, so that a sub-block never crowds out the
// other frames of the node.
#pragma once
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "canopen/stack/CanFrame.h"
#include "canopen/stack/SdoBlock.h"

namespace canopen {

class SdoClient {
public:
    // Client states as the stack's traces number them (the block transfers
    // are this system's own: 7 and 8).
    enum State : uint8_t {
        Disabled = 0,
        UploadStarted = 1,
        Idle = 2,
        SegmentedUpload = 5,
        Download = 6,
        BlockDownload = 7,
        BlockUpload = 8,
    };
    // Completion flag shared with the request collection.
    enum Completion : uint8_t { None = 0, Started = 1, Succeeded = 2, Failed = 3 };

    using SendFn = std::function<bool(const CanFrame&)>;
    explicit SdoClient(SendFn send);

    // gSdoC_Init: disabled, everything cleared.
    void init();
    // gSdoC_Enable: requests to 0x600 + node, responses from 0x580 + node.
    // Refuses node 0 and nodes above 127.
    bool enable(uint8_t node);
    uint8_t node() const { return m_node; }
    uint32_t requestCobId() const { return cob::kSdoRx + m_node; }
    uint32_t responseCobId() const { return cob::kSdoTx + m_node; }

    // The time source of the time-out (milliseconds). With it, a request
    // times out when its time has passed since its last frame went out;
    // without it, the time tick() reports is counted from the first call
    // after that frame, whatever part of it passed before.
    using NowFn = std::function<uint32_t()>;
    void setClock(NowFn now) { m_now = std::move(now); }

    // Loaded before each request; 0 waits for ever is refused: taken as 1 ms.
    // The directory's transfers never run on kUnsetRequestTimeoutMs: every
    // request of a collection sets its own, CSDOCollection::TimeoutFor
    // (canopen/od/SdoCollection.h), the one place that decides them.
    static constexpr uint16_t kUnsetRequestTimeoutMs = 1000;
    void setRequestTimeout(uint16_t ms) { m_requestTimeout = ms ? ms : 1; }
    uint16_t requestTimeout() const { return m_requestTimeout; }

    // SDO_Prepare_Transfer: idle state only. length is the download length,
    // or for an upload the largest value the caller accepts.
    bool prepare(uint16_t index, uint8_t subindex, uint32_t length);
    // gSdoC_Download: data holds the prepared length. True when the first
    // request was handed over.
    bool download(const uint8_t* data);
    // gSdoC_Upload: the value arrives in data() once completion() says so.
    bool upload();
    // An upload longer than the prepared length: refused with 0x06070012
    // (off, the default), or received whole and cut to that length (on;
    // cut() then says so).
    void setCutLongUploads(bool on) { m_cutLong = on; }
    // gSdoC_Abort: sends abort code 0, returns to idle, reports failure.
    void abort();

    // ---- block transfer ----
    // Block download of the prepared length: the initiate goes out here,
    // the segments through pump(). True when the initiate was handed over.
    bool downloadBlock(const uint8_t* data);
    // Block upload: the initiate asks for sub-blocks of blockSize()
    // segments; a value no longer than the switch threshold comes the
    // plain way instead, if the server offers that. A sub-block is
    // acknowledged at its end only (its block size or the c bit): a second
    // acknowledgement while its segments are still on their way would be
    // taken for the next one's, so one that falls silent ends at the
    // time-out.
    bool uploadBlock();
    // The segments of a block download waiting to go out: sends at most
    // maxFrames of them (each handed over or left for the next call);
    // answers how many went out.
    unsigned pump(unsigned maxFrames = UINT_MAX);
    bool hasSegmentsToSend() const;
    // The block size a block upload asks for. It stays the same for the
    // whole transfer (some servers count their offsets by the latest one).
    static constexpr uint8_t kDefaultBlockSize = 12;
    void setBlockSize(uint8_t segments) { m_blockSize = block::validBlockSize(segments) ? segments : 1; }
    uint8_t blockSize() const { return m_blockSize; }
    // A value of at most this many bytes is better sent the plain way: up
    // to four segments a segmented upload takes no more frames than a block.
    static constexpr uint8_t kDefaultSwitchThreshold = 28;
    void setBlockSwitchThreshold(uint8_t bytes) { m_switchThreshold = bytes; }
    uint8_t blockSwitchThreshold() const { return m_switchThreshold; }
    // The bus's bit rate: frames handed over are on the bus only after the
    // ones before them, so a sub-block's time-out runs from the time its
    // last segment can have left (10 kbit/s, the slowest, until told).
    void setBitrate(uint32_t bitsPerSecond) { m_bitrate = bitsPerSecond ? bitsPerSecond : 10000; }
    // The last request was a block transfer that the server refused at its
    // initiate with 0x05040001: it has no block transfer.
    bool blockRefused() const { return m_blockRefused; }

    // A frame received on the response COB-ID.
    void onResponse(const CanFrame& frame);
    // Time that passed since the last call.
    void tick(uint32_t elapsedMs);

    State state() const { return m_state; }
    bool busy() const {
        return m_state == UploadStarted || m_state == SegmentedUpload || m_state == Download ||
               m_state == BlockDownload || m_state == BlockUpload;
    }
    Completion completion() const { return m_completion; }
    // The code of the abort that ended the last request: received from the
    // server, or sent by this client (time-out, toggle, size, protocol).
    uint32_t abortCode() const { return m_abortCode; }
    // Bytes transferred by the current or last request.
    uint32_t byteCount() const { return m_count; }
    // Size of the last completed upload (expedited or segmented).
    uint32_t transferredSize() const { return m_transferred; }
    // The uploaded value (transferredSize() bytes).
    const std::vector<uint8_t>& data() const { return m_buffer; }
    // The last upload was longer than its prepared length and was cut;
    // byteCount() then says how long it was.
    bool cut() const { return m_wasCut; }
    uint16_t index() const { return m_index; }
    uint8_t subindex() const { return m_subindex; }

private:
    bool send(const CanFrame& f);
    void fail(uint32_t code, bool sendAbort);
    void succeed();
    void onInitiateUpload(const CanFrame& f);
    void onUploadSegment(const CanFrame& f);
    void onDownloadResponse(const CanFrame& f, bool initiate);
    bool sendNextSegment();
    bool sameObject(const CanFrame& f) const;
    void arm();
    // The time-out of the next answer: the request's own, and the bus time
    // of the frames handed over since the last answer came in.
    uint32_t armedTimeout() const;
    // Block transfer (SdoClientBlock.cpp).
    void onBlockResponse(const CanFrame& f);
    void onBlockDownloadResponse(const CanFrame& f);
    void onBlockUploadResponse(const CanFrame& f);
    void onBlockUploadEnd(const CanFrame& f);
    void acknowledgeSubBlock();
    bool keepBlockData();
    // Keeps the received bytes that fit the prepared length; false when
    // they do not fit and long uploads are refused.
    bool keep(const uint8_t* data, uint32_t n);

    SendFn m_send;
    State m_state = Disabled;
    Completion m_completion = None;
    uint8_t m_node = 0;
    uint16_t m_index = 0;
    uint8_t m_subindex = 0;
    uint32_t m_length = 0;
    std::atomic<uint32_t> m_count{0}; // read by the window side for progress
    uint32_t m_transferred = 0;
    uint8_t m_toggle = 0;
    bool m_awaitInitiate = false;        // first response of a transfer still due
    bool m_lastSent = false;             // the frame with the last data byte went out
    std::optional<uint32_t> m_indicated; // upload size the server announced
    uint16_t m_requestTimeout = kUnsetRequestTimeoutMs;
    uint32_t m_countdown = 0;
    uint32_t m_armedAt = 0;
    uint32_t m_armedTimeout = kUnsetRequestTimeoutMs;
    uint64_t m_backlogUs = 0; // bus time of the frames sent since the last answer
    uint32_t m_bitrate = 10000;
    NowFn m_now;
    bool m_cutLong = false;
    bool m_wasCut = false;
    uint32_t m_abortCode = 0;
    std::vector<uint8_t> m_buffer;

    // Block transfer.
    enum class BlockPhase : uint8_t { Initiate, SubBlocks, End };
    BlockPhase m_phase = BlockPhase::Initiate;
    block::BlockSender m_sender;
    block::BlockReceiver m_receiver;
    uint8_t m_blockSize = kDefaultBlockSize;
    uint8_t m_switchThreshold = kDefaultSwitchThreshold;
    bool m_serverCrc = false;
    uint16_t m_crc = 0;
    // A block upload longer than the room, cut: the bytes beyond it are
    // dropped as they come, their CRC kept.
    size_t m_dropped = 0;
    uint16_t m_crcFold = 0;
    bool m_blockRefused = false;
};

} // namespace canopen
