// The LSS master against the simulator's drives on virtual time: the
// frames of every service as CiA 305 lays them out, the answers and
// their error codes, and the Fastscan, which must find every
// unconfigured drive exactly once and leave none in the configuration
// state, also when drives answer late.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "LssBus.h"
#include "canopen/stack/LssMaster.h"
#include "support/CaseName.h"

using namespace lsstest;
using canopen::LssIdentity;
using canopen::LssMaster;
namespace lss = canopen::lss;

namespace {

// Fixture for the LSS master tests: each test gets a fresh virtual clock at 5000 ms, a bus with no
// drives, and a master that talks through that bus on that clock.
class LssMasterTest : public ::testing::Test {
protected:
    // The port opens at 1000 kbit/s, so only drives whose LSS rate is 1000 hear the master or are
    // heard by it. The short scan timeout and settle time keep scans on virtual time brief.
    void SetUp() override {
        bus.load();
        bus.open(1000);
        master.setScanTimeout(5);
        master.setSettle(1);
    }
    // Only the four identity numbers are carried over; node, rate, latency and store of the spec
    // play no part.
    LssIdentity identityOf(const DeviceSpec& d) { return LssIdentity{d.vendor, d.product, d.revision, d.serial}; }

    testenv::TempDir dir;
    // Declared before bus and master, which hold references to it, so it is constructed first.
    plat::ManualClock clock{5000};
    LssBus bus{clock};
    LssMaster master{bus, clock};
};

// ----- the frames -----

struct FrameCase {
    // The label also becomes the test's case name. The frames are the exact text that LssBus::sent
    // records, "ID#bytes", in the order sent.
    const char* what;
    std::function<void(LssMaster&)> call;
    std::vector<std::string> frames;
};

class FrameTable : public LssMasterTest, public ::testing::WithParamInterface<FrameCase> {};

// No drive is added, so nothing answers and sent() holds only the master's own requests, compared
// in full: count, order and every byte.
TEST_P(FrameTable, RequestsAreLaidOutAsTheStandardHasThem) {
    GetParam().call(master);
    EXPECT_EQ(bus.sent(), GetParam().frames);
}

// In each request the first data byte after 7E5 is the command specifier, for example 0x11 for
// configure node-ID, followed by its parameters. In configure node-ID 12 the parameter is 0x0C.
INSTANTIATE_TEST_SUITE_P(
    Services, FrameTable,
    ::testing::Values(
        FrameCase{"switch state global configuration",
                  [](LssMaster& m) { m.switchStateGlobal(true); },
                  {"7E5#0401000000000000"}},
        FrameCase{
            "switch state global waiting", [](LssMaster& m) { m.switchStateGlobal(false); }, {"7E5#0400000000000000"}},
        FrameCase{"switch state selective",
                  [](LssMaster& m) {
                      // Each identity part goes out little-endian in its own frame: the serial
                      // 0x89ABCDEF becomes EF CD AB 89 after the specifier 0x43.
                      m.switchStateSelective(LssIdentity{0x00000A3C, 0x480, 0x00020007, 0x89ABCDEF});
                  },
                  {"7E5#403C0A0000000000", "7E5#4180040000000000", "7E5#4207000200000000", "7E5#43EFCDAB89000000"}},
        FrameCase{"configure node-ID 12", [](LssMaster& m) { m.configureNodeId(12); }, {"7E5#110C000000000000"}},
        FrameCase{"configure bit timing table 0 index 2",
                  [](LssMaster& m) { m.configureBitTiming(0, 2); },
                  {"7E5#1300020000000000"}},
        FrameCase{"activate bit timing 0x1234 ms",
                  [](LssMaster& m) { m.activateBitTiming(0x1234); },
                  {"7E5#1534120000000000"}},
        FrameCase{"store configuration", [](LssMaster& m) { m.storeConfiguration(); }, {"7E5#1700000000000000"}},
        FrameCase{"inquire node-ID", [](LssMaster& m) { m.inquireNodeId(); }, {"7E5#5E00000000000000"}},
        FrameCase{"inquire identity", [](LssMaster& m) { m.inquireIdentity(); }, {"7E5#5A00000000000000"}},
        FrameCase{"identify non-configured remote slave",
                  [](LssMaster& m) { m.identifyNonConfigured(); },
                  {"7E5#4C00000000000000"}},
        FrameCase{"identify remote slave",
                  [](LssMaster& m) { m.identifyRemoteSlave(0x10, 0x20, 1, 2, 0x100, 0x200); },
                  {"7E5#4610000000000000", "7E5#4720000000000000", "7E5#4801000000000000", "7E5#4902000000000000",
                   "7E5#4A00010000000000", "7E5#4B00020000000000"}},
        FrameCase{"Fastscan opening", [](LssMaster& m) { m.anyUnconfigured(); }, {"7E5#5100000000800000"}}),
    [](const auto& info) { return testenv::caseName(info.param.what); });

// Nothing else in this test advances the clock, so the elapsed ticks are the master's own waiting.
// The 310 ms bound allows a few ms of overshoot.
TEST_F(LssMasterTest, EveryWaitEndsAtItsTimeOut) {
    master.setTimeout(300);
    uint32_t start = clock.tickMs();
    EXPECT_FALSE(master.configureNodeId(12).answered);
    EXPECT_GE(clock.tickMs() - start, 300u);
    EXPECT_LT(clock.tickMs() - start, 310u);
    start = clock.tickMs();
    // A selective switch that nobody confirms gives false within the same bound.
    EXPECT_FALSE(master.switchStateSelective(LssIdentity{1, 2, 3, 4}));
    EXPECT_LT(clock.tickMs() - start, 310u);
    start = clock.tickMs();
    EXPECT_TRUE(master.fastscan().empty());
    EXPECT_LT(clock.tickMs() - start, 10u); // one opening request, nobody answers
}

// ----- the bit timing table -----

TEST(LssBitTiming, TableZeroRunsTheOtherWayRoundFromTheDialogsIndex) {
    // The bit-rate dialog's index (0 = 10 ... 8 = 1000 kbit/s) against
    // table 0 of CiA 305 (0 = 1000 ... 8 = 10, 5 reserved).
    const std::vector<std::pair<uint8_t, std::optional<uint8_t>>> rows = {
        {8, 0}, {7, 1}, {6, 2}, {5, 3}, {4, 4}, {3, std::nullopt}, {2, 6}, {1, 7}, {0, 8}, {9, std::nullopt}};
    // Dialog index 3, which is 100 kbit/s, and the out-of-range 9 have no table entry. The reverse
    // lookup is checked only where one exists: dialog 6 maps to table 2, which maps back to 6.
    for (const auto& [tool, table] : rows) {
        EXPECT_EQ(lss::BitTimingIndexOf(tool), table) << int(tool);
        if (table) {
            EXPECT_EQ(lss::BaudrateIndexOf(*table), std::optional<uint8_t>(tool)) << int(tool);
        }
    }
    // Indexed by table position. Zero marks the reserved index 5 and the out-of-range 9.
    const uint32_t kbit[] = {1000, 800, 500, 250, 125, 0, 50, 20, 10, 0};
    for (uint8_t i = 0; i < 10; ++i)
        EXPECT_EQ(lss::BitTimingKbit(i), kbit[i]) << int(i);
    // The reserved table index maps back to no dialog index.
    EXPECT_EQ(lss::BaudrateIndexOf(5), std::nullopt);
}

// The same error code means different things per service. Code 255 prints the
// manufacturer-specific code, and a code the service does not define is called reserved.
TEST(LssErrorText, EachServiceNamesItsCodes) {
    using S = lss::Service;
    struct Row {
        S service;
        uint8_t error, specific;
        const char* english;
        const char* german;
    };
    const Row rows[] = {
        {S::ConfigureNodeId, 1, 0, "node-ID out of range", "Node-ID außerhalb des gültigen Bereichs"},
        {S::ConfigureBitTiming, 1, 0, "bit timing not supported", "Bit-Timing nicht unterstützt"},
        {S::StoreConfiguration, 1, 0, "store configuration not supported",
         "Speichern der Konfiguration nicht unterstützt"},
        {S::StoreConfiguration, 2, 0, "storage media access error", "Fehler beim Zugriff auf das Speichermedium"},
        {S::ConfigureNodeId, 255, 7, "manufacturer-specific error 7", "herstellerspezifischer Fehler 7"},
        {S::ConfigureBitTiming, 2, 0, "reserved error code 2", "reservierter Fehlercode 2"},
    };
    for (const Row& r : rows) {
        // The last argument picks the language: 1 gives English and 0 gives German.
        EXPECT_EQ(lss::ErrorText(r.service, r.error, r.specific, 1), r.english);
        EXPECT_EQ(lss::ErrorText(r.service, r.error, r.specific, 0), r.german);
    }
}

// ----- the services against a drive -----

TEST_F(LssMasterTest, AConfiguredDriveIsAddressedByItsIdentity) {
    // A configured drive: node 5, 1000 kbit/s, with a store file so that store configuration can
    // succeed.
    const DeviceSpec setup{0x00000A3C, 0x480, 0x00020007, 0x1234, 5, 1000, 0, dir.file("store")};
    bus.add(setup);
    // The drive starts in the waiting state and does not answer an inquiry until it is selected.
    EXPECT_FALSE(master.inquireNodeId()); // waiting: no answer
    EXPECT_FALSE(master.switchStateSelective(LssIdentity{0x00000A3C, 0x480, 0x00020007, 0x1235}));
    ASSERT_TRUE(master.switchStateSelective(identityOf(setup)));
    EXPECT_EQ(master.inquireIdentity(), std::optional<LssIdentity>(identityOf(setup)));
    EXPECT_EQ(master.inquireNodeId(), std::optional<uint8_t>(5));
    // Refusals with their codes, then the values taken and stored.
    const canopen::LssReply badNode = master.configureNodeId(0);
    EXPECT_TRUE(badNode.answered);
    EXPECT_EQ(badNode.error, 1);
    // Table 0 index 5 is the reserved entry, so the drive refuses it with code 1.
    const canopen::LssReply badRate = master.configureBitTiming(0, 5);
    EXPECT_EQ(badRate.error, 1);
    EXPECT_TRUE(master.configureNodeId(12).ok());
    // Table 0 index 2 is 500 kbit/s, which is what the store then holds.
    EXPECT_TRUE(master.configureBitTiming(0, 2).ok());
    EXPECT_TRUE(master.storeConfiguration().ok());
    EXPECT_TRUE(master.switchStateGlobal(false));
    const simdev::StoredLss stored = simdev::ParameterStore(setup.store).loadLss();
    EXPECT_EQ(stored.nodeId, std::optional<uint8_t>(12));
    EXPECT_EQ(stored.kbit, std::optional<unsigned>(500));
    // Identification by ranges, bounds included.
    EXPECT_TRUE(master.identifyRemoteSlave(0xA3C, 0x480, 0x00020007, 0x00020007, 0x1234, 0x1234));
    // The revision range stops one short of 0x20007, so the drive stays silent.
    EXPECT_FALSE(master.identifyRemoteSlave(0xA3C, 0x480, 0, 0x00020006, 0, 0xFFFFFFFF));
    // The drive has a node-ID, so it does not count as non-configured.
    EXPECT_FALSE(master.identifyNonConfigured());
}

TEST_F(LssMasterTest, AStoreWithoutMemoryIsRefusedAsNotSupported) {
    // An empty store path means the drive has no storage, so storing is refused with code 1.
    const DeviceSpec setup{1, 2, 3, 4, 255, 1000, 0, ""};
    bus.add(setup);
    ASSERT_TRUE(master.switchStateSelective(identityOf(setup)));
    const canopen::LssReply r = master.storeConfiguration();
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.error, 1);
}

