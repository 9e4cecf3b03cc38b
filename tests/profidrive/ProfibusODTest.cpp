// The PROFIdrive directories over the PROFIBUS masters against their
// simulated libraries and the simulated line: Hilscher CIF class 1 (bus
// interface 2) and class 2 (3), Siemens CP5xxx class 2 (4), ifak isPro
// (5). Each runs the start-up from the bus scan through the slave choice
// to the running state, a read and a write, the drive switched by its
// control word P967; then the failures: a class 2 connection the slave
// refuses, the Hilscher class 1 master's one-slave rule and its note on a
// PKW channel, a board that is not there; a fault 800 the drive starts
// with, and the class 1 master's free telegram from P915/P916. The worker
// runs on the system clock: the simulated line serves in real time.
#include "profidrive/od/PROFIdriveODHilscher.h"
#include "profidrive/od/PROFIdriveODSiemensIfak.h"
#include "profidrive/profibus/ifak/ProfibusDPifak.h"
#include "profidrive/drive/PROFIdriveSM.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Prompts.h"
#include "platform/Registry.h"
#include "platform/View.h"
#include "settings/Language.h"
#include "support/TestEnv.h"
#include "support/TraceText.h"
#include "trace/Error.h"
#include "trace/Trace.h"

using namespace profidrive;

namespace {

std::vector<std::string> g_boxes;

// One trace file for the process (the trace opens once); a test reads what
// was written after its start.
const std::string& traceFile() {
    static testenv::TempDir dir;
    static const std::string path = dir.file("ProfibusOD.log");
    return path;
}

enum class Master { HilscherClass1, HilscherClass2, Siemens, Ifak };

struct MasterCase {
    const char* name;
    Master master;
};

class ProfibusOD : public ::testing::TestWithParam<MasterCase> {
protected:
    testenv::IsolatedEnv env;
    std::unique_ptr<testenv::ScopedEnv> lineEnv;
    plat::RegistryStore store{env.dir().file("cif.reg")};
    plat::HeadlessPrompts prompts{[](const std::string& line) { g_boxes.push_back(line); }};
    plat::QueueView view;
    std::unique_ptr<CPROFIdriveODProfibus> od;
    size_t traceStart = 0;

    void SetUp() override {
        OpenTrace(traceFile());
        SetTraceLevel(1);
        traceStart = testenv::readFile(traceFile()).size();
        CError::Reset();
        g_language = 1;
        g_boxes.clear();
        plat::setPrompts(&prompts);
        PROFIdriveSM::Reset();
        ASSERT_TRUE(store.createKey(kCifDriverKey));
        useLine("");
    }
    void TearDown() override {
        if (od)
            od->shutDown();
        od.reset();
        plat::setPrompts(nullptr);
    }

    void useLine(const std::string& text) {
        lineEnv.reset();
        if (text.empty()) {
            lineEnv = std::make_unique<testenv::ScopedEnv>("TAMSEL_PROFIBUS_SIM", "");
            return;
        }
        ASSERT_TRUE(testenv::writeFile(env.dir().file("line.conf"), text));
        lineEnv = std::make_unique<testenv::ScopedEnv>("TAMSEL_PROFIBUS_SIM", env.dir().file("line.conf"));
    }

    void make(Master master) {
        uint8_t busInterface = 0;
        if (master == Master::HilscherClass1 || master == Master::HilscherClass2) {
            const bool classOne = master == Master::HilscherClass1;
            std::unique_ptr<CPROFIdriveODHilscher> h;
            if (classOne)
                h = std::make_unique<CPROFIdriveODHilscherDPM1>(testenv::libDir(), &store);
            else
                h = std::make_unique<CPROFIdriveODHilscher>(testenv::libDir(), &store);
            ProfibusDP::Timing t;
            t.getMessageMs = 300;
            t.putMessageMs = 300;
            h->SetMasterTiming(t);
            od = std::move(h);
            busInterface = classOne ? PD_BUS_INTERFACE_HILSCHER_DPM1 : PD_BUS_INTERFACE_HILSCHER_DPM2;
        } else if (master == Master::Siemens) {
            od = std::make_unique<CPROFIdriveODSiemensDPM2>(testenv::libDir());
            busInterface = PD_BUS_INTERFACE_SIEMENS_DPM2;
        } else {
            od = std::make_unique<CPROFIdriveODifak>(testenv::libDir());
            busInterface = PD_BUS_INTERFACE_IFAK;
        }
        CObjectDirectory::SetBusInterface(busInterface);
    }
    void start() { od->StartThread(&view, &CPROFIdriveOD::WorkerRoutine, od.get()); }

