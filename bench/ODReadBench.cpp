// Start-up of the CANopen directory against a simulated slave in the same
// process: the full read of a data sheet of 50, 200 and 800 objects (one
// SDO upload each) and the bus scan over all node ids. The counters give
// the bus-time bound of the same frames at 1 Mbit/s and 125 kbit/s (two
// 8-byte frames of at least 111 bits per upload), so the loop's own cost
// shows as the distance to that bound.
//
// The same start-up over the whole chain (port library, simulated adapter,
// hub, tamsel-simdrive with a synthetic data sheet of the same objects) on
// a hub paced at 1 Mbit/s and at 125 kbit/s, tool and drive both set to
// that rate. A silent listener counts the frames and their bits (the
// hub's own worst-case formula, 135 bits per 8-byte frame), so
// bus_bound_ms is the time the bus needs for exactly those frames.
//
// The CPU time a running directory takes over the same chain with
// tamsel-simdrive's CiA 402 drive idle, held after an acknowledged fault
// and moving (BM_DirectoryCpu, counter cpu_percent).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "canopen/od/EdsDirectory.h"
#include "canopen/od/CANopenOD.h"
#include "canopen/stack/CanopenMaster.h"
#include "canopen/stack/Stack.h"
#include "settings/Settings.h"
#include "platform/Clock.h"
#include "platform/Profile.h"
#include "platform/Prompts.h"
#include "platform/View.h"
#include "sim/devices/inprocess/SimSlaveBus.h"
#include "canopen/port/TalCanPort.h"
#include "bench/BusMonitor.h"
#include "sim/bus/HubProcess.h"
#include "trace/Error.h"

#include <fstream>
#include <sstream>