TEST_F(LssMasterTest, ActivatedBitRateMovesTheDriveAndTheNewNodeIdBootsThere) {
    const DeviceSpec setup{1, 2, 3, 4, 255, 500, 0, ""};
    simdev::CanopenSlave& drive = bus.add(setup);
    // The master's port follows the drive to 500 kbit/s. Reopening also empties the receive queue.
    bus.open(500);
    ASSERT_TRUE(master.switchStateSelective(identityOf(setup)));
    ASSERT_TRUE(master.configureNodeId(12).ok());
    ASSERT_TRUE(master.configureBitTiming(0, 0).ok());
    // Both the drive and the master switch after the 20 ms delay given here. The master's port is
    // moved by hand once that time has passed.
    master.activateBitTiming(20);
    clock.advance(20);
    bus.open(1000); // the master follows
    clock.advance(20);
    CanMessage m;
    // Called for its side effect: collect ticks the drives, so the pending rate switch takes
    // effect.
    bus.receive(m, 0);
    EXPECT_EQ(drive.lss().kbit(), 1000u);
    bus.heard.clear();
    master.switchStateGlobal(false); // the node id becomes active: boot-up at 1000 kbit/s
    while (bus.receive(m, 0)) {
    }
    // The one frame is the boot-up of node 12: 0x700 + 12 = 0x70C.
    ASSERT_EQ(bus.heard.size(), 1u);
    EXPECT_EQ(bus.heard[0].id(), 0x70Cu);
}

