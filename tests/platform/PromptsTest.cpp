/*
 * Checks HeadlessPrompts, which answers message boxes, file choices and list choices without a
 * user. Queued answers are consumed in order, and without one a box takes its default button. Each
 * answer is passed to the log sink as one line of the form prompt "text" -> answer, with the text
 * escaped by cEscape. The last tests check the process-wide handler and the escaping table.
 */
#include "platform/Prompts.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using plat::HeadlessPrompts;

// Collects the log lines. The sink captures this, so a Logged must outlive the HeadlessPrompts
// that logs into it.
struct Logged {
    std::vector<std::string> lines;
    HeadlessPrompts::Log sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

// The default is the button picked by MB_DEFBUTTONn among the buttons of the box type, and
// otherwise the first button. MB_DEFBUTTON3 on a one-button box falls back to OK. Every box logs
// exactly one line.
TEST(PromptsTest, UnansweredBoxesTakeTheirDefaultButton) {
    struct Row {
        unsigned type;
        int expected;
        const char* logged;
    };
    const Row rows[] = {
        {plat::MB_OK, plat::IDOK, "ok"},
        {plat::MB_OKCANCEL | plat::MB_ICONWARNING, plat::IDOK, "ok"},
        {plat::MB_OKCANCEL | plat::MB_DEFBUTTON2, plat::IDCANCEL, "cancel"},
        {plat::MB_YESNO | plat::MB_ICONQUESTION, plat::IDYES, "yes"},
        {plat::MB_YESNO | plat::MB_DEFBUTTON2, plat::IDNO, "no"},
        {plat::MB_YESNOCANCEL | plat::MB_DEFBUTTON3, plat::IDCANCEL, "cancel"},
        {plat::MB_ABORTRETRYIGNORE, plat::IDABORT, "abort"},
        {plat::MB_ABORTRETRYIGNORE | plat::MB_DEFBUTTON2, plat::IDRETRY, "retry"},
        {plat::MB_RETRYCANCEL, plat::IDRETRY, "retry"},
        {plat::MB_OK | plat::MB_DEFBUTTON3, plat::IDOK, "ok"}, // no third button
    };
    for (const auto& r : rows) {
        Logged log;
        HeadlessPrompts p(log.sink());
        EXPECT_EQ(p.messageBox("Q", "caption", r.type), r.expected) << std::hex << r.type;
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], std::string("prompt \"Q\" -> ") + r.logged);
    }
}

// Each box or file choice takes the next of the four queued answers. Cancel cancels a box, and
// File supplies the chosen path, which is logged with its quotes escaped. Once the queue is empty,
// chooseFile returns nullopt and logs cancel.
TEST(PromptsTest, QueuedAnswersAreTakenInOrder) {
    Logged log;
    HeadlessPrompts p(log.sink());
    p.queue({HeadlessPrompts::Answer::No, {}});
    p.queue({HeadlessPrompts::Answer::Cancel, {}});
    p.queue({HeadlessPrompts::Answer::File, "/data/drive \"1\".eds"});
    p.queue({HeadlessPrompts::Answer::Yes, {}});
    EXPECT_EQ(p.pending(), 4u);
    EXPECT_EQ(p.messageBox("Speichern?\r\nJa oder nein", "c", plat::MB_YESNO), plat::IDNO);
    EXPECT_EQ(p.messageBox("Abbrechen", "c", plat::MB_OKCANCEL), plat::IDCANCEL);
    plat::FileChoice choice;
    choice.title = "EDS-Datei öffnen";
    EXPECT_EQ(p.chooseFile(choice), std::optional<std::string>("/data/drive \"1\".eds"));
    // Yes on a box without a Yes button answers its affirmative button.
    EXPECT_EQ(p.messageBox("Info", "c", plat::MB_OKCANCEL), plat::IDOK);
    EXPECT_EQ(p.pending(), 0u);
    EXPECT_EQ(p.chooseFile(choice), std::nullopt);
    const std::vector<std::string> expected = {
        "prompt \"Speichern?\\r\\nJa oder nein\" -> no",
        "prompt \"Abbrechen\" -> cancel",
        "prompt \"EDS-Datei öffnen\" -> file \"/data/drive \\\"1\\\".eds\"",
        "prompt \"Info\" -> ok",
        "prompt \"EDS-Datei öffnen\" -> cancel",
    };
    EXPECT_EQ(log.lines, expected);
}

// An answer that is not File still leaves the queue, and the file choice returns nullopt.
TEST(PromptsTest, NonFileAnswerCancelsAFileChoice) {
    HeadlessPrompts p;
    p.queue({HeadlessPrompts::Answer::Ok, {}});
    EXPECT_EQ(p.chooseFile(plat::FileChoice{}), std::nullopt);
    EXPECT_EQ(p.pending(), 0u);
}

// chooseItem answers with the first item, logged by its 1-based number, and returns nullopt for an
// empty list. notify logs ok, and neither call takes the queued No.
TEST(PromptsTest, ListChoiceTakesTheFirstItemAndNoticesKeepQueuedAnswers) {
    Logged log;
    HeadlessPrompts p(log.sink());
    p.queue({HeadlessPrompts::Answer::No, {}});
    EXPECT_EQ(p.chooseItem("Board?", "c", {"CP 1", "CP 3"}), std::optional<size_t>(0));
    EXPECT_EQ(p.chooseItem("Board?", "c", {}), std::nullopt);
    p.notify("Fehler\r\nText", "c", plat::MB_OK | plat::MB_ICONERROR);
    // Neither the list nor the notice took the queued answer.
    EXPECT_EQ(p.pending(), 1u);
    const std::vector<std::string> expected = {
        "prompt \"Board?\" -> item 1 \"CP 1\"",
        "prompt \"Board?\" -> cancel",
        "prompt \"Fehler\\r\\nText\" -> ok",
    };
    EXPECT_EQ(log.lines, expected);
}

// prompts() never gives null. After setPrompts(nullptr) it returns the same handler it returned
// before the replacement.
TEST(PromptsTest, ProcessWideHandlerCanBeReplacedAndRestored) {
    HeadlessPrompts mine;
    plat::IPrompts* fallback = &plat::prompts();
    EXPECT_NE(fallback, nullptr);
    plat::setPrompts(&mine);
    EXPECT_EQ(&plat::prompts(), &mine);
    plat::setPrompts(nullptr);
    EXPECT_EQ(&plat::prompts(), fallback);
}

// Back slashes, quotes and control characters are escaped: \r, \n and \t where such an escape
// exists, and \xHH otherwise, NUL and DEL included. Bytes above 0x7F, as in UTF-8 text, pass
// through unchanged.
TEST(PromptsTest, CEscapeTable) {
    struct Row {
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"plain", "plain"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"say \"hi\" \\ there", "say \\\"hi\\\" \\\\ there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[0m\x7f", "\\x1b[0m\\x7f"},
        {"Ausführlich", "Ausführlich"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(plat::cEscape(r.in), r.out);
}

} // namespace
