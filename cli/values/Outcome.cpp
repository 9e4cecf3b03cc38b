/*
 * Builds the Failure the shell reports from a directory's status text, and prints a Failure as
 * JSON or as one line of text. failureFromStatus looks for an SDO abort code (CANopen) or a
 * PROFIdrive error value (any other family). It reads the code with hexAt and flattens the tool's
 * explanation into codeText with oneLine. failureJson and failureText then show only the fields
 * that are set.
 */
#include "cli/values/Outcome.h"

#include <cstdio>
#include <cstdlib>

namespace values {
namespace {

// The abort code failureFromStatus treats as a time-out, changing the exit code from a refusal to
// kExitNoDevice.
constexpr uint32_t kSdoTimeout = 0x05040000;

// Reads exactly digits hexadecimal characters starting at at. Returns nothing when the text ends
// too soon or any character is no hex digit, so "ErrorCode 0x0504" at the end of a text gives no
// abort code.
std::optional<uint32_t> hexAt(const std::string& text, size_t at, size_t digits) {
    if (at + digits > text.size())
        return std::nullopt;
    uint32_t v = 0;
    for (size_t i = at; i < at + digits; ++i) {
        const char c = text[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0)
            return std::nullopt;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
}

// Zero-padded upper-case hex with a 0x prefix, e.g. hex(0x06010002, 8) gives "0x06010002"; 16
// bytes hold 0x plus eight digits and the terminator.
std::string hex(uint32_t v, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*X", digits, v);
    return b;
}

} // namespace

std::string oneLine(const std::string& text) {
    std::string out;
    bool blank = false;
    // blank is only set once out holds a character, and the pending blank is only written before
    // the next non-blank. Leading and trailing whitespace therefore vanish: "\n a\r\n\tb \n"
    // becomes "a b".
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

Failure failureFromStatus(Family family, const std::string& statusText, const std::string& what) {
    Failure f;
    f.exitCode = kExitRefused;
    f.message = what;
    // E.g. "... ErrorCode 0x06010002 (Unsupported access)" gives the code 0x06010002 and codeText
    // "Unsupported access"; without a parenthesis codeText stays empty.
    if (family == Family::CANopen) {
        static const std::string kCode = "ErrorCode 0x";
        const size_t at = statusText.find(kCode);
        if (at != std::string::npos) {
            f.sdoAbortCode = hexAt(statusText, at + kCode.size(), 8);
            // The search for '(' starts at the code, so a parenthesis earlier in the text is not
            // taken.
            const size_t open = statusText.find('(', at);
            // The text's own parenthesis, not that of a "(FATAL)" behind it.
            const size_t close = open == std::string::npos ? open : statusText.find(')', open);
            if (open != std::string::npos && close != std::string::npos && close > open)
                f.codeText = oneLine(statusText.substr(open + 1, close - open - 1));
        }
        if (f.sdoAbortCode && *f.sdoAbortCode == kSdoTimeout)
            f.exitCode = kExitNoDevice;
    } else {
        static const std::string kValue = "Error Value=0x";
        const size_t at = statusText.find(kValue);
        if (at != std::string::npos) {
            if (auto v = hexAt(statusText, at + kValue.size(), 4))
                f.profidriveError = static_cast<uint16_t>(*v);
            // Everything after the four digits becomes codeText, with the blanks before it dropped
            // by oneLine. std::min keeps the substring start inside the text when the digits run
            // past its end.
            f.codeText = oneLine(statusText.substr(std::min(statusText.size(), at + kValue.size() + 4)));
            // An answer naming the element carries it on a line of its own.
            if (const size_t sub = f.codeText.find(" Err. Subindex"); sub != std::string::npos)
                f.codeText.resize(sub);
        }
    }
    // When neither form yielded a code, including a marker whose digits were unreadable, the whole
    // flattened status text becomes codeText, so the shell still sees what the directory said.
    if (!f.sdoAbortCode && !f.profidriveError && !statusText.empty())
        f.codeText = oneLine(statusText);
    return f;
}

Json failureJson(const Failure& failure) {
    Json j;
    j["exit_code"] = failure.exitCode;
    j["message"] = failure.message;
    // Both the number and its eight-digit hex form are written.
    if (failure.sdoAbortCode) {
        j["sdo_abort_code"] = *failure.sdoAbortCode;
        j["sdo_abort_code_hex"] = hex(*failure.sdoAbortCode, 8);
    }
    if (failure.profidriveError)
        j["profidrive_error"] = *failure.profidriveError;
    if (failure.lssError)
        j["lss_error"] = *failure.lssError;
    if (!failure.codeText.empty())
        j["text"] = failure.codeText;
    return j;
}

std::string failureText(const Failure& failure) {
    // Only one code goes into the parenthesis, tested in the order SDO abort, PROFIdrive, LSS.
    // codeText alone is shown only when no code is set.
    std::string text = failure.message;
    if (failure.sdoAbortCode)
        text += " (SDO abort " + hex(*failure.sdoAbortCode, 8) +
                (failure.codeText.empty() ? "" : ": " + failure.codeText) + ")";
    else if (failure.profidriveError)
        text += " (PROFIdrive error " + std::to_string(*failure.profidriveError) +
                (failure.codeText.empty() ? "" : ": " + failure.codeText) + ")";
    else if (failure.lssError)
        text += " (LSS error " + std::to_string(*failure.lssError) +
                (failure.codeText.empty() ? "" : ": " + failure.codeText) + ")";
    else if (!failure.codeText.empty())
        text += " (" + failure.codeText + ")";
    return text;
}

} // namespace values
