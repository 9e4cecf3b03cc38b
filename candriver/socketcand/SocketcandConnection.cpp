/*
 * Runs the client side of a socketcand raw-mode link. connectTcp opens the socket, and open()
 * performs the hi/open/rawmode handshake on the calling thread before handing the socket and the
 * leftover buffer to a receive thread running readerLoop. That thread decodes each message in
 * handleMessage: frames and extension reports become queued events, and command answers become
 * queued replies for command(). Consumers take events with next(), and senders go through
 * writeAll, which holds m_txMutex so messages from several threads never interleave. m_mutex
 * guards the queues, status and error text, and m_cv wakes both next() and command() waiters;
 * where both locks are taken, m_txMutex comes first.
 */
#include "candriver/socketcand/SocketcandConnection.h"

#include "candriver/socketcand/SocketcandCodec.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamsel::candriver::socketcand {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, clamped to 0 so a passed deadline makes poll() return at
// once instead of getting a negative, endless timeout.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// Connects with a bounded wait; returns the socket (blocking again) or -1.
int connectTcp(const std::string& host, uint16_t port, uint32_t timeoutMs, std::string& error) {
    // AF_UNSPEC accepts both IPv4 and IPv6 results, and each address is tried in order until one
    // connects.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return -1;
    }
    // One deadline covers all addresses together, so a slow first address leaves less time for the
    // later ones.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int fd = -1;
    // This default text is kept when no address even yields a socket; each failed connect below
    // overwrites it with the errno reason.
    error = "cannot connect to " + host + ":" + service;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        // Non-blocking, so connect() returns EINPROGRESS instead of waiting for the system's own
        // connect timeout.
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0)
            continue;
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        // A pending connect has finished once the socket turns writable, and SO_ERROR then tells
        // success from refusal. errno is set for the message below: ETIMEDOUT when poll timed out,
        // else the socket error or poll's own error.
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int pr;
            do {
                pr = ::poll(&p, 1, remainingMs(deadline));
            } while (pr < 0 && errno == EINTR);
            int soerr = 0;
            socklen_t len = sizeof soerr;
            if (pr == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0)
                r = 0;
            else
                errno = pr == 0 ? ETIMEDOUT : (soerr ? soerr : errno);
        }
        // r stays non-zero after an immediate failure other than EINPROGRESS, which leaves
        // connect's errno for the message.
        if (r == 0)
            break;
        error = "cannot connect to " + host + ":" + service + ": " + std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    // The socket goes back to blocking mode for readerLoop's recv(), and writeAll adds
    // MSG_DONTWAIT per call. TCP_NODELAY sends each short message at once instead of holding it
    // back to coalesce.
    if (fd >= 0) {
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

} // namespace

namespace {

// Overwrites host, port and bus only with parts present in text, so callers can layer it over
// defaults. Example: "gw:1234/can1" gives gw, 1234 and can1, while ":/vcan0" changes only the bus.
bool splitAddress(const std::string& text, std::string& host, uint16_t& port, std::string& bus, std::string* error) {
    std::string rest = text;
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        std::string b = rest.substr(slash + 1);
        rest.erase(slash);
        if (!b.empty())
            bus = b;
    }
    // The bus is checked whether it came from text or from an earlier value; spaces and angle
    // brackets would break the framing of "< open BUS >".
    if (bus.size() > 16 || bus.find_first_of(" <>\t") != std::string::npos) {
        if (error)
            *error = "bad bus name \"" + bus + "\" in \"" + text + "\" (at most 16 characters)";
        return false;
    }
    // The last colon splits off the port, after the bus has already been removed.
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        std::string p = rest.substr(colon + 1);
        rest.erase(colon);
        if (!p.empty()) {
            char* end = nullptr;
            unsigned long v = std::strtoul(p.c_str(), &end, 10);
            // strtoul would accept leading spaces or a sign, so the first character must be a
            // digit. "-1", "+80", "0", "70000" and "80x" are all rejected.
            if (*end != '\0' || v == 0 || v > 65535 || p[0] < '0' || p[0] > '9') {
                if (error)
                    *error = "bad port \"" + p + "\" in \"" + text + "\"";
                return false;
            }
            port = uint16_t(v);
        }
    }
    if (!rest.empty())
        host = rest;
    return true;
}

} // namespace

