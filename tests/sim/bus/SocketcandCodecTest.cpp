// Message forms of the socketcand raw mode. Rows come from the protocol
// document's examples and from the form a widespread Python client sends.
#include "candriver/socketcand/SocketcandCodec.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tamsel::candriver::socketcand;

namespace {

struct SendRow {
    const char* text;
    uint32_t id;
    bool rtr;
    uint16_t dlc;
    std::vector<uint8_t> data;
};

} // namespace

TEST(SocketcandCodec, ParsesSendForms) {
    const SendRow rows[] = {
        // Protocol document examples.
        {"send 123 0", 0x123, false, 0, {}},
        {"send 1AAAAAAA 2 1 F1", 0x1AAAAAAA | CANMSG_EXTENDED_FLAG, false, 2, {0x01, 0xF1}},
        {"sendrtr 123 0", 0x123, true, 0, {}},
        {"sendrtr 1AAAAAAA 2", 0x1AAAAAAA | CANMSG_EXTENDED_FLAG, true, 2, {}},
        // The Python client: unpadded hex, dlc 0 leaves two spaces.
        {"send 7F 0 ", 0x7F, false, 0, {}},
        {"send 7FF 8 0 1 2 3 4 5 6 ff", 0x7FF, false, 8, {0, 1, 2, 3, 4, 5, 6, 0xFF}},
        // Above 0x7FF or more than three digits: extended.
        {"send 800 1 AA", 0x800 | CANMSG_EXTENDED_FLAG, false, 1, {0xAA}},
        {"send 00000123 1 AA", 0x123 | CANMSG_EXTENDED_FLAG, false, 1, {0xAA}},
        {"send 1FFFFFFF 3 01 02 03", 0x1FFFFFFF | CANMSG_EXTENDED_FLAG, false, 3, {1, 2, 3}},
        // Data as one run of hex digits.
        {"send 123 4 11223344", 0x123, false, 4, {0x11, 0x22, 0x33, 0x44}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        CanMessage m{};
        std::string err;
        ASSERT_TRUE(parseSend(r.text, m, &err)) << err;
        EXPECT_EQ(m.id, r.id);
        EXPECT_EQ(m.rtr, r.rtr ? 1 : 0);
        EXPECT_EQ(m.dlc, r.dlc);
        for (size_t i = 0; i < r.data.size(); ++i)
            EXPECT_EQ(m.data[i], r.data[i]) << i;
    }
}

TEST(SocketcandCodec, RefusesMalformedSend) {
    const char* rows[] = {
        "send",                         // nothing
        "send 123",                     // no length
        "send XYZ 0",                   // not hex
        "send 20000000 0",              // beyond 29 bits
        "send 123 9 1 2 3 4 5 6 7 8 9", // more than 8 bytes
        "send 123 2 11",                // fewer bytes than the length says
        "send 123 1 11 22",             // more bytes than the length says
        "send 123 1 123",               // a byte of three digits
        "sendrtr 123 1 11",             // remote frames carry no data
        "frame 123 1.0 11",             // not a send
    };
    for (const char* r : rows) {
        CanMessage m{};
        EXPECT_FALSE(parseSend(r, m)) << r;
    }
}

TEST(SocketcandCodec, FormatsWhatPeersParse) {
    struct Row {
        CanMessage msg;
        const char* send;
        const char* frame;
    };
    auto mk = [](uint32_t id, uint16_t rtr, uint16_t dlc, std::vector<uint8_t> d) {
        CanMessage m{};
        m.id = id;
        m.rtr = rtr;
        m.dlc = dlc;
        for (size_t i = 0; i < d.size(); ++i)
            m.data[i] = d[i];
        return m;
    };
    const Row rows[] = {
        {mk(0x123, 0, 4, {0x11, 0x22, 0x33, 0x44}), "< send 123 4 11 22 33 44 >", "< frame 123 23.424242 11223344 >"},
        // dlc 0: the empty data field stands between two spaces.
        {mk(0x7FF, 0, 0, {}), "< send 7FF 0 >", "< frame 7FF 23.424242  >"},
        // Extended identifiers keep all 29 bits, in eight digits.
        {mk(0x1ABCDEF0 | CANMSG_EXTENDED_FLAG, 0, 1, {0x5A}), "< send 1ABCDEF0 1 5A >",
         "< frame 1ABCDEF0 23.424242 5A >"},
        {mk(0x5 | CANMSG_EXTENDED_FLAG, 0, 0, {}), "< send 00000005 0 >", "< frame 00000005 23.424242  >"},
        // A standard identifier with stray high bits is cut to 11 bits.
        {mk(0xFFFF, 0, 0, {}), "< send 7FF 0 >", "< frame 7FF 23.424242  >"},
        // Remote frames, standard and extended.
        {mk(0x123, 1, 4, {}), "< sendrtr 123 4 >", "< rtr 123 23.424242 4 >"},
        {mk(0x1AAAAAAA | CANMSG_EXTENDED_FLAG, 1, 2, {}), "< sendrtr 1AAAAAAA 2 >", "< rtr 1AAAAAAA 23.424242 2 >"},
        // dlc above 8 goes out as 8 with 8 bytes, never more.
        {mk(0x10, 0, 15, {1, 2, 3, 4, 5, 6, 7, 8}), "< send 010 8 01 02 03 04 05 06 07 08 >",
         "< frame 010 23.424242 0102030405060708 >"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(formatSend(r.msg), r.send);
        EXPECT_EQ(formatFrame(r.msg, 23424242), r.frame);
    }
}

TEST(SocketcandCodec, ParsesFramesInBothDataForms) {
    struct Row {
        const char* text;
        uint32_t id;
        uint16_t rtr;
        uint16_t dlc;
        uint64_t ts;
    };
    const Row rows[] = {
        // The document's example, bytes separated.
        {"frame 123 23.424242 11 22 33 44", 0x123, 0, 4, 23424242},
        {"frame 123 23.424242 11223344", 0x123, 0, 4, 23424242},
        {"frame 123 23.424242", 0x123, 0, 0, 23424242},
        {"frame 1AAAAAAA 1.5 AA", 0x1AAAAAAA | CANMSG_EXTENDED_FLAG, 0, 1, 1500000},
        {"rtr 123 23.424242 4", 0x123, 1, 4, 23424242},
        {"rtr 00000123 0.000001 0", 0x123 | CANMSG_EXTENDED_FLAG, 1, 0, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        CanMessage m{};
        uint64_t ts = 0;
        ASSERT_TRUE(parseFrame(r.text, m, &ts));
        EXPECT_EQ(m.id, r.id);
        EXPECT_EQ(m.rtr, r.rtr);
        EXPECT_EQ(m.dlc, r.dlc);
        EXPECT_EQ(ts, r.ts);
    }
    CanMessage m{};
    EXPECT_FALSE(parseFrame("frame 123 23.4 112233445566778899", m, nullptr)); // 9 bytes
    EXPECT_FALSE(parseFrame("frame 123 x 11", m, nullptr));
    EXPECT_FALSE(parseFrame("rtr 123 1.0 9", m, nullptr));
}

TEST(SocketcandCodec, ErrorFrames) {
    EXPECT_EQ(formatErrorFrame(0x40), "< error 40 >");
    uint32_t cls = 0;
    EXPECT_TRUE(parseErrorFrame("error 40", cls));
    EXPECT_EQ(cls, 0x40u);
    // A refusal text is not an error frame.
    EXPECT_FALSE(parseErrorFrame("error could not open bus", cls));
}

TEST(SocketcandCodec, ExtractsMessagesAcrossReads) {
    std::string buf = "< hi >< ok >\n< frame 123 1.0 11 >\n< fra";
    auto msgs = extractMessages(buf);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], "hi");
    EXPECT_EQ(msgs[1], "ok");
    EXPECT_EQ(msgs[2], "frame 123 1.0 11");
    EXPECT_EQ(buf, "< fra");
    buf += "me 7FF 2.0  >";
    msgs = extractMessages(buf);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], "frame 7FF 2.0");
    EXPECT_TRUE(buf.empty());

    // A cut message followed by a whole one: the whole one survives.
    buf = "< frame 12< frame 456 1.0 AA >";
    msgs = extractMessages(buf);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], "frame 456 1.0 AA");

    // Garbage without an end does not grow the buffer without bound.
    buf = "<" + std::string(10000, 'x');
    msgs = extractMessages(buf, 4096);
    EXPECT_TRUE(msgs.empty());
    EXPECT_TRUE(buf.empty());
}

// Worst-case frame lengths of classic CAN including stuff bits and the
// interframe space, as given in the schedulability literature:
// 8n + 47 + floor((34 + 8n - 1) / 4) standard, 8n + 67 + floor((54 + 8n - 1) / 4)
// extended; e.g. 135 bits for 8 standard bytes and 160 for 8 extended bytes.
TEST(SocketcandCodec, FrameBitsWorstCase) {
    struct Row {
        bool ext;
        bool rtr;
        uint16_t dlc;
        uint32_t bits;
    };
    const Row rows[] = {
        {false, false, 0, 55}, {false, false, 1, 65}, {false, false, 8, 135},  {true, false, 0, 80},
        {true, false, 8, 160}, {false, true, 8, 55},  {false, false, 12, 135},
    };
    for (const auto& r : rows) {
        CanMessage m{};
        m.id = r.ext ? (0x100 | CANMSG_EXTENDED_FLAG) : 0x100;
        m.rtr = r.rtr;
        m.dlc = r.dlc;
        EXPECT_EQ(frameBits(m), r.bits) << "ext=" << r.ext << " rtr=" << r.rtr << " dlc=" << r.dlc;
    }
}
