// What every PROFIBUS master binding offers the parameter directory: the
// slave list of its bus scan with the slaves' diagnostics and
// configuration texts, the shut-down and the release of its vendor
// library, and the parameter channel (DPV1Exchange) to the chosen slave.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "profidrive/channel/ParameterChannel.h"
#include "profidrive/profibus/SlaveDiagnostics.h"

namespace profidrive {

// The transport result word of a PROFIBUS exchange: bits 0-15 the status
// of the master's last service (0 success); a negative DPV1 answer may
// carry its error codes in bits 16-31, always together with a nonzero
// status. The time-out is the one result with status 0 and a nonzero high
// word, so no error code can ever read as a time-out.
inline constexpr uint32_t kTimeoutResult = 0x10000;
inline constexpr bool IsTimeoutResult(uint32_t result) { return (result & 0xFFFF) == 0 && result != 0; }
inline constexpr uint16_t ResultStatus(uint32_t result) { return static_cast<uint16_t>(result & 0xFFFF); }
// Status with error codes 1 and 2 in bits 16-23 and 24-31.
inline constexpr uint32_t ResultWithCodes(uint16_t status, uint8_t code1, uint8_t code2) {
    return status | (static_cast<uint32_t>(code1) << 16) | (static_cast<uint32_t>(code2) << 24);
}

// GetReturnCodeMeaning of every PROFIBUS master: time-out 3, a failed
// status 5, a response shorter than 4 bytes 2, a positive change answer 0,
// any other answer 1.
int ProfibusReturnCodeMeaning(uint32_t result, const uint8_t* response, uint8_t length);

// The longest response the masters' read services accept.
inline constexpr uint8_t kReadCapacity = 0x80;

// The result of an exchange given up (DPV1Exchange::Abandon): a status no
// master's service returns.
inline constexpr uint32_t kAbandonedResult = 0xFFFE;

class ProfibusMaster : public DPV1Exchange {
public:
    // The directory operations.
    virtual int GetNumberOfDevices() const { return m_slaves.count(); }
    // The address at position, 65535 beyond the list.
    virtual uint16_t GetDevice(int position) const { return m_slaves.address(position); }
    // The diagnostics text of a listed slave ("" for one not listed).
    virtual std::string GetDeviceDiagnostics(uint8_t address) = 0;
    // "CFG DATA : " and the configuration bytes of a listed slave.
    virtual std::string GetDeviceConfig(uint8_t address);
    virtual void shutDown() = 0;
    virtual void FreeDll() = 0;
    // The handles of the vendor libraries it holds loaded (FreeDll
    // releases them).
    virtual std::vector<const void*> LoadedLibraries() const = 0;

    // The slave the parameter channel talks to. A master that opens a
    // connection to it does so here; false when it could not (the address
    // is kept either way).
    virtual bool SetSlaveAddress(uint8_t address) {
        m_slaveAddress = address;
        return true;
    }
    uint8_t SlaveAddress() const { return m_slaveAddress; }

    const SlaveList& slaves() const { return m_slaves; }

    // DPV1Exchange, common to the PROFIBUS masters.
    int GetReturnCodeMeaning(uint32_t result, const uint8_t* response, uint8_t length) override {
        return ProfibusReturnCodeMeaning(result, response, length);
    }
    bool ExchangeSucceeded(uint32_t result) const override { return result == 0; }
    void Abandon() override {
        m_abandoned = true;
        wakeWaits();
    }
    bool Abandoned() const { return m_abandoned.load(); }
    // A positive PROFIdrive change answer is its 4-byte header and nothing
    // more; asking 8 bytes of it would refuse every successful change.
    uint8_t MinimumChangeAnswer() const override { return kResponseHeaderBytes; }

protected:
    // Ends a wait of the binding's own (for a report, an event) at once,
    // so that it looks at Abandoned().
    virtual void wakeWaits() {}
    // True (and traced, with who) when the exchange is given up: the poll
    // loops ask it before each service and after each pause.
    bool giveUp(const char* who) const;

    SlaveList m_slaves;
    uint8_t m_slaveAddress = 0;

private:
    std::atomic<bool> m_abandoned{false};
};

} // namespace profidrive
