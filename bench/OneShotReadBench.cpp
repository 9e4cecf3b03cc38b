// A one-shot `tamsel-cli read` of one object of the simulated drive on a
// hub paced at 1 Mbit/s, from process start to exit: with --node-known
// (no scan, the data sheet given) and, for comparison, with the fast scan.
// Wall time per run; the goal for --node-known is under one second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BusMonitor.h"
#include "platform/Profile.h"
#include "sim/bus/ChildProcess.h"
#include "sim/bus/HubProcess.h"

namespace {

constexpr int kNode = 5;

struct Rig {
    tamsel::hub::HubProcess hub;
    tamsel::hub::ChildProcess drive;
    std::string root;
    std::string error;

    bool start() {
        char dir[] = "/tmp/tamsel-bench-XXXXXX";
        if (!::mkdtemp(dir))
            return fail("mkdtemp");
        root = dir;
        for (const char* name : {"TAMSEL_WINDIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"})
            ::setenv(name, root.c_str(), 1);
        ::setenv("TAMSEL_REGISTRY", (root + "/registry.reg").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::string why;
        if (!hub.start(TAMSEL_HUB_PROGRAM, {"--pace", "1000000"}, &why))
            return fail("tamsel-canhub: " + why);
        ::setenv("TAMSEL_CANHUB", hub.address().c_str(), 1);
        if (run({"--install"}) != 0)
            return fail("tamsel-cli --install failed");
        plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
        ini.writeString("GTALSIM", "Driver", std::string(TAMSEL_LIB_DIR) + "/PCAN_USB.so");
        ini.writeString("GTALSIM", "Baudrate", "1000");
        if (!benchbus::startDrive(drive,
                                  {TAMSEL_SIMDRIVE_PROGRAM, "--canopen", "--node", std::to_string(kNode), "--hub",
                                   hub.address(), "--store", root + "/drive.stored"},
                                  &why))
            return fail(why);
        return true;
    }
    // One tamsel-cli run to its end: its exit code.
    static int run(const std::vector<std::string>& args) {
        tamsel::hub::ChildProcess cli;
        std::vector<std::string> argv = {TAMSEL_CLI_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!cli.start(argv))
            return -1;
        return tamsel::hub::ChildProcess::exitCode(cli.wait(120000));
    }
    bool fail(const std::string& what) {
        error = what;
        return false;
    }
    ~Rig() {
        drive.stop();
        hub.stop();
        if (!root.empty())
            std::filesystem::remove_all(root);
    }
};

void BM_OneShotRead(benchmark::State& state, bool nodeKnown) {
    Rig rig;
    if (!rig.start()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    std::vector<std::string> args = {"read", std::to_string(kNode), "0x6083", "--can", "sim", "--bitrate", "1000"};
    if (nodeKnown)
        args.insert(args.end(), {"--node-known", "--eds", TAMSEL_DRIVE_EDS});
    for (auto _ : state) {
        if (Rig::run(args) != 0) {
            state.SkipWithError("tamsel-cli read failed");
            return;
        }
    }
}

BENCHMARK_CAPTURE(BM_OneShotRead, node_known, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK_CAPTURE(BM_OneShotRead, fast_scan, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
