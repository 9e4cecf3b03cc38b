// SDO request collections stepped by hand over a stack on virtual time,
// and the PDO mapping lists the directory builds from the slave's objects.
#include "OdFixture.h"

#include <map>

#include "support/SdoTimeout.h"
#include "support/TestEnv.h"

using namespace odtest;

namespace {

// Members are built in declaration order: the bus exists before the master that holds it, and the
// slave reference is taken from the bus after that. The clock is manual and starts at 1000 ms, so
// time only moves when a test advances it.
class CollectionTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    plat::ManualClock clock{1000};
    SimSlaveBus bus;
    canopen::CanopenMaster master{bus, clock};
    plat::QueueView view;
    CCANopenOD od;
    SimSlave& slave = bus.addSlave(kSlave);

    void SetUp() override {
        // The stack and the directory are reached through globals; TearDown clears them again so
        // no later test sees this fixture's objects once they are destroyed.
        CObjectDirectory::SetBusInterface(CO_BUS_INTERFACE_SOFTWARE_MASTER);
        canopen::SetStack(&master);
        g_pOD = &od;
        od.AddViewWindow(&view);
        FillDriveSlave(slave);
        // The master runs as node 2; it gets up to 20 passes to reach STACK_ENABLED, and SetUp
        // fails if it does not.
        master.InitCANopen(2);
        for (int i = 0; i < 20 && master.ModuleState() != canopen::STACK_ENABLED; ++i)
            pass();
        ASSERT_EQ(master.ModuleState(), canopen::STACK_ENABLED);
    }
    void TearDown() override {
        od.RemoveViewWindow(&view);
        g_pOD = nullptr;
        canopen::SetStack(nullptr);
    }
    void pass() { master.StackPass(); }
    // Steps the collection to its end; one millisecond of virtual time a pass.
    uint8_t run(CSDOCollection& c) {
        // Each round makes one stack pass, lets the collection look at its requests and then
        // advances the clock by 1 ms. The cap of 20000 rounds is 20 s of virtual time; if it is
        // hit, the RUNNING state comes back as it is.
        c.Start();
        uint8_t st = SDO_COLLECTION_RUNNING;
        for (int i = 0; i < 20000 && st == SDO_COLLECTION_RUNNING; ++i) {
            pass();
            st = c.ProcessRequests();
            clock.advance(1);
        }
        return st;
    }
    void add(const Obj& o) {
        CCANopenEntry* e = makeEntry(o);
        od.AddEntry(e);
        e->PrepareValues();
    }
};

} // namespace

