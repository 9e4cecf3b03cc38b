// The object dictionary of a simulated CANopen device: objects with their
// subindices, data types, access rights, default and current values, and
// the access checks an SDO server answers with CiA 301 abort codes.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simdev {

using Bytes = std::vector<uint8_t>;

// CiA 301 abort codes the device side produces.
namespace abort {
constexpr uint32_t kToggleBit = 0x05030000;
constexpr uint32_t kTimeout = 0x05040000;
constexpr uint32_t kCommand = 0x05040001;
constexpr uint32_t kUnsupportedAccess = 0x06010000;
constexpr uint32_t kWriteOnly = 0x06010001;
constexpr uint32_t kReadOnly = 0x06010002;
constexpr uint32_t kNoObject = 0x06020000;
constexpr uint32_t kNotMappable = 0x06040041;
constexpr uint32_t kPdoLength = 0x06040042;
constexpr uint32_t kHardware = 0x06060000;
constexpr uint32_t kLength = 0x06070010;
constexpr uint32_t kLengthHigh = 0x06070012;
constexpr uint32_t kLengthLow = 0x06070013;
constexpr uint32_t kNoSubindex = 0x06090011;
constexpr uint32_t kValueRange = 0x06090030;
constexpr uint32_t kValueHigh = 0x06090031;
constexpr uint32_t kValueLow = 0x06090032;
constexpr uint32_t kGeneral = 0x08000000;
constexpr uint32_t kStore = 0x08000020;
constexpr uint32_t kDeviceState = 0x08000022;
} // namespace abort

// CiA 301 data type numbers (the DataType= values of an EDS).
namespace dtype {
constexpr uint16_t kBoolean = 0x01, kInt8 = 0x02, kInt16 = 0x03, kInt32 = 0x04, kUInt8 = 0x05, kUInt16 = 0x06,
                   kUInt32 = 0x07, kReal32 = 0x08, kVisibleString = 0x09, kOctetString = 0x0A, kUnicodeString = 0x0B,
                   kTimeOfDay = 0x0C, kTimeDifference = 0x0D, kDomain = 0x0F, kInt24 = 0x10, kReal64 = 0x11,
                   kInt40 = 0x12, kInt48 = 0x13, kInt56 = 0x14, kInt64 = 0x15, kUInt24 = 0x16, kUInt40 = 0x18,
                   kUInt48 = 0x19, kUInt56 = 0x1A, kUInt64 = 0x1B;
// Size in bytes of a fixed-size type; 0 for the variable-size ones
// (strings, domain) and for unknown numbers.
unsigned size(uint16_t type);
bool isSigned(uint16_t type);
bool isVariableSize(uint16_t type);
} // namespace dtype

enum class Access { ReadOnly, WriteOnly, ReadWrite, ReadWriteRead, ReadWriteWrite, Const };
// "ro", "wo", "rw", "rwr", "rww", "const" (any case); nothing for others.
std::optional<Access> parseAccess(const std::string& text);
inline bool canRead(Access a) { return a != Access::WriteOnly; }
inline bool canWrite(Access a) {
    return a == Access::WriteOnly || a == Access::ReadWrite || a == Access::ReadWriteRead ||
           a == Access::ReadWriteWrite;
}

struct SubObject {
    std::string name;
    uint16_t dataType = dtype::kUInt8;
    Access access = Access::ReadWrite;
    bool pdoMappable = false;
    Bytes defaultValue;
    Bytes value;
    std::optional<int64_t> lowLimit, highLimit;
};

struct Object {
    uint16_t index = 0;
    std::string name;
    uint8_t objectType = 7; // 7 VAR, 8 ARRAY, 9 RECORD, 2 DOMAIN
    std::map<uint8_t, SubObject> subs;
};

class ObjectDictionary {
public:
    Object& add(uint16_t index, const std::string& name, uint8_t objectType);
    void addSub(uint16_t index, uint8_t sub, SubObject s);

    const Object* object(uint16_t index) const;
    SubObject* find(uint16_t index, uint8_t sub);
    const SubObject* find(uint16_t index, uint8_t sub) const;
    const std::map<uint16_t, Object>& objects() const { return m_objects; }

    // Access as a network client sees it: 0 or the abort code.
    uint32_t checkRead(uint16_t index, uint8_t sub) const;
    // size: the length the client announced, when it did.
    uint32_t checkWrite(uint16_t index, uint8_t sub, std::optional<size_t> size) const;
    uint32_t read(uint16_t index, uint8_t sub, Bytes& out) const;
    uint32_t write(uint16_t index, uint8_t sub, const Bytes& data);

    // Device-side access, without access rights (PDO reception, the
    // device's own values).
    bool setRaw(uint16_t index, uint8_t sub, const Bytes& data);
    std::optional<uint64_t> unsignedValue(uint16_t index, uint8_t sub) const;
    bool setUnsigned(uint16_t index, uint8_t sub, uint64_t v);

    // Every value back to its default, for the objects in [first, last].
    void resetToDefaults(uint16_t first, uint16_t last);

private:
    std::map<uint16_t, Object> m_objects;
};

// Little-endian helpers.
Bytes leBytes(uint64_t v, unsigned size);
uint64_t leValue(const Bytes& b);
int64_t signExtend(uint64_t v, unsigned size);

} // namespace simdev
