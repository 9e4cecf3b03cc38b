/*
 * Runs the hub behind Hub: start binds a non-blocking IPv4 listener and an eventfd, and run drives
 * Impl::loop until requestStop sets the flag and writes the eventfd. Each pass of the loop
 * releases paced frames that are due, flushes client queues, polls, then flushes writable clients,
 * reads and runs their socketcand commands, and accepts new connections. A frame goes from
 * readClient through command and submit, where faults are decided, into relay either at once or
 * through a per-bus pending queue, and relay fans it out through deliver into each receiver's
 * bounded queue. All other state is touched only by the loop thread.
 */
#include "sim/bus/Hub.h"

#include "candriver/CanMessage.h"
#include "candriver/socketcand/SocketcandCodec.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamsel::hub {

namespace sc = candriver::socketcand;

namespace {

// Monotonic microseconds: the clock for pacing, release times and the rawmode hold.
int64_t monoUs() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Wall-clock microseconds, used only for the timestamp written into each relayed frame.
uint64_t wallUs() {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec / 1000);
}

// Accepts 1 to 16 printable ASCII characters other than space, '<' and '>', so the name stays one
// field inside a message; it also checks client names.
bool validBusName(std::string_view name) {
    if (name.empty() || name.size() > 16)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127 && c != '<' && c != '>'; });
}

// Decimal digits only, with no sign or spaces. At most 19 digits keeps the value below 10^19,
// inside uint64_t, so the loop cannot wrap before the maxValue check; out is written only on
// success.
bool parseUnsigned(std::string_view text, uint64_t maxValue, uint64_t& out) {
    if (text.empty() || text.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > maxValue)
        return false;
    out = v;
    return true;
}

// Bit length used for pacing an error frame: a six-bit flag, up to six
// echoed flag bits, an eight-bit delimiter and the interframe space.
constexpr uint32_t kErrorFrameBits = 6 + 6 + 8 + 3;
// With pacing, a bus holding this many frames stops reading from its
// senders: their own transmit queues fill, as on a real controller.
constexpr size_t kPendingLimit = 1024;
// Answers queued for a client before the hub stops reading from it.
constexpr size_t kAnswerLimit = 1024;
// Declared rates below this are not used for pacing.
constexpr uint32_t kMinPaceBitrate = 5000;

} // namespace

// Hub state and the single-threaded loop. Clients are keyed by a connection id that is never
// reused; buses are created by name on first use and are never removed.
struct Hub::Impl {
    enum class Mode { NoBus, Bcm, Raw };

    struct Client {
        uint64_t id = 0;
        int fd = -1;
        std::string peer;
        // Received bytes, handed to extractMessages on each read.
        std::string rx;
        // Outgoing messages, each a whole string; flush writes them in order and may stop part-way
        // through the front one.
        std::deque<std::string> out;
        size_t outOffset = 0; // bytes of out.front() already written
        // How many entries of out are frames rather than control answers; deliver bounds it by
        // opt.queueFrames and flush clamps it to out.size().
        size_t queuedFrames = 0;
        Mode mode = Mode::NoBus;
        bool separate = false; // messages start with '\n' (after the handshake)
        std::string bus;
        // Declared bit rate, 0 when undeclared; it decides who hears whom and the pacing rate.
        uint32_t bitrate = 0;
        std::string name;
        // Set by the bus-off fault; submit then discards this client's frames until x_reset.
        bool busOff = false;
        // Frames dropped for a full queue since the last x_overrun report.
        uint64_t lost = 0;
        // Until this monotonic time the loop neither flushes nor polls for writing, so frames wait
        // behind the rawmode answer; any command sets it back to 0.
        int64_t holdUntilUs = 0;
        // Set after the open error: no more reads, and the client is marked dead once out has
        // drained.
        bool closeWhenFlushed = false;
        bool dead = false;
    };

    struct Pending {
        CanMessage msg{};
        bool errorFrame = false;
        // SocketCAN error class bits, used only when errorFrame is set.
        uint32_t errorClass = 0;
        uint64_t sender = 0;
        // The sender's declared rate at submit time, matched against receivers in relay even if
        // the sender has left by then.
        uint32_t senderRate = 0;
        // Monotonic time at which releaseDue relays it; along one bus's queue these never
        // decrease.
        int64_t releaseUs = 0;
    };