// For each row the slave answers the first request with the row's abort code and the second
// request reads 0x1000. A tolerated failure lets the collection go on to 0x1000; any other failure
// stops it at request 0. Only a missing manufacturer object (0x2100, subindex 0) goes on the
// missing list; 0x5FFF with another code does not.
TEST_F(CollectionTest, ToleratedFailuresGoOnAndOthersEndTheCollection) {
    struct Row {
        const char* what;
        uint16_t index;
        uint8_t subindex;
        uint32_t abort; // 0: the object is simply missing on the slave
        bool tolerated;
        bool listedMissing;
    };
    const Row rows[] = {
        {"0x1004 whatever the code", 0x1004, 0, 0x08000020, true, false},
        {"mapping subindex missing", 0x1600, 9, 0x06090011, true, false},
        {"mapping object with another code", 0x1A00, 1, 0x06020000, false, false},
        {"manufacturer object missing", 0x2100, 0, 0x06020000, true, true},
        {"manufacturer subindex missing", 0x2100, 3, 0x06090011, false, false},
        {"profile object missing", 0x6000, 0, 0x06020000, false, false},
        {"manufacturer object refusing", 0x5FFF, 0, 0x06010001, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Cleared for each row so the missing-list count checks this row alone.
        od.ClearMissingObjects();
        // locked runs the lambda under the bus's lock and hands back its result, so even lambdas
        // that only change the slave return a value.
        bus.locked([&] {
            slave.failWith(row.index, row.subindex, row.abort);
            return 0;
        });
        CSDOCollection c(kSlave);
        c.addSDORequest(SDO_DIR_UPLOAD, row.index, row.subindex, 50, 0);
        c.addSDORequest(SDO_DIR_UPLOAD, 0x1000, 0, 50, 0);
        const uint8_t st = run(c);
        EXPECT_EQ(st, row.tolerated ? SDO_COLLECTION_DONE : SDO_COLLECTION_FAILED);
        EXPECT_EQ(od.GetLastSdoFailure().abortCode, row.abort);
        EXPECT_EQ(od.GetLastSdoFailure().index, row.index);
        if (row.tolerated)
            EXPECT_EQ(c.GetRequest(1).received, 4u);
        else
            EXPECT_EQ(c.GetCurrentRequest(), 0);
        EXPECT_EQ(od.GetMissingObjects().size(), row.listedMissing ? 1u : 0u);
    }
}

TEST_F(CollectionTest, LastRequestToleratedEndsDone) {
    CSDOCollection c(kSlave);
    c.addSDORequest(SDO_DIR_UPLOAD, 0x1000, 0, 50, 0);
    c.addSDORequest(SDO_DIR_UPLOAD, 0x1004, 0, 50, 0); // the slave has no 0x1004
    // A tolerated failure in the last request still ends the collection as DONE rather than
    // FAILED.
    EXPECT_EQ(run(c), SDO_COLLECTION_DONE);
}

TEST_F(CollectionTest, AtMostTwentyMissingManufacturerObjectsAreListed) {
    CSDOCollection c(kSlave);
    // 21 missing objects, 0x2200 to 0x2214; the list keeps the first 20, so its last entry is
    // 0x2200 + 19 = 0x2213.
    for (uint16_t i = 0; i < 21; ++i)
        c.addSDORequest(SDO_DIR_UPLOAD, static_cast<uint16_t>(0x2200 + i), 0, 50, 0);
    EXPECT_EQ(run(c), SDO_COLLECTION_DONE);
    const auto missing = od.GetMissingObjects();
    ASSERT_EQ(missing.size(), 20u);
    EXPECT_EQ(missing.front(), 0x2200);
    EXPECT_EQ(missing.back(), 0x2213);
}

TEST_F(CollectionTest, StoreAndRestoreWaitLongerThanOtherObjects) {
    struct Row {
        uint16_t index;
        uint16_t timeout;
    };
    // Store (0x1010) and restore (0x1011) get 1000 ms, every other object in the table gets 50 ms.
    for (Row row : {Row{0x1010, 1000}, Row{0x1011, 1000}, Row{0x6040, 50}, Row{0x1000, 50}}) {
        SCOPED_TRACE(row.index);
        CSDOCollection c(kSlave);
        c.addSDORequest(SDO_DIR_DOWNLOAD, row.index, 1, 4, 0x65766173);
        // The time-out is fixed when the request is added, and the first ProcessRequests hands it
        // to the SDO client.
        EXPECT_EQ(c.GetRequest(0).timeoutMs, row.timeout);
        c.Start();
        c.ProcessRequests();
        EXPECT_EQ(master.sdoClient().requestTimeout(), row.timeout);
        // Runs to the end so the slave's answer is used up before the next row starts.
        run(c);
    }
}

// The test world's longer time-out for a simulated drive on a loaded
// machine only ever lengthens a time-out; nonsense leaves it as it is.
TEST(SdoTimeoutTest, TheEnvironmentOnlyLengthensIt) {
    struct Row {
        const char* value;
        uint16_t index;
        uint16_t timeout;
    };
    // Only a plain decimal that is longer than the object's own time-out changes it: "250" raises
    // 0x6040 from 50 to 250 but leaves 0x1010 at 1000; "20" is shorter and ignored; "x", "250x",
    // "" and "-250" are rejected; "99999999" leaves 50, while "60000" is taken.
    for (Row row : {Row{"250", 0x6040, 250}, Row{"250", 0x1010, 1000}, Row{"20", 0x6040, 50}, Row{"x", 0x6040, 50},
                    Row{"250x", 0x6040, 50}, Row{"", 0x1000, 50}, Row{"-250", 0x6040, 50}, Row{"99999999", 0x6040, 50},
                    Row{"60000", 0x6040, 60000}}) {
        SCOPED_TRACE(row.value);
        // The parsed value is installed only for this row's scope.
        testenv::ScopedSdoTimeout longer(CSDOCollection::LongerTimeout(row.value));
        EXPECT_EQ(CSDOCollection::TimeoutFor(row.index), row.timeout);
        CSDOCollection c(1);
        c.addSDORequest(SDO_DIR_UPLOAD, row.index, 0, 4, 0);
        EXPECT_EQ(c.GetRequest(0).timeoutMs, row.timeout);
    }
    EXPECT_EQ(CSDOCollection::LongerTimeout(nullptr), 0);
}

// The environment is read once, not at every request: a change after the
// first transfer does not reach the next one.
TEST(SdoTimeoutTest, TheEnvironmentIsReadOnce) {
    // The longer time-out is fixed at zero before the variable is changed, so the later value
    // never takes effect.
    testenv::ScopedSdoTimeout none(0);
    EXPECT_EQ(CSDOCollection::TimeoutFor(0x6040), 50);
    testenv::ScopedEnv later("TAMSEL_SDO_TIMEOUT_MS", "5000");
    CSDOCollection c(1);
    c.addSDORequest(SDO_DIR_UPLOAD, 0x6040, 0, 4, 0);
    EXPECT_EQ(c.GetRequest(0).timeoutMs, 50);
}

TEST_F(CollectionTest, SilentSlaveFailsAfterTheRequestTimeout) {
    bus.locked([&] {
        // A silent slave never answers, so the single request fails only after at least its 50 ms
        // of virtual time, with abort code 0x05040000.
        slave.silent = true;
        return 0;
    });
    CSDOCollection c(kSlave);
    c.addSDORequest(SDO_DIR_UPLOAD, 0x1000, 0, 50, 0);
    const uint32_t start = clock.tickMs();
    EXPECT_EQ(run(c), SDO_COLLECTION_FAILED);
    EXPECT_GE(clock.tickMs() - start, 50u);
    EXPECT_EQ(od.GetLastSdoFailure().abortCode, 0x05040000u);
}

TEST_F(CollectionTest, ResultsReachEntriesAndViews) {
    // Of the three objects the slave has no 0x6099, so the third request fails and the collection
    // ends FAILED after the first two have taken effect.
    add({0x6064, 7, {sub(CO_DT_INTEGER32, CO_ACCESS_RO)}});
    add({0x607A, 7, {sub(CO_DT_INTEGER32, CO_ACCESS_RW)}});
    add({0x6099, 7, {sub(CO_DT_INTEGER32, CO_ACCESS_RW)}});
    CCANopenEntry* pos = od.FindCANopenEntry(0x6064);
    CCANopenEntry* bad = od.FindCANopenEntry(0x6099);
    // The read is marked as requested so the test can see the finished upload put it back to idle.
    pos->SetTransferState(TRANSFER_READ_REQUESTED);
    CSDOCollection c(kSlave);
    c.addSDORequest(SDO_DIR_UPLOAD, 0x6064, 0, 50, 0);
    c.addSDORequest(SDO_DIR_DOWNLOAD, 0x607A, 0, 4, 777);
    c.addSDORequest(SDO_DIR_UPLOAD, 0x6099, 0, 50, 0);
    EXPECT_EQ(run(c), SDO_COLLECTION_FAILED);
    EXPECT_EQ(static_cast<int32_t>(pos->GetValue(0)), -42);
    EXPECT_EQ(pos->GetTransferState(), TRANSFER_IDLE);
    EXPECT_EQ(bad->GetError(), 1);
    // 777 is 0x309, written little-endian as 09 03 00 00.
    EXPECT_EQ(bus.locked([&] { return slave.get(0x607A, 0); }), (std::vector<uint8_t>{0x09, 0x03, 0, 0}));
    // One notification per finished request: read done, updated, error;
    // each names its object, whatever the entry order is by then.
    std::vector<std::pair<uint16_t, uint8_t>> seen;
    for (const plat::ViewMessage& m : view.drain())
        if (m.msg == WM_OD_ITEM_STATE)
            seen.emplace_back(static_cast<uint16_t>(static_cast<uint32_t>(m.lParam) >> 16),
                              static_cast<uint8_t>(m.lParam & 0xFF));
    const std::vector<std::pair<uint16_t, uint8_t>> expected = {
        {0x6064, ITEM_STATE_READ_DONE}, {0x607A, ITEM_STATE_UPDATED}, {0x6099, ITEM_STATE_ERROR}};
    EXPECT_EQ(seen, expected);
    EXPECT_NE(od.GetStatusText().find("ErrorCode 0x06020000"), std::string::npos) << od.GetStatusText();
}

TEST_F(CollectionTest, UploadOfTheNextArraySubindexGrowsTheEntry) {
    std::vector<CANopenSubindex> subs{sub(CO_DT_UNSIGNED8, CO_ACCESS_RW)};
    for (int i = 1; i <= 8; ++i)
        subs.push_back(sub(CO_DT_UNSIGNED32, CO_ACCESS_RW));
    // Subindices 0 to 8 are described; the upload of subindex 9 adds one element, giving 10.
    add({0x1A00, 8, subs});
    bus.locked([&] {
        slave.setU32(0x1A00, 9, 0x60640020);
        return 0;
    });
    CSDOCollection c(kSlave);
    c.addSDORequest(SDO_DIR_UPLOAD, 0x1A00, 9, 50, 0);
    EXPECT_EQ(run(c), SDO_COLLECTION_DONE);
    CCANopenEntry* e = od.FindCANopenEntry(0x1A00);
    EXPECT_EQ(e->GetNumberOfElements(), 10);
    EXPECT_EQ(e->GetValue(9), 0x60640020u);
}

// The start-up's look past the described subindices of a mapping object
// (here 0 to 4 described, probes 5 to 64) stops at the first "no such
// subindex" beyond the number subindex 0 reported; a gap within that
// number, or a number the slave did not give, lets it go on. The entry
// ends with the same subindices as a look at every subindex would give.
TEST_F(CollectionTest, MappingProbesStopAtTheFirstMissingSubindexBeyondTheReportedCount) {
    // Five requests always cover subindices 0 to 4. Row 1: probe 5 is missing and beyond the count
    // 2, so 6 requests and 5 subindices. Row 2: probes 5 to 8 answer and 9 stops them, so 10
    // requests and 9 subindices. Row 3: the gap at 6 lies within the count 8, so probes go on
    // until 9 stops them (10 requests), yet the entry only grows to subindex 5. Row 4: nothing
    // stops them, so 5 + 60 = 65 requests.
    struct Row {
        const char* what;
        std::vector<uint8_t> mapped; // subindices the slave holds beyond 0
        int count;                   // its subindex 0; -1: not readable
        int requests;                // SDO requests to 0x1A00
        uint16_t subentries;         // of the entry afterwards
    };
    const Row rows[] = {
        {"two mapped, fewer than described", {1, 2}, 2, 6, 5},
        {"eight mapped, more than described", {1, 2, 3, 4, 5, 6, 7, 8}, 8, 10, 9},
        {"a gap within the reported count", {1, 2, 3, 4, 5, 7, 8}, 8, 10, 6},
        {"no count from subindex 0", {1, 2}, -1, 65, 5},
    };
    std::map<uint16_t, int> requests;
    bus.locked([&] {
        // Counts each read the slave serves, per object index.
        slave.readHook = [&requests](uint16_t index, uint8_t) {
            ++requests[index];
            return 0u;
        };
        return 0;
    });
    // Each row uses a new mapping object so neither request counts nor entries carry over from
    // earlier rows.
    uint16_t index = 0x1A00; // one mapping object per case
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<CANopenSubindex> subs{sub(CO_DT_UNSIGNED8, CO_ACCESS_RW)};
        for (int i = 1; i <= 4; ++i)
            subs.push_back(sub(CO_DT_UNSIGNED32, CO_ACCESS_RW));
        add({index, 8, subs});
        bus.locked([&] {
            if (row.count >= 0)
                slave.setU8(index, 0, static_cast<uint8_t>(row.count));
            else
                slave.failWith(index, 0, 0x06090011);
            for (uint8_t s : row.mapped)
                slave.setU32(index, s, 0x60410010);
            return 0;
        });
        CSDOCollection c(kSlave);
        for (uint8_t s = 0; s <= 4; ++s)
            c.addSDORequest(SDO_DIR_UPLOAD, index, s, 50, 0);
        for (uint8_t s = 5; s <= 64; ++s) {
            c.addSDORequest(SDO_DIR_UPLOAD, index, s, 50, 0);
            c.markLastAsMappingProbe();
        }
        c.addSDORequest(SDO_DIR_UPLOAD, 0x1000, 0, 50, 0);
        EXPECT_EQ(run(c), SDO_COLLECTION_DONE);
        EXPECT_EQ(bus.locked([&] { return requests[index]; }), row.requests);
        EXPECT_EQ(od.FindCANopenEntry(index)->GetNumberOfElements(), row.subentries);
        // The request after the probes is made all the same.
        EXPECT_EQ(c.GetRequest(c.GetRequestCount() - 1).received, 4u);
        ++index;
    }
    bus.locked([&] {
        // Cleared because the hook holds the local request map by reference.
        slave.readHook = nullptr;
        return 0;
    });
}

