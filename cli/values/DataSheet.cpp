/*
 * Reads a CANopen data sheet in its INI form into a DataSheet. parseIni turns the text into
 * sections and keys in lower case. parseDataSheet then takes the identity from the deviceinfo
 * section and walks the object numbers from listedObjects. For each number with a section of its
 * own it builds one catalog Object: a record or array takes its elements from the "NNNNsubS"
 * sections, any other object from its own section. ParameterValue entries are gathered along the
 * way, keyed index << 8 | subindex, while dataSheetsIn and findDataSheet choose a file among
 * folders by product name and revision.
 */
#include "cli/values/DataSheet.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "platform/Text.h"

namespace values {
namespace {

// Lowers ASCII letters only; every other byte, including those of UTF-8 characters, passes through
// unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Strips spaces, tabs and carriage returns at both ends, so "  300 \r" gives "300". A line of a
// Windows file, whose CR getline leaves in place, then matches without it.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

// Looks up a lower-case section and key, as parseIni stores them, and returns null when either is
// missing. The pointer refers into ini and is valid only while ini lives.
const std::string* value(const IniSections& ini, const std::string& section, const std::string& key) {
    auto s = ini.find(section);
    if (s == ini.end())
        return nullptr;
    auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : &k->second;
}

// Returns nothing for a missing key, for a form dataSheetNumber refuses (such as "$NODEID+0x180")
// and for a value above 0xFFFFFFFF.
std::optional<uint32_t> number32(const IniSections& ini, const std::string& section, const std::string& key) {
    const std::string* text = value(ini, section, key);
    if (!text)
        return std::nullopt;
    auto n = dataSheetNumber(*text);
    if (!n || *n > 0xFFFFFFFFu)
        return std::nullopt;
    return static_cast<uint32_t>(*n);
}

// Compares without regard to case; "rwr" and "rww" both count as read-write, and any other text
// gives Access::Unknown.
Access accessOf(const std::string& text) {
    const std::string a = lower(text);
    if (a == "ro")
        return Access::ReadOnly;
    if (a == "wo")
        return Access::WriteOnly;
    if (a == "rw" || a == "rwr" || a == "rww")
        return Access::ReadWrite;
    if (a == "const")
        return Access::Const;
    return Access::Unknown;
}

// Gives four lower-case hexadecimal digits, the form parseIni gives section names: 0x1A00 gives
// "1a00".
std::string sectionName(uint16_t index) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", index);
    return b;
}

// The subindex is lower-case hexadecimal without padding, so index 0x1018 with subindex 10 gives
// "1018suba".
std::string subSectionName(uint16_t index, unsigned sub) {
    char b[16];
    std::snprintf(b, sizeof b, "%04xsub%x", index, sub);
    return b;
}

// A missing DataType reads as code 0, which canopenType turns into Kind::Unknown. A missing
// AccessType, LowLimit or HighLimit leaves the Element's default.
Element elementOf(const IniSections& ini, const std::string& section, uint8_t sub) {
    Element e;
    e.sub = sub;
    if (const std::string* name = value(ini, section, "parametername"))
        e.name = *name;
    auto code = number32(ini, section, "datatype");
    e.type = canopenType(code ? static_cast<uint16_t>(*code) : 0);
    if (const std::string* access = value(ini, section, "accesstype"))
        e.access = accessOf(*access);
    if (const std::string* low = value(ini, section, "lowlimit"))
        e.low = *low;
    if (const std::string* high = value(ini, section, "highlimit"))
        e.high = *high;
    return e;
}

// Takes each list's SupportedObjects count n, then its keys "1" to "n", with n capped at 0xFFFF. A
// list without a count is passed over, as is a key that is missing, not a number or above 0xFFFF.
std::vector<uint16_t> listedObjects(const IniSections& ini) {
    std::vector<uint16_t> list;
    for (const char* section : {"mandatoryobjects", "optionalobjects", "manufacturerobjects"}) {
        auto count = number32(ini, section, "supportedobjects");
        if (!count)
            continue;
        for (uint32_t k = 1; k <= std::min<uint32_t>(*count, 0xFFFF); ++k)
            if (auto index = number32(ini, section, std::to_string(k)); index && *index <= 0xFFFF)
                list.push_back(static_cast<uint16_t>(*index));
    }
    if (list.empty()) {
        // No object lists (a hand-made or partial file): every section
        // named by four hexadecimal digits.
        for (const auto& [name, keys] : ini) {
            (void)keys;
            // Section names are already lower case, so "1A00" in the file shows as "1a00" here;
            // "1018sub2" is longer than four characters and is left out.
            if (name.size() == 4 && name.find_first_not_of("0123456789abcdef") == std::string::npos)
                list.push_back(static_cast<uint16_t>(std::stoul(name, nullptr, 16)));
        }
    }
    // Sorts in ascending order, and a number named in two lists appears once.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

} // namespace

// Lines starting with ';' or '#' are comments. A header runs from '[' to the first ']', or to the
// line's end without one, and a header met twice adds to the same section. Key lines before any
// header, or without '=', are dropped; keys are lower-cased while values keep their case.
IniSections parseIni(const std::string& text) {
    IniSections ini;
    std::istringstream in(text);
    std::string line;
    std::map<std::string, std::string>* current = nullptr;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            current = &ini[lower(trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)))];
            continue;
        }
        const size_t eq = line.find('=');
        if (!current || eq == std::string::npos)
            continue;
        (*current)[lower(trim(line.substr(0, eq)))] = trim(line.substr(eq + 1));
    }
    return ini;
}

