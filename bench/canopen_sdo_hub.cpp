// SDO throughput of the master over the whole Linux chain: the port
// library TALDRV32.so, the simulated PEAK USB adapter, the hub and the
// simulated drive (a separate process). Expedited uploads give round trips
// per second; a segmented upload of a 256-byte device tag gives bytes per
// second. Each runs once on an unpaced hub and once on a hub that holds
// every frame for its bit time at 1 Mbit/s; a silent listener on the bus
// counts the frames and their bits, so the counters set the measured time
// against the bus time the same frames need:
//   bus_bound_us  = sum of frameBits / rate   (135 bits per 8-byte frame)
//   bus_ratio     = bus_bound_us / measured time per transfer
// (1.0 would be a bus that is never idle).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BusMonitor.h"
#include "canopen/stack/CanopenMaster.h"
#include "canopen/port/TalCanPort.h"
#include "platform/Clock.h"
#include "platform/Profile.h"
#include "sim/bus/HubProcess.h"

using namespace canopen;

namespace {

constexpr uint8_t kDrive = 5;
constexpr uint32_t kPaced = 1000000;

// Hub, drive, listener and master for one pacing rate (0: unpaced).
struct Chain {
    uint32_t pace = 0;
    tamsel::hub::HubProcess hub;
    tamsel::hub::ChildProcess drive;
    std::string folder;
    plat::SteadyClock clock;
    benchbus::BusMonitor monitor;
    std::unique_ptr<TalCanPort> port;
    std::unique_ptr<CanopenMaster> master;
    std::string error;

