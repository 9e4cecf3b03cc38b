// The directory of bus interface 8 with its worker, against the simulated
// CIF32DLL.so whose board carries the CANopen master on a hub of the
// test's own, with tamsel-simdrive on it. The directory runs on a virtual
// clock that its worker moves while it idles, so the diagnostics period
// costs no real time; the card itself guards the node in real time, which
// the generous bounds of the waits allow for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "canopen/hilscher/CANopenODHilscher.h"
#include "CardTrace.h"
#include "canopen/od/SdoCollection.h"
#include "pages/ODTransferDlg.h"
#include "pages/ServiceDlg.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "platform/View.h"
#include "settings/Language.h"
#include "settings/Settings.h"
#include "sim/bus/HubProcess.h"
#include "support/Program.h"
#include "support/TestEnv.h"
#include "support/TraceText.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace {

constexpr uint8_t kNode = 5;
constexpr const char* kDriverKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Hilscher GmbH\\CIF Device Driver";
constexpr uint32_t kDiagnosticsPeriodMs = 5000;
// A pass of the running worker lets at most this much virtual time pass.
constexpr uint32_t kPassMs = 100;

struct Obj {
    uint16_t index;
    uint8_t dataType;
    uint8_t access;
};

// A few objects of the simulated drive, and one it does not have.
const std::vector<Obj>& Sheet() {
    static const std::vector<Obj> sheet = {
        {0x1000, CO_DT_UNSIGNED32, CO_ACCESS_RO}, {0x1008, CO_DT_VISIBLE_STRING, CO_ACCESS_CONST},
        {0x2FFF, CO_DT_UNSIGNED32, CO_ACCESS_RW}, {0x6060, CO_DT_INTEGER8, CO_ACCESS_RW},
        {0x6083, CO_DT_UNSIGNED32, CO_ACCESS_RW},
    };
    return sheet;
}

CCANopenEntry* makeEntry(const Obj& o) {
    CANopenSubindex s;
    s.dataType = o.dataType;
    s.accessType = o.access;
    auto* e = new CCANopenEntry();
    e->SetNumber(o.index);
    e->SetObjectType(CO_OBJECT_VAR);
    e->SetSubindexInfos({s});
    e->SetNumberOfElements(0);
    e->SetDataType(o.dataType);
    return e;
}

