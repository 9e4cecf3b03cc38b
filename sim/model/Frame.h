// The CAN frame as the simulated devices see it: standard or extended
// identifier, remote flag, up to 8 data bytes.
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace simdev {

struct Frame {
    uint32_t id = 0; // 11- or 29-bit identifier
    bool extended = false;
    bool rtr = false;
    uint8_t dlc = 0; // 0-8
    std::array<uint8_t, 8> data{};

    static Frame make(uint32_t id, std::initializer_list<uint8_t> bytes) {
        Frame f;
        f.id = id;
        for (uint8_t b : bytes) {
            if (f.dlc == 8)
                break;
            f.data[f.dlc++] = b;
        }
        return f;
    }
    static Frame remote(uint32_t id, uint8_t dlc) {
        Frame f;
        f.id = id;
        f.rtr = true;
        f.dlc = dlc > 8 ? 8 : dlc;
        return f;
    }
    bool operator==(const Frame& o) const {
        if (id != o.id || extended != o.extended || rtr != o.rtr || dlc != o.dlc)
            return false;
        if (rtr)
            return true;
        for (uint8_t i = 0; i < dlc; ++i)
            if (data[i] != o.data[i])
                return false;
        return true;
    }
    // "701#05", "700#R1": the notation of the Linux CAN utilities, for
    // diagnostics and test failure messages.
    std::string toString() const;
};

} // namespace simdev
