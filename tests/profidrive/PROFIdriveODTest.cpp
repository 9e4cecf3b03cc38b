// The PROFIdrive directory's worker against the simulated drive model in
// process (its parameter channel behind a DPV1Exchange of the test): the
// start-up through its states to the running state, the entries it builds,
// reads and writes from the window side, a refused write, an unknown
// telegram, the state machine, and the failures that end the run in state
// 3 without a hang. Time is the directory's manual clock.
#include "profidrive/od/PROFIdriveOD.h"
#include "profidrive/od/PROFIdriveODrs232.h"
#include "profidrive/drive/PROFIdriveSM.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "platform/View.h"
#include "settings/Language.h"
#include "ModelODTest.h"
#include "sim/model/PdDrive.h"
#include "support/TestEnv.h"
#include "support/TraceText.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace {

using pdtest::ModelExchange;
using pdtest::ModelOD;

// The status texts as each was posted (read on the worker, in the post).
class StatusLog final : public plat::IView {
public:
    explicit StatusLog(CObjectDirectory& od) : m_od(od) {}
    void post(uint32_t msg, uintptr_t, intptr_t) override {
        if (msg != WM_OD_STATUS)
            return;
        const std::string text = m_od.GetStatusText();
        const size_t body = text.find("\r\n"); // after the time stamp
        std::lock_guard<std::mutex> lock(m_lock);
        m_texts.push_back(body == std::string::npos ? text : text.substr(body + 2));
    }
    // The texts that hold part, each once in a row.
    std::vector<std::string> with(const std::string& part) const {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::string> out;
        for (const std::string& t : m_texts)
            if (t.find(part) != std::string::npos && (out.empty() || out.back() != t))
                out.push_back(t);
        return out;
    }

private:
    CObjectDirectory& m_od;
    mutable std::mutex m_lock;
    std::vector<std::string> m_texts;
};

class PROFIdriveODTest : public pdtest::ModelODTest {
protected:
    // Outlives the worker: the fixture's TearDown stops it first.
    StatusLog statusLog{od};
    void SetUp() override { prepare(); }
    // The end of a download is announced for the directory's first position.
    bool downloadDone() {
        return view.waitFor(
            [](const plat::ViewMessage& m) {
                return m.msg == WM_OD_ITEM_STATE && m.wParam == 0 && (m.lParam & 0xFF) == ITEM_STATE_DOWNLOAD_DONE;
            },
            10000);
    }
    bool itemState(uint16_t pnu, uint8_t code) {
        return view.waitFor(
            [&](const plat::ViewMessage& m) {
                return m.msg == WM_OD_ITEM_STATE && (static_cast<uint32_t>(m.lParam) >> 16) == pnu &&
                       (m.lParam & 0xFF) == code;
            },
            10000);
    }
};

TEST_F(PROFIdriveODTest, StartUpBuildsEveryListedParameterWithItsValues) {
    startRunning();
    const auto params = od.master.drive()->parameters();
    EXPECT_EQ(od.GetEntryCount(), static_cast<int>(params.size()));
    CPROFIdriveEntry* p600 = od.FindPDEntry(600); // 70 elements: seven chunks
    ASSERT_NE(p600, nullptr);
    EXPECT_EQ(p600->GetNumberOfElements(), 70);
    EXPECT_EQ(p600->GetElementSize(), 4);
    for (uint8_t i : {0, 9, 10, 69})
        EXPECT_EQ(p600->GetValue(i), *od.master.drive()->value(600, i)) << int(i);
    CPROFIdriveEntry* p1 = od.FindPDEntry(1);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1->GetName(), "Getriebefaktor");
    EXPECT_EQ(p1->GetValue(0), 10000u);
    EXPECT_EQ(p1->GetMaximum(), 100000000);
    EXPECT_EQ(od.FindPDEntry(520)->GetName(), "Geraetename");
    // Telegram 100 of the drive: the to-drive and from-drive lists.
    const PZDMapping m = od.GetPZDMapping();
    EXPECT_EQ(m.toDriveBytes, 22);
    EXPECT_EQ(m.fromDriveBytes, 24);
    EXPECT_EQ(od.FindEntry(967)->GetCyclic(), CYCLIC_WRITE_BY_MASTER);
    EXPECT_EQ(od.FindEntry(968)->GetCyclic(), CYCLIC_READ_BY_MASTER);
    EXPECT_TRUE(od.FindPDEntry(968)->IsControlOrStatusWord());
}