TEST_F(CollectionTest, WithoutEntriesValuesStayInTheRequests) {
    // The directory has no entries for these objects, so the answers stay in the requests: seven
    // bytes of text from 0x1008 and a first byte of 77 from 0x1018 subindex 4.
    CSDOCollection c(kSlave);
    c.addSDORequest(SDO_DIR_UPLOAD, 0x1008, 0, 50, 0);
    c.addSDORequest(SDO_DIR_UPLOAD, 0x1018, 4, 50, 0);
    EXPECT_EQ(run(c), SDO_COLLECTION_DONE);
    EXPECT_EQ(c.GetRequest(0).received, 7u);
    EXPECT_EQ(std::string(c.GetRequest(0).data.begin(), c.GetRequest(0).data.begin() + 7), "VPD-480");
    EXPECT_EQ(c.GetRequest(1).data[0], 77);
}

// ----- PDO mapping lists -----

namespace {

// No bus here: values are placed into entries as if uploaded, and GetPDOMapping builds the lists
// from them.
class PdoMappingTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    CCANopenOD od;

    CCANopenEntry* add(const Obj& o) {
        CCANopenEntry* e = makeEntry(o);
        od.AddEntry(e);
        e->PrepareValues();
        return e;
    }
    static void put(CCANopenEntry* e, uint8_t s, uint32_t v) {
        // The value is split little-endian and stored with the subindex's own size, so an
        // UNSIGNED8 subindex takes only the low byte.
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        e->StoreUploadedValue(s, b, e->GetSize(s));
    }
    // Communication object n of a kind (0x1400 or 0x1800) with COB-ID and type.
    CCANopenEntry* comm(uint16_t index, uint32_t cobId, uint8_t type, uint16_t inhibit = 0) {
        // Subindex 1 holds the COB-ID, 2 the transmission type and 3 the inhibit time.
        CCANopenEntry* e = add({index,
                                9,
                                {sub(CO_DT_UNSIGNED8, CO_ACCESS_RO), sub(CO_DT_UNSIGNED32, CO_ACCESS_RW),
                                 sub(CO_DT_UNSIGNED8, CO_ACCESS_RW), sub(CO_DT_UNSIGNED16, CO_ACCESS_RW)}});
        put(e, 1, cobId);
        put(e, 2, type);
        put(e, 3, inhibit);
        return e;
    }
    CCANopenEntry* mapping(uint16_t index, std::vector<uint32_t> entries) {
        std::vector<CANopenSubindex> subs{sub(CO_DT_UNSIGNED8, CO_ACCESS_RW)};
        // At least eight mapping subindices are described however few entries there are; subindex
        // 0 holds the number actually used.
        for (size_t i = 0; i < std::max<size_t>(entries.size(), 8); ++i)
            subs.push_back(sub(CO_DT_UNSIGNED32, CO_ACCESS_RW));
        CCANopenEntry* e = add({index, 9, subs});
        put(e, 0, static_cast<uint32_t>(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i)
            put(e, static_cast<uint8_t>(i + 1), entries[i]);
        return e;
    }
};

} // namespace

