#include "canopen/eds/EdsReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "canopen/eds/EdsNumber.h"
#include "canopen/eds/EdsText.h"
#include "platform/BoundedFile.h"
#include "platform/Text.h"
#include "settings/Settings.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace eds {

namespace {

constexpr int32_t kErrorEdsFile = 4;
constexpr int32_t kErrorShutdownByUser = 21;
// The boxes about a data sheet say so in their title, in the user's language.
std::string caption(uint8_t language) { return language != 0 ? "EDS file" : "EDS-Datei"; }
// Longer files are no data sheets; reading them whole is not worth it.
constexpr size_t kMaxFileBytes = 16u << 20;
constexpr size_t kNameCharacters = 40;
constexpr uint16_t kDataTypeVisibleString = 9;
constexpr uint16_t kDataTypeOctetString = 10;
constexpr uint16_t kDataTypeReal32 = 8;
constexpr uint8_t kDisplayFormatString = 4;

// A failure raised while reading; caught by ReadEds.
struct Raised {
    EdsFailure failure;
};

std::string keyOf(const std::string& keyword) {
    return keyword.back() == '=' ? keyword.substr(0, keyword.size() - 1) : keyword;
}

class Reader {
public:
    Reader(const CEdsText& text, const EdsReadOptions& options) : m_text(text), m_options(options) {}

    EdsDevice run() {
        EdsDevice device;
        readIdentity(device);
        std::vector<uint16_t> list;
        supportedObjects("[MandatoryObjects]", true, list);
        supportedObjects("[OptionalObjects]", false, list);
        supportedObjects("[ManufacturerObjects]", false, list);
        // Data sheets from the field list objects they have no section
        // for, and have sections they list nowhere. As other CANopen
        // readers do, a listed object without its section is left out and
        // a section listed nowhere is read as an object, each with a
        // warning, instead of the whole sheet failing.
        for (size_t k = 0; k < list.size(); ++k) {
            Trace("\r\nk=%d, suppObj=%d", static_cast<int>(k), static_cast<int>(list.size()));
            if (!m_text.objectSection(list[k])) {
                warn(device, plat::format("0x%04x aufgeführt, aber ohne Abschnitt [%X]; übergangen", list[k], list[k]));
                continue;
            }
            device.objects.push_back(readObject(list[k]));
        }
        for (const uint16_t index : m_text.objectIndices()) {
            if (std::find(list.begin(), list.end(), index) != list.end())
                continue;
            warn(device, plat::format("Abschnitt [%X] in keiner Objektliste aufgeführt; als Objekt gelesen", index));
            device.objects.push_back(readObject(index));
        }
        Trace("\r\nLoadEDS(): ENDE");
        return device;
    }

private:
    bool english() const { return m_options.language != 0; }
    static void warn(EdsDevice& device, const std::string& text) {
        Trace("\r\nLoadEDS(): Warnung: %s", text.c_str());
        device.warnings.push_back(text);
    }
    const char* notFound() const { return english() ? "  not found ." : "  nicht gefunden  "; }

    [[noreturn]] void raise(const std::string& text, bool shown = false) { throw Raised{EdsFailure{text, shown}}; }
    [[noreturn]] void raiseFindIndex(const std::string& text) {
        raise(plat::format("FindIndex(): Text %s %s", text.c_str(), notFound()));
    }
    [[noreturn]] void raiseNotFound(const std::string& keyword) {
        raise("CCANopenOD::GetValue():'" + keyword + "'" + notFound(), true);
    }
    std::string conversionText(const EdsKeyLine& line, const std::string& keyword, bool numeric) const {
        return std::string(english() ? "Conversion error: " : "Fehler bei der Umwandlung: ") +
               plat::format("CCANopenOD::GetValue(): %s Keyword=%s, format=%d", line.line.c_str(), keyword.c_str(),
                            numeric ? 1 : 0);
    }

    // GetValue for a text: the key line of the section, or nullptr.
    const EdsKeyLine* key(const EdsSection& section, const std::string& keyword, bool raised) {
        const EdsKeyLine* line = section.find(keyOf(keyword));
        if (!line && raised)
            raiseNotFound(keyword);
        return line;
    }

