// The serial link over a pseudo-terminal, against a scripted drive on the
// other end that answers with fixed frames: the failure table of the link
// and the faults it mends. Time runs on a virtual clock that the drive
// moves where the link must give up waiting.
#include "profidrive/serial/RS232.h"
#include "profidrive/serial/SerialExchange.h"

#include "SerialTestSupport.h"
#include "settings/Language.h"
#include "support/CaseName.h"
#include "support/TestEnv.h"
#include "trace/Error.h"
#include "trace/Trace.h"
#include "support/TraceText.h"

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

namespace {

using serialtest::Bytes;
using serialtest::Reply;
using namespace profidrive;

// Turns literal text into bytes, so that raw, unframed data such as "+++" or leading garbage can
// be written to the line.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A read request of P967 and the drive's answer (one word, 0x047F).
const Bytes kRequest = {0x01, 0x01, 0x00, 0x01, 0x10, 0x00, 0x03, 0xC7, 0x00, 0x00};
const Bytes kResponse = {0x01, 0x01, 0x00, 0x01, 0x42, 0x01, 0x04, 0x7F};
// A second answer with other bytes, so that the body of a later exchange can be told apart from
// the first one.
const Bytes kResponse2 = {0x02, 0x01, 0x00, 0x01, 0x42, 0x01, 0x00, 0x31};

// Converts the line to the trace file's form and counts its hits. Each search restarts one byte
// after the last hit, so a line traced five times, as by five timeouts, gives 5.
size_t count(const std::string& text, const std::string& line) {
    const std::string what = testenv::traceFileForm(line);
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Members are built in declaration order. The clock comes before the link that is given it, and
// the pty before the drive that polls its master. The drive is last, so its thread starts only
// once everything it touches exists.
class SerialLinkTest : public ::testing::Test {
protected:
    testenv::TempDir dir;
    // The link is given this clock. It stands still until passAckTime or a test advances it, so a
    // 4 s acknowledge time passes in a single step.
    plat::ManualClock clock{1000};
    serialtest::Pty pty;
    CRS232 link{clock};
    // Every data frame without a scripted reply lets the acknowledge time pass.
    std::unique_ptr<serialtest::ScriptedDrive> drive;

    // Language 1 selects the English error texts checked below; the open test shows 0 giving
    // German. CError is reset so that each test reads only its own errors.
    void SetUp() override {
        OpenTrace(dir.file("serial.log"));
        SetTraceLevel(3);
        CError::Reset();
        g_language = 1;
        // An unscripted data frame, or 3 s of silence on the line, moves the clock past the
        // acknowledge time. The link's current attempt then expires instead of the test hanging.
        drive = std::make_unique<serialtest::ScriptedDrive>(pty, [this] { passAckTime(); });
        link.SetPort(pty.slavePath(), 115200);
        // Virtual 4 s per attempt; each receive call waits at most 30 ms
        // of real time for bytes.
        link.SetTimeouts(4000, 30);
        // Every TEST_F below starts from an open link, and the modem speed line checked in the
        // first test is traced by this call.
        ASSERT_TRUE(link.initRS232());
    }
    void TearDown() override { drive.reset(); }

    // 4001 is one more than the 4000 set in SetUp, so the attempt is past its limit whether the
    // link compares with greater-than or greater-or-equal.
    void passAckTime() { clock.advance(4001); }
    std::string trace() const { return testenv::readFile(dir.file("serial.log")); }
    bool traced(const std::string& line) const {
        return trace().find(testenv::traceFileForm(line)) != std::string::npos;
    }

    // Runs one exchange through SendData and copies the received body, which still holds the
    // 4-byte packet number and the 2-byte CRC around the payload. When SendData fails, body is
    // left as it was.
    bool send(const Bytes& payload, Bytes& body) {
        uint16_t length = 0;
        if (!link.SendData(payload.data(), static_cast<uint8_t>(payload.size()), length))
            return false;
        // Only the first length bytes of ReceivedBody belong to this exchange.
        body.assign(link.ReceivedBody().begin(), link.ReceivedBody().begin() + length);
        return true;
    }
};

// The drive numbers its answer 0x2A, which has nothing to do with the request's 1. The link
// acknowledges the number that the answer carries, and its own counter moves from 1 to 2 after the
// success.
TEST_F(SerialLinkTest, OneExchangeSendsPacketOneAndAcknowledgesTheResponse) {
    drive->script({{serialtest::ack(1), serialtest::data(0x2A, kResponse)}});
    Bytes body;
    ASSERT_TRUE(send(kRequest, body));
    EXPECT_EQ(body, serialtest::body(0x2A, kResponse));
    ASSERT_EQ(drive->requests().size(), 1u);
    EXPECT_EQ(drive->requests()[0], serialtest::body(1, kRequest));
    // The link's acknowledgement reaches the drive thread asynchronously, so the test waits until
    // it has been decoded before reading acks().
    ASSERT_TRUE(drive->waitForAcks(1));
    EXPECT_EQ(drive->acks()[0], serialtest::body(0x2A));
    EXPECT_EQ(link.TxPacketNumber(), 2u);
    // The next exchange carries packet 2.
    drive->script({{serialtest::ack(2), serialtest::data(0x2B, kResponse2)}});
    ASSERT_TRUE(send(kRequest, body));
    EXPECT_EQ(drive->requests()[1], serialtest::body(2, kRequest));
    EXPECT_EQ(body, serialtest::body(0x2B, kResponse2));
    EXPECT_TRUE(traced("\r\nCRS232::initRS232(): Modem Speed: 115200 bps / msPerChar: 1 "));
    // 16 bytes are the 10-byte request plus the 4-byte packet number and the 2-byte CRC; Retry=0
    // marks the first attempt.
    EXPECT_TRUE(traced("\r\nCRS232::SendData: #00000001,16 Bytes,Retry=0. AckTime = 4000 ms"));
    EXPECT_TRUE(traced("\r\nCRS232::SendAck(): Snd ACK for #0000002a\n"));
}

// One row of the failure table: what the drive does with each data frame,
// and how the exchange ends.
struct FailureCase {
    const char* name;
    std::vector<std::vector<Bytes>> replies; // writes per data frame of the tool
    bool moveClockAfterFirst;                // the first reply lets 4 s pass
    // True means the exchange returns the answer numbered 1. False must also leave the fatal
    // retransmission error behind.
    bool succeeds;
    size_t frames;     // data frames the tool sent
    const char* trace; // a line the case must trace
};

class SerialFailureTable : public SerialLinkTest, public ::testing::WithParamInterface<FailureCase> {};

// Each entry of replies becomes one queued Reply, and the link's data frames use them up in order.
// With no entries, as in "no answer at all", every frame goes unanswered and the drive's callback
// passes the acknowledge time, so all 5 attempts run.
TEST_P(SerialFailureTable, ReactsAsTheTableSays) {
    const auto& c = GetParam();
    for (size_t i = 0; i < c.replies.size(); ++i) {
        Reply r{c.replies[i]};
        // Only the first reply lets time pass. In "dropped response" the drive acknowledges frame
        // 1 and the clock jumps by 4001, so the link repeats the frame; the second reply answers
        // it, giving 2 frames.
        if (i == 0 && c.moveClockAfterFirst)
            r.after = [this] { passAckTime(); };
        drive->script(std::move(r));
    }
    Bytes body;
    EXPECT_EQ(send(kRequest, body), c.succeeds);
    if (c.succeeds) {
        EXPECT_EQ(body, serialtest::body(1, kResponse));
    } else {
        // The error text is compared character for character, exactly as the link records it.
        EXPECT_EQ(CError::GetErrNum(), kErrorRetransmissions);
        EXPECT_TRUE(CError::IsFatal());
        EXPECT_EQ(CError::GetErrText(), "Maximum nuber of retransmissions reached. Transmission cancelled  (FATAL) ");
    }
    const auto frames = drive->requests();
    ASSERT_EQ(frames.size(), c.frames);
    // Every repetition carries the same packet number.
    for (const auto& f : frames)
        EXPECT_EQ(f, serialtest::body(1, kRequest));
    EXPECT_TRUE(traced(c.trace)) << c.trace;
}

const Bytes kAck = serialtest::ack(1);
const Bytes kData = serialtest::data(1, kResponse);
// Flips the low bit of the body's last byte, which is the CRC's high byte, and frames it again.
// The frame stays well formed, but its CRC no longer matches.
Bytes badCrc() {
    Bytes b = serialtest::body(1, kResponse);
    b.back() ^= 0x01;
    return serialtest::frame(b);
}

// A dropped ACK, a wrong ACK number, garbage or a short frame are all mended within the one frame.
// Only a dropped response or a bad CRC, each with the clock moved, makes the link send twice, and
// silence makes it send 5 times.
const FailureCase kFailureCases[] = {
    {"ACK then response", {{kAck, kData}}, false, true, 1, "\r\nCRS232::SendAck(): Snd ACK for #00000001\n"},
    // Two frames in one read: both are decoded, no repetition.
    {"ACK and response in one write",
     {{serialtest::join({kAck, kData})}},
     false,
     true,
     1,
     "\r\nCRS232::SendAck(): Snd ACK for #00000001\n"},
    {"dropped ACK", {{kData}}, false, true, 1, "\r\nCRS232::SendAck(): Snd ACK for #00000001\n"},
    {"dropped response",
     {{kAck}, {kAck, kData}},
     true,
     true,
     2,
     "\r\nCRS232::SendData(): Timeout waiting for Response"},
    {"bad CRC", {{kAck, badCrc()}, {kAck, kData}}, true, true, 2, "\r\nCRS232::ProcessCommEvent(): CRC ERROR"},
    {"wrong ACK number",
     {{serialtest::ack(7), kData}},
     false,
     true,
     1,
     "\r\nCRS232::ProcessCommEvent(): ACK out of sequence"},
    {"garbage before the STX",
     {{serialtest::join({bytesOf("garbage\x03\x10\xff"), kAck, kData})}},
     false,
     true,
     1,
     "\r\nCRS232::SendAck(): Snd ACK for #00000001\n"},
    {"a frame too short",
     {{serialtest::frame({0x01, 0x02, 0x03}), kData}},
     false,
     true,
     1,
     "\r\nCRS232::ProcessCommEvent(): Data Packet too short: len=3\n"},
    // "+++" ends the link at once: every further attempt is futile.
    {"plus plus plus",
     {{bytesOf("+++")}},
     false,
     false,
     1,
     "\r\nCRS232::ProcessCommEvent(): Disconnect from remote side. Local side also disconnects\n"},
    {"plus plus plus at the end of a block",
     {{serialtest::join({kAck, bytesOf("ab+++")})}},
     false,
     false,
     1,
     "\r\nCRS232::ProcessCommEvent(): Disconnect from remote side. Local side also disconnects\n"},
    {"no answer at all", {}, false, false, 5, "\r\nCRS232::SendData(): Timeout waiting for Response"},
};

// Each instance is named from its index and the case's name through caseName, so a failing row
// shows which table entry it is.
INSTANTIATE_TEST_SUITE_P(Table, SerialFailureTable, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return testenv::caseName(info.index, info.param.name); });

TEST_F(SerialLinkTest, AnAnswerLaterThanFourSecondsIsTakenOnceAndItsRepetitionOnlyAcknowledged) {
    // The first frame meets silence for 4 s; the repetition gets the late
    // answer and, as a drive repeats its cached answer, the same frame again.
    drive->script({{}, {}, [this] { passAckTime(); }});
    // The repetition gets the ACK and the answer in one block, then the same answer frame again as
    // a separate write. The first answer completes the exchange, which leaves the copy for the
    // next one.
    drive->script({{serialtest::join({kAck, kData}), kData}});
    Bytes body;
    ASSERT_TRUE(send(kRequest, body));
    EXPECT_EQ(body, serialtest::body(1, kResponse));
    EXPECT_EQ(drive->requests().size(), 2u);
    // The next exchange sees the repetition first: acknowledged again, not
    // delivered; its own answer completes it.
    drive->script({{serialtest::ack(2), serialtest::data(2, kResponse2)}});
    ASSERT_TRUE(send(kRequest, body));
    EXPECT_EQ(body, serialtest::body(2, kResponse2));
    // Three acknowledgements arrive: one for the answer, one for its repeated copy and one for
    // packet 2's answer.
    ASSERT_TRUE(drive->waitForAcks(3));
    const auto acks = drive->acks();
    EXPECT_EQ(acks[0], serialtest::body(1));
    EXPECT_EQ(acks[1], serialtest::body(1));
    EXPECT_EQ(acks[2], serialtest::body(2));
    // Only the first attempt of the first exchange timed out.
    EXPECT_EQ(count(trace(), "\r\nCRS232::SendData(): Timeout waiting for Response"), 1u);
    EXPECT_TRUE(traced("\r\nCRS232::ProcessCommEvent(): Packet #00000001 already acknowledged\n"));
}

TEST_F(SerialLinkTest, ALateCopyThatArrivesExchangesLaterIsAcknowledgedButNotDelivered) {
    // Packet 1 meets silence for 4 s; its repetition is answered.
    drive->script({{}, {}, [this] { passAckTime(); }});
    drive->script({{serialtest::join({kAck, kData})}});
    Bytes body;
    ASSERT_TRUE(send(kRequest, body));
    drive->script({{serialtest::ack(2), serialtest::data(2, kResponse2)}});
    ASSERT_TRUE(send(kRequest, body));
    // Only now does the drive's first answer to packet 1 arrive, ahead of
    // the answer to packet 3: it must not pass for that answer.
    const Bytes response3 = {0x03, 0x01, 0x00, 0x01, 0x42, 0x01, 0x00, 0x33};
    // kData still carries packet number 1 and kResponse. The link acknowledges it (acks[2]), keeps
    // waiting and returns response3.
    drive->script({{serialtest::ack(3), kData, serialtest::data(3, response3)}});
    ASSERT_TRUE(send(kRequest, body));
    EXPECT_EQ(body, serialtest::body(3, response3));
    EXPECT_TRUE(traced("\r\nCRS232::ProcessCommEvent(): Packet #00000001 already acknowledged\n"));
    ASSERT_TRUE(drive->waitForAcks(4));
    // The acknowledgements run 1, 2, 1, 3, so the stale copy was acknowledged where it arrived in
    // the stream.
    EXPECT_EQ(drive->acks()[2], serialtest::body(1));
    EXPECT_EQ(drive->acks()[3], serialtest::body(3));
}

TEST_F(SerialLinkTest, AnAnswerDuringTheLastWaitCompletesTheAttemptAfterItsDeadline) {
    // Receive calls wait long enough for the answer, which comes after the
    // acknowledge time has passed.
    link.SetTimeouts(4000, 2000);
    // The Reply's before callback passes the acknowledge time before the answer is written.
    // Receive calls now wait up to 2 s of real time, so the call already waiting picks up the
    // answer and the attempt counts, with no repetition and no ACK from the drive.
    drive->script({{kData}, [this] { passAckTime(); }});
    Bytes body;
    ASSERT_TRUE(send(kRequest, body));
    EXPECT_EQ(drive->requests().size(), 1u);
}

TEST_F(SerialLinkTest, AnAnswerRightBehindTheAckCountsEvenWhenTheTimeRanOutMeanwhile) {
    link.SetTimeouts(4000, 2000);
    // As above, but with the ACK in front of the answer in one block; no timeout may be traced.
    drive->script({{serialtest::join({kAck, kData})}, [this] { passAckTime(); }});
    Bytes body;
    ASSERT_TRUE(send(kRequest, body));
    EXPECT_EQ(body, serialtest::body(1, kResponse));
    EXPECT_EQ(drive->requests().size(), 1u);
    EXPECT_EQ(count(trace(), "\r\nCRS232::SendData(): Timeout waiting for Response"), 0u);
}

// Nothing is scripted, so each of the 5 frames triggers the unanswered callback. The retries are
// numbered 0 to 4, and the failed exchange does not advance the packet counter past 1.
TEST_F(SerialLinkTest, FiveSilentAttemptsRecordTheFatalErrorAndTraceEachTimeout) {
    Bytes body;
    EXPECT_FALSE(send(kRequest, body));
    EXPECT_EQ(drive->requests().size(), 5u);
    EXPECT_EQ(count(trace(), "\r\nCRS232::SendData(): Timeout waiting for Response"), 5u);
    EXPECT_EQ(count(trace(), "Retry=4. AckTime"), 1u);
    EXPECT_EQ(link.TxPacketNumber(), 1u);
}

TEST_F(SerialLinkTest, AnAbandonedExchangeEndsAtOnceWithoutTheFatalErrorUntilTheLinkIsOpenedAgain) {
    // The drive acknowledges and then says nothing; another thread gives
    // the exchange up while the link waits (the virtual clock stands: only
    // the abandon can end the wait).
    drive->script({{kAck}, {}, [this] { link.Abandon(); }});
    Bytes body;
    EXPECT_FALSE(send(kRequest, body));
    EXPECT_EQ(drive->requests().size(), 1u);
    // Unlike five silent attempts, no error is recorded. The trace reports 0 ms because the
    // virtual clock never moved, and its text is compared as the link writes it, in German
    // whatever g_language says.
    EXPECT_EQ(CError::GetErrNum(), 0) << CError::GetErrText();
    EXPECT_TRUE(traced("\r\nCRS232::SendData(): #00000001 abgebrochen (Stop) nach 0 ms, Retry=0"));
    // Every later exchange is refused before it is sent.
    EXPECT_FALSE(send(kRequest, body));
    EXPECT_EQ(drive->requests().size(), 1u);
    // Opened again, the link serves.
    ASSERT_TRUE(link.initRS232());
    drive->script({{kAck, kData}});
    ASSERT_TRUE(send(kRequest, body));
    EXPECT_EQ(body, serialtest::body(1, kResponse));
}

TEST_F(SerialLinkTest, AfterTheOtherSideHungUpEveryExchangeFailsAtOnceUntilTheLinkIsOpenedAgain) {
    drive->script({{bytesOf("+++")}});
    Bytes body;
    EXPECT_FALSE(send(kRequest, body));
    // After "+++" the link is disconnected and RcvData reports that it is not ready.
    EXPECT_EQ(link.State(), kLinkDisconnected);
    EXPECT_EQ(link.RcvData(), kRcvNotReady);
    // The error is cleared, so the next lines prove that the refused exchange records
    // kErrorRetransmissions again, while the request count shows that nothing was sent.
    CError::Reset();
    EXPECT_FALSE(send(kRequest, body));
    EXPECT_EQ(CError::GetErrNum(), kErrorRetransmissions);
    EXPECT_EQ(drive->requests().size(), 1u);
    // Opened again, the link starts over at packet 1.
    ASSERT_TRUE(link.initRS232());
    drive->script({{kAck, kData}});
    ASSERT_TRUE(send(kRequest, body));
    // Reopening resets the counter: the frame carries packet number 1 again.
    EXPECT_EQ(drive->requests().back(), serialtest::body(1, kRequest));
}

TEST_F(SerialLinkTest, ALineThatGoesAwayEndsTheExchangeWithoutWaitingOut) {
    // The drive closes its master before writing anything, so the link's side of the
    // pseudo-terminal loses its peer. The drive thread also ends, because run returns once the
    // master is closed.
    drive->script({{}, [this] { pty.closeMaster(); }});
    Bytes body;
    EXPECT_FALSE(send(kRequest, body));
    EXPECT_EQ(link.State(), kLinkDisconnected);
    EXPECT_EQ(CError::GetErrNum(), kErrorRetransmissions);
}

TEST_F(SerialLinkTest, ShutDownClosesThePortAndTracesIt) {
    link.shutDown();
    // After shutDown the link reports the same closed state as a port that never opened.
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(link.State(), kLinkClosed);
    EXPECT_TRUE(traced("\r\nCRS232::shutDown()"));
    EXPECT_TRUE(traced("CRS232::CloseHandle()=1, Comx="));
}

// The parameter channel over the link: the response is the body less its
// packet number and CRC.
struct BodyCase {
    const char* name;
    Bytes payload;
    uint32_t result;
    uint8_t length;
};

// A body is 4 number bytes, the payload and 2 CRC bytes. A 3-byte payload gives 9 and is refused
// as too short with length 0; 4 bytes give 10, and exactly those 4 are handed over.
TEST_F(SerialLinkTest, TheExchangeHandsOverThePayloadWithoutPacketNumberAndCrc) {
    const BodyCase cases[] = {
        {"3 bytes (a body of 9)", {0x01, 0x02, 0x00}, kSerialTooShort, 0},
        {"4 bytes (a body of 10)", {0x01, 0x02, 0x00, 0x01}, kSerialResponse, 4},
        {"a read answer of 8 bytes", kResponse, kSerialResponse, 8},
    };
    SerialExchange exchange(link);
    uint32_t packet = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer's own number, 0x101 and up, differs from the request's; only the payload is
        // handed over.
        drive->script({{serialtest::ack(packet), serialtest::data(0x100 + packet, c.payload)}});
        ++packet;
        uint8_t buffer[kRequestBufferBytes] = {};
        // 0xEE marks every byte not yet written, so a write past the response shows at buffer[10].
        std::fill(buffer, buffer + sizeof buffer, 0xEE);
        std::copy(kRequest.begin(), kRequest.end(), buffer);
        uint8_t length = static_cast<uint8_t>(kRequest.size());
        EXPECT_EQ(exchange.doSyncDPV1Request(buffer, length, 500), c.result);
        EXPECT_EQ(length, c.length);
        if (c.result == kSerialResponse) {
            EXPECT_EQ(Bytes(buffer, buffer + length), c.payload);
            // Nothing is written beyond the response (the request's bytes
            // end at 10).
            EXPECT_EQ(buffer[10], 0xEE);
        }
    }
    EXPECT_TRUE(traced("\r\nDPV1Functions::doSyncDPV1Request():Antwort zu kurz: RcvData()=9"));
}

