// Frames per second that reach a client of the CAN driver library's two
// client interfaces without loss: through COTI_ReadObj and through the
// DeviceNet FIFO, from a plain sender on the virtual bus, over the
// simulated ncd driver. Unpaced (as fast as the hub relays; the sender
// keeps a window of frames in flight below the client's queue) and paced
// (the hub holds each frame for its bit time: 100 % bus load for 10 s; the
// DeviceNet interface at its highest rate, 500 kbit/s). CPU use over the
// run, in % of one core: cpu_pct for the whole benchmark process (sender,
// simulated adapter, library and reader), client_cpu_pct for the client's
// side alone (the library's own threads and the reading thread).
//
// Physical limits at 1 Mbit/s: about 8,000 frames/s of 8 data bytes and
// 21,000 frames/s of 0 data bytes (47 bit times, no stuff bits).
#include "candriver/coti/coti.h"
#include "candriver/devicenet/dnettest.h"
#include "platform/Profile.h"
#include "sim/bus/HubClient.h"
#include "sim/bus/HubProcess.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kLimit8Byte = 8000.0;
constexpr double kLimit0Byte = 1e6 / 47.0;

std::string exeFolder() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    return std::filesystem::path(buf).parent_path().string();
}

// CPU seconds of this process's threads whose name begins with prefix.
double threadCpuSeconds(const std::string& prefix) {
    double total = 0;
    long tick = ::sysconf(_SC_CLK_TCK);
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) != 0)
            continue;
        std::ifstream statFile(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stoul(field);
            if (i == 15)
                stime = std::stoul(field);
        }
        total += double(utime + stime) / double(tick);
    }
    return total;
}

double ownThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A hub of its own (paced or not), a profile folder, and the sender.
struct Rig {
    tamsel::hub::HubProcess hub;
    tamsel::hub::HubClient sender;
    std::string winDir;

    Rig(bool paced, uint32_t senderRate) {
        std::string build = std::filesystem::path(exeFolder()).parent_path().string();
        char tmpl[] = "/tmp/tamsel-bench-XXXXXX";
        winDir = ::mkdtemp(tmpl);
        ::setenv("TAMSEL_WINDIR", winDir.c_str(), 1);
        std::vector<std::string> args;
        if (paced)
            args = {"--pace", "1000000"};
        std::string error;
        if (!hub.start(build + "/bin/tamsel-canhub", args, &error))
            throw std::runtime_error("hub: " + error);
        ::setenv("TAMSEL_CANHUB", hub.address().c_str(), 1);
        plat::ProfileFile ini(winDir + "/DUZUVA.INI");
        ini.writeString("GTALCOTI", "Driver", build + "/lib/nexdrvms.so");
        ini.writeString("GTALDNTEST", "Driver", build + "/lib/nexdrvms.so");
        tamsel::hub::HubAddress a;
        tamsel::hub::HubAddress::parse(hub.address(), a);
        if (!sender.connect(a, 5000) || !sender.setBitrate(senderRate))
            throw std::runtime_error("sender: " + sender.lastError());
    }
    ~Rig() {
        sender.close();
        hub.stop();
        std::filesystem::remove_all(winDir);
    }
};

CanMessage numbered(uint64_t seq) {
    CanMessage m{};
    m.id = 0x181;
    m.dlc = 8;
    std::memcpy(m.data, &seq, 8);
    return m;
}

// Sends for `duration`, never more than `window` frames ahead of what the
// client has taken; the number sent when it stops.
struct Sender {
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> done{false};
    std::thread thread;
    Sender(Rig& r, const std::atomic<uint64_t>& taken, uint64_t window, Clock::duration duration) {
        thread = std::thread([&r, &taken, window, duration, this] {
            auto end = Clock::now() + duration;
            uint64_t seq = 0;
            while (Clock::now() < end) {
                if (seq - taken.load() >= window) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    continue;
                }
                if (r.sender.send(numbered(seq)))
                    sent = ++seq;
            }
            done = true;
        });
    }
    void join() {
        if (thread.joinable())
            thread.join();
    }
    ~Sender() { join(); }
};

// cpu: the whole process; client: the library's threads and the reader.
void report(benchmark::State& state, uint64_t sent, uint64_t taken, uint64_t gaps, double wall, double cpu,
            double client) {
    double fps = double(taken) / wall;
    state.counters["frames_per_s"] = fps;
    state.counters["x_8byte_limit"] = fps / kLimit8Byte;
    state.counters["x_0byte_limit"] = fps / kLimit0Byte;
    state.counters["lost"] = double(sent - std::min(sent, taken));
    state.counters["gaps"] = double(gaps);
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
    state.counters["client_cpu_pct"] = 100.0 * client / wall;
    state.counters["seconds"] = wall;
}

