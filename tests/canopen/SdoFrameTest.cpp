// SDO client and server pinned to the frame layouts of CiA 301 (command
// specifiers, n/e/s bits, toggle and c bits, abort layout). Expected frames
// are written byte by byte from the standard's tables, never taken from
// the other half of our own stack.
#include <gtest/gtest.h>

#include "SdoFrameFixture.h"
#include "canopen/stack/SdoClient.h"
#include "canopen/stack/SdoServer.h"

using namespace canopen;
using namespace sdotest;
using namespace sdotest::frames;

namespace {

using ClientTest = ClientFixture;
using ServerTest = ServerFixture;

// ---- initiate download, expedited with n bytes -------------------------

struct ExpeditedRow {
    // The value the client downloads, or the server should store; its length of 1 to 4 bytes picks
    // the command byte.
    Bytes value;
    uint8_t command; // ccs=1, e=1, s=1, n = 4 - size in bits 2-3
};

// Worked example: one byte gives n = 4 - 1 = 3, so 0x20 (ccs 1) | 3 << 2 | 0x02 (e) | 0x01 (s) =
// 0x2F; each further byte lowers n by one and the command byte by 4, down to 0x23 for four bytes.
const ExpeditedRow kExpedited[] = {
    {{0x11}, 0x2F},
    {{0x11, 0x22}, 0x2B},
    {{0x11, 0x22, 0x33}, 0x27},
    {{0x11, 0x22, 0x33, 0x44}, 0x23},
};

// Each row runs a whole transfer on the same client: prepare, one initiate frame, the server's
// 0x60 confirmation echoing index 0x2000 and subindex 1, then back to Idle, which the next row's
// prepare needs.
TEST_F(ClientTest, ExpeditedDownloadFramesPerLength) {
    for (const auto& row : kExpedited) {
        SCOPED_TRACE(row.command);
        ASSERT_TRUE(client.prepare(0x2000, 0x01, static_cast<uint32_t>(row.value.size())));
        ASSERT_TRUE(client.download(row.value.data()));
        // The index goes little-endian into bytes 1-2 (0x2000 as 0x00, 0x20) and the subindex into
        // byte 3; data bytes beyond the value stay zero in the expected frame.
        Bytes expect{row.command, 0x00, 0x20, 0x01, 0, 0, 0, 0};
        std::copy(row.value.begin(), row.value.end(), expect.begin() + 4);
        EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, expect))});
        client.onResponse(F(kRes, {0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0}));
        EXPECT_EQ(client.completion(), SdoClient::Succeeded);
        EXPECT_EQ(client.state(), SdoClient::Idle);
        // A successful expedited download must not be followed by any further frame.
        EXPECT_TRUE(sent.empty());
    }
}

// Unused data bytes are filled with 0xAA, so a server storing all four bytes instead of only 4 - n
// of them would fail the value comparison.
TEST_F(ServerTest, ExpeditedDownloadStoresExactlyTheIndicatedBytes) {
    for (const auto& row : kExpedited) {
        SCOPED_TRACE(row.command);
        // Resetting the entry empties the value left by the previous row, so each row checks only
        // its own write.
        od.at(0x2000, 1) = {};
        Bytes req{row.command, 0x00, 0x20, 0x01, 0xAA, 0xAA, 0xAA, 0xAA};
        std::copy(row.value.begin(), row.value.end(), req.begin() + 4);
        EXPECT_EQ(answer(F(kReq, req)), Hex(F(kRes, {0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0})));
        EXPECT_EQ(od.at(0x2000, 1).value, row.value);
    }
}

// 0x33 is 0x20 | 4 << 2 | 0x03: n = 4 overflows the two-bit field into bit 4. The expectation
// requires it to count as n = 4, so 4 - 4 = 0 bytes are stored and the earlier {1, 2, 3} is
// cleared; masking bits 2-3 alone would give n = 0 and four bytes.
TEST_F(ServerTest, ExpeditedDownloadWithNSpillingIntoBitFourIsEmpty) {
    od.at(0x2000, 1).value = Bytes{1, 2, 3};
    EXPECT_EQ(answer(F(kReq, {0x33, 0x00, 0x20, 0x01, 0, 0, 0, 0})),
              Hex(F(kRes, {0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0})));
    EXPECT_TRUE(od.at(0x2000, 1).value.empty());
}

// 0x22 sets e but not s, so no n is given and all four data bytes are stored.
TEST_F(ServerTest, ExpeditedDownloadWithoutSizeTakesFourBytes) {
    od.at(0x2000, 1) = {};
    EXPECT_EQ(answer(F(kReq, {0x22, 0x00, 0x20, 0x01, 1, 2, 3, 4})),
              Hex(F(kRes, {0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0})));
    EXPECT_EQ(od.at(0x2000, 1).value, (Bytes{1, 2, 3, 4}));
}

// ---- segmented download ------------------------------------------------

