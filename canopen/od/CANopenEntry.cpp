/*
 * Models one CANopen object dictionary entry: the descriptions of its subindices, a flat
 * little-endian value buffer, and its archive format. Each subindex's value sits in the buffer at
 * the sum of the sizes of the subindices before it, so sizeLocked, GetOffset and resizeLocked must
 * agree whenever a string's room changes. Uploaded values come in through StoreUploadedValue, or
 * through ExtendArray for one new array subindex. Downloads go out through GetDownloadBytes, and
 * Serialize writes and reads the entry with the local little-endian put/get helpers. The subindex
 * descriptions and the object-level fields share the base's recursive value lock, and the *Locked
 * helpers expect the caller to hold it.
 */
#include "canopen/od/CANopenEntry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "platform/Text.h"
#include "trace/Trace.h"

namespace {

// Formats an object index as four upper-case hex digits, e.g. 0x1A00 gives "0x1A00".
std::string objectIdText(unsigned index) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", index);
    return buf;
}

// Formats a data type as two lower-case hex digits, e.g. 9 gives "0x09".
std::string dataTypeText(unsigned type) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02x", type);
    return buf;
}

// ----- archive primitives (little-endian, counts as the class library writes them) -----

void putBytes(std::ostream& ar, const void* data, size_t n) {
    ar.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

void putU8(std::ostream& ar, uint8_t v) { putBytes(ar, &v, 1); }

void putU16(std::ostream& ar, uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    putBytes(ar, b, 2);
}

void putU32(std::ostream& ar, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    putBytes(ar, b, 4);
}

void putArray(std::ostream& ar, const std::vector<uint8_t>& bytes) {
    // Counts below 0xFFFF take two bytes, e.g. 300 is written as 2C 01. Larger counts write the
    // marker FF FF and then 32 bits, so 70000 becomes FF FF 70 11 01 00.
    if (bytes.size() < 0xFFFF) {
        putU16(ar, static_cast<uint16_t>(bytes.size()));
    } else {
        putU16(ar, 0xFFFF);
        putU32(ar, static_cast<uint32_t>(bytes.size()));
    }
    if (!bytes.empty())
        putBytes(ar, bytes.data(), bytes.size());
}

// A short read throws instead of returning partial data. This is what lets Serialize read a whole
// entry before changing anything.
void getBytes(std::istream& ar, void* data, size_t n) {
    ar.read(static_cast<char*>(data), static_cast<std::streamsize>(n));
    if (static_cast<size_t>(ar.gcount()) != n)
        throw std::runtime_error("object directory file ends inside an object");
}

uint8_t getU8(std::istream& ar) {
    uint8_t v = 0;
    getBytes(ar, &v, 1);
    return v;
}

uint16_t getU16(std::istream& ar) {
    uint8_t b[2];
    getBytes(ar, b, 2);
    // Little-endian: the first byte read is the low byte.
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t getU32(std::istream& ar) {
    uint8_t b[4];
    getBytes(ar, b, 4);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

// A value bigger than any object the tool reads is taken as a corrupt count.
constexpr uint32_t kMaxArchivedArray = 16u * 1024u * 1024u;

std::vector<uint8_t> getArray(std::istream& ar) {
    // Mirrors putArray: a 16-bit count of 0xFFFF means the real count follows in 32 bits.
    uint32_t n = getU16(ar);
    if (n == 0xFFFF)
        n = getU32(ar);
    // The limit is checked before the vector is allocated, so a corrupt count cannot request
    // gigabytes.
    if (n > kMaxArchivedArray)
        throw std::runtime_error("object directory file holds an impossible array length");
    std::vector<uint8_t> bytes(n);
    if (n)
        getBytes(ar, bytes.data(), n);
    return bytes;
}

} // namespace

CCANopenEntry::~CCANopenEntry() = default;

// ----- helpers -----

uint32_t CCANopenEntry::SizeOfDataType(uint16_t dataType, size_t domainLength) {
    // OCTET_STRING falls through to 0 here; its size comes from the subindex's room in sizeLocked
    // instead.
    switch (dataType) {
    case CO_DT_BOOLEAN:
    case CO_DT_INTEGER8:
    case CO_DT_UNSIGNED8:
        return 1;
    case CO_DT_INTEGER16:
    case CO_DT_UNSIGNED16:
        return 2;
    case CO_DT_INTEGER32:
    case CO_DT_UNSIGNED32:
    case CO_DT_REAL32:
        return 4;
    case CO_DT_VISIBLE_STRING:
        return CO_VISIBLE_STRING_SIZE;
    case CO_DT_DOMAIN:
        // A DOMAIN is as long as the buffer it is given, clamped to 32 bits.
        return static_cast<uint32_t>(std::min<size_t>(domainLength, 0xFFFFFFFFu));
    default:
        return 0;
    }
}

bool CCANopenEntry::IsPdoMappingObject(uint16_t index) {
    // True for the two index ranges 0x1600-0x17FF and 0x1A00-0x1BFF, bounds included.
    return (index >= 0x1600 && index <= 0x17FF) || (index >= 0x1A00 && index <= 0x1BFF);
}

const char* CCANopenEntry::AccessTypeText(uint8_t accessType) {
    switch (accessType) {
    case CO_ACCESS_RO:
        return "RO";
    case CO_ACCESS_WO:
        return "WO";
    case CO_ACCESS_RW:
        return "RW";
    case CO_ACCESS_CONST:
        return "CONST";
    default:
        return "";
    }
}

// ----- subindex descriptions -----

CANopenSubindex CCANopenEntry::infoLocked(uint8_t subindex) const {
    // Caller holds m_valueLock. Described subindices are returned as stored, room and name
    // included.
    if (subindex < m_subs.size())
        return m_subs[subindex];
    CANopenSubindex beyond;
    // Example: an array with three descriptions asked for subindex 5 gets a description with
    // subindex 1's data type and access type, no name, room 0, and present.
    if (m_objectType == CO_OBJECT_ARRAY && m_subs.size() > 1) {
        beyond.dataType = m_subs[1].dataType;
        beyond.accessType = m_subs[1].accessType;
        return beyond;
    }
    // Data type 0 gives size 0 in SizeOfDataType, so such a subindex takes no bytes and cannot be
    // stored.
    beyond.dataType = 0;
    beyond.notPresent = true;
    return beyond;
}

CANopenSubindex CCANopenEntry::GetSubindexInfo(uint8_t subindex) const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return infoLocked(subindex);
}

void CCANopenEntry::SetSubindexInfos(std::vector<CANopenSubindex> infos) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    m_subs = std::move(infos);
}

