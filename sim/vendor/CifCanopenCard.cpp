#include "sim/vendor/CifCanopenCard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sim/bus/HubClient.h"

namespace simcif {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint8_t kCmdBusParameters = 0x44, kCmdSdo = 0x4A, kCmdDiagnostics = 0x42, kCmdFilter = 0x52,
                  kCmdTransparent = 0x41, kCmdDeleteDatabase = 6;
constexpr uint8_t kAbort = 3, kNoResponse = 17, kUnknownCommand = 54, kFaultyParameter = 55;
constexpr size_t kDiagnosticBytes = 48;
constexpr size_t kMaxEmergencies = (kDiagnosticBytes - 8) / 8;

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

CanMessage frame(uint32_t id, std::initializer_list<uint8_t> bytes, bool rtr = false) {
    CanMessage m{};
    m.id = id;
    m.rtr = rtr ? 1 : 0;
    m.dlc = static_cast<uint16_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), m.data);
    return m;
}

struct Pdo {
    bool input = false;
    uint8_t length = 0;
    uint16_t cobId = 0;
    uint16_t offset = 0;
};

// One SDO transfer of the client, expedited or segmented.
struct Transfer {
    CardMessage request{};
    bool upload = true;
    uint16_t index = 0;
    uint8_t subindex = 0;
    std::vector<uint8_t> data; // download bytes, or the upload so far
    size_t sent = 0;           // download bytes sent in segments
    uint8_t toggle = 0;
    bool initiated = false; // the node answered the initiate request
    Clock::time_point deadline{};
};

} // namespace

struct CanopenCard::Impl {
    Sink sink;
    uint32_t sdoTimeoutMs;
    std::mutex lock;
    tamsel::hub::HubClient hub;
    bool connectTried = false;
    bool database = false;
    std::atomic<bool> stop{false};
    std::thread thread;

    // SDO: one active transfer per node, the rest wait in order.
    std::map<uint8_t, std::deque<Transfer>> transfers;

    // The configured node and the network.
    uint8_t node = 0;
    uint16_t guardTimeMs = 500;
    uint8_t lifeTimeFactor = 3;
    std::vector<Pdo> pdos;
    std::vector<uint8_t> outputImage, inputImage;
    std::array<uint8_t, 16> connections{};
    bool running = false;
    uint16_t syncId = 0x80;
    uint16_t syncPeriodMs = 100;
    Clock::time_point nextSync{}, nextGuard{};
    bool guardAnswered = true;
    int guardMisses = 0;
    bool nodeLost = false;
    bool guardActive = false;
    uint8_t nodeState = 1; // DISCONNECTED
    std::vector<std::pair<uint16_t, uint8_t>> emergencies;
    bool emcyOverflow = false;
    std::vector<uint16_t> filter;

    Impl(Sink s, uint32_t timeout, bool db) : sink(std::move(s)), sdoTimeoutMs(timeout), database(db) {}

    ~Impl() {
        stop.store(true);
        if (thread.joinable())
            thread.join();
        hub.close();
    }

    static CardMessage answerTo(const CardMessage& request) {
        CardMessage a = request;
        a.rx = request.tx;
        a.tx = request.rx;
        a.f = 0;
        return a;
    }

    void connect() {
        if (connectTried)
            return;
        connectTried = true;
        if (!hub.connect(2000))
            return;
        hub.setName("cif-canopen-master");
        thread = std::thread([this] { loop(); });
    }

    bool send(const CanMessage& m) { return hub.isConnected() && hub.send(m); }

    // ----- SDO client -----