// 14 bytes: initiate with size 14, a segment of 7 bytes with toggle 0
// (0x00), the last segment of 7 bytes with toggle 1 (0x11).
TEST_F(ClientTest, SegmentedDownloadOfFourteenBytes) {
    // Fourteen bytes fill exactly two segments of seven.
    Bytes v{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    ASSERT_TRUE(client.prepare(0x1008, 0x00, 14));
    ASSERT_TRUE(client.download(v.data()));
    // 0x21 is ccs 1 with s set and e clear; bytes 4-7 carry the size 14 little-endian instead of
    // data.
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x21, 0x08, 0x10, 0x00, 14, 0, 0, 0}))});
    client.onResponse(F(kRes, {0x60, 0x08, 0x10, 0x00, 0, 0, 0, 0}));
    // Segments carry no index: byte 0 holds toggle 0, n = 0 and c = 0, followed by seven data
    // bytes.
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x00, 1, 2, 3, 4, 5, 6, 7}))});
    // 0x20 confirms a segment with toggle 0; the later 0x30 confirms toggle 1.
    client.onResponse(F(kRes, {0x20, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x11, 8, 9, 10, 11, 12, 13, 14}))});
    // The last segment has been sent but not yet confirmed, so the transfer is still open.
    EXPECT_EQ(client.completion(), SdoClient::Started);
    client.onResponse(F(kRes, {0x30, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(client.completion(), SdoClient::Succeeded);
    // byteCount counts data bytes only, not frames or command bytes.
    EXPECT_EQ(client.byteCount(), 14u);
}

// 10 bytes: the last segment carries 3 bytes, n = 4: 0x10 | 4 << 1 | 1 = 0x19.
TEST_F(ClientTest, SegmentedDownloadLastSegmentCarriesN) {
    // Ten bytes: seven in the first segment, three in the last.
    Bytes v{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(client.prepare(0x2001, 0x02, 10));
    ASSERT_TRUE(client.download(v.data()));
    // Answers are fed without draining sent, so all three request frames pile up for the check
    // below.
    client.onResponse(F(kRes, {0x60, 0x01, 0x20, 0x02, 0, 0, 0, 0}));
    client.onResponse(F(kRes, {0x20, 0, 0, 0, 0, 0, 0, 0}));
    auto frames = take();
    ASSERT_EQ(frames.size(), 3u);
    // The unused data bytes of the last segment are padded with zeros.
    EXPECT_EQ(frames[2], Hex(F(kReq, {0x19, 8, 9, 10, 0, 0, 0, 0})));
}

// The size 10 announced in the initiate must match what the segments carry: 7 + 3.
TEST_F(ServerTest, SegmentedDownloadFrames) {
    od.at(0x1008, 0) = {};
    EXPECT_EQ(answer(F(kReq, {0x21, 0x08, 0x10, 0x00, 10, 0, 0, 0})),
              Hex(F(kRes, {0x60, 0x08, 0x10, 0x00, 0, 0, 0, 0})));
    EXPECT_EQ(answer(F(kReq, {0x00, 1, 2, 3, 4, 5, 6, 7})), Hex(F(kRes, {0x20, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_TRUE(od.at(0x1008, 0).value.empty()) << "written only when complete";
    // 0x19 has toggle 1, n = 4 and c set, so only 8, 9 and 10 are kept; the confirming 0x30 echoes
    // toggle 1.
    EXPECT_EQ(answer(F(kReq, {0x19, 8, 9, 10, 0, 0, 0, 0})), Hex(F(kRes, {0x30, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(od.at(0x1008, 0).value, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // Completing the last segment frees the server for a new transfer.
    EXPECT_FALSE(server.busy());
}

// ---- upload ------------------------------------------------------------

struct UploadRow {
    Bytes response;  // initiate upload response, from the server
    uint32_t buffer; // largest value the caller accepts
    // When true the client must succeed and send nothing more; when false it must fail and send an
    // abort.
    bool ok;
    Bytes value;    // on success
    uint32_t abort; // else the abort code the client sends
};

// Command bytes are 0x40 (scs 2) | n << 2 | 0x02 (e) | 0x01 (s): 0x47 means n = 1 and three bytes,
// 0x4F means n = 3 and one byte. The failing rows deliver a value longer than the buffer, and this
// client, whose long uploads are not cut, aborts with the row's code.
const UploadRow kUploadRows[] = {
    // expedited, size indicated: 0x43 | n << 2
    {{0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x02, 0x00}, 4, true, {0x91, 0x01, 0x02, 0x00}, 0},
    {{0x47, 0x00, 0x10, 0x00, 1, 2, 3, 0}, 4, true, {1, 2, 3}, 0},
    {{0x4B, 0x00, 0x10, 0x00, 1, 2, 0, 0}, 2, true, {1, 2}, 0},
    {{0x4F, 0x00, 0x10, 0x00, 9, 0, 0, 0}, 1, true, {9}, 0},
    {{0x47, 0x00, 0x10, 0x00, 1, 2, 3, 0}, 2, false, {}, 0x06070012},
    // expedited, size not indicated: four bytes
    {{0x42, 0x00, 0x10, 0x00, 1, 2, 3, 4}, 4, true, {1, 2, 3, 4}, 0},
    {{0x42, 0x00, 0x10, 0x00, 1, 2, 3, 4}, 3, false, {}, 0x06070012},
    // an empty value sent with n = 4 spilling into bit 4
    {{0x53, 0x00, 0x10, 0x00, 0, 0, 0, 0}, 4, true, {}, 0},
    // segmented, size indicated beyond the buffer
    {{0x41, 0x00, 0x10, 0x00, 100, 0, 0, 0}, 99, false, {}, 0x06070012},
};

// Every row is a fresh transfer on the same client, so the Idle check at the end is also what lets
// the next row's prepare pass.
TEST_F(ClientTest, InitiateUploadResponses) {
    for (const auto& row : kUploadRows) {
        SCOPED_TRACE(Hex(F(kRes, row.response)));
        // For an upload the prepared length is the limit the caller accepts, not the value's size.
        ASSERT_TRUE(client.prepare(0x1000, 0x00, row.buffer));
        ASSERT_TRUE(client.upload());
        // The initiate upload request carries ccs 2 (0x40) with the index and subindex and no
        // data.
        EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}))});
        client.onResponse(F(kRes, row.response));
        if (row.ok) {
            EXPECT_EQ(client.completion(), SdoClient::Succeeded);
            EXPECT_EQ(client.data(), row.value);
            EXPECT_TRUE(sent.empty());
        } else {
            EXPECT_EQ(client.completion(), SdoClient::Failed);
            EXPECT_EQ(client.abortCode(), row.abort);
            // Abort frame: 0x80, the request's index and subindex, then the 32-bit code
            // little-endian; 0x06070012 becomes 0x12, 0x00, 0x07, 0x06.
            Bytes abort{0x80,
                        0x00,
                        0x10,
                        0x00,
                        static_cast<uint8_t>(row.abort),
                        static_cast<uint8_t>(row.abort >> 8),
                        static_cast<uint8_t>(row.abort >> 16),
                        static_cast<uint8_t>(row.abort >> 24)};
            EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, abort))});
        }
        // Success and failure alike leave the client Idle.
        EXPECT_EQ(client.state(), SdoClient::Idle);
    }
}

// The byte count of an expedited upload is the size of the value, so that a
// caller reading a DOMAIN or string never mistakes it for an empty one.
TEST_F(ClientTest, ExpeditedUploadReportsItsSize) {
    ASSERT_TRUE(client.prepare(0x1008, 0x00, 64));
    ASSERT_TRUE(client.upload());
    client.onResponse(F(kRes, {0x47, 0x08, 0x10, 0x00, 'A', 'B', 'C', 0}));
    ASSERT_EQ(client.completion(), SdoClient::Succeeded);
    // With nothing cut, byteCount and transferredSize agree; 0x47 means n = 1, so 3 bytes.
    EXPECT_EQ(client.byteCount(), 3u);
    EXPECT_EQ(client.transferredSize(), 3u);
    EXPECT_EQ(client.data(), (Bytes{'A', 'B', 'C'}));
}

TEST_F(ClientTest, SegmentedUploadFrames) {
    ASSERT_TRUE(client.prepare(0x1008, 0x00, 64));
    ASSERT_TRUE(client.upload());
    // Drops the initiate request, whose layout is checked elsewhere.
    take();
    // 0x41 announces a segmented upload with size indicated: 10 in bytes 4-7.
    client.onResponse(F(kRes, {0x41, 0x08, 0x10, 0x00, 10, 0, 0, 0}));
    // 0x60 asks for the first segment with toggle 0; 0x70 below asks for the next one with toggle
    // 1.
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x60, 0, 0, 0, 0, 0, 0, 0}))});
    client.onResponse(F(kRes, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}));
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x70, 0, 0, 0, 0, 0, 0, 0}))});
    // last segment, toggle 1, 3 bytes: 0x10 | (7 - 3) << 1 | 1
    client.onResponse(F(kRes, {0x19, 'h', 'i', 'j', 0, 0, 0, 0}));
    // The c bit in 0x19 ends the transfer, so no further segment is requested.
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(client.completion(), SdoClient::Succeeded);
    EXPECT_EQ(client.transferredSize(), 10u);
    EXPECT_EQ(std::string(client.data().begin(), client.data().end()), "abcdefghij");
}

