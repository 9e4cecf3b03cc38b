#include "profidrive/channel/ParameterChannel.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/Text.h"
#include "settings/Language.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace profidrive {

namespace {

std::atomic<uint8_t> g_requestReference{0};

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

bool makeReadRequest(std::span<uint8_t> buffer, uint8_t attribute, uint16_t pnu, uint16_t subindex, uint8_t& length,
                     uint8_t numberOfElements) {
    length = 0;
    if (buffer.size() < kReadRequestBytes)
        return false;
    uint8_t* p = buffer.data();
    p[0] = NextRequestReference();
    p[1] = kRequestRead;
    p[2] = 0;
    p[3] = 1;
    p[4] = attribute;
    p[5] = numberOfElements;
    put16(p + 6, pnu);
    put16(p + 8, subindex);
    length = static_cast<uint8_t>(kReadRequestBytes);
    return true;
}

struct ErrorText {
    uint16_t number;
    const char* german;
    const char* english;
};

const ErrorText kErrorTexts[] = {
    {0, "Ungültige Parameternummer ", "Invalid parameter number. "},
    {1, "Wert nicht änderbar.", "Value not changeable. "},
    {2, "Wertebereich überschritten.", "Value range exceeded. "},
    {3, "Ungültiger Subindex.", "Invalid subindex. "},
    {4, "Kein Array.", "No array. "},
    {5, "Falscher Datentyp. ", "Invalid data type. "},
    {6, "Wert kann nur rückgesetzt werden.", "Value may be reset only. "},
    {7, "Parameterbeschreibung nicht änderbar. ", "Parameter description not changeable. "},
    {9, "Keine Beschreibung vorhanden.", "No description available. "},
    {10, "Kein Zugriff.", "No access. "},
    {11, "Keine Bedienhoheit. ", "No operation priority. "},
    {12, "Passwort falsch. ", "Wrong password. "},
    {15, "Kein Text verfügbar.", "No text available. "},
    {17, "Falscher Betriebszustand.", "Invalid operation mode. "},
    {20, "Ungültiger Wert.", "Invalid value. "},
    {21, "Antwort überschreitet Maximallänge.", "Response exceeds maximum length. "},
    {22, "Ungültiger Wert für Attribut, Anzahl Elemente o. Ä.", "Invalid value for attribute, number of elements ,..."},
    {23, "Ungültiges Format der Write Request.", "Invalid Write Request format. "},
    {24, "Inkonsistenz zwischen Number of Values und Number of Elements.",
     "Inconsistency between number of values and number of elements. "},
    {101, "CRC-Fehler", "CRC error"},
    {102, "Sequenznummer falsch.", "Sequence number faulty"},
};

} // namespace

uint8_t NextRequestReference() {
    uint8_t current = g_requestReference.load();
    uint8_t next = 0;
    do {
        next = current == 255 ? 1 : static_cast<uint8_t>(current + 1);
    } while (!g_requestReference.compare_exchange_weak(current, next));
    return next;
}

uint8_t LastRequestReference() { return g_requestReference.load(); }

void SetLastRequestReference(uint8_t reference) { g_requestReference = reference; }

size_t FormatValueBytes(uint8_t format) {
    switch (format) {
    case kFormatByte:
        return 1;
    case kFormatWord:
        return 2;
    case kFormatDoubleWord:
        return 4;
    default:
        return 0;
    }
}

size_t DataTypeBytes(uint8_t type) {
    switch (type) {
    case 1:
    case 2:
    case 5:
    case 9:
    case 10:
        return 1;
    case 3:
    case 6:
    case 33:
    case 35:
    case 36:
    case 37:
    case 38:
    case 40:
    case 41:
    case 43:
        return 2;
    case 4:
    case 7:
    case 8:
    case 34:
    case 39:
    case 42:
    case 44:
        return 4;
    default:
        return 0;
    }
}

size_t ResponseValueBytes(uint8_t format) {
    if (const size_t bytes = FormatValueBytes(format))
        return bytes;
    return format == kFormatError ? 2 : DataTypeBytes(format);
}

uint8_t FormatForElementSize(size_t elementSize) {
    switch (elementSize) {
    case 1:
        return kFormatByte;
    case 4:
        return kFormatDoubleWord;
    default:
        return kFormatWord;
    }
}

bool makeReadValueRequest(std::span<uint8_t> buffer, uint16_t pnu, uint16_t subindex, uint8_t& length,
                          uint8_t numberOfElements) {
    return makeReadRequest(buffer, kAttributeValue, pnu, subindex, length, numberOfElements);
}

