/*
 * Implements the object dictionary: data-type sizes, access parsing, little-endian helpers and a
 * map from index to object to subindex. Network reads and writes pass checkRead or checkWrite
 * first; these test existence, access right and announced length in that order and return a CiA
 * 301 abort code or 0. write then applies the optional value limits before storing. The
 * device-side setters skip all of these checks, and resetToDefaults copies default values back
 * over a range of indices.
 */
#include "sim/model/ObjectDictionary.h"

#include <algorithm>
#include <cctype>

namespace simdev {

namespace dtype {

// Fixed widths used for length checks, limit checks and setUnsigned; the time types count 6 bytes.
unsigned size(uint16_t type) {
    switch (type) {
    case kBoolean:
    case kInt8:
    case kUInt8:
        return 1;
    case kInt16:
    case kUInt16:
        return 2;
    case kInt24:
    case kUInt24:
        return 3;
    case kInt32:
    case kUInt32:
    case kReal32:
        return 4;
    case kInt40:
    case kUInt40:
        return 5;
    case kInt48:
    case kUInt48:
    case kTimeOfDay:
    case kTimeDifference:
        return 6;
    case kInt56:
    case kUInt56:
        return 7;
    case kInt64:
    case kUInt64:
    case kReal64:
        return 8;
    default:
        // Callers read 0 as having no fixed width.
        return 0;
    }
}

bool isSigned(uint16_t type) {
    switch (type) {
    case kInt8:
    case kInt16:
    case kInt24:
    case kInt32:
    case kInt40:
    case kInt48:
    case kInt56:
    case kInt64:
        return true;
    default:
        return false;
    }
}

bool isVariableSize(uint16_t type) {
    return type == kVisibleString || type == kOctetString || type == kUnicodeString || type == kDomain;
}

} // namespace dtype

namespace {
// Longest value a variable-size object takes. Strings in an object
// dictionary are short; a domain may carry a file.
constexpr size_t kMaxStringSize = 1024;
constexpr size_t kMaxDomainSize = 0x40000;

// Upper bound for a written length: 0x40000 for a domain, 1024 for strings and unknown types,
// otherwise the type width, e.g. UInt16 gives 2.
size_t maxSize(const SubObject& s) {
    if (s.dataType == dtype::kDomain)
        return kMaxDomainSize;
    if (dtype::isVariableSize(s.dataType))
        return kMaxStringSize;
    unsigned n = dtype::size(s.dataType);
    return n ? n : kMaxStringSize;
}

std::string lower(std::string s) {
    // std::tolower needs values that fit unsigned char, so chars are cast first.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
} // namespace

// Lowercased and trimmed at both ends, so " RW " parses as ReadWrite.
std::optional<Access> parseAccess(const std::string& text) {
    std::string t = lower(text);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
        t.pop_back();
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front())))
        t.erase(t.begin());
    if (t == "ro")
        return Access::ReadOnly;
    if (t == "wo")
        return Access::WriteOnly;
    if (t == "rw")
        return Access::ReadWrite;
    if (t == "rwr")
        return Access::ReadWriteRead;
    if (t == "rww")
        return Access::ReadWriteWrite;
    if (t == "const")
        return Access::Const;
    return std::nullopt;
}

