/*
 * Reads a test definition file into suites, tests and statements. read loads the file with a size
 * bound and reports file errors; SplitLines decodes and numbers the lines; build checks the
 * BEGIN/END and SUITE/E_SUITE counts, takes the profile, then walks each suite's tests and hands
 * every line inside a test to readStatement. Every fault goes through stop, which records the
 * message and line, sets error 4 as non-fatal and returns false, so each check can end reading
 * with a single return. Whatever was added to the suites before a stop stays in place.
 */
#include "testsuite/TestDefinition.h"

#include "platform/BoundedFile.h"
#include "platform/Prompts.h"
#include "platform/Text.h"
#include "settings/Language.h"
#include "settings/Settings.h"
#include "trace/Error.h"

#include <cerrno>
#include <cstring>
#include <cstdio>

namespace {

// The prefix of the text given to CError; the message shown to the user and kept in m_errorText is
// without it.
constexpr const char* kReadError = "Fehler beim Lesen der TST-Datei: ";

// rfind from position 0 can only match at the front, so this is a prefix test: "SETX" starts with
// "SET", " SET" does not.
bool startsWith(const std::string& line, const char* keyword) { return line.rfind(keyword, 0) == 0; }

// Matches anywhere in the line, unlike startsWith.
bool contains(const std::string& line, const char* keyword) { return line.find(keyword) != std::string::npos; }

// The line without its first n characters.
std::string after(const std::string& line, size_t n) { return line.size() > n ? line.substr(n) : std::string(); }

// Only tabs go; spaces, leading ones too, stay, so the line "SUITE Basics" gives the suite name "
// Basics".
std::string withoutTabs(std::string text) {
    std::erase(text, '\t');
    return text;
}

// ASCII case mapping only, whatever the user's locale is.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Cuts the next token from the front of rest: spaces and tabs are skipped,
// then everything up to the next space or tab is taken. A missing token is
// empty.
std::string cutToken(std::string& rest) {
    size_t begin = rest.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        rest.clear();
        return {};
    }
    // Example: rest "  0x6041/0 & 0x6F" gives the token "0x6041/0" and leaves " & 0x6F" in rest,
    // whose leading space the next call skips.
    size_t end = rest.find_first_of(" \t", begin);
    std::string token = rest.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // Without a further separator the token ran to the end, so all of rest goes.
    rest.erase(0, end == std::string::npos ? rest.size() : end);
    return token;
}

// The value of one hexadecimal digit in either case, or -1 for any other character, which ends a
// hex number in readNumber.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A number as the language reads it: hexadecimal after "0x", otherwise
// signed decimal; the longest leading number counts and what follows it
// is ignored. Nothing when the text does not begin with a number (an
// empty text, or "0x" without a digit). A number too large for 32 bits
// keeps its low 32 bits.
std::optional<uint32_t> readNumber(const std::string& text) {
    // Examples: "0x1F" gives 31, "12ms" gives 12, "-1" gives 0xFFFFFFFF, and "0x" or "ms" give
    // nothing.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        size_t i = 2;
        uint32_t value = 0;
        for (; i < text.size() && hexDigit(text[i]) >= 0; ++i)
            value = value * 16u + static_cast<uint32_t>(hexDigit(text[i]));
        // No digit followed the prefix.
        if (i == 2)
            return std::nullopt;
        return value;
    }
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    size_t first = i;
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    if (i == first)
        return std::nullopt;
    // Negation in unsigned arithmetic keeps the two's-complement bit pattern, so "-5" yields
    // 0xFFFFFFFB; readStatement casts it back to int32_t for in bounds.
    return negative ? 0u - value : value;
}

std::string lineText(const CTestLine& line) { return plat::format("Line %d: %s", line.line, line.text.c_str()); }

} // namespace

std::vector<CTestLine> CTestDefinition::SplitLines(const std::string& bytes) {
    const std::string text = plat::toUtf8FromWindowsText(bytes);
    std::vector<CTestLine> lines;
    int number = 0;
    size_t pos = 0;
    // A final line end adds no empty line: the loop stops once pos reaches the end of the text.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        ++number;
        // Removing one trailing carriage return makes CRLF and LF files read alike.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == ';')
            continue;
        lines.push_back({std::move(line), number});
    }
    return lines;
}

