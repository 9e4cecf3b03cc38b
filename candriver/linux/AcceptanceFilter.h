// The CAN port interface's acceptance filter, for ports that filter in
// software: a standard frame passes when its identifier agrees with `code`
// in every bit set in `mask` (bits 0-10), an extended one likewise with
// codeXtd/maskXtd (bits 0-28). No filter, or mask 0, passes everything.
#pragma once

#include "candriver/CanMessage.h"

#include <cstdint>

namespace tamsel::candriver {

struct AcceptanceFilter {
    bool active = false;
    uint32_t code = 0, mask = 0, codeXtd = 0, maskXtd = 0;

    bool accepts(const CanMessage& msg) const {
        if (!active)
            return true;
        if (msg.id & CANMSG_EXTENDED_FLAG)
            return ((msg.id ^ codeXtd) & maskXtd & CANMSG_EXT_ID_MASK) == 0;
        return ((msg.id ^ code) & mask & CANMSG_STD_ID_MASK) == 0;
    }
};

// A frame record made safe to put on a wire: dlc at most 8 (CAN 2.0 codes 9
// to 15 also carry 8 bytes), identifier cut to 11 bits for a standard frame
// and to 29 bits (flag kept) for an extended one, rtr 0 or 1.
inline CanMessage normalizedForSend(const CanMessage& in) {
    CanMessage m = in;
    uint16_t dlc = uint16_t(in.dlc & 0xFF);
    m.dlc = dlc > 8 ? 8 : dlc;
    m.id = (in.id & CANMSG_EXTENDED_FLAG) ? ((in.id & CANMSG_EXT_ID_MASK) | CANMSG_EXTENDED_FLAG)
                                          : (in.id & CANMSG_STD_ID_MASK);
    m.rtr = in.rtr ? 1 : 0;
    return m;
}

} // namespace tamsel::candriver
