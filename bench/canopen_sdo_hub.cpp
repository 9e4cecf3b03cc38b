// SDO throughput of the master over the whole Linux chain: the port
// library TALDRV32.so, the simulated PEAK USB adapter, the hub and the
// simulated drive (a separate process). Expedited uploads give round trips
// per second; a segmented upload of a 256-byte device tag gives bytes per
// second.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "canopen/CanopenMaster.h"
#include "canopen/TalCanPort.h"
#include "platform/Clock.h"
#include "platform/Profile.h"

using namespace canopen;

namespace {

// Hub, drive and master, set up once for all benchmarks of this program.
// Starts a program with its output on a pipe and reads until the output
// holds text; the process id, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& text, std::string& output)
{
    int out[2];
    if (::pipe(out) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    for (int waited = 0; waited < 20000 && output.find(text) == std::string::npos; waited += 50) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[256];
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            output.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(out[0]);
    return pid;
}

struct Chain {
    pid_t hub = -1;
    std::string hubAddress;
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
        std::string portText;
        hub = spawn({TAMSEL_HUB_PROGRAM, "--port", "0"}, "\n", portText);
        if (hub <= 0 || std::atoi(portText.c_str()) <= 0)
            return fail("tamsel-canhub gave no port");
        hubAddress = "127.0.0.1:" + std::to_string(std::atoi(portText.c_str())) + "/can0";
        ::setenv("TAMSEL_CANHUB", hubAddress.c_str(), 1);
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
    bool startDrive()
    {
        std::string seen;
        drive = spawn({TAMSEL_SIMDRIVE_PROGRAM, "--canopen", "--node", "5", "--hub", hubAddress}, ": ready", seen);
        return (drive > 0 && seen.find(": ready") != std::string::npos) || fail("the drive did not get ready");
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
        for (pid_t pid : {drive, hub})
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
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
        if (!c.upload(0x2000, 0))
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
