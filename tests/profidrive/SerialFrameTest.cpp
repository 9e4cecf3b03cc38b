// The serial frame format against the worked examples: CRC, escaping,
// framing, and cutting frames out of received blocks.
#include "profidrive/serial/SerialFrame.h"

#include "SerialTestSupport.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using profidrive::FrameReceiver;
using serialtest::Bytes;

// Tests the serial framing code against worked byte sequences and reference values: the 16-bit
// CRC, the body built from a sequence number and payload, the escaped wire form, and
// FrameReceiver, which cuts bodies out of appended blocks. Most of the receiver's behaviour is
// driven by a table of ReceiveCase entries. Each entry appends all its blocks first and then
// checks the results of next() in turn. Two separate tests cover oversized frames and the buffer
// limit while the receiver waits for an ETX.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(SerialCrc, MatchesTheWorkedExamplesAndABitwiseReference) {
    const Bytes abc = bytesOf("abc");
    // "abc" and the four-byte body of packet one are fixed check values; the rest of the test
    // compares against serialtest::referenceCrc.
    EXPECT_EQ(profidrive::Crc16(abc.data(), abc.size()), 0x10FD);
    const Bytes one = {0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(profidrive::Crc16(one.data(), one.size()), 0x3DF0);
    // Every single byte and a longer run, against the bit-by-bit form.
    for (unsigned b = 0; b < 256; ++b) {
        const Bytes single = {static_cast<uint8_t>(b)};
        ASSERT_EQ(profidrive::Crc16(single.data(), 1), serialtest::referenceCrc(single)) << b;
    }
    Bytes run;
    // i * 37 + 11 wraps to a byte, so the run covers many values; for example, i = 7 gives 270,
    // which is stored as 14.
    for (int i = 0; i < 300; ++i)
        run.push_back(static_cast<uint8_t>(i * 37 + 11));
    EXPECT_EQ(profidrive::Crc16(run.data(), run.size()), serialtest::referenceCrc(run));
    // Continuing from a CRC is the same as one pass.
    const uint16_t half = profidrive::Crc16(run.data(), 100);
    // The third argument seeds the CRC with the value over the first 100 bytes, so the remaining
    // 200 must give the same result as one pass over all 300.
    EXPECT_EQ(profidrive::Crc16(run.data() + 100, 200, half), serialtest::referenceCrc(run));
}

TEST(SerialFrame, TheAckOfPacketOneIsTheWorkedExample) {
    const Bytes body = profidrive::makeBody(1, nullptr, 0);
    // The body is the sequence number as four bytes, low byte first, then the CRC low byte first:
    // 0x3DF0 is written as F0 3D.
    EXPECT_EQ(body, (Bytes{0x01, 0x00, 0x00, 0x00, 0xF0, 0x3D}));
    const Bytes wire = profidrive::encodeData(body.data(), body.size());
    // Two 0x16 bytes and the STX 0x02 open the frame. Each 0x01 or 0x00 becomes 0x10 followed by
    // the byte plus 0x40. F0 and 3D are above 0x30 and pass through unchanged, and ETX 0x03 closes
    // the frame.
    EXPECT_EQ(wire, (Bytes{0x16, 0x16, 0x02, 0x10, 0x41, 0x10, 0x40, 0x10, 0x40, 0x10, 0x40, 0xF0, 0x3D, 0x03}));
}

struct EscapeCase {
    uint8_t byte;
    Bytes wire;
};

