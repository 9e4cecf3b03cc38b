/*
 * Turns one script line into a Command or a ParseError without touching Qt. The Lexer cuts the
 * line into tokens. parseLine picks a branch on the first word, checks how many operands it has,
 * and turns operand tokens into Args through argFromToken and parseNumber. The EVENT(ARG, ...)
 * form of wait is cut apart by splitEventArgs, and each piece goes through a fresh Lexer. Every
 * rejection goes back through the local fail helper with the line number. A blank or comment-only
 * line gives a LineResult with neither member set.
 */
#include "cli/Script.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

namespace cli {
namespace {

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
// Only blank, tab, CR and LF separate tokens; a vertical tab or form feed stays inside a token.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first character must be a letter or underscore and the rest letters, digits or underscores,
// so "_a1" passes while "1a" and "" fail.
bool isIdentifier(const std::string& s) {
    if (s.empty() || !isIdentStart(s[0]))
        return false;
    for (char c : s)
        if (!isIdentChar(c))
            return false;
    return true;
}

// quoted keeps a written "true" or "12" apart from the bare word or number, because argFromToken
// turns only a quoted token into a Text.
struct Token {
    std::string text; // unescaped for quoted tokens
    bool quoted = false;
};

// Splits a line into blank-separated tokens; double-quoted texts keep
// their blanks; '#' outside a text ends the line. Within a bare token,
// a parenthesised group may hold blanks (wait EVENT(1, 2)).
class Lexer {
public:
    // Holds a reference, so the string must outlive the lexer; parseLine's line and each part of
    // the wait loop stay alive while their lexer is used.
    explicit Lexer(const std::string& line) : m_s(line) {}

    // Returns false at the end of the line, at '#', and on an error, so callers tell the cases
    // apart through failed(). Scanning goes on right after a closing quote, so characters written
    // directly after it begin the next token.
    bool next(Token& out, std::string& error) {
        while (m_pos < m_s.size() && isSpace(m_s[m_pos]))
            ++m_pos;
        if (m_pos >= m_s.size() || m_s[m_pos] == '#')
            return false;
        out = Token{};
        if (m_s[m_pos] == '"') {
            size_t start = ++m_pos;
            while (m_pos < m_s.size() && m_s[m_pos] != '"') {
                // A backslash skips the character after it, so \" does not end the text; a
                // trailing backslash steps past the end and is reported as unterminated below.
                if (m_s[m_pos] == '\\')
                    ++m_pos;
                ++m_pos;
            }
            if (m_pos >= m_s.size()) {
                error = "unterminated text";
                m_failed = true;
                return false;
            }
            // The whole quoted inside goes through unescapeC, so a malformed escape fails the line
            // rather than passing through literally.
            auto text = unescapeC(m_s.substr(start, m_pos - start));
            ++m_pos;
            if (!text) {
                error = "bad escape in text";
                m_failed = true;
                return false;
            }
            out.text = *text;
            out.quoted = true;
            return true;
        }
        size_t start = m_pos;
        // depth counts open parentheses in a bare token. While it is positive, blanks and '#' are
        // kept and quotes open a text, so EVENT(1, "a b") stays one token.
        int depth = 0;
        bool inText = false;
        while (m_pos < m_s.size()) {
            char c = m_s[m_pos];
            if (inText) {
                if (c == '\\')
                    ++m_pos;
                else if (c == '"')
                    inText = false;
            } else if (c == '"' && depth > 0) {
                inText = true;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                --depth;
            } else if (depth <= 0 && (isSpace(c) || c == '#')) {
                break;
            }
            ++m_pos;
        }
        // A line that ends inside a text or with a parenthesis still open is rejected here, not
        // later by the wait parser.
        if (inText || depth > 0) {
            error = "unbalanced parenthesis or text";
            m_failed = true;
            return false;
        }
        out.text = m_s.substr(start, m_pos - start);
        return true;
    }

