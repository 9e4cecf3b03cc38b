// Our SDO client (the stack's SdoClient) alone on a bus of the test's own,
// a listener that keeps every frame of the bus, and the check of a block
// transfer's frames against the layouts of CiA 301, for transfers between
// two parties of which one may be ours or neither.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "canopen/stack/CanFrame.h"
#include "canopen/stack/SdoClient.h"
#include "sim/bus/HubClient.h"

namespace simtest {

class HubSdoClient {
public:
    HubSdoClient(tamsel::hub::HubClient& bus, uint8_t node)
        : m_bus(bus), m_client([this](const canopen::CanFrame& f) { return m_bus.send(canopen::toCanMessage(f)); }) {
        m_client.init();
        m_client.enable(node);
        m_client.setRequestTimeout(1000);
    }
    canopen::SdoClient& client() { return m_client; }

    bool upload(uint16_t index, uint8_t sub, std::vector<uint8_t>& out, bool block, uint32_t room = 0x40000) {
        if (!m_client.prepare(index, sub, room) || !(block ? m_client.uploadBlock() : m_client.upload()))
            return false;
        if (!run())
            return false;
        out = m_client.data();
        out.resize(m_client.transferredSize());
        return true;
    }
    bool download(uint16_t index, uint8_t sub, const std::vector<uint8_t>& data, bool block) {
        if (!m_client.prepare(index, sub, static_cast<uint32_t>(data.size())) ||
            !(block ? m_client.downloadBlock(data.data()) : m_client.download(data.data())))
            return false;
        return run();
    }
    uint32_t abortCode() const { return m_client.abortCode(); }

private:
    bool run() {
        auto last = std::chrono::steady_clock::now();
        while (m_client.completion() == canopen::SdoClient::Started) {
            m_client.pump();
            CanMessage m;
            if (m_bus.receive(m, m_client.hasSegmentsToSend() ? 0 : 5)) {
                canopen::CanFrame f = canopen::fromCanMessage(m);
                if (!f.remote() && f.id() == m_client.responseCobId())
                    m_client.onResponse(f);
            }
            const auto now = std::chrono::steady_clock::now();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (ms > 0) {
                m_client.tick(static_cast<uint32_t>(ms));
                last += std::chrono::milliseconds(ms);
            }
        }
        return m_client.completion() == canopen::SdoClient::Succeeded;
    }
    tamsel::hub::HubClient& m_bus;
    canopen::SdoClient m_client;
};

// Reads every frame of the bus on a thread of its own until stopped.
class BusListener {
public:
    explicit BusListener(std::unique_ptr<tamsel::hub::HubClient> bus) : m_bus(std::move(bus)) {
        m_thread = std::thread([this] {
            CanMessage m;
            while (!m_stop)
                if (m_bus->receive(m, 10)) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_frames.push_back(canopen::fromCanMessage(m));
                }
        });
    }
    ~BusListener() { stop(); }
    // Stops once the bus has been quiet for a moment, and answers all frames.
    std::vector<canopen::CanFrame> stop() {
        if (m_thread.joinable()) {
            size_t seen = SIZE_MAX;
            for (int i = 0; i < 100; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_frames.size() == seen)
                    break;
                seen = m_frames.size();
            }
            m_stop = true;
            m_thread.join();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }

private:
    std::unique_ptr<tamsel::hub::HubClient> m_bus;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<canopen::CanFrame> m_frames;
    std::thread m_thread;
};

// The test pattern of a DOMAIN value (tests/npm/interop.js builds the same).
inline std::vector<uint8_t> domainPattern(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return b;
}

