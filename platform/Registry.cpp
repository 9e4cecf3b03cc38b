#include "platform/Registry.h"

#include "platform/FileLock.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace plat {

namespace {

constexpr const char* kHeader = "Windows Registry Editor Version 5.00";

// "a\\b\" -> "a\b": doubled and trailing separators are not part of a key's name.
std::string normalizeKey(const std::string& key) {
    std::string out;
    for (char c : key) {
        if (c == '\\' && (out.empty() || out.back() == '\\'))
            continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == '\\')
        out.pop_back();
    return out;
}

bool isUnder(const std::string& key, const std::string& ancestor) {
    return key.size() > ancestor.size() && key[ancestor.size()] == '\\' &&
           equalsNoCase(key.substr(0, ancestor.size()), ancestor);
}

// One line of a key's block in file order (a value line continued with
// trailing back slashes counts as one). Lines this store does not model
// (comments, blank lines, values of other types or in another spelling)
// keep their text, so that a rewrite gives them back as they were.
struct Line {
    bool isValue = false;          // a "Name"=... or @=... line
    std::string name;              // the value's name; "" is the default value "@"
    std::optional<RegValue> value; // nothing: a line this store does not model
    std::string raw;               // the line as read ('\n' between continued lines); "" once changed
};

bool isBlank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

// A "[...]" line and the lines below it up to the next one.
struct Section {
    std::string name;   // normalized key name; "" for a block no key is read from ("[-...]")
    std::string header; // the "[...]" line as read; "" for a key this store added
    std::vector<Line> lines;

    Line* find(const std::string& n) {
        Line* found = nullptr; // the last of several lines of that name is the one read
        for (auto& l : lines)
            if (l.isValue && equalsNoCase(l.name, n))
                found = &l;
        return found;
    }
    // Where a new value goes: after the last value line, else after the
    // last line with text, else first.
    size_t insertPosition() const {
        size_t lastText = 0;
        for (size_t i = lines.size(); i-- > 0;) {
            if (lines[i].isValue)
                return i + 1;
            if (lastText == 0 && !isBlank(lines[i].raw))
                lastText = i + 1;
        }
        return lastText;
    }
};

struct Hive {
    std::string bom;                   // the UTF-8 byte order mark when the file had one
    std::string eol = "\n";            // the file's line end
    std::vector<std::string> preamble; // the lines before the first key, header included
    std::vector<Section> sections;

