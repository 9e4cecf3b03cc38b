// The master's SDO client channel: the message objects it uses towards the
// addressed slave; the protocol itself is SdoClient's.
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

} // namespace canopen
