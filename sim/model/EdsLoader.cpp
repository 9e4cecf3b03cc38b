#include "sim/model/EdsLoader.h"

#include "platform/BoundedFile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace simdev {

namespace {

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool isHex(const std::string& s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

using Section = std::map<std::string, std::string>; // lower-case key -> raw value

struct IniFile {
    std::map<std::string, Section> sections; // lower-case section name
    std::vector<std::string> order;          // lower-case, file order
};

IniFile parseIni(const std::string& text) {
    IniFile ini;
    Section* current = nullptr;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#')
            continue;
        if (t[0] == '[') {
            size_t close = t.find(']');
            std::string name = lower(trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
            if (!ini.sections.count(name))
                ini.order.push_back(name);
            current = &ini.sections[name];
            continue;
        }
        size_t eq = t.find('=');
        if (!current || eq == std::string::npos)
            continue;
        std::string key = lower(trim(t.substr(0, eq)));
        // The first occurrence wins, as a reader searching line by line finds it.
        current->emplace(key, trim(t.substr(eq + 1)));
    }
    return ini;
}

const std::string* get(const Section& s, const char* key) {
    auto it = s.find(key);
    return it == s.end() ? nullptr : &it->second;
}

// Numbers are summed exactly: every term and every partial sum must lie
// between the smallest INTEGER64 and the largest UNSIGNED64.
using Wide = __int128;
constexpr Wide kLowestNumber = INT64_MIN;
constexpr Wide kHighestNumber = UINT64_MAX;

std::optional<Wide> parseTerm(const std::string& t) {
    if (t.empty())
        return std::nullopt;
    const char* p = t.c_str();
    char* end = nullptr;
    errno = 0;
    Wide v;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        // strtoull would take a sign or blanks after the "0x" as well.
        if (!std::isxdigit(static_cast<unsigned char>(t[2])))
            return std::nullopt;
        v = std::strtoull(p + 2, &end, 16);
    } else if (t[0] == '-') {
        v = std::strtoll(p, &end, 10);
    } else if (!std::isdigit(static_cast<unsigned char>(t[0]))) {
        return std::nullopt;
    } else if (t.size() > 1 && t[0] == '0') {
        v = std::strtoull(p, &end, 8);
    } else {
        v = std::strtoull(p, &end, 10);
    }
    if (errno != 0 || end == p || *end != '\0')
        return std::nullopt;
    return v;
}

// The exact value of a CiA 306 number; nothing when a term is unreadable or
// the sum leaves the range above.
std::optional<Wide> parseExact(const std::string& text, uint8_t nodeId) {
    std::string t;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            t += c;
    if (t.empty())
        return std::nullopt;
    Wide sum = 0;
    size_t start = 0;
    while (start <= t.size()) {
        size_t plus = t.find('+', start);
        std::string term = t.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (lower(term) == "$nodeid") {
            sum += nodeId;
        } else {
            auto v = parseTerm(term);
            if (!v)
                return std::nullopt;
            sum += *v;
        }
        if (sum < kLowestNumber || sum > kHighestNumber)
            return std::nullopt;
        if (plus == std::string::npos)
            break;
        start = plus + 1;
    }
    return sum;
}

// A number within the signed 64-bit range as it is, one above it (an
// UNSIGNED64 written in hex) as its 64-bit pattern.
int64_t toInt64(Wide v) { return static_cast<int64_t>(static_cast<uint64_t>(v)); }

// A number for an integer type of n bytes (1 to 8): nothing outside the
// type's range. A signed type also takes its bit pattern (0xFFFF for an
// INTEGER16 is -1), as data sheets write limits in hex.
std::optional<int64_t> fitType(Wide v, unsigned n, bool isSigned) {
    const Wide patterns = Wide(1) << (8 * n);
    if (isSigned) {
        const Wide half = patterns / 2;
        if (v < -half || v >= patterns)
            return std::nullopt;
        return toInt64(v >= half ? v - patterns : v);
    }
    if (v < 0 || v >= patterns)
        return std::nullopt;
    return toInt64(v);
}

bool isIntegerType(uint16_t dataType) {
    const unsigned n = dtype::size(dataType);
    return n >= 1 && n <= 8 && dataType != dtype::kReal32 && dataType != dtype::kReal64 &&
           !dtype::isVariableSize(dataType);
}

// A number for a field of the given integer type: nothing when it is
// unreadable or outside the type's range. Any other type takes the number
// as parseEdsNumber reads it.
std::optional<int64_t> parseNumberOfType(const std::string& text, uint16_t dataType, uint8_t nodeId) {
    if (!isIntegerType(dataType))
        return parseEdsNumber(text, nodeId);
    const auto v = parseExact(text, nodeId);
    if (!v)
        return std::nullopt;
    return fitType(*v, dtype::size(dataType), dtype::isSigned(dataType));
}

// The tool's identity numbers: decimal unless the text holds "0x".
std::optional<uint32_t> parseIdentityNumber(const std::string& text) {
    std::string t = trim(text);
    std::string l = lower(t);
    char* end = nullptr;
    size_t pos = l.find("0x");
    if (pos != std::string::npos) {
        const char* p = t.c_str() + pos + 2;
        unsigned long v = std::strtoul(p, &end, 16);
        if (end == p)
            return std::nullopt;
        return static_cast<uint32_t>(v);
    }
    const char* p = t.c_str();
    long v = std::strtol(p, &end, 10);
    if (end == p)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

uint8_t parseObjectType(const Section& s, uint8_t fallback) {
    if (const std::string* v = get(s, "objecttype"))
        if (auto n = parseNumberOfType(*v, dtype::kUInt8, 0))
            return static_cast<uint8_t>(*n);
    return fallback;
}

std::optional<SubObject> parseSub(const Section& s, uint8_t nodeId, const std::string& where,
                                  std::vector<std::string>& warnings) {
    SubObject sub;
    if (const std::string* v = get(s, "parametername"))
        sub.name = *v;
    const std::string* dt = get(s, "datatype");
    auto dtn = dt ? parseNumberOfType(*dt, dtype::kUInt16, nodeId) : std::nullopt;
    if (!dtn) {
        warnings.push_back(where + ": no usable DataType, entry skipped");
        return std::nullopt;
    }
    sub.dataType = static_cast<uint16_t>(*dtn);
    if (const std::string* v = get(s, "accesstype")) {
        if (auto a = parseAccess(*v))
            sub.access = *a;
        else
            warnings.push_back(where + ": AccessType '" + *v + "' taken as rw");
    }
    if (const std::string* v = get(s, "pdomapping")) {
        auto n = parseEdsNumber(*v, nodeId);
        sub.pdoMappable = n && *n != 0;
    }
    // A limit outside the entry's type limits nothing: it is left out.
    if (const std::string* v = get(s, "lowlimit"); v && !v->empty())
        if (!(sub.lowLimit = parseNumberOfType(*v, sub.dataType, nodeId)))
            warnings.push_back(where + ": LowLimit '" + *v + "' not understood or out of range, no limit");
    if (const std::string* v = get(s, "highlimit"); v && !v->empty())
        if (!(sub.highLimit = parseNumberOfType(*v, sub.dataType, nodeId)))
            warnings.push_back(where + ": HighLimit '" + *v + "' not understood or out of range, no limit");
    std::string text;
    if (const std::string* v = get(s, "defaultvalue"))
        text = *v;
    auto value = encodeEdsValue(text, sub.dataType, nodeId);
    if (!value) {
        warnings.push_back(where + ": DefaultValue '" + text + "' not understood, taken as 0");
        value = encodeEdsValue("", sub.dataType, nodeId);
    }
    sub.defaultValue = *value;
    sub.value = *value;
    // A configuration file carries the commissioned value beside the
    // default: it takes the default's place, so the device starts with it.
    if (const std::string* v = get(s, "parametervalue")) {
        if (auto commissioned = encodeEdsValue(*v, sub.dataType, nodeId)) {
            sub.defaultValue = *commissioned;
            sub.value = *commissioned;
        } else
            warnings.push_back(where + ": ParameterValue '" + *v + "' not understood, DefaultValue taken");
    }
    return sub;
}

// The compact form of an array: the object's own keys describe every
// element; sub-index 0 holds their number. Element names come from an
// [xxxxName] section ("k=name"), else the object's name and k; a DCF's
// [xxxxValue] section ("k=value") gives their values.
bool addCompact(ObjectDictionary& od, uint16_t index, const std::string& pname, uint8_t type, int count,
                const Section& s, const IniFile& ini, const std::string& name, uint8_t nodeId,
                std::vector<std::string>& warnings) {
    auto element = parseSub(s, nodeId, "[" + name + "]", warnings);
    if (!element)
        return false;
    od.add(index, pname, type);
    SubObject count0;
    count0.name = "Number of entries";
    count0.dataType = dtype::kUInt8;
    count0.access = Access::ReadOnly;
    count0.defaultValue = leBytes(static_cast<uint64_t>(count), 1);
    count0.value = count0.defaultValue;
    od.addSub(index, 0, std::move(count0));
    auto names = ini.sections.find(name + "name");
    auto values = ini.sections.find(name + "value");
    for (int k = 1; k <= count; ++k) {
        SubObject sub = *element;
        const std::string key = std::to_string(k);
        const std::string* given = names == ini.sections.end() ? nullptr : get(names->second, key.c_str());
        sub.name = given ? *given : pname + key;
        if (const std::string* v = values == ini.sections.end() ? nullptr : get(values->second, key.c_str())) {
            if (auto configured = encodeEdsValue(*v, sub.dataType, nodeId))
                sub.value = *configured;
            else
                warnings.push_back("[" + name + "value]: " + key + "='" + *v + "' not understood, default kept");
        }
        od.addSub(index, static_cast<uint8_t>(k), std::move(sub));
    }
    return true;
}

// The object lists are not needed to build the dictionary (every object
// section counts); what CiA 306 would question in them is noted, and the
// objects they name are added to `listed` (by index, with their list).
void checkObjectList(const IniFile& ini, const char* list, std::vector<std::string>& warnings,
                     std::map<uint16_t, std::string>& listed) {
    auto it = ini.sections.find(list);
    if (it == ini.sections.end())
        return;
    const std::string where = std::string("[") + list + "]";
    const std::string* count = get(it->second, "supportedobjects");
    auto n = count ? parseEdsNumber(*count, 0) : std::nullopt;
    if (!n) {
        warnings.push_back(where + ": SupportedObjects unreadable, list ignored");
        return;
    }
    int64_t entries = 0;
    for (const auto& [key, value] : it->second)
        if (!key.empty() && key.find_first_not_of("0123456789") == std::string::npos) {
            ++entries;
            if (const auto index = parseEdsNumber(value, 0); index && *index >= 0 && *index <= 0xFFFF)
                listed.emplace(static_cast<uint16_t>(*index), where);
        }
    if (entries != *n)
        warnings.push_back(where + ": SupportedObjects=" + std::to_string(*n) + " but " + std::to_string(entries) +
                           " entries");
}

} // namespace

std::optional<int64_t> parseEdsNumber(const std::string& text, uint8_t nodeId) {
    const auto v = parseExact(text, nodeId);
    if (!v)
        return std::nullopt;
    return toInt64(*v);
}

std::optional<Bytes> encodeEdsValue(const std::string& text, uint16_t dataType, uint8_t nodeId) {
    if (dataType == dtype::kVisibleString || dataType == dtype::kUnicodeString)
        return Bytes(text.begin(), text.end());
    if (dataType == dtype::kOctetString || dataType == dtype::kDomain) {
        // Hex digit pairs, spaces allowed.
        std::string hex;
        for (char c : text)
            if (!std::isspace(static_cast<unsigned char>(c)))
                hex += c;
        if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
            hex = hex.substr(2);
        if (hex.size() % 2 != 0 || (!hex.empty() && !isHex(hex)))
            return std::nullopt;
        Bytes b;
        for (size_t i = 0; i < hex.size(); i += 2)
            b.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        return b;
    }
    unsigned n = dtype::size(dataType);
    if (n == 0)
        return Bytes(text.begin(), text.end()); // unknown type: keep the text
    if (trim(text).empty())
        return Bytes(n, 0);
    if (dataType == dtype::kReal32 || dataType == dtype::kReal64) {
        std::string t = trim(text);
        char* end = nullptr;
        double d = std::strtod(t.c_str(), &end);
        if (end == t.c_str() || *end != '\0')
            return std::nullopt;
        if (dataType == dtype::kReal32) {
            float f = static_cast<float>(d);
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            return leBytes(bits, 4);
        }
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        return leBytes(bits, 8);
    }
    auto v = parseNumberOfType(text, dataType, nodeId);
    if (!v)
        return std::nullopt;
    return leBytes(static_cast<uint64_t>(*v), n);
}

std::optional<LoadedEds> parseEds(const std::string& text, uint8_t nodeId, std::string& error) {
    IniFile ini = parseIni(text);
    LoadedEds out;

    const Section* info = nullptr;
    if (auto it = ini.sections.find("deviceinfo"); it != ini.sections.end())
        info = &it->second;
    if (info) {
        if (const std::string* v = get(*info, "vendorname"))
            out.identity.vendorName = *v;
        if (const std::string* v = get(*info, "vendornumber"))
            out.identity.vendorNumber = parseIdentityNumber(*v);
        if (const std::string* v = get(*info, "productnumber"))
            out.identity.productNumber = parseIdentityNumber(*v);
        if (const std::string* v = get(*info, "revisionnumber"))
            out.identity.revisionNumber = parseIdentityNumber(*v);
    }

    // The product name as the master's reader takes it: the text behind the
    // first "ProductName=" of the file, unchanged (only the line end goes),
    // so that the name this device reports compares equal.
    {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t at = lower(line).find("productname=");
            if (at == std::string::npos)
                continue;
            out.identity.productName = line.substr(at + 12);
            while (!out.identity.productName.empty() &&
                   (out.identity.productName.back() == '\r' || out.identity.productName.back() == '\n'))
                out.identity.productName.pop_back();
            break;
        }
    }

