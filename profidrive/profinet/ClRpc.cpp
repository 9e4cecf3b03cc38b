/*
 * Builds and parses connectionless DCE RPC packets and runs calls over UDP for the PROFINET
 * client. EncodeRpc lays out the fixed header followed by the body, and DecodeRpc reverses it,
 * keeping the byte order named in the header's representation byte. UdpSocketTransport owns a
 * connected non-blocking UDP socket plus an eventfd; Interrupt makes every Receive return empty
 * until Resume clears it. ClRpcClient::Call numbers each call with a new sequence and sends it
 * through sendRequest, fragmenting if needed. It then waits, resending on each attempt's timeout,
 * and matches answers by activity and sequence until a whole response, a fault or reject, the
 * overall time limit or Abandon ends the call.
 */
#include "profidrive/profinet/ClRpc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/NetInterfaces.h"
#include "platform/Text.h"

namespace profinet {

namespace {

// Writes v as two bytes, low byte first when le is set: 0x1234 gives 34 12, otherwise 12 34.
void put16(Bytes& b, uint16_t v, bool le) {
    if (le) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    } else {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
    }
}
// Built from two put16 calls in the same order, so 0x11223344 with le gives 44 33 22 11.
void put32(Bytes& b, uint32_t v, bool le) {
    if (le) {
        put16(b, static_cast<uint16_t>(v), true);
        put16(b, static_cast<uint16_t>(v >> 16), true);
    } else {
        put16(b, static_cast<uint16_t>(v >> 16), false);
        put16(b, static_cast<uint16_t>(v), false);
    }
}
uint16_t get16(const uint8_t* p, bool le) {
    return le ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
}
// Reverses put32: the same two halves in the same order, widened before the shift so the high half
// is not lost.
uint32_t get32(const uint8_t* p, bool le) {
    return le ? (get16(p, true) | static_cast<uint32_t>(get16(p + 2, true)) << 16)
              : (static_cast<uint32_t>(get16(p, false)) << 16 | get16(p + 2, false));
}

} // namespace