    std::string text(const EdsSection& section, const std::string& keyword, bool raised) {
        const EdsKeyLine* line = key(section, keyword, raised);
        return line ? line->value : std::string();
    }

    // GetValue for a number no wider than `max`; nothing (and, when raised,
    // the failure) when it is missing or not convertible.
    std::optional<int64_t> number(const EdsSection& section, const std::string& keyword, bool raised,
                                  uint64_t max = 0xFFFFFFFFu, bool signedRange = false) {
        const EdsKeyLine* line = key(section, keyword, raised);
        if (!line)
            return std::nullopt;
        std::optional<int64_t> value = parseInteger(line->value);
        if (value) {
            // Limits may be written as negative numbers or as 64-bit two's
            // complement patterns; both keep their low 32 bits.
            const bool fits =
                static_cast<uint64_t>(*value) <= max || (signedRange && *value >= INT32_MIN && *value < 0);
            if (!fits && !signedRange)
                value.reset();
        }
        if (!value) {
            const std::string message = conversionText(*line, keyword, true);
            Trace("\r\n%s", message.c_str());
            if (raised)
                raise(message);
        }
        return value;
    }

    // A key CiA 306 lets a file leave out: its default when missing; a
    // value that is there must still be a number.
    int64_t optionalNumber(const EdsSection& section, const std::string& keyword, int64_t fallback, uint64_t max) {
        if (!key(section, keyword, false))
            return fallback;
        return *number(section, keyword, true, max);
    }

    uint8_t accessType(const EdsSection& section) {
        const EdsKeyLine* line = key(section, "AccessType=", true);
        // Tested in this order so that the last match wins: "rww" and
        // "rwr" are read-write, "const" is constant.
        std::optional<uint8_t> access;
        if (icontains(line->value, "RO"))
            access = 0;
        if (icontains(line->value, "RW"))
            access = 2;
        if (icontains(line->value, "WO"))
            access = 1;
        if (icontains(line->value, "CONST"))
            access = 3;
        if (!access)
            raise(conversionText(*line, "AccessType=", false));
        return *access;
    }

    void readIdentity(EdsDevice& device) {
        // A device information section without a product name still
        // describes a device: the identity check questions the empty name.
        const EdsKeyLine* product = m_text.findKey("ProductName");
        if (!product && !m_text.section("DeviceInfo"))
            raiseFindIndex("ProductName=");
        device.productName = product ? product->value : std::string();
        Trace("\nEDS ProductName=%s", device.productName.c_str());

        std::string revision = "N/A";
        if (const EdsKeyLine* line = m_text.findKey("RevisionNumber"))
            revision = line->value;
        if (const auto value = parseInteger(revision); value && static_cast<uint64_t>(*value) <= 0xFFFFFFFFu)
            device.revisionNumber = static_cast<uint32_t>(*value);
        Trace("\nEDS Revision Number=0x%08x", device.revisionNumber);
    }

    void supportedObjects(const std::string& name, bool required, std::vector<uint16_t>& list) {
        const EdsSection* section = m_text.section(name.substr(1, name.size() - 2));
        if (!section) {
            // The mandatory objects make a data sheet; the other lists
            // may be left out when they would be empty.
            if (required)
                raise("exception: SupportedObjects " + name);
            return;
        }
        const EdsKeyLine* count = section->find("SupportedObjects");
        if (!count) {
            for (const EdsKeyLine& line : section->keys)
                if (icontains(line.line, "SUPPORTEDOBJECTS"))
                    raise("exception: SupportedObjects= " + name);
            raise("exception: SupportedObjects " + name);
        }
        const auto n = parseInteger(count->value);
        if (!n || *n < 0 || *n > 0xFFFF)
            raise("exception: " + count->line, true);

        // The numbered entries present, in their order. A count that
        // disagrees with them is a slip of the file's author, not a reason
        // to leave the device unread: the entries count, with a warning.
        std::map<int64_t, const EdsKeyLine*> entries;
        for (const EdsKeyLine& line : section->keys) {
            if (line.key.empty() || line.key.size() > 5 ||
                line.key.find_first_not_of("0123456789") != std::string::npos || !line.hasEquals)
                continue;
            const int64_t k = std::stoll(line.key);
            if (k >= 1)
                entries.emplace(k, &line);
        }
        const std::string unable = english() ? "Unable to determine mandatory object IDs. Not found : "
                                             : "Fehler bei der Bestimmung der mandatory Object IDs. Nicht gefunden: ";
        // A list that names objects without a single entry cannot be read.
        if (*n > 0 && entries.empty())
            raise(unable + "1=", true);
        if (static_cast<size_t>(*n) != entries.size())
            Trace("\r\nLoadEDS(): Warnung: %s SupportedObjects=%d, aber %d Eintraege; die Eintraege gelten",
                  name.c_str(), static_cast<int>(*n), static_cast<int>(entries.size()));
        for (const auto& [k, line] : entries) {
            const auto index = parseObjectIndex(line->value);
            if (!index)
                raise(unable + line->line, true);
            bool listed = false;
            for (uint16_t i : list)
                listed = listed || i == *index;
            if (listed) {
                // A second entry would duplicate the object in the directory.
                Trace("\r\nLoadEDS(): 0x%04x mehrfach aufgeführt", *index);
                continue;
            }
            list.push_back(*index);
        }
    }