std::optional<std::string> CTestDefinition::ChooseFile(const std::string& remembered, plat::IPrompts& prompts) {
    // A remembered file is taken as it is; when it is gone, reading it
    // reports the file error.
    if (!remembered.empty())
        return remembered;
    plat::FileChoice choice;
    choice.open = true;
    choice.filter = "Test Definition File (*.tst) | *.tst||";
    return prompts.chooseFile(choice);
}

bool CTestDefinition::Open(const std::string& remembered, plat::IPrompts& prompts, settings::Settings& settings) {
    std::optional<std::string> path = ChooseFile(remembered, prompts);
    // A cancelled choice is not a stop: true with nothing read.
    if (!path)
        return true;
    // Passing the settings is what makes read remember the path; Read passes none.
    return read(*path, prompts, &settings);
}

bool CTestDefinition::Read(const std::string& path) { return read(path, plat::prompts(), nullptr); }

bool CTestDefinition::Read(const std::string& path, plat::IPrompts& prompts) { return read(path, prompts, nullptr); }

bool CTestDefinition::read(const std::string& path, plat::IPrompts& prompts, settings::Settings* recent) {
    // Only '/' separates directories here; the name is set before the file is opened, so messages
    // about a failed open can still name it.
    size_t slash = path.find_last_of('/');
    m_fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    // A regular file of at most kMaxFileBytes: a pipe or a device named as
    // the file is refused instead of waited on or read for ever.
    plat::BoundedFile file = plat::readBoundedFile(path, kMaxFileBytes);
    if (file.status != plat::FileReadStatus::Ok) {
        // Missing and unreadable files report the reader's own error text; the other statuses,
        // such as a file too large, get the path and an English description of the bound problem.
        const std::string problem =
            file.status == plat::FileReadStatus::Missing || file.status == plat::FileReadStatus::Unreadable
                ? file.error
                : path + ": " + plat::boundedFileProblem(file.status, kMaxFileBytes, settings::english());
        stop(problem, 0);
        prompts.messageBox(m_errorText, "", plat::MB_OK | plat::MB_ICONERROR);
        return false;
    }
    const std::string bytes = std::move(file.bytes);
    // The file opened: it is the one to offer next time. A failure to
    // write the value is ignored.
    if (recent)
        recent->WriteRecentString(settings::kTestSuite, path);
    // Faults in the content are shown by ReadLines through the same prompts.
    return ReadLines(SplitLines(bytes), m_fileName, &prompts);
}

bool CTestDefinition::ReadLines(const std::vector<CTestLine>& lines, const std::string& name, plat::IPrompts* prompts) {
    m_fileName = name;
    if (build(lines))
        return true;
    // A null prompts pointer suppresses the message box; the fault stays readable in errorText and
    // errorLine.
    if (prompts)
        prompts->messageBox(m_errorText, "", plat::MB_OK | plat::MB_ICONERROR);
    return false;
}

// Always returns false, so callers can write return stop(...).
bool CTestDefinition::stop(const std::string& message, int line) {
    m_errorText = message;
    m_errorLine = line;
    // Error 4 as every file reader reports it, but not fatal: a fatal
    // error would end the directory's worker and with it the bus session.
    CError::SetError(4, kReadError + message, false);
    return false;
}