bool parseGatewayAddress(const std::string& text, std::string& host, uint16_t& port, std::string& bus,
                         std::string* error, bool useEnvironment) {
    // Precedence is these defaults, then TAMSEL_CANHUB over them, then text over both, because
    // each splitAddress pass changes only the parts it finds.
    host = "127.0.0.1";
    port = 29536;
    bus = "can0";
    if (useEnvironment) {
        const char* env = std::getenv("TAMSEL_CANHUB");
        // An empty variable counts as unset.
        if (env && *env && !splitAddress(env, host, port, bus, error)) {
            if (error)
                *error = "TAMSEL_CANHUB: " + *error;
            return false;
        }
    }
    return splitAddress(text, host, port, bus, error);
}

Connection::Connection() = default;

Connection::~Connection() { close(); }

void Connection::setError(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_lastError = text;
}

std::string Connection::lastError() const {
    std::lock_guard lock(m_mutex);
    return m_lastError;
}

// Runs on the calling thread before the receive thread exists, so it uses m_rxBuffer without a
// lock.
bool Connection::readHandshake(const char* expected, uint32_t timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Take one message at a time: what follows the handshake belongs to
        // the receive thread and stays in the buffer.
        size_t open = m_rxBuffer.find('<');
        // Text before '<' goes into `one` and extractMessages skips it. The body must equal
        // expected exactly, e.g. "ok" from "< ok >".
        size_t close = open == std::string::npos ? std::string::npos : m_rxBuffer.find('>', open);
        if (close != std::string::npos) {
            std::string one = m_rxBuffer.substr(0, close + 1);
            m_rxBuffer.erase(0, close + 1);
            auto msgs = extractMessages(one);
            if (msgs.size() == 1 && msgs[0] == expected)
                return true;
            setError(std::string("expected \"< ") + expected + " >\" from the gateway, got \"<" +
                     (msgs.empty() ? std::string() : " " + msgs[0] + " ") + ">\"");
            return false;
        }
        // Bounds the wait for a greeting by size as well as by time, matching the default limit of
        // extractMessages.
        if (m_rxBuffer.size() > 4096) {
            setError("gateway sent no protocol greeting");
            return false;
        }
        pollfd p{m_fd, POLLIN, 0};
        int pr = ::poll(&p, 1, remainingMs(deadline));
        // EINTR restarts the wait with the time left to the same deadline.
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0) {
            setError(std::string("no \"< ") + expected + " >\" from the gateway within " + std::to_string(timeoutMs) +
                     " ms");
            return false;
        }
        char buf[512];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        // 0 is an orderly close by the gateway and a negative value is a receive error; both end
        // the handshake.
        if (n <= 0) {
            setError(std::string("gateway closed the connection while waiting for \"< ") + expected + " >\"");
            return false;
        }
        m_rxBuffer.append(buf, size_t(n));
    }
}

