// A supervisor's record access to one PROFINET device over DCE/RPC:
// Read Implicit (no connection), and a device access connection
// (a supervisor AR with ARProperties.DeviceAccess = 1 whose connect
// request holds the AR block alone: no IO CR, no alarm CR, no PrmEnd)
// for Write and Read of records, ended by Release. Every answer's PNIO
// status is decoded.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "profidrive/profinet/ClRpc.h"
#include "profidrive/profinet/Pnio.h"

namespace profinet {

class PnioClient {
public:
    PnioClient(UdpTransport& transport, plat::Clock& clock, uint16_t vendorId, uint16_t deviceId,
               uint16_t instance = 1);

    struct Outcome {
        bool ok = false;
        PnioStatus status; // of the answer, where one came
        std::string error; // why not, for the user
        bool timedOut = false;
        Bytes data;             // a read's record data
        bool abandoned = false; // given up (ClRpcClient::Abandon)
    };

    Outcome ReadImplicit(const RecordAddress& at, uint32_t maxLength);
    // initiatorMac and stationName name this tool to the device.
    Outcome Connect(const Mac& initiatorMac, const std::string& stationName);
    Outcome Write(const RecordAddress& at, const Bytes& data);
    Outcome Read(const RecordAddress& at, uint32_t maxLength);
    Outcome Release();

    bool Connected() const { return m_connected; }
    const Uuid& AR() const { return m_ar; }
    ClRpcClient& Rpc() { return m_rpc; }
    // The connection's activity time-out factor (100 ms units).
    static constexpr uint16_t kActivityTimeoutFactor = 1000;

private:
    Outcome call(uint16_t opnum, const Bytes& blocks, uint32_t argsMaximum, const char* what);
    Outcome record(bool write, const RecordAddress& at, const Bytes& data, uint32_t maxLength, bool implicit);

    ClRpcClient m_rpc;
    Uuid m_ar;
    uint16_t m_sessionKey = 0;
    uint16_t m_sequence = 0;
    bool m_connected = false;
};

} // namespace profinet
