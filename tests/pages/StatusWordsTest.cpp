// The status box in words: the state machine's lines named in the chosen
// language, the words themselves kept for the tip, every other line as it
// was.
#include <gtest/gtest.h>

#include "pages/StatusWords.h"
#include "settings/Language.h"

namespace {

class StatusWordsTest : public ::testing::Test {
protected:
    void TearDown() override { g_language = 0; }
};

TEST_F(StatusWordsTest, EachStateLineIsNamedInEitherLanguage) {
    const struct {
        const char* line;
        const char* english;
        const char* german;
    } cases[] = {
        {"SC1: STW=047f ZSW=3437", "Operation enabled, ready to traverse", "Betrieb freigegeben, bereit zum Fahren"},
        {"SC1-->TC1: STW=047f ZSW=3437", "Operation enabled, ready to traverse",
         "Betrieb freigegeben, bereit zum Fahren"},
        {"SA1, STW=0400, ZSW=0040", "Switching on inhibited", "Einschaltsperre"},
        // SA10 is its own state, not SA1's.
        {"SA10, ZSW=0031", "Coast stop (OFF2)", "Austrudeln (AUS2)"},
        {"SA2-->TA2  STW=047e, ZSW=0231", "Ready to switch on", "Einschaltbereit"},
        {"SC2, STW=047f, ZSW=3037", "Traversing task active", "Fahrauftrag aktiv"},
        {"SB4, STW=047f ZSW=0337", "Speed control running", "Drehzahlregelung läuft"},
        {"DRIVE_STATE_TRAVERSING_TASK_DONE, ZSW=3637", "Traversing task done", "Fahrauftrag beendet"},
        {"REFERENCING_DONE, ZSW=3637", "Referencing done", "Referenzieren beendet"},
        // Not the state machine's: left alone.
        {"SC1 is a code", "", ""},
        {"SC9: STW=047f ZSW=3437", "", ""},
        {"Bus Scan ... ZSW=", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        g_language = 1;
        EXPECT_EQ(pages::StateLineText(c.line), c.english) << c.line;
        g_language = 0;
        EXPECT_EQ(pages::StateLineText(c.line), c.german) << c.line;
    }
}

TEST_F(StatusWordsTest, TheBoxSpeaksEveryStateLineAndKeepsTheWordsForItsTip) {
    g_language = 1;
    const pages::SpokenStatus spoken =
        pages::SpeakStatus("Slave 5 connected\r\nSA1, STW=0400, ZSW=0040\r\nSC1: STW=047f ZSW=3437");
    EXPECT_EQ(spoken.text, "Slave 5 connected\r\nSwitching on inhibited\r\nOperation enabled, ready to traverse");
    EXPECT_EQ(spoken.raw, "SA1, STW=0400, ZSW=0040\nSC1: STW=047f ZSW=3437");
    // No state line: the text as it came, no tip.
    const pages::SpokenStatus plain = pages::SpeakStatus("line one\nline two\n");
    EXPECT_EQ(plain.text, "line one\nline two\n");
    EXPECT_EQ(plain.raw, "");
}

} // namespace
