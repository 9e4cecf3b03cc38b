// The real tamsel-simdrive program on a bus of the test's own: boot-up and
// guarding frame by frame, several drives on one bus, the parameter file
// across restarts, run-time knobs and bad command lines.
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <sys/wait.h>

#include "BusFixture.h"

using namespace simtest;

namespace {

// The next data frame with this identifier, within timeoutMs.
std::optional<CanMessage> nextFrame(tamsel::hub::HubClient& bus, uint32_t id, uint32_t timeoutMs = 3000) {
    // Polls in 50 ms receive slices until the deadline. Any frame with another identifier that
    // arrives during the wait is consumed and dropped, so a caller cannot look for it afterwards.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    CanMessage m;
    while (std::chrono::steady_clock::now() < end) {
        // Remote frames are skipped even when the identifier matches, so a guarding request on
        // 0x705 is never taken as the drive's answer.
        if (bus.receive(m, 50) && m.id == id && !m.rtr)
            return m;
    }
    return std::nullopt;
}

// One expedited SDO request and its answer, raw.
std::optional<CanMessage> sdoExchange(tamsel::hub::HubClient& bus, uint8_t node, std::array<uint8_t, 8> request) {
    // The std::array parameter zero-fills the elements not given, so a four-byte upload request
    // such as {0x40, 0x18, 0x10, 0x03} goes out with bytes 4 to 7 as zero.
    CanMessage m{};
    m.id = 0x600u + node;
    m.dlc = 8;
    std::copy(request.begin(), request.end(), m.data);
    // EXPECT rather than ASSERT, because the function returns a value. A failed send is recorded,
    // and the wait that follows then ends with nullopt.
    EXPECT_TRUE(bus.send(m));
    // The request goes to 0x600 + node and the answer comes from 0x580 + node; node 5 gives 0x605
    // and 0x585.
    return nextFrame(bus, 0x580u + node);
}

// A one-byte remote request; sent to 0x700 + node, it asks the drive for its guarding answer.
CanMessage remote(uint32_t id) {
    CanMessage m{};
    m.id = id;
    m.rtr = 1;
    m.dlc = 1;
    return m;
}

TEST_F(BusTest, BootUpThenGuardingAnswersWithToggle) {
    auto bus = joinBus();
    auto drive = startDrive(5);
    // Boot-up: 0x705, one byte 0.
    auto boot = nextFrame(*bus, 0x705);
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->dlc, 1);
    EXPECT_EQ(boot->data[0], 0x00);
    // Guarding: the state (pre-operational 0x7F) with bit 7 alternating.
    const uint8_t expected[] = {0x7F, 0xFF, 0x7F};
    for (uint8_t e : expected) {
        ASSERT_TRUE(bus->send(remote(0x705)));
        auto answer = nextFrame(*bus, 0x705);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->dlc, 1);
        EXPECT_EQ(answer->data[0], e);
    }
    // NMT start: operational (5) with the toggle going on.
    CanMessage start{};
    start.id = 0;
    start.dlc = 2;
    // NMT command specifier 1 (start) for node 5 only. Three guarding answers went out with toggle
    // 0, 1, 0, so the next one is 0x80 | 5 = 0x85.
    start.data[0] = 0x01;
    start.data[1] = 5;
    ASSERT_TRUE(bus->send(start));
    ASSERT_TRUE(bus->send(remote(0x705)));
    auto answer = nextFrame(*bus, 0x705);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data[0], 0x85);
}

TEST_F(BusTest, SeveralDrivesShareOneBusEachWithItsDataSheet) {
    auto bus = joinBus();
    auto a = startDrive(5);
    auto b = startDrive(6, {"--eds", testenv::sourceDir() + "/tests/sim/devices/fixtures/small-drive.eds"});
    // 0x1018:3 of each: the revision its own data sheet names.
    auto ra = sdoExchange(*bus, 5, {0x40, 0x18, 0x10, 0x03});
    auto rb = sdoExchange(*bus, 6, {0x40, 0x18, 0x10, 0x03});
    ASSERT_TRUE(ra && rb);
    // 0x43 is an expedited upload answer carrying 4 bytes. The value is little-endian in bytes 4
    // to 7, and only the low three bytes are compared.
    EXPECT_EQ(ra->data[0], 0x43);
    EXPECT_EQ(ra->data[4] | ra->data[5] << 8 | ra->data[6] << 16, 0x020007);
    EXPECT_EQ(rb->data[4] | rb->data[5] << 8 | rb->data[6] << 16, 0x010002);
}

TEST_F(BusTest, StoredValuesSurviveARestartOfTheProgram) {
    const std::string store = m_env.dir().file("drive5.stored");
    auto bus = joinBus();
    {
        auto drive = startDrive(5, {"--store", store});
        // 0x6081 = 0x00012345, then store with "save".
        auto w = sdoExchange(*bus, 5, {0x23, 0x81, 0x60, 0x00, 0x45, 0x23, 0x01, 0x00});
        ASSERT_TRUE(w);
        EXPECT_EQ(w->data[0], 0x60);
        auto s = sdoExchange(*bus, 5, {0x23, 0x10, 0x10, 0x01, 's', 'a', 'v', 'e'});
        ASSERT_TRUE(s);
        EXPECT_EQ(s->data[0], 0x60);
        // The first program must end with status 0 before the second start reads the same store
        // file.
        EXPECT_EQ(drive->stop(), 0);
    }
    auto drive = startDrive(5, {"--store", store});
    auto r = sdoExchange(*bus, 5, {0x40, 0x81, 0x60, 0x00});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data[0], 0x43);
    EXPECT_EQ(r->data[4] | r->data[5] << 8 | r->data[6] << 16, 0x012345);
}