bool CTestDefinition::build(const std::vector<CTestLine>& lines) {
    int begins = 0, ends = 0, suites = 0, suiteEnds = 0;
    for (const CTestLine& l : lines) {
        begins += startsWith(l.text, "BEGIN");
        ends += startsWith(l.text, "END");
        suites += startsWith(l.text, "SUITE");
        suiteEnds += startsWith(l.text, "E_SUITE");
    }
    if (begins != ends)
        return stop(plat::format("%d mal BEGIN, aber %d mal END", begins, ends), 0);
    if (suites != suiteEnds)
        return stop(plat::format("%d mal SUITE, aber %d mal E_SUITE", suites, suiteEnds), 0);

    // Only the first line starting with PROFILE is looked at; the keyword must be upper case but
    // the profile name may be any case, and if both names appear PROFIDRIVE wins because it is
    // tested second.
    for (const CTestLine& l : lines) {
        if (!startsWith(l.text, "PROFILE"))
            continue;
        std::string text = upper(l.text);
        if (contains(text, "CANOPEN"))
            m_profile = TST_PROFILE_CANOPEN;
        if (contains(text, "PROFIDRIVE"))
            m_profile = TST_PROFILE_PROFIDRIVE;
        break;
    }
    // A file without a recognized PROFILE line stops here even when its suites are well formed.
    if (m_profile == TST_PROFILE_UNKNOWN)
        return stop("PROFILE nicht gefunden", 0);

    // Each SUITE line opens a scan that runs to the next line containing E_SUITE; BEGIN lines
    // inside start tests, and other lines between tests are skipped.
    for (size_t s = 0; s < lines.size(); ++s) {
        if (!startsWith(lines[s].text, "SUITE"))
            continue;
        // The suite is added before its tests are checked, so a stop inside it leaves a partly
        // built suite behind.
        m_suites.push_back({withoutTabs(after(lines[s].text, 5)), {}});
        size_t i = s + 1;
        for (;; ++i) {
            // A suite that runs to the end of the file: the counts matched,
            // but its E_SUITE line stands before it.
            if (i >= lines.size())
                return stop("E_SUITE fehlt: " + lineText(lines[s]), lines[s].line);
            if (contains(lines[i].text, "E_SUITE"))
                break;
            if (!startsWith(lines[i].text, "BEGIN"))
                continue;
            const CTestLine& begin = lines[i];
            // The test is appended before its statements are read, so a stop inside it leaves it
            // with the statements read so far.
            m_suites.back().tests.emplace_back();
            // The scan starts after BEGIN and ends at the next line containing END; each line
            // between is one statement, and a BEGIN there stops as nesting.
            for (++i;; ++i) {
                if (i >= lines.size())
                    return stop("END fehlt: " + lineText(begin), begin.line);
                if (contains(lines[i].text, "END"))
                    break;
                if (contains(lines[i].text, "BEGIN"))
                    return stop("Verschachtelte Tests: " + lineText(lines[i]), lines[i].line);
                CTestStatement st;
                if (!readStatement(lines[i], st))
                    return false;
                m_suites.back().tests.back().statements.push_back(std::move(st));
            }
            // Example: a test whose first statement is "TITLE Start" is named " Start", with the
            // space after the keyword; a test beginning with any other statement keeps an empty
            // name.
            CTestDef& test = m_suites.back().tests.back();
            if (!test.statements.empty() && !test.statements.front().title.empty())
                test.name = test.statements.front().title;
        }
    }
    return true;
}