// Any earlier link is torn down first, joining its receive thread, so m_rxBuffer and the state
// below are no longer shared.
bool Connection::open(const std::string& host, uint16_t port, const std::string& bus, uint32_t timeoutMs) {
    close();
    // Stricter than splitAddress, since an empty bus is refused here.
    if (bus.empty() || bus.size() > 16 || bus.find_first_of(" <>\t") != std::string::npos) {
        setError("bad bus name \"" + bus + "\" (1 to 16 characters, no spaces)");
        return false;
    }
    std::string err;
    int fd = connectTcp(host, port, timeoutMs, err);
    if (fd < 0) {
        setError(err);
        return false;
    }
    {
        // m_fd is written under both locks because writeAll reads it under m_txMutex, while next()
        // and isOpen() read it under m_mutex.
        std::lock_guard tx(m_txMutex);
        std::lock_guard lock(m_mutex);
        m_fd = fd;
    }
    m_rxBuffer.clear();
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
        m_replies.clear();
        m_pendingOverrun = 0;
        m_overrunSinceTake = 0;
        m_staleReplies = 0;
        m_status = LinkStatus{};
        m_broken = false;
        m_stopping = false;
        m_lastError.clear();
    }
    // Each step needs the one before it: short-circuit evaluation stops at the first failure,
    // whose text is left in lastError().
    bool ok = readHandshake("hi", timeoutMs) && writeAll("< open " + bus + " >") && readHandshake("ok", timeoutMs) &&
              writeAll("< rawmode >") && readHandshake("ok", timeoutMs);
    if (!ok) {
        // The reason is read before the socket is closed, then stored again with the bus name
        // appended.
        std::string why = lastError() + " (bus \"" + bus + "\")";
        {
            std::lock_guard tx(m_txMutex);
            std::lock_guard lock(m_mutex);
            ::close(m_fd);
            m_fd = -1;
        }
        setError(why);
        return false;
    }
    // Tells a gateway that holds frames back after the rawmode answer that
    // it has been read; the echo that comes back carries nothing.
    writeAll("< echo >\n");
    {
        std::lock_guard lock(m_mutex);
        m_status.connected = true;
    }
    // Frames that came with the last handshake reply.
    for (auto& body : extractMessages(m_rxBuffer))
        handleMessage(body);
    // Started last, so the thread takes over m_rxBuffer only after this thread is done with it;
    // creating the thread orders these earlier writes before its first read.
    m_reader = std::thread([this] { readerLoop(); });
    return true;
}

// Returns at once when nothing is open, as after a failed open(), where no receive thread was
// started.
void Connection::close() {
    int fd;
    {
        std::lock_guard lock(m_mutex);
        if (m_fd < 0)
            return;
        fd = m_fd;
        // m_stopping makes readerLoop treat the end of recv() as a requested stop, not a broken
        // link.
        m_stopping = true;
        m_status.connected = false;
    }
    // Threads waiting in next() or command() give up now.
    m_cv.notify_all();
    // Wakes the receive thread out of recv(); the descriptor is closed only
    // after the thread has ended and no sender holds it.
    ::shutdown(fd, SHUT_RDWR);
    if (m_reader.joinable())
        m_reader.join();
    // Both locks are held around the close, so no writeAll() can sit between its m_fd check and
    // send() on a freed descriptor number.
    std::lock_guard tx(m_txMutex);
    std::lock_guard lock(m_mutex);
    ::close(fd);
    m_fd = -1;
}

bool Connection::isOpen() const {
    std::lock_guard lock(m_mutex);
    // A broken link keeps its descriptor until close(), so m_fd alone is not enough.
    return m_fd >= 0 && !m_broken && !m_stopping;
}

bool Connection::broken() const {
    std::lock_guard lock(m_mutex);
    return m_broken;
}

// Reads m_fd and m_rxBuffer without m_mutex, because open() and close() change them only before
// the thread starts or after it has been joined.
void Connection::readerLoop() {
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A peer close or a receive error marks the link broken unless close() asked for it. The
        // notify_all after the loop lets next() and command() see the change and stop waiting.
        if (n <= 0) {
            std::lock_guard lock(m_mutex);
            if (!m_stopping) {
                m_broken = true;
                m_status.connected = false;
                m_lastError =
                    n == 0 ? "gateway closed the connection" : std::string("receive failed: ") + std::strerror(errno);
            }
            break;
        }
        // A partial message stays in m_rxBuffer until its rest arrives with a later recv().
        m_rxBuffer.append(buf, size_t(n));
        for (auto& body : extractMessages(m_rxBuffer))
            handleMessage(body);
    }
    m_cv.notify_all();
}