// Least significant byte first, e.g. 0x1234 with size 3 gives 34 12 00.
Bytes leBytes(uint64_t v, unsigned size) {
    Bytes b(size);
    for (unsigned i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

// At most the first 8 bytes count, byte 0 least significant; an empty vector gives 0.
uint64_t leValue(const Bytes& b) {
    uint64_t v = 0;
    for (size_t i = 0; i < b.size() && i < 8; ++i)
        v |= uint64_t(b[i]) << (8 * i);
    return v;
}

// Sizes 0 and 8 or more come back unchanged. For size 2 and 0xFFFE: mask 0xFFFF, sign 0x8000, and
// (0x7FFE - 0x8000) gives -2.
int64_t signExtend(uint64_t v, unsigned size) {
    if (size == 0 || size >= 8)
        return static_cast<int64_t>(v);
    uint64_t sign = uint64_t(1) << (size * 8 - 1);
    uint64_t mask = (uint64_t(1) << (size * 8)) - 1;
    v &= mask;
    return static_cast<int64_t>((v ^ sign) - sign);
}

// Sets name, index and type on a new or existing object; subindices already added stay.
Object& ObjectDictionary::add(uint16_t index, const std::string& name, uint8_t objectType) {
    Object& o = m_objects[index];
    o.index = index;
    o.name = name;
    o.objectType = objectType;
    return o;
}

// Creates the object if needed, leaving its name empty and its type VAR; an empty value starts as
// the default.
void ObjectDictionary::addSub(uint16_t index, uint8_t sub, SubObject s) {
    Object& o = m_objects[index];
    o.index = index;
    if (s.value.empty())
        s.value = s.defaultValue;
    o.subs[sub] = std::move(s);
}

const Object* ObjectDictionary::object(uint16_t index) const {
    auto it = m_objects.find(index);
    return it == m_objects.end() ? nullptr : &it->second;
}

SubObject* ObjectDictionary::find(uint16_t index, uint8_t sub) {
    auto it = m_objects.find(index);
    if (it == m_objects.end())
        return nullptr;
    auto s = it->second.subs.find(sub);
    return s == it->second.subs.end() ? nullptr : &s->second;
}

const SubObject* ObjectDictionary::find(uint16_t index, uint8_t sub) const {
    // Shares the lookup of the non-const overload, which changes nothing.
    return const_cast<ObjectDictionary*>(this)->find(index, sub);
}

uint32_t ObjectDictionary::checkRead(uint16_t index, uint8_t sub) const {
    const Object* o = object(index);
    if (!o)
        return abort::kNoObject;
    auto s = o->subs.find(sub);
    if (s == o->subs.end())
        return abort::kNoSubindex;
    // Every access but WriteOnly is readable, including Const.
    if (!canRead(s->second.access))
        return abort::kWriteOnly;
    return 0;
}

// The order of the checks fixes which abort code wins when several apply.
uint32_t ObjectDictionary::checkWrite(uint16_t index, uint8_t sub, std::optional<size_t> size) const {
    const Object* o = object(index);
    if (!o)
        return abort::kNoObject;
    auto it = o->subs.find(sub);
    if (it == o->subs.end())
        return abort::kNoSubindex;
    const SubObject& s = it->second;
    // ReadOnly and Const both fail here with kReadOnly.
    if (!canWrite(s.access))
        return abort::kReadOnly;
    if (size) {
        // Longer than maxSize is too high; a fixed type also rejects shorter data, e.g. UInt16
        // with 3 bytes gives kLengthHigh and with 1 byte gives kLength.
        if (*size > maxSize(s))
            return abort::kLengthHigh;
        if (!dtype::isVariableSize(s.dataType) && dtype::size(s.dataType) != 0 && *size < dtype::size(s.dataType))
            return abort::kLength;
    }
    return 0;
}

uint32_t ObjectDictionary::read(uint16_t index, uint8_t sub, Bytes& out) const {
    if (uint32_t code = checkRead(index, sub))
        return code;
    out = find(index, sub)->value;
    return 0;
}

uint32_t ObjectDictionary::write(uint16_t index, uint8_t sub, const Bytes& data) {
    // Once this passes, a fixed-size value is exactly its type width, so leValue below reads the
    // whole value.
    if (uint32_t code = checkWrite(index, sub, data.size()))
        return code;
    SubObject& s = *find(index, sub);
    unsigned n = dtype::size(s.dataType);
    // Limits apply only to fixed-width types that have at least one limit.
    if (n && !dtype::isVariableSize(s.dataType) && (s.lowLimit || s.highLimit)) {
        uint64_t raw = leValue(data);
        if (dtype::isSigned(s.dataType)) {
            // E.g. Int16 bytes FE FF compare as -2.
            int64_t v = signExtend(raw, n);
            if (s.highLimit && v > *s.highLimit)
                return abort::kValueHigh;
            if (s.lowLimit && v < *s.lowLimit)
                return abort::kValueLow;
        } else if (n <= 8) {
            // Compared unsigned: a negative high limit is not applied, and a low limit of 0 or
            // below is always met.
            if (s.highLimit && *s.highLimit >= 0 && raw > static_cast<uint64_t>(*s.highLimit))
                return abort::kValueHigh;
            if (s.lowLimit && *s.lowLimit > 0 && raw < static_cast<uint64_t>(*s.lowLimit))
                return abort::kValueLow;
        }
    }
    // Stored as sent, only after every check passed.
    s.value = data;
    return 0;
}

// No access, length or limit check; returns false only when the subindex is missing.
bool ObjectDictionary::setRaw(uint16_t index, uint8_t sub, const Bytes& data) {
    SubObject* s = find(index, sub);
    if (!s)
        return false;
    s->value = data;
    return true;
}

std::optional<uint64_t> ObjectDictionary::unsignedValue(uint16_t index, uint8_t sub) const {
    const SubObject* s = find(index, sub);
    if (!s)
        return std::nullopt;
    // Not sign-extended, so a signed value comes back as its raw bits.
    return leValue(s->value);
}

bool ObjectDictionary::setUnsigned(uint16_t index, uint8_t sub, uint64_t v) {
    SubObject* s = find(index, sub);
    if (!s)
        return false;
    unsigned n = dtype::size(s->dataType);
    // Width from the data type, 4 bytes for variable or unknown types; higher bits are dropped,
    // e.g. 0x1FF into UInt8 stores FF.
    s->value = leBytes(v, n ? n : 4);
    return true;
}

void ObjectDictionary::resetToDefaults(uint16_t first, uint16_t last) {
    for (auto& [index, o] : m_objects) {
        // Both bounds inclusive; objects outside the range keep their values.
        if (index < first || index > last)
            continue;
        for (auto& [sub, s] : o.subs)
            s.value = s.defaultValue;
    }
}

} // namespace simdev
