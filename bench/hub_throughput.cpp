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
#include <string>
#include <thread>
#include <vector>

namespace {

using tamsel::hub::HubAddress;
using tamsel::hub::HubClient;
using tamsel::hub::HubProcess;

struct Bus {
    HubProcess hub;
    std::unique_ptr<HubClient> a, b;

    bool start(benchmark::State& state, const std::vector<std::string>& args = {}) {
        std::string error;
        if (!hub.start(TAMSEL_HUB_PROGRAM, args, &error)) {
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

CanMessage frameNo(uint32_t i) {
    CanMessage m{};
    m.id = 0x180;
    m.dlc = 8;
    std::memcpy(m.data, &i, 4);
    return m;
}

// Bursts the size of the hub's per-client queue at most, so that the
// receiver's losses do not flatter the rate.
void BM_HubOneWay(benchmark::State& state) {
    Bus bus;
    if (!bus.start(state))
        return;
    const uint32_t burst = uint32_t(state.range(0));
    uint64_t frames = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < burst; ++i)
            bus.a->send(frameNo(i));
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

void BM_HubBothWays(benchmark::State& state) {
    Bus bus;
    if (!bus.start(state))
        return;
    const uint32_t burst = uint32_t(state.range(0));
    uint64_t frames = 0;
    bool lost = false;
    for (auto _ : state) {
        std::thread other([&] {
            for (uint32_t i = 0; i < burst; ++i)
                bus.b->send(frameNo(i));
            CanMessage m;
            for (uint32_t i = 0; i < burst; ++i)
                if (!bus.b->receive(m, 5000))
                    lost = true;
        });
        for (uint32_t i = 0; i < burst; ++i)
            bus.a->send(frameNo(i));
        CanMessage m;
        for (uint32_t i = 0; i < burst; ++i)
            if (!bus.a->receive(m, 5000))
                lost = true;
        other.join();
        frames += 2u * burst;
    }
    if (lost)
        state.SkipWithError("frame lost");
    state.SetItemsProcessed(int64_t(frames));
}
BENCHMARK(BM_HubBothWays)->Arg(64)->Arg(1024)->UseRealTime();

// One frame at a time from a to b: the time from send to receipt.
void BM_HubLatency(benchmark::State& state) {
    Bus bus;
    if (!bus.start(state))
        return;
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
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_HubLatency)->UseRealTime();

// The hub holding every frame for its bit time at 1 Mbit/s: an 8-byte
// frame takes 135 bits (47 + 64 fixed, (34 + 64 - 1) / 4 stuff bits at
// worst), 135 us. A single frame shows how closely the hub keeps that
// time when the bus is idle (what a request-answer protocol sees); a
// stream shows the rate when frames queue up (bound 1e6 / 135 = 7407/s).
constexpr double kPacedFrameUs = 135.0;

void BM_HubPacedLatency(benchmark::State& state) {
    Bus bus;
    if (!bus.start(state, {"--pace", "1000000"}))
        return;
    std::vector<double> us;
    us.reserve(10000);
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
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["bit_time_us"] = kPacedFrameUs;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_HubPacedLatency)->UseRealTime()->Iterations(2000);

void BM_HubPacedStream(benchmark::State& state) {
    Bus bus;
    if (!bus.start(state, {"--pace", "1000000"}))
        return;
    const uint32_t burst = uint32_t(state.range(0));
    uint64_t frames = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < burst; ++i)
            bus.a->send(frameNo(i));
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
    state.counters["bound_per_s"] = 1e6 / kPacedFrameUs;
}
BENCHMARK(BM_HubPacedStream)->Arg(512)->UseRealTime()->Iterations(10);

} // namespace

BENCHMARK_MAIN();