class CardWorker : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    plat::ManualClock clock{1000};
    tamsel::hub::HubProcess hub;
    std::unique_ptr<testenv::ScopedEnv> hubEnv, lineEnv;
    testenv::Program drive;
    plat::QueueView view;
    std::unique_ptr<CCANopenODHilscher> od;
    uint8_t busInterface = 0;

    void SetUp() override {
        CError::Reset();
        g_language = 1; // English
        busInterface = CObjectDirectory::GetBusInterface();
        CObjectDirectory::SetBusInterface(CO_BUS_INTERFACE_MASTER_CARD);
        settings::Settings& s = settings::settings();
        s.UseNewSettings();
        s.store().deleteKey(settings::kOptionsKey);
        s.ClearOptionsForRun();
        ASSERT_TRUE(plat::registry().createKey(kDriverKey));
        std::string error;
        ASSERT_TRUE(hub.start(testenv::binDir() + "/tamsel-canhub", {}, &error)) << error;
        hubEnv = std::make_unique<testenv::ScopedEnv>("TAMSEL_CANHUB", hub.address());
        const std::string line = env.dir().file("line.conf");
        ASSERT_TRUE(testenv::writeFile(line, "[board 0]\nfirmware = \"CANopen Master\"\n"));
        lineEnv = std::make_unique<testenv::ScopedEnv>("TAMSEL_PROFIBUS_SIM", line);
        ASSERT_TRUE(drive.start({testenv::binDir() + "/tamsel-simdrive", "--canopen", "--node", std::to_string(kNode),
                                 "--hub", hub.address(), "--store", env.dir().file("store.txt")}));
        ASSERT_TRUE(drive.waitFor("ready", 20000)) << drive.all();
        CCANopenOD::SetEdsLoader([](CCANopenOD& d, const std::string&) {
            for (const Obj& o : Sheet())
                d.AddEntry(makeEntry(o));
            return 0;
        });
    }

    void TearDown() override {
        drive.signal(SIGCONT); // a drive a case stopped ends as any other
        if (od)
            od->shutDown();
        g_pOD = nullptr;
        od.reset();
        CCANopenOD::SetEdsLoader({});
        CObjectDirectory::SetBusInterface(busInterface);
        drive.stop();
        hub.stop();
    }

    // The drive as the slave of the last run: no scan.
    void rememberSlave() {
        plat::RegistryStore& reg = settings::settings().store();
        ASSERT_TRUE(reg.createKey(settings::kRecentKey));
        ASSERT_TRUE(reg.setDword(settings::kRecentKey, settings::kSlaveAddress, kNode));
        ASSERT_TRUE(reg.setString(settings::kRecentKey, settings::kDeviceName, "VPD-480"));
        settings::settings().LoadRegistrySettings();
    }

    bool waitFor(const std::function<bool()>& cond, int ms = 20000) {
        for (int waited = 0; waited < ms; waited += 5) {
            if (cond())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return cond();
    }

    bool statusHas(const std::string& text) const { return od->GetStatusText().find(text) != std::string::npos; }

    // Start, the remembered drive selected, every value read.
    void runToRunning() {
        rememberSlave();
        od = std::make_unique<CCANopenODHilscher>(settings::settings(), testenv::libDir());
        od->SetClock(&clock);
        g_pOD = od.get();
        od->StartThread(&view, &CCANopenODHilscher::StartupRoutine, od.get());
        ASSERT_TRUE(waitFor([&] { return od->GetState() == STATE_WAITING_FOR_SLAVE_SELECTION; }))
            << od->GetStatusText();
        od->SetDevice(kNode);
        ASSERT_TRUE(waitFor([&] { return od->GetState() == STATE_RUNNING || od->GetState() == STATE_FATAL_ERROR; }));
        ASSERT_EQ(od->GetState(), STATE_RUNNING) << od->GetStatusText();
    }

    // Lets virtual time pass while the worker runs; false on a hang.
    bool runFor(uint32_t ms) {
        const uint32_t until = clock.tickMs() + ms;
        return waitFor([&] { return int32_t(clock.tickMs() - until) >= 0; });
    }
};

} // namespace

TEST_F(CardWorker, ASlaveThatStopsAnsweringIsAGuardingErrorUntilItAnswersAgain) {
    runToRunning();
    // Several diagnostics periods of a node that answers the card's guarding.
    ASSERT_TRUE(runFor(3 * kDiagnosticsPeriodMs));
    EXPECT_FALSE(od->IsNodeLost()) << od->GetDeviceDiagnostics(kNode);
    EXPECT_NE(od->GetDeviceDiagnostics(kNode).find("\r\nbNodeState:5 (OPERATIONAL)"), std::string::npos)
        << od->GetDeviceDiagnostics(kNode);

    drive.signal(SIGSTOP);
    ASSERT_TRUE(waitFor([&] { return od->IsNodeLost(); })) << od->GetDeviceDiagnostics(kNode);
    // Seen when the card's record was read: at the start of a period of
    // the directory's own clock.
    EXPECT_LT(od->NodeLostAtMs() % kDiagnosticsPeriodMs, kPassMs) << od->NodeLostAtMs();
    EXPECT_NE(od->GetDeviceDiagnostics(kNode).find("\r\nbNodeNoResponse:1"), std::string::npos)
        << od->GetDeviceDiagnostics(kNode);
    EXPECT_TRUE(waitFor([&] { return CError::GetErrNum() == 24; })) << CError::GetErrText();
    EXPECT_FALSE(CError::IsFatal());
    EXPECT_TRUE(waitFor([&] { return statusHas("Guarding Error. Slave not responding."); })) << od->GetStatusText();
    // The loss is reported once, not in every pass.
    const std::string lost = od->GetStatusText();
    ASSERT_TRUE(runFor(kDiagnosticsPeriodMs));
    EXPECT_EQ(od->GetStatusText(), lost);

    drive.signal(SIGCONT);
    ASSERT_TRUE(waitFor([&] { return !od->IsNodeLost(); })) << od->GetDeviceDiagnostics(kNode);
    EXPECT_TRUE(waitFor([&] { return statusHas("Guarding OK. Slave responding. "); })) << od->GetStatusText();
    EXPECT_EQ(od->GetState(), STATE_RUNNING);
    // The directory serves the slave again.
    EXPECT_EQ(od->WaitUntilParameterTransferred(od->FindCANopenEntry(0x1008), 0, TRANSFER_READ_REQUESTED), 0u);
}

