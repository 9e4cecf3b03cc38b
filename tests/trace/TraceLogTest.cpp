/*
 * Checks CTraceLog, the trace file writer, against a ManualClock that the tests move by hand, and
 * checks the process-wide free functions that wrap one log. A log writes only once it is opened.
 * OpenTrace truncates or creates the file with a start header, takes a "_2" name when the first
 * name is held, and records a fatal CError when it can create neither. Each Trace call formats a
 * printf-style line, prefixes the time since StartClock, and appends the line whole, dropping a
 * direct repeat. With a size limit, a full file moves to ".1". HexDump, Swap16, Swap32 and
 * TraceFileName are checked as plain helpers.
 */
#include "trace/Error.h"
#include "trace/Trace.h"

#include "support/CommaLocale.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

namespace {

// Everything after the header: the header's length is fixed by its format.
constexpr size_t kHeaderSize = std::char_traits<char>::length("\r\n******** START TRACE. Startzeit: ") + 24 + 4;

// Each test gets its own folder, a clock at tick 1000, and one log that writes only after the test
// calls OpenTrace.
class TraceLogTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    plat::ManualClock clock{1000};
    CTraceLog log{clock};
    std::string path = env.dir().file("CANopen_PCAN.log");

    // Returns the file after its fixed-size header. A file shorter than the header comes back
    // wrapped in "<short:...>", so a failed comparison shows all of it.
    std::string body() {
        std::string all = testenv::readFile(path);
        return all.size() >= kHeaderSize ? all.substr(kHeaderSize) : std::string("<short:") + all + ">";
    }
};

