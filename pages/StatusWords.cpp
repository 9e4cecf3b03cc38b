#include "pages/StatusWords.h"

#include <cctype>
#include <cstring>

#include "settings/Language.h"

namespace pages {
namespace {

struct StateName {
    const char* code;
    const char* english;
    const char* german;
};

// The codes the drive's state machine reports, longest first where one
// begins with another.
constexpr StateName kStates[] = {
    {"DRIVE_STATE_TRAVERSING_TASK_DONE", "Traversing task done", "Fahrauftrag beendet"},
    {"REFERENCING_DONE", "Referencing done", "Referenzieren beendet"},
    {"SA10", "Coast stop (OFF2)", "Austrudeln (AUS2)"},
    {"SA11", "Fault", "Störung"},
    {"SA1", "Switching on inhibited", "Einschaltsperre"},
    {"SA2", "Ready to switch on", "Einschaltbereit"},
    {"SA3", "Switched on", "Eingeschaltet"},
    {"SA4", "Enabling operation", "Betrieb wird freigegeben"},
    {"SC1", "Operation enabled, ready to traverse", "Betrieb freigegeben, bereit zum Fahren"},
    {"SC2", "Traversing task active", "Fahrauftrag aktiv"},
    {"SC8", "Referencing", "Referenzieren"},
    {"SB1", "Ramp-function generator enabled", "Hochlaufgeber freigegeben"},
    {"SB2", "Ramp-function generator started", "Hochlaufgeber gestartet"},
    {"SB3", "Set-point enabled", "Sollwert freigegeben"},
    {"SB4", "Speed control running", "Drehzahlregelung läuft"},
};

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

std::string StateLineText(const std::string& line) {
    // Only the state machine's own lines: a code, then the words.
    if (line.find("ZSW=") == std::string::npos)
        return {};
    for (const StateName& state : kStates) {
        if (!startsWith(line, state.code))
            continue;
        const char next = line.size() > std::strlen(state.code) ? line[std::strlen(state.code)] : '\0';
        // "SA1" must not take "SA10"'s line: the code ends here.
        if (std::isalnum(static_cast<unsigned char>(next)) || next == '_')
            continue;
        return settings::text(state.english, state.german);
    }
    return {};
}

SpokenStatus SpeakStatus(const std::string& status) {
    SpokenStatus spoken;
    size_t start = 0;
    while (start <= status.size()) {
        size_t end = status.find('\n', start);
        if (end == std::string::npos)
            end = status.size();
        std::string line = status.substr(start, end - start);
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr)
            line.pop_back();
        const std::string words = StateLineText(line);
        if (words.empty()) {
            spoken.text += line;
        } else {
            spoken.text += words;
            if (!spoken.raw.empty())
                spoken.raw += '\n';
            spoken.raw += line;
        }
        if (cr)
            spoken.text += '\r';
        if (end == status.size())
            break;
        spoken.text += '\n';
        start = end + 1;
    }
    return spoken;
}

} // namespace pages