// In a CANopen mapping entry the high 16 bits are the index, then one byte of subindex, then the
// length in bits. 0x6099 is not in the directory, so the list stops there and 0x6064 after it is
// left out. The slave's transmit PDO shows up in the master's receive list.
TEST_F(PdoMappingTest, TransmitPdoStopsAtAMappedObjectTheDirectoryLacks) {
    add({0x6041, 7, {sub(CO_DT_UNSIGNED16, CO_ACCESS_RO)}});
    add({0x6064, 7, {sub(CO_DT_INTEGER32, CO_ACCESS_RO)}});
    comm(0x1800, 0x185, 255, 10);
    mapping(0x1A00, {0x60410010, 0x60990020, 0x60640020});
    od.GetPDOMapping();
    const auto rpdo = od.GetRpdoList();
    ASSERT_EQ(rpdo.size(), 1u);
    EXPECT_EQ(rpdo[0].index, 0x6041);
    EXPECT_EQ(rpdo[0].bits, 16);
    EXPECT_EQ(rpdo[0].cobId, 0x185);
    EXPECT_EQ(rpdo[0].transmissionType, 255);
    EXPECT_EQ(rpdo[0].inhibitTime, 10);
    EXPECT_TRUE(od.GetTpdoList().empty());
    EXPECT_EQ(od.FindCANopenEntry(0x6041)->GetPdoDirection(), CO_PDO_SLAVE_TRANSMIT);
    EXPECT_EQ(od.FindCANopenEntry(0x6041)->GetPdoText(), "Sub 1: TPDO0");
    EXPECT_EQ(od.FindCANopenEntry(0x6064)->GetPdoDirection(), CO_PDO_NONE);
}