// With long uploads cut, a value longer than the prepared length is
// received to its end (every segment asked for, no abort) and keeps its
// first bytes; the count says how long it really was.
TEST_F(ClientTest, LongUploadIsReceivedWholeAndCutWhenAsked) {
    // One client serves both passes: the failing pass leaves it Idle, so the second prepare is
    // accepted.
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut);
        client.setCutLongUploads(cut);
        ASSERT_TRUE(client.prepare(0x1008, 0x00, 4));
        ASSERT_TRUE(client.upload());
        take();
        // The size 10 already exceeds the prepared 4 in the initiate answer; without cutting the
        // request fails here, before any segment.
        client.onResponse(F(kRes, {0x41, 0x08, 0x10, 0x00, 10, 0, 0, 0}));
        if (!cut) {
            EXPECT_EQ(client.completion(), SdoClient::Failed);
            EXPECT_EQ(client.abortCode(), 0x06070012u);
            // Drops the abort frame so the next pass starts with an empty log.
            take();
            continue;
        }
        EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x60, 0, 0, 0, 0, 0, 0, 0}))});
        client.onResponse(F(kRes, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}));
        EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x70, 0, 0, 0, 0, 0, 0, 0}))});
        client.onResponse(F(kRes, {0x19, 'h', 'i', 'j', 0, 0, 0, 0}));
        EXPECT_TRUE(sent.empty());
        ASSERT_EQ(client.completion(), SdoClient::Succeeded);
        EXPECT_TRUE(client.cut());
        // byteCount keeps the full length 10, while transferredSize and data hold only the 4 bytes
        // kept.
        EXPECT_EQ(client.byteCount(), 10u);
        EXPECT_EQ(client.transferredSize(), 4u);
        EXPECT_EQ(std::string(client.data().begin(), client.data().end()), "abcd");
    }
    // An expedited value longer than the length is cut the same way.
    ASSERT_TRUE(client.prepare(0x1000, 0x00, 2));
    ASSERT_TRUE(client.upload());
    // Cutting is still on from the loop's last pass, which is why this four-byte expedited value
    // (0x43, n = 0) against a length of 2 succeeds with its first two bytes instead of aborting as
    // in kUploadRows.
    client.onResponse(F(kRes, {0x43, 0x00, 0x10, 0x00, 1, 2, 3, 4}));
    ASSERT_EQ(client.completion(), SdoClient::Succeeded);
    EXPECT_EQ(client.data(), (Bytes{1, 2}));
    EXPECT_TRUE(client.cut());
}

