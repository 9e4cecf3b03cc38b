/*
 * Creates, parses, prints and serialises 16-byte UUIDs kept in text order, and derives a device's
 * PNIO object UUID. Put and Get are inverses for the same littleEndian flag: with the flag set,
 * the first three fields are byte-reversed and the last eight bytes are copied unchanged.
 */
#include "profidrive/profinet/Uuid.h"

#include <random>

#include "platform/Text.h"

namespace profinet {

Uuid Uuid::Random() {
    // Each thread seeds its own 64-bit generator once from random_device. Two draws fill the 16
    // bytes, low byte of each draw first.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    Uuid u;
    for (size_t i = 0; i < 16; i += 8) {
        const uint64_t r = generator();
        for (size_t j = 0; j < 8; ++j)
            u.bytes[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
    u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40); // version 4
    u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80); // variant 1
    return u;
}

// Accepts exactly 36 characters, with hyphens at 8, 13, 18 and 23 and hex digits of either case
// everywhere else. The 32 digits fill the 16 bytes in order.
std::optional<Uuid> Uuid::Parse(const std::string& text) {
    if (text.size() != 36)
        return std::nullopt;
    Uuid u;
    size_t b = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        // Digit pairs start only at even offsets inside each group, so i + 1 is at most 35 and
        // stays inside the text.
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        u.bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

// Writes lower case, so parsing an upper-case UUID and printing it gives the lower-case form.
std::string Uuid::Text() const {
    const auto& x = bytes;
    return plat::format("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", x[0], x[1], x[2], x[3],
                        x[4], x[5], x[6], x[7], x[8], x[9], x[10], x[11], x[12], x[13], x[14], x[15]);
}

bool Uuid::IsNil() const {
    for (uint8_t b : bytes)
        if (b)
            return false;
    return true;
}

void Uuid::Put(std::vector<uint8_t>& out, bool littleEndian) const {
    if (!littleEndian) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return;
    }
    // time_low, time_mid and time_hi_and_version turn round.
    for (int i : {3, 2, 1, 0, 5, 4, 7, 6})
        out.push_back(bytes[static_cast<size_t>(i)]);
    out.insert(out.end(), bytes.begin() + 8, bytes.end());
}

Uuid Uuid::Get(const uint8_t* p, bool littleEndian) {
    Uuid u;
    if (!littleEndian) {
        std::copy(p, p + 16, u.bytes.begin());
        return u;
    }
    // Input byte i goes to position order[i], which undoes the reordering done by Put.
    const int order[8] = {3, 2, 1, 0, 5, 4, 7, 6};
    for (size_t i = 0; i < 8; ++i)
        u.bytes[static_cast<size_t>(order[i])] = p[i];
    std::copy(p + 8, p + 16, u.bytes.begin() + 8);
    return u;
}

Uuid PnioDeviceObject(uint16_t instance, uint16_t deviceId, uint16_t vendorId) {
    // The literal is well formed, so Parse always succeeds and the dereference holds.
    Uuid u = *Uuid::Parse("dea00000-6c97-11d1-8271-000000000000");
    const uint16_t tail[3] = {instance, deviceId, vendorId};
    for (size_t i = 0; i < 3; ++i) {
        // Bytes 10 to 15 take instance, device id and vendor id, each big-endian. Example:
        // instance 1, device id 0x0203 and vendor id 0x002A give a tail of 000102030 02a.
        u.bytes[10 + 2 * i] = static_cast<uint8_t>(tail[i] >> 8);
        u.bytes[11 + 2 * i] = static_cast<uint8_t>(tail[i]);
    }
    return u;
}

} // namespace profinet
