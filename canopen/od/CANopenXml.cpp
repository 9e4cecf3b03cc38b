// CANopen parameters in object directory files, and the export of a
// directory as a device configuration file.
#include "canopen/od/CANopenXml.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "canopen/od/CANopenEntry.h"
#include "canopen/od/CANopenOD.h"
#include "platform/Prompts.h"
#include "settings/Language.h"
#include "trace/Trace.h"

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

bool parseHex(const std::string& text, uint32_t& value) {
    if (text.empty())
        return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool parseDec(const std::string& text, uint32_t& value) {
    if (text.empty())
        return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

const char* accessText(uint8_t access) {
    switch (access) {
    case CO_ACCESS_RO:
        return "ro";
    case CO_ACCESS_WO:
        return "wo";
    case CO_ACCESS_RW:
        return "rw";
    case CO_ACCESS_CONST:
        return "const";
    default:
        return "";
    }
}

uint8_t accessCode(const std::string& text) {
    if (text == "ro")
        return CO_ACCESS_RO;
    if (text == "wo")
        return CO_ACCESS_WO;
    if (text == "rw")
        return CO_ACCESS_RW;
    if (text == "const")
        return CO_ACCESS_CONST;
    return 255;
}

// The first 16 characters, tabs counted as blanks.
std::string comparable(const std::string& name) {
    std::string s = name.substr(0, 16);
    std::replace(s.begin(), s.end(), '\t', ' ');
    return s;
}

// Records a problem of one parameter: error record and trace line.
void report(CObjectDirectory& od, uint16_t index, const std::string& name, const std::string& message) {
    od.AddError(index, name, message);
    Trace("\r\nParameter 0x%04x: %s", index, message.c_str());
}

// The bytes of a subindex, bounded by the value bytes the entry holds.
std::vector<uint8_t> subindexBytes(const CCANopenEntry& entry, uint8_t subindex) {
    const std::vector<uint8_t> all = entry.GetValueBytes();
    const size_t offset = entry.GetOffset(subindex);
    const size_t size = entry.GetSize(subindex);
    if (offset >= all.size())
        return {};
    return std::vector<uint8_t>(all.begin() + offset, all.begin() + std::min(all.size(), offset + size));
}

} // namespace

// ----- writing -----

std::vector<std::string> CCANopenXMLFamily::ParameterAttributes() const {
    return {"ParameterNumber", "Name", "SubNumber", "ObjectType"};
}

std::vector<std::pair<std::string, std::string>> CCANopenXMLFamily::RootAttributes(CObjectDirectory& od) {
    auto* co = dynamic_cast<CCANopenOD*>(&od);
    std::string name;
    uint32_t revision = 0;
    if (co) {
        name = co->GetEdsProductName();
        revision = co->GetEdsRevisionNumber();
        // Online, the identity the selected slave reported.
        if (CObjectDirectory::GetBusInterface() != CO_BUS_INTERFACE_OFFLINE)
            if (auto slave = co->FindSlave(co->GetSlaveAddress())) {
                name = slave->deviceName;
                revision = slave->revisionNumber;
            }
    }
    return {{"ProductName", name}, {"EDSRevisionNumber", format("%08X", revision)}};
}

bool CCANopenXMLFamily::DescribeEntry(CObjectDirectory&, CODEntry& base, xmlod::ParameterOut& out) {
    auto* entry = dynamic_cast<CCANopenEntry*>(&base);
    if (!entry || entry->IsDomain())
        return false;
    const uint16_t subNumber = entry->GetNumberOfElements();
    out.attributes = {{"ParameterNumber", format("%04X", entry->GetNumber())},
                      {"Name", entry->GetName()},
                      {"SubNumber", format("%d", subNumber == 0 ? 1 : subNumber)},
                      {"ObjectType", format("%02X", entry->GetObjectType())}};
    const uint16_t count = entry->GetSubindexCount();
    for (uint16_t j = 0; j < count && j < 256; ++j) {
        const uint8_t sub = static_cast<uint8_t>(j);
        const CANopenSubindex info = entry->GetSubindexInfo(sub);
        xmlod::ValueOut v;
        v.attributes = {{"Subindex", format("%d", j)},
                        {"Name", entry->GetSubindexName(sub)},
                        {"DataType", format("%04X", info.dataType)},
                        {"AccessType", accessText(info.accessType)}};
        v.dataType = info.dataType;
        const std::vector<uint8_t> bytes = subindexBytes(*entry, sub);
        v.text = xmlod::FormatValue(info.dataType, bytes.data(), bytes.size());
        out.values.push_back(std::move(v));
    }
    return true;
}

// ----- reading -----

int CCANopenXMLFamily::ReadRoot(CObjectDirectory& od, const std::function<std::string(const char*)>& rootAttribute,
                                xmlod::LoadContext& context) {
    auto* co = dynamic_cast<CCANopenOD*>(&od);
    if (!co)
        return xmlod::LOAD_OK;
    const std::string productName = rootAttribute("ProductName");
    uint32_t revision = 0;
    parseHex(rootAttribute("EDSRevisionNumber"), revision);
    if (context.busInterface == CO_BUS_INTERFACE_OFFLINE) {
        co->SetEdsProductName(productName);
        co->SetEdsRevisionNumber(revision);
        return xmlod::LOAD_OK;
    }
    if (context.offline)
        return xmlod::LOAD_OK;
    // Online: the file must describe the connected slave, or the user says so.
    std::string slaveName = co->GetEdsProductName();
    uint32_t slaveRevision = co->GetEdsRevisionNumber();
    if (auto slave = co->FindSlave(co->GetSlaveAddress())) {
        slaveName = slave->deviceName;
        slaveRevision = slave->revisionNumber;
    }
    if (productName != slaveName || revision != slaveRevision) {
        const std::string text =
            settings::english()
                ? format("XML information not identical with slave information !\nXML Name: %s, Name read from slave "
                         "(0x1008): %s\nRev. Number: 0x%08x, rev. no. read from slave (0x1018:3): 0x%08x\nContinue?",
                         productName.c_str(), slaveName.c_str(), revision, slaveRevision)
                : format("XML-Angaben und Slave-Angaben stimmen nicht überein!\nXML-Name: %s, vom Slave gelesen "
                         "(0x1008): %s\nRev. Number: 0x%08x, vom Slave gelesen (0x1018:3): 0x%08x\nTrotzdem "
                         "weitermachen ?",
                         productName.c_str(), slaveName.c_str(), revision, slaveRevision);
        if (plat::prompts().messageBox(text, "XML", plat::MB_YESNO | plat::MB_ICONQUESTION) == plat::IDNO)
            return xmlod::LOAD_DECLINED;
    }
    for (int i = 0; i < od.GetEntryCount(); ++i) {
        auto* entry = dynamic_cast<CCANopenEntry*>(od.GetEntry(i));
        if (entry && !entry->IsDomain() && entry->IsDownloadParameter(CO_WHOLE_OBJECT))
            context.missing.push_back(entry->GetNumber());
    }
    return xmlod::LOAD_OK;
}

std::string CCANopenXMLFamily::FormatTypeMismatchMessage(const CCANopenEntry& driveEntry, uint8_t subindex,
                                                         uint16_t xmlDataType) {
    const uint16_t driveType = driveEntry.GetSubDataType(subindex);
    const std::string text =
        format("%s\r\nSubindex=%d, Type=%d (%s), XML: Type=%d (%s)", xmlod::Message(1056).c_str(), subindex, driveType,
               xmlod::ElementName(driveType).c_str(), xmlDataType, xmlod::ElementName(xmlDataType).c_str());
    Trace("\r\nCXMLProcessor::FormatTypeMismatchMessage():%s", text.c_str());
    return text;
}

int CCANopenXMLFamily::PostProcess(CObjectDirectory& od, const xmlod::ParameterData& parameter,
                                   xmlod::LoadContext& context) {
    const auto& a = parameter.attributes;
    const auto& records = parameter.values;
    // 1. The entry the file describes.
    uint32_t index = 0, subNumber = 0, objectType = 0;
    parseHex(a[0], index);
    parseDec(a[2], subNumber);
    parseHex(a[3], objectType);
    auto xmlEntry = std::make_unique<CCANopenEntry>();
    xmlEntry->SetNumber(static_cast<uint16_t>(index));
    xmlEntry->SetName(a[1]);
    xmlEntry->SetNumberOfElements(static_cast<uint16_t>(subNumber));
    if (GetTraceLevel() >= 5)
        Trace("\r\npostProcessCANopenParameter(): Parameter 0x%04x, Subnumber=%d, ObjType=%d", index, subNumber,
              objectType);
    const uint16_t number = static_cast<uint16_t>(index);
    auto fail = [&](const std::string& name, const std::string& message, int result) {
        report(od, number, name, message);
        context.RemoveMissing(number);
        return result;
    };

    // 2.
    if (subNumber != records.size())
        return fail(xmlEntry->GetName(),
                    format("%s\r\nXML Subnumber: %d, XML  Parameter Values: %d", xmlod::Message(1058).c_str(),
                           subNumber, static_cast<int>(records.size())),
                    xmlod::LOAD_INCONSISTENT);

    // 3. The descriptions of the subindices, in file order; every record
    // names a subindex the entry has, or the values would land outside it.
    std::vector<CANopenSubindex> infos;
    std::vector<uint8_t> subindices;
    for (const xmlod::ValueRecord& r : records) {
        uint32_t dataType = 0, sub = 0;
        parseHex(r.dataType, dataType);
        const bool subOk = parseDec(r.subindex, sub) && sub < std::max<uint32_t>(subNumber, 1);
        if (!subOk)
            return fail(xmlEntry->GetName(),
                        format("%s\r\nSubindex: %s, XML Subnumber: %d", xmlod::Message(1058).c_str(),
                               r.subindex.c_str(), subNumber),
                        xmlod::LOAD_INCONSISTENT);
        CANopenSubindex info;
        info.dataType = dataType <= 0xFF ? static_cast<uint8_t>(dataType) : 0;
        info.accessType = accessCode(r.accessType);
        info.objectType = CO_OBJECT_VAR;
        info.name = r.name;
        infos.push_back(info);
        subindices.push_back(static_cast<uint8_t>(sub));
        if (GetTraceLevel() >= 5)
            Trace("\r\npostProcessCANopenParameter(): Parameter 0x%04x:%d: AccessType=%d, DataType=%d", index, sub,
                  info.accessType, info.dataType);
    }
    // Described in subindex order, whatever order the records have.
    std::vector<CANopenSubindex> ordered(std::max<uint32_t>(subNumber, 1));
    for (size_t j = 0; j < infos.size(); ++j)
        ordered[subindices[j]] = infos[j];
    xmlEntry->SetSubindexInfos(ordered);
    if (!ordered.empty())
        xmlEntry->SetDataType(ordered[0].dataType);

    // 4.
    switch (objectType) {
    case CO_OBJECT_VAR:
        if (subNumber > 1)
            return fail(xmlEntry->GetName(), format("%s %d", xmlod::Message(1055).c_str(), subNumber),
                        xmlod::LOAD_INCONSISTENT);
        if (records.size() > 1)
            return fail(xmlEntry->GetName(), xmlod::Message(1057), xmlod::LOAD_INCONSISTENT);
        xmlEntry->SetNumberOfElements(0);
        break;
    case CO_OBJECT_ARRAY:
    case CO_OBJECT_RECORD:
        break;
    default:
        return fail(xmlEntry->GetName(), format("%s: 0x%02X", xmlod::Message(1068).c_str(), objectType),
                    xmlod::LOAD_INVALID);
    }
    xmlEntry->SetObjectType(static_cast<uint8_t>(objectType));

    // A value text parsed by a data type: an octet string as long as its
    // digits say, a text at least as long as the usual room; nothing when
    // the record's element is of another type or its text is no value of
    // the type (which must never become a silent zero).
    auto valueOf = [](const xmlod::ValueRecord& record, uint16_t type) -> std::optional<std::vector<uint8_t>> {
        std::vector<uint8_t> buffer;
        size_t length = 0;
        if (record.element != xmlod::ElementName(type) || !xmlod::ParseValue(type, record.text, buffer, length))
            return std::nullopt;
        if (type == CO_DT_OCTET_STRING)
            buffer.resize(length);
        else if (type == CO_DT_VISIBLE_STRING)
            buffer.resize(std::max<size_t>(length, CO_VISIBLE_STRING_SIZE));
        return buffer;
    };
    auto notAValue = [&](const xmlod::ValueRecord& record, uint8_t sub, uint16_t type) {
        const std::string found =
            record.element == xmlod::ElementName(type) ? "\"" + record.text + "\"" : record.element;
        return format("%s\r\nSubindex=%d, Type=%d (%s), XML: %s", xmlod::Message(1056).c_str(), sub, type,
                      xmlod::ElementName(type).c_str(), found.c_str());
    };

    if (context.offline) {
        // 5, 7. The entry joins the directory and takes the file's values;
        // a text longer than the usual room and an octet string take the
        // room their value needs.
        std::vector<std::vector<uint8_t>> values(records.size());
        for (size_t j = 0; j < records.size(); ++j) {
            std::optional<std::vector<uint8_t>> value = valueOf(records[j], infos[j].dataType);
            if (!value)
                return fail(xmlEntry->GetName(), notAValue(records[j], subindices[j], infos[j].dataType),
                            xmlod::LOAD_INVALID);
            values[j] = std::move(*value);
            CANopenSubindex& info = ordered[subindices[j]];
            if (info.dataType == CO_DT_OCTET_STRING ||
                (info.dataType == CO_DT_VISIBLE_STRING && values[j].size() > CO_VISIBLE_STRING_SIZE))
                info.room = static_cast<uint32_t>(values[j].size());
        }
        xmlEntry->SetSubindexInfos(ordered);
        CCANopenEntry* entry = xmlEntry.get();
        for (const CANopenSubindex& info : ordered)
            if (info.dataType == CO_DT_VISIBLE_STRING)
                entry->SetDisplayFormat(DISPLAY_FORMAT_STRING);
        // The value bytes in subindex order, each subindex as long as its
        // data type says; a text never writes beyond its own room.
        std::vector<uint8_t> bytes;
        for (size_t s = 0; s < ordered.size(); ++s) {
            const uint32_t size = entry->GetSize(static_cast<uint8_t>(s));
            std::vector<uint8_t> element(size, 0);
            for (size_t j = 0; j < records.size(); ++j)
                if (subindices[j] == s)
                    std::copy_n(values[j].begin(), std::min<size_t>(size, values[j].size()), element.begin());
            bytes.insert(bytes.end(), element.begin(), element.end());
        }
        entry->SetValueBytes(std::move(bytes));
        entry->SetValueTexts(entry->BuildValueTexts());
        od.AddEntry(xmlEntry.release());
        return xmlod::LOAD_OK;
    }

    // 6. Online: compare with the drive's entry.
    auto* driveEntry = dynamic_cast<CCANopenEntry*>(od.FindEntry(number));
    if (!driveEntry) {
        od.AddError(number, std::string(), xmlod::Message(1063));
        Trace("\r\n%s -> Parameter 0x%04X", xmlod::Message(1063).c_str(), number);
        return xmlod::LOAD_OK;
    }
    context.RemoveMissing(number);
    if (driveEntry->GetNumberOfElements() != xmlEntry->GetNumberOfElements()) {
        report(od, number, driveEntry->GetName(),
               format("%s\r\nNumber of Elements XML: %d Drive: %d", xmlod::Message(1069).c_str(),
                      xmlEntry->GetNumberOfElements(), driveEntry->GetNumberOfElements()));
        return xmlod::LOAD_OK;
    }
    if (comparable(driveEntry->GetName()) != comparable(xmlEntry->GetName())) {
        const std::string message = format("%s:\r\nName XML: %s Drive: %s", xmlod::Message(1064).c_str(),
                                           xmlEntry->GetName().c_str(), driveEntry->GetName().c_str());
        od.AddError(number, driveEntry->GetName(), message);
        Trace("\r\nParameter 0x%04X: %s", number, message.c_str());
        return xmlod::LOAD_DIFFERENT_DESCRIPTION;
    }
    if (driveEntry->IsDomain() || number == 0x1003 || number == 0x1010 || number == 0x1011 || number == 0x6040)
        return xmlod::LOAD_OK;
    for (size_t j = 0; j < records.size(); ++j) {
        const uint8_t sub = subindices[j];
        if (!driveEntry->IsDownloadParameter(sub))
            continue;
        const uint16_t xmlType = infos[j].dataType;
        const uint16_t driveType = driveEntry->GetSubDataType(sub);
        if (GetTraceLevel() >= 5)
            Trace(
                "\r\npostProcessCANopenParameter(): 0x%04x:%d, XML:DataTypes.GetAt(j)=%d,ONLINE:DataTypes.GetAt(j)=%d",
                number, sub, xmlType, driveType);
        if (xmlType != driveType && xmlEntry->IsDownloadParameter(sub)) {
            report(od, number, driveEntry->GetName(), FormatTypeMismatchMessage(*driveEntry, sub, xmlType));
            return xmlod::LOAD_INVALID;
        }
    }

    // 7. The file's values become the drive entry's value bytes, each
    // subindex at its own place and no longer than its room.
    std::vector<uint8_t> bytes = driveEntry->GetValueBytes();
    for (size_t j = 0; j < records.size(); ++j) {
        const uint8_t sub = subindices[j];
        const uint16_t type = driveEntry->GetSubDataType(sub);
        const uint32_t size = driveEntry->GetSize(sub);
        const size_t offset = driveEntry->GetOffset(sub);
        if (size == 0 || type == CO_DT_DOMAIN)
            continue;
        const std::optional<std::vector<uint8_t>> value = valueOf(records[j], type);
        if (!value) {
            report(od, number, driveEntry->GetName(), notAValue(records[j], sub, type));
            continue;
        }
        const std::vector<uint8_t>& buffer = *value;
        if (type == CO_DT_VISIBLE_STRING)
            driveEntry->SetDisplayFormat(DISPLAY_FORMAT_STRING);
        if (offset + size > bytes.size())
            bytes.resize(offset + size, 0);
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), size, uint8_t{0});
        std::copy_n(buffer.begin(), std::min<size_t>(size, buffer.size()),
                    bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        if (GetTraceLevel() >= 5) {
            Trace("\r\npostProcessCANopenParameter(): Parameter 0x%04X, Sub %d, Size = %d\r\n", number, sub, size);
            std::string shown;
            for (uint32_t k = 0; k < size && k < buffer.size(); ++k)
                shown += format("0x%02x ", buffer[k]);
            Trace("\r\npostProcessCANopenParameter: Parameter 0x%04X:%d, Value: %s", number, sub, shown.c_str());
        }
    }
    driveEntry->SetValueBytes(std::move(bytes));
    driveEntry->SetValueTexts(driveEntry->BuildValueTexts());
    return xmlod::LOAD_OK;
}