// The server picks expedited for values of 1 to 4 bytes and segmented for longer ones; only the
// length decides the command byte.
TEST_F(ServerTest, UploadFrames) {
    od.at(0x1000, 0) = {{0x91, 0x01, 0x02, 0x00}};
    od.at(0x1001, 0) = {{0x07}};
    od.at(0x1008, 0) = {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}};
    EXPECT_EQ(answer(F(kReq, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0})),
              Hex(F(kRes, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x02, 0x00})));
    // One byte gives n = 3, so 0x43 | 3 << 2 = 0x4F, with the unused bytes zeroed.
    EXPECT_EQ(answer(F(kReq, {0x40, 0x01, 0x10, 0x00, 0, 0, 0, 0})),
              Hex(F(kRes, {0x4F, 0x01, 0x10, 0x00, 0x07, 0, 0, 0})));
    EXPECT_EQ(answer(F(kReq, {0x40, 0x08, 0x10, 0x00, 0, 0, 0, 0})),
              Hex(F(kRes, {0x41, 0x08, 0x10, 0x00, 10, 0, 0, 0})));
    // Segment requests carry no index; the server answers from the upload opened by the previous
    // request, seven bytes at a time.
    EXPECT_EQ(answer(F(kReq, {0x60, 0, 0, 0, 0, 0, 0, 0})), Hex(F(kRes, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g'})));
    // The last three bytes go with toggle 1, n = 4 and c = 1, giving 0x19.
    EXPECT_EQ(answer(F(kReq, {0x70, 0, 0, 0, 0, 0, 0, 0})), Hex(F(kRes, {0x19, 'h', 'i', 'j', 0, 0, 0, 0})));
    EXPECT_FALSE(server.busy());
}

// ---- zero-length values ------------------------------------------------

// An empty value cannot be expedited: the n field only drops 0-3 of four
// bytes. It goes as a segmented transfer with size 0 and one empty last
// segment (n = 7, c = 1).
TEST_F(ClientTest, EmptyDownloadIsSegmentedWithSizeZero) {
    // A zero length with a null pointer is accepted, since there is nothing to read.
    ASSERT_TRUE(client.prepare(0x2002, 0x00, 0));
    ASSERT_TRUE(client.download(nullptr));
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x21, 0x02, 0x20, 0x00, 0, 0, 0, 0}))});
    client.onResponse(F(kRes, {0x60, 0x02, 0x20, 0x00, 0, 0, 0, 0}));
    // 0x0F is toggle 0, n = 7 (7 << 1 = 0x0E) and c = 1: a last segment carrying no data.
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x0F, 0, 0, 0, 0, 0, 0, 0}))});
    client.onResponse(F(kRes, {0x20, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(client.completion(), SdoClient::Succeeded);
}

// The server side of the empty value: the download clears the old {1, 2, 3}, and the upload
// answers segmented with size 0 and the same empty last segment.
TEST_F(ServerTest, EmptyValueTravelsSegmented) {
    od.at(0x2002, 0) = {{1, 2, 3}};
    EXPECT_EQ(answer(F(kReq, {0x21, 0x02, 0x20, 0x00, 0, 0, 0, 0})),
              Hex(F(kRes, {0x60, 0x02, 0x20, 0x00, 0, 0, 0, 0})));
    EXPECT_EQ(answer(F(kReq, {0x0F, 0, 0, 0, 0, 0, 0, 0})), Hex(F(kRes, {0x20, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_TRUE(od.at(0x2002, 0).value.empty());
    EXPECT_EQ(answer(F(kReq, {0x40, 0x02, 0x20, 0x00, 0, 0, 0, 0})),
              Hex(F(kRes, {0x41, 0x02, 0x20, 0x00, 0, 0, 0, 0})));
    EXPECT_EQ(answer(F(kReq, {0x60, 0, 0, 0, 0, 0, 0, 0})), Hex(F(kRes, {0x0F, 0, 0, 0, 0, 0, 0, 0})));
}

// ---- toggle errors, time-outs, aborts ----------------------------------

TEST_F(ClientTest, DownloadSegmentResponseWithWrongToggleAborts) {
    // Fourteen bytes force a segmented transfer, so a segment answer can carry the wrong toggle.
    Bytes v(14, 0x55);
    ASSERT_TRUE(client.prepare(0x2003, 0x00, 14));
    ASSERT_TRUE(client.download(v.data()));
    client.onResponse(F(kRes, {0x60, 0x03, 0x20, 0x00, 0, 0, 0, 0}));
    take();
    client.onResponse(F(kRes, {0x30, 0, 0, 0, 0, 0, 0, 0})); // toggle 1, expected 0
    // 0x05030000 little-endian is 0x00, 0x00, 0x03, 0x05; the abort names the transfer's object
    // even though the offending answer carried no index.
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x80, 0x03, 0x20, 0x00, 0x00, 0x00, 0x03, 0x05}))});
    EXPECT_EQ(client.completion(), SdoClient::Failed);
    EXPECT_EQ(client.abortCode(), 0x05030000u);
}

TEST_F(ClientTest, UploadSegmentWithWrongToggleAborts) {
    ASSERT_TRUE(client.prepare(0x1008, 0x00, 64));
    ASSERT_TRUE(client.upload());
    // Size 20 keeps the upload open after the first segment.
    client.onResponse(F(kRes, {0x41, 0x08, 0x10, 0x00, 20, 0, 0, 0}));
    // The first toggle-0 segment is accepted, so the client now expects toggle 1.
    client.onResponse(F(kRes, {0x00, 1, 2, 3, 4, 5, 6, 7}));
    take();
    client.onResponse(F(kRes, {0x00, 1, 2, 3, 4, 5, 6, 7})); // toggle 0 again
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x80, 0x08, 0x10, 0x00, 0x00, 0x00, 0x03, 0x05}))});
    EXPECT_EQ(client.abortCode(), 0x05030000u);
}

