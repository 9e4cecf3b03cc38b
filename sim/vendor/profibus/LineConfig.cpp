// The configuration file of the simulated PROFIBUS line (README.md beside
// this file describes its keys).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/model/FaultKnobs.h"
#include "sim/vendor/profibus/ProfibusLine.h"

namespace simpb {

namespace {

// Removes whitespace at both ends only; an all-space string gives an empty one.
std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        --b;
    return s.substr(a, b - a);
}

// Goes through unsigned char so bytes above 127 never reach tolower as negative values.
std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Splits on any run of whitespace; empty or all-space input gives no words.
std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// A quoted value keeps its spaces ("DPM     "); an unquoted one is trimmed.
std::string unquote(const std::string& value) {
    // Only a value that opens with a quote and is closed again is unwrapped; text after the
    // closing quote is dropped, and a value with no closing quote comes back whole, leading quote
    // included.
    if (value.size() >= 2 && value.front() == '"') {
        const size_t end = value.find('"', 1);
        if (end != std::string::npos)
            return value.substr(1, end - 1);
    }
    return value;
}

// Holds the state of one parse: the section being filled, its board and the slaves read so far.
// Slaves are kept with a board number and attached only after the last line, so a slave's board
// key can still move it after its header.
struct Parser {
    Parser(LineConfig& c, std::vector<std::string>& p) : cfg(c), problems(p) {}

    LineConfig& cfg;
    std::vector<std::string>& problems;
    int lineNo = 0;
    enum class Section { Line, Board, Slave } section = Section::Line;
    BoardConfig* board = nullptr; // the section's board
    std::vector<std::pair<unsigned, SlaveConfig>> slaves;

    // Every message carries the number of the line being read, counted from 1 by parse.
    void problem(const std::string& what) { problems.push_back("line " + std::to_string(lineNo) + ": " + what); }

    // Accepts what parseKnobNumber reads if it is at most max; anything else is reported and
    // yields nullopt, so the caller's field keeps its default.
    std::optional<uint64_t> number(const std::string& text, uint64_t max, const std::string& key) {
        auto v = simdev::parseKnobNumber(text);
        if (!v || *v > max) {
            problem("bad value for " + key + ": '" + text + "' (kept the default)");
            return std::nullopt;
        }
        return v;
    }

    // Finds the board with this number or appends a new one with default fields; the reference
    // points into cfg.boards and holds only until the next append.
    BoardConfig& boardNumbered(unsigned n) {
        for (BoardConfig& b : cfg.boards)
            if (b.number == n)
                return b;
        BoardConfig b;
        b.number = n;
        cfg.boards.push_back(b);
        return cfg.boards.back();
    }

    // Reads "name [always|count] [arguments]"; e.g. "negative 2 128 176" gives name negative,
    // count 2 and arguments 128 and 176, while "always" keeps the count Knob starts with. A second
    // word that is neither always nor a number up to 1000000, or any argument above 32 bits,
    // rejects the whole knob.
    std::optional<Knob> knob(const std::string& value) {
        std::vector<std::string> w = words(value);
        if (w.empty()) {
            problem("knob without a name");
            return std::nullopt;
        }
        Knob k;
        k.name = lower(w[0]);
        size_t i = 1;
        if (i < w.size()) {
            if (lower(w[i]) == "always") {
                ++i;
            } else {
                // The word after the name is the count; numbers after it
                // are the knob's arguments.
                auto n = simdev::parseKnobNumber(w[i]);
                if (!n || *n > 1000000) {
                    problem("bad knob count '" + w[i] + "' of " + k.name + " (always or a number)");
                    return std::nullopt;
                }
                k.count = static_cast<int64_t>(*n);
                ++i;
            }
        }
        for (; i < w.size(); ++i) {
            auto n = simdev::parseKnobNumber(w[i]);
            if (!n || *n > 0xFFFFFFFFull) {
                problem("bad knob argument '" + w[i] + "' of " + k.name);
                return std::nullopt;
            }
            k.args.push_back(static_cast<uint32_t>(*n));
        }
        return k;
    }