    bool named(const Section& s, const std::string& name) const {
        return !s.name.empty() && equalsNoCase(s.name, name);
    }
    Section* find(const std::string& name) {
        for (auto& s : sections)
            if (named(s, name))
                return &s;
        return nullptr;
    }
    // The value line of that name in any block of the key.
    Line* findValue(const std::string& key, const std::string& name) {
        Line* found = nullptr;
        for (auto& s : sections)
            if (named(s, key))
                if (Line* l = s.find(name))
                    found = l;
        return found;
    }
    bool exists(const std::string& name) const {
        for (const auto& s : sections)
            if (named(s, name) || (!s.name.empty() && isUnder(s.name, name)))
                return true;
        return false;
    }
    Section& create(const std::string& name) {
        // Parents first, as an export lists them; a parent implied by a
        // listed subkey is not added.
        for (size_t pos = name.find('\\'); pos != std::string::npos; pos = name.find('\\', pos + 1)) {
            std::string parent = name.substr(0, pos);
            if (!exists(parent))
                sections.push_back(Section{parent, {}, {}});
        }
        if (Section* s = find(name))
            return *s;
        sections.push_back(Section{name, {}, {}});
        return sections.back();
    }
};

bool validKey(const std::string& key) {
    if (key.empty())
        return false;
    std::string root = key.substr(0, key.find('\\'));
    return root.size() > 5 && equalsNoCase(root.substr(0, 5), "HKEY_");
}

// Reads a quoted text starting at s[pos] == '"'; pos ends after the closing quote.
bool parseQuoted(const std::string& s, size_t& pos, std::string& out) {
    if (pos >= s.size() || s[pos] != '"')
        return false;
    out.clear();
    for (++pos; pos < s.size(); ++pos) {
        char c = s[pos];
        if (c == '\\' && pos + 1 < s.size()) {
            out.push_back(s[++pos]);
        } else if (c == '"') {
            ++pos;
            return true;
        } else {
            out.push_back(c);
        }
    }
    return false;
}

std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

constexpr const char* kOldHeader = "REGEDIT4";

bool isHeader(const std::string& line) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos)
        return false;
    const std::string t = line.substr(first, line.find_last_not_of(" \t") + 1 - first);
    return t == kHeader || t == kOldHeader;
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// One line below a key: a value line when it has the form "Name"=data or
// @=data, leading blanks allowed.
Line parseLine(const std::string& line) {
    Line out;
    out.raw = line;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos)
        return out;
    const std::string t = line.substr(first);
    std::string name;
    size_t p = 0;
    if (t[0] == '@')
        p = 1;
    else if (!parseQuoted(t, p, name))
        return out;
    if (p >= t.size() || t[p] != '=')
        return out;
    out.isValue = true;
    out.name = name;
    const std::string data = t.substr(p + 1);
    if (!data.empty() && data[0] == '"') {
        std::string text;
        size_t q = 0;
        if (parseQuoted(data, q, text))
            out.value = RegValue{RegType::String, text, 0};
    } else if (data.size() > 6 && equalsNoCase(data.substr(0, 6), "dword:")) {
        const std::string hex = data.substr(6);
        char* end = nullptr;
        unsigned long v = std::strtoul(hex.c_str(), &end, 16);
        if (hex.size() <= 8 && end && *end == '\0' && hex.find_first_of("+- ") == std::string::npos)
            out.value = RegValue{RegType::Dword, {}, static_cast<uint32_t>(v)};
    }
    return out;
}

// Fills hive from text; returns why text is not a registry file in the
// export form, or "" when it is one. An empty file is an empty registry.
// Before the first key only blank lines, comments and the header line may
// stand; below a key every line is kept, understood or not.
std::string parse(const std::string& text, Hive& hive) {
    hive = Hive{};
    if (startsWith(text, "\xFF\xFE") || startsWith(text, "\xFE\xFF"))
        return "is UTF-16 text (a registry export of Windows?), not a registry file this program can read";
    if (text.find('\0') != std::string::npos)
        return "is not a registry file (it holds binary data)";
    size_t pos = 0;
    if (startsWith(text, "\xEF\xBB\xBF")) {
        hive.bom = text.substr(0, 3);
        pos = 3;
    }
    if (size_t nl = text.find('\n', pos); nl != std::string::npos && nl > pos && text[nl - 1] == '\r')
        hive.eol = "\r\n";
    bool continued = false; // the last value line ends with a back slash
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (continued) {
            Line& last = hive.sections.back().lines.back();
            last.raw += "\n" + line;
            continued = !line.empty() && line.back() == '\\';
            continue;
        }
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '[') {
            const std::string t = line.substr(first);
            const size_t close = t.rfind(']');
            std::string name = t.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            // A deletion entry of an import file ("[-...]") names no key to read.
            name = !name.empty() && name[0] == '-' ? std::string() : normalizeKey(name);
            hive.sections.push_back(Section{name, line, {}});
            continue;
        }
        if (hive.sections.empty()) {
            if (first != std::string::npos && line[first] != ';' && !isHeader(line))
                return "is not a registry file (it does not begin with \"" + std::string(kHeader) + "\")";
            hive.preamble.push_back(line);
            continue;
        }
        Line parsed = parseLine(line);
        continued = parsed.isValue && !parsed.value && !line.empty() && line.back() == '\\';
        hive.sections.back().lines.push_back(std::move(parsed));
    }
    // A value line continued at the end of the file has nothing to continue
    // it: an empty continuation line ends it, so that a line written after
    // it is not read as its continuation.
    if (continued)
        hive.sections.back().lines.back().raw += "\n";
    return {};
}