    bool start(uint32_t paceBitrate) {
        pace = paceBitrate;
        char tmpl[] = "/tmp/tamsel-bench-XXXXXX";
        if (!::mkdtemp(tmpl))
            return fail("mkdtemp");
        folder = tmpl;
        ::setenv("TAMSEL_WINDIR", folder.c_str(), 1);
        std::vector<std::string> args;
        if (pace)
            args = {"--pace", std::to_string(pace)};
        std::string why;
        if (!hub.start(TAMSEL_HUB_PROGRAM, args, &why))
            return fail("tamsel-canhub: " + why);
        const std::string address = hub.address();
        ::setenv("TAMSEL_CANHUB", address.c_str(), 1);
        plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
        if (!ini.writeString("GTALSIM", "Driver", std::string(TAMSEL_LIB_DIR) + "/PCAN_USB.so") ||
            !ini.writeString("GTALSIM", "Baudrate", "1000"))
            return fail("DUZUVA.INI");
        if (!benchbus::startDrive(drive,
                                  {TAMSEL_SIMDRIVE_PROGRAM, "--canopen", "--node", std::to_string(kDrive), "--hub",
                                   address, "--bitrate", "1000", "--store", folder + "/drive.stored"},
                                  &why))
            return fail(why);
        if (!monitor.start(address))
            return fail("the listener could not join the bus");
        monitor.setRate(pace);
        port = std::make_unique<TalCanPort>(std::string(TAMSEL_LIB_DIR) + "/TALDRV32.so", clock);
        master = std::make_unique<CanopenMaster>(*port, clock);
        master->SetBaudrateIndex(8); // 1000 kbit/s
        master->InitCANopen(2);
        uint32_t t0 = clock.tickMs();
        while (master->ModuleState() != STACK_ENABLED && clock.tickMs() - t0 < 10000)
            pass();
        if (master->ModuleState() != STACK_ENABLED)
            return fail("the stack did not start");
        master->gSdoC_Enable(kDrive);
        master->SetSdoTimeout(1000);
        // A long device tag (0x2000, VISIBLE_STRING) for the segmented upload.
        std::string tag(256, 'x');
        if (!master->SDO_Prepare_Transfer(0x2000, 0, static_cast<uint32_t>(tag.size())) ||
            !master->gSdoC_Download(reinterpret_cast<const uint8_t*>(tag.data())))
            return fail("download of the device tag");
        while (master->sdoClient().busy())
            pass();
        if (master->sdoClient().completion() != SdoClient::Succeeded)
            return fail("download of the device tag refused");
        return true;
    }
    bool fail(const std::string& what) {
        error = what;
        master.reset();
        return false;
    }
    void pass() { master->StackPass(); }
    // One upload, the worker loop spinning as it does in the control.
    bool upload(uint16_t index, uint8_t sub) {
        if (!master->SDO_Prepare_Transfer(index, sub, 1024) || !master->gSdoC_Upload())
            return false;
        while (master->sdoClient().busy())
            pass();
        return master->sdoClient().completion() == SdoClient::Succeeded;
    }
    ~Chain() {
        master.reset();
        port.reset();
        monitor.stop();
        drive.stop();
        hub.stop();
        if (!folder.empty())
            std::filesystem::remove_all(folder);
    }
};

// The port library drives one simulated adapter per process, so only one
// chain lives at a time: asking for another rate ends the one before.
std::unique_ptr<Chain>& current() {
    static std::unique_ptr<Chain> c;
    return c;
}

Chain* chain(uint32_t pace) {
    std::unique_ptr<Chain>& c = current();
    if (!c || c->pace != pace) {
        c.reset();
        c = std::make_unique<Chain>();
        c->start(pace);
    }
    return c.get();
}

void report(benchmark::State& state, Chain& c, uint64_t frames0, uint64_t bits0, uint64_t aborts0, double seconds) {
    c.monitor.settle();
    const double n = static_cast<double>(state.iterations());
    const double frames = static_cast<double>(c.monitor.frames() - frames0) / n;
    const double bits = static_cast<double>(c.monitor.bits() - bits0) / n;
    const double measuredUs = seconds * 1e6 / n;
    const double boundUs = bits * 1e6 / kPaced;
    state.counters["frames_per_op"] = frames;
    state.counters["bits_per_op"] = bits;
    state.counters["bus_bound_us"] = boundUs;
    state.counters["measured_us"] = measuredUs;
    state.counters["bus_ratio"] = boundUs / measuredUs;
    state.counters["sdo_aborts"] = static_cast<double>(c.monitor.sdoAborts() - aborts0);
    state.counters["lost"] = c.monitor.lost();
    // From an answer to the next request, for this master that spins
    // instead of waiting (the directory's worker waits and is woken).
    const std::vector<double> reactions = c.monitor.takeReactionsUs();
    state.counters["reaction_p50_us"] = benchbus::BusMonitor::quantile(reactions, 0.5);
    state.counters["server_reaction_p50_us"] = benchbus::BusMonitor::quantile(c.monitor.takeServerReactionsUs(), 0.5);
}

void BM_ExpeditedUpload_Hub(benchmark::State& state) {
    Chain& c = *chain(static_cast<uint32_t>(state.range(0)));
    if (!c.master) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    c.monitor.settle();
    c.monitor.takeReactionsUs();
    c.monitor.takeServerReactionsUs();
    const uint64_t f0 = c.monitor.frames(), b0 = c.monitor.bits(), a0 = c.monitor.sdoAborts();
    // The tail of the round trips: the directory start-up gives each
    // request only 50 ms before it aborts and tries again.
    double slowestMs = 0;
    int64_t over50 = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto r0 = std::chrono::steady_clock::now();
        if (!c.upload(0x1000, 0))
            state.SkipWithError("upload failed");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r0).count();
        slowestMs = std::max(slowestMs, ms);
        over50 += ms > 50.0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetItemsProcessed(state.iterations());
    report(state, c, f0, b0, a0, seconds);
    state.counters["slowest_ms"] = slowestMs;
    state.counters["over_50ms"] = static_cast<double>(over50);
}

void BM_SegmentedUpload_Hub(benchmark::State& state) {
    Chain& c = *chain(static_cast<uint32_t>(state.range(0)));
    if (!c.master) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    c.monitor.settle();
    c.monitor.takeReactionsUs();
    c.monitor.takeServerReactionsUs();
    const uint64_t f0 = c.monitor.frames(), b0 = c.monitor.bits(), a0 = c.monitor.sdoAborts();
    int64_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!c.upload(0x2000, 0))
            state.SkipWithError("upload failed");
        bytes += c.master->sdoClient().transferredSize();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations());
    report(state, c, f0, b0, a0, seconds);
    // Bytes per second the bus itself would allow for this transfer.
    state.counters["bus_bound_Bps"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations()) / (state.counters["bus_bound_us"] / 1e6);
}

// Argument: the hub's pacing rate in bit/s, 0 for none. Unpaced runs
// first; the bound is always given for 1 Mbit/s.
BENCHMARK(BM_ExpeditedUpload_Hub)->ArgName("pace")->Arg(0)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SegmentedUpload_Hub)->ArgName("pace")->Arg(0)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ExpeditedUpload_Hub)->ArgName("pace")->Arg(kPaced)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SegmentedUpload_Hub)->ArgName("pace")->Arg(kPaced)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // End the last chain before the statics of the libraries go.
    current().reset();
    return 0;
}
