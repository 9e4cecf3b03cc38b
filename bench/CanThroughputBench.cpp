// Frames through the port-driver family (tal...) over the simulated PEAK
// USB adapter and the virtual bus, against a plain bus client: throughput
// in both directions at once without loss, and latency from send to
// receive. The physical limit of a CAN bus at 1 Mbit/s is about 8,000
// frames of 8 data bytes per second.
#include "candriver/gtaldrv.h"
#include "platform/Profile.h"
#include "sim/bus/HubClient.h"
#include "sim/bus/HubProcess.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string exeFolder() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    return std::filesystem::path(buf).parent_path().string();
}

// One bus, one adapter through the library, one plain client.
struct Rig {
    tamsel::hub::HubProcess hub;
    tamsel::hub::HubClient peer;
    std::string winDir;
    uint32_t handle = 0;

    Rig() {
        std::string bin = exeFolder();
        std::string build = std::filesystem::path(bin).parent_path().string();
        char tmpl[] = "/tmp/tamsel-bench-XXXXXX";
        winDir = ::mkdtemp(tmpl);
        ::setenv("TAMSEL_WINDIR", winDir.c_str(), 1);
        std::string error;
        if (!hub.start(build + "/bin/tamsel-canhub", {}, &error))
            throw std::runtime_error("hub: " + error);
        ::setenv("TAMSEL_CANHUB", hub.address().c_str(), 1);
        plat::ProfileFile ini(winDir + "/DUZUVA.INI");
        ini.writeString("GTALSIM", "Driver", build + "/lib/PCAN_USB.so");
        ini.writeString("GTALSIM", "Baudrate", "1000");
        if (!talBoardInit())
            throw std::runtime_error("talBoardInit failed");
        handle = talLock();
        if (!handle || !talMeasureInit(handle) || !talMeasureStart(handle))
            throw std::runtime_error("port set-up failed");
        tamsel::hub::HubAddress a;
        tamsel::hub::HubAddress::parse(hub.address(), a);
        if (!peer.connect(a, 5000) || !peer.setBitrate(1000000))
            throw std::runtime_error("peer: " + peer.lastError());
    }
    ~Rig() {
        talMeasureStop(handle);
        talUnlock(handle);
        talShutDown();
        peer.close();
        hub.stop();
        std::filesystem::remove_all(winDir);
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

CanMessage numbered(uint32_t id, uint64_t seq) {
    CanMessage m{};
    m.id = id;
    m.dlc = 8;
    std::memcpy(m.data, &seq, 8);
    return m;
}

uint64_t seqOf(const CanMessage& m) {
    uint64_t s = 0;
    std::memcpy(&s, m.data, 8);
    return s;
}

// Both directions at once: the library side sends and drains on this
// thread, the plain client sends on one thread and receives on another.
// Each side keeps at most kWindow frames in flight, as a node that waits
// for its transmit queue would.
void BM_BothDirections(benchmark::State& state) {
    Rig& r = rig();
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    constexpr uint64_t kWindow = 256;
    uint64_t lost = 0, outOfOrder = 0, total = 0;
    for (auto _ : state) {
        std::atomic<uint64_t> peerGot{0}, libGot{0};
        std::atomic<uint64_t> peerBad{0};
        std::thread peerRx([&] {
            uint64_t expect = 0;
            CanMessage m{};
            auto end = Clock::now() + std::chrono::seconds(30);
            while (peerGot < n && Clock::now() < end) {
                if (!r.peer.receive(m, 100))
                    continue;
                if (m.id != 0x100)
                    continue;
                if (seqOf(m) != expect)
                    ++peerBad;
                expect = seqOf(m) + 1;
                ++peerGot;
            }
        });
        std::thread peerTx([&] {
            for (uint64_t i = 0; i < n; ++i) {
                while (i - libGot.load() >= kWindow)
                    std::this_thread::yield();
                r.peer.send(numbered(0x200, i));
            }
        });
        uint64_t sent = 0, expect = 0, bad = 0;
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while ((sent < n || libGot < n) && Clock::now() < deadline) {
            if (sent < n && sent - peerGot.load() < kWindow) {
                CanMessage m = numbered(0x100, sent);
                if (talSendMessage(r.handle, &m))
                    ++sent;
            }
            CanMessage in{};
            // A bounded drain, so that a steady stream in does not keep
            // this side from sending.
            for (int k = 0; k < 64 && talGetMessage(r.handle, &in); ++k) {
                if (seqOf(in) != expect)
                    ++bad;
                expect = seqOf(in) + 1;
                ++libGot;
            }
            int32_t code = talError(r.handle);
            if (code != 1 && code != 2)
                ++bad; // an overrun or a bus state change
        }
        if (Clock::now() >= deadline)
            std::fprintf(stderr, "stuck: sent=%llu peerGot=%llu libGot=%llu\n", (unsigned long long)sent,
                         (unsigned long long)peerGot.load(), (unsigned long long)libGot.load());
        peerTx.join();
        peerRx.join();
        lost += (n - std::min<uint64_t>(n, peerGot)) + (n - std::min<uint64_t>(n, libGot));
        outOfOrder += bad + peerBad;
        total += 2 * n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    state.counters["x_1Mbit_bus"] =
        benchmark::Counter(static_cast<double>(total) / 8000.0, benchmark::Counter::kIsRate);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["gaps_or_errors"] = static_cast<double>(outOfOrder);
}
BENCHMARK(BM_BothDirections)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double>& v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

// Send to receive, one frame at a time: library to client and client to
// library (the library side polls without sleeping).
void BM_Latency(benchmark::State& state) {
    Rig& r = rig();
    std::vector<double> toPeer, toLib;
    for (auto _ : state) {
        CanMessage m = numbered(0x300, 1);
        auto t0 = Clock::now();
        talSendMessage(r.handle, &m);
        CanMessage in{};
        while (!r.peer.receive(in, 1000)) {
        }
        auto t1 = Clock::now();
        toPeer.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

        m = numbered(0x301, 2);
        t0 = Clock::now();
        r.peer.send(m);
        while (!talGetMessage(r.handle, &in))
            std::this_thread::yield();
        t1 = Clock::now();
        toLib.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    state.counters["lib_to_peer_p50_us"] = percentile(toPeer, 0.50);
    state.counters["lib_to_peer_p99_us"] = percentile(toPeer, 0.99);
    state.counters["peer_to_lib_p50_us"] = percentile(toLib, 0.50);
    state.counters["peer_to_lib_p99_us"] = percentile(toLib, 0.99);
}
BENCHMARK(BM_Latency)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