// The start-up's value reads say which chunk goes out and which came in.
TEST_F(PROFIdriveODTest, ValueReadsShowEachChunkBeforeAndAfterItsExchange) {
    od.AddViewWindow(&statusLog);
    startRunning();
    const std::string reading = "Reading parameter values for parameter ";
    std::vector<std::string> p600;
    for (int first = 0; first < 70; first += 10) {
        p600.push_back(reading + " 600 : " + std::to_string(first) + " / 70 ");
        p600.push_back(reading + " 600 lesen: " + std::to_string(first + 10) + " / 70 ");
    }
    EXPECT_EQ(statusLog.with(reading + " 600 "), p600);
    // A simple parameter: one chunk of one element.
    EXPECT_EQ(statusLog.with(reading + " 001 "),
              (std::vector<std::string>{reading + " 001 : 0 / 1 ", reading + " 001 lesen: 1 / 1 "}));
}

// What the start dialog's bar would show at each status text of the
// start-up, and whether a cancel from the window was taken there.
class ProgressLog final : public plat::IView {
public:
    struct Seen {
        std::string text;
        ProgressSnapshot progress;
        bool cancelTaken;
    };
    explicit ProgressLog(CObjectDirectory& od) : m_od(od) {}
    void post(uint32_t msg, uintptr_t, intptr_t) override {
        if (msg != WM_OD_STATUS)
            return;
        Seen seen{m_od.GetStatusText(), m_od.GetProgress(), m_od.Progress().RequestCancel()};
        std::lock_guard<std::mutex> lock(m_lock);
        // A change of state posts the text again: the first post is when
        // the text was new.
        if (m_seen.empty() || m_seen.back().text != seen.text)
            m_seen.push_back(std::move(seen));
    }
    // What was seen when each text that holds part was new, in order.
    std::vector<Seen> at(const std::string& part) const {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Seen> out;
        for (const Seen& s : m_seen)
            if (s.text.find(part) != std::string::npos)
                out.push_back(s);
        return out;
    }

private:
    CObjectDirectory& m_od;
    mutable std::mutex m_lock;
    std::vector<Seen> m_seen;
};

// The start-up counts its two long steps for the start dialog's bar: the
// descriptions one per listed parameter, the values one per element, each
// to its total and never backwards. Neither takes a cancel: a directory
// that knows part of the drive would pass for the whole one.
TEST_F(PROFIdriveODTest, DescriptionAndValueReadsAreCountedAndCannotBeStopped) {
    ProgressLog log{od};
    od.AddViewWindow(&log);
    startRunning();
    uint32_t values = 0;
    size_t listed = 0;
    const auto params = od.master.drive()->parameters();
    for (const auto& p : params) {
        const CPROFIdriveEntry* e = od.FindPDEntry(p.pnu);
        ASSERT_NE(e, nullptr) << p.pnu;
        ++listed;
        if (e->GetElementSize() != 0)
            values += std::max<uint32_t>(1, e->GetNumberOfElements());
    }
    ASSERT_GT(values, listed); // P600's 70 elements count each

    struct Step {
        const char* name;
        const char* text; // the status text of each exchange of the step
        uint32_t total;
        uint32_t firstDone, lastDone; // at the step's first and last text
    } const steps[] = {
        {"descriptions", "Reading parameter description for parameter ", static_cast<uint32_t>(listed), 0,
         static_cast<uint32_t>(listed) - 1},
        {"values", "lesen: ", values, 0, values},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::vector<ProgressLog::Seen> seen = log.at(step.text);
        ASSERT_GE(seen.size(), listed);
        if (std::string(step.name) == "values") {
            // The first chunk's count is told after its answer.
            EXPECT_GT(seen.front().progress.done, step.firstDone);
        } else {
            EXPECT_EQ(seen.front().progress.done, step.firstDone);
        }
        EXPECT_EQ(seen.back().progress.done, step.lastDone);
        for (size_t k = 0; k < seen.size(); ++k) {
            SCOPED_TRACE(seen[k].text);
            EXPECT_TRUE(seen[k].progress.active);
            EXPECT_EQ(seen[k].progress.total, step.total);
            EXPECT_FALSE(seen[k].progress.cancellable);
            EXPECT_FALSE(seen[k].cancelTaken);
            if (k > 0) {
                EXPECT_GE(seen[k].progress.done, seen[k - 1].progress.done);
            }
        }
    }
    od.RemoveViewWindow(&log);
    const ProgressSnapshot after = od.GetProgress();
    EXPECT_FALSE(after.active);
    EXPECT_FALSE(after.endedByCancel);
}

