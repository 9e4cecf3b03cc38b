// SYNC and PDOs of the master's own node: the PDO parameters and their
// message objects, reception and sending by transmission type.
#include <algorithm>

#include "canopen/stack/CanopenMaster.h"

namespace canopen {

// ---- PDO records and their defaults ----------------------------------------

uint8_t CanopenMaster::Pdo::length() const {
    unsigned bits = 0;
    for (const auto& e : map)
        bits += e.bits;
    return static_cast<uint8_t>(std::min(bits / 8, 8u));
}

uint32_t CanopenMaster::Pdo::fullCobId(uint8_t own) const { return (cobId + own) & ~0x30000000u & 0x1FFFFFFF; }

void CanopenMaster::LoadDefaultPdoParameters() {
    for (int n = 0; n < 8; ++n) {
        Pdo r, t;
        r.map = m_rpdo[n].map;
        t.map = m_tpdo[n].map;
        if (n < 4) {
            // The predefined connection set of this node (RPDO1 0x200 + id,
            // TPDO1 0x180 + id). One less would be the PDOs of the node
            // below: the master would take that node's process data and
            // write into its receive PDOs.
            r.cobId = 0x200 + 0x100u * n;
            t.cobId = 0x180 + 0x100u * n;
            r.valid = t.valid = true;
            t.remoteAllowed = true;
        } else {
            r.cobId = t.cobId = kCobInvalid;
        }
        m_rpdo[n] = r;
        m_tpdo[n] = t;
    }
}

// ---- SYNC and PDOs -----------------------------------------------------------

void CanopenMaster::SetSyncPeriod(uint32_t ms) {
    if (ms == 0)
        ms = m_cyclePeriodUs / 1000;
    m_syncPeriod = ms;
    m_cyclePeriodUs = ms * 1000;
    m_syncCountdown = ms;
}

void CanopenMaster::SetPdoMapLists(std::vector<PdoMapRecord> tpdoList, std::vector<PdoMapRecord> rpdoList) {
    auto trim = [](std::vector<PdoMapRecord>& l) {
        auto end = std::find_if(l.begin(), l.end(), [](const PdoMapRecord& r) { return r.index == 0; });
        l.erase(end, l.end());
        if (l.size() > kMaxMapRecords)
            l.resize(kMaxMapRecords);
    };
    trim(tpdoList);
    trim(rpdoList);
    m_tpdoList = std::move(tpdoList);
    m_rpdoList = std::move(rpdoList);
    auto places = [](const std::vector<PdoMapRecord>& list, size_t imageSize) {
        std::vector<ImagePlace> result;
        result.reserve(list.size());
        for (const PdoMapRecord& r : list)
            result.push_back(PlaceInImage(r, r.position, imageSize));
        return result;
    };
    m_outPlaces = places(m_tpdoList, m_outImage.size());
    m_inPlaces = places(m_rpdoList, m_inImage.size());
    m_inPlacePdo.clear();
    for (size_t i = 0; i < m_rpdoList.size(); ++i) {
        const PdoMapRecord& r = m_rpdoList[i];
        const bool superseded = std::any_of(
            m_rpdoList.begin() + static_cast<std::ptrdiff_t>(i) + 1, m_rpdoList.end(),
            [&r](const PdoMapRecord& later) { return later.index == r.index && later.subindex == r.subindex; });
        m_inPlacePdo.push_back(superseded || r.pdo >= 8 ? kSuperseded : r.pdo);
    }
    m_rpdoArrived.reset();
}

void CanopenMaster::SetupPdoTables() {
    for (auto& p : m_tpdo)
        p.map.clear();
    for (auto& p : m_rpdo)
        p.map.clear();
    for (const auto& r : m_tpdoList) {
        if (r.pdo > 7)
            continue;
        Pdo& p = m_tpdo[r.pdo];
        p.cobId = r.cobId - m_ownId;
        p.inhibitTime = r.inhibitTime;
        p.type = r.transmissionType;
        p.valid = true;
        p.remoteAllowed = true;
        if (p.map.size() < 8)
            p.map.push_back({r.bits, r.subindex, r.index, r.position});
    }
    for (const auto& r : m_rpdoList) {
        if (r.pdo > 7)
            continue;
        Pdo& p = m_rpdo[r.pdo];
        p.cobId = r.cobId - m_ownId;
        p.type = r.transmissionType;
        p.valid = true;
        if (p.map.size() < 8)
            p.map.push_back({r.bits, r.subindex, r.index, r.position});
    }
}

void CanopenMaster::ConfigureRpdos() {
    for (int n = 0; n < 8; ++n) {
        Pdo& p = m_rpdo[n];
        MsgObject& o = m_obj[OBJ_RPDO + n];
        if (!(o.frame.identifier & kCobInvalid))
            Release(o.frame.id());
        uint32_t cob = p.valid ? p.fullCobId(m_ownId) : kCobInvalid;
        ConfigureObject(OBJ_RPDO + n, cob, p.length(), true);
        p.syncCount = 0;
    }
}

void CanopenMaster::ConfigureTpdos() {
    for (int n = 0; n < 8; ++n) {
        Pdo& p = m_tpdo[n];
        MsgObject& o = m_obj[OBJ_TPDO + n];
        o = MsgObject{};
        o.frame.identifier = p.valid ? p.fullCobId(m_ownId) : kCobInvalid;
        o.frame.info = p.length();
        p.syncCount = 0;
        p.inhibitCountdown = 0;
        p.eventCountdown = 0;
        if (p.valid && m_nmt == OPERATIONAL)
            Register(p.fullCobId(m_ownId) & 0x7FF);
    }
}

bool CanopenMaster::SampleTpdo(int n) {
    MsgObject& o = m_obj[OBJ_TPDO + n];
    bool changed = !std::equal(o.frame.data.begin(), o.frame.data.end(), m_outImage.begin() + 8 * n);
    std::copy_n(m_outImage.begin() + 8 * n, 8, o.frame.data.begin());
    return changed;
}

void CanopenMaster::SendTpdo(int n) {
    Pdo& p = m_tpdo[n];
    if (p.inhibitCountdown != 0)
        return;
    // The default parameters make TPDOs 1-4 valid before any mapping is
    // known: an empty PDO would only reach some other node's RPDO as a
    // length error.
    if (p.map.empty()) {
        p.sendRequest = false;
        return;
    }
    MsgObject& o = m_obj[OBJ_TPDO + n];
    CanFrame data = o.frame;
    data.info = p.length();
    o.frame.info &= ~kInfoRemote;
    p.sendRequest = false;
    if (!SendObject(OBJ_TPDO + n, data)) {
        p.sendRequest = true; // try again rather than lose the value
        return;
    }
    p.inhibitCountdown = p.inhibitTime;
    p.eventCountdown = p.eventTime;
}

void CanopenMaster::ApplyRpdo(int n, const CanFrame& frame) {
    std::copy_n(frame.data.begin(), frame.length(), m_inImage.begin() + 8 * n);
    m_rpdoArrived.set(static_cast<size_t>(n));
}

void CanopenMaster::OnSync() {
    for (int n = 0; n < 8; ++n) {
        Pdo& p = m_rpdo[n];
        MsgObject& o = m_obj[OBJ_RPDO + n];
        if (!p.valid)
            continue;
        bool apply = false;
        if (p.type == 0) {
            apply = true;
        } else if (p.type <= 240) {
            if (++p.syncCount >= p.type) {
                p.syncCount = 0;
                apply = true;
            }
        }
        if (apply && o.state == MsgObjectState::HeldForSync) {
            ApplyRpdo(n, o.rx);
            o.state = MsgObjectState::Idle;
        }
    }
    for (int n = 0; n < 8; ++n) {
        Pdo& p = m_tpdo[n];
        if (!p.valid)
            continue;
        if (p.type == 0) {
            if (p.sendRequest)
                SendTpdo(n);
        } else if (p.type <= 240) {
            if (++p.syncCount >= p.type) {
                SendTpdo(n);
                p.syncCount = 0;
            }
        } else if (p.type == 252) {
            if (SampleTpdo(n))
                p.sendRequest = true;
        }
    }
}

void CanopenMaster::TpdoCheckStep() {
    if (m_module != STACK_ENABLED || m_nmt != OPERATIONAL)
        return;
    for (int n = 0; n < 8; ++n) {
        Pdo& p = m_tpdo[n];
        if (!p.valid)
            continue;
        bool changed = SampleTpdo(n);
        switch (p.type) {
        case 254:
            if (p.sendRequest)
                SendTpdo(n);
            break;
        case 255:
            if (changed)
                p.sendRequest = true;
            if (p.sendRequest)
                SendTpdo(n);
            break;
        default:
            if (changed)
                p.sendRequest = true;
            break;
        }
    }
}

} // namespace canopen