    EdsSubindex readSubindex(const EdsSection& section) {
        EdsSubindex sub;
        sub.name = text(section, "ParameterName=", true);
        sub.dataType = static_cast<uint16_t>(*number(section, "DataType=", true, 0xFFFF));
        // Both keys may be left out: a subindex is a variable, and one
        // without PDOMapping cannot be mapped.
        sub.objectType = static_cast<uint8_t>(optionalNumber(section, "ObjectType=", 7, 0xFF));
        sub.pdoMapping = static_cast<uint8_t>(optionalNumber(section, "PDOMapping=", 0, 0xFF));
        sub.accessType = accessType(section);
        sub.defaultText = text(section, "DefaultValue=", false);
        return sub;
    }

    static EdsSubindex placeholder() {
        EdsSubindex sub;
        sub.present = false;
        sub.dataType = 6;
        sub.objectType = 7;
        sub.pdoMapping = 0;
        sub.accessType = 2;
        return sub;
    }

    EdsDefault defaultValue(const EdsSection& section, uint16_t dataType) {
        EdsDefault result;
        const EdsKeyLine* line = section.find("DefaultValue");
        result.numeric = dataType != kDataTypeVisibleString && dataType != kDataTypeOctetString;
        if (!line)
            return result;
        result.text = line->value;
        if (!result.numeric)
            return result;
        std::optional<int64_t> value;
        if (dataType == kDataTypeReal32 && !icontains(line->value, "0x")) {
            if (const auto bits = parseReal32Bits(line->value))
                value = *bits;
        } else {
            value = parseInteger(line->value, m_options.nodeId);
        }
        if (value) {
            result.value = static_cast<uint32_t>(*value);
            result.converted = true;
        } else {
            Trace("\r\n%s", conversionText(*line, "DefaultValue=", true).c_str());
        }
        return result;
    }