TEST_F(PROFIdriveODTest, WindowReadsAndWritesReachTheDrive) {
    startRunning();
    auto* p1 = od.FindPDEntry(1);
    uint8_t v[4] = {0x39, 0x30, 0, 0}; // 12345
    p1->RequestWrite(0, v);
    ASSERT_TRUE(itemState(1, ITEM_STATE_UPDATED));
    EXPECT_EQ(*od.master.drive()->value(1), 12345u);
    od.master.drive()->set(1, 0, 777);
    ASSERT_TRUE(p1->RequestUpdate(0));
    ASSERT_TRUE(itemState(1, ITEM_STATE_READ_DONE));
    EXPECT_EQ(p1->GetValue(0), 777u);
    // An element of an array.
    auto* p200 = od.FindPDEntry(200);
    uint8_t t[4] = {0x10, 0x27, 0, 0};
    p200->RequestWrite(3, t);
    ASSERT_TRUE(itemState(200, ITEM_STATE_UPDATED));
    EXPECT_EQ(*od.master.drive()->value(200, 3), 10000u);
}

TEST_F(PROFIdriveODTest, RefusedWriteIsReportedAndTheLoopGoesOn) {
    startRunning();
    auto* p1 = od.FindPDEntry(1);
    uint8_t zero[4] = {0, 0, 0, 0}; // below the low limit 1
    p1->RequestWrite(0, zero);
    ASSERT_TRUE(itemState(1, ITEM_STATE_ERROR));
    EXPECT_EQ(p1->GetError(), 1);
    EXPECT_NE(od.GetStatusText().find("Error writing parameter    1 (Subindex=0, NumberOfElements=1)"),
              std::string::npos)
        << od.GetStatusText();
    EXPECT_NE(od.GetStatusText().find("Value range exceeded. "), std::string::npos);
    // Still running: the next write goes through.
    uint8_t five[4] = {5, 0, 0, 0};
    p1->RequestWrite(0, five);
    ASSERT_TRUE(itemState(1, ITEM_STATE_UPDATED));
    EXPECT_EQ(p1->GetError(), 0);
    EXPECT_EQ(od.GetState(), STATE_RUNNING);
}

TEST_F(PROFIdriveODTest, ControlWordsSwitchTheDriveThroughItsStates) {
    startRunning();
    struct Step {
        uint16_t stw;
        int state;
    };
    const Step steps[] = {
        {0x0406, PROFIdriveSM::SA3}, {0x0407, PROFIdriveSM::SA4}, {0x040F, PROFIdriveSM::SC1},
        {0x0407, PROFIdriveSM::SA4}, {0x0406, PROFIdriveSM::SA3},
    };
    for (const Step& s : steps) {
        od.SetSTW(s.stw, false);
        EXPECT_TRUE(eventually([&] { return PROFIdriveSM::GetState() == s.state; }))
            << "STW " << s.stw << ": " << PROFIdriveSM::GetState();
    }
    EXPECT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return m.msg == WM_OD_DRIVE_SM_INFO; }, 1000));
}

TEST_F(PROFIdriveODTest, FaultIsAcknowledgedOnTheRisingEdgeOfBit7) {
    startRunning();
    od.master.drive()->set(947, 0, 805);
    ASSERT_TRUE(eventually([&] { return PROFIdriveSM::GetState() == PROFIdriveSM::SA11; }));
    EXPECT_EQ(od.m_bFaultSubstate.load(), 1);
    od.SetErrorsAndWarnings({{{805, "Following error"}}, {}});
    ASSERT_TRUE(eventually(
        [&] { return od.GetDriveStateAsString().find("P947:0=805. Following error") != std::string::npos; }));
    // 0x0486: the acknowledgement, OFF1 kept; the drive leaves the fault
    // through switching-on inhibit to ready to switch on.
    od.SetSTW(PROFIdriveSM::transition(0x0406, 15), false);
    ASSERT_TRUE(eventually([&] { return PROFIdriveSM::GetState() == PROFIdriveSM::SA3; })) << PROFIdriveSM::GetState();
    EXPECT_EQ(*od.master.drive()->value(947), 0u);
}