void CCANopenEntry::AppendSubindexInfo(const CANopenSubindex& info) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    m_subs.push_back(info);
}

void CCANopenEntry::SetSubindexInfo(uint8_t subindex, const CANopenSubindex& info) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    // Growing fills the gap with default-constructed descriptions (data type 0, RW, present).
    if (subindex >= m_subs.size())
        m_subs.resize(static_cast<size_t>(subindex) + 1);
    m_subs[subindex] = info;
}

size_t CCANopenEntry::GetSubindexInfoCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return m_subs.size();
}

uint16_t CCANopenEntry::GetSubindexCount() const {
    const uint16_t n = GetNumberOfElements();
    // An entry with no subentries is a simple variable, which still holds one value at subindex 0.
    return n ? n : 1;
}

// ----- object-level fields -----

uint8_t CCANopenEntry::GetObjectType() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return m_objectType;
}

void CCANopenEntry::SetObjectType(uint8_t type) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    m_objectType = type;
}

uint8_t CCANopenEntry::GetPdoDirection() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return m_pdoDirection;
}

void CCANopenEntry::SetPdoDirection(uint8_t direction) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    m_pdoDirection = direction;
}

std::string CCANopenEntry::GetPdoText() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return m_pdoText;
}

void CCANopenEntry::AddPdoText(const std::string& item) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    // Items are joined with " / ", e.g. "Sub 1: TPDO1 / Sub 2: TPDO1"; the first item gets no
    // separator.
    if (!m_pdoText.empty())
        m_pdoText += " / ";
    m_pdoText += item;
}

