#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/View.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
    plat::ManualClock clock(0xFFFFFF00u);
    EXPECT_EQ(clock.tickMs(), 0xFFFFFF00u);
    clock.sleepMs(0x100);
    EXPECT_EQ(clock.tickMs(), 0u);   // wraps like the tick it stands for
    clock.advance(5);
    EXPECT_EQ(clock.tickMs(), 5u);
    clock.set(42);
    EXPECT_EQ(clock.tickMs(), 42u);
}

TEST(ClockTest, SteadyClockDoesNotGoBack) {
    plat::Clock& c = plat::systemClock();
    uint32_t a = c.tickMs();
    c.sleepMs(2);
    uint32_t b = c.tickMs();
    EXPECT_GE(static_cast<uint32_t>(b - a), 2u);
}

TEST(EventTest, AutoResetIsConsumedByOneWait) {
    plat::Event e(false, true);
    EXPECT_TRUE(e.wait(0));
    EXPECT_FALSE(e.isSet());
    EXPECT_FALSE(e.wait(0));
    e.set();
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
    ASSERT_TRUE(v.waitFor([](const plat::ViewMessage& m) { return m.msg == 2; }, 0, &found));
    EXPECT_EQ(found.wParam, 20u);
    EXPECT_EQ(found.lParam, -2);
    EXPECT_EQ(v.size(), 1u);
    EXPECT_FALSE(v.waitFor([](const plat::ViewMessage& m) { return m.msg == 9; }, 5));
    EXPECT_EQ(v.size(), 0u);
    plat::ViewMessage m;
    EXPECT_FALSE(v.tryPop(m));
}

TEST(QueueViewTest, WaitForSeesAPostFromAnotherThread) {
    plat::QueueView v;
    std::thread t([&] { v.post(0x8002, 0, 0); });
    EXPECT_TRUE(v.waitFor([](const plat::ViewMessage& m) { return m.msg == 0x8002; }, 60000));
    t.join();
    v.post(1, 0, 0);
    v.post(2, 0, 0);
    auto all = v.drain();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].msg, 1u);
    EXPECT_EQ(all[1].msg, 2u);
}

} // namespace
