/*
 * Implements the raw-socket port. Open checks that the named interface exists and has a hardware
 * address, then opens a socket for EtherType 0x8892 and keeps its descriptor, interface index and
 * MAC until the destructor closes it. Send addresses each frame by its own first six bytes.
 * Receive returns whole frames until a deadline and passes over the ones this host sent.
 */
#include "profidrive/profinet/L2Port.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/NetInterfaces.h"
#include "platform/RawEthernet.h"

namespace profinet {

std::unique_ptr<RawL2Port> RawL2Port::Open(const std::string& interfaceName, std::string& error, bool* denied) {
    const std::optional<plat::NetInterface> nic = plat::FindNetInterface(interfaceName);
    // An unknown interface, or one without a MAC, fails before any socket is opened, so denied is
    // always false here.
    if (!nic || !nic->hasMac) {
        error = "no Ethernet interface named \"" + interfaceName + "\"";
        if (denied)
            *denied = false;
        return nullptr;
    }
    plat::RawEthernetResult r = plat::OpenRawEthernet(interfaceName, kEtherTypeProfinet);
    if (denied)
        *denied = r.denied;
    if (r.fd < 0) {
        error = r.error;
        return nullptr;
    }
    return std::unique_ptr<RawL2Port>(new RawL2Port(r.fd, r.ifindex, nic->mac, interfaceName));
}

RawL2Port::RawL2Port(int fd, int ifindex, Mac mac, std::string name)
    : m_fd(fd), m_ifindex(ifindex), m_mac(mac), m_name(std::move(name)) {}

RawL2Port::~RawL2Port() { ::close(m_fd); }

bool RawL2Port::Send(const Bytes& frame) {
    // A frame shorter than the 14-byte Ethernet header has no full destination address to copy.
    if (frame.size() < 14)
        return false;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = m_ifindex;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, frame.data(), 6);
    // Ethernet's shortest frame: the padding a NIC would add, so that a
    // capture shows what the wire carries.
    Bytes padded = frame;
    if (padded.size() < 60)
        padded.resize(60, 0);
    for (;;) {
        const ssize_t n = ::sendto(m_fd, padded.data(), padded.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (n == static_cast<ssize_t>(padded.size()))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        // When the send buffer is full, this waits up to 100 ms for room and tries again. A poll
        // that times out or fails, a short send and any other error all give false.
        if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) > 0)
                continue;
        }
        return false;
    }
}

std::optional<Bytes> RawL2Port::Receive(uint32_t timeoutMs) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
    for (;;) {
        uint8_t buf[2048];
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n > 0) {
            // Our own frames come back on a raw socket: never an answer.
            if (from.sll_pkttype == PACKET_OUTGOING)
                continue;
            return Bytes(buf, buf + n);
        }
        if (n < 0 && errno == EINTR)
            continue;
        // This is reached only when nothing was read. The deadline is fixed once at entry, so
        // interruptions and skipped outgoing frames never lengthen the total wait, and poll sleeps
        // at most the time that remains.
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd p{m_fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

} // namespace profinet