void CCANopenEntry::ClearPdoText() {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    m_pdoText.clear();
}

void CCANopenEntry::SetDefaultNumeric(uint32_t value) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    m_defaultNumeric = value;
    // The numeric and the text default exclude each other; setting one clears the other.
    m_defaultIsNumeric = true;
    m_defaultText.clear();
}

void CCANopenEntry::SetDefaultText(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    // substr keeps at most CO_DEFAULT_TEXT_MAX bytes, counted in bytes, not characters.
    m_defaultText = text.substr(0, CO_DEFAULT_TEXT_MAX);
    m_defaultIsNumeric = false;
    m_defaultNumeric = 0;
}

bool CCANopenEntry::HasNumericDefault() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return m_defaultIsNumeric;
}

uint32_t CCANopenEntry::GetDefaultNumeric() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return m_defaultNumeric;
}

std::string CCANopenEntry::GetDefaultText() const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return m_defaultText;
}

// ----- layout -----

uint32_t CCANopenEntry::sizeLocked(uint8_t subindex) const {
    // Caller holds m_valueLock.
    const CANopenSubindex info = infoLocked(subindex);
    if (info.dataType == CO_DT_VISIBLE_STRING)
        return std::max<uint32_t>(CO_VISIBLE_STRING_SIZE, info.room);
    if (info.dataType == CO_DT_OCTET_STRING)
        return info.room;
    // For a DOMAIN this is the whole value buffer.
    return SizeOfDataType(info.dataType, m_valueBytes.size());
}

void CCANopenEntry::resizeLocked(uint8_t subindex, uint32_t room) {
    // Caller holds m_valueLock. The old size must be taken before the room is changed, because
    // sizeLocked reads that room.
    const uint32_t before = sizeLocked(subindex);
    const size_t offset = GetOffset(subindex);
    // Pads the buffer first, so the insert or erase below stays inside it even before values were
    // prepared.
    if (m_valueBytes.size() < offset + before)
        m_valueBytes.resize(offset + before, 0);
    const auto at = m_valueBytes.begin() + static_cast<std::ptrdiff_t>(offset);
    // Example: offset 4, old size 50, room 80 inserts 30 zeros at byte 54, and every later
    // subindex moves 30 bytes back, as GetOffset will then compute.
    if (room > before)
        m_valueBytes.insert(at + before, room - before, 0);
    else
        m_valueBytes.erase(at + room, at + before);
    if (subindex >= m_subs.size()) {
        // A subindex beyond the described ones of an array gets its own
        // description to hold its room.
        const size_t first = m_subs.size();
        m_subs.resize(static_cast<size_t>(subindex) + 1);
        for (size_t s = first; s <= subindex; ++s)
            m_subs[s] = infoLocked(static_cast<uint8_t>(s));
    }
    // The room is recorded only after the bytes moved, so the sizes and the buffer stay in step.
    m_subs[subindex].room = room;
}

uint32_t CCANopenEntry::GetSize(uint8_t subindex) const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return sizeLocked(subindex);
}

bool CCANopenEntry::IsSigned(uint8_t subindex) const {
    const uint8_t dt = GetSubDataType(subindex);
    return dt == CO_DT_INTEGER8 || dt == CO_DT_INTEGER16 || dt == CO_DT_INTEGER32;
}

bool CCANopenEntry::IsReal(uint8_t subindex) const { return GetSubDataType(subindex) == CO_DT_REAL32; }