TEST_F(PROFIdriveODTest, FaultOf800AtStartIsAcknowledged) {
    od.master.drive()->set(947, 0, 800);
    startRunning();
    ASSERT_TRUE(eventually([&] { return od.master.drive()->value(947) == 0u; }));
}

TEST_F(PROFIdriveODTest, DownloadWritesTheDownloadParametersInChunksOf32AndGoesOnPastARefusal) {
    startRunning();
    // New values in the directory only, as a loaded directory file has them.
    const auto setLocal = [&](uint16_t pnu, uint8_t subindex, uint32_t value) {
        uint8_t bytes[4];
        std::memcpy(bytes, &value, sizeof bytes);
        od.FindPDEntry(pnu)->SetValue(subindex, bytes, false, true);
    };
    setLocal(1, 0, 4321);
    setLocal(600, 0, 7);
    setLocal(600, 40, 123456);
    setLocal(600, 69, 99);
    setLocal(918, 0, 42); // the slave address stays the drive's
    setLocal(204, 0, 2000);
    od.master.clearChanges();
    od.StartODDownload();
    ASSERT_TRUE(downloadDone()) << od.GetStatusText();
    EXPECT_EQ(*od.master.drive()->value(1), 4321u);
    EXPECT_EQ(*od.master.drive()->value(600, 0), 7u);
    EXPECT_EQ(*od.master.drive()->value(600, 40), 123456u);
    EXPECT_EQ(*od.master.drive()->value(600, 69), 99u);
    EXPECT_EQ(*od.master.drive()->value(204), 2000u);
    EXPECT_EQ(*od.master.drive()->value(918), 1u);
    using Change = ModelExchange::Change;
    std::vector<Change> p600, excluded;
    for (const Change& c : od.master.changes()) {
        if (c.pnu == 600)
            p600.push_back(c);
        // The slave address, read-only and reset-only parameters, the
        // firmware parameter and the control word never go.
        for (uint16_t pnu : {918, 964, 968, 980, 947, 880, 967})
            if (c.pnu == pnu)
                excluded.push_back(c);
    }
    EXPECT_EQ(p600, (std::vector<Change>{{600, 0, 32}, {600, 32, 32}, {600, 64, 6}}));
    EXPECT_TRUE(excluded.empty()) << excluded.front().pnu;
    EXPECT_EQ(od.GetState(), STATE_RUNNING);

    // A value the drive refuses: its entry turns red, the rest still goes.
    setLocal(1, 0, 0); // below the low limit 1
    setLocal(204, 0, 3000);
    od.StartODDownload();
    ASSERT_TRUE(itemState(1, ITEM_STATE_ERROR)) << od.GetStatusText();
    ASSERT_TRUE(downloadDone()) << od.GetStatusText();
    EXPECT_EQ(od.FindPDEntry(1)->GetError(), 1);
    EXPECT_EQ(*od.master.drive()->value(1), 4321u);
    EXPECT_EQ(*od.master.drive()->value(204), 3000u);
    EXPECT_EQ(od.GetState(), STATE_RUNNING);
}

TEST_F(PROFIdriveODTest, DownloadEndsAtTheFirstFatalLinkError) {
    startRunning();
    od.master.deadIsFatal = true;
    od.master.deadAtPnu = 1; // the first parameter the download writes
    od.master.clearChanges();
    od.StartODDownload();
    ASSERT_TRUE(eventually([&] { return od.GetState() == STATE_FATAL_ERROR; })) << od.GetStatusText();
    // The chunk went once: no second send over a link that is dead, and no
    // parameter after it.
    EXPECT_EQ(od.master.changes(), (std::vector<ModelExchange::Change>{{1, 0, 1}}));
    const std::string status = od.GetStatusText();
    EXPECT_NE(status.find("Error writing parameter    1"), std::string::npos) << status;
    EXPECT_NE(status.find("Maximum nuber of retransmissions reached"), std::string::npos) << status;
}

TEST_F(PROFIdriveODTest, WarningTextComesFromTheTable) {
    startRunning();
    od.SetErrorsAndWarnings({{}, {{1u << 5, "Fan fault"}, {1u, "Temperature high"}}});
    od.master.drive()->set(953, 0, 0x21);
    ASSERT_TRUE(eventually([&] { return od.IsWarningActive(); }));
    ASSERT_TRUE(eventually([&] { return od.GetWarningText() == "\nTemperature high\nFan fault"; }));
}

