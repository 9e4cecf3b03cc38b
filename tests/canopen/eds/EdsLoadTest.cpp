// The reader as the start-up runs it: the file choice with the remembered
// path, the messages and the last error of a failure, and the identity
// question with both answers.
#include <gtest/gtest.h>

#include <cctype>
#include <deque>

#include "canopen/eds/EdsReader.h"
#include "settings/Settings.h"
#include "platform/Registry.h"
#include "support/TestEnv.h"
#include "trace/Error.h"

namespace {

// Joins the name to the EDS_FIXTURE_DIR the build defines. The failure tests compare the
// remembered path with this exact string, so both must be built the same way.
std::string fixture(const std::string& name) { return std::string(EDS_FIXTURE_DIR) + "/" + name; }

// Records every prompt and answers from a queue (Yes for questions, a
// cancelled choice when nothing is queued).
class RecordingPrompts : public plat::IPrompts {
public:
    // One shown message as the prompt received it. The caption is kept so the identity tests can
    // check that the title speaks the question's language.
    struct Box {
        std::string text;
        unsigned type;
        std::string caption;
    };
    std::vector<Box> boxes;
    std::vector<plat::FileChoice> choices;
    // Used front first, one answer per messageBox call. Once it is empty, a Yes/No box gets IDYES
    // and any other box gets IDOK.
    std::deque<int> answers;
    // Every chooseFile call returns this. Left empty, it stands for a cancelled choice.
    std::optional<std::string> file;

    int messageBox(const std::string& text, const std::string& caption, unsigned type) override {
        boxes.push_back({text, type, caption});
        if (!answers.empty()) {
            const int a = answers.front();
            answers.pop_front();
            return a;
        }
        // Only the bits under MB_TYPEMASK pick the fallback answer, so icon or button flags also
        // set in type do not change it.
        return (type & plat::MB_TYPEMASK) == plat::MB_YESNO ? plat::IDYES : plat::IDOK;
    }
    // Records each dialog description so tests can check its title, start directory, default name
    // and filter.
    std::optional<std::string> chooseFile(const plat::FileChoice& choice) override {
        choices.push_back(choice);
        return file;
    }
};

// Each test gets its own isolated environment, and its registry path backs the store, so
// remembered paths never carry from one test to the next. The initialiser list relies on the
// members' declaration order: m_env before m_store before m_settings.
class EdsLoadTest : public ::testing::Test {
protected:
    EdsLoadTest() : m_store(m_env.registryPath()), m_settings(m_store) {
        // The error record is process-wide, so it is reset for each test. Otherwise one test's
        // fatal error would show up in the next.
        CError::Reset();
        // The recent key exists before any test sets or reads kEDSFile beneath it.
        m_store.createKey(settings::kRecentKey);
    }
    // Runs the start-up load with a fixed title. Language 1 gives the English texts and 0 the
    // German ones, as the failure rows show.
    eds::EdsLoadResult load(uint8_t language = 1) {
        eds::EdsReadOptions options;
        options.language = language;
        return eds::LoadEdsFile("Please select EDS file for \"TX-1\" Rev. 0x00010002 ", options, m_prompts, m_settings);
    }
    std::optional<std::string> rememberedPath() const { return m_settings.ReadRecentString(settings::kEDSFile); }

