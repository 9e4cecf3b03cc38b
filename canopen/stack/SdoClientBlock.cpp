// The client's block transfers: block download (initiate, sub-blocks sent
// by pump(), end with the CRC) and block upload (initiate with the block
// size and the protocol switch threshold, sub-blocks acknowledged, end
// checked against the CRC before the value counts).
#include <algorithm>

#include "canopen/stack/SdoAbort.h"
#include "canopen/stack/SdoClient.h"

namespace canopen {

using namespace sdo;

namespace {

// The longest an 8-byte standard frame takes on the bus, stuff bits included.
constexpr uint64_t kFrameBits = 135;

// Byte 0 of an answer with its sub-command bits: class, bit 0 and bit 1
// (the CRC bit 2 and the n bits 2-4 masked off).
uint8_t commandOf(const CanFrame& f) { return f.data[0] & 0xE3; }

} // namespace

bool SdoClient::downloadBlock(const uint8_t* data) {
    if (m_state != Idle || (m_length > 0 && data == nullptr))
        return false;
    if (m_length > 0)
        m_buffer.assign(data, data + m_length);
    else
        m_buffer.clear();
    m_count = 0;
    m_backlogUs = 0;
    m_blockRefused = false;
    m_crc = block::crc16(m_buffer.data(), m_buffer.size());
    if (!send(block::downloadInitiate(requestCobId(), m_index, m_subindex, m_length)))
        return false;
    arm();
    m_state = BlockDownload;
    m_phase = BlockPhase::Initiate;
    m_awaitInitiate = true;
    m_completion = Started;
    return true;
}

bool SdoClient::uploadBlock() {
    if (m_state != Idle)
        return false;
    m_count = 0;
    m_wasCut = false;
    m_buffer.clear();
    m_indicated.reset();
    m_backlogUs = 0;
    m_dropped = 0;
    m_crcFold = 0;
    m_blockRefused = false;
    if (!send(block::uploadInitiate(requestCobId(), m_index, m_subindex, m_blockSize, m_switchThreshold)))
        return false;
    arm();
    m_state = BlockUpload;
    m_phase = BlockPhase::Initiate;
    m_awaitInitiate = true;
    m_completion = Started;
    return true;
}

bool SdoClient::hasSegmentsToSend() const {
    return m_state == BlockDownload && m_phase == BlockPhase::SubBlocks && m_sender.hasSegment();
}

unsigned SdoClient::pump(unsigned maxFrames) {
    unsigned sent = 0;
    while (sent < maxFrames && hasSegmentsToSend()) {
        if (!send(m_sender.nextSegment(requestCobId())))
            break; // no room now: the next call goes on
        m_sender.sent();
        ++sent;
        m_backlogUs += kFrameBits * 1000000u / m_bitrate;
        arm();
    }
    return sent;
}

void SdoClient::onBlockResponse(const CanFrame& f) {
    const uint8_t cmd = f.data[0];
    // Inside a sub-block every frame is a segment; only 0x80 (sequence
    // number 0 with the c bit, which no segment has) is the abort.
    const bool segments = m_state == BlockUpload && m_phase == BlockPhase::SubBlocks;
    const bool isAbort = segments ? cmd == kAbort : (cmd & kClassMask) == kAbort;
    if (isAbort) {
        if (!sameObject(f) && (sdo::index(f) != 0 || sdo::subindex(f) != 0))
            return;
        m_abortCode = u32At(f, 4);
        m_blockRefused = m_phase == BlockPhase::Initiate && m_abortCode == abort_code::kCommandSpecifier;
        if (m_state == BlockUpload)
            m_buffer.clear();
        m_state = Idle;
        m_completion = Failed;
        return;
    }
    // Before its first answer the transfer takes only answers that name
    // its object: one for another object is the late answer of an earlier
    // request.
    if (m_phase == BlockPhase::Initiate && !sameObject(f))
        return;
    m_backlogUs = 0;
    arm();
    if (m_state == BlockDownload)
        onBlockDownloadResponse(f);
    else
        onBlockUploadResponse(f);
}

void SdoClient::onBlockDownloadResponse(const CanFrame& f) {
    const uint8_t cmd = commandOf(f);
    switch (m_phase) {
    case BlockPhase::Initiate: {
        if (cmd != (block::kClassA0 | block::kSubInitiate)) {
            fail(abort_code::kCommandSpecifier, true);
            return;
        }
        const uint8_t size = block::initiateBlockSize(f);
        if (!block::validBlockSize(size)) {
            fail(abort_code::kInvalidBlockSize, true);
            return;
        }
        m_awaitInitiate = false;
        m_serverCrc = block::crcSupported(f);
        m_sender.start(m_buffer.data(), m_buffer.size(), size);
        m_phase = BlockPhase::SubBlocks;
        return;
    }
    case BlockPhase::SubBlocks: {
        // An acknowledgement may come before the whole sub-block went out
        // (a receiver that gave up waiting): it counts all the same.
        if (cmd != (block::kClassA0 | block::kSubAck)) {
            fail(abort_code::kCommandSpecifier, true);
            return;
        }
        if (const uint32_t code = m_sender.acknowledge(block::ackSeq(f), block::ackBlockSize(f))) {
            fail(code, true);
            return;
        }
        m_count = static_cast<uint32_t>(m_sender.acknowledgedBytes());
        if (!m_sender.allAcknowledged())
            return; // the next sub-block goes out through pump()
        // The CRC goes along whether or not the server checks it.
        if (!send(block::end(requestCobId(), m_sender.unusedInLast(), m_crc))) {
            fail(abort_code::kGeneralError, false);
            return;
        }
        m_phase = BlockPhase::End;
        return;
    }
    case BlockPhase::End:
        if (cmd != (block::kClassA0 | block::kSubEnd)) {
            fail(abort_code::kCommandSpecifier, true);
            return;
        }
        m_count = m_length;
        succeed();
        return;
    }
}

void SdoClient::onBlockUploadResponse(const CanFrame& f) {
    switch (m_phase) {
    case BlockPhase::Initiate: {
        if ((f.data[0] & kClassMask) == kScsInitiateUpload) {
            // The value is no longer than the switch threshold: the server
            // goes on the plain way.
            m_state = UploadStarted;
            onInitiateUpload(f);
            return;
        }
        if ((f.data[0] & 0xE1) != block::kClassC0) {
            fail(abort_code::kCommandSpecifier, true);
            return;
        }
        m_awaitInitiate = false;
        m_serverCrc = block::crcSupported(f);
        if (block::sizeIndicated(f)) {
            const uint32_t size = u32At(f, 4);
            if (size > m_length && !m_cutLong) {
                fail(abort_code::kLengthTooHigh, true);
                return;
            }
            m_indicated = size;
        }
        m_receiver.start(m_blockSize);
        m_phase = BlockPhase::SubBlocks;
        if (!send(block::uploadStart(requestCobId())))
            fail(abort_code::kGeneralError, false);
        return;
    }
    case BlockPhase::SubBlocks:
        switch (m_receiver.take(f, m_buffer)) {
        case block::BlockReceiver::Take::Invalid:
            fail(abort_code::kInvalidSequence, true);
            return;
        case block::BlockReceiver::Take::Ignored:
            return;
        case block::BlockReceiver::Take::Taken:
            keepBlockData();
            return;
        case block::BlockReceiver::Take::BlockEnd:
            if (keepBlockData())
                acknowledgeSubBlock();
            return;
        }
        return;
    case BlockPhase::End:
        if (commandOf(f) != (block::kClassC0 | block::kEndBit)) {
            fail(abort_code::kCommandSpecifier, true);
            return;
        }
        onBlockUploadEnd(f);
        return;
    }
}

// The received bytes against the room: refused once they cannot be the
// value any more, or (cutting long uploads) the bytes beyond the room
// dropped with their CRC kept. The last 7 bytes stay: their padding is
// known only at the end.
bool SdoClient::keepBlockData() {
    const size_t room = static_cast<size_t>(m_length) + block::kSegmentBytes;
    if (m_buffer.size() > room) {
        if (!m_cutLong) {
            fail(abort_code::kLengthTooHigh, true);
            return false;
        }
        if (m_dropped == 0)
            m_crcFold = block::crc16(m_buffer.data(), m_length);
        const size_t excess = m_buffer.size() - room;
        const auto from = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_length);
        m_crcFold = block::crc16(m_buffer.data() + m_length, excess, m_crcFold);
        m_buffer.erase(from, from + static_cast<std::ptrdiff_t>(excess));
        m_dropped += excess;
    }
    m_count = static_cast<uint32_t>(m_buffer.size() + m_dropped);
    return true;
}