TEST_F(SerialLinkTest, AResponseLongerThanTheCallersBufferIsRefusedNotCopied) {
    SerialExchange exchange(link);
    drive->script({{kAck, serialtest::data(5, Bytes(20, 0x55))}});
    uint8_t buffer[16];
    std::copy(kRequest.begin(), kRequest.end(), buffer);
    uint8_t length = static_cast<uint8_t>(kRequest.size());
    // The 20-byte payload exceeds the 16-byte buffer, so the result is kSerialTooShort with length
    // 0.
    EXPECT_EQ(exchange.doSyncDPV1Request(buffer, length, 500), kSerialTooShort);
    EXPECT_EQ(length, 0);
}

TEST_F(SerialLinkTest, ASendFailureIsResultTwoAndTheMeaningsFollowTheResult) {
    SerialExchange exchange(link);
    link.shutDown();
    uint8_t buffer[kRequestBufferBytes];
    std::copy(kRequest.begin(), kRequest.end(), buffer);
    uint8_t length = static_cast<uint8_t>(kRequest.size());
    // After shutDown the send itself fails, and doSyncDPV1Request reports kSerialSendFailed.
    EXPECT_EQ(exchange.doSyncDPV1Request(buffer, length, 500), kSerialSendFailed);
    EXPECT_TRUE(traced("\r\nDPV1Functions::doSyncDPV1Request(): ****Fehler beim Senden"));
    const Bytes change = {1, 0x02, 0, 1};
    const Bytes read = {1, 0x01, 0, 1};
    // The meaning follows the result first: both failure results map to a transport failure
    // whatever the bytes. With a response, a length of 3 is too short; at 4 the second byte, 0x02
    // or 0x01, chooses between an accepted change and an answer.
    EXPECT_EQ(exchange.GetReturnCodeMeaning(kSerialSendFailed, change.data(), 4), kMeaningTransportFailure);
    EXPECT_EQ(exchange.GetReturnCodeMeaning(kSerialTooShort, change.data(), 4), kMeaningTransportFailure);
    EXPECT_EQ(exchange.GetReturnCodeMeaning(kSerialResponse, change.data(), 3), kMeaningTooShort);
    EXPECT_EQ(exchange.GetReturnCodeMeaning(kSerialResponse, change.data(), 4), kMeaningChangeAccepted);
    EXPECT_EQ(exchange.GetReturnCodeMeaning(kSerialResponse, read.data(), 4), kMeaningAnswer);
}

