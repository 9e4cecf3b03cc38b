// The master's own node: its object dictionary behind the SDO server, its
// error register and the consistency checks of its PDO mappings.
#include "canopen/stack/MasterOwnDictionary.h"

#include <algorithm>
#include <cstring>

#include "canopen/stack/SdoAbort.h"

namespace canopen {

namespace {

constexpr uint32_t kCobNoRtr = 0x40000000u;

} // namespace

// ---- own object dictionary ---------------------------------------------

const CanopenMaster::OwnDictionary::Record* CanopenMaster::OwnDictionary::find(uint16_t index, uint8_t sub) {
    if (index < 0x1000)
        return nullptr;
    // A PDO parameter or mapping index is looked up as the first of its
    // eight; an array row covers subindex 1 up to its own. The rows are
    // sorted and do not overlap, so halving the range finds the row.
    uint16_t norm = index;
    for (uint16_t base : {0x1400, 0x1600, 0x1800, 0x1A00})
        if (index >= base && index < base + 8)
            norm = base;
    uint32_t key = static_cast<uint32_t>(norm) * 256 + sub;
    int lo = 0, hi = 30;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        const Record& r = kRecords[mid];
        uint32_t high = static_cast<uint32_t>(r.index) * 256 + r.subindex;
        uint32_t low = (r.flags & kArray) ? static_cast<uint32_t>(r.index) * 256 + 1 : high;
        if (key < low)
            hi = mid - 1;
        else if (key > high)
            lo = mid + 1;
        else
            return &r;
    }
    return nullptr;
}