std::string valueLine(const Line& line) {
    std::string out = line.name.empty() ? std::string("@") : quote(line.name);
    out += "=";
    if (line.value->type == RegType::Dword) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(line.value->dword));
        out += buf;
    } else {
        out += quote(line.value->str);
    }
    return out;
}

// Lines as read come back as they were, in the file's own line ends;
// changed and new values are written in the export form, and every key's
// block ends with a blank line.
std::string serialize(const Hive& hive) {
    std::string out = hive.bom;
    auto put = [&](const std::string& line) {
        for (char c : line) {
            if (c == '\n')
                out += hive.eol;
            else
                out.push_back(c);
        }
        out += hive.eol;
    };
    if (std::none_of(hive.preamble.begin(), hive.preamble.end(), isHeader)) {
        put(kHeader);
        put("");
    }
    for (const auto& line : hive.preamble)
        put(line);
    for (const auto& s : hive.sections) {
        put(s.header.empty() ? "[" + s.name + "]" : s.header);
        for (const auto& l : s.lines)
            put(l.isValue && l.raw.empty() ? valueLine(l) : l.raw);
        if (s.lines.empty() || s.lines.back().isValue || !isBlank(s.lines.back().raw))
            put("");
    }
    return out;
}

// The file read and parsed; false when it cannot be read or is not a
// registry file, with the reason in why when asked.
bool load(const std::string& path, Hive& hive, std::string* why = nullptr) {
    std::string text;
    bool exists = false;
    if (!detail::readWholeFile(path, text, exists)) {
        if (why)
            *why = std::string("cannot be read (") + std::strerror(errno) + ")";
        return false;
    }
    std::string problem = parse(text, hive);
    if (why)
        *why = problem;
    return problem.empty();
}

// Under the writers' lock: read, change, replace. change returns false to
// leave the file alone; a file that is not a registry file, or that may
// not be written, is left alone as well.
bool update(const std::string& path, const std::function<bool(Hive&)>& change) {
    detail::FileLock lock(path);
    if (!lock.locked())
        return false;
    Hive hive;
    if (!load(path, hive))
        return false;
    if (!change(hive))
        return false;
    return detail::replaceFile(path, serialize(hive));
}