    std::map<uint16_t, std::string> listed;
    for (const char* list : {"mandatoryobjects", "optionalobjects", "manufacturerobjects"})
        checkObjectList(ini, list, out.warnings, listed);

    // Objects first, then their subindices, whatever order the file has.
    std::vector<std::pair<std::string, uint16_t>> subSections;
    for (const std::string& name : ini.order) {
        const Section& s = ini.sections[name];
        if (isHex(name) && name.size() <= 4) {
            uint16_t index = static_cast<uint16_t>(std::strtoul(name.c_str(), nullptr, 16));
            std::string pname;
            if (const std::string* v = get(s, "parametername"))
                pname = *v;
            int subNumber = 0;
            if (const std::string* v = get(s, "subnumber")) {
                if (auto n = parseNumberOfType(*v, dtype::kUInt8, nodeId))
                    subNumber = static_cast<int>(*n);
                else
                    out.warnings.push_back("[" + name + "]: SubNumber '" + *v + "' not understood or out of range");
            }
            uint8_t type = parseObjectType(s, subNumber > 0 ? 9 : 7);
            if (const std::string* v = get(s, "compactsubobj"); v && subNumber == 0) {
                const int64_t count = parseEdsNumber(*v, nodeId).value_or(0);
                if (count < 0 || count > 254) {
                    out.warnings.push_back("[" + name + "]: CompactSubObj '" + *v + "' out of range, object skipped");
                    continue;
                }
                if (count > 0) {
                    addCompact(out.od, index, pname, parseObjectType(s, 8), static_cast<int>(count), s, ini, name,
                               nodeId, out.warnings);
                    continue;
                }
            }
            // An array or a record that names no subindex, in neither form,
            // but has a data type is read as the master's reader reads it:
            // a variable.
            const auto firstSub = ini.sections.lower_bound(name + "sub");
            const bool hasSubSections =
                firstSub != ini.sections.end() && firstSub->first.compare(0, name.size() + 3, name + "sub") == 0;
            if (subNumber > 0 || ((type == 8 || type == 9) && (hasSubSections || !get(s, "datatype")))) {
                out.od.add(index, pname, type);
            } else {
                auto sub = parseSub(s, nodeId, "[" + name + "]", out.warnings);
                if (!sub)
                    continue;
                if (type == 8 || type == 9) {
                    out.warnings.push_back("[" + name + "]: ObjectType " + std::to_string(type) +
                                           " without subindices, read as a variable");
                    type = 7;
                }
                out.od.add(index, pname, type);
                out.od.addSub(index, 0, std::move(*sub));
            }
            continue;
        }
        size_t pos = name.find("sub");
        if (pos != std::string::npos && pos > 0 && pos <= 4) {
            std::string idx = name.substr(0, pos), sub = name.substr(pos + 3);
            if (isHex(idx) && isHex(sub) && sub.size() <= 2) {
                subSections.push_back({name, static_cast<uint16_t>(std::strtoul(idx.c_str(), nullptr, 16))});
                continue;
            }
        }
    }
    for (const auto& [name, index] : subSections) {
        const Section& s = ini.sections[name];
        uint8_t subIndex = static_cast<uint8_t>(std::strtoul(name.substr(name.find("sub") + 3).c_str(), nullptr, 16));
        if (!out.od.object(index)) {
            out.warnings.push_back("[" + name + "]: no object section, record assumed");
            out.od.add(index, "", 9);
        }
        auto sub = parseSub(s, nodeId, "[" + name + "]", out.warnings);
        if (sub)
            out.od.addSub(index, subIndex, std::move(*sub));
    }

