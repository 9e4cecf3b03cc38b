/*
 * Turns the framework's "text|patterns|text|patterns||" filter string into dialog name filters,
 * and appends a default extension to a chosen name. NameFilters splits on '|' into text and
 * pattern pairs, or takes the bracketed patterns of a single dialog-form filter; each pair goes
 * through nameFilter, which widens the patterns with bothCases and keeps the text before any
 * bracket as the name.
 */
#include "platform/FileFilter.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace plat {

namespace {

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    // find_last_not_of cannot fail here, since a non-blank character exists at first.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string cased(std::string text, int (*to)(int)) {
    for (char& c : text)
        c = static_cast<char>(to(static_cast<unsigned char>(c)));
    return text;
}

// "*.txt;*.log" or "*.txt *.log" -> "*.txt *.TXT *.log *.LOG".
std::string bothCases(const std::string& patterns) {
    std::string spaced = patterns;
    std::replace(spaced.begin(), spaced.end(), ';', ' ');
    std::istringstream words(spaced);
    std::vector<std::string> out;
    // Keeps only the first of equal patterns: "*.txt;*.TXT" gives "*.txt *.TXT", not six entries.
    auto add = [&out](const std::string& p) {
        if (std::find(out.begin(), out.end(), p) == out.end())
            out.push_back(p);
    };
    for (std::string p; words >> p;) {
        add(p);
        add(cased(p, ::tolower));
        add(cased(p, ::toupper));
    }
    std::string joined;
    for (const std::string& p : out)
        joined += (joined.empty() ? "" : " ") + p;
    return joined;
}

// One filter from its text and its patterns.
std::string nameFilter(const std::string& text, const std::string& patterns) {
    const std::string all = bothCases(patterns);
    const size_t bracket = text.find('(');
    // Text up to the first '(' is the name, so "XML (*.xml)" gives "XML"; a blank name is replaced
    // by the pattern list itself.
    const std::string name = trimmed(bracket == std::string::npos ? text : text.substr(0, bracket));
    return (name.empty() ? all : name) + " (" + all + ")";
}

} // namespace

std::vector<std::string> NameFilters(const std::string& filter) {
    std::vector<std::string> result;
    if (filter.find('|') == std::string::npos) {
        // Already a dialog's filter: its patterns stand in the brackets.
        const size_t open = filter.rfind('(');
        const size_t close = filter.rfind(')');
        // A bracket pair such as "EDS files (*.eds)" is rebuilt through nameFilter; text without a
        // usable pair is kept, trimmed.
        if (open != std::string::npos && close != std::string::npos && close > open)
            result.push_back(nameFilter(filter, filter.substr(open + 1, close - open - 1)));
        else if (!trimmed(filter).empty())
            result.push_back(trimmed(filter));
    } else {
        std::vector<std::string> parts;
        std::string part;
        std::istringstream in(filter);
        while (std::getline(in, part, '|'))
            parts.push_back(part);
        // Fields are read in pairs; an odd last field without a partner is dropped.
        for (size_t i = 0; i + 1 < parts.size(); i += 2) {
            const std::string text = trimmed(parts[i]);
            const std::string patterns = trimmed(parts[i + 1]);
            if (text.empty() && patterns.empty())
                break; // the closing "||"
            result.push_back(nameFilter(text, patterns));
        }
    }
    if (result.empty())
        result.push_back("*");
    return result;
}

std::string WithDefaultExtension(const std::string& path, const std::string& extension) {
    const std::string ext = !extension.empty() && extension[0] == '.' ? extension.substr(1) : extension;
    if (ext.empty() || path.empty())
        return path;
    const size_t slash = path.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // A path ending in '/' or whose last name already holds a dot is returned as is: "dir/a.b"
    // stays, while "dir/a" with "txt" becomes "dir/a.txt".
    if (nameStart >= path.size() || path.find('.', nameStart) != std::string::npos)
        return path;
    return path + "." + ext;
}

} // namespace plat
