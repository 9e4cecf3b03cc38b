/*
 * Reads and writes INI-style profile files line by line, matching section and key names without
 * regard to case. Each getString or getInt re-reads and re-parses the whole file through lookup,
 * with no cache, so a change by another process is seen on the next call. writeString holds the
 * file lock while it reads the text, edits the line list and writes it all back through
 * replaceFile; lookup reads without the lock.
 */
#include "platform/Profile.h"

#include "platform/FileLock.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <cstdlib>
#include <optional>
#include <vector>

namespace plat {

namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    // A UTF-8 byte order mark at the start is skipped, so it does not become part of the first
    // line.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        pos = 3;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        // CR LF and LF files give the same lines; a last line without a newline is kept, and a
        // text ending in a newline gives no empty last line.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        pos = eol + 1;
    }
    return lines;
}

// "[name]" -> name; nothing for other lines.
std::optional<std::string> sectionOf(const std::string& line) {
    std::string t = trim(line);
    if (t.empty() || t[0] != '[')
        return std::nullopt;
    size_t close = t.find(']');
    // Without a ']' the rest of the line is the name: "[Main" gives "Main", and "[ Main ] x" also
    // gives "Main".
    return trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
}

bool keyOf(const std::string& line, std::string& key, std::string& value) {
    // Splits at the first '=', so "Path=a=b" gives key "Path" and value "a=b".
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    key = trim(line.substr(0, eq));
    value = trim(line.substr(eq + 1));
    return true;
}

std::optional<std::string> lookup(const std::string& path, const std::string& section, const std::string& key) {
    std::string text;
    bool exists = false;
    if (!detail::readWholeFile(path, text, exists) || !exists)
        return std::nullopt;
    bool inSection = false;
    const std::string wantSection = trim(section), wantKey = trim(key);
    for (const auto& line : splitLines(text)) {
        if (auto s = sectionOf(line)) {
            // Every header resets inSection, so keys of any section with the wanted name count,
            // and the first matching key in file order wins.
            inSection = equalsNoCase(*s, wantSection);
            continue;
        }
        std::string k, v;
        if (inSection && keyOf(line, k, v) && equalsNoCase(k, wantKey)) {
            // Only a value that starts and ends with a quote is unquoted: "\"x\"" gives x, while
            // "\"x" stays as it is.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return std::nullopt;
}

} // namespace

ProfileFile::ProfileFile(std::string path) : m_path(std::move(path)) {}

std::string ProfileFile::inWindowsDir(const std::string& name) { return windowsDir() + "/" + name; }

std::string ProfileFile::getString(const std::string& section, const std::string& key, const std::string& def) const {
    auto v = lookup(m_path, section, key);
    return v ? *v : def;
}

int ProfileFile::getInt(const std::string& section, const std::string& key, int def) const {
    auto v = lookup(m_path, section, key);
    if (!v)
        return def;
    const char* begin = v->c_str();
    char* end = nullptr;
    // Base 0 reads "0x1F" as 31 and "010" as 8; parsing stops at the first non-digit, so "12abc"
    // gives 12, and "abc" leaves end at begin.
    long long n = std::strtoll(begin, &end, 0);
    // Example of the wrap below: "4294967295" passes here and comes back as -1.
    if (end == begin)
        return def;
    // Wider values keep their low 32 bits, as the profile API's unsigned arithmetic does.
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(n)));
}

bool ProfileFile::writeString(const std::string& section, const std::string& key, const std::string& value) {
    const std::string wantSection = trim(section), wantKey = trim(key);
    // A key holding '=' would be split elsewhere on reading, and a CR or LF would end the line
    // early, so such writes are refused before the file is touched.
    if (wantSection.empty() || wantKey.empty() || wantKey.find('=') != std::string::npos ||
        (section + key + value).find_first_of("\r\n") != std::string::npos)
        return false;
    detail::FileLock lock(m_path);
    if (!lock.locked())
        return false;
    std::string text;
    bool exists = false;
    if (!detail::readWholeFile(m_path, text, exists))
        return false;
    // Keep the file's own line ends; new files get the Windows ones.
    const std::string nl =
        (!exists || text.find("\r\n") != std::string::npos || text.find('\n') == std::string::npos) ? "\r\n" : "\n";
    std::vector<std::string> lines = splitLines(text);
    const std::string entry = wantKey + "=" + value;

    // sectionLine is the header of the first matching section; lastInSection is its last non-blank
    // line, so a new key lands above the blank lines before the next section.
    long sectionLine = -1, lastInSection = -1;
    bool done = false;
    for (size_t i = 0; i < lines.size() && !done; ++i) {
        if (auto s = sectionOf(lines[i])) {
            if (sectionLine >= 0)
                break; // the first section of that name is the one read
            if (equalsNoCase(*s, wantSection))
                sectionLine = lastInSection = static_cast<long>(i);
            continue;
        }
        if (sectionLine < 0)
            continue;
        std::string k, v;
        if (keyOf(lines[i], k, v) && equalsNoCase(k, wantKey)) {
            lines[i] = entry;
            done = true;
        } else if (!trim(lines[i]).empty()) {
            lastInSection = static_cast<long>(i);
        }
    }
    if (!done) {
        if (sectionLine >= 0) {
            // Example: header at 0, key at 1, blank at 2, next header at 3: the entry goes in at
            // index 2.
            lines.insert(lines.begin() + lastInSection + 1, entry);
        } else {
            // A new section follows one blank separator line unless the file already ends with a
            // blank one.
            if (!lines.empty() && !trim(lines.back()).empty())
                lines.emplace_back();
            lines.push_back("[" + wantSection + "]");
            lines.push_back(entry);
        }
    }
    std::string out;
    // Every line, the last included, gets nl, so the written file ends with a line end.
    for (const auto& l : lines)
        out += l + nl;
    return detail::replaceFile(m_path, out);
}

} // namespace plat
