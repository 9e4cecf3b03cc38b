/*
 * Runs a stop-and-wait exchange over a POSIX serial device. SendData frames one payload with a
 * packet number and CRC, writes it and waits for the peer's data frame, trying up to five times.
 * Each data frame received is acknowledged and checked by packet number for repeats. Bytes read
 * from the port collect in a FrameReceiver, and ProcessCommEvent takes complete frames out of it
 * one at a time into m_body. Every wait polls the port together with an eventfd that Abandon
 * writes, so another thread can wake a blocked read or write at once. initRS232 must run first: it
 * opens the port, marks the link ready and resets the packet numbers, the abandon flag and the
 * statistics.
 */
#include "profidrive/serial/RS232.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "settings/Language.h"
#include "settings/Settings.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace profidrive {

namespace {

// Only the seven listed rates have a termios constant; any other rate makes OpenSerial fail.
bool speedConstant(uint32_t bps, speed_t& out) {
    switch (bps) {
    case 2400:
        out = B2400;
        return true;
    case 4800:
        out = B4800;
        return true;
    case 9600:
        out = B9600;
        return true;
    case 19200:
        out = B19200;
        return true;
    case 38400:
        out = B38400;
        return true;
    case 57600:
        out = B57600;
        return true;
    case 115200:
        out = B115200;
        return true;
    default:
        return false;
    }
}

// Unsigned subtraction keeps the result right when the millisecond tick wraps.
uint32_t elapsedSince(plat::Clock& clock, uint32_t start) { return clock.tickMs() - start; }

} // namespace

// If eventfd fails, m_wakeFd is -1, and every poll then watches the port alone.
CRS232::CRS232(plat::Clock& clock) : m_clock(clock), m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CRS232::~CRS232() {
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

// The flag is set before the wake-up, so a woken poll finds it. The eventfd counter stays readable
// until initRS232 drains it, so every later wait also ends at once.
void CRS232::Abandon() {
    m_abandoned = true;
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    }
}

bool CRS232::abandonedNow() { return m_abandoned.load(); }

void CRS232::SetPort(const std::string& name, uint32_t bitsPerSecond) {
    m_port = name;
    m_speed = bitsPerSecond;
}

void CRS232::SetTimeouts(uint32_t ackTimeMs, uint32_t receiveWaitMs) {
    m_ackTimeMs = ackTimeMs;
    m_receiveWaitMs = receiveWaitMs;
}

bool CRS232::initRS232() {
    // Counts 10 bits per character. Example: 9600 bps gives 10000 / 9600 = 1, plus 1, so 2 ms;
    // 115200 bps gives 0 + 1, so 1 ms. A speed of 0 gives 1.
    m_msPerChar = m_speed ? 10000 / m_speed + 1 : 1;
    Trace("\r\nCRS232::initRS232(): Modem Speed: %d bps / msPerChar: %d ", static_cast<int>(m_speed),
          static_cast<int>(m_msPerChar));
    if (!OpenSerial()) {
        CError::SetError(kErrorOpeningPort,
                         settings::text("Error opening COM interface.", "COM-Schnittstelle lässt sich nicht öffnen"),
                         true);
        return false;
    }
    // The state and the abandon flag are reset only after a successful open.
    m_state = kLinkReady;
    m_abandoned = false;
    if (m_wakeFd >= 0) {
        uint64_t count = 0;
        // Draining the counter keeps wake-ups from before this initialisation from ending the next
        // wait. The descriptor is nonblocking, so an empty counter just makes the read fail.
        [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
    }
    // Numbering starts again, and the copies still due from earlier exchanges are forgotten.
    m_txPacket = 1;
    m_lastRxPacket = 0xFFFFFFFF;
    m_copiesDue.clear();
    m_receiver.clear();
    m_body.clear();
    m_stats = Statistics{};
    return true;
}

bool CRS232::OpenSerial() {
    // Any descriptor already open is closed first, so OpenSerial also reopens the port. The port
    // is opened nonblocking: reads and writes return EAGAIN instead of blocking, and all waiting
    // happens in poll.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    const std::string path = settings::serialDevicePath(m_port);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Trace("CreateFile(): GetLastError()=%d", errno);
        return false;
    }
    // Exclusive: a second open of the device fails (root excepted).
    if (::ioctl(fd, TIOCEXCL) != 0)
        Trace("\r\nCRS232::OpenSerial(void): TIOCEXCL: errno=%d", errno);
    termios tio{};
    speed_t speed{};
    // An unsupported rate is treated as a failure, just like a failed tcgetattr.
    if (::tcgetattr(fd, &tio) != 0 || !speedConstant(m_speed, speed)) {
        Trace("\r\nCRS232::OpenSerial(void): SetCommState(): GetLastError()=%d", errno);
        ::close(fd);
        return false;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        Trace("\r\nCRS232::OpenSerial(void): SetCommState(): GetLastError()=%d", errno);
        ::close(fd);
        return false;
    }
    // DTR on, RTS off where the device has modem lines (a pseudo-terminal
    // has none, which is no error).
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &dtr);
    ::ioctl(fd, TIOCMBIC, &rts);
    ::tcflush(fd, TCIOFLUSH);
    m_fd = fd;
    m_receiver.clear();
    Trace("\n\rCRS232::OpenSerial(void): COM opened. HANDLE=%d", m_fd);
    return true;
}