// The set top bit of 0x1401's COB-ID switches that PDO off, so 0x1601 is skipped, but the
// numbering keeps the gap: 0x1402 is PDO 2. Positions are byte offsets at eight bytes per PDO: PDO
// 2 starts at 16, and 0x607A follows 0x6040's two bytes at 18.
TEST_F(PdoMappingTest, ReceivePdosFillTheMastersTransmitListAtEightBytesPerPdo) {
    add({0x6040, 7, {sub(CO_DT_UNSIGNED16, CO_ACCESS_RW)}});
    add({0x607A, 7, {sub(CO_DT_INTEGER32, CO_ACCESS_RW)}});
    comm(0x1400, 0x205, 254, 99);
    comm(0x1401, 0x80000305, 1); // switched off: skipped
    comm(0x1402, 0x405, 1);
    mapping(0x1600, {0x60400010});
    mapping(0x1601, {0x607A0020});
    mapping(0x1602, {0x60400010, 0x607A0020});
    od.GetPDOMapping();
    const auto tpdo = od.GetTpdoList();
    ASSERT_EQ(tpdo.size(), 3u);
    EXPECT_EQ(tpdo[0].pdo, 0);
    EXPECT_EQ(tpdo[0].position, 0);
    EXPECT_EQ(tpdo[0].inhibitTime, 0); // receive PDOs of the slave carry none
    EXPECT_EQ(tpdo[1].pdo, 2);
    EXPECT_EQ(tpdo[1].position, 16);
    EXPECT_EQ(tpdo[2].index, 0x607A);
    EXPECT_EQ(tpdo[2].position, 18);
    EXPECT_EQ(tpdo[2].cobId, 0x405);
    EXPECT_EQ(od.FindCANopenEntry(0x6040)->GetPdoDirection(), CO_PDO_SLAVE_RECEIVE);
    EXPECT_EQ(od.FindCANopenEntry(0x6040)->GetPdoText(), "Sub 1: RPDO0 / Sub 1: RPDO2");
}