TEST_F(CardWorker, AnSdoAbortThroughTheCardIsShownWithItsCodeAndText) {
    struct Case {
        const char* name;
        uint16_t index;
        uint8_t direction;
        uint8_t value; // written
        uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {"read of an object the drive does not have", 0x2FFF, TRANSFER_READ_REQUESTED, 0, 0x06020000,
         "ObjID=0x2fff Sub=0 CCD=CCD_UPLOAD \r\nErrorCode 0x06020000 (Object does not exist in the object dictionary.) "},
        {"write of a mode the drive refuses", 0x6060, TRANSFER_WRITE_REQUESTED, 5, 0x06090030,
         "ObjID=0x6060 Sub=0 CCD=CCD_DOWNLOAD \r\nErrorCode 0x06090030 (Value range of parameter exceeded.) "},
    };
    runToRunning();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CError::Reset();
        CCANopenEntry* e = od->FindCANopenEntry(c.index);
        ASSERT_NE(e, nullptr);
        if (c.direction == TRANSFER_WRITE_REQUESTED) {
            std::vector<uint8_t> bytes = e->GetValueBytes();
            ASSERT_FALSE(bytes.empty());
            bytes[0] = c.value;
            e->SetValueBytes(bytes);
        }
        EXPECT_EQ(od->WaitUntilParameterTransferred(e, 0, c.direction), c.code);
        EXPECT_EQ(e->GetError(), 1);
        EXPECT_EQ(od->GetLastSdoFailure().abortCode, c.code);
        EXPECT_EQ(CError::GetErrNum(), 14);
        EXPECT_FALSE(CError::IsFatal());
        EXPECT_TRUE(statusHas(std::string("SDO processing error. SDO No.: 0. ") + c.text)) << od->GetStatusText();
        EXPECT_EQ(od->GetState(), STATE_RUNNING);
    }
    // The refusals leave the directory working.
    CCANopenEntry* accel = od->FindCANopenEntry(0x6083);
    std::vector<uint8_t> bytes = accel->GetValueBytes();
    bytes.assign({0x30, 0x75, 0, 0}); // 30000
    accel->SetValueBytes(bytes);
    EXPECT_EQ(od->WaitUntilParameterTransferred(accel, 0, TRANSFER_WRITE_REQUESTED), 0u);
    EXPECT_EQ(od->WaitUntilParameterTransferred(accel, 0, TRANSFER_READ_REQUESTED), 0u);
    EXPECT_EQ(accel->GetValue(0), 30000u);
}