TEST_F(PROFIdriveODTest, UnknownTelegramTakesTheDefaultMapping) {
    od.master.drive()->find(922)->values[0] = 3;
    startRunning();
    const PZDMapping m = od.GetPZDMapping();
    EXPECT_FALSE(m.known);
    ASSERT_EQ(m.toDrive.size(), 1u);
    EXPECT_EQ(m.toDrive[0].pnu, 967);
    ASSERT_EQ(m.fromDrive.size(), 1u);
    EXPECT_EQ(m.fromDrive[0].pnu, 968);
}

// Process data items of one byte (a free telegram of an Unsigned8 to the
// drive and an Integer8 from it) travel in the emulated exchange like the
// words: read in every pass, written when pending, and the run goes on.
TEST_F(PROFIdriveODTest, OneByteProcessDataTravelInTheEmulatedExchange) {
    SetTraceLevel(3);
    {
        auto drive = od.master.drive();
        drive->addEveryType();
        drive->find(922)->values[0] = 0;
        drive->find(915)->values = {967, 704, 0, 0, 0, 0, 0, 0, 0, 0};
        drive->find(916)->values = {968, 701, 0, 0, 0, 0, 0, 0, 0, 0};
        drive->set(701, 0, 0x12);
    }
    startRunning();
    const PZDMapping m = od.GetPZDMapping();
    ASSERT_EQ(m.toDrive.size(), 2u);
    EXPECT_EQ(m.toDrive[1].pnu, 704);
    ASSERT_EQ(m.fromDrive.size(), 2u);
    EXPECT_EQ(m.fromDrive[1].pnu, 701);
    CPROFIdriveEntry* p701 = od.FindPDEntry(701);
    CPROFIdriveEntry* p704 = od.FindPDEntry(704);
    ASSERT_NE(p701, nullptr);
    ASSERT_NE(p704, nullptr);
    EXPECT_EQ(p701->GetValue(0), 0x12u);

    // The drive's value changes: a later pass brings it.
    od.master.drive()->set(701, 0, 0xA5);
    EXPECT_TRUE(eventually([&] { return p701->GetValue(0) == 0xA5u || od.GetState() != STATE_RUNNING; }));
    EXPECT_EQ(p701->GetValue(0), 0xA5u);
    EXPECT_EQ(od.GetState(), STATE_RUNNING) << od.GetStatusText();

    // The write is asked for while the worker is held in its cyclic read of
    // P701, so that the same pass's exchange carries it (and not the pass's
    // later round of requested entries).
    od.master.hangAtPnu = 701;
    ASSERT_TRUE(eventually([&] { return od.master.hang.load(); }));
    const uint8_t v[4] = {0x5A, 0, 0, 0};
    p704->RequestWrite(0, v);
    od.master.release();
    ASSERT_TRUE(itemState(704, ITEM_STATE_UPDATED)) << od.GetStatusText();
    EXPECT_EQ(od.master.value(704), 0x5Au);
    EXPECT_EQ(od.GetState(), STATE_RUNNING) << od.GetStatusText();
    const std::string trace = caseTrace();
    EXPECT_NE(trace.find(testenv::traceFileForm("\nZyklisch->Slave: pnu=704, val=90 (5a)")), std::string::npos);
}

TEST(PZDMappingTable, TelegramsGiveTheirItemsAndImageSizes) {
    auto size = [](uint16_t pnu) -> uint16_t { return pnu == 200 ? 4 : 2; };
    const PZDMapping t7 = MapTelegram(7, {}, {}, size);
    EXPECT_EQ(t7.toDriveBytes, 4);
    EXPECT_EQ(t7.fromDriveBytes, 4);
    const PZDMapping t8 = MapTelegram(8, {}, {}, size);
    ASSERT_EQ(t8.toDrive.size(), 4u);
    EXPECT_EQ(t8.toDrive[3].pnu, 201);
    EXPECT_EQ(t8.toDrive[3].offset, 8);
    EXPECT_EQ(t8.toDriveBytes, 10);
    EXPECT_EQ(t8.fromDriveBytes, 10);
    const PZDMapping free = MapTelegram(0, {967, 200, 0, 400}, {968, 0}, size);
    ASSERT_EQ(free.toDrive.size(), 2u);
    EXPECT_EQ(free.toDrive[1].offset, 2);
    EXPECT_EQ(free.toDriveBytes, 6);
    EXPECT_EQ(free.fromDriveBytes, 2);
}

