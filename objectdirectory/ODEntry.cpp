/*
 * Keeps one object-directory entry's value as raw little-endian bytes, with a cached text per
 * element, a name, an error code and a transfer state shared with the worker of the owning
 * CObjectDirectory. Text from the user is checked against the element's width and
 * GetMinimum/GetMaximum, parsed by display format, stored, and turned into a write request that
 * wakes the worker. Reads go the other way: RequestUpdate marks a read, and the worker's answer
 * enters through TakeReceivedBytes or StoreReadResult, both refused while a write is pending. A
 * write serial lets CompleteWrite and StoreReadResult see that a newer write started, and one
 * recursive mutex guards the bytes, texts and state changes.
 */
#include "objectdirectory/ODEntry.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>

#include "objectdirectory/ObjectDirectory.h"
#include "platform/Text.h"
#include "settings/Language.h"
#include "trace/Trace.h"

// Indexed by the display format value, and only used for messages; CheckValueText checks the index
// is below 5 before reading it.
const char* const g_displayFormatNames[5] = {"decimal", "hexadecimal", "binary", "byte array (hex)", "string"};

namespace {

// Function-local statics are built on first call, so the lock and the list exist whenever any code
// first uses them.
std::mutex& headerLock() {
    static std::mutex lock;
    return lock;
}

// The process-wide description column headers; read or replace them only while holding
// headerLock().
std::vector<std::string>& headers() {
    static std::vector<std::string> list;
    return list;
}

using plat::format;

// The cast to unsigned char matters: std::isspace on a negative char, such as a byte of a UTF-8
// sequence, is undefined.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// All-blank text yields an empty string; "  12 " becomes "12".
std::string trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Whole text a decimal number (optional sign); no junk before or after.
bool parseDecimal(const std::string& raw, int64_t& out) {
    const std::string text = trimmed(raw);
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // A lone sign, or text that was all blanks, is not a number.
    if (i == text.size())
        return false;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
        value = value * 10 + (text[i] - '0');
        // Stopping once the magnitude passes 2^32 keeps long digit runs from overflowing int64;
        // anything up to 2^32 is left to the caller's range check, so "4294967296" parses here but
        // fails any 4-byte range.
        if (value > 0xFFFFFFFFLL + 1)
            return false;
    }
    out = negative ? -value : value;
    return true;
}

// Sign and digits only, of any length.
bool isDecimalNumber(const std::string& raw) {
    const std::string text = trimmed(raw);
    // Skips one leading sign if present; "-" alone leaves nothing to check and is refused at the
    // next step.
    size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // -1 marks a non-hex character; parseHex refuses the whole text on it.
    return -1;
}

// Whole text hex digits, "0x" prefix allowed, at most maxValue.
bool parseHex(const std::string& raw, uint64_t maxValue, uint64_t& out) {
    const std::string text = trimmed(raw);
    size_t i = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        i = 2;
    // A bare "0x", or empty text, carries no digits and is refused.
    if (i == text.size())
        return false;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0)
            return false;
        value = value * 16 + static_cast<uint64_t>(d);
        // The check runs after every digit, so no digit run can wrap, while leading zeros still
        // pass; with maxValue 0xFF, "0x00FF" is taken and "1FF" fails at its third digit.
        if (value > maxValue)
            return false;
    }
    out = value;
    return true;
}

// Size 1 gives 0xFF, size 2 0xFFFF, size 4 or more 0xFFFFFFFF. The 4-byte case is handled apart
// because shifting a 32-bit value by 32 is undefined.
uint32_t unsignedMax(uint32_t size) { return size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1u); }

uint32_t signExtend(uint32_t value, uint32_t size) {
    if (size >= 4)
        return value;
    // For size 1, 0x80 becomes 0xFFFFFF80 while 0x7F stays 0x7F; bits above the element's width
    // are dropped first.
    const uint32_t signBit = 1u << (8 * size - 1);
    value &= unsignedMax(size);
    return (value & signBit) ? (value | ~unsignedMax(size)) : value;
}

// Only these widths hold numbers; any other size is treated as text or raw bytes by the callers.
bool isNumericSize(uint32_t size) { return size == 1 || size == 2 || size == 4; }

} // namespace

CODEntry::~CODEntry() = default;

// ----- process-wide headers -----

void CODEntry::SetDescriptionHeaders(std::vector<std::string> list) {
    // Replaces the whole list at once; its length sets how many columns GetDescriptionTexts
    // returns.
    std::lock_guard<std::mutex> lock(headerLock());
    headers() = std::move(list);
}

std::string CODEntry::GetDescriptionHeader(int index) {
    std::lock_guard<std::mutex> lock(headerLock());
    // An index outside the list gives an empty header rather than failing.
    if (index < 0 || static_cast<size_t>(index) >= headers().size())
        return std::string();
    return headers()[static_cast<size_t>(index)];
}

