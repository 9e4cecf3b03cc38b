// Object directory files: saving and loading (with schema validation and
// the building of the entries) of CANopen directories of 100, 1,000 and
// 5,000 parameters, against xmllint validating the same files with the
// same schema. Goal: our load within 2x of xmllint's validation alone.
//
// Each parameter is a record of three subindices (U8, I32, REAL32), as a
// drive's objects often are. The installation (registry, application
// folder with the schema, data folder) lives in a temporary folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "canopen/od/CANopenEntry.h"
#include "canopen/od/CANopenOD.h"
#include "canopen/od/CANopenXml.h"
#include "platform/Prompts.h"
#include "settings/Settings.h"
#include "xml/XMLProcessor.h"

namespace {

namespace fs = std::filesystem;

struct World {
    std::string root;
    World() {
        char tmpl[] = "/tmp/tamsel-bench-xml-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("TAMSEL_REGISTRY", (root + "/registry.reg").c_str(), 1);
        setenv("TAMSEL_WINDIR", (root + "/windows").c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        const std::string app = root + "/app";
        settings::Settings::InstallDefaults(root + "/lib", app);
        settings::settings().ReadDirectories();
        fs::create_directories(app + "/xsd");
        fs::copy_file(TAMSEL_SCHEMA_FILE, app + "/xsd/VelmoraOD.xsd");
        RegisterCANopenXML();
    }
    ~World() { fs::remove_all(root); }
    std::string file(int n) const { return root + "/od" + std::to_string(n) + ".xml"; }
};

World& world() {
    static World w;
    return w;
}

std::unique_ptr<CCANopenOD> makeDirectory(int n) {
    CObjectDirectory::SetBusInterface(CO_BUS_INTERFACE_OFFLINE);
    auto od = std::make_unique<CCANopenOD>();
    od->SetEdsProductName("Bench drive");
    for (int i = 0; i < n; ++i) {
        auto* entry = new CCANopenEntry();
        entry->SetNumber(static_cast<uint16_t>(0x2000 + i));
        entry->SetName("Parameter " + std::to_string(i));
        entry->SetObjectType(CO_OBJECT_RECORD);
        entry->SetNumberOfElements(3);
        std::vector<CANopenSubindex> infos(3);
        infos[0].dataType = CO_DT_UNSIGNED8;
        infos[0].accessType = CO_ACCESS_RO;
        infos[0].name = "Highest sub-index supported";
        infos[1].dataType = CO_DT_INTEGER32;
        infos[1].name = "Setpoint";
        infos[2].dataType = CO_DT_REAL32;
        infos[2].name = "Factor";
        entry->SetSubindexInfos(infos);
        entry->SetDataType(CO_DT_UNSIGNED8);
        const float factor = 1.5e-7f * static_cast<float>(i + 1);
        uint8_t f[4];
        std::memcpy(f, &factor, 4);
        const int32_t setpoint = -1000 * i;
        std::vector<uint8_t> bytes = {2};
        for (int k = 0; k < 4; ++k)
            bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(setpoint) >> (8 * k)));
        bytes.insert(bytes.end(), f, f + 4);
        entry->SetValueBytes(bytes);
        od->AddEntry(entry);
    }
    return od;
}

void BM_Save(benchmark::State& state) {
    World& w = world();
    const int n = static_cast<int>(state.range(0));
    auto od = makeDirectory(n);
    for (auto _ : state) {
        if (CXMLProcessor::SaveXML(*od, w.file(n)) != 0)
            state.SkipWithError("save failed");
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(w.file(n)));
}

void BM_Load(benchmark::State& state) {
    World& w = world();
    const int n = static_cast<int>(state.range(0));
    CXMLProcessor::SaveXML(*makeDirectory(n), w.file(n));
    for (auto _ : state) {
        state.PauseTiming();
        CObjectDirectory::SetBusInterface(CO_BUS_INTERFACE_OFFLINE);
        auto od = std::make_unique<CCANopenOD>();
        state.ResumeTiming();
        if (CXMLProcessor::LoadXML(*od, w.file(n)) != 0 || od->GetEntryCount() != n)
            state.SkipWithError("load failed");
        state.PauseTiming();
        od.reset();
        state.ResumeTiming();
    }
}

// xmllint validating the same file (its process start included, as a
// tool that validates files would run it).
void BM_XmllintValidate(benchmark::State& state) {
    World& w = world();
    const int n = static_cast<int>(state.range(0));
    CXMLProcessor::SaveXML(*makeDirectory(n), w.file(n));
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) {
        state.SkipWithError("xmllint (libxml2-utils) is not installed");
        return;
    }
    const std::string cmd =
        std::string("xmllint --noout --schema '") + TAMSEL_SCHEMA_FILE + "' '" + w.file(n) + "' 2>/dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("xmllint refused the file");
    }
}

} // namespace

BENCHMARK(BM_Save)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmllintValidate)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // No message box may wait for anyone.
    static plat::HeadlessPrompts quiet([](const std::string&) {});
    plat::setPrompts(&quiet);
    world();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
