// SDO block transfer of the stack's client and server, pinned to the frame
// layouts of CiA 301 (ccs/scs 5 and 6, the cc/sc/s bits, sequence numbers
// with the c bit, ackseq and blksize, the end with n and the CRC). The
// expected frames are written byte by byte; the 20-byte transfer is the
// one the npm package `canopen` produces between its own client and
// server (its CRC 0xACCC included), not one of ours.
#include <gtest/gtest.h>

#include <random>

#include "SdoFrameFixture.h"
#include "canopen/stack/SdoBlock.h"
#include "canopen/stack/SdoClient.h"
#include "canopen/stack/SdoServer.h"

using namespace canopen;
using namespace sdotest;
using namespace sdotest::frames;

namespace {

Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

// ---- CRC ---------------------------------------------------------------------

TEST(BlockCrcTest, Crc16WithPolynomial1021AndInitialZero) {
    const std::string check = "123456789";
    EXPECT_EQ(block::crc16(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x31C3);
    const Bytes twenty = counting(20);
    EXPECT_EQ(block::crc16(twenty.data(), twenty.size()), 0xACCC); // the npm package's end frame
    EXPECT_EQ(block::crc16(nullptr, 0), 0x0000);
    // In two parts as in one.
    const uint16_t first = block::crc16(twenty.data(), 7);
    EXPECT_EQ(block::crc16(twenty.data() + 7, 13, first), 0xACCC);
}

// ---- client ------------------------------------------------------------------

class BlockClientTest : public ClientFixture {
protected:
    void answer(Bytes b) { client.onResponse(F(kRes, std::move(b))); }
    static std::vector<std::string> req(std::initializer_list<Bytes> frames) {
        std::vector<std::string> out;
        for (const Bytes& b : frames)
            out.push_back(Hex(F(kReq, b)));
        return out;
    }
};

TEST_F(BlockClientTest, BlockDownloadFramesAsTheStandardLaysThemOut) {
    const Bytes value = counting(20);
    ASSERT_TRUE(client.prepare(0x2010, 0x00, 20));
    ASSERT_TRUE(client.downloadBlock(value.data()));
    // ccs 6, cc 1, s 1, cs 0; the size in bytes 4-7.
    EXPECT_EQ(take(), req({{0xC6, 0x10, 0x20, 0x00, 0x14, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(client.pump(), 0u) << "no segment before the server's block size";
    // scs 5, sc 1, ss 0, blksize 127.
    answer({0xA4, 0x10, 0x20, 0x00, 0x7F, 0, 0, 0});
    EXPECT_TRUE(client.hasSegmentsToSend());
    EXPECT_EQ(client.pump(), 3u);
    EXPECT_EQ(take(), req({{0x01, 0, 1, 2, 3, 4, 5, 6},
                           {0x02, 7, 8, 9, 10, 11, 12, 13},
                           {0x83, 14, 15, 16, 17, 18, 19, 0}})); // c bit on the last
    EXPECT_FALSE(client.hasSegmentsToSend());
    answer({0xA2, 0x03, 0x7F, 0, 0, 0, 0, 0});
    // End: ccs 6, n = 1 byte of the last segment without data, CRC low byte first.
    EXPECT_EQ(take(), req({{0xC5, 0xCC, 0xAC, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(client.completion(), SdoClient::Started);
    answer({0xA1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(client.completion(), SdoClient::Succeeded);
    EXPECT_EQ(client.state(), SdoClient::Idle);
    EXPECT_EQ(client.byteCount(), 20u);
    EXPECT_TRUE(sent.empty());
}

TEST_F(BlockClientTest, BlockDownloadGoesOnFromTheFirstSegmentNotAcknowledged) {
    // 40 bytes: 6 segments; the server takes 4 per sub-block and lost the third.
    const Bytes value = counting(40);
    ASSERT_TRUE(client.prepare(0x2010, 0x00, 40));
    ASSERT_TRUE(client.downloadBlock(value.data()));
    take();
    answer({0xA0, 0x10, 0x20, 0x00, 0x04, 0, 0, 0}); // no CRC on the server's side
    EXPECT_EQ(client.pump(2), 2u) << "the owner's budget holds";
    EXPECT_EQ(client.pump(), 2u);
    EXPECT_EQ(take().size(), 4u);
    answer({0xA2, 0x02, 0x04, 0, 0, 0, 0, 0});
    EXPECT_EQ(client.byteCount(), 14u);
    // Bytes 14 on, numbered from 1 again.
    client.pump();
    EXPECT_EQ(take(), req({{0x01, 14, 15, 16, 17, 18, 19, 20},
                           {0x02, 21, 22, 23, 24, 25, 26, 27},
                           {0x03, 28, 29, 30, 31, 32, 33, 34},
                           {0x84, 35, 36, 37, 38, 39, 0, 0}}));
    answer({0xA2, 0x04, 0x04, 0, 0, 0, 0, 0});
    // The CRC goes along although this server does not check it.
    const uint16_t crc = block::crc16(value.data(), value.size());
    EXPECT_EQ(take(), req({{0xC9, uint8_t(crc), uint8_t(crc >> 8), 0, 0, 0, 0, 0}}));
    answer({0xA1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(client.completion(), SdoClient::Succeeded);
}

TEST_F(BlockClientTest, BlockDownloadEndCarriesTheCrcAndUnusedBytes) {
    const Bytes value = counting(40);
    ASSERT_TRUE(client.prepare(0x2010, 0x00, 40));
    ASSERT_TRUE(client.downloadBlock(value.data()));
    answer({0xA4, 0x10, 0x20, 0x00, 0x7F, 0, 0, 0});
    client.pump();
    take();
    answer({0xA2, 0x06, 0x7F, 0, 0, 0, 0, 0});
    const uint16_t crc = block::crc16(value.data(), value.size());
    // 40 = 5 * 7 + 5: n = 2.
    EXPECT_EQ(take(), req({{0xC9, uint8_t(crc), uint8_t(crc >> 8), 0, 0, 0, 0, 0}}));
}

struct BlockFaultRow {
    const char* what;
    Bytes initiateAnswer;
    Bytes ack; // empty: none
    uint32_t code;
};

TEST_F(BlockClientTest, BlockDownloadRefusesWrongBlockSizesAndSequences) {
    const BlockFaultRow rows[] = {
        {"block size 0", {0xA4, 0x10, 0x20, 0x00, 0x00, 0, 0, 0}, {}, 0x05040002},
        {"block size 128", {0xA4, 0x10, 0x20, 0x00, 0x80, 0, 0, 0}, {}, 0x05040002},
        {"next block size 0", {0xA4, 0x10, 0x20, 0x00, 0x7F, 0, 0, 0}, {0xA2, 0x01, 0x00, 0, 0, 0, 0, 0}, 0x05040002},
        {"ackseq beyond the sent",
         {0xA4, 0x10, 0x20, 0x00, 0x7F, 0, 0, 0},
         {0xA2, 0x04, 0x7F, 0, 0, 0, 0, 0},
         0x05040003},
        {"a segmented answer", {0x60, 0x10, 0x20, 0x00, 0, 0, 0, 0}, {}, 0x05040001},
    };
    const Bytes value = counting(20);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(client.prepare(0x2010, 0x00, 20));
        ASSERT_TRUE(client.downloadBlock(value.data()));
        answer(row.initiateAnswer);
        client.pump();
        if (!row.ack.empty())
            answer(row.ack);
        ASSERT_FALSE(sent.empty());
        const uint32_t c = row.code;
        EXPECT_EQ(Hex(sent.back()), Hex(F(kReq, {0x80, 0x10, 0x20, 0x00, uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16),
                                                 uint8_t(c >> 24)})));
        sent.clear();
        EXPECT_EQ(client.completion(), SdoClient::Failed);
        EXPECT_EQ(client.abortCode(), row.code);
        EXPECT_FALSE(client.blockRefused());
    }
}

TEST_F(BlockClientTest, ARefusedBlockInitiateSaysTheServerHasNoBlockTransfer) {
    const Bytes value = counting(20);
    ASSERT_TRUE(client.prepare(0x2010, 0x00, 20));
    ASSERT_TRUE(client.downloadBlock(value.data()));
    answer({0x80, 0x10, 0x20, 0x00, 0x01, 0x00, 0x04, 0x05});
    EXPECT_EQ(client.completion(), SdoClient::Failed);
    EXPECT_TRUE(client.blockRefused());
    // Any other refusal is an answer about the object, not about block transfer.
    ASSERT_TRUE(client.prepare(0x2010, 0x00, 0));
    EXPECT_FALSE(client.blockRefused());
    ASSERT_TRUE(client.uploadBlock());
    answer({0x80, 0x10, 0x20, 0x00, 0x00, 0x00, 0x02, 0x06});
    EXPECT_EQ(client.abortCode(), 0x06020000u);
    EXPECT_FALSE(client.blockRefused());
}

TEST_F(BlockClientTest, ASubBlockOnItsWayGetsItsBusTimeBeforeTheTimeOut) {
    // 127 segments handed over at once wait for the bus: at 125 kbit/s
    // they take up to 127 * 135 bits = 137 ms, on top of the 100 ms.
    client.setBitrate(125000);
    const Bytes value = counting(127 * 7);
    ASSERT_TRUE(client.prepare(0x2010, 0x00, static_cast<uint32_t>(value.size())));
    ASSERT_TRUE(client.downloadBlock(value.data()));
    answer({0xA4, 0x10, 0x20, 0x00, 0x7F, 0, 0, 0});
    EXPECT_EQ(client.pump(), 127u);
    take();
    client.tick(200);
    EXPECT_EQ(client.completion(), SdoClient::Started);
    client.tick(40);
    EXPECT_EQ(client.completion(), SdoClient::Failed);
    EXPECT_EQ(client.abortCode(), 0x05040000u);
    // An answer brings the time-out back to the request's own.
    ASSERT_TRUE(client.prepare(0x2010, 0x00, static_cast<uint32_t>(value.size())));
    ASSERT_TRUE(client.downloadBlock(value.data()));
    answer({0xA4, 0x10, 0x20, 0x00, 0x7F, 0, 0, 0});
    client.pump();
    answer({0xA2, 0x7F, 0x7F, 0, 0, 0, 0, 0});
    client.tick(99);
    EXPECT_EQ(client.completion(), SdoClient::Started);
    client.tick(1);
    EXPECT_EQ(client.completion(), SdoClient::Failed);
}

TEST_F(BlockClientTest, PumpLeavesWhatThePortDidNotTakeForTheNextCall) {
    const Bytes value = counting(30);
    ASSERT_TRUE(client.prepare(0x2010, 0x00, 30));
    ASSERT_TRUE(client.downloadBlock(value.data()));
    answer({0xA4, 0x10, 0x20, 0x00, 0x7F, 0, 0, 0});
    take();
    accept = false;
    EXPECT_EQ(client.pump(), 0u);
    EXPECT_EQ(client.completion(), SdoClient::Started);
    accept = true;
    EXPECT_EQ(client.pump(), 5u);
    EXPECT_EQ(Hex(sent.front()), Hex(F(kReq, {0x01, 0, 1, 2, 3, 4, 5, 6})));
}

TEST_F(BlockClientTest, BlockUploadFramesAsTheStandardLaysThemOut) {
    ASSERT_TRUE(client.prepare(0x2010, 0x00, 1024));
    ASSERT_TRUE(client.uploadBlock());
    // ccs 5, cc 1, cs 0; blksize 12, protocol switch threshold 28.
    EXPECT_EQ(take(), req({{0xA4, 0x10, 0x20, 0x00, 0x0C, 0x1C, 0x00, 0x00}}));
    // scs 6, sc 1, s 1, ss 0; size 20.
    answer({0xC6, 0x10, 0x20, 0x00, 0x14, 0x00, 0x00, 0x00});
    EXPECT_EQ(take(), req({{0xA3, 0, 0, 0, 0, 0, 0, 0}}));
    answer({0x01, 0, 1, 2, 3, 4, 5, 6});
    answer({0x02, 7, 8, 9, 10, 11, 12, 13});
    EXPECT_TRUE(sent.empty()) << "no acknowledgement inside the sub-block";
    answer({0x83, 14, 15, 16, 17, 18, 19, 0});
    EXPECT_EQ(take(), req({{0xA2, 0x03, 0x0C, 0, 0, 0, 0, 0}}));
    answer({0xC5, 0xCC, 0xAC, 0, 0, 0, 0, 0});
    EXPECT_EQ(take(), req({{0xA1, 0, 0, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(client.completion(), SdoClient::Succeeded);
    EXPECT_EQ(client.data(), counting(20));
    EXPECT_EQ(client.transferredSize(), 20u);
}

TEST_F(BlockClientTest, BlockUploadTakesThePlainAnswerBelowTheSwitchThreshold) {
    client.setBlockSwitchThreshold(10);
    ASSERT_TRUE(client.prepare(0x2010, 0x00, 1024));
    ASSERT_TRUE(client.uploadBlock());
    EXPECT_EQ(take(), req({{0xA4, 0x10, 0x20, 0x00, 0x0C, 0x0A, 0x00, 0x00}}));
    // Expedited, 3 bytes.
    answer({0x47, 0x10, 0x20, 0x00, 0xAA, 0xBB, 0xCC, 0x00});
    EXPECT_EQ(client.completion(), SdoClient::Succeeded);
    EXPECT_EQ(client.data(), (Bytes{0xAA, 0xBB, 0xCC}));
    // Segmented, 9 bytes: the plain upload goes on with its segments.
    ASSERT_TRUE(client.prepare(0x2010, 0x00, 1024));
    ASSERT_TRUE(client.uploadBlock());
    take();
    answer({0x41, 0x10, 0x20, 0x00, 0x09, 0, 0, 0});
    EXPECT_EQ(take(), req({{0x60, 0, 0, 0, 0, 0, 0, 0}}));
    answer({0x00, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(take(), req({{0x70, 0, 0, 0, 0, 0, 0, 0}}));
    answer({0x1B, 8, 9, 0, 0, 0, 0, 0});
    EXPECT_EQ(client.completion(), SdoClient::Succeeded);
    EXPECT_EQ(client.data(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(BlockClientTest, BlockUploadAcknowledgesTheLastSegmentInOrderAfterALoss) {
    client.setBlockSize(4);
    const Bytes value = counting(40);
    ASSERT_TRUE(client.prepare(0x2010, 0x00, 1024));
    ASSERT_TRUE(client.uploadBlock());
    answer({0xC6, 0x10, 0x20, 0x00, 40, 0, 0, 0});
    take();
    auto seg = [&](uint8_t seq, size_t from, bool last = false) {
        Bytes b(8, 0);
        b[0] = static_cast<uint8_t>(seq | (last ? 0x80 : 0));
        for (size_t i = 0; i < 7 && from + i < value.size(); ++i)
            b[1 + i] = value[from + i];
        answer(b);
    };
    seg(1, 0);
    seg(3, 14); // 2 lost: 3 is not taken
    EXPECT_TRUE(sent.empty());
    seg(4, 21); // the end of the sub-block calls for the acknowledgement
    EXPECT_EQ(take(), req({{0xA2, 0x01, 0x04, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(client.byteCount(), 7u);
    // The server goes on from byte 7, numbered from 1; again one lost.
    seg(1, 7);
    seg(2, 14);
    seg(4, 28);
    EXPECT_EQ(take(), req({{0xA2, 0x02, 0x04, 0, 0, 0, 0, 0}}));
    seg(1, 21);
    seg(2, 28);
    seg(3, 35, true);
    EXPECT_EQ(take(), req({{0xA2, 0x03, 0x04, 0, 0, 0, 0, 0}}));
    const uint16_t crc = block::crc16(value.data(), value.size());
    answer({0xC9, uint8_t(crc), uint8_t(crc >> 8), 0, 0, 0, 0, 0});
    EXPECT_EQ(take(), req({{0xA1, 0, 0, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(client.completion(), SdoClient::Succeeded);
    EXPECT_EQ(client.data(), value);
}

TEST_F(BlockClientTest, BlockUploadFaultsEndWithTheirAbortCodeAndNoValue) {
    struct Row {
        const char* what;
        std::vector<Bytes> answers;
        uint32_t code;
    };
    const Row rows[] = {
        {"CRC wrong",
         {{0xC6, 0x10, 0x20, 0x00, 3, 0, 0, 0}, {0x81, 7, 8, 9, 0, 0, 0, 0}, {0xD1, 0x12, 0x34, 0}},
         0x05040004},
        {"sequence number 0", {{0xC6, 0x10, 0x20, 0x00, 3, 0, 0, 0}, {0x00, 7, 8, 9, 0, 0, 0, 0}}, 0x05040003},
        {"beyond the block size", {{0xC6, 0x10, 0x20, 0x00, 90, 0, 0, 0}, {0x0D, 7, 8, 9, 0, 0, 0, 0}}, 0x05040003},
        {"size shorter than indicated",
         {{0xC6, 0x10, 0x20, 0x00, 4, 0, 0, 0}, {0x81, 7, 8, 9, 0, 0, 0, 0}, {0xD1, 0, 0, 0}},
         0x06070010},
        {"larger than the room", {{0xC6, 0x10, 0x20, 0x00, 0x00, 0x10, 0, 0}}, 0x06070012},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(client.prepare(0x2010, 0x00, 1024));
        ASSERT_TRUE(client.uploadBlock());
        for (Bytes a : row.answers) {
            if (row.code == 0x06070010 && a[0] == 0xD1) {
                // The right CRC of 7, 8, 9: only the length is wrong.
                const Bytes v{7, 8, 9};
                const uint16_t crc = block::crc16(v.data(), v.size());
                a = {0xD1, uint8_t(crc), uint8_t(crc >> 8), 0, 0, 0, 0, 0};
            }
            a.resize(8, 0);
            answer(a);
        }
        const uint32_t c = row.code;
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(Hex(sent.back()), Hex(F(kReq, {0x80, 0x10, 0x20, 0x00, uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16),
                                                 uint8_t(c >> 24)})));
        sent.clear();
        EXPECT_EQ(client.completion(), SdoClient::Failed);
        EXPECT_EQ(client.abortCode(), row.code);
        EXPECT_TRUE(client.data().empty()) << "a refused value is never kept";
    }
}

// A sub-block that falls silent is waited for up to the time-out, never
// acknowledged early: an acknowledgement while the server's segments are
// still on their way would be a second one for the same sub-block, and the
// server would take it for the next (seen over a loaded bus: the transfer
// ended with 0x05040003 when the server's end came among segments).
TEST_F(BlockClientTest, ASilentSubBlockIsWaitedForUntilTheTimeOut) {
    client.setBlockSize(4);
    const Bytes value = counting(40);
    ASSERT_TRUE(client.prepare(0x2010, 0x00, 1024));
    ASSERT_TRUE(client.uploadBlock());
    answer({0xC6, 0x10, 0x20, 0x00, 40, 0, 0, 0});
    take();
    auto seg = [&](uint8_t seq, size_t from, bool last = false) {
        Bytes b(8, 0);
        b[0] = static_cast<uint8_t>(seq | (last ? 0x80 : 0));
        for (size_t i = 0; i < 7 && from + i < value.size(); ++i)
            b[1 + i] = value[from + i];
        answer(b);
    };
    seg(1, 0);
    seg(2, 7);
    client.tick(99);
    EXPECT_TRUE(sent.empty()) << "no acknowledgement before the sub-block is over";
    // The late segments are taken in order; the sub-block ends as usual.
    seg(3, 14);
    seg(4, 21);
    EXPECT_EQ(take(), req({{0xA2, 0x04, 0x04, 0, 0, 0, 0, 0}}));
    seg(1, 28);
    client.tick(99);
    EXPECT_TRUE(sent.empty());
    seg(2, 35, true);
    EXPECT_EQ(take(), req({{0xA2, 0x02, 0x04, 0, 0, 0, 0, 0}}));
    const uint16_t crc = block::crc16(value.data(), value.size());
    answer({0xC9, uint8_t(crc), uint8_t(crc >> 8), 0, 0, 0, 0, 0});
    EXPECT_EQ(take(), req({{0xA1, 0, 0, 0, 0, 0, 0, 0}}));
    ASSERT_EQ(client.completion(), SdoClient::Succeeded);
    EXPECT_EQ(client.data(), value);

    // Silence until the time-out: the abort, and no value.
    ASSERT_TRUE(client.prepare(0x2010, 0x00, 1024));
    ASSERT_TRUE(client.uploadBlock());
    answer({0xC6, 0x10, 0x20, 0x00, 40, 0, 0, 0});
    take();
    seg(1, 0);
    client.tick(99);
    EXPECT_TRUE(sent.empty());
    client.tick(1);
    EXPECT_EQ(client.completion(), SdoClient::Failed);
    EXPECT_EQ(client.abortCode(), 0x05040000u);
    EXPECT_EQ(take(), req({{0x80, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04, 0x05}}));
    EXPECT_TRUE(client.data().empty());
}

TEST_F(BlockClientTest, ALongUploadIsCutWithItsCrcStillChecked) {
    client.setCutLongUploads(true);
    client.setBlockSize(127);
    const Bytes value = counting(200);
    for (bool rightCrc : {true, false}) {
        SCOPED_TRACE(rightCrc);
        ASSERT_TRUE(client.prepare(0x2010, 0x00, 50));
        ASSERT_TRUE(client.uploadBlock());
        answer({0xC6, 0x10, 0x20, 0x00, 200, 0, 0, 0});
        for (size_t k = 0; k * 7 < value.size(); ++k) {
            Bytes b(8, 0);
            const bool last = (k + 1) * 7 >= value.size();
            b[0] = static_cast<uint8_t>((k + 1) | (last ? 0x80 : 0));
            for (size_t i = 0; i < 7 && k * 7 + i < value.size(); ++i)
                b[1 + i] = value[k * 7 + i];
            answer(b);
        }
        const uint16_t crc = static_cast<uint16_t>(block::crc16(value.data(), value.size()) ^ (rightCrc ? 0 : 1));
        // 200 = 28 * 7 + 4: n = 3.
        answer({0xCD, uint8_t(crc), uint8_t(crc >> 8), 0, 0, 0, 0, 0});
        if (rightCrc) {
            EXPECT_EQ(client.completion(), SdoClient::Succeeded);
            EXPECT_TRUE(client.cut());
            EXPECT_EQ(client.byteCount(), 200u);
            EXPECT_EQ(client.data(), Bytes(value.begin(), value.begin() + 50));
        } else {
            EXPECT_EQ(client.abortCode(), 0x05040004u);
        }
        sent.clear();
    }
}

// ---- server ------------------------------------------------------------------

class BlockServerTest : public ServerFixture {
protected:
    std::string answer(Bytes request) { return ServerFixture::answer(F(kReq, std::move(request))); }
    static std::string res(Bytes b) { return Hex(F(kRes, std::move(b))); }
    std::vector<std::string> segments() {
        std::vector<std::string> out;
        for (; server.hasSegment(); server.segmentSent())
            out.push_back(Hex(server.nextSegment()));
        return out;
    }
};

// The time-out of a block transfer runs from its initiate: the passes of
// the host between the initiate and the client's next frame abort nothing
// (they did at once, seen with the npm client against the master's node).
TEST_F(BlockServerTest, ABlockTransferGetsItsWholeTimeOutFromTheInitiate) {
    od.at(0x2010, 0) = {counting(20)};
    struct Row {
        const char* what;
        Bytes initiate;
        Bytes next; // the client's next frame and the server's answer to it
        std::string answer;
    };
    const Row rows[] = {
        {"download",
         {0xC6, 0x10, 0x20, 0x00, 0x02, 0, 0, 0},
         {0x81, 5, 6, 0, 0, 0, 0, 0},
         res({0xA2, 0x01, 0x0C, 0, 0, 0, 0, 0})},
        {"upload", {0xA4, 0x10, 0x20, 0x00, 0x7F, 0, 0, 0}, {0xA3, 0, 0, 0, 0, 0, 0, 0}, "(none)"},
    };
    const uint32_t limit = SdoServer::kDefaultTimeoutMs;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        answer(row.initiate);
        ASSERT_TRUE(server.busy());
        EXPECT_FALSE(server.tick(0));
        EXPECT_FALSE(server.tick(limit - 1));
        EXPECT_EQ(answer(row.next), row.answer);
        EXPECT_TRUE(server.busy());
        server.onRequest(F(kReq, {0x80, 0x10, 0x20, 0x00, 0, 0, 0, 0})); // the client gives up
        // Silence after the initiate: the abort once the time-out is over.
        answer(row.initiate);
        EXPECT_FALSE(server.tick(limit - 1));
        const auto abort = server.tick(1);
        ASSERT_TRUE(abort);
        EXPECT_EQ(Hex(*abort), res({0x80, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04, 0x05}));
        server.onRequest(F(kReq, {0x80, 0x10, 0x20, 0x00, 0, 0, 0, 0}));
        EXPECT_FALSE(server.busy());
    }
}

TEST_F(BlockServerTest, BlockDownloadTakesTheValueOnceItsCrcMatches) {
    od.at(0x2010, 0) = {};
    // The npm client's frames.
    EXPECT_EQ(answer({0xC6, 0x10, 0x20, 0x00, 0x14, 0, 0, 0}), res({0xA4, 0x10, 0x20, 0x00, 0x0C, 0, 0, 0}));
    EXPECT_EQ(answer({0x01, 0, 1, 2, 3, 4, 5, 6}), "(none)");
    EXPECT_EQ(answer({0x02, 7, 8, 9, 10, 11, 12, 13}), "(none)");
    EXPECT_EQ(answer({0x83, 14, 15, 16, 17, 18, 19, 0}), res({0xA2, 0x03, 0x0C, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(od.at(0x2010, 0).value.empty()) << "nothing is written before the end";
    EXPECT_EQ(answer({0xC5, 0xCC, 0xAC, 0, 0, 0, 0, 0}), res({0xA1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(od.at(0x2010, 0).value, counting(20));
    EXPECT_FALSE(server.busy());

    // A wrong CRC: aborted with 0x05040004, the old value stays.
    answer({0xC6, 0x10, 0x20, 0x00, 0x03, 0, 0, 0});
    answer({0x81, 9, 9, 9, 0, 0, 0, 0});
    EXPECT_EQ(answer({0xD1, 0x12, 0x34, 0, 0, 0, 0, 0}), res({0x80, 0x10, 0x20, 0x00, 0x04, 0x00, 0x04, 0x05}));
    EXPECT_EQ(od.at(0x2010, 0).value, counting(20));
}

TEST_F(BlockServerTest, BlockDownloadAcknowledgesTheLastSegmentInOrder) {
    od.at(0x2010, 0) = {};
    server.setBlockSize(4);
    answer({0xC6, 0x10, 0x20, 0x00, 35, 0, 0, 0});
    answer({0x01, 1, 1, 1, 1, 1, 1, 1});
    answer({0x03, 3, 3, 3, 3, 3, 3, 3}); // 2 lost
    EXPECT_EQ(answer({0x04, 4, 4, 4, 4, 4, 4, 4}), res({0xA2, 0x01, 0x04, 0, 0, 0, 0, 0}));
    EXPECT_EQ(answer({0x00, 0, 0, 0, 0, 0, 0, 0}), res({0x80, 0x10, 0x20, 0x00, 0x03, 0x00, 0x04, 0x05}));
}

TEST_F(BlockServerTest, BlockUploadSendsSubBlocksAndTheEnd) {
    od.at(0x2010, 0) = {counting(20), true, true};
    // ccs 5 cc 1; blksize 2, no switch threshold.
    EXPECT_EQ(answer({0xA4, 0x10, 0x20, 0x00, 0x02, 0x00, 0, 0}), res({0xC6, 0x10, 0x20, 0x00, 0x14, 0, 0, 0}));
    EXPECT_TRUE(segments().empty()) << "nothing before the start";
    EXPECT_EQ(answer({0xA3, 0, 0, 0, 0, 0, 0, 0}), "(none)");
    EXPECT_EQ(segments(),
              (std::vector<std::string>{res({0x01, 0, 1, 2, 3, 4, 5, 6}), res({0x02, 7, 8, 9, 10, 11, 12, 13})}));
    // One of them lost: from segment 2 on again.
    EXPECT_EQ(answer({0xA2, 0x01, 0x02, 0, 0, 0, 0, 0}), "(none)");
    EXPECT_EQ(segments(),
              (std::vector<std::string>{res({0x01, 7, 8, 9, 10, 11, 12, 13}), res({0x82, 14, 15, 16, 17, 18, 19, 0})}));
    EXPECT_EQ(answer({0xA2, 0x02, 0x02, 0, 0, 0, 0, 0}), res({0xC5, 0xCC, 0xAC, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(server.busy());
    EXPECT_EQ(answer({0xA1, 0, 0, 0, 0, 0, 0, 0}), "(none)");
    EXPECT_FALSE(server.busy());
}

TEST_F(BlockServerTest, BlockRequestsTheServerRefuses) {
    od.at(0x2010, 0) = {counting(20), true, true};
    struct Row {
        const char* what;
        Bytes request;
        Bytes response;
    };
    const Row rows[] = {
        {"upload block size 0",
         {0xA4, 0x10, 0x20, 0x00, 0x00, 0, 0, 0},
         {0x80, 0x10, 0x20, 0x00, 0x02, 0x00, 0x04, 0x05}},
        {"upload block size 128",
         {0xA4, 0x10, 0x20, 0x00, 0x80, 0, 0, 0},
         {0x80, 0x10, 0x20, 0x00, 0x02, 0x00, 0x04, 0x05}},
        {"upload of a missing object",
         {0xA4, 0x00, 0x30, 0x00, 0x7F, 0, 0, 0},
         {0x80, 0x00, 0x30, 0x00, 0x00, 0x00, 0x02, 0x06}},
        {"start without initiate", {0xA3, 0, 0, 0, 0, 0, 0, 0}, {0x80, 0, 0, 0, 0x01, 0x00, 0x04, 0x05}},
        {"end without transfer", {0xC5, 0, 0, 0, 0, 0, 0, 0}, {0x80, 0, 0, 0, 0x01, 0x00, 0x04, 0x05}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(answer(row.request), res(row.response));
        EXPECT_FALSE(server.busy());
    }
    // A value no longer than the client's switch threshold goes the plain way.
    od.at(0x2011, 0) = {{1, 2, 3}, true, true};
    EXPECT_EQ(answer({0xA4, 0x11, 0x20, 0x00, 0x7F, 0x03, 0, 0}), res({0x47, 0x11, 0x20, 0x00, 1, 2, 3, 0}));
    EXPECT_EQ(answer({0xA4, 0x10, 0x20, 0x00, 0x7F, 0x14, 0, 0}), res({0x41, 0x10, 0x20, 0x00, 0x14, 0, 0, 0}));
    EXPECT_EQ(answer({0x60, 0, 0, 0, 0, 0, 0, 0}), res({0x00, 0, 1, 2, 3, 4, 5, 6}));
    // A server without block transfer refuses both initiates.
    server.setBlockTransfer(false);
    EXPECT_EQ(answer({0xA4, 0x10, 0x20, 0x00, 0x7F, 0, 0, 0}), res({0x80, 0x10, 0x20, 0x00, 0x01, 0x00, 0x04, 0x05}));
    EXPECT_EQ(answer({0xC6, 0x10, 0x20, 0x00, 3, 0, 0, 0}), res({0x80, 0x10, 0x20, 0x00, 0x01, 0x00, 0x04, 0x05}));
}

// ---- both halves over a link that loses frames ---------------------------------

// Our client against our server with every 37th segment lost on the way,
// in either direction: only the recovery from lost segments (and the
// resends they call for) gets a 64 KiB value through, byte for byte.
// Segments that end a sub-block are not lost here: only a time-out could
// tell of those.
TEST(BlockLinkTest, LostSegmentsAreSentAgainInBothDirections) {
    struct Sent {
        CanFrame frame;
        bool segment;
    };
    MapDictionary od;
    SdoServer server(od, kNode);
    server.setBlockSize(127);
    std::vector<Sent> toServer, toClient;
    bool pumping = false;
    SdoClient client([&](const CanFrame& f) {
        toServer.push_back({f, pumping});
        return true;
    });
    client.init();
    ASSERT_TRUE(client.enable(kNode));
    client.setRequestTimeout(50);
    client.setBlockSize(127);
    unsigned segments = 0, lostCount = 0;
    auto lost = [&](const Sent& s) {
        if (!s.segment || block::lastSegment(s.frame) || block::seqno(s.frame) == 127)
            return false;
        if (++segments % 37 != 0)
            return false;
        ++lostCount;
        return true;
    };
    auto run = [&] {
        for (int round = 0; round < 100000 && client.busy(); ++round) {
            pumping = true;
            client.pump();
            pumping = false;
            std::vector<Sent> batch;
            batch.swap(toServer);
            for (const Sent& s : batch) {
                if (lost(s))
                    continue;
                if (auto r = server.onRequest(s.frame))
                    toClient.push_back({*r, false});
                for (; server.hasSegment(); server.segmentSent())
                    toClient.push_back({server.nextSegment(), true});
            }
            std::vector<Sent> back;
            back.swap(toClient);
            for (const Sent& s : back)
                if (!lost(s))
                    client.onResponse(s.frame);
            if (batch.empty() && back.empty())
                client.tick(10);
        }
    };
    std::mt19937 rng(36);
    Bytes value(64 * 1024);
    for (auto& b : value)
        b = static_cast<uint8_t>(rng());
    od.at(0x2010, 0) = {};
    ASSERT_TRUE(client.prepare(0x2010, 0, static_cast<uint32_t>(value.size())));
    ASSERT_TRUE(client.downloadBlock(value.data()));
    run();
    ASSERT_EQ(client.completion(), SdoClient::Succeeded) << std::hex << client.abortCode();
    EXPECT_EQ(od.at(0x2010, 0).value, value);
    EXPECT_GT(lostCount, 200u);

    lostCount = 0;
    ASSERT_TRUE(client.prepare(0x2010, 0, 0x40000));
    ASSERT_TRUE(client.uploadBlock());
    run();
    ASSERT_EQ(client.completion(), SdoClient::Succeeded) << std::hex << client.abortCode();
    EXPECT_EQ(client.data(), value);
    EXPECT_GT(lostCount, 200u);
}

} // namespace