// Whole arrays over the link: every chunk in its own frame, byte for byte.
TEST_F(SerialLinkTest, A25ElementReadTravelsInThreeFramesOfTenTenAndFive) {
    // With the last reference at 0, the three requests carry references 1, 2 and 3 in their first
    // byte, as the expected frames show.
    SetLastRequestReference(0);
    const uint8_t counts[] = {10, 10, 5};
    for (uint32_t k = 0; k < 3; ++k) {
        // Each answer has the header form of kResponse with this chunk's count, then count words
        // 0x01 nn, where nn runs 10k+j. Element i therefore reads 0x0100+i.
        Bytes answer = {static_cast<uint8_t>(k + 1), 0x01, 0x00, 0x01, 0x42, counts[k]};
        for (uint8_t j = 0; j < counts[k]; ++j) {
            answer.push_back(0x01);
            answer.push_back(static_cast<uint8_t>(10 * k + j));
        }
        drive->script({{serialtest::ack(k + 1), serialtest::data(0x50 + k, answer)}});
    }
    SerialExchange exchange(link);
    std::vector<uint8_t> values;
    ASSERT_TRUE(ReadAllElements(exchange, 980, 25, 2, values));
    ASSERT_EQ(values.size(), 50u);
    for (size_t i = 0; i < 25; ++i)
        EXPECT_EQ(values[2 * i] << 8 | values[2 * i + 1], int(0x100 + i)) << i;
    const auto frames = drive->requests();
    ASSERT_EQ(frames.size(), 3u);
    // Bytes 6 and 7 are 0x03D4, which is 980. Byte 5 is the count and byte 9 the first index: 0,
    // 10 and 20 for chunks of 10, 10 and 5.
    EXPECT_EQ(frames[0], serialtest::body(1, {1, 0x01, 0, 1, 0x10, 10, 0x03, 0xD4, 0, 0}));
    EXPECT_EQ(frames[1], serialtest::body(2, {2, 0x01, 0, 1, 0x10, 10, 0x03, 0xD4, 0, 10}));
    EXPECT_EQ(frames[2], serialtest::body(3, {3, 0x01, 0, 1, 0x10, 5, 0x03, 0xD4, 0, 20}));
}

