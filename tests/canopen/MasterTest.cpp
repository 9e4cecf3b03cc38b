// The master stack on an in-process bus, frame by frame against CiA 301:
// boot-up, NMT, node guarding, SYNC, EMCY, PDOs, its own SDO server and
// the SDO client towards a slave.
#include "MasterFixture.h"

#include "canopen/stack/EmcyText.h"
#include "canopen/stack/SdoAbort.h"
#include "canopen/stack/SdoClient.h"
#include "canopen/stack/SdoServer.h"

using namespace mastertest;

namespace {

using Strings = std::vector<std::string>;

TEST_F(MasterTest, StartUpSendsBootUpAndReachesOperational) {
    master.InitCANopen(kMaster);
    EXPECT_EQ(master.ModuleState(), LOCAL_INIT);
    EXPECT_EQ(master.NmtState(), BOOTUP);
    for (int i = 0; i < 10 && master.ModuleState() != STACK_ENABLED; ++i)
        pass();
    EXPECT_EQ(master.ModuleState(), STACK_ENABLED);
    EXPECT_EQ(master.NmtState(), OPERATIONAL);
    // boot-up: 0x700 + node, one byte 0x00
    EXPECT_EQ(heardHex(), Strings{Hex(F(0x702, {0x00}))});
    EXPECT_EQ(port.bitRateKbit, 1000u) << "index 8 is configured when nothing else is";
}

TEST_F(MasterTest, BitRateIndexAboveEightKeepsTheStacksOwn) {
    master.SetBaudrateIndex(9);
    startUp();
    EXPECT_EQ(master.BaudrateIndex(), 4);
    EXPECT_EQ(port.bitRateKbit, 125u);
}

TEST_F(MasterTest, MissingPortLibraryNeverLeavesWaitForStartup) {
    port.failLoad = true;
    master.InitCANopen(kMaster);
    run(200, 5);
    EXPECT_EQ(master.LoadError(), 17);
    EXPECT_EQ(master.ModuleState(), WAIT_FOR_STARTUP);
    EXPECT_TRUE(heard().empty());
}

struct NmtRow {
    uint8_t command, node;
    Bytes frame;
    uint32_t expected; // expected state of the guarded node afterwards
};

// NMT module control: COB-ID 0x000, two bytes: command specifier, node id.
const NmtRow kNmtRows[] = {
    {1, kSlave, {0x01, kSlave}, 5},     {2, kSlave, {0x02, kSlave}, 4},     {128, kSlave, {0x80, kSlave}, 127},
    {129, kSlave, {0x81, kSlave}, 127}, {130, kSlave, {0x82, kSlave}, 127}, {1, 0, {0x01, 0x00}, 5},
    {2, 9, {0x02, 0x09}, 127}, // another node: the guarded one keeps its state
};

TEST_F(MasterTest, NmtCommandFrames) {
    startUp();
    ASSERT_EQ(master.gNdm_AddNode(kSlave), 1);
    for (const auto& row : kNmtRows) {
        SCOPED_TRACE(int(row.command));
        ASSERT_TRUE(master.SendNmtCommand(row.command, row.node));
        settle();
        EXPECT_EQ(heardHex(), Strings{Hex(F(0x000, row.frame))});
        EXPECT_EQ(master.gNdm_GetExpectedState(1), row.expected);
        ASSERT_TRUE(master.SendNmtCommand(128, kSlave));
        settle();
        heard();
    }
}

// The command is only sent once it is in the transmit queue: a full queue
// is reported, and the NMT master works again once the queue drained.
TEST_F(MasterTest, NmtCommandThatCannotBeHandedOverFails) {
    startUp();
    port.failSend = true;
    int accepted = 0;
    while (accepted < 40 && master.SendNmtCommand(1, kSlave))
        ++accepted;
    EXPECT_EQ(accepted, 31) << "the queue holds 31 frames";
    EXPECT_FALSE(master.SendNmtCommand(2, kSlave));
    port.failSend = false;
    settle();
    EXPECT_EQ(heard().size(), 31u);
    EXPECT_TRUE(master.SendNmtCommand(2, kSlave));
    settle();
    EXPECT_EQ(heardHex(), Strings{Hex(F(0x000, {0x02, kSlave}))});
}

TEST_F(MasterTest, NmtForTheOwnNodeIsAppliedLocally) {
    startUp();
    ASSERT_TRUE(master.SendNmtCommand(128, kMaster));
    settle();
    EXPECT_EQ(master.NmtState(), PRE_OPERATIONAL);
    EXPECT_TRUE(heard().empty()) << "nothing is sent for the own node";
    ASSERT_TRUE(master.SendNmtCommand(2, kMaster));
    settle();
    EXPECT_EQ(master.NmtState(), STOPPED);
    ASSERT_TRUE(master.SendNmtCommand(1, kMaster));
    settle();
    EXPECT_EQ(master.NmtState(), OPERATIONAL);
}

TEST_F(MasterTest, ReceivedNmtForAnotherNodeIsIgnored) {
    startUp();
    say(F(0x000, {0x80, 0x07}));
    settle();
    EXPECT_EQ(master.NmtState(), OPERATIONAL);
    say(F(0x000, {0x80, 0x00}));
    settle();
    EXPECT_EQ(master.NmtState(), PRE_OPERATIONAL) << "node 0 addresses every node";
    say(F(0x000, {0x01, kMaster}));
    settle();
    EXPECT_EQ(master.NmtState(), OPERATIONAL);
}

// Node guarding of this node: a remote frame on 0x700 + node is answered
// with the NMT state in bits 0-6 and a toggle in bit 7 that starts at 0.
TEST_F(MasterTest, AnswersGuardingRequestsWithStateAndToggle) {
    startUp();
    say(Rtr(0x702, 1));
    settle();
    say(Rtr(0x702, 1));
    settle();
    ASSERT_TRUE(master.SendNmtCommand(128, kMaster));
    settle();
    say(Rtr(0x702, 1));
    settle();
    EXPECT_EQ(heardHex(), (Strings{Hex(F(0x702, {0x05})), Hex(F(0x702, {0x85})), Hex(F(0x702, {0x7F}))}));
}

// Guarding of the slave: remote request 0x700 + node with length 1.
TEST_F(MasterTest, GuardsTheSlaveWithRemoteRequests) {
    startUp();
    std::vector<uint32_t> events;
    ASSERT_EQ(master.gNdm_AddNode(kSlave), 1);
    ASSERT_TRUE(master.gNdm_ActivateGuarding(
        1, 500, 1, [&](uint8_t slot) { events.push_back(master.gNdm_GetGuardingState(slot)); }));
    run(500, 5);
    EXPECT_EQ(heardHex(), Strings{Hex(Rtr(0x705, 1))});
    say(F(0x705, {0x7F})); // pre-operational, toggle 0
    run(500, 5);
    EXPECT_EQ(heardHex(), Strings{Hex(Rtr(0x705, 1))});
    say(F(0x705, {0xFF})); // toggle 1
    run(500, 5);
    heard();
    say(F(0x705, {0xFF})); // toggle 1 again: expected 0
    settle();
    EXPECT_EQ(master.gNdm_GetGuardingState(1), GUARD_TOGGLE_ERROR);
    EXPECT_EQ(events, (std::vector<uint32_t>{GUARD_TOGGLE_ERROR}));
}

TEST_F(MasterTest, GuardingStateMismatchIsReportedOnce) {
    startUp();
    std::vector<uint32_t> events;
    ASSERT_EQ(master.gNdm_AddNode(kSlave), 1);
    ASSERT_TRUE(master.gNdm_ActivateGuarding(
        1, 500, 1, [&](uint8_t slot) { events.push_back(master.gNdm_GetGuardingState(slot)); }));
    run(500, 5);
    say(F(0x705, {0x05})); // operational, expected pre-operational
    settle();
    EXPECT_EQ(master.gNdm_GetGuardingState(1), GUARD_STATE_MISMATCH);
    EXPECT_EQ(master.gNdm_GetExpectedState(1), 5u);
    run(500, 5);
    say(F(0x705, {0x85}));
    settle();
    EXPECT_EQ(master.gNdm_GetGuardingState(1), GUARD_ACTIVE);
    EXPECT_EQ(events, (std::vector<uint32_t>{GUARD_STATE_MISMATCH}));
}

// The heartbeat consumer: no remote requests; each heartbeat restarts
// twice the producer time; a state other than the expected one is told
// once; silence for that time is a lost node, told once; a local NMT
// reset keeps the supervision.
TEST_F(MasterTest, HeartbeatConsumerSupervisesWithoutRemoteRequests) {
    startUp();
    EXPECT_FALSE(master.gNdm_ActivateHeartbeat(1, 100, nullptr)) << "no node in the slot";
    ASSERT_EQ(master.gNdm_AddNode(kSlave), 1);
    EXPECT_FALSE(master.gNdm_ActivateHeartbeat(1, 0, nullptr)) << "no producer time";
    EXPECT_FALSE(master.gNdm_ActivateHeartbeat(0, 100, nullptr));
    std::vector<uint32_t> events;
    ASSERT_TRUE(master.gNdm_ActivateHeartbeat(
        1, 100, [&](uint8_t slot) { events.push_back(master.gNdm_GetGuardingState(slot)); }));
    EXPECT_TRUE(master.gNdm_IsHeartbeat(1));
    for (int beat = 0; beat < 10; ++beat) {
        run(190, 5);
        say(F(0x705, {0x7F}));
        settle();
    }
    EXPECT_EQ(master.gNdm_GetGuardingState(1), GUARD_ACTIVE);
    EXPECT_TRUE(events.empty());
    for (const auto& f : heard())
        EXPECT_FALSE(f.remote() && f.id() == 0x705) << "a remote request was sent";

    say(F(0x705, {0x05})); // operational, expected pre-operational
    settle();
    EXPECT_EQ(events, (std::vector<uint32_t>{GUARD_STATE_MISMATCH}));
    EXPECT_EQ(master.gNdm_GetExpectedState(1), 5u);

    // A local reset of the master's own node keeps the consumer.
    ASSERT_TRUE(master.SendNmtCommand(nmt::kResetCommunication, kMaster));
    for (int i = 0; i < 10 && master.NmtState() != OPERATIONAL; ++i)
        pass();
    settle();
    EXPECT_TRUE(master.gNdm_IsHeartbeat(1));

    events.clear();
    run(190, 5);
    EXPECT_TRUE(events.empty());
    run(30, 5); // 220 ms without a heartbeat: lost
    EXPECT_EQ(events, (std::vector<uint32_t>{GUARD_NODE_LOST}));
    run(1000, 5);
    EXPECT_EQ(events.size(), 1u) << "supervision stops once the node is lost";
}

// With guard time 500 ms and life time factor 1 the callback sees state 2
// after the first missing answer and 3 after the second; the timing follows
// the clock, not the number of timer steps.
TEST_F(MasterTest, SilentSlaveIsDeclaredLostByTheClock) {
    for (uint32_t step : {5u, 23u, 97u}) {
        SCOPED_TRACE(step);
        startUp();
        std::vector<uint32_t> events;
        uint32_t lostAt = 0, elapsed = 0;
        ASSERT_EQ(master.gNdm_AddNode(kSlave), 1);
        ASSERT_TRUE(master.gNdm_ActivateGuarding(1, 500, 1, [&](uint8_t slot) {
            events.push_back(master.gNdm_GetGuardingState(slot));
            if (events.back() == GUARD_NODE_LOST)
                lostAt = elapsed;
        }));
        for (; elapsed < 4000; elapsed += step) {
            clock.advance(step);
            pass();
        }
        EXPECT_EQ(events, (std::vector<uint32_t>{GUARD_ANSWER_MISSING, GUARD_NODE_LOST}));
        EXPECT_GE(lostAt, 1300u);
        EXPECT_LE(lostAt, 1800u);
        size_t requests = 0;
        for (const auto& f : heard())
            requests += f.id() == 0x705 && f.remote();
        EXPECT_EQ(requests, 2u) << "supervision stops once the node is lost";
        master.gNdm_RemoveNode(0);
    }
}

// The state the supervised node last said, heartbeat and guarding alike:
// the toggle bit is no part of it, a boot-up is 0, remote frames and other
// nodes' frames say nothing, and an NMT command of another master is not
// taken for the node's state until the node itself reports it.
TEST_F(MasterTest, RemembersTheStateTheNodeReports) {
    struct Step {
        CanFrame frame;
        int state; // reported after it
        const char* why;
    };
    struct Case {
        const char* name;
        bool heartbeat;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"heartbeat",
         true,
         {{F(0x705, {0x00}), 0, "boot-up"},
          {F(0x705, {0x7F}), 127, "pre-operational"},
          {F(0x705, {0x05}), 5, "operational"},
          {F(0x000, {0x80, kSlave}), 5, "another master's command alone"},
          {F(0x705, {0x7F}), 127, "the node obeyed it"},
          {F(0x706, {0x04}), 127, "another node's heartbeat"},
          {Rtr(0x705, 1), 127, "a remote request"},
          {F(0x705, {0x04}), 4, "stopped"}}},
        {"guarding",
         false,
         {{F(0x705, {0x7F}), 127, "pre-operational, toggle 0"},
          {F(0x705, {0x85}), 5, "operational, toggle 1"},
          {F(0x000, {0x80, kSlave}), 5, "another master's command alone"},
          {F(0x705, {0x7F}), 127, "the node obeyed it"},
          {F(0x706, {0x85}), 127, "another node's answer"},
          {Rtr(0x705, 1), 127, "a remote request"},
          {F(0x705, {0x84}), 4, "stopped, toggle 1"},
          {F(0x705, {0x00}), 0, "boot-up"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startUp();
        ASSERT_EQ(master.gNdm_AddNode(kSlave), 1);
        ASSERT_TRUE(c.heartbeat ? master.gNdm_ActivateHeartbeat(1, 1000, nullptr)
                                : master.gNdm_ActivateGuarding(1, 500, 1, nullptr));
        run(20, 5);
        EXPECT_EQ(master.gNdm_GetReportedState(1), -1) << "nothing heard yet";
        EXPECT_EQ(master.gNdm_GetReportedState(0), -1) << "the status slot holds no node";
        for (const Step& step : c.steps) {
            say(step.frame);
            run(20, 5);
            EXPECT_EQ(master.gNdm_GetReportedState(1), step.state) << step.why;
        }
        master.gNdm_RemoveNode(0);
        EXPECT_EQ(master.gNdm_GetReportedState(1), -1) << "the node was removed";
    }
}

// A supervision started again forgets the state until the node reports
// anew; a node that is not supervised is not listened to; a node given up
// for lost still tells its state when it speaks again.
TEST_F(MasterTest, ReportedStateIsForgottenWhenTheSupervisionStartsAgain) {
    startUp();
    ASSERT_EQ(master.gNdm_AddNode(kSlave), 1);
    ASSERT_TRUE(master.gNdm_ActivateGuarding(1, 500, 1, nullptr));
    say(F(0x705, {0x05}));
    settle();
    ASSERT_EQ(master.gNdm_GetReportedState(1), 5);

    ASSERT_TRUE(master.gNdm_ActivateHeartbeat(1, 100, nullptr));
    EXPECT_EQ(master.gNdm_GetReportedState(1), -1) << "heartbeat instead of guarding";
    say(F(0x705, {0x05}));
    settle();
    EXPECT_EQ(master.gNdm_GetReportedState(1), 5);

    run(300, 5); // no heartbeat for more than twice the producer time
    ASSERT_EQ(master.gNdm_GetGuardingState(1), GUARD_NODE_LOST);
    EXPECT_EQ(master.gNdm_GetReportedState(1), 5) << "losing the node is no report of it";
    say(F(0x705, {0x7F}));
    settle();
    EXPECT_EQ(master.gNdm_GetReportedState(1), 127);
    EXPECT_EQ(master.gNdm_GetGuardingState(1), GUARD_NODE_LOST) << "a lost node stays lost";

    ASSERT_TRUE(master.gNdm_DeactivateGuarding(1));
    EXPECT_EQ(master.gNdm_GetReportedState(1), -1) << "no supervision";
    say(F(0x705, {0x05}));
    settle();
    EXPECT_EQ(master.gNdm_GetReportedState(1), -1) << "heard without supervision";

    ASSERT_TRUE(master.gNdm_ActivateGuarding(1, 500, 1, nullptr));
    say(F(0x705, {0x05}));
    settle();
    ASSERT_EQ(master.gNdm_GetReportedState(1), 5);
    master.gNdm_Init();
    EXPECT_EQ(master.gNdm_GetReportedState(1), -1) << "the supervision begins anew";
}

TEST_F(MasterTest, AddNodeRefusesInvalidIds) {
    startUp();
    EXPECT_EQ(master.gNdm_AddNode(0), 0);
    EXPECT_EQ(master.gNdm_AddNode(128), 0);
    EXPECT_EQ(master.gNdm_AddNode(kMaster), 0);
    EXPECT_EQ(master.gNdm_GetStatus(0), NDM_INVALID_NODE);
    EXPECT_EQ(master.gNdm_AddNode(kSlave), 1);
    EXPECT_EQ(master.gNdm_AddNode(kSlave), 1);
    EXPECT_EQ(master.gNdm_GetStatus(1), NDM_NODE_ALREADY_ADDED);
    EXPECT_EQ(master.gNdm_AddNode(9), 0);
    EXPECT_EQ(master.gNdm_GetStatus(0), NDM_NO_FREE_SLOT);
}

// SYNC: COB-ID 0x080 without data, one per period.
TEST_F(MasterTest, SyncProducerSendsOnePerPeriod) {
    startUp();
    master.SetSyncPeriod(100);
    master.EnableSyncProducer();
    run(1000, 5);
    auto frames = heard();
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames)
        EXPECT_EQ(Hex(f), Hex(F(0x080, {})));
    EXPECT_GE(frames.size(), 9u);
    EXPECT_LE(frames.size(), 11u);
    master.DisableSyncProducer();
    run(500, 5);
    EXPECT_TRUE(heard().empty());
}

// The timer works in steps of at least 5 ms; a reload that dropped the
// overshoot of each step would stretch every period by it (6 ms steps:
// one SYNC every 102 ms).
TEST_F(MasterTest, SyncPeriodHoldsWhenTimerStepsOvershoot) {
    startUp();
    master.SetSyncPeriod(100);
    master.EnableSyncProducer();
    run(10000, 3);
    const size_t n = heard().size();
    EXPECT_GE(n, 99u);
    EXPECT_LE(n, 101u);
}

// EMCY: 0x080 + node, error code (low byte first), error register, 5 bytes
// manufacturer-specific.
TEST_F(MasterTest, EmergencyOfAnotherNodeIsRecorded) {
    startUp();
    say(F(0x085, {0x21, 0x21, 0x03, 0, 0, 0, 0, 0}));
    settle();
    auto e = master.TakeEmergency();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->node, kSlave);
    EXPECT_EQ(e->errorCode, 0x2121);
    EXPECT_EQ(e->errorRegister, 0x03);
    EXPECT_EQ(
        GetEmcyText(e->errorRegister, e->errorCode, 1),
        "\r\nErrorCode: Current, device input side.Earth leakage phase L1  \r\nErrorRegister: Generic error. Current. ");
    EXPECT_FALSE(master.TakeEmergency().has_value());
}

// The master's own dictionary through its SDO server, read and written by
// a client on the peer.
class OwnDictionaryTest : public MasterTest {
protected:
    std::vector<CanFrame> requests;
    SdoClient client{[this](const CanFrame& f) {
        say(f);
        return true;
    }};

