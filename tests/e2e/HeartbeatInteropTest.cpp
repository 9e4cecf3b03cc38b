// A host-driven run against a CANopen device nobody here wrote: the npm
// package "canopen" (tests/npm) on the test's hub. Like devices of current
// stacks it produces a heartbeat and answers no node guarding; the tool
// must reach the running state on its heartbeat, stay free of errors, and
// report the device lost when it stops.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Registry.h"
#include "settings/Settings.h"
#include "sim/bus/ChildProcess.h"
#include "support/HostRunFixture.h"
#include "support/Peer.h"
#include "support/TestEnv.h"

namespace {

using tamsel::hub::ChildProcess;

constexpr int kNode = 5;
// The heartbeat the tool asks of the device, watched for twice as long: a
// node.js process on a loaded machine misses the default 100 ms beat by
// more than another 100 ms now and then.
constexpr int kHeartbeatMs = 300;

std::string npmDir() { return testenv::sourceDir() + "/tests/npm"; }

class HeartbeatInteropTest : public testenv::HostRunFixture {};

} // namespace

TEST_F(HeartbeatInteropTest, NpmDeviceRunsOnItsHeartbeatAndIsReportedLostWhenItStops) {
    const std::string node = testenv::programOnPath("node");
    struct stat st;
    REQUIRE_PEER(!node.empty(), "node is not installed");
    REQUIRE_PEER(::stat((npmDir() + "/node_modules/canopen/package.json").c_str(), &st) == 0,
                 "the npm package canopen is not installed in tests/npm (scripts/install-npm.sh)");

    // The device's own data sheet: 0x1017 (described as UNSIGNED32), no
    // 0x100C or 0x100D. It starts with a slow heartbeat; the tool sets its own.
    const std::string eds = env.dir().file("npm-device.eds");
    ChildProcess device;
    ASSERT_TRUE(device.start({node, npmDir() + "/interop.js", "device", "--hub", hub.address(), "--id",
                              std::to_string(kNode), "--heartbeat", "1000", "--eds", eds},
                             ChildProcess::Options{.inputPipe = true, .termTimeoutMs = 3000}));
    ASSERT_TRUE(device.waitFor("ready", 30000)) << device.output();

    plat::RegistryStore reg(env.registryPath());
    ASSERT_TRUE(reg.createKey(testenv::kRecentKey));
    ASSERT_TRUE(reg.setDword(testenv::kRecentKey, "SlaveAddress", kNode));
    ASSERT_TRUE(reg.setDword(testenv::kRecentKey, "DeviceRevisionNumber", 0x00030001));
    ASSERT_TRUE(reg.setString(testenv::kRecentKey, "DeviceName", "Interop peer"));
    ASSERT_TRUE(reg.createKey(settings::kOptionsKey));
    ASSERT_TRUE(reg.setDword(settings::kOptionsKey, settings::kHeartbeatTime, kHeartbeatMs));
    runScript(cli, "SetLanguageEnglish\n"
                   "LoadRegistrySettings\n"
                   "answer file \"" +
                       eds +
                       "\"\n"
                       "SelectBusInterface 7\n"
                       "Start\n"
                       "wait OnSelectSlave 60\n"
                       "SetDevice 5\n"
                       "waitstate 16 90\n"
                       "GetParamValue 0x1017 0\n"
                       "sleep 10000\n"
                       "GetStatusText\n"
                       "GetState\n"
                       "sleep 3000\n"
                       "GetStatusText\n"
                       "GetState\n");
    // Running, and ten seconds later still without a report.
    ASSERT_TRUE(cli.waitFor("GetState ->", 120000)) << cli.all();
    EXPECT_EQ(cli.result("waitstate 16"), "ok") << cli.all();
    EXPECT_EQ(cli.result("GetParamValue"), std::to_string(kHeartbeatMs)) << cli.all();
    EXPECT_NE(cli.result("GetStatusText").find("Object directory complete. Normal operation."), std::string::npos)
        << cli.all();
    EXPECT_EQ(cli.result("GetState"), "16");
    EXPECT_FALSE(cli.printed("Guarding Error")) << cli.all();

    // The device stops: its heartbeat ends, and three seconds are room
    // enough for node to end and the consumer's time to run out.
    device.closeInput();
    device.wait(10000);
    cli.finish(60000);
    EXPECT_NE(cli.result("GetStatusText", 2).find("Guarding Error. Slave not responding."), std::string::npos)
        << cli.all();
    EXPECT_EQ(cli.result("GetState", 2), "16");
}
