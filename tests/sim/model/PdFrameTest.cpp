// The drive's end of the serial frame format against the frame tables and
// their worked examples: CRC-16, escaping, ACK bodies, and a decoder that
// keeps what follows a frame.
#include <gtest/gtest.h>

#include "PdTelegrams.h"
#include "sim/model/PdFrame.h"

namespace {

using simpd::Bytes;

TEST(PdFrame, CrcOfAbcIsTheWorkedExample) {
    const Bytes abc = {'a', 'b', 'c'};
    EXPECT_EQ(simpd::crc16(abc), 0x10FD);
    // Byte by byte equals all at once.
    EXPECT_EQ(simpd::crc16(abc.data() + 1, 2, simpd::crc16(abc.data(), 1)), 0x10FD);
    EXPECT_EQ(pdtest::crc16(abc), 0x10FD);
}

TEST(PdFrame, AckOfPacketOneIsTheWorkedExample) {
    EXPECT_EQ(simpd::ackBody(1), (Bytes{0x01, 0x00, 0x00, 0x00, 0xF0, 0x3D}));
    EXPECT_EQ(pdtest::hex(simpd::encodeFrame(simpd::ackBody(1))), "16 16 02 10 41 10 40 10 40 10 40 F0 3D 03");
}

TEST(PdFrame, BytesUpTo0x30TravelEscaped) {
    struct Case {
        uint8_t byte;
        Bytes wire;
    };
    const Case cases[] = {
        {0x00, {0x10, 0x40}}, {0x02, {0x10, 0x42}}, {0x03, {0x10, 0x43}}, {0x10, {0x10, 0x50}}, {0x16, {0x10, 0x56}},
        {0x2B, {0x10, 0x6B}}, {0x30, {0x10, 0x70}}, {0x31, {0x31}},       {0x7F, {0x7F}},       {0xFF, {0xFF}},
    };
    for (const Case& c : cases) {
        const Bytes f = simpd::encodeFrame({c.byte});
        ASSERT_EQ(f.size(), 4 + c.wire.size()) << int(c.byte);
        EXPECT_EQ(Bytes(f.begin() + 3, f.end() - 1), c.wire) << int(c.byte);
        // And back.
        simpd::FrameDecoder d;
        d.feed(f);
        auto e = d.next();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->body, Bytes{c.byte});
    }
}

TEST(PdFrame, DataBodyCarriesNumberPayloadAndCrcLittleEndian) {
    const Bytes payload = {0x01, 0x01, 0x00, 0x01, 0x20, 0x00, 0x03, 0xD4, 0x00, 0x02};
    const Bytes b = simpd::dataBody(0x01020304, payload);
    EXPECT_EQ(b, pdtest::body(0x01020304, payload));
    auto parsed = simpd::parseBody(b);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->number, 0x01020304u);
    EXPECT_EQ(parsed->payload, payload);
    EXPECT_FALSE(parsed->isAck);
}

TEST(PdFrame, BodiesThatAreShortOrDamagedAreRefused) {
    Bytes good = simpd::dataBody(7, {0x41, 0x42});
    Bytes damaged = good;
    damaged[4] ^= 1;
    Bytes badCrc = good;
    badCrc.back() ^= 0x80;
    EXPECT_TRUE(simpd::parseBody(good));
    EXPECT_FALSE(simpd::parseBody(damaged));
    EXPECT_FALSE(simpd::parseBody(badCrc));
    EXPECT_FALSE(simpd::parseBody(Bytes{1, 0, 0, 0, 0}));
    // Six bytes are an ACK, whatever was meant.
    auto ack = simpd::parseBody(simpd::ackBody(0x12345678));
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->isAck);
    EXPECT_EQ(ack->number, 0x12345678u);
}

TEST(PdFrame, DecoderKeepsWhatFollowsAFrame) {
    const Bytes a = simpd::encodeFrame(simpd::ackBody(1));
    const Bytes b = simpd::encodeFrame(simpd::dataBody(1, {0x11, 0x01, 0x00, 0x01}));
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    // All at once, and byte by byte: two frames each time.
    for (bool byteByByte : {false, true}) {
        simpd::FrameDecoder d;
        if (byteByByte) {
            for (uint8_t x : both)
                d.feed(&x, 1);
        } else {
            d.feed(both);
        }
        auto first = d.next();
        auto second = d.next();
        ASSERT_TRUE(first && second) << byteByByte;
        EXPECT_EQ(first->body, simpd::ackBody(1));
        EXPECT_EQ(second->body, simpd::dataBody(1, {0x11, 0x01, 0x00, 0x01}));
        EXPECT_FALSE(d.next());
    }
}

TEST(PdFrame, DecoderStartsAtTheFirstStxAndSeesHangUps) {
    simpd::FrameDecoder d;
    Bytes stream = {0xFF, 0x55, 0x03, 0x10}; // garbage, even an ETX and a DLE
    const Bytes f = simpd::encodeFrame(simpd::ackBody(9));
    stream.insert(stream.end(), f.begin() + 2, f.end()); // no SYN either
    d.feed(stream);
    auto e = d.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, simpd::FrameDecoder::Event::Frame);
    EXPECT_EQ(e->body, simpd::ackBody(9));
    EXPECT_EQ(d.dropped(), 4u);
    // "+++" alone, the last three bytes of a block.
    d.feed(Bytes{'+', '+', '+'});
    e = d.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, simpd::FrameDecoder::Event::Plus);
    // Two '+' then something else: nothing.
    d.feed(Bytes{'+', '+', 'x', '+'});
    EXPECT_FALSE(d.next());
}

TEST(PdFrame, OverlongOrInterruptedFramesAreDroppedAndTheNextOneStands) {
    simpd::FrameDecoder d;
    Bytes stream = {0x02};
    stream.insert(stream.end(), simpd::FrameDecoder::kMaxBody + 10, 0x55);
    const Bytes f = simpd::encodeFrame(simpd::ackBody(3));
    stream.insert(stream.end(), f.begin(), f.end());
    d.feed(stream);
    auto e = d.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->body, simpd::ackBody(3));
    // A frame cut off by the next STX is lost; the next one is whole.
    d.feed(Bytes{0x02, 0x41, 0x42});
    d.feed(f);
    e = d.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->body, simpd::ackBody(3));
    EXPECT_FALSE(d.next());
}

} // namespace
