// The samples of a live trend: bounded rings that lose nothing within
// their bound, count what gave way beyond it, find the sample under the
// cursor and export exactly what they hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "pages/TrendStore.h"

namespace {

using pages::TrendSample;
using pages::TrendStore;

std::vector<uint32_t> times(const std::vector<TrendSample>& samples) {
    std::vector<uint32_t> t;
    for (const TrendSample& s : samples)
        t.push_back(s.ms);
    return t;
}

TEST(TrendStore, KeepsEverySampleWithinItsBoundAndTheNewestBeyond) {
    struct Case {
        const char* name;
        size_t capacity;
        uint32_t added;
        std::vector<uint32_t> kept;
        uint64_t dropped;
    } const cases[] = {
        {"empty", 4, 0, {}, 0},
        {"below the bound", 4, 3, {0, 100, 200}, 0},
        {"at the bound", 4, 4, {0, 100, 200, 300}, 0},
        {"one beyond", 4, 5, {100, 200, 300, 400}, 1},
        {"wrapped twice", 3, 8, {500, 600, 700}, 5},
        {"a bound of one", 1, 3, {200}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrendStore store(c.capacity);
        const size_t s = store.AddSeries("0x6064 Position actual value", "inc");
        for (uint32_t k = 0; k < c.added; ++k)
            store.Add(s, k * 100, static_cast<double>(k));
        const std::vector<TrendSample> samples = store.Samples(s);
        EXPECT_EQ(times(samples), c.kept);
        EXPECT_EQ(store.Size(s), c.kept.size());
        EXPECT_EQ(store.Dropped(s), c.dropped);
        for (const TrendSample& sample : samples)
            EXPECT_EQ(sample.value, sample.ms / 100.0);
    }
}

TEST(TrendStore, SeriesAreKeptApartAndFoundByName) {
    TrendStore store(8);
    const size_t a = store.AddSeries("speed", "rpm");
    const size_t b = store.AddSeries("current", "A");
    EXPECT_EQ(store.AddSeries("speed", "rpm"), a) << "a series is added once";
    store.Add(a, 10, 1.5);
    store.Add(b, 10, -2.25);
    store.Add(b, 20, 3);
    EXPECT_EQ(store.Size(a), 1u);
    EXPECT_EQ(store.Size(b), 2u);
    EXPECT_EQ(store.Unit(b), "A");
    store.RemoveSeries(a);
    ASSERT_EQ(store.SeriesCount(), 1u);
    EXPECT_EQ(store.Name(0), "current");
    EXPECT_EQ(store.Find("speed"), store.SeriesCount());
    EXPECT_EQ(store.Samples(0).back().value, 3.0);
    store.Clear();
    EXPECT_EQ(store.Size(0), 0u);
}

// A drawing that asks for what is new since its last look gets every
// sample once, in order, and only the ones that gave way in between are
// missing (counted by the sequence numbers it skips).
TEST(TrendStore, AFollowerGetsEachNewSampleOnce) {
    struct Case {
        const char* name;
        size_t capacity;
        std::vector<uint32_t> rounds; // samples added before each look
        std::vector<uint32_t> seen;   // times the follower got, in order
    } const cases[] = {
        {"nothing new", 4, {0, 0}, {}},
        {"one at a time", 4, {1, 1, 1}, {0, 100, 200}},
        {"a burst within the bound", 4, {4, 2}, {0, 100, 200, 300, 400, 500}},
        {"a burst beyond the bound", 3, {2, 5}, {0, 100, 400, 500, 600}},
        {"the ring wrapped many times", 2, {1, 7, 1}, {0, 600, 700, 800}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrendStore store(c.capacity);
        const size_t s = store.AddSeries("v", "");
        uint32_t next = 0;
        uint64_t drawn = 0;
        std::vector<TrendSample> got;
        for (uint32_t added : c.rounds) {
            for (uint32_t k = 0; k < added; ++k, ++next)
                store.Add(s, next * 100, next);
            drawn = store.SamplesFrom(s, drawn, got);
            EXPECT_EQ(drawn, next);
            if (store.Size(s) > 0) {
                EXPECT_EQ(store.Last(s).ms, (next - 1) * 100);
            }
        }
        EXPECT_EQ(times(got), c.seen);
    }
}

TEST(TrendStore, AnIdNamesItsSeriesUntilItGoesOrTheTrendIsCleared) {
    TrendStore store(4);
    const uint64_t a = store.Id(store.AddSeries("a", ""));
    const uint64_t b = store.Id(store.AddSeries("b", ""));
    EXPECT_NE(a, b);
    store.Add(1, 0, 1);
    store.RemoveSeries(0);
    EXPECT_EQ(store.Id(0), b) << "b moved up, its id with it";
    const uint64_t c = store.Id(store.AddSeries("a", ""));
    EXPECT_NE(c, a) << "a new series never takes an old id";
    store.Clear();
    EXPECT_NE(store.Id(0), b) << "a cleared trend starts new lines";
    EXPECT_EQ(store.Taken(0), 0u);
    std::vector<TrendSample> none;
    EXPECT_EQ(store.SamplesFrom(0, 0, none), 0u);
    EXPECT_TRUE(none.empty());
}

TEST(TrendStore, CursorFindsTheNearestSample) {
    TrendStore store(8);
    const size_t s = store.AddSeries("v", "");
    for (uint32_t t : {100u, 200u, 400u})
        store.Add(s, t, t / 10.0);
    struct Case {
        uint32_t at;
        uint32_t found;
    } const cases[] = {{0, 100}, {149, 100}, {150, 100}, {151, 200}, {310, 400}, {300, 200}, {9999, 400}};
    for (const Case& c : cases) {
        TrendSample found;
        ASSERT_TRUE(store.Nearest(s, c.at, found)) << c.at;
        EXPECT_EQ(found.ms, c.found) << c.at;
    }
    TrendSample none;
    EXPECT_FALSE(store.Nearest(store.AddSeries("empty", ""), 100, none));
}

TEST(TrendStore, ExportHoldsExactlyTheSamplesKept) {
    TrendStore store(3);
    const size_t pos = store.AddSeries("position", "inc");
    const size_t cur = store.AddSeries("current", "A");
    // The first position sample gives way; values that need every digit
    // come back as the same double.
    store.Add(pos, 0, 1);
    store.Add(pos, 100, -2147483648.0);
    store.Add(pos, 200, 0.1);
    store.Add(pos, 300, 4294967295.0);
    store.Add(cur, 200, 1.0 / 3.0);
    store.Add(cur, 200, 2.5); // two at one time: two lines
    std::ostringstream out;
    store.ExportCsv(out);
    EXPECT_EQ(out.str(), "time_ms;position [inc];current [A]\n"
                         "100;-2147483648;\n"
                         "200;0.1;0.3333333333333333\n"
                         "200;;2.5\n"
                         "300;4294967295;\n");
    // Read back: every number is the one stored.
    std::istringstream in(out.str());
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    std::getline(in, line);
    EXPECT_EQ(std::stod(line.substr(line.rfind(';') + 1)), 1.0 / 3.0);
}

} // namespace