// The service page on the master card: its first activation sets the
// card's receive filter for the slave's SDO answers, and from then on the
// worker's transfers run through the control's own SDO client over single
// frames (a segmented upload and an expedited download); the value written
// that way is what the drive gives back.
TEST_F(CardWorker, AfterTheServicePageBecameActiveTransfersRunOverSingleFrames) {
    cardtest::openTrace();
    const std::string& traceFile = cardtest::traceFile();
    const uint8_t level = GetTraceLevel();
    struct RestoreLevel {
        uint8_t level;
        ~RestoreLevel() {
            SetTraceLevel(level);
            CCANopenHilscher::bFilterConfigured.store(false);
        }
    } restore{level};
    auto traced = [&](size_t from, const std::string& line) {
        return testenv::readFile(traceFile).find(testenv::traceFileForm(line), from) != std::string::npos;
    };

    runToRunning();
    ASSERT_FALSE(CCANopenHilscher::bFilterConfigured.load());
    pages::HeadlessServiceHost host(clock);
    pages::CServiceDlg page(*od, host, nullptr, &clock);
    std::atomic<bool> latch{false};
    page.SetReceiveFilterLatch(latch);
    size_t from = testenv::readFile(traceFile).size();
    CError::Reset(); // what the start-up left (a missing object)
    page.OnSetActive();
    EXPECT_TRUE(CCANopenHilscher::bFilterConfigured.load());
    EXPECT_TRUE(traced(from, "\r\nSDO Receive Filter konfiguriert"));
    EXPECT_EQ(CError::GetErrNum(), 0) << CError::GetErrText();

    SetTraceLevel(5);
    from = testenv::readFile(traceFile).size();
    CCANopenEntry* name = od->FindCANopenEntry(0x1008);
    CCANopenEntry* accel = od->FindCANopenEntry(0x6083);
    ASSERT_NE(name, nullptr);
    ASSERT_NE(accel, nullptr);
    EXPECT_EQ(od->WaitUntilParameterTransferred(name, 0, TRANSFER_READ_REQUESTED), 0u);
    const std::vector<uint8_t> nameBytes = name->GetValueBytes();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(nameBytes.data())), "VPD-480");
    accel->SetValueBytes({0x39, 0x30, 0, 0}); // 12345
    std::string error;
    EXPECT_EQ(od->CANWriteObject(accel, &error), 0) << error;
    EXPECT_TRUE(traced(from, "\nCCANopenHilscher::DoSynchSDORequestTransparent: bNodeID=5, SDO UPLOAD, Obj=0x1008"));
    EXPECT_TRUE(traced(from, "\nCCANopenHilscher::DoSynchSDORequestTransparent: bNodeID=5, SDO_DOWNLOAD, Obj=0x6083"));
    EXPECT_FALSE(traced(from, "\nCCANopenHilscher::DoSynchSDORequest: bNodeID=5"));

    // The drive holds it: read back from the drive into a cleared entry.
    accel->SetValueBytes({0, 0, 0, 0});
    EXPECT_EQ(od->WaitUntilParameterTransferred(accel, 0, TRANSFER_READ_REQUESTED), 0u);
    EXPECT_EQ(accel->GetValue(0), 12345u);

    // Later activations leave the card alone.
    page.OnKillActive();
    from = testenv::readFile(traceFile).size();
    page.OnSetActive();
    EXPECT_FALSE(traced(from, "\r\nSDO Receive Filter konfiguriert"));
    page.OnKillActive();
}

// Stopping the card's scan: nothing more is asked once the stop is seen,
// the answers already asked for still count, the drive found so far is
// offered and runs when chosen, and the trace says the scan was cut short.
TEST_F(CardWorker, AStoppedScanOffersTheDriveFoundSoFarAndRunsIt) {
    cardtest::openTrace();
    const size_t from = testenv::readFile(cardtest::traceFile()).size();
    od = std::make_unique<CCANopenODHilscher>(settings::settings(), testenv::libDir());
    od->SetClock(&clock);
    g_pOD = od.get();
    od->StartThread(&view, &CCANopenODHilscher::StartupRoutine, od.get());
    // The stop is pressed once the card has asked its first nodes (the
    // drive at node 5 among them).
    ASSERT_TRUE(waitFor([&] {
        const ProgressSnapshot s = od->GetProgress();
        return (s.active && s.done > kNode) || od->GetState() == STATE_FATAL_ERROR;
    })) << od->GetStatusText();
    const ProgressSnapshot during = od->GetProgress();
    ASSERT_TRUE(during.cancellable);
    ASSERT_TRUE(od->Progress().RequestCancel());

    ASSERT_TRUE(waitFor([&] {
        return od->GetState() == STATE_WAITING_FOR_SLAVE_SELECTION || od->GetState() == STATE_FATAL_ERROR;
    })) << od->GetStatusText();
    ASSERT_EQ(od->GetState(), STATE_WAITING_FOR_SLAVE_SELECTION) << od->GetStatusText();
    const ProgressSnapshot after = od->GetProgress();
    EXPECT_FALSE(after.active);
    EXPECT_TRUE(after.endedByCancel);
    // Cut short: the second pass was never begun.
    EXPECT_EQ(after.total, 2u * 127u);
    EXPECT_LE(after.done, 127u);
    ASSERT_EQ(od->GetNumberOfDevices(), 1);
    EXPECT_EQ(od->GetDevice(0), kNode);
    EXPECT_NE(testenv::readFile(cardtest::traceFile())
                  .find(testenv::traceFileForm("\nBus scan cancelled. Slaves found so far: 1"), from),
              std::string::npos);

    od->SetDevice(kNode);
    ASSERT_TRUE(waitFor([&] { return od->GetState() == STATE_RUNNING || od->GetState() == STATE_FATAL_ERROR; }));
    EXPECT_EQ(od->GetState(), STATE_RUNNING) << od->GetStatusText();
}
