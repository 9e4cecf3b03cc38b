/*
 * Implements the CAN port over a raw PF_CAN socket bound to one interface. open() creates and
 * binds the socket, asks for error frames and the kernel drop counter, and applies any remembered
 * filter. send() and receive() copy the descriptor under m_mutex, then use it outside that lock
 * while holding m_useMutex shared, so close() waits for them before closing. receive() also turns
 * drop-counter changes and error frames into lastError() codes and tracks the bus state.
 */
#include "candriver/socketcan/SocketCanPort.h"

#include "candriver/socketcan/SocketCanConvert.h"

#include <linux/can/raw.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamsel::candriver {

SocketCanPort::SocketCanPort() = default;

// Closing here keeps the socket from outliving the object.
SocketCanPort::~SocketCanPort() { close(); }

// fail() takes m_mutex itself, so it must not be called while m_mutex is held; code that already
// holds it writes m_lastError directly.
void SocketCanPort::fail(uint32_t code, const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_lastError = code;
    m_lastErrorText = text;
}

bool SocketCanPort::open(const std::string& interfaceName, uint32_t /*bitrateKbit*/) {
    // Any earlier socket is closed first, so a failed open leaves the port closed, with the reason
    // in lastError().
    close();
    std::string label = "socketcan:" + interfaceName;
    // IFNAMSIZ counts the terminating null, so a name of IFNAMSIZ characters is rejected.
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ) {
        fail(CanPortCodes::kControllerMissing, label + ": bad interface name");
        return false;
    }
    int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        int e = errno;
        // These two errno values mean the kernel lacks the CAN address family, which gets its own
        // message.
        std::string why = e == EAFNOSUPPORT || e == EPROTONOSUPPORT
                              ? "this kernel has no CAN support (address family PF_CAN unavailable: "
                              : "cannot create a CAN socket (";
        fail(CanPortCodes::kFileAccess, label + ": " + why + std::strerror(e) + ")");
        return false;
    }
    // if_nametoindex returns 0 when no interface has that name; errno is saved at once, before the
    // strings are built.
    unsigned index = ::if_nametoindex(interfaceName.c_str());
    if (index == 0) {
        int e = errno;
        fail(CanPortCodes::kControllerMissing,
             label + ": no CAN interface named \"" + interfaceName + "\" (" + std::strerror(e) + ")");
        ::close(fd);
        return false;
    }
    // Error frames of every class and the per-frame drop counter are requested here; receive()
    // depends on both for its error codes and gap detection.
    can_err_mask_t errMask = CAN_ERR_MASK;
    ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errMask, sizeof errMask);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = int(index);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        fail(CanPortCodes::kControllerMissing, label + ": cannot bind: " + std::strerror(e));
        ::close(fd);
        return false;
    }
    // The same lock order as close() and send(): m_useMutex first, then m_mutex.
    std::unique_lock use(m_useMutex);
    std::lock_guard lock(m_mutex);
    m_fd = fd;
    m_name = label;
    m_state = CanBusState::ErrorActive;
    m_dropCount = 0;
    m_lastError = CanPortCodes::kNothingToReport;
    m_lastErrorText.clear();
    // A filter set while the port was closed is remembered and installed on the new socket here.
    if (m_filter.active) {
        auto filters = socketcan::makeFilters(m_filter.code, m_filter.mask, m_filter.codeXtd, m_filter.maskXtd);
        ::setsockopt(m_fd, SOL_CAN_RAW, CAN_RAW_FILTER, filters.data(), socklen_t(filters.size() * sizeof(can_filter)));
    }
    return true;
}

void SocketCanPort::close() {
    // Setting m_closing before waiting makes receivers leave their poll loop within one 100 ms
    // slice and drop their shared lock; it is cleared once the exclusive lock is held, and later
    // callers then see m_fd as -1.
    m_closing = true;
    std::unique_lock use(m_useMutex);
    m_closing = false;
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    // The stashed frame belongs to the old socket and must not be delivered after a reopen.
    m_hasStash = false;
}

bool SocketCanPort::isOpen() const {
    std::lock_guard lock(m_mutex);
    return m_fd >= 0;
}

