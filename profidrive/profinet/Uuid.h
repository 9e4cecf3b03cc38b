// UUIDs as DCE/RPC and the PNIO blocks carry them: the text form
// "dea00001-6c97-11d1-8271-00a02442df7d"; on the wire the first three
// fields in the byte order of the header's data representation (PNIO
// blocks: always big-endian), the last eight bytes as they stand.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace profinet {

struct Uuid {
    std::array<uint8_t, 16> bytes{}; // the text form's order

    static Uuid Random();
    static std::optional<Uuid> Parse(const std::string& text);
    std::string Text() const;
    bool IsNil() const;

    void Put(std::vector<uint8_t>& out, bool littleEndian) const;
    static Uuid Get(const uint8_t* p, bool littleEndian);

    bool operator==(const Uuid&) const = default;
};

// The PNIO interfaces and objects.
inline const Uuid kPnioDeviceInterface = *Uuid::Parse("dea00001-6c97-11d1-8271-00a02442df7d");
inline const Uuid kPnioControllerInterface = *Uuid::Parse("dea00002-6c97-11d1-8271-00a02442df7d");
inline const Uuid kPnioSupervisorInterface = *Uuid::Parse("dea00003-6c97-11d1-8271-00a02442df7d");
// A device's object: dea00000-6c97-11d1-8271- then instance, device id and
// vendor id, two bytes each.
Uuid PnioDeviceObject(uint16_t instance, uint16_t deviceId, uint16_t vendorId);

} // namespace profinet
