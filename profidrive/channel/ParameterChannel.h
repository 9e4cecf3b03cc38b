// The PROFIdrive parameter channel: request and response telegrams, the
// three request builders, the exchange interface every master implements,
// the acceptance rules, chunked reads and writes of whole arrays, and the
// texts of negative responses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace profidrive {

// The request/response buffer of the worker: the longest request (a
// firmware packet).
inline constexpr size_t kRequestBufferBytes = 144;

inline constexpr uint8_t kRequestRead = 0x01;
inline constexpr uint8_t kRequestChange = 0x02;
inline constexpr uint8_t kAttributeValue = 0x10;
inline constexpr uint8_t kAttributeDescription = 0x20;
inline constexpr uint8_t kFormatByte = 0x41;
inline constexpr uint8_t kFormatWord = 0x42;
inline constexpr uint8_t kFormatDoubleWord = 0x43;
inline constexpr uint8_t kFormatError = 0x44;

inline constexpr size_t kReadRequestBytes = 10;
inline constexpr size_t kWriteHeaderBytes = 12;
// Response header: reference, id, axis, number of parameters.
inline constexpr size_t kResponseHeaderBytes = 4;
// Header, format and number of values; the values follow.
inline constexpr size_t kResponseValuesOffset = 6;

inline constexpr uint8_t kReadChunkElements = 10;
inline constexpr uint8_t kWriteChunkElements = 32;
// Sends of one download chunk before the parameter is given up.
inline constexpr int kChunkSends = 3;

// Meanings of an exchange's result (GetReturnCodeMeaning).
inline constexpr int kMeaningChangeAccepted = 0;
inline constexpr int kMeaningAnswer = 1;
inline constexpr int kMeaningTooShort = 2;
inline constexpr int kMeaningTimeout = 3;
inline constexpr int kMeaningTransportFailure = 5;

// The request reference of the next request: 1 to 255, then 1 again
// (PROFIdrive keeps 0 out of the range). Process-wide.
uint8_t NextRequestReference();
// The reference the last request carried (0 before the first); tests set it.
uint8_t LastRequestReference();
void SetLastRequestReference(uint8_t reference);

// Bytes of one value of a change request's format: 1, 2, 4, or 0 for any
// other format byte.
size_t FormatValueBytes(uint8_t format);
// Bytes of one value of a PROFIdrive data type code (1, 2, 4), 0 for a
// code without a fixed size.
size_t DataTypeBytes(uint8_t type);
// Bytes of one value of a response's format: the change formats, or a
// PROFIdrive data type code; 0 when unknown.
size_t ResponseValueBytes(uint8_t format);
// The change format for an element size (1 byte, 4 bytes, anything else a word).
uint8_t FormatForElementSize(size_t elementSize);

// The builders. Each writes the request into buffer and its length into
// length; false (length 0) when it does not fit the buffer.
bool makeReadValueRequest(std::span<uint8_t> buffer, uint16_t pnu, uint16_t subindex, uint8_t& length,
                          uint8_t numberOfElements);
bool makeReadDescriptionRequest(std::span<uint8_t> buffer, uint16_t pnu, uint16_t subindex, uint8_t& length,
                                uint8_t numberOfElements);
// values: numberOfValues host-order values of the format's size (uint8_t,
// uint16_t or uint32_t), valueBytes the bytes available there; a format
// outside 0x41 to 0x43 carries no values. False when the values or the
// buffer are too short: nothing is read or written beyond them.
bool makeWriteRequest(std::span<uint8_t> buffer, uint16_t pnu, uint16_t subindex, uint8_t numberOfValues,
                      const void* values, size_t valueBytes, uint8_t format, uint8_t& length, uint8_t numberOfElements);

// One master's side of the channel: how a request travels and how its
// result reads. The serial link implements it (serial/SerialExchange.h).
class DPV1Exchange {
public:
    virtual ~DPV1Exchange() = default;
    // Sends the request held in buffer[0, length) and leaves the response
    // in the same buffer (never more than buffer.size() bytes) with its
    // length. The time-out argument is accepted and ignored: each master
    // has its own.
    virtual uint32_t doSyncDPV1Request(std::span<uint8_t> buffer, uint8_t& length, uint32_t timeout) = 0;
    virtual int GetReturnCodeMeaning(uint32_t result, const uint8_t* response, uint8_t length) = 0;
    // The transport part of the acceptance rules.
    virtual bool ExchangeSucceeded(uint32_t result) const = 0;
    // Gives up the exchange in flight and every later one until the master
    // is started again, from any thread: the worker that is told to stop
    // must not wait out a drive that does not answer. The exchange returns
    // a transport failure and says so in the trace.
    virtual void Abandon() {}
    // The shortest positive answer to a change this master accepts.
    virtual uint8_t MinimumChangeAnswer() const = 0;
};

// A positive read answer: the exchange succeeded, the response id is
// 0x01, and the response holds its format, its number of values and every
// value it announces (values of elementSize bytes where the format does
// not tell their size).
bool ReadAccepted(const DPV1Exchange& exchange, uint32_t result, const uint8_t* response, uint8_t length,
                  size_t elementSize);
// A positive change answer: the exchange succeeded, the response id is
// 0x02 and the response is at least the master's minimum long.
bool ChangeAccepted(const DPV1Exchange& exchange, uint32_t result, const uint8_t* response, uint8_t length);

// The text of a PROFIdrive error number in the current language.
std::string ErrorNumberText(uint16_t errorNumber);
// Format, number of values, error number and its text, and the subindex
// when the response names it. Bytes beyond length read as 0.
std::string GetResponseErrorText(const uint8_t* response, size_t length, uint16_t* errorNumber = nullptr);

// What became of one chunk of a whole-array read or write.
enum class ChunkOutcome {
    Accepted,
    Negative, // the drive refused it (the response holds the error)
    Failed,   // the exchange failed or the answer was unusable
};
using ChunkObserver = std::function<void(uint16_t firstSubindex, uint8_t count, ChunkOutcome outcome,
                                         const uint8_t* response, uint8_t length)>;
// Told of a chunk before its request goes out.
using ChunkStart = std::function<void(uint16_t firstSubindex, uint8_t count)>;

// Reads max(1, numberOfElements) elements of elementSize bytes in chunks of
// 10. values is sized for every element first (zeros) and receives the
// bytes as they came (big-endian). A refused chunk leaves its elements at
// 0 and the next one follows; false at the first failed chunk.
bool ReadAllElements(DPV1Exchange& exchange, uint16_t pnu, uint16_t numberOfElements, size_t elementSize,
                     std::vector<uint8_t>& values, const ChunkObserver& observer = {}, const ChunkStart& starting = {});

enum class WriteAllResult {
    Written = 0,
    Refused = 2,    // the drive refused a chunk
    LinkFailed = 3, // a chunk failed kChunkSends times: the link is dead
    NoValues = 4,   // values does not hold the elements: nothing sent
};
// Writes numberOfElements elements (taken big-endian from values) in chunks
// of 32; a chunk whose exchange fails is sent again, at most kChunkSends
// times in all, and never once a fatal error is recorded (the link is dead).
WriteAllResult WriteAllElements(DPV1Exchange& exchange, uint16_t pnu, uint16_t numberOfElements, size_t elementSize,
                                std::span<const uint8_t> values, const ChunkObserver& observer = {});

} // namespace profidrive