// "26", "0x1A" and "032" (octal) all give 26, and "0" is decimal zero. A sign, trailing text or a
// value beyond 64 bits gives nothing. "0x" alone falls to octal with "x" left over and also gives
// nothing.
std::optional<uint64_t> dataSheetNumber(const std::string& text) {
    const std::string t = trim(text);
    if (t.empty())
        return std::nullopt;
    int base = 10;
    size_t skip = 0;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        skip = 2;
    } else if (t.size() > 1 && t[0] == '0') {
        base = 8;
        skip = 1;
    }
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(t.data() + skip, t.data() + t.size(), n, base);
    if (ec != std::errc() || end != t.data() + t.size())
        return std::nullopt;
    return n;
}

std::optional<DataSheet> parseDataSheet(const std::string& text, const std::string& path, std::string* error) {
    const IniSections ini = parseIni(text);
    DataSheet sheet;
    sheet.path = path;
    if (const std::string* name = value(ini, "deviceinfo", "productname"))
        sheet.productName = *name;
    if (const std::string* name = value(ini, "deviceinfo", "vendorname"))
        sheet.vendorName = *name;
    sheet.vendorNumber = number32(ini, "deviceinfo", "vendornumber");
    sheet.productNumber = number32(ini, "deviceinfo", "productnumber");
    sheet.revisionNumber = number32(ini, "deviceinfo", "revisionnumber");
    for (uint16_t index : listedObjects(ini)) {
        const std::string section = sectionName(index);
        // A number named in an object list but without its own section is passed over.
        if (!ini.count(section))
            continue;
        Object o;
        o.number = index;
        if (const std::string* name = value(ini, section, "parametername"))
            o.name = *name;
        auto type = number32(ini, section, "objecttype");
        // An absent ObjectType counts as 7.
        o.objectType = static_cast<uint8_t>(type ? *type : 7);
        auto subs = number32(ini, section, "subnumber");
        // A SubNumber above zero, or an ObjectType of 8 or 9, makes an object with sub-sections,
        // and a type 7 with sub-sections is counted as type 9. Subindices 0 to 255 are probed, and
        // any without a section is absent from elements.
        if ((subs && *subs > 0) || o.objectType == 8 || o.objectType == 9) {
            if (o.objectType == 7)
                o.objectType = 9;
            for (unsigned s = 0; s < 256; ++s) {
                const std::string subSection = subSectionName(index, s);
                if (!ini.count(subSection))
                    continue;
                o.elements.push_back(elementOf(ini, subSection, static_cast<uint8_t>(s)));
                // The key for index 0x1018, subindex 2 is 0x101802.
                if (const std::string* v = value(ini, subSection, "parametervalue"))
                    sheet.parameterValues[static_cast<uint32_t>(index) << 8 | s] = *v;
            }
        } else {
            // A simple object has one element, subindex 0, read from its own section; its name is
            // cleared so that the object's name alone labels it.
            Element e = elementOf(ini, section, 0);
            e.name.clear();
            o.elements.push_back(std::move(e));
            if (const std::string* v = value(ini, section, "parametervalue"))
                sheet.parameterValues[static_cast<uint32_t>(index) << 8] = *v;
        }
        // The device type is the DefaultValue of 0x1000, and only when that is a plain number.
        if (index == 0x1000)
            if (auto def = number32(ini, section, "defaultvalue"))
                sheet.deviceType = *def;
        sheet.catalog.put(std::move(o));
    }
    // A file from which no object was built is refused, with the reason written to error when one
    // is given.
    if (sheet.catalog.objects().empty()) {
        if (error)
            *error = path + " describes no object: it is no data sheet";
        return std::nullopt;
    }
    return sheet;
}

std::optional<DataSheet> readDataSheet(const std::string& path, std::string* error) {
    // A file that cannot be read gives nothing. A text that does not parse keeps the reason
    // parseDataSheet sets.
    auto text = plat::readWindowsTextFile(path);
    if (!text) {
        if (error)
            *error = "cannot read the data sheet " + path;
        return std::nullopt;
    }
    return parseDataSheet(*text, path, error);
}

std::vector<std::string> dataSheetsIn(const std::vector<std::string>& folders) {
    std::vector<std::string> found;
    for (const std::string& folder : folders) {
        std::error_code ec;
        // The error_code form makes a folder that cannot be opened yield no entries instead of
        // throwing.
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            if (!entry.is_regular_file(ec))
                continue;
            // The extension is compared in lower case, so ".EDS" matches too; files with other
            // extensions such as .dcf are not listed.
            if (lower(entry.path().extension().string()) == ".eds")
                found.push_back(entry.path().string());
        }
    }
    // Sorts over all folders together, not folder by folder.
    std::sort(found.begin(), found.end());
    return found;
}

// Reads and parses each candidate in full, and the product name must equal the device name
// exactly, case included. With a revision, the first file in path order whose RevisionNumber
// equals it wins at once. Otherwise a name match counts only when it is the only one, so two
// sheets with the same name give nothing.
std::optional<std::string> findDataSheet(const std::vector<std::string>& folders, const std::string& deviceName,
                                         std::optional<uint32_t> revision) {
    std::vector<std::string> byName;
    for (const std::string& path : dataSheetsIn(folders)) {
        auto text = plat::readWindowsTextFile(path);
        if (!text)
            continue;
        const IniSections ini = parseIni(*text);
        const std::string* name = value(ini, "deviceinfo", "productname");
        if (!name || *name != deviceName)
            continue;
        // A sheet without a numeric RevisionNumber never equals a given revision, since an empty
        // optional differs from a filled one.
        if (revision && number32(ini, "deviceinfo", "revisionnumber") == revision)
            return path;
        byName.push_back(path);
    }
    if (byName.size() == 1)
        return byName.front();
    return std::nullopt;
}

} // namespace values
