// The parameter channel over PROFINET: the request telegram written as the
// record "base mode parameter access" (0xB02E, local, of the drive
// object's submodule; 0xB02F, global, when the device has no local one),
// the response read back from the same record. While the drive prepares
// its answer, the read meets a state conflict and is repeated after a
// pause, as the DPV1 masters repeat theirs; a connection the device
// forgot (it restarted) is made again once.
#pragma once
#include <cstdint>
#include <string>

#include "platform/Clock.h"
#include "profidrive/channel/ParameterChannel.h"
#include "profidrive/profinet/PnioClient.h"

namespace profinet {

// The transport result word: 0 success; the timeout marker when the
// device did not answer; else the low 16 bits of the failed answer's PNIO
// status (or kTransportFailure) as the PROFIBUS masters put their codes.
inline constexpr uint32_t kResultTimeout = 0x10000;
inline constexpr uint32_t kResultTransportFailure = 0x0001;
// The exchange was given up (Abandon): no answer will be waited for.
inline constexpr uint32_t kResultAbandoned = 0x20000;

class ProfinetExchange final : public profidrive::DPV1Exchange {
public:
    ProfinetExchange(PnioClient& client, plat::Clock& clock, RecordAddress at, Mac initiatorMac,
                     std::string initiatorName);

    uint32_t doSyncDPV1Request(std::span<uint8_t> buffer, uint8_t& length, uint32_t timeout) override;
    int GetReturnCodeMeaning(uint32_t result, const uint8_t* response, uint8_t length) override;
    bool ExchangeSucceeded(uint32_t result) const override { return result == 0; }
    uint8_t MinimumChangeAnswer() const override { return profidrive::kResponseHeaderBytes; }
    // From the window thread: the exchange in flight ends at once, and so
    // does every later one of this connection (a stop ends the run; the
    // next start makes a new connection).
    void Abandon() override;

    // What went wrong with the last failed exchange, for the user.
    const std::string& LastError() const { return m_error; }
    const RecordAddress& Address() const { return m_at; }

    // Reads while the drive is busy: at most this many, this far apart.
    static constexpr int kReadsAtMost = 50;
    static constexpr uint32_t kReadPauseMs = 10;

private:
    uint32_t fail(const PnioClient::Outcome& o);
    PnioClient::Outcome write(const Bytes& request);

    PnioClient& m_client;
    plat::Clock& m_clock;
    RecordAddress m_at;
    Mac m_initiatorMac;
    std::string m_initiatorName;
    std::string m_error;
};

} // namespace profinet
