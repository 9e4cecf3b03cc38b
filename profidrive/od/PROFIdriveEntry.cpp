#include "profidrive/od/PROFIdriveEntry.h"

#include <bit>
#include <cstring>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "platform/Prompts.h"
#include "platform/Text.h"
#include "profidrive/drive/PROFIdriveFirmware.h"
#include "profidrive/channel/ParameterChannel.h"
#include "trace/Trace.h"

namespace {

uint32_t be(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

void putRaw(std::ostream& ar, uint32_t v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        ar.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t getRaw(std::istream& ar, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const int c = ar.get();
        if (c == std::char_traits<char>::eof())
            throw std::runtime_error("CPROFIdriveEntry: archive ends early");
        v |= static_cast<uint32_t>(c & 0xFF) << (8 * i);
    }
    return v;
}

} // namespace

CPROFIdriveEntry::~CPROFIdriveEntry() = default;

uint32_t CPROFIdriveEntry::SizeOfDataType(uint8_t type) {
    return static_cast<uint32_t>(profidrive::DataTypeBytes(type));
}

bool CPROFIdriveEntry::IsSignedDataType(uint8_t type) { return type == 2 || type == 3 || type == 4 || type == 42; }

uint32_t CPROFIdriveEntry::GetSize(uint8_t) const { return SizeOfDataType(GetPDDataType()); }
bool CPROFIdriveEntry::IsSigned(uint8_t) const { return IsSignedDataType(GetPDDataType()); }
bool CPROFIdriveEntry::IsReal(uint8_t) const { return GetPDDataType() == 8; }
uint32_t CPROFIdriveEntry::GetOffset(uint8_t subindex) const { return GetSize(subindex) * subindex; }

uint16_t CPROFIdriveEntry::GetElementCount() const {
    const uint16_t n = GetNumberOfElements();
    return n == 0 ? 1 : n;
}

float CPROFIdriveEntry::GetStdFactor() const { return std::bit_cast<float>(m_factorBits.load()); }
uint16_t CPROFIdriveEntry::GetVarAttribute() const { return m_varAttribute.load(); }
uint16_t CPROFIdriveEntry::GetPZDReference() const { return m_pzdReference.load(); }
uint16_t CPROFIdriveEntry::GetPZDNormalisation() const { return m_pzdNormalisation.load(); }

bool CPROFIdriveEntry::SetDescription(const uint8_t* d, size_t length) {
    if (!d || length < PD_DESCRIPTION_BYTES)
        return false;
    SetDataType(static_cast<uint16_t>(be(d, 2)));
    SetNumberOfElements(static_cast<uint16_t>(be(d + 2, 2)));
    m_factorBits.store(be(d + 4, 4));
    m_varAttribute.store(static_cast<uint16_t>(be(d + 8, 2)));
    // The name field is 16 characters, padded with blanks or NULs; bytes of
    // a drive are Windows text.
    std::string name(reinterpret_cast<const char*>(d + 14), PD_DRIVE_NAME_CHARS);
    if (size_t nul = name.find('\0'); nul != std::string::npos)
        name.resize(nul);
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    SetName(plat::toUtf8FromWindowsText(name));
    SetMinimum(static_cast<int32_t>(be(d + 30, 4)));
    SetMaximum(static_cast<int32_t>(be(d + 34, 4)));
    m_pzdReference.store(static_cast<uint16_t>(be(d + 42, 2)));
    m_pzdNormalisation.store(static_cast<uint16_t>(be(d + 44, 2)));
    return true;
}

void CPROFIdriveEntry::PrepareValues() {
    const size_t bytes = static_cast<size_t>(GetElementSize()) * GetElementCount();
    SetValueBytes(std::vector<uint8_t>(bytes, 0));
    SetValueTexts(BuildValueTexts());
}

bool CPROFIdriveEntry::StoreElementBigEndian(uint16_t element, const uint8_t* bytes) {
    const uint32_t size = GetElementSize();
    if (!bytes || size == 0)
        return false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_valueLock);
        const size_t offset = static_cast<size_t>(size) * element;
        if (offset + size > m_valueBytes.size())
            return false;
        for (uint32_t i = 0; i < size; ++i)
            m_valueBytes[offset + i] = bytes[size - 1 - i];
    }
    SetValueTexts(BuildValueTexts());
    return true;
}

bool CPROFIdriveEntry::IsDownloadParameter(uint8_t subindex) const {
    const uint16_t pnu = GetNumber();
    const bool result = (GetID() & (PD_ID_READ_ONLY | PD_ID_RESET_ONLY)) == 0 && pnu != 880 && pnu != 918 &&
                        pnu != 927 && pnu != 967 && pnu != 970 && pnu != 971;
    Trace("\r\nCPROFIdriveEntry::IsDownloadParameter(): PNU=%d, Sub=%d: Result=%d", pnu, subindex, result ? 1 : 0);
    return result;
}

bool CPROFIdriveEntry::ReadValueFromFile(std::istream& file) {
    if (GetNumber() != profidrive::kFirmwarePnu)
        return CODEntry::ReadValueFromFile(file);
    // A file too large to send is counted, not kept.
    std::vector<uint8_t> image;
    size_t total = 0;
    char chunk[4096];
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        const auto n = static_cast<size_t>(file.gcount());
        total += n;
        if (image.size() <= profidrive::kFirmwareMaxImageBytes)
            image.insert(image.end(), chunk, chunk + n);
    }
    const profidrive::FirmwareImageCheck check = profidrive::CheckFirmwareImage(image);
    if (check.problem != profidrive::FirmwareImageProblem::None) {
        const std::string message = profidrive::FirmwareImageMessage(check, total);
        Trace("\r\nReadValueFromFile(): Object 0x%04x: %s", GetNumber(), message.c_str());
        plat::prompts().messageBox(message, "", plat::MB_OK | plat::MB_ICONERROR);
        return false;
    }
    Trace("\r\nReadValueFromFile(): Object 0x%04x, Size = %d\r\n", GetNumber(), static_cast<int>(image.size()));
    SetValueBytes(std::move(image));
    return true;
}

