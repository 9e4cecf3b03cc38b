// Message boxes, yes/no questions and file choices, behind one interface.
// The Qt implementation (in the control) shows real dialogs on the GUI
// thread; the headless one logs the text and answers from a script, so
// that nothing below the windows ever blocks on a person.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plat {

// Message box types and results, with their Win32 values.
enum : unsigned {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_ABORTRETRYIGNORE = 0x2,
    MB_YESNOCANCEL = 0x3,
    MB_YESNO = 0x4,
    MB_RETRYCANCEL = 0x5,
    MB_TYPEMASK = 0xF,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_DEFBUTTON1 = 0x000,
    MB_DEFBUTTON2 = 0x100,
    MB_DEFBUTTON3 = 0x200,
    MB_DEFMASK = 0xF00,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

struct FileChoice {
    bool open = true; // false: a "save as" choice
    std::string title;
    std::string initialDir;
    std::string defaultName;
    // "Single Object File (*.so)|*.so||" or "EDS files (*.eds)"; a dialog
    // shows it as NameFilters (FileFilter.h) gives it.
    std::string filter;
    // Given to a typed name without one ("xml", no dot); empty: none.
    std::string defaultExtension;
};

class IPrompts {
public:
    virtual ~IPrompts() = default;
    // Returns one of the ID... values allowed by the MB_ type.
    virtual int messageBox(const std::string& text, const std::string& caption, unsigned type) = 0;
    // The chosen path, or nothing when cancelled.
    virtual std::optional<std::string> chooseFile(const FileChoice& choice) = 0;
    // One of items (0-based), or nothing when cancelled or items is empty.
    // Unless a handler shows a list, the first item is taken.
    virtual std::optional<size_t> chooseItem(const std::string& text, const std::string& caption,
                                             const std::vector<std::string>& items) {
        (void)text;
        (void)caption;
        return items.empty() ? std::nullopt : std::optional<size_t>(0);
    }
    // A message box with an OK button that the caller does not wait for
    // (a worker thread reporting a failure goes on at once). Unless a
    // handler shows it by itself, it is handed to messageBox.
    virtual void notify(const std::string& text, const std::string& caption, unsigned type) {
        (void)messageBox(text, caption, type);
    }
    // For a shut-down that waits for threads which may be asking: from
    // cancelPrompts() to the matching resumePrompts() (calls nest), a
    // prompt that waits for another thread to show it is answered with
    // Cancel, the waiting ones at once. Handlers that never make a thread
    // wait for another have nothing to do.
    virtual void cancelPrompts() {}
    virtual void resumePrompts() {}
};

// Answers queued by a script. Without a queued answer a message box is
// acknowledged with its default button (OK, or Yes for a question unless
// MB_DEFBUTTON2 names No) and a file choice is cancelled. Each prompt is
// reported to the log callback as
//     prompt "TEXT" -> ANSWER
// (TEXT with C escapes; ANSWER one of ok, cancel, yes, no, abort, retry,
// ignore, file "PATH", cancel, item N "ITEM"). A list choice takes the
// first item whatever is queued; a notice is logged with "-> ok" and takes
// no queued answer.
class HeadlessPrompts final : public IPrompts {
public:
    struct Answer {
        enum Kind { Ok, Cancel, Yes, No, File } kind = Ok;
        std::string path; // Kind::File
    };
    using Log = std::function<void(const std::string& line)>;

    explicit HeadlessPrompts(Log log = {});
    void setLog(Log log);
    void queue(Answer answer);
    size_t pending() const;

    int messageBox(const std::string& text, const std::string& caption, unsigned type) override;
    std::optional<std::string> chooseFile(const FileChoice& choice) override;
    std::optional<size_t> chooseItem(const std::string& text, const std::string& caption,
                                     const std::vector<std::string>& items) override;
    void notify(const std::string& text, const std::string& caption, unsigned type) override;

private:
    void write(const std::string& line);
    std::optional<Answer> take();
    mutable std::mutex m_mutex;
    std::deque<Answer> m_answers;
    Log m_log;
};

// The process-wide prompt handler (default: a HeadlessPrompts that logs
// to stderr). Hosts install theirs; the pointer is not owned.
IPrompts& prompts();
void setPrompts(IPrompts* handler); // nullptr restores the default

// C escapes for texts shown in logs: \r \n \t \" \\ and \xNN for other
// control bytes; bytes >= 0x80 pass unchanged (UTF-8).
std::string cEscape(const std::string& text);

} // namespace plat