    void SetUp() override {
        MasterTest::SetUp();
        startUp();
        client.init();
        ASSERT_TRUE(client.enable(kMaster));
    }
    void exchange() {
        for (int i = 0; i < 64 && client.busy(); ++i) {
            pass();
            for (const auto& f : heard())
                if (f.id() == 0x580u + kMaster)
                    client.onResponse(f);
        }
    }
    Bytes read(uint16_t index, uint8_t sub) {
        EXPECT_TRUE(client.prepare(index, sub, 256));
        EXPECT_TRUE(client.upload());
        exchange();
        return client.completion() == SdoClient::Succeeded ? client.data() : Bytes{0xEE};
    }
    uint32_t write(uint16_t index, uint8_t sub, Bytes value) {
        EXPECT_TRUE(client.prepare(index, sub, static_cast<uint32_t>(value.size())));
        EXPECT_TRUE(client.download(value.data()));
        exchange();
        return client.completion() == SdoClient::Succeeded ? 0 : client.abortCode();
    }
};

TEST_F(OwnDictionaryTest, ReadsItsObjects) {
    EXPECT_EQ(read(0x1000, 0), (Bytes{0x91, 0x01, 0x00, 0x00}));
    EXPECT_EQ(read(0x1001, 0), (Bytes{0x00}));
    EXPECT_EQ(read(0x1008, 0), (Bytes{'D', 'I', 'Z', 'E'}));
    EXPECT_EQ(read(0x1009, 0), (Bytes{'p', 'l', 'a', 't', 'f', 'o', 'r', 'm'}));
    EXPECT_EQ(read(0x100A, 0), (Bytes{'V', 'e', 'r', 's', 'i', 'o', 'n', ' ', '4', '.', '1'}));
    EXPECT_EQ(read(0x1018, 0), (Bytes{4}));
    EXPECT_EQ(read(0x1018, 3), (Bytes{0x0C, 0x0B, 0x0A, 0x09}));
    EXPECT_EQ(read(0x1405, 0), (Bytes{2}));
    EXPECT_EQ(read(0x1800, 0), (Bytes{5}));
    EXPECT_EQ(read(0x1F80, 0), (Bytes{0x80, 0, 0, 0}));
}

TEST_F(OwnDictionaryTest, RefusesWhatItDoesNotHave) {
    EXPECT_EQ(write(0x1000, 0, {1, 2, 3, 4}), 0x06010002u);
    EXPECT_EQ(read(0x2000, 0), (Bytes{0xEE}));
    EXPECT_EQ(client.abortCode(), 0x06020000u);
    EXPECT_EQ(read(0x1018, 5), (Bytes{0xEE}));
    EXPECT_EQ(client.abortCode(), 0x06090011u);
    EXPECT_EQ(read(0x0FFF, 0), (Bytes{0xEE}));
    EXPECT_EQ(client.abortCode(), 0x06020000u);
    EXPECT_EQ(write(0x1017, 0, {1, 2, 3, 4}), 0x06070012u);
}

TEST_F(OwnDictionaryTest, HeartbeatTimeStartsTheHeartbeat) {
    ASSERT_EQ(write(0x1017, 0, {100, 0}), 0u);
    EXPECT_EQ(read(0x1017, 0), (Bytes{100, 0}));
    heard();
    run(1000, 5);
    auto frames = heard();
    ASSERT_GE(frames.size(), 9u);
    EXPECT_LE(frames.size(), 11u);
    for (const auto& f : frames)
        EXPECT_EQ(Hex(f), Hex(F(0x702, {0x05})));
}

TEST_F(OwnDictionaryTest, SyncPeriodObjectDrivesTheProducer) {
    ASSERT_EQ(write(0x1006, 0, {0x50, 0xC3, 0, 0}), 0u); // 50000 us
    master.EnableSyncProducer();
    heard();
    run(500, 5);
    auto frames = heard();
    EXPECT_GE(frames.size(), 9u);
    EXPECT_LE(frames.size(), 11u);
}

TEST_F(OwnDictionaryTest, StoppedNodeDoesNotServe) {
    ASSERT_TRUE(master.SendNmtCommand(2, kMaster));
    settle();
    heard();
    ASSERT_TRUE(client.prepare(0x1000, 0, 4));
    ASSERT_TRUE(client.upload());
    settle();
    EXPECT_TRUE(heard().empty());
}

// The master's SDO client towards a server on the peer.
TEST_F(MasterTest, ClientReadsAndWritesTheSlave) {
    startUp();
    sdotest::MapDictionary od;
    od.at(0x1008, 0).value = Bytes{'V', 'e', 'l', 'm', 'o', 'r', 'a', ' ', 'D', 'r', 'i', 'v', 'e'};
    od.at(0x6040, 0).value = Bytes{0, 0};
    SdoServer server(od, kSlave);
    ASSERT_TRUE(master.gSdoC_Enable(kSlave));
    auto serve = [&] {
        for (int i = 0; i < 64 && master.sdoClient().busy(); ++i) {
            pass();
            for (const auto& f : heard())
                if (f.id() == 0x600u + kSlave)
                    if (auto r = server.onRequest(f))
                        say(*r);
        }
    };
    ASSERT_TRUE(master.SDO_Prepare_Transfer(0x1008, 0, 64));
    ASSERT_TRUE(master.gSdoC_Upload());
    serve();
    ASSERT_EQ(master.sdoClient().completion(), SdoClient::Succeeded);
    EXPECT_EQ(master.sdoClient().data(), od.at(0x1008, 0).value);
    EXPECT_EQ(master.gSdoC_GetByteCount(), 13u);

    uint8_t cw[2] = {0x0F, 0x00};
    ASSERT_TRUE(master.SDO_Prepare_Transfer(0x6040, 0, 2));
    ASSERT_TRUE(master.gSdoC_Download(cw));
    serve();
    ASSERT_EQ(master.sdoClient().completion(), SdoClient::Succeeded);
    EXPECT_EQ(od.at(0x6040, 0).value, (Bytes{0x0F, 0x00}));

    ASSERT_TRUE(master.SDO_Prepare_Transfer(0x6041, 0, 2));
    ASSERT_TRUE(master.gSdoC_Upload());
    serve();
    EXPECT_EQ(master.sdoClient().completion(), SdoClient::Failed);
    EXPECT_EQ(master.gSdoC_GetAbortCode(), 0x06020000u);
}

TEST_F(MasterTest, ClientTimesOutOnASilentSlave) {
    startUp();
    ASSERT_TRUE(master.gSdoC_Enable(kSlave));
    master.SetSdoTimeout(300);
    ASSERT_TRUE(master.SDO_Prepare_Transfer(0x1000, 0, 4));
    ASSERT_TRUE(master.gSdoC_Upload());
    run(290, 5);
    EXPECT_TRUE(master.sdoClient().busy());
    run(20, 5);
    EXPECT_EQ(master.sdoClient().completion(), SdoClient::Failed);
    EXPECT_EQ(master.gSdoC_GetAbortCode(), 0x05040000u);
    auto frames = heardHex();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], Hex(F(0x605, {0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x05})));
}

