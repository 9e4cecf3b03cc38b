// The drive's end of the serial link on virtual time: ACKs, its own packet
// numbers, the response repeated for a repeated request, every fault knob,
// run-time commands, and the line's pacing.
#include <gtest/gtest.h>

#include "PdTelegrams.h"
#include "sim/model/PdLink.h"

namespace {

using pdtest::Bytes;

// A drive and its link on virtual time.
struct LinkRig {
    // The link is built on `drive`, so `drive` must stay declared before `link`: members are
    // initialised in declaration order.
    simpd::PdDrive drive;
    simpd::PdLink link{drive};
    // Virtual time in microseconds, as `nextDueUs` shows: a "late 4500" knob puts the response at
    // `now + 4'500'000`.
    uint64_t now = 1'000'000;

    // Sends the request as data frame `number`; the writes due at once.
    std::vector<simpd::PdLink::Write> exchange(uint32_t number, const Bytes& request) {
        // The request travels as a data frame whose body carries `number`. `takeDue(now)` then
        // collects only what is due at this same instant, so a delayed response is left queued in
        // the link.
        link.receive(pdtest::frame(pdtest::body(number, request)), now);
        return link.takeDue(now);
    }
};

// Gives each `TEST_F` a fresh drive and link. The knob test below builds `LinkRig` by hand
// instead, one per case.
struct LinkFixture : ::testing::Test, LinkRig {};

TEST_F(LinkFixture, EveryRequestGetsAnAckThenItsResponseWithTheDrivesOwnNumbers) {
    for (uint32_t n = 1; n <= 3; ++n) {
        // The tool numbers its requests 101..103, while the drive answers with its own count 1, 2,
        // 3 (checked below). The two numberings are independent.
        const auto writes = exchange(100 + n, pdtest::readValue(965));
        ASSERT_EQ(writes.size(), 2u) << n;
        // The ACK is written as a piece of its own, not flagged as a whole frame.
        EXPECT_FALSE(writes[0].whole);
        // An ACK is a body with an empty payload that echoes the request's number.
        EXPECT_EQ(writes[0].bytes, pdtest::frame(pdtest::body(100 + n, {})));
        const auto d = pdtest::decode(writes[1].bytes);
        ASSERT_EQ(d.bodies.size(), 1u);
        EXPECT_TRUE(pdtest::crcOk(d.bodies[0]));
        EXPECT_EQ(pdtest::number(d.bodies[0]), n);
        EXPECT_EQ(pdtest::hex(pdtest::payload(d.bodies[0])), "11 01 00 01 06 01 03 29");
        // The tool's ACK for it.
        link.receive(pdtest::frame(pdtest::body(n, {})), now);
    }
    // Each ACK the tool sent carried the drive's response number `n`, so all three count as
    // expected.
    EXPECT_EQ(link.stats().requests, 3u);
    EXPECT_EQ(link.stats().acksReceived, 3u);
    EXPECT_EQ(link.stats().acksUnexpected, 0u);
}

TEST_F(LinkFixture, ARepeatedRequestGetsTheSameResponseAgainNotASecondChange) {
    // A change of P600:0 to 5 under request number 7.
    const auto first = exchange(7, pdtest::change(600, 0, 1, 0x43, {5}));
    ASSERT_EQ(first.size(), 2u);
    // Changed since: a second change would show as a second answer number.
    drive.set(600, 0, 9);
    const auto again = exchange(7, pdtest::change(600, 0, 1, 0x43, {5}));
    ASSERT_EQ(again.size(), 2u);
    // Both the ACK and the response are replayed byte for byte from the first exchange.
    EXPECT_EQ(again[0].bytes, first[0].bytes);
    EXPECT_EQ(again[1].bytes, first[1].bytes);
    EXPECT_EQ(drive.value(600, 0), 9u);
    EXPECT_EQ(link.stats().repetitions, 1u);
    // The same number with another request (the other side started anew) is
    // a new request.
    const auto other = exchange(7, pdtest::readValue(600, 0));
    ASSERT_EQ(other.size(), 2u);
    const auto d = pdtest::decode(other[1].bytes);
    ASSERT_EQ(d.bodies.size(), 1u);
    EXPECT_EQ(pdtest::number(d.bodies[0]), 2u);
    // The read returns the 9 set above, so the repeat never wrote 5.
    EXPECT_EQ(pdtest::hex(pdtest::payload(d.bodies[0])), "11 01 00 01 04 01 00 00 00 09");
}

TEST_F(LinkFixture, DamagedShortAndStrayFramesGetNoAnswer) {
    Bytes bad = pdtest::body(1, pdtest::readValue(965));
    // A body is 4 number bytes, then the payload, then the CRC. Byte 6 lies inside the payload, so
    // flipping it breaks only the CRC.
    bad[6] ^= 0xFF;
    link.receive(pdtest::frame(bad), now);
    // Three bytes cannot hold a number and a CRC (6 bytes at least), so this counts as too short
    // rather than as a CRC error.
    link.receive(pdtest::frame({1, 2, 3}), now);
    // No response is waiting for an ACK with number 55.
    link.receive(pdtest::frame(pdtest::body(55, {})), now); // an ACK for nothing
    // Looking 10 s ahead shows that no delayed answer was queued either.
    EXPECT_TRUE(link.takeDue(now + 10'000'000).empty());
    EXPECT_EQ(link.stats().crcErrors, 1u);
    EXPECT_EQ(link.stats().tooShort, 1u);
    EXPECT_EQ(link.stats().acksUnexpected, 1u);
    EXPECT_EQ(link.stats().requests, 0u);
}

TEST_F(LinkFixture, HangUpFromTheOtherSideForgetsTheLastRequest) {
    ASSERT_EQ(exchange(1, pdtest::readValue(965)).size(), 2u);
    // A raw "+++" outside any frame is the hang-up.
    link.receive(Bytes{'+', '+', '+'}, now);
    EXPECT_EQ(link.stats().disconnects, 1u);
    // The same number and request as before, yet it is counted as a second request and not as a
    // repetition.
    ASSERT_EQ(exchange(1, pdtest::readValue(965)).size(), 2u);
    EXPECT_EQ(link.stats().requests, 2u);
    EXPECT_EQ(link.stats().repetitions, 0u);
}

// One fault knob given as a command line, plus a check of the first exchange that follows it.
struct KnobCase {
    const char* knob;
    // Checks the writes of the first exchange after the knob.
    void (*check)(const std::vector<simpd::PdLink::Write>& writes, LinkRig& f);
};

// Takes the last frame's body, so it finds the response whether it follows an ACK in the same
// write or stands alone. If nothing decodes it returns an empty body, which then fails the size
// checks.
Bytes responseOf(const Bytes& wire) {
    const auto d = pdtest::decode(wire);
    return d.bodies.empty() ? Bytes{} : d.bodies.back();
}

const KnobCase kKnobCases[] = {
    {"drop-ack 1",
     [](const auto& w, LinkRig&) {
         // Only the response is left: its body is longer than the 6 bytes of an ACK.
         ASSERT_EQ(w.size(), 1u);
         EXPECT_GT(responseOf(w[0].bytes).size(), 6u);
     }},
    {"drop-response 1",
     [](const auto& w, LinkRig&) {
         // Only the 6-byte ACK is left.
         ASSERT_EQ(w.size(), 1u);
         EXPECT_EQ(responseOf(w[0].bytes).size(), 6u);
     }},
    {"bad-crc 1",
     [](const auto& w, LinkRig&) {
         ASSERT_EQ(w.size(), 2u);
         const Bytes r = responseOf(w[1].bytes);
         // The response is still sent and is full length, but its CRC is corrupted.
         EXPECT_GT(r.size(), 6u);
         EXPECT_FALSE(pdtest::crcOk(r));
     }},
    {"late 4500 1",
     [](const auto& w, LinkRig& f) {
         // The ACK goes out at once. Only the response waits the 4500 ms.
         ASSERT_EQ(w.size(), 1u); // the ACK now
         // One millisecond before the due time nothing has come out yet.
         EXPECT_TRUE(f.link.takeDue(f.now + 4'499'000).empty());
         EXPECT_EQ(f.link.nextDueUs(), f.now + 4'500'000);
         const auto later = f.link.takeDue(f.now + 4'500'000);
         ASSERT_EQ(later.size(), 1u);
         EXPECT_TRUE(pdtest::crcOk(responseOf(later[0].bytes)));
     }},
    {"plus 1",
     [](const auto& w, LinkRig&) {
         ASSERT_EQ(w.size(), 2u);
         // The second write is the hang-up instead of a response.
         EXPECT_EQ(w[1].bytes, (Bytes{'+', '+', '+'}));
     }},
    {"one-write 1",
     [](const auto& w, LinkRig&) {
         ASSERT_EQ(w.size(), 1u);
         // ACK and response leave together as one whole write, the ACK first.
         EXPECT_TRUE(w[0].whole);
         const auto d = pdtest::decode(w[0].bytes);
         ASSERT_EQ(d.bodies.size(), 2u);
         EXPECT_EQ(d.bodies[0].size(), 6u);
         EXPECT_GT(d.bodies[1].size(), 6u);
     }},
    {"wrong-ack 1",
     [](const auto& w, LinkRig&) {
         ASSERT_EQ(w.size(), 2u);
         // The request carried number 10, but this ACK carries 11.
         EXPECT_EQ(w[0].bytes, pdtest::frame(pdtest::body(11, {}))); // request 10
     }},
    {"garbage 1",
     [](const auto& w, LinkRig&) {
         ASSERT_EQ(w.size(), 2u);
         for (const auto& x : w) {
             ASSERT_GT(x.bytes.size(), simpd::kGarbage.size());
             // Each write starts with the six `kGarbage` bytes. None of them is an STX (0x02), so
             // `decode` still finds exactly one frame after them.
             EXPECT_EQ(Bytes(x.bytes.begin(), x.bytes.begin() + 6), simpd::kGarbage);
             EXPECT_EQ(std::count(x.bytes.begin(), x.bytes.begin() + 6, 0x02), 0);
             EXPECT_EQ(pdtest::decode(x.bytes).bodies.size(), 1u);
         }
     }},
    {"silent", [](const auto& w, LinkRig&) { EXPECT_TRUE(w.empty()); }},
};

TEST(PdLinkKnobs, EachFaultKnobBendsTheNextExchangeOnly) {
    for (const KnobCase& c : kKnobCases) {
        SCOPED_TRACE(c.knob);
        LinkRig f; // a fresh drive and link for each case
        std::string error;
        // `runCommand` returns false and fills `error` when it rejects a line.
        ASSERT_TRUE(simpd::runCommand(f.drive, f.link, c.knob, error)) << error;
        c.check(f.exchange(10, pdtest::readValue(968)), f);
        // "silent" is the only case whose check ends the loop body here.
        if (std::string(c.knob) == "silent")
            continue; // silence lasts until "silent off"
        // The next exchange is a plain one; a repeated request gets the
        // cached response, whole and correct.
        const auto next = f.exchange(10, pdtest::readValue(968));
        ASSERT_EQ(next.size(), 2u);
        EXPECT_EQ(next[0].bytes, pdtest::frame(pdtest::body(10, {})));
        // The payload read from P968.
        EXPECT_EQ(pdtest::hex(pdtest::payload(responseOf(next[1].bytes))), "11 01 00 01 23 01 00 70");
        EXPECT_TRUE(pdtest::crcOk(responseOf(next[1].bytes)));
    }
}

TEST_F(LinkFixture, KnobsAppliedForEveryExchangeStayUntilSwitchedOff) {
    std::string error;
    // Without a count, the knob applies to every exchange until it is switched off.
    ASSERT_TRUE(simpd::runCommand(drive, link, "drop-response", error)) << error;
    for (uint32_t n = 1; n <= 3; ++n)
        EXPECT_EQ(exchange(n, pdtest::readValue(965)).size(), 1u) << n;
    ASSERT_TRUE(simpd::runCommand(drive, link, "drop-response off", error)) << error;
    EXPECT_EQ(exchange(4, pdtest::readValue(965)).size(), 2u);
    ASSERT_TRUE(simpd::runCommand(drive, link, "bad-crc 2", error)) << error;
    ASSERT_TRUE(simpd::runCommand(drive, link, "garbage", error)) << error;
    // "normal" clears both the remaining `bad-crc` count and `garbage` at once.
    ASSERT_TRUE(simpd::runCommand(drive, link, "normal", error)) << error;
    const auto w = exchange(5, pdtest::readValue(965));
    ASSERT_EQ(w.size(), 2u);
    // The write starts with the frame's first sync byte, so no garbage prefix is present.
    EXPECT_EQ(w[0].bytes[0], 0x16);
    EXPECT_TRUE(pdtest::crcOk(responseOf(w[1].bytes)));
}

TEST(PdLinkCommands, WordsAreCheckedAndSetChangesValues) {
    simpd::PdDrive drive;
    simpd::PdLink link(drive);
    std::string error;
    // An empty line and a comment are accepted as no-ops. "late off" resets the delay set just
    // before it to 0, and "set 200:9 -5" addresses a subindex.
    const char* good[] = {"",         "# comment",  "set 968 0x0237", "set 200:9 -5",          "late 5000 3",
                          "late off", "drop-ack 0", "silent off",     "firmware-reject 102 2", "one-write on"};
    for (const char* line : good)
        EXPECT_TRUE(simpd::runCommand(drive, link, line, error)) << line << ": " << error;
    EXPECT_EQ(drive.value(968), 0x0237u);
    // The negative value is stored as 32-bit two's complement.
    EXPECT_EQ(drive.value(200, 9), 0xFFFFFFFBu);
    EXPECT_EQ(link.knobs().late, 0u);
    // "on" maps to `kAlways`.
    EXPECT_EQ(link.knobs().oneWrite, simpd::LinkKnobs::kAlways);
    const char* bad[] = {
        "set 999 1",    "set 200:10 1", "set 968",    "set 968 x", "late soon", "drop-ack many", "firmware-reject 100",
        "silent maybe", "normal now",   "frobnicate", "plus 1 2",  "get",       "get 999",       "get 200:10",
        "get 500 1"};
    for (const char* line : bad) {
        // Cleared each time, so a message left by an earlier line cannot satisfy the check below.
        error.clear();
        EXPECT_FALSE(simpd::runCommand(drive, link, line, error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
}

TEST(PdLinkCommands, GetTellsTheValueTheDriveHolds) {
    simpd::PdDrive drive;
    simpd::PdLink link(drive);
    std::string error;
    ASSERT_TRUE(drive.set(500, 0, 0x6B576251));
    ASSERT_TRUE(drive.set(200, 9, 0xFFFFFFFBu));
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {{"get 500", "0x6B576251"},
                 {"get 500:0", "0x6B576251"},
                 {"get 200:9", "0xFFFFFFFB"},
                 {"get 0x3C8", "0x00000070"}};
    for (const auto& c : cases) {
        std::string reply;
        // The reply goes to the optional out-parameter, formatted as 0x plus eight uppercase hex
        // digits.
        EXPECT_TRUE(simpd::runCommand(drive, link, c.line, error, &reply)) << c.line << ": " << error;
        EXPECT_EQ(reply, c.reply) << c.line;
    }
}

TEST(PdLinePacer, BytesTakeTenBitTimesEachAndKeepTheirOrder) {
    simpd::LinePacer p(9600);
    // Ten bit times at 9600 baud: 10e9 / 9600 = 1'041'666.67 ns, truncated.
    EXPECT_EQ(p.byteNs(), 1'041'666u);
    const uint64_t t0 = 5'000'000'000;
    p.push({1, 2, 3}, t0);
    // After 1 ms the first byte (due at 1'041'666 ns) is not through yet.
    EXPECT_TRUE(p.take(t0 + 1'000'000).empty());
    EXPECT_EQ(p.nextNs(), t0 + 1'041'666);
    // By 2'100'000 ns two bytes are through (2'083'332 ns), and they come out as one piece.
    auto out = p.take(t0 + 2'100'000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Bytes{1, 2}));
    // A later push waits behind what is on the line.
    p.push({4}, t0 + 2'200'000);
    out = p.take(t0 + 3'200'000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Bytes{3}));
    out = p.take(t0 + 4'200'000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Bytes{4}));
    EXPECT_TRUE(p.empty());
    // After a pause the line starts at the push, not in the past.
    p.push({5}, t0 + 100'000'000);
    EXPECT_TRUE(p.take(t0 + 100'500'000).empty());
    EXPECT_EQ(p.take(t0 + 101'100'000).size(), 1u);
}

TEST(PdLinePacer, AWholePushComesOutInOnePieceWhenItsLastByteIsThrough) {
    // 10e9 / 115200 gives `byteNs` = 86'805 ns.
    simpd::LinePacer p(115200);
    const uint64_t t0 = 1'000'000'000;
    p.push({9}, t0);
    // The `true` argument flags this push as whole: it is released only once its last byte, at 5 ×
    // 86'805 = 434'025 ns, is through.
    p.push({1, 2, 3, 4}, t0, true);
    p.push({7}, t0);
    // 86.8 us a byte: the first byte alone, then nothing until the fifth.
    auto out = p.take(t0 + 100'000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Bytes{9});
    // At 400 µs bytes 1 to 3 are through, but the whole push is held back.
    EXPECT_TRUE(p.take(t0 + 400'000).empty());
    EXPECT_EQ(p.nextNs(), t0 + 5 * p.byteNs());
    // By 600 µs byte 7 (ending at 520'830 ns) is through as well. It comes out as a separate piece
    // after the whole push.
    out = p.take(t0 + 600'000);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(out[1], Bytes{7});
}

} // namespace