    bool failed() const { return m_failed; }

private:
    const std::string& m_s;
    size_t m_pos = 0;
    bool m_failed = false;
};

// Only a quoted token, $_, true, false or a number makes an argument; any other bare word, such as
// abc, gives nothing and the caller reports a bad argument.
std::optional<Arg> argFromToken(const Token& token) {
    Arg arg;
    if (token.quoted) {
        arg.kind = Arg::Text;
        arg.text = token.text;
        return arg;
    }
    if (token.text == "$_") {
        arg.kind = Arg::PrevResult;
        return arg;
    }
    if (token.text == "true" || token.text == "false") {
        arg.kind = Arg::Word;
        arg.text = token.text;
        return arg;
    }
    return parseNumber(token.text);
}

// "1.5" gives 1.5 and "2" gives 2.0. The test !(seconds >= 0.0) also catches NaN, and isfinite
// drops "inf", which from_chars accepts as a real.
std::optional<double> parseSeconds(const std::string& text) {
    auto number = parseNumber(text);
    if (!number)
        return std::nullopt;
    double seconds = number->kind == Arg::Integer ? static_cast<double>(number->integer) : number->real;
    if (!(seconds >= 0.0) || !std::isfinite(seconds))
        return std::nullopt;
    return seconds;
}

// Splits "a, b, "c, d"" at top-level commas.
std::optional<std::vector<std::string>> splitEventArgs(const std::string& inside) {
    // Quotes and backslashes are copied into the parts as they are, so each part can be lexed
    // again as a quoted token. An escaped quote does not close the text, and its comma stays
    // inside the part.
    std::vector<std::string> parts;
    std::string current;
    bool inText = false;
    for (size_t i = 0; i < inside.size(); ++i) {
        char c = inside[i];
        if (inText) {
            current += c;
            if (c == '\\' && i + 1 < inside.size())
                current += inside[++i];
            else if (c == '"')
                inText = false;
        } else if (c == '"') {
            inText = true;
            current += c;
        } else if (c == ',') {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (inText)
        return std::nullopt;
    auto trim = [](std::string s) {
        size_t b = 0, e = s.size();
        while (b < e && isSpace(s[b]))
            ++b;
        while (e > b && isSpace(s[e - 1]))
            --e;
        return s.substr(b, e - b);
    };
    current = trim(current);
    // "" gives no parts, so EVENT() matches with zero arguments. "a," gives "a" and "", and the
    // empty part is later refused by parseLine because it yields no token.
    if (!parts.empty() || !current.empty())
        parts.push_back(current);
    for (auto& p : parts)
        p = trim(p);
    return parts;
}

LineResult fail(int line, std::string message) {
    LineResult r;
    r.error = ParseError{line, std::move(message)};
    return r;
}

} // namespace

// Hex escapes take at most two digits and octal escapes at most three. \377 (255) is accepted,
// \777 (511) is refused by the 0xFF check, and an unknown escape such as \q or a lone trailing
// backslash gives nothing.
std::optional<std::string> unescapeC(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= in.size())
            return std::nullopt;
        char e = in[i];
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'v':
            out += '\v';
            break;
        case '\\':
            out += '\\';
            break;
        case '"':
            out += '"';
            break;
        case '\'':
            out += '\'';
            break;
        case '?':
            out += '?';
            break;
        case 'x': {
            unsigned value = 0;
            size_t digits = 0;
            while (i + 1 < in.size() && digits < 2 && std::isxdigit(static_cast<unsigned char>(in[i + 1]))) {
                char h = in[++i];
                value =
                    value * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
                ++digits;
            }
            if (digits == 0)
                return std::nullopt;
            out += static_cast<char>(value);
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                unsigned value = static_cast<unsigned>(e - '0');
                size_t digits = 1;
                while (i + 1 < in.size() && digits < 3 && in[i + 1] >= '0' && in[i + 1] <= '7') {
                    value = value * 8 + static_cast<unsigned>(in[++i] - '0');
                    ++digits;
                }
                if (value > 0xFF)
                    return std::nullopt;
                out += static_cast<char>(value);
                break;
            }
            return std::nullopt;
        }
    }
    return out;
}