TEST_F(TraceLogTest, HeaderIsTheStartLineInTextMode) {
    log.OpenTrace(path);
    ASSERT_TRUE(log.IsOpen());
    EXPECT_EQ(log.FilePath(), path);
    const std::string all = testenv::readFile(path);
    // The date has the 24-character weekday, month, day, time and year form. With the two closing
    // CR LF pairs it makes the 28 bytes that kHeaderSize adds to the fixed text.
    static const std::regex header("\r\n\\*\\*\\*\\*\\*\\*\\*\\* START TRACE\\. Startzeit: "
                                   "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                   "[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\r\n\r\n");
    EXPECT_TRUE(std::regex_match(all, header)) << all;
    // Opening writes nothing but the header, so the file is exactly kHeaderSize bytes.
    EXPECT_EQ(all.size(), kHeaderSize);
}

TEST_F(TraceLogTest, EveryLineFeedIsStoredAsCarriageReturnLineFeed) {
    log.StartClock();
    log.OpenTrace(path);
    log.Trace("\r\nCInitDlg::OnConnect(): bSlv=%d", 1);
    clock.advance(1234);
    log.Trace("\n\rsecond %s", "x");
    log.Trace("no break");
    // Each LF is stored as CR LF, so a leading CR LF becomes CR CR LF and LF CR becomes CR LF CR,
    // and each line gets a closing CR LF. StartClock at tick 1000 makes the first stamp 00:00:000,
    // and 1234 ms later the stamp is 00:01:234.
    EXPECT_EQ(body(), "00:00:000 : \r\r\nCInitDlg::OnConnect(): bSlv=1\r\n"
                      "00:01:234 : \r\n\rsecond x\r\n"
                      "00:01:234 : no break\r\n");
}

TEST_F(TraceLogTest, NumbersAreWrittenInTheCLocaleWhateverTheLocaleIs) {
    // A host (Qt does it from the environment) may set a German locale.
    testenv::CommaDecimalLocale german;
    if (!german.active())
        GTEST_SKIP() << "no locale with a decimal comma on this machine (package locales-all)";
    log.StartClock();
    log.OpenTrace(path);
    // With a decimal comma in effect, %f must still give 1.500000.
    log.Trace("\r\nCCANopenOD::SetDriveSpeed(): speedProzent = %f, valueMax=%d", 1.5, 3000);
    EXPECT_EQ(body(), "00:00:000 : \r\r\nCCANopenOD::SetDriveSpeed(): speedProzent = 1.500000, valueMax=3000\r\n");
}

TEST_F(TraceLogTest, RepeatedMessagesAreWrittenOnce) {
    struct Row {
        std::vector<const char*> messages;
        size_t lines;
    };
    const Row rows[] = {
        {{"A", "A"}, 1},
        {{"A", "B", "A"}, 3},
        {{"A", "A", "B", "B", "B", "A"}, 3},
        {{"A", "a"}, 2},
    };
    for (const auto& r : rows) {
        // Each row gets a fresh folder and log, so no row sees the file or the last message of the
        // row before.
        testenv::TempDir dir;
        CTraceLog own(clock);
        own.OpenTrace(dir.file("t.log"));
        for (const char* m : r.messages)
            own.Trace("%s", m);
        std::string all = testenv::readFile(dir.file("t.log"));
        size_t lines = 0;
        // Lines are counted by the " : " after each stamp, which no message contains. Only a
        // message equal to the one just written is dropped, so A B A gives three lines and A a
        // gives two.
        for (size_t p = all.find(" : "); p != std::string::npos; p = all.find(" : ", p + 1))
            ++lines;
        EXPECT_EQ(lines, r.lines) << all;
    }
}

TEST_F(TraceLogTest, RepeatKeepsTheTimeOfItsFirstOccurrence) {
    log.StartClock();
    log.OpenTrace(path);
    log.Trace("poll");
    clock.advance(5000);
    // The second poll, 5000 ms later, is a repeat and leaves no line. "other" is stamped with the
    // time it is written.
    log.Trace("poll");
    log.Trace("other");
    EXPECT_EQ(body(), "00:00:000 : poll\r\n00:05:000 : other\r\n");
}

TEST_F(TraceLogTest, MessagesBeforeOpeningAreDropped) {
    log.Trace("early");
    log.OpenTrace(path);
    log.Trace("early"); // not a repeat: nothing was written before
    // StartClock is never called, so the stamp counts from tick 0 and reads the clock's 1000 as
    // 00:01:000. The message traced before opening is not remembered for the repeat check.
    EXPECT_EQ(body(), "00:01:000 : early\r\n");
}

TEST_F(TraceLogTest, LevelNeverFiltersUnguardedLines) {
    // Callers guard by level themselves; the log writes what it is given.
    log.StartClock();
    EXPECT_EQ(log.GetTraceLevel(), 0);
    log.OpenTrace(path);
    log.Trace("at level 0");
    log.SetTraceLevel(6);
    EXPECT_EQ(log.GetTraceLevel(), 6);
    log.Trace("at level 6");
    EXPECT_EQ(body(), "00:00:000 : at level 0\r\n00:00:000 : at level 6\r\n");
}

TEST_F(TraceLogTest, TimestampTable) {
    struct Row {
        uint32_t origin;
        uint32_t elapsed;
        const char* stamp;
        uint32_t seconds;
    };
    const Row rows[] = {
        {1000, 0, "00:00:000", 0},
        {1000, 999, "00:00:999", 0},
        {1000, 61 * 60000 + 2500, "61:02:500", 3662},
        {1000, 100 * 60000, "100:00:000", 6000},
        {0xFFFFFF00u, 0x200, "00:00:512", 0}, // across the tick's wrap
    };
    // 61*60000+2500 ms gives 61:02:500 and 3662 whole seconds. Minutes are not folded into hours,
    // so 100 minutes is 100:00:000. In the last row the tick passes 2^32 and wraps, yet 0x200
    // ticks later the elapsed time still comes out as 512 ms.
    for (const auto& r : rows) {
        plat::ManualClock c(r.origin);
        CTraceLog own(c);
        own.StartClock();
        c.advance(r.elapsed);
        EXPECT_EQ(own.GetTimestamp(), r.stamp);
        EXPECT_EQ(own.GetElapsedSeconds(), r.seconds);
        EXPECT_EQ(own.GetElapsedMs(), r.elapsed);
    }
}

TEST_F(TraceLogTest, ClockOriginIsTakenOnce) {
    clock.set(5000);
    log.StartClock();
    clock.advance(3000);
    log.StartClock(); // a second control object
    // The first StartClock takes tick 5000. The second, 3000 ms later, leaves that origin in
    // place, so the stamp reads 00:03:000, not 00:00:000.
    EXPECT_EQ(log.GetTimestamp(), "00:03:000");

    // A tick of 0 still counts as taken.
    plat::ManualClock zero(0);
    CTraceLog own(zero);
    own.StartClock();
    zero.advance(10);
    // An origin taken at tick 0 is kept by a second StartClock, not taken anew.
    own.StartClock();
    EXPECT_EQ(own.GetTimestamp(), "00:00:009");
}

TEST_F(TraceLogTest, OpeningTwiceKeepsTheFirstFileAndTruncatesOnlyOnce) {
    testenv::writeFile(path, "stale content of an older run\r\n");
    // The first opening cuts the file left by the earlier run down to the new header.
    log.OpenTrace(path);
    log.Trace("first");
    // The second opening keeps the first file and creates no other.log, so both lines land in
    // path.
    log.OpenTrace(env.dir().file("other.log"));
    log.Trace("second");
    EXPECT_EQ(log.FilePath(), path);
    EXPECT_EQ(body(), "00:01:000 : first\r\n00:01:000 : second\r\n");
    EXPECT_FALSE(std::filesystem::exists(env.dir().file("other.log")));
}

TEST_F(TraceLogTest, FileHeldByAnotherProcessGoesToTheSecondName) {
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child opens path and holds it until the parent writes to done. Through ready it tells
    // the parent whether its log opened, 'y', or did not, 'n'.
    if (child == 0) {
        plat::ManualClock c;
        CTraceLog other(c);
        other.OpenTrace(path);
        other.Trace("written by the other process");
        char b = other.IsOpen() ? 'y' : 'n';
        (void)!write(ready[1], &b, 1);
        (void)!read(done[0], &b, 1);
        // _exit ends the child without running the atexit handlers and static destructors it
        // copied from the parent.
        _exit(0);
    }
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    ASSERT_EQ(b, 'y');
    log.OpenTrace(path);
    EXPECT_TRUE(log.IsOpen());
    // A held name is no failure: the log opens path with "_2" appended, and CError stays clear.
    EXPECT_EQ(log.FilePath(), path + "_2");
    log.Trace("written here");
    EXPECT_EQ(CError::GetErrNum(), 0);
    EXPECT_FALSE(CError::IsFatal());
    // The other process's file is left whole.
    EXPECT_NE(testenv::readFile(path).find("written by the other process"), std::string::npos);
    EXPECT_NE(testenv::readFile(path + "_2").find("written here"), std::string::npos);
    (void)!write(done[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(TraceLogTest, BothNamesHeldRecordsTheFirstFailure) {
    plat::ManualClock c;
    // Two logs in this process already hold path and path_2, so a third log finds both names
    // taken.
    CTraceLog first(c), second(c);
    first.OpenTrace(path);
    second.OpenTrace(path);
    ASSERT_EQ(second.FilePath(), path + "_2");
    log.OpenTrace(path);
    EXPECT_FALSE(log.IsOpen());
    EXPECT_EQ(CError::GetErrNum(), 1);
    EXPECT_TRUE(CError::IsFatal());
    // The failure names the first path, not the "_2" one, with cause 0x000b, as fatal error number
    // 1.
    EXPECT_EQ(CError::GetErrText(),
              "Erstellung der Trace-Datei " + path + " fehlgeschlagen. Cause = 0x000b (sharingViolation) (FATAL) ");
}

TEST_F(TraceLogTest, CreationFailuresRecordAFatalErrorWithTheirCause) {
    struct Row {
        std::string path;
        const char* cause;
    };
    testenv::writeFile(env.dir().file("plainfile"), "x");
    // A missing folder and a parent that is a plain file both give badPath. A folder given as the
    // file gives accessDenied.
    const Row rows[] = {
        {env.dir().file("missing/folder/x.log"), "0x0003 (badPath)"},
        {env.dir().file("plainfile/x.log"), "0x0003 (badPath)"},
        {env.dir().path(), "0x0005 (accessDenied)"},
    };
    for (const auto& r : rows) {
        // CError keeps its fatal flag until Reset, so each row starts from a cleared record.
        CError::Reset();
        plat::ManualClock c;
        CTraceLog own(c);
        own.OpenTrace(r.path);
        EXPECT_FALSE(own.IsOpen());
        // After a failure no name is kept, and each later Trace is dropped.
        EXPECT_EQ(own.FilePath(), "");
        EXPECT_EQ(CError::GetErrNum(), 1);
        EXPECT_TRUE(CError::IsFatal());
        EXPECT_EQ(CError::GetErrText(),
                  "Erstellung der Trace-Datei " + r.path + " fehlgeschlagen. Cause = " + r.cause + " (FATAL) ");
        own.Trace("after the failure"); // dropped, and must not crash
    }
}

TEST_F(TraceLogTest, LinesFromManyThreadsNeverInterleave) {
    log.OpenTrace(path);
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i)
                log.Trace("thread %d line %d %s", t, i, "payload-payload-payload-payload");
        });
    for (auto& th : threads)
        th.join();
    const std::string all = body();
    static const std::regex line(
        "[0-9]{2,}:[0-9]{2}:[0-9]{3} : thread [0-9] line [0-9]+ payload-payload-payload-payload");
    size_t count = 0, pos = 0;
    // Every piece ended by CR LF must be one whole line of the expected form. Text from two
    // threads mixed into one line would fail the match.
    while (pos < all.size()) {
        size_t end = all.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(std::regex_match(all.substr(pos, end - pos), line)) << all.substr(pos, end - pos);
        ++count;
        pos = end + 2;
    }
    // No line may be lost: 4 threads times 200 lines.
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

// The file as written, its header shown as "[H]" (its time varies).
std::string withoutHeader(const std::string& all) {
    // The first 14 bytes are the header's CR LF, eight asterisks and " STA". Only a file that
    // starts this way has its header shown as [H].
    if (all.size() >= kHeaderSize && all.compare(0, 14, "\r\n******** STA") == 0)
        return "[H]" + all.substr(kHeaderSize);
    return all;
}

TEST(TraceRotationTest, FullFileIsKeptWithOneAndTheLinesGoOnInAFreshOne) {
    // Every line here is "00:01:000 : " + text + CR LF: 18 bytes for four letters.
    auto line = [](const std::string& text) { return "00:01:000 : " + text + "\r\n"; };
    const std::string longText(100, 'x');
    enum class Older { None, File, Folder };
    struct Row {
        const char* name;
        uint64_t limit;
        Older older;
        std::vector<std::string> texts;
        std::string file; // "%P" stands for the file's path
        std::string kept; // "" with Older::None: no ".1"
    };
    // With the kept name held by a folder that has content, the rename fails with accessDenied.
    // The log empties its file and writes this note, with its leading CR LF stored as CR CR LF
    // like every line.
    const std::string renameFailed = "00:01:000 : \r\r\nCTraceLog: Umbenennen in %P.1 fehlgeschlagen. "
                                     "Cause = 0x0005 (accessDenied); die Trace-Datei wird geleert\r\n";
    // H is 63 bytes: 35 of fixed text, 24 of date and two CR LF pairs.
    constexpr uint64_t H = kHeaderSize;
    // The size is checked after each line is written. A file at or past the size moves whole to
    // .1, and a fresh file without a header takes the next line. With limit H+36, bbbb ends
    // exactly at the size and moves with the file. With limit 18, the header alone passes the
    // size, and each later 18-byte line fills its file again, so cccc ends in .1 and the file ends
    // empty.
    const Row rows[] = {
        {"below the size nothing moves",
         H + 3 * 18 + 1,
         Older::None,
         {"aaaa", "bbbb", "cccc"},
         "[H]" + line("aaaa") + line("bbbb") + line("cccc"),
         ""},
        {"the line that reaches the size ends the file",
         H + 2 * 18,
         Older::None,
         {"aaaa", "bbbb", "cccc"},
         line("cccc"),
         "[H]" + line("aaaa") + line("bbbb")},
        {"a line that passes the size stays whole",
         H + 2 * 18 - 1,
         Older::None,
         {"aaaa", "bbbb", "cccc"},
         line("cccc"),
         "[H]" + line("aaaa") + line("bbbb")},
        {"every full file replaces the previous one", 18, Older::None, {"aaaa", "bbbb", "cccc"}, "", line("cccc")},
        {"a line longer than the size gets a file of its own",
         40,
         Older::None,
         {"aaaa", longText, "bbbb"},
         line("bbbb"),
         line(longText)},
        {"an older kept file is replaced", H + 18, Older::File, {"aaaa", "bbbb"}, line("bbbb"), "[H]" + line("aaaa")},
        {"a failed rename empties the file and says why", H + 18, Older::Folder, {"aaaa"}, renameFailed, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        testenv::TempDir dir;
        const std::string path = dir.file("CANopen_PCAN.log");
        if (r.older == Older::File) {
            ASSERT_TRUE(testenv::writeFile(path + ".1", "from an earlier run\r\n"));
        }
        if (r.older == Older::Folder) {
            // A folder with something in it cannot be replaced by a file.
            ASSERT_TRUE(std::filesystem::create_directory(path + ".1"));
            ASSERT_TRUE(testenv::writeFile(path + ".1/inside", "x"));
        }
        plat::ManualClock c(1000);
        CTraceLog own(c);
        // The second argument sets the size limit in bytes, and MaxBytes reports it back.
        own.OpenTrace(path, r.limit);
        EXPECT_EQ(own.MaxBytes(), r.limit);
        for (const std::string& text : r.texts)
            own.Trace("%s", text.c_str());
        EXPECT_EQ(own.FilePath(), path);
        std::string file = r.file;
        // Each %P becomes the real path. The search restarts from the front after every
        // replacement.
        for (size_t p = file.find("%P"); p != std::string::npos; p = file.find("%P"))
            file.replace(p, 2, path);
        EXPECT_EQ(withoutHeader(testenv::readFile(path)), file);
        // With the folder in the way nothing was renamed, so .1 must still be that folder.
        if (r.older == Older::Folder)
            EXPECT_TRUE(std::filesystem::is_directory(path + ".1"));
        else if (r.kept.empty())
            EXPECT_FALSE(std::filesystem::exists(path + ".1"));
        else
            EXPECT_EQ(withoutHeader(testenv::readFile(path + ".1")), r.kept);
        EXPECT_EQ(CError::GetErrNum(), 0) << "a full trace is no error of the run";
    }
}

TEST(TraceRotationTest, AFailedRenameIsReportedOnceAndTheFileStaysBounded) {
    testenv::TempDir dir;
    const std::string path = dir.file("t.log");
    ASSERT_TRUE(std::filesystem::create_directory(path + ".1"));
    ASSERT_TRUE(testenv::writeFile(path + ".1/inside", "x"));
    plat::ManualClock c;
    CTraceLog own(c);
    own.OpenTrace(path, 1); // every line fills the file
    for (int i = 0; i < 20; ++i) {
        own.Trace("line %d", i);
        const std::string all = testenv::readFile(path);
        // Only the first failed rename writes its note. Each later line fills the file, fails the
        // rename again and leaves the file empty, so the file stays bounded with no repeated note.
        if (i == 0)
            EXPECT_NE(all.find("CTraceLog: Umbenennen in " + path + ".1 fehlgeschlagen"), std::string::npos) << all;
        else
            EXPECT_EQ(all, "") << "after line " << i;
    }
    // The folder's content is untouched, and the log stays open after twenty failures.
    EXPECT_EQ(testenv::readFile(path + ".1/inside"), "x");
    own.Trace("goes on");
    EXPECT_TRUE(own.IsOpen());
}

TEST(TraceRotationTest, WithoutASizeTheFileIsNeverRotated) {
    testenv::TempDir dir;
    const std::string path = dir.file("t.log");
    plat::ManualClock c;
    CTraceLog own(c);
    own.OpenTrace(path);
    // Without a second argument the limit is 0, which turns rotation off.
    EXPECT_EQ(own.MaxBytes(), 0u);
    for (int i = 0; i < 100; ++i)
        own.Trace("line %d", i);
    EXPECT_FALSE(std::filesystem::exists(path + ".1"));
    EXPECT_NE(testenv::readFile(path).find("line 99"), std::string::npos);
}

TEST(TraceRotationTest, ALaterOpeningChangesTheSizeOfTheOpenFile) {
    testenv::TempDir dir;
    const std::string path = dir.file("t.log");
    plat::ManualClock c;
    CTraceLog own(c);
    own.OpenTrace(path, 1u << 20);
    own.Trace("first run");
    own.OpenTrace(dir.file("other.log"), 1); // the next run's: same file, its size
    EXPECT_EQ(own.MaxBytes(), 1u);
    own.Trace("second run");
    // The 1-byte limit now applies to the still-open file. The next line therefore moves the
    // header, "first run" and "second run" to .1 and leaves path empty.
    EXPECT_NE(testenv::readFile(path + ".1").find("second run"), std::string::npos);
    EXPECT_EQ(testenv::readFile(path), "");
}

TEST(TraceRotationTest, ConcurrentWritersLoseNoLineAcrossTheRotation) {
    testenv::TempDir dir;
    const std::string path = dir.file("t.log");
    plat::ManualClock c;
    CTraceLog own(c);
    constexpr int kThreads = 4, kLines = 200;
    // Each line is 60 bytes: one rotation in the middle, none after it.
    constexpr uint64_t kLimit = kThreads * kLines * 60 * 2 / 3;
    own.OpenTrace(path, kLimit);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&own, t] {
            for (int i = 0; i < kLines; ++i)
                own.Trace("thread %d line %03d %s", t, i, "payload-payload-payload-payload");
        });
    for (auto& th : threads)
        th.join();
    const std::string kept = testenv::readFile(path + ".1");
    const std::string fresh = testenv::readFile(path);
    // The kept file reached the limit. The fresh file, written after the single rotation, stayed
    // below it.
    ASSERT_GE(kept.size(), kLimit);
    EXPECT_LT(fresh.size(), kLimit);
    static const std::regex lineForm("[0-9]{2}:[0-9]{2}:[0-9]{3} : thread ([0-9]) line ([0-9]{3}) "
                                     "payload-payload-payload-payload");
    std::vector<std::vector<int>> seen(kThreads);
    // The lines of one file in order; the size of its last line.
    auto collect = [&](const std::string& all) {
        size_t pos = 0, last = 0;
        while (pos < all.size()) {
            const size_t end = all.find("\r\n", pos);
            if (end == std::string::npos) {
                ADD_FAILURE() << "a line split between the files: " << all.substr(pos);
                break;
            }
            std::smatch m;
            const std::string text = all.substr(pos, end - pos);
            if (!std::regex_match(text, m, lineForm)) {
                ADD_FAILURE() << text;
                break;
            }
            // Lines are filed per thread in file order, kept file first. Each thread must then
            // show 000 to 199 in order across both files.
            seen[std::stoi(m[1])].push_back(std::stoi(m[2]));
            last = end + 2 - pos;
            pos = end + 2;
        }
        return last;
    };
    ASSERT_EQ(withoutHeader(kept).substr(0, 3), "[H]");
    const size_t lastKept = collect(kept.substr(kHeaderSize));
    // Without its last line the kept file was still under the limit, so it moved right after the
    // line that reached the size.
    EXPECT_LT(kept.size() - lastKept, kLimit) << "the kept file went on past its size";
    collect(fresh);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kLines)) << "thread " << t;
        for (int i = 0; i < kLines; ++i)
            EXPECT_EQ(seen[t][i], i) << "thread " << t << ": lines lost or out of order";
    }
}

