// The far side of the serial link for tests: a reference encoder and
// decoder written apart from profidrive/ (bit by bit, no table), and a
// scripted drive on the other end of a pseudo-terminal that answers with
// fixed byte sequences.
#pragma once
#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace serialtest {

using Bytes = std::vector<uint8_t>;

// CRC-16 0x4EAB, MSB first, start 0: one bit at a time.
inline uint16_t referenceCrc(const Bytes& data) {
    uint16_t crc = 0;
    for (uint8_t byte : data) {
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x4EAB) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// Packet number and CRC around a payload, both little-endian.
inline Bytes body(uint32_t number, const Bytes& payload = {}) {
    Bytes b(4 + payload.size());
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(number >> (8 * i));
    std::copy(payload.begin(), payload.end(), b.begin() + 4);
    const uint16_t crc = referenceCrc(b);
    b.push_back(static_cast<uint8_t>(crc));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

inline Bytes frame(const Bytes& body) {
    Bytes f = {0x16, 0x16, 0x02};
    for (uint8_t byte : body) {
        if (byte <= 0x30) {
            f.push_back(0x10);
            f.push_back(static_cast<uint8_t>(byte + 0x40));
        } else {
            f.push_back(byte);
        }
    }
    f.push_back(0x03);
    return f;
}

inline Bytes ack(uint32_t number) { return frame(body(number)); }
inline Bytes data(uint32_t number, const Bytes& payload) { return frame(body(number, payload)); }

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A pseudo-terminal: the test keeps the master, the link opens slavePath.
class Pty {
public:
    Pty();
    ~Pty();
    int master() const { return m_master; }
    const std::string& slavePath() const { return m_slave; }
    void closeMaster();

private:
    int m_master = -1;
    std::string m_slave;
};

// What the scripted drive does when a data frame of the tool arrives:
// first `before` (e.g. move a virtual clock), then each write in turn
// (every element one write()), then `after`.
struct Reply {
    std::vector<Bytes> writes;
    std::function<void()> before = {};
    std::function<void()> after = {};
};

class ScriptedDrive {
public:
    // unanswered runs for every data frame without a scripted reply, and
    // every 3 s while the line stays silent (a test moves its virtual
    // clock there, so that a tool that waits in vain gives up instead of
    // hanging the test).
    explicit ScriptedDrive(Pty& pty, std::function<void()> unanswered = {});
    ~ScriptedDrive();

    void script(Reply reply);
    // Decoded bodies the tool sent: data frames and acknowledgements.
    std::vector<Bytes> requests() const;
    std::vector<Bytes> acks() const;
    // Waits (real time, bounded) until n acknowledgements have arrived.
    bool waitForAcks(size_t n, int ms = 2000) const;
    // Writes bytes at once, outside the script.
    void write(const Bytes& bytes);

private:
    void run();
    void handle(const Bytes& body);

    Pty& m_pty;
    std::function<void()> m_unanswered;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::deque<Reply> m_script;
    std::vector<Bytes> m_requests;
    std::vector<Bytes> m_acks;
    Bytes m_pending;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace serialtest
