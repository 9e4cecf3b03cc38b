// The count and time-left estimate of a long operation, on a time line the
// test chooses, and the cancel request between the window and the worker.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "objectdirectory/OperationProgress.h"
#include "settings/Language.h"

namespace {

struct EstimateCase {
    const char* name;
    uint32_t start;
    uint32_t total;
    uint32_t done;
    uint32_t now;
    std::optional<uint32_t> remaining;
};

class OperationProgressTest : public ::testing::Test {
protected:
    void SetUp() override { g_language = 1; }
    void TearDown() override { g_language = 0; }
};

TEST_F(OperationProgressTest, TimeLeftFollowsThePaceSoFar) {
    const EstimateCase cases[] = {
        {"half done in 5 s leaves 5 s", 1000, 100, 50, 6000, 5000u},
        {"a quarter in 3 s leaves 9 s", 0, 200, 50, 3000, 9000u},
        {"all done leaves nothing", 0, 10, 10, 2000, 0u},
        {"one step says nothing of the pace", 0, 254, 1, 9000, std::nullopt},
        {"too early to tell", 0, 254, 100, OperationProgress::kMinElapsedMs - 1, std::nullopt},
        {"no total, no estimate", 0, 0, 40, 4000, std::nullopt},
        {"the tick wrapped", 0xFFFFF060u, 100, 50, 0x00000FA0u, 8000u},
        {"no step yet", 0, 254, 0, 9000, std::nullopt},
    };
    for (const EstimateCase& c : cases) {
        SCOPED_TRACE(c.name);
        OperationProgress p;
        p.Begin(c.total, false, c.start);
        p.Advance(c.done);
        const ProgressSnapshot s = p.Snapshot(c.now);
        EXPECT_TRUE(s.active);
        EXPECT_EQ(s.done, c.done);
        EXPECT_EQ(s.total, c.total);
        EXPECT_EQ(s.remainingMs, c.remaining);
    }
}

TEST_F(OperationProgressTest, CountNeverRunsBackNorPastTheTotal) {
    struct Case {
        const char* name;
        uint32_t steps[3];
        uint32_t shown;
    } const cases[] = {
        {"forward", {1, 5, 9}, 9},
        {"a late report of an earlier step", {7, 3, 5}, 7},
        {"beyond the total", {4, 12, 30}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperationProgress p;
        p.Begin(10, false, 0);
        for (uint32_t step : c.steps)
            p.Advance(step);
        EXPECT_EQ(p.Snapshot(0).done, c.shown);
    }
}

TEST_F(OperationProgressTest, CancelReachesOnlyACancellableOperationThatRuns) {
    struct Case {
        const char* name;
        bool begun;
        bool cancellable;
        bool ended;
        bool accepted;
    } const cases[] = {
        {"a scan", true, true, false, true},
        {"reading every value", true, false, false, false},
        {"nothing runs", false, true, false, false},
        {"already over", true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperationProgress p;
        if (c.begun)
            p.Begin(254, c.cancellable, 0);
        if (c.ended)
            p.End();
        EXPECT_EQ(p.RequestCancel(), c.accepted);
        EXPECT_EQ(p.CancelRequested(), c.accepted);
        EXPECT_EQ(p.Snapshot(0).cancelRequested, c.accepted);
    }
}

TEST_F(OperationProgressTest, EndKeepsWhetherTheUserCancelledAndANewBeginForgetsIt) {
    OperationProgress p;
    p.Begin(254, true, 0);
    p.Advance(80);
    ASSERT_TRUE(p.RequestCancel());
    p.End(true);
    ProgressSnapshot s = p.Snapshot(100);
    EXPECT_FALSE(s.active);
    EXPECT_TRUE(s.endedByCancel);
    EXPECT_FALSE(p.CancelRequested());
    EXPECT_FALSE(s.remainingMs.has_value());

    p.Begin(300, false, 200);
    s = p.Snapshot(200);
    EXPECT_TRUE(s.active);
    EXPECT_FALSE(s.endedByCancel);
    EXPECT_EQ(s.done, 0u);
    EXPECT_EQ(s.total, 300u);
    EXPECT_FALSE(s.cancellable);
}

TEST_F(OperationProgressTest, TextsInBothLanguages) {
    struct Case {
        const char* name;
        int language;
        ProgressSnapshot snapshot;
        const char* text;
    } const cases[] = {
        {"count only", 1, {true, 12, 254, true, false, std::nullopt, false}, "12 of 254"},
        {"with time left", 1, {true, 127, 254, true, false, 65000u, false}, "127 of 254, about 1:05 left"},
        {"part of a second rounds up", 1, {true, 9, 10, false, false, 1u, false}, "9 of 10, about 0:01 left"},
        {"German", 0, {true, 127, 254, true, false, 12000u, false}, "127 von 254, noch etwa 0:12"},
        {"no total", 1, {true, 7, 0, false, false, std::nullopt, false}, "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_language = c.language;
        EXPECT_EQ(OperationProgress::Text(c.snapshot), c.text);
    }
}

// The worker counts while the window reads and cancels: every copy the
// window takes is whole (never more done than the total, never backwards).
TEST_F(OperationProgressTest, WindowReadsWhileTheWorkerCounts) {
    OperationProgress p;
    p.Begin(100000, true, 0);
    std::thread worker([&p] {
        for (uint32_t k = 1; k <= 100000 && !p.CancelRequested(); ++k)
            p.Advance(k);
        p.End(p.CancelRequested());
    });
    uint32_t last = 0;
    for (int k = 0; k < 2000; ++k) {
        const ProgressSnapshot s = p.Snapshot(0);
        EXPECT_GE(s.done, last);
        EXPECT_LE(s.done, s.total);
        last = s.done;
        if (k == 1000)
            p.RequestCancel();
    }
    worker.join();
    EXPECT_FALSE(p.Active());
}

} // namespace
