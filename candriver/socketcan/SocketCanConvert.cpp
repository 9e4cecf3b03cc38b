/*
 * Translates between the port's CanMessage record and the kernel's can_frame, turns kernel error
 * frames into a port error report, and builds the kernel filter pair for an acceptance filter. The
 * functions keep no state and work only on their arguments; the socket port calls them on its
 * send, receive and filter paths.
 */
#include "candriver/socketcan/SocketCanConvert.h"

#include <linux/can/error.h>

#include <cstring>

namespace tamsel::candriver::socketcan {

can_frame toCanFrame(const CanMessage& msg) {
    can_frame f;
    // Zeroing first leaves padding and unused data bytes at 0 in the frame handed to the kernel.
    std::memset(&f, 0, sizeof f);
    if (msg.id & CANMSG_EXTENDED_FLAG)
        f.can_id = (msg.id & CAN_EFF_MASK) | CAN_EFF_FLAG;
    else
        f.can_id = msg.id & CAN_SFF_MASK;
    uint8_t dlc = uint8_t(msg.dlc & 0xFF);
    if (dlc > CAN_MAX_DLEN)
        dlc = CAN_MAX_DLEN;
    f.can_dlc = dlc;
    if (msg.rtr) {
        f.can_id |= CAN_RTR_FLAG;
    } else {
        std::memcpy(f.data, msg.data, dlc);
    }
    return f;
}

bool fromCanFrame(const can_frame& frame, CanMessage& msg) {
    if (frame.can_id & CAN_ERR_FLAG)
        return false;
    // The record is built in a local and assigned only at the end, so msg is left untouched when
    // an error frame returns false.
    CanMessage m{};
    if (frame.can_id & CAN_EFF_FLAG)
        m.id = (frame.can_id & CAN_EFF_MASK) | CANMSG_EXTENDED_FLAG;
    else
        m.id = frame.can_id & CAN_SFF_MASK;
    m.rtr = (frame.can_id & CAN_RTR_FLAG) ? 1 : 0;
    uint8_t dlc = frame.can_dlc > CAN_MAX_DLEN ? CAN_MAX_DLEN : frame.can_dlc;
    m.dlc = dlc;
    if (!m.rtr)
        std::memcpy(m.data, frame.data, dlc);
    msg = m;
    return true;
}

ErrorReport mapErrorFrame(const can_frame& frame) {
    ErrorReport r;
    if (!(frame.can_id & CAN_ERR_FLAG))
        return r;
    uint32_t cls = frame.can_id & CAN_ERR_MASK;
    // The controller detail byte is read only when the class says controller and the frame has at
    // least two bytes; otherwise it is 0, and only bus off or restarted can match below.
    uint8_t ctrl = (cls & CAN_ERR_CRTL) && frame.can_dlc > 1 ? frame.data[1] : 0;
    auto set = [&](uint32_t code, bool state, CanBusState s) {
        r.report = true;
        r.code = code;
        r.changesState = state;
        r.state = s;
    };
    // The first match wins, so a frame with both passive and warning bits reports error passive.
    if (cls & CAN_ERR_BUSOFF)
        set(CanPortCodes::kBusOff, true, CanBusState::BusOff);
    else if (ctrl & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE))
        set(CanPortCodes::kErrorPassive, true, CanBusState::ErrorPassive);
    else if (ctrl & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING))
        set(CanPortCodes::kErrorWarning, true, CanBusState::ErrorWarning);
    else if (ctrl & CAN_ERR_CRTL_RX_OVERFLOW)
        set(CanPortCodes::kRxOverrun, false, CanBusState::ErrorActive);
    else if (ctrl & CAN_ERR_CRTL_TX_OVERFLOW)
        set(CanPortCodes::kTxQueueFull, false, CanBusState::ErrorActive);
    else if ((cls & CAN_ERR_RESTARTED) || (ctrl & CAN_ERR_CRTL_ACTIVE))
        set(CanPortCodes::kErrorActive, true, CanBusState::ErrorActive);
    return r;
}

std::vector<can_filter> makeFilters(uint32_t code, uint32_t mask, uint32_t codeXtd, uint32_t maskXtd) {
    std::vector<can_filter> out(2);
    out[0].can_id = code & CAN_SFF_MASK;
    // The EFF flag in the mask with the flag clear in the id makes extended frames fail this
    // filter; code 0x123 with mask 0x7FF passes only standard id 0x123.
    out[0].can_mask = (mask & CAN_SFF_MASK) | CAN_EFF_FLAG;
    out[1].can_id = (codeXtd & CAN_EFF_MASK) | CAN_EFF_FLAG;
    out[1].can_mask = (maskXtd & CAN_EFF_MASK) | CAN_EFF_FLAG;
    return out;
}

} // namespace tamsel::candriver::socketcan