namespace {

constexpr uint8_t kNode = 5;
constexpr double kBitsPerUpload = 2 * 111.0;

void isolate() {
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
    plat::ProfileFile(plat::ProfileFile::inWindowsDir("DUZUVA.INI"))
        .writeString("GTALSIM", "Driver", "socketcan:vcan0");
    CObjectDirectory::SetBusInterface(CO_BUS_INTERFACE_SOFTWARE_MASTER);
}

bool waitState(CCANopenOD& od, uint8_t state, int ms) {
    for (int waited = 0; waited < ms; ++waited) {
        if (od.GetState() == state)
            return true;
        if (od.GetState() == STATE_FATAL_ERROR)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void BM_FullRead(benchmark::State& state) {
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
        CError::Reset(); // a run begins: no error of the last one ends it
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

void BM_BusScan(benchmark::State& state) {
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
        CError::Reset(); // a run begins: no error of the last one ends it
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

// ---- over the hub -------------------------------------------------------

// A data sheet for the drive: the communication objects every scan and
// identity check reads, and `objects` UNSIGNED32 values from 0x2000 on.
// stringBytes > 0: VISIBLE_STRINGs of that length instead (segmented
// uploads); domain: a DOMAIN object 0x3000 besides.
std::string writeSyntheticEds(const std::string& folder, int objects, int stringBytes = 0, bool domain = false) {
    std::ostringstream t;
    t << "[FileInfo]\nFileName=synthetic.eds\nEDSVersion=4.0\n\n"
         "[DeviceInfo]\nVendorName=Bench\nVendorNumber=0x1\nProductName=BENCH-"
      << objects << "\nProductNumber=0x" << std::hex << objects << std::dec
      << "\nRevisionNumber=0x00010001\nBaudRate_125=1\nBaudRate_1000=1\nSimpleBootUpSlave=1\n\n"
         "[MandatoryObjects]\nSupportedObjects=3\n1=0x1000\n2=0x1001\n3=0x1018\n\n"
         "[1000]\nParameterName=Device type\nObjectType=0x7\nDataType=0x0007\nAccessType=ro\nDefaultValue=0x00020192\nPDOMapping=0\n\n"
         "[1001]\nParameterName=Error register\nObjectType=0x7\nDataType=0x0005\nAccessType=ro\nDefaultValue=0\nPDOMapping=0\n\n"
         "[1018]\nParameterName=Identity object\nObjectType=0x9\nSubNumber=5\n\n"
         "[1018sub0]\nParameterName=Number of entries\nObjectType=0x7\nDataType=0x0005\nAccessType=ro\nDefaultValue=4\nPDOMapping=0\n\n";
    const char* names[] = {"Vendor-ID", "Product code", "Revision number", "Serial number"};
    const char* values[] = {"0x1", "0x1", "0x00010001", "0x1"};
    for (int i = 0; i < 4; ++i)
        t << "[1018sub" << (i + 1) << "]\nParameterName=" << names[i]
          << "\nObjectType=0x7\nDataType=0x0007\nAccessType=ro\nDefaultValue=" << values[i] << "\nPDOMapping=0\n\n";
    t << "[OptionalObjects]\nSupportedObjects=1\n1=0x1008\n\n"
         "[1008]\nParameterName=Manufacturer device name\nObjectType=0x7\nDataType=0x0009\nAccessType=const\nDefaultValue=BENCH\nPDOMapping=0\n\n"
         "[ManufacturerObjects]\nSupportedObjects="
      << objects + (domain ? 1 : 0) << "\n";
    for (int i = 0; i < objects; ++i)
        t << (i + 1) << "=0x" << std::hex << (0x2000 + i) << std::dec << "\n";
    if (domain)
        t << objects + 1 << "=0x3000\n";
    for (int i = 0; i < objects; ++i)
        t << "\n[" << std::hex << (0x2000 + i) << std::dec << "]\nParameterName=Value " << i
          << "\nObjectType=0x7\nDataType=" << (stringBytes ? "0x0009" : "0x0007") << "\nAccessType=rw\nDefaultValue="
          << (stringBytes ? std::string(static_cast<size_t>(stringBytes), static_cast<char>('a' + i % 26))
                          : std::to_string(i))
          << "\nPDOMapping=0\n";
    if (domain)
        t << "\n[3000]\nParameterName=Data\nObjectType=0x7\nDataType=0x000F\nAccessType=rw\nPDOMapping=0\n";
    const std::string path = folder + "/synthetic-" + std::to_string(objects) + "-" + std::to_string(stringBytes) +
                             (domain ? "-domain" : "") + ".eds";
    std::ofstream(path) << t.str();
    return path;
}

// Hub paced at one rate, the drive at that rate, the listener, and the
// profile file that makes the port library open the tool's side at it.
struct HubRig {
    tamsel::hub::HubProcess hub;
    tamsel::hub::ChildProcess drive;
    benchbus::BusMonitor monitor;
    std::string error;

    // extra: more arguments for the drive; listen: start the listener
    // (a thread of this process, so left out where this process's CPU
    // time is measured).
    bool start(uint32_t kbit, int objects, const std::vector<std::string>& extra = {}, bool listen = true,
               int stringBytes = 0, bool domain = false) {
        std::string why;
        if (!hub.start(TAMSEL_HUB_PROGRAM, {"--pace", std::to_string(kbit * 1000)}, &why))
            return fail("tamsel-canhub: " + why);
        const std::string address = hub.address();
        ::setenv("TAMSEL_CANHUB", address.c_str(), 1);
        const char* folder = std::getenv("TAMSEL_WINDIR");
        plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
        ini.writeString("GTALSIM", "Driver", std::string(TAMSEL_LIB_DIR) + "/PCAN_USB.so");
        ini.writeString("GTALSIM", "Baudrate", std::to_string(kbit));
        const std::string eds =
            objects > 0 || domain ? writeSyntheticEds(folder, objects, stringBytes, domain) : std::string();
        std::vector<std::string> args = {TAMSEL_SIMDRIVE_PROGRAM,
                                         "--canopen",
                                         "--node",
                                         std::to_string(kNode),
                                         "--hub",
                                         address,
                                         "--bitrate",
                                         std::to_string(kbit),
                                         "--store",
                                         std::string(folder) + "/drive.stored"};
        if (!eds.empty()) {
            args.push_back("--eds");
            args.push_back(eds);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        if (!benchbus::startDrive(drive, args, &why))
            return fail(why);
        if (listen && !monitor.start(address))
            return fail("the listener could not join the bus");
        monitor.setRate(kbit * 1000);
        return true;
    }
    bool fail(const std::string& what) {
        error = what;
        return false;
    }
    ~HubRig() {
        monitor.stop();
        drive.stop();
        hub.stop();
    }
};

// Bit-rate index of the master for a rate in kbit/s (8: 1000, 4: 125).
uint8_t baudIndex(uint32_t kbit) {
    for (uint8_t i = 0; i < 9; ++i)
        if (canopen::CanopenMaster::BaudrateKbit(i) == kbit)
            return i;
    return 8;
}

// One start-up of the directory over the rig, up to the slave selection.
struct HubStartup {
    plat::SteadyClock clock;
    canopen::TalCanPort port{std::string(TAMSEL_LIB_DIR) + "/TALDRV32.so", clock};
    canopen::CanopenMaster master{port, clock};
    plat::QueueView view;
    std::unique_ptr<CCANopenOD> od = std::make_unique<CCANopenOD>();

    explicit HubStartup(uint32_t kbit) {
        canopen::SetStack(&master);
        g_pOD = od.get();
        od->SetBaudrate(baudIndex(kbit));
        CError::Reset(); // a run begins: no error of the last one ends it
        od->StartThread(&view, &CCANopenOD::StartupRoutine, od.get());
    }
    ~HubStartup() {
        od->shutDown();
        g_pOD = nullptr;
        od.reset();
        canopen::SetStack(nullptr);
    }
};

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The tool's side of the synthetic data sheet: the same objects, and the
// DOMAIN 0x3000 when the sheet has one.
void addSyntheticEntries(CCANopenOD& od, int objects, int stringBytes, bool domain) {
    auto add = [&od](uint16_t index, uint8_t dataType) {
        auto* e = new CCANopenEntry();
        e->SetNumber(index);
        CANopenSubindex s;
        s.dataType = dataType;
        s.accessType = CO_ACCESS_RW;
        e->SetSubindexInfos({s});
        e->SetDataType(dataType);
        od.AddEntry(e);
    };
    for (int i = 0; i < objects; ++i)
        add(static_cast<uint16_t>(0x2000 + i), stringBytes ? CO_DT_VISIBLE_STRING : CO_DT_UNSIGNED32);
    if (domain)
        add(0x3000, CO_DT_DOMAIN);
}

// Bus time against measured time, the master's reaction times and the
// simulated drive's beside them.
void busCounters(benchmark::State& state, double frames, double bits, double measuredMs, uint32_t kbit,
                 const std::vector<double>& reactionsUs, const std::vector<double>& serverUs) {
    const double boundMs = bits / kbit;
    state.counters["frames"] = frames;
    state.counters["bus_bound_ms"] = boundMs;
    state.counters["measured_ms"] = measuredMs;
    state.counters["bus_ratio"] = boundMs / measuredMs;
    state.counters["x_bound"] = measuredMs / boundMs;
    if (!reactionsUs.empty()) {
        state.counters["reaction_p50_us"] = benchbus::BusMonitor::quantile(reactionsUs, 0.5);
        state.counters["reaction_p90_us"] = benchbus::BusMonitor::quantile(reactionsUs, 0.9);
    }
    if (!serverUs.empty())
        state.counters["server_reaction_p50_us"] = benchbus::BusMonitor::quantile(serverUs, 0.5);
}

// Start-up from the slave choice to the running state over the rig, each
// iteration a new directory; loader fills the tool's side (nullptr: the
// data sheet reader, answered with edsFile).
void measureStartup(benchmark::State& state, HubRig& rig, uint32_t kbit, const CCANopenOD::EdsLoader& loader,
                    const std::string& edsFile) {
    plat::RegistryStore& reg = settings::settings().store();
    reg.createKey(settings::kRecentKey);
    reg.setDword(settings::kRecentKey, settings::kSlaveAddress, kNode);
    settings::settings().LoadRegistrySettings();
    if (loader)
        CCANopenOD::SetEdsLoader(loader);
    else
        eds::InstallEdsLoader();
    plat::HeadlessPrompts prompts;
    plat::setPrompts(&prompts);
    double measuredMs = 0, frames = 0, bits = 0, transfers = 0;
    std::vector<double> reactions, serverReactions;
    const uint64_t aborts0 = rig.monitor.sdoAborts(), late0 = rig.monitor.sdoAbortsAfterAnswer();
    for (auto _ : state) {
        state.PauseTiming();
        if (!edsFile.empty())
            prompts.queue({plat::HeadlessPrompts::Answer::File, edsFile});
        auto run = std::make_unique<HubStartup>(kbit);
        if (!waitState(*run->od, STATE_WAITING_FOR_SLAVE_SELECTION, 30000)) {
            state.SkipWithError(("the remembered slave was not offered: " + run->od->GetStatusText()).c_str());
            break;
        }
        rig.monitor.settle();
        const uint64_t f0 = rig.monitor.frames(), b0 = rig.monitor.bits(), t0n = rig.monitor.sdoTransfers();
        rig.monitor.takeReactionsUs();
        rig.monitor.takeServerReactionsUs();
        const auto t0 = std::chrono::steady_clock::now();
        state.ResumeTiming();
        run->od->SetDevice(kNode);
        if (!waitState(*run->od, STATE_RUNNING, 600000)) {
            state.SkipWithError(run->od->GetStatusText().c_str());
            break;
        }
        state.PauseTiming();
        measuredMs += msSince(t0);
        // Taken at once: from here on guarding, SYNC and PDOs keep the bus busy.
        frames += static_cast<double>(rig.monitor.frames() - f0);
        bits += static_cast<double>(rig.monitor.bits() - b0);
        transfers += static_cast<double>(rig.monitor.sdoTransfers() - t0n);
        const std::vector<double> r = rig.monitor.takeReactionsUs();
        reactions.insert(reactions.end(), r.begin(), r.end());
        const std::vector<double> sr = rig.monitor.takeServerReactionsUs();
        serverReactions.insert(serverReactions.end(), sr.begin(), sr.end());
        run.reset();
        state.ResumeTiming();
    }
    plat::setPrompts(nullptr);
    CCANopenOD::SetEdsLoader({});
    const double n = static_cast<double>(state.iterations());
    busCounters(state, frames / n, bits / n, measuredMs / n, kbit, reactions, serverReactions);
    state.counters["sdo_transfers"] = transfers / n;
    state.counters["sdo_aborts"] = static_cast<double>(rig.monitor.sdoAborts() - aborts0) / n;
    state.counters["aborts_after_answer"] = static_cast<double>(rig.monitor.sdoAbortsAfterAnswer() - late0) / n;
    state.counters["lost"] = rig.monitor.lost();
}

void fullReadSynthetic(benchmark::State& state, int stringBytes) {
    isolate();
    const uint32_t kbit = static_cast<uint32_t>(state.range(0));
    const int objects = static_cast<int>(state.range(1));
    HubRig rig;
    if (!rig.start(kbit, objects, {}, true, stringBytes)) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    // The tool's side takes the same objects as the drive's data sheet.
    measureStartup(
        state, rig, kbit,
        [objects, stringBytes](CCANopenOD& od, const std::string&) {
            addSyntheticEntries(od, objects, stringBytes, false);
            return 0;
        },
        "");
    state.counters["objects"] = objects;
}

void BM_FullRead_Hub(benchmark::State& state) { fullReadSynthetic(state, 0); }
BENCHMARK(BM_FullRead_Hub)
    ->ArgNames({"kbit", "objects"})
    ->ArgsProduct({{1000, 125}, {50, 200, 800}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_BusScan_Hub(benchmark::State& state) {
    isolate();
    const uint32_t kbit = static_cast<uint32_t>(state.range(0));
    HubRig rig;
    if (!rig.start(kbit, 0)) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    settings::settings().UseNewSettings();
    plat::HeadlessPrompts prompts;
    plat::setPrompts(&prompts);
    double frames = 0, bits = 0;
    for (auto _ : state) {
        rig.monitor.settle();
        const uint64_t f0 = rig.monitor.frames(), b0 = rig.monitor.bits();
        auto run = std::make_unique<HubStartup>(kbit);
        if (!waitState(*run->od, STATE_WAITING_FOR_SLAVE_SELECTION, 120000))
            state.SkipWithError(run->od->GetStatusText().c_str());
        else if (!run->od->FindSlave(kNode))
            state.SkipWithError("the scan did not find the drive");
        state.PauseTiming();
        rig.monitor.settle();
        frames += static_cast<double>(rig.monitor.frames() - f0);
        bits += static_cast<double>(rig.monitor.bits() - b0);
        run.reset();
        state.ResumeTiming();
    }
    plat::setPrompts(nullptr);
    const double n = static_cast<double>(state.iterations());
    state.counters["frames"] = frames / n;
    state.counters["bus_bound_ms"] = bits / n / kbit;
    // Two passes over 125 silent node ids, each waiting out its 50 ms.
    state.counters["timeout_bound_ms"] = 2 * 125 * 50.0;
    state.counters["lost"] = rig.monitor.lost();
}
BENCHMARK(BM_BusScan_Hub)
    ->ArgName("kbit")
    ->Arg(1000)
    ->Arg(125)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// ---- goals of the SDO path -------------------------------------------------

// The full read of the default simulated drive (its VPD-480 data sheet on
// both sides, read by the data sheet reader), with the master's reaction
// from an answer to its next request.
void BM_DriveFullRead_Hub(benchmark::State& state) {
    isolate();
    const uint32_t kbit = static_cast<uint32_t>(state.range(0));
    HubRig rig;
    if (!rig.start(kbit, 0, {"--eds", TAMSEL_DRIVE_EDS})) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    measureStartup(state, rig, kbit, {}, TAMSEL_DRIVE_EDS);
}
BENCHMARK(BM_DriveFullRead_Hub)
    ->ArgName("kbit")
    ->Arg(1000)
    ->Arg(125)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Segmented uploads in the start-up: objects of 200-character strings.
void BM_StringsRead_Hub(benchmark::State& state) { fullReadSynthetic(state, 200); }
BENCHMARK(BM_StringsRead_Hub)
    ->ArgNames({"kbit", "objects"})
    ->ArgsProduct({{1000, 125}, {20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A directory over the rig in the running state, for transfers there.
struct RunningRig {
    HubRig rig;
    std::unique_ptr<HubStartup> run;
    plat::HeadlessPrompts prompts;
    std::string error;

    // block: DOMAIN values by SDO block transfer (the default), or
    // segmented as with the registry value "BlockTransfer" at 0.
    bool start(uint32_t kbit, int objects, bool domain, bool block = true) {
        isolate();
        if (!rig.start(kbit, objects, {}, true, 0, domain))
            return fail(rig.error);
        plat::RegistryStore& reg = settings::settings().store();
        reg.createKey(settings::kRecentKey);
        reg.setDword(settings::kRecentKey, settings::kSlaveAddress, kNode);
        reg.createKey(settings::kOptionsKey);
        reg.setDword(settings::kOptionsKey, settings::kBlockTransfer, block ? 1 : 0);
        settings::settings().LoadRegistrySettings();
        CCANopenOD::SetEdsLoader([objects, domain](CCANopenOD& od, const std::string&) {
            addSyntheticEntries(od, objects, 0, domain);
            return 0;
        });
        plat::setPrompts(&prompts);
        run = std::make_unique<HubStartup>(kbit);
        if (!waitState(*run->od, STATE_WAITING_FOR_SLAVE_SELECTION, 30000))
            return fail("the remembered slave was not offered: " + run->od->GetStatusText());
        run->od->SetDevice(kNode);
        if (!waitState(*run->od, STATE_RUNNING, 600000))
            return fail(run->od->GetStatusText());
        return true;
    }
    bool fail(const std::string& what) {
        error = what;
        return false;
    }
    // Waits until no entry of the list has request left (0.1 ms steps).
    static void waitServed(const std::vector<CODEntry*>& entries, uint8_t request) {
        for (;;) {
            bool pending = false;
            for (CODEntry* e : entries)
                pending = pending || e->GetTransferState() == request;
            if (!pending)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    ~RunningRig() {
        run.reset();
        plat::setPrompts(nullptr);
        CCANopenOD::SetEdsLoader({});
    }
};

// Expedited round trips in the running state: reads of 200 objects handed
// over at once, as a page that refreshes them does.
void BM_RunningReads_Hub(benchmark::State& state) {
    const uint32_t kbit = static_cast<uint32_t>(state.range(0));
    constexpr int kObjects = 200;
    RunningRig r;
    if (!r.start(kbit, kObjects, false)) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    std::vector<CODEntry*> entries;
    for (int i = 0; i < kObjects; ++i)
        entries.push_back(r.run->od->FindEntry(static_cast<uint16_t>(0x2000 + i)));
    double measuredMs = 0, frames = 0, bits = 0;
    std::vector<double> reactions, serverReactions;
    const uint64_t aborts0 = r.rig.monitor.sdoAborts();
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint64_t f0 = r.rig.monitor.frames(), b0 = r.rig.monitor.bits();
        r.rig.monitor.takeReactionsUs();
        r.rig.monitor.takeServerReactionsUs();
        const auto t0 = std::chrono::steady_clock::now();
        for (CODEntry* e : entries)
            e->RequestUpdate(0);
        RunningRig::waitServed(entries, TRANSFER_READ_REQUESTED);
        measuredMs += msSince(t0);
        frames += static_cast<double>(r.rig.monitor.frames() - f0);
        bits += static_cast<double>(r.rig.monitor.bits() - b0);
        const std::vector<double> rt = r.rig.monitor.takeReactionsUs();
        reactions.insert(reactions.end(), rt.begin(), rt.end());
        const std::vector<double> sr = r.rig.monitor.takeServerReactionsUs();
        serverReactions.insert(serverReactions.end(), sr.begin(), sr.end());
    }
    const double n = static_cast<double>(state.iterations());
    busCounters(state, frames / n, bits / n, measuredMs / n, kbit, reactions, serverReactions);
    state.counters["round_trips"] = kObjects;
    state.counters["sdo_aborts"] = static_cast<double>(r.rig.monitor.sdoAborts() - aborts0) / n;
    state.counters["lost"] = r.rig.monitor.lost();
}
BENCHMARK(BM_RunningReads_Hub)
    ->ArgName("kbit")
    ->Arg(1000)
    ->Arg(125)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A DOMAIN written and read back in the running state through the
// directory, by SDO block transfer (block:1) or segmented (block:0, the
// registry value "BlockTransfer" at 0). Arguments: rate, bytes, block.
// The bound is the bus time of the frames the listener heard for the
// transfer; kBps the value's bytes per second, for the comparison of the
// two ways.
void BM_Domain_Hub(benchmark::State& state) {
    const uint32_t kbit = static_cast<uint32_t>(state.range(0));
    const size_t bytes = static_cast<size_t>(state.range(1));
    const bool block = state.range(2) != 0;
    RunningRig r;
    if (!r.start(kbit, 0, true, block)) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    CODEntry* e = r.run->od->FindEntry(0x3000);
    std::vector<uint8_t> image(bytes);
    for (size_t i = 0; i < bytes; ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    double ms[2] = {0, 0}, frames[2] = {0, 0}, bits[2] = {0, 0};
    const uint64_t aborts0 = r.rig.monitor.sdoAborts();
    for (auto _ : state) {
        for (int d = 0; d < 2; ++d) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const uint64_t f0 = r.rig.monitor.frames(), b0 = r.rig.monitor.bits();
            const auto t0 = std::chrono::steady_clock::now();
            const uint8_t request = d == 0 ? TRANSFER_WRITE_REQUESTED : TRANSFER_READ_REQUESTED;
            if (d == 0) {
                e->SetValueBytes(image);
                e->SetSubindex(0);
                e->SetError(0);
                e->SetTransferState(TRANSFER_WRITE_REQUESTED);
                r.run->od->WakeWorker();
            } else {
                e->SetValueBytes({});
                e->SetError(0);
                e->RequestUpdate(0);
            }
            RunningRig::waitServed({e}, request);
            ms[d] += msSince(t0);
            frames[d] += static_cast<double>(r.rig.monitor.frames() - f0);
            bits[d] += static_cast<double>(r.rig.monitor.bits() - b0);
            if (e->GetError() != 0) {
                const std::string why =
                    std::string(d == 0 ? "the download failed: " : "the upload failed: ") + r.run->od->GetStatusText();
                state.SkipWithError(why.c_str());
                break;
            }
        }
        if (e->GetValueBytes() != image)
            state.SkipWithError("the DOMAIN read back differs");
    }
    const double n = static_cast<double>(state.iterations());
    const char* names[2] = {"down", "up"};
    for (int d = 0; d < 2; ++d) {
        const double boundMs = bits[d] / n / kbit;
        const double measured = ms[d] / n;
        state.counters[std::string(names[d]) + "_ms"] = measured;
        state.counters[std::string(names[d]) + "_bound_ms"] = boundMs;
        state.counters[std::string(names[d]) + "_ratio"] = boundMs / measured;
        state.counters[std::string(names[d]) + "_kBps"] = static_cast<double>(bytes) / measured;
        state.counters[std::string(names[d]) + "_frames"] = frames[d] / n;
    }
    state.counters["sdo_aborts"] = static_cast<double>(r.rig.monitor.sdoAborts() - aborts0) / n;
    state.counters["lost"] = r.rig.monitor.lost();
}
BENCHMARK(BM_Domain_Hub)
    ->ArgNames({"kbit", "bytes", "block"})
    ->ArgsProduct({{1000, 125}, {4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
// The long ones (at 125 kbit/s about 40 s each way by block transfer, 100 s
// segmented): run them by name, --benchmark_filter=BM_Domain_Hub/.*/bytes:262144.
BENCHMARK(BM_Domain_Hub)
    ->ArgNames({"kbit", "bytes", "block"})
    ->ArgsProduct({{1000, 125}, {262144}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// ---- CPU time of a running directory -------------------------------------

// The drive states a commissioning session spends its time in.
enum class DriveCase { Idle, Held, Moving };

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool waitDriveState(CCANopenOD& od, uint8_t driveState, int ms) {
    for (int waited = 0; waited < ms; waited += 5) {
        if (od.GetDriveState() == driveState)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The directory running against tamsel-simdrive (its VPD-480 data sheet on
// both sides) over a hub paced at 1 Mbit/s, the drive brought to the
// case's state as a host would: moving towards a target it does not reach
// within the measurement, or faulted while moving and held in "operation
// enabled" after the fault was acknowledged. Then the process's CPU time
// over 5 s of wall time. This process holds the directory with its worker,
// the port library and the simulated adapter's receive thread; hub and
// drive are processes of their own and not counted.
void BM_DirectoryCpu(benchmark::State& state, DriveCase which) {
    isolate();
    const std::string control = std::string(std::getenv("TAMSEL_WINDIR")) + "/drive.control";
    std::ofstream(control).flush();
    HubRig rig;
    if (!rig.start(1000, 0, {"--eds", TAMSEL_DRIVE_EDS, "--control", control}, false)) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    plat::RegistryStore& reg = settings::settings().store();
    reg.createKey(settings::kRecentKey);
    reg.setDword(settings::kRecentKey, settings::kSlaveAddress, kNode);
    settings::settings().LoadRegistrySettings();
    eds::InstallEdsLoader();
    plat::HeadlessPrompts prompts;
    prompts.queue({plat::HeadlessPrompts::Answer::File, TAMSEL_DRIVE_EDS});
    plat::setPrompts(&prompts);
    auto run = std::make_unique<HubStartup>(1000);
    CCANopenOD& od = *run->od;
    auto fail = [&](const std::string& what) { state.SkipWithError((what + ": " + od.GetStatusText()).c_str()); };
    if (!waitState(od, STATE_WAITING_FOR_SLAVE_SELECTION, 30000))
        return fail("the remembered slave was not offered");
    od.SetDevice(kNode);
    if (!waitState(od, STATE_RUNNING, 60000))
        return fail("not running");
    if (which != DriveCase::Idle) {
        // 20 % of the maximum profile velocity, far from the target.
        od.SetDriveSpeed(20, 0);
        od.SetDriveAcceleration(10, 0);
        od.SetDriveDeceleration(10, 0);
        od.SetDriveTargetPosition(100000000, 0);
        od.StartDriveTraversingTask();
        if (!waitDriveState(od, DRIVE_STATE_SETPOINT_SENT, 20000))
            return fail("the drive did not start moving");
    }
    if (which == DriveCase::Held) {
        std::ofstream(control, std::ios::app) << "fault 0x4310\n";
        if (!waitDriveState(od, DRIVE_STATE_ERROR, 20000))
            return fail("the fault was not seen");
        // Shown and acknowledged as the control does it.
        od.GetDriveStateAsString();
        od.m_bFaultSubstate.store(4);
        od.m_bFaultSubstate.store(5);
        if (!waitDriveState(od, DRIVE_STATE_OPERATION_ENABLED, 20000) || !od.m_bHoldOperationEnabled.load())
            return fail("the drive was not held after the acknowledge");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run->view.drain();
    double cpu = 0, wall = 0, posts = 0, itemPosts = 0, messages = 0;
    for (auto _ : state) {
        const double c0 = processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        cpu += processCpuSeconds() - c0;
        wall += msSince(t0) / 1000.0;
        for (const plat::ViewMessage& m : run->view.drain()) {
            ++messages;
            if (m.msg == WM_OD_DRIVE_STATE)
                ++posts;
            else if (m.msg == WM_OD_ITEM_STATE)
                ++itemPosts;
        }
    }
    const uint8_t driveState = od.GetDriveState();
    run.reset();
    plat::setPrompts(nullptr);
    CCANopenOD::SetEdsLoader({});
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["drive_state"] = driveState;
    // Notifications the views got in the window, per second.
    state.counters["drive_state_posts_per_s"] = posts / wall;
    state.counters["item_state_posts_per_s"] = itemPosts / wall;
    state.counters["view_messages_per_s"] = messages / wall;
}
BENCHMARK_CAPTURE(BM_DirectoryCpu, idle, DriveCase::Idle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_DirectoryCpu, held, DriveCase::Held)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_DirectoryCpu, moving, DriveCase::Moving)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