bool setValue(const std::string& path, const std::string& key, const std::string& name, const RegValue& value) {
    const std::string k = normalizeKey(key);
    // A line break cannot be stored in this text form; refusing beats corrupting the file.
    if (value.type == RegType::String && value.str.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return false;
    if (name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return false;
    return update(path, [&](Hive& hive) {
        if (!hive.exists(k))
            return false;
        if (Line* line = hive.findValue(k, name)) {
            line->value = value;
            line->raw.clear();
            return true;
        }
        Section& section = hive.create(k);
        section.lines.insert(section.lines.begin() + static_cast<std::ptrdiff_t>(section.insertPosition()),
                             Line{true, name, value, {}});
        return true;
    });
}

} // namespace

RegistryStore::RegistryStore(std::string path) : m_path(std::move(path)) {}

std::string RegistryStore::defaultPath() {
    if (const char* p = std::getenv("TAMSEL_REGISTRY"); p && *p)
        return p;
    return configHome() + "/tamsel/registry.reg";
}

bool RegistryStore::keyExists(const std::string& key) const {
    Hive hive;
    return load(m_path, hive) && hive.exists(normalizeKey(key));
}

bool RegistryStore::createKey(const std::string& key) {
    const std::string k = normalizeKey(key);
    if (!validKey(k))
        return false;
    if (keyExists(k))
        return true;
    return update(m_path,
                  [&](Hive& hive) {
                      hive.create(k);
                      return true;
                  }) ||
           keyExists(k);
}

bool RegistryStore::deleteKey(const std::string& key) {
    const std::string k = normalizeKey(key);
    if (k.empty())
        return false;
    return update(m_path, [&](Hive& hive) {
        if (!hive.exists(k))
            return false;
        std::erase_if(hive.sections, [&](const Section& s) {
            return !s.name.empty() && (equalsNoCase(s.name, k) || isUnder(s.name, k));
        });
        return true;
    });
}

std::vector<std::string> RegistryStore::subKeys(const std::string& key) const {
    const std::string k = normalizeKey(key);
    std::vector<std::string> out;
    Hive hive;
    if (!load(m_path, hive))
        return out;
    for (const auto& e : hive.sections) {
        if (e.name.empty() || !isUnder(e.name, k))
            continue;
        std::string child = e.name.substr(k.size() + 1);
        child = child.substr(0, child.find('\\'));
        bool seen = false;
        for (const auto& o : out)
            seen = seen || equalsNoCase(o, child);
        if (!seen)
            out.push_back(child);
    }
    return out;
}

std::optional<RegValue> RegistryStore::query(const std::string& key, const std::string& name) const {
    Hive hive;
    if (!load(m_path, hive))
        return std::nullopt;
    const Line* v = hive.findValue(normalizeKey(key), name);
    if (!v || !v->value)
        return std::nullopt;
    return v->value;
}

bool RegistryStore::setString(const std::string& key, const std::string& name, const std::string& value) {
    return setValue(m_path, key, name, RegValue{RegType::String, value, 0});
}

bool RegistryStore::setDword(const std::string& key, const std::string& name, uint32_t value) {
    return setValue(m_path, key, name, RegValue{RegType::Dword, {}, value});
}

bool RegistryStore::deleteValue(const std::string& key, const std::string& name) {
    const std::string k = normalizeKey(key);
    return update(m_path, [&](Hive& hive) {
        bool any = false;
        for (auto& section : hive.sections)
            if (hive.named(section, k))
                any = std::erase_if(section.lines,
                                    [&](const Line& l) { return l.isValue && equalsNoCase(l.name, name); }) > 0 ||
                      any;
        return any;
    });
}

std::string RegistryStore::problem() const {
    Hive hive;
    std::string why;
    if (!load(m_path, hive, &why))
        return why;
    if (!detail::mayReplace(m_path))
        return "is read-only";
    return {};
}

RegistryStore& registry() {
    // Never destroyed: worker threads may still write while statics are torn down.
    static RegistryStore* store = new RegistryStore(RegistryStore::defaultPath());
    return *store;
}

std::optional<RegKey> RegKey::open(RegistryStore& store, const std::string& key, bool forWriting) {
    if (!store.keyExists(key))
        return std::nullopt;
    return RegKey(store, key, forWriting);
}

std::optional<RegKey> RegKey::create(RegistryStore& store, const std::string& key) {
    if (!store.createKey(key))
        return std::nullopt;
    return RegKey(store, key, true);
}

bool RegKey::queryString(const std::string& name, std::string& out, size_t maxBytes) const {
    auto v = m_store->query(m_key, name);
    if (!v || v->type != RegType::String || v->str.size() + 1 > maxBytes)
        return false;
    out = v->str;
    return true;
}

bool RegKey::queryDword(const std::string& name, uint32_t& out) const {
    auto v = m_store->query(m_key, name);
    if (!v || v->type != RegType::Dword)
        return false;
    out = v->dword;
    return true;
}

bool RegKey::setString(const std::string& name, const std::string& value) {
    return m_writable && m_store->setString(m_key, name, value);
}

bool RegKey::setDword(const std::string& name, uint32_t value) {
    return m_writable && m_store->setDword(m_key, name, value);
}

} // namespace plat