// Each attempt rebuilds the body with the same m_txPacket, so a repeated request carries the same
// number. m_txPacket advances only on success.
bool CRS232::SendData(const uint8_t* payload, uint8_t length, uint16_t& bodyLength) {
    static constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts && m_state == kLinkReady; ++attempt) {
        if (abandonedNow()) {
            Trace("\r\nCRS232::SendData(): #%08lx abgebrochen (Stop), Retry=%d", static_cast<unsigned long>(m_txPacket),
                  attempt);
            return false;
        }
        const uint32_t start = m_clock.tickMs();
        const std::vector<uint8_t> body = makeBody(m_txPacket, payload, length);
        if (GetTraceLevel() >= 3)
            Trace("\r\nCRS232::SendData: #%08lx,%d Bytes,Retry=%d. AckTime = %d ms",
                  static_cast<unsigned long>(m_txPacket), static_cast<int>(body.size()), attempt,
                  static_cast<int>(m_ackTimeMs));
        if (!WriteCommBlock(body.data(), body.size(), true)) {
            Trace("\r\nCRS232::SendData(): WriteCommBlock()=%d", 0);
            return false;
        }
        // Each receive call sleeps in poll() until bytes arrive, so the
        // loop wakes on data; a frame that arrives during the last wait
        // still completes the attempt, and every attempt waits at least
        // once, however long its write took.
        int result = kRcvTimeout;
        // Acknowledgements, CRC errors, short frames and repeats all keep the loop going. It ends
        // on a data frame, an abandon, a disconnect or the end of the acknowledge time.
        do {
            result = RcvData();
        } while (result <= 0 && result != kRcvAbandoned && m_state == kLinkReady &&
                 elapsedSince(m_clock, start) < m_ackTimeMs);
        if (result == kRcvAbandoned) {
            // Given up while it waited: the request may still be answered,
            // but nobody will take the answer.
            Trace("\r\nCRS232::SendData(): #%08lx abgebrochen (Stop) nach %d ms, Retry=%d",
                  static_cast<unsigned long>(m_txPacket), static_cast<int>(elapsedSince(m_clock, start)), attempt);
            return false;
        }
        // Frames already received when the time ran out (a response right
        // behind an acknowledgement) still count for this attempt.
        while (result <= 0 && m_state == kLinkReady) {
            // Takes frames that are already in the receiver without reading the port; 0 means no
            // complete frame is there.
            const int buffered = ProcessCommEvent();
            if (buffered == 0)
                break;
            result = buffered;
        }
        if (result > 0) {
            ++m_txPacket;
            bodyLength = static_cast<uint16_t>(result);
            if (attempt > 0) {
                // Every send of the request may have its own answer on the line.
                static constexpr size_t kRemembered = 8;
                // m_lastRxPacket now holds the number of the response just taken, and attempt
                // counts the earlier sends, each of which may bring its own copy. Example: success
                // on the third attempt (attempt 2) leaves two copies due. At most 8 entries are
                // kept, and the oldest is dropped first.
                m_copiesDue.push_back({m_lastRxPacket, attempt});
                if (m_copiesDue.size() > kRemembered)
                    m_copiesDue.pop_front();
            }
            return true;
        }
        if (m_state != kLinkReady)
            break; // the other side hung up: no attempt can succeed
        Trace("\r\nCRS232::SendData(): Timeout waiting for Response");
        m_clock.sleepMs(10);
    }
    if (abandonedNow()) {
        Trace("\r\nCRS232::SendData(): #%08lx abgebrochen (Stop)", static_cast<unsigned long>(m_txPacket));
        return false;
    }
    // Any end of the loop other than success or abandon lands here, including a link that was not
    // ready to begin with.
    CError::SetError(kErrorRetransmissions,
                     settings::text("Maximum nuber of retransmissions reached. Transmission cancelled ",
                                    "Maximalzahl Sendewiederholungen erreicht. Abbruch der Übertragung "),
                     true);
    return false;
}