int CODEntry::GetDescriptionHeaderCount() {
    std::lock_guard<std::mutex> lock(headerLock());
    return static_cast<int>(headers().size());
}

// ----- plain fields -----

uint16_t CODEntry::GetTextElementCount() const {
    // An entry reporting no elements still has one value text; 0 counts as 1, 3 stays 3.
    const uint16_t count = GetNumberOfElements();
    return count == 0 ? 1 : count;
}

std::string CODEntry::GetName() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return m_name;
}

void CODEntry::SetName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    // The name ends at the first NUL, if any, and is then shortened by plat::utf8Prefix to
    // OD_ENTRY_NAME_MAX.
    m_name = plat::utf8Prefix(std::string_view(name).substr(0, name.find('\0')), OD_ENTRY_NAME_MAX);
}

std::string CODEntry::GetItemText() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return m_itemText;
}

void CODEntry::SetItemText(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    m_itemText = text;
}

uint16_t CODEntry::GetTransferStateWord() const {
    // Transfer state in the low byte, error code shifted into the high byte: state 2 with error 1
    // gives 0x0102.
    return static_cast<uint16_t>(GetTransferState() | (GetError() << 8));
}

bool CODEntry::RequestUpdate() {
    bool requested = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_valueLock);
        // A pending write is never turned into a read request; the method then returns false and
        // the written value still goes out.
        if (m_transferState.load() != TRANSFER_WRITE_REQUESTED) {
            m_transferState.store(TRANSFER_READ_REQUESTED);
            requested = true;
        }
    }
    // Woken either way: there is a request to serve.
    if (CObjectDirectory* owner = GetOwner())
        owner->WakeWorker();
    return requested;
}

bool CODEntry::RequestUpdate(uint8_t subindex) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    // Checked here as well as in RequestUpdate so the subindex is not moved while a write for
    // another element is pending. The nested call takes the same recursive mutex again, which a
    // recursive mutex allows.
    if (m_transferState.load() == TRANSFER_WRITE_REQUESTED)
        return false;
    SetSubindex(subindex);
    return RequestUpdate();
}

void CODEntry::RequestWrite(uint8_t subindex, const uint8_t* source) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    SetSubindex(subindex);
    // hostOrder true copies the bytes as given, so source must hold GetSize(subindex) bytes in the
    // buffer's own little-endian order.
    SetValue(subindex, source, true, true);
}

bool CODEntry::StoreReadResult(uint32_t writeSerial, const std::function<void()>& store) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    // The worker passes the serial it saw when it started the read. If a write started since, or
    // one is pending, the read answer is dropped so it cannot overwrite the newer value.
    if (m_writeSerial.load() != writeSerial || m_transferState.load() == TRANSFER_WRITE_REQUESTED)
        return false;
    store();
    return true;
}

CODEntry::Received CODEntry::TakeReceivedBytes(uint8_t subindex, const uint8_t* data, size_t count) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    const uint8_t state = m_transferState.load();
    // While a write is pending, incoming bytes would replace the value the worker still has to
    // send, so they are not taken.
    if (state == TRANSFER_WRITE_REQUESTED)
        return Received::NotTaken;
    const size_t offset = GetOffset(subindex);
    // Bytes that do not fit the element's place in the buffer are not taken. A count of zero
    // passes and only returns the state to idle.
    if (offset + count > m_valueBytes.size())
        return Received::NotTaken;
    uint8_t* dest = m_valueBytes.data() + offset;
    bool changed = false;
    if (count > 0 && std::memcmp(dest, data, count) != 0) {
        std::memcpy(dest, data, count);
        // All texts are rebuilt, not just this element's, because the received run may span more
        // than one element.
        m_valueTexts = BuildValueTexts();
        m_hasValueTexts = true;
        changed = true;
    }
    m_transferState.store(TRANSFER_IDLE);
    // A requested read reports Updated even when the bytes are equal, so the requester hears back.
    // An unrequested answer with equal bytes gives Unchanged: READ_REQUESTED with equal bytes
    // gives Updated, IDLE with equal bytes gives Unchanged.
    return changed || state == TRANSFER_READ_REQUESTED ? Received::Updated : Received::Unchanged;
}

// ----- value bytes -----

