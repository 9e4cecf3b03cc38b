// PROFIdrive over PROFINET against tamsel-simdrive --profinet, in two
// network namespaces of the benchmark joined by a veth pair (root only;
// skipped otherwise):
//   BM_DcpIdentifyAll     Identify All with a response window of
//                         factor x 10 ms; over_window_ms is what the scan
//                         took past its window (goal: at most 100)
//   BM_ParameterRead      one parameter read (P968's value) through the
//                         record 0xB02E: a write and a read of the record
//   BM_ProfinetStartup    the directory from Start to the running state
//                         against a drive of 500 parameters; exchanges and
//                         exchange_s (the sum of the time each parameter
//                         request took from its write to its answer),
//                         start_s (finding the station by DCP and
//                         connecting), and of_bound = measured /
//                         (exchange_s + start_s) (goal: at most 1.5)
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "objectdirectory/ObjectDirectory.h"
#include "platform/Clock.h"
#include "platform/View.h"
#include "profidrive/channel/ParameterChannel.h"
#include "profidrive/od/PROFIdriveODProfinet.h"
#include "profidrive/profinet/Dcp.h"
#include "profidrive/profinet/PnioClient.h"
#include "profidrive/profinet/ProfinetExchange.h"
#include "sim/bus/ChildProcess.h"
#include "support/Netns.h"
#include "trace/Error.h"

namespace {

using testenv::VethPair;
constexpr uint32_t kStationIp = 0x0AD30002; // 10.211.0.2

// The pair and a station on side B; this thread (and what it starts) on A.
struct World {
    VethPair pair;
    tamsel::hub::ChildProcess station;
    std::string error;

    bool start(benchmark::State& state, int parameters) {
        error = pair.create();
        if (error.empty() && !pair.enterA())
            error = "cannot enter the namespace";
        if (error.empty()) {
            std::vector<std::string> argv{
                TAMSEL_SIMDRIVE_PROGRAM, "--profinet",   VethPair::kInterfaceB,     "--name", "drive-1", "--ip",
                "10.211.0.2/24",         "--parameters", std::to_string(parameters)};
            if (!station.start(pair.inB(argv), &error) || !station.readUntil(": ready", 20000))
                error = "tamsel-simdrive did not get ready " + error;
        }
        if (!error.empty())
            state.SkipWithError(("network namespaces: " + error).c_str());
        return error.empty();
    }
    ~World() { pair.leave(); }
};

void BM_DcpIdentifyAll(benchmark::State& state) {
    World world;
    if (!world.start(state, 50))
        return;
    std::string error;
    auto port = profinet::RawL2Port::Open(VethPair::kInterfaceA, error);
    if (!port) {
        state.SkipWithError(error.c_str());
        return;
    }
    profinet::DcpClient dcp(*port, plat::systemClock());
    const auto factor = static_cast<uint16_t>(state.range(0));
    double over = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto found = dcp.IdentifyAll(factor);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (found.size() != 1) {
            state.SkipWithError("the station did not answer");
            return;
        }
        over += ms - factor * 10.0;
        ++runs;
    }
    state.counters["over_window_ms"] = runs ? over / runs : 0;
}
BENCHMARK(BM_DcpIdentifyAll)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ParameterRead(benchmark::State& state) {
    World world;
    if (!world.start(state, 50))
        return;
    std::string error;
    auto udp = profinet::UdpSocketTransport::Connect(kStationIp, profinet::kPnioUdpPort, error);
    if (!udp) {
        state.SkipWithError(error.c_str());
        return;
    }
    profinet::PnioClient client(*udp, plat::systemClock(), 0x1A7E, 0x0480);
    const profinet::Mac me{0x02, 0, 0, 0, 0, 1};
    if (!client.Connect(me, "tamsel").ok) {
        state.SkipWithError("connect failed");
        return;
    }
    profinet::ProfinetExchange exchange(client, plat::systemClock(), profinet::RecordAddress{}, me, "tamsel");
    std::array<uint8_t, profidrive::kRequestBufferBytes> buffer{};
    for (auto _ : state) {
        uint8_t length = 0;
        profidrive::makeReadValueRequest(buffer, 968, 0, length, 1);
        if (exchange.doSyncDPV1Request(buffer, length, 500) != 0 || buffer[1] != 0x01) {
            state.SkipWithError(exchange.LastError().c_str());
            return;
        }
    }
    client.Release();
}
BENCHMARK(BM_ParameterRead)->Unit(benchmark::kMicrosecond);

// Counts and times every parameter request of the start-up.
class TimedOD final : public CPROFIdriveODProfinet {
public:
    uint32_t doSyncDPV1Request(std::span<uint8_t> buffer, uint8_t& length, uint32_t timeout) override {
        const auto start = std::chrono::steady_clock::now();
        const uint32_t result = CPROFIdriveODProfinet::doSyncDPV1Request(buffer, length, timeout);
        if (GetState() != STATE_RUNNING) {
            exchanges.fetch_add(1);
            nanos.fetch_add(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                    .count()));
        }
        return result;
    }
    std::atomic<uint64_t> exchanges{0}, nanos{0}, startNanos{0};

protected:
    // The discovery and the connect: the device's answers of the start.
    uint8_t StartMaster() override {
        const auto start = std::chrono::steady_clock::now();
        const uint8_t next = CPROFIdriveODProfinet::StartMaster();
        startNanos.store(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
        return next;
    }
};

void BM_ProfinetStartup(benchmark::State& state) {
    World world;
    if (!world.start(state, static_cast<int>(state.range(0))))
        return;
    CObjectDirectory::SetBusInterface(PD_BUS_INTERFACE_PROFINET);
    double seconds = 0, exchangeSeconds = 0, startSeconds = 0, exchanges = 0;
    int runs = 0;
    for (auto _ : state) {
        CError::Reset();
        plat::QueueView view;
        TimedOD od;
        od.SetProfinetStation(VethPair::kInterfaceA, "drive-1");
        const auto start = std::chrono::steady_clock::now();
        od.StartThread(&view, &CPROFIdriveOD::WorkerRoutine, &od);
        while (od.GetState() != STATE_RUNNING && od.GetState() != STATE_FATAL_ERROR)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        exchangeSeconds += static_cast<double>(od.nanos.load()) / 1e9;
        startSeconds += static_cast<double>(od.startNanos.load()) / 1e9;
        exchanges += static_cast<double>(od.exchanges.load());
        const bool failed = od.GetState() == STATE_FATAL_ERROR;
        const std::string status = od.GetStatusText();
        od.shutDown();
        if (failed) {
            state.SkipWithError(status.c_str());
            return;
        }
        ++runs;
    }
    if (!runs)
        return;
    state.counters["exchanges"] = exchanges / runs;
    state.counters["exchange_s"] = exchangeSeconds / runs;
    state.counters["start_s"] = startSeconds / runs;
    const double bound = exchangeSeconds + startSeconds;
    state.counters["of_bound"] = bound > 0 ? seconds / bound : 0;
}
BENCHMARK(BM_ProfinetStartup)->Arg(500)->Unit(benchmark::kSecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