// The caller must hold m_mutex. While the port is closed the filter is only remembered and true is
// returned; open() applies it.
bool SocketCanPort::applyFilter() {
    if (m_fd < 0)
        return true;
    int rc;
    if (m_filter.active) {
        auto filters = socketcan::makeFilters(m_filter.code, m_filter.mask, m_filter.codeXtd, m_filter.maskXtd);
        rc = ::setsockopt(m_fd, SOL_CAN_RAW, CAN_RAW_FILTER, filters.data(),
                          socklen_t(filters.size() * sizeof(can_filter)));
    } else {
        // A filter with id 0 and mask 0 matches every frame, which restores reception of all
        // traffic.
        can_filter all{0, 0};
        rc = ::setsockopt(m_fd, SOL_CAN_RAW, CAN_RAW_FILTER, &all, sizeof all);
    }
    if (rc != 0) {
        m_lastError = CanPortCodes::kOtherFault;
        m_lastErrorText = m_name + ": cannot set the acceptance filter: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool SocketCanPort::setAcceptanceFilter(uint32_t code, uint32_t mask, uint32_t codeXtd, uint32_t maskXtd) {
    std::lock_guard lock(m_mutex);
    // The filter is remembered even if the kernel refuses it, so a later open() tries it again.
    m_filter = AcceptanceFilter{true, code, mask, codeXtd, maskXtd};
    return applyFilter();
}

void SocketCanPort::clearAcceptanceFilter() {
    std::lock_guard lock(m_mutex);
    m_filter = AcceptanceFilter{};
    // The result is dropped; a failure shows only in lastError() and lastErrorText().
    applyFilter();
}

bool SocketCanPort::send(const CanMessage& msg) {
    // The shared lock keeps close() from closing the descriptor during the send.
    std::shared_lock use(m_useMutex);
    int fd;
    {
        std::lock_guard lock(m_mutex);
        fd = m_fd;
        if (fd < 0) {
            m_lastError = CanPortCodes::kInvalidHandle;
            m_lastErrorText = m_name + ": port not open";
            return false;
        }
    }
    can_frame f = socketcan::toCanFrame(msg);
    // MSG_DONTWAIT makes a full transmit queue fail at once with EAGAIN or ENOBUFS, mapped to
    // kTxQueueFull below; MSG_NOSIGNAL suppresses SIGPIPE.
    ssize_t n = ::send(fd, &f, sizeof f, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == ssize_t(sizeof f))
        return true;
    int e = errno;
    fail(e == EAGAIN || e == ENOBUFS ? CanPortCodes::kTxQueueFull : CanPortCodes::kOtherFault,
         m_name + ": send failed: " + std::strerror(e));
    return false;
}

bool SocketCanPort::receive(CanMessage& msg, uint32_t timeoutMs) {
    std::shared_lock use(m_useMutex);
    int fd;
    {
        std::lock_guard lock(m_mutex);
        fd = m_fd;
        if (fd < 0) {
            m_lastError = CanPortCodes::kInvalidHandle;
            m_lastErrorText = m_name + ": port not open";
            return false;
        }
    }
    {
        // A frame kept back after a reported gap is returned before the socket is read. If it was
        // an error frame, it is dropped and reading goes on.
        std::lock_guard lock(m_mutex);
        if (m_hasStash) {
            m_hasStash = false;
            if (socketcan::fromCanFrame(m_stash, msg)) {
                m_lastError = CanPortCodes::kNothingToReport;
                return true;
            }
        }
    }
    // With timeoutMs 0 the loop makes a single poll with no wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (m_closing) {
            fail(CanPortCodes::kInvalidHandle, m_name + ": port closed while receiving");
            return false;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // Polling in slices of at most 100 ms lets m_closing be checked; a 250 ms timeout polls
        // for 100, 100 and about 50 ms. A timeout, or a poll error other than EINTR, ends with
        // kNothingToReport and empty text.
        int pr = ::poll(&p, 1, int(std::clamp<int64_t>(left, 0, 100)));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr == 0 && left > 100)
            continue;
        if (pr <= 0) {
            fail(CanPortCodes::kNothingToReport, "");
            return false;
        }
        can_frame f;
        // Room for one ancillary item of a uint32_t, the SO_RXQ_OVFL drop counter.
        char control[CMSG_SPACE(sizeof(uint32_t))];
        iovec iov{&f, sizeof f};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT);
        // EAGAIN can follow a successful poll, for example when another receiver took the frame
        // first, so the loop waits again.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < ssize_t(sizeof f)) {
            fail(CanPortCodes::kFileAccess, m_name + ": receive failed: " + std::strerror(errno));
            return false;
        }
        std::lock_guard lock(m_mutex);
        bool gap = false;
        // The counter is the socket's running drop total, so the change since the last frame is
        // the loss; with m_dropCount 3 and drops 7 the text says 4 frames were lost. Unsigned
        // subtraction still gives the right count if the counter wraps.
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                uint32_t drops;
                std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                if (drops != m_dropCount) {
                    m_lastErrorText =
                        m_name + ": " + std::to_string(drops - m_dropCount) + " frames lost in the kernel queue";
                    m_dropCount = drops;
                    gap = true;
                }
            }
        }
        if (gap) {
            // The loss is reported first; the frame that follows the gap is
            // kept for the next call.
            m_stash = f;
            m_hasStash = true;
            m_lastError = CanPortCodes::kRxOverrun;
            return false;
        }
        if (socketcan::fromCanFrame(f, msg)) {
            m_lastError = CanPortCodes::kNothingToReport;
            return true;
        }
        // Error frames that mean nothing for the port are skipped, and the wait continues against
        // the same deadline.
        auto r = socketcan::mapErrorFrame(f);
        if (!r.report)
            continue;
        if (r.changesState) {
            // A state-changing report equal to the current state is suppressed, so repeated
            // error-passive frames are reported once; kErrorActive is always reported, for example
            // after a restart.
            if (r.state == m_state && r.code != CanPortCodes::kErrorActive)
                continue;
            m_state = r.state;
        }
        m_lastError = r.code;
        // The error class is written in decimal.
        m_lastErrorText = m_name + ": controller reports error class " + std::to_string(f.can_id & CAN_ERR_MASK);
        return false;
    }
}

uint32_t SocketCanPort::lastError() const {
    std::lock_guard lock(m_mutex);
    return m_lastError;
}

std::string SocketCanPort::lastErrorText() const {
    std::lock_guard lock(m_mutex);
    return m_lastErrorText;
}

CanBusState SocketCanPort::busState() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

bool SocketCanPort::resetController() {
    // Restarting a controller needs netlink and privileges; the interface's
    // own restart-ms setting does it. Only the remembered state is cleared.
    std::lock_guard lock(m_mutex);
    m_state = CanBusState::ErrorActive;
    // The remembered state is reset even when the port is closed; the result says only whether a
    // socket is open.
    return m_fd >= 0;
}

std::string SocketCanPort::name() const {
    std::lock_guard lock(m_mutex);
    return m_name;
}

} // namespace tamsel::candriver