// The server expects the first download segment with toggle 0; 0x10 carries toggle 1.
TEST_F(ServerTest, SegmentWithWrongToggleAborts) {
    od.at(0x1008, 0) = {};
    answer(F(kReq, {0x21, 0x08, 0x10, 0x00, 14, 0, 0, 0}));
    EXPECT_EQ(answer(F(kReq, {0x10, 1, 2, 3, 4, 5, 6, 7})),
              Hex(F(kRes, {0x80, 0x08, 0x10, 0x00, 0x00, 0x00, 0x03, 0x05})));
    // After its abort the server drops the transfer.
    EXPECT_FALSE(server.busy());
}

// The fixture set the timeout to 100: 60 ms leave the request pending, and the further 40 bring
// the total to exactly 100 and fire the abort.
TEST_F(ClientTest, NoAnswerWithinTheTimeoutSendsAbortAndFails) {
    ASSERT_TRUE(client.prepare(0x6041, 0x00, 2));
    ASSERT_TRUE(client.upload());
    take();
    client.tick(60);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(client.busy());
    client.tick(40);
    // Code 0x05040000 in bytes 4-7, naming 0x6041 subindex 0.
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x80, 0x41, 0x60, 0x00, 0x00, 0x00, 0x04, 0x05}))});
    EXPECT_EQ(client.completion(), SdoClient::Failed);
    EXPECT_EQ(client.abortCode(), 0x05040000u);
    // The second argument selects the language: 1 gives the English text, 0 the German one.
    EXPECT_EQ(GetSdoAbortText(client.abortCode(), 1), "SDO protocol timed out.");
    EXPECT_EQ(GetSdoAbortText(client.abortCode(), 0), "SDO Zeitüberschreitung.");
}

// While the send callback refuses, the request does not end even long after its timeout; the first
// tick after sends are accepted again hands over the abort and fails it.
TEST_F(ClientTest, TimeoutWaitsUntilTheAbortIsHandedOver) {
    ASSERT_TRUE(client.prepare(0x6041, 0x00, 2));
    ASSERT_TRUE(client.upload());
    accept = false;
    client.tick(500);
    EXPECT_TRUE(client.busy());
    accept = true;
    client.tick(5);
    EXPECT_EQ(client.completion(), SdoClient::Failed);
}

// 90 + 90 ms exceed the 100 ms timeout, yet the client stays busy because the initiate answer
// restarted the count.
TEST_F(ClientTest, AnswersRestartTheTimeout) {
    ASSERT_TRUE(client.prepare(0x1008, 0x00, 64));
    ASSERT_TRUE(client.upload());
    client.tick(90);
    client.onResponse(F(kRes, {0x41, 0x08, 0x10, 0x00, 20, 0, 0, 0}));
    client.tick(90);
    EXPECT_TRUE(client.busy());
}

