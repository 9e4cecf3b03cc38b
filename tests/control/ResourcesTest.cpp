// The string table and the language libraries.
#include <gtest/gtest.h>

#include "control/resources/Resources.h"
#include "support/TestEnv.h"

namespace {

// Language libraries are looked up in the build's library folder under the file names that the
// resource module exports.
std::string languageLibrary(const char* name) { return testenv::libDir() + "/" + name; }

// One text id together with the text that each language must give for it.
struct TextRow {
    uint32_t id;
    const char* german;
    const char* english;
};

// Rows as the texts are quoted for the user, in both languages.
const TextRow kRows[] = {
    {303, "Start: Doppelklick auf Bitmap", "Start: doubleclick bitmap"},
    {304, "Hilfe: F1", "Help: F1"},
    {548, "Fehler bei SDO Client enable. Slave = ", "SDO Client enable failed. Slave = "},
    {554, "FEHLER: ", "ERROR: "},
    {886, "EMCY-Nachrichten ", "EMCY messages"},
    {306, "Bus Interface nicht unterstützt", "Bus Interface not supported"},
    {1012, "Positionsendschalter wurden fur Tippen angepasst: ", "Position limits adapted for Jogging: "},
    {1074, "Falsches XML-Schema.\n\n\"VelmoraObjectDirectorySchema\" nicht gefunden",
     "Wrong XML schema. \n\"VelmoraObjectDirectorySchema\" not found"},
    {1000, "Istposition ", "Actual position   "},
    // Dialog texts: dialog resource * 1000 + control id.
    {232000, "Bus Scan, Initialisierung Objektverzeichnis", "Bus Scan, Object Directory Initialisation"},
    {232213, "Verbinden", "Connect"},
    {232809, "PROFIdrive / DPV1 über RS232", "PROFIdrive / DPV1 over RS232"},
    {232810, "PROFIdrive / PROFINET", "PROFIdrive / PROFINET"},
    {210000, "Übertragungsrate", "Baudrate"},
    {260802, "Bitte Übertragungsgeschwindigkeit auswählen.", "Please select baudrate."},
    {222000, "Objektverzeichnis", "Object Directory"},
};

TEST(Resources, BuiltinTableIsGerman) {
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.id);
        // LoadString reads the current table, BuiltinString the compiled-in one; both must give
        // the German text while the builtin table is in use.
        EXPECT_EQ(res::LoadString(row.id), row.german);
        ASSERT_NE(res::BuiltinString(row.id), nullptr);
        EXPECT_STREQ(res::BuiltinString(row.id), row.german);
    }
    // The language id that goes with the German texts; the English library reports 0x409 instead.
    EXPECT_EQ(res::CurrentLanguageId(), 0x407u);
}

TEST(Resources, UnknownNumberGivesEmptyText) {
    // For unknown ids, LoadString gives an empty string and BuiltinString gives a null pointer.
    EXPECT_EQ(res::LoadString(1), "");
    EXPECT_EQ(res::BuiltinString(65535), nullptr);
}

TEST(Resources, SwitchingLibrariesChangesEveryText) {
    // Loading a library replaces the table used by every later LoadString, and loading the German
    // one afterwards brings back the original texts and id.
    ASSERT_TRUE(res::LoadLanguageLibrary(languageLibrary(res::kEnglishLibrary)));
    EXPECT_EQ(res::CurrentLanguageId(), 0x409u);
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(res::LoadString(row.id), row.english);
    }
    ASSERT_TRUE(res::LoadLanguageLibrary(languageLibrary(res::kGermanLibrary)));
    EXPECT_EQ(res::CurrentLanguageId(), 0x407u);
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(res::LoadString(row.id), row.german);
    }
}

TEST(Resources, MissingLibraryLeavesTextsAsTheyWere) {
    ASSERT_TRUE(res::LoadLanguageLibrary(languageLibrary(res::kEnglishLibrary)));
    testenv::TempDir empty;
    // Both a file that does not exist and an empty path fail, and the English table loaded just
    // before stays in use.
    EXPECT_FALSE(res::LoadLanguageLibrary(empty.file(res::kGermanLibrary)));
    EXPECT_FALSE(res::LoadLanguageLibrary(""));
    EXPECT_EQ(res::LoadString(303), "Start: doubleclick bitmap");
    EXPECT_EQ(res::CurrentLanguageId(), 0x409u);
}

TEST(Resources, LibraryWithoutTableIsRefused) {
    // A shared object that loads but exports no table must not become the
    // table in use.
    EXPECT_FALSE(res::LoadLanguageLibrary(TAMSEL_NOTABLE_MODULE));
    // The refused module changes neither the texts nor the language id.
    EXPECT_EQ(res::LoadString(303), "Start: Doppelklick auf Bitmap");
    EXPECT_EQ(res::CurrentLanguageId(), 0x407u);
}

TEST(Resources, EveryTextExistsInBothLanguages) {
    ASSERT_TRUE(res::LoadLanguageLibrary(languageLibrary(res::kEnglishLibrary)));
    // Ids 0 to 1999 are checked both ways: a German builtin text exists exactly when the English
    // library gives a non-empty one; dialog texts such as 232000 lie outside this range.
    for (uint32_t id = 0; id < 2000; ++id) {
        const char* german = res::BuiltinString(id);
        SCOPED_TRACE(id);
        EXPECT_EQ(german == nullptr, res::LoadString(id).empty());
    }
}

} // namespace