bool CRS232::SendAck(uint32_t packetNumber) {
    // An acknowledgement is a body with no payload; ProcessCommEvent recognises it by its length
    // of kAckBodyBytes.
    const std::vector<uint8_t> body = makeBody(packetNumber, nullptr, 0);
    if (GetTraceLevel() >= 3)
        Trace("\r\nCRS232::SendAck(): Snd ACK for #%08x\n", packetNumber);
    return WriteCommBlock(body.data(), body.size(), true);
}

// Returns on a data frame (positive), an acknowledgement, or a code below -10 (disconnect,
// timeout, abandon). CRC errors, short frames and repeats make it look at the next frame instead.
int CRS232::RcvData() {
    if (m_state != kLinkReady || m_fd < 0) {
        if (GetTraceLevel() >= 3)
            Trace("\r\nCloseHandle(osRead.hEvent)");
        return kRcvNotReady;
    }
    // One receive wait per call, however the bytes trickle in.
    const uint32_t start = m_clock.tickMs();
    for (;;) {
        const int result = ProcessCommEvent();
        if (result > 0 || result == kRcvAck || result < -10)
            return result;
        if (result != 0)
            continue; // a frame was dropped: look at what follows it
        if (abandonedNow())
            return kRcvAbandoned;
        const uint32_t elapsed = elapsedSince(m_clock, start);
        if (elapsed >= m_receiveWaitMs)
            return kRcvTimeout;
        pollfd pfd[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        // The poll waits only for what remains of the receive wait.
        const int ready = ::poll(pfd, m_wakeFd >= 0 ? 2 : 1, static_cast<int>(m_receiveWaitMs - elapsed));
        if (ready < 0 && errno == EINTR)
            continue;
        if (abandonedNow())
            return kRcvAbandoned;
        if (ready <= 0)
            return kRcvTimeout;
        if (pfd[0].revents == 0)
            continue;
        // After bytes arrive, the loop goes back to ProcessCommEvent to cut frames from them.
        if ((pfd[0].revents & POLLIN) && ReadCommBlock(4096) > 0)
            continue;
        // Readable without bytes, or a hang-up: the device went away (a
        // pseudo-terminal's other end closed, an adapter unplugged).
        Trace("\r\nCRS232::RcvData(): line hung up (revents=0x%x)", pfd[0].revents);
        ++m_stats.readErrors;
        m_state = kLinkDisconnected;
        return kRcvDisconnect;
    }
}

// Reads in 512-byte blocks until count is reached, or until the nonblocking read has nothing more
// or hits end of file. A result of 0 after POLLIN is what RcvData treats as a hang-up.
int CRS232::ReadCommBlock(size_t count) {
    uint8_t block[512];
    int total = 0;
    while (static_cast<size_t>(total) < count) {
        const ssize_t n = ::read(m_fd, block, sizeof block);
        if (n > 0) {
            m_receiver.append(block, static_cast<size_t>(n));
            total += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            ++m_stats.readErrors;
        break;
    }
    if (total <= 0)
        Trace("\r\nCRS232::ProcessCommEvent(): Error Receiving Data nLength=%d <= 0 !!", total);
    else if (GetTraceLevel() >= 3)
        Trace("\r\nCRS232::ReadCommBlock(): %d Bytes", total);
    return total;
}

// A too-long frame is skipped and the next one examined. A body is a 4-byte little-endian packet
// number, then the payload, then a 2-byte little-endian CRC over everything before it.
int CRS232::ProcessCommEvent() {
    for (;;) {
        const FrameReceiver::Step step = m_receiver.next(m_body);
        if (step == FrameReceiver::Step::NeedMore)
            return 0;
        if (step == FrameReceiver::Step::Disconnect) {
            Trace("\r\nCRS232::ProcessCommEvent(): Disconnect from remote side. Local side also disconnects\n");
            m_state = kLinkDisconnected;
            return kRcvDisconnect;
        }
        if (step == FrameReceiver::Step::TooLong) {
            Trace("\r\nCRS232::ProcessCommEvent(): Data Packet too long, dropped");
            continue;
        }
        break;
    }
    const size_t len = m_body.size();
    if (len < kAckBodyBytes) {
        Trace("\r\nCRS232::ProcessCommEvent(): Data Packet too short: len=%d\n", static_cast<int>(len));
        return kRcvTooShort;
    }
    const uint16_t crc = Crc16(m_body.data(), len - 2);
    const uint16_t sent = static_cast<uint16_t>(m_body[len - 2] | (m_body[len - 1] << 8));
    if (crc != sent) {
        Trace("\r\nCRS232::ProcessCommEvent(): CRC ERROR");
        ++m_stats.crcErrors;
        return kRcvCrcError;
    }
    const uint32_t number = static_cast<uint32_t>(m_body[0]) | static_cast<uint32_t>(m_body[1]) << 8 |
                            static_cast<uint32_t>(m_body[2]) << 16 | static_cast<uint32_t>(m_body[3]) << 24;
    if (len == kAckBodyBytes) {
        ++m_stats.acksReceived;
        // Only an acknowledgement of the current request marks the link ready; one out of sequence
        // still returns kRcvAck.
        if (number == m_txPacket)
            m_state = kLinkReady;
        else
            Trace("\r\nCRS232::ProcessCommEvent(): ACK out of sequence");
        return kRcvAck;
    }
    ++m_stats.framesReceived;
    // A copy of a retried request's answer, or a frame equal to the last one received, is
    // acknowledged again so that the peer stops sending it, but is not delivered.
    if (TakeCopy(number) || number == m_lastRxPacket) {
        Trace("\r\nCRS232::ProcessCommEvent(): Packet #%08lx already acknowledged\n",
              static_cast<unsigned long>(number));
        SendAck(number);
        return kRcvRepeated;
    }
    m_lastRxPacket = number;
    SendAck(number);
    return static_cast<int>(len);
}

// Each match uses up one copy, and the entry is removed when its count reaches zero.
bool CRS232::TakeCopy(uint32_t number) {
    for (auto it = m_copiesDue.begin(); it != m_copiesDue.end(); ++it) {
        if (it->number != number)
            continue;
        if (--it->copies == 0)
            m_copiesDue.erase(it);
        return true;
    }
    return false;
}

bool CRS232::WriteCommBlock(const uint8_t* buffer, size_t length, bool encode) {
    if (m_fd < 0)
        return false;
    std::vector<uint8_t> framed;
    if (encode) {
        // encodeData applies the frame coding, and its result is what gets written and timed.
        framed = encodeData(buffer, length);
        buffer = framed.data();
        length = framed.size();
    }
    // The write time-out grows with the frame: 2 character times a byte
    // and a second.
    const uint32_t limit = 2 * m_msPerChar * static_cast<uint32_t>(length) + 1000;
    const uint32_t start = m_clock.tickMs();
    size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(m_fd, buffer + written, length - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const uint32_t elapsed = elapsedSince(m_clock, start);
        if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || elapsed >= limit) {
            Trace("\r\nCRS232::WriteCommBlock(): write failed. errno=%d, BytesWritten:%d", errno,
                  static_cast<int>(written));
            ++m_stats.writeErrors;
            return false;
        }
        if (abandonedNow()) {
            Trace("\r\nCRS232::WriteCommBlock(): abgebrochen (Stop). BytesWritten:%d", static_cast<int>(written));
            return false;
        }
        pollfd pfd[2] = {{m_fd, POLLOUT, 0}, {m_wakeFd, POLLIN, 0}};
        // Waits for room to write or for the wake fd. A timeout fails, and a wake-up loops back to
        // the abandon check.
        if (::poll(pfd, m_wakeFd >= 0 ? 2 : 1, static_cast<int>(limit - elapsed)) == 0) {
            Trace("\r\nCRS232::WriteCommBlock(): write timed out. BytesWritten:%d", static_cast<int>(written));
            ++m_stats.writeErrors;
            return false;
        }
    }
    if (GetTraceLevel() >= 3)
        Trace("\r\nCRS232::WriteCommBlock()=TRUE: BytesWritten:%d\n", static_cast<int>(written));
    return true;
}

void CRS232::shutDown() {
    Trace("\r\nCRS232::shutDown()");
    if (m_fd >= 0) {
        const int fd = m_fd;
        const int result = ::close(m_fd);
        m_fd = -1;
        Trace("CRS232::CloseHandle()=%d, Comx=%d", result == 0 ? 1 : 0, fd);
    }
    // Closed, so RcvData and SendData refuse to work until initRS232 runs again.
    m_state = kLinkClosed;
}

CRS232& rs232() {
    // Built on the first call with the default system clock and shared by every caller after that.
    static CRS232 link;
    return link;
}

} // namespace profidrive