// The time-out counts from the request's frame, not from the timer step
// before it: a request sent 4 ms after a step must not lose those 4 ms.
TEST_F(MasterTest, ClientTimeOutCountsFromTheRequest) {
    startUp();
    ASSERT_TRUE(master.gSdoC_Enable(kSlave));
    master.SetSdoTimeout(50);
    run(5, 5); // a timer step now
    clock.advance(4);
    pass(); // too early for the next step
    ASSERT_TRUE(master.SDO_Prepare_Transfer(0x1000, 0, 4));
    ASSERT_TRUE(master.gSdoC_Upload());
    run(49, 1);
    EXPECT_TRUE(master.sdoClient().busy());
    run(10, 1);
    EXPECT_EQ(master.sdoClient().completion(), SdoClient::Failed);
    EXPECT_EQ(master.gSdoC_GetAbortCode(), 0x05040000u);
}

// PDOs: the master's TPDO carries the output image, its RPDO fills the
// input image.
TEST_F(MasterTest, PdosCarryTheProcessImages) {
    startUp();
    PdoMapRecord tx;
    tx.index = 0x6040;
    tx.subindex = 0;
    tx.pdo = 0;
    tx.bits = 16;
    tx.transmissionType = 255;
    tx.cobId = 0x200 + kSlave;
    tx.position = 0;
    PdoMapRecord rx;
    rx.index = 0x6041;
    rx.subindex = 0;
    rx.pdo = 0;
    rx.bits = 16;
    rx.transmissionType = 255;
    rx.cobId = 0x180 + kSlave;
    rx.position = 0;
    master.SetPdoMapLists({tx}, {rx});
    master.SetupPdoTables();
    master.ConfigureRpdos();
    master.ConfigureTpdos();
    settle();
    heard();
    master.OutputImage()[0] = 0x0F;
    master.OutputImage()[1] = 0x00;
    settle();
    EXPECT_EQ(heardHex(), Strings{Hex(F(0x205, {0x0F, 0x00}))});
    settle();
    EXPECT_TRUE(heard().empty()) << "an unchanged image sends nothing";
    say(F(0x185, {0x37, 0x02}));
    settle();
    EXPECT_EQ(master.InputImage()[0], 0x37);
    EXPECT_EQ(master.InputImage()[1], 0x02);
}

} // namespace