void CODEntry::GetValue(uint8_t subindex, uint8_t dest[4]) const {
    // Zeroed first, so a non-numeric element, or one lying past the buffer, reads as 0, and a 1-
    // or 2-byte element leaves the upper bytes 0.
    std::memset(dest, 0, 4);
    size_t count = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_valueLock);
        const uint32_t size = GetSize(subindex);
        const size_t offset = GetOffset(subindex);
        count = m_valueBytes.size();
        if (isNumericSize(size) && offset + size <= m_valueBytes.size())
            std::memcpy(dest, m_valueBytes.data() + offset, size);
    }
    // The trace runs after the lock is released; it shows the buffer's total byte count, captured
    // under the lock, not the element size.
    if (GetTraceLevel() >= 5)
        Trace(
            "\r\nGetValue(): pnu=%d, subIndex=%d, Getsize()=%d value[0]=%02x value[1]=%02x value[2]=%02x,value[3]=%02x",
            GetNumber(), subindex, static_cast<int>(count), static_cast<unsigned>(dest[0]),
            static_cast<unsigned>(dest[1]), static_cast<unsigned>(dest[2]), static_cast<unsigned>(dest[3]));
}

uint32_t CODEntry::GetValue(uint8_t subindex) const {
    uint8_t bytes[4];
    GetValue(subindex, bytes);
    // Assembled little-endian with no sign extension: stored bytes 34 12 read as 0x1234, and a
    // signed 1-byte 0xFF reads as 255.
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void CODEntry::SetTransferState(uint8_t state) {
    // Other states are stored atomically without the lock. Only a write request also moves the
    // serial, and that pair must change as one step.
    if (state != TRANSFER_WRITE_REQUESTED) {
        m_transferState.store(state);
        return;
    }
    // The count and the state change together with respect to CompleteWrite.
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    m_writeSerial.fetch_add(1);
    m_transferState.store(TRANSFER_WRITE_REQUESTED);
}

bool CODEntry::CompleteWrite(uint32_t serial) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    // The worker passes the serial of the write it sent. Only a newer write that is still pending
    // keeps the entry from going idle, so that newer value still gets sent. A changed serial with
    // no pending write still ends in idle.
    if (m_writeSerial.load() != serial && m_transferState.load() == TRANSFER_WRITE_REQUESTED)
        return false;
    m_transferState.store(TRANSFER_IDLE);
    return true;
}

bool CODEntry::WithdrawRequest(uint8_t request) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    uint8_t expected = request;
    // Returns to idle only if the state is still the given request, and reports whether it did.
    // Taking the lock orders this with SetTransferState's serial change.
    return m_transferState.compare_exchange_strong(expected, TRANSFER_IDLE);
}

void CODEntry::SetValue(uint8_t subindex, const uint8_t* source, bool writeRequest, bool hostOrder) {
    const uint32_t size = GetSize(subindex);
    if (GetTraceLevel() >= 5) {
        // Only the element's own bytes exist at source.
        unsigned shown[4] = {0, 0, 0, 0};
        // At most the element's own size is read from source, and nothing when source is null.
        for (uint16_t i = 0; i < 4 && i < size && source; ++i)
            shown[i] = source[i];
        Trace(
            "\r\nSetValue(subIndex,bytePtr,...): pnu=%d (0x%04x), subIndex=%d, Getsize()=%d value[0]=%02x value[1]=%02x value[2]=%02x,value[3]=%02x",
            GetNumber(), GetNumber(), subindex, static_cast<int>(GetValueByteCount()), shown[0], shown[1], shown[2],
            shown[3]);
    }
    if (!source)
        return;

    bool requested = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_valueLock);
        const size_t offset = GetOffset(subindex);
        if (!writeRequest) {
            // With writeRequest false the call lays out the buffer. Each call appends the
            // element's size in zero bytes, so calls in element order place 2-byte elements at
            // offsets 0 and 2 and grow the buffer from 0 to 2 to 4.
            m_valueBytes.insert(m_valueBytes.end(), size, 0);
            const uint16_t count = GetTextElementCount();
            if (!m_hasValueTexts) {
                m_valueTexts.assign(count, std::string());
                m_hasValueTexts = true;
            }
            // Adds one text slot per call while the list's length differs from the element count.
            if (m_valueTexts.size() != count)
                m_valueTexts.emplace_back();
            // A family that lays out its elements out of order still gets
            // room for this one.
            if (offset + size > m_valueBytes.size())
                m_valueBytes.resize(offset + size, 0);
        } else if (size == 0 || offset + size > m_valueBytes.size()) {
            // No such element: nothing to write, and nothing to send.
            SetError(1);
            return;
        }

        // The bytes go in before the transfer state changes, so the worker
        // never picks up the old value.
        uint8_t* dest = m_valueBytes.data() + offset;
        // With hostOrder false, 2- and 4-byte values are reversed into the buffer: source 12 34 is
        // stored as 34 12. Other sizes are copied as they are.
        if ((size == 2 || size == 4) && !hostOrder) {
            for (uint16_t i = 0; i < size; ++i)
                dest[i] = source[size - 1 - i];
        } else {
            std::memcpy(dest, source, size);
        }

        if (!m_hasValueTexts) {
            m_valueTexts.assign(GetTextElementCount(), std::string());
            m_hasValueTexts = true;
        }
        if (subindex >= m_valueTexts.size())
            m_valueTexts.resize(static_cast<size_t>(subindex) + 1);
        // Only this element's text is rebuilt, and the list is first grown so the subindex has a
        // slot.
        m_valueTexts[subindex] = valueAsStringLocked(subindex);

        // When GetCyclic() is CYCLIC_READ_BY_MASTER, a write only stores the value: no write
        // request is raised and the worker is not woken.
        if (writeRequest && GetCyclic() != CYCLIC_READ_BY_MASTER) {
            SetTransferState(TRANSFER_WRITE_REQUESTED);
            requested = true;
        }
    }
    // The worker is woken only after the lock is released, and only when a write request was
    // raised.
    if (requested)
        if (CObjectDirectory* owner = GetOwner())
            owner->WakeWorker();
}