    // Declared before m_store and m_settings, because both are built from it in that order.
    testenv::IsolatedEnv m_env;
    plat::RegistryStore m_store;
    settings::Settings m_settings;
    RecordingPrompts m_prompts;
};

// Nothing is queued in file, so the choice comes back empty. The load reports Cancelled with
// result -1, the same result as a failure, but it shows no box and leaves the error number at 0.
TEST_F(EdsLoadTest, CancelledChoiceRecordsNoError) {
    const auto r = load();
    EXPECT_EQ(r.status, eds::EdsLoadStatus::Cancelled);
    EXPECT_EQ(r.result(), -1);
    EXPECT_TRUE(m_prompts.boxes.empty());
    EXPECT_EQ(CError::GetErrNum(), 0);
    EXPECT_FALSE(CError::IsFatal());
}

// The path remembered from an earlier run seeds the dialog. The newly chosen path replaces it.
TEST_F(EdsLoadTest, OffersTheRememberedFileAndRemembersTheChosenOne) {
    m_store.setString(settings::kRecentKey, settings::kEDSFile, "/data/sheets/old.eds");
    m_prompts.file = fixture("good_minimal.eds");
    const auto r = load();
    ASSERT_EQ(r.status, eds::EdsLoadStatus::Loaded) << r.errorText;
    EXPECT_EQ(r.result(), 0);
    ASSERT_EQ(m_prompts.choices.size(), 1u);
    const plat::FileChoice& choice = m_prompts.choices[0];
    EXPECT_TRUE(choice.open);
    EXPECT_EQ(choice.title, "Please select EDS file for \"TX-1\" Rev. 0x00010002 ");
    // "/data/sheets/old.eds" splits into the directory "/data/sheets" and the name "old.eds". The
    // remembered file is never opened here, so it need not exist.
    EXPECT_EQ(choice.initialDir, "/data/sheets");
    EXPECT_EQ(choice.defaultName, "old.eds");
    EXPECT_EQ(choice.filter, "Electronic Data Sheet (*.eds)");
    EXPECT_EQ(rememberedPath(), fixture("good_minimal.eds"));
    EXPECT_TRUE(m_prompts.boxes.empty());
    EXPECT_EQ(CError::GetErrNum(), 0);
    ASSERT_TRUE(r.device);
    // good_minimal.eds gives three objects: 0x1000, 0x1018 and 0x1008.
    EXPECT_EQ(r.device->objects.size(), 3u);
}

// One file that opens but fails to parse, with the language to read it in, the number of boxes
// expected and the fatal text that ends up recorded.
struct FailureCase {
    const char* file;
    uint8_t language;
    size_t boxes;         // the raising place may show the text first
    const char* recorded; // the last error's text
};

// Reuses the fixture's isolated store and prompts, and takes one FailureCase per instance.
class EdsLoadFailureTest : public EdsLoadTest, public ::testing::WithParamInterface<FailureCase> {};

// Each row must end as error number 4, marked fatal, with the row's text. An opened-but-broken
// file still updates the remembered path.
TEST_P(EdsLoadFailureTest, ShowsTheTextAndRecordsFatalError4) {
    const FailureCase& c = GetParam();
    m_prompts.file = fixture(c.file);
    const auto r = load(c.language);
    EXPECT_EQ(r.status, eds::EdsLoadStatus::Failed);
    EXPECT_EQ(r.result(), -1);
    EXPECT_FALSE(r.device);
    EXPECT_EQ(r.errorText, c.recorded);
    EXPECT_EQ(CError::GetErrNum(), 4);
    EXPECT_TRUE(CError::IsFatal());
    // GetErrText appends " (FATAL) ", trailing blank included, to the recorded text.
    EXPECT_EQ(CError::GetErrText(), std::string(c.recorded) + " (FATAL) ");
    ASSERT_EQ(m_prompts.boxes.size(), c.boxes);
    // Boxes show the reader's message without the language prefix that the recorded text carries.
    // So each box text, with the row language's prefix in front, must equal the recorded text.
    // When two boxes appear, both carry that same text.
    const std::string prefix = c.language ? "Error reading EDS file: " : "Fehler beim Lesen der EDS-Datei: ";
    for (const auto& box : m_prompts.boxes)
        EXPECT_EQ(prefix + box.text, c.recorded);
    // The file could be opened, so it is remembered for the next choice.
    EXPECT_EQ(rememberedPath(), fixture(c.file));
}

// The box counts follow the reader's shownWhereRaised flag in EdsReaderTest. The two files with
// the flag set give two boxes, and the other two give one.
INSTANTIATE_TEST_SUITE_P(
    Files, EdsLoadFailureTest,
    ::testing::Values(FailureCase{"bad_subnumber_without_subs.eds", 1, 1,
                                  "Error reading EDS file: FindIndex(): Text [1018sub0]   not found ."},
                      FailureCase{"bad_sub_without_data_type.eds", 1, 2,
                                  "Error reading EDS file: CCANopenOD::GetValue():'DataType='  not found ."},
                      FailureCase{"bad_optional_objects_without_count.eds", 0, 1,
                                  "Fehler beim Lesen der EDS-Datei: exception: SupportedObjects [OptionalObjects]"},
                      FailureCase{
                          "bad_object_list_index.eds", 0, 2,
                          "Fehler beim Lesen der EDS-Datei: Fehler bei der Bestimmung der mandatory Object IDs. "
                          "Nicht gefunden: 2=0x10G8"}),
    [](const auto& info) {
        // The row index comes first so that names stay distinct even if two rows share a file.
        std::string name = std::to_string(info.index) + "_";
        for (const char* c = info.param.file; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// missing.eds is never created in the isolated directory, so opening it fails. Unlike a parse
// failure, the path is not remembered. The single box shows the bare system text, and only the
// recorded text gets the English prefix.
TEST_F(EdsLoadTest, AnUnreadableFileIsReportedWithItsSystemText) {
    const std::string path = m_env.dir().file("missing.eds");
    m_prompts.file = path;
    const auto r = load();
    EXPECT_EQ(r.status, eds::EdsLoadStatus::Failed);
    const std::string text = path + ": No such file or directory";
    ASSERT_EQ(m_prompts.boxes.size(), 1u);
    EXPECT_EQ(m_prompts.boxes[0].text, text);
    EXPECT_EQ(CError::GetErrNum(), 4);
    EXPECT_EQ(CError::GetErrText(), "Error reading EDS file: " + text + " (FATAL) ");
    EXPECT_EQ(rememberedPath(), std::nullopt);
}

// The revision is printed as eight hex digits, so 0x20007 becomes 0x00020007. The English title
// ends in a blank; the German one has none.
TEST(EdsFileTitleTest, NamesTheSlaveInTheControlsLanguage) {
    EXPECT_EQ(eds::EdsFileTitle("VPD-480", 0x20007, 1), "Please select EDS file for \"VPD-480\" Rev. 0x00020007 ");
    EXPECT_EQ(eds::EdsFileTitle("VPD-480", 0x20007, 0), "EDS-Datei für \"VPD-480\" Rev. 0x00020007 auswählen");
}

// ----- identity question -----

struct IdentityCase {
    // Name and revision as read from the slave. They are compared with "VPD-480" and 0x00020007
    // from the data sheet.
    const char* slaveName;
    uint32_t slaveRevision;
    // When set, no question is asked and the call proceeds, even when both name and revision
    // differ.
    bool remembered;
    std::optional<int> answer; // nothing: no question expected
    bool proceeds;
};

// Names rows by position. The array must hold exactly one name per row of the Values list below,
// in the same order.
std::string identityCaseName(size_t index) {
    static const char* const names[] = {"Same", "NameCaseDiffersYes", "RevisionDiffersNo", "NameDiffersNo",
                                        "RememberedSlave"};
    return names[index];
}

class EdsIdentityTest : public ::testing::TestWithParam<IdentityCase> {
protected:
    void SetUp() override { CError::Reset(); }
};

// An answer is queued only when a question is expected. Any box in the other rows fails the count
// check.
TEST_P(EdsIdentityTest, AsksOnlyOnADifference) {
    const IdentityCase& c = GetParam();
    RecordingPrompts prompts;
    if (c.answer)
        prompts.answers.push_back(*c.answer);
    const bool proceeds =
        eds::ConfirmEdsIdentity("VPD-480", 0x00020007, c.slaveName, c.slaveRevision, c.remembered, 1, prompts);
    EXPECT_EQ(proceeds, c.proceeds);
    ASSERT_EQ(prompts.boxes.size(), c.answer ? 1u : 0u);
    if (c.answer) {
        EXPECT_EQ(prompts.boxes[0].type & plat::MB_TYPEMASK, plat::MB_YESNO);
    }
    if (c.proceeds) {
        EXPECT_EQ(CError::GetErrNum(), 0);
    } else {
        // Refusing records fatal error 21 with the user-shutdown text. Proceeding leaves the error
        // number at 0.
        EXPECT_EQ(CError::GetErrNum(), 21);
        EXPECT_TRUE(CError::IsFatal());
        EXPECT_EQ(CError::GetErrText(), "Shutdown by user (FATAL) ");
    }
}

// Rows in order: identical; name differing only in case, answered Yes; revision one higher,
// answered No; name one digit apart, answered No; both differing for a remembered slave.
INSTANTIATE_TEST_SUITE_P(
    Answers, EdsIdentityTest,
    ::testing::Values(IdentityCase{"VPD-480", 0x00020007, false, std::nullopt, true},
                      IdentityCase{"vpd-480", 0x00020007, false, plat::IDYES, true}, // names compare with case
                      IdentityCase{"VPD-480", 0x00020008, false, plat::IDNO, false},
                      IdentityCase{"VPD-481", 0x00020007, false, plat::IDNO, false},
                      IdentityCase{"VPD-481", 0x00000001, true, std::nullopt, true}), // remembered slave: taken as Yes
    [](const auto& info) { return identityCaseName(info.index); });

TEST(EdsIdentityTextTest, QuestionNamesBothSidesInEitherLanguage) {
    RecordingPrompts prompts;
    // Two Yes answers, one for each language, so both calls return without recording an error.
    prompts.answers = {plat::IDYES, plat::IDYES};
    eds::ConfirmEdsIdentity("VPD-480", 0x00020007, "KPLX", 0x00000003, false, 1, prompts);
    eds::ConfirmEdsIdentity("VPD-480", 0x00020007, "KPLX", 0x00000003, false, 0, prompts);
    ASSERT_EQ(prompts.boxes.size(), 2u);
    EXPECT_EQ(prompts.boxes[0].text,
              "EDS informations and slave informations not identical!\n"
              "Name in EDS: \"VPD-480\". Name read from slave (0x1008): \"KPLX\"\n"
              "EDS Rev. Number: 0x00020007, rev. no. read from slave (0x1018:3): 0x00000003\nContinue ?");
    EXPECT_EQ(prompts.boxes[1].text,
              "EDS-Angaben und Slave-Angaben stimmen nicht überein!\n"
              "EDS-Name: \"VPD-480\", vom Slave gelesen (0x1008): \"KPLX\"\n"
              "EDS Rev. Number: 0x00020007, vom Slave gelesen (0x1018:3): 0x00000003\nTrotzdem weitermachen ?");
    // The title too speaks the question's language.
    EXPECT_EQ(prompts.boxes[0].caption, "EDS file");
    EXPECT_EQ(prompts.boxes[1].caption, "EDS-Datei");
}

// With language 0, refusing records the German text; the error number is checked in
// EdsIdentityTest.
TEST(EdsIdentityTextTest, RefusalInGermanRecordsTheGermanText) {
    RecordingPrompts prompts;
    prompts.answers = {plat::IDNO};
    CError::Reset();
    // The names "A" and "B" differ and the slave is not remembered, so the question is asked and
    // the queued No refuses.
    EXPECT_FALSE(eds::ConfirmEdsIdentity("A", 1, "B", 1, false, 0, prompts));
    EXPECT_EQ(CError::GetErrText(), "Abbruch durch Benutzer (FATAL) ");
}

} // namespace
