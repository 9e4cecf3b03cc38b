// The real tamsel-simdrive --profidrive on a pseudo-terminal: the ready
// line, frames written byte by byte and their answers, fault knobs set at
// run time, the pacing at the chosen speed, the store across restarts, a
// given serial device, and bad command lines.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <termios.h>
#include <unistd.h>

#include "../model/PdTelegrams.h"
#include "sim/bus/ChildProcess.h"
#include "support/TestEnv.h"

namespace {

using pdtest::Bytes;
using tamsel::hub::ChildProcess;
using Clock = std::chrono::steady_clock;

std::string program() { return testenv::binDir() + "/tamsel-simdrive"; }

void makeRaw(int fd) {
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
}

// One end of the line as the tool would hold it.
struct Line {
    int fd = -1;
    ~Line() {
        if (fd >= 0)
            ::close(fd);
    }
    void writeByteByByte(const Bytes& b) const {
        for (uint8_t x : b)
            ASSERT_EQ(::write(fd, &x, 1), 1);
    }
    void writeAll(const Bytes& b) const { ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // One read() after data arrived, or nothing within timeoutMs.
    Bytes readOnce(int timeoutMs) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return {};
        uint8_t buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }
    // Reads until `frames` frames (or "+++") are complete; gives up after
    // timeoutMs. `reads` counts the read() calls that returned data.
    Bytes readFrames(size_t frames, int timeoutMs, int* reads = nullptr) const {
        Bytes all;
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            const auto d = pdtest::decode(all);
            if (d.bodies.size() >= frames || (d.plus && d.bodies.size() + 1 >= frames))
                break;
            const int left =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            Bytes more = readOnce(std::max(left, 1));
            if (!more.empty() && reads)
                ++*reads;
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    }
};

class PdPty : public ::testing::Test {
protected:
    // Starts the drive; false (with a failure) when it did not get ready.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {program(), "--profidrive", "--pty",  "--store",
                                         m_store,   "--control",    m_control};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(testenv::writeFile(m_control, ""));
        m_child = std::make_unique<ChildProcess>();
        std::string error;
        ASSERT_TRUE(m_child->start(argv, {.mergeStderr = true, .inputPipe = true}, &error)) << error;
        auto lines = m_child->readUntil(": ready", 20000);
        ASSERT_TRUE(lines) << "no ready line";
        m_ready = lines->back();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(
            m_ready, m,
            std::regex(R"(tamsel-simdrive: PROFIdrive drive on (/dev/pts/[0-9]+) at ([0-9]+) bit/s: ready)")))
            << m_ready;
        m_device = m[1];
        m_line.fd = ::open(m_device.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(m_line.fd, 0) << m_device;
        makeRaw(m_line.fd);
    }
    // A control line, carried out before this returns.
    void command(const std::string& line) {
        {
            std::ofstream out(m_control, std::ios::app);
            out << line << "\n";
        }
        m_child->signal(SIGUSR1);
        ASSERT_TRUE(m_child->waitFor("done: " + line, 10000)) << line;
    }
    // Request `number`, written byte by byte; the frames that come back.
    std::vector<Bytes> request(uint32_t number, const Bytes& telegram, size_t frames = 2, int timeoutMs = 5000) {
        m_line.writeByteByByte(pdtest::frame(pdtest::body(number, telegram)));
        return pdtest::decode(m_line.readFrames(frames, timeoutMs)).bodies;
    }
    void ack(uint32_t number) { m_line.writeByteByByte(pdtest::frame(pdtest::body(number, {}))); }

    testenv::IsolatedEnv m_env;
    std::string m_store = m_env.dir().file("pd.stored");
    std::string m_control = m_env.dir().file("pd.control");
    std::unique_ptr<ChildProcess> m_child;
    std::string m_ready, m_device;
    Line m_line;
};

