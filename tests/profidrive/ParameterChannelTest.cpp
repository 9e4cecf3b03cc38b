// The parameter channel: the request builders, the reference counter, the
// acceptance rules, the error texts and the chunked reads and writes, over
// an exchange that answers from a script.
#include "profidrive/channel/ParameterChannel.h"
#include "profidrive/serial/SerialExchange.h"

#include "settings/Language.h"
#include "trace/Error.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace {

using namespace profidrive;
using Bytes = std::vector<uint8_t>;

// Answers each request with the next scripted response (result and bytes)
// and keeps the requests. Acts like the serial master (result 4 is success,
// change answers from 4 bytes).
class ScriptedExchange final : public DPV1Exchange {
public:
    struct Answer {
        uint32_t result;
        Bytes response;
    };
    std::deque<Answer> answers;
    // Or computed from the request.
    std::function<Answer(const Bytes&)> answerFor;
    std::vector<Bytes> requests;

    uint32_t doSyncDPV1Request(std::span<uint8_t> buffer, uint8_t& length, uint32_t) override {
        const Bytes request(buffer.begin(), buffer.begin() + length);
        requests.push_back(request);
        Answer a{kSerialSendFailed, {}};
        if (!answers.empty()) {
            a = answers.front();
            answers.pop_front();
        } else if (answerFor) {
            a = answerFor(request);
        }
        std::copy(a.response.begin(), a.response.end(), buffer.begin());
        length = static_cast<uint8_t>(a.response.size());
        return a.result;
    }
    int GetReturnCodeMeaning(uint32_t result, const uint8_t* response, uint8_t length) override {
        if (result != kSerialResponse)
            return kMeaningTransportFailure;
        if (length < 4)
            return kMeaningTooShort;
        return response[1] == kRequestChange ? kMeaningChangeAccepted : kMeaningAnswer;
    }
    bool ExchangeSucceeded(uint32_t result) const override { return result == kSerialResponse; }
    uint8_t MinimumChangeAnswer() const override { return 4; }
};

// A PROFIBUS-like master for the acceptance rules: result 0 is success,
// change answers from 8 bytes.
class ProfibusLike final : public DPV1Exchange {
public:
    uint32_t doSyncDPV1Request(std::span<uint8_t>, uint8_t&, uint32_t) override { return 0; }
    int GetReturnCodeMeaning(uint32_t, const uint8_t*, uint8_t) override { return 0; }
    bool ExchangeSucceeded(uint32_t result) const override { return result == 0; }
    uint8_t MinimumChangeAnswer() const override { return 8; }
};

Bytes request(uint8_t length, const uint8_t* buffer) { return Bytes(buffer, buffer + length); }

TEST(ParameterRequest, BuildersLayOutTheTelegramsBigEndian) {
    SetLastRequestReference(0);
    uint8_t buffer[kRequestBufferBytes];
    uint8_t length = 0;
    ASSERT_TRUE(makeReadValueRequest(buffer, 0x03D4, 0x0102, length, 10));
    EXPECT_EQ(request(length, buffer), (Bytes{1, 0x01, 0, 1, 0x10, 10, 0x03, 0xD4, 0x01, 0x02}));
    ASSERT_TRUE(makeReadDescriptionRequest(buffer, 980, 2, length, 0));
    EXPECT_EQ(request(length, buffer), (Bytes{2, 0x01, 0, 1, 0x20, 0, 0x03, 0xD4, 0x00, 0x02}));
    const uint32_t dwords[] = {0x11223344, 0xA0B0C0D0, 5};
    ASSERT_TRUE(makeWriteRequest(buffer, 967, 0, 3, dwords, sizeof dwords, kFormatDoubleWord, length, 3));
    EXPECT_EQ(length, 24);
    EXPECT_EQ(request(length, buffer), (Bytes{3,    0x02, 0,    1,    0x10, 3,    0x03, 0xC7, 0, 0, 0x43, 3,
                                              0x11, 0x22, 0x33, 0x44, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0,    5}));
    const uint16_t words[] = {0x047F};
    ASSERT_TRUE(makeWriteRequest(buffer, 967, 0, 1, words, sizeof words, kFormatWord, length, 0));
    EXPECT_EQ(request(length, buffer), (Bytes{4, 0x02, 0, 1, 0x10, 0, 0x03, 0xC7, 0, 0, 0x42, 1, 0x04, 0x7F}));
    const uint8_t bytes[] = {0xAB, 0x01};
    ASSERT_TRUE(makeWriteRequest(buffer, 5, 1, 2, bytes, sizeof bytes, kFormatByte, length, 2));
    EXPECT_EQ(request(length, buffer), (Bytes{5, 0x02, 0, 1, 0x10, 2, 0, 5, 0, 1, 0x41, 2, 0xAB, 0x01}));
}