bool CODEntry::SetValue(const std::string& subIndex, const std::string& valueS) {
    if (GetTraceLevel() >= 5)
        Trace("\r\nSetValue(CString subIndex, CString valueS): pnu=%d, subIndex=%s, valueS=%s", GetNumber(),
              subIndex.c_str(), valueS.c_str());
    int64_t sub = 0;
    // The subindex must be a decimal from 0 to 255; "256", "-1" and "1a" are refused without
    // touching the error code.
    if (!parseDecimal(subIndex, sub) || sub < 0 || sub > 0xFF)
        return false;
    const uint8_t subindex = static_cast<uint8_t>(sub);
    // Nothing but the value typed is ever stored: a text beyond the
    // element's room or a number beyond its range is refused, not cut.
    const std::string refusal = CheckValueText(subindex, valueS);
    // An empty refusal means the text was accepted.
    if (!refusal.empty()) {
        Trace("\r\nSetValue(): 0x%04x:%d: %s", GetNumber(), subindex, refusal.c_str());
        SetError(1);
        return false;
    }
    if (isTextElement(subindex, GetDisplayFormat())) {
        // The text is zero-padded to the element's size: "abc" for an 8-byte element becomes the
        // three characters followed by five zero bytes. CheckValueText already ensured it fits.
        std::vector<uint8_t> bytes(GetSize(subindex), 0);
        std::copy(valueS.begin(), valueS.end(), bytes.begin());
        {
            std::lock_guard<std::recursive_mutex> lock(m_valueLock);
            // This bounds check releases the lock before the write, and the inner SetValue checks
            // the bounds again under its own lock.
            if (static_cast<size_t>(GetOffset(subindex)) + bytes.size() > m_valueBytes.size()) {
                SetError(1);
                return false;
            }
        }
        SetError(0);
        SetValue(subindex, bytes.data(), true, true);
        return true;
    }
    uint32_t value = 0;
    if (!parseValueText(subindex, GetDisplayFormat(), valueS, value)) {
        SetError(1);
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_valueLock);
        if (static_cast<size_t>(GetOffset(subindex)) + GetSize(subindex) > m_valueBytes.size()) {
            SetError(1);
            return false;
        }
    }
    // Little-endian, so the inner SetValue, copying the element's size from the front, takes the
    // low bytes: 0x1234 for a 2-byte element stores 34 12.
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    SetError(0);
    SetValue(subindex, bytes, true, true);
    return true;
}

bool CODEntry::SetValue() {
    const std::string itemText = GetItemText();
    const uint8_t subindex = GetSubindex();
    // Writes the current item text to the current subindex.
    if (GetTraceLevel() >= 1)
        Trace("\r\nSetValue(): pnu=%d (0x%04x), m_itemText=%s, m_subindex=%d", GetNumber(), GetNumber(),
              itemText.c_str(), subindex);
    const uint8_t format = GetDisplayFormat();
    // Only decimal, hex and binary text is taken here; byte-array and string formats return false.
    if (format > DISPLAY_FORMAT_BINARY)
        return false;
    uint32_t value = 0;
    // Unlike the two-string overload, this one runs no CheckValueText and sets no error code;
    // refused text just returns false.
    if (!parseValueText(subindex, format, itemText, value))
        return false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_valueLock);
        if (static_cast<size_t>(GetOffset(subindex)) + GetSize(subindex) > m_valueBytes.size())
            return false;
    }
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    SetValue(subindex, bytes, true, true);
    return true;
}

bool CODEntry::isTextElement(uint8_t subindex, uint8_t format) const {
    // A 4-byte element shown in string format is still a number, written as up to four characters
    // through parseValueText, so it is not a text element.
    return format == DISPLAY_FORMAT_STRING && GetSize(subindex) > 0 && !isNumericSize(GetSize(subindex));
}

