// The PROFINET directory against the simulated station in two network
// namespaces of the test. Stopping it while the station answers no call
// (tamsel-simdrive --profinet with "rpc-silent on" in its control file):
// the exchange in flight is given up at once, the worker ends stopped
// (state 17, no fault recorded) instead of waiting out the call's attempt,
// and the next start connects and serves again. A station without an IP
// address: the run says so, the family's scan shows it, gives it one, and
// the next run serves.
#include "profidrive/od/PROFIdriveODProfinet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/Prompts.h"
#include "platform/View.h"
#include "profidrive/Profidrive.h"
#include "profidrive/drive/PROFIdriveSM.h"
#include "settings/Language.h"
#include "support/Netns.h"
#include "support/Program.h"
#include "support/TestEnv.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace {

using testenv::VethPair;

class ProfinetStop : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    VethPair pair;
    testenv::Program station;
    plat::HeadlessPrompts prompts{[](const std::string&) {}};
    plat::QueueView view;

    void SetUp() override {
        REQUIRE_VETH_PAIR(pair);
        OpenTrace(traceFile());
        SetTraceLevel(1);
        CError::Reset();
        g_language = 1;
        plat::setPrompts(&prompts);
        PROFIdriveSM::Reset();
        ASSERT_TRUE(testenv::writeFile(controlFile(), ""));
        ASSERT_TRUE(pair.enterA());
        CObjectDirectory::SetBusInterface(PD_BUS_INTERFACE_PROFINET);
    }
    void TearDown() override {
        plat::setPrompts(nullptr);
        station.stop();
    }

    // The station on side B, named drive-1; with an IP address of the
    // pair's network, or none.
    void startStation(bool withIp) {
        std::vector<std::string> argv{testenv::binDir() + "/tamsel-simdrive",
                                      "--profinet",
                                      VethPair::kInterfaceB,
                                      "--name",
                                      "drive-1",
                                      "--station-store",
                                      env.dir().file("station"),
                                      "--store",
                                      env.dir().file("stored"),
                                      "--control",
                                      controlFile()};
        if (withIp) {
            argv.push_back("--ip");
            argv.push_back("10.211.0.2/24");
        }
        ASSERT_TRUE(station.start(pair.inB(argv)));
        ASSERT_TRUE(station.waitFor(": ready", 10000)) << station.all();
    }

    std::string traceFile() const { return env.dir().file("stop.log"); }
    std::string controlFile() const { return env.dir().file("station.control"); }
    void tell(const std::string& line) {
        std::ofstream(controlFile(), std::ios::app) << line << "\n";
        ASSERT_TRUE(station.waitFor("done: " + line, 20000)) << station.all();
    }
    bool reachesRunning(CPROFIdriveODProfinet& od) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (od.GetState() != STATE_RUNNING && od.GetState() != STATE_FATAL_ERROR &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return od.GetState() == STATE_RUNNING;
    }
};

TEST_F(ProfinetStop, StopGivesUpTheExchangeInFlightAndTheNextStartServesAgain) {
    ASSERT_NO_FATAL_FAILURE(startStation(true));
    CPROFIdriveODProfinet od;
    od.SetProfinetStation(VethPair::kInterfaceA, "drive-1");
    // One attempt that outlasts any stop: only giving it up ends it early.
    profinet::RpcTiming timing;
    timing.attempts = 1;
    timing.attemptMs = 60000;
    timing.maxCallMs = 60000;
    od.SetRpcTiming(timing);
    od.StartThread(&view, &CPROFIdriveOD::WorkerRoutine, &od);
    ASSERT_TRUE(reachesRunning(od)) << od.GetStatusText();
    EXPECT_EQ(od.Station().name, "drive-1");

    // The worker reads the status word in every pass: with the station
    // silent, it soon waits for an answer that will not come.
    ASSERT_NO_FATAL_FAILURE(tell("rpc-silent on"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    od.stopThread();
    EXPECT_EQ(od.GetState(), STATE_STOPPED) << od.GetStatusText();
    EXPECT_FALSE(CError::IsFatal()) << CError::GetErrText();
    const std::string trace = testenv::readFile(traceFile());
    EXPECT_EQ(trace.find("Worker nach 1000 ms nicht beendet"), std::string::npos) << trace;

    // The given-up connection belongs to the stopped run: the next start
    // finds the station and connects again.
    ASSERT_NO_FATAL_FAILURE(tell("rpc-silent off"));
    od.StartThread(&view, &CPROFIdriveOD::WorkerRoutine, &od);
    ASSERT_TRUE(reachesRunning(od)) << od.GetStatusText();
    od.shutDown();
    EXPECT_EQ(od.GetState(), STATE_STOPPED);
}

// A station fresh from the factory has a name but no IP address: the run
// says so; the family's scan shows it without one, gives it one, and the
// next run reaches the running state.
TEST_F(ProfinetStop, AStationWithoutAddressIsGivenOneAndThenServes) {
    ASSERT_NO_FATAL_FAILURE(startStation(false));
    CPROFIdriveODProfinet od;
    od.SetProfinetStation(VethPair::kInterfaceA, "drive-1");
    od.StartThread(&view, &CPROFIdriveOD::WorkerRoutine, &od);
    EXPECT_FALSE(reachesRunning(od));
    EXPECT_NE(od.GetStatusText().find("The PROFINET station has no IP address: \"drive-1\""), std::string::npos)
        << od.GetStatusText();
    od.shutDown();
    CError::Reset();

    std::string error;
    std::vector<profidrive::ProfinetStation> found = profidrive::ScanProfinetStations(VethPair::kInterfaceA, error);
    ASSERT_EQ(found.size(), 1u) << error;
    EXPECT_EQ(found[0].name, "drive-1");
    EXPECT_EQ(found[0].ip, "");
    EXPECT_NE(found[0].device.find("VPD-480 PROFIdrive (vendor 0x1A7E, device 0x0480, device)"), std::string::npos)
        << found[0].device;
    ASSERT_TRUE(profidrive::SetProfinetStationIp(VethPair::kInterfaceA, found[0].mac, "10.211.0.7", "255.255.255.0", "",
                                                 false, error))
        << error;
    found = profidrive::ScanProfinetStations(VethPair::kInterfaceA, error);
    ASSERT_EQ(found.size(), 1u) << error;
    EXPECT_EQ(found[0].ip, "10.211.0.7");

    od.StartThread(&view, &CPROFIdriveOD::WorkerRoutine, &od);
    ASSERT_TRUE(reachesRunning(od)) << od.GetStatusText();
    EXPECT_EQ(od.Station().ip, 0x0AD30007u);
    od.shutDown();
}

} // namespace