    // Accepts [line], [board N] with N up to 3 and [slave A] with A up to 126, the first word in
    // any case. A rejected header sets sectionIgnored, so the keys below it are skipped until the
    // next good header.
    void header(const std::string& text) {
        std::vector<std::string> w = words(text);
        const std::string kind = w.empty() ? "" : lower(w[0]);
        if (kind == "line" && w.size() == 1) {
            section = Section::Line;
            return;
        }
        if ((kind == "board" || kind == "slave") && w.size() == 2) {
            if (kind == "board") {
                auto n = number(w[1], 3, "board number");
                if (!n) {
                    section = Section::Line; // its keys are ignored
                    board = nullptr;
                    problem("the keys of this section are ignored");
                    sectionIgnored = true;
                    return;
                }
                sectionIgnored = false;
                board = &boardNumbered(static_cast<unsigned>(*n));
                // The last good board header; later [slave] sections belong to it, and before any
                // board header this is 0.
                currentBoard = static_cast<unsigned>(*n);
                section = Section::Board;
                return;
            }
            auto n = number(w[1], 126, "slave address");
            if (!n) {
                problem("the keys of this section are ignored");
                sectionIgnored = true;
                section = Section::Line;
                return;
            }
            sectionIgnored = false;
            SlaveConfig s;
            s.address = static_cast<uint8_t>(*n);
            // A repeated slave address adds a second entry here; Board's constructor keeps only
            // the first.
            slaves.emplace_back(currentBoard, s);
            slaveIndex = slaves.size() - 1;
            section = Section::Slave;
            return;
        }
        problem("unknown section [" + text + "]; its keys are ignored");
        sectionIgnored = true;
    }

    void keyValue(const std::string& key, const std::string& rawValue) {
        // Values are trimmed here; keys arrive trimmed and lower-cased from parse, so keys match
        // in any case while values such as firmware keep theirs.
        const std::string value = trim(rawValue);
        if (sectionIgnored)
            return;
        switch (section) {
        case Section::Line:
            if (key == "silent-ms") {
                if (auto n = number(value, 60000, key))
                    cfg.silentMs = static_cast<uint32_t>(*n);
            } else if (key.rfind("timeout ", 0) == 0 && key.size() > 8) {
                if (auto n = number(value, 600000, key))
                    cfg.timeouts[trim(key.substr(8))] = static_cast<uint32_t>(*n);
            } else {
                problem("unknown key '" + key + "'");
            }
            return;
        case Section::Board: {
            if (key == "firmware") {
                // The value was trimmed already, so only quotes keep leading or trailing spaces of
                // a firmware name.
                board->firmware = unquote(value);
            } else if (key == "operate") {
                const std::string v = lower(value);
                // yes/no, 1/0 and true/false in any case are taken; anything else keeps the
                // board's default.
                if (v == "yes" || v == "1" || v == "true")
                    board->reachesOperate = true;
                else if (v == "no" || v == "0" || v == "false")
                    board->reachesOperate = false;
                else
                    problem("bad value for operate: '" + value + "' (kept the default)");
            } else if (key == "operate-ms") {
                if (auto n = number(value, 600000, key))
                    board->operateMs = static_cast<uint32_t>(*n);
            } else if (key == "master-address") {
                if (auto n = number(value, 126, key))
                    board->masterAddress = static_cast<uint8_t>(*n);
            } else if (key == "knob") {
                if (auto k = knob(value))
                    board->knobs.push_back(*k);
            } else {
                problem("unknown key '" + key + "'");
            }
            return;
        }
        case Section::Slave: {
            SlaveConfig& s = slaves[slaveIndex].second;
            // Overrides the header's board for this slave (0 to 3); a board that no section named
            // is created at the end of parse.
            if (key == "board") {
                if (auto n = number(value, 3, key))
                    slaves[slaveIndex].first = static_cast<unsigned>(*n);
            } else if (key == "ident") {
                if (auto n = number(value, 0xFFFF, key))
                    s.ident = static_cast<uint16_t>(*n);
            } else if (key == "config") {
                // One bad word, an empty list or more than kMaxConfigBytes bytes rejects the whole
                // list instead of keeping part of it.
                Bytes bytes;
                bool ok = true;
                for (const std::string& w : words(value)) {
                    auto n = simdev::parseKnobNumber(w);
                    if (!n || *n > 0xFF) {
                        ok = false;
                        break;
                    }
                    bytes.push_back(static_cast<uint8_t>(*n));
                }
                if (!ok || bytes.empty() || bytes.size() > kMaxConfigBytes)
                    problem("bad value for config: '" + value + "' (kept the default)");
                else
                    s.config = bytes;
            } else if (key == "telegram") {
                if (auto n = number(value, 0xFFFF, key))
                    s.telegram = static_cast<uint16_t>(*n);
            } else if (key == "delay") {
                if (auto n = number(value, 600000, key))
                    s.delayMs = static_cast<uint32_t>(*n);
            } else if (key == "class") {
                // Only 1 or 2 are taken: 0 is reported here, values above 2 already by number.
                auto n = number(value, 2, key);
                if (n && *n >= 1)
                    s.masterClass = static_cast<uint8_t>(*n);
                else if (n)
                    problem("bad value for class: '" + value + "' (kept the default)");
            } else if (key == "knob") {
                if (auto k = knob(value))
                    s.knobs.push_back(*k);
            } else if (key == "parameters") {
                if (auto n = number(value, 60000, key))
                    s.parameters = static_cast<uint32_t>(*n);
            } else if (key == "every-type") {
                const std::string v = lower(value);
                if (v == "yes" || v == "1" || v == "true")
                    s.everyType = true;
                else if (v == "no" || v == "0" || v == "false")
                    s.everyType = false;
                else
                    problem("bad value for every-type: '" + value + "' (kept the default)");
            } else if (key == "set") {
                // "set = PNU SUBINDEX VALUE" adds a start value, e.g. "set = 922 0 7"; each part
                // is checked on its own and one bad part drops the entry.
                const std::vector<std::string> w = words(value);
                std::optional<uint64_t> pnu, sub, v;
                if (w.size() == 3) {
                    pnu = number(w[0], 0xFFFF, key);
                    sub = number(w[1], 0xFFFF, key);
                    v = number(w[2], 0xFFFFFFFF, key);
                } else {
                    problem("bad value for set: '" + value + "' (PNU SUBINDEX VALUE)");
                }
                if (pnu && sub && v)
                    s.startValues.push_back(
                        {static_cast<uint16_t>(*pnu), static_cast<uint16_t>(*sub), static_cast<uint32_t>(*v)});
            } else {
                problem("unknown key '" + key + "'");
            }
            return;
        }
        }
    }