// ----- registration -----

void RegisterCANopenXML() {
    static std::once_flag once;
    std::call_once(once, [] {
        CXMLProcessor::RegisterFamily(OD_TYPE_CANOPEN, std::make_shared<CCANopenXMLFamily>());
        CObjectDirectory::SetXMLLoader(
            [](CObjectDirectory& od, const std::string& path) { return CXMLProcessor::LoadXML(od, path); });
    });
    if (!ODFactory::IsRegistered(CO_BUS_INTERFACE_OFFLINE))
        ODFactory::Register(
            CO_BUS_INTERFACE_OFFLINE, [] { return new CCANopenOD(); }, ODWorkerRoutine());
}

// ----- device configuration file -----

namespace {

std::string dcfValue(const CCANopenEntry& entry, uint8_t sub) {
    const uint16_t type = entry.GetSubDataType(sub);
    const std::vector<uint8_t> b = subindexBytes(entry, sub);
    uint32_t u = 0;
    for (size_t i = 0; i < 4 && i < b.size(); ++i)
        u |= static_cast<uint32_t>(b[i]) << (8 * i);
    switch (type) {
    case CO_DT_BOOLEAN:
    case CO_DT_UNSIGNED8:
    case CO_DT_UNSIGNED16:
    case CO_DT_UNSIGNED32:
        return format("0x%X", u);
    case CO_DT_INTEGER8:
        return format("%d", static_cast<int8_t>(u));
    case CO_DT_INTEGER16:
        return format("%d", static_cast<int16_t>(u));
    case CO_DT_INTEGER32:
        return format("%d", static_cast<int32_t>(u));
    case CO_DT_REAL32:
    case CO_DT_VISIBLE_STRING:
    case CO_DT_OCTET_STRING:
        return xmlod::FormatValue(type, b.data(), b.size());
    default:
        return {};
    }
}

const char* dcfAccess(uint8_t access) {
    switch (access) {
    case CO_ACCESS_RO:
        return "ro";
    case CO_ACCESS_WO:
        return "wo";
    case CO_ACCESS_CONST:
        return "const";
    default:
        return "rw";
    }
}

constexpr unsigned kBitRates[] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};