    EdsObject readObject(uint16_t index) {
        EdsObject object;
        object.index = index;
        const std::string sectionName = plat::format("[%X]", index);
        const EdsSection* section = m_text.objectSection(index);
        if (!section)
            raiseFindIndex(sectionName);

        int64_t subNumber = number(*section, "SubNumber=", false, 0x100).value_or(0);
        object.name = plat::utf8Prefix(text(*section, "ParameterName=", true), kNameCharacters);
        const int64_t compact = subNumber == 0 ? number(*section, "CompactSubObj=", false, 0xFE).value_or(0) : 0;
        // ObjectType may be left out and then means a variable; an object
        // with subindices is no variable, so it is then a record (an array
        // for the compact form).
        const uint8_t impliedType = compact > 0 ? 8 : subNumber > 0 ? 9 : 7;
        object.objectType = static_cast<uint8_t>(optionalNumber(*section, "ObjectType=", impliedType, 0xFF));
        Trace("\r\nLoadEDS(): Obj=0x%04x, ObjTpye=%d", index, object.objectType);

        if (compact > 0) {
            readCompact(*section, object, static_cast<int>(compact));
            return object;
        }

        if (subNumber > 0) {
            // Subindices without a section are gaps: a placeholder keeps the
            // numbering, and the search goes on until as many sections as
            // SubNumber names were found or the subindices run out.
            int64_t found = 0;
            for (int s = 0; s <= 0xFF && found < subNumber; ++s) {
                if (const EdsSection* sub = m_text.subSection(index, static_cast<uint8_t>(s))) {
                    object.subs.push_back(readSubindex(*sub));
                    ++found;
                } else {
                    object.subs.push_back(placeholder());
                }
            }
            while (!object.subs.empty() && !object.subs.back().present)
                object.subs.pop_back();
            if (object.subs.empty())
                raiseFindIndex(plat::format("[%Xsub0]", index));
            object.subNumber = static_cast<uint16_t>(object.subs.size());
            return object;
        }

        // A simple variable.
        EdsSubindex sub;
        sub.name = object.name;
        sub.objectType = object.objectType;
        object.dataType = static_cast<uint16_t>(*number(*section, "DataType=", true, 0xFFFF));
        sub.dataType = object.dataType;
        object.minimum = static_cast<int32_t>(number(*section, "LowLimit=", false, 0xFFFFFFFFu, true).value_or(0));
        object.maximum = static_cast<int32_t>(number(*section, "HighLimit=", false, 0xFFFFFFFFu, true).value_or(0));
        sub.accessType = accessType(*section);
        sub.pdoMapping = static_cast<uint8_t>(number(*section, "PDOMapping=", false, 0xFF).value_or(0));
        object.defaultValue = defaultValue(*section, object.dataType);
        sub.defaultText = object.defaultValue.text;
        if (object.dataType == kDataTypeVisibleString)
            object.displayFormat = kDisplayFormatString;
        object.subs.push_back(sub);
        return object;
    }

    // An array written in the short form: one description for all its
    // elements, their names in an optional [XXXXName] section.
    void readCompact(const EdsSection& section, EdsObject& object, int count) {
        const uint16_t dataType = static_cast<uint16_t>(*number(section, "DataType=", true, 0xFFFF));
        const uint8_t access = accessType(section);
        const uint8_t mapping = static_cast<uint8_t>(number(section, "PDOMapping=", false, 0xFF).value_or(0));
        const std::string defaultText = text(section, "DefaultValue=", false);
        const EdsSection* names = m_text.nameSection(object.index);

        EdsSubindex count0;
        count0.name = "Number of entries";
        count0.dataType = 5; // UNSIGNED8
        count0.accessType = 0;
        count0.defaultText = std::to_string(count);
        object.subs.push_back(count0);
        for (int k = 1; k <= count; ++k) {
            EdsSubindex sub;
            const EdsKeyLine* name = names ? names->find(std::to_string(k)) : nullptr;
            sub.name = name ? name->value : object.name + std::to_string(k);
            sub.dataType = dataType;
            sub.accessType = access;
            sub.pdoMapping = mapping;
            sub.defaultText = defaultText;
            object.subs.push_back(sub);
        }
        object.subNumber = static_cast<uint16_t>(object.subs.size());
    }

    const CEdsText& m_text;
    const EdsReadOptions& m_options;
};

std::string errorPrefix(uint8_t language) {
    return language != 0 ? "Error reading EDS file: " : "Fehler beim Lesen der EDS-Datei: ";
}

} // namespace

EdsReadResult ReadEds(std::string_view text, const EdsReadOptions& options) {
    EdsReadResult result;
    const CEdsText eds(text);
    try {
        result.device = Reader(eds, options).run();
    } catch (const Raised& raised) {
        result.failure = raised.failure;
    }
    return result;
}

EdsFileResult ReadEdsFile(const std::string& path, const EdsReadOptions& options) {
    EdsFileResult result;
    const auto fileError = [&](const std::string& cause) {
        result.fileError = true;
        result.failure.text = path + ": " + cause;
        return result;
    };
    // A regular file no larger than any data sheet: a pipe or a device
    // chosen as the data sheet is refused instead of waited on.
    plat::BoundedFile file = plat::readBoundedFile(path, kMaxFileBytes);
    switch (file.status) {
    case plat::FileReadStatus::Ok:
        break;
    case plat::FileReadStatus::TooLarge:
        return fileError(options.language != 0 ? "file too large for a data sheet"
                                               : "Datei zu groß für ein Datenblatt");
    case plat::FileReadStatus::NotRegular:
        return fileError(plat::boundedFileProblem(file.status, kMaxFileBytes, options.language != 0));
    default:
        return fileError(file.error);
    }
    const std::string& bytes = file.bytes;
    EdsReadResult read = ReadEds(plat::toUtf8FromWindowsText(bytes), options);
    result.device = std::move(read.device);
    result.failure = std::move(read.failure);
    return result;
}

