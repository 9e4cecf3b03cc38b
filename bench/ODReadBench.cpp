// Start-up of the CANopen directory against a simulated slave in the same
// process: the full read of a data sheet of 50, 200 and 800 objects (one
// SDO upload each) and the bus scan over all node ids. The counters give
// the bus-time bound of the same frames at 1 Mbit/s and 125 kbit/s (two
// 8-byte frames of at least 111 bits per upload), so the loop's own cost
// shows as the distance to that bound.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "canopen/CANopenOD.h"
#include "canopen/CanopenMaster.h"
#include "canopen/Stack.h"
#include "control/settings/Settings.h"
#include "platform/Clock.h"
#include "platform/Profile.h"
#include "platform/Prompts.h"
#include "platform/View.h"
#include "canopen/od/SimSlaveBus.h"

namespace {

constexpr uint8_t kNode = 5;
constexpr double kBitsPerUpload = 2 * 111.0;

void isolate()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    char dir[] = "/tmp/tamsel-bench-XXXXXX";
    static std::string root = ::mkdtemp(dir);
    std::atexit([] { std::filesystem::remove_all(root); });
    ::setenv("TAMSEL_REGISTRY", (root + "/registry.reg").c_str(), 1);
    ::setenv("TAMSEL_WINDIR", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    ::setenv("XDG_STATE_HOME", root.c_str(), 1);
    plat::ProfileFile(plat::ProfileFile::inWindowsDir("DUZUVA.INI")).writeString("GTALSIM", "Driver", "socketcan:vcan0");
    CObjectDirectory::SetBusInterface(CO_BUS_INTERFACE_SOFTWARE_MASTER);
}

bool waitState(CCANopenOD& od, uint8_t state, int ms)
{
    for (int waited = 0; waited < ms; ++waited) {
        if (od.GetState() == state)
            return true;
        if (od.GetState() == STATE_FATAL_ERROR)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void BM_FullRead(benchmark::State& state)
{
    isolate();
    const int objects = static_cast<int>(state.range(0));
    plat::RegistryStore& reg = settings::settings().store();
    reg.createKey(settings::kRecentKey);
    reg.setDword(settings::kRecentKey, settings::kSlaveAddress, kNode);
    settings::settings().LoadRegistrySettings();
    CCANopenOD::SetEdsLoader([objects](CCANopenOD& od, const std::string&) {
        for (int i = 0; i < objects; ++i) {
            auto* e = new CCANopenEntry();
            e->SetNumber(static_cast<uint16_t>(0x2000 + i));
            CANopenSubindex s;
            s.dataType = CO_DT_UNSIGNED32;
            s.accessType = CO_ACCESS_RW;
            e->SetSubindexInfos({s});
            e->SetDataType(CO_DT_UNSIGNED32);
            od.AddEntry(e);
        }
        return 0;
    });
    plat::HeadlessPrompts prompts;
    plat::setPrompts(&prompts);
    for (auto _ : state) {
        state.PauseTiming();
        odtest::SimSlaveBus bus;
        odtest::SimSlave& slave = bus.addSlave(kNode);
        for (int i = 0; i < objects; ++i)
            slave.setU32(static_cast<uint16_t>(0x2000 + i), 0, static_cast<uint32_t>(i));
        canopen::CanopenMaster master(bus, plat::systemClock());
        canopen::SetStack(&master);
        plat::QueueView view;
        auto od = std::make_unique<CCANopenOD>();
        g_pOD = od.get();
        od->StartThread(&view, &CCANopenOD::StartupRoutine, od.get());
        if (!waitState(*od, STATE_WAITING_FOR_SLAVE_SELECTION, 10000)) {
            state.SkipWithError("the remembered slave was not offered");
            break;
        }
        state.ResumeTiming();
        od->SetDevice(kNode);
        if (!waitState(*od, STATE_RUNNING, 600000)) {
            state.SkipWithError(od->GetStatusText().c_str());
            break;
        }
        state.PauseTiming();
        od->shutDown();
        g_pOD = nullptr;
        od.reset();
        canopen::SetStack(nullptr);
        state.ResumeTiming();
    }
    plat::setPrompts(nullptr);
    state.counters["objects"] = objects;
    state.counters["bus_bound_1M_ms"] = objects * kBitsPerUpload / 1000.0;
    state.counters["bus_bound_125k_ms"] = objects * kBitsPerUpload / 125.0;
}
BENCHMARK(BM_FullRead)->Arg(50)->Arg(200)->Arg(800)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BusScan(benchmark::State& state)
{
    isolate();
    settings::settings().UseNewSettings();
    for (auto _ : state) {
        odtest::SimSlaveBus bus;
        odtest::SimSlave& slave = bus.addSlave(kNode);
        slave.setU32(0x1000, 0, 0x00020192);
        slave.setText(0x1008, 0, "VPD-480");
        canopen::CanopenMaster master(bus, plat::systemClock());
        canopen::SetStack(&master);
        plat::QueueView view;
        auto od = std::make_unique<CCANopenOD>();
        g_pOD = od.get();
        od->StartThread(&view, &CCANopenOD::StartupRoutine, od.get());
        if (!waitState(*od, STATE_WAITING_FOR_SLAVE_SELECTION, 120000))
            state.SkipWithError(od->GetStatusText().c_str());
        od->shutDown();
        g_pOD = nullptr;
        od.reset();
        canopen::SetStack(nullptr);
    }
    // Two passes over 125 silent node ids, each waiting out its 50 ms.
    state.counters["timeout_bound_ms"] = 2 * 125 * 50.0;
}
BENCHMARK(BM_BusScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