    // As the master's reader and other CANopen readers take them: a listed
    // object without a section is left out, a section listed nowhere is an
    // object all the same; both are noted.
    for (const auto& [index, list] : listed)
        if (!out.od.object(index)) {
            char text[96];
            std::snprintf(text, sizeof text, "%s: 0x%04X listed but has no section, left out", list.c_str(), index);
            out.warnings.push_back(text);
        }
    // A sheet without any object list is taken by its sections alone.
    const bool hasLists = ini.sections.count("mandatoryobjects") || ini.sections.count("optionalobjects") ||
                          ini.sections.count("manufacturerobjects");
    for (const std::string& name : ini.order)
        if (hasLists && isHex(name) && name.size() <= 4 &&
            !listed.count(static_cast<uint16_t>(std::strtoul(name.c_str(), nullptr, 16))) &&
            out.od.object(static_cast<uint16_t>(std::strtoul(name.c_str(), nullptr, 16))))
            out.warnings.push_back("[" + name + "]: listed in no object list, read as an object");

    if (out.od.objects().empty()) {
        error = "no object sections found";
        return std::nullopt;
    }

    // The device reports the identity its data sheet names, so that a
    // master reading both finds them equal.
    auto setIdentity = [&](uint16_t index, uint8_t sub, uint32_t v) {
        if (SubObject* s = out.od.find(index, sub)) {
            s->defaultValue = leBytes(v, 4);
            s->value = s->defaultValue;
        }
    };
    if (!out.identity.productName.empty()) {
        if (SubObject* s = out.od.find(0x1008, 0)) {
            s->defaultValue.assign(out.identity.productName.begin(), out.identity.productName.end());
            s->value = s->defaultValue;
        }
    }
    if (out.identity.vendorNumber)
        setIdentity(0x1018, 1, *out.identity.vendorNumber);
    if (out.identity.productNumber)
        setIdentity(0x1018, 2, *out.identity.productNumber);
    if (out.identity.revisionNumber)
        setIdentity(0x1018, 3, *out.identity.revisionNumber);
    return out;
}

std::optional<LoadedEds> loadEdsFile(const std::string& path, uint8_t nodeId, std::string& error) {
    // A regular file no larger than any data sheet: a pipe or a device
    // named as the data sheet is refused instead of waited on.
    plat::BoundedFile file = plat::readBoundedFile(path, kMaxEdsFileBytes);
    if (file.status == plat::FileReadStatus::Missing || file.status == plat::FileReadStatus::Unreadable) {
        error = "cannot open " + path + ": " + file.error;
        return std::nullopt;
    }
    if (file.status != plat::FileReadStatus::Ok) {
        error = path + ": " + plat::boundedFileProblem(file.status, kMaxEdsFileBytes, true);
        return std::nullopt;
    }
    std::string inner;
    auto r = parseEds(file.bytes, nodeId, inner);
    if (!r)
        error = path + ": " + inner;
    return r;
}

} // namespace simdev
