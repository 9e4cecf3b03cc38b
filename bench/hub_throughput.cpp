// Frames per second through tamsel-canhub, one way and both ways at once,
// and the relay latency (p50, p99) of a frame from one client to another.
// Run from the release build: build/release/bin/bench_hub_throughput.
#include "sim/bus/HubClient.h"
#include "sim/bus/HubProcess.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using tamsel::hub::HubAddress;
using tamsel::hub::HubClient;
using tamsel::hub::HubProcess;

struct Bus {
    HubProcess hub;
    std::unique_ptr<HubClient> a, b;

    bool start(benchmark::State& state)
    {
        std::string error;
        if (!hub.start(TAMSEL_HUB_PROGRAM, {}, &error)) {
            state.SkipWithError(error.c_str());
            return false;
        }
        HubAddress addr;
        addr.port = hub.port();
        a = std::make_unique<HubClient>();
        b = std::make_unique<HubClient>();
        if (!a->connect(addr) || !b->connect(addr)) {
            state.SkipWithError("cannot join the hub");
            return false;
        }
        // Both in raw mode and past the hub's hold after the handshake.
        return a->sync() && b->sync();
    }
};

CanMessage frameNo(uint32_t i)
{
    CanMessage m{};
    m.id = 0x180;
    m.dlc = 8;
    std::memcpy(m.data, &i, 4);
    return m;
}

// Bursts the size of the hub's per-client queue at most, so that the
// receiver's losses do not flatter the rate.
void BM_HubOneWay(benchmark::State& state)
{
    Bus bus;
    if (!bus.start(state)) return;
    const uint32_t burst = uint32_t(state.range(0));
    uint64_t frames = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < burst; ++i) bus.a->send(frameNo(i));
        CanMessage m;
        for (uint32_t i = 0; i < burst; ++i) {
            if (!bus.b->receive(m, 5000)) {
                state.SkipWithError("frame lost");
                return;
            }
        }
        frames += burst;
    }
    state.SetItemsProcessed(int64_t(frames));
}
BENCHMARK(BM_HubOneWay)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

void BM_HubBothWays(benchmark::State& state)
{
    Bus bus;
    if (!bus.start(state)) return;
    const uint32_t burst = uint32_t(state.range(0));
    uint64_t frames = 0;
    bool lost = false;
    for (auto _ : state) {
        std::thread other([&] {
            for (uint32_t i = 0; i < burst; ++i) bus.b->send(frameNo(i));
            CanMessage m;
            for (uint32_t i = 0; i < burst; ++i)
                if (!bus.b->receive(m, 5000)) lost = true;
        });
        for (uint32_t i = 0; i < burst; ++i) bus.a->send(frameNo(i));
        CanMessage m;
        for (uint32_t i = 0; i < burst; ++i)
            if (!bus.a->receive(m, 5000)) lost = true;
        other.join();
        frames += 2u * burst;
    }
    if (lost) state.SkipWithError("frame lost");
    state.SetItemsProcessed(int64_t(frames));
}
BENCHMARK(BM_HubBothWays)->Arg(64)->Arg(1024)->UseRealTime();

// One frame at a time from a to b: the time from send to receipt.
void BM_HubLatency(benchmark::State& state)
{
    Bus bus;
    if (!bus.start(state)) return;
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bus.a->send(frameNo(1));
        CanMessage m;
        if (!bus.b->receive(m, 5000)) {
            state.SkipWithError("frame lost");
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_HubLatency)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