// The keyword is matched case-sensitively at the start of the original line; for value statements
// the remainder is lower-cased into st.rest and tokens are cut from it in order, so "IN" and hex
// digits may be written in any case. Each missing or unreadable token stops with this line's
// number.
bool CTestDefinition::readStatement(const CTestLine& line, CTestStatement& st) {
    const std::string& src = line.text;
    st.source = src;
    st.line = line.line;
    // rest starts as the whole line and keeps it for TITLE, QUERY and INFO.
    st.rest = src;

    auto valueError = [&] { return stop("Wert kann nicht bestimmt werden in: " + src, line.line); };
    // A value token: empty or not a number is an error.
    auto value = [&](const std::string& token, uint32_t& out) {
        std::optional<uint32_t> v = readNumber(token);
        if (!v)
            return valueError();
        out = *v;
        return true;
    };
    // Parses "index/subindex" such as "0x6041/0". Both parts go through readNumber, so text after
    // each number is ignored; the index keeps its low 16 bits, and a subindex above 0xFF passes
    // here and is refused by the runner's entryOf.
    auto object = [&](const std::string& token) {
        size_t slash = token.find('/');
        std::optional<uint32_t> index = readNumber(token.substr(0, slash));
        if (!index)
            return stop("Object Index kann nicht bestimmt werden: " + src, line.line);
        if (slash == std::string::npos)
            return stop("Subindex fehlt: " + src, line.line);
        std::optional<uint32_t> sub = readNumber(token.substr(slash + 1));
        if (!sub)
            return stop("Object Subindex kann nicht bestimmt werden: " + src, line.line);
        st.index = static_cast<uint16_t>(*index);
        st.subindex = static_cast<uint16_t>(*sub);
        return true;
    };
    // 0 means no operator; the callers turn it into a stop.
    auto operatorCode = [](const std::string& token) -> int {
        if (token == "+")
            return OP_ADD;
        if (token == "|")
            return OP_OR;
        if (token == "&")
            return OP_AND;
        if (token == "=")
            return OP_ASSIGN;
        if (token == "in")
            return OP_IN;
        return 0;
    };

    if (startsWith(src, "TITLE")) {
        st.kind = ACTION_TITLE;
        st.title = withoutTabs(after(src, 5));
        return true;
    }
    if (startsWith(src, "QUERY")) {
        st.kind = ACTION_QUERY;
        st.text = withoutTabs(after(src, 5));
        return true;
    }
    if (startsWith(src, "INFO")) {
        st.kind = ACTION_INFO;
        // INFO is four letters but five characters are cut, so the character after the keyword,
        // normally the separating space, goes too.
        st.text = withoutTabs(after(src, 5));
        return true;
    }
    // Example: "WAIT 250" sets time to 250.
    if (startsWith(src, "WAIT")) {
        st.kind = ACTION_WAIT;
        st.rest = lower(after(src, 4));
        return value(cutToken(st.rest), st.time);
    }
    if (startsWith(src, "SET")) {
        st.kind = ACTION_SET;
        st.rest = lower(after(src, 3));
        std::string obj = cutToken(st.rest);
        if (obj.empty())
            return stop("Objekt/Subindex nicht gefunden: " + lineText(line), line.line);
        if (!object(obj))
            return false;
        // SET accepts all five operators, in included; the runner writes an in value back
        // unchanged.
        st.op = operatorCode(cutToken(st.rest));
        if (st.op == 0)
            return stop("Unbekannter Operator in: " + src, line.line);
        return value(cutToken(st.rest), st.value);
    }
    const bool isAssert = startsWith(src, "ASSERT");
    // ASSERT and AWAIT share the object and operator parsing; ASSERT allows & and in, AWAIT only
    // &, and only AWAIT takes a time-out after the expected value.
    if (isAssert || startsWith(src, "AWAIT")) {
        st.kind = isAssert ? ACTION_ASSERT : ACTION_WAITFOR;
        st.rest = lower(after(src, isAssert ? 6 : 5));
        if (!object(cutToken(st.rest)))
            return false;
        std::string op = cutToken(st.rest);
        if (op.empty())
            return stop("Operator fehlt: " + lineText(line), line.line);
        st.op = operatorCode(op);
        if (isAssert && st.op != OP_AND && st.op != OP_IN)
            return stop("Operator & oder IN erwartet: " + lineText(line), line.line);
        if (!isAssert && st.op != OP_AND)
            return stop("Operator & erwartet: " + lineText(line), line.line);
        // The two bounds are read as 32-bit patterns and reinterpreted as signed, so "in -5 5"
        // gives min -5 and max 5.
        if (st.op == OP_IN) {
            std::string lo = cutToken(st.rest);
            if (lo.empty())
                return stop("Min-Wert fehlt: " + lineText(line), line.line);
            uint32_t v = 0;
            if (!value(lo, v))
                return false;
            st.min = static_cast<int32_t>(v);
            std::string hi = cutToken(st.rest);
            if (hi.empty())
                return stop("Max-Wert fehlt: " + lineText(line), line.line);
            if (!value(hi, v))
                return false;
            st.max = static_cast<int32_t>(v);
            return true;
        }
        // Example: "AWAIT 0x6041/0 & 0x6F 0x27 500" gives mask 0x6F, value 0x27 and time 500.
        if (!value(cutToken(st.rest), st.mask))
            return false;
        std::string expected = cutToken(st.rest);
        if (expected.empty())
            return stop("Fehlender Wert: " + lineText(line), line.line);
        if (!value(expected, st.value))
            return false;
        if (isAssert)
            return true;
        std::string timeout = cutToken(st.rest);
        if (timeout.empty())
            return stop("Timeout-Wert fehlt: " + lineText(line), line.line);
        return value(timeout, st.time);
    }
    // Any other keyword, a misspelled one included, stops reading.
    return stop("Unbekannte Anweisung: " + lineText(line), line.line);
}
