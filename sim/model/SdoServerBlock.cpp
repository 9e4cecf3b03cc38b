// Block download and block upload of the simulated drive's SDO server,
// after the frame tables of CiA 301:
//   download  initiate  C0|cc<<2|s<<1, size 4-7  ->  A0|sc<<2, blksize in 4
//             segment   c<<7|seqno, 7 bytes      ->  (after the sub-block) A2, ackseq, blksize
//             end       C1|n<<2, CRC 1-2         ->  A1
//   upload    initiate  A0|cc<<2, blksize 4, pst 5 -> C0|sc<<2|s<<1, size 4-7
//                                                    (or the plain answer when size <= pst != 0)
//             start     A3                       ->  sub-block of segments c<<7|seqno
//             ack       A2, ackseq, blksize      ->  next sub-block, or the end C1|n<<2, CRC
//             end answer A1
#include <algorithm>

#include "sim/model/SdoServer.h"

namespace simdev {

namespace {

constexpr uint32_t kBlockSizeWrong = 0x05040002;
constexpr uint32_t kSequenceWrong = 0x05040003;
constexpr uint32_t kCrcWrong = 0x05040004;
constexpr size_t kSegment = 7;

SdoData frameOf(uint8_t cmd) {
    SdoData d{};
    d[0] = cmd;
    return d;
}

SdoData header(uint8_t cmd, uint16_t index, uint8_t sub) {
    SdoData d = frameOf(cmd);
    d[1] = static_cast<uint8_t>(index);
    d[2] = static_cast<uint8_t>(index >> 8);
    d[3] = sub;
    return d;
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

uint16_t blockCrc(const uint8_t* data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// The lost-segment knob: the Nth segment of the transfer goes missing,
// once, unless it would end its sub-block (whose loss only a time-out
// could tell).
bool SdoServer::loses(bool endsSubBlock) {
    ++m_segmentCount;
    if (m_lost || !m_faults.loseSegment || *m_faults.loseSegment != m_segmentCount)
        return false;
    if (endsSubBlock)
        return false;
    m_lost = true;
    return true;
}

std::vector<SdoData> SdoServer::blockRequest(const uint8_t* req, uint8_t dlc) {
    if (m_state == State::BlockDownload)
        return blockSegment(req, dlc);
    const uint8_t cmd = req[0];
    const bool download = (cmd >> 5) == 6;
    const bool initiate = download ? (cmd & 0x01) == 0 : (cmd & 0x03) == 0;
    if (initiate) {
        m_state = State::Idle;
        m_index = static_cast<uint16_t>(req[1] | (req[2] << 8));
        m_sub = req[3];
        if (dlc < 8 || m_faults.refuse)
            return {fail(abort::kCommand)};
        m_clientCrc = (cmd & 0x04) != 0;
        m_segmentCount = 0;
        m_lost = false;
        m_buffer.clear();
    }
    if (download && initiate) {
        std::optional<size_t> size;
        if (cmd & 0x02)
            size = le32(req + 4);
        if (size && *size > kMaxDownload)
            return {fail(abort::kLengthHigh)};
        if (uint32_t code = m_target.sdoCheckWrite(m_index, m_sub, size))
            return {fail(code)};
        m_announced = size;
        m_blockSize = kBlockSize;
        m_nextSeq = 1;
        m_lastTaken = false;
        m_state = State::BlockDownload;
        SdoData d = header(0xA4, m_index, m_sub); // server CRC supported
        d[4] = m_faults.wrongBlockSize ? 0 : m_blockSize;
        return {d};
    }
    if (download) { // end of a block download
        if (m_state != State::BlockDownloadEnd)
            return {failOutOfSequence()};
        const size_t unused = (cmd >> 2) & 0x07;
        if (unused > m_buffer.size())
            return {fail(abort::kCommand)};
        m_buffer.resize(m_buffer.size() - unused);
        uint16_t own = blockCrc(m_buffer.data(), m_buffer.size());
        if (m_faults.badCrc)
            own ^= 0x0001;
        const uint16_t theirs = static_cast<uint16_t>(req[1] | (req[2] << 8));
        if (m_clientCrc && own != theirs)
            return {fail(kCrcWrong)};
        if (m_announced && m_buffer.size() != *m_announced)
            return {fail(abort::kLength)};
        m_state = State::Idle;
        if (uint32_t code = m_target.sdoWrite(m_index, m_sub, m_buffer, true))
            return {fail(code)};
        return {frameOf(0xA1)};
    }
    if (initiate) { // block upload
        const uint8_t blockSize = req[4];
        const uint8_t threshold = req[5];
        if (blockSize == 0 || blockSize > 127)
            return {fail(kBlockSizeWrong)};
        Bytes value;
        if (uint32_t code = m_target.sdoRead(m_index, m_sub, value))
            return {fail(code)};
        if (threshold != 0 && value.size() <= threshold)
            return {plainUploadAnswer(value)};
        m_buffer = std::move(value);
        m_blockSize = blockSize;
        m_offset = 0;
        m_state = State::BlockUploadStart;
        SdoData d = header(0xC6, m_index, m_sub); // CRC supported, size indicated
        const uint32_t size = static_cast<uint32_t>(m_buffer.size());
        for (int i = 0; i < 4; ++i)
            d[4 + i] = static_cast<uint8_t>(size >> (8 * i));
        return {d};
    }
    switch (cmd & 0x03) {
    case 3: // start
        if (m_state != State::BlockUploadStart)
            return {failOutOfSequence()};
        m_state = State::BlockUpload;
        return subBlock();
    case 2: { // acknowledgement
        if (m_state != State::BlockUpload)
            return {failOutOfSequence()};
        const uint8_t ackseq = req[1];
        const uint8_t blockSize = req[2];
        if (ackseq > m_sentInBlock)
            return {fail(kSequenceWrong)};
        if (blockSize == 0 || blockSize > 127)
            return {fail(kBlockSizeWrong)};
        const size_t before = m_offset;
        m_offset = std::min(m_buffer.size(), m_offset + size_t(ackseq) * kSegment);
        m_blockSize = blockSize;
        // Done once the segment with the c bit is acknowledged (an empty
        // value has one such segment without data).
        const size_t lastOffset = m_buffer.empty() ? 0 : (m_buffer.size() - 1) / kSegment * kSegment;
        const bool done = ackseq > 0 && before + (ackseq - 1u) * kSegment >= lastOffset;
        if (!done)
            return subBlock();
        m_state = State::BlockUploadEnd;
        const size_t inLast = m_buffer.empty() ? 0 : m_buffer.size() - lastOffset;
        uint16_t crc = blockCrc(m_buffer.data(), m_buffer.size());
        if (m_faults.badCrc)
            crc ^= 0x0001;
        SdoData d = frameOf(static_cast<uint8_t>(0xC1 | ((kSegment - inLast) << 2)));
        d[1] = static_cast<uint8_t>(crc);
        d[2] = static_cast<uint8_t>(crc >> 8);
        return {d};
    }
    case 1: // answer to the end
        if (m_state != State::BlockUploadEnd)
            return {failOutOfSequence()};
        m_state = State::Idle;
        return {};
    default:
        return {failOutOfSequence()};
    }
}

// A segment of a block download (or the client's abort, 0x80).
std::vector<SdoData> SdoServer::blockSegment(const uint8_t* req, uint8_t dlc) {
    const uint8_t cmd = req[0];
    if (cmd == 0x80) {
        m_state = State::Idle;
        return {};
    }
    const uint8_t seq = cmd & 0x7F;
    const bool last = (cmd & 0x80) != 0;
    const bool endsSubBlock = last || seq == m_blockSize;
    if (loses(endsSubBlock))
        return {};
    if (dlc < 8 || seq == 0 || seq > m_blockSize)
        return {fail(kSequenceWrong)};
    if (seq == m_nextSeq) {
        m_buffer.insert(m_buffer.end(), req + 1, req + 8);
        if (m_buffer.size() > kMaxDownload + kSegment || (m_announced && m_buffer.size() > *m_announced + kSegment))
            return {fail(abort::kLengthHigh)};
        ++m_nextSeq;
        m_lastTaken = last;
    }
    // Out of order (one before it was lost) it is not taken; either way
    // the end of the sub-block calls for the acknowledgement.
    if (!endsSubBlock)
        return {};
    SdoData ack = frameOf(0xA2);
    ack[1] = static_cast<uint8_t>(m_nextSeq - 1);
    ack[2] = m_faults.wrongBlockSize ? 0 : m_blockSize;
    if (m_lastTaken)
        m_state = State::BlockDownloadEnd;
    m_nextSeq = 1;
    return {ack};
}

// The next sub-block of a block upload from m_offset on.
std::vector<SdoData> SdoServer::subBlock() {
    const size_t remaining = m_buffer.size() - m_offset;
    const size_t segments = remaining == 0 ? 1 : (remaining + kSegment - 1) / kSegment;
    size_t count = std::min<size_t>(segments, m_blockSize);
    // The knob sends one segment more than the client asked for.
    if (m_faults.wrongBlockSize && segments > count)
        ++count;
    std::vector<SdoData> out;
    for (size_t k = 1; k <= count; ++k) {
        const size_t at = m_offset + (k - 1) * kSegment;
        const size_t n = at < m_buffer.size() ? std::min(kSegment, m_buffer.size() - at) : 0;
        const bool last = at + kSegment >= m_buffer.size();
        if (loses(last || k == count))
            continue;
        SdoData d = frameOf(static_cast<uint8_t>(k | (last ? 0x80 : 0)));
        std::copy_n(m_buffer.begin() + static_cast<long>(std::min(at, m_buffer.size())), n, d.begin() + 1);
        out.push_back(d);
    }
    m_sentInBlock = static_cast<uint8_t>(std::min<size_t>(count, 127));
    return out;
}

} // namespace simdev
