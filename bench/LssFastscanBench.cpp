// The LSS Fastscan over the whole Linux chain (the port library
// TALDRV32.so, the simulated PEAK USB adapter, a hub paced at 1 Mbit/s)
// against 1, 4 and 16 simulated drives without a node id, each a process
// of its own. A silent listener counts the frames of the scan and their
// bits, so the time is set against two bounds:
//   bus_bound_ms     = sum of frameBits / 1 Mbit/s: the bus time of the
//                      frames alone (requests and every drive's answer)
//   silent_bound_ms  = requests nobody answered x the scan's time-out: a
//                      Fastscan learns "no device here" only by waiting
//   bus_ratio        = bus_bound_ms / measured_ms
// The drives share vendor, product and revision (the VPD-480 data sheet)
// and differ in their serial numbers, spread over the top four bits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BusMonitor.h"
#include "canopen/port/TalCanPort.h"
#include "canopen/stack/LssMaster.h"
#include "platform/Clock.h"
#include "platform/Profile.h"
#include "sim/bus/HubProcess.h"

using namespace canopen;

namespace {

constexpr uint32_t kPaced = 1000000;

struct World {
    tamsel::hub::HubProcess hub;
    std::vector<std::unique_ptr<tamsel::hub::ChildProcess>> drives;
    std::string folder;
    plat::SteadyClock clock;
    benchbus::BusMonitor monitor;
    std::unique_ptr<TalCanPort> port;
    std::string error;

    bool start(int devices) {
        char tmpl[] = "/tmp/tamsel-bench-XXXXXX";
        if (!::mkdtemp(tmpl))
            return fail("mkdtemp");
        folder = tmpl;
        ::setenv("TAMSEL_WINDIR", folder.c_str(), 1);
        std::string why;
        if (!hub.start(TAMSEL_HUB_PROGRAM, {"--pace", std::to_string(kPaced)}, &why))
            return fail("tamsel-canhub: " + why);
        const std::string address = hub.address();
        ::setenv("TAMSEL_CANHUB", address.c_str(), 1);
        plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
        if (!ini.writeString("GTALSIM", "Driver", std::string(TAMSEL_LIB_DIR) + "/PCAN_USB.so") ||
            !ini.writeString("GTALSIM", "Baudrate", "1000"))
            return fail("DUZUVA.INI");
        for (int i = 0; i < devices; ++i) {
            const uint32_t serial = static_cast<uint32_t>(i) << 28 | static_cast<uint32_t>(i + 1);
            auto drive = std::make_unique<tamsel::hub::ChildProcess>();
            if (!benchbus::startDrive(*drive,
                                      {TAMSEL_SIMDRIVE_PROGRAM, "--canopen", "--lss-unconfigured", "--serial-number",
                                       std::to_string(serial), "--hub", address, "--bitrate", "1000", "--store",
                                       folder + "/drive" + std::to_string(i)},
                                      &why))
                return fail(why);
            drives.push_back(std::move(drive));
        }
        if (!monitor.start(address))
            return fail("the listener could not join the bus");
        monitor.setRate(kPaced);
        port = std::make_unique<TalCanPort>(std::string(TAMSEL_LIB_DIR) + "/TALDRV32.so", clock);
        port->load();
        if (!port->ready() || !port->open(1000))
            return fail("the port did not open");
        return true;
    }
    bool fail(const std::string& what) {
        error = what;
        return false;
    }
    ~World() {
        port.reset();
        monitor.stop();
        for (auto& d : drives)
            d->stop();
        hub.stop();
        if (!folder.empty())
            std::filesystem::remove_all(folder);
    }
};

void BM_LssFastscan(benchmark::State& state) {
    const int devices = static_cast<int>(state.range(0));
    const uint32_t timeoutMs = static_cast<uint32_t>(state.range(1));
    World world;
    if (!world.start(devices)) {
        state.SkipWithError(world.error.c_str());
        return;
    }
    LssMaster master(*world.port, world.clock);
    master.setScanTimeout(timeoutMs);
    // On the hub every drive's answer is a frame of its own (on a real bus
    // they are one): 16 of them take 2.2 ms of bus time.
    master.setSettle(4);
    FastscanStats stats;
    size_t found = 0;
    uint64_t frames = 0, bits = 0;
    double seconds = 0;
    for (auto _ : state) {
        world.monitor.settle();
        const uint64_t frames0 = world.monitor.frames(), bits0 = world.monitor.bits();
        const auto t0 = std::chrono::steady_clock::now();
        found = master.fastscan(&stats).size();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        world.monitor.settle();
        frames = world.monitor.frames() - frames0;
        bits = world.monitor.bits() - bits0;
    }
    if (found != static_cast<size_t>(devices))
        state.SkipWithError("the scan did not find every drive once");
    const double busBoundMs = static_cast<double>(bits) * 1e3 / kPaced;
    const double silentBoundMs = static_cast<double>(stats.silent) * timeoutMs;
    state.counters["found"] = static_cast<double>(found);
    state.counters["requests"] = stats.queries;
    state.counters["silent"] = stats.silent;
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["measured_ms"] = seconds * 1e3;
    state.counters["bus_bound_ms"] = busBoundMs;
    state.counters["silent_bound_ms"] = silentBoundMs;
    state.counters["bus_ratio"] = busBoundMs / (seconds * 1e3);
    state.counters["lost"] = world.monitor.lost();
}

} // namespace

BENCHMARK(BM_LssFastscan)
    ->ArgNames({"devices", "timeout_ms"})
    ->Args({1, 20})
    ->Args({4, 20})
    ->Args({16, 20})
    ->Args({1, 100})
    ->Args({16, 100})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