// A device configuration file is a list of lines, and a value runs to the
// end of its line: CiA 306 has no escape for a line break inside one. A
// text with CR or LF would end its key there and could open a section of
// its own, so the file is refused instead; the first such text is named.
class DcfText {
public:
    const std::string& operator()(const std::string& section, const char* key, const std::string& text) {
        if (m_refused.empty() && text.find_first_of("\r\n") != std::string::npos)
            m_refused = "[" + section + "] " + key;
        return text;
    }
    const std::string& refused() const { return m_refused; }

private:
    std::string m_refused;
};

void writeSub(std::ostringstream& out, DcfText& text, const CCANopenEntry& entry, uint8_t sub,
              const std::string& section, const std::string& name, bool withDefault) {
    const CANopenSubindex info = entry.GetSubindexInfo(sub);
    out << "[" << section << "]\r\n";
    out << "ParameterName=" << text(section, "ParameterName", name) << "\r\n";
    out << "ObjectType=0x7\r\n";
    out << format("DataType=0x%04X\r\n", info.dataType);
    out << "AccessType=" << dcfAccess(info.accessType) << "\r\n";
    if (withDefault) {
        if (entry.HasNumericDefault() && info.dataType != CO_DT_VISIBLE_STRING)
            out << format("DefaultValue=0x%X\r\n", entry.GetDefaultNumeric());
        else
            out << "DefaultValue=" << text(section, "DefaultValue", entry.GetDefaultText()) << "\r\n";
    }
    out << "PDOMapping=" << static_cast<int>(info.pdoMapping) << "\r\n";
    out << "ParameterValue=" << text(section, "ParameterValue", dcfValue(entry, sub)) << "\r\n\r\n";
}

} // namespace

