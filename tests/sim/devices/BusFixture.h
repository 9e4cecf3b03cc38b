// A virtual bus of the test's own (hub on port 0), the simulated drive as
// a real program on it, and the npm `canopen` package as an independent
// peer.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/bus/ChildProcess.h"
#include "sim/bus/HubClient.h"
#include "sim/bus/HubProcess.h"
#include "support/Peer.h"
#include "support/TestEnv.h"

namespace simtest {

// The programs here run until stopped or until their input closes: the
// input is a pipe held open, their errors go to the test's.
using tamsel::hub::ChildProcess;
inline const ChildProcess::Options kHeldInput{.inputPipe = true};

class BusTest : public ::testing::Test {
protected:
    void SetUp() override;

    std::string hubAddress() const { return m_hub.address("can0"); }
    std::string defaultEds() const { return testenv::sourceDir() + "/sim/devices/eds/VPD-480.eds"; }
    std::string program() const { return testenv::binDir() + "/tamsel-simdrive"; }

    // Starts tamsel-simdrive --canopen --node N --hub (ours) with the extra
    // arguments and waits for its ready line.
    std::unique_ptr<ChildProcess> startDrive(int node, std::vector<std::string> extra = {});

    // Why the npm peer cannot run here, or empty when it can.
    static std::string npmUnavailable();
    // Runs the npm client with the operations (a JSON array) and returns its
    // result lines (one per operation).
    std::vector<std::string> npmClient(const std::string& ops, int clientId = 100);
    // Starts the npm device at the node id (extra: more of its options);
    // it runs until stopped.
    std::unique_ptr<ChildProcess> npmDevice(int node, int heartbeatMs = 0, std::vector<std::string> extra = {});

    // A plain client of our bus, for frame-by-frame checks.
    std::unique_ptr<tamsel::hub::HubClient> joinBus();

    testenv::IsolatedEnv m_env;
    tamsel::hub::HubProcess m_hub;
};

// The hex form of 32-bit codes as the npm results print them (decimal).
std::string code(uint32_t c);

// Expects result line i of an npm run to hold every one of the parts.
void expectHas(const std::vector<std::string>& lines, size_t i, std::initializer_list<std::string> parts);

} // namespace simtest

// Skips the test (fails it under CI) when the npm peer cannot run here.
#define REQUIRE_NPM()                                           \
    do {                                                        \
        std::string why = ::simtest::BusTest::npmUnavailable(); \
        REQUIRE_PEER(why.empty(), why);                         \
    } while (0)