// Runs on the receive thread. Frames and error frames that parse go through pushEvent; every other
// message is handled under m_mutex below.
void Connection::handleMessage(const std::string& body) {
    auto f = splitFields(body);
    if (f.empty())
        return;
    std::string_view head = f[0];
    Event ev;
    if (head == "frame" || head == "rtr") {
        // A frame that fails to parse is dropped without a trace.
        if (!parseFrame(body, ev.frame, &ev.timestampUs))
            return;
        ev.kind = EventKind::Frame;
        pushEvent(std::move(ev));
        return;
    }
    if (head == "error") {
        uint32_t cls;
        // An "error" body that parses as an error frame is counted before it is queued, and
        // pushEvent does not hold error frames to the queue bound.
        if (parseErrorFrame(body, cls)) {
            ev.kind = EventKind::ErrorFrame;
            ev.value = cls;
            {
                std::lock_guard lock(m_mutex);
                ++m_status.errorFrames;
            }
            pushEvent(std::move(ev));
            return;
        }
        // Any other "< error ... >" is a gateway refusing a command.
    }
    std::lock_guard lock(m_mutex);
    // Replies are matched to command() calls by order alone. m_staleReplies drops the late answer
    // of a command that already timed out, so the next command does not take it as its own.
    if (head == "ok" || head == "x_nak" || head == "error") {
        if (m_staleReplies > 0) {
            --m_staleReplies;
            return;
        }
        m_replies.push_back(head == "ok");
        if (head != "ok")
            m_lastError = "gateway refused: " + body;
        m_cv.notify_all();
    } else if (head == "x_overrun" && f.size() == 2) {
        uint32_t n = uint32_t(std::strtoul(std::string(f[1]).c_str(), nullptr, 10));
        m_status.overrunFrames += n;
        m_overrunSinceTake += n;
        ev.kind = EventKind::Overrun;
        ev.value = n;
        m_events.push_back(ev);
        m_cv.notify_all();
    } else if (head == "x_busoff") {
        m_status.busOff = true;
        ev.kind = EventKind::BusOff;
        m_events.push_back(ev);
        m_cv.notify_all();
    } else if (head == "x_noack") {
        ++m_status.noAcks;
        ev.kind = EventKind::NoAck;
        // The identifier is optional; without it the event carries the default frame.
        if (f.size() >= 2)
            parseId(f[1], ev.frame.id);
        m_events.push_back(ev);
        m_cv.notify_all();
    }
    // "hi", "echo" and unknown messages carry nothing for us.
}

// Only frames are bounded. A frame that meets a full queue is dropped and counted three ways: as
// pending, in the status total and for takeOverruns(). The next frame that fits is preceded by one
// Overrun event for the gap, so 3 drops followed by a fitting frame queue Overrun(3) and then that
// frame, showing the loss where it happened.
void Connection::pushEvent(Event&& ev) {
    std::lock_guard lock(m_mutex);
    if (ev.kind == EventKind::Frame) {
        if (m_events.size() >= kQueueLimit) {
            ++m_pendingOverrun;
            ++m_status.overrunFrames;
            ++m_overrunSinceTake;
            return;
        }
        if (m_pendingOverrun) {
            Event gap;
            gap.kind = EventKind::Overrun;
            gap.value = uint32_t(m_pendingOverrun);
            m_pendingOverrun = 0;
            m_events.push_back(gap);
        }
        // framesReceived counts only the frames that were queued.
        ++m_status.framesReceived;
    }
    m_events.push_back(std::move(ev));
    m_cv.notify_all();
}

// Queued events come first, even after the link broke, so nothing already received is lost. With
// an empty queue, pending drops are reported at once instead of waiting for the next frame.
bool Connection::next(Event& ev, uint32_t timeoutMs) {
    std::unique_lock lock(m_mutex);
    // m_fd < 0 also ends the wait, so next() on a connection that was never opened returns false
    // at once.
    auto ready = [this] { return !m_events.empty() || m_pendingOverrun || m_broken || m_stopping || m_fd < 0; };
    if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
        return false;
    if (!m_events.empty()) {
        ev = std::move(m_events.front());
        m_events.pop_front();
        return true;
    }
    if (m_pendingOverrun) {
        ev = Event{};
        ev.kind = EventKind::Overrun;
        ev.value = uint32_t(m_pendingOverrun);
        m_pendingOverrun = 0;
        return true;
    }
    // Reached when a broken, stopping or closed link woke the wait with nothing queued.
    return false;
}

