// The bus scan: two passes over every node id, the master moving to a
// free id between them, and the identity of each slave found. Each scan
// polls 126 node ids twice with their SDO time-out (virtual time: the
// fixture's clock).
#include <atomic>
#include <mutex>
#include <vector>

#include "OdFixture.h"

using namespace odtest;

TEST_F(OdWorkerTest, ScanFindsSlavesInBothPassesAndMovesTheMaster) {
    // Node 2 is the master's own id in the first pass; node 3 has no name.
    for (uint8_t node : {2, 3, 5}) {
        SimSlave& s = driveSlave(node);
        if (node == 3)
            s.set(0x1008, 0, {});
        if (node == 3)
            s.failWith(0x1008, 0, 0x06020000);
        s.setU32(0x1018, 4, node);
    }
    start();
    ASSERT_TRUE(waitState(STATE_WAITING_FOR_SLAVE_SELECTION, 120000)) << od->GetStatusText();
    plat::ViewMessage m;
    EXPECT_TRUE(view.waitFor([](const plat::ViewMessage& v) { return v.msg == WM_OD_SELECT_SLAVE; }, 0, &m));

    // In the order found: 3 and 5 in the first pass, 2 in the second.
    ASSERT_EQ(od->GetNumberOfDevices(), 3);
    EXPECT_EQ(od->GetDevice(0), 3);
    EXPECT_EQ(od->GetDevice(1), 5);
    EXPECT_EQ(od->GetDevice(2), 2);
    // The lowest id from 2 whose own and next ids are both free.
    EXPECT_EQ(master.OwnNodeId(), 6);
    EXPECT_EQ(od->GetSlaveIdentityText(3),
              "DeviceName=-\r\nDeviceType=0x00020192\r\nVendorID=0x00000000\r\nProductCode=0x00000000\r\n"
              "RevisionNumber=0x00000000\r\nSerialNumber=0x00000000");
    EXPECT_EQ(od->GetSlaveIdentityText(5),
              "DeviceName=VPD-480\r\nDeviceType=0x00020192\r\nVendorID=0x0000abcd\r\nProductCode=0x00000480\r\n"
              "RevisionNumber=0x00010002\r\nSerialNumber=0x00000005");
    EXPECT_EQ(od->GetSlaveIdentityText(9), " ");
    EXPECT_NE(od->GetStatusText().find("3 Slave"), std::string::npos) << od->GetStatusText();

    // The chosen slave then runs as usual.
    od->SetDevice(5);
    ASSERT_TRUE(waitState(STATE_RUNNING)) << od->GetStatusText();
    EXPECT_EQ(entry(0x1018)->GetValue(4), 5u);
}

// A host may answer the offer of a slave the moment it is posted, before
// the worker's next step: the directory must be waiting for the choice
// by then, or the worker's own state overwrites it and the run stays in
// the selection for good.
TEST_F(OdWorkerTest, ASelectionMadeTheMomentItIsOfferedIsKept) {
    struct InstantHost final : plat::IView {
        std::unique_ptr<CCANopenOD>* od = nullptr;
        std::atomic<int> stateAtOffer{-1};
        void post(uint32_t msg, uintptr_t, intptr_t) override {
            if (msg != WM_OD_SELECT_SLAVE || stateAtOffer.load() >= 0)
                return;
            stateAtOffer = (*od)->GetState();
            (*od)->SetDevice(kSlave);
        }
    };
    driveSlave();
    for (const bool remembered : {false, true}) {
        SCOPED_TRACE(remembered ? "remembered slave" : "bus scan");
        if (remembered)
            rememberSlave(kSlave);
        InstantHost host;
        host.od = &od;
        WorkerStop stop{od};
        start(&host);
        ASSERT_TRUE(waitFor([&] { return host.stateAtOffer.load() >= 0; }, 120000)) << od->GetStatusText();
        EXPECT_EQ(host.stateAtOffer.load(), STATE_WAITING_FOR_SLAVE_SELECTION);
        ASSERT_TRUE(waitState(STATE_RUNNING)) << od->GetStatusText();
        od->shutDown();
        g_pOD = nullptr;
        od.reset();
    }
}

// Nothing opens a refused adapter again later: the start ends at once
// with a fatal error naming it rather than waiting for good.
TEST_F(OdWorkerTest, AnAdapterThatWillNotOpenEndsTheStartNamingIt) {
    driveSlave();
    bus.refuseOpen = true;
    start();
    ASSERT_TRUE(waitState(STATE_FATAL_ERROR)) << od->GetStatusText();
    EXPECT_TRUE(CError::IsFatal());
    EXPECT_EQ(CError::GetErrNum(), 20);
    EXPECT_NE(CError::GetErrText().find("Der CAN-Adapter socketcan:vcan0 konnte nicht geöffnet werden."),
              std::string::npos)
        << CError::GetErrText();
    EXPECT_TRUE(bus.sent().empty()) << "nothing can have left";
}

