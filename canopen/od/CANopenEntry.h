// One object of a CANopen slave's object dictionary: the entry of the
// directory base plus what the electronic data sheet says about each
// subindex (data type, object type, access, PDO mapping, whether the
// subindex really exists) and how the object takes part in process data.
//
// Layout of the value bytes: the subindices one after the other, each as
// long as its data type says (GetSize), little-endian; a VISIBLE_STRING at
// least CO_VISIBLE_STRING_SIZE, an OCTET_STRING as long as its value.
//
// Threads: the EDS reader fills an entry before the worker reads values;
// afterwards the worker may still grow an array by one subindex while the
// window thread reads the descriptions, so every per-subindex field is
// guarded by the entry's value lock and handed out as a copy.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "objectdirectory/ODEntry.h"

// CANopen data type codes the model sizes.
inline constexpr uint16_t CO_DT_BOOLEAN = 1;
inline constexpr uint16_t CO_DT_INTEGER8 = 2;
inline constexpr uint16_t CO_DT_INTEGER16 = 3;
inline constexpr uint16_t CO_DT_INTEGER32 = 4;
inline constexpr uint16_t CO_DT_UNSIGNED8 = 5;
inline constexpr uint16_t CO_DT_UNSIGNED16 = 6;
inline constexpr uint16_t CO_DT_UNSIGNED32 = 7;
inline constexpr uint16_t CO_DT_REAL32 = 8;
inline constexpr uint16_t CO_DT_VISIBLE_STRING = 9;
inline constexpr uint16_t CO_DT_OCTET_STRING = 10;
inline constexpr uint16_t CO_DT_DOMAIN = 15;

// Room a VISIBLE_STRING value takes in the value bytes, at least: a longer
// text read from the slave widens its subindex to its length.
inline constexpr uint16_t CO_VISIBLE_STRING_SIZE = 50;
// Upload buffer of a DOMAIN object, and the longest value any upload
// keeps (longer ones are cut).
inline constexpr uint32_t CO_DOMAIN_BUFFER_SIZE = 0x40000;

// Access type codes (EDS AccessType).
inline constexpr uint8_t CO_ACCESS_RO = 0;
inline constexpr uint8_t CO_ACCESS_WO = 1;
inline constexpr uint8_t CO_ACCESS_RW = 2;
inline constexpr uint8_t CO_ACCESS_CONST = 3;

// Object type codes (EDS ObjectType).
inline constexpr uint8_t CO_OBJECT_VAR = 7;
inline constexpr uint8_t CO_OBJECT_ARRAY = 8;
inline constexpr uint8_t CO_OBJECT_RECORD = 9;

// PDO direction of an entry, seen from the slave.
inline constexpr uint8_t CO_PDO_NONE = 0;
inline constexpr uint8_t CO_PDO_SLAVE_TRANSMIT = 1; // the value arrives by PDO
inline constexpr uint8_t CO_PDO_SLAVE_RECEIVE = 2;  // the value is sent by PDO

// Subindex number meaning "the whole object" (IsDownloadParameter).
inline constexpr uint8_t CO_WHOLE_OBJECT = 255;

// Longest default value text kept (the field holds 20 bytes).
inline constexpr size_t CO_DEFAULT_TEXT_MAX = 19;

// The description of one subindex.
struct CANopenSubindex {
    uint8_t dataType = 0; // CO_DT_*
    uint8_t objectType = CO_OBJECT_VAR;
    uint8_t accessType = CO_ACCESS_RW;
    uint8_t pdoMapping = 0;  // EDS PDOMapping, 0 or 1
    bool notPresent = false; // a placeholder for a gap in the EDS numbering
    std::string name;
    // Room of a VISIBLE_STRING that held a longer text than
    // CO_VISIBLE_STRING_SIZE (0: that size); the length of an OCTET_STRING
    // (0 until a value gave it one).
    uint32_t room = 0;
};

class CCANopenEntry : public CODEntry {
public:
    CCANopenEntry() = default;
    ~CCANopenEntry() override;

    // ----- entry operations -----
    // Fields in file order: attribute byte, PDO direction, display format,
    // object index, data type, number of subentries, name (40 bytes),
    // minimum, maximum, then the data types, object types, access types
    // and PDO mappings of the subindices and the value bytes, each array as
    // a count (16 bits, or 0xFFFF and 32 bits) followed by its bytes.
    // Loading a truncated or inconsistent archive throws std::runtime_error
    // and leaves the entry as it was.
    void Serialize(std::iostream& ar, bool storing) override;
    // DOMAIN objects take the whole file; others the base behaviour.
    bool ReadValueFromFile(std::istream& file) override;
    uint32_t GetSize(uint8_t subindex) const override;
    bool IsSigned(uint8_t subindex) const override;
    bool IsReal(uint8_t subindex) const override;
    uint32_t GetOffset(uint8_t subindex) const override;
    // The grid row: base columns, then 0 "0x%04X", 6 data type of
    // subindex 0, 10 access type text, 11 PDO text (12 columns).
    std::vector<std::string> GetDescriptionTexts() override;
    std::string GetSubindexName(uint8_t subindex) const override;
    void FillDescriptionHeaders() override;
    bool IsDownloadParameter(uint8_t subindex) const override;

