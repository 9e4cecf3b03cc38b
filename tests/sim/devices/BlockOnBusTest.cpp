// Our SDO client against the simulated drive program over the hub by block
// transfer: the protocol switch threshold (a value no longer than it comes
// the plain way), and the fault knobs as the command line sets them.
#include "BusFixture.h"
#include "HubSdoClient.h"

using namespace simtest;

namespace {

constexpr uint16_t kFlash = 0x2F50;

TEST_F(BusTest, TheSwitchThresholdDecidesBetweenPlainAndBlockUpload) {
    auto drive = startDrive(5, {"--store", m_env.dir().file("d5.stored")});
    auto bus = joinBus();
    HubSdoClient ours(*bus, 5);
    struct Row {
        size_t size;
        uint8_t threshold;
        uint8_t answer; // byte 0 of the drive's answer to the block upload initiate
    };
    // 28, the client's own threshold: up to 28 bytes plain (expedited up to
    // 4, else segmented), above it block; 0: always block.
    const Row rows[] = {{3, 28, 0x47}, {28, 28, 0x41},   {29, 28, 0xC6},
                        {3, 0, 0xC6},  {200, 100, 0xC6}, {100, 100, 0x41}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.size << " bytes, threshold " << int(row.threshold));
        const auto value = domainPattern(row.size);
        ASSERT_TRUE(ours.download(kFlash, 0, value, true)) << std::hex << ours.abortCode();
        BusListener listener(joinBus());
        ours.client().setBlockSwitchThreshold(row.threshold);
        std::vector<uint8_t> back;
        ASSERT_TRUE(ours.upload(kFlash, 0, back, true)) << std::hex << ours.abortCode();
        EXPECT_EQ(back, value);
        const auto frames = listener.stop();
        const canopen::CanFrame* answer = nullptr;
        for (const auto& f : frames)
            if (f.id() == 0x585) {
                answer = &f;
                break;
            }
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->data[0], row.answer);
        if (row.answer == 0xC6) {
            EXPECT_EQ(checkBlockTransfer(frames, 0x605, 0x585, false, kFlash, 0, value,
                                         canopen::SdoClient::kDefaultBlockSize, row.threshold),
                      "");
        }
    }
}

TEST_F(BusTest, TheDrivesBlockTransferKnobsFromTheCommandLine) {
    struct Row {
        const char* option;
        uint32_t downloadCode; // 0: goes through
        uint32_t uploadCode;
    };
    const Row rows[] = {
        {"--lost-segment=40", 0, 0},
        {"--bad-crc", 0x05040004, 0x05040004},
        {"--wrong-blksize", 0x05040002, 0x05040003},
        {"--no-block", 0x05040001, 0x05040001},
    };
    const auto value = domainPattern(4000);
    int node = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.option);
        ++node;
        auto drive = startDrive(node, {row.option, "--store", m_env.dir().file("d.stored")});
        auto bus = joinBus();
        HubSdoClient ours(*bus, static_cast<uint8_t>(node));
        const bool down = ours.download(kFlash, 0, value, true);
        EXPECT_EQ(down ? 0u : ours.abortCode(), row.downloadCode);
        if (!down) { // the plain way, for the upload to have something to bring
            ASSERT_TRUE(ours.download(kFlash, 0, value, false)) << std::hex << ours.abortCode();
        }
        std::vector<uint8_t> back;
        const bool up = ours.upload(kFlash, 0, back, true);
        EXPECT_EQ(up ? 0u : ours.abortCode(), row.uploadCode);
        if (up) {
            EXPECT_EQ(back, value);
        } else {
            EXPECT_TRUE(ours.client().data().empty());
        }
    }
}

} // namespace