TEST_F(PROFIdriveODTest, NoAnswerAtP980EndsInState3WithTheCableHint) {
    od.master.dead = true;
    start();
    ASSERT_TRUE(eventually([&] { return od.GetState() == STATE_FATAL_ERROR; }));
    const std::string status = od.GetStatusText();
    EXPECT_NE(status.find("Error reading parameter description for parameter 980"), std::string::npos) << status;
    EXPECT_NE(status.find("Please check RS232 settings and RS232 cable connection."), std::string::npos) << status;
    od.stopThread(); // returns: the worker has ended
    EXPECT_FALSE(od.HasWorkerThread());
}

TEST_F(PROFIdriveODTest, TransportFailureWhileRunningEndsInState3AndWindowWaitsEnd) {
    startRunning();
    auto* p1 = od.FindPDEntry(1);
    od.master.dead = true;
    // A window-side wait on a dead worker ends with a failure.
    const int result = od.TransferAndWait(p1, TRANSFER_READ_REQUESTED);
    EXPECT_EQ(result, -1);
    ASSERT_TRUE(eventually([&] { return od.GetState() == STATE_FATAL_ERROR; }));
    EXPECT_NE(od.GetStatusText().find("Error reading parameter"), std::string::npos) << od.GetStatusText();
    EXPECT_EQ(od.TransferAndWait(p1, TRANSFER_READ_REQUESTED), -1);
    od.SetSTW(0x0406, true); // returns at once
    od.stopThread();
}

TEST_F(PROFIdriveODTest, WindowWaitOnABusyWorkerEndsAfterFiveSeconds) {
    startRunning();
    auto* p1 = od.FindPDEntry(1);
    od.master.hang = true;
    ASSERT_TRUE(eventually([&] { return od.master.exchanges.load() > 0 && od.master.hang.load(); }));
    const uint32_t before = clock.tickMs();
    EXPECT_EQ(od.TransferAndWait(p1, TRANSFER_READ_REQUESTED), -1);
    const uint32_t waited = clock.tickMs() - before;
    EXPECT_GE(waited, PD_WINDOW_WAIT_MS);
    EXPECT_LT(waited, PD_WINDOW_WAIT_MS + 1000);
    // The request was withdrawn: the worker does not serve it later.
    EXPECT_EQ(p1->GetTransferState(), TRANSFER_IDLE);
    od.master.release();
}

TEST_F(PROFIdriveODTest, ControlPriorityIsTakenAndRestored) {
    // The window waits here are for the worker's real work: real time.
    od.SetClock(nullptr);
    od.master.drive()->set(928, 0, 1);
    startRunning();
    od.GetControlPrio();
    EXPECT_EQ(od.GetSavedControlPrio(), 1);
    od.SetControlPrio(); // a class 2 master takes it
    EXPECT_EQ(*od.master.drive()->value(928), 2u);
    EXPECT_EQ(od.FindEntry(928)->GetTransferState(), TRANSFER_IDLE);
    od.RestoreControlPrio();
    ASSERT_TRUE(eventually([&] { return od.master.drive()->value(928) == 1u; }));
}

// Store writes 1 to P971, restore 0 to P970; each waits for the drive and
// says how it went, also when the write fails.
TEST_F(PROFIdriveODTest, StoreAndRestoreWriteTheirCommandAndReportTheResult) {
    od.SetClock(nullptr); // the waits are for the worker's real work
    std::vector<std::string> prompts;
    std::mutex promptLock;
    plat::HeadlessPrompts handler([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(promptLock);
        prompts.push_back(line);
    });
    plat::setPrompts(&handler);
    startRunning();
    struct Case {
        bool store;
        uint16_t pnu;
        bool lineDies; // the write's exchange fails, and every one after it
        const char* message;
        const char* driveLog; // "" for none
    };
    const Case cases[] = {
        {true, 971, false, "Objects stored in non volatile memory", "store requested"},
        {false, 970, false, "Restore Default parameters successful", "factory values loaded"},
        {false, 970, true, "Error writing object  0x03ca:0 ", ""}, // last: the line stays dead
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        od.master.drive()->set(c.pnu, 0, 7);
        od.master.drive()->takeLog();
        od.master.clearChanges();
        if (c.lineDies)
            od.master.deadAtPnu = c.pnu;
        if (c.store)
            od.StoreParameters();
        else
            od.RestoreParameters();
        {
            std::lock_guard<std::mutex> lock(promptLock);
            ASSERT_FALSE(prompts.empty());
            EXPECT_EQ(prompts.back().find(c.message) != std::string::npos, true) << prompts.back();
        }
        if (c.lineDies)
            continue;
        const auto changes = od.master.changes();
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back().pnu, c.pnu);
        EXPECT_EQ(changes.back().subindex, 0);
        EXPECT_EQ(*od.master.drive()->value(c.pnu), c.store ? 1u : 0u);
        bool logged = !*c.driveLog;
        for (const std::string& line : od.master.drive()->takeLog())
            logged = logged || line.find(c.driveLog) != std::string::npos;
        EXPECT_TRUE(logged) << c.driveLog;
    }
    plat::setPrompts(nullptr);
}