TEST_F(BusTest, ControlFileSetsKnobsAndSendsEmergencies) {
    const std::string control = m_env.dir().file("drive.control");
    // The control file must exist and be empty at start. Commands are appended afterwards, and
    // each SIGUSR1 makes the drive act on them.
    testenv::writeFile(control, "");
    auto bus = joinBus();
    auto drive = startDrive(7, {"--control", control, "--heartbeat", "20"});
    {
        std::ofstream out(control, std::ios::app);
        out << "abort 0x6081=0x06060000\nemcy 0x4210 0x09 1 2 3 4 5\n";
    }
    drive->signal(SIGUSR1);
    // The emergency comes on 0x80 + 7. Its bytes are the code 0x4210 low byte first, the register
    // 0x09, then the five given bytes.
    auto emcy = nextFrame(*bus, 0x87);
    ASSERT_TRUE(emcy);
    const uint8_t expected[] = {0x10, 0x42, 0x09, 1, 2, 3, 4, 5};
    ASSERT_EQ(emcy->dlc, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(emcy->data[i], expected[i]) << i;
    auto r = sdoExchange(*bus, 7, {0x40, 0x81, 0x60, 0x00});
    ASSERT_TRUE(r);
    // The abort code 0x06060000 travels little-endian in bytes 4 to 7, after the index and
    // subindex of the refused request.
    const uint8_t abortFrame[] = {0x80, 0x81, 0x60, 0x00, 0x00, 0x00, 0x06, 0x06};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(r->data[i], abortFrame[i]) << i;
    // Silence, undone by "normal". The heartbeat tells when either took
    // effect: it stops, and it comes back.
    auto heartbeatWithin = [&](uint32_t ms) { return nextFrame(*bus, 0x707, ms).has_value(); };
    {
        std::ofstream out(control, std::ios::app);
        out << "silent\n";
    }
    drive->signal(SIGUSR1);
    bool quiet = false;
    // Up to 100 windows of 200 ms each, about 20 s in total. A single window with no heartbeat
    // counts as silence, since at a 20 ms period such a gap means the knob has taken effect.
    for (int i = 0; i < 100 && !quiet; ++i)
        quiet = !heartbeatWithin(200);
    ASSERT_TRUE(quiet) << "heartbeat did not stop";
    CanMessage q{};
    q.id = 0x607;
    q.dlc = 8;
    // An upload of 0x1000:0: byte 2 holds the high byte of the index. While silent, the drive must
    // not answer within 500 ms.
    q.data[0] = 0x40;
    q.data[2] = 0x10;
    ASSERT_TRUE(bus->send(q));
    EXPECT_FALSE(nextFrame(*bus, 0x587, 500));
    {
        std::ofstream out(control, std::ios::app);
        out << "normal\n";
    }
    drive->signal(SIGUSR1);
    // The heartbeat returning shows "normal" was applied. The read of 0x6081 then gets a 0x43 data
    // answer, where it was aborted before.
    ASSERT_TRUE(heartbeatWithin(10000));
    auto back = sdoExchange(*bus, 7, {0x40, 0x81, 0x60, 0x00});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data[0], 0x43);
}

TEST_F(BusTest, DriveEndsWithAReasonWhenTheBusGoes) {
    auto drive = startDrive(5);
    // With the hub stopped, wait gives -1 if the drive is still running after 10 s; otherwise it
    // gives the wait status, which must show exit code 1.
    m_hub.stop();
    const int status = drive->wait(10000);
    ASSERT_NE(status, -1) << "the drive kept running without its bus";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

struct BadArgs {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
};

TEST_F(BusTest, BadCommandLinesAreRefusedWithAReason) {
    // Each case gives the arguments, the expected exit code and a piece of text the output must
    // contain. Usage errors expect exit 2; a missing data sheet or an unreachable hub expects exit
    // 1.
    const BadArgs cases[] = {
        {{"--canopen"}, 2, "--node or --lss-unconfigured is required"},
        {{"--canopen", "--node", "0"}, 2, "1-127"},
        {{"--canopen", "--node", "128"}, 2, "1-127"},
        {{"--node", "5"}, 2, "--canopen"},
        {{"--canopen", "--node", "5", "--bitrate", "300"}, 2, "--bitrate"},
        {{"--canopen", "--node", "5", "--late", "soon"}, 2, "late"},
        {{"--canopen", "--node", "5", "--abort", "0x1018:999"}, 2, "abort"},
        {{"--canopen", "--node", "5", "--frobnicate"}, 2, "unknown argument"},
        {{"--canopen", "--node", "5", "--eds", "/nonexistent/x.eds"}, 1, "/nonexistent/x.eds"},
        {{"--canopen", "--node", "5", "--hub", "127.0.0.1:1/can0"}, 1, "cannot join the bus"},
    };
    for (const BadArgs& c : cases) {
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string cmd;
        for (const auto& a : argv)
            cmd += "'" + a + "' ";
        cmd += "2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        // Reads until fread returns 0 at end of output. pclose then gives the child's wait status.
        while (size_t n = std::fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        int status = ::pclose(p);
        ASSERT_TRUE(WIFEXITED(status)) << cmd;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << cmd << "\n" << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << cmd << "\n" << out;
    }
}

TEST_F(BusTest, HelpDocumentsTheKnobs) {
    const std::string command = std::string("'").append(program()).append("' --help");
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    // --help must exit with status 0.
    EXPECT_EQ(::pclose(p), 0);
    for (const char* word : {"--late", "--silent", "--abort", "--wrong-toggle", "--short-frames", "--duplicate",
                             "--control", "SIGUSR1", "emcy", "--store", "--bitrate"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
}

} // namespace
