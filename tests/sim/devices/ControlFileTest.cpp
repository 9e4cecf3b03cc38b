// Run-time commands: lines appended to the control file are taken once,
// whole lines only; the commands act on the slave.
#include <fstream>

#include "SlaveFixture.h"
#include "sim/model/ControlFile.h"

using namespace simtest;
using simdev::ControlFile;

namespace {

// Binary mode writes "\r\n" and partial lines to the file byte for byte, so the reader sees
// exactly what each test appends.
void append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << text;
}

// Only text up to a newline is returned; a trailing partial line waits for the rest.
TEST(ControlFile, TakesEachCompleteLineOnce) {
    testenv::TempDir dir;
    const std::string path = dir.file("control");
    ControlFile cf(path);
    EXPECT_TRUE(cf.newLines().empty()) << "a missing file has no lines";
    append(path, "late 100\r\nsil");
    // The CR before the newline is stripped, and the unfinished "sil" is held back.
    EXPECT_EQ(cf.newLines(), std::vector<std::string>{"late 100"});
    EXPECT_TRUE(cf.newLines().empty());
    append(path, "ent\nnormal\n");
    // The held "sil" joins the appended "ent" to form "silent".
    EXPECT_EQ(cf.newLines(), (std::vector<std::string>{"silent", "normal"}));
    // Rewritten shorter: read from the start again.
    testenv::writeFile(path, "emcy 0x1000\n");
    // The rewritten file is shorter than what was already read, so reading restarts at offset 0
    // instead of skipping its first line.
    EXPECT_EQ(cf.newLines(), std::vector<std::string>{"emcy 0x1000"});
}

// The file holds kMaxChunk+10 'x' bytes, then a newline, then "late 5".
TEST(ControlFile, ReadsBoundedChunksAndDropsOverlongLines) {
    testenv::TempDir dir;
    const std::string path = dir.file("control");
    ControlFile cf(path);
    append(path, std::string(ControlFile::kMaxChunk + 10, 'x') + "\nlate 5\n");
    // The first call sees only part of the runaway line, which it drops.
    EXPECT_TRUE(cf.newLines().empty());
    // The rest of it ends at its newline; the next command comes through.
    auto lines = cf.newLines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the 10 'x' left after the dropped chunk arrive as a line of their own, before the real
    // command.
    EXPECT_EQ(lines[0], std::string(10, 'x'));
    EXPECT_EQ(lines[1], "late 5");
}

TEST_F(SlaveTest, CommandsActOnTheSlave) {
    std::string error;
    // Empty lines and '#' comments are accepted and do nothing.
    EXPECT_TRUE(simdev::runCommand(*slave, nullptr, "", now, error));
    EXPECT_TRUE(simdev::runCommand(*slave, nullptr, "# a comment", now, error));
    ASSERT_TRUE(simdev::runCommand(*slave, nullptr, "late 30", now, error)) << error;
    EXPECT_EQ(slave->knobs().lateMs, 30u);
    ASSERT_TRUE(simdev::runCommand(*slave, nullptr, "emcy 0x3210 0x05 1 2 3 4 5", now, error)) << error;
    // An EMCY frame goes out on 0x80 plus the node id. The 16-bit code comes first, low byte first
    // (0x3210 becomes 0x10, 0x32), then the register byte 0x05, then the five given bytes.
    EXPECT_EQ(slave->takeDue(now).at(0), Frame::make(0x80 + kNode, {0x10, 0x32, 0x05, 1, 2, 3, 4, 5}));
    ASSERT_TRUE(simdev::runCommand(*slave, nullptr, "set 0x6064 -2", now, error)) << error;
    // The value -2 is stored at the 4-byte size of 0x6064 as two's complement, little-endian.
    EXPECT_EQ(slave->od().find(0x6064, 0)->value, (simdev::Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(simdev::runCommand(*slave, nullptr, "set 0x2000 Gantry", now, error)) << error;
    // A word that is not a number is stored as the characters of the string.
    EXPECT_EQ(slave->od().find(0x2000, 0)->value, (simdev::Bytes{'G', 'a', 'n', 't', 'r', 'y'}));
}

// The bad lines cover a missing code, a code over 16 bits, a register over 8 bits, and one data
// byte too many, since 8 bytes hold only 2 code, 1 register and 5 more. They also cover a missing
// value, an unknown index, a non-numeric value, an extra argument and an unknown command. Each
// must fail with a reason, and none may queue a frame.
TEST_F(SlaveTest, BadCommandsAreRefusedWithAReason) {
    const char* bad[] = {"emcy",       "emcy 0x10000", "emcy 1 0x100", "emcy 1 2 3 4 5 6 7 8",
                         "set 0x6064", "set 0x9999 1", "set 0x6064 x", "late 1 2",
                         "fly"};
    for (const char* line : bad) {
        std::string error;
        EXPECT_FALSE(simdev::runCommand(*slave, nullptr, line, now, error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
    EXPECT_TRUE(slave->takeDue(now).empty());
}

} // namespace
