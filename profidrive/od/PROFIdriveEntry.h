// One parameter of a PROFIdrive drive: the entry of the directory base plus
// what the drive's 46-byte description says about it (identifier, number of
// elements, standardisation factor, variable attribute, limits, the
// normalisation fields) and how it takes part in the process data.
//
// Layout of the value bytes: the elements one after the other, each as long
// as the data type says (GetSize), little-endian like every entry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "objectdirectory/ODEntry.h"

// The description as the drive sends it (attribute 0x20, subindex 0).
inline constexpr size_t PD_DESCRIPTION_BYTES = 46;
// Characters of the name the drive supplies.
inline constexpr size_t PD_DRIVE_NAME_CHARS = 16;

// Identifier flags (bits 8-15 of the ID).
inline constexpr uint16_t PD_ID_READ_ONLY = 0x0200;
inline constexpr uint16_t PD_ID_RESET_ONLY = 0x2000;
inline constexpr uint16_t PD_ID_ARRAY = 0x4000;

class CPROFIdriveEntry : public CODEntry {
public:
    CPROFIdriveEntry() = default;
    explicit CPROFIdriveEntry(uint16_t pnu) { SetNumber(pnu); }
    ~CPROFIdriveEntry() override;

    static const char* RuntimeClassName() { return "CPROFIdriveEntry"; }

    // ----- entry operations -----
    // Fields in file order: PNU, ID, number of elements, factor (float
    // bits), variable attribute, name (40 bytes), limits, PZD reference and
    // normalisation, cyclic direction, display format, then the value bytes
    // as a 32-bit count and the bytes. Loading a truncated archive throws
    // std::runtime_error and leaves the entry as it was.
    void Serialize(std::iostream& ar, bool storing) override;
    uint32_t GetSize(uint8_t subindex) const override;
    bool IsSigned(uint8_t subindex) const override;
    bool IsReal(uint8_t subindex) const override;
    uint32_t GetOffset(uint8_t subindex) const override;
    // The grid row: the base columns, 3 value, 4 format, 5 cyclic, 6 the
    // ID, 10 "%f" factor, 11 "0x%04x" attribute, 12 and 13 "%d".
    std::vector<std::string> GetDescriptionTexts() override;
    std::string GetSubindexName(uint8_t) const override { return {}; }
    void FillDescriptionHeaders() override;
    bool IsDownloadParameter(uint8_t subindex) const override;
    // For the firmware parameter P880: the whole file becomes the value,
    // once it passed the firmware image check (drive/PROFIdriveFirmware.h);
    // otherwise a message box tells why and the value stays. Other
    // entries read as many bytes as their value holds.
    bool ReadValueFromFile(std::istream& file) override;

    // ----- description -----
    // Fills the fields from the 46 description bytes (big-endian); false
    // (nothing changed) when fewer bytes came.
    bool SetDescription(const uint8_t* bytes, size_t length);
    uint16_t GetID() const { return GetDataType(); }
    uint8_t GetPDDataType() const { return static_cast<uint8_t>(GetDataType() & 0xFF); }
    float GetStdFactor() const;
    uint16_t GetVarAttribute() const;
    uint16_t GetPZDReference() const;
    uint16_t GetPZDNormalisation() const;
    // Bytes of one element of this parameter (its data type); 0 unknown.
    uint8_t GetElementSize() const { return static_cast<uint8_t>(SizeOfDataType(GetPDDataType())); }
    // Elements that hold a value: the number of elements, or 1.
    uint16_t GetElementCount() const;
    bool IsControlOrStatusWord() const { return m_controlOrStatus.load(); }
    void SetControlOrStatusWord(bool mark) { m_controlOrStatus.store(mark); }

    // ----- values -----
    // Zeroed storage for every element (before the values are read).
    void PrepareValues();
    // Stores one element received big-endian; false when it lies beyond
    // the value bytes. The value texts are rebuilt.
    bool StoreElementBigEndian(uint16_t element, const uint8_t* bytes);
    // Index of the first place at which the value bytes hold the text, -1.
    int Find(const std::string& text) const;

    static uint32_t SizeOfDataType(uint8_t dataType);
    static bool IsSignedDataType(uint8_t dataType);

private:
    std::atomic<uint32_t> m_factorBits{0x3F800000}; // 1.0f
    std::atomic<uint16_t> m_varAttribute{0};
    std::atomic<uint16_t> m_pzdReference{0};
    std::atomic<uint16_t> m_pzdNormalisation{0};
    std::atomic<bool> m_controlOrStatus{false};
};
