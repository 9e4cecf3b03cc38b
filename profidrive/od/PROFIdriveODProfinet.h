// The PROFIdrive directory over PROFINET (bus interface 10), with no card:
// the worker's start opens the chosen network interface for DCP (through
// the helper that holds the raw-socket capability), finds the station by
// its name of station, connects to it as a supervisor with device access
// over UDP, and goes to the size read at once; the parameter channel is
// the record "base mode parameter access" (profinet/ProfinetExchange.h).
// The interface and station, taken when the worker starts, are those
// chosen for this directory (SetProfinetStation: the start dialog), else
// those set for the next run (SetProfinetInterface). An empty name of
// station takes the one station that answers Identify All.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "profidrive/od/PROFIdriveOD.h"
#include "profidrive/profinet/ClRpc.h"
#include "profidrive/profinet/Dcp.h"
#include "profidrive/profinet/L2Port.h"
#include "profidrive/profinet/PnioClient.h"
#include "profidrive/profinet/ProfinetExchange.h"

inline constexpr uint8_t PD_BUS_INTERFACE_PROFINET = 10;
// The error number of a start that found no station or could not reach it.
inline constexpr int32_t PD_ERROR_PROFINET = 40;

class CPROFIdriveODProfinet : public CPROFIdriveOD {
public:
    CPROFIdriveODProfinet() = default;
    ~CPROFIdriveODProfinet() override;

    void shutDown() override;
    void FreeDll() override {}

    // Interface and station of this directory's run (before StartThread).
    void SetProfinetStation(const std::string& networkInterface, const std::string& stationName);
    const std::string& GetNetworkInterface() const { return m_interface; }
    const std::string& GetStationName() const { return m_station; }
    // The station the start found (valid once the worker reached state 10).
    const profinet::DcpStation& Station() const { return m_found; }
    // The record access's time-outs (tests shorten them); before StartThread.
    void SetRpcTiming(const profinet::RpcTiming& timing) { m_timing = timing; }

    // The interface and station of the next PROFINET run, for the whole
    // process.
    static void SetProfinetInterface(const std::string& networkInterface, const std::string& stationName);
    static void ClearProfinetInterface();

    // The name this tool gives itself in its connect request.
    static constexpr const char* kInitiatorName = "tamsel";

protected:
    uint8_t StartMaster() override;
    profidrive::DPV1Exchange& Exchange() override { return *m_exchange; }
    std::string SizeReadHint() const override;
    void AbandonExchange() override;
    // P968 and P100 in every pass, the others every fourth.
    bool ReadsCyclicallyThisPass(uint16_t pnu, uint32_t pass) const override;
    void TraceCyclicRead(uint32_t pass, uint16_t pnu) const override;
    void TraceCyclicWrite(const CPROFIdriveEntry& entry, uint16_t pnu) const override;

private:
    void resolveStation();
    // Records the start's failure (fatal) and returns STATE_FATAL_ERROR.
    uint8_t startFailed(const char* english, const char* german, const std::string& detail);
    // Ends the connection of an earlier run: released where the device
    // still listens, bounded.
    void closeConnection();

    bool m_chosen = false;
    std::string m_interface;
    std::string m_station;
    profinet::DcpStation m_found;
    profinet::RpcTiming m_timing;
    // Guards the connection while the worker's start replaces it and the
    // window thread gives its exchange up.
    std::mutex m_connectionLock;
    std::unique_ptr<profinet::UdpSocketTransport> m_udp;
    std::unique_ptr<profinet::PnioClient> m_client;
    std::unique_ptr<profinet::ProfinetExchange> m_exchange;
};
