// The simulated slave's layer setting services, frame by frame against
// CiA 305: the frames of every service, the rules of the Fastscan, the
// node id and bit rate it takes, keeps in its store and boots with.
#include <algorithm>
#include <fstream>

#include "SlaveFixture.h"
#include "sim/model/ParameterStore.h"
#include "support/CaseName.h"

using namespace simtest;
using simdev::Frame;
using simdev::NmtState;

namespace {

// The identity object of small-drive.eds.
constexpr uint32_t kVendor = 0x00000A3C, kProduct = 0x00000481, kRevision = 0x00010002, kSerial = 0x12345678;
constexpr uint32_t kIdentity[4] = {kVendor, kProduct, kRevision, kSerial};

Frame lss(std::initializer_list<uint8_t> bytes) {
    Frame f = Frame::make(0x7E5, bytes);
    f.dlc = 8;
    return f;
}
Frame lssValue(uint8_t cs, uint32_t v) {
    return lss({cs, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}
Frame answer(std::initializer_list<uint8_t> bytes) {
    Frame f = Frame::make(0x7E4, bytes);
    f.dlc = 8;
    return f;
}
Frame fastscan(uint32_t id, uint8_t bitChecked, uint8_t sub, uint8_t next) {
    return lss({0x51, uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24), bitChecked, sub, next});
}
const Frame kIdentifySlave = answer({0x4F});

class LssTest : public SlaveTest {
protected:
    // The simulated drive as the program makes it: unconfigured, with
    // the data sheet's defaults for any node id it may be given.
    void bootUnconfigured(unsigned kbit = 500) {
        std::string error;
        auto eds = simdev::loadEdsFile(smallEds(), 255, error);
        ASSERT_TRUE(eds) << error;
        slave = std::make_unique<simdev::CanopenSlave>(255, std::move(*eds), storePath());
        slave->setBitRate(kbit);
        slave->setDictionaryLoader([](uint8_t node) -> std::optional<simdev::ObjectDictionary> {
            std::string e;
            auto again = simdev::loadEdsFile(smallEds(), node, e);
            return again ? std::optional<simdev::ObjectDictionary>(std::move(again->od)) : std::nullopt;
        });
        slave->powerOn(now);
        bootFrames = slave->takeDue(now);
    }
    void selectThis() {
        for (uint8_t cs = 0x40; cs < 0x43; ++cs)
            EXPECT_TRUE(send(lssValue(cs, kIdentity[cs - 0x40])).empty());
        EXPECT_EQ(send(lssValue(0x43, kSerial)), std::vector<Frame>{answer({0x44})});
    }
};

TEST_F(LssTest, AnUnconfiguredDriveSaysNothingButLss) {
    bootUnconfigured();
    EXPECT_TRUE(bootFrames.empty()) << describe(bootFrames);
    EXPECT_FALSE(slave->configured());
    // NMT, guarding and SDO go unanswered; the node id 255 is no node.
    EXPECT_TRUE(send(Frame::make(0x000, {0x82, 0})).empty());
    EXPECT_TRUE(send(Frame::remote(0x7FF, 1)).empty());
    EXPECT_TRUE(send(sdo(0x67F, {0x40, 0x00, 0x10, 0x00})).empty());
    EXPECT_TRUE(advance(2000).empty());
    // LSS is answered.
    EXPECT_EQ(send(lss({0x4C})), std::vector<Frame>{answer({0x50})});
}

// The answers of a device in the configuration state, as CiA 305 has them.
struct ServiceCase {
    const char* what;
    Frame request;
    std::vector<Frame> answers;
};

class ServiceTable : public LssTest, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ServiceTable, AnswersAsTheStandardSays) {
    const ServiceCase& c = GetParam();
    bootUnconfigured();
    EXPECT_TRUE(send(lss({0x04, 0x01})).empty()); // switch state global: configuration
    EXPECT_EQ(send(c.request), c.answers) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Services, ServiceTable,
    ::testing::Values(ServiceCase{"configure node-ID 12", lss({0x11, 12}), {answer({0x11, 0, 0})}},
                      ServiceCase{"configure node-ID 127", lss({0x11, 127}), {answer({0x11, 0, 0})}},
                      ServiceCase{"configure node-ID 255", lss({0x11, 255}), {answer({0x11, 0, 0})}},
                      ServiceCase{"configure node-ID 0", lss({0x11, 0}), {answer({0x11, 1, 0})}},
                      ServiceCase{"configure node-ID 128", lss({0x11, 128}), {answer({0x11, 1, 0})}},
                      ServiceCase{"bit timing 1000", lss({0x13, 0, 0}), {answer({0x13, 0, 0})}},
                      ServiceCase{"bit timing 10", lss({0x13, 0, 8}), {answer({0x13, 0, 0})}},
                      ServiceCase{"bit timing reserved index", lss({0x13, 0, 5}), {answer({0x13, 1, 0})}},
                      ServiceCase{"bit timing past the table", lss({0x13, 0, 9}), {answer({0x13, 1, 0})}},
                      ServiceCase{"bit timing of table 1", lss({0x13, 1, 0}), {answer({0x13, 1, 0})}},
                      ServiceCase{"store configuration", lss({0x17}), {answer({0x17, 0, 0})}},
                      ServiceCase{"inquire vendor", lss({0x5A}), {answer({0x5A, 0x3C, 0x0A, 0, 0})}},
                      ServiceCase{"inquire revision", lss({0x5C}), {answer({0x5C, 0x02, 0, 0x01, 0})}},
                      ServiceCase{"inquire serial", lss({0x5D}), {answer({0x5D, 0x78, 0x56, 0x34, 0x12})}},
                      ServiceCase{"inquire node-ID", lss({0x5E}), {answer({0x5E, 255})}},
                      ServiceCase{"activate bit timing", lss({0x15, 100, 0}), {}},
                      ServiceCase{"unknown specifier", lss({0x33}), {}}),
    [](const auto& info) { return testenv::caseName(info.param.what); });

TEST_F(LssTest, WaitingDeviceTakesNoConfiguration) {
    bootUnconfigured();
    for (const Frame& f : {lss({0x11, 12}), lss({0x13, 0, 0}), lss({0x17}), lss({0x5A}), lss({0x5E})})
        EXPECT_TRUE(send(f).empty()) << f.toString();
    EXPECT_EQ(slave->lss().pendingNodeId(), 255);
}

TEST_F(LssTest, SelectiveSwitchNeedsAllFourPartsInTurn) {
    bootUnconfigured();
    // A wrong serial, a part out of turn, another frame in between:
    // nothing; the whole sequence: the answer.
    EXPECT_TRUE(send(lssValue(0x40, kVendor)).empty());
    EXPECT_TRUE(send(lssValue(0x41, kProduct)).empty());
    EXPECT_TRUE(send(lssValue(0x42, kRevision)).empty());
    EXPECT_TRUE(send(lssValue(0x43, kSerial + 1)).empty());
    EXPECT_TRUE(send(lssValue(0x41, kProduct)).empty());
    EXPECT_TRUE(send(lssValue(0x42, kRevision)).empty());
    EXPECT_TRUE(send(lssValue(0x43, kSerial)).empty());
    EXPECT_TRUE(send(lssValue(0x40, kVendor)).empty());
    EXPECT_TRUE(send(lss({0x4C})).size() == 1);
    EXPECT_TRUE(send(lssValue(0x41, kProduct)).empty());
    EXPECT_TRUE(send(lssValue(0x42, kRevision)).empty());
    EXPECT_TRUE(send(lssValue(0x43, kSerial)).empty());
    EXPECT_EQ(slave->lss().state(), simdev::LssSlave::State::Waiting);
    selectThis();
    EXPECT_EQ(slave->lss().state(), simdev::LssSlave::State::Configuration);
}

TEST_F(LssTest, ANodeIdTakenOnSwitchingBackBootsTheDeviceWithIt) {
    bootUnconfigured();
    selectThis();
    EXPECT_EQ(send(lss({0x11, 12})), std::vector<Frame>{answer({0x11, 0, 0})});
    // Pending: no Fastscan answer any more, the active id still 255.
    EXPECT_TRUE(send(fastscan(0, 0x80, 0, 0)).empty());
    EXPECT_EQ(send(lss({0x5E})), std::vector<Frame>{answer({0x5E, 255})});
    auto out = send(lss({0x04, 0x00}));
    EXPECT_EQ(out, std::vector<Frame>{Frame::make(0x70C, {0x00})}) << describe(out);
    EXPECT_TRUE(slave->configured());
    EXPECT_EQ(slave->nodeId(), 12);
    // The values that follow $NODEID follow it: the SDO server answers
    // on 0x58C, the first receive PDO is 0x20C.
    auto sdoAnswer = send(sdo(0x60C, {0x40, 0x00, 0x14, 0x01}));
    ASSERT_EQ(sdoAnswer.size(), 1u);
    EXPECT_EQ(sdoAnswer[0], sdo(0x58C, {0x43, 0x00, 0x14, 0x01, 0x0C, 0x02, 0x00, 0x00}));
    // A configured device answers no Fastscan, but still LSS.
    EXPECT_TRUE(send(fastscan(0, 0x80, 0, 0)).empty());
    selectThis();
}

TEST_F(LssTest, AConfiguredDeviceTakesANewNodeIdAtResetCommunication) {
    // The fixture's drive runs at node 10.
    selectThis();
    EXPECT_EQ(send(lss({0x11, 20})), std::vector<Frame>{answer({0x11, 0, 0})});
    EXPECT_TRUE(send(lss({0x04, 0x00})).empty());
    EXPECT_EQ(slave->nodeId(), kNode);
    EXPECT_EQ(nmt(0x82, kNode), std::vector<Frame>{Frame::make(0x714, {0x00})});
    EXPECT_EQ(slave->nodeId(), 20);
}

// The Fastscan from the device's side: what it answers, and where it goes.
TEST_F(LssTest, FastscanComparesFromBitCheckedUpAndMovesOnlyOnAFullMatch) {
    bootUnconfigured();
    EXPECT_EQ(send(fastscan(0, 0x80, 0, 0)), std::vector<Frame>{kIdentifySlave});
    // The vendor id 0x00000A3C: bits 12 up are 0, bit 11 is 1.
    EXPECT_EQ(send(fastscan(0, 12, 0, 0)), std::vector<Frame>{kIdentifySlave});
    EXPECT_TRUE(send(fastscan(0, 11, 0, 0)).empty());
    EXPECT_EQ(send(fastscan(0x800, 11, 0, 0)), std::vector<Frame>{kIdentifySlave});
    EXPECT_TRUE(send(fastscan(0x80000000, 31, 0, 0)).empty());
    // A request for another part than the device is at: no answer.
    EXPECT_TRUE(send(fastscan(kSerial, 31, 3, 3)).empty());
    // Vendor, product, revision confirmed: the device is at the serial.
    for (uint8_t sub = 0; sub < 3; ++sub)
        EXPECT_EQ(send(fastscan(kIdentity[sub], 0, sub, sub + 1)), std::vector<Frame>{kIdentifySlave}) << int(sub);
    EXPECT_TRUE(send(fastscan(kVendor, 0, 0, 1)).empty());
    // Bits 4 up of the serial agree, bit 3 does not.
    EXPECT_EQ(send(fastscan(kSerial & ~0xFu, 4, 3, 3)), std::vector<Frame>{kIdentifySlave});
    EXPECT_TRUE(send(fastscan(kSerial & ~0xFu, 3, 3, 3)).empty());
    // The whole serial with LSSNext equal to LSSSub: answered, and the
    // device stays where it is, waiting.
    EXPECT_EQ(send(fastscan(kSerial, 0, 3, 3)), std::vector<Frame>{kIdentifySlave});
    EXPECT_EQ(slave->lss().state(), simdev::LssSlave::State::Waiting);
    EXPECT_EQ(send(fastscan(kSerial, 0, 3, 3)), std::vector<Frame>{kIdentifySlave});
    // With LSSNext below LSSSub it is the one selected: configuration.
    EXPECT_EQ(send(fastscan(kSerial, 0, 3, 0)), std::vector<Frame>{kIdentifySlave});
    EXPECT_EQ(slave->lss().state(), simdev::LssSlave::State::Configuration);
    // In the configuration state it answers no Fastscan.
    EXPECT_TRUE(send(fastscan(0, 0x80, 0, 0)).empty());
}

TEST_F(LssTest, IdentifyRemoteSlaveTakesBoundsIncluded) {
    bootUnconfigured();
    auto identify = [&](uint32_t revLow, uint32_t revHigh, uint32_t serLow, uint32_t serHigh) {
        std::vector<Frame> out;
        const uint32_t values[6] = {kVendor, kProduct, revLow, revHigh, serLow, serHigh};
        for (uint8_t i = 0; i < 6; ++i)
            for (const Frame& f : send(lssValue(uint8_t(0x46 + i), values[i])))
                out.push_back(f);
        return out;
    };
    EXPECT_EQ(identify(kRevision, kRevision, kSerial, kSerial), std::vector<Frame>{kIdentifySlave});
    EXPECT_EQ(identify(0, 0xFFFFFFFF, 0, 0xFFFFFFFF), std::vector<Frame>{kIdentifySlave});
    EXPECT_TRUE(identify(kRevision + 1, 0xFFFFFFFF, 0, 0xFFFFFFFF).empty());
    EXPECT_TRUE(identify(0, kRevision - 1, 0, 0xFFFFFFFF).empty());
    EXPECT_TRUE(identify(0, 0xFFFFFFFF, kSerial + 1, 0xFFFFFFFF).empty());
    EXPECT_TRUE(identify(0, 0xFFFFFFFF, 0, kSerial - 1).empty());
}

TEST_F(LssTest, StoredNodeIdAndBitRateStayBesideTheStoredValues) {
    bootUnconfigured();
    // A stored parameter first, then the LSS configuration, then another
    // parameter store: each keeps the other.
    simdev::ParameterStore store(storePath());
    std::string error;
    ASSERT_TRUE(store.save({{{0x2000, 0}, {0x11}}}, error)) << error;
    selectThis();
    send(lss({0x11, 12}));
    send(lss({0x13, 0, 0}));
    EXPECT_EQ(send(lss({0x17})), std::vector<Frame>{answer({0x17, 0, 0})});
    ASSERT_TRUE(store.save({{{0x2000, 0}, {0x22}}}, error)) << error;
    const simdev::StoredLss kept = store.loadLss();
    EXPECT_EQ(kept.nodeId, std::optional<uint8_t>(12));
    EXPECT_EQ(kept.kbit, std::optional<unsigned>(1000));
    EXPECT_EQ(store.load().at({0x2000, 0}), simdev::Bytes{0x22});
}

TEST_F(LssTest, StoreFailuresAreTheStandardsErrorCodes) {
    // Without a store file: not supported (1); a store that cannot be
    // written: media access error (2).
    for (const auto& [path, code] : {std::pair<std::string, uint8_t>{"", 1},
                                     std::pair<std::string, uint8_t>{dir.file("no/such/folder/store"), 2}}) {
        std::string error;
        auto eds = simdev::loadEdsFile(smallEds(), kNode, error);
        ASSERT_TRUE(eds) << error;
        slave = std::make_unique<simdev::CanopenSlave>(kNode, std::move(*eds), path);
        slave->powerOn(now);
        slave->takeDue(now);
        selectThis();
        EXPECT_EQ(send(lss({0x17})), std::vector<Frame>{answer({0x17, code, 0})}) << path;
    }
}

TEST_F(LssTest, ActivatedBitRateSwitchesAfterTheDelayWithSilenceAround) {
    bootUnconfigured(500);
    selectThis();
    send(lss({0x13, 0, 0}));
    EXPECT_FALSE(slave->takeBitRateSwitch(now));
    send(lss({0x15, 50, 0})); // switch delay 50 ms
    // An answer due meanwhile is held back until both delays are over.
    slave->receive(lss({0x5E}), now);
    EXPECT_TRUE(slave->takeDue(now).empty());
    EXPECT_FALSE(slave->takeBitRateSwitch(now + 49));
    EXPECT_EQ(slave->takeBitRateSwitch(now + 50), std::optional<unsigned>(1000));
    EXPECT_FALSE(slave->takeBitRateSwitch(now + 51));
    EXPECT_TRUE(slave->takeDue(now + 99).empty());
    EXPECT_EQ(slave->takeDue(now + 100), std::vector<Frame>{answer({0x5E, 255})});
    EXPECT_EQ(slave->lss().kbit(), 1000u);
}

} // namespace