std::optional<CODEntry::ValueRange> CODEntry::GetValueRange(uint8_t subindex) const {
    const uint32_t size = GetSize(subindex);
    // Elements that are not 1, 2 or 4 bytes have no numeric range.
    if (!isNumericSize(size))
        return std::nullopt;
    const bool isSigned = IsSigned(subindex);
    const int bits = static_cast<int>(8 * size);
    // The range follows width and sign: a signed 1-byte element gets -128 to 127, an unsigned
    // 4-byte one 0 to 4294967295, which fits in int64.
    ValueRange range{isSigned ? -(int64_t{1} << (bits - 1)) : 0,
                     isSigned ? (int64_t{1} << (bits - 1)) - 1 : (int64_t{1} << bits) - 1};
    const int32_t minimum = GetMinimum();
    const int32_t maximum = GetMaximum();
    // Both limits zero means the entry sets no limits.
    if (minimum == 0 && maximum == 0)
        return range;
    // The limits are stored in 32 bits: an unsigned element reads them so.
    const int64_t low = isSigned ? minimum : static_cast<int64_t>(static_cast<uint32_t>(minimum));
    const int64_t high = isSigned ? maximum : static_cast<int64_t>(static_cast<uint32_t>(maximum));
    const ValueRange narrowed{std::max(range.low, low), std::min(range.high, high)};
    // Limits that leave nothing of the type's range describe something else.
    return narrowed.low <= narrowed.high ? narrowed : range;
}

std::string CODEntry::CheckValueText(uint8_t subindex, const std::string& text) const {
    // The message language follows settings::english(); an empty result means the text is
    // accepted.
    const bool english = settings::english();
    const uint8_t fmt = GetDisplayFormat();
    if (isTextElement(subindex, fmt)) {
        const auto room = static_cast<unsigned>(GetSize(subindex));
        const auto length = static_cast<unsigned>(text.size());
        if (length <= room)
            return {};
        return english ? format("Text too long: %u characters, the object has room for %u.", length, room)
                       : format("Text zu lang: %u Zeichen, das Objekt hat Platz für %u.", length, room);
    }
    // A number shown as text holds as many characters as it has bytes.
    if (fmt == DISPLAY_FORMAT_STRING && GetSize(subindex) == 4 && text.size() > 4) {
        const auto length = static_cast<unsigned>(text.size());
        return english ? format("Text too long: %u characters, the object has room for %u.", length, 4u)
                       : format("Text zu lang: %u Zeichen, das Objekt hat Platz für %u.", length, 4u);
    }
    const std::optional<ValueRange> range = GetValueRange(subindex);
    std::string allowed;
    if (range) {
        const auto low = static_cast<long long>(range->low);
        const auto high = static_cast<long long>(range->high);
        allowed = english ? format(" Allowed: %lld ... %lld", low, high) : format(" Erlaubt: %lld … %lld", low, high);
    }
    const std::string outOfRange = (english ? "Value out of range." : "Wert außerhalb des Bereichs.") + allowed;
    uint32_t raw = 0;
    if (!parseValueText(subindex, fmt, text, raw)) {
        // A decimal number that only lies beyond the type's range says so.
        if (range && fmt == DISPLAY_FORMAT_DECIMAL && isDecimalNumber(text))
            return outOfRange;
        const char* name = fmt < 5 ? g_displayFormatNames[fmt] : "";
        return (english ? format("\"%s\" is no value of this object in the format \"%s\".", text.c_str(), name)
                        : format("„%s“ ist kein Wert dieses Objekts im Format „%s“.", text.c_str(), name)) +
               allowed;
    }
    if (!range)
        return {};
    const uint32_t size = GetSize(subindex);
    // The parsed bits are widened by the element's sign before comparing: hex "0xff" on a signed
    // 1-byte element becomes -1, on an unsigned one 255.
    const int64_t value = IsSigned(subindex) ? static_cast<int64_t>(static_cast<int32_t>(signExtend(raw, size)))
                                             : static_cast<int64_t>(raw & unsignedMax(size));
    if (value < range->low || value > range->high)
        return outOfRange;
    return {};
}

std::string CODEntry::GetErrorText() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return m_errorText;
}

void CODEntry::SetErrorText(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    m_errorText = text;
}