    struct Bus {
        std::deque<Pending> pending;
        // End of the last paced frame; the next paced frame starts no earlier.
        int64_t freeAtUs = 0;
        uint64_t count = 0; // frames that reached the relay stage
        bool noAck = false;
        uint32_t dropEvery = 0;
        // Value of count when drop was set, so every Nth frame is counted from that command: with
        // dropEvery 3 and dropBase 10, frames 13, 16 and 19 are lost.
        uint64_t dropBase = 0;
        uint64_t busOffAt = 0;   // count at which the sender goes bus-off, 0 off
        bool busOffNext = false; // the next sender goes bus-off
    };

    HubOptions opt;
    int listenFd = -1;
    int wakeFd = -1;
    uint16_t boundPort = 0;
    std::atomic<bool> stopRequested{false};
    uint64_t nextId = 1;
    std::map<uint64_t, Client> clients; // ordered: one relay order
    std::map<std::string, Bus> buses;

    ~Impl() {
        for (auto& [id, c] : clients)
            ::close(c.fd);
        if (listenFd >= 0)
            ::close(listenFd);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    // Writes one prefixed line to stderr, only with --verbose.
    void log(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (!opt.verbose)
            return;
        va_list ap;
        va_start(ap, fmt);
        std::fprintf(stderr, "tamsel-canhub: ");
        std::vfprintf(stderr, fmt, ap);
        std::fputc('\n', stderr);
        va_end(ap);
    }

    // Finds or creates the named bus; a new bus takes its fault settings from the command-line
    // options, and x_fault changes only that bus.
    Bus& bus(const std::string& name) {
        auto it = buses.find(name);
        if (it != buses.end())
            return it->second;
        Bus& b = buses[name];
        b.noAck = opt.noAck;
        b.dropEvery = opt.dropEvery;
        b.busOffAt = opt.busOffAfter;
        return b;
    }

    // Control messages: never dropped.
    //
    // socketcand writes messages back to back. A newline in front of each
    // message after the handshake keeps python-can's socketcand client
    // whole: it drops the one character behind the last message it parsed
    // from a read, which without a separator is the '<' of a message the
    // read cut (the message is lost), and with a separator behind each
    // message is that separator, after which it warns about data outside a
    // message once per read. In front, the separator is what it drops, and
    // a read that ends after a whole message leaves nothing behind it.
    static std::string separated(const Client& c, const std::string& text) { return c.separate ? "\n" + text : text; }
    // Control answers bypass the frame bound and are never dropped; the separator is prepended
    // only once c.separate is set.
    void reply(Client& c, const std::string& text) { c.out.push_back(separated(c, text)); }

    // Frames: dropped and counted when the client's queue is full; the
    // count is reported in order, ahead of the next frame that fits.
    void deliver(Client& c, const std::string& text) {
        // A frame over the bound is counted, not queued; the report comes later.
        if (c.queuedFrames >= opt.queueFrames) {
            ++c.lost;
            return;
        }
        // The overrun report goes in just before the frame that fits, so the client learns of the
        // gap where it happened; the report itself is not counted as a frame.
        if (c.lost) {
            c.out.push_back(separated(c, "< x_overrun " + std::to_string(c.lost) + " >"));
            log("client %" PRIu64 " lost %" PRIu64 " frames", c.id, c.lost);
            c.lost = 0;
        }
        // text already begins with the '\n' that relay adds, so it is not passed through
        // separated.
        c.out.push_back(text);
        ++c.queuedFrames;
    }

    // Writes as much of out as the socket takes without blocking; it returns false only when the
    // socket failed and the client was marked dead.
    bool flush(Client& c) {
        while (!c.out.empty()) {
            // Gathers up to 64 queued messages per sendmsg, the first one starting after
            // outOffset.
            iovec iov[64];
            int n = 0;
            for (auto it = c.out.begin(); it != c.out.end() && n < 64; ++it, ++n) {
                size_t off = n == 0 ? c.outOffset : 0;
                iov[n].iov_base = const_cast<char*>(it->data() + off);
                iov[n].iov_len = it->size() - off;
            }
            msghdr mh{};
            mh.msg_iov = iov;
            mh.msg_iovlen = size_t(n);
            // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT keeps
            // the loop from blocking on a slow reader.
            ssize_t w = ::sendmsg(c.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                c.dead = true;
                return false;
            }
            // Retires fully written messages and records how far into the next one the write got:
            // 10 bytes written against fronts of 6 and 8 bytes pops the first and leaves outOffset
            // at 4.
            size_t left = size_t(w);
            while (left > 0 && !c.out.empty()) {
                size_t rest = c.out.front().size() - c.outOffset;
                if (left >= rest) {
                    left -= rest;
                    c.out.pop_front();
                    c.outOffset = 0;
                } else {
                    c.outOffset += left;
                    left = 0;
                }
            }
        }
        // Everything left over counts against the frame bound; control
        // messages are few and bounded by what the client itself asks.
        c.queuedFrames = std::min(c.queuedFrames, c.out.size());
        // Frames lost after the last queued one would otherwise go unreported until a later frame
        // fits; once out is empty the report is queued and written at once. The recursion ends
        // because lost is now 0.
        if (c.out.empty() && c.lost) {
            c.out.push_back(separated(c, "< x_overrun " + std::to_string(c.lost) + " >"));
            c.lost = 0;
            return flush(c);
        }
        // The open error is written out first; the connection then ends at the next removeDead.
        if (c.out.empty() && c.closeWhenFlushed)
            c.dead = true;
        return true;
    }

    // Faults are decided when the hub takes a frame, in the order frames
    // and commands arrive; who hears it is decided when it is relayed.
    void submit(Client& c, const Pending& proto) {
        // Bus-off clients lose frames silently; the notice was sent when they went bus-off.
        if (c.busOff)
            return;
        Bus& b = bus(c.bus);
        // Error frames are not counted and are exempt from the bus-off and drop faults.
        if (!proto.errorFrame) {
            ++b.count;
            // The frame that triggers bus-off is not relayed, and both triggers are one-shot and
            // cleared here. With busoff-after 5 set at count 10, busOffAt is 15, so the sender of
            // the fifth frame after the command goes bus-off.
            if (b.busOffNext || (b.busOffAt && b.count == b.busOffAt)) {
                b.busOffNext = false;
                b.busOffAt = 0;
                c.busOff = true;
                reply(c, "< x_busoff >");
                log("client %" PRIu64 " bus-off on %s", c.id, c.bus.c_str());
                return;
            }
            // Dropped frames still count, so bus-off and drop faults count the same frames.
            if (b.dropEvery && (b.count - b.dropBase) % b.dropEvery == 0)
                return;
        }
        Pending p = proto;
        p.sender = c.id;
        p.senderRate = c.bitrate;
        int64_t now = monoUs();
        // A declared rate below any real CAN rate only names a group of
        // clients; pacing at it would stall the bus for minutes per frame.
        uint32_t rate = opt.paceBitrate ? (c.bitrate >= kMinPaceBitrate ? c.bitrate : opt.paceBitrate) : 0;
        // Unpaced with nothing waiting: the frame is relayed inside this call, so an x_sync behind
        // it is answered after the frame reached the receivers' queues.
        if (!rate && b.pending.empty()) {
            relay(c.bus, b, p);
            return;
        }
        if (rate) {
            uint64_t bits = p.errorFrame ? kErrorFrameBits : sc::frameBits(p.msg);
            // Bit time rounded up to whole microseconds: an error frame's 23 bits at 500000 bit/s
            // give (23000000 + 499999) / 500000 = 46 us.
            int64_t dur = int64_t((bits * 1000000u + rate - 1) / rate);
            // Frames on a bus go back to back: each starts when the previous one ends, or now if
            // the bus is idle, and is released at its end.
            int64_t start = std::max(now, b.freeAtUs);
            p.releaseUs = start + dur;
            b.freeAtUs = p.releaseUs;
        } else {
            // Without a rate the frame waits behind those already pending, keeping the bus's
            // single order.
            p.releaseUs = std::max(now, b.freeAtUs);
        }
        b.pending.push_back(p);
    }

    // A rate of 0 on either side matches any rate.
    static bool ratesMatch(uint32_t a, uint32_t b) { return a == 0 || b == 0 || a == b; }

    // Delivers one frame to every eligible client of busName in id order; the sender is looked up
    // again because a paced frame can outlive its connection.
    void relay(const std::string& busName, Bus& b, const Pending& p) {
        auto sit = clients.find(p.sender);
        Client* sender = sit == clients.end() ? nullptr : &sit->second;
        // Frames reach only clients in raw mode, which are past the handshake.
        std::string text = "\n";
        text += p.errorFrame ? sc::formatErrorFrame(p.errorClass) : sc::formatFrame(p.msg, wallUs());
        bool heard = false;
        for (auto& [id, c] : clients) {
            if (id == p.sender || c.dead || c.mode != Mode::Raw || c.bus != busName)
                continue;
            if (!ratesMatch(c.bitrate, p.senderRate))
                continue;
            deliver(c, text);
            heard = true;
        }
        // noack answers only data frames that nobody received, and only while the sender is still
        // connected.
        if (!heard && !p.errorFrame && b.noAck && sender)
            reply(*sender, "< x_noack " + sc::formatId(p.msg.id) + " >");
    }

    // Relays each bus's due frames from the front and stops at the first one not yet due; since
    // release times do not decrease along a queue, no due frame is left behind.
    void releaseDue() {
        int64_t now = monoUs();
        for (auto& [name, b] : buses) {
            while (!b.pending.empty() && b.pending.front().releaseUs <= now) {
                Pending p = b.pending.front();
                b.pending.pop_front();
                relay(name, b, p);
            }
        }
    }

    // Changes the fault settings of the caller's bus from the fields after x_fault, and returns
    // false with why when they match no form. Values out of range fail parseUnsigned and fall
    // through to "unknown fault".
    bool fault(Client& c, const std::vector<std::string_view>& f, std::string& why) {
        Bus& b = bus(c.bus);
        uint64_t n = 0;
        if (f.size() == 2 && f[1] == "clear") {
            b.noAck = false;
            b.dropEvery = 0;
            b.busOffAt = 0;
            b.busOffNext = false;
            return true;
        }
        if (f.size() == 3 && f[1] == "noack" && parseUnsigned(f[2], 1, n)) {
            b.noAck = n != 0;
            return true;
        }
        // drop 0 turns dropping off, since submit tests dropEvery first.
        if (f.size() == 3 && f[1] == "drop" && parseUnsigned(f[2], UINT32_MAX, n)) {
            b.dropEvery = uint32_t(n);
            b.dropBase = b.count;
            return true;
        }
        if (f.size() == 3 && f[1] == "busoff-after" && parseUnsigned(f[2], UINT32_MAX, n)) {
            // busOffAt is absolute, counted on from the frames seen so far; 0 turns it off.
            b.busOffAt = n ? b.count + n : 0;
            return true;
        }
        if (f.size() == 2 && f[1] == "busoff") {
            // Applies to whichever client sends the next data frame on this bus.
            b.busOffNext = true;
            return true;
        }
        // Puts the first live client on this bus with that name bus-off at once; names need not be
        // unique, and the caller itself can be the target.
        if (f.size() == 3 && f[1] == "busoff") {
            for (auto& [id, o] : clients) {
                if (o.dead || o.bus != c.bus || o.name != f[2])
                    continue;
                o.busOff = true;
                reply(o, "< x_busoff >");
                return true;
            }
            why = "no client named " + std::string(f[2]) + " on this bus";
            return false;
        }
        why = "unknown fault";
        return false;
    }

    // Runs one message body. Refusals and most commands queue one answer; an accepted send or
    // x_senderror is silent apart from what submit and relay report. An empty body is ignored.
    void command(Client& c, const std::string& body) {
        auto f = sc::splitFields(body);
        if (f.empty())
            return;
        // Whoever speaks again after the rawmode answer has read it.
        c.holdUntilUs = 0;
        std::string_view head = f[0];
        std::string why;
        if (head == "send" || head == "sendrtr") {
            // Frames may be sent in BCM mode too; only raw-mode clients receive them.
            if (c.mode == Mode::NoBus)
                return reply(c, "< x_nak no bus open >");
            Pending p;
            if (!sc::parseSend(body, p.msg, &why))
                return reply(c, "< x_nak " + why + " >");
            return submit(c, p);
        }
        if (head == "open") {
            if (c.mode != Mode::NoBus)
                return reply(c, "< x_nak bus already open >");
            if (f.size() != 2 || !validBusName(f[1])) {
                // As the protocol has it: an error, then the connection ends.
                reply(c, "< error could not open bus >");
                c.closeWhenFlushed = true;
                return;
            }
            c.bus = std::string(f[1]);
            c.mode = Mode::Bcm;
            bus(c.bus);
            log("client %" PRIu64 " opened %s", c.id, c.bus.c_str());
            return reply(c, "< ok >");
        }
        if (head == "rawmode") {
            if (c.mode == Mode::NoBus)
                return reply(c, "< x_nak no bus open >");
            c.mode = Mode::Raw;
            // reply runs before separate is set, so this answer goes out bare, like the greeting
            // and the open answer.
            reply(c, "< ok >");
            // The answer must reach the client in a read of its own, before
            // any frame: write it now, and hold frames back until the client
            // speaks again or the grace time has passed.
            flush(c);
            c.separate = true;
            // With --raw-grace 0 the hold ends at once, so frames wait only until the next loop
            // pass.
            c.holdUntilUs = monoUs() + int64_t(opt.rawGraceMs) * 1000;
            return;
        }
        if (head == "bcmmode") {
            if (c.mode == Mode::NoBus)
                return reply(c, "< x_nak no bus open >");
            c.mode = Mode::Bcm;
            return reply(c, "< ok >");
        }
        if (head == "echo")
            return reply(c, "< echo >");
        uint64_t n = 0;
        if (head == "x_bitrate") {
            // Rates up to 10000000 bit/s; 0 is accepted and means undeclared.
            if (f.size() != 2 || !parseUnsigned(f[1], 10000000, n))
                return reply(c, "< x_nak bad bit rate >");
            c.bitrate = uint32_t(n);
            return reply(c, "< ok >");
        }
        if (head == "x_name") {
            if (f.size() != 2 || !validBusName(f[1]))
                return reply(c, "< x_nak bad name >");
            c.name = std::string(f[1]);
            return reply(c, "< ok >");
        }
        // Commands run in arrival order, so this answer follows everything the client sent before;
        // unpaced frames among them were already relayed.
        if (head == "x_sync")
            return reply(c, "< ok >");
        if (head == "x_reset") {
            // Clears only this client's bus-off; the bus's fault settings stay.
            c.busOff = false;
            return reply(c, "< ok >");
        }
        if (head == "x_senderror") {
            if (c.mode == Mode::NoBus)
                return reply(c, "< x_nak no bus open >");
            Pending p;
            p.errorFrame = true;
            // Without exactly one argument, the bare text "error " goes to the parser, which
            // decides whether it is acceptable.
            if (!sc::parseErrorFrame("error " + std::string(f.size() == 2 ? f[1] : ""), p.errorClass))
                return reply(c, "< x_nak bad error frame >");
            return submit(c, p);
        }
        if (head == "x_fault") {
            if (c.mode == Mode::NoBus)
                return reply(c, "< x_nak no bus open >");
            if (!fault(c, f, why))
                return reply(c, "< x_nak " + why + " >");
            log("fault on %s: %s", c.bus.c_str(), body.c_str());
            return reply(c, "< ok >");
        }
        reply(c, "< x_nak unknown command >");
    }

    // One recv of up to 64 KiB per readiness; end of stream or a hard error marks the client dead.
    void readClient(Client& c) {
        char buf[65536];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0) {
            c.dead = true;
            return;
        }
        c.rx.append(buf, size_t(n));
        // Stops at the open error so that later commands from the same read are not run.
        for (auto& body : sc::extractMessages(c.rx)) {
            command(c, body);
            if (c.dead || c.closeWhenFlushed)
                break;
        }
    }