TEST_F(PROFIdriveODTest, FailedDescriptionReadEndsTheRun) {
    od.master.deadAtPnu = 400;
    start();
    ASSERT_TRUE(eventually([&] { return od.GetState() == STATE_FATAL_ERROR; }));
    EXPECT_NE(od.GetStatusText().find("Error reading parameter description for parameter  400 (Subindex 0)"),
              std::string::npos)
        << od.GetStatusText();
    EXPECT_FALSE(od.GetProgress().active); // no bar left counting
}

TEST_F(PROFIdriveODTest, StopWhileStartingEnds) {
    start();
    od.stopThread();
    EXPECT_FALSE(od.HasWorkerThread());
}

TEST(PROFIdriveEntryRules, DownloadParameterRules) {
    struct R {
        uint16_t pnu, id;
        bool expected;
    };
    const R table[] = {{1, 0x0007, true},    {918, 0x0006, false}, {100, 0x0204, false}, {947, 0x2006, false},
                       {880, 0x0007, false}, {967, 0x0023, false}, {970, 0x0006, false}, {971, 0x0006, false},
                       {927, 0x0006, false}, {200, 0x4004, true}};
    for (const R& r : table) {
        CPROFIdriveEntry e(r.pnu);
        e.SetDataType(r.id);
        EXPECT_EQ(e.IsDownloadParameter(0), r.expected) << r.pnu;
    }
}

TEST(PROFIdriveEntryRules, ElementSizesBySignedAndUnsignedTypes) {
    struct S {
        uint8_t type;
        uint32_t size;
        bool sign;
    };
    const S table[] = {{1, 1, false}, {2, 1, true},   {3, 2, true},  {4, 4, true},  {5, 1, false},
                       {6, 2, false}, {7, 4, false},  {8, 4, false}, {9, 1, false}, {33, 2, false},
                       {42, 4, true}, {44, 4, false}, {15, 0, false}};
    for (const S& s : table) {
        EXPECT_EQ(CPROFIdriveEntry::SizeOfDataType(s.type), s.size) << int(s.type);
        EXPECT_EQ(CPROFIdriveEntry::IsSignedDataType(s.type), s.sign) << int(s.type);
    }
}

