// Conversions between the CAN port interface's frame record and the kernel's
// SocketCAN structures. Pure functions, so they can be checked on machines
// whose kernel has no CAN support.
#pragma once

#include "candriver/CanMessage.h"
#include "candriver/linux/LinuxCanPort.h"

#include <linux/can.h>

#include <cstdint>
#include <vector>

namespace tamsel::candriver::socketcan {

// Record -> kernel frame: identifier cut to 11 or 29 bits, CAN_EFF_FLAG for
// extended frames, CAN_RTR_FLAG for remote frames, dlc above 8 sent as 8
// (remote frames keep their dlc, data bytes copied only for data frames).
can_frame toCanFrame(const CanMessage& msg);

// Kernel frame -> record; false for error frames. rtr is 0 or 1, bit 31 of
// the id is set exactly for extended frames, at most 8 bytes are copied and
// a dlc above 8 is reported as 8.
bool fromCanFrame(const can_frame& frame, CanMessage& msg);

// What an error frame means for the port.
struct ErrorReport {
    bool report = false; // the port reports lastError() = code once
    uint32_t code = CanPortCodes::kNothingToReport;
    bool changesState = false;
    CanBusState state = CanBusState::ErrorActive;
};
// Error frame -> report, worst condition first: bus off 102, error passive
// 103, error warning 115, receive overflow 101, transmit overflow 2,
// restarted or back to error active 104. Other bus errors (lost
// arbitration, protocol, transceiver, missing acknowledge) are no state of
// the port and give no report.
ErrorReport mapErrorFrame(const can_frame& frame);

// The acceptance filter as kernel filters (either one passing is enough):
// one for standard frames (EFF flag in the mask, clear in the id) and one
// for extended frames (EFF flag set in both); RTR is left free.
std::vector<can_filter> makeFilters(uint32_t code, uint32_t mask, uint32_t codeXtd, uint32_t maskXtd);

} // namespace tamsel::candriver::socketcan
