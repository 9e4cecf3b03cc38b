// The text of an electronic data sheet as the reader sees it: the list of
// its lines (blank lines and ';' comments left out, blanks and line ends
// trimmed) grouped into sections of key=value lines.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace eds {

struct EdsKeyLine {
    std::string line;  // the whole line as listed
    std::string key;   // text before the first '=', trimmed
    std::string value; // text behind it, trimmed
    bool hasEquals = false;
};

struct EdsSection {
    std::string name; // between the brackets, trimmed
    size_t headerLine = 0;
    std::vector<EdsKeyLine> keys;
    // The first line whose key is `key` (any case), nullptr when none.
    const EdsKeyLine* find(std::string_view key) const;
};

class CEdsText {
public:
    // Text already in UTF-8; CRLF or LF line ends.
    explicit CEdsText(std::string_view text);

    const std::vector<std::string>& lines() const { return m_lines; }
    const std::vector<EdsSection>& sections() const { return m_sections; }

    // The first section of that name (any case), nullptr when none.
    const EdsSection* section(std::string_view name) const;
    // Object sections by number, whatever the case and the leading zeros
    // of their hexadecimal names: "[1A00]", "[1a00]", "[1018sub3]",
    // "[1018SUB3]", "[3004Name]". The first of duplicates counts.
    const EdsSection* objectSection(uint16_t index) const;
    const EdsSection* subSection(uint16_t index, uint8_t subindex) const;
    const EdsSection* nameSection(uint16_t index) const;
    // The indices of all object sections, in ascending order.
    std::vector<uint16_t> objectIndices() const;
    // Sub-sections of an object present in the file.
    size_t subSectionCount(uint16_t index) const;
    // The first line with that key anywhere in the file (keys before the
    // first section included), nullptr when none.
    const EdsKeyLine* findKey(std::string_view key) const;

private:
    std::vector<std::string> m_lines;
    std::vector<EdsSection> m_sections;
    std::vector<EdsKeyLine> m_preamble;   // lines before the first section
    std::map<uint16_t, size_t> m_objects; // index -> section position
    std::map<uint32_t, size_t> m_subs;    // index << 8 | subindex
    std::map<uint16_t, size_t> m_names;
};

// Case-insensitive search (ASCII letters only, as plat::equalsNoCase).
bool icontains(std::string_view text, std::string_view part);

} // namespace eds
