// Names of the cases of a parametrised test, as CTest lists them: GoogleTest
// takes only letters, digits and underscores, so every run of other
// characters becomes one underscore.
#pragma once
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace testenv {

inline std::string caseName(std::string_view text) {
    std::string name;
    bool gap = false;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (gap && !name.empty())
                name += '_';
            name += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return name.empty() ? "empty" : name;
}

// The case's place in its table first, so that two texts that differ only
// in punctuation still give two names.
inline std::string caseName(std::size_t index, std::string_view text) {
    return std::to_string(index) + "_" + caseName(text);
}

} // namespace testenv