// The frames of one block transfer of value to or from index/sub, between
// the client sending on reqId and the server on resId, walked against the
// standard's layouts: the initiate pair, the sub-blocks with sequence
// numbers 1 to k and the c bit on the last segment of the value only, each
// acknowledged with ackseq k and a block size of 1-127, the end with n and
// the CRC over the value, and its answer. clientBlockSize: the block size
// the client asks for in an upload (kept the same in every
// acknowledgement). Answers what does not fit, empty when all does.
inline std::string checkBlockTransfer(const std::vector<canopen::CanFrame>& bus, uint32_t reqId, uint32_t resId,
                                      bool download, uint16_t index, uint8_t sub, const std::vector<uint8_t>& value,
                                      uint8_t clientBlockSize = 0, uint8_t switchThreshold = 0) {
    std::vector<canopen::CanFrame> frames;
    for (const auto& f : bus)
        if (!f.remote() && (f.id() == reqId || f.id() == resId))
            frames.push_back(f);
    size_t at = 0;
    char why[200];
    auto problem = [&](const char* what) {
        std::snprintf(why, sizeof why, "frame %zu of %zu: %s", at, frames.size(), what);
        return std::string(why);
    };
    auto next = [&](uint32_t id, canopen::CanFrame& f) {
        if (at >= frames.size() || frames[at].id() != id || frames[at].length() != 8)
            return false;
        f = frames[at++];
        return true;
    };
    const uint32_t senderId = download ? reqId : resId;
    const uint32_t receiverId = download ? resId : reqId;
    auto namesObject = [&](const canopen::CanFrame& f) {
        return f.data[1] == uint8_t(index) && f.data[2] == uint8_t(index >> 8) && f.data[3] == sub;
    };
    auto size32 = [](const canopen::CanFrame& f) {
        return uint32_t(f.data[4]) | uint32_t(f.data[5]) << 8 | uint32_t(f.data[6]) << 16 | uint32_t(f.data[7]) << 24;
    };
    canopen::CanFrame f;
    if (download) {
        if (!next(reqId, f) || f.data[0] != 0xC6 || !namesObject(f) || size32(f) != value.size())
            return problem("no block download initiate C6 with the object and the size");
        if (!next(resId, f) || (f.data[0] & 0xE3) != 0xA0 || !namesObject(f) || f.data[4] < 1 || f.data[4] > 127)
            return problem("no initiate answer A0/A4 with a block size 1-127");
    } else {
        if (!next(reqId, f) || f.data[0] != 0xA4 || !namesObject(f) || f.data[4] != clientBlockSize ||
            f.data[5] != switchThreshold)
            return problem("no block upload initiate A4 with the object, block size and threshold");
        if (!next(resId, f) || (f.data[0] & 0xE1) != 0xC0 || !namesObject(f) ||
            ((f.data[0] & 0x02) && size32(f) != value.size()))
            return problem("no initiate answer C0-C6 with the object (and the size)");
        if (!next(reqId, f) || f.data[0] != 0xA3)
            return problem("no start A3");
    }
    std::vector<uint8_t> data;
    bool lastSeen = false;
    while (!lastSeen) {
        uint8_t k = 0;
        while (at < frames.size() && frames[at].id() == senderId && !lastSeen) {
            next(senderId, f);
            if ((f.data[0] & 0x7F) != k + 1)
                return problem("segment out of sequence");
            k = f.data[0] & 0x7F;
            lastSeen = (f.data[0] & 0x80) != 0;
            data.insert(data.end(), f.data.begin() + 1, f.data.end());
            if (!lastSeen && data.size() >= value.size())
                return problem("no c bit on the last segment");
        }
        if (k == 0)
            return problem("no segment");
        if (!next(receiverId, f) || f.data[0] != 0xA2 || f.data[1] != k || f.data[2] < 1 || f.data[2] > 127 ||
            (!download && f.data[2] != clientBlockSize))
            return problem("no acknowledgement A2 of the whole sub-block");
    }
    if (!next(senderId, f) || (f.data[0] & 0xE3) != 0xC1)
        return problem("no end C1 with n");
    const size_t unused = (f.data[0] >> 2) & 0x07;
    if (unused > data.size())
        return problem("n larger than the data");
    data.resize(data.size() - unused);
    if (data != value)
        return problem("the segments do not carry the value");
    const uint16_t crc = uint16_t(f.data[1] | f.data[2] << 8);
    if (crc != canopen::block::crc16(value.data(), value.size()))
        return problem("the CRC of the end is not the CRC of the value");
    if (!next(receiverId, f) || f.data[0] != 0xA1)
        return problem("no answer A1 to the end");
    return {};
}

} // namespace simtest
