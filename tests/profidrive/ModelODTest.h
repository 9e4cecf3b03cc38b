// The fixture of the tests that run a PROFIdrive directory against the
// simulated drive model in process (PdModelOD.h): the directory and the
// drive on the directory's manual clock, the views' messages collected,
// the trace lines of the case, English texts, the state machine back in SA1.
// The worker runs on its own: waits are in real time, while virtual time
// moves 5 ms a step.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "PdModelOD.h"
#include "platform/Clock.h"
#include "platform/View.h"
#include "profidrive/drive/PROFIdriveSM.h"
#include "settings/Language.h"
#include "support/TestEnv.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace pdtest {

class ModelODTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    plat::ManualClock clock;
    plat::QueueView view;
    ModelOD od;

    // Everything but the worker's start.
    void prepare() {
        OpenTrace(traceFile());
        SetTraceLevel(1);
        m_traceStart = testenv::readFile(traceFile()).size();
        CError::Reset();
        g_language = 1;
        s_clock = &clock;
        od.master.drive()->setClock(&manualMs);
        PROFIdriveSM::Reset();
        CObjectDirectory::SetBusInterface(9);
        od.SetClock(&clock);
    }
    void TearDown() override {
        od.master.release(); // a case that ended early may have left an exchange waiting
        od.stopThread();
        s_clock = nullptr;
    }

    template <class F> bool eventually(F f, int ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!f()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            clock.advance(5);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // What the trace got since the case began.
    std::string caseTrace() const { return testenv::readFile(traceFile()).substr(m_traceStart); }
    void start() { od.StartThread(&view, &CPROFIdriveOD::WorkerRoutine, &od); }
    void startRunning() {
        start();
        ASSERT_TRUE(eventually([&] { return od.GetState() == STATE_RUNNING || od.GetState() == STATE_FATAL_ERROR; }));
        ASSERT_EQ(od.GetState(), STATE_RUNNING) << od.GetStatusText();
    }

private:
    // The trace opens once per process, so the cases share one file, which
    // outlives each case's own folder; a case reads from where it began.
    static const std::string& traceFile() {
        static testenv::TempDir dir;
        static const std::string path = dir.file("ModelOD.log");
        return path;
    }
    size_t m_traceStart = 0;
    // The drive's clock is a plain function: it reads the case's clock.
    static inline plat::ManualClock* s_clock = nullptr;
    static uint64_t manualMs() { return s_clock ? s_clock->tickMs() : 0; }
};

} // namespace pdtest
