/*
 * Checks ProfileFile, which reads and writes INI-style files. The tests cover integer parsing,
 * trimming and unquoting of strings, section and key lookup that ignores case, edits that keep the
 * rest of the file, refusal of entries that would break the line format, and concurrent writes
 * from two processes. Each test runs in an IsolatedEnv whose windows folder holds DUZUVA.INI.
 */
#include "platform/Profile.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

// path is built from env, so env must stay declared first.
class ProfileTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    std::string path = env.windowsDir() + "/DUZUVA.INI";
};

// The leading number is parsed with base 0: 0x or 0X means hex and a leading 0 means octal. Blanks
// around the value are skipped and trailing non-digits ignored. A value with no number, an empty
// value and a missing key all give the default 77, and 0xFFFFFFFF comes back as -1 in an int.
TEST_F(ProfileTest, IntegersAreReadWithBaseZero) {
    testenv::writeFile(path, "[Num]\r\n"
                             "dec=10\r\nhex=0x1F\r\nHEXUP=0X1f\r\noct=010\r\nblank=  42  \r\nneg=-5\r\n"
                             "tail=12abc\r\nword=abc\r\nempty=\r\nall=0xFFFFFFFF\r\neight=08\r\n");
    plat::ProfileFile ini(path);
    struct Row {
        const char* key;
        int expected;
    };
    const Row rows[] = {
        {"dec", 10},  {"hex", 31},   {"hexup", 31},   {"oct", 8},  {"blank", 42}, {"neg", -5}, {"tail", 12},
        {"word", 77}, {"empty", 77}, {"missing", 77}, {"all", -1}, {"eight", 0}, // octal: "0" is the number, "8" is not a digit of it
    };
    for (const auto& r : rows)
        EXPECT_EQ(ini.getInt("Num", r.key, 77), r.expected) << r.key;
}

// Blanks around section names, keys and values are trimmed. One pair of double quotes around a
// value is removed, but the blanks inside it stay, and an unclosed quote is kept as part of the
// value. When a key is repeated, the first one wins.
TEST_F(ProfileTest, StringsTrimmedUnquotedAndCaseInsensitive) {
    testenv::writeFile(path, "; comment\n"
                             "[ CAN ]\n"
                             "  Driver =  \"nexdrvms.so\"  \n"
                             "Quoted=\" keep blanks \"\n"
                             "Half=\"open\n"
                             "Empty=\n"
                             "Dup=first\n"
                             "Dup=second\n"
                             "[Other]\n"
                             "Driver=other\n");
    plat::ProfileFile ini(path);
    struct Row {
        const char* section;
        const char* key;
        const char* expected;
    };
    const Row rows[] = {
        {"CAN", "Driver", "nexdrvms.so"},
        {"can", "DRIVER", "nexdrvms.so"},
        {"CAN", "Quoted", " keep blanks "},
        {"CAN", "Half", "\"open"},
        {"CAN", "Empty", ""},
        {"CAN", "Dup", "first"},
        {"other", "driver", "other"},
        {"CAN", "Missing", "def"},
        {"Nothing", "Driver", "def"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ini.getString(r.section, r.key, "def"), r.expected) << r.section << "/" << r.key;
}

TEST_F(ProfileTest, MissingFileGivesDefaults) {
    plat::ProfileFile ini(env.windowsDir() + "/nothing.ini");
    EXPECT_EQ(ini.getString("a", "b", "dflt"), "dflt");
    EXPECT_EQ(ini.getInt("a", "b", -3), -3);
}

// Writing into a missing file creates its folders and the file. Lines end in CR LF, and a new
// section is set apart from the previous one by a blank line.
TEST_F(ProfileTest, WritingCreatesFileSectionAndKey) {
    plat::ProfileFile ini(env.dir().file("new/sub/x.ini"));
    ASSERT_TRUE(ini.writeString("Bus", "Baudrate", "500"));
    ASSERT_TRUE(ini.writeString("Bus", "Port", "1"));
    ASSERT_TRUE(ini.writeString("Other", "Key", "v"));
    EXPECT_EQ(testenv::readFile(ini.path()), "[Bus]\r\nBaudrate=500\r\nPort=1\r\n\r\n[Other]\r\nKey=v\r\n");
    EXPECT_EQ(ini.getInt("bus", "baudrate", 0), 500);
}

// An existing key is replaced on its own line and takes the spelling of the write. A new key goes
// after the section's last entry, before its blank line, and the comment and the LF endings of the
// file are kept.
TEST_F(ProfileTest, WritingReplacesInPlaceAndKeepsTheRest) {
    testenv::writeFile(path, "; keep me\n"
                             "[CAN]\n"
                             "baudrate=125\n"
                             "other=x\n"
                             "\n"
                             "[Next]\n"
                             "a=1\n");
    plat::ProfileFile ini(path);
    ASSERT_TRUE(ini.writeString("can", "BAUDRATE", "1000"));
    ASSERT_TRUE(ini.writeString("CAN", "added", "y"));
    EXPECT_EQ(testenv::readFile(path), "; keep me\n"
                                       "[CAN]\n"
                                       "BAUDRATE=1000\n"
                                       "other=x\n"
                                       "added=y\n"
                                       "\n"
                                       "[Next]\n"
                                       "a=1\n");
}

// A newline in the value, an empty key or section, or an equals sign in the key fails the write,
// and none of these refused writes creates the file.
TEST_F(ProfileTest, RefusesEntriesThatWouldBreakTheFile) {
    plat::ProfileFile ini(path);
    EXPECT_FALSE(ini.writeString("S", "k", "a\nb"));
    EXPECT_FALSE(ini.writeString("S", "", "v"));
    EXPECT_FALSE(ini.writeString("", "k", "v"));
    EXPECT_FALSE(ini.writeString("S", "a=b", "v"));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// After fork, both processes write 30 distinct keys into the same file, and the parent then
// expects all 60, so no write may drop another process's change. The child leaves with _exit so
// that no test teardown runs in it, and its exit status reports whether all of its writes
// succeeded.
TEST_F(ProfileTest, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kPerProcess = 30;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    const std::string who = child == 0 ? "child" : "parent";
    plat::ProfileFile ini(path);
    bool ok = true;
    for (int i = 0; i < kPerProcess; ++i)
        ok = ini.writeString("S", who + std::to_string(i), std::to_string(i)) && ok;
    if (child == 0)
        _exit(ok ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char* p : {"child", "parent"})
        for (int i = 0; i < kPerProcess; ++i)
            EXPECT_EQ(ini.getInt("S", std::string(p) + std::to_string(i), -1), i) << p << i;
}

// inWindowsDir joins the name to the windows folder of the current environment.
TEST_F(ProfileTest, LivesInTheWindowsFolder) { EXPECT_EQ(plat::ProfileFile::inWindowsDir("DUZUVA.INI"), path); }

} // namespace