int CPROFIdriveEntry::Find(const std::string& text) const {
    const std::vector<uint8_t> bytes = GetValueBytes();
    int at = -1;
    if (!text.empty() && text.size() <= bytes.size()) {
        for (size_t i = 0; i + text.size() <= bytes.size(); ++i) {
            if (std::memcmp(bytes.data() + i, text.data(), text.size()) == 0) {
                at = static_cast<int>(i);
                break;
            }
        }
    }
    if (at >= 0)
        Trace("\r\nCPROFIdriveEntry::Find():%s gefunden bei %d", text.c_str(), at);
    else
        Trace("\r\nCPROFIdriveEntry::Find:%s nicht gefunden", text.c_str());
    return at;
}

void CPROFIdriveEntry::FillDescriptionHeaders() {
    SetDescriptionHeaders({"PNU", "Name", "Subindex", "Wert", "Format", "Zyklisch", "ID", "Anzahl El.", "Min. Wert",
                           "Max. Wert", "Std. Factor", "Attribut", "PZD Ref.", "PZD Normal."});
}

std::vector<std::string> CPROFIdriveEntry::GetDescriptionTexts() {
    std::vector<std::string> texts = CODEntry::GetDescriptionTexts();
    auto put = [&texts](size_t column, std::string text) {
        if (column < texts.size())
            texts[column] = std::move(text);
    };
    put(3, GetValueAsString(GetSubindex()));
    const uint8_t fmt = GetDisplayFormat();
    put(4, fmt < 5 ? g_displayFormatNames[fmt] : "");
    put(5, plat::format("%d", GetCyclic()));
    put(10, plat::format("%f", static_cast<double>(GetStdFactor())));
    put(11, plat::format("0x%04x", GetVarAttribute()));
    put(12, plat::format("%d", GetPZDReference()));
    put(13, plat::format("%d", GetPZDNormalisation()));
    return texts;
}

void CPROFIdriveEntry::Serialize(std::iostream& ar, bool storing) {
    if (storing) {
        putRaw(ar, GetNumber(), 2);
        putRaw(ar, GetID(), 2);
        putRaw(ar, GetNumberOfElements(), 2);
        putRaw(ar, m_factorBits.load(), 4);
        putRaw(ar, GetVarAttribute(), 2);
        char name[OD_ENTRY_NAME_MAX] = {};
        const std::string n = plat::utf8Prefix(GetName(), sizeof name, sizeof name);
        std::memcpy(name, n.data(), n.size());
        ar.write(name, sizeof name);
        putRaw(ar, static_cast<uint32_t>(GetMinimum()), 4);
        putRaw(ar, static_cast<uint32_t>(GetMaximum()), 4);
        putRaw(ar, GetPZDReference(), 2);
        putRaw(ar, GetPZDNormalisation(), 2);
        putRaw(ar, GetCyclic(), 1);
        putRaw(ar, GetDisplayFormat(), 1);
        const std::vector<uint8_t> bytes = GetValueBytes();
        putRaw(ar, static_cast<uint32_t>(bytes.size()), 4);
        ar.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return;
    }
    // Everything is read before anything is stored.
    const auto pnu = static_cast<uint16_t>(getRaw(ar, 2));
    const auto id = static_cast<uint16_t>(getRaw(ar, 2));
    const auto elements = static_cast<uint16_t>(getRaw(ar, 2));
    const uint32_t factor = getRaw(ar, 4);
    const auto attribute = static_cast<uint16_t>(getRaw(ar, 2));
    char name[OD_ENTRY_NAME_MAX + 1] = {};
    ar.read(name, OD_ENTRY_NAME_MAX);
    if (ar.gcount() != static_cast<std::streamsize>(OD_ENTRY_NAME_MAX))
        throw std::runtime_error("CPROFIdriveEntry: archive ends early");
    const auto low = static_cast<int32_t>(getRaw(ar, 4));
    const auto high = static_cast<int32_t>(getRaw(ar, 4));
    const auto ref = static_cast<uint16_t>(getRaw(ar, 2));
    const auto norm = static_cast<uint16_t>(getRaw(ar, 2));
    const auto cyclic = static_cast<uint8_t>(getRaw(ar, 1));
    const auto display = static_cast<uint8_t>(getRaw(ar, 1));
    const uint32_t count = getRaw(ar, 4);
    const uint32_t expected = SizeOfDataType(static_cast<uint8_t>(id & 0xFF)) * (elements ? elements : 1u);
    if (count != expected)
        throw std::runtime_error("CPROFIdriveEntry: value bytes do not match the description");
    std::vector<uint8_t> bytes(count);
    ar.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    if (ar.gcount() != static_cast<std::streamsize>(count))
        throw std::runtime_error("CPROFIdriveEntry: archive ends early");
    SetNumber(pnu);
    SetDataType(id);
    SetNumberOfElements(elements);
    m_factorBits.store(factor);
    m_varAttribute.store(attribute);
    SetName(name);
    SetMinimum(low);
    SetMaximum(high);
    m_pzdReference.store(ref);
    m_pzdNormalisation.store(norm);
    SetCyclic(cyclic);
    SetDisplayFormat(display < 5 ? display : DISPLAY_FORMAT_DECIMAL);
    SetValueBytes(std::move(bytes));
    SetValueTexts(BuildValueTexts());
}
