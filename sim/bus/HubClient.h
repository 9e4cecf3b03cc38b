// Client of the virtual CAN bus tamsel-canhub, for simulated adapters and
// simulated devices. It speaks the socketcand raw mode plus the hub's
// extension commands (all named "x_..."), which a standard socketcand client
// never needs.
//
// Address: "host:port/bus" from TAMSEL_CANHUB, default 127.0.0.1:29536/can0;
// each part may be left out ("127.0.0.1:4711", ":4711/can1", "/can1").
//
// Threads: one internal receive thread reads the socket and queues what
// arrives (bounded; frames beyond the bound are counted as an overrun).
// send(), receive() and the commands may be called from different threads.
// close() and the destructor join that thread before anything it uses is
// freed.
#pragma once

#include "candriver/CanMessage.h"
#include "candriver/socketcand/SocketcandConnection.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tamsel::hub {

using candriver::socketcand::Event;
using candriver::socketcand::EventKind;
using candriver::socketcand::LinkStatus;

struct HubAddress {
    std::string host = "127.0.0.1";
    uint16_t port = 29536;
    std::string bus = "can0";

    // Parses "host:port/bus"; parts left out keep the defaults above.
    // False (and *error) for a bad port or a bus name longer than 16
    // characters.
    static bool parse(const std::string& text, HubAddress& out, std::string* error = nullptr);
    // TAMSEL_CANHUB when set and valid, else the defaults.
    static HubAddress fromEnvironment();
    std::string toString() const; // "127.0.0.1:29536/can0"
};

class HubClient {
public:
    HubClient();
    ~HubClient();
    HubClient(const HubClient&) = delete;
    HubClient& operator=(const HubClient&) = delete;

    // Connects, reads "< hi >", opens the bus and switches to raw mode.
    // False with lastError() text when the hub cannot be reached or refuses.
    bool connect(const HubAddress& address, uint32_t timeoutMs = 5000);
    bool connect(uint32_t timeoutMs = 5000); // address from the environment
    void close();
    bool isConnected() const;

    // Declares this client's bit rate (bit/s). Clients with different
    // declared rates do not hear each other; 0 (the default) hears all.
    bool setBitrate(uint32_t bitsPerSecond);
    // Names this client, so that faults can be aimed at it.
    bool setName(const std::string& name);

    // Sends one frame (see LinuxCanPort::send for dlc and identifier rules).
    bool send(const CanMessage& msg);
    // Puts an error frame with the given SocketCAN error class bits on the
    // bus (relayed to the others as "< error DATA >").
    bool sendErrorFrame(uint32_t errorClass);

    // Next CAN frame (data or remote) within timeoutMs; hub reports that
    // arrive meanwhile update status() and are not returned here.
    bool receive(CanMessage& msg, uint32_t timeoutMs);
    // Next event of any kind: frame, error frame, overrun, bus-off, no-ack.
    bool receiveEvent(Event& ev, uint32_t timeoutMs);

    // Returns once the hub has handled everything this client sent before
    // (frames not held back by pacing are then relayed, and any report
    // about them has arrived in this client's queue).
    bool sync();

    // Leaves the bus-off state the hub put this client in.
    bool resetBusOff();

    // Fault injection on this client's bus (any client may send these):
    //   "noack 1" / "noack 0"  a lone sender is told its frame was not
    //                          acknowledged
    //   "busoff"               the next sender on the bus goes bus-off
    //   "busoff NAME"          the client named NAME goes bus-off now
    //   "drop N"               every Nth frame on the bus is lost (0: off)
    //   "clear"                all of the above off
    bool injectFault(const std::string& fault);

    // Counters and states learnt from the hub's reports so far.
    LinkStatus status() const;
    // Frames lost (hub and local queue) since the last call; resets to 0.
    uint32_t takeOverruns();

    std::string lastError() const;
    candriver::socketcand::Connection& connection() { return *m_conn; }

private:
    std::unique_ptr<candriver::socketcand::Connection> m_conn;
};

} // namespace tamsel::hub
