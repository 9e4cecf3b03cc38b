// A process locale whose decimal separator is a comma (German), set for
// the life of the object and then restored, for the tests that prove that
// numbers are written in the C form whatever the user's locale is.
#pragma once
#include <clocale>
#include <string>

namespace testenv {

class CommaDecimalLocale {
public:
    CommaDecimalLocale() {
        const char* old = std::setlocale(LC_ALL, nullptr);
        m_old = old ? old : "C";
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "de_AT.UTF-8", "fr_FR.UTF-8"}) {
            if (std::setlocale(LC_ALL, name) && std::localeconv()->decimal_point[0] == ',') {
                m_name = name;
                return;
            }
        }
        std::setlocale(LC_ALL, m_old.c_str());
    }
    ~CommaDecimalLocale() { std::setlocale(LC_ALL, m_old.c_str()); }
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    // False when the machine has no such locale (the package locales-all
    // provides de_DE.UTF-8); tests skip then.
    bool active() const { return !m_name.empty(); }
    const std::string& name() const { return m_name; }

private:
    std::string m_old;
    std::string m_name;
};

} // namespace testenv