void SdoClient::acknowledgeSubBlock() {
    if (!send(block::ack(requestCobId(), m_receiver.lastInOrder(), m_blockSize))) {
        fail(abort_code::kGeneralError, false);
        return;
    }
    if (m_receiver.lastReceived())
        m_phase = BlockPhase::End;
    else
        m_receiver.nextBlock(m_blockSize);
}

void SdoClient::onBlockUploadEnd(const CanFrame& f) {
    const size_t unused = block::endUnusedBytes(f);
    if (unused > m_buffer.size()) {
        fail(abort_code::kCommandSpecifier, true);
        return;
    }
    m_buffer.resize(m_buffer.size() - unused);
    const size_t size = m_buffer.size() + m_dropped;
    uint16_t crc;
    if (m_dropped == 0)
        crc = block::crc16(m_buffer.data(), m_buffer.size());
    else
        crc = block::crc16(m_buffer.data() + m_length, m_buffer.size() - m_length, m_crcFold);
    // A value whose CRC does not match is not the value: never kept.
    if (m_serverCrc && crc != block::endCrc(f)) {
        fail(abort_code::kCrcError, true);
        return;
    }
    if (m_indicated && *m_indicated != size) {
        fail(abort_code::kLengthMismatch, true);
        return;
    }
    if (size > m_length) {
        if (!m_cutLong) {
            fail(abort_code::kLengthTooHigh, true);
            return;
        }
        m_wasCut = true;
        m_buffer.resize(m_length);
    }
    if (!send(block::endResponse(requestCobId()))) {
        fail(abort_code::kGeneralError, false);
        return;
    }
    m_count = static_cast<uint32_t>(size);
    m_transferred = static_cast<uint32_t>(m_buffer.size());
    succeed();
}

} // namespace canopen