void BM_CotiReadObj(benchmark::State& state) {
    const bool paced = state.range(0) != 0;
    Rig r(paced, 1000000);
    int32_t h = COTI_InitBoard(0, nullptr, nullptr);
    if (h <= 0 || COTI_InitCan(h, 0, 0) != 1) { // code 0: 1000 kbit/s
        state.SkipWithError("COTI board did not open");
        return;
    }
    COTI_SetTimeout(h, 100);
    for (auto _ : state) {
        std::atomic<uint64_t> taken{0};
        uint64_t gaps = 0, expect = 0;
        double cpu0 = cpuSeconds();
        double client0 = threadCpuSeconds("coti-") + ownThreadCpuSeconds();
        auto t0 = Clock::now();
        {
            Sender s(r, taken, 200, paced ? std::chrono::seconds(10) : std::chrono::seconds(3));
            CotiObj rec{};
            int idle = 0;
            while (!(s.done && taken >= s.sent) && idle < 20) {
                if (COTI_ReadObj(h, -1, 1, &rec) != 1) {
                    if (s.done)
                        ++idle;
                    continue;
                }
                uint64_t seq = 0;
                std::memcpy(&seq, rec.data, 8);
                if (seq != expect)
                    ++gaps;
                expect = seq + 1;
                ++taken;
            }
            double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            double cpu = cpuSeconds() - cpu0;
            double client = threadCpuSeconds("coti-") + ownThreadCpuSeconds() - client0;
            s.join();
            report(state, s.sent, taken, gaps, wall, cpu, client);
        }
    }
    COTI_CancelBoard(h);
}
BENCHMARK(BM_CotiReadObj)->ArgName("paced")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

struct Indications {
    std::mutex m;
    std::condition_variable cv;
    DNetRxFifo* fifo = nullptr;
    bool pending = false;
    bool started = false;
    static int32_t post(void* c, uint32_t msg, uint64_t, uint64_t l) {
        auto* in = static_cast<Indications*>(c);
        std::lock_guard<std::mutex> g(in->m);
        if (msg == WM_DNET_START_DONE)
            in->started = true;
        if (msg == WM_DNET_RX_INDICATION) {
            in->fifo = reinterpret_cast<DNetRxFifo*>(l);
            in->pending = true;
        }
        in->cv.notify_all();
        return 1;
    }
};

void BM_DeviceNetFifo(benchmark::State& state) {
    const bool paced = state.range(0) != 0;
    Rig r(paced, 500000);
    Indications ind;
    DNetStartRecord rec{};
    rec.post = &Indications::post;
    rec.context = &ind;
    rec.driverId = 1;
    rec.bitRateCode = 2; // 500 kbit/s
    DIvuVide_StartDrv(&rec);
    if (!rec.result) {
        state.SkipWithError(rec.text);
        return;
    }
    for (auto _ : state) {
        std::atomic<uint64_t> taken{0};
        uint64_t gaps = 0, expect = 0;
        double cpu0 = cpuSeconds();
        double client0 = threadCpuSeconds("dnet-") + ownThreadCpuSeconds();
        auto t0 = Clock::now();
        // Below the simulated driver's receive queue of 1024 frames.
        Sender s(r, taken, 800, paced ? std::chrono::seconds(10) : std::chrono::seconds(3));
        int idle = 0;
        while (!(s.done && taken >= s.sent) && idle < 20) {
            DNetRxFifo* fifo = nullptr;
            {
                std::unique_lock<std::mutex> g(ind.m);
                if (!ind.cv.wait_for(g, std::chrono::milliseconds(100), [&] { return ind.pending; })) {
                    if (s.done)
                        ++idle;
                    continue;
                }
                ind.pending = false;
                fifo = ind.fifo;
            }
            DNetRxEntry e{};
            while (DNetFifoTake(fifo, &e)) {
                uint64_t seq = 0;
                std::memcpy(&seq, e.data, 8);
                if (seq != expect)
                    ++gaps;
                expect = seq + 1;
                ++taken;
            }
        }
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        double cpu = cpuSeconds() - cpu0;
        double client = threadCpuSeconds("dnet-") + ownThreadCpuSeconds() - client0;
        s.join();
        report(state, s.sent, taken, gaps, wall, cpu, client);
    }
    DIvuVide_StopDrv();
}
BENCHMARK(BM_DeviceNetFifo)->ArgName("paced")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