// The serial class takes its port when the worker starts: chosen for the
// directory, else set for the next run; a port that does not exist ends
// the run in state 3 with error 26.
TEST(SerialDirectoryPort, ChosenPortWinsOverTheNextRunsAndAMissingOneEndsWithError26) {
    testenv::IsolatedEnv env;
    g_language = 1;
    CObjectDirectory::SetBusInterface(PD_BUS_INTERFACE_SERIAL);
    struct Case {
        const char* next;
        const char* chosen;
        const char* expected;
    };
    const Case cases[] = {
        {"/nonexistent/next", nullptr, "/nonexistent/next"},
        {"/nonexistent/next", "/nonexistent/chosen", "/nonexistent/chosen"},
    };
    for (const Case& c : cases) {
        CError::Reset();
        CPROFIdriveODrs232::SetSerialInterface(c.next, 19200);
        plat::QueueView view;
        CPROFIdriveODrs232 od;
        if (c.chosen)
            od.SetSerialPort(c.chosen, 38400);
        od.StartThread(&view, &CPROFIdriveOD::WorkerRoutine, &od);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (od.GetState() != STATE_FATAL_ERROR && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(od.GetState(), STATE_FATAL_ERROR);
        EXPECT_EQ(od.GetSerialPort(), c.expected);
        EXPECT_EQ(od.GetSerialSpeed(), c.chosen ? 38400u : 19200u);
        EXPECT_EQ(CError::GetErrNum(), 26);
        EXPECT_NE(od.GetStatusText().find("Error opening COM interface."), std::string::npos) << od.GetStatusText();
        od.shutDown();
    }
    CPROFIdriveODrs232::ClearSerialInterface();
}

// The worker sends a firmware image one packet per pass; its end is told
// in a message box and announced for P880, and the cyclic-exchange-enabled
// flag is back afterwards, whether the drive took the image or refused it.
TEST_F(PROFIdriveODTest, FirmwareDownloadRunsInTheWorkerAndReportsItsEnd) {
    struct Case {
        unsigned rejected; // packets the drive refuses with 101
        uint8_t itemState;
        const char* message;
        bool arrives;
    };
    const Case cases[] = {
        {3, ITEM_STATE_ERROR, "Firmware Download aborted due to failure.", false},
        {0, ITEM_STATE_UPDATED, "Firmware Update successfully completed.", true},
        {2, ITEM_STATE_UPDATED, "Firmware Update successfully completed.", true},
    };
    std::vector<std::string> prompts;
    std::mutex promptLock;
    plat::HeadlessPrompts handler([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(promptLock);
        prompts.push_back(line);
    });
    plat::setPrompts(&handler);
    startRunning();
    CPROFIdriveEntry* p880 = od.FindPDEntry(880);
    ASSERT_NE(p880, nullptr);
    std::string image(1000, 'x');
    image.replace(0, 57, "Def. par. list, Device ident, Profile number, node address");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rejected);
        od.master.drive()->rejectFirmware(101, c.rejected);
        p880->SetValueBytes(std::vector<uint8_t>(image.begin(), image.end()));
        // This download's own message: the one before may have the same
        // text, and a test that ended on it would leave the worker to
        // tell a prompt handler that is gone.
        size_t promptsBefore = 0;
        {
            std::lock_guard<std::mutex> lock(promptLock);
            promptsBefore = prompts.size();
        }
        ASSERT_EQ(od.StartFirmwareDownload(), profidrive::kFirmwareStarted);
        ASSERT_TRUE(itemState(880, c.itemState));
        EXPECT_TRUE(eventually([&] { return !od.Firmware().IsRunning(); }));
        EXPECT_TRUE(g_bCyclicExchangeEnabled.load());
        EXPECT_EQ(p880->GetTransferState(), TRANSFER_IDLE);
        EXPECT_EQ(od.GetFirmwareBytesTransferred(), c.arrives ? image.size() : 0u);
        EXPECT_EQ(od.master.drive()->firmwareTrailerSeen(), c.arrives);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(promptLock);
            return prompts.size() > promptsBefore && prompts.back().find(c.message) != std::string::npos;
        }));
        EXPECT_EQ(od.GetState(), STATE_RUNNING);
    }
    plat::setPrompts(nullptr);
}

TEST_F(PROFIdriveODTest, StoppingTheWorkerEndsAFirmwareDownloadAndRestoresTheCyclicFlag) {
    startRunning();
    CPROFIdriveEntry* p880 = od.FindPDEntry(880);
    ASSERT_NE(p880, nullptr);
    std::string image(4096, 'x');
    image.replace(0, 58, "Def. par. list, Device ident, Profile number, node address");
    p880->SetValueBytes(std::vector<uint8_t>(image.begin(), image.end()));
    g_bCyclicExchangeEnabled = true;
    od.master.hang = true; // the first packet's exchange waits
    const int before = od.master.exchanges.load();
    ASSERT_EQ(od.StartFirmwareDownload(), profidrive::kFirmwareStarted);
    ASSERT_TRUE(eventually([&] { return od.master.exchanges.load() > before; }));
    EXPECT_FALSE(g_bCyclicExchangeEnabled.load());
    std::thread stopper([&] { od.stopThread(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    od.master.release();
    stopper.join();
    EXPECT_FALSE(od.Firmware().IsRunning());
    EXPECT_TRUE(g_bCyclicExchangeEnabled.load());
    EXPECT_EQ(p880->GetTransferState(), TRANSFER_IDLE);
}

} // namespace