EdsLoadResult LoadEdsFile(const std::string& title, const EdsReadOptions& options, plat::IPrompts& prompts,
                          settings::Settings& settings) {
    EdsLoadResult result;
    plat::FileChoice choice;
    choice.open = true;
    choice.title = title;
    choice.filter = "Electronic Data Sheet (*.eds)";
    if (const auto last = settings.ReadRecentString(settings::kEDSFile, settings::kRememberedBytes)) {
        const size_t slash = last->rfind('/');
        if (slash == std::string::npos) {
            choice.defaultName = *last;
        } else {
            choice.initialDir = last->substr(0, slash);
            choice.defaultName = last->substr(slash + 1);
        }
    }
    const auto chosen = prompts.chooseFile(choice);
    if (!chosen) {
        result.status = EdsLoadStatus::Cancelled;
        return result;
    }
    result.path = *chosen;

    const auto fail = [&](const EdsFailure& failure) {
        if (failure.shownWhereRaised)
            prompts.messageBox(failure.text, caption(options.language), plat::MB_OK | plat::MB_ICONERROR);
        prompts.messageBox(failure.text, caption(options.language), plat::MB_OK | plat::MB_ICONERROR);
        result.errorText = errorPrefix(options.language) + failure.text;
        CError::SetError(kErrorEdsFile, result.errorText, true);
        result.status = EdsLoadStatus::Failed;
        return result;
    };

    EdsFileResult read;
    try {
        read = ReadEdsFile(*chosen, options);
    } catch (const std::exception&) {
        return fail(EdsFailure{"Unerwartete Exception", false});
    }
    if (read.fileError)
        return fail(read.failure);
    settings.WriteRecentString(settings::kEDSFile, *chosen);
    if (!read.device)
        return fail(read.failure);
    result.device = std::move(read.device);
    result.status = EdsLoadStatus::Loaded;
    return result;
}

std::string EdsFileTitle(const std::string& deviceName, uint32_t revisionNumber, uint8_t language) {
    return language != 0
               ? plat::format("Please select EDS file for \"%s\" Rev. 0x%08x ", deviceName.c_str(), revisionNumber)
               : plat::format("EDS-Datei für \"%s\" Rev. 0x%08x auswählen", deviceName.c_str(), revisionNumber);
}

bool ConfirmEdsIdentity(const std::string& edsName, uint32_t edsRevision, const std::string& slaveName,
                        uint32_t slaveRevision, bool rememberedSlave, uint8_t language, plat::IPrompts& prompts) {
    if (edsName == slaveName && edsRevision == slaveRevision)
        return true;
    if (rememberedSlave)
        return true;
    const std::string question =
        language != 0
            ? plat::format("EDS informations and slave informations not identical!\nName in EDS: \"%s\". "
                           "Name read from slave (0x1008): \"%s\"\nEDS Rev. Number: 0x%08x, rev. no. read "
                           "from slave (0x1018:3): 0x%08x\nContinue ?",
                           edsName.c_str(), slaveName.c_str(), edsRevision, slaveRevision)
            : plat::format("EDS-Angaben und Slave-Angaben stimmen nicht überein!\nEDS-Name: \"%s\", vom Slave "
                           "gelesen (0x1008): \"%s\"\nEDS Rev. Number: 0x%08x, vom Slave gelesen (0x1018:3): "
                           "0x%08x\nTrotzdem weitermachen ?",
                           edsName.c_str(), slaveName.c_str(), edsRevision, slaveRevision);
    if (prompts.messageBox(question, caption(language), plat::MB_YESNO | plat::MB_ICONQUESTION) == plat::IDYES)
        return true;
    CError::SetError(kErrorShutdownByUser, language != 0 ? "Shutdown by user" : "Abbruch durch Benutzer", true);
    return false;
}

} // namespace eds