TEST_F(OdWorkerTest, EmptyBusEndsWithNoSlaveFound) {
    start();
    ASSERT_TRUE(waitState(STATE_FATAL_ERROR, 120000));
    const std::string status = od->GetStatusText();
    // The last error's text, as the error record words it (time stamp, fatal mark).
    EXPECT_TRUE(status.find("No slave found.") != std::string::npos ||
                status.find("Kein Slave gefunden. ") != std::string::npos)
        << status;
    EXPECT_EQ(CError::GetErrNum(), 5);
}

TEST_F(OdWorkerTest, SlaveThatRefusesDeviceTypeAfterThePollEndsWithError18) {
    SimSlave& s = driveSlave(7);
    int reads = 0;
    s.readHook = [&reads](uint16_t index, uint8_t) -> uint32_t {
        if (index == 0x1000 && ++reads > 1)
            return 0x06020000;
        return 0;
    };
    start();
    ASSERT_TRUE(waitState(STATE_FATAL_ERROR, 120000));
    EXPECT_NE(od->GetStatusText().find("Mandatory Parameter 0x1000 nicht vorhanden"), std::string::npos)
        << od->GetStatusText();
    EXPECT_EQ(CError::GetErrNum(), 18);
}

TEST_F(OdWorkerTest, FoundSlaveThatMissesOneAnswerIsReadAgain) {
    SimSlave& s = driveSlave(7);
    // The scan found the slave by its device type; the identity read that
    // follows meets one stall (no answer within the time-out).
    int requests = 0;
    s.dropRequest = [&requests](const CanFrame& f) {
        return f.data[0] == 0x40 && f.data[1] == 0x00 && f.data[2] == 0x10 && ++requests == 3;
    };
    start();
    ASSERT_TRUE(waitState(STATE_WAITING_FOR_SLAVE_SELECTION, 120000)) << od->GetStatusText();
    EXPECT_EQ(od->GetNumberOfDevices(), 1);
    EXPECT_GE(requests, 4);
}

// The scan on request ("FastScan"): every node id asked at once, the
// answers of one SDO time-out taken together, two passes as above.
class FastScanTest : public OdWorkerTest {
protected:
    void SetUp() override {
        OdWorkerTest::SetUp();
        plat::RegistryStore& reg = settings::settings().store();
        ASSERT_TRUE(reg.createKey(settings::kOptionsKey));
        ASSERT_TRUE(reg.setDword(settings::kOptionsKey, settings::kFastScan, 1));
    }
};

TEST_F(FastScanTest, FindsTheSameSlavesInTheSameOrderAndMovesTheMasterLikeTheSpecifiedScan) {
    for (uint8_t node : {2, 3, 5}) {
        SimSlave& s = driveSlave(node);
        if (node == 3)
            s.failWith(0x1008, 0, 0x06020000);
        s.setU32(0x1018, 4, node);
    }
    const uint32_t begin = clock.tickMs();
    start();
    ASSERT_TRUE(waitState(STATE_WAITING_FOR_SLAVE_SELECTION, 60000)) << od->GetStatusText();
    // Two passes of one time-out each, not 2 x 126 of them (12.6 s).
    EXPECT_LT(clock.tickMs() - begin, 1000u);
    plat::ViewMessage m;
    EXPECT_TRUE(view.waitFor([](const plat::ViewMessage& v) { return v.msg == WM_OD_SELECT_SLAVE; }, 0, &m));
    ASSERT_EQ(od->GetNumberOfDevices(), 3);
    EXPECT_EQ(od->GetDevice(0), 3);
    EXPECT_EQ(od->GetDevice(1), 5);
    EXPECT_EQ(od->GetDevice(2), 2);
    EXPECT_EQ(master.OwnNodeId(), 6);
    EXPECT_EQ(od->GetSlaveIdentityText(5),
              "DeviceName=VPD-480\r\nDeviceType=0x00020192\r\nVendorID=0x0000abcd\r\nProductCode=0x00000480\r\n"
              "RevisionNumber=0x00010002\r\nSerialNumber=0x00000005");
    EXPECT_NE(od->GetStatusText().find("3 Slave"), std::string::npos) << od->GetStatusText();
    // Every node id but the master's own was asked once in each pass.
    size_t polls = 0;
    for (const CanFrame& f : bus.sent())
        if (f.id() > 0x600 && f.id() < 0x680 && f.data[0] == 0x40 && f.data[1] == 0x00 && f.data[2] == 0x10)
            ++polls;
    EXPECT_GE(polls, 2u * 126u);

    od->SetDevice(5);
    ASSERT_TRUE(waitState(STATE_RUNNING)) << od->GetStatusText();
}

