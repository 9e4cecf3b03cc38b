// SDO block transfer (CiA 301): the frame layouts of block download and
// block upload, their CRC, and the two halves of a sub-block that the
// client and the server share: the side that sends segments and the side
// that takes them in and acknowledges.
//
// Block download, client -> server: initiate 0xC0 | cc << 2 | s << 1 with
// the size in bytes 4-7; the server answers 0xA0 | sc << 2 with its block
// size in byte 4. Block upload, client -> server: initiate 0xA0 | cc << 2
// with the block size in byte 4 and the protocol switch threshold in byte
// 5; the server answers 0xC0 | sc << 2 | s << 1 with the size in bytes 4-7
// (or, for a value no longer than the threshold, the initiate answer of a
// plain upload), and the client starts it with 0xA3. Either way the data
// then travel in sub-blocks of segments, byte 0 the sequence number 1-127
// with bit 7 ("c") set on the last segment of the value, bytes 1-7 data;
// the receiver acknowledges each sub-block with 0xA2, the last sequence
// number it took in order and the next block size; the sender goes on
// from the first segment not acknowledged. The end: 0xC1 | n << 2, n the
// bytes of the last segment that hold no data, the CRC in bytes 1-2
// (low byte first); its answer 0xA1.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "canopen/stack/CanFrame.h"

namespace canopen::block {

inline constexpr uint8_t kMaxBlockSize = 127;
inline constexpr uint32_t kSegmentBytes = 7;

// Command classes: 0xC0 opens and ends a block download (client) and a
// block upload (server); 0xA0 the other side of each.
inline constexpr uint8_t kClassC0 = 0xC0;
inline constexpr uint8_t kClassA0 = 0xA0;
inline constexpr uint8_t kCrcSupported = 0x04;
inline constexpr uint8_t kSizeIndicated = 0x02;
// Bit 0 of a 0xC0 frame: 0 initiate, 1 end.
inline constexpr uint8_t kEndBit = 0x01;
// Bits 0-1 of a 0xA0 frame.
inline constexpr uint8_t kSubMask = 0x03;
inline constexpr uint8_t kSubInitiate = 0;
inline constexpr uint8_t kSubEnd = 1;
inline constexpr uint8_t kSubAck = 2;
inline constexpr uint8_t kSubStart = 3; // block upload only
// Byte 0 of a segment.
inline constexpr uint8_t kLastSegment = 0x80;
inline constexpr uint8_t kSeqMask = 0x7F;

// CRC-16 with polynomial 0x1021, initial value 0, neither input nor output
// reflected (the CRC of "123456789" is 0x31C3). crc continues an earlier
// part of the same data.
uint16_t crc16(const uint8_t* data, size_t n, uint16_t crc = 0);

// ---- frames ------------------------------------------------------------------

// Client: block download initiate, size indicated, CRC supported.
CanFrame downloadInitiate(uint32_t cob, uint16_t index, uint8_t sub, uint32_t size);
// Server: its answer with the block size it takes.
CanFrame downloadInitiateResponse(uint32_t cob, uint16_t index, uint8_t sub, uint8_t blockSize, bool crc);
// Client: block upload initiate, CRC supported.
CanFrame uploadInitiate(uint32_t cob, uint16_t index, uint8_t sub, uint8_t blockSize, uint8_t switchThreshold);
// Server: its answer, size indicated.
CanFrame uploadInitiateResponse(uint32_t cob, uint16_t index, uint8_t sub, uint32_t size, bool crc);
// Client: start of the block upload's first sub-block.
CanFrame uploadStart(uint32_t cob);
// A segment: sequence number, the c bit, up to 7 data bytes (zeros after).
CanFrame segment(uint32_t cob, uint8_t seqno, bool last, const uint8_t* data, size_t n);
// The receiver's acknowledgement of a sub-block (both directions).
CanFrame ack(uint32_t cob, uint8_t ackseq, uint8_t blockSize);
// The sender's end: n bytes of the last segment hold no data.
CanFrame end(uint32_t cob, uint8_t unusedBytes, uint16_t crc);
// The receiver's answer to the end.
CanFrame endResponse(uint32_t cob);

// ---- fields ------------------------------------------------------------------

inline uint8_t seqno(const CanFrame& f) { return f.data[0] & kSeqMask; }
inline bool lastSegment(const CanFrame& f) { return (f.data[0] & kLastSegment) != 0; }
inline bool crcSupported(const CanFrame& f) { return (f.data[0] & kCrcSupported) != 0; }
inline bool sizeIndicated(const CanFrame& f) { return (f.data[0] & kSizeIndicated) != 0; }
// Initiate frames: the block size (byte 4) and, of a block upload initiate,
// the protocol switch threshold (byte 5).
inline uint8_t initiateBlockSize(const CanFrame& f) { return f.data[4]; }
inline uint8_t switchThreshold(const CanFrame& f) { return f.data[5]; }
// Acknowledgement: last sequence number taken in order, next block size.
inline uint8_t ackSeq(const CanFrame& f) { return f.data[1]; }
inline uint8_t ackBlockSize(const CanFrame& f) { return f.data[2]; }
// End: bytes of the last segment without data, and the CRC.
inline uint8_t endUnusedBytes(const CanFrame& f) { return static_cast<uint8_t>((f.data[0] >> 2) & 0x07); }
inline uint16_t endCrc(const CanFrame& f) { return static_cast<uint16_t>(f.data[1] | (f.data[2] << 8)); }

inline bool validBlockSize(uint8_t n) { return n >= 1 && n <= kMaxBlockSize; }

// ---- the sending side of the sub-blocks ----------------------------------------

// Cuts a value into sub-blocks of segments and moves on by what the
// receiver acknowledges. An empty value is one segment without data.
class BlockSender {
public:
    // The value (kept by the caller while the transfer runs) and the first
    // sub-block's size (1-127).
    void start(const uint8_t* data, size_t size, uint8_t blockSize);

