// DOMAIN transfers of the directory by SDO block transfer, against the
// simulated drive's own model in process (its SDO server is the drive's,
// not ours): on by default, off by the registry value "BlockTransfer", the
// fall-back to segmented transfer for a drive that refuses it (remembered
// for the rest of the run), and the drive's fault knobs: a lost segment
// is sent again, a wrong CRC or block size ends the transfer with its
// abort code and no value is kept.
#include "ModelDriveFixture.h"
#include "OdFixture.h"
#include "sim/model/CanopenSlave.h"

using namespace odtest;

namespace {

constexpr uint16_t kFlash = kFlashObject;

class BlockTransferTest : public ModelDriveFixture {
protected:
    RecordingPrompts prompts;
    CCANopenEntry* flash = nullptr;

    void SetUp() override {
        useSettings();
        powerOn(prompts);
    }

    void runToRunning() {
        ASSERT_NO_FATAL_FAILURE(ModelDriveFixture::runToRunning());
        flash = od->FindCANopenEntry(kFlash);
        ASSERT_NE(flash, nullptr);
        ASSERT_TRUE(flash->IsDomain());
        port.clearSdoRequests();
    }

    void knob(const char* name, const char* arg = "") {
        port.locked([&](simdev::CanopenSlave& d) {
            std::string error;
            EXPECT_TRUE(simdev::applyKnob(d.knobs(), name, arg, error)) << error;
            return 0;
        });
    }
    std::vector<uint8_t> driveFlash() { return driveValue(kFlash); }
    void setDriveFlash(const std::vector<uint8_t>& bytes) {
        port.locked([&](simdev::CanopenSlave& d) { return d.od().setRaw(kFlash, 0, bytes); });
    }
    uint32_t write(const std::vector<uint8_t>& bytes) {
        flash->SetValueBytes(bytes);
        return od->TransferDomain(flash, 0, TRANSFER_WRITE_REQUESTED);
    }
    uint32_t read() { return od->TransferDomain(flash, 0, TRANSFER_READ_REQUESTED); }
    // Byte 0 of each SDO request the master sent.
    std::vector<uint8_t> commands() {
        std::vector<uint8_t> out;
        for (const CanMessage& m : port.sdoRequests())
            out.push_back(m.data[0]);
        return out;
    }
    size_t count(uint8_t command) {
        const auto c = commands();
        return static_cast<size_t>(std::count(c.begin(), c.end(), command));
    }
};

TEST_F(BlockTransferTest, DomainGoesByBlockTransferBothWays) {
    ASSERT_NO_FATAL_FAILURE(runToRunning());
    const auto bytes = domainImage(20000);
    ASSERT_EQ(write(bytes), 0u) << od->GetStatusText();
    EXPECT_EQ(driveFlash(), bytes);
    auto sent = commands();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), 0xC6) << "block download initiate, size and CRC";
    // 2858 segments in sub-blocks of the drive's 127, the end (n = 6) last.
    EXPECT_EQ(sent.size(), 1u + 2858u + 1u);
    EXPECT_EQ(sent.back(), 0xC1 | (6 << 2));

    port.clearSdoRequests();
    flash->SetValueBytes({1, 2, 3});
    ASSERT_EQ(read(), 0u) << od->GetStatusText();
    EXPECT_EQ(flash->GetValueBytes(), bytes);
    sent = commands();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], 0xA4) << "block upload initiate";
    EXPECT_EQ(sent[1], 0xA3) << "start";
    EXPECT_EQ(sent.back(), 0xA1) << "answer to the end";
    // One acknowledgement per sub-block of 12 segments.
    EXPECT_EQ(count(0xA2), (2858u + 11u) / 12u);
}

// A text goes the plain way while its room is the default; once a long
// value made it longer than the threshold it comes by block upload, and a
// value that became short again still comes whole (the drive answers it
// plainly below the switch threshold).
TEST_F(BlockTransferTest, LongTextsAreReadByBlockUploadOnceTheirLengthIsKnown) {
    constexpr uint16_t kTag = 0x2000;
    ASSERT_NO_FATAL_FAILURE(runToRunning());
    CCANopenEntry* tag = od->FindCANopenEntry(kTag);
    ASSERT_NE(tag, nullptr);
    auto text = [](size_t n) {
        std::vector<uint8_t> t(n);
        for (size_t i = 0; i < n; ++i)
            t[i] = static_cast<uint8_t>('A' + i % 26);
        return t;
    };
    auto driveHolds = [&](const std::vector<uint8_t>& t) {
        port.locked([&](simdev::CanopenSlave& d) { return d.od().setRaw(kTag, 0, t); });
    };
    auto read = [&] {
        port.clearSdoRequests();
        return od->WaitUntilParameterTransferred(tag, 0, TRANSFER_READ_REQUESTED);
    };
    auto held = [&](size_t n) {
        const auto bytes = tag->GetValueBytes();
        return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    };
    struct Case {
        size_t length;
        uint8_t firstCommand;
        const char* why;
    };
    const Case cases[] = {
        {200, 0x40, "the default room: plain, and the room grows"},
        {200, 0xA4, "now longer than the threshold: block upload"},
        {300, 0xA4, "longer still: the room grows again"},
        {20, 0xA4, "short again: asked by block, answered plainly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        driveHolds(text(c.length));
        ASSERT_EQ(read(), 0u) << od->GetStatusText();
        ASSERT_GE(tag->GetValueBytes().size(), c.length);
        EXPECT_EQ(held(c.length), text(c.length));
        const auto sent = commands();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front(), c.firstCommand);
    }
    EXPECT_EQ(count(0xA3), 0u) << "the last one never started sub-blocks";
    EXPECT_GT(tag->GetSize(0), CSDOCollection::kBlockUploadAbove);
}

