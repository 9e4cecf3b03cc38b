// SDO throughput of the master over the whole Linux chain: the port
// library TALDRV32.so, the simulated PEAK USB adapter, the hub and the
// simulated drive (a separate process). Expedited uploads give round trips
// per second; a segmented upload of the drive's name gives bytes per second.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "canopen/CanopenMaster.h"
#include "canopen/TalCanPort.h"
#include "platform/Clock.h"
#include "platform/Profile.h"
#include "sim/bus/HubProcess.h"

using namespace canopen;

namespace {

// Hub, drive and master, set up once for all benchmarks of this program.
struct Chain {
    tamsel::hub::HubProcess hub;
    pid_t drive = -1;
    std::string folder;
    plat::SteadyClock clock;
    std::unique_ptr<TalCanPort> port;
    std::unique_ptr<CanopenMaster> master;
    std::string error;

    bool start()
    {
        char tmpl[] = "/tmp/tamsel-bench-XXXXXX";
        if (!::mkdtemp(tmpl))
            return fail("mkdtemp");
        folder = tmpl;
        ::setenv("TAMSEL_WINDIR", folder.c_str(), 1);
        if (!hub.start(TAMSEL_HUB_PROGRAM, {}, &error))
            return false;
        ::setenv("TAMSEL_CANHUB", hub.address().c_str(), 1);
        plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
        if (!ini.writeString("GTALSIM", "Driver", std::string(TAMSEL_LIB_DIR) + "/PCAN_USB.so"))
            return fail("DUZUVA.INI");
        if (!startDrive())
            return false;
        port = std::make_unique<TalCanPort>(std::string(TAMSEL_LIB_DIR) + "/TALDRV32.so", clock);
        master = std::make_unique<CanopenMaster>(*port, clock);
        master->SetBaudrateIndex(8);
        master->InitCANopen(2);
        uint32_t t0 = clock.tickMs();
        while (master->ModuleState() != STACK_ENABLED && clock.tickMs() - t0 < 10000)
            pass();
        if (master->ModuleState() != STACK_ENABLED)
            return fail("the stack did not start");
        master->gSdoC_Enable(5);
        master->SetSdoTimeout(1000);
        return true;
    }
    bool startDrive()
    {
        int out[2];
        if (::pipe(out) != 0)
            return fail("pipe");
        drive = ::fork();
        if (drive == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::string hubArg = hub.address();
            ::execl(TAMSEL_SIMDRIVE_PROGRAM, TAMSEL_SIMDRIVE_PROGRAM, "--canopen", "--node", "5", "--hub", hubArg.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string seen;
        for (int waited = 0; waited < 20000 && seen.find(": ready") == std::string::npos; waited += 50) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[256];
                ssize_t n = ::read(out[0], buf, sizeof buf);
                if (n <= 0)
                    break;
                seen.append(buf, static_cast<size_t>(n));
            }
        }
        ::close(out[0]);
        return seen.find(": ready") != std::string::npos || fail("the drive did not get ready");
    }
    bool fail(const std::string& what)
    {
        error = what;
        return false;
    }
    void pass()
    {
        master->PollReceive();
        master->StackStartupStep();
        master->StackProcessStep();
        master->TimerStep();
        master->TpdoCheckStep();
    }
    // One upload, the worker loop spinning as it does in the control.
    bool upload(uint16_t index, uint8_t sub)
    {
        if (!master->SDO_Prepare_Transfer(index, sub, 1024) || !master->gSdoC_Upload())
            return false;
        while (master->sdoClient().busy())
            pass();
        return master->sdoClient().completion() == SdoClient::Succeeded;
    }
    ~Chain()
    {
        master.reset();
        port.reset();
        if (drive > 0) {
            ::kill(drive, SIGTERM);
            ::waitpid(drive, nullptr, 0);
        }
        hub.stop();
        if (!folder.empty())
            std::system(("rm -rf '" + folder + "'").c_str());
    }
};

Chain& chain()
{
    static Chain c;
    static bool started = c.start();
    (void)started;
    return c;
}

void BM_ExpeditedUpload_Hub(benchmark::State& state)
{
    Chain& c = chain();
    if (!c.master) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    for (auto _ : state)
        if (!c.upload(0x1000, 0))
            state.SkipWithError("upload failed");
    state.SetItemsProcessed(state.iterations());
}

void BM_SegmentedUpload_Hub(benchmark::State& state)
{
    Chain& c = chain();
    if (!c.master) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        if (!c.upload(0x1008, 0))
            state.SkipWithError("upload failed");
        bytes += c.master->sdoClient().transferredSize();
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ExpeditedUpload_Hub)->UseRealTime();
BENCHMARK(BM_SegmentedUpload_Hub)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