int ExportDCF(CObjectDirectory& od, const std::string& path) {
    auto* co = dynamic_cast<CCANopenOD*>(&od);
    if (!co)
        return -1;
    Trace("\r\nExportDCF(): %s", path.c_str());
    std::string productName = co->GetEdsProductName();
    uint32_t revision = co->GetEdsRevisionNumber(), vendor = 0, product = 0;
    if (auto slave = co->FindSlave(co->GetSlaveAddress())) {
        productName = slave->deviceName;
        revision = slave->revisionNumber;
        vendor = slave->vendorId;
        product = slave->productCode;
    }
    DcfText text;
    std::vector<uint16_t> mandatory, optional, manufacturer;
    std::ostringstream objects;
    for (int i = 0; i < od.GetEntryCount(); ++i) {
        auto* entry = dynamic_cast<CCANopenEntry*>(od.GetEntry(i));
        if (!entry || entry->IsDomain())
            continue;
        const uint16_t index = entry->GetNumber();
        if (index == 0x1000 || index == 0x1001 || index == 0x1018)
            mandatory.push_back(index);
        else if (index >= 0x2000 && index < 0x6000)
            manufacturer.push_back(index);
        else
            optional.push_back(index);
        const std::string section = format("%04X", index);
        if (entry->GetObjectType() == CO_OBJECT_VAR || entry->GetNumberOfElements() == 0) {
            writeSub(objects, text, *entry, 0, section, entry->GetName(), true);
            continue;
        }
        objects << "[" << section << "]\r\n";
        objects << "ParameterName=" << text(section, "ParameterName", entry->GetName()) << "\r\n";
        objects << format("ObjectType=0x%X\r\n", entry->GetObjectType());
        objects << format("SubNumber=0x%X\r\n\r\n", entry->GetNumberOfElements());
        for (uint16_t s = 0; s < entry->GetSubindexCount() && s < 256; ++s) {
            if (entry->IsNotPresent(static_cast<uint8_t>(s)))
                continue;
            std::string name = entry->GetSubindexName(static_cast<uint8_t>(s));
            if (name.empty())
                name = format("Subindex %d", s);
            writeSub(objects, text, *entry, static_cast<uint8_t>(s), format("%04Xsub%X", index, s), name, false);
        }
    }
    auto list = [](std::ostringstream& out, const char* section, const std::vector<uint16_t>& indices) {
        out << "[" << section << "]\r\n"
            << "SupportedObjects=" << indices.size() << "\r\n";
        for (size_t i = 0; i < indices.size(); ++i)
            out << (i + 1) << format("=0x%04X\r\n", indices[i]);
        out << "\r\n";
    };
    const uint8_t node = co->GetSlaveAddress();
    const uint8_t rateIndex = co->GetBaudrateIndex();
    std::ostringstream out;
    out << "[FileInfo]\r\nFileName=" << text("FileInfo", "FileName", path.substr(path.find_last_of('/') + 1))
        << "\r\nFileVersion=1\r\n"
        << "FileRevision=0\r\nEDSVersion=4.0\r\nDescription=Device configuration\r\n\r\n";
    out << "[DeviceInfo]\r\nProductName=" << text("DeviceInfo", "ProductName", productName) << "\r\n"
        << format("VendorNumber=0x%08X\r\nProductNumber=0x%08X\r\nRevisionNumber=0x%08X\r\n", vendor, product,
                  revision);
    for (unsigned rate : {10u, 20u, 50u, 125u, 250u, 500u, 800u, 1000u})
        out << "BaudRate_" << rate << "=1\r\n";
    out << "SimpleBootUpMaster=0\r\nSimpleBootUpSlave=1\r\nGranularity=8\r\n\r\n";
    out << "[DeviceComissioning]\r\n"
        << format("NodeId=%d\r\n", node) << "NodeName=" << text("DeviceComissioning", "NodeName", productName) << "\r\n"
        << format("Baudrate=%u\r\n", rateIndex < 9 ? kBitRates[rateIndex] : 125u)
        << "NetNumber=1\r\nNetworkName=CANopen\r\nCANopenManager=0\r\nLSS_SerialNumber=0\r\n\r\n";
    list(out, "MandatoryObjects", mandatory);
    list(out, "OptionalObjects", optional);
    list(out, "ManufacturerObjects", manufacturer);
    out << objects.str();
    if (!text.refused().empty()) {
        Trace("\r\nExportDCF(): %s: %s", path.c_str(), text.refused().c_str());
        const std::string message =
            settings::english()
                ? "The device configuration file is not written: the text of " + text.refused() +
                      " holds a line break, which a device configuration file cannot carry.\n" + path
                : "Die Gerätekonfigurationsdatei wird nicht geschrieben: der Text von " + text.refused() +
                      " enthält einen Zeilenumbruch, den eine Gerätekonfigurationsdatei nicht aufnehmen kann.\n" + path;
        plat::prompts().messageBox(message, "DCF", plat::MB_OK | plat::MB_ICONERROR);
        return 3;
    }
    const std::string bytes = out.str();

    // A temporary file beside the target, renamed over it when complete.
    std::string name = path + ".XXXXXX";
    std::vector<char> tmp(name.begin(), name.end());
    tmp.push_back('\0');
    const int fd = mkstemp(tmp.data());
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    if (fd >= 0) {
        if (ok) {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            ::fchmod(fd, 0666 & ~mask);
        }
        ok = ::close(fd) == 0 && ok;
    }
    ok = ok && std::rename(tmp.data(), path.c_str()) == 0;
    if (!ok) {
        if (fd >= 0)
            std::remove(tmp.data());
        Trace("\r\nExportDCF(): %s: %s", path.c_str(), std::strerror(errno));
        return 3;
    }
    return 0;
}