// ----- the Fastscan -----

struct ScanCase {
    const char* what;
    std::vector<DeviceSpec> devices;
};

class FastscanTable : public LssMasterTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(FastscanTable, FindsEveryUnconfiguredDriveOnceAndLeavesAllWaiting) {
    const ScanCase& c = GetParam();
    std::vector<LssIdentity> expected;
    for (const DeviceSpec& d : c.devices) {
        bus.add(d);
        // Defaults give node 255 at 1000 kbit/s, so four-number specs are unconfigured drives on
        // this bus. Specs with a node or another rate are not expected.
        if (d.node == 255 && d.kbit == 1000)
            expected.push_back(identityOf(d));
    }
    canopen::FastscanStats stats;
    std::vector<LssIdentity> found = master.fastscan(&stats);
    auto order = [](const LssIdentity& a, const LssIdentity& b) {
        return std::tie(a.vendor, a.product, a.revision, a.serial) <
               std::tie(b.vendor, b.product, b.revision, b.serial);
    };
    std::sort(expected.begin(), expected.end(), order);
    // The scan must return identities in ascending vendor, product, revision, serial order.
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end(), order));
    EXPECT_EQ(found, expected) << c.what;
    EXPECT_EQ(stats.dropped, 0u);
    // Every drive must be back in waiting, including the configured ones and the one at another
    // rate.
    for (size_t i = 0; i < c.devices.size(); ++i)
        EXPECT_EQ(bus.device(i).lss().state(), simdev::LssSlave::State::Waiting) << i;
    // No request ever sent LSSNext below LSSSub.
    for (const std::string& f : bus.sent()) {
        // Only Fastscan requests count. Byte 6 (LSSSub) sits at characters 16–17 and byte 7
        // (LSSNext) at 18–19.
        if (f.rfind("7E5#51", 0) == 0) {
            EXPECT_GE(std::stoul(f.substr(18, 2), nullptr, 16), std::stoul(f.substr(16, 2), nullptr, 16)) << f;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Buses, FastscanTable,
    ::testing::Values(
        ScanCase{"no drive", {}}, ScanCase{"one drive", {{0x00000A3C, 0x480, 0x00020007, 0x00000001}}},
        ScanCase{"only configured drives", {{1, 2, 3, 4, 5}, {1, 2, 3, 5, 6}}},
        ScanCase{"serials one bit apart", {{7, 7, 7, 0x12345678}, {7, 7, 7, 0x12345679}, {7, 7, 7, 0x92345678}}},
        ScanCase{"every part differs somewhere",
                 {{0, 0, 0, 0},
                  {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
                  {0xA3C, 0x480, 0x20007, 1},
                  {0xA3C, 0x481, 0x20007, 1},
                  {0xA3C, 0x480, 0x20008, 1},
                  {0xA3C, 0x480, 0x20007, 2},
                  {0xA3D, 0x480, 0x20007, 1}}},
        ScanCase{"configured and unconfigured mixed", {{9, 9, 9, 1}, {9, 9, 9, 2, 12}, {9, 9, 9, 3}}},
        ScanCase{"a drive at another bit rate is not on this bus", {{9, 9, 9, 1}, {9, 9, 9, 2, 255, 500}}}),
    [](const auto& info) { return testenv::caseName(info.param.what); });

TEST_F(LssMasterTest, LateAndRepeatedAnswersMakeNoDriveThatIsNotThere) {
    // Answers that straggle in after the settle time land in the window
    // of a later request, which then looks answered: the second and third
    // drive answer late, and every frame of the first comes twice, the
    // second copy 4 ms after the first.
    bus.signals = false;
    // A 20 ms scan timeout covers the slowest latency, 19 ms.
    master.setScanTimeout(20);
    master.setSettle(1);
    // The fields are identity, node, rate, latency, store and echo. The first drive answers at
    // once and again 4 ms later, while the others answer after 12 and 19 ms.
    const std::vector<DeviceSpec> devices = {
        {5, 5, 5, 0x100, 255, 1000, 0, "", 4}, {5, 5, 5, 0x101, 255, 1000, 12}, {5, 5, 6, 0x100, 255, 1000, 19}};
    for (const DeviceSpec& d : devices)
        bus.add(d);
    canopen::FastscanStats stats;
    const std::vector<LssIdentity> found = master.fastscan(&stats);
    // The specs are already in ascending identity order, so found must match them index by index.
    ASSERT_EQ(found.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(found[i], identityOf(devices[i])) << i;
    // The repeated answers made candidates that were not there; the final
    // check dropped them.
    EXPECT_GT(stats.dropped, 0u);
    for (size_t i = 0; i < devices.size(); ++i)
        EXPECT_EQ(bus.device(i).lss().state(), simdev::LssSlave::State::Waiting) << i;
}

TEST_F(LssMasterTest, ScanCostIsOneSilentRequestPerBitOfTheTree) {
    // One drive: for each of the 128 bits one side answers and the other
    // does not, and then nothing more is asked.
    bus.add({0x11111111, 0x22222222, 0x33333333, 0x44444444});
    canopen::FastscanStats stats;
    ASSERT_EQ(master.fastscan(&stats).size(), 1u);
    // One drive with 4 × 32 = 128 identity bits: one unanswered query per bit.
    EXPECT_EQ(stats.silent, 128u);
    // The cap is 128 × 2 + 15 + 6 = 277 queries.
    EXPECT_LE(stats.queries, 128u * 2 + 3 * 5 + 6);
}

} // namespace
