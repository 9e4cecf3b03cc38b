// SDO server: expedited, segmented and block transfer over one
// request/response COB-ID pair, serving an object dictionary through
// SdoObjectAccess. A frame-in / frame-out engine: it never touches a port,
// so the master's own node and a simulated device can both host it. The
// segments of a block upload wait in the server until the host sends
// them (nextSegment / segmentSent), as many as its queue lets through.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "canopen/stack/CanFrame.h"
#include "canopen/stack/SdoBlock.h"

namespace canopen {

// What an SDO server needs from an object dictionary. Results are 0 or an
// abort code (see SdoAbort.h).
class SdoObjectAccess {
public:
    virtual ~SdoObjectAccess() = default;
    // The whole value of index/subindex.
    virtual uint32_t sdoRead(uint16_t index, uint8_t subindex, std::vector<uint8_t>& value) = 0;
    // Called at the initiate request, before any data: may refuse early
    // (missing object, read only, size known to be wrong). size is the
    // indicated size, or nothing when the client did not indicate one.
    virtual uint32_t sdoCheckWrite(uint16_t index, uint8_t subindex, std::optional<uint32_t> size) {
        (void)index;
        (void)subindex;
        (void)size;
        return 0;
    }
    // Stores a complete value.
    virtual uint32_t sdoWrite(uint16_t index, uint8_t subindex, const uint8_t* data, uint32_t size) = 0;
};

class SdoServer {
public:
    static constexpr uint32_t kDefaultTimeoutMs = 50;
    static constexpr uint32_t kDefaultMaxDownload = 65536;

    SdoServer(SdoObjectAccess& od, uint8_t nodeId);

    // Request COB-ID 0x600 + node, response 0x580 + node; ends any transfer.
    void setNodeId(uint8_t nodeId);
    uint8_t nodeId() const { return m_nodeId; }
    uint32_t requestCobId() const { return cob::kSdoRx + m_nodeId; }
    uint32_t responseCobId() const { return cob::kSdoTx + m_nodeId; }

    // A transfer that sees no request for this long is aborted with 0x05040000.
    void setTimeoutMs(uint32_t ms) { m_timeoutMs = ms; }
    // Larger downloads are refused with 0x05040005 (segmented data is
    // collected before it is written).
    void setMaxDownload(uint32_t bytes) { m_maxDownload = bytes; }

    // One request frame in; the response (or abort) to send out, if any.
    std::optional<CanFrame> onRequest(const CanFrame& request);
    // Elapsed time; the abort frame to send when a busy transfer times out.
    std::optional<CanFrame> tick(uint32_t elapsedMs);

    // Block transfer: the block size this server takes in a block
    // download (kept below the receive queue's high-water mark of the
    // master that hosts it), and whether it serves block transfer at all
    // (off: block requests are refused with 0x05040001, as by a server
    // that does not know them).
    static constexpr uint8_t kDefaultBlockSize = 12;
    void setBlockSize(uint8_t segments) { m_blockSize = block::validBlockSize(segments) ? segments : 1; }
    void setBlockTransfer(bool on) { m_blockTransfer = on; }
    // A segment of a block upload waits to be sent.
    bool hasSegment() const;
    CanFrame nextSegment() const;
    void segmentSent();

    bool busy() const { return m_state != State::Idle; }
    // Ends any transfer without a frame (NMT reset).
    void reset();
    // The code of the last abort this server sent or received, 0 if none.
    uint32_t lastAbortCode() const { return m_lastAbort; }

private:
    enum class State { Idle, Downloading, Uploading, BlockDownloading, BlockUploading };
    enum class BlockPhase { Initiate, SubBlocks, End };
    CanFrame response(uint8_t command, uint16_t index, uint8_t subindex, uint32_t data = 0) const;
    CanFrame abortWith(uint16_t index, uint8_t subindex, uint32_t code);
    std::optional<CanFrame> initiateDownload(const CanFrame& f);
    std::optional<CanFrame> downloadSegment(const CanFrame& f);
    std::optional<CanFrame> initiateUpload(const CanFrame& f);
    std::optional<CanFrame> uploadSegment(const CanFrame& f);
    // Block transfer (SdoServerBlock.cpp).
    std::optional<CanFrame> blockRequest(const CanFrame& f);
    std::optional<CanFrame> initiateBlockDownload(const CanFrame& f);
    std::optional<CanFrame> blockDownloadSegment(const CanFrame& f);
    std::optional<CanFrame> endBlockDownload(const CanFrame& f);
    std::optional<CanFrame> initiateBlockUpload(const CanFrame& f);
    std::optional<CanFrame> blockUploadRequest(const CanFrame& f);
    std::optional<CanFrame> plainUploadAnswer(uint16_t index, uint8_t sub, std::vector<uint8_t> value);

    SdoObjectAccess& m_od;
    uint8_t m_nodeId;
    State m_state = State::Idle;
    uint16_t m_index = 0;
    uint8_t m_subindex = 0;
    uint8_t m_toggle = 0;
    std::optional<uint32_t> m_size;
    std::vector<uint8_t> m_buffer;
    uint32_t m_offset = 0;
    uint32_t m_timeoutMs = kDefaultTimeoutMs;
    uint32_t m_countdown = 0;
    uint32_t m_maxDownload = kDefaultMaxDownload;
    uint32_t m_lastAbort = 0;

    BlockPhase m_phase = BlockPhase::Initiate;
    block::BlockSender m_sender;
    block::BlockReceiver m_receiver;
    uint8_t m_blockSize = kDefaultBlockSize;
    uint8_t m_clientBlockSize = 1;
    bool m_blockTransfer = true;
    bool m_clientCrc = false;
};

} // namespace canopen