TEST_F(SerialLinkTest, A70ElementWriteTravelsInThreeFramesOf32And32And6) {
    SetLastRequestReference(0);
    for (uint32_t k = 0; k < 3; ++k)
        drive->script({{serialtest::join(
            {serialtest::ack(k + 1), serialtest::data(0x60 + k, {static_cast<uint8_t>(k + 1), 0x02, 0, 1})})}});
    Bytes values;
    for (int i = 0; i < 70; ++i)
        values.push_back(static_cast<uint8_t>(i));
    SerialExchange exchange(link);
    // 70 one-byte elements go out in chunks of 32, 32 and 6. Each scripted reply {ref, 0x02, 0, 1}
    // has the accepted-change form.
    EXPECT_EQ(WriteAllElements(exchange, 0x0123, 70, 1, values), WriteAllResult::Written);
    const auto frames = drive->requests();
    ASSERT_EQ(frames.size(), 3u);
    const uint8_t firsts[] = {0, 32, 64};
    const uint8_t counts[] = {32, 32, 6};
    for (uint32_t k = 0; k < 3; ++k) {
        // Each expected request holds the reference, 0x02, the count, address 0x0123, the first
        // index and 0x41 with the count again. The chunk's values follow, and they equal their
        // indices 0 to 69.
        Bytes request = {
            static_cast<uint8_t>(k + 1), 0x02, 0, 1, 0x10, counts[k], 0x01, 0x23, 0, firsts[k], 0x41, counts[k]};
        request.insert(request.end(), values.begin() + firsts[k], values.begin() + firsts[k] + counts[k]);
        EXPECT_EQ(frames[k], serialtest::body(k + 1, request)) << "chunk " << k;
    }
}