TEST(SerialFrame, EscapesEveryByteUpTo0x30AndNoneAbove) {
    // The boundary is 0x30, which is escaped to 10 70, while 0x31 is sent as it is.
    const EscapeCase cases[] = {
        {0x00, {0x10, 0x40}}, {0x02, {0x10, 0x42}}, {0x03, {0x10, 0x43}}, {0x10, {0x10, 0x50}},
        {0x16, {0x10, 0x56}}, {0x2B, {0x10, 0x6B}}, {0x30, {0x10, 0x70}}, {0x31, {0x31}},
        {0x40, {0x40}},       {0x7F, {0x7F}},       {0xFF, {0xFF}},
    };
    for (const auto& c : cases) {
        const Bytes wire = profidrive::encodeData(&c.byte, 1);
        // A one-byte body is wrapped in the same three-byte prefix and one-byte ETX as every
        // frame.
        Bytes expected = {0x16, 0x16, 0x02};
        expected.insert(expected.end(), c.wire.begin(), c.wire.end());
        expected.push_back(0x03);
        EXPECT_EQ(wire, expected) << "byte 0x" << std::hex << int(c.byte);
    }
    // All 256 values survive the round trip, and no STX or ETX is inside.
    Bytes all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<uint8_t>(b));
    const Bytes wire = profidrive::encodeData(all.data(), all.size());
    // The count skips the three prefix bytes and the closing ETX, so only the escaped body is
    // checked.
    EXPECT_EQ(std::count(wire.begin() + 3, wire.end() - 1, 0x02), 0);
    EXPECT_EQ(std::count(wire.begin() + 3, wire.end() - 1, 0x03), 0);
    FrameReceiver rx;
    rx.append(wire.data(), wire.size());
    Bytes body;
    ASSERT_EQ(rx.next(body), FrameReceiver::Step::Frame);
    EXPECT_EQ(body, all);
}

struct ReceiveCase {
    const char* name;
    std::vector<Bytes> blocks;              // appended one after the other
    std::vector<FrameReceiver::Step> steps; // the results of next() in turn
    std::vector<Bytes> bodies;              // the bodies of the Frame steps
};

class FrameReceiverCases : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(FrameReceiverCases, CutsFramesOutOfBlocks) {
    const auto& c = GetParam();
    FrameReceiver rx;
    // Every block is appended before the first next(), so split cases test reassembly across
    // appends rather than interleaved calls.
    for (const auto& b : c.blocks)
        rx.append(b.data(), b.size());
    size_t frames = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        Bytes body;
        const auto step = rx.next(body);
        // Comparing as int lets a failed step print as a number.
        ASSERT_EQ(static_cast<int>(step), static_cast<int>(c.steps[i])) << "step " << i;
        if (step == FrameReceiver::Step::Frame) {
            // This guards the index into bodies, so a surplus Frame step fails instead of reading
            // past the vector.
            ASSERT_LT(frames, c.bodies.size());
            EXPECT_EQ(body, c.bodies[frames]) << "frame " << frames;
            ++frames;
        }
    }
    // Expecting fewer frames than were delivered is caught here.
    EXPECT_EQ(frames, c.bodies.size());
}

using S = FrameReceiver::Step;
// kData is a data frame with sequence number 7, and kDataBody is the body FrameReceiver must hand
// back for it.
const Bytes kAck1 = serialtest::ack(1);
const Bytes kData = serialtest::data(7, {0x01, 0x01, 0x00, 0x01, 0x42, 0x01, 0x12, 0x34});
const Bytes kAck1Body = serialtest::body(1);
const Bytes kDataBody = serialtest::body(7, {0x01, 0x01, 0x00, 0x01, 0x42, 0x01, 0x12, 0x34});

