// Block transfer of the simulated drive's SDO server, frame by frame
// against the CiA 301 layouts (written out byte by byte here), on the
// drive's DOMAIN object "Flash" (0x2F50), and its fault knobs: a lost
// segment, a wrong CRC, a wrong block size and no block transfer at all.
#include "SlaveFixture.h"
#include "sim/model/SdoServer.h"

using namespace simtest;
using simdev::Frame;

namespace {

constexpr uint32_t kRequest = 0x600 + kNode;
constexpr uint32_t kResponse = 0x580 + kNode;

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

Frame res(std::initializer_list<uint8_t> bytes) { return sdo(kResponse, bytes); }

class BlockServerTest : public SlaveTest {
protected:
    void SetUp() override { boot(testenv::sourceDir() + "/sim/devices/eds/VPD-480.eds"); }

    std::vector<Frame> request(std::initializer_list<uint8_t> bytes) { return send(sdo(kRequest, bytes)); }
    std::vector<Frame> segment(uint8_t seq, bool last, const std::vector<uint8_t>& value, size_t from) {
        Frame f = sdo(kRequest, {});
        f.data[0] = static_cast<uint8_t>(seq | (last ? 0x80 : 0));
        for (size_t i = 0; i < 7 && from + i < value.size(); ++i)
            f.data[1 + i] = value[from + i];
        return send(f);
    }
    // Segments firstSeq.. of a sub-block from byte offset on, the last of
    // the value with the c bit; the answers to all of them.
    std::vector<Frame> segments(const std::vector<uint8_t>& value, size_t offset, uint8_t count) {
        std::vector<Frame> out;
        for (uint8_t k = 0; k < count; ++k) {
            const size_t at = offset + k * 7u;
            for (const Frame& f : segment(static_cast<uint8_t>(k + 1), at + 7 >= value.size(), value, at))
                out.push_back(f);
        }
        return out;
    }
    std::vector<uint8_t> flash() { return slave->od().find(0x2F50, 0)->value; }
    void knob(const char* name, const char* arg = "") {
        std::string error;
        ASSERT_TRUE(simdev::applyKnob(slave->knobs(), name, arg, error)) << error;
    }
};

TEST(BlockCrc, Crc16OfTheCheckString) {
    const std::string check = "123456789";
    EXPECT_EQ(simdev::blockCrc(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x31C3);
    const auto twenty = counting(20);
    EXPECT_EQ(simdev::blockCrc(twenty.data(), twenty.size()), 0xACCC);
}

TEST_F(BlockServerTest, BlockDownloadOfTheFlashObject) {
    const auto value = counting(20);
    // ccs 6 cc 1 s 1, size 20 -> scs 5 sc 1, block size 127.
    EXPECT_EQ(request({0xC6, 0x50, 0x2F, 0x00, 0x14, 0, 0, 0}),
              std::vector<Frame>{res({0xA4, 0x50, 0x2F, 0x00, 0x7F})});
    EXPECT_TRUE(segment(1, false, value, 0).empty());
    EXPECT_TRUE(segment(2, false, value, 7).empty());
    // The c segment ends the sub-block: ackseq 3, block size 127.
    EXPECT_EQ(segment(3, true, value, 14), std::vector<Frame>{res({0xA2, 0x03, 0x7F})});
    EXPECT_NE(flash(), value) << "written only at the end";
    // n = 1, CRC 0xACCC.
    EXPECT_EQ(request({0xC5, 0xCC, 0xAC}), std::vector<Frame>{res({0xA1})});
    EXPECT_EQ(flash(), value);
}

TEST_F(BlockServerTest, BlockUploadOfTheFlashObjectInSubBlocks) {
    const auto value = counting(40);
    slave->od().setRaw(0x2F50, 0, value);
    // ccs 5 cc 1, block size 4, no switch threshold -> scs 6 sc 1 s 1, size 40.
    EXPECT_EQ(request({0xA4, 0x50, 0x2F, 0x00, 0x04, 0x00}),
              std::vector<Frame>{res({0xC6, 0x50, 0x2F, 0x00, 40, 0, 0, 0})});
    EXPECT_EQ(request({0xA3}),
              (std::vector<Frame>{res({0x01, 0, 1, 2, 3, 4, 5, 6}), res({0x02, 7, 8, 9, 10, 11, 12, 13}),
                                  res({0x03, 14, 15, 16, 17, 18, 19, 20}), res({0x04, 21, 22, 23, 24, 25, 26, 27})}));
    // Segment 4 lost on the way: from byte 21 on, numbered from 1; the
    // last segment (5 bytes) with the c bit.
    EXPECT_EQ(request({0xA2, 0x03, 0x04}),
              (std::vector<Frame>{res({0x01, 21, 22, 23, 24, 25, 26, 27}), res({0x02, 28, 29, 30, 31, 32, 33, 34}),
                                  res({0x83, 35, 36, 37, 38, 39, 0, 0})}));
    const uint16_t crc = simdev::blockCrc(value.data(), value.size());
    // End: n = 2, the CRC.
    EXPECT_EQ(request({0xA2, 0x03, 0x04}), std::vector<Frame>{res({0xC9, uint8_t(crc), uint8_t(crc >> 8)})});
    EXPECT_TRUE(request({0xA1}).empty());
    // Over: a further start is out of sequence.
    EXPECT_EQ(request({0xA3}), std::vector<Frame>{res({0x80, 0, 0, 0, 0x01, 0x00, 0x04, 0x05})});
}

TEST_F(BlockServerTest, ProtocolErrorsOfABlockTransfer) {
    const auto value = counting(20);
    // Sequence number 0 inside a sub-block.
    request({0xC6, 0x50, 0x2F, 0x00, 0x14, 0, 0, 0});
    EXPECT_EQ(request({0x00, 1, 2, 3, 4, 5, 6, 7}),
              std::vector<Frame>{res({0x80, 0x50, 0x2F, 0x00, 0x03, 0x00, 0x04, 0x05})});
    // An acknowledgement of more segments than went out, and a block size
    // of 0 in an acknowledgement.
    slave->od().setRaw(0x2F50, 0, value);
    request({0xA4, 0x50, 0x2F, 0x00, 0x02, 0x00});
    request({0xA3});
    EXPECT_EQ(request({0xA2, 0x03, 0x02}), std::vector<Frame>{res({0x80, 0x50, 0x2F, 0x00, 0x03, 0x00, 0x04, 0x05})});
    request({0xA4, 0x50, 0x2F, 0x00, 0x02, 0x00});
    request({0xA3});
    EXPECT_EQ(request({0xA2, 0x02, 0x00}), std::vector<Frame>{res({0x80, 0x50, 0x2F, 0x00, 0x02, 0x00, 0x04, 0x05})});
    // The client's abort inside a sub-block ends the transfer unanswered.
    request({0xC6, 0x50, 0x2F, 0x00, 0x14, 0, 0, 0});
    segment(1, false, value, 0);
    EXPECT_TRUE(request({0x80, 0x50, 0x2F, 0x00, 0, 0, 0, 0}).empty());
    EXPECT_EQ(request({0xC5, 0xCC, 0xAC}), std::vector<Frame>{res({0x80, 0, 0, 0, 0x01, 0x00, 0x04, 0x05})});
    // A wrong CRC from the client: refused, nothing written.
    const auto before = flash();
    request({0xC6, 0x50, 0x2F, 0x00, 0x14, 0, 0, 0});
    segments(counting(20), 0, 3);
    EXPECT_EQ(request({0xC5, 0xCD, 0xAC}), std::vector<Frame>{res({0x80, 0x50, 0x2F, 0x00, 0x04, 0x00, 0x04, 0x05})});
    EXPECT_EQ(flash(), before);
}

TEST_F(BlockServerTest, LostSegmentKnobLosesOneSegmentOfEachTransfer) {
    knob("lost-segment", "3");
    const auto value = counting(70); // 10 segments
    request({0xC6, 0x50, 0x2F, 0x00, 70, 0, 0, 0});
    // Segment 3 is lost: the c segment brings ackseq 2.
    EXPECT_EQ(segments(value, 0, 10), std::vector<Frame>{res({0xA2, 0x02, 0x7F})});
    // From byte 14 on: nothing more is lost in this transfer.
    EXPECT_EQ(segments(value, 14, 8), std::vector<Frame>{res({0xA2, 0x08, 0x7F})});
    EXPECT_EQ(request({0xC1, 0, 0}).size(), 1u); // n = 0, CRC: not the right one
    const uint16_t crc = simdev::blockCrc(value.data(), value.size());
    request({0xC6, 0x50, 0x2F, 0x00, 70, 0, 0, 0});
    EXPECT_EQ(segments(value, 0, 10), std::vector<Frame>{res({0xA2, 0x02, 0x7F})}) << "each transfer loses one";
    segments(value, 14, 8);
    EXPECT_EQ(request({0xC1, uint8_t(crc), uint8_t(crc >> 8)}), std::vector<Frame>{res({0xA1})});
    EXPECT_EQ(flash(), value);

    // Uploads: the third segment does not go out.
    const auto out = request({0xA4, 0x50, 0x2F, 0x00, 0x05, 0x00});
    ASSERT_EQ(out.size(), 1u);
    const auto block = request({0xA3});
    ASSERT_EQ(block.size(), 4u);
    EXPECT_EQ(block[2].data[0], 0x04);
}

TEST_F(BlockServerTest, BadCrcKnobSpoilsTheDrivesCrcBothWays) {
    knob("bad-crc");
    const auto value = counting(20);
    request({0xC6, 0x50, 0x2F, 0x00, 0x14, 0, 0, 0});
    segments(value, 0, 3);
    const auto before = flash();
    EXPECT_EQ(request({0xC5, 0xCC, 0xAC}), std::vector<Frame>{res({0x80, 0x50, 0x2F, 0x00, 0x04, 0x00, 0x04, 0x05})});
    EXPECT_EQ(flash(), before);
    slave->od().setRaw(0x2F50, 0, value);
    request({0xA4, 0x50, 0x2F, 0x00, 0x7F, 0x00});
    EXPECT_EQ(request({0xA3}).size(), 3u);
    EXPECT_EQ(request({0xA2, 0x03, 0x7F}), std::vector<Frame>{res({0xC5, 0xCD, 0xAC})});
}

TEST_F(BlockServerTest, WrongBlockSizeKnobAndNoBlockKnob) {
    knob("wrong-blksize");
    EXPECT_EQ(request({0xC6, 0x50, 0x2F, 0x00, 0x14, 0, 0, 0}),
              std::vector<Frame>{res({0xA4, 0x50, 0x2F, 0x00, 0x00})});
    // The client gives up (inside a sub-block every other frame is a segment).
    EXPECT_TRUE(request({0x80, 0x50, 0x2F, 0x00, 0x02, 0x00, 0x04, 0x05}).empty());
    slave->od().setRaw(0x2F50, 0, counting(40));
    request({0xA4, 0x50, 0x2F, 0x00, 0x04, 0x00});
    const auto block = request({0xA3});
    ASSERT_EQ(block.size(), 5u) << "one more than the four asked for";
    EXPECT_EQ(block[4].data[0], 0x05);
    knob("normal");
    knob("no-block");
    EXPECT_EQ(request({0xC6, 0x50, 0x2F, 0x00, 0x14, 0, 0, 0}),
              std::vector<Frame>{res({0x80, 0x50, 0x2F, 0x00, 0x01, 0x00, 0x04, 0x05})});
    EXPECT_EQ(request({0xA4, 0x50, 0x2F, 0x00, 0x7F, 0x00}),
              std::vector<Frame>{res({0x80, 0x50, 0x2F, 0x00, 0x01, 0x00, 0x04, 0x05})});
    // The plain way still works.
    EXPECT_EQ(request({0x40, 0x50, 0x2F, 0x00}).front().data[0], 0x41);
}

} // namespace