// m_txMutex is held for the whole message, so concurrent senders never interleave bytes on the
// stream.
bool Connection::writeAll(const std::string& data) {
    std::lock_guard tx(m_txMutex);
    if (m_fd < 0) {
        setError("not connected");
        return false;
    }
    // Nothing written yet: a gateway that takes nothing for a second means
    // a full transmit queue. Once part of a message is out, the rest must
    // follow or the stream is corrupt, so that wait is longer and then the
    // link counts as broken.
    const auto start = Clock::now();
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE, and
        // MSG_DONTWAIT keeps the blocking socket from stalling inside send().
        ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The limits count from the first send attempt, not from each poll: 1 s while nothing
            // is out, 10 s once part of the message is sent. After poll times out, the next send
            // fails again with no time left and falls through below.
            auto limit = start + std::chrono::milliseconds(done == 0 ? 1000 : 10000);
            int left = remainingMs(limit);
            pollfd p{m_fd, POLLOUT, 0};
            if (left > 0 && ::poll(&p, 1, left) >= 0)
                continue;
            // Nothing of this message went out, so the stream is intact and the link stays usable;
            // the caller sees a full queue.
            if (done == 0) {
                setError("transmit queue full: the gateway takes no data");
                return false;
            }
        }
        // A partly sent message, any other send error or a zero return leaves the stream unusable,
        // so the link is marked broken.
        std::lock_guard lock(m_mutex);
        m_broken = true;
        m_lastError = std::string("send failed: ") + (n < 0 ? std::strerror(errno) : "connection stalled");
        return false;
    }
    return true;
}

// The newline follows the message, and framesSent counts only frames written in full.
bool Connection::send(const CanMessage& msg) {
    if (!writeAll(formatSend(msg) + "\n"))
        return false;
    std::lock_guard lock(m_mutex);
    ++m_status.framesSent;
    return true;
}

bool Connection::sendErrorFrame(uint32_t errorClass) {
    char buf[40];
    // The class is masked to the identifier bits. The longest text, 8 hex digits plus the fixed
    // parts and NUL, fits well in 40 bytes.
    std::snprintf(buf, sizeof buf, "< x_senderror %X >\n", unsigned(errorClass & CANMSG_EXT_ID_MASK));
    return writeAll(buf);
}

// m_commandMutex lets only one command wait at a time, which keeps the replies in the same order
// as the commands.
bool Connection::command(const std::string& body, uint32_t timeoutMs) {
    std::lock_guard serial(m_commandMutex);
    if (!writeAll("< " + body + " >\n"))
        return false;
    std::unique_lock lock(m_mutex);
    bool got = m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return !m_replies.empty() || m_broken || m_stopping; });
    // After a time-out the answer is still expected and is marked stale. A broken or stopping link
    // returns false without that mark.
    if (!got || m_replies.empty()) {
        if (!got) {
            ++m_staleReplies;
            m_lastError = "no answer to \"< " + body + " >\" within " + std::to_string(timeoutMs) + " ms";
        }
        return false;
    }
    bool ok = m_replies.front();
    m_replies.pop_front();
    return ok;
}

LinkStatus Connection::status() const {
    std::lock_guard lock(m_mutex);
    return m_status;
}

uint32_t Connection::takeOverruns() {
    std::lock_guard lock(m_mutex);
    uint64_t n = m_overrunSinceTake;
    m_overrunSinceTake = 0;
    // The counter is 64-bit, so the result saturates at UINT32_MAX.
    return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

// Clears only the status flag that x_busoff set; nothing is sent to the gateway.
void Connection::clearBusOff() {
    std::lock_guard lock(m_mutex);
    m_status.busOff = false;
}

} // namespace tamsel::candriver::socketcand