TEST(TraceHelpersTest, HexDumpBreaksAfterEverySixteenthByte) {
    uint8_t bytes[17];
    for (int i = 0; i < 17; ++i)
        bytes[i] = static_cast<uint8_t>(i * 15);
    // Each byte prints as two lowercase hex digits and a space, and CR LF follows every 16th byte.
    // The 17 bytes of i*15 end with 16*15 = 240, which appears as f0 on a second line.
    EXPECT_EQ(HexDump("DPV1 Request", bytes, 17), "\r\nDPV1 Request\r\n"
                                                  "00 0f 1e 2d 3c 4b 5a 69 78 87 96 a5 b4 c3 d2 e1 \r\n"
                                                  "f0 ");
    // The title part "\r\nx\r\n" is 5 bytes and 16 bytes add 48 more, so only the closing CR LF
    // remains. With 0 bytes only the title part is written.
    EXPECT_EQ(HexDump("x", bytes, 16).substr(5 + 16 * 3), "\r\n");
    EXPECT_EQ(HexDump("empty", bytes, 0), "\r\nempty\r\n");
}

TEST(TraceHelpersTest, ByteSwaps) {
    EXPECT_EQ(Swap16(0x1234), 0x3412);
    EXPECT_EQ(Swap16(0x00FF), 0xFF00);
    EXPECT_EQ(Swap32(0x12345678u), 0x78563412u);
    EXPECT_EQ(Swap32(0xFF000001u), 0x010000FFu);
}