    // ----- subindex descriptions -----
    // Replaces all descriptions (one per subindex; a simple variable has one).
    void SetSubindexInfos(std::vector<CANopenSubindex> infos);
    // Appends one description (EDS reader, array extension).
    void AppendSubindexInfo(const CANopenSubindex& info);
    // Sets the description of subindex s, growing the list with default
    // descriptions when s lies beyond it.
    void SetSubindexInfo(uint8_t subindex, const CANopenSubindex& info);
    size_t GetSubindexInfoCount() const;
    // The description of a subindex. For an array, subindices beyond the
    // described ones take the data type and access type of subindex 1;
    // otherwise beyond the list: data type 0 (size 0), not present.
    CANopenSubindex GetSubindexInfo(uint8_t subindex) const;
    uint8_t GetSubDataType(uint8_t subindex) const { return GetSubindexInfo(subindex).dataType; }
    uint8_t GetAccessType(uint8_t subindex) const { return GetSubindexInfo(subindex).accessType; }
    bool IsNotPresent(uint8_t subindex) const { return GetSubindexInfo(subindex).notPresent; }
    bool IsDomain() const { return GetSubDataType(0) == CO_DT_DOMAIN; }
    // Number of subindices that hold a value: number of subentries, or 1.
    uint16_t GetSubindexCount() const;

    // ----- object-level fields -----
    uint8_t GetObjectType() const;
    void SetObjectType(uint8_t type);
    uint8_t GetPdoDirection() const;
    void SetPdoDirection(uint8_t direction);
    // "Sub %d: RPDO%d" / "Sub %d: TPDO%d" items joined by " / ".
    std::string GetPdoText() const;
    void AddPdoText(const std::string& item);
    void ClearPdoText();

    // Default value from the EDS: numeric, or a text for string types.
    void SetDefaultNumeric(uint32_t value);
    void SetDefaultText(const std::string& text); // keeps CO_DEFAULT_TEXT_MAX bytes
    bool HasNumericDefault() const;
    uint32_t GetDefaultNumeric() const;
    std::string GetDefaultText() const;

    // ----- values -----
    // Value preparation before the values are read: every subindex gets
    // zeroed storage of its size, without a write request.
    void PrepareValues();
    // Stores an uploaded value of `length` bytes into a subindex: a
    // VISIBLE_STRING is padded with zeros to its room, and a longer one
    // widens its room to its length; an OCTET_STRING takes its length as
    // it is (both at most CO_DOMAIN_BUFFER_SIZE, beyond which they are cut
    // with a trace line); DOMAIN objects take all bytes, numbers their size. False (nothing stored) when the subindex lies
    // outside the described ones.
    bool StoreUploadedValue(uint8_t subindex, const uint8_t* data, size_t length);
    // Grows an array by the next subindex (data type of subindex 1, RW,
    // no PDO mapping) and stores its value. False when this is no array or
    // the subindex is not the next one.
    bool ExtendArray(uint8_t subindex, const uint8_t* data, size_t length);
    // The bytes a download of a subindex sends: numbers their size, a
    // VISIBLE_STRING its text up to the first NUL, a DOMAIN all value
    // bytes. Empty when the size of the subindex is unknown (data type
    // without a size): such a value is never sent as a guess.
    std::vector<uint8_t> GetDownloadBytes(uint8_t subindex) const;

    // ----- helpers -----
    // Size in bytes of a data type (DOMAIN: domainLength; unknown: 0).
    static uint32_t SizeOfDataType(uint16_t dataType, size_t domainLength = 0);
    static bool IsPdoMappingObject(uint16_t index);
    static const char* AccessTypeText(uint8_t accessType); // "RO" ... "CONST", "" else

private:
    uint32_t sizeLocked(uint8_t subindex) const;
    // Gives a VISIBLE_STRING or OCTET_STRING subindex `room` bytes, its
    // value bytes too (the bytes behind it move).
    void resizeLocked(uint8_t subindex, uint32_t room);
    CANopenSubindex infoLocked(uint8_t subindex) const;

    // Guarded by m_valueLock of the base.
    std::vector<CANopenSubindex> m_subs;
    std::string m_pdoText;
    std::string m_defaultText;
    uint32_t m_defaultNumeric = 0;
    bool m_defaultIsNumeric = true;
    uint8_t m_objectType = CO_OBJECT_VAR;
    uint8_t m_pdoDirection = CO_PDO_NONE;
};
