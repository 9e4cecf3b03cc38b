#include "sim/model/SdoServer.h"

#include <algorithm>

namespace simdev {

namespace {
SdoData header(uint8_t cmd, uint16_t index, uint8_t sub) {
    SdoData d{};
    d[0] = cmd;
    d[1] = static_cast<uint8_t>(index);
    d[2] = static_cast<uint8_t>(index >> 8);
    d[3] = sub;
    return d;
}
} // namespace

SdoData SdoServer::abortFrame(uint16_t index, uint8_t sub, uint32_t code) {
    SdoData d = header(0x80, index, sub);
    for (int i = 0; i < 4; ++i)
        d[4 + i] = static_cast<uint8_t>(code >> (8 * i));
    return d;
}

// A segment request that belongs to no open transfer of its direction.
// With no transfer open at all, the abort names no object.
SdoData SdoServer::failOutOfSequence() {
    if (m_state == State::Idle) {
        m_index = 0;
        m_sub = 0;
    }
    return fail(abort::kCommand);
}

SdoData SdoServer::fail(uint32_t code) {
    m_state = State::Idle;
    return abortFrame(m_index, m_sub, code);
}

std::vector<SdoData> SdoServer::request(const uint8_t* data, uint8_t dlc, uint32_t nowMs) {
    if (dlc == 0)
        return {};
    uint8_t req[8] = {};
    dlc = std::min<uint8_t>(dlc, 8);
    std::copy(data, data + dlc, req);
    m_lastMs = nowMs;
    const uint8_t ccs = req[0] >> 5;
    // Inside a block download every frame is a segment; 5 and 6 are the
    // specifiers of block transfer.
    if (m_state == State::BlockDownload || ccs == 5 || ccs == 6)
        return blockRequest(req, dlc);
    if (auto answer = plainRequest(req, dlc))
        return {*answer};
    return {};
}

std::optional<SdoData> SdoServer::plainRequest(const uint8_t* req, uint8_t dlc) {
    const uint8_t cmd = req[0];
    const uint8_t ccs = cmd >> 5;

    // Initiate requests carry index and subindex; a new one ends any
    // transfer still open.
    if (ccs == 1 || ccs == 2) {
        m_index = static_cast<uint16_t>(req[1] | (req[2] << 8));
        m_sub = req[3];
        m_state = State::Idle;
        if (dlc < 4)
            return fail(abort::kCommand);
    }

    switch (ccs) {
    case 1: { // initiate download
        const bool expedited = cmd & 0x02;
        const bool sized = cmd & 0x01;
        if (expedited) {
            size_t n = sized ? 4 - ((cmd >> 2) & 0x03) : 4;
            if (dlc < 4 + n)
                return fail(abort::kCommand);
            if (uint32_t code = m_target.sdoCheckWrite(m_index, m_sub, sized ? std::optional<size_t>(n) : std::nullopt))
                return fail(code);
            Bytes value(req + 4, req + 4 + n);
            if (uint32_t code = m_target.sdoWrite(m_index, m_sub, value, sized))
                return fail(code);
            return header(0x60, m_index, m_sub);
        }
        m_announced.reset();
        if (sized) {
            if (dlc < 8)
                return fail(abort::kCommand);
            m_announced = static_cast<size_t>(req[4] | (req[5] << 8) | (req[6] << 16) | (uint32_t(req[7]) << 24));
        }
        if (uint32_t code = m_target.sdoCheckWrite(m_index, m_sub, m_announced))
            return fail(code);
        m_buffer.clear();
        m_toggle = 0;
        m_state = State::Download;
        return header(0x60, m_index, m_sub);
    }
    case 0: { // download segment
        if (m_state != State::Download)
            return failOutOfSequence();
        const uint8_t t = (cmd >> 4) & 1;
        if (t != m_toggle)
            return fail(abort::kToggleBit);
        const size_t n = 7 - ((cmd >> 1) & 0x07);
        if (dlc < 1 + n)
            return fail(abort::kCommand);
        m_buffer.insert(m_buffer.end(), req + 1, req + 1 + n);
        if (m_announced && m_buffer.size() > *m_announced)
            return fail(abort::kLengthHigh);
        // Without an announced size a client could send segments for ever.
        if (m_buffer.size() > kMaxDownload)
            return fail(abort::kLengthHigh);
        SdoData resp{};
        resp[0] = static_cast<uint8_t>(0x20 | (t << 4));
        m_toggle ^= 1;
        if (cmd & 0x01) { // last segment
            m_state = State::Idle;
            if (m_announced && m_buffer.size() != *m_announced)
                return fail(abort::kLength);
            if (uint32_t code = m_target.sdoWrite(m_index, m_sub, m_buffer, true))
                return fail(code);
        }
        return resp;
    }
    case 2: { // initiate upload
        Bytes value;
        if (uint32_t code = m_target.sdoRead(m_index, m_sub, value))
            return fail(code);
        return plainUploadAnswer(value);
    }
    case 3: { // upload segment
        if (m_state != State::Upload)
            return failOutOfSequence();
        const uint8_t t = (cmd >> 4) & 1;
        if (t != m_toggle)
            return fail(abort::kToggleBit);
        const size_t n = std::min<size_t>(7, m_buffer.size() - m_offset);
        const bool last = m_offset + n >= m_buffer.size();
        // The fault knob keeps sending the first segment's toggle.
        const uint8_t sentToggle = m_wrongToggle ? 0 : t;
        SdoData d{};
        d[0] = static_cast<uint8_t>((sentToggle << 4) | ((7 - n) << 1) | (last ? 1 : 0));
        std::copy(m_buffer.begin() + static_cast<long>(m_offset), m_buffer.begin() + static_cast<long>(m_offset + n),
                  d.begin() + 1);
        m_offset += n;
        m_toggle ^= 1;
        if (last)
            m_state = State::Idle;
        return d;
    }
    case 4: // abort from the client
        m_state = State::Idle;
        return std::nullopt;
    default: // the reserved specifier is not served
        m_state = State::Idle;
        m_index = static_cast<uint16_t>(req[1] | (req[2] << 8));
        m_sub = req[3];
        return fail(abort::kCommand);
    }
}

// The answer to an initiate upload: expedited up to 4 bytes, else
// segmented with the size (an empty value too: one empty segment).
SdoData SdoServer::plainUploadAnswer(const Bytes& value) {
    if (!value.empty() && value.size() <= 4) {
        SdoData d = header(static_cast<uint8_t>(0x43 | ((4 - value.size()) << 2)), m_index, m_sub);
        std::copy(value.begin(), value.end(), d.begin() + 4);
        return d;
    }
    SdoData d = header(0x41, m_index, m_sub);
    const uint32_t size = static_cast<uint32_t>(value.size());
    for (int i = 0; i < 4; ++i)
        d[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    m_buffer = value;
    m_offset = 0;
    m_toggle = 0;
    m_state = State::Upload;
    return d;
}

std::optional<SdoData> SdoServer::tick(uint32_t nowMs) {
    if (m_state == State::Idle)
        return std::nullopt;
    if (static_cast<uint32_t>(nowMs - m_lastMs) < m_timeoutMs)
        return std::nullopt;
    return fail(abort::kTimeout);
}

} // namespace simdev