bool CODEntry::parseValueText(uint8_t subindex, uint8_t fmt, const std::string& text, uint32_t& value) const {
    const uint32_t size = GetSize(subindex);
    const bool isSigned = IsSigned(subindex);
    switch (fmt) {
    // The decimal is checked against the width alone, then masked: -1 for a 2-byte element gives
    // 0xFFFF.
    case DISPLAY_FORMAT_DECIMAL: {
        if (!isNumericSize(size))
            return false;
        int64_t v = 0;
        if (!parseDecimal(text, v))
            return false;
        const int64_t bits = 8 * size;
        const int64_t lo = isSigned ? -(int64_t(1) << (bits - 1)) : 0;
        const int64_t hi = isSigned ? (int64_t(1) << (bits - 1)) - 1 : (int64_t(1) << bits) - 1;
        if (v < lo || v > hi)
            return false;
        value = static_cast<uint32_t>(v) & unsignedMax(size);
        return true;
    }
    case DISPLAY_FORMAT_HEX: {
        if (!isNumericSize(size))
            return false;
        uint64_t v = 0;
        if (!parseHex(text, 0xFFFFFFFFu, v))
            return false;
        const uint32_t v32 = static_cast<uint32_t>(v);
        // A signed element shows its sign-widened form (0xffffff80), so
        // that form reads back as well.
        if (v32 > unsignedMax(size) && !(isSigned && signExtend(v32, size) == v32))
            return false;
        value = v32 & unsignedMax(size);
        return true;
    }
    case DISPLAY_FORMAT_BINARY: {
        if (!isNumericSize(size))
            return false;
        // Text with no 0 or 1 at all, such as "" or "b", would otherwise read as 0.
        if (text.find_first_of("01") == std::string::npos)
            return false;
        // The width is the addressed element's: nothing is cut to fit.
        uint64_t v = 0;
        bool beyond = false;
        if (!bitsOf(text, v, beyond))
            return false;
        // "b00000001 00000000" names 256 and is refused for a 1-byte element; ones past bit 64 set
        // beyond and are refused too.
        if (beyond || v > unsignedMax(size))
            return false;
        value = static_cast<uint32_t>(v);
        return true;
    }
    case DISPLAY_FORMAT_BYTE_ARRAY: {
        // Only a 4-byte unsigned32 element can be entered as bytes or as characters.
        if (GetDataType() != DATA_TYPE_UNSIGNED32 || size != 4)
            return false;
        // The fields as format 3 prints them (" 0x12 0x34 ..."), or bare
        // hex bytes; the first field is the lowest byte.
        std::vector<std::string> fields;
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && isBlank(text[i]))
                ++i;
            size_t start = i;
            while (i < text.size() && !isBlank(text[i]))
                ++i;
            if (i > start)
                fields.push_back(text.substr(start, i - start));
        }
        if (fields.size() != 4)
            return false;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            uint64_t b = 0;
            if (!parseHex(fields[k], 0xFF, b))
                return false;
            // Field k fills byte k, so " 0x12 0x34 0x56 0x78" yields 0x78563412.
            v |= static_cast<uint32_t>(b) << (8 * k);
        }
        value = v;
        return true;
    }
    case DISPLAY_FORMAT_STRING: {
        if (GetDataType() != DATA_TYPE_UNSIGNED32 || size != 4)
            return false;
        uint32_t v = 0;
        // Character k fills byte k and missing characters stay 0: "AB" gives 0x4241.
        for (size_t k = 0; k < 4 && k < text.size(); ++k)
            v |= static_cast<uint32_t>(static_cast<uint8_t>(text[k])) << (8 * k);
        value = v;
        return true;
    }
    default:
        return false;
    }
}

// ----- texts -----

std::string CODEntry::ByteToBits(uint8_t value) {
    // Most significant bit first: 5 gives "00000101".
    std::string bits(8, '0');
    for (int i = 0; i < 8; ++i)
        if (value & (0x80 >> i))
            bits[static_cast<size_t>(i)] = '1';
    return bits;
}

std::string CODEntry::WordToBits(uint16_t value) {
    // High byte, a space, low byte, a trailing space: 0x0102 gives "00000001 00000010 ".
    return ByteToBits(static_cast<uint8_t>(value >> 8)) + " " + ByteToBits(static_cast<uint8_t>(value)) + " ";
}

std::string CODEntry::DwordToBits(uint32_t value) {
    // Four 8-digit groups, each followed by one space.
    return WordToBits(static_cast<uint16_t>(value >> 16)) + WordToBits(static_cast<uint16_t>(value));
}

bool CODEntry::bitsOf(const std::string& text, uint64_t& value, bool& beyond) const {
    uint64_t result = 0;
    bool over = false;
    unsigned position = 0;
    // Scans from the right so the last digit is bit 0. Spaces and 'b' or 'B' are skipped wherever
    // they appear, so the printed forms read back: "b00000001 00000010 " gives 0x0102.
    for (size_t i = text.size(); i-- > 0;) {
        const char c = text[i];
        if (c == ' ' || c == 'B' || c == 'b')
            continue;
        if (c == '1') {
            if (position < 64)
                result |= uint64_t{1} << position;
            else
                over = true;
        }
        if (c != '0' && c != '1') {
            // The weight only feeds the trace and is shown as 0 past bit 31.
            const uint32_t weight = position < 32 ? (1u << position) : 0u;
            Trace("\n\rbitstringToInt():Fehler: bitstring=%s,pos=%08x, c=%c (0x%02x) ", text.c_str(), weight, c,
                  static_cast<unsigned>(static_cast<unsigned char>(c)));
            return false;
        }
        if (position < 64)
            ++position;
    }
    if (GetTraceLevel() >= 1)
        Trace("\n\rbitstringToInt():bitstring=%s,Resultat = 0x%08x ", text.c_str(), static_cast<uint32_t>(result));
    value = result;
    beyond = over;
    return true;
}

