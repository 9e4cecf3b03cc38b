// SDO throughput of the CANopen stack, in process: expedited round trips
// per second and segmented upload bytes per second, once between the bare
// client and server engines and once through the master stack (queues,
// acceptance map, frame dispatch) on the in-process bus.
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "canopen/stack/CanopenMaster.h"
#include "sim/devices/inprocess/FakeCanBus.h"
#include "canopen/stack/SdoClient.h"
#include "canopen/stack/SdoServer.h"
#include "platform/Clock.h"

using namespace canopen;

namespace {

class Dictionary : public SdoObjectAccess {
public:
    std::map<std::pair<uint16_t, uint8_t>, std::vector<uint8_t>> values;
    uint32_t sdoRead(uint16_t i, uint8_t s, std::vector<uint8_t>& v) override {
        auto it = values.find({i, s});
        if (it == values.end())
            return 0x06020000;
        v = it->second;
        return 0;
    }
    uint32_t sdoWrite(uint16_t i, uint8_t s, const uint8_t* d, uint32_t n) override {
        values[{i, s}].assign(d, d + n);
        return 0;
    }
};

void uploadEngines(benchmark::State& state, uint32_t size) {
    Dictionary od;
    od.values[{0x2000, 1}] = std::vector<uint8_t>(size, 0x5A);
    SdoServer server(od, 5);
    std::vector<CanFrame> wire;
    SdoClient client([&](const CanFrame& f) {
        wire.push_back(f);
        return true;
    });
    client.init();
    client.enable(5);
    for (auto _ : state) {
        client.prepare(0x2000, 1, 4096);
        client.upload();
        while (!wire.empty()) {
            CanFrame f = wire.back();
            wire.pop_back();
            if (auto r = server.onRequest(f))
                client.onResponse(*r);
        }
        if (client.completion() != SdoClient::Succeeded)
            state.SkipWithError("upload failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_ExpeditedUpload_Engines(benchmark::State& state) { uploadEngines(state, 4); }
void BM_SegmentedUpload_Engines(benchmark::State& state) { uploadEngines(state, 889); }

// The master's client against a server on the peer of the in-process bus.
void uploadMaster(benchmark::State& state, uint32_t size) {
    plat::ManualClock clock;
    FakeCanBus bus;
    auto& port = bus.attach("master");
    auto& peer = bus.attach("peer");
    peer.load();
    peer.open(1000);
    CanopenMaster master(port, clock);
    master.InitCANopen(2);
    auto pass = [&] { master.StackPass(); };
    for (int i = 0; i < 10; ++i)
        pass();
    master.gSdoC_Enable(5);
    Dictionary od;
    od.values[{0x2000, 1}] = std::vector<uint8_t>(size, 0x5A);
    SdoServer server(od, 5);
    for (auto _ : state) {
        master.SDO_Prepare_Transfer(0x2000, 1, 4096);
        master.gSdoC_Upload();
        for (int guard = 0; guard < 10000 && master.sdoClient().busy(); ++guard) {
            pass();
            CanMessage m;
            while (peer.receive(m, 0))
                if (m.id == 0x605)
                    if (auto r = server.onRequest(fromCanMessage(m)))
                        peer.send(toCanMessage(*r));
        }
        if (master.sdoClient().completion() != SdoClient::Succeeded)
            state.SkipWithError("upload failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_ExpeditedUpload_Master(benchmark::State& state) { uploadMaster(state, 4); }
void BM_SegmentedUpload_Master(benchmark::State& state) { uploadMaster(state, 889); }

BENCHMARK(BM_ExpeditedUpload_Engines);
BENCHMARK(BM_SegmentedUpload_Engines);
BENCHMARK(BM_ExpeditedUpload_Master);
BENCHMARK(BM_SegmentedUpload_Master);

} // namespace

BENCHMARK_MAIN();