    // Also written by parse and header; slaveIndex points into slaves at the slave section being
    // filled.
    bool sectionIgnored = false;
    unsigned currentBoard = 0;
    size_t slaveIndex = 0;
};

} // namespace

LineConfig LineConfig::defaults() {
    LineConfig cfg;
    BoardConfig board;
    board.slaves.push_back(SlaveConfig{});
    cfg.boards.push_back(board);
    return cfg;
}

// Never fails: each bad line adds a message to problems and is otherwise skipped, so the result
// holds whatever did parse.
LineConfig LineConfig::parse(const std::string& text, std::vector<std::string>& problems) {
    LineConfig cfg;
    Parser p(cfg, problems);
    bool anySection = false;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        ++p.lineNo;
        // Dropping a trailing CR makes CRLF files parse like LF files.
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        // A comment starts with '#' outside quotes.
        bool quoted = false;
        // Quotes toggle, so a '#' inside "..." stays part of the value.
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '"')
                quoted = !quoted;
            else if (raw[i] == '#' && !quoted) {
                raw.resize(i);
                break;
            }
        }
        const std::string line = trim(raw);
        if (line.empty())
            continue;
        if (line.front() == '[') {
            // A header lacking ']' is reported and the keys after it are skipped, as for an
            // unknown section.
            if (line.back() != ']') {
                p.problem("section header without ']'");
                p.sectionIgnored = true;
                continue;
            }
            p.header(trim(line.substr(1, line.size() - 2)));
            // Set even for a rejected header, so a file whose only header is bad gets no default
            // board.
            anySection = true;
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            p.problem("not 'key = value': '" + line + "'");
            continue;
        }
        // The value is everything after the first '=', so a value may itself contain '='.
        p.keyValue(lower(trim(line.substr(0, eq))), line.substr(eq + 1));
    }
    // Slaves join their board only now, creating any board that no [board] header named.
    for (auto& [boardNumber, slave] : p.slaves)
        p.boardNumbered(boardNumber).slaves.push_back(slave);
    // A file with only line keys, or none at all, gives the default board and slave but keeps its
    // silent-ms and timeouts.
    if (!anySection && cfg.boards.empty()) {
        LineConfig d = defaults();
        d.silentMs = cfg.silentMs;
        d.timeouts = cfg.timeouts;
        return d;
    }
    return cfg;
}

// An unset or empty TAMSEL_PROFIBUS_SIM gives the defaults silently; an unreadable file gives them
// with a message on stderr.
LineConfig LineConfig::fromEnvironment() {
    const char* path = std::getenv("TAMSEL_PROFIBUS_SIM");
    if (!path || !*path)
        return defaults();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "tamsel profibus line: cannot read %s; using one board with one slave at address 5\n",
                     path);
        return defaults();
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::vector<std::string> problems;
    // Problems are printed one per line, but the parsed configuration is used anyway.
    LineConfig cfg = parse(text.str(), problems);
    for (const std::string& p : problems)
        std::fprintf(stderr, "tamsel profibus line: %s: %s\n", path, p.c_str());
    return cfg;
}

} // namespace simpb