bool CODEntry::bitstringToInt(const std::string& text, uint32_t* dest) const {
    uint64_t result = 0;
    bool beyond = false;
    if (!bitsOf(text, result, beyond))
        return false;
    if (dest)
        *dest = GetSize(0) == 4 ? static_cast<uint32_t>(result) : static_cast<uint32_t>(result & 0xFFFFu);
    return true;
}

std::string CODEntry::GetValueAsString(uint8_t subindex) const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    // valueAsStringLocked expects its caller to hold m_valueLock.
    return valueAsStringLocked(subindex);
}

std::string CODEntry::valueAsStringLocked(uint8_t subindex) const {
    const uint32_t size = GetSize(subindex);
    const size_t offset = GetOffset(subindex);
    // The work area holds the whole element however long it is, and a NUL
    // after it for the string form.
    std::vector<uint8_t> work(std::max<size_t>(size, 50) + 1, 0);
    if (offset < m_valueBytes.size())
        std::memcpy(work.data(), m_valueBytes.data() + offset, std::min<size_t>(size, m_valueBytes.size() - offset));

    const uint32_t raw = static_cast<uint32_t>(work[0]) | (static_cast<uint32_t>(work[1]) << 8) |
                         (static_cast<uint32_t>(work[2]) << 16) | (static_cast<uint32_t>(work[3]) << 24);
    const bool isSigned = IsSigned(subindex);
    // Decimal casts to the element's width, so byte 0xFF shows "-1" when signed and "255" when
    // not. Hex widens signed values, so a signed 1-byte 0x80 shows "0xffffff80" and an unsigned
    // one "0x80". Widths other than 1, 2 or 4 give empty text in the first three formats.
    switch (GetDisplayFormat()) {
    case DISPLAY_FORMAT_DECIMAL:
        switch (size) {
        case 1:
            return isSigned ? format("%d", static_cast<int8_t>(raw)) : format("%u", raw & 0xFFu);
        case 2:
            return isSigned ? format("%d", static_cast<int16_t>(raw)) : format("%u", raw & 0xFFFFu);
        case 4:
            return isSigned ? format("%d", static_cast<int32_t>(raw)) : format("%u", raw);
        default:
            return std::string();
        }
    case DISPLAY_FORMAT_HEX:
        switch (size) {
        case 1:
            return format("0x%02x", isSigned ? signExtend(raw, 1) : (raw & 0xFFu));
        case 2:
            return format("0x%04x", isSigned ? signExtend(raw, 2) : (raw & 0xFFFFu));
        case 4:
            return format("0x%08x", raw);
        default:
            return std::string();
        }
    case DISPLAY_FORMAT_BINARY:
        switch (size) {
        // Built by insert rather than "b" + text: GCC 12 warns falsely
        // (-Wrestrict) on a literal added to a temporary string.
        case 1:
            // Binary text carries a leading 'b': a 1-byte 5 shows "b00000101".
            return ByteToBits(static_cast<uint8_t>(raw)).insert(0, 1, 'b');
        case 2:
            return WordToBits(static_cast<uint16_t>(raw)).insert(0, 1, 'b');
        case 4:
            return DwordToBits(raw).insert(0, 1, 'b');
        default:
            return std::string();
        }
    case DISPLAY_FORMAT_BYTE_ARRAY: {
        std::string text;
        text.reserve(static_cast<size_t>(size) * 5);
        for (uint16_t i = 0; i < size; ++i)
            text += format(" 0x%02X", static_cast<unsigned>(work[i]));
        return text;
    }
    case DISPLAY_FORMAT_STRING:
        // The text ends at the first NUL or at the element's size, whichever comes first.
        return std::string(reinterpret_cast<const char*>(work.data()),
                           strnlen(reinterpret_cast<const char*>(work.data()), size));
    default:
        return std::string();
    }
}

std::vector<std::string> CODEntry::BuildValueTexts() const {
    // The mutex is recursive, so TakeReceivedBytes and GetValueText call this while already
    // holding it.
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    std::vector<std::string> texts;
    const uint16_t count = GetTextElementCount();
    texts.reserve(count);
    for (uint16_t i = 0; i < count; ++i)
        texts.push_back(valueAsStringLocked(static_cast<uint8_t>(i)));
    return texts;
}