TEST_F(FastScanTest, ManyAnswersAtOnceAreAllTakenAndAnAbortIsNoAnswer) {
    // More answers in one burst than the receive queue holds.
    for (uint8_t node = 10; node < 50; ++node)
        driveSlave(node);
    SimSlave& refusing = driveSlave(60);
    refusing.failWith(0x1000, 0, 0x06020000);
    start();
    ASSERT_TRUE(waitState(STATE_WAITING_FOR_SLAVE_SELECTION, 60000)) << od->GetStatusText();
    ASSERT_EQ(od->GetNumberOfDevices(), 40);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(od->GetDevice(static_cast<uint16_t>(i)), 10 + i);
}

TEST_F(FastScanTest, EmptyBusEndsWithNoSlaveFound) {
    start();
    ASSERT_TRUE(waitState(STATE_FATAL_ERROR, 60000));
    EXPECT_EQ(CError::GetErrNum(), 5);
}

// The window's view of a long start-up step: the scan counts the node ids
// of both passes and can be stopped between two polls; the slaves found
// until then are offered and one of them runs as after a whole scan.
TEST_F(OdWorkerTest, StoppedScanOffersTheSlavesFoundSoFarAndTheChosenOneRuns) {
    SimSlave& three = driveSlave(3);
    three.setU32(0x1018, 4, 3);
    driveSlave(9);
    // The user presses the button while node 3 is being polled.
    std::atomic<int> polls{0};
    std::atomic<bool> accepted{false};
    std::atomic<uint32_t> totalSeen{0};
    three.readHook = [&](uint16_t index, uint8_t) -> uint32_t {
        if (index == 0x1000 && polls.fetch_add(1) == 0) {
            const ProgressSnapshot s = od->GetProgress();
            totalSeen = s.total;
            accepted = s.active && s.cancellable && od->Progress().RequestCancel();
        }
        return 0;
    };
    start();
    ASSERT_TRUE(waitState(STATE_WAITING_FOR_SLAVE_SELECTION, 120000)) << od->GetStatusText();
    EXPECT_TRUE(accepted.load());
    EXPECT_EQ(totalSeen.load(), 2u * 127u);
    const ProgressSnapshot after = od->GetProgress();
    EXPECT_FALSE(after.active);
    EXPECT_TRUE(after.endedByCancel);
    EXPECT_EQ(after.done, 3u);
    // Node 9 was never polled: only 3 is offered; the master left the id
    // beside it as after a whole first pass.
    EXPECT_NE(master.OwnNodeId(), 2);
    ASSERT_EQ(od->GetNumberOfDevices(), 1);
    EXPECT_EQ(od->GetDevice(0), 3);

    od->SetDevice(3);
    ASSERT_TRUE(waitState(STATE_RUNNING)) << od->GetStatusText();
    EXPECT_EQ(entry(0x1018)->GetValue(4), 3u);
}

// Reading every value counts its requests and refuses a cancel: a
// directory read in part would show values the drive does not hold.
TEST_F(OdWorkerTest, ValueReadsCountTheirRequestsAndCannotBeStopped) {
    SimSlave& s = driveSlave();
    std::mutex lock;
    std::vector<ProgressSnapshot> seen;
    std::vector<bool> cancels;
    s.readHook = [&](uint16_t index, uint8_t) -> uint32_t {
        if (od && od->GetState() == STATE_GETTING_PARAM_VALUES && (index == 0x1000 || index == 0x1018)) {
            const std::lock_guard guard(lock);
            seen.push_back(od->GetProgress());
            cancels.push_back(od->Progress().RequestCancel());
        }
        return 0;
    };
    runToRunning();
    const std::lock_guard guard(lock);
    ASSERT_GE(seen.size(), 2u);
    for (size_t k = 0; k < seen.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(seen[k].active);
        EXPECT_FALSE(seen[k].cancellable);
        EXPECT_FALSE(cancels[k]);
        EXPECT_GT(seen[k].total, seen[k].done);
        if (k > 0) {
            EXPECT_GT(seen[k].done, seen[k - 1].done);
        }
    }
    EXPECT_FALSE(od->GetProgress().active);
    EXPECT_FALSE(od->GetProgress().endedByCancel);
}