// The server's timeout is 50 ms, independent of the client's setting: 49 ms give nothing, one more
// gives the abort.
TEST_F(ServerTest, BusyServerTimesOutAfterFiftyMs) {
    od.at(0x1008, 0) = {};
    answer(F(kReq, {0x21, 0x08, 0x10, 0x00, 14, 0, 0, 0}));
    // tick returns an optional frame; an empty optional means there is nothing to send.
    EXPECT_FALSE(server.tick(49).has_value());
    auto abort = server.tick(1);
    ASSERT_TRUE(abort.has_value());
    EXPECT_EQ(Hex(*abort), Hex(F(kRes, {0x80, 0x08, 0x10, 0x00, 0x00, 0x00, 0x04, 0x05})));
    EXPECT_FALSE(server.busy());
    EXPECT_FALSE(server.tick(1000).has_value()) << "an idle server has nothing to abort";
}

TEST_F(ClientTest, AbortFromTheServerEndsTheRequest) {
    ASSERT_TRUE(client.prepare(0x1234, 0x00, 4));
    ASSERT_TRUE(client.upload());
    take();
    // The server's abort names 0x1234 and carries 0x06020000 little-endian.
    client.onResponse(F(kRes, {0x80, 0x34, 0x12, 0x00, 0x00, 0x00, 0x02, 0x06}));
    EXPECT_TRUE(sent.empty()) << "an abort is not answered";
    EXPECT_EQ(client.completion(), SdoClient::Failed);
    EXPECT_EQ(client.abortCode(), 0x06020000u);
    EXPECT_EQ(GetSdoAbortText(client.abortCode(), 1), "Object does not exist in the object dictionary.");
}

TEST_F(ClientTest, UserAbortSendsCodeZero) {
    // Subindex 5 must reappear in the user's abort frame, whose code is zero.
    ASSERT_TRUE(client.prepare(0x1234, 0x05, 4));
    ASSERT_TRUE(client.upload());
    take();
    // abort() sends at once, without waiting for a tick.
    client.abort();
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x80, 0x34, 0x12, 0x05, 0, 0, 0, 0}))});
    EXPECT_EQ(client.completion(), SdoClient::Failed);
    EXPECT_EQ(client.state(), SdoClient::Idle);
}

// what labels the row in failure output; request and response are the eight data bytes each way.
struct ServerAbortRow {
    const char* what;
    Bytes request;
    Bytes response;
};

// Segment requests carry no index, so rows without an open transfer are answered with index and
// subindex zero. 0xC2 and 0xA0 have ccs 6 and 5, 0xE0 ccs 7; the read-only block download gets the
// same code as the read-only expedited one.
const ServerAbortRow kServerAborts[] = {
    {"missing object", {0x40, 0x00, 0x30, 0x00, 0, 0, 0, 0}, {0x80, 0x00, 0x30, 0x00, 0x00, 0x00, 0x02, 0x06}},
    {"write only", {0x40, 0x01, 0x20, 0x00, 0, 0, 0, 0}, {0x80, 0x01, 0x20, 0x00, 0x01, 0x00, 0x01, 0x06}},
    {"read only", {0x2F, 0x00, 0x10, 0x00, 1, 0, 0, 0}, {0x80, 0x00, 0x10, 0x00, 0x02, 0x00, 0x01, 0x06}},
    {"segment without transfer", {0x00, 1, 2, 3, 4, 5, 6, 7}, {0x80, 0, 0, 0, 0x01, 0x00, 0x04, 0x05}},
    {"upload segment without transfer", {0x60, 0, 0, 0, 0, 0, 0, 0}, {0x80, 0, 0, 0, 0x01, 0x00, 0x04, 0x05}},
    {"block download of a read-only object",
     {0xC2, 0x00, 0x10, 0x00, 0, 0, 0, 0},
     {0x80, 0x00, 0x10, 0x00, 0x02, 0x00, 0x01, 0x06}},
    {"block upload with block size 0",
     {0xA0, 0x00, 0x10, 0x00, 0, 0, 0, 0},
     {0x80, 0x00, 0x10, 0x00, 0x02, 0x00, 0x04, 0x05}},
    {"ccs 7", {0xE0, 0x00, 0x10, 0x00, 0, 0, 0, 0}, {0x80, 0x00, 0x10, 0x00, 0x01, 0x00, 0x04, 0x05}},
};

TEST_F(ServerTest, AccessFailuresAnswerWithTheirAbortCode) {
    // The two flags make 0x1000 readable but not writable and 0x2001 writable but not readable,
    // which the "read only" and "write only" rows rely on.
    od.at(0x1000, 0) = {{1, 2, 3, 4}, true, false};
    od.at(0x2001, 0) = {{1}, false, true};
    for (const auto& row : kServerAborts) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(answer(F(kReq, row.request)), Hex(F(kRes, row.response)));
        // No row may leave a transfer open, or the next row's request would meet a busy server.
        EXPECT_FALSE(server.busy());
    }
}

// Size 3 is announced, but 0x01 (toggle 0, n = 0, c = 1) delivers seven bytes; the server aborts
// with 0x06070012 and stores nothing.
TEST_F(ServerTest, DownloadLongerThanIndicatedAborts) {
    od.at(0x1008, 0) = {};
    answer(F(kReq, {0x21, 0x08, 0x10, 0x00, 3, 0, 0, 0}));
    EXPECT_EQ(answer(F(kReq, {0x01, 1, 2, 3, 4, 5, 6, 7})),
              Hex(F(kRes, {0x80, 0x08, 0x10, 0x00, 0x12, 0x00, 0x07, 0x06})));
    EXPECT_TRUE(od.at(0x1008, 0).value.empty());
}