std::string CODEntry::GetValueText(uint8_t subindex) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    // The cache is built on first use, which is why this getter is not const. A subindex past the
    // list gives empty text.
    if (!m_hasValueTexts) {
        m_valueTexts = BuildValueTexts();
        m_hasValueTexts = true;
    }
    return subindex < m_valueTexts.size() ? m_valueTexts[subindex] : std::string();
}

std::vector<std::string> CODEntry::GetValueTexts() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return m_valueTexts;
}

void CODEntry::SetValueTexts(std::vector<std::string> texts) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    m_valueTexts = std::move(texts);
    // Marks the cache as built, so GetValueText returns these texts as given.
    m_hasValueTexts = true;
}

bool CODEntry::HasValueTexts() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return m_hasValueTexts;
}

std::vector<uint8_t> CODEntry::GetValueBytes() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return m_valueBytes;
}

size_t CODEntry::GetValueByteCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return m_valueBytes.size();
}

void CODEntry::SetValueBytes(std::vector<uint8_t> bytes) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    // The cached texts are not rebuilt here; they keep their old content until BuildValueTexts is
    // applied again.
    m_valueBytes = std::move(bytes);
}

void CODEntry::ApplyDisplayFormat(uint8_t fmt) {
    // The format is set first because both builders read GetDisplayFormat.
    SetDisplayFormat(fmt);
    SetValueTexts(BuildValueTexts());
    SetStoredDescriptionTexts(GetDescriptionTexts());
}

std::vector<std::string> CODEntry::GetStoredDescriptionTexts() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return m_descriptionTexts;
}

void CODEntry::SetStoredDescriptionTexts(std::vector<std::string> texts) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    m_descriptionTexts = std::move(texts);
}

std::vector<std::string> CODEntry::GetDescriptionTexts() {
    // One text per header. Columns 3 to 5 stay empty, and put drops any column past the header
    // count: with 5 headers, columns 6 to 9 are lost.
    std::vector<std::string> texts(static_cast<size_t>(GetDescriptionHeaderCount()));
    auto put = [&texts](size_t column, std::string text) {
        if (column < texts.size())
            texts[column] = std::move(text);
    };
    put(0, format("%d", GetNumber()));
    put(1, GetName());
    const uint8_t subindex = GetSubindex();
    std::string sub = format("%d", subindex);
    const std::string subName = GetSubindexName(subindex);
    if (!subName.empty())
        sub += ":" + subName;
    put(2, sub);
    put(6, format("0x%04x", GetDataType()));
    put(7, format("%d", GetNumberOfElements()));
    const uint8_t fmt = GetDisplayFormat();
    // Limits appear only in decimal and hex. Hex shows them as 32 bits, so a minimum of -1 prints
    // as "0xffffffff".
    if (fmt == DISPLAY_FORMAT_DECIMAL) {
        put(8, format("%d", GetMinimum()));
        put(9, format("%d", GetMaximum()));
    } else if (fmt == DISPLAY_FORMAT_HEX) {
        put(8, format("0x%08x", static_cast<uint32_t>(GetMinimum())));
        put(9, format("0x%08x", static_cast<uint32_t>(GetMaximum())));
    }
    return texts;
}

// ----- files -----

bool CODEntry::WriteValueToFile(std::ostream& file) {
    // Only the raw bytes are written, with no length. ReadValueFromFile takes exactly the entry's
    // current byte count, so entries must have the same buffer sizes, in the same order, as when
    // written.
    const std::vector<uint8_t> bytes = GetValueBytes();
    if (!bytes.empty())
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The result is the stream's state after the write.
    return static_cast<bool>(file);
}

bool CODEntry::ReadValueFromFile(std::istream& file) {
    const size_t count = GetValueByteCount();
    if (GetTraceLevel() >= 1)
        Trace("\r\nReadValueFromFile(): Object 0x%04x (%d), Size = %d\r\n", GetNumber(), GetNumber(),
              static_cast<int>(count));
    std::vector<uint8_t> bytes;
    bytes.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const int c = file.get();
        if (c == std::char_traits<char>::eof()) {
            // A short file must not cost the entry its value.
            Trace("\r\nReadValueFromFile(): Object 0x%04x: file ends after %d of %d bytes, value kept", GetNumber(),
                  static_cast<int>(i), static_cast<int>(count));
            // The old bytes stay because they are replaced only after every byte has arrived, but
            // the stream has already been advanced past what was read.
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(c));
        if (GetTraceLevel() >= 2)
            Trace("\r\ni=%d, bVal = 0x%02x", static_cast<int>(i), static_cast<unsigned>(c));
    }
    // Replaces the bytes under the lock in one step, without rebuilding the cached texts.
    SetValueBytes(std::move(bytes));
    return true;
}