Bytes EncodeRpc(const RpcHeader& h, const Bytes& body) {
    const bool le = h.littleEndian;
    Bytes b;
    b.reserve(kRpcHeaderBytes + body.size());
    b.push_back(4);
    b.push_back(h.ptype);
    b.push_back(h.flags1);
    b.push_back(h.flags2);
    // The data representation byte is 0x10 for little-endian integers and 0x00 for big-endian;
    // DecodeRpc reads only its high nibble back.
    b.push_back(le ? 0x10 : 0x00); // integers; ASCII characters
    b.push_back(0x00);             // IEEE floating point
    b.push_back(0x00);
    b.push_back(static_cast<uint8_t>(h.serial >> 8));
    h.object.Put(b, le);
    h.interface.Put(b, le);
    h.activity.Put(b, le);
    put32(b, h.serverBoot, le);
    put32(b, h.interfaceVersion, le);
    put32(b, h.sequence, le);
    put16(b, h.opnum, le);
    put16(b, h.interfaceHint, le);
    put16(b, h.activityHint, le);
    // The fragment length field holds only the body's size, truncated to 16 bits, not the
    // header's.
    put16(b, static_cast<uint16_t>(body.size()), le);
    put16(b, h.fragment, le);
    b.push_back(h.authProtocol);
    b.push_back(static_cast<uint8_t>(h.serial));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Returns nothing when the buffer is shorter than the header, when the version byte is not 4, or
// when the length field claims more body than arrived. Bytes beyond that length are dropped.
std::optional<std::pair<RpcHeader, Bytes>> DecodeRpc(const Bytes& d) {
    if (d.size() < kRpcHeaderBytes || d[0] != 4)
        return std::nullopt;
    RpcHeader h;
    h.ptype = d[1];
    h.flags1 = d[2];
    h.flags2 = d[3];
    const bool le = (d[4] & 0xF0) == 0x10;
    h.littleEndian = le;
    // The serial is rebuilt from offset 7 (high) and offset 79 (low), the same two places
    // EncodeRpc uses.
    h.serial = static_cast<uint32_t>(d[7]) << 8 | d[79];
    h.object = Uuid::Get(&d[8], le);
    h.interface = Uuid::Get(&d[24], le);
    h.activity = Uuid::Get(&d[40], le);
    h.serverBoot = get32(&d[56], le);
    h.interfaceVersion = get32(&d[60], le);
    h.sequence = get32(&d[64], le);
    h.opnum = get16(&d[68], le);
    h.interfaceHint = get16(&d[70], le);
    h.activityHint = get16(&d[72], le);
    const size_t length = get16(&d[74], le);
    h.fragment = get16(&d[76], le);
    h.authProtocol = d[78];
    if (d.size() < kRpcHeaderBytes + length)
        return std::nullopt;
    return std::make_pair(h,
                          Bytes(d.begin() + kRpcHeaderBytes, d.begin() + static_cast<long>(kRpcHeaderBytes + length)));
}

// Names the listed RPC reject and fault codes; any other code is shown as hex, e.g. 0x1C010001
// becomes "status 0x1c010001".
std::string RpcStatusText(uint32_t status) {
    switch (status) {
    case 0x1C010002:
        return "nca_s_op_rng_error (no such operation)";
    case 0x1C010003:
        return "nca_s_unk_if (unknown interface)";
    case 0x1C010006:
        return "nca_s_wrong_boot_time";
    case 0x1C010009:
        return "nca_s_you_crashed";
    case 0x1C01000B:
        return "nca_s_proto_error";
    case 0x1C010013:
        return "nca_s_out_args_too_big";
    case 0x1C010014:
        return "nca_s_server_too_busy";
    case 0x1C010017:
        return "nca_s_unsupported_type";
    case 0x1C000001:
        return "nca_s_fault_int_div_by_zero";
    case 0x1C00001B:
        return "nca_s_fault_remote_no_memory";
    default:
        return plat::format("status 0x%08x", status);
    }
}

// ----- transport -----

std::unique_ptr<UdpSocketTransport> UdpSocketTransport::Connect(uint32_t ip, uint16_t port, std::string& error) {
    // The socket is non-blocking, so Receive's recv never blocks; all waiting happens in poll with
    // a deadline.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = plat::format("UDP socket: %s", std::strerror(errno));
        return nullptr;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ip);
    // Connecting the UDP socket fixes the peer, so send needs no address and recv takes datagrams
    // only from that peer.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        error = plat::format("UDP to %s:%u: %s", plat::FormatIpv4(ip).c_str(), port, std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        error = plat::format("eventfd: %s", std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    // After connect the kernel has chosen the local address toward ip; getsockname reads it so the
    // transport can report it.
    sockaddr_in me{};
    socklen_t length = sizeof me;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &length);
    return std::unique_ptr<UdpSocketTransport>(new UdpSocketTransport(fd, wake, ntohl(me.sin_addr.s_addr)));
}

UdpSocketTransport::~UdpSocketTransport() {
    ::close(m_fd);
    ::close(m_wakeFd);
}

// Adds 1 to the eventfd counter, which makes it readable and wakes any Receive blocked in poll.
void UdpSocketTransport::Interrupt() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

// Reading the eventfd resets its counter to zero, so later Receive calls wait normally again.
void UdpSocketTransport::Resume() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
}

bool UdpSocketTransport::Send(const Bytes& datagram) {
    for (;;) {
        const ssize_t n = ::send(m_fd, datagram.data(), datagram.size(), 0);
        if (n == static_cast<ssize_t>(datagram.size()))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        // A refused port (ICMP) or a full buffer: the datagram is lost,
        // which the retransmission covers.
        return n < 0 && (errno == ECONNREFUSED || errno == EAGAIN || errno == ENOBUFS);
    }
}