// A nine-byte value makes the upload segmented, so the server is still busy after the initiate.
TEST_F(ServerTest, ClientAbortEndsTheTransferSilently) {
    od.at(0x1008, 0) = {{1, 2, 3, 4, 5, 6, 7, 8, 9}};
    answer(F(kReq, {0x40, 0x08, 0x10, 0x00, 0, 0, 0, 0}));
    ASSERT_TRUE(server.busy());
    // A client abort gets no answer; answer() reports the empty result as "(none)".
    EXPECT_EQ(answer(F(kReq, {0x80, 0x08, 0x10, 0x00, 0, 0, 4, 5})), "(none)");
    EXPECT_FALSE(server.busy());
}

TEST_F(ServerTest, ShortRequestIsRefused) {
    od.at(0x1000, 0) = {{1, 2, 3, 4}};
    // Three data bytes cannot hold the index, so the abort carries index 0 and code 0x05040001.
    EXPECT_EQ(answer(F(kReq, {0x40, 0x00, 0x10})), Hex(F(kRes, {0x80, 0, 0, 0, 0x01, 0x00, 0x04, 0x05})));
}

// ---- late answers ------------------------------------------------------

// The answer to a request that timed out arrives during the next request:
// it names another object and must not complete the new request.
TEST_F(ClientTest, LateAnswerOfEarlierRequestIsNotTakenForTheCurrentOne) {
    ASSERT_TRUE(client.prepare(0x1000, 0x00, 4));
    ASSERT_TRUE(client.upload());
    // Exactly 100 ms fail the first request, so its answer can only arrive late.
    client.tick(100);
    ASSERT_EQ(client.completion(), SdoClient::Failed);
    ASSERT_TRUE(client.prepare(0x1001, 0x00, 4));
    ASSERT_TRUE(client.upload());
    // This answer names 0x1000 while 0x1001 is pending, so it is dropped and the request stays
    // Started.
    client.onResponse(F(kRes, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x02, 0x00}));
    EXPECT_EQ(client.completion(), SdoClient::Started);
    EXPECT_TRUE(client.busy());
    // 0x4F means n = 3: one byte, value 0x00.
    client.onResponse(F(kRes, {0x4F, 0x01, 0x10, 0x00, 0x00, 0, 0, 0}));
    EXPECT_EQ(client.completion(), SdoClient::Succeeded);
    EXPECT_EQ(client.data(), (Bytes{0x00}));
}