// Sums the sizes of all earlier subindices, e.g. UNSIGNED8 then UNSIGNED32 gives offset 5 for
// subindex 2. Each call walks from subindex 0, and a string with a widened room shifts every later
// offset.
uint32_t CCANopenEntry::GetOffset(uint8_t subindex) const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    uint32_t offset = 0;
    for (uint8_t s = 0; s < subindex; ++s)
        offset += sizeLocked(s);
    return offset;
}

// ----- grid -----

void CCANopenEntry::FillDescriptionHeaders() {
    // Twelve headers, matching the twelve columns GetDescriptionTexts fills.
    SetDescriptionHeaders({"ObjectID", "Name", "Subindex", "Wert", "Format", "PDO Mapping", "DataType", "Anzahl El.",
                           "Min. Wert", "Max. Wert", "AccessType", "PDO-Telegramm"});
}

std::vector<std::string> CCANopenEntry::GetDescriptionTexts() {
    std::vector<std::string> texts = CODEntry::GetDescriptionTexts();
    // Pads the base row so the indices 0, 6, 10 and 11 written below exist.
    if (texts.size() < 12)
        texts.resize(12);
    const CANopenSubindex sub0 = GetSubindexInfo(0);
    texts[0] = objectIdText(GetNumber());
    texts[11] = GetPdoText();
    texts[6] = dataTypeText(sub0.dataType);
    texts[10] = AccessTypeText(sub0.accessType);
    return texts;
}

std::string CCANopenEntry::GetSubindexName(uint8_t subindex) const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    return subindex < m_subs.size() ? m_subs[subindex].name : std::string();
}

bool CCANopenEntry::IsDownloadParameter(uint8_t subindex) const {
    const uint16_t index = GetNumber();
    bool result = false;
    auto writable = [](const CANopenSubindex& s) {
        return s.accessType == CO_ACCESS_WO || s.accessType == CO_ACCESS_RW;
    };
    // These four indices are never download parameters, whatever their access types say.
    if (index == 0x1003 || index == 0x1010 || index == 0x1011 || index == 0x6040) {
        result = false;
    } else if (subindex != CO_WHOLE_OBJECT) {
        const CANopenSubindex s = GetSubindexInfo(subindex);
        // A single subindex counts only when it is writable (WO or RW) and not a placeholder.
        result = writable(s) && !s.notPresent;
    } else {
        const uint16_t n = GetNumberOfElements();
        // A simple variable is judged by subindex 0's access type alone.
        if (n == 0) {
            result = writable(GetSubindexInfo(0));
        } else {
            // Subindices 0 up to the number of subentries, as the original
            // walks them (the one past the last is never described and
            // therefore never present).
            for (uint16_t s = 0; s <= n && s < 255 && !result; ++s) {
                const CANopenSubindex info = GetSubindexInfo(static_cast<uint8_t>(s));
                result = !info.notPresent && writable(info);
            }
        }
    }
    // The decision is traced only at trace level 4 or above.
    if (GetTraceLevel() >= 4)
        Trace("\r\nCCANopenEntry::IsDownloadParameter(): 0x%04x->subIndex=0x%02x, result=%d", index, subindex,
              result ? 1 : 0);
    return result;
}

// ----- values -----

void CCANopenEntry::PrepareValues() {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    // Sizes follow the current descriptions, so the descriptions must be complete before this is
    // called.
    const uint16_t count = GetSubindexCount();
    size_t total = 0;
    for (uint16_t s = 0; s < count; ++s) {
        const CANopenSubindex info = infoLocked(static_cast<uint8_t>(s));
        // A DOMAIN starts empty; its size is what the slave sends.
        if (info.dataType != CO_DT_DOMAIN)
            total += sizeLocked(static_cast<uint8_t>(s));
    }
    m_valueBytes.assign(total, 0);
    // Clears the cached display texts, since they describe the old values.
    m_valueTexts.clear();
    m_hasValueTexts = false;
}