namespace {

// Every index and subindex the node's dictionary serves, and the gaps
// between them, through its SDO server.
TEST_F(OwnDictionaryTest, EveryServedObjectAndTheGaps) {
    struct Range {
        uint16_t first, last;
        std::vector<uint8_t> subs;
        std::vector<uint8_t> missing;
    };
    const Range ranges[] = {
        {0x1400, 0x1407, {0, 1, 2}, {3}},          {0x1600, 0x1607, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {9}},
        {0x1800, 0x1807, {0, 1, 2, 3, 5}, {4, 6}}, {0x1A00, 0x1A07, {0, 1, 8}, {9}},
        {0x1018, 0x1018, {0, 1, 2, 3, 4}, {5}},    {0x6040, 0x6040, {0}, {1}},
    };
    for (const auto& r : ranges)
        for (uint32_t index = r.first; index <= r.last; ++index) {
            for (uint8_t sub : r.subs) {
                SCOPED_TRACE(testing::Message() << std::hex << index << ":" << int(sub));
                EXPECT_NE(read(static_cast<uint16_t>(index), sub), (Bytes{0xEE}));
            }
            for (uint8_t sub : r.missing) {
                SCOPED_TRACE(testing::Message() << std::hex << index << ":" << int(sub));
                EXPECT_EQ(read(static_cast<uint16_t>(index), sub), (Bytes{0xEE}));
                EXPECT_EQ(client.abortCode(), 0x06090011u);
            }
        }
    // The drive images a slave maps into its own PDOs are not readable.
    EXPECT_EQ(read(0x6041, 0), (Bytes{0xEE}));
    EXPECT_EQ(client.abortCode(), 0x06010001u);
    for (uint16_t index : {0x1002, 0x1408, 0x1500, 0x1808, 0x1A08, 0x1F81, 0x6042, 0x607B, 0xFFFF}) {
        SCOPED_TRACE(testing::Message() << std::hex << index);
        EXPECT_EQ(read(index, 0), (Bytes{0xEE}));
        EXPECT_EQ(client.abortCode(), 0x06020000u);
    }
}

// The TPDO parameters of the node follow what is written to them.
TEST_F(OwnDictionaryTest, TpdoParametersReadBackAsWritten) {
    EXPECT_EQ(read(0x1800, 1), (Bytes{0x82, 0x01, 0x00, 0x00})) << "0x180 + node 2";
    EXPECT_EQ(read(0x1804, 1), (Bytes{0x02, 0x00, 0x00, 0xC0})) << "TPDO 5 not valid, no RTR";
    ASSERT_EQ(write(0x1800, 3, {0x10, 0x27}), 0u);
    EXPECT_EQ(read(0x1800, 3), (Bytes{0x10, 0x27}));
    ASSERT_EQ(write(0x1800, 2, {0x01}), 0u);
    EXPECT_EQ(read(0x1800, 2), (Bytes{0x01}));
    EXPECT_EQ(write(0x1A00, 1, {0x10, 0x00, 0x40, 0x60}), 0x06010002u) << "mapping is read only";
}

} // namespace