TEST_F(BlockTransferTest, TheRegistryValueTurnsItOff) {
    // The process keeps one registry store for all tests: the value goes
    // again at the end, whatever happens.
    plat::RegistryStore& reg = settings::settings().store();
    ASSERT_TRUE(reg.createKey(settings::kOptionsKey));
    ASSERT_TRUE(reg.setDword(settings::kOptionsKey, settings::kBlockTransfer, 0));
    struct Restore {
        plat::RegistryStore& reg;
        ~Restore() { reg.deleteValue(settings::kOptionsKey, settings::kBlockTransfer); }
    } restore{reg};
    ASSERT_NO_FATAL_FAILURE(runToRunning());
    const auto bytes = domainImage(300);
    ASSERT_EQ(write(bytes), 0u) << od->GetStatusText();
    EXPECT_EQ(driveFlash(), bytes);
    EXPECT_EQ(commands().front(), 0x21) << "segmented, size indicated";
    EXPECT_EQ(count(0xC6), 0u);
    port.clearSdoRequests();
    ASSERT_EQ(read(), 0u);
    EXPECT_EQ(commands().front(), 0x40);
    EXPECT_EQ(count(0xA4), 0u);
}

TEST_F(BlockTransferTest, ADriveWithoutBlockTransferIsServedSegmentedFromItsFirstRefusal) {
    ASSERT_NO_FATAL_FAILURE(runToRunning());
    knob("no-block");
    const auto bytes = domainImage(300);
    ASSERT_EQ(write(bytes), 0u) << od->GetStatusText();
    EXPECT_EQ(driveFlash(), bytes);
    auto sent = commands();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], 0xC6);
    EXPECT_EQ(sent[1], 0x21) << "the same request again at once, segmented";
    EXPECT_TRUE(CSDOCollection::RefusesBlock(kSlave));
    EXPECT_EQ(flash->GetError(), 0);
    // Remembered: the next transfers do not ask again.
    port.clearSdoRequests();
    ASSERT_EQ(read(), 0u);
    EXPECT_EQ(flash->GetValueBytes(), bytes);
    EXPECT_EQ(commands().front(), 0x40);
    EXPECT_EQ(count(0xA4), 0u);
    // A new directory asks again.
    od->shutDown();
    g_pOD = nullptr;
    od.reset();
    od = std::make_unique<CCANopenOD>();
    EXPECT_FALSE(CSDOCollection::RefusesBlock(kSlave));
    od.reset();
}

TEST_F(BlockTransferTest, LostSegmentsAreSentAgain) {
    ASSERT_NO_FATAL_FAILURE(runToRunning());
    knob("lost-segment", "5");
    const auto bytes = domainImage(20000);
    ASSERT_EQ(write(bytes), 0u) << od->GetStatusText();
    EXPECT_EQ(driveFlash(), bytes);
    // The drive took 4 of the first sub-block: its other 123 went again.
    EXPECT_EQ(commands().size(), 1u + 2858u + 123u + 1u);

    port.clearSdoRequests();
    flash->SetValueBytes({});
    setDriveFlash(domainImage(20000, 3));
    ASSERT_EQ(read(), 0u) << od->GetStatusText();
    EXPECT_EQ(flash->GetValueBytes(), domainImage(20000, 3));
    // The first sub-block is acknowledged at segment 4 (its block size 12
    // kept), the next one starts with segment 5.
    std::vector<CanMessage> acks;
    for (const CanMessage& m : port.sdoRequests())
        if (m.data[0] == 0xA2)
            acks.push_back(m);
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.front().data[1], 4);
    EXPECT_EQ(acks.front().data[2], 12);
    EXPECT_EQ(acks.size(), 1u + (2854u + 11u) / 12u);
}

TEST_F(BlockTransferTest, AWrongCrcEndsTheTransferAndNoValueIsKept) {
    ASSERT_NO_FATAL_FAILURE(runToRunning());
    setDriveFlash(domainImage(500, 9));
    knob("bad-crc");
    EXPECT_EQ(write(domainImage(1000)), 0x05040004u);
    EXPECT_EQ(driveFlash(), domainImage(500, 9)) << "the drive refused it";
    EXPECT_EQ(od->GetLastSdoFailure().abortCode, 0x05040004u);
    EXPECT_NE(od->GetStatusText().find("ErrorCode 0x05040004 (CRC error.)"), std::string::npos) << od->GetStatusText();

    flash->SetValueBytes({7, 7, 7});
    EXPECT_EQ(read(), 0x05040004u);
    EXPECT_EQ(flash->GetValueBytes(), (std::vector<uint8_t>{7, 7, 7})) << "the wrong value is not stored";
    EXPECT_EQ(flash->GetError(), 1);
}

TEST_F(BlockTransferTest, AWrongBlockSizeEndsTheTransfer) {
    ASSERT_NO_FATAL_FAILURE(runToRunning());
    setDriveFlash(domainImage(500, 9));
    knob("wrong-blksize");
    EXPECT_EQ(write(domainImage(1000)), 0x05040002u);
    EXPECT_EQ(driveFlash(), domainImage(500, 9));
    flash->SetValueBytes({7, 7, 7});
    EXPECT_EQ(read(), 0x05040003u) << "a segment beyond the block size asked for";
    EXPECT_EQ(flash->GetValueBytes(), (std::vector<uint8_t>{7, 7, 7}));
}

} // namespace