bool CCANopenEntry::StoreUploadedValue(uint8_t subindex, const uint8_t* data, size_t length) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_valueLock);
        // Only subindices below GetSubindexCount are accepted; anything else stores nothing.
        if (subindex >= GetSubindexCount())
            return false;
        const CANopenSubindex info = infoLocked(subindex);
        if (info.dataType == CO_DT_DOMAIN) {
            // A DOMAIN replaces the whole buffer, so one DOMAIN object holds exactly one value.
            m_valueBytes.assign(data, data + length);
        } else if (info.dataType == CO_DT_OCTET_STRING) {
            // An octet string is as long as the slave's value says, every
            // byte kept (a zero byte ends nothing).
            if (length > CO_DOMAIN_BUFFER_SIZE) {
                Trace("\r\nCCANopenEntry: 0x%04x:%d: Oktettstring mit %u Bytes auf %u Bytes gekuerzt", GetNumber(),
                      subindex, static_cast<unsigned>(length), static_cast<unsigned>(CO_DOMAIN_BUFFER_SIZE));
                length = CO_DOMAIN_BUFFER_SIZE;
            }
            // The room becomes the upload's exact length, after the cut to CO_DOMAIN_BUFFER_SIZE.
            resizeLocked(subindex, static_cast<uint32_t>(length));
            if (length > 0)
                std::memcpy(m_valueBytes.data() + GetOffset(subindex), data, length);
        } else {
            // Example: a 70-byte text in a 50-byte room widens the subindex to 70 and moves the
            // later bytes back by 20.
            if (info.dataType == CO_DT_VISIBLE_STRING && length > sizeLocked(subindex)) {
                if (length > CO_DOMAIN_BUFFER_SIZE) {
                    Trace("\r\nCCANopenEntry: 0x%04x:%d: Text mit %u Bytes auf %u Bytes gekuerzt", GetNumber(),
                          subindex, static_cast<unsigned>(length), static_cast<unsigned>(CO_DOMAIN_BUFFER_SIZE));
                    length = CO_DOMAIN_BUFFER_SIZE;
                }
                resizeLocked(subindex, static_cast<uint32_t>(length));
            }
            const uint32_t size = sizeLocked(subindex);
            const size_t offset = GetOffset(subindex);
            // A data type without a size has no place in the buffer, so nothing is stored.
            if (size == 0)
                return false;
            if (offset + size > m_valueBytes.size())
                m_valueBytes.resize(offset + size, 0);
            // Strings shorter than their room end in zeros; longer ones are cut.
            uint8_t* dest = m_valueBytes.data() + offset;
            // Zeroing first pads short values. For example, a 10-byte text in a 50-byte room
            // leaves 40 zeros, and a number given more bytes than its size keeps only the first
            // ones.
            std::memset(dest, 0, size);
            std::memcpy(dest, data, std::min<size_t>(length, size));
        }
        m_valueTexts.clear();
        m_hasValueTexts = false;
    }
    // The display texts are rebuilt outside the block, after the lock guard has been released.
    SetValueTexts(BuildValueTexts());
    return true;
}

bool CCANopenEntry::ExtendArray(uint8_t subindex, const uint8_t* data, size_t length) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_valueLock);
        // Only the next subindex is accepted, i.e. the one equal to the current number of
        // elements. 255 is excluded so that subindex + 1 still fits.
        if (m_objectType != CO_OBJECT_ARRAY || subindex != GetNumberOfElements() || subindex == 255)
            return false;
        Trace("\r\nArray-Verlaengerung: Obj=%04x, subindex=%d", GetNumber(), subindex);
        CANopenSubindex added;
        added.dataType = m_subs.size() > 1 ? m_subs[1].dataType : 0;
        added.objectType = CO_OBJECT_VAR;
        added.accessType = CO_ACCESS_RW;
        added.pdoMapping = 0;
        added.notPresent = false;
        // Fills any gap in the descriptions with defaults before the new subindex is placed.
        if (m_subs.size() < subindex)
            m_subs.resize(subindex);
        m_subs.resize(static_cast<size_t>(subindex) + 1);
        m_subs[subindex] = added;
        // Raising the element count first makes StoreUploadedValue accept the new subindex.
        // Example: an array with 4 elements extended at subindex 4 gets 5.
        SetNumberOfElements(static_cast<uint16_t>(subindex + 1));
    }
    return StoreUploadedValue(subindex, data, length);
}

