// PDO transmission types of CiA 301 on the master: synchronous every n-th
// SYNC, remote request only, event driven with inhibit and event time.
#include "MasterFixture.h"

using namespace mastertest;

namespace {

class PdoTest : public MasterTest {
protected:
    // One TPDO (0x205, 2 bytes of the output image) and one RPDO (0x185,
    // 2 bytes into the input image) with the given transmission types.
    void setUpPdos(uint8_t tpdoType, uint8_t rpdoType, uint16_t inhibit = 0) {
        startUp();
        PdoMapRecord tx;
        tx.index = 0x6040;
        tx.bits = 16;
        tx.cobId = 0x205;
        tx.transmissionType = tpdoType;
        tx.inhibitTime = inhibit;
        PdoMapRecord rx;
        rx.index = 0x6041;
        rx.bits = 16;
        rx.cobId = 0x185;
        rx.transmissionType = rpdoType;
        master.SetPdoMapLists({tx}, {rx});
        master.SetupPdoTables();
        master.ConfigureRpdos();
        master.ConfigureTpdos();
        settle();
        heard();
    }
    size_t count(const std::vector<CanFrame>& frames, uint32_t id) {
        size_t n = 0;
        for (const auto& f : frames)
            n += f.id() == id;
        return n;
    }
};

TEST_F(PdoTest, SynchronousTpdoFollowsEveryNthSync) {
    struct Row {
        uint8_t type;
        size_t tpdosPer10Syncs;
    };
    for (Row row : {Row{1, 10}, Row{2, 5}, Row{5, 2}}) {
        SCOPED_TRACE(int(row.type));
        setUpPdos(row.type, 255);
        master.SetSyncPeriod(100);
        master.EnableSyncProducer();
        run(1000, 5);
        auto frames = heard();
        size_t syncs = count(frames, 0x080);
        ASSERT_GE(syncs, 9u);
        ASSERT_LE(syncs, 11u);
        size_t tpdos = count(frames, 0x205);
        EXPECT_GE(tpdos + 1, row.tpdosPer10Syncs * syncs / 10);
        EXPECT_LE(tpdos, row.tpdosPer10Syncs * syncs / 10 + 1);
        // A synchronous PDO follows its SYNC.
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front().id(), 0x080u);
        master.DisableSyncProducer();
    }
}

TEST_F(PdoTest, SynchronousRpdoIsAppliedAtTheNextSync) {
    setUpPdos(255, 1);
    say(F(0x185, {0x34, 0x12}));
    settle();
    EXPECT_EQ(master.InputImage()[0], 0x00) << "held until the SYNC";
    say(F(0x080, {}));
    settle();
    EXPECT_EQ(master.InputImage()[0], 0x34);
    EXPECT_EQ(master.InputImage()[1], 0x12);
}

TEST_F(PdoTest, AsynchronousRpdoIsAppliedAtOnce) {
    setUpPdos(255, 254);
    say(F(0x185, {0x34, 0x12}));
    settle();
    EXPECT_EQ(master.InputImage()[0], 0x34);
}

// Type 253: sent only on a remote request for its COB-ID.
TEST_F(PdoTest, RemoteOnlyTpdoAnswersRemoteRequests) {
    setUpPdos(253, 255);
    master.OutputImage()[0] = 0x0F;
    run(200, 5);
    EXPECT_EQ(count(heard(), 0x205), 0u);
    say(Rtr(0x205, 2));
    settle();
    EXPECT_EQ(heardHex(), std::vector<std::string>{Hex(F(0x205, {0x0F, 0x00}))});
}

// Type 255 with inhibit time 100 ms (1000 x 100 us): a value changing every
// 10 ms leaves at most one PDO per 100 ms, and the last value is sent.
TEST_F(PdoTest, InhibitTimeSpacesEventPdos) {
    setUpPdos(255, 255, 1000);
    for (int i = 1; i <= 50; ++i) {
        master.OutputImage()[0] = static_cast<uint8_t>(i);
        run(10, 5);
    }
    run(200, 5);
    auto frames = heard();
    size_t n = count(frames, 0x205);
    EXPECT_GE(n, 4u);
    EXPECT_LE(n, 7u);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().data[0], 50) << "the last value is not lost";
}

TEST_F(PdoTest, NotOperationalSendsNoPdos) {
    setUpPdos(255, 255);
    ASSERT_TRUE(master.SendNmtCommand(128, kMaster));
    settle();
    master.OutputImage()[0] = 0x55;
    run(100, 5);
    EXPECT_EQ(count(heard(), 0x205), 0u);
    say(F(0x185, {0x34, 0x12}));
    settle();
    EXPECT_EQ(master.InputImage()[0], 0x00);
    ASSERT_TRUE(master.SendNmtCommand(1, kMaster));
    settle();
    EXPECT_EQ(heardHex(), std::vector<std::string>{Hex(F(0x205, {0x55, 0x00}))}) << "sent on entering OPERATIONAL";
}

// Mapping checks on entering OPERATIONAL only touch the error register:
// a mapped object this node does not have is code 0x6265, a generic error.
TEST_F(PdoTest, MappingOfUnknownObjectSetsTheErrorRegister) {
    PdoMapRecord tx;
    tx.index = 0x2000;
    tx.bits = 16;
    tx.cobId = 0x205;
    master.SetPdoMapLists({tx}, {});
    master.InitCANopen(kMaster);
    for (int i = 0; i < 10 && master.ModuleState() != STACK_ENABLED; ++i)
        pass();
    EXPECT_EQ(master.ErrorRegister(), 0x00) << "the lists are applied by the start-up later";
    master.SetupPdoTables();
    master.SendNmtCommand(130, kMaster);
    for (int i = 0; i < 20; ++i)
        pass();
    EXPECT_EQ(master.ErrorRegister(), 0x01);
}

TEST(ErrorRegister, ClassBitsOfCodes) {
    struct Row {
        uint16_t code;
        uint8_t reg;
    };
    const Row rows[] = {
        {0x1000, 0x01}, {0x2310, 0x03}, {0x3210, 0x05}, {0x4210, 0x09},
        {0x8110, 0x11}, {0xF800, 0x21}, {0x6261, 0x01}, {0xA000, 0x81},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        FakeCanBus bus;
        plat::ManualClock clock;
        CanopenMaster m(bus.attach("m"), clock);
        m.SetErrorCode(r.code, true);
        EXPECT_EQ(m.ErrorRegister(), r.reg);
        m.SetErrorCode(r.code, false);
        EXPECT_EQ(m.ErrorRegister(), 0x00);
    }
}

} // namespace
