/*
 * Turns a sheet's text into trimmed lines, dropping blank lines and ';' comments, and groups the
 * key=value lines under the section header above them; lines before any header go to a preamble.
 * Sections whose names have an object form are numbered in three maps that hold their positions in
 * m_sections, so each lookup is a map search and then an index into that vector. Nothing changes
 * the vector after construction, so returned pointers stay valid while the object lives. The maps
 * are filled with emplace, so the first of duplicate sections wins.
 */
#include "canopen/eds/EdsText.h"

#include <optional>

#include "canopen/eds/EdsNumber.h"
#include "platform/Text.h"

namespace eds {

namespace {

// ASCII only: other bytes, including UTF-8 sequences, pass unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Blanks of any kind a data sheet editor may leave at either end of a line
// (a CR of a CRLF file, trailing spaces, a line of one space).
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Splits at the first '=' only, so a value may itself contain '='; "DefaultValue = 0x10" gives key
// "DefaultValue" and value "0x10". A line without '=' keeps hasEquals false, and every key search
// skips it.
EdsKeyLine splitKey(const std::string& line) {
    EdsKeyLine k;
    k.line = line;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
        k.key = line;
        return k;
    }
    k.hasEquals = true;
    k.key = std::string(trim(std::string_view(line).substr(0, eq)));
    k.value = std::string(trim(std::string_view(line).substr(eq + 1)));
    return k;
}

// Accepts one to four hex digits, so the number fits an object index: "1018" passes, while "10180"
// and "" do not.
bool isHexDigits(std::string_view s) {
    if (s.empty() || s.size() > 4)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (upper(c) >= 'A' && upper(c) <= 'F')))
            return false;
    return true;
}

} // namespace

bool icontains(std::string_view text, std::string_view part) {
    // An empty part is found in any text. The bound i + part.size() <= text.size() avoids unsigned
    // underflow when part is longer than text.
    if (part.empty())
        return true;
    for (size_t i = 0; i + part.size() <= text.size(); ++i)
        if (plat::equalsNoCase(text.substr(i, part.size()), part))
            return true;
    return false;
}

const EdsKeyLine* EdsSection::find(std::string_view key) const {
    for (const EdsKeyLine& k : keys)
        if (k.hasEquals && plat::equalsNoCase(k.key, key))
            return &k;
    return nullptr;
}

CEdsText::CEdsText(std::string_view text) {
    size_t pos = 0;
    // Runs while pos <= size so a last line without '\n' is still read. Text ending in '\n' yields
    // one final empty line, dropped below, and empty text yields no lines at all.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        // Tested after trimming, so a ';' behind leading blanks still marks a comment.
        if (line.empty() || line.front() == ';')
            continue;
        m_lines.emplace_back(line);
    }

    for (size_t i = 0; i < m_lines.size(); ++i) {
        const std::string& line = m_lines[i];
        if (line.front() != '[') {
            if (m_sections.empty())
                m_preamble.push_back(splitKey(line));
            else
                m_sections.back().keys.push_back(splitKey(line));
            continue;
        }
        // The name runs to the last ']', and a header without one takes the rest of the line;
        // "[1018sub3]" gives "1018sub3".
        const size_t close = line.rfind(']');
        EdsSection section;
        section.name = std::string(trim(std::string_view(line).substr(
            1, close == std::string::npos || close == 0 ? std::string::npos : close - 1)));
        section.headerLine = i;
        m_sections.push_back(std::move(section));

        // Number the object sections: "XXXX", "XXXXsubYY", "XXXXName".
        const std::string& name = m_sections.back().name;
        const size_t position = m_sections.size() - 1;
        // Splits the name at its first non-hex character: "1018sub3" gives head "1018" and tail
        // "sub3", and "3004Name" gives "3004" and "Name".
        const size_t digits = std::min<size_t>(name.find_first_not_of("0123456789abcdefABCDEF"), name.size());
        const std::string_view head = std::string_view(name).substr(0, digits);
        const std::string_view tail = std::string_view(name).substr(digits);
        if (!isHexDigits(head))
            continue;
        const auto index = parseObjectIndex(head);
        if (!index)
            continue;
        if (tail.empty()) {
            m_objects.emplace(*index, position);
        } else if (plat::equalsNoCase(tail, "Name")) {
            m_names.emplace(*index, position);
        } else if (tail.size() > 3 && plat::equalsNoCase(tail.substr(0, 3), "sub")) {
            const auto sub = parseObjectIndex(tail.substr(3));
            if (sub && *sub <= 0xFF && tail.size() - 3 <= 2)
                m_subs.emplace(static_cast<uint32_t>(*index) << 8 | *sub, position);
        }
    }
}

const EdsSection* CEdsText::section(std::string_view name) const {
    for (const EdsSection& s : m_sections)
        if (plat::equalsNoCase(s.name, name))
            return &s;
    return nullptr;
}

const EdsSection* CEdsText::objectSection(uint16_t index) const {
    const auto it = m_objects.find(index);
    return it == m_objects.end() ? nullptr : &m_sections[it->second];
}

std::vector<uint16_t> CEdsText::objectIndices() const {
    std::vector<uint16_t> out;
    out.reserve(m_objects.size());
    for (const auto& [index, position] : m_objects)
        out.push_back(index);
    return out;
}

const EdsSection* CEdsText::subSection(uint16_t index, uint8_t subindex) const {
    const auto it = m_subs.find(static_cast<uint32_t>(index) << 8 | subindex);
    return it == m_subs.end() ? nullptr : &m_sections[it->second];
}

const EdsSection* CEdsText::nameSection(uint16_t index) const {
    const auto it = m_names.find(index);
    return it == m_names.end() ? nullptr : &m_sections[it->second];
}

size_t CEdsText::subSectionCount(uint16_t index) const {
    // The subindex keys of one object are contiguous, so counting the range 0x101800..0x1018FF for
    // index 0x1018 finds exactly its sub-sections.
    const uint32_t first = static_cast<uint32_t>(index) << 8;
    size_t count = 0;
    for (auto it = m_subs.lower_bound(first); it != m_subs.end() && it->first <= (first | 0xFF); ++it)
        ++count;
    return count;
}

// Searches the preamble before any section, then the sections in file order, each giving its first
// matching line.
const EdsKeyLine* CEdsText::findKey(std::string_view key) const {
    for (const EdsKeyLine& k : m_preamble)
        if (k.hasEquals && plat::equalsNoCase(k.key, key))
            return &k;
    for (const EdsSection& s : m_sections)
        if (const EdsKeyLine* k = s.find(key))
            return k;
    return nullptr;
}

} // namespace eds