    void startTransfer(Transfer& t) {
        const uint8_t n = t.request.data[0];
        t.deadline = Clock::now() + milliseconds(sdoTimeoutMs);
        const uint8_t lo = static_cast<uint8_t>(t.index), hi = static_cast<uint8_t>(t.index >> 8);
        if (t.upload) {
            send(frame(0x600u + n, {0x40, lo, hi, t.subindex, 0, 0, 0, 0}));
            return;
        }
        if (t.data.size() <= 4) {
            CanMessage m = frame(0x600u + n, {0, lo, hi, t.subindex, 0, 0, 0, 0});
            m.data[0] = static_cast<uint8_t>(0x23 | ((4 - t.data.size()) << 2));
            std::copy(t.data.begin(), t.data.end(), m.data + 4);
            send(m);
            return;
        }
        const auto size = static_cast<uint32_t>(t.data.size());
        send(frame(0x600u + n, {0x21, lo, hi, t.subindex, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                                static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)}));
    }

    // Ends the node's active transfer with this answer and starts its next.
    std::vector<CardMessage> finish(uint8_t n, CardMessage answer) {
        std::vector<CardMessage> out{answer};
        auto& queue = transfers[n];
        queue.pop_front();
        if (!queue.empty())
            startTransfer(queue.front());
        return out;
    }

    // A frame of the node's SDO server for its active transfer. Only what
    // fits the transfer's state is taken: an answer that comes after the
    // card gave a transfer up (its index and subindex, or its toggle bit,
    // are not the ones of the transfer now running) is dropped, so that it
    // can neither end the next transfer with its value nor draw a request
    // the server does not expect.
    std::vector<CardMessage> sdoFrame(uint8_t n, const CanMessage& m) {
        auto it = transfers.find(n);
        if (it == transfers.end() || it->second.empty() || m.dlc < 8)
            return {};
        Transfer& t = it->second.front();
        CardMessage a = answerTo(t.request);
        const uint8_t cmd = m.data[0];
        const bool ours = m.data[1] == static_cast<uint8_t>(t.index) &&
                          m.data[2] == static_cast<uint8_t>(t.index >> 8) && m.data[3] == t.subindex;
        if ((cmd & 0xE0) == 0x80) {
            if (!ours)
                return {};
            a.f = kAbort;
            std::memcpy(a.data + 8, m.data + 4, 4);
            a.ln = 12;
            return finish(n, a);
        }
        if (t.upload) {
            if ((cmd & 0xE0) == 0x40) {
                if (t.initiated || !ours)
                    return {};
                t.initiated = true;
                t.deadline = Clock::now() + milliseconds(sdoTimeoutMs);
                if (cmd & 0x02) { // expedited
                    const size_t count = (cmd & 0x01) ? 4u - ((cmd >> 2) & 3u) : 4u;
                    t.data.assign(m.data + 4, m.data + 4 + count);
                    return finishUpload(n, a, t);
                }
                send(frame(0x600u + n, {static_cast<uint8_t>(0x60 | t.toggle), 0, 0, 0, 0, 0, 0, 0}));
                return {};
            }
            if ((cmd & 0xE0) == 0x00) {
                // The segment answers the request with the same toggle bit.
                if (!t.initiated || (cmd & 0x10) != t.toggle)
                    return {};
                t.deadline = Clock::now() + milliseconds(sdoTimeoutMs);
                const size_t count = 7u - ((cmd >> 1) & 7u);
                t.data.insert(t.data.end(), m.data + 1, m.data + 1 + count);
                if (cmd & 0x01)
                    return finishUpload(n, a, t);
                t.toggle ^= 0x10;
                send(frame(0x600u + n, {static_cast<uint8_t>(0x60 | t.toggle), 0, 0, 0, 0, 0, 0, 0}));
            }
            return {};
        }
        // Download: the initiate answer (0x60, with the index), then each
        // segment's (0x20, with the toggle bit of the segment it answers).
        if (!t.initiated) {
            if ((cmd & 0xE0) != 0x60 || !ours)
                return {};
            t.initiated = true;
            if (t.data.size() <= 4) {
                a.ln = 8;
                return finish(n, a);
            }
        } else if ((cmd & 0xE0) != 0x20 || (cmd & 0x10) != (t.toggle ^ 0x10)) {
            return {};
        }
        t.deadline = Clock::now() + milliseconds(sdoTimeoutMs);
        if (t.sent >= t.data.size() && t.sent > 0) {
            a.ln = 8;
            return finish(n, a);
        }
        const size_t count = std::min<size_t>(7, t.data.size() - t.sent);
        const bool last = t.sent + count >= t.data.size();
        CanMessage s = frame(0x600u + n, {0, 0, 0, 0, 0, 0, 0, 0});
        s.data[0] = static_cast<uint8_t>(t.toggle | ((7 - count) << 1) | (last ? 1 : 0));
        std::copy_n(t.data.begin() + static_cast<long>(t.sent), count, s.data + 1);
        t.sent += count;
        t.toggle ^= 0x10;
        send(s);
        return {};
    }

    std::vector<CardMessage> finishUpload(uint8_t n, CardMessage a, const Transfer& t) {
        const size_t count = std::min<size_t>(t.data.size(), std::min<size_t>(255, sizeof a.data - 8));
        a.data[5] = static_cast<uint8_t>(count);
        std::copy_n(t.data.begin(), count, a.data + 8);
        a.ln = static_cast<uint8_t>(std::min<size_t>(8 + count, 255));
        return finish(n, a);
    }

    std::vector<CardMessage> timeouts() {
        std::vector<CardMessage> out;
        const auto now = Clock::now();
        for (auto& [n, queue] : transfers) {
            if (queue.empty() || now < queue.front().deadline)
                continue;
            // A node that answered is told, as a CANopen client tells a
            // server it gives up on ("SDO protocol timed out"), so that it
            // ends the transfer too instead of answering into the next one.
            // One that never answered holds no transfer (the scan asks
            // every node id).
            const Transfer& t = queue.front();
            if (t.initiated)
                send(frame(0x600u + n, {0x80, static_cast<uint8_t>(t.index), static_cast<uint8_t>(t.index >> 8),
                                        t.subindex, 0x00, 0x00, 0x04, 0x05}));
            CardMessage a = answerTo(t.request);
            a.f = kNoResponse;
            a.ln = 8;
            auto more = finish(n, a);
            out.insert(out.end(), more.begin(), more.end());
        }
        return out;
    }

    // ----- the network -----

    void startNetwork() {
        running = true;
        guardActive = true;
        guardMisses = 0;
        guardAnswered = true;
        nodeLost = false;
        nodeState = 2; // CONNECTING until the guarding answers
        send(frame(0x000, {0x01, node}));
        nextSync = Clock::now();
        nextGuard = Clock::now() + milliseconds(guardTimeMs);
        send(frame(0x700u + node, {}, true));
        guardAnswered = false;
    }

    void timers() {
        if (!running)
            return;
        const auto now = Clock::now();
        if (syncPeriodMs && now >= nextSync) {
            nextSync = now + milliseconds(syncPeriodMs);
            for (const Pdo& p : pdos) {
                if (p.input)
                    continue;
                CanMessage m{};
                m.id = p.cobId;
                m.dlc = std::min<uint8_t>(p.length, 8);
                for (size_t k = 0; k < m.dlc && p.offset + k < outputImage.size(); ++k)
                    m.data[k] = outputImage[p.offset + k];
                send(m);
            }
            send(frame(syncId, {}));
        }
        if (guardActive && now >= nextGuard) {
            nextGuard = now + milliseconds(guardTimeMs);
            if (!guardAnswered && ++guardMisses >= lifeTimeFactor) {
                nodeLost = true;
                nodeState = 1;
            }
            guardAnswered = false;
            send(frame(0x700u + node, {}, true));
        }
    }

    void busFrame(const CanMessage& m, std::vector<CardMessage>& out) {
        const uint32_t id = m.id & CANMSG_STD_ID_MASK;
        if (std::find(filter.begin(), filter.end(), id) != filter.end()) {
            CardMessage t{};
            t.rx = 16;
            t.tx = 3;
            t.b = kCmdTransparent;
            t.e = 2;
            const uint16_t descriptor = static_cast<uint16_t>(id * 32 + m.dlc);
            t.data[0] = static_cast<uint8_t>(descriptor >> 8);
            t.data[1] = static_cast<uint8_t>(descriptor);
            std::memcpy(t.data + 2, m.data, 8);
            t.ln = 10;
            out.push_back(t);
        }
        if (id >= 0x581 && id <= 0x5FF && !m.rtr) {
            auto more = sdoFrame(static_cast<uint8_t>(id - 0x580), m);
            out.insert(out.end(), more.begin(), more.end());
            return;
        }
        if (!running || node == 0)
            return;
        if (id == 0x700u + node && !m.rtr && m.dlc >= 1) {
            guardAnswered = true;
            guardMisses = 0;
            nodeLost = false;
            const uint8_t state = m.data[0] & 0x7F;
            nodeState = state == 5 ? 5 : state == 127 ? 127 : state == 4 ? 4 : 3;
            return;
        }
        if (id == 0x80u + node && !m.rtr && m.dlc >= 3) {
            if (emergencies.size() >= kMaxEmergencies)
                emcyOverflow = true;
            else
                emergencies.emplace_back(u16(m.data), m.data[2]);
            return;
        }
        for (const Pdo& p : pdos)
            if (p.input && p.cobId == id && !m.rtr)
                for (size_t k = 0; k < m.dlc && k < p.length && p.offset + k < inputImage.size(); ++k)
                    inputImage[p.offset + k] = m.data[k];
    }

    void loop() {
        while (!stop.load()) {
            CanMessage m{};
            std::vector<CardMessage> out;
            const bool got = hub.receive(m, 2);
            {
                std::lock_guard<std::mutex> guard(lock);
                if (got)
                    busFrame(m, out);
                auto late = timeouts();
                out.insert(out.end(), late.begin(), late.end());
                timers();
            }
            for (const CardMessage& a : out)
                sink(a);
        }
    }

    // ----- mailbox commands -----

    std::optional<CardMessage> command(const CardMessage& r) {
        CardMessage a = answerTo(r);
        switch (r.b) {
        case kCmdDeleteDatabase:
            database = false;
            a.ln = 0;
            return a;
        case kCmdBusParameters:
            if (r.ln == 11 && r.data[1] == 0x7F) {
                syncId = static_cast<uint16_t>(u16(r.data + 5) & 0x7FF);
                syncPeriodMs = r.data[7];
                connect();
                if (node != 0 && (connections[node / 8] & (1u << (node % 8))))
                    startNetwork();
                a.ln = 0;
                return a;
            }
            if (!nodeParameters(r))
                a.f = kFaultyParameter;
            a.ln = 0;
            return a;
        case kCmdSdo: {
            connect();
            const uint8_t n = r.data[0];
            if (!hub.isConnected() || n == 0 || n > 127) {
                a.f = kNoResponse;
                a.ln = 8;
                return a;
            }
            Transfer t;
            t.request = r;
            t.upload = r.data[7] == 1;
            t.index = u16(r.data + 2);
            t.subindex = r.data[4];
            if (!t.upload)
                t.data.assign(r.data + 8, r.data + 8 + std::min<size_t>(r.data[5], sizeof r.data - 8));
            auto& queue = transfers[n];
            queue.push_back(std::move(t));
            if (queue.size() == 1)
                startTransfer(queue.front());
            return std::nullopt; // answered from the bus
        }
        case kCmdDiagnostics: {
            const uint8_t n = r.data[0];
            std::memset(a.data, 0, kDiagnosticBytes);
            a.data[0] = static_cast<uint8_t>((n == node && nodeLost ? 0x01 : 0) | (emcyOverflow ? 0x02 : 0) |
                                             (n == node && guardActive ? 0x08 : 0));
            a.data[5] = n == node ? nodeState : 1;
            if (n == node) {
                a.data[7] = static_cast<uint8_t>(emergencies.size());
                for (size_t k = 0; k < emergencies.size(); ++k) {
                    a.data[8 + 8 * k] = static_cast<uint8_t>(emergencies[k].first);
                    a.data[9 + 8 * k] = static_cast<uint8_t>(emergencies[k].first >> 8);
                    a.data[10 + 8 * k] = emergencies[k].second;
                }
                emergencies.clear();
                emcyOverflow = false;
            }
            a.ln = kDiagnosticBytes;
            return a;
        }
        case kCmdFilter:
            filter.clear();
            for (size_t i = 0; i + 1 < r.ln; i += 2)
                filter.push_back(u16(r.data + i));
            a.ln = 0;
            return a;
        case kCmdTransparent: {
            connect();
            const uint16_t descriptor = static_cast<uint16_t>((r.data[0] << 8) | r.data[1]);
            CanMessage m{};
            m.id = descriptor / 32;
            m.dlc = std::min<uint16_t>(descriptor % 32, 8);
            std::memcpy(m.data, r.data + 2, 8);
            send(m);
            return std::nullopt;
        }
        default:
            a.f = kUnknownCommand;
            a.ln = 0;
            return a;
        }
    }

    bool nodeParameters(const CardMessage& r) {
        const uint8_t* set = r.data + 4;
        const size_t room = sizeof r.data - 4;
        if (r.data[1] == 0 || r.data[1] > 127 || room < 20)
            return false;
        const uint16_t pdoTable = u16(set + 18);
        if (pdoTable < 2 || (pdoTable - 2) % 7 != 0 || 18u + pdoTable + 4 > room)
            return false;
        const size_t count = (pdoTable - 2u) / 7u;
        const uint8_t* add = set + 18 + pdoTable;
        const uint16_t addTable = u16(add);
        if (addTable != 2 * count + 4 || 18u + pdoTable + addTable > room || add[2] + add[3] != count)
            return false;
        node = r.data[1];
        guardTimeMs = std::max<uint16_t>(u16(set + 11), 10);
        lifeTimeFactor = std::max<uint8_t>(set[13], 1);
        pdos.clear();
        size_t inLength = 0, outLength = 0;
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* p = set + 20 + 7 * i;
            Pdo pdo;
            pdo.input = p[0] == 1;
            pdo.length = p[1];
            pdo.cobId = static_cast<uint16_t>(u16(p + 2) & 0x7FF);
            pdo.offset = u16(add + 4 + 2 * i);
            (pdo.input ? inLength : outLength) =
                std::max<size_t>(pdo.input ? inLength : outLength, pdo.offset + static_cast<size_t>(pdo.length));
            pdos.push_back(pdo);
        }
        inputImage.assign(inLength, 0);
        outputImage.assign(outLength, 0);
        nodeState = 3; // PREPARING until the network starts
        return true;
    }
};

