// The server's block transfers: block download (sub-blocks taken in and
// acknowledged, the value written only once its CRC matched) and block
// upload (a value no longer than the client's switch threshold answered
// the plain way, otherwise sub-blocks handed to the host segment by
// segment).
#include <algorithm>

#include "canopen/stack/SdoAbort.h"
#include "canopen/stack/SdoServer.h"

namespace canopen {

using namespace sdo;

std::optional<CanFrame> SdoServer::blockRequest(const CanFrame& f) {
    const uint8_t cmd = f.data[0];
    const bool initiate = (cmd & kClassMask) == block::kClassC0 ? (cmd & block::kEndBit) == 0
                                                                : (cmd & block::kSubMask) == block::kSubInitiate;
    if (initiate && !m_blockTransfer)
        return abortWith(index(f), subindex(f), abort_code::kCommandSpecifier);
    if ((cmd & kClassMask) == block::kClassC0)
        return initiate ? initiateBlockDownload(f) : endBlockDownload(f);
    return initiate ? initiateBlockUpload(f) : blockUploadRequest(f);
}

// ---- block download ------------------------------------------------------------

std::optional<CanFrame> SdoServer::initiateBlockDownload(const CanFrame& f) {
    // A new initiate replaces an unfinished transfer: its client gave up.
    reset();
    const uint16_t idx = index(f);
    const uint8_t sub = subindex(f);
    std::optional<uint32_t> size;
    if (block::sizeIndicated(f)) {
        size = u32At(f, 4);
        if (*size > m_maxDownload)
            return abortWith(idx, sub, abort_code::kOutOfMemory);
    }
    if (uint32_t code = m_od.sdoCheckWrite(idx, sub, size))
        return abortWith(idx, sub, code);
    m_state = State::BlockDownloading;
    m_phase = BlockPhase::SubBlocks;
    m_index = idx;
    m_subindex = sub;
    m_size = size;
    m_clientCrc = block::crcSupported(f);
    m_receiver.start(m_blockSize);
    m_countdown = m_timeoutMs;
    return block::downloadInitiateResponse(responseCobId(), idx, sub, m_blockSize, true);
}

std::optional<CanFrame> SdoServer::blockDownloadSegment(const CanFrame& f) {
    if (f.data[0] == kAbort) {
        m_lastAbort = u32At(f, 4);
        reset();
        return std::nullopt;
    }
    const block::BlockReceiver::Take take = m_receiver.take(f, m_buffer);
    if (take == block::BlockReceiver::Take::Invalid)
        return abortWith(m_index, m_subindex, abort_code::kInvalidSequence);
    // Only the last segment may carry bytes that are no data.
    const uint32_t most = (m_size ? *m_size : m_maxDownload) + block::kSegmentBytes;
    if (m_buffer.size() > most)
        return abortWith(m_index, m_subindex, m_size ? abort_code::kLengthTooHigh : abort_code::kOutOfMemory);
    if (take != block::BlockReceiver::Take::BlockEnd)
        return std::nullopt;
    const CanFrame answer = block::ack(responseCobId(), m_receiver.lastInOrder(), m_blockSize);
    if (m_receiver.lastReceived())
        m_phase = BlockPhase::End;
    else
        m_receiver.nextBlock(m_blockSize);
    return answer;
}

std::optional<CanFrame> SdoServer::endBlockDownload(const CanFrame& f) {
    if (m_state != State::BlockDownloading || m_phase != BlockPhase::End)
        return abortWith(m_index, m_subindex, abort_code::kCommandSpecifier);
    const uint16_t idx = m_index;
    const uint8_t sub = m_subindex;
    const size_t unused = block::endUnusedBytes(f);
    if (unused > m_buffer.size())
        return abortWith(idx, sub, abort_code::kCommandSpecifier);
    m_buffer.resize(m_buffer.size() - unused);
    if (m_clientCrc && block::crc16(m_buffer.data(), m_buffer.size()) != block::endCrc(f))
        return abortWith(idx, sub, abort_code::kCrcError);
    if (m_size && m_buffer.size() != *m_size)
        return abortWith(idx, sub, abort_code::kLengthMismatch);
    std::vector<uint8_t> value = std::move(m_buffer);
    reset();
    if (uint32_t code = m_od.sdoWrite(idx, sub, value.data(), static_cast<uint32_t>(value.size())))
        return abortWith(idx, sub, code);
    return block::endResponse(responseCobId());
}

// ---- block upload --------------------------------------------------------------

std::optional<CanFrame> SdoServer::initiateBlockUpload(const CanFrame& f) {
    reset();
    const uint16_t idx = index(f);
    const uint8_t sub = subindex(f);
    const uint8_t size = block::initiateBlockSize(f);
    if (!block::validBlockSize(size))
        return abortWith(idx, sub, abort_code::kInvalidBlockSize);
    std::vector<uint8_t> value;
    if (uint32_t code = m_od.sdoRead(idx, sub, value))
        return abortWith(idx, sub, code);
    const uint8_t threshold = block::switchThreshold(f);
    if (threshold != 0 && value.size() <= threshold)
        return plainUploadAnswer(idx, sub, std::move(value));
    m_state = State::BlockUploading;
    m_phase = BlockPhase::Initiate;
    m_index = idx;
    m_subindex = sub;
    m_clientBlockSize = size;
    m_clientCrc = block::crcSupported(f);
    m_buffer = std::move(value);
    m_countdown = m_timeoutMs;
    return block::uploadInitiateResponse(responseCobId(), idx, sub, static_cast<uint32_t>(m_buffer.size()), true);
}

std::optional<CanFrame> SdoServer::blockUploadRequest(const CanFrame& f) {
    if (m_state != State::BlockUploading)
        return abortWith(m_index, m_subindex, abort_code::kCommandSpecifier);
    switch (f.data[0] & block::kSubMask) {
    case block::kSubStart:
        if (m_phase != BlockPhase::Initiate)
            break;
        m_sender.start(m_buffer.data(), m_buffer.size(), m_clientBlockSize);
        m_phase = BlockPhase::SubBlocks;
        return std::nullopt; // the segments wait for the host
    case block::kSubAck: {
        if (m_phase != BlockPhase::SubBlocks)
            break;
        if (const uint32_t code = m_sender.acknowledge(block::ackSeq(f), block::ackBlockSize(f)))
            return abortWith(m_index, m_subindex, code);
        if (!m_sender.allAcknowledged())
            return std::nullopt;
        m_phase = BlockPhase::End;
        return block::end(responseCobId(), m_sender.unusedInLast(), block::crc16(m_buffer.data(), m_buffer.size()));
    }
    case block::kSubEnd:
        if (m_phase != BlockPhase::End)
            break;
        reset();
        return std::nullopt;
    default:
        break;
    }
    return abortWith(m_index, m_subindex, abort_code::kCommandSpecifier);
}

bool SdoServer::hasSegment() const {
    return m_state == State::BlockUploading && m_phase == BlockPhase::SubBlocks && m_sender.hasSegment();
}

CanFrame SdoServer::nextSegment() const { return m_sender.nextSegment(responseCobId()); }

void SdoServer::segmentSent() {
    if (!hasSegment())
        return;
    m_sender.sent();
    // The client's acknowledgement is due from the last segment on.
    m_countdown = m_timeoutMs;
}

} // namespace canopen