TEST_F(PdoMappingTest, ListsHoldAtMostThirtyRecords) {
    add({0x6041, 7, {sub(CO_DT_UNSIGNED16, CO_ACCESS_RO)}});
    // Eight PDOs of eight 8-bit mappings each give 64 candidate records, more than the list may
    // hold.
    for (uint16_t n = 0; n < 8; ++n) {
        comm(static_cast<uint16_t>(0x1800 + n), 0x180u + 0x100u * n + kSlave, 1);
        mapping(static_cast<uint16_t>(0x1A00 + n), std::vector<uint32_t>(8, 0x60410008));
    }
    od.GetPDOMapping();
    EXPECT_EQ(od.GetRpdoList().size(), static_cast<size_t>(canopen::CanopenMaster::kMaxMapRecords));
}

// ----- the master's own PDOs -----

TEST_F(CollectionTest, MastersDefaultPdosAreItsOwnNotThoseOfTheNodeBelow) {
    // The master runs as node 2: node 1's TPDO1 (0x181) is none of its
    // business, and its own TPDO1 must not land in node 1's RPDO1 (0x201).
    ASSERT_EQ(master.OwnNodeId(), 2);
    ASSERT_EQ(master.NmtState(), canopen::OPERATIONAL);
    // As node 2 the master registers its own receive PDO 0x202 and none of node 1's transmit PDOs.
    for (uint32_t id : {0x181u, 0x281u, 0x381u, 0x481u})
        EXPECT_FALSE(master.IsRegistered(id)) << std::hex << id;
    EXPECT_TRUE(master.IsRegistered(0x202));
    // 50 passes of 5 ms each give 250 ms of virtual time for any PDO to be sent.
    for (int i = 0; i < 50; ++i) {
        pass();
        clock.advance(5);
    }
    for (const CanFrame& f : bus.sent()) {
        EXPECT_NE(f.id(), 0x201u);
        EXPECT_NE(f.id(), 0x301u);
    }
}