    // Waits in real time for a condition, at most ms.
    template <class F> static bool eventually(F f, int ms = 30000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!f()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    bool reaches(uint8_t state) {
        return eventually([&] {
                   const uint8_t s = od->GetState();
                   return s == state || (s == STATE_FATAL_ERROR && state != STATE_FATAL_ERROR);
               }) &&
               od->GetState() == state;
    }
    bool itemState(uint16_t pnu, uint8_t code) {
        return view.waitFor(
            [&](const plat::ViewMessage& m) {
                return m.msg == WM_OD_ITEM_STATE && (static_cast<uint32_t>(m.lParam) >> 16) == pnu &&
                       (m.lParam & 0xFF) == code;
            },
            10000);
    }
    bool boxShown(const std::string& part) const {
        for (const std::string& b : g_boxes)
            if (b.find(part) != std::string::npos)
                return true;
        return false;
    }
};

TEST_P(ProfibusOD, ChosenSlaveRunsIsReadWrittenAndSwitchedByItsControlWord) {
    // The class 1 master's control word goes out cyclically: the drive
    // takes it when its control priority P928 is the class 1 master's.
    if (GetParam().master == Master::HilscherClass1)
        useLine("[board 0]\n[slave 5]\nclass = 1\n");
    make(GetParam().master);
    start();
    ASSERT_TRUE(reaches(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
    EXPECT_TRUE(view.waitFor([](const plat::ViewMessage& m) { return m.msg == WM_OD_SELECT_SLAVE; }, 1000));
    ASSERT_EQ(od->GetNumberOfDevices(), 1);
    EXPECT_EQ(od->GetDevice(0), 5);
    EXPECT_EQ(od->GetDevice(1), kNoDevice);
    EXPECT_NE(od->GetDeviceDiagnostics(5).find("Slave 5"), std::string::npos) << od->GetDeviceDiagnostics(5);
    EXPECT_EQ(od->GetDeviceConfig(5).rfind("CFG DATA : ", 0), 0u) << od->GetDeviceConfig(5);
    od->SetDevice(5);
    ASSERT_TRUE(reaches(STATE_RUNNING)) << od->GetStatusText();
    if (auto* h = dynamic_cast<CPROFIdriveODHilscher*>(od.get())) {
        const bool classOne = GetParam().master == Master::HilscherClass1;
        ASSERT_NE(h->Master(), nullptr);
        EXPECT_EQ(h->Master()->ConnectionClass(), classOne ? 1 : 2);
        EXPECT_EQ(h->Master()->ConnectionAddress(), classOne ? kNoConnection : 5);
    }
    if (auto* i = dynamic_cast<CPROFIdriveODifak*>(od.get())) {
        ASSERT_NE(i->Master(), nullptr);
        EXPECT_TRUE(i->Master()->connected());
    }
    EXPECT_GT(od->GetEntryCount(), 10);

    // A write reaches the drive and reads back.
    CPROFIdriveEntry* p1 = od->FindPDEntry(1);
    ASSERT_NE(p1, nullptr);
    uint8_t v[4] = {0x39, 0x30, 0, 0}; // 12345
    p1->RequestWrite(0, v);
    ASSERT_TRUE(itemState(1, ITEM_STATE_UPDATED)) << od->GetStatusText();
    const uint8_t zero[4] = {};
    p1->SetValue(0, zero, false, true); // so that the read must bring the value
    ASSERT_TRUE(p1->RequestUpdate(0));
    ASSERT_TRUE(itemState(1, ITEM_STATE_READ_DONE)) << od->GetStatusText();
    EXPECT_EQ(p1->GetValue(0), 12345u);

    // The control word switches the drive; the status word comes back.
    struct Step {
        uint16_t stw;
        int state;
    };
    const Step steps[] = {
        {0x0406, PROFIdriveSM::SA3}, {0x0407, PROFIdriveSM::SA4}, {0x040F, PROFIdriveSM::SC1},
        {0x0407, PROFIdriveSM::SA4}, {0x0406, PROFIdriveSM::SA3},
    };
    for (const Step& s : steps) {
        od->SetSTW(s.stw, false);
        EXPECT_TRUE(eventually([&] { return PROFIdriveSM::GetState() == s.state; }, 10000))
            << "STW " << s.stw << ": " << PROFIdriveSM::GetState();
    }
    EXPECT_EQ(od->GetState(), STATE_RUNNING) << od->GetStatusText();
    if (GetParam().master == Master::HilscherClass1) {
        // The control words went out in the output image.
        const std::string trace = testenv::readFile(traceFile()).substr(traceStart);
        EXPECT_NE(trace.find(testenv::traceFileForm(
                      "\r\nCPROFIdriveODHilscherDPM1::DoPZDUpdate(): WRITE_UPDATE: Obj 967, value=0000040f")),
                  std::string::npos);
    }
}

TEST_P(ProfibusOD, FaultOf800AtTheStartIsAcknowledgedWithTheMastersTrace) {
    // The class 1 master acknowledges through its cyclic control word.
    const bool classOne = GetParam().master == Master::HilscherClass1;
    useLine(std::string("[board 0]\n[slave 5]\nset = 947 0 800\n") + (classOne ? "class = 1\n" : ""));
    make(GetParam().master);
    start();
    ASSERT_TRUE(reaches(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
    od->SetDevice(5);
    ASSERT_TRUE(reaches(STATE_RUNNING)) << od->GetStatusText();
    CPROFIdriveEntry* p947 = od->FindPDEntry(947);
    ASSERT_NE(p947, nullptr);
    // The drive leaves its fault; the fault number read back is 0.
    EXPECT_TRUE(
        eventually([&] { return p947->GetValue(0) == 0u && PROFIdriveSM::GetState() != PROFIdriveSM::SA11; }, 10000))
        << p947->GetValue(0) << " " << PROFIdriveSM::GetState();
    const std::string trace = testenv::readFile(traceFile()).substr(traceStart);
    EXPECT_NE(trace.find(testenv::traceFileForm("\r\nSTATE_INIT_OD: SA11 (Fehler). 947:0=800")), std::string::npos);
    // The Hilscher class 2 directory has the short line of its own.
    char line[64];
    std::snprintf(line, sizeof line,
                  GetParam().master == Master::HilscherClass2 ? "\r\nFehler quittiert: STW=0x%04x"
                                                              : "\r\nFehler 800 automatisch quittiert: STW=0x%04x",
                  PROFIdriveSM::transition(0, 0x0F));
    EXPECT_NE(trace.find(testenv::traceFileForm(line)), std::string::npos) << line;
    const char* other = GetParam().master == Master::HilscherClass2 ? "Fehler 800 automatisch" : "Fehler quittiert";
    EXPECT_EQ(trace.find(other), std::string::npos);
}

TEST_P(ProfibusOD, ARefusalStaysTheStatusAndRunningPassesPostNoStatus) {
    make(GetParam().master);
    start();
    ASSERT_TRUE(reaches(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
    od->SetDevice(5);
    ASSERT_TRUE(reaches(STATE_RUNNING)) << od->GetStatusText();
    const auto passes = [&](uint32_t n) {
        const uint32_t from = od->GetPassCount();
        return eventually([&] { return od->GetPassCount() >= from + n; }, 20000);
    };
    const auto statusMessages = [&] {
        int n = 0;
        for (const plat::ViewMessage& m : view.drain())
            n += m.msg == WM_OD_STATUS ? 1 : 0;
        return n;
    };
    // Passes that only exchange (the status word read again and again)
    // have nothing new to say.
    ASSERT_TRUE(passes(2));
    view.drain();
    ASSERT_TRUE(passes(8));
    EXPECT_EQ(statusMessages(), 0);

    // A refused write: its text is the status, once, and stays.
    CPROFIdriveEntry* p964 = od->FindPDEntry(964);
    ASSERT_NE(p964, nullptr);
    const uint8_t five[4] = {5, 0, 0, 0};
    p964->RequestWrite(0, five);
    ASSERT_TRUE(itemState(964, ITEM_STATE_ERROR)) << od->GetStatusText();
    ASSERT_TRUE(passes(8));
    EXPECT_EQ(statusMessages(), 0);
    const std::string status = od->GetStatusText();
    EXPECT_NE(status.find("Error writing parameter  964 (Subindex=0, NumberOfElements=1)"), std::string::npos)
        << status;
    EXPECT_NE(status.find("Value not changeable. "), std::string::npos) << status;
    EXPECT_EQ(od->GetState(), STATE_RUNNING);
}

// The start dialog's questions about a slave reach the master's library
// through the worker, between two exchanges: asked again and again while
// the worker exchanges, they neither take an exchange's confirmation nor
// end the run.
TEST_P(ProfibusOD, SlaveQueriesDuringExchangesLeaveTheExchangesIntact) {
    make(GetParam().master);
    start();
    ASSERT_TRUE(reaches(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
    od->SetDevice(5);
    ASSERT_TRUE(reaches(STATE_RUNNING)) << od->GetStatusText();
    // Asked without a pause for twenty passes of the worker, each with its
    // exchanges.
    const uint32_t passes = od->GetPassCount();
    int asked = 0, diagnostics = 0, configs = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (od->GetPassCount() < passes + 20 && od->GetState() == STATE_RUNNING &&
           std::chrono::steady_clock::now() < end) {
        ++asked;
        diagnostics += od->GetDeviceDiagnostics(5).find("Slave 5") != std::string::npos;
        configs += od->GetDeviceConfig(5).rfind("CFG DATA : ", 0) == 0;
    }
    EXPECT_EQ(od->GetState(), STATE_RUNNING) << od->GetStatusText();
    EXPECT_GE(od->GetPassCount(), passes + 20);
    EXPECT_EQ(diagnostics, asked);
    EXPECT_EQ(configs, asked);
    // A read from the window side still goes through.
    CPROFIdriveEntry* p1 = od->FindPDEntry(1);
    ASSERT_TRUE(p1->RequestUpdate(0));
    EXPECT_TRUE(itemState(1, ITEM_STATE_READ_DONE)) << od->GetStatusText();
}

// Each master traces the emulated exchange in lines of its own (the class
// 1 master's process data travel in its real exchange, which has its
// own), and the directory names every vendor library it releases.
TEST_P(ProfibusOD, EachMasterTracesItsCyclicLinesAndTheLibrariesItReleases) {
    SetTraceLevel(3);
    const Master master = GetParam().master;
    // The class 1 master's control word counts with the class 1 drive.
    if (master == Master::HilscherClass1)
        useLine("[board 0]\n[slave 5]\nclass = 1\n");
    make(master);
    start();
    ASSERT_TRUE(reaches(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
    od->SetDevice(5);
    ASSERT_TRUE(reaches(STATE_RUNNING)) << od->GetStatusText();
    od->SetSTW(0x0406, false);
    ASSERT_TRUE(eventually([&] { return PROFIdriveSM::GetState() == PROFIdriveSM::SA3; }, 10000))
        << PROFIdriveSM::GetState();
    // A few more passes, each with its reads of the status word.
    const uint32_t passes = od->GetPassCount();
    ASSERT_TRUE(eventually([&] { return od->GetPassCount() >= passes + 4; }, 20000));
    std::string trace = testenv::readFile(traceFile()).substr(traceStart);
    const auto has = [&](const std::string& line) {
        return trace.find(testenv::traceFileForm(line)) != std::string::npos;
    };
    switch (master) {
    case Master::HilscherClass1:
        EXPECT_FALSE(has("Zyklisch"));
        break;
    case Master::HilscherClass2:
    case Master::Ifak:
        EXPECT_TRUE(has("\nZyklisch->Slave: pnu=967, val=1030 (406)"));
        EXPECT_FALSE(has("Zyklisch lesen"));
        EXPECT_FALSE(has("Zyklisch schreiben"));
        break;
    case Master::Siemens:
        EXPECT_TRUE(has("\r\nZyklisch lesen: P968"));
        EXPECT_TRUE(has("\r\nZyklisch schreiben: P967 = 1030 (0x406)"));
        EXPECT_FALSE(has("Zyklisch->Slave"));
        break;
    }

    // The Siemens master holds two libraries, the others one.
    od->shutDown();
    od.reset();
    trace = testenv::readFile(traceFile()).substr(traceStart);
    const std::string freed = testenv::traceFileForm("\n\rCPROFIdriveOD::FreeDll: hDLL=0x");
    size_t count = 0;
    for (size_t at = trace.find(freed); at != std::string::npos; at = trace.find(freed, at + 1)) {
        ++count;
        const std::string digits = trace.substr(at + freed.size(), 8);
        EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << digits;
    }
    EXPECT_EQ(count, master == Master::Siemens ? 2u : 1u);
    EXPECT_LT(trace.find(freed), trace.find(testenv::traceFileForm("\r\nCPROFIdriveOD::~CPROFIdriveOD()")));
}

INSTANTIATE_TEST_SUITE_P(Masters, ProfibusOD,
                         ::testing::Values(MasterCase{"HilscherClass1", Master::HilscherClass1},
                                           MasterCase{"HilscherClass2", Master::HilscherClass2},
                                           MasterCase{"SiemensClass2", Master::Siemens},
                                           MasterCase{"IfakClass2", Master::Ifak}),
                         [](const ::testing::TestParamInfo<MasterCase>& i) { return std::string(i.param.name); });

using ProfibusODFailures = ProfibusOD;

TEST_F(ProfibusODFailures, RefusedClass2ConnectionEndsInState3) {
    // The masters that open the connection in state 9 (the Siemens master
    // initiates in its bus scan, where a refusal hides the slave).
    for (Master m : {Master::HilscherClass2, Master::Ifak}) {
        SCOPED_TRACE(static_cast<int>(m));
        CError::Reset();
        useLine("[board 0]\n[slave 5]\nknob = refuse-initiate\n");
        make(m);
        start();
        ASSERT_TRUE(reaches(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
        od->SetDevice(5);
        ASSERT_TRUE(reaches(STATE_FATAL_ERROR));
        EXPECT_NE(od->GetStatusText().find("MSAC2 connection failed."), std::string::npos) << od->GetStatusText();
        od->shutDown();
        od.reset();
    }
}

// A board that gives no answer to the start-up's first read holds the
// worker in its wait for the answer (20 s here): a stop gives the wait up
// and ends the run stopped, not failed.
TEST_F(ProfibusODFailures, StopGivesUpTheWaitForABoardThatSaysNothing) {
    for (Master m : {Master::HilscherClass1, Master::HilscherClass2}) {
        SCOPED_TRACE(static_cast<int>(m));
        CError::Reset();
        useLine("[board 0]\n[slave 5]\nknob = mailbox-silent\n");
        make(m);
        ProfibusDP::Timing t;
        t.getMessageMs = 20000;
        dynamic_cast<CPROFIdriveODHilscher&>(*od).SetMasterTiming(t);
        start();
        ASSERT_TRUE(reaches(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
        od->SetDevice(5);
        ASSERT_TRUE(reaches(STATE_READ_OD_SIZE)) << od->GetStatusText();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto before = std::chrono::steady_clock::now();
        od->stopThread();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
        // A generous bound, far below the board's 20 s.
        EXPECT_LT(took, 5000) << "stopThread took " << took << " ms";
        EXPECT_EQ(od->GetState(), STATE_STOPPED) << od->GetStatusText();
        EXPECT_FALSE(CError::IsFatal()) << CError::GetErrText();
        const std::string trace = testenv::readFile(traceFile()).substr(traceStart);
        EXPECT_NE(trace.find("ProfibusDP::doSyncDPV1Request(): DPV1-Austausch abgebrochen (Stop)"), std::string::npos);
        od->shutDown();
        od.reset();
    }
}

TEST_F(ProfibusODFailures, Class1MasterRefusesSeveralSlaves) {
    useLine("[board 0]\n[slave 5]\n[slave 6]\n");
    make(Master::HilscherClass1);
    start();
    ASSERT_TRUE(reaches(STATE_NO_SLAVE_FOUND)) << od->GetStatusText();
    EXPECT_TRUE(boxShown("In DPM1 mode, only one DP Slave is supported."));
    // The class 2 master lists both.
    od->shutDown();
    g_boxes.clear();
    make(Master::HilscherClass2);
    start();
    ASSERT_TRUE(reaches(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
    EXPECT_EQ(od->GetNumberOfDevices(), 2);
    EXPECT_TRUE(g_boxes.empty());
}

TEST_F(ProfibusODFailures, Class1MasterNotesAPKWChannelAndGoesOn) {
    useLine("[board 0]\n[slave 5]\nconfig = 0xF3 0xF1 0xF1\n");
    make(Master::HilscherClass1);
    start();
    ASSERT_TRUE(reaches(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
    od->SetDevice(5);
    ASSERT_TRUE(reaches(STATE_RUNNING)) << od->GetStatusText();
    EXPECT_TRUE(boxShown("PROFIBUS DP configuration contains PKW channel."));
}

using ProfibusODProcessData = ProfibusOD;

TEST_F(ProfibusODProcessData, Class1FreeTelegramTakesP915P916AndCarriesThemCyclically) {
    // Telegram 0: the process data lists are the drive's P915 and P916.
    useLine("[board 0]\n[slave 5]\nclass = 1\ntelegram = 0\n"
            "set = 915 0 967\nset = 915 1 200\nset = 915 2 0\n"
            "set = 916 0 968\nset = 916 1 102\nset = 916 2 0\n");
    make(Master::HilscherClass1);
    start();
    ASSERT_TRUE(reaches(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
    od->SetDevice(5);
    ASSERT_TRUE(reaches(STATE_RUNNING)) << od->GetStatusText();
    const PZDMapping m = od->GetPZDMapping();
    const auto items = [](const std::vector<PZDItem>& list) {
        std::vector<std::vector<int>> out;
        for (const PZDItem& i : list)
            out.push_back({i.pnu, i.length, i.offset});
        return out;
    };
    EXPECT_EQ(items(m.toDrive), (std::vector<std::vector<int>>{{967, 2, 0}, {200, 4, 2}}));
    EXPECT_EQ(items(m.fromDrive), (std::vector<std::vector<int>>{{968, 2, 0}, {102, 4, 2}}));
    EXPECT_EQ(m.toDriveBytes, 6);
    EXPECT_EQ(m.fromDriveBytes, 6);

    // P200 goes out in the output image at offset 2; the drive has it when
    // asked over the parameter channel.
    CPROFIdriveEntry* p200 = od->FindPDEntry(200);
    ASSERT_NE(p200, nullptr);
    uint8_t v[4] = {0x40, 0xE2, 0x01, 0x00}; // 123456
    p200->RequestWrite(0, v);
    ASSERT_TRUE(itemState(200, ITEM_STATE_UPDATED)) << od->GetStatusText();
    const uint8_t zero[4] = {};
    p200->SetValue(0, zero, false, true);
    ASSERT_TRUE(p200->RequestUpdate(0));
    ASSERT_TRUE(itemState(200, ITEM_STATE_READ_DONE)) << od->GetStatusText();
    EXPECT_EQ(p200->GetValue(0), 123456u);
    // The control word out at offset 0, the status word in at offset 0.
    for (const auto& [stw, state] : {std::pair{0x0406, PROFIdriveSM::SA3}, std::pair{0x0407, PROFIdriveSM::SA4}}) {
        od->SetSTW(static_cast<uint16_t>(stw), false);
        EXPECT_TRUE(eventually([&] { return PROFIdriveSM::GetState() == state; }, 10000))
            << "STW " << stw << ": " << PROFIdriveSM::GetState();
    }
    const std::string trace = testenv::readFile(traceFile()).substr(traceStart);
    for (const char* line : {"P915[  1]=200", "P916[  1]=102",
                             "***\r\nCPROFIdriveODHilscherDPM1::InitPZD(): "
                             "bNrPZDtoMaster=2,usRecvSize=6,bNrPZDtoSlave=2,usSendSize=6",
                             "\r\npnu=200, length=4, offset=2", "\r\npnu=102, length=4, offset=2",
                             "\r\nCPROFIdriveODHilscherDPM1::DoPZDUpdate(): WRITE_UPDATE: Obj 200, value=0001e240"})
        EXPECT_NE(trace.find(testenv::traceFileForm(line)), std::string::npos) << line;
}

TEST_F(ProfibusODFailures, MissingBoardEndsInState3WithTheDriverError) {
    useLine("[board 0]\nknob = no-board\n");
    make(Master::HilscherClass2);
    start();
    ASSERT_TRUE(reaches(STATE_FATAL_ERROR));
    EXPECT_FALSE(od->GetStatusText().empty());
    EXPECT_EQ(od->GetNumberOfDevices(), 0);
}

TEST_F(ProfibusODFailures, DirectoryDeletedWhileRunningEndsItsWorkerFirst) {
    // Without shutDown: the worker must end before the master and the
    // process data images it uses are gone.
    for (Master m : {Master::HilscherClass1, Master::HilscherClass2, Master::Siemens, Master::Ifak}) {
        SCOPED_TRACE(static_cast<int>(m));
        make(m);
        start();
        ASSERT_TRUE(reaches(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
        od->SetDevice(5);
        ASSERT_TRUE(reaches(STATE_RUNNING)) << od->GetStatusText();
        od.reset();
    }
}

} // namespace