    // Accepts until accept4 fails, which on the non-blocking listener includes having no pending
    // connections left.
    void acceptClients() {
        for (;;) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            // TCP_NODELAY keeps small messages from being held back by Nagle's algorithm.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (opt.socketSendBuffer > 0)
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &opt.socketSendBuffer, sizeof opt.socketSendBuffer);
            // Ids come from nextId and only increase, so new clients sort last in relay order.
            Client& c = clients[nextId];
            c.id = nextId++;
            c.fd = fd;
            char addr[INET_ADDRSTRLEN] = "?";
            ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
            c.peer = std::string(addr) + ":" + std::to_string(ntohs(peer.sin_port));
            log("client %" PRIu64 " connected from %s", c.id, c.peer.c_str());
            // The greeting goes out bare, since separate is still false.
            reply(c, "< hi >");
            flush(c);
        }
    }

    void removeDead() {
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->second.dead) {
                log("client %" PRIu64 " gone", it->first);
                ::close(it->second.fd);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }

    // One pass releases due frames, flushes queues not held back, drops dead clients, polls, then
    // serves the ready sockets. The timeout is the nearest pending release or hold end, so a paced
    // frame is relayed close to its time even with no socket activity.
    void loop() {
        std::vector<pollfd> fds;
        std::vector<uint64_t> ids;
        while (!stopRequested.load()) {
            releaseDue();
            int64_t now = monoUs();
            int64_t wakeAt = INT64_MAX;
            for (auto& [name, b] : buses)
                if (!b.pending.empty())
                    wakeAt = std::min(wakeAt, b.pending.front().releaseUs);
            for (auto& [id, c] : clients) {
                if (!c.out.empty() && now < c.holdUntilUs)
                    wakeAt = std::min(wakeAt, c.holdUntilUs);
                else if (!c.out.empty())
                    flush(c);
            }
            removeDead();
            fds.clear();
            ids.clear();
            // Entries 0 and 1 are the eventfd and the listener; client entries start at 2, and ids
            // holds their client ids in the same order.
            fds.push_back({wakeFd, POLLIN, 0});
            fds.push_back({listenFd, POLLIN, 0});
            for (auto& [id, c] : clients) {
                short ev = 0;
                // Backpressure: while the client's bus has kPendingLimit frames waiting, the
                // clients on it are not read, so their data backs up in the socket buffers.
                bool congested = !c.bus.empty() && bus(c.bus).pending.size() >= kPendingLimit;
                // A client that asks and asks without reading the answers is
                // not read from until it has taken them.
                size_t answers = c.out.size() - std::min(c.queuedFrames, c.out.size());
                // A client with no requested events still reports POLLHUP and POLLERR, which
                // readClient turns into a dead client.
                if (!congested && answers < kAnswerLimit && !c.closeWhenFlushed)
                    ev |= POLLIN;
                if (!c.out.empty() && now >= c.holdUntilUs)
                    ev |= POLLOUT;
                fds.push_back({c.fd, ev, 0});
                ids.push_back(id);
            }
            // Paced frames are due at microsecond times: a wait rounded up to
            // whole milliseconds would hold each of them a millisecond late.
            timespec timeout{};
            timespec* timeoutPtr = nullptr;
            if (wakeAt != INT64_MAX) {
                // The wait is capped at one second and never negative; with nothing pending or
                // held, ppoll waits with no timeout for a socket or the eventfd.
                const int64_t us = std::clamp<int64_t>(wakeAt - now, 0, 1000000);
                timeout.tv_sec = static_cast<time_t>(us / 1000000);
                timeout.tv_nsec = static_cast<long>((us % 1000000) * 1000);
                timeoutPtr = &timeout;
            }
            int pr = ::ppoll(fds.data(), fds.size(), timeoutPtr, nullptr);
            if (pr < 0) {
                if (errno == EINTR)
                    continue;
                std::perror("tamsel-canhub: poll");
                return;
            }
            // Drains the eventfd counter so the next ppoll can block again; the stop flag is
            // checked at the top of the loop.
            if (fds[0].revents) {
                uint64_t v;
                [[maybe_unused]] ssize_t r = ::read(wakeFd, &v, sizeof v);
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                // clients changes only in acceptClients and removeDead, both outside this scan.
                auto it = clients.find(ids[i - 2]);
                if (it == clients.end())
                    continue;
                Client& c = it->second;
                short re = fds[i].revents;
                // Writes before reading, so answers already queued go out ahead of those that new
                // commands add.
                if (re & POLLOUT)
                    flush(c);
                if (re & (POLLIN | POLLHUP | POLLERR))
                    readClient(c);
            }
            // New clients are accepted after the scan, so they are polled from the next pass on.
            if (fds[1].revents & POLLIN)
                acceptClients();
            removeDead();
        }
    }
};

