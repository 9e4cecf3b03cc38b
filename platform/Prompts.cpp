/*
 * Serves prompts without a person: HeadlessPrompts pops scripted answers from a mutex-guarded
 * queue, maps each onto the buttons the message box type offers, falls back to the default button
 * or to cancel, and logs one line per prompt. prompts() returns the handler installed through
 * setPrompts, held in an atomic pointer, or else a stderr-logging HeadlessPrompts created on first
 * use.
 */
#include "platform/Prompts.h"

#include <atomic>
#include <cstdio>
#include <vector>

namespace plat {

namespace {

// The buttons of each message box type, in their order on the box.
std::vector<int> buttonsOf(unsigned type) {
    // Low nibbles with no case, MB_OK included, give the single OK button, so every list has at
    // least one entry and front() and back() below are valid.
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
        return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    case MB_RETRYCANCEL:
        return {IDRETRY, IDCANCEL};
    default:
        return {IDOK};
    }
}

bool has(const std::vector<int>& buttons, int id) {
    for (int b : buttons)
        if (b == id)
            return true;
    return false;
}

const char* answerName(int id) {
    switch (id) {
    case IDOK:
        return "ok";
    case IDCANCEL:
        return "cancel";
    case IDABORT:
        return "abort";
    case IDRETRY:
        return "retry";
    case IDIGNORE:
        return "ignore";
    case IDYES:
        return "yes";
    case IDNO:
        return "no";
    default:
        return "?";
    }
}

// A scripted answer on a box that lacks its button takes the nearest one
// in meaning: affirmative answers the first button, negative the last.
int resolve(const HeadlessPrompts::Answer& a, const std::vector<int>& buttons) {
    switch (a.kind) {
    case HeadlessPrompts::Answer::Yes:
        if (has(buttons, IDYES))
            return IDYES;
        // Examples: Yes on MB_OKCANCEL gives IDOK, No on it gives IDCANCEL, and Cancel on
        // MB_ABORTRETRYIGNORE gives its last button, IDIGNORE.
        return buttons.front();
    case HeadlessPrompts::Answer::No:
        if (has(buttons, IDNO))
            return IDNO;
        return buttons.back();
    case HeadlessPrompts::Answer::Cancel:
        if (has(buttons, IDCANCEL))
            return IDCANCEL;
        if (has(buttons, IDNO))
            return IDNO;
        return buttons.back();
    case HeadlessPrompts::Answer::Ok:
    case HeadlessPrompts::Answer::File:
        if (has(buttons, IDOK))
            return IDOK;
        return buttons.front();
    }
    // Reached only with a kind outside the enumeration.
    return buttons.front();
}

void logToStderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Not owning; atomic so that setPrompts on one thread and prompts() on another each see a whole
// pointer.
std::atomic<IPrompts*> g_handler{nullptr};

} // namespace

HeadlessPrompts::HeadlessPrompts(Log log) : m_log(std::move(log)) {}

void HeadlessPrompts::setLog(Log log) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log = std::move(log);
}

void HeadlessPrompts::queue(Answer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.push_back(std::move(answer));
}

size_t HeadlessPrompts::pending() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answers.size();
}

std::optional<HeadlessPrompts::Answer> HeadlessPrompts::take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_answers.empty())
        return std::nullopt;
    Answer a = std::move(m_answers.front());
    m_answers.pop_front();
    return a;
}

int HeadlessPrompts::messageBox(const std::string& text, const std::string& /*caption*/, unsigned type) {
    const std::vector<int> buttons = buttonsOf(type);
    int result;
    // take pops one answer under the lock and releases it before the answer is resolved.
    if (auto a = take()) {
        result = resolve(*a, buttons);
    } else {
        // MB_DEFBUTTON2 gives index 1, so MB_YESNO defaults to IDNO; MB_DEFBUTTON3 on MB_YESNO is
        // index 2, beyond the two buttons, and falls back to IDYES.
        size_t def = (type & MB_DEFMASK) >> 8;
        result = def < buttons.size() ? buttons[def] : buttons.front();
    }
    // The callback is copied under the lock and called outside it, so a log that calls setLog or
    // queue does not deadlock on the non-recursive m_mutex.
    Log log;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        log = m_log;
    }
    if (log)
        log("prompt \"" + cEscape(text) + "\" -> " + answerName(result));
    return result;
}

std::optional<std::string> HeadlessPrompts::chooseFile(const FileChoice& choice) {
    std::optional<std::string> result;
    // Only a File answer yields a path; any other queued answer is still used up and the choice
    // counts as cancelled.
    if (auto a = take(); a && a->kind == Answer::File)
        result = a->path;
    Log log;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        log = m_log;
    }
    if (log)
        log("prompt \"" + cEscape(choice.title) + "\" -> " +
            (result ? "file \"" + cEscape(*result) + "\"" : std::string("cancel")));
    return result;
}

void HeadlessPrompts::write(const std::string& line) {
    Log log;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        log = m_log;
    }
    if (log)
        log(line);
}

std::optional<size_t> HeadlessPrompts::chooseItem(const std::string& text, const std::string& /*caption*/,
                                                  const std::vector<std::string>& items) {
    if (items.empty()) {
        write("prompt \"" + cEscape(text) + "\" -> cancel");
        return std::nullopt;
    }
    // Item 0 is returned and logged as "item 1"; the queue is not touched.
    write("prompt \"" + cEscape(text) + "\" -> item 1 \"" + cEscape(items.front()) + "\"");
    return 0;
}

void HeadlessPrompts::notify(const std::string& text, const std::string& /*caption*/, unsigned /*type*/) {
    write("prompt \"" + cEscape(text) + "\" -> ok");
}

IPrompts& prompts() {
    // Each call loads the pointer again, so a handler installed later is used by the next prompt.
    if (IPrompts* p = g_handler.load())
        return *p;
    // Never destroyed: a late prompt from a worker thread must still find it.
    static HeadlessPrompts* fallback = new HeadlessPrompts(logToStderr);
    return *fallback;
}

void setPrompts(IPrompts* handler) { g_handler.store(handler); }

std::string cEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Read as unsigned char so that bytes of 0x80 and above compare above 0x20 and pass through
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                // Example: byte 0x1B becomes "\x1b", always two lower-case hex digits.
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out;
}

} // namespace plat
