#include "canopen/stack/SdoClient.h"

#include <algorithm>

#include "canopen/stack/SdoAbort.h"

namespace canopen {

using namespace sdo;

SdoClient::SdoClient(SendFn send) : m_send(std::move(send)) {}

void SdoClient::init() {
    m_state = Disabled;
    m_completion = None;
    m_node = 0;
    m_index = 0;
    m_subindex = 0;
    m_length = 0;
    m_count = 0;
    m_toggle = 0;
    m_countdown = 0;
    m_abortCode = 0;
    m_awaitInitiate = false;
    m_lastSent = false;
    m_blockRefused = false;
    m_backlogUs = 0;
    m_buffer.clear();
}

bool SdoClient::enable(uint8_t node) {
    if (node == 0 || node > 127)
        return false;
    m_node = node;
    m_state = Idle;
    return true;
}

bool SdoClient::prepare(uint16_t index, uint8_t subindex, uint32_t length) {
    if (m_state != Idle)
        return false;
    m_index = index;
    m_subindex = subindex;
    m_length = length;
    m_count = 0;
    m_toggle = 0;
    m_abortCode = 0;
    m_blockRefused = false;
    return true;
}

bool SdoClient::send(const CanFrame& f) { return m_send && m_send(f); }

void SdoClient::arm() {
    m_armedTimeout = armedTimeout();
    m_countdown = m_armedTimeout;
    if (m_now)
        m_armedAt = m_now();
}

uint32_t SdoClient::armedTimeout() const {
    return m_requestTimeout + static_cast<uint32_t>((m_backlogUs + 999) / 1000);
}

bool SdoClient::keep(const uint8_t* data, uint32_t n) {
    const uint32_t room = m_length > m_buffer.size() ? m_length - static_cast<uint32_t>(m_buffer.size()) : 0;
    if (n > room) {
        if (!m_cutLong)
            return false;
        m_wasCut = true;
        n = room;
    }
    m_buffer.insert(m_buffer.end(), data, data + n);
    return true;
}

bool SdoClient::upload() {
    if (m_state != Idle)
        return false;
    m_count = 0;
    m_wasCut = false;
    m_buffer.clear();
    // Initiate upload request: 0x40, index, subindex, four zero bytes.
    if (!send(frame(requestCobId(), kCcsInitiateUpload, m_index, m_subindex)))
        return false;
    arm();
    m_state = UploadStarted;
    m_awaitInitiate = true;
    m_completion = Started;
    return true;
}

bool SdoClient::download(const uint8_t* data) {
    if (m_state != Idle || (m_length > 0 && data == nullptr))
        return false;
    m_buffer.assign(data, data + m_length);
    CanFrame request;
    if (m_length >= 1 && m_length <= 4) {
        // Expedited, size indicated: 0x23 | n << 2 where n bytes of 4-7 carry no data.
        request =
            frame(requestCobId(),
                  static_cast<uint8_t>(kCcsInitiateDownload | ((4 - m_length) << 2) | kExpedited | kSizeIndicated),
                  m_index, m_subindex);
        std::copy(m_buffer.begin(), m_buffer.end(), request.data.begin() + 4);
        m_count = m_length;
        m_lastSent = true;
    } else {
        // Segmented, size indicated. An empty value also goes this way: an
        // expedited frame cannot say "no bytes".
        request = frame(requestCobId(), kCcsInitiateDownload | kSizeIndicated, m_index, m_subindex, m_length);
        m_count = 0;
        m_lastSent = false;
    }
    if (!send(request))
        return false;
    arm();
    m_state = Download;
    m_awaitInitiate = true;
    m_completion = Started;
    return true;
}

void SdoClient::abort() {
    // A disabled channel has no server to tell.
    if (m_state != Disabled)
        send(abortFrame(requestCobId(), m_index, m_subindex, 0));
    if (m_state != Disabled)
        m_state = Idle;
    m_abortCode = 0;
    m_completion = Failed;
}

void SdoClient::fail(uint32_t code, bool sendAbort) {
    if (sendAbort)
        send(abortFrame(requestCobId(), m_index, m_subindex, code));
    // What a block upload took in before it failed is no part of any value.
    if (m_state == BlockUpload)
        m_buffer.clear();
    m_abortCode = code;
    m_state = Idle;
    m_completion = Failed;
}

void SdoClient::succeed() {
    m_state = Idle;
    m_completion = Succeeded;
}

bool SdoClient::sameObject(const CanFrame& f) const {
    return sdo::index(f) == m_index && sdo::subindex(f) == m_subindex;
}

void SdoClient::onResponse(const CanFrame& f) {
    if (!busy())
        return; // late or unsolicited answers change nothing in idle
    if (f.remote() || f.length() < 8) {
        fail(abort_code::kCommandSpecifier, true);
        return;
    }
    if (m_state == BlockDownload || m_state == BlockUpload) {
        onBlockResponse(f);
        return;
    }
    uint8_t cls = f.data[0] & kClassMask;
    switch (cls) {
    case kScsInitiateUpload:
    case kScsInitiateDownload:
        // An initiate answer names its object: one for another object is
        // the late answer of an earlier request and is no answer to this one.
        if (!sameObject(f))
            return;
        break;
    case kAbort:
        if (!sameObject(f) && (sdo::index(f) != 0 || sdo::subindex(f) != 0))
            return;
        m_abortCode = u32At(f, 4);
        m_state = Idle;
        m_completion = Failed;
        return;
    case kScsUploadSegment:
    case kScsDownloadSegment:
        break;
    default:
        return; // other classes are ignored
    }
    // A second answer to an initiate this transfer has already taken (the
    // answer to a request sent again after a time-out, or a doubled frame)
    // names the same object and direction: it is stale, not a protocol error.
    // The time-out runs on: a stale frame is no sign of life.
    if ((cls == kScsInitiateUpload && m_state == SegmentedUpload) ||
        (cls == kScsInitiateDownload && m_state == Download && !m_awaitInitiate))
        return;
    // Likewise a segment answer while this transfer still waits for its
    // initiate answer belongs to a transfer that was given up before.
    if ((cls == kScsUploadSegment || cls == kScsDownloadSegment) && m_awaitInitiate &&
        (m_state == UploadStarted || m_state == Download))
        return;
    arm();
    switch (cls) {
    case kScsInitiateUpload:
        if (m_state == UploadStarted && m_awaitInitiate)
            onInitiateUpload(f);
        else
            fail(abort_code::kCommandSpecifier, true);
        break;
    case kScsUploadSegment:
        if (m_state == SegmentedUpload)
            onUploadSegment(f);
        else
            fail(abort_code::kCommandSpecifier, true);
        break;
    case kScsInitiateDownload:
        if (m_state == Download && m_awaitInitiate)
            onDownloadResponse(f, true);
        else
            fail(abort_code::kCommandSpecifier, true);
        break;
    case kScsDownloadSegment:
        if (m_state == Download && !m_awaitInitiate)
            onDownloadResponse(f, false);
        else
            fail(abort_code::kCommandSpecifier, true);
        break;
    default:
        break;
    }
}

void SdoClient::onInitiateUpload(const CanFrame& f) {
    m_awaitInitiate = false;
    uint8_t cmd = f.data[0];
    uint8_t kind = cmd & 0x03;
    if (kind == 0 || kind == 1) {
        m_indicated.reset();
        if (kind == 1) {
            uint32_t size = u32At(f, 4);
            if (size > m_length && !m_cutLong) {
                fail(abort_code::kLengthTooHigh, true);
                return;
            }
            m_indicated = size;
        }
        m_state = SegmentedUpload;
        m_toggle = 0;
        if (!send(frame(requestCobId(), kCcsUploadSegment, 0, 0)))
            fail(abort_code::kGeneralError, false);
        return;
    }
    // Some servers encode an empty value as n = 4, which spills into the
    // reserved bit 4 (0x53): read as three bits it says "no bytes".
    uint32_t n = kind == 3 ? ((cmd >> 2) & 0x07u) : 0u;
    uint32_t size = kind == 2 ? 4u : (n >= 4 ? 0u : 4u - n);
    m_buffer.clear();
    if (!keep(f.data.data() + 4, size)) {
        fail(abort_code::kLengthTooHigh, true);
        return;
    }
    // The count says how many bytes the value has, expedited or not, so that
    // a caller never takes a short value for an empty one.
    m_count = size;
    m_transferred = static_cast<uint32_t>(m_buffer.size());
    succeed();
}

void SdoClient::onUploadSegment(const CanFrame& f) {
    uint8_t cmd = f.data[0];
    uint8_t toggle = cmd & kToggle;
    if (toggle != m_toggle) {
        fail(abort_code::kToggleNotAlternated, true);
        return;
    }
    m_toggle = toggle ^ kToggle;
    uint32_t n = 7u - ((cmd & 0x0E) >> 1);
    if (!keep(f.data.data() + 1, n)) {
        fail(abort_code::kLengthTooHigh, true);
        return;
    }
    m_count += n;
    if (cmd & kLastSegment) {
        // A value shorter or longer than the server announced is not the value.
        if (m_indicated && *m_indicated != m_count) {
            fail(abort_code::kLengthMismatch, true);
            return;
        }
        m_transferred = static_cast<uint32_t>(m_buffer.size());
        succeed();
        return;
    }
    if (!send(frame(requestCobId(), static_cast<uint8_t>(kCcsUploadSegment | m_toggle), 0, 0)))
        fail(abort_code::kGeneralError, false);
}

void SdoClient::onDownloadResponse(const CanFrame& f, bool initiate) {
    if (initiate) {
        m_awaitInitiate = false;
        m_toggle = 0;
    } else {
        uint8_t toggle = f.data[0] & kToggle;
        if (toggle != m_toggle) {
            fail(abort_code::kToggleNotAlternated, true);
            return;
        }
        m_toggle = toggle ^ kToggle;
    }
    if (m_count >= m_length && m_lastSent) {
        succeed();
        return;
    }
    if (!sendNextSegment())
        fail(abort_code::kGeneralError, false);
}

bool SdoClient::sendNextSegment() {
    uint32_t remaining = m_length - m_count;
    CanFrame seg = CanFrame::make(requestCobId(), {0, 0, 0, 0, 0, 0, 0, 0});
    uint32_t n = std::min<uint32_t>(remaining, 7);
    bool last = remaining <= 7;
    seg.data[0] = static_cast<uint8_t>(kCcsDownloadSegment | m_toggle | (last ? (((7 - n) << 1) | kLastSegment) : 0));
    std::copy_n(m_buffer.begin() + m_count, n, seg.data.begin() + 1);
    if (!send(seg))
        return false;
    m_count += n;
    m_lastSent = last;
    return true;
}

void SdoClient::tick(uint32_t elapsedMs) {
    if (!busy())
        return;
    if (m_now) {
        const uint32_t since = m_now() - m_armedAt;
        if (since < m_armedTimeout)
            return;
    } else if (elapsedMs < m_countdown) {
        m_countdown -= elapsedMs;
        return;
    }
    m_countdown = 0;
    // The request ends only once the abort is on its way; until then the
    // next tick tries again.
    if (send(abortFrame(requestCobId(), m_index, m_subindex, abort_code::kTimeout)))
        fail(abort_code::kTimeout, false);
}

} // namespace canopen