// Only one leading minus is stripped. "-" and "+5" both end in the real branch, where from_chars
// rejects them. A bare "0x" is not hex because of the size check, and the real parse stops after
// its "0", so the full-length test fails.
std::optional<Arg> parseNumber(const std::string& token) {
    if (token.empty())
        return std::nullopt;
    Arg arg;
    bool negative = token[0] == '-';
    std::string body = negative ? token.substr(1) : token;
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        uint64_t value = 0;
        // Values of 2^64 or more make from_chars report out of range and give nothing; "-0x1"
        // becomes 0 - 1, which wraps to 2^64-1 and is stored as -1.
        auto r = std::from_chars(body.data() + 2, body.data() + body.size(), value, 16);
        if (r.ec != std::errc() || r.ptr != body.data() + body.size())
            return std::nullopt;
        arg.kind = Arg::Integer;
        // Taken modulo 2^64 like any integer that is later narrowed.
        arg.integer = static_cast<int64_t>(negative ? (0 - value) : value);
        return arg;
    }
    bool digitsOnly = !body.empty();
    for (char c : body)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            digitsOnly = false;
    if (digitsOnly) {
        uint64_t value = 0;
        auto r = std::from_chars(body.data(), body.data() + body.size(), value, 10);
        if (r.ec != std::errc() || r.ptr != body.data() + body.size())
            return std::nullopt;
        arg.kind = Arg::Integer;
        // The same wrap applies to decimals, so "18446744073709551615" is stored as -1 and "-5" as
        // -5.
        arg.integer = static_cast<int64_t>(negative ? (0 - value) : value);
        return arg;
    }
    // A real: from_chars reads the C-locale form whatever the locale is.
    double value = 0.0;
    // The real branch reads the whole token, minus included, so "-1.5" and "1e3" work; the
    // end-pointer test refuses trailing text such as "1.5s".
    auto r = std::from_chars(token.data(), token.data() + token.size(), value, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != token.data() + token.size())
        return std::nullopt;
    arg.kind = Arg::Real;
    arg.real = value;
    return arg;
}

