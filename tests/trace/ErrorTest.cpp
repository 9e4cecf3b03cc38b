/*
 * Checks CError, the single process-wide record of the last error. It covers the record's number
 * and text, a fatal flag that stays set until Reset, and a serial that changes with every record.
 * It also checks the trace line each SetError writes, and that a reader racing a writer always
 * sees a whole text. All tests share the one record, so each test reads it right after the call
 * that set it.
 */
#include "trace/Error.h"
#include "trace/Trace.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(ErrorTest, StartsWithNoError) {
    EXPECT_EQ(CError::GetErrNum(), 0);
    EXPECT_EQ(CError::GetErrText(), "NO ERROR");
    EXPECT_FALSE(CError::IsFatal());
}

TEST(ErrorTest, FatalFlagIsStickyUntilReset) {
    struct Step {
        int32_t number;
        const char* text;
        bool fatal;
        const char* stored;
        bool isFatal;
    };
    // Once a fatal error is set, each later SetError keeps IsFatal true and appends " (FATAL) " to
    // its text, even when that call passes false. An empty text becomes " (FATAL) " alone.
    const Step steps[] = {
        {4, "w", false, "w", false},
        {5, "x", true, "x (FATAL) ", true},
        {7, "y", false, "y (FATAL) ", true},
        {-1, "", false, " (FATAL) ", true},
    };
    for (const auto& s : steps) {
        CError::SetError(s.number, s.text, s.fatal);
        EXPECT_EQ(CError::GetErrNum(), s.number);
        EXPECT_EQ(CError::GetErrText(), s.stored);
        EXPECT_EQ(CError::IsFatal(), s.isFatal);
    }
    CError::Reset();
    EXPECT_EQ(CError::GetErrNum(), 0);
    EXPECT_EQ(CError::GetErrText(), "NO ERROR");
    EXPECT_FALSE(CError::IsFatal());
    // After Reset, a non-fatal text is stored exactly as passed again.
    CError::SetError(7, "y", false);
    EXPECT_EQ(CError::GetErrText(), "y");
}

TEST(ErrorTest, SerialCountsEverySetAndReset) {
    const uint32_t s0 = CError::GetSerial();
    CError::SetError(9, "e", false);
    const uint32_t s1 = CError::GetSerial();
    CError::SetError(9, "e", false); // the same error again is a new record
    const uint32_t s2 = CError::GetSerial();
    CError::Reset();
    const uint32_t s3 = CError::GetSerial();
    // Only growth is checked, not a step of one. The last check shows that reading the serial does
    // not change it.
    EXPECT_GT(s1, s0);
    EXPECT_GT(s2, s1);
    EXPECT_GT(s3, s2);
    EXPECT_EQ(CError::GetSerial(), s3);
}

TEST(ErrorTest, TraceLineShowsTheTextAsPassed) {
    testenv::IsolatedEnv env;
    plat::ManualClock clock(100);
    SetTraceClock(&clock);
    StartClock();
    const std::string path = env.dir().file("e.log");
    OpenTrace(path);
    CError::SetError(5, "Kein Slave gefunden. ", true);
    // The text holds printf directives and a lone %. Both the stored text and the traced line keep
    // them literally, so the text is treated as data, not as a format.
    CError::SetError(14, "100% %s %d %n done", false);
    SetTraceClock(nullptr);
    EXPECT_EQ(CError::GetErrText(), "100% %s %d %n done (FATAL) ");
    const std::string all = testenv::readFile(path);
    const std::string tail = "00:00:000 : CError::SetError(): errNum=5, errText=Kein Slave gefunden. \r\r\n\r\n"
                             "00:00:000 : CError::SetError(): errNum=14, errText=100% %s %d %n done\r\r\n\r\n";
    ASSERT_GE(all.size(), tail.size());
    EXPECT_EQ(all.substr(all.size() - tail.size()), tail);
}

TEST(ErrorTest, ConcurrentWritersAndReadersSeeWholeRecords) {
    const std::string a(100, 'a'), b(100, 'b');
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            CError::SetError(i % 2 ? 1 : 2, i % 2 ? a : b, false);
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string t = CError::GetErrText();
        // An empty or mixed text would mean a torn read. The streamed size shows which text came
        // back.
        EXPECT_TRUE(t == a || t == b || t == "NO ERROR") << t.size();
    }
    writer.join();
}

} // namespace