bool makeReadDescriptionRequest(std::span<uint8_t> buffer, uint16_t pnu, uint16_t subindex, uint8_t& length,
                                uint8_t numberOfElements) {
    return makeReadRequest(buffer, kAttributeDescription, pnu, subindex, length, numberOfElements);
}

bool makeWriteRequest(std::span<uint8_t> buffer, uint16_t pnu, uint16_t subindex, uint8_t numberOfValues,
                      const void* values, size_t valueBytes, uint8_t format, uint8_t& length,
                      uint8_t numberOfElements) {
    length = 0;
    const size_t size = FormatValueBytes(format);
    const size_t total = kWriteHeaderBytes + size * numberOfValues;
    if (total > 255 || buffer.size() < total || valueBytes < size * numberOfValues ||
        (size * numberOfValues > 0 && values == nullptr))
        return false;
    uint8_t* p = buffer.data();
    p[0] = NextRequestReference();
    p[1] = kRequestChange;
    p[2] = 0;
    p[3] = 1;
    p[4] = kAttributeValue;
    p[5] = numberOfElements;
    put16(p + 6, pnu);
    put16(p + 8, subindex);
    p[10] = format;
    p[11] = numberOfValues;
    const auto* source = static_cast<const uint8_t*>(values);
    for (size_t i = 0; i < numberOfValues && size > 0; ++i) {
        uint8_t* out = p + kWriteHeaderBytes + size * i;
        if (size == 1) {
            out[0] = source[i];
        } else if (size == 2) {
            uint16_t v = 0;
            std::memcpy(&v, source + 2 * i, 2);
            put16(out, v);
        } else {
            uint32_t v = 0;
            std::memcpy(&v, source + 4 * i, 4);
            put32(out, v);
        }
    }
    length = static_cast<uint8_t>(total);
    return true;
}

bool ReadAccepted(const DPV1Exchange& exchange, uint32_t result, const uint8_t* response, uint8_t length,
                  size_t elementSize) {
    if (!exchange.ExchangeSucceeded(result) || length < kResponseValuesOffset || response[1] != kRequestRead)
        return false;
    size_t size = ResponseValueBytes(response[4]);
    if (size == 0)
        size = elementSize;
    return kResponseValuesOffset + size * response[5] <= length;
}

bool ChangeAccepted(const DPV1Exchange& exchange, uint32_t result, const uint8_t* response, uint8_t length) {
    return exchange.ExchangeSucceeded(result) && length >= kResponseHeaderBytes &&
           length >= exchange.MinimumChangeAnswer() && response[1] == kRequestChange;
}

std::string ErrorNumberText(uint16_t errorNumber) {
    for (const auto& row : kErrorTexts)
        if (row.number == errorNumber)
            return settings::text(row.english, row.german);
    return settings::text("Error code unknown. ", "Unbekannter Fehlercode. ");
}

std::string GetResponseErrorText(const uint8_t* response, size_t length, uint16_t* errorNumber) {
    auto at = [&](size_t i) -> unsigned { return i < length ? response[i] : 0u; };
    const unsigned format = at(4);
    const unsigned numberOfValues = at(5);
    const uint16_t number = static_cast<uint16_t>(at(6) << 8 | at(7));
    std::string text = plat::format("\r\nFORMAT: 0x%02x,NumberOfValues=%d", format, numberOfValues);
    text += plat::format("\r\nError Value=0x%04x", number);
    text += "  " + ErrorNumberText(number);
    if (numberOfValues == 2)
        text += plat::format("\r\nErr. Subindex: %d", at(8) << 8 | at(9));
    if (errorNumber)
        *errorNumber = number;
    return text;
}