uint32_t CanopenMaster::OwnDictionary::sdoRead(uint16_t index, uint8_t sub, std::vector<uint8_t>& value) {
    const Record* r = find(index, sub);
    if (!r)
        return objectMissing(index, sub);
    if (!(r->flags & kRead))
        return abort_code::kWriteOnly;
    uint32_t v = 0;
    const char* text = nullptr;
    int n = index & 0x07;
    switch (r->index) {
    case 0x1000:
        v = 0x00000191;
        break;
    case 0x1001:
        v = m_m.m_errorRegister;
        break;
    case 0x1005:
        v = m_m.m_syncCobId;
        break;
    case 0x1006:
        v = m_m.m_cyclePeriodUs;
        break;
    case 0x1007:
        v = m_m.m_syncWindow;
        break;
    case 0x1008:
        text = "DIZE";
        break;
    case 0x1009:
        text = "platform";
        break;
    case 0x100A:
        text = "Version 4.1";
        break;
    case 0x100C:
        v = m_m.m_guardTimeOwn;
        break;
    case 0x100D:
        v = m_m.m_lifeTimeFactorOwn;
        break;
    case 0x1017:
        v = m_m.m_heartbeatTime;
        break;
    case 0x1018: {
        static const uint32_t ident[5] = {4, 0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
        v = ident[sub];
        break;
    }
    case 0x1400:
        v = sub == 0 ? 2u : sub == 1 ? cobIdValue(m_m.m_rpdo[n], false) : m_m.m_rpdo[n].type;
        break;
    case 0x1600:
        v = sub == 0 ? static_cast<uint32_t>(m_m.m_rpdo[n].map.size()) : mapValue(m_m.m_rpdo[n], sub);
        break;
    case 0x1800: {
        const Pdo& p = m_m.m_tpdo[n];
        switch (sub) {
        case 0:
            v = 5;
            break;
        case 1:
            v = cobIdValue(p, true);
            break;
        case 2:
            v = p.type;
            break;
        case 3:
            v = p.inhibitTime;
            break;
        default:
            v = p.eventTime;
            break;
        }
        break;
    }
    case 0x1A00:
        v = sub == 0 ? static_cast<uint32_t>(m_m.m_tpdo[n].map.size()) : mapValue(m_m.m_tpdo[n], sub);
        break;
    case 0x1F80:
        v = 0x80;
        break;
    case 0x6040:
        v = m_m.m_controlword;
        break;
    case 0x6041:
        v = m_m.m_statusword;
        break;
    case 0x6064:
        v = m_m.m_position;
        break;
    case 0x6078:
        v = m_m.m_current;
        break;
    case 0x607A:
        v = m_m.m_target;
        break;
    default:
        return abort_code::kNoObject;
    }
    if (text) {
        value.assign(text, text + std::strlen(text));
    } else {
        value.resize(r->length);
        for (uint8_t i = 0; i < r->length; ++i)
            value[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return 0;
}

uint32_t CanopenMaster::OwnDictionary::sdoCheckWrite(uint16_t index, uint8_t sub, std::optional<uint32_t> size) {
    const Record* r = find(index, sub);
    if (!r)
        return objectMissing(index, sub);
    if (!(r->flags & kWrite))
        return abort_code::kReadOnly;
    if (size && *size != r->length)
        return *size > r->length ? abort_code::kLengthTooHigh : abort_code::kLengthTooLow;
    return 0;
}

uint32_t CanopenMaster::OwnDictionary::sdoWrite(uint16_t index, uint8_t sub, const uint8_t* data, uint32_t size) {
    if (uint32_t code = sdoCheckWrite(index, sub, size))
        return code;
    const Record* r = find(index, sub);
    uint32_t v = 0;
    for (uint32_t i = 0; i < size && i < 4; ++i)
        v |= static_cast<uint32_t>(data[i]) << (8 * i);
    int n = index & 0x07;
    switch (r->index) {
    case 0x1005:
        m_m.m_syncCobId = v;
        m_m.m_obj[OBJ_SYNC_TX].frame.identifier = v & 0x7FF;
        break;
    case 0x1006:
        m_m.m_cyclePeriodUs = v;
        m_m.m_syncPeriod = v / 1000;
        m_m.m_syncCountdown = m_m.m_syncPeriod;
        break;
    case 0x1007:
        m_m.m_syncWindow = v;
        break;
    case 0x100C:
        m_m.m_guardTimeOwn = static_cast<uint16_t>(v);
        break;
    case 0x100D:
        m_m.m_lifeTimeFactorOwn = static_cast<uint8_t>(v);
        break;
    case 0x1017:
        m_m.m_heartbeatTime = static_cast<uint16_t>(v);
        m_m.m_heartbeatCountdown = v;
        m_m.m_heartbeatDue = false;
        break;
    case 0x1400: {
        Pdo& p = m_m.m_rpdo[n];
        if (sub == 1) {
            p.cobId = (v & 0x7FF) - m_m.m_ownId;
            p.valid = !(v & kCobInvalid);
        } else {
            p.type = static_cast<uint8_t>(v);
        }
        m_m.ConfigureRpdos();
        break;
    }
    case 0x1800: {
        Pdo& p = m_m.m_tpdo[n];
        switch (sub) {
        case 1:
            p.cobId = (v & 0x7FF) - m_m.m_ownId;
            p.valid = !(v & kCobInvalid);
            p.remoteAllowed = !(v & kCobNoRtr);
            break;
        case 2:
            p.type = static_cast<uint8_t>(v);
            break;
        case 3:
            p.inhibitTime = static_cast<uint16_t>(v);
            break;
        default:
            p.eventTime = static_cast<uint16_t>(v);
            break;
        }
        m_m.ConfigureTpdos();
        break;
    }
    case 0x6040:
        m_m.m_controlword = static_cast<uint16_t>(v);
        break;
    case 0x607A:
        m_m.m_target = v;
        break;
    default:
        return abort_code::kReadOnly;
    }
    return 0;
}

uint32_t CanopenMaster::OwnDictionary::objectMissing(uint16_t index, uint8_t sub) {
    // The object exists when some row serves its index: then the subindex is missing.
    for (const Record& r : kRecords)
        if (index >= r.index && index < r.index + r.range) {
            (void)sub;
            return abort_code::kNoSubindex;
        }
    return abort_code::kNoObject;
}

uint32_t CanopenMaster::OwnDictionary::cobIdValue(const Pdo& p, bool tpdo) const {
    uint32_t v = p.fullCobId(m_m.m_ownId);
    if (!p.valid)
        v |= kCobInvalid;
    if (tpdo && !p.remoteAllowed)
        v |= kCobNoRtr;
    return v;
}

uint32_t CanopenMaster::OwnDictionary::mapValue(const Pdo& p, uint8_t sub) {
    if (sub == 0 || sub > p.map.size())
        return 0;
    const MapEntry& e = p.map[sub - 1];
    return (static_cast<uint32_t>(e.index) << 16) | (static_cast<uint32_t>(e.subindex) << 8) | e.bits;
}

const CanopenMaster::OwnDictionary::Record CanopenMaster::OwnDictionary::kRecords[31] = {
    {0x1000, 0, 4, 0x01, 1}, {0x1001, 0, 1, 0x05, 1}, {0x1005, 0, 4, 0x03, 1}, {0x1006, 0, 4, 0x03, 1},
    {0x1007, 0, 4, 0x03, 1}, {0x1008, 0, 4, 0x01, 1}, {0x1009, 0, 8, 0x01, 1}, {0x100A, 0, 11, 0x01, 1},
    {0x100C, 0, 2, 0x03, 1}, {0x100D, 0, 1, 0x03, 1}, {0x1017, 0, 2, 0x03, 1}, {0x1018, 0, 1, 0x01, 1},
    {0x1018, 4, 4, 0x11, 1}, {0x1400, 0, 1, 0x01, 8}, {0x1400, 1, 4, 0x03, 8}, {0x1400, 2, 1, 0x03, 8},
    {0x1600, 0, 1, 0x01, 8}, {0x1600, 8, 4, 0x11, 8}, {0x1800, 0, 1, 0x01, 8}, {0x1800, 1, 4, 0x03, 8},
    {0x1800, 2, 1, 0x03, 8}, {0x1800, 3, 2, 0x03, 8}, {0x1800, 5, 2, 0x03, 8}, {0x1A00, 0, 1, 0x01, 8},
    {0x1A00, 8, 4, 0x11, 8}, {0x1F80, 0, 4, 0x01, 1}, {0x6040, 0, 2, 0x67, 1}, {0x6041, 0, 2, 0x6A, 1},
    {0x6064, 0, 4, 0x6A, 1}, {0x6078, 0, 2, 0x6A, 1}, {0x607A, 0, 4, 0x67, 1},
};

// ---- error register and consistency --------------------------------------------

void CanopenMaster::SetErrorCode(uint16_t code, bool set) {
    auto it = std::find(m_activeErrorCodes.begin(), m_activeErrorCodes.end(), code);
    if (set && it == m_activeErrorCodes.end())
        m_activeErrorCodes.push_back(code);
    if (!set && it != m_activeErrorCodes.end())
        m_activeErrorCodes.erase(it);
    auto bitOf = [](uint16_t c) -> int {
        switch (c & 0xF800) {
        case 0x1000:
        case 0x5000:
        case 0x6000:
        case 0x7000:
        case 0x9000:
        case 0xF000:
            return 0;
        case 0x2000:
            return 1;
        case 0x3000:
            return 2;
        case 0x4000:
            return 3;
        case 0x8000:
            return 4;
        case 0xF800:
            return 5;
        default:
            return 7;
        }
    };
    uint8_t bit = static_cast<uint8_t>(1u << bitOf(code));
    bool still = std::any_of(m_activeErrorCodes.begin(), m_activeErrorCodes.end(),
                             [&](uint16_t c) { return (1u << bitOf(c)) == bit; });
    if (still)
        m_errorRegister |= bit;
    else
        m_errorRegister &= static_cast<uint8_t>(~bit);
    if (m_errorRegister & 0xFE)
        m_errorRegister |= 0x01;
    else if (!std::any_of(m_activeErrorCodes.begin(), m_activeErrorCodes.end(),
                          [&](uint16_t c) { return bitOf(c) == 0; }))
        m_errorRegister &= static_cast<uint8_t>(~1u);
}

void CanopenMaster::ConsistencyChecks() {
    const auto& rec = OwnDictionary::kRecords;
    for (int i = 1; i < 31; ++i) {
        uint32_t a = rec[i - 1].index * 256u + rec[i - 1].subindex;
        uint32_t b = rec[i].index * 256u + rec[i].subindex;
        if (a >= b)
            SetErrorCode(0x6261, true);
    }
    auto check = [&](const Pdo& p, int n, uint8_t needFlag) {
        unsigned bits = 0;
        unsigned offset = 0;
        for (const auto& e : p.map) {
            bits += e.bits;
            const auto* r = OwnDictionary::find(e.index, e.subindex);
            if (!r) {
                SetErrorCode(0x6265, true);
            } else {
                if (r->length * 8u != e.bits)
                    SetErrorCode(0x6262, true);
                if (!(r->flags & needFlag))
                    SetErrorCode(0x6263, true);
            }
            // The mapped bytes must lie where the PDO carries them.
            if (e.position != 8 * n + offset)
                SetErrorCode(0x6264, true);
            offset += e.bits / 8;
        }
        if (bits > 64)
            SetErrorCode(0x6266, true);
    };
    for (int n = 0; n < 8; ++n) {
        check(m_tpdo[n], n, OwnDictionary::kTpdoMappable);
        check(m_rpdo[n], n, OwnDictionary::kRpdoMappable);
    }
}

} // namespace canopen