// Returns a datagram as soon as one is queued, even after an Interrupt. Otherwise it polls the
// socket and the eventfd until timeoutMs has passed on the steady clock, and returns nothing on
// timeout, on interruption or on any other recv error.
std::optional<Bytes> UdpSocketTransport::Receive(uint32_t timeoutMs) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
    for (;;) {
        uint8_t buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n >= 0)
            return Bytes(buf, buf + n);
        // ECONNREFUSED, from an earlier ICMP refusal, is treated like "nothing yet" so that the
        // wait continues until the deadline.
        if (errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED)
            return std::nullopt;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        ::poll(p, 2, static_cast<int>(left));
        // The eventfd stays readable until Resume: interrupted for good.
        if (p[1].revents & POLLIN)
            return std::nullopt;
    }
}

// ----- client -----

ClRpcClient::ClRpcClient(UdpTransport& transport, plat::Clock& clock, Uuid object, Uuid interface)
    : m_transport(transport), m_clock(clock), m_object(object), m_interface(interface), m_activity(Uuid::Random()) {}

// Sends the request once per call: whole when the body fits in one fragment, otherwise as numbered
// fragments that share the same sequence and carry one serial each.
void ClRpcClient::sendRequest(uint16_t opnum, const Bytes& body, bool idempotent) {
    RpcHeader h;
    h.ptype = rpc::kRequest;
    h.object = m_object;
    h.interface = m_interface;
    h.activity = m_activity;
    h.serverBoot = m_serverBoot;
    h.sequence = m_sequence;
    h.opnum = opnum;
    // The fragment size is at least 8 bytes, so a zero setting cannot make the division below
    // divide by zero.
    const size_t max = std::max<size_t>(m_timing.maxFragmentBody, 8);
    if (body.size() <= max) {
        h.flags1 = idempotent ? rpc::kIdempotent : 0;
        h.serial = m_serial++;
        m_transport.Send(EncodeRpc(h, body));
        return;
    }
    // Fragments: none but the last asks for an acknowledgement.
    const size_t count = (body.size() + max - 1) / max;
    for (size_t i = 0; i < count; ++i) {
        const bool last = i + 1 == count;
        h.flags1 = static_cast<uint8_t>(rpc::kFragment | (last ? rpc::kLastFragment : rpc::kNoFack) |
                                        (idempotent ? rpc::kIdempotent : 0));
        h.fragment = static_cast<uint16_t>(i);
        h.serial = m_serial++;
        const auto from = body.begin() + static_cast<long>(i * max);
        const auto to = last ? body.end() : from + static_cast<long>(max);
        m_transport.Send(EncodeRpc(h, Bytes(from, to)));
        ++fragmentsSent;
    }
}

void ClRpcClient::Abandon() {
    m_abandoned.store(true);
    m_transport.Interrupt();
}

void ClRpcClient::Resume() {
    m_abandoned.store(false);
    m_transport.Resume();
}