// A case lists only the steps it checks, so later calls to next() are not made. An empty bodies
// list means no Frame step is expected.
const ReceiveCase kReceiveCases[] = {
    {"one frame", {kAck1}, {S::Frame, S::NeedMore}, {kAck1Body}},
    // Two frames in one block: the second is kept for the next call.
    {"ack and response in one block",
     {serialtest::join({kAck1, kData})},
     {S::Frame, S::Frame, S::NeedMore},
     {kAck1Body, kDataBody}},
    {"garbage before the STX",
     {serialtest::join({bytesOf("noise\xff"), {0x10, 0x03}, kData})},
     {S::Frame},
     {kDataBody}},
    {"no SYN bytes needed", {Bytes(kData.begin() + 2, kData.end())}, {S::Frame}, {kDataBody}},
    {"a frame split over three blocks",
     {Bytes(kData.begin(), kData.begin() + 4), Bytes(kData.begin() + 4, kData.end() - 1),
      Bytes(kData.end() - 1, kData.end())},
     {S::Frame},
     {kDataBody}},
    {"no ETX yet", {Bytes(kData.begin(), kData.end() - 1)}, {S::NeedMore, S::NeedMore}, {}},
    // "+++" in the last three bytes of a block, and as the whole block.
    {"plus plus plus at the end", {bytesOf("ab+++")}, {S::Disconnect, S::NeedMore}, {}},
    {"plus plus plus alone", {bytesOf("+++")}, {S::Disconnect}, {}},
    {"plus plus plus split over blocks", {bytesOf("x+"), bytesOf("++")}, {S::Disconnect}, {}},
    {"plus plus plus after a frame", {serialtest::join({kAck1, bytesOf("+++")})}, {S::Disconnect}, {}},
    {"two plus signs are no hang-up", {bytesOf("++x")}, {S::NeedMore}, {}},
    // STX never occurs inside an escaped body: the frame starts at the last
    // STX before its ETX, and a stray STX or a frame cut short costs
    // nothing but itself.
    {"a stray STX before a frame", {serialtest::join({{0x02, 0x41, 0x42}, kData})}, {S::Frame}, {kDataBody}},
    {"a stray STX right before the frame's own", {serialtest::join({{0x02}, kData})}, {S::Frame}, {kDataBody}},
    {"a frame that lost its ETX, then a good one",
     {Bytes(kData.begin(), kData.end() - 1), kAck1},
     {S::Frame, S::NeedMore},
     {kAck1Body}},
    {"a frame cut in its middle, then two good ones",
     {serialtest::join({Bytes(kData.begin(), kData.begin() + 7), kAck1, kData})},
     {S::Frame, S::Frame, S::NeedMore},
     {kAck1Body, kDataBody}},
    {"a stray STX arriving alone, the frame in the next block", {{0x02}, kData}, {S::Frame, S::NeedMore}, {kDataBody}},
    {"a stray STX between two frames",
     {serialtest::join({kAck1, {0x02}, kData})},
     {S::Frame, S::Frame},
     {kAck1Body, kDataBody}},
    {"a stray STX after the last frame waits for more",
     {serialtest::join({kAck1, {0x02}})},
     {S::Frame, S::NeedMore},
     {kAck1Body}},
};

// Each instance is named from its index and the case's name.
INSTANTIATE_TEST_SUITE_P(Table, FrameReceiverCases, ::testing::ValuesIn(kReceiveCases),
                         [](const auto& info) { return testenv::caseName(info.index, info.param.name); });

TEST(SerialFrameReceiver, DropsAFrameLongerThanAnyBodyAndFindsTheNextOne) {
    FrameReceiver rx;
    // The body is one byte over kMaxBodyBytes, and 0x55 is above 0x30, so it is not escaped.
    Bytes longBody(profidrive::kMaxBodyBytes + 1, 0x55);
    const Bytes tooLong = serialtest::frame(longBody);
    rx.append(tooLong.data(), tooLong.size());
    rx.append(kData.data(), kData.size());
    Bytes body;
    // The oversized frame is reported once as TooLong, and the frame behind it is still found by
    // the next call.
    EXPECT_EQ(rx.next(body), S::TooLong);
    ASSERT_EQ(rx.next(body), S::Frame);
    EXPECT_EQ(body, kDataBody);
}

TEST(SerialFrameReceiver, KeepsNoMoreThanOneFrameWhileWaitingForAnEtx) {
    FrameReceiver rx;
    const Bytes start = {0x02};
    rx.append(start.data(), 1);
    // After a lone STX, three maximum bodies of data arrive with no ETX.
    const Bytes filler(3 * profidrive::kMaxBodyBytes, 0x55);
    rx.append(filler.data(), filler.size());
    Bytes body;
    EXPECT_EQ(rx.next(body), S::TooLong);
    // Once TooLong has been reported, pending() reaching zero shows the receiver dropped
    // everything it held instead of growing its buffer. A later whole frame must still decode.
    EXPECT_EQ(rx.next(body), S::NeedMore);
    EXPECT_EQ(rx.pending(), 0u);
    rx.append(kData.data(), kData.size());
    ASSERT_EQ(rx.next(body), S::Frame);
    EXPECT_EQ(body, kDataBody);
}

} // namespace
