// The layer setting services of the simulated slave: the LSS slave's
// requests, the node id it takes and the bit rate it switches to, and
// what it stores.
#include <cstdio>

#include "sim/model/CanopenSlave.h"

namespace simdev {

namespace {
bool reached(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }
} // namespace

void CanopenSlave::setBitRate(unsigned kbit) {
    m_lss = LssSlave(m_nodeId, kbit);
    m_lss.setStore([this](uint8_t nodeId, unsigned k) { return storeLss(nodeId, k); });
}

LssAddress CanopenSlave::lssAddress() const {
    LssAddress a;
    a.vendor = static_cast<uint32_t>(m_od.unsignedValue(0x1018, 1).value_or(0));
    a.product = static_cast<uint32_t>(m_od.unsignedValue(0x1018, 2).value_or(0));
    a.revision = static_cast<uint32_t>(m_od.unsignedValue(0x1018, 3).value_or(0));
    a.serial = static_cast<uint32_t>(m_od.unsignedValue(0x1018, 4).value_or(0));
    return a;
}

void CanopenSlave::handleLss(const Frame& f, uint32_t nowMs) {
    const LssSlave::Result r = m_lss.receive(f, lssAddress());
    if (r.answer)
        queue(*r.answer, nowMs);
    if (r.switchDelayMs) {
        m_switchAtMs = nowMs + *r.switchDelayMs;
        m_quiet = true;
        m_quietUntilMs = nowMs + 2u * *r.switchDelayMs;
    }
    if (r.nodeIdActivated) {
        char text[64];
        std::snprintf(text, sizeof text, "LSS: node id %u taken", m_lss.activeNodeId());
        log(text);
        resetCommunication(nowMs);
    }
}

std::optional<unsigned> CanopenSlave::takeBitRateSwitch(uint32_t nowMs) {
    if (!m_switchAtMs || !reached(nowMs, *m_switchAtMs))
        return std::nullopt;
    m_switchAtMs.reset();
    m_lss.bitRateSwitched();
    char text[64];
    std::snprintf(text, sizeof text, "LSS: bit rate %u kbit/s", m_lss.kbit());
    log(text);
    return m_lss.kbit();
}

uint8_t CanopenSlave::storeLss(uint8_t nodeId, unsigned kbit) {
    if (!m_hasStore)
        return 1; // store configuration not supported
    std::string error;
    if (!m_store.saveLss(StoredLss{nodeId, kbit}, error)) {
        log("LSS store failed: " + error);
        return 2; // storage media access error
    }
    char text[64];
    std::snprintf(text, sizeof text, "LSS: node id %u and %u kbit/s stored", nodeId, kbit);
    log(text);
    return 0;
}

void CanopenSlave::applyPendingNodeId() {
    if (m_lss.pendingNodeId() != m_lss.activeNodeId())
        m_lss.activatePendingNodeId();
    const uint8_t node = m_lss.activeNodeId();
    if (node == m_nodeId)
        return;
    // The values that follow $NODEID in the data sheet follow the new node
    // id; every other default stays as the device was set up.
    if (m_loader) {
        const auto before = m_loader(m_nodeId);
        const auto after = m_loader(node);
        if (before && after) {
            for (const auto& [index, object] : after->objects()) {
                for (const auto& [sub, s] : object.subs) {
                    const SubObject* old = before->find(index, sub);
                    SubObject* mine = m_od.find(index, sub);
                    if (old && mine && old->defaultValue != s.defaultValue)
                        mine->defaultValue = s.defaultValue;
                }
            }
        }
    }
    m_nodeId = node;
}

} // namespace simdev
