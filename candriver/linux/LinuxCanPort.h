// One small interface over the Linux ways of reaching a CAN bus: a SocketCAN
// network interface of the kernel, or a socketcand gateway on TCP (which is
// also how the virtual bus tamsel-canhub is reached).
//
// Driver values understood by createLinuxCanPort():
//   "socketcan:IFACE"            e.g. "socketcan:can0"
//   "socketcand:HOST:PORT/BUS"   e.g. "socketcand:127.0.0.1:29536/can0"
//   "socketcand:"                the address from TAMSEL_CANHUB, else
//                                127.0.0.1:29536/can0
//
// Error codes are those of the CAN port interface (CanPortCodes below), so a
// back-end can hand them on unchanged from its error query.
//
// Threads: send() and receive() may be called from different threads at the
// same time; open() and close() must not race with either. close() (and the
// destructor) stops and joins any internal thread before freeing what it uses.
#pragma once

#include "candriver/CanMessage.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tamsel::candriver {

// The common error codes this interface reports (numbering of the CAN port
// interface's error query).
namespace CanPortCodes {
constexpr uint32_t kNothingToReport = 1; // also: receive queue empty
constexpr uint32_t kTxQueueFull = 2;
constexpr uint32_t kTimeout = 4;
constexpr uint32_t kNotImplemented = 11;
constexpr uint32_t kRxOverrun = 101; // frames were lost before this one
constexpr uint32_t kBusOff = 102;
constexpr uint32_t kErrorPassive = 103;
constexpr uint32_t kErrorActive = 104;
constexpr uint32_t kControllerMissing = 113;
constexpr uint32_t kErrorWarning = 115;
constexpr uint32_t kOtherFault = 455;
constexpr uint32_t kFileAccess = 502;     // driver or address family unavailable
constexpr uint32_t kInvalidHandle = 3011; // port not open
constexpr uint32_t kNotSupported = 3012;
} // namespace CanPortCodes

// The controller state a port last learnt of.
enum class CanBusState : uint32_t {
    ErrorActive = CanPortCodes::kErrorActive,
    ErrorWarning = CanPortCodes::kErrorWarning,
    ErrorPassive = CanPortCodes::kErrorPassive,
    BusOff = CanPortCodes::kBusOff,
};

class LinuxCanPort {
public:
    virtual ~LinuxCanPort() = default;

    // Opens the port. `address` is the part after "socketcan:" or
    // "socketcand:" (an interface name, or HOST:PORT/BUS). bitrateKbit 0
    // leaves the bit rate as it is. False with lastErrorText() saying what
    // failed and where.
    virtual bool open(const std::string& address, uint32_t bitrateKbit) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Acceptance filter with the CAN port interface's meaning: a standard
    // frame passes when (id ^ code) & mask == 0 over bits 0-10, an extended
    // one likewise with codeXtd/maskXtd over bits 0-28; mask 0 passes all.
    // May be set before or after open(); takes effect at once.
    virtual bool setAcceptanceFilter(uint32_t code, uint32_t mask, uint32_t codeXtd, uint32_t maskXtd) = 0;
    virtual void clearAcceptanceFilter() = 0;

    // Queues one frame. dlc above 8 is sent as dlc 8 with 8 bytes. The
    // identifier is masked to 11 bits, or to 29 bits when
    // CANMSG_EXTENDED_FLAG is set; rtr != 0 sends a remote frame.
    virtual bool send(const CanMessage& msg) = 0;

    // Waits up to timeoutMs (0: just looks) for a frame that passes the
    // acceptance filter. False when none came; then lastError() says why:
    //   1   nothing arrived,
    //   101 frames were lost since the last call (reported once; the next
    //       call delivers the frames that follow the gap),
    //   102/103/115/104 the controller entered that state (reported once
    //       per change; busState() keeps it),
    //   3011 the port is not open, 502 the connection broke.
    virtual bool receive(CanMessage& msg, uint32_t timeoutMs) = 0;

    // Code of the last failure in the common numbering, 1 when nothing
    // went wrong.
    virtual uint32_t lastError() const = 0;
    virtual std::string lastErrorText() const = 0;
    virtual CanBusState busState() const = 0;

    // Leaves bus-off (where the bus allows it) and clears the state.
    virtual bool resetController() = 0;

    // "socketcan:can0", "socketcand:127.0.0.1:29536/can0"
    virtual std::string name() const = 0;
};

// Creates the port for a Driver value ("socketcan:..." or "socketcand:...");
// nullptr with *error set for anything else. The port is not opened yet:
// call open() with the part after the first colon.
std::unique_ptr<LinuxCanPort> createLinuxCanPort(const std::string& driver, std::string* error = nullptr);

// Splits a Driver value into its kind ("socketcan"/"socketcand") and
// address; false when it is neither.
bool splitLinuxCanDriver(const std::string& driver, std::string& kind, std::string& address);

} // namespace tamsel::candriver
