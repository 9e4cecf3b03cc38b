// DCE/RPC over UDP (the connectionless protocol) as PROFINET's record
// access uses it, client side. Every PDU starts with an 80-byte header:
//   rpc_vers 4, ptype, flags1, flags2, drep[3], serial_hi,
//   object UUID, interface UUID, activity UUID, server boot time,
//   interface version, sequence number, opnum, interface hint,
//   activity hint, body length, fragment number, auth protocol, serial_lo
// in the byte order drep[0] names (0x10: little-endian, as we send).
// A call is one request (fragmented when its body is longer than a
// fragment may be) and one response (reassembled from its fragments); the
// request goes out again when no answer came in time, the server's
// "working" stretches the wait, and every wait has its bound.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "profidrive/profinet/Uuid.h"

namespace profinet {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kPnioUdpPort = 34964;
inline constexpr size_t kRpcHeaderBytes = 80;

namespace rpc {
inline constexpr uint8_t kRequest = 0, kPing = 1, kResponse = 2, kFault = 3, kWorking = 4, kNocall = 5, kReject = 6,
                         kAck = 7, kFack = 9;
inline constexpr uint8_t kLastFragment = 0x02, kFragment = 0x04, kNoFack = 0x08, kIdempotent = 0x20;
} // namespace rpc

struct RpcHeader {
    uint8_t ptype = rpc::kRequest;
    uint8_t flags1 = 0, flags2 = 0;
    bool littleEndian = true;
    uint32_t serial = 0; // serial_hi and serial_lo
    Uuid object, interface, activity;
    uint32_t serverBoot = 0;
    uint32_t interfaceVersion = 1;
    uint32_t sequence = 0;
    uint16_t opnum = 0;
    uint16_t interfaceHint = 0xFFFF, activityHint = 0xFFFF;
    uint16_t fragment = 0;
    uint8_t authProtocol = 0;
};

Bytes EncodeRpc(const RpcHeader& header, const Bytes& body);
// Header and body; nothing when it is no version 4 PDU or its body does
// not fit the datagram.
std::optional<std::pair<RpcHeader, Bytes>> DecodeRpc(const Bytes& datagram);
// The fault and reject status codes' names (nca_s_...).
std::string RpcStatusText(uint32_t status);

// One UDP peer: the device's port 34964.
class UdpTransport {
public:
    virtual ~UdpTransport() = default;
    virtual bool Send(const Bytes& datagram) = 0;
    virtual std::optional<Bytes> Receive(uint32_t timeoutMs) = 0;
    // From another thread: a Receive waiting now, and every later one,
    // returns at once with nothing, until Resume.
    virtual void Interrupt() {}
    virtual void Resume() {}
};

// A connected UDP socket; UDP needs no capability.
class UdpSocketTransport final : public UdpTransport {
public:
    // ip host order; nullptr with the reason in error.
    static std::unique_ptr<UdpSocketTransport> Connect(uint32_t ip, uint16_t port, std::string& error);
    ~UdpSocketTransport() override;
    bool Send(const Bytes& datagram) override;
    std::optional<Bytes> Receive(uint32_t timeoutMs) override;
    void Interrupt() override;
    void Resume() override;
    // The local address the kernel chose for the peer, host order.
    uint32_t LocalIp() const { return m_localIp; }

private:
    UdpSocketTransport(int fd, int wakeFd, uint32_t localIp) : m_fd(fd), m_wakeFd(wakeFd), m_localIp(localIp) {}
    int m_fd;
    int m_wakeFd; // an eventfd: readable while interrupted
    uint32_t m_localIp;
};

struct RpcTiming {
    uint32_t attemptMs = 1000;     // wait for an answer before the request goes out again
    int attempts = 3;              // sends of one request at most
    uint32_t maxCallMs = 15000;    // "working" stretches the wait, never beyond this
    size_t maxFragmentBody = 1384; // a datagram of 1464 bytes stays in one Ethernet frame
};

class ClRpcClient {
public:
    ClRpcClient(UdpTransport& transport, plat::Clock& clock, Uuid object, Uuid interface);

    struct Result {
        bool ok = false;
        Bytes body;        // the response's body, reassembled
        std::string error; // why not
        bool timedOut = false;
        bool abandoned = false; // given up by Abandon
    };
    Result Call(uint16_t opnum, const Bytes& body, bool idempotent = false);

    // From another thread: the call in flight ends at once, given up, and
    // so does every later one until Resume (a new run's start).
    void Abandon();
    void Resume();
    bool Abandoned() const { return m_abandoned.load(); }

    RpcTiming& timing() { return m_timing; }
    const Uuid& activity() const { return m_activity; }
    uint32_t sequence() const { return m_sequence; }
    // Counters for tests and traces.
    uint64_t retransmissions = 0, fragmentsSent = 0, fragmentsReceived = 0;

private:
    void sendRequest(uint16_t opnum, const Bytes& body, bool idempotent);

    UdpTransport& m_transport;
    plat::Clock& m_clock;
    Uuid m_object, m_interface, m_activity;
    uint32_t m_sequence = 0;
    uint32_t m_serial = 0;
    uint32_t m_serverBoot = 0;
    RpcTiming m_timing;
    std::atomic<bool> m_abandoned{false};
};

} // namespace profinet
