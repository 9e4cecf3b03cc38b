// The status box in words: the drive's state machine reports each step as
// the state's code with the control and status words
// ("SC1: STW=047f ZSW=3437"), which tells a user nothing. The box shows
// the state's name in the chosen language instead; the lines as the
// directory wrote them go to the box's tool tip.
#pragma once
#include <string>

namespace pages {

struct SpokenStatus {
    std::string text; // every line, the state machine's in words
    std::string raw;  // the state machine's lines as written, empty when none
};

// The name of one state machine line ("SA1, STW=..., ZSW=...",
// "SC1-->TC1: STW=... ZSW=...", "REFERENCING_DONE, ZSW=..."), empty for
// any other line.
std::string StateLineText(const std::string& line);

// A status text (lines separated by "\r\n" or "\n") in words.
SpokenStatus SpeakStatus(const std::string& status);

} // namespace pages
