/*
 * Serves SDO requests for one node against an object dictionary: onRequest checks each frame,
 * restarts the time-out countdown and dispatches on byte 0 to the expedited and segmented handlers
 * here or to the block handlers. Segmented downloads are collected in m_buffer and written through
 * sdoWrite only at the last segment. Uploads read the whole value at initiate and hand it out
 * seven bytes per segment. abortWith and each finished transfer call reset, which returns to Idle
 * and clears the shared transfer state; tick aborts a busy transfer once its countdown runs out.
 */
#include "canopen/stack/SdoServer.h"

#include <algorithm>

#include "canopen/stack/SdoAbort.h"

namespace canopen {

using namespace sdo;

SdoServer::SdoServer(SdoObjectAccess& od, uint8_t nodeId) : m_od(od), m_nodeId(nodeId) {}

void SdoServer::setNodeId(uint8_t nodeId) {
    m_nodeId = nodeId;
    // A new node id moves both COB-IDs, so a transfer begun under the old ones is dropped.
    reset();
}

void SdoServer::reset() {
    m_state = State::Idle;
    m_index = 0;
    m_subindex = 0;
    m_buffer.clear();
    m_offset = 0;
    m_toggle = 0;
    m_size.reset();
    m_countdown = 0;
    m_phase = BlockPhase::Initiate;
}

CanFrame SdoServer::response(uint8_t command, uint16_t index, uint8_t subindex, uint32_t data) const {
    return frame(responseCobId(), command, index, subindex, data);
}

CanFrame SdoServer::abortWith(uint16_t index, uint8_t subindex, uint32_t code) {
    // reset leaves m_lastAbort untouched, so the code set after it stays readable once the
    // transfer state is cleared.
    reset();
    m_lastAbort = code;
    return abortFrame(responseCobId(), index, subindex, code);
}

std::optional<CanFrame> SdoServer::onRequest(const CanFrame& request) {
    if (request.remote())
        return std::nullopt;
    // Every SDO frame has 8 bytes; a shorter one cannot be read safely.
    if (request.length() < 8) {
        // A short abort frame gets no answer: an abort is never answered with an abort.
        if ((request.data[0] & kClassMask) == kAbort)
            return std::nullopt;
        return abortWith(m_index, m_subindex, abort_code::kCommandSpecifier);
    }
    // Any 8-byte request restarts the countdown, even one that then fails or is itself an abort.
    m_countdown = m_timeoutMs;
    // Inside a sub-block every frame is a segment (0x80 the abort).
    if (m_state == State::BlockDownloading && m_phase == BlockPhase::SubBlocks)
        return blockDownloadSegment(request);
    switch (request.data[0] & kClassMask) {
    case kCcsInitiateDownload:
        return initiateDownload(request);
    case kCcsDownloadSegment:
        return downloadSegment(request);
    case kCcsInitiateUpload:
        return initiateUpload(request);
    case kCcsUploadSegment:
        return uploadSegment(request);
    case kAbort:
        // An abort from the client ends the transfer; no answer.
        if (m_state != State::Idle)
            m_lastAbort = u32At(request, 4);
        reset();
        return std::nullopt;
    case block::kClassC0:
    case block::kClassA0:
        return blockRequest(request);
    default:
        // The reserved specifier is not served.
        return abortWith(index(request), subindex(request), abort_code::kCommandSpecifier);
    }
}

std::optional<CanFrame> SdoServer::initiateDownload(const CanFrame& f) {
    // A new initiate replaces an unfinished transfer: its client gave up.
    reset();
    uint16_t idx = index(f);
    uint8_t sub = subindex(f);
    uint8_t cmd = f.data[0];
    if (cmd & kExpedited) {
        // n = 4 spilling into the reserved bit 4 (0x33) is how some clients
        // send an empty value: no bytes, not four.
        uint32_t n = (cmd >> 2) & 0x07u;
        // Examples: 0x2B (size bit, n = 2) gives 2 bytes; 0x23 (n = 0) gives 4; 0x33 gives n = 4
        // and so 0; without the size bit all 4 bytes are written.
        uint32_t size = (cmd & kSizeIndicated) ? (n >= 4 ? 0u : 4u - n) : 4u;
        uint32_t code = m_od.sdoCheckWrite(idx, sub, size);
        if (code == 0)
            code = m_od.sdoWrite(idx, sub, f.data.data() + 4, size);
        if (code != 0)
            return abortWith(idx, sub, code);
        return response(kScsInitiateDownload, idx, sub);
    }
    std::optional<uint32_t> size;
    if (cmd & kSizeIndicated) {
        size = u32At(f, 4);
        // An indicated size above the limit is refused before the dictionary is asked or anything
        // is stored.
        if (*size > m_maxDownload)
            return abortWith(idx, sub, abort_code::kOutOfMemory);
    }
    if (uint32_t code = m_od.sdoCheckWrite(idx, sub, size))
        return abortWith(idx, sub, code);
    // With no indicated size, m_size stays empty and downloadSegment caps the collected bytes at
    // m_maxDownload instead.
    m_state = State::Downloading;
    m_index = idx;
    m_subindex = sub;
    m_size = size;
    m_toggle = 0;
    // reset at the start zeroed the countdown, so it is loaded again here.
    m_countdown = m_timeoutMs;
    return response(kScsInitiateDownload, idx, sub);
}

std::optional<CanFrame> SdoServer::downloadSegment(const CanFrame& f) {
    if (m_state != State::Downloading)
        return abortWith(m_index, m_subindex, abort_code::kCommandSpecifier);
    uint8_t cmd = f.data[0];
    uint8_t toggle = cmd & kToggle;
    if (toggle != m_toggle)
        return abortWith(m_index, m_subindex, abort_code::kToggleNotAlternated);
    // Bits 1-3 count unused bytes: bits 1-3 = 0 carries 7 bytes, while bits 1-3 = 5 carries 2.
    uint32_t n = 7u - ((cmd >> 1) & 0x07);
    // The check comes before the insert, so an overrun never grows the buffer: too long for an
    // indicated size, or over the limit when none was given.
    if (m_buffer.size() + n > (m_size ? *m_size : m_maxDownload)) {
        uint32_t code = m_size ? abort_code::kLengthTooHigh : abort_code::kOutOfMemory;
        return abortWith(m_index, m_subindex, code);
    }
    m_buffer.insert(m_buffer.end(), f.data.begin() + 1, f.data.begin() + 1 + n);
    m_toggle ^= kToggle;
    // The answer echoes the toggle just received, not the flipped m_toggle awaited next.
    CanFrame answer = response(static_cast<uint8_t>(kScsDownloadSegment | toggle), 0, 0);
    // The download segment response carries no multiplexor: bytes 1-7 reserved.
    answer.data.fill(0);
    answer.data[0] = static_cast<uint8_t>(kScsDownloadSegment | toggle);
    if (cmd & kLastSegment) {
        uint16_t idx = m_index;
        uint8_t sub = m_subindex;
        if (m_size && m_buffer.size() != *m_size)
            return abortWith(idx, sub, abort_code::kLengthTooLow);
        // The value is moved out and the state reset before the write, so the server is idle
        // whatever sdoWrite returns; a failed write still aborts with the object's index.
        std::vector<uint8_t> value = std::move(m_buffer);
        reset();
        if (uint32_t code = m_od.sdoWrite(idx, sub, value.data(), static_cast<uint32_t>(value.size())))
            return abortWith(idx, sub, code);
    }
    return answer;
}

std::optional<CanFrame> SdoServer::initiateUpload(const CanFrame& f) {
    reset();
    uint16_t idx = index(f);
    uint8_t sub = subindex(f);
    std::vector<uint8_t> value;
    if (uint32_t code = m_od.sdoRead(idx, sub, value))
        return abortWith(idx, sub, code);
    return plainUploadAnswer(idx, sub, std::move(value));
}

std::optional<CanFrame> SdoServer::plainUploadAnswer(uint16_t idx, uint8_t sub, std::vector<uint8_t> value) {
    // An empty value cannot be expedited (n can only drop 0-3 of 4 bytes):
    // it goes segmented with size 0 and one empty last segment.
    if (!value.empty() && value.size() <= 4) {
        uint8_t n = static_cast<uint8_t>(4 - value.size());
        CanFrame r =
            response(static_cast<uint8_t>(kScsInitiateUpload | (n << 2) | kExpedited | kSizeIndicated), idx, sub);
        std::copy(value.begin(), value.end(), r.data.begin() + 4);
        return r;
    }
    m_state = State::Uploading;
    m_index = idx;
    m_subindex = sub;
    m_buffer = std::move(value);
    m_offset = 0;
    m_toggle = 0;
    m_countdown = m_timeoutMs;
    // The initiate answer indicates the full size in bytes 4-7; an empty value reaches here with
    // size 0, and its one segment is then empty and last.
    return response(kScsInitiateUpload | kSizeIndicated, idx, sub, static_cast<uint32_t>(m_buffer.size()));
}

std::optional<CanFrame> SdoServer::uploadSegment(const CanFrame& f) {
    if (m_state != State::Uploading)
        return abortWith(m_index, m_subindex, abort_code::kCommandSpecifier);
    uint8_t toggle = f.data[0] & kToggle;
    if (toggle != m_toggle)
        return abortWith(m_index, m_subindex, abort_code::kToggleNotAlternated);
    uint32_t remaining = static_cast<uint32_t>(m_buffer.size()) - m_offset;
    uint32_t n = std::min<uint32_t>(remaining, 7);
    // Example: a 10-byte value goes as 7 bytes (not last), then 3 bytes with bits 1-3 = 4 and the
    // last bit set.
    bool last = remaining <= 7;
    CanFrame r = CanFrame::make(responseCobId(), {0, 0, 0, 0, 0, 0, 0, 0});
    r.data[0] = static_cast<uint8_t>(kScsUploadSegment | toggle | ((7 - n) << 1) | (last ? kLastSegment : 0));
    std::copy_n(m_buffer.begin() + m_offset, n, r.data.begin() + 1);
    m_offset += n;
    m_toggle ^= kToggle;
    // After the last segment the server is idle, so a further segment request aborts with the
    // command specifier code.
    if (last)
        reset();
    return r;
}

std::optional<CanFrame> SdoServer::tick(uint32_t elapsedMs) {
    if (m_state == State::Idle)
        return std::nullopt;
    // Example with a 50 ms time-out: ticks of 20 and 20 leave 10; a next tick of 10 or more
    // aborts.
    if (elapsedMs < m_countdown) {
        m_countdown -= elapsedMs;
        return std::nullopt;
    }
    return abortWith(m_index, m_subindex, abort_code::kTimeout);
}

} // namespace canopen
