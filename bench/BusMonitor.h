// Helpers shared by the benchmarks that run over the virtual bus: a silent
// listener that counts every frame the others put on the bus together with
// the bits it takes on the wire, and the start of the simulated drive,
// whose output says when it is ready.
#pragma once

#include "candriver/socketcand/SocketcandCodec.h"
#include "sim/bus/ChildProcess.h"
#include "sim/bus/HubClient.h"

#include <atomic>
#include <chrono>
#include <cstdint>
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
class BusMonitor {
public:
    bool start(const std::string& address) {
        tamsel::hub::HubAddress a;
        if (!tamsel::hub::HubAddress::parse(address, a) || !m_client.connect(a, 5000))
            return false;
        m_client.setName("bench-monitor");
        m_thread = std::thread([this] {
            CanMessage msg{};
            bool answered = false;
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
                    if (sdo && id >= 0x601 && msg.data[0] == 0x80 && msg.dlc == 8) {
                        m_aborts.fetch_add(1);
                        if (answered)
                            m_abortsAfterAnswer.fetch_add(1);
                    } else if (sdo && id >= 0x601) {
                        answered = false;
                    } else if (sdo) {
                        answered = true;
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

private:
    tamsel::hub::HubClient m_client;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_frames{0};
    std::atomic<uint64_t> m_bits{0};
    std::atomic<uint64_t> m_aborts{0};
    std::atomic<uint64_t> m_abortsAfterAnswer{0};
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