TEST(ParameterRequest, AFormatOutsideTheThreeCarriesNoValues) {
    uint8_t buffer[kRequestBufferBytes];
    uint8_t length = 0;
    for (uint8_t format : {uint8_t{0x00}, uint8_t{0x40}, uint8_t{0x44}, uint8_t{0xFF}}) {
        // No values at all behind the pointer: nothing may be read.
        ASSERT_TRUE(makeWriteRequest(buffer, 1, 0, 3, nullptr, 0, format, length, 3)) << int(format);
        EXPECT_EQ(length, 12);
        EXPECT_EQ(buffer[10], format);
        EXPECT_EQ(buffer[11], 3);
    }
}

TEST(ParameterRequest, RefusesValuesOrBuffersThatAreTooShort) {
    uint8_t buffer[kRequestBufferBytes];
    uint8_t length = 99;
    const uint16_t two[] = {1, 2};
    EXPECT_FALSE(makeWriteRequest(buffer, 1, 0, 3, two, sizeof two, kFormatWord, length, 3));
    EXPECT_EQ(length, 0);
    // 34 double words do not fit the 144-byte buffer; 33 just do.
    const std::vector<uint32_t> many(40, 7);
    EXPECT_FALSE(makeWriteRequest(buffer, 1, 0, 34, many.data(), many.size() * 4, kFormatDoubleWord, length, 34));
    EXPECT_TRUE(makeWriteRequest(buffer, 1, 0, 33, many.data(), many.size() * 4, kFormatDoubleWord, length, 33));
    EXPECT_EQ(length, 144);
    uint8_t small[9];
    EXPECT_FALSE(makeReadValueRequest(small, 1, 0, length, 1));
    EXPECT_EQ(length, 0);
}

TEST(ParameterRequest, ReferencesCountFromOneTo255AndNeverCarryZero) {
    SetLastRequestReference(0);
    uint8_t buffer[kRequestBufferBytes];
    uint8_t length = 0;
    makeReadValueRequest(buffer, 1, 0, length, 0);
    EXPECT_EQ(buffer[0], 1);
    makeReadValueRequest(buffer, 1, 0, length, 0);
    EXPECT_EQ(buffer[0], 2);
    SetLastRequestReference(254);
    const uint8_t expected[] = {255, 1, 2};
    for (uint8_t e : expected) {
        makeReadDescriptionRequest(buffer, 1, 0, length, 0);
        EXPECT_EQ(buffer[0], e);
    }
}

struct AcceptCase {
    const char* name;
    uint32_t result;
    Bytes response;
    size_t elementSize;
    bool read;
    bool change;
};

