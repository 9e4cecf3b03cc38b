// The master's SDO client channel: the message objects it uses towards the
// addressed slave; the protocol itself is SdoClient's. And the segments of
// block transfers, the client's and the own node's server's, fed to the
// transmit queue pass by pass.
#include "canopen/stack/CanopenMaster.h"

namespace canopen {

// ---- SDO client --------------------------------------------------------------

void CanopenMaster::gSdoC_Init() {
    if (m_client.state() != SdoClient::Disabled && m_obj[OBJ_SDO_CLIENT_RX].frame.id() != cob::kSdoTx)
        Release(m_obj[OBJ_SDO_CLIENT_RX].frame.id());
    m_client.init();
    m_obj[OBJ_SDO_CLIENT_RX].frame.identifier = cob::kSdoTx;
    m_obj[OBJ_SDO_CLIENT_RX].state = MsgObjectState::Idle;
    m_obj[OBJ_SDO_CLIENT_TX].frame.identifier = cob::kSdoRx;
    m_obj[OBJ_SDO_CLIENT_TX].frame.info = 8;
    m_obj[OBJ_SDO_CLIENT_TX].state = MsgObjectState::Idle;
}

bool CanopenMaster::gSdoC_Enable(uint8_t node) {
    if (node == 0 || node > 127)
        return false;
    MsgObject& rx = m_obj[OBJ_SDO_CLIENT_RX];
    uint32_t oldId = rx.frame.id();
    uint32_t newId = cob::kSdoTx + node;
    if (oldId != newId) {
        if (Register(newId) != 0)
            return false;
        Release(oldId);
    }
    rx.frame.identifier = newId;
    rx.frame.info = 8;
    MsgObject& tx = m_obj[OBJ_SDO_CLIENT_TX];
    tx.frame.identifier = cob::kSdoRx + node;
    tx.frame.info = 8;
    return m_client.enable(node);
}

bool CanopenMaster::SDO_Prepare_Transfer(uint16_t index, uint8_t subindex, uint32_t length) {
    return m_client.prepare(index, subindex, length);
}

bool CanopenMaster::gSdoC_Download(const uint8_t* data) { return m_client.download(data); }

bool CanopenMaster::gSdoC_Upload() { return m_client.upload(); }

void CanopenMaster::gSdoC_Abort() { m_client.abort(); }

bool CanopenMaster::gSdoC_DownloadBlock(const uint8_t* data) { return m_client.downloadBlock(data); }

bool CanopenMaster::gSdoC_UploadBlock() { return m_client.uploadBlock(); }

// The segments of block transfers: at most kSdoBlockQueueShare a pass, and
// none while the transmit queue holds that many, so that the rest of the
// queue stays free for the node's other frames.
void CanopenMaster::PumpSdoSegments() {
    if (m_module != STACK_ENABLED || m_nmt == STOPPED)
        return;
    int room = kSdoBlockQueueShare - m_txQueue.count();
    if (room > 0)
        room -= static_cast<int>(m_client.pump(static_cast<unsigned>(room)));
    while (room > 0 && m_server->hasSegment()) {
        if (!SendObject(OBJ_SDO_SERVER_TX, m_server->nextSegment()))
            break;
        m_server->segmentSent();
        --room;
    }
}

} // namespace canopen
