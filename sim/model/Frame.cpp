/*
 * Formats a frame as the hex identifier (8 digits if extended, else 3), '#', then 'R' and the
 * length for a remote frame, or the data bytes.
 */
#include "sim/model/Frame.h"

#include <cstdio>

namespace simdev {

std::string Frame::toString() const {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, extended ? "%08X#" : "%03X#", static_cast<unsigned>(id));
    std::string s(buf, static_cast<size_t>(n));
    if (rtr)
        return s + "R" + std::to_string(dlc);
    // The i < 8 bound keeps a dlc above 8 from reading past data.
    for (uint8_t i = 0; i < dlc && i < 8; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", data[i]);
        s += buf;
    }
    return s;
}

} // namespace simdev
