// The object directory page: its 100 ms tick with 100, 1,000 and 5,000
// entries of which every tenth is read cyclically (each tick, every cyclic
// value has changed), as the logic alone and as the window with its grid;
// and the time to fill the grid with 5,000 rows. Goals: p99 of the tick
// under 5 ms at 5,000 entries, the fill under 200 ms.
//
// The directory is a CANopen directory without a worker; the values
// arrive as the process data exchange stores them. Runs offscreen.
//
// The live trend: the window's tick at 5,000 entries with 8 cyclic objects
// on the trend and its chart shown, the chart redrawing on its own timer
// (goal: p99 under 5 ms); the chart's redraw on its own, forced after every
// tick (the dearest event the trend puts on the window thread); and the
// pass of a worker storing the cyclic values while the window ticks, with
// no object and with 8 objects on the trend (goal: at most 5 % longer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "canopen/od/CANopenEntry.h"
#include "canopen/od/CANopenOD.h"
// Qt after the CANopen headers: its keyword macros would rename their members.
#include <QApplication>
#include <QTableView>
#include "pages/ODView.h"
#include "pages/ODViewPageWidget.h"
#include "pages/TrendWindow.h"
#include "platform/Clock.h"
#include <unistd.h>

namespace {

// A directory of n entries, every tenth one read cyclically.
std::unique_ptr<CCANopenOD> makeDirectory(int n) {
    auto od = std::make_unique<CCANopenOD>();
    for (int i = 0; i < n; ++i) {
        auto* entry = new CCANopenEntry();
        entry->SetNumber(static_cast<uint16_t>(0x2000 + i));
        entry->SetName("Object " + std::to_string(i));
        CANopenSubindex info;
        info.dataType = CO_DT_INTEGER32;
        entry->SetSubindexInfos({info});
        entry->SetDataType(CO_DT_INTEGER32);
        entry->PrepareValues();
        entry->SetCyclic(i % 10 == 0 ? CYCLIC_READ_BY_MASTER : CYCLIC_NONE);
        od->AddEntry(entry);
    }
    return od;
}

// Every cyclic value changes, as between two ticks of a moving drive.
void arriveAll(CCANopenOD& od, uint32_t round) {
    for (int i = 0; i < od.GetEntryCount(); i += 10) {
        CODEntry* entry = od.GetEntry(i);
        const uint32_t v = round * 7 + static_cast<uint32_t>(i);
        const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                  static_cast<uint8_t>(v >> 24)};
        entry->TakeReceivedBytes(0, bytes, 4);
        entry->SetValueTexts(entry->BuildValueTexts());
    }
}

void percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
}

template <class Tick> void timeTicks(benchmark::State& state, CCANopenOD& od, Tick tick) {
    std::vector<double> us;
    uint32_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        arriveAll(od, ++round);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        tick();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    percentiles(state, us);
}

void BM_ODViewTick(benchmark::State& state) {
    auto od = makeDirectory(static_cast<int>(state.range(0)));
    pages::CODView page(*od);
    page.SetUp(nullptr);
    page.OnSetActive();
    timeTicks(state, *od, [&] {
        page.OnTimer();
        benchmark::DoNotOptimize(page.TakeDirtyCells());
    });
}
BENCHMARK(BM_ODViewTick)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The window's tick: the logic's tick and the repaint notices of the cells
// that changed, handed to a shown grid.
void BM_ODViewPageTick(benchmark::State& state) {
    auto od = makeDirectory(static_cast<int>(state.range(0)));
    pages::ODViewPageWidget page(*od);
    page.resize(1000, 700);
    page.show();
    QApplication::processEvents();
    timeTicks(state, *od, [&] {
        page.tick();
        QApplication::processEvents(); // the repaint of what changed
    });
    page.hide();
}
BENCHMARK(BM_ODViewPageTick)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// Puts the first count cyclic objects (every tenth row) on the trend.
void traceObjects(pages::ODViewPageWidget& page, int count) {
    for (int k = 0; k < count; ++k) {
        page.grid()->setCurrentIndex(page.grid()->model()->index(k * 10, pages::kColValue));
        page.toggleTrendOfSelected();
    }
}

// The window at 5,000 entries, shown, with count objects on the trend.
// Its samples come 100 ms apart on the manual clock, as the page's timer
// takes them, however fast a loop runs: the chart holds what it holds in
// a real run.
struct TracedPage {
    explicit TracedPage(int count) : od(makeDirectory(5000)), page(*od, nullptr, &clock) {
        page.resize(1000, 700);
        page.show();
        traceObjects(page, count);
        QApplication::processEvents();
    }
    ~TracedPage() {
        if (QWidget* trend = page.trendWindow())
            trend->hide();
        page.hide();
    }
    void tick() {
        clock.advance(pages::kODViewTickMs);
        page.tick();
    }

