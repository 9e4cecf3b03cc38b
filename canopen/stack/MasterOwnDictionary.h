// The object dictionary of the master's own node, served by its SDO
// server and checked against the PDO mappings at start-up. Private to the
// master's sources.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "canopen/stack/CanopenMaster.h"
#include "canopen/stack/SdoServer.h"

namespace canopen {

// The master node's 31 records. A PDO parameter row serves the eight
// indices of its range; an array row serves subindices 1 to its subindex.
class CanopenMaster::OwnDictionary final : public SdoObjectAccess {
public:
    struct Record {
        uint16_t index;
        uint8_t subindex;
        uint8_t length; // bytes; 0 for a text (its own length)
        uint8_t flags;
        uint8_t range; // indices served: 1 or 8
    };
    static constexpr uint8_t kRead = 0x01, kWrite = 0x02, kTpdoMappable = 0x04, kRpdoMappable = 0x08, kArray = 0x10;

    static const Record kRecords[31];

    explicit OwnDictionary(CanopenMaster& m) : m_m(m) {}

    static const Record* find(uint16_t index, uint8_t sub);

    uint32_t sdoRead(uint16_t index, uint8_t sub, std::vector<uint8_t>& value) override;
    uint32_t sdoCheckWrite(uint16_t index, uint8_t sub, std::optional<uint32_t> size) override;
    uint32_t sdoWrite(uint16_t index, uint8_t sub, const uint8_t* data, uint32_t size) override;

private:
    static uint32_t objectMissing(uint16_t index, uint8_t sub);
    uint32_t cobIdValue(const Pdo& p, bool tpdo) const;
    static uint32_t mapValue(const Pdo& p, uint8_t sub);
    CanopenMaster& m_m;
};

} // namespace canopen