// Returns ok with the reassembled body, or an error marked timedOut or abandoned, or an error text
// for a fault or reject.
ClRpcClient::Result ClRpcClient::Call(uint16_t opnum, const Bytes& body, bool idempotent) {
    Result r;
    const auto givenUp = [&r] {
        r.abandoned = true;
        r.error = "the call was given up (stop)";
        return r;
    };
    if (m_abandoned.load())
        return givenUp();
    // One sequence per call, kept across retransmissions, so an answer to any attempt matches and
    // answers to earlier calls are skipped.
    ++m_sequence;
    const uint32_t start = m_clock.tickMs();
    std::map<uint16_t, Bytes> fragments;
    std::optional<uint16_t> lastFragment;
    for (int attempt = 0; attempt < m_timing.attempts; ++attempt) {
        if (attempt > 0)
            ++retransmissions;
        sendRequest(opnum, body, idempotent);
        uint32_t attemptStart = m_clock.tickMs();
        for (;;) {
            if (m_abandoned.load())
                return givenUp();
            const uint32_t now = m_clock.tickMs();
            // The tick differences are unsigned, so they stay correct across a wrap of tickMs.
            if (now - start >= m_timing.maxCallMs) {
                r.timedOut = true;
                r.error = plat::format("no answer within %u ms", m_timing.maxCallMs);
                return r;
            }
            const uint32_t waited = now - attemptStart;
            if (waited >= m_timing.attemptMs)
                break;
            // Waits no longer than the smaller of this attempt's remainder and the call's
            // remainder: with attemptMs 500, 200 ms waited, maxCallMs 1000 and 900 ms elapsed, it
            // waits 100 ms.
            const uint32_t left = std::min(m_timing.attemptMs - waited, m_timing.maxCallMs - (now - start));
            std::optional<Bytes> datagram = m_transport.Receive(left);
            if (!datagram)
                continue;
            auto pdu = DecodeRpc(*datagram);
            if (!pdu)
                continue;
            const RpcHeader& h = pdu->first;
            if (h.activity != m_activity || h.sequence != m_sequence)
                continue; // an earlier call's late answer
            switch (h.ptype) {
            case rpc::kWorking:
                // Alive and busy: this attempt's wait starts again.
                attemptStart = m_clock.tickMs();
                continue;
            case rpc::kNocall:
                // The request was lost: send it again at once.
                attemptStart = m_clock.tickMs() - m_timing.attemptMs;
                continue;
            case rpc::kFault:
            case rpc::kReject: {
                // The status is the body's first 4 bytes in the answer's byte order; a shorter
                // body gives 0.
                const uint32_t status = pdu->second.size() >= 4 ? get32(pdu->second.data(), h.littleEndian) : 0;
                r.error = std::string(h.ptype == rpc::kFault ? "the device answered with a fault: "
                                                             : "the device rejected the call: ") +
                          RpcStatusText(status);
                return r;
            }
            case rpc::kResponse:
                break;
            default:
                continue;
            }
            // The server boot time from each response is kept and sent with later requests.
            m_serverBoot = h.serverBoot;
            if (!(h.flags1 & rpc::kFragment)) {
                r.ok = true;
                r.body = std::move(pdu->second);
                return r;
            }
            ++fragmentsReceived;
            // Keyed by fragment number, so a resent fragment replaces its copy, and the map's
            // order concatenates the body in fragment order.
            fragments[h.fragment] = std::move(pdu->second);
            if (h.flags1 & rpc::kLastFragment)
                lastFragment = h.fragment;
            if (!(h.flags1 & (rpc::kNoFack | rpc::kLastFragment))) {
                // The server asked to hear which fragments came.
                RpcHeader ack = h;
                ack.ptype = rpc::kFack;
                ack.flags1 = 0;
                ack.serial = m_serial++;
                // The acknowledgement body is 16 zero bytes: 2 bytes here plus the 14 added in the
                // loop.
                Bytes fack{0, 0};
                for (int i = 0; i < 2 + 4 + 4 + 2 + 2; ++i)
                    fack.push_back(0);
                m_transport.Send(EncodeRpc(ack, fack));
            }
            // Complete when the last fragment is known and as many distinct numbers have arrived;
            // with last fragment 2 that is 0, 1 and 2.
            if (lastFragment && fragments.size() == static_cast<size_t>(*lastFragment) + 1) {
                for (auto& [number, data] : fragments)
                    r.body.insert(r.body.end(), data.begin(), data.end());
                r.ok = true;
                return r;
            }
        }
    }
    // Reached only when every attempt's wait ran out before maxCallMs did.
    r.timedOut = true;
    r.error = plat::format("no answer after %d requests of %u ms each", m_timing.attempts, m_timing.attemptMs);
    return r;
}

} // namespace profinet
