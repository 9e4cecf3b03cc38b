#include "canopen/stack/SdoBlock.h"

#include <algorithm>
#include <array>

#include "canopen/stack/SdoAbort.h"

namespace canopen::block {

namespace {

constexpr std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        uint16_t crc = static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();

CanFrame blank(uint32_t cob, uint8_t command) {
    CanFrame f = CanFrame::make(cob, {command, 0, 0, 0, 0, 0, 0, 0});
    return f;
}

CanFrame withObject(uint32_t cob, uint8_t command, uint16_t index, uint8_t sub) {
    CanFrame f = blank(cob, command);
    f.data[1] = static_cast<uint8_t>(index);
    f.data[2] = static_cast<uint8_t>(index >> 8);
    f.data[3] = sub;
    return f;
}

void putU32(CanFrame& f, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        f.data[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

uint16_t crc16(const uint8_t* data, size_t n, uint16_t crc) {
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

CanFrame downloadInitiate(uint32_t cob, uint16_t index, uint8_t sub, uint32_t size) {
    CanFrame f = withObject(cob, kClassC0 | kCrcSupported | kSizeIndicated, index, sub);
    putU32(f, size);
    return f;
}

CanFrame downloadInitiateResponse(uint32_t cob, uint16_t index, uint8_t sub, uint8_t blockSize, bool crc) {
    CanFrame f = withObject(cob, static_cast<uint8_t>(kClassA0 | (crc ? kCrcSupported : 0) | kSubInitiate), index, sub);
    f.data[4] = blockSize;
    return f;
}

CanFrame uploadInitiate(uint32_t cob, uint16_t index, uint8_t sub, uint8_t blockSize, uint8_t switchThreshold) {
    CanFrame f = withObject(cob, kClassA0 | kCrcSupported | kSubInitiate, index, sub);
    f.data[4] = blockSize;
    f.data[5] = switchThreshold;
    return f;
}

CanFrame uploadInitiateResponse(uint32_t cob, uint16_t index, uint8_t sub, uint32_t size, bool crc) {
    CanFrame f =
        withObject(cob, static_cast<uint8_t>(kClassC0 | (crc ? kCrcSupported : 0) | kSizeIndicated), index, sub);
    putU32(f, size);
    return f;
}

CanFrame uploadStart(uint32_t cob) { return blank(cob, kClassA0 | kSubStart); }

CanFrame segment(uint32_t cob, uint8_t seqno, bool last, const uint8_t* data, size_t n) {
    CanFrame f = blank(cob, static_cast<uint8_t>((seqno & kSeqMask) | (last ? kLastSegment : 0)));
    std::copy_n(data, std::min<size_t>(n, kSegmentBytes), f.data.begin() + 1);
    return f;
}

CanFrame ack(uint32_t cob, uint8_t ackseq, uint8_t blockSize) {
    CanFrame f = blank(cob, kClassA0 | kSubAck);
    f.data[1] = ackseq;
    f.data[2] = blockSize;
    return f;
}

CanFrame end(uint32_t cob, uint8_t unusedBytes, uint16_t crc) {
    CanFrame f = blank(cob, static_cast<uint8_t>(kClassC0 | ((unusedBytes & 0x07) << 2) | kEndBit));
    f.data[1] = static_cast<uint8_t>(crc);
    f.data[2] = static_cast<uint8_t>(crc >> 8);
    return f;
}

CanFrame endResponse(uint32_t cob) { return blank(cob, kClassA0 | kSubEnd); }

// ---- BlockSender -----------------------------------------------------------------

void BlockSender::start(const uint8_t* data, size_t size, uint8_t blockSize) {
    m_data = data;
    m_size = size;
    m_blockStart = 0;
    m_blockSize = blockSize;
    m_done = false;
    openBlock();
}

void BlockSender::openBlock() {
    const size_t remaining = m_size - m_blockStart;
    // An empty value still takes one segment: the c bit must travel.
    const size_t segments = remaining == 0 ? 1 : (remaining + kSegmentBytes - 1) / kSegmentBytes;
    m_inBlock = static_cast<uint8_t>(std::min<size_t>(segments, m_blockSize));
    m_next = 1;
}

CanFrame BlockSender::nextSegment(uint32_t cob) const {
    const size_t offset = m_blockStart + (m_next - 1u) * kSegmentBytes;
    const size_t n = offset < m_size ? std::min<size_t>(kSegmentBytes, m_size - offset) : 0;
    const bool last = offset + kSegmentBytes >= m_size;
    return segment(cob, m_next, last, m_data ? m_data + std::min(offset, m_size) : nullptr, n);
}

uint32_t BlockSender::acknowledge(uint8_t ackseq, uint8_t blockSize) {
    if (ackseq > sentInBlock())
        return abort_code::kInvalidSequence;
    if (!validBlockSize(blockSize))
        return abort_code::kInvalidBlockSize;
    const size_t lastSeq = m_size - m_blockStart <= static_cast<size_t>(m_inBlock) * kSegmentBytes ? m_inBlock : 0;
    m_blockStart = std::min(m_size, m_blockStart + static_cast<size_t>(ackseq) * kSegmentBytes);
    m_blockSize = blockSize;
    if (lastSeq != 0 && ackseq >= lastSeq) {
        m_done = true;
        m_inBlock = 0;
        m_next = 1;
        return 0;
    }
    openBlock();
    return 0;
}

uint8_t BlockSender::unusedInLast() const {
    if (m_size == 0)
        return static_cast<uint8_t>(kSegmentBytes);
    const size_t inLast = (m_size - 1) % kSegmentBytes + 1;
    return static_cast<uint8_t>(kSegmentBytes - inLast);
}

// ---- BlockReceiver ---------------------------------------------------------------

void BlockReceiver::start(uint8_t blockSize) {
    m_lastReceived = false;
    nextBlock(blockSize);
}

void BlockReceiver::nextBlock(uint8_t blockSize) {
    m_blockSize = blockSize;
    m_expected = 1;
}

BlockReceiver::Take BlockReceiver::take(const CanFrame& f, std::vector<uint8_t>& out) {
    const uint8_t seq = seqno(f);
    const bool last = lastSegment(f);
    if (seq == 0 || seq > m_blockSize)
        return Take::Invalid;
    if (seq != m_expected || m_lastReceived) {
        // A segment lost before this one: nothing further in this sub-block
        // is taken, and its end (the block size reached, or the c bit)
        // calls for the acknowledgement all the same.
        return (last || seq == m_blockSize) && !m_lastReceived ? Take::BlockEnd : Take::Ignored;
    }
    out.insert(out.end(), f.data.begin() + 1, f.data.begin() + 1 + kSegmentBytes);
    ++m_expected;
    if (last) {
        m_lastReceived = true;
        return Take::BlockEnd;
    }
    return seq == m_blockSize ? Take::BlockEnd : Take::Taken;
}

} // namespace canopen::block