TEST(ParameterAcceptance, ReadNeedsEveryAnnouncedValueAndChangeTheHeader) {
    ScriptedExchange serial;
    const AcceptCase cases[] = {
        {"read of one word", 4, {1, 0x01, 0, 1, 0x42, 1, 0x12, 0x34}, 2, true, false},
        {"read of one byte, 7 bytes", 4, {1, 0x01, 0, 1, 0x41, 1, 0x12}, 1, true, false},
        {"read announcing 2 words, holding 1", 4, {1, 0x01, 0, 1, 0x42, 2, 0x12, 0x34}, 2, false, false},
        {"read with a data type format", 4, {1, 0x01, 0, 1, 0x07, 1, 0, 0, 0, 1}, 4, true, false},
        {"read whose format is unknown uses the element size", 4, {1, 0x01, 0, 1, 0x00, 2, 1, 2}, 2, false, false},
        {"read header only", 4, {1, 0x01, 0, 1}, 2, false, false},
        {"read answer of a failed exchange", 5, {1, 0x01, 0, 1, 0x42, 1, 0x12, 0x34}, 2, false, false},
        {"negative answer", 4, {1, 0x81, 0, 1, 0x44, 1, 0, 2}, 2, false, false},
        {"change answer of 4 bytes", 4, {1, 0x02, 0, 1}, 2, false, true},
        {"change answer of 3 bytes", 4, {1, 0x02, 0}, 2, false, false},
        {"change answer of a failed exchange", 2, {1, 0x02, 0, 1}, 2, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto len = static_cast<uint8_t>(c.response.size());
        EXPECT_EQ(ReadAccepted(serial, c.result, c.response.data(), len, c.elementSize), c.read);
        EXPECT_EQ(ChangeAccepted(serial, c.result, c.response.data(), len), c.change);
    }
    // The PROFIBUS masters want 8 bytes of a change answer.
    ProfibusLike profibus;
    const Bytes four = {1, 0x02, 0, 1};
    const Bytes eight = {1, 0x02, 0, 1, 0x42, 1, 0, 0};
    EXPECT_FALSE(ChangeAccepted(profibus, 0, four.data(), 4));
    EXPECT_TRUE(ChangeAccepted(profibus, 0, eight.data(), 8));
}

TEST(ParameterErrorText, NamesFormatValuesErrorAndSubindexInBothLanguages) {
    struct Row {
        uint8_t language;
        Bytes response;
        const char* text;
        uint16_t number;
    };
    const Row rows[] = {
        {1,
         {1, 0x81, 0, 1, 0x44, 1, 0, 2},
         "\r\nFORMAT: 0x44,NumberOfValues=1\r\nError Value=0x0002  Value range exceeded. ",
         2},
        {0,
         {1, 0x81, 0, 1, 0x44, 1, 0, 2},
         "\r\nFORMAT: 0x44,NumberOfValues=1\r\nError Value=0x0002  Wertebereich überschritten.",
         2},
        {1,
         {1, 0x81, 0, 1, 0x44, 2, 0, 3, 0, 17},
         "\r\nFORMAT: 0x44,NumberOfValues=2\r\nError Value=0x0003  Invalid subindex. \r\nErr. Subindex: 17",
         3},
        {0,
         {1, 0x81, 0, 1, 0x44, 1, 0, 8},
         "\r\nFORMAT: 0x44,NumberOfValues=1\r\nError Value=0x0008  Unbekannter Fehlercode. ",
         8},
        {1,
         {1, 0x81, 0, 1, 0x44, 1, 0, 0x66},
         "\r\nFORMAT: 0x44,NumberOfValues=1\r\nError Value=0x0066  Sequence number faulty",
         102},
        // A cut response reads as zeros beyond its end.
        {1,
         {1, 0x81, 0, 1, 0x44, 2, 0, 11},
         "\r\nFORMAT: 0x44,NumberOfValues=2\r\nError Value=0x000b  No operation priority. \r\nErr. Subindex: 0",
         11},
    };
    for (const auto& r : rows) {
        g_language = r.language;
        uint16_t number = 0xFFFF;
        EXPECT_EQ(GetResponseErrorText(r.response.data(), r.response.size(), &number), r.text);
        EXPECT_EQ(number, r.number);
    }
    g_language = 1;
    EXPECT_EQ(ErrorNumberText(22), "Invalid value for attribute, number of elements ,...");
    EXPECT_EQ(ErrorNumberText(101), "CRC error");
    EXPECT_EQ(ErrorNumberText(13), "Error code unknown. ");
}

// A drive with one array parameter of 16-bit elements (value 100 + i) that
// answers read requests, and records what change requests carried.
ScriptedExchange::Answer arrayDrive(const Bytes& req, size_t elements) {
    const uint16_t sub = static_cast<uint16_t>(req[8] << 8 | req[9]);
    const uint8_t count = req[5];
    if (req[1] == kRequestRead) {
        if (sub + std::max<size_t>(1, count) > elements)
            return {kSerialResponse,
                    {req[0], 0x81, 0, 1, 0x44, 2, 0, 3, static_cast<uint8_t>(sub >> 8), static_cast<uint8_t>(sub)}};
        Bytes r = {req[0], 0x01, 0, 1, 0x42, count};
        for (int j = 0; j < count; ++j) {
            const uint16_t v = static_cast<uint16_t>(100 + sub + j);
            r.push_back(static_cast<uint8_t>(v >> 8));
            r.push_back(static_cast<uint8_t>(v));
        }
        return {kSerialResponse, r};
    }
    return {kSerialResponse, {req[0], 0x02, 0, 1}};
}

struct ChunkRecord {
    uint16_t first;
    uint8_t count;
    ChunkOutcome outcome;
    bool operator==(const ChunkRecord&) const = default;
};

TEST(ParameterChunks, Reads25ElementsIn10And10And5) {
    ScriptedExchange ex;
    ex.answerFor = [](const Bytes& r) { return arrayDrive(r, 25); };
    std::vector<ChunkRecord> chunks;
    std::vector<uint8_t> values;
    ASSERT_TRUE(
        ReadAllElements(ex, 0x1234, 25, 2, values, [&](uint16_t f, uint8_t c, ChunkOutcome o, const uint8_t*, uint8_t) {
            chunks.push_back({f, c, o});
        }));
    EXPECT_EQ(chunks,
              (std::vector<ChunkRecord>{
                  {0, 10, ChunkOutcome::Accepted}, {10, 10, ChunkOutcome::Accepted}, {20, 5, ChunkOutcome::Accepted}}));
    ASSERT_EQ(values.size(), 50u);
    for (size_t i = 0; i < 25; ++i)
        EXPECT_EQ(values[2 * i] << 8 | values[2 * i + 1], int(100 + i)) << i;
    ASSERT_EQ(ex.requests.size(), 3u);
    EXPECT_EQ(ex.requests[2], (Bytes{ex.requests[2][0], 0x01, 0, 1, 0x10, 5, 0x12, 0x34, 0, 20}));
}

TEST(ParameterChunks, ReadsASimpleParameterAsOneElement) {
    ScriptedExchange ex;
    ex.answerFor = [](const Bytes& r) { return arrayDrive(r, 1); };
    std::vector<uint8_t> values;
    ASSERT_TRUE(ReadAllElements(ex, 7, 0, 2, values));
    EXPECT_EQ(values, (Bytes{0, 100}));
    ASSERT_EQ(ex.requests.size(), 1u);
    EXPECT_EQ(ex.requests[0][5], 1);
}

TEST(ParameterChunks, ARefusedChunkLeavesZerosInAFullSizedBufferAndTheNextChunkFollows) {
    ScriptedExchange ex;
    ex.answers.push_back({kSerialResponse, {1, 0x81, 0, 1, 0x44, 1, 0, 11}});
    ex.answerFor = [](const Bytes& r) { return arrayDrive(r, 25); };
    std::vector<uint8_t> values(3, 0xEE); // stale bytes from before
    std::vector<ChunkRecord> chunks;
    ASSERT_TRUE(
        ReadAllElements(ex, 1, 25, 2, values, [&](uint16_t f, uint8_t c, ChunkOutcome o, const uint8_t*, uint8_t) {
            chunks.push_back({f, c, o});
        }));
    EXPECT_EQ(chunks.front(), (ChunkRecord{0, 10, ChunkOutcome::Negative}));
    ASSERT_EQ(values.size(), 50u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(values[2 * i] << 8 | values[2 * i + 1], 0) << i;
    EXPECT_EQ(values[20] << 8 | values[21], 110);
}

TEST(ParameterChunks, AShortPositiveAnswerHandsNoStaleBytesAndEndsTheRead) {
    ScriptedExchange ex;
    // Announces 10 words, holds one.
    ex.answers.push_back({kSerialResponse, {1, 0x01, 0, 1, 0x42, 10, 0x12, 0x34}});
    std::vector<uint8_t> values;
    std::vector<ChunkRecord> chunks;
    EXPECT_FALSE(
        ReadAllElements(ex, 1, 25, 2, values, [&](uint16_t f, uint8_t c, ChunkOutcome o, const uint8_t*, uint8_t) {
            chunks.push_back({f, c, o});
        }));
    EXPECT_EQ(chunks, (std::vector<ChunkRecord>{{0, 10, ChunkOutcome::Failed}}));
    EXPECT_EQ(values, Bytes(50, 0));
}

TEST(ParameterChunks, Writes70ElementsIn32And32And6) {
    ScriptedExchange ex;
    ex.answerFor = [](const Bytes& r) { return arrayDrive(r, 70); };
    Bytes values;
    for (int i = 0; i < 70; ++i) {
        values.push_back(static_cast<uint8_t>(0x10 + i));
        values.push_back(static_cast<uint8_t>(i));
    }
    EXPECT_EQ(WriteAllElements(ex, 0x0321, 70, 2, values), WriteAllResult::Written);
    ASSERT_EQ(ex.requests.size(), 3u);
    const uint16_t firsts[] = {0, 32, 64};
    const uint8_t counts[] = {32, 32, 6};
    for (size_t k = 0; k < 3; ++k) {
        const Bytes& r = ex.requests[k];
        ASSERT_EQ(r.size(), 12u + 2 * counts[k]);
        EXPECT_EQ(Bytes(r.begin() + 1, r.begin() + 12), (Bytes{0x02, 0, 1, 0x10, counts[k], 0x03, 0x21, 0,
                                                               static_cast<uint8_t>(firsts[k]), 0x42, counts[k]}));
        EXPECT_EQ(Bytes(r.begin() + 12, r.end()),
                  Bytes(values.begin() + 2 * firsts[k], values.begin() + 2 * (firsts[k] + counts[k])));
    }
}

TEST(ParameterChunks, WritesBytesAndDoubleWordsInTheirFormats) {
    ScriptedExchange ex;
    ex.answerFor = [](const Bytes& r) { return arrayDrive(r, 3); };
    EXPECT_EQ(WriteAllElements(ex, 1, 3, 1, Bytes{7, 8, 9}), WriteAllResult::Written);
    EXPECT_EQ(WriteAllElements(ex, 2, 1, 4, Bytes{1, 2, 3, 4}), WriteAllResult::Written);
    ASSERT_EQ(ex.requests.size(), 2u);
    EXPECT_EQ(Bytes(ex.requests[0].begin() + 10, ex.requests[0].end()), (Bytes{0x41, 3, 7, 8, 9}));
    EXPECT_EQ(Bytes(ex.requests[1].begin() + 10, ex.requests[1].end()), (Bytes{0x43, 1, 1, 2, 3, 4}));
}

TEST(ParameterChunks, AChunkIsSentAtMostThreeTimesAndADeadLinkEndsTheWrite) {
    ScriptedExchange ex; // every exchange fails
    std::vector<ChunkRecord> chunks;
    EXPECT_EQ(WriteAllElements(ex, 1, 40, 2, Bytes(80, 1),
                               [&](uint16_t f, uint8_t c, ChunkOutcome o, const uint8_t*, uint8_t) {
                                   chunks.push_back({f, c, o});
                               }),
              WriteAllResult::LinkFailed);
    EXPECT_EQ(ex.requests.size(), 3u);
    EXPECT_EQ(chunks, (std::vector<ChunkRecord>(3, {0, 32, ChunkOutcome::Failed})));
}

TEST(ParameterChunks, AFatalLinkErrorEndsTheWriteAtTheFirstFailedChunk) {
    // The serial link records its fatal error 31 when its attempts ran
    // out: the chunk is not sent a second time.
    CError::Reset();
    ScriptedExchange ex;
    ex.answerFor = [](const Bytes&) {
        CError::SetError(31, "Maximum nuber of retransmissions reached. Transmission cancelled ", true);
        return ScriptedExchange::Answer{kSerialSendFailed, {}};
    };
    std::vector<ChunkRecord> chunks;
    EXPECT_EQ(WriteAllElements(ex, 1, 40, 2, Bytes(80, 1),
                               [&](uint16_t f, uint8_t c, ChunkOutcome o, const uint8_t*, uint8_t) {
                                   chunks.push_back({f, c, o});
                               }),
              WriteAllResult::LinkFailed);
    EXPECT_EQ(ex.requests.size(), 1u);
    EXPECT_EQ(chunks, (std::vector<ChunkRecord>{{0, 32, ChunkOutcome::Failed}}));
    // A failure that left no fatal error behind is sent again.
    CError::Reset();
    ScriptedExchange transient;
    transient.answers.push_back({kSerialSendFailed, {}});
    transient.answerFor = [](const Bytes& r) { return arrayDrive(r, 40); };
    EXPECT_EQ(WriteAllElements(transient, 1, 40, 2, Bytes(80, 1)), WriteAllResult::Written);
    EXPECT_EQ(transient.requests.size(), 3u);
}

TEST(ParameterChunks, AFailedSendIsRepeatedAndThenTheWriteGoesOn) {
    ScriptedExchange ex;
    ex.answers.push_back({kSerialSendFailed, {}});
    ex.answers.push_back({kSerialResponse, {1, 0x02, 0}}); // too short
    ex.answerFor = [](const Bytes& r) { return arrayDrive(r, 40); };
    EXPECT_EQ(WriteAllElements(ex, 1, 40, 2, Bytes(80, 1)), WriteAllResult::Written);
    ASSERT_EQ(ex.requests.size(), 4u);
    EXPECT_EQ(ex.requests[0][9], 0);
    EXPECT_EQ(ex.requests[2][9], 0);
    EXPECT_EQ(ex.requests[3][9], 32);
}

TEST(ParameterChunks, ARefusedChunkEndsTheParametersWrite) {
    ScriptedExchange ex;
    ex.answers.push_back({kSerialResponse, {1, 0x81, 0, 1, 0x44, 1, 0, 1}});
    EXPECT_EQ(WriteAllElements(ex, 1, 70, 2, Bytes(140, 1)), WriteAllResult::Refused);
    EXPECT_EQ(ex.requests.size(), 1u);
}

TEST(ParameterChunks, ElementsTheEntryDoesNotHoldAreNeverSent) {
    ScriptedExchange ex;
    // Element size 0 (an unknown data type): the entry holds no value bytes.
    EXPECT_EQ(WriteAllElements(ex, 1, 5, 0, Bytes{}), WriteAllResult::NoValues);
    // Fewer bytes than elements.
    EXPECT_EQ(WriteAllElements(ex, 1, 5, 2, Bytes(9, 0)), WriteAllResult::NoValues);
    EXPECT_TRUE(ex.requests.empty());
}

} // namespace
