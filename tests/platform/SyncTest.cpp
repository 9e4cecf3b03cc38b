/*
 * Tests the platform's timing and synchronisation layer: a manual clock that moves only when
 * advanced, slept on or idled, with 32-bit wraparound and time below a tick carried over; the
 * steady system clock; auto-reset and manual-reset events; and a message queue view. The thread
 * tests spin on an atomic flag and then sleep briefly in real time, so the waiter is inside its
 * wait before the main thread acts. They join before checking any shared result.
 */
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/View.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
    plat::ManualClock clock(0xFFFFFF00u);
    EXPECT_EQ(clock.tickMs(), 0xFFFFFF00u);
    // 0xFFFFFF00 + 0x100 is 0x100000000, which truncates to 0 in 32 bits.
    clock.sleepMs(0x100);
    EXPECT_EQ(clock.tickMs(), 0u); // wraps like the tick it stands for
    clock.advance(5);
    EXPECT_EQ(clock.tickMs(), 5u);
    clock.set(42);
    EXPECT_EQ(clock.tickMs(), 42u);
}

TEST(ClockTest, ManualClockCountsPausesBelowATick) {
    plat::ManualClock clock(0xFFFFFFFFu);
    // Four pauses of 200 us make 800 us, still below one tick, so the tick stays; the fifth
    // reaches 1000 us and wraps to 0.
    for (int i = 0; i < 4; ++i)
        clock.sleepUs(200);
    EXPECT_EQ(clock.tickMs(), 0xFFFFFFFFu);
    clock.sleepUs(200);
    EXPECT_EQ(clock.tickMs(), 0u);
    // 2500 us adds two ticks and keeps 500 us pending.
    clock.sleepUs(2500);
    EXPECT_EQ(clock.tickMs(), 2u);
    clock.advance(1); // whole ticks keep the part below a tick
    clock.sleepUs(500);
    // advance(1) gave 3 with 500 us still pending, and these 500 us complete a fourth tick.
    EXPECT_EQ(clock.tickMs(), 4u);
}

// The idle wait of the thread that keeps the time moves a virtual clock
// by its whole time-out, unless what it waits for is there.
TEST(ClockTest, ManualIdleMovesTheClockUnlessReady) {
    plat::ManualClock clock(100);
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    bool ready = false;
    // With the predicate false, the idle returns false and jumps the clock by the full 50 ms, from
    // 100 to 150.
    EXPECT_FALSE(clock.idleFor(50, lock, cv, [&] { return ready; }));
    EXPECT_EQ(clock.tickMs(), 150u);
    ready = true;
    EXPECT_TRUE(clock.idleFor(50, lock, cv, [&] { return ready; }));
    EXPECT_EQ(clock.tickMs(), 150u);
    EXPECT_TRUE(lock.owns_lock());
}

// A wait for another thread lasts on virtual time until others moved the
// clock past its time-out, however long that takes in real time, and
// ends early when what it waits for comes.
TEST(ClockTest, ManualWaitEndsByTheMovesOfOthersOrByTheEvent) {
    struct Row {
        const char* name;
        bool signal;
    };
    for (Row row : {Row{"time-out", false}, Row{"event", true}}) {
        SCOPED_TRACE(row.name);
        plat::ManualClock clock(0);
        std::mutex m;
        std::condition_variable cv;
        bool ready = false;
        std::atomic<bool> waiting{false};
        std::atomic<bool> ended{false};
        // Starts opposite to the expected value, so a waitFor that never assigns fails the check.
        bool result = !row.signal;
        std::thread waiter([&] {
            std::unique_lock<std::mutex> lock(m);
            waiting = true;
            result = clock.waitFor(30, lock, cv, [&] { return ready; });
            ended = true;
        });
        while (!waiting)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(ended.load()); // real time alone does not end it
        // One millisecond short of the 30 ms time-out.
        clock.advance(29);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(ended.load());
        if (row.signal) {
            {
                // Setting ready under the mutex stops the waiter from missing it between its
                // predicate check and its sleep.
                std::lock_guard<std::mutex> guard(m);
                ready = true;
            }
            cv.notify_all();
        } else {
            clock.advance(1);
        }
        waiter.join();
        EXPECT_EQ(result, row.signal);
        // In the event row nothing moves the clock past 29.
        EXPECT_EQ(clock.tickMs(), row.signal ? 29u : 30u);
    }
}

TEST(ClockTest, SteadyClockDoesNotGoBack) {
    plat::Clock& c = plat::systemClock();
    uint32_t a = c.tickMs();
    c.sleepMs(2);
    uint32_t b = c.tickMs();
    // The unsigned subtraction stays correct across a wrap of the tick.
    EXPECT_GE(static_cast<uint32_t>(b - a), 2u);
}

TEST(EventTest, AutoResetIsConsumedByOneWait) {
    // Going by these two tests, the first argument picks manual reset and the second the initial
    // state.
    plat::Event e(false, true);
    EXPECT_TRUE(e.wait(0));
    EXPECT_FALSE(e.isSet());
    EXPECT_FALSE(e.wait(0));
    e.set();
    // The reset clears the event before any wait sees it.
    e.reset();
    EXPECT_FALSE(e.wait(1));
}

TEST(EventTest, ManualResetStaysSet) {
    plat::Event e(true, false);
    EXPECT_FALSE(e.wait(0));
    e.set();
    EXPECT_TRUE(e.wait(0));
    EXPECT_TRUE(e.wait(0));
    e.reset();
    EXPECT_FALSE(e.wait(0));
}

TEST(EventTest, SetFromAnotherThreadWakesAnInfiniteWait) {
    plat::Event e;
    std::thread t([&] { e.set(); });
    EXPECT_TRUE(e.wait(plat::kInfinite));
    t.join();
}

TEST(QueueViewTest, WaitForConsumesUpToTheMatch) {
    plat::QueueView v;
    v.post(1, 10, -1);
    v.post(2, 20, -2);
    v.post(3, 30, -3);
    plat::ViewMessage found;
    // Message 1 before the match is consumed with it, and only message 3 remains.
    ASSERT_TRUE(v.waitFor([](const plat::ViewMessage& m) { return m.msg == 2; }, 0, &found));
    EXPECT_EQ(found.wParam, 20u);
    EXPECT_EQ(found.lParam, -2);
    EXPECT_EQ(v.size(), 1u);
    // A wait that finds no match still consumes everything it looked at.
    EXPECT_FALSE(v.waitFor([](const plat::ViewMessage& m) { return m.msg == 9; }, 5));
    EXPECT_EQ(v.size(), 0u);
    plat::ViewMessage m;
    EXPECT_FALSE(v.tryPop(m));
}

TEST(QueueViewTest, WaitForSeesAPostFromAnotherThread) {
    plat::QueueView v;
    std::thread t([&] { v.post(0x8002, 0, 0); });
    // The long time-out is only a bound, and the post ends the wait.
    EXPECT_TRUE(v.waitFor([](const plat::ViewMessage& m) { return m.msg == 0x8002; }, 60000));
    t.join();
    v.post(1, 0, 0);
    v.post(2, 0, 0);
    // drain hands back the remaining messages in the order they were posted.
    auto all = v.drain();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].msg, 1u);
    EXPECT_EQ(all[1].msg, 2u);
}

} // namespace