TEST_F(ClientTest, LateDownloadAnswerOfAnotherObjectIsIgnored) {
    // Two bytes go expedited, so one matching confirmation ends the download.
    uint8_t v[2] = {1, 2};
    ASSERT_TRUE(client.prepare(0x6040, 0x00, 2));
    ASSERT_TRUE(client.download(v));
    // 0x607A is not the pending 0x6040, so this confirmation is dropped.
    client.onResponse(F(kRes, {0x60, 0x7A, 0x60, 0x00, 0, 0, 0, 0}));
    EXPECT_TRUE(client.busy());
    client.onResponse(F(kRes, {0x80, 0x7A, 0x60, 0x00, 0x00, 0x00, 0x02, 0x06}));
    EXPECT_TRUE(client.busy()) << "an abort for another object is not ours";
    client.onResponse(F(kRes, {0x60, 0x40, 0x60, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(client.completion(), SdoClient::Succeeded);
}

// A request sent again after a time-out can be answered twice: the second
// initiate answer for the same object arrives while the segments run.
TEST_F(ClientTest, RepeatedInitiateAnswerDuringSegmentsIsStale) {
    ASSERT_TRUE(client.prepare(0x1008, 0x00, 64));
    ASSERT_TRUE(client.upload());
    take();
    client.onResponse(F(kRes, {0x41, 0x08, 0x10, 0x00, 10, 0, 0, 0}));
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x60, 0, 0, 0, 0, 0, 0, 0}))});
    // A duplicate initiate answer while segments run is dropped, without an abort and without
    // repeating the segment request.
    client.onResponse(F(kRes, {0x41, 0x08, 0x10, 0x00, 10, 0, 0, 0}));
    EXPECT_TRUE(take().empty()) << "no abort and no second segment request";
    EXPECT_TRUE(client.busy());
    client.onResponse(F(kRes, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}));
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x70, 0, 0, 0, 0, 0, 0, 0}))});
    client.onResponse(F(kRes, {0x19, 'h', 'i', 'j', 0, 0, 0, 0}));
    ASSERT_EQ(client.completion(), SdoClient::Succeeded);
    EXPECT_EQ(std::string(client.data().begin(), client.data().end()), "abcdefghij");

    Bytes v{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    ASSERT_TRUE(client.prepare(0x1008, 0x00, 14));
    ASSERT_TRUE(client.download(v.data()));
    take();
    client.onResponse(F(kRes, {0x60, 0x08, 0x10, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x00, 1, 2, 3, 4, 5, 6, 7}))});
    // The download counterpart: a second 0x60 for 0x1008 after the first segment went out is
    // dropped, and only the segment confirmation 0x20 moves the transfer on.
    client.onResponse(F(kRes, {0x60, 0x08, 0x10, 0x00, 0, 0, 0, 0}));
    EXPECT_TRUE(take().empty());
    client.onResponse(F(kRes, {0x20, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x11, 8, 9, 10, 11, 12, 13, 14}))});
    client.onResponse(F(kRes, {0x30, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(client.completion(), SdoClient::Succeeded);
}

TEST_F(ClientTest, SegmentAnswerBeforeTheInitiateAnswerIsStale) {
    // The late segment of a transfer given up after a time-out.
    ASSERT_TRUE(client.prepare(0x1008, 0x00, 64));
    ASSERT_TRUE(client.upload());
    take();
    // A segment frame arriving while the initiate answer is awaited is dropped silently.
    client.onResponse(F(kRes, {0x00, 'x', 'x', 'x', 'x', 'x', 'x', 'x'}));
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(client.busy());
    client.onResponse(F(kRes, {0x4F, 0x08, 0x10, 0x00, 'a', 0, 0, 0}));
    ASSERT_EQ(client.completion(), SdoClient::Succeeded);
    EXPECT_EQ(client.data(), (Bytes{'a'}));
}

TEST_F(ClientTest, InitiateAnswerOfTheWrongDirectionAborts) {
    ASSERT_TRUE(client.prepare(0x6040, 0x00, 2));
    ASSERT_TRUE(client.upload());
    take();
    // 0x60 answers a download while an upload was asked for; the client aborts with 0x05040001,
    // the same code the server uses for ccs 7 in kServerAborts.
    client.onResponse(F(kRes, {0x60, 0x40, 0x60, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(take(), std::vector<std::string>{Hex(F(kReq, {0x80, 0x40, 0x60, 0x00, 0x01, 0x00, 0x04, 0x05}))});
    EXPECT_EQ(client.abortCode(), 0x05040001u);
}

TEST_F(ClientTest, RequestsAreRefusedUnlessIdle) {
    // A client that was init-ed but never enabled has no node and refuses prepare.
    SdoClient disabled([](const CanFrame&) { return true; });
    disabled.init();
    EXPECT_FALSE(disabled.prepare(0x1000, 0, 4));
    // Node ids 0 and 128, just outside 1-127, are refused.
    EXPECT_FALSE(disabled.enable(0));
    EXPECT_FALSE(disabled.enable(128));

    ASSERT_TRUE(client.prepare(0x1000, 0x00, 4));
    ASSERT_TRUE(client.upload());
    take();
    // A pending request blocks both a new prepare and a second upload.
    EXPECT_FALSE(client.prepare(0x1001, 0x00, 4));
    EXPECT_FALSE(client.upload());
    EXPECT_TRUE(sent.empty()) << "a refused request sends nothing";
}

// ---- both halves over one wire, every size around the boundaries -------

TEST(SdoRoundTrip, ClientAndServerAgreeOnEverySize) {
    // Both halves run without fixtures: client frames go into wire, and pump hands them to the
    // server in order, passing each answer straight back to the client, which may queue the next
    // request.
    MapDictionary od;
    SdoServer server(od, kNode);
    std::vector<CanFrame> wire;
    SdoClient client([&](const CanFrame& f) {
        wire.push_back(f);
        return true;
    });
    client.init();
    ASSERT_TRUE(client.enable(kNode));
    auto pump = [&] {
        // The guard caps the loop at 1000 frames, so a client that keeps sending cannot hang the
        // test.
        for (int guard = 0; guard < 1000 && !wire.empty(); ++guard) {
            CanFrame req = wire.front();
            wire.erase(wire.begin());
            if (auto r = server.onRequest(req))
                client.onResponse(*r);
        }
    };
    // Sizes around the boundaries: 0 is the empty segmented case, 1 to 4 go expedited, 5 is the
    // smallest segmented value, 7, 8 and 13 to 15 sit around one and two full segments, and 889
    // fills exactly 127 segments of seven bytes.
    for (uint32_t size : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 13u, 14u, 15u, 100u, 889u}) {
        SCOPED_TRACE(size);
        Bytes value(size);
        // i * 7 + 1 wraps modulo 256 for large i, giving a varied pattern so misplaced or dropped
        // bytes show.
        for (uint32_t i = 0; i < size; ++i)
            value[i] = static_cast<uint8_t>(i * 7 + 1);
        // Clearing the entry keeps a failed download from passing on the previous size's value.
        od.at(0x2100, 1) = {};
        ASSERT_TRUE(client.prepare(0x2100, 0x01, size));
        ASSERT_TRUE(client.download(value.data()));
        pump();
        ASSERT_EQ(client.completion(), SdoClient::Succeeded);
        EXPECT_EQ(od.at(0x2100, 1).value, value);
        // 1024 exceeds every size tried, so no upload is cut or refused.
        ASSERT_TRUE(client.prepare(0x2100, 0x01, 1024));
        ASSERT_TRUE(client.upload());
        pump();
        ASSERT_EQ(client.completion(), SdoClient::Succeeded);
        EXPECT_EQ(client.data(), value);
        // transferredSize must equal the size for empty, expedited and segmented values alike.
        EXPECT_EQ(client.transferredSize(), size);
    }
}

} // namespace
