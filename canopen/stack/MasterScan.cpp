// The fast bus scan of the master: every node id asked for its device type
// at once, the answers taken straight from the receive path.
#include "canopen/stack/CanopenMaster.h"
#include "trace/Trace.h"

namespace canopen {

namespace {

constexpr uint16_t kDeviceType = 0x1000;
// Requests left waiting in the transmit queue at most, so that the
// stack's own frames (NMT, guarding answers, SYNC) still find room.
constexpr int kScanQueueShare = CanopenMaster::kQueueSlots / 2;

} // namespace

bool CanopenMaster::StartFastScan(uint16_t timeoutMs) {
    if (m_module != STACK_ENABLED)
        return false;
    EndFastScan();
    m_scan = FastScan{};
    m_scan.active = true;
    m_scan.timeout = timeoutMs;
    for (uint8_t node = 1; node < 128; ++node) {
        if (node == m_ownId)
            continue;
        if (Register(cob::kSdoTx + node) == 0)
            m_scan.registered.set(node);
    }
    FastScanStep();
    return true;
}

void CanopenMaster::FastScanStep() {
    while (m_scan.next < 128 && m_txQueue.count() < kScanQueueShare) {
        const uint8_t node = m_scan.next;
        if (node != m_ownId) {
            const CanFrame request = sdo::frame(cob::kSdoRx + node, sdo::kCcsInitiateUpload, kDeviceType, 0);
            if (!Transmit(&request))
                break; // the queue is full: the next pass goes on
        }
        ++m_scan.next;
    }
    // Whatever waits in the queue is offered on: the time-out counts from
    // when the last request left.
    for (int i = 0; i < kQueueSlots && m_txQueue.count() > 0; ++i) {
        const int before = m_txQueue.count();
        Transmit(nullptr);
        if (m_txQueue.count() == before)
            break; // the port takes nothing more now
    }
    if (m_scan.next < 128 || m_txQueue.count() > 0)
        return;
    const uint32_t now = m_clock.tickMs();
    if (!m_scan.allSent) {
        m_scan.allSent = true;
        m_scan.sentAt = now;
        return;
    }
    if (now - m_scan.sentAt >= m_scan.timeout)
        EndFastScan();
}

bool CanopenMaster::TakeScanAnswer(const CanFrame& f) {
    if (f.id() <= cob::kSdoTx || f.id() >= cob::kSdoTx + 128)
        return false;
    const uint8_t node = static_cast<uint8_t>(f.id() - cob::kSdoTx);
    if (!m_scan.registered.test(node))
        return false;
    if (f.remote() || f.length() < 4 || sdo::index(f) != kDeviceType || sdo::subindex(f) != 0)
        return true;
    if ((f.data[0] & sdo::kClassMask) != sdo::kScsInitiateUpload)
        return true; // an abort, or nothing a server says to this request
    m_scan.answered.set(node);
    if (!(f.data[0] & sdo::kExpedited)) {
        // The slave offers the value in segments: it has answered, and the
        // transfer it opened is closed again.
        const CanFrame abort = sdo::abortFrame(cob::kSdoRx + node, kDeviceType, 0, 0x08000000);
        Transmit(&abort);
    }
    return true;
}

void CanopenMaster::EndFastScan() {
    if (!m_scan.active)
        return;
    for (uint8_t node = 1; node < 128; ++node)
        if (m_scan.registered.test(node))
            Release(cob::kSdoTx + node);
    m_scan.registered.reset();
    m_scan.active = false;
    Trace("\r\nCCANopenPCAN: schneller Bus Scan beendet, %d Slaves", static_cast<int>(m_scan.answered.count()));
}

} // namespace canopen