bool ReadAllElements(DPV1Exchange& exchange, uint16_t pnu, uint16_t numberOfElements, size_t elementSize,
                     std::vector<uint8_t>& values, const ChunkObserver& observer, const ChunkStart& starting) {
    const size_t count = std::max<size_t>(1, numberOfElements);
    // Every element has its place before the first answer arrives, so a
    // refused chunk leaves zeros, never a short buffer.
    values.assign(elementSize * count, 0);
    uint8_t buffer[kRequestBufferBytes];
    for (size_t first = 0; first < count; first += kReadChunkElements) {
        const auto chunk = static_cast<uint8_t>(std::min<size_t>(kReadChunkElements, count - first));
        const auto subindex = static_cast<uint16_t>(first);
        if (starting)
            starting(subindex, chunk);
        uint8_t length = 0;
        makeReadValueRequest(buffer, pnu, subindex, length, chunk);
        const uint32_t result = exchange.doSyncDPV1Request(buffer, length, 500);
        ChunkOutcome outcome = ChunkOutcome::Accepted;
        if (ReadAccepted(exchange, result, buffer, length, elementSize)) {
            const size_t announced = std::min<size_t>(buffer[5], chunk);
            for (size_t j = 0; j < announced; ++j) {
                const size_t from = kResponseValuesOffset + elementSize * j;
                if (from + elementSize > length)
                    break;
                std::memcpy(values.data() + elementSize * (first + j), buffer + from, elementSize);
            }
        } else if (exchange.ExchangeSucceeded(result) && length >= kResponseHeaderBytes && buffer[1] != kRequestRead) {
            outcome = ChunkOutcome::Negative;
        } else {
            outcome = ChunkOutcome::Failed;
        }
        if (observer)
            observer(subindex, chunk, outcome, buffer, length);
        if (outcome == ChunkOutcome::Failed)
            return false;
    }
    return true;
}

WriteAllResult WriteAllElements(DPV1Exchange& exchange, uint16_t pnu, uint16_t numberOfElements, size_t elementSize,
                                std::span<const uint8_t> values, const ChunkObserver& observer) {
    // Only whole elements of 1, 2 or 4 bytes that the entry holds are sent.
    if ((elementSize != 1 && elementSize != 2 && elementSize != 4) || values.size() < elementSize * numberOfElements) {
        Trace("\r\nParameter %d: Elementgroesse %d, %d Wertbytes: nicht gesendet", pnu, static_cast<int>(elementSize),
              static_cast<int>(values.size()));
        return WriteAllResult::NoValues;
    }
    const uint8_t format = FormatForElementSize(elementSize);
    uint8_t buffer[kRequestBufferBytes];
    for (size_t first = 0; first < numberOfElements; first += kWriteChunkElements) {
        const auto chunk = static_cast<uint8_t>(std::min<size_t>(kWriteChunkElements, numberOfElements - first));
        const auto subindex = static_cast<uint16_t>(first);
        // The entry holds its values big-endian; the builder takes host order.
        uint32_t host32[kWriteChunkElements];
        uint16_t host16[kWriteChunkElements];
        uint8_t host8[kWriteChunkElements];
        const uint8_t* source = values.data() + elementSize * first;
        for (size_t j = 0; j < chunk; ++j) {
            const uint8_t* v = source + elementSize * j;
            if (elementSize == 1)
                host8[j] = v[0];
            else if (elementSize == 2)
                host16[j] = static_cast<uint16_t>(v[0] << 8 | v[1]);
            else
                host32[j] = static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 |
                            static_cast<uint32_t>(v[2]) << 8 | v[3];
        }
        const void* host = elementSize == 1   ? static_cast<const void*>(host8)
                           : elementSize == 2 ? static_cast<const void*>(host16)
                                              : static_cast<const void*>(host32);
        bool sent = false;
        bool linkDead = false;
        int sends = 0;
        for (; sends < kChunkSends && !sent && !linkDead; ++sends) {
            if (GetTraceLevel() >= 2)
                Trace("\r\nParameter %d: Schreibe %d Elemente ab Subindex %d", pnu, chunk, subindex);
            uint8_t length = 0;
            makeWriteRequest(buffer, pnu, subindex, chunk, host, elementSize * chunk, format, length, chunk);
            const uint32_t result = exchange.doSyncDPV1Request(buffer, length, 500);
            const int meaning = exchange.GetReturnCodeMeaning(result, buffer, length);
            if (meaning == kMeaningChangeAccepted) {
                Trace("\r\nParameter %d: %d Elemente erfolgreich übertragen", pnu, chunk);
                if (observer)
                    observer(subindex, chunk, ChunkOutcome::Accepted, buffer, length);
                sent = true;
            } else if (meaning == kMeaningAnswer) {
                if (observer)
                    observer(subindex, chunk, ChunkOutcome::Negative, buffer, length);
                return WriteAllResult::Refused;
            } else {
                if (observer)
                    observer(subindex, chunk, ChunkOutcome::Failed, buffer, length);
                // A link that recorded a fatal error (the serial link after
                // its five attempts) carries no chunk any more: sending it
                // again would only hold the worker for the link's time-outs.
                linkDead = CError::IsFatal();
            }
        }
        if (!sent) {
            Trace("\r\nParameter %d: Subindex %d nach %d Versuchen nicht übertragen", pnu, subindex, sends);
            return WriteAllResult::LinkFailed;
        }
    }
    return WriteAllResult::Written;
}

} // namespace profidrive
