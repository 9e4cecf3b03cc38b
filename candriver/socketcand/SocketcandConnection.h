// A socketcand raw-mode client connection over TCP: handshake, frames both
// ways, and the extension reports and commands of the virtual bus
// tamsel-canhub (which a real socketcand gateway simply does not send).
//
// One receive thread reads the socket and queues decoded events (bounded:
// frames beyond the bound are dropped and counted as an overrun). Any number
// of threads may send and receive; close() joins the receive thread before
// the socket is freed.
#pragma once

#include "candriver/CanMessage.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tamsel::candriver::socketcand {

enum class EventKind {
    Frame,      // data or remote frame in `frame`
    ErrorFrame, // "< error DATA >": SocketCAN error class bits in `value`
    Overrun,    // `value` frames were lost before the next frame
    BusOff,     // the hub put this client bus-off
    NoAck,      // the frame `frame.id` found no receiver
};

struct Event {
    EventKind kind = EventKind::Frame;
    CanMessage frame{};
    uint32_t value = 0;
    uint64_t timestampUs = 0; // the gateway's time stamp, 0 when none
};

// What the connection has learnt so far.
struct LinkStatus {
    uint64_t framesReceived = 0;
    uint64_t framesSent = 0;
    uint64_t overrunFrames = 0; // total lost (hub reports + local queue)
    uint64_t noAcks = 0;
    uint64_t errorFrames = 0;
    bool busOff = false;
    bool connected = false;
};

// Parses a gateway address "HOST:PORT/BUS"; parts left out take the value
// of TAMSEL_CANHUB when `useEnvironment`, else 127.0.0.1, 29536 and can0.
// False (and *error) for a bad port or bus name.
bool parseGatewayAddress(const std::string& text, std::string& host, uint16_t& port, std::string& bus,
                         std::string* error = nullptr, bool useEnvironment = true);

class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // TCP connect, "< hi >", "< open BUS >", "< rawmode >". Host is an IPv4
    // address or a name. False with lastError() text on failure.
    bool open(const std::string& host, uint16_t port, const std::string& bus, uint32_t timeoutMs);
    void close();
    bool isOpen() const;

    bool send(const CanMessage& msg);
    bool sendErrorFrame(uint32_t errorClass);
    // Sends "< x_... >" and waits for "< ok >" (true) or a refusal (false).
    bool command(const std::string& body, uint32_t timeoutMs = 3000);

    // Next event within timeoutMs; false on time-out or a closed link.
    bool next(Event& ev, uint32_t timeoutMs);
    // True when the link broke (peer closed or read error) rather than idle.
    bool broken() const;

    LinkStatus status() const;
    uint32_t takeOverruns();
    void clearBusOff();
    std::string lastError() const;

    static constexpr size_t kQueueLimit = 65536;

private:
    void readerLoop();
    void handleMessage(const std::string& text);
    void pushEvent(Event&& ev);
    bool writeAll(const std::string& data);
    void setError(const std::string& text);
    bool readHandshake(const char* expected, uint32_t timeoutMs);

    int m_fd = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex; // queue, replies, status, error text
    std::condition_variable m_cv;
    std::mutex m_txMutex;      // one writer at a time on the socket
    std::mutex m_commandMutex; // one command waiting for its answer
    std::deque<Event> m_events;
    std::deque<bool> m_replies;    // true "< ok >", false a refusal
    uint64_t m_pendingOverrun = 0; // dropped here, not yet reported in order
    uint64_t m_overrunSinceTake = 0;
    uint32_t m_staleReplies = 0; // answers to commands that timed out
    LinkStatus m_status;
    bool m_broken = false;
    bool m_stopping = false;
    std::string m_lastError;
    std::string m_rxBuffer; // used only by the reader thread after open()
};

} // namespace tamsel::candriver::socketcand