// Keywords are tested before the generic call branch, so a method named get, set, wait, waitstate,
// sleep, answer or runtests cannot be called from a script.
LineResult parseLine(const std::string& line, int lineNumber) {
    Lexer lexer(line);
    std::vector<Token> tokens;
    Token token;
    std::string lexError;
    while (lexer.next(token, lexError))
        tokens.push_back(token);
    // A lexing error wins over any tokens already collected, so a line with a bad escape late in
    // it fails whole.
    if (lexer.failed())
        return fail(lineNumber, lexError);
    if (tokens.empty())
        return {};
    if (tokens[0].quoted)
        return fail(lineNumber, "a line must start with a call");

    Command cmd;
    cmd.line = lineNumber;
    const std::string& word = tokens[0].text;
    // Safe because tokens is non-empty here.
    const size_t extra = tokens.size() - 1;

    if (word == "get" || word == "set") {
        cmd.kind = word == "get" ? Command::Get : Command::Set;
        size_t want = cmd.kind == Command::Get ? 1 : 2;
        if (extra != want)
            return fail(lineNumber, word + " needs " + (want == 1 ? "a property" : "a property and a value"));
        // The property must be a bare identifier; a quoted name is refused even if it looks like
        // one.
        if (tokens[1].quoted || !isIdentifier(tokens[1].text))
            return fail(lineNumber, "bad property name");
        cmd.name = tokens[1].text;
        if (cmd.kind == Command::Set) {
            auto arg = argFromToken(tokens[2]);
            if (!arg)
                return fail(lineNumber, "bad argument \"" + tokens[2].text + "\"");
            cmd.args.push_back(*arg);
        }
    } else if (word == "wait") {
        cmd.kind = Command::Wait;
        if (extra < 1 || extra > 2 || tokens[1].quoted)
            return fail(lineNumber, "wait needs an event and optionally seconds");
        const std::string& eventText = tokens[1].text;
        // Without '(' the whole token is the name. With one, the text must end in ')': "Fired(1,
        // \"x\")" yields name Fired and arguments Integer 1 and Text x.
        size_t paren = eventText.find('(');
        cmd.name = eventText.substr(0, paren);
        if (!isIdentifier(cmd.name))
            return fail(lineNumber, "bad event name");
        if (paren != std::string::npos) {
            if (eventText.back() != ')')
                return fail(lineNumber, "bad event arguments");
            auto parts = splitEventArgs(eventText.substr(paren + 1, eventText.size() - paren - 2));
            if (!parts)
                return fail(lineNumber, "bad event arguments");
            cmd.matchArgs = true;
            for (const auto& part : *parts) {
                Lexer partLexer(part);
                Token partToken;
                std::string partError;
                // Each part must lex to exactly one token, so an empty part or "1 2" fails; $_ is
                // refused here while Call and Set accept it.
                if (!partLexer.next(partToken, partError))
                    return fail(lineNumber, "bad event argument");
                Token rest;
                if (partLexer.next(rest, partError))
                    return fail(lineNumber, "bad event argument \"" + part + "\"");
                auto arg = argFromToken(partToken);
                if (!arg || arg->kind == Arg::PrevResult)
                    return fail(lineNumber, "bad event argument \"" + part + "\"");
                cmd.args.push_back(*arg);
            }
        }
        if (extra == 2) {
            // Without a second operand cmd.seconds keeps the Command default of 30.
            auto seconds = tokens[2].quoted ? std::nullopt : parseSeconds(tokens[2].text);
            if (!seconds)
                return fail(lineNumber, "bad seconds \"" + tokens[2].text + "\"");
            cmd.seconds = *seconds;
        }
    } else if (word == "waitstate") {
        cmd.kind = Command::WaitState;
        if (extra < 1 || extra > 2)
            return fail(lineNumber, "waitstate needs a state and optionally seconds");
        auto state = tokens[1].quoted ? std::nullopt : parseNumber(tokens[1].text);
        // The state must be an integer written form, so "3.0" is refused; a negative integer
        // passes.
        if (!state || state->kind != Arg::Integer)
            return fail(lineNumber, "bad state \"" + tokens[1].text + "\"");
        cmd.number = state->integer;
        if (extra == 2) {
            auto seconds = tokens[2].quoted ? std::nullopt : parseSeconds(tokens[2].text);
            if (!seconds)
                return fail(lineNumber, "bad seconds \"" + tokens[2].text + "\"");
            cmd.seconds = *seconds;
        }
    } else if (word == "sleep") {
        cmd.kind = Command::Sleep;
        if (extra != 1)
            return fail(lineNumber, "sleep needs milliseconds");
        auto ms = tokens[1].quoted ? std::nullopt : parseNumber(tokens[1].text);
        // Milliseconds must be a non-negative integer; reals such as "1.5" are refused.
        if (!ms || ms->kind != Arg::Integer || ms->integer < 0)
            return fail(lineNumber, "bad milliseconds \"" + tokens[1].text + "\"");
        cmd.number = ms->integer;
    } else if (word == "answer") {
        cmd.kind = Command::Answer;
        if (extra < 1 || tokens[1].quoted)
            return fail(lineNumber, "answer needs ok, cancel, yes, no or file PATH");
        cmd.name = tokens[1].text;
        if (cmd.name == "file") {
            if (extra != 2)
                return fail(lineNumber, "answer file needs one path");
            // The path may be quoted to hold blanks; a quoted empty "" is refused on the next
            // check.
            cmd.path = tokens[2].text;
            if (cmd.path.empty())
                return fail(lineNumber, "answer file needs a path");
        } else if (cmd.name == "ok" || cmd.name == "cancel" || cmd.name == "yes" || cmd.name == "no") {
            if (extra != 1)
                return fail(lineNumber, "answer " + cmd.name + " takes nothing more");
        } else {
            return fail(lineNumber, "unknown answer \"" + cmd.name + "\"");
        }
    } else if (word == "runtests") {
        cmd.kind = Command::RunTests;
        if (extra < 1)
            return fail(lineNumber, "runtests needs a test file");
        // Options come as key and value pairs in any order, e.g. runtests a.tst junit out.xml
        // suite S. An odd token left over is caught by the i + 1 check.
        cmd.path = tokens[1].text;
        if (cmd.path.empty())
            return fail(lineNumber, "runtests needs a test file");
        for (size_t i = 2; i < tokens.size(); i += 2) {
            const std::string& key = tokens[i].text;
            if (tokens[i].quoted || (key != "suite" && key != "junit"))
                return fail(lineNumber, "runtests takes suite NAME and junit PATH, not \"" + key + "\"");
            // Empty values are refused, so the empty-means-all meaning of suite cannot be written
            // explicitly, and the once check below can rely on an empty target meaning not yet
            // set.
            if (i + 1 >= tokens.size() || tokens[i + 1].text.empty())
                return fail(lineNumber, "runtests " + key + " needs a value");
            std::string& target = key == "suite" ? cmd.suite : cmd.junit;
            if (!target.empty())
                return fail(lineNumber, "runtests takes " + key + " once");
            target = tokens[i + 1].text;
        }
    } else {
        // Any other first word is a method call and must be an identifier; every further token
        // must form an argument under argFromToken.
        if (!isIdentifier(word))
            return fail(lineNumber, "unknown call \"" + word + "\"");
        cmd.kind = Command::Call;
        cmd.name = word;
        for (size_t i = 1; i < tokens.size(); ++i) {
            auto arg = argFromToken(tokens[i]);
            if (!arg)
                return fail(lineNumber, "bad argument \"" + tokens[i].text + "\"");
            cmd.args.push_back(*arg);
        }
    }
    LineResult result;
    result.command = cmd;
    return result;
}

} // namespace cli