TEST_F(CollectionTest, TimedOutUploadsOfADirectoryAreSentAgainTwiceDownloadsNever) {
    // Requests are counted as frames to 0x600 + kSlave that are not aborts, so they include every
    // resend.
    struct Row {
        bool entries;
        uint8_t direction;
        int dropped;
        uint8_t state;
        int requests;
    };
    // Uploads with entries: two late answers are forgiven, a third is a
    // failure. Without entries (the bus scan): silence is the answer at
    // once. A download is never sent twice: it may not be idempotent (a
    // "save" to 0x1010, a DOMAIN), and a late answer to the first would be
    // taken for the second's.
    for (Row row :
         {Row{true, SDO_DIR_UPLOAD, 2, SDO_COLLECTION_DONE, 3}, Row{true, SDO_DIR_UPLOAD, 3, SDO_COLLECTION_FAILED, 3},
          Row{false, SDO_DIR_UPLOAD, 1, SDO_COLLECTION_FAILED, 1},
          Row{true, SDO_DIR_DOWNLOAD, 1, SDO_COLLECTION_FAILED, 1}}) {
        SCOPED_TRACE(::testing::Message() << "direction " << int(row.direction) << " dropped " << row.dropped);
        const uint16_t index = row.direction == SDO_DIR_UPLOAD ? 0x6064 : 0x607A;
        if (row.entries && !od.FindCANopenEntry(index))
            add({index, 7, {sub(CO_DT_INTEGER32, CO_ACCESS_RW)}});
        // The scan case runs against an empty directory; g_pOD is set back at the end of each row,
        // before this local goes away.
        CCANopenOD empty;
        g_pOD = row.entries ? static_cast<CObjectDirectory*>(&od) : &empty;
        bus.locked([&] {
            slave.dropSdo = row.dropped;
            return 0;
        });
        // Reset so the error number and text checked below come from this row alone.
        CError::Reset();
        const size_t before = bus.sent().size();
        CSDOCollection c(kSlave);
        c.addSDORequest(row.direction, index, 0, 4, 1234);
        EXPECT_EQ(run(c), row.state);
        const auto sent = bus.sent();
        const auto requests =
            std::count_if(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end(), [](const CanFrame& f) {
                return f.id() == 0x600u + kSlave && f.data[0] != canopen::sdo::kAbort;
            });
        EXPECT_EQ(requests, row.requests);
        if (row.state == SDO_COLLECTION_DONE) {
            // Only the first upload row ends DONE; it reads the -42 held by the slave.
            EXPECT_EQ(static_cast<int32_t>(od.FindCANopenEntry(0x6064)->GetValue(0)), -42);
        }
        if (row.state == SDO_COLLECTION_FAILED) {
            EXPECT_EQ(static_cast<CCANopenOD*>(g_pOD)->GetLastSdoFailure().abortCode, 0x05040000u);
            EXPECT_EQ(CError::GetErrNum(), 14);
            EXPECT_NE(CError::GetErrText().find("ErrorCode 0x05040000"), std::string::npos) << CError::GetErrText();
        }
        g_pOD = &od;
        bus.locked([&] {
            slave.dropSdo = 0;
            return 0;
        });
    }
}