    std::unique_ptr<CCANopenOD> od;
    plat::ManualClock clock;
    pages::ODViewPageWidget page;
};

// The window's tick with objects on the trend: the logic samples them and
// the chart draws its lines anew.
void BM_ODViewPageTickTraced(benchmark::State& state) {
    TracedPage traced(static_cast<int>(state.range(0)));
    timeTicks(state, *traced.od, [&] {
        traced.tick();
        QApplication::processEvents();
    });
}
BENCHMARK(BM_ODViewPageTickTraced)->Arg(8)->Unit(benchmark::kMicrosecond)->Iterations(3000);

// The chart's redraw with one new sample per line, and its painting, after
// each tick: what the window's timer costs each time it fires.
void BM_TrendRedraw(benchmark::State& state) {
    TracedPage traced(static_cast<int>(state.range(0)));
    auto* trend = static_cast<pages::TrendWindow*>(traced.page.trendWindow());
    // The chart full: its window of time holds its 300 samples a line.
    for (int k = 0; k < 400; ++k) {
        arriveAll(*traced.od, static_cast<uint32_t>(k));
        traced.tick();
    }
    trend->refresh();
    QApplication::processEvents();
    std::vector<double> us;
    uint32_t round = 400;
    for (auto _ : state) {
        state.PauseTiming();
        arriveAll(*traced.od, ++round);
        traced.tick();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        trend->refresh();
        QApplication::processEvents(); // the paint the redraw asked for
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    percentiles(state, us);
}
BENCHMARK(BM_TrendRedraw)->Arg(8)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// The worker's side: a thread stores every cyclic value (one pass a
// millisecond) while the window ticks with range(0) objects on the trend;
// the pass times. paceMs: the window's period (0: it ticks flat out).
void workerPassWhileTracing(benchmark::State& state, int paceMs) {
    TracedPage traced(static_cast<int>(state.range(0)));
    std::atomic<bool> stop{false};
    std::vector<double> us;
    us.reserve(1 << 16);
    std::thread worker([&] {
        uint32_t round = 0;
        while (!stop.load()) {
            const auto start = std::chrono::steady_clock::now();
            arriveAll(*traced.od, ++round);
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        traced.tick();
        QApplication::processEvents();
        if (paceMs > 0) {
            next += std::chrono::milliseconds(paceMs);
            std::this_thread::sleep_until(next);
        }
    }
    stop = true;
    worker.join();
    percentiles(state, us);
}

void BM_WorkerPassWhileTracing(benchmark::State& state) { workerPassWhileTracing(state, 0); }
BENCHMARK(BM_WorkerPassWhileTracing)->Arg(0)->Arg(8)->Unit(benchmark::kMicrosecond)->Iterations(10000);

// The same with the window paced as a page is: a tick every 10 ms (ten
// times the page's rate), the window idle in between as it is in a real
// run, so that the pass is compared without a window thread that never
// yields its core.
void BM_WorkerPassWhilePacedTracing(benchmark::State& state) { workerPassWhileTracing(state, 10); }
BENCHMARK(BM_WorkerPassWhilePacedTracing)->Arg(0)->Arg(8)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// Set-up of the page logic: the grid's cells and the bit lists.
void BM_ODViewFill(benchmark::State& state) {
    auto od = makeDirectory(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pages::CODView page(*od);
        page.SetUp(nullptr);
        benchmark::DoNotOptimize(page.RowCount());
    }
}
BENCHMARK(BM_ODViewFill)->Arg(5000)->Unit(benchmark::kMillisecond);

// The whole page as the sheet creates it, shown and painted once.
void BM_ODViewPageFill(benchmark::State& state) {
    auto od = makeDirectory(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto page = std::make_unique<pages::ODViewPageWidget>(*od);
        page->resize(1000, 700);
        page->show();
        QApplication::processEvents();
        benchmark::DoNotOptimize(page->grid()->model()->rowCount());
        state.PauseTiming();
        page.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ODViewPageFill)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    // Settings and registry go to a folder of this run only.
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("bench_odview." + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    setenv("TAMSEL_REGISTRY", (dir + "/registry.reg").c_str(), 1);
    setenv("TAMSEL_WINDIR", dir.c_str(), 1);
    setenv("XDG_STATE_HOME", dir.c_str(), 0);
    if (!getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