TEST(TraceHelpersTest, FileNamesPerBusInterface) {
    const char* expected[] = {"",
                              "\\ProfidriveOFFLINE.log",
                              "\\ProfibusDPM1.log",
                              "\\ProfibusDP.log",
                              "\\Profibus_Siemens_DPM2.log",
                              "\\ProfibusDPifak.log",
                              "\\CANopenOFFLINE.log",
                              "\\CANopen_PCAN.log",
                              "\\CANopen_Hilscher.log",
                              "\\PROFIdrive_RS232.log",
                              "\\PROFIdrive_PROFINET.log",
                              ""};
    // Ids 1 to 10 have a name with a leading backslash. Ids 0, 11 and 255 give an empty name.
    for (uint8_t id = 0; id <= 11; ++id)
        EXPECT_STREQ(TraceFileName(id), expected[id]) << int(id);
    EXPECT_STREQ(TraceFileName(255), "");
}

TEST(TraceProcessWideTest, FreeFunctionsUseTheReplaceableClock) {
    testenv::IsolatedEnv env;
    plat::ManualClock c(500);
    SetTraceClock(&c);
    StartClock();
    c.advance(61 * 60000 + 2500);
    EXPECT_EQ(GetTimestamp(), "61:02:500");
    EXPECT_EQ(GetElapsedSeconds(), 3662u);
    SetTraceLevel(3);
    EXPECT_EQ(GetTraceLevel(), 3);
    OpenTrace(env.dir().file("p.log"));
    // The format is applied, so %% writes a single %.
    Trace("value %d%%", 50);
    // The test clock is detached before c goes out of scope.
    SetTraceClock(nullptr);
    const std::string all = testenv::readFile(env.dir().file("p.log"));
    const std::string line = "61:02:500 : value 50%\r\n";
    ASSERT_GE(all.size(), line.size());
    EXPECT_EQ(all.substr(all.size() - line.size()), line);
}

} // namespace