TEST_F(PdPty, ReadyLineNamesThePseudoTerminalAndFramesAreAnswered) {
    start();
    EXPECT_NE(m_ready.find(" at 115200 bit/s"), std::string::npos);
    // The size of P980, as the directory asks first.
    auto f = request(1, pdtest::readDescription(980, 2, 0));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(pdtest::hex(f[0]), "01 00 00 00 F0 3D"); // the ACK of packet 1
    ASSERT_TRUE(pdtest::crcOk(f[1]));
    EXPECT_EQ(pdtest::number(f[1]), 1u);
    EXPECT_EQ(pdtest::hex(pdtest::payload(f[1])), "11 01 00 01 42 01 00 30");
    ack(1);
    // A change and its read-back, with the drive's numbers going on.
    f = request(2, pdtest::change(930, 0, 0, 0x42, {1}));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(pdtest::number(f[0]), 2u);
    EXPECT_EQ(pdtest::number(f[1]), 2u);
    EXPECT_EQ(pdtest::hex(pdtest::payload(f[1])), "11 02 00 01");
    ack(2);
    f = request(3, pdtest::readValue(930));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(pdtest::hex(pdtest::payload(f[1])), "11 01 00 01 06 01 00 01");
    // A negative answer travels the same way.
    f = request(4, pdtest::readValue(999));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(pdtest::hex(pdtest::payload(f[1])), "11 81 00 01 44 01 00 00");
}

TEST_F(PdPty, FaultKnobsSetAtRunTimeBendTheNextExchange) {
    start();
    // A dropped response: only the ACK; the repeated request gets it.
    command("drop-response 1");
    auto f = request(1, pdtest::readValue(965), 2, 300);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].size(), 6u);
    f = request(1, pdtest::readValue(965));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(pdtest::hex(pdtest::payload(f[1])), "11 01 00 01 06 01 03 29");
    // ACK and response in one write: the first read holds both.
    command("one-write 1");
    m_line.writeAll(pdtest::frame(pdtest::body(2, pdtest::readValue(968))));
    int reads = 0;
    Bytes wire = m_line.readFrames(2, 5000, &reads);
    EXPECT_EQ(reads, 1);
    ASSERT_EQ(pdtest::decode(wire).bodies.size(), 2u);
    // Garbage before the STX of each frame.
    command("garbage 1");
    m_line.writeAll(pdtest::frame(pdtest::body(3, pdtest::readValue(968))));
    wire = m_line.readFrames(2, 5000);
    ASSERT_GT(wire.size(), 3u);
    EXPECT_NE(wire[0], 0x16);
    EXPECT_EQ(pdtest::decode(wire).bodies.size(), 2u);
    // A wrong ACK number, then a corrupt CRC.
    command("wrong-ack 1");
    f = request(4, pdtest::readValue(968));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(pdtest::number(f[0]), 5u);
    EXPECT_TRUE(pdtest::crcOk(f[1]));
    command("bad-crc 1");
    f = request(5, pdtest::readValue(968));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_FALSE(pdtest::crcOk(f[1]));
    // A late response: the ACK at once, the response after the delay.
    command("late 700 1");
    const auto t0 = Clock::now();
    f = request(6, pdtest::readValue(968), 1);
    ASSERT_EQ(f.size(), 1u);
    const auto rest = pdtest::decode(m_line.readFrames(1, 5000)).bodies;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_GE(waited, 700);
    // Hanging up: the ACK, then "+++" in place of the response.
    command("plus 1");
    m_line.writeAll(pdtest::frame(pdtest::body(7, pdtest::readValue(968))));
    wire = m_line.readFrames(2, 5000);
    const auto d = pdtest::decode(wire);
    EXPECT_EQ(d.bodies.size(), 1u);
    EXPECT_TRUE(d.plus);
    EXPECT_EQ(Bytes(wire.end() - 3, wire.end()), (Bytes{'+', '+', '+'}));
}