CanopenCard::CanopenCard(Sink sink, uint32_t sdoTimeoutMs, bool database)
    : m(std::make_unique<Impl>(std::move(sink), sdoTimeoutMs, database)) {}

CanopenCard::~CanopenCard() = default;

void CanopenCard::request(const CardMessage& message) {
    std::optional<CardMessage> answer;
    {
        std::lock_guard<std::mutex> guard(m->lock);
        answer = m->command(message);
    }
    if (answer)
        m->sink(*answer);
}

void CanopenCard::coldStart() {
    std::lock_guard<std::mutex> guard(m->lock);
    m->running = false;
    m->guardActive = false;
    m->node = 0;
    m->pdos.clear();
    m->connections.fill(0);
    m->transfers.clear();
    m->nodeState = 1;
    m->nodeLost = false;
    m->emergencies.clear();
}

void CanopenCard::stopNetwork() {
    std::lock_guard<std::mutex> guard(m->lock);
    m->running = false;
    m->guardActive = false;
}

bool CanopenCard::hasDatabase() const {
    std::lock_guard<std::mutex> guard(m->lock);
    return m->database;
}

void CanopenCard::exchange(const uint8_t* out, size_t outLength, uint8_t* in, size_t inLength) {
    std::lock_guard<std::mutex> guard(m->lock);
    std::copy_n(out, std::min(outLength, m->outputImage.size()), m->outputImage.begin());
    std::fill_n(in, inLength, uint8_t{0});
    std::copy_n(m->inputImage.begin(), std::min(inLength, m->inputImage.size()), in);
}

void CanopenCard::writeMemory(uint16_t offset, const uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> guard(m->lock);
    for (size_t k = 0; k < count; ++k) {
        const size_t at = offset + k;
        if (at >= 0x2F0 && at < 0x300)
            m->connections[at - 0x2F0] = bytes[k];
    }
}

} // namespace simcif