    // A segment of the current sub-block is still to be sent.
    bool hasSegment() const { return m_next <= m_inBlock; }
    // That segment; sent() moves past it once it went out.
    CanFrame nextSegment(uint32_t cob) const;
    void sent() { ++m_next; }
    // Segments of the current sub-block sent so far.
    uint8_t sentInBlock() const { return static_cast<uint8_t>(m_next - 1); }

    // The receiver's acknowledgement: 0, or the abort code for a sequence
    // number beyond what this sub-block sent (0x05040003) or a block size
    // outside 1-127 (0x05040002). Then the next sub-block starts with the
    // first segment not acknowledged.
    uint32_t acknowledge(uint8_t ackseq, uint8_t blockSize);
    // The segment with the c bit was acknowledged: the end may go out.
    bool allAcknowledged() const { return m_done; }
    // Bytes of the value the receiver has acknowledged.
    size_t acknowledgedBytes() const { return m_blockStart; }
    // Bytes of the last segment that hold no data (n of the end frame).
    uint8_t unusedInLast() const;
    uint8_t blockSize() const { return m_blockSize; }

private:
    void openBlock();
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_blockStart = 0; // first byte of the current sub-block
    uint8_t m_blockSize = 1;
    uint8_t m_inBlock = 0; // segments in the current sub-block
    uint8_t m_next = 1;    // sequence number of the next segment to send
    bool m_done = false;
};

// ---- the receiving side --------------------------------------------------------

// Takes the segments of a sub-block in and says when to acknowledge.
// Segments that do not follow in order (one before them was lost) are not
// taken; the acknowledgement then names the last one that did.
class BlockReceiver {
public:
    enum class Take {
        Taken,    // in order: its 7 bytes were appended
        Ignored,  // out of order, the sub-block goes on
        BlockEnd, // the sub-block is over: acknowledge now
        Invalid,  // sequence number 0 or beyond the block size: abort 0x05040003
    };

    // A new transfer (or the next sub-block) of this block size.
    void start(uint8_t blockSize);
    void nextBlock(uint8_t blockSize);
    // One segment; its 7 bytes go to out when it is taken.
    Take take(const CanFrame& segment, std::vector<uint8_t>& out);
    // The acknowledgement's sequence number: the last segment taken in order.
    uint8_t lastInOrder() const { return static_cast<uint8_t>(m_expected - 1); }
    // The segment with the c bit came in order: after the acknowledgement
    // only the end follows.
    bool lastReceived() const { return m_lastReceived; }
    uint8_t blockSize() const { return m_blockSize; }

private:
    uint8_t m_blockSize = 1;
    uint8_t m_expected = 1;
    bool m_lastReceived = false;
};

} // namespace canopen::block
