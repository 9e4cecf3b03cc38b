// The bus log read back by an independent reader: Debian's python-can,
// whose can.LogReader picks its "candump -L" reader by the file's ending.
#include "OdFixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include "sim/bus/ChildProcess.h"
#include "support/Peer.h"

using namespace odtest;
using tamsel::hub::ChildProcess;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Counts the frames, the remote ones among them (and those that ask for
// the one byte of a guarding answer), and prints the first.
constexpr const char* kReader = R"(import sys, can
frames = list(can.LogReader(sys.argv[1]))
remote = sum(1 for f in frames if f.is_remote_frame)
guarding = sum(1 for f in frames if f.is_remote_frame and f.dlc == 1)
first = frames[0]
print("frames=%d remote=%d guarding=%d first=%03X#%s" % (len(frames), remote, guarding, first.arbitration_id,
                                                         first.data.hex().upper()))
)";

bool pythonCanAvailable() {
    if (::access(kPython, X_OK) != 0)
        return false;
    ChildProcess py;
    if (!py.start({kPython, "-c", "import can"}))
        return false;
    const int st = py.wait(60000);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

} // namespace

TEST_F(OdWorkerTest, PythonCanReadsEveryFrameOfTheBusLog) {
    REQUIRE_PEER(pythonCanAvailable(), "/usr/bin/python3 cannot import python-can (Debian package python3-can)");
    plat::RegistryStore& reg = settings::settings().store();
    ASSERT_TRUE(reg.createKey(settings::kDirectoriesKey));
    ASSERT_TRUE(reg.setString(settings::kDirectoriesKey, settings::kLogDir, env.dir().path()));
    ASSERT_TRUE(reg.createKey(settings::kOptionsKey));
    ASSERT_TRUE(reg.setDword(settings::kOptionsKey, settings::kBusLog, 1));
    settings::settings().ReadDirectories();
    SimSlave& slave = driveSlave();
    runToRunning();
    // Let guarding add remote frames and their answers.
    const uint32_t until = clock.tickMs() + 2000;
    ASSERT_TRUE(waitFor([&] { return int32_t(clock.tickMs() - until) >= 0; }));
    od->shutDown();
    (void)slave;

    size_t remote = 0;
    for (const CanFrame& f : bus.sent())
        remote += f.remote() ? 1 : 0;
    ChildProcess py;
    std::string error;
    ASSERT_TRUE(py.start({kPython, "-c", kReader, env.dir().file("CANopen_PCAN.candump.log")}, &error)) << error;
    py.readUntil("frames=", 60000);
    const int st = py.wait(60000);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << py.output();
    // Every remote frame of the run is a guarding request, which asks for
    // one byte.
    const std::string expected = "frames=" + std::to_string(bus.sent().size() + bus.delivered()) +
                                 " remote=" + std::to_string(remote) + " guarding=" + std::to_string(remote) +
                                 " first=702#00";
    EXPECT_NE(py.output().find(expected), std::string::npos) << py.output() << "\nexpected " << expected;
    EXPECT_GT(remote, 0u);
}
