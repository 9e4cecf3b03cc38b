// A PROFIdrive directory whose parameter channel is the simulated drive's
// model in this process, behind a DPV1Exchange with the serial link's result
// codes (4 a response, 2 sending failed). The worker and the test both reach
// the drive: every access goes through the exchange's lock.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "profidrive/od/PROFIdriveOD.h"
#include "sim/model/PdDrive.h"
#include "trace/Error.h"

namespace pdtest {

class ModelExchange final : public profidrive::DPV1Exchange {
public:
    std::atomic<bool> dead{false};      // every exchange fails from now on
    std::atomic<uint16_t> deadAtPnu{0}; // the first request for this PNU kills the line
    // A dead line records the fatal error the serial link records when its
    // attempts ran out.
    std::atomic<bool> deadIsFatal{false};
    std::atomic<int> exchanges{0};
    std::atomic<bool> hang{false}; // an exchange blocks (real time) until released
    // The next request for this PNU sets hang before it is answered: the
    // worker is then held at a known point of its pass.
    std::atomic<uint16_t> hangAtPnu{0};
    // Every change request, in order: PNU, first subindex, number of elements.
    struct Change {
        uint16_t pnu, subindex;
        uint8_t elements;
        bool operator==(const Change&) const = default;
    };

    // The drive, held for one expression: drive()->value(1).
    class Held {
    public:
        Held(std::mutex& lock, simpd::PdDrive& drive) : m_lock(lock), m_drive(drive) {}
        simpd::PdDrive* operator->() { return &m_drive; }

    private:
        std::lock_guard<std::mutex> m_lock;
        simpd::PdDrive& m_drive;
    };
    Held drive() { return Held(m_driveLock, m_drive); }
    uint32_t value(uint16_t pnu, uint16_t subindex = 0) { return drive()->value(pnu, subindex).value_or(0); }

    std::vector<Change> changes() {
        std::lock_guard<std::mutex> lock(m_changesLock);
        return m_changes;
    }
    void clearChanges() {
        std::lock_guard<std::mutex> lock(m_changesLock);
        m_changes.clear();
    }
    void release() { hang = false; }

    uint32_t doSyncDPV1Request(std::span<uint8_t> buffer, uint8_t& length, uint32_t) override {
        ++exchanges;
        const uint16_t pnu = static_cast<uint16_t>(buffer[6] << 8 | buffer[7]);
        if (hangAtPnu.load() && pnu == hangAtPnu.load()) {
            hangAtPnu = 0;
            hang = true;
        }
        while (hang.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (buffer[1] == 0x02) {
            std::lock_guard<std::mutex> lock(m_changesLock);
            m_changes.push_back({pnu, static_cast<uint16_t>(buffer[8] << 8 | buffer[9]), buffer[5]});
        }
        if (deadAtPnu.load() && pnu == deadAtPnu.load())
            dead = true;
        if (dead) {
            if (deadIsFatal)
                CError::SetError(31, "Maximum nuber of retransmissions reached. Transmission cancelled ", true);
            length = 0;
            return 2;
        }
        const simpd::Bytes response = drive()->handle(simpd::Bytes(buffer.data(), buffer.data() + length));
        std::memcpy(buffer.data(), response.data(), response.size());
        length = static_cast<uint8_t>(response.size());
        return 4;
    }
    int GetReturnCodeMeaning(uint32_t result, const uint8_t* r, uint8_t length) override {
        if (result != 4)
            return profidrive::kMeaningTransportFailure;
        if (length < 4)
            return profidrive::kMeaningTooShort;
        return r[1] == 0x02 ? profidrive::kMeaningChangeAccepted : profidrive::kMeaningAnswer;
    }
    bool ExchangeSucceeded(uint32_t result) const override { return result == 4; }
    uint8_t MinimumChangeAnswer() const override { return 4; }

private:
    std::mutex m_driveLock;
    simpd::PdDrive m_drive{"", 2};
    std::mutex m_changesLock;
    std::vector<Change> m_changes;
};

class ModelOD final : public CPROFIdriveOD {
public:
    ModelExchange master;
    ~ModelOD() override { CPROFIdriveOD::stopThread(); }
    void shutDown() override { stopThread(); }
    void FreeDll() override {}

protected:
    uint8_t StartMaster() override { return STATE_READ_OD_SIZE; }
    profidrive::DPV1Exchange& Exchange() override { return master; }
    std::string SizeReadHint() const override { return "Please check RS232 settings and RS232 cable connection."; }
};

} // namespace pdtest