TEST_F(PdPty, BytesArriveNoSoonerThanTheLineCarriesThem) {
    start({"--baud", "9600"});
    EXPECT_NE(m_ready.find(" at 9600 bit/s"), std::string::npos);
    const Bytes req = pdtest::frame(pdtest::body(1, pdtest::readValue(600, 0, 10)));
    const auto t0 = Clock::now();
    m_line.writeAll(req);
    const Bytes wire = m_line.readFrames(2, 10000);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    ASSERT_EQ(pdtest::decode(wire).bodies.size(), 2u);
    // The request in, the ACK and the 46-byte answer out: 10 bit times a byte.
    const auto bound = static_cast<long long>((req.size() + wire.size()) * 10 * 1'000'000ull / 9600);
    EXPECT_GE(took, bound) << "request " << req.size() << " bytes, answers " << wire.size() << " bytes";
}

TEST_F(PdPty, StoredValuesSurviveARestart) {
    start();
    auto f = request(1, pdtest::change(601, 24, 1, 0x42, {4242}));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(pdtest::hex(pdtest::payload(f[1])), "11 02 00 01");
    f = request(2, pdtest::change(971, 0, 0, 0x42, {1}));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(pdtest::hex(pdtest::payload(f[1])), "11 02 00 01");
    EXPECT_EQ(ChildProcess::exitCode(m_child->stop()), 0);
    ::close(m_line.fd);
    m_line.fd = -1;
    start();
    f = request(1, pdtest::readValue(601, 24));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(pdtest::hex(pdtest::payload(f[1])), "11 01 00 01 06 01 10 92");
}

TEST(PdSerial, AGivenDeviceIsServed) {
    testenv::IsolatedEnv env;
    // A pseudo-terminal of the test's own stands for the serial port.
    Line line;
    line.fd = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(line.fd, 0);
    ASSERT_EQ(::grantpt(line.fd), 0);
    ASSERT_EQ(::unlockpt(line.fd), 0);
    const std::string device = ::ptsname(line.fd);
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.start(
        {program(), "--profidrive", "--serial", device, "--baud", "57600", "--store", env.dir().file("s.stored")},
        {.mergeStderr = true, .inputPipe = true}, &error))
        << error;
    ASSERT_TRUE(child.waitFor("tamsel-simdrive: PROFIdrive drive on " + device + " at 57600 bit/s: ready", 20000))
        << child.output();
    line.writeAll(pdtest::frame(pdtest::body(1, pdtest::readValue(922))));
    const auto f = pdtest::decode(line.readFrames(2, 5000)).bodies;
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(pdtest::hex(pdtest::payload(f[1])), "11 01 00 01 06 01 00 64");
}

struct BadArgs {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
};

TEST(PdArgs, BadCommandLinesAreRefusedWithAReason) {
    testenv::IsolatedEnv env;
    const BadArgs cases[] = {
        {{"--profidrive"}, 2, "exactly one of --serial PATH and --pty"},
        {{"--profidrive", "--pty", "--serial", "/dev/null"}, 2, "exactly one"},
        {{"--profidrive", "--pty", "--baud", "300"}, 2, "--baud"},
        {{"--profidrive", "--pty", "--late", "soon"}, 2, "late"},
        {{"--profidrive", "--pty", "--drop-ack=many"}, 2, "drop-ack"},
        {{"--profidrive", "--pty", "--master-class", "3"}, 2, "--master-class"},
        {{"--profidrive", "--pty", "--node", "5"}, 2, "CANopen"},
        {{"--profidrive", "--serial", "/nonexistent/ttyX"}, 1, "/nonexistent/ttyX"},
        {{"--profidrive", "--serial", "/dev/null"}, 1, "cannot set up /dev/null"},
        {{"--profidrive", "--help"}, 0, "--drop-response"},
    };
    for (const BadArgs& c : cases) {
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess child;
        std::string error;
        ASSERT_TRUE(child.start(argv, {.mergeStderr = true}, &error)) << error;
        const int status = child.wait(20000);
        while (child.readLine(1000)) {
        }
        EXPECT_EQ(ChildProcess::exitCode(status), c.exitCode) << c.args.back();
        EXPECT_NE(child.output().find(c.message), std::string::npos) << c.args.back() << ":\n" << child.output();
    }
}

} // namespace