TEST(SerialLinkOpen, APortThatCannotBeOpenedRecordsFatalError26InTheLanguage) {
    testenv::TempDir dir;
    const struct {
        uint8_t language;
        const char* text;
    } rows[] = {{1, "Error opening COM interface. (FATAL) "},
                {0, "COM-Schnittstelle lässt sich nicht öffnen (FATAL) "}};
    // The same missing path gives error 26 in both languages, and only the text changes.
    for (const auto& r : rows) {
        g_language = r.language;
        CError::Reset();
        CRS232 link;
        link.SetPort(dir.file("no-such-tty"), 9600);
        EXPECT_FALSE(link.initRS232());
        EXPECT_EQ(CError::GetErrNum(), kErrorOpeningPort);
        EXPECT_TRUE(CError::IsFatal());
        EXPECT_EQ(CError::GetErrText(), r.text);
        EXPECT_EQ(link.State(), kLinkClosed);
    }
    // A speed the line does not know, and a file that is no terminal.
    serialtest::Pty pty;
    CRS232 odd;
    // 12345 is not accepted as a speed, so the open fails even on a working pseudo-terminal; a
    // regular file fails as well.
    odd.SetPort(pty.slavePath(), 12345);
    EXPECT_FALSE(odd.initRS232());
    ASSERT_TRUE(testenv::writeFile(dir.file("plain"), "x"));
    CRS232 plain;
    plain.SetPort(dir.file("plain"), 9600);
    EXPECT_FALSE(plain.initRS232());
}

TEST(SerialLinkOpen, TheMillisecondsPerCharacterFollowTheSpeed) {
    const struct {
        uint32_t speed;
        uint32_t msPerChar;
    } rows[] = {{2400, 5}, {9600, 2}, {19200, 1}, {115200, 1}};
    for (const auto& r : rows) {
        serialtest::Pty pty;
        CRS232 link;
        link.SetPort(pty.slavePath(), r.speed);
        ASSERT_TRUE(link.initRS232()) << r.speed;
        EXPECT_EQ(link.MsPerChar(), r.msPerChar) << r.speed;
    }
}

TEST(SerialLinkOpen, TheDeviceIsOpenedExclusively) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may open an exclusive terminal again";
    serialtest::Pty pty;
    CRS232 first;
    first.SetPort(pty.slavePath(), 9600);
    ASSERT_TRUE(first.initRS232());
    CRS232 second;
    second.SetPort(pty.slavePath(), 9600);
    // The first link still holds the terminal, so a second open of the same slave is refused.
    EXPECT_FALSE(second.initRS232());
}

} // namespace
