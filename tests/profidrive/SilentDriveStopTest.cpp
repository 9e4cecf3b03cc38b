// Stopping the serial directory while the drive has gone silent
// (tamsel-simdrive --profidrive with "silent on" in its control file): the
// exchange in flight is given up at once and traced, the worker ends
// stopped (state 17, no fault recorded) instead of waiting out the link's
// five attempts of four seconds, and the link serves again at the next
// start.
#include "profidrive/od/PROFIdriveODrs232.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "platform/Prompts.h"
#include "platform/View.h"
#include "profidrive/drive/PROFIdriveSM.h"
#include "settings/Language.h"
#include "support/Program.h"
#include "support/TestEnv.h"
#include "support/TraceText.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace {

class SilentDriveStop : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    testenv::Program drive;
    plat::HeadlessPrompts prompts{[](const std::string&) {}};
    plat::QueueView view;
    std::string device;

    void SetUp() override {
        OpenTrace(traceFile());
        SetTraceLevel(1);
        CError::Reset();
        g_language = 1;
        plat::setPrompts(&prompts);
        PROFIdriveSM::Reset();
        ASSERT_TRUE(testenv::writeFile(controlFile(), ""));
        ASSERT_TRUE(drive.start({testenv::binDir() + "/tamsel-simdrive", "--profidrive", "--pty", "--store",
                                 env.dir().file("pd.stored"), "--control", controlFile()}));
        ASSERT_TRUE(drive.waitFor(": ready", 20000)) << drive.all();
        std::smatch m;
        const std::string all = drive.all();
        ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(PROFIdrive drive on (/dev/pts/[0-9]+) at)"))) << all;
        device = m[1];
        CObjectDirectory::SetBusInterface(PD_BUS_INTERFACE_SERIAL);
    }
    void TearDown() override {
        plat::setPrompts(nullptr);
        drive.stop();
    }

    std::string traceFile() const { return env.dir().file("stop.log"); }
    std::string controlFile() const { return env.dir().file("drive.control"); }
    void tellDrive(const std::string& line) {
        std::ofstream(controlFile(), std::ios::app) << line << "\n";
        drive.signal(SIGUSR1);
        ASSERT_TRUE(drive.waitFor("done: " + line, 20000)) << drive.all();
    }
    bool reachesRunning(CPROFIdriveODrs232& od) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (od.GetState() != STATE_RUNNING && od.GetState() != STATE_FATAL_ERROR &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return od.GetState() == STATE_RUNNING;
    }
};

TEST_F(SilentDriveStop, StopGivesUpTheExchangeInFlightAndTheNextStartServesAgain) {
    CPROFIdriveODrs232 od;
    od.SetSerialPort(device, 115200);
    od.StartThread(&view, &CPROFIdriveOD::WorkerRoutine, &od);
    ASSERT_TRUE(reachesRunning(od)) << od.GetStatusText();

    // The worker reads the status word in every pass: with the drive
    // silent, it soon waits for an answer that will not come.
    ASSERT_NO_FATAL_FAILURE(tellDrive("silent on"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto before = std::chrono::steady_clock::now();
    od.stopThread();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
    // Bound: shorter than one attempt's wait for the answer (4 s); the
    // worker used to wait out all five.
    EXPECT_LT(took, 3000) << "stopThread took " << took << " ms";
    EXPECT_EQ(od.GetState(), STATE_STOPPED) << od.GetStatusText();
    EXPECT_FALSE(CError::IsFatal()) << CError::GetErrText();
    const std::string trace = testenv::readFile(traceFile());
    EXPECT_NE(trace.find("abgebrochen (Stop)"), std::string::npos);
    EXPECT_EQ(trace.find("Worker nach 1000 ms nicht beendet"), std::string::npos);

    // The given-up link is a thing of the stopped run: the next start
    // opens the port again and talks to the drive.
    ASSERT_NO_FATAL_FAILURE(tellDrive("silent off"));
    od.StartThread(&view, &CPROFIdriveOD::WorkerRoutine, &od);
    ASSERT_TRUE(reachesRunning(od)) << od.GetStatusText();
    od.shutDown();
}

} // namespace
