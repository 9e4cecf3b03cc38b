#include "platform/Registry.h"

#include "platform/FileLock.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <cstdlib>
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

struct Value {
    std::string name;                 // "" is the default value "@"
    std::optional<RegValue> value;    // nothing: a line of a type this store does not model
    std::string raw;                  // such a line, kept as it was so that a rewrite loses nothing
};

struct Key {
    std::string name;
    std::vector<Value> values;
    Value* find(const std::string& n) {
        for (auto& v : values)
            if (equalsNoCase(v.name, n))
                return &v;
        return nullptr;
    }
};

struct Hive {
    std::vector<Key> keys;

    Key* find(const std::string& name) {
        for (auto& k : keys)
            if (equalsNoCase(k.name, name))
                return &k;
        return nullptr;
    }
    bool exists(const std::string& name) const {
        for (const auto& k : keys)
            if (equalsNoCase(k.name, name) || isUnder(k.name, name))
                return true;
        return false;
    }
    Key& create(const std::string& name) {
        // Parents first, as an export lists them.
        for (size_t pos = name.find('\\'); pos != std::string::npos; pos = name.find('\\', pos + 1)) {
            std::string parent = name.substr(0, pos);
            if (!find(parent))
                keys.push_back(Key{parent, {}});
        }
        if (Key* k = find(name))
            return *k;
        keys.push_back(Key{name, {}});
        return keys.back();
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

Hive parse(const std::string& text) {
    Hive hive;
    Key* current = nullptr;
    std::string pending;   // a value line continued with a trailing back slash
    std::string pendingName;
    size_t pos = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        pos = 3;
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!pending.empty()) {
            pending += "\n" + line;
            if (!line.empty() && line.back() == '\\')
                continue;
            line = pending;
            pending.clear();
            if (current)
                current->values.push_back(Value{pendingName, std::nullopt, line});
            continue;
        }
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';')
            continue;
        line = line.substr(first);
        if (line[0] == '[') {
            size_t close = line.rfind(']');
            std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            if (!name.empty() && name[0] == '-') {
                current = nullptr;    // a deletion entry of an import file names no key to keep
                continue;
            }
            name = normalizeKey(name);
            current = name.empty() ? nullptr : hive.find(name);
            if (!current && !name.empty()) {
                hive.keys.push_back(Key{name, {}});
                current = &hive.keys.back();
            }
            continue;
        }
        if (!current || line == kHeader)
            continue;
        std::string name;
        size_t p = 0;
        if (line[0] == '@') {
            p = 1;
        } else if (!parseQuoted(line, p, name)) {
            continue;
        }
        if (p >= line.size() || line[p] != '=')
            continue;
        std::string data = line.substr(p + 1);
        std::optional<RegValue> value;
        if (!data.empty() && data[0] == '"') {
            std::string s;
            size_t q = 0;
            if (parseQuoted(data, q, s))
                value = RegValue{RegType::String, s, 0};
        } else if (data.size() > 6 && equalsNoCase(data.substr(0, 6), "dword:")) {
            std::string hex = data.substr(6);
            char* end = nullptr;
            unsigned long v = std::strtoul(hex.c_str(), &end, 16);
            if (hex.size() <= 8 && end && *end == '\0' && hex.find_first_of("+- ") == std::string::npos)
                value = RegValue{RegType::Dword, {}, static_cast<uint32_t>(v)};
        }
        if (!value && !data.empty() && data.back() == '\\') {
            pending = line;
            pendingName = name;
            continue;
        }
        if (Value* existing = current->find(name))
            *existing = Value{name, value, value ? std::string() : line};
        else
            current->values.push_back(Value{name, value, value ? std::string() : line});
    }
    return hive;
}

std::string serialize(const Hive& hive) {
    std::string out = kHeader;
    out += "\n\n";
    for (const auto& k : hive.keys) {
        out += "[" + k.name + "]\n";
        for (const auto& v : k.values) {
            if (!v.value) {
                out += v.raw + "\n";
                continue;
            }
            out += v.name.empty() ? std::string("@") : quote(v.name);
            out += "=";
            if (v.value->type == RegType::Dword) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(v.value->dword));
                out += buf;
            } else {
                out += quote(v.value->str);
            }
            out += "\n";
        }
        out += "\n";
    }
    return out;
}

bool load(const std::string& path, Hive& hive) {
    std::string text;
    bool exists = false;
    if (!detail::readWholeFile(path, text, exists))
        return false;
    hive = parse(text);
    return true;
}

// Under the writers' lock: read, change, replace. change returns false to
// leave the file alone.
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
        Key& entry = hive.create(k);
        if (Value* v = entry.find(name))
            *v = Value{v->name, value, {}};
        else
            entry.values.push_back(Value{name, value, {}});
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
    return update(m_path, [&](Hive& hive) {
        hive.create(k);
        return true;
    }) || keyExists(k);
}

bool RegistryStore::deleteKey(const std::string& key) {
    const std::string k = normalizeKey(key);
    if (k.empty())
        return false;
    return update(m_path, [&](Hive& hive) {
        size_t before = hive.keys.size();
        bool implied = hive.exists(k);
        std::erase_if(hive.keys, [&](const Key& e) { return equalsNoCase(e.name, k) || isUnder(e.name, k); });
        return implied || hive.keys.size() != before;
    });
}

std::vector<std::string> RegistryStore::subKeys(const std::string& key) const {
    const std::string k = normalizeKey(key);
    std::vector<std::string> out;
    Hive hive;
    if (!load(m_path, hive))
        return out;
    for (const auto& e : hive.keys) {
        if (!isUnder(e.name, k))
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
    Key* k = hive.find(normalizeKey(key));
    if (!k)
        return std::nullopt;
    Value* v = k->find(name);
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
        Key* entry = hive.find(k);
        if (!entry)
            return false;
        return std::erase_if(entry->values, [&](const Value& v) { return equalsNoCase(v.name, name); }) > 0;
    });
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