std::vector<uint8_t> CCANopenEntry::GetDownloadBytes(uint8_t subindex) const {
    std::lock_guard<std::recursive_mutex> lock(m_valueLock);
    const CANopenSubindex info = infoLocked(subindex);
    // A DOMAIN sends the whole buffer, whatever the subindex.
    if (info.dataType == CO_DT_DOMAIN)
        return m_valueBytes;
    const uint32_t size = sizeLocked(subindex);
    const size_t offset = GetOffset(subindex);
    // Returns nothing when the size is unknown or the values were never prepared far enough.
    if (size == 0 || offset + size > m_valueBytes.size())
        return {};
    auto first = m_valueBytes.begin() + static_cast<std::ptrdiff_t>(offset);
    auto last = first + size;
    if (info.dataType == CO_DT_VISIBLE_STRING) {
        // The text itself; the zeros behind it only fill the room.
        last = std::find(first, last, uint8_t{0});
        if (first == last)
            return {0}; // an empty string still needs one byte to travel
    }
    return std::vector<uint8_t>(first, last);
}

// ----- files -----

void CCANopenEntry::Serialize(std::iostream& ar, bool storing) {
    if (storing) {
        // The description lists are copied under the lock; the fields written afterwards come from
        // getters.
        std::vector<uint8_t> dataTypes, objectTypes, accessTypes, pdoMappings;
        {
            std::lock_guard<std::recursive_mutex> lock(m_valueLock);
            for (const CANopenSubindex& s : m_subs) {
                dataTypes.push_back(s.dataType);
                objectTypes.push_back(s.objectType);
                accessTypes.push_back(s.accessType);
                pdoMappings.push_back(s.pdoMapping);
            }
        }
        putU8(ar, GetAttribute());
        putU8(ar, GetPdoDirection());
        putU8(ar, GetDisplayFormat());
        putU16(ar, GetNumber());
        putU16(ar, GetDataType());
        putU16(ar, GetNumberOfElements());
        // The field holds 40 bytes; a name that fills it has no NUL.
        char name[40] = {};
        // The name goes into a zero-filled 40-byte buffer, so shorter names are padded with NULs.
        const std::string n = plat::utf8Prefix(GetName(), sizeof name, sizeof name);
        std::memcpy(name, n.data(), n.size());
        putBytes(ar, name, sizeof name);
        // Minimum and maximum keep their bits as 32-bit values; loading casts them back to
        // int32_t.
        putU32(ar, static_cast<uint32_t>(GetMinimum()));
        putU32(ar, static_cast<uint32_t>(GetMaximum()));
        putArray(ar, dataTypes);
        putArray(ar, objectTypes);
        putArray(ar, accessTypes);
        putArray(ar, pdoMappings);
        putArray(ar, GetValueBytes());
        return;
    }

    // Everything is read first, so that a broken file changes nothing.
    const uint8_t attribute = getU8(ar);
    const uint8_t pdoDirection = getU8(ar);
    const uint8_t displayFormat = getU8(ar);
    const uint16_t number = getU16(ar);
    const uint16_t dataType = getU16(ar);
    const uint16_t elements = getU16(ar);
    // One byte more than the field, so strnlen always stops within 40 bytes.
    char name[41] = {};
    getBytes(ar, name, 40);
    const uint32_t minimum = getU32(ar);
    const uint32_t maximum = getU32(ar);
    const std::vector<uint8_t> dataTypes = getArray(ar);
    const std::vector<uint8_t> objectTypes = getArray(ar);
    const std::vector<uint8_t> accessTypes = getArray(ar);
    const std::vector<uint8_t> pdoMappings = getArray(ar);
    std::vector<uint8_t> values = getArray(ar);
    // The four description lists must be equally long. This is checked before the entry is
    // touched, so the throw leaves it unchanged.
    if (objectTypes.size() != dataTypes.size() || accessTypes.size() != dataTypes.size() ||
        pdoMappings.size() != dataTypes.size())
        throw std::runtime_error("object directory file: subindex lists of different lengths");

    std::vector<CANopenSubindex> subs(dataTypes.size());
    {
        std::lock_guard<std::recursive_mutex> lock(m_valueLock);
        for (size_t i = 0; i < subs.size(); ++i) {
            subs[i].dataType = dataTypes[i];
            subs[i].objectType = objectTypes[i];
            subs[i].accessType = accessTypes[i];
            subs[i].pdoMapping = pdoMappings[i];
            // Names and placeholder flags are not in the file; keep what
            // the EDS said about the subindices this entry already knew.
            if (i < m_subs.size()) {
                subs[i].name = m_subs[i].name;
                subs[i].notPresent = m_subs[i].notPresent;
            }
        }
        // From here on the entry changes; nothing below reads from the archive any more.
        m_subs = std::move(subs);
        m_pdoDirection = pdoDirection;
    }
    SetAttribute(attribute);
    SetDisplayFormat(displayFormat);
    SetNumber(number);
    SetDataType(dataType);
    SetNumberOfElements(elements);
    SetName(std::string(name, strnlen(name, 40)));
    SetMinimum(static_cast<int32_t>(minimum));
    SetMaximum(static_cast<int32_t>(maximum));
    {
        // The file keeps no room of a text longer than the model's, nor the
        // length of an octet string: value bytes beyond what the data types
        // take belong to the last VISIBLE_STRING or OCTET_STRING (of an
        // object without a DOMAIN).
        std::lock_guard<std::recursive_mutex> lock(m_valueLock);
        const uint16_t count = GetSubindexCount();
        size_t total = 0;
        int lastString = -1;
        bool domain = false;
        for (uint16_t i = 0; i < count; ++i) {
            const uint8_t type = infoLocked(static_cast<uint8_t>(i)).dataType;
            domain = domain || type == CO_DT_DOMAIN;
            if ((type == CO_DT_VISIBLE_STRING || type == CO_DT_OCTET_STRING) && i < m_subs.size())
                lastString = i;
            if (type != CO_DT_DOMAIN)
                total += sizeLocked(static_cast<uint8_t>(i));
        }
        // Example: UNSIGNED8 followed by a VISIBLE_STRING models 1 + 50 = 51 bytes. With 81 bytes
        // in the file, the string's room becomes 80. Nothing is widened when the object has a
        // DOMAIN or no string subindex.
        if (!domain && lastString >= 0 && values.size() > total)
            m_subs[static_cast<size_t>(lastString)].room =
                static_cast<uint32_t>(sizeLocked(static_cast<uint8_t>(lastString)) + (values.size() - total));
    }
    // The loaded bytes replace the buffer as they are, and the display texts are then rebuilt from
    // them.
    SetValueBytes(std::move(values));
    SetValueTexts(BuildValueTexts());
}

bool CCANopenEntry::ReadValueFromFile(std::istream& file) {
    // Only entries whose subindex 0 is a DOMAIN read the file themselves.
    if (!IsDomain())
        return CODEntry::ReadValueFromFile(file);
    // Reads every remaining byte of the stream, whatever its length, and always reports success.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t size = bytes.size();
    SetValueBytes(std::move(bytes));
    if (GetTraceLevel() >= 1)
        Trace("\r\nReadValueFromFile(): Object 0x%04x, Size = %d\r\n", GetNumber(), static_cast<int>(size));
    return true;
}
