// The bus log: the "candump -L" line of each kind of frame, the file's
// name beside the trace file, and a run that logs every frame it sent
// and read.
#include "OdFixture.h"

#include <fstream>

#include "canopen/stack/BusLog.h"
#include <algorithm>
#include <sys/stat.h>

using namespace odtest;
using canopen::BusLog;

namespace {

// Builds a frame from the byte list: the value starts zeroed, dlc is the list's length and at most
// eight bytes are copied. A remote frame built from {0} so gets dlc 1 and a zero data byte, which
// is the guarding-request case below.
CanMessage message(uint32_t id, std::vector<uint8_t> data, bool remote = false) {
    CanMessage m{};
    m.id = id;
    m.rtr = remote ? 1 : 0;
    m.dlc = static_cast<uint16_t>(data.size());
    for (size_t i = 0; i < data.size() && i < 8; ++i)
        m.data[i] = data[i];
    return m;
}

// Reads the file line by line without their line ends; a file that cannot be opened gives an empty
// list, since the first getline already fails.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

} // namespace

TEST(BusLogLine, EachKindOfFrameInTheCanUtilsForm) {
    struct Case {
        CanMessage m;
        const char* line;
    };
    const Case cases[] = {
        {message(0x123, {0x11, 0x22, 0x33, 0x44}), "(1700000000.123456) can0 123#11223344"},
        {message(0x705, {}, true), "(1700000000.123456) can0 705#R"},
        // A node guarding request asks for one byte.
        {message(0x705, {0}, true), "(1700000000.123456) can0 705#R1"},
        {message(CANMSG_EXTENDED_FLAG | 0x1ABCDE, {0, 0, 0, 0, 0, 0, 0, 0}, true),
         "(1700000000.123456) can0 001ABCDE#R8"},
        {message(0x080, {}), "(1700000000.123456) can0 080#"},
        {message(0x605, {0x40, 0x00, 0x10, 0x00, 0xAB, 0xCD, 0xEF, 0x01}),
         "(1700000000.123456) can0 605#40001000ABCDEF01"},
        {message(CANMSG_EXTENDED_FLAG | 0x1ABCDE, {0x01}), "(1700000000.123456) can0 001ABCDE#01"},
    };
    // Each case is formatted with the same time, 1700000000 seconds and 123456 microseconds, so
    // only the frame part differs: an extended identifier is written with eight hex digits, and a
    // remote frame shows R followed by its dlc when that is not zero.
    for (const Case& c : cases)
        EXPECT_EQ(BusLog::line(c.m, 1700000000, 123456), c.line);
    // Microseconds keep their six digits.
    EXPECT_EQ(BusLog::line(message(0x1, {}), 1700000000, 7), "(1700000000.000007) can0 001#");
}

TEST(BusLogLine, FileSitsBesideTheTraceFile) {
    // A trailing ".log" is replaced by ".candump.log"; a path without that ending just gets
    // ".candump.log" appended.
    EXPECT_EQ(BusLog::pathBeside("/var/log/tamsel/CANopen_PCAN.log"), "/var/log/tamsel/CANopen_PCAN.candump.log");
    EXPECT_EQ(BusLog::pathBeside("/x/trace"), "/x/trace.candump.log");
}

// Points the log directory at the test's own directory, so the run's log lands at logPath and
// nowhere else.
class BusLogRunTest : public OdWorkerTest {
protected:
    std::string logPath;
    void SetUp() override {
        OdWorkerTest::SetUp();
        plat::RegistryStore& reg = settings::settings().store();
        ASSERT_TRUE(reg.createKey(settings::kDirectoriesKey));
        ASSERT_TRUE(reg.setString(settings::kDirectoriesKey, settings::kLogDir, env.dir().path()));
        settings::settings().ReadDirectories();
        logPath = env.dir().file("CANopen_PCAN.candump.log");
    }
    void TearDown() override {
        OdWorkerTest::TearDown();
        // The per-run options are cleared after the base TearDown, so a bus-log switch set by one
        // test does not reach the next one.
        settings::settings().ClearOptionsForRun();
    }
};

TEST_F(BusLogRunTest, RunLogsEveryFrameSentAndReadAndTheNextRunStartsAnew) {
    // A stale line is written first so the test can show that a new run starts the file afresh
    // instead of appending to it.
    ASSERT_TRUE(std::ofstream(logPath) << "left from an earlier run\n");
    // Switched on for this run only, as tamsel-cli --bus-log does.
    ASSERT_TRUE(settings::settings().SetOptionForRun(settings::kBusLog, 1));
    driveSlave();
    runToRunning();
    od->shutDown();
    const std::vector<std::string> lines = readLines(logPath);
    ASSERT_FALSE(lines.empty());
    // One line per frame: each frame the bus records as sent plus each one it delivered.
    EXPECT_EQ(lines.size(), bus.sent().size() + bus.delivered());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "left from an earlier run"), 0);
    // The master's boot-up is the first frame it sends.
    EXPECT_NE(lines.front().find(" can0 702#00"), std::string::npos) << lines.front();
}

TEST_F(BusLogRunTest, NoLogWithoutTheSwitch) {
    driveSlave();
    runToRunning();
    struct stat st;
    // stat fails when the file does not exist, so this checks that no log was created without the
    // switch.
    EXPECT_NE(::stat(logPath.c_str(), &st), 0);
}
