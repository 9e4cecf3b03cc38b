// Helpers shared by the benchmarks that run over the virtual bus: a silent
// listener that counts every frame the others put on the bus together with
// the bits it takes on the wire, and the start of the simulated drive,
// whose output says when it is ready.
#pragma once

#include "candriver/socketcand/SocketcandCodec.h"
#include "sim/bus/ChildProcess.h"
#include "sim/bus/HubClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace benchbus {

// Bits of one frame on the wire, stuff bits at their worst case, the same
// formula the hub paces with: for a standard identifier and n data bytes
// 47 + 8n fixed bits plus one stuff bit per 4 bits of the 34 + 8n bits
// that can be stuffed, (34 + 8n - 1) / 4; 135 bits for 8 bytes.
inline uint32_t frameBits(const CanMessage& msg) { return tamsel::candriver::socketcand::frameBits(msg); }

// A client of the hub that never sends: it hears every frame of the bus
// (declared rate 0) and adds up frames and bits, so that a benchmark can
// set its time against the bus time the same frames need.
//
// It also times the master's reaction: from a server's SDO answer to the
// client's next request to the same node, as this listener hears them
// (the hub lets a frame out once the bus has carried it, so the request's
// own bus time is taken off: what remains is the bus idle between the
// end of the answer and the start of the request). The server's reaction,
// from the end of a request to the start of its answer, is timed the same
// way: the simulated drive's answer crosses the same chain (hub, TCP, a
// process woken), so the two set the master against a peer that does
// almost nothing per frame.
class BusMonitor {
public:
    // The rate the hub paces at (bit/s; 0 unpaced), for the reaction times.
    void setRate(uint32_t bitsPerSecond) { m_rate.store(bitsPerSecond); }

    bool start(const std::string& address) {
        tamsel::hub::HubAddress a;
        if (!tamsel::hub::HubAddress::parse(address, a) || !m_client.connect(a, 5000))
            return false;
        m_client.setName("bench-monitor");
        m_thread = std::thread([this] {
            CanMessage msg{};
            bool answered = false;
            bool requested = false;
            uint32_t requestId = 0;
            std::chrono::steady_clock::time_point requestAt;
            while (!m_stop.load()) {
                if (m_client.receive(msg, 20)) {
                    m_frames.fetch_add(1);
                    m_bits.fetch_add(frameBits(msg));
                    // An SDO abort (command byte 0x80) from either side: a
                    // client gives a transfer up this way after its time-out.
                    // The hub keeps one order per bus: an abort that follows
                    // the server's answer means the answer reached the hub
                    // before the client gave up, so the time went on the way
                    // back to the client, not in the server.
                    const uint32_t id = msg.id & 0x7FFu;
                    const bool sdo = !(msg.id & CANMSG_EXTENDED_FLAG) && !msg.rtr && id >= 0x581 && id <= 0x67F;
                    const auto now = std::chrono::steady_clock::now();
                    if (sdo && id >= 0x601 && msg.data[0] == 0x80 && msg.dlc == 8) {
                        m_aborts.fetch_add(1);
                        if (answered)
                            m_abortsAfterAnswer.fetch_add(1);
                    } else if (sdo && id >= 0x601) {
                        const uint8_t ccs = msg.data[0] & 0xE0;
                        if (ccs == 0x20 || ccs == 0x40)
                            m_transfers.fetch_add(1);
                        if (answered && id - 0x80 == m_answerId)
                            addGap(m_gaps, now - m_answerAt, msg);
                        answered = false;
                        requested = true;
                        requestId = id;
                        requestAt = now;
                    } else if (sdo) {
                        if (requested && id + 0x80 == requestId)
                            addGap(m_serverGaps, now - requestAt, msg);
                        requested = false;
                        answered = true;
                        m_answerId = id;
                        m_answerAt = now;
                    }
                }
            }
        });
        return true;
    }
    ~BusMonitor() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        m_client.close();
    }
    // Waits until the frames sent so far have reached the monitor: the hub
    // keeps one order per bus, so a few quiet milliseconds after the last
    // frame are enough once nothing is paced any more.
    void settle(int quietMs = 30) {
        uint64_t last = m_frames.load();
        for (int waited = 0; waited < 2000; waited += quietMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
            uint64_t now = m_frames.load();
            if (now == last)
                return;
            last = now;
        }
    }
    uint64_t frames() const { return m_frames.load(); }
    uint64_t bits() const { return m_bits.load(); }
    // SDO aborts sent by a client, and those of them sent although the
    // server's answer to the request had already passed on the bus.
    uint64_t sdoAborts() const { return m_aborts.load(); }
    uint64_t sdoAbortsAfterAnswer() const { return m_abortsAfterAnswer.load(); }
    uint32_t lost() { return m_client.takeOverruns(); }
    // SDO transfers the clients began (initiate upload or download).
    uint64_t sdoTransfers() const { return m_transfers.load(); }
    // The reaction times heard since the last call, in microseconds.
    std::vector<double> takeReactionsUs() { return take(m_gaps); }
    // The server's reaction times heard since the last call, in microseconds.
    std::vector<double> takeServerReactionsUs() { return take(m_serverGaps); }
    // The q-quantile (0.5 the median) of values; 0 for none.
    static double quantile(std::vector<double> values, double q) {
        if (values.empty())
            return 0;
        const size_t k = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
        return values[k];
    }

private:
    std::vector<double> take(std::vector<double>& gaps) {
        std::lock_guard<std::mutex> lock(m_gapLock);
        std::vector<double> out;
        out.swap(gaps);
        return out;
    }
    // One bus idle time: the time between two frames at the listener, less
    // the second frame's own bus time.
    void addGap(std::vector<double>& gaps, std::chrono::steady_clock::duration between, const CanMessage& second) {
        const uint32_t rate = m_rate.load();
        double us = std::chrono::duration<double, std::micro>(between).count();
        if (rate)
            us -= frameBits(second) * 1e6 / rate;
        std::lock_guard<std::mutex> lock(m_gapLock);
        gaps.push_back(us);
    }

    tamsel::hub::HubClient m_client;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_frames{0};
    std::atomic<uint64_t> m_bits{0};
    std::atomic<uint64_t> m_aborts{0};
    std::atomic<uint64_t> m_abortsAfterAnswer{0};
    std::atomic<uint64_t> m_transfers{0};
    std::atomic<uint32_t> m_rate{0};
    uint32_t m_answerId = 0; // the listener's thread only
    std::chrono::steady_clock::time_point m_answerAt;
    std::mutex m_gapLock;
    std::vector<double> m_gaps;
    std::vector<double> m_serverGaps;
};

// Starts the simulated drive and waits (20 s at most) for its ready line;
// what it prints after that is not read. False with the reason in *error.
inline bool startDrive(tamsel::hub::ChildProcess& drive, const std::vector<std::string>& args, std::string* error) {
    std::string why;
    if (!drive.start(args, &why)) {
        *error = why;
        return false;
    }
    const bool ready = drive.waitFor(": ready", 20000);
    drive.closeOutput();
    if (!ready)
        *error = "the drive did not get ready";
    return ready;
}

} // namespace benchbus