// A bound of 0 is raised to 1, so deliver can always queue at least one frame.
Hub::Hub(HubOptions options) : m(std::make_unique<Impl>()) {
    m->opt = std::move(options);
    if (m->opt.queueFrames == 0)
        m->opt.queueFrames = 1;
}

Hub::~Hub() = default;

// Creates the eventfd and the listening socket; run needs both. After a failure, descriptors
// already created are closed by ~Impl.
bool Hub::start(std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error)
            *error = what + ": " + std::strerror(errno);
        return false;
    };
    m->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m->wakeFd < 0)
        return fail("eventfd");
    m->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m->listenFd < 0)
        return fail("socket");
    int one = 1;
    ::setsockopt(m->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m->opt.port);
    // Only dotted IPv4 text is accepted; errno carries nothing here, so the message is built
    // without it.
    if (::inet_pton(AF_INET, m->opt.address.c_str(), &sa.sin_addr) != 1) {
        if (error)
            *error = "bad IPv4 address \"" + m->opt.address + "\"";
        return false;
    }
    if (::bind(m->listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return fail("cannot listen on " + m->opt.address + ":" + std::to_string(m->opt.port));
    if (::listen(m->listenFd, 64) != 0)
        return fail("listen");
    socklen_t len = sizeof sa;
    ::getsockname(m->listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
    m->boundPort = ntohs(sa.sin_port);
    return true;
}

uint16_t Hub::port() const { return m->boundPort; }

void Hub::run() { m->loop(); }

// The flag is stored before the eventfd write, so the loop woken by the write sees it.
void Hub::requestStop() {
    m->stopRequested.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(m->wakeFd, &one, sizeof one);
}

// Applies options left to right onto o, so later ones override earlier ones, and stops at the
// first bad one.
bool parseHubOptions(int argc, char** argv, HubOptions& o, std::string* error, bool* help) {
    static const char* usage = "usage: tamsel-canhub [options]\n"
                               "  --address A        IPv4 address to listen on (default 127.0.0.1)\n"
                               "  --port P           TCP port (default 29536; 0 picks a free one)\n"
                               "  --pace RATE        hold each frame for its bit time at RATE bit/s\n"
                               "                     (a sender's declared bit rate of 5000 or more takes\n"
                               "                     precedence)\n"
                               "  --noack            tell a sender that no other client received its frame\n"
                               "  --drop-every N     lose every Nth frame of each bus\n"
                               "  --busoff-after N   the sender of the Nth frame of each bus goes bus-off\n"
                               "  --queue N          frames queued per client before it loses some (default 4096)\n"
                               "  --sndbuf BYTES     socket send buffer per client (default: system)\n"
                               "  --raw-grace MS     hold frames after the rawmode answer until the client\n"
                               "                     sends something, at most MS ms (default 200)\n"
                               "  --verbose          log connections and faults on stderr\n"
                               "The first line on stdout is the listening port, in decimal, alone.\n";
    if (help)
        *help = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Parses the next argument as a number up to maxValue and consumes it; otherwise it sets
        // the error message.
        auto value = [&](uint64_t maxValue, uint64_t& out) {
            if (i + 1 >= argc || !parseUnsigned(argv[i + 1], maxValue, out)) {
                if (error)
                    *error = "tamsel-canhub: " + a + " needs a number up to " + std::to_string(maxValue);
                return false;
            }
            ++i;
            return true;
        };
        uint64_t v = 0;
        // Help is reported as a failure with the usage text in error and help set, so the caller
        // can tell it apart from a real error.
        if (a == "--help" || a == "-h") {
            if (help)
                *help = true;
            if (error)
                *error = usage;
            return false;
        } else if (a == "--address") {
            if (i + 1 >= argc) {
                if (error)
                    *error = "tamsel-canhub: --address needs a value";
                return false;
            }
            o.address = argv[++i];
        } else if (a == "--port") {
            if (!value(65535, v))
                return false;
            o.port = uint16_t(v);
        } else if (a == "--pace") {
            if (!value(10000000, v))
                return false;
            o.paceBitrate = uint32_t(v);
        } else if (a == "--noack") {
            o.noAck = true;
        } else if (a == "--drop-every") {
            if (!value(UINT32_MAX, v))
                return false;
            o.dropEvery = uint32_t(v);
        } else if (a == "--busoff-after") {
            if (!value(UINT32_MAX, v))
                return false;
            o.busOffAfter = uint32_t(v);
        } else if (a == "--queue") {
            if (!value(10000000, v) || v == 0) {
                if (error && v == 0)
                    *error = "tamsel-canhub: --queue must be at least 1";
                return false;
            }
            o.queueFrames = size_t(v);
        } else if (a == "--sndbuf") {
            if (!value(INT_MAX, v))
                return false;
            o.socketSendBuffer = int(v);
        } else if (a == "--raw-grace") {
            if (!value(10000, v))
                return false;
            o.rawGraceMs = uint32_t(v);
        } else if (a == "--verbose") {
            o.verbose = true;
        } else {
            if (error)
                *error = "tamsel-canhub: unknown option " + a + "\n" + usage;
            return false;
        }
    }
    return true;
}

} // namespace tamsel::hub
