// The virtual CAN bus: a socketcand raw-mode server on TCP that relays every
// frame to every other client on the same bus name, in one order per bus,
// never back to its sender. One thread runs one poll() loop over
// non-blocking sockets; each client has a bounded send queue, so a client
// that does not read loses frames (and is told) while the others go on.
//
// Extension messages (a standard socketcand client never needs them):
//   client -> hub
//     < x_bitrate N >      declare the bit rate in bit/s; clients with
//                          different declared rates do not hear each other,
//                          0 or none hears everything
//     < x_name NAME >      name this client (target of "x_fault busoff NAME")
//     < x_reset >          leave bus-off
//     < x_sync >           answered in turn: everything the client sent
//                          before has been handled (and relayed, unless paced)
//     < x_senderror HEX >  put an error frame (SocketCAN error class bits)
//                          on the bus; the others get "< error HEX >"
//     < x_fault noack 0|1 >, < x_fault busoff [NAME] >, < x_fault drop N >,
//     < x_fault busoff-after N >, < x_fault clear >
//                          fault injection on the sender's bus
//   hub -> client
//     < x_overrun N >      N frames for this client were lost here
//     < x_busoff >         this client is bus-off: its frames are dropped
//                          until it sends < x_reset >
//     < x_noack ID >       frame ID found no receiver (only with noack on)
//     < x_nak TEXT >       a command was refused
// Commands are answered with "< ok >".
//
// Separators: "< hi >" and the answers to "open" and "rawmode" are written
// alone and bare (a widespread client reads each of them with one read and
// compares it whole); every message after that ends with one '\n' (the same
// client drops one character after the last message of each read). So that
// no frame joins the rawmode answer in one read, frames for a client are
// held after that answer until it sends anything or the grace time passes.
// The program tamsel-canhub prints the port it listens on as the first line
// of its standard output: the decimal number alone ("29536\n"), flushed at
// once, also with --port 0. SIGTERM and SIGINT end it with exit status 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tamsel::hub {

struct HubOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 29536;     // 0: any free port
    uint32_t paceBitrate = 0;  // 0: no pacing; else bit/s for undeclared senders
    bool noAck = false;        // tell a lone sender
    uint32_t dropEvery = 0;    // drop every Nth frame of a bus
    uint32_t busOffAfter = 0;  // sender of the Nth frame of a bus goes bus-off
    size_t queueFrames = 4096; // per-client send queue, in messages
    int socketSendBuffer = 0;  // SO_SNDBUF for client sockets, 0: system default
    uint32_t rawGraceMs = 200; // hold frames this long after the rawmode answer,
                               // or until the client sends something
    bool verbose = false;      // one line per connection event on stderr
};

class Hub {
public:
    explicit Hub(HubOptions options);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Binds and listens; false with *error on failure.
    bool start(std::string* error);
    uint16_t port() const;
    // Serves until stop() (or a signal handler calling requestStop()).
    void run();
    // Thread-safe and async-signal-safe.
    void requestStop();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// Parses the command line of tamsel-canhub; false with *error (or the help
// text in *error with *help set) when it cannot run.
bool parseHubOptions(int argc, char** argv, HubOptions& options, std::string* error, bool* help);

} // namespace tamsel::hub
