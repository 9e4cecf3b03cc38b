// The reader of test definition files: the model it builds, every message
// it stops with (line number and error 4, which must not be fatal), line
// ends and character sets, and how the file is chosen and remembered.
#include "testsuite/TestDefinition.h"

#include "platform/Prompts.h"
#include "platform/Registry.h"
#include "settings/Settings.h"
#include "support/CaseName.h"
#include "support/TestEnv.h"
#include "trace/Error.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

namespace {

// Prompts that answer from a queue and keep every logged prompt.
struct RecordingPrompts {
    std::vector<std::string> log;
    plat::HeadlessPrompts prompts{[this](const std::string& line) { log.push_back(line); }};
};

CTestDefinition readText(const std::string& text, RecordingPrompts& rec) {
    CTestDefinition def;
    def.ReadLines(CTestDefinition::SplitLines(text), "suite.tst", &rec.prompts);
    return def;
}

CTestDefinition readText(const std::string& text) {
    RecordingPrompts rec;
    return readText(text, rec);
}

// One statement in a file that is otherwise sound; it stands on line 5.
std::string inTest(const std::string& statement) {
    return "; one statement\nPROFILE CANopen\nSUITE S\nBEGIN\n" + statement + "\nEND\nE_SUITE\n";
}

// Every field of the model, one line per statement, to compare two readings.
std::string dump(const CTestDefinition& def) {
    std::ostringstream out;
    out << "profile " << def.profile() << " file " << def.fileName() << "\n";
    for (const CTestSuiteDef& suite : def.suites()) {
        out << "suite [" << suite.name << "]\n";
        for (const CTestDef& test : suite.tests) {
            out << " test [" << test.name << "]\n";
            for (const CTestStatement& s : test.statements)
                out << "  " << s.line << " k" << s.kind << " [" << s.source << "] [" << s.title << "] [" << s.text
                    << "] op" << s.op << " " << s.index << "/" << s.subindex << " m" << s.mask << " v" << s.value << " "
                    << s.min << ".." << s.max << " t" << s.time << "\n";
        }
    }
    return out.str();
}

const char* const kExample = "; drive smoke test\n"
                             "PROFILE CANopen\n"
                             "SUITE Basic\n"
                             "BEGIN\n"
                             "TITLE Switch on\n"
                             "SET 0x6040/0 = 0x06\n"
                             "WAIT 100\n"
                             "AWAIT 0x6041/0 & 0x6f 0x21 2000\n"
                             "ASSERT 0x6061/0 in 1 3\n"
                             "END\n"
                             "E_SUITE\n";

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace

TEST(TestDefinitionReader, ExampleFileGivesItsModel) {
    RecordingPrompts rec;
    CTestDefinition def = readText(kExample, rec);
    EXPECT_EQ(def.errorText(), "");
    EXPECT_TRUE(rec.log.empty());
    EXPECT_EQ(def.profile(), TST_PROFILE_CANOPEN);
    EXPECT_EQ(def.fileName(), "suite.tst");
    ASSERT_EQ(def.suites().size(), 1u);
    const CTestSuiteDef& suite = def.suites()[0];
    EXPECT_EQ(suite.name, " Basic"); // the blank after SUITE stays
    ASSERT_EQ(suite.tests.size(), 1u);
    const CTestDef& test = suite.tests[0];
    EXPECT_EQ(test.name, " Switch on");
    ASSERT_EQ(test.statements.size(), 5u);

    const CTestStatement& title = test.statements[0];
    EXPECT_EQ(title.kind, ACTION_TITLE);
    EXPECT_EQ(title.line, 5);
    EXPECT_EQ(title.source, "TITLE Switch on");

    const CTestStatement& set = test.statements[1];
    EXPECT_EQ(set.kind, ACTION_SET);
    EXPECT_EQ(set.line, 6);
    EXPECT_EQ(set.op, OP_ASSIGN);
    EXPECT_EQ(set.index, 0x6040);
    EXPECT_EQ(set.subindex, 0);
    EXPECT_EQ(set.value, 0x06u);
    EXPECT_EQ(set.title, "");

    const CTestStatement& wait = test.statements[2];
    EXPECT_EQ(wait.kind, ACTION_WAIT);
    EXPECT_EQ(wait.time, 100u);

    const CTestStatement& await = test.statements[3];
    EXPECT_EQ(await.kind, ACTION_WAITFOR);
    EXPECT_EQ(await.op, OP_AND);
    EXPECT_EQ(await.index, 0x6041);
    EXPECT_EQ(await.mask, 0x6fu);
    EXPECT_EQ(await.value, 0x21u);
    EXPECT_EQ(await.time, 2000u);
    EXPECT_EQ(await.source, "AWAIT 0x6041/0 & 0x6f 0x21 2000");

    const CTestStatement& assert_ = test.statements[4];
    EXPECT_EQ(assert_.kind, ACTION_ASSERT);
    EXPECT_EQ(assert_.op, OP_IN);
    EXPECT_EQ(assert_.index, 0x6061);
    EXPECT_EQ(assert_.min, 1);
    EXPECT_EQ(assert_.max, 3);
    EXPECT_EQ(assert_.line, 9);
}

TEST(TestDefinitionReader, CrlfFileGivesTheSameModelAsLfFile) {
    const std::string lf = std::string(kExample) + "\n; trailing comment\n\nSUITE Two\nBEGIN\nWAIT 1\nEND\nE_SUITE";
    CTestDefinition fromLf = readText(lf);
    CTestDefinition fromCrlf = readText(crlf(lf));
    EXPECT_EQ(fromLf.errorText(), "");
    EXPECT_EQ(fromCrlf.errorText(), "");
    EXPECT_EQ(dump(fromCrlf), dump(fromLf));
    ASSERT_EQ(fromCrlf.suites().size(), 2u);
    EXPECT_EQ(fromCrlf.suites()[1].tests.at(0).statements.at(0).line, 17); // blank and comment lines count
}

TEST(TestDefinitionReader, CrlfAndLfFilesOnDiskReadAlike) {
    testenv::TempDir dir;
    ASSERT_TRUE(testenv::writeFile(dir.file("lf.tst"), kExample));
    ASSERT_TRUE(testenv::writeFile(dir.file("crlf.tst"), crlf(kExample)));
    RecordingPrompts rec;
    CTestDefinition lf, crlfDef;
    EXPECT_TRUE(lf.Read(dir.file("lf.tst"), rec.prompts));
    EXPECT_TRUE(crlfDef.Read(dir.file("crlf.tst"), rec.prompts));
    EXPECT_EQ(crlfDef.fileName(), "crlf.tst");
    std::string a = dump(lf), b = dump(crlfDef);
    a.replace(a.find("lf.tst"), 6, "X");
    b.replace(b.find("crlf.tst"), 8, "X");
    EXPECT_EQ(a, b);
    EXPECT_TRUE(rec.log.empty());
}

TEST(TestDefinitionReader, Windows1252TextIsTakenOverAsUtf8) {
    CTestDefinition latin = readText(inTest("TITLE Pr\xFC"
                                            "fung \x80"));
    ASSERT_EQ(latin.errorText(), "");
    EXPECT_EQ(latin.suites().at(0).tests.at(0).name, " Pr\xC3\xBC"
                                                     "fung \xE2\x82\xAC");
    CTestDefinition utf8 = readText(inTest("TITLE Pr\xC3\xBC"
                                           "fung"));
    EXPECT_EQ(utf8.suites().at(0).tests.at(0).name, " Pr\xC3\xBC"
                                                    "fung");
}

// Statements that read, with the fields they fill.
struct StatementCase {
    const char* line;
    int kind;
    int op;
    uint16_t index, subindex;
    uint32_t mask, value;
    int32_t min, max;
    uint32_t time;
    const char* text; // title of TITLE, text of INFO and QUERY
};

class StatementReading : public testing::TestWithParam<StatementCase> {};

TEST_P(StatementReading, FillsTheFieldsOfItsKind) {
    const StatementCase& c = GetParam();
    CTestDefinition def = readText(inTest(c.line));
    ASSERT_EQ(def.errorText(), "");
    const CTestStatement& s = def.suites().at(0).tests.at(0).statements.at(0);
    EXPECT_EQ(s.source, c.line);
    EXPECT_EQ(s.line, 5);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.op, c.op);
    EXPECT_EQ(s.index, c.index);
    EXPECT_EQ(s.subindex, c.subindex);
    EXPECT_EQ(s.mask, c.mask);
    EXPECT_EQ(s.value, c.value);
    EXPECT_EQ(s.min, c.min);
    EXPECT_EQ(s.max, c.max);
    EXPECT_EQ(s.time, c.time);
    EXPECT_EQ(c.kind == ACTION_TITLE ? s.title : s.text, c.text);
}

const StatementCase kStatements[] = {
    {"TITLE\tA\tB", ACTION_TITLE, 0, 0, 0, 0, 0, 0, 0, 0, "AB"},
    {"QUERY Is it on?", ACTION_QUERY, 0, 0, 0, 0, 0, 0, 0, 0, " Is it on?"},
    {"INFO Press OK", ACTION_INFO, 0, 0, 0, 0, 0, 0, 0, 0, "Press OK"},
    {"INFO\tTab\tbed", ACTION_INFO, 0, 0, 0, 0, 0, 0, 0, 0, "Tabbed"},
    {"INFO", ACTION_INFO, 0, 0, 0, 0, 0, 0, 0, 0, ""},
    {"WAIT 12ms", ACTION_WAIT, 0, 0, 0, 0, 0, 0, 0, 12, ""},
    {"WAIT\t4294967396", ACTION_WAIT, 0, 0, 0, 0, 0, 0, 0, 100, ""}, // decimal keeps its low 32 bits
    {"SET 0x2000/1 + -1", ACTION_SET, OP_ADD, 0x2000, 1, 0, 0xFFFFFFFFu, 0, 0, 0, ""},
    {"SET 8192/0x1 | 0X10", ACTION_SET, OP_OR, 0x2000, 1, 0, 0x10, 0, 0, 0, ""},
    {"SET 0x6040/0 & 0xFF7F trailing", ACTION_SET, OP_AND, 0x6040, 0, 0, 0xFF7F, 0, 0, 0, ""},
    {"SET 0X16040/0x10001 = 7", ACTION_SET, OP_ASSIGN, 0x6040, 1, 0, 7, 0, 0, 0, ""}, // 16-bit index
    {"SET 0x6040/0 in 3", ACTION_SET, OP_IN, 0x6040, 0, 0, 3, 0, 0, 0, ""},
    {"ASSERT 0x6041/0 & 0x6f 0x27", ACTION_ASSERT, OP_AND, 0x6041, 0, 0x6f, 0x27, 0, 0, 0, ""},
    {"ASSERT 0x6041/0 IN 0 10", ACTION_ASSERT, OP_IN, 0x6041, 0, 0, 0, 0, 10, 0, ""},
    {"ASSERT\t0x6064/0\tin\t-5\t5", ACTION_ASSERT, OP_IN, 0x6064, 0, 0, 0, -5, 5, 0, ""},
    {"ASSERT 0x6064/0 in 0xffffffff 1", ACTION_ASSERT, OP_IN, 0x6064, 0, 0, 0, -1, 1, 0, ""},
    {"AWAIT 0x6041/0 & 0x6F 0x27 0 ignored", ACTION_WAITFOR, OP_AND, 0x6041, 0, 0x6f, 0x27, 0, 0, 0, ""},
    {"AWAIT 24641/0 & 111 33 2000", ACTION_WAITFOR, OP_AND, 0x6041, 0, 0x6f, 0x21, 0, 0, 2000, ""},
};

INSTANTIATE_TEST_SUITE_P(Statements, StatementReading, testing::ValuesIn(kStatements),
                         [](const testing::TestParamInfo<StatementCase>& info) {
                             return testenv::caseName(info.index, info.param.line);
                         });

// Every message the reader stops with.
struct StopCase {
    std::string file;
    std::string message;
    int line; // the line the message names; 0 for checks over the file
};

class ReaderStop : public testing::TestWithParam<StopCase> {};

TEST_P(ReaderStop, ReportsTheMessageAsErrorFourNotFatal) {
    const StopCase& c = GetParam();
    CError::Reset();
    RecordingPrompts rec;
    CTestDefinition def;
    EXPECT_FALSE(def.ReadLines(CTestDefinition::SplitLines(c.file), "bad.tst", &rec.prompts));
    EXPECT_EQ(def.errorText(), c.message);
    EXPECT_EQ(def.errorLine(), c.line);
    EXPECT_EQ(CError::GetErrNum(), 4);
    EXPECT_EQ(CError::GetErrText(), "Fehler beim Lesen der TST-Datei: " + c.message);
    EXPECT_FALSE(CError::IsFatal()); // a typo in a test file must not end the bus session
    ASSERT_EQ(rec.log.size(), 1u);
    EXPECT_EQ(rec.log[0], "prompt \"" + plat::cEscape(c.message) + "\" -> ok");
}

const StopCase kStops[] = {
    {"PROFILE CANopen\nSUITE S\nBEGIN\nBEGIN\nEND\nE_SUITE\n", "2 mal BEGIN, aber 1 mal END", 0},
    {"PROFILE CANopen\nSUITE S\nBEGIN\nEND\n", "1 mal SUITE, aber 0 mal E_SUITE", 0},
    {"; only comments\n\n;and blank lines\n", "PROFILE nicht gefunden", 0},
    {"PROFILE EtherCAT\nSUITE S\nE_SUITE\n", "PROFILE nicht gefunden", 0},
    {"SUITE S\nE_SUITE\n PROFILE CANopen\n", "PROFILE nicht gefunden", 0},
    {"PROFILE CANopen\nSUITE S\nBEGIN\nWAIT 1\nBEGIN\nEND\nEND\nE_SUITE\n", "Verschachtelte Tests: Line 5: BEGIN", 5},
    {inTest("SET"), "Objekt/Subindex nicht gefunden: Line 5: SET", 5},
    {inTest("SET \t "), "Objekt/Subindex nicht gefunden: Line 5: SET \t ", 5},
    {inTest("ASSERT 0x6041/0"), "Operator fehlt: Line 5: ASSERT 0x6041/0", 5},
    {inTest("AWAIT 0x6041/0 "), "Operator fehlt: Line 5: AWAIT 0x6041/0 ", 5},
    {inTest("ASSERT 0x6041/0 = 5"), "Operator & oder IN erwartet: Line 5: ASSERT 0x6041/0 = 5", 5},
    {inTest("ASSERT 0x6041/0 && 5 5"), "Operator & oder IN erwartet: Line 5: ASSERT 0x6041/0 && 5 5", 5},
    {inTest("AWAIT 0x6041/0 in 1 2 3"), "Operator & erwartet: Line 5: AWAIT 0x6041/0 in 1 2 3", 5},
    {inTest("ASSERT 0x6041/0 & 0x6f"), "Fehlender Wert: Line 5: ASSERT 0x6041/0 & 0x6f", 5},
    {inTest("AWAIT 0x6041/0 & 0x6f"), "Fehlender Wert: Line 5: AWAIT 0x6041/0 & 0x6f", 5},
    {inTest("ASSERT 0x6041/0 in"), "Min-Wert fehlt: Line 5: ASSERT 0x6041/0 in", 5},
    {inTest("ASSERT 0x6041/0 in 1"), "Max-Wert fehlt: Line 5: ASSERT 0x6041/0 in 1", 5},
    {inTest("AWAIT 0x6041/0 & 0x6f 0x21"), "Timeout-Wert fehlt: Line 5: AWAIT 0x6041/0 & 0x6f 0x21", 5},
    {inTest("  WAIT 10"), "Unbekannte Anweisung: Line 5:   WAIT 10", 5},
    {inTest("wait 10"), "Unbekannte Anweisung: Line 5: wait 10", 5},
    {inTest(" "), "Unbekannte Anweisung: Line 5:  ", 5},
    {inTest("ASSERT x/0 & 1 1"), "Object Index kann nicht bestimmt werden: ASSERT x/0 & 1 1", 5},
    {inTest("SET /1 = 1"), "Object Index kann nicht bestimmt werden: SET /1 = 1", 5},
    {inTest("AWAIT"), "Object Index kann nicht bestimmt werden: AWAIT", 5},
    {inTest("ASSERT 0x6041"), "Subindex fehlt: ASSERT 0x6041", 5},
    {inTest("SET 0x6040/ = 1"), "Object Subindex kann nicht bestimmt werden: SET 0x6040/ = 1", 5},
    {inTest("SET 0x6040/0X = 1"), "Object Subindex kann nicht bestimmt werden: SET 0x6040/0X = 1", 5},
    {inTest("SET 0x2000/1"), "Unbekannter Operator in: SET 0x2000/1", 5},
    {inTest("SET 0x2000/1 - 1"), "Unbekannter Operator in: SET 0x2000/1 - 1", 5},
    {inTest("WAIT"), "Wert kann nicht bestimmt werden in: WAIT", 5},
    {inTest("WAIT 0x"), "Wert kann nicht bestimmt werden in: WAIT 0x", 5},
    {inTest("SET 0x6040/0 = abc"), "Wert kann nicht bestimmt werden in: SET 0x6040/0 = abc", 5},
    {inTest("SET 0x6040/0 ="), "Wert kann nicht bestimmt werden in: SET 0x6040/0 =", 5},
    {inTest("ASSERT 0x6041/0 &"), "Wert kann nicht bestimmt werden in: ASSERT 0x6041/0 &", 5},
    {inTest("ASSERT 0x6041/0 & 1 x"), "Wert kann nicht bestimmt werden in: ASSERT 0x6041/0 & 1 x", 5},
    {inTest("ASSERT 0x6041/0 in - 1"), "Wert kann nicht bestimmt werden in: ASSERT 0x6041/0 in - 1", 5},
    {inTest("AWAIT 0x6041/0 & 1 1 0X"), "Wert kann nicht bestimmt werden in: AWAIT 0x6041/0 & 1 1 0X", 5},
    // A suite or test that runs to the end of the file (counts that match
    // because the closing line stands before it).
    {"PROFILE CANopen\nE_SUITE\nSUITE S\n", "E_SUITE fehlt: Line 3: SUITE S", 3},
    {"PROFILE CANopen\nE_SUITE\nEND\nSUITE S\nBEGIN\nWAIT 1\n", "END fehlt: Line 5: BEGIN", 5},
};

INSTANTIATE_TEST_SUITE_P(Messages, ReaderStop, testing::ValuesIn(kStops),
                         [](const testing::TestParamInfo<StopCase>& info) {
                             return testenv::caseName(info.index, info.param.message);
                         });

TEST(TestDefinitionReader, WhatWasBuiltBeforeAStopStays) {
    CTestDefinition def = readText("PROFILE profidrive\nSUITE A\nBEGIN\nTITLE first\nWAIT 1\nEND\nBEGIN\n"
                                   "TITLE second\nBOGUS\nEND\nE_SUITE\nSUITE B\nE_SUITE\n");
    EXPECT_EQ(def.errorText(), "Unbekannte Anweisung: Line 9: BOGUS");
    EXPECT_EQ(def.profile(), TST_PROFILE_PROFIDRIVE);
    ASSERT_EQ(def.suites().size(), 1u);
    ASSERT_EQ(def.suites()[0].tests.size(), 2u);
    EXPECT_EQ(def.suites()[0].tests[0].name, " first");
    EXPECT_EQ(def.suites()[0].tests[0].statements.size(), 2u);
    // The stopped test keeps the statements read before the stop, but is
    // named only once it is complete.
    EXPECT_EQ(def.suites()[0].tests[1].statements.size(), 1u);
    EXPECT_EQ(def.suites()[0].tests[1].name, "");

    CTestDefinition early = readText("PROFILE CANopen\nBEGIN\n");
    EXPECT_EQ(early.profile(), TST_PROFILE_UNKNOWN); // stopped before the profile check
    EXPECT_TRUE(early.suites().empty());
}

TEST(TestDefinitionReader, InfoLineThatContainsEndEndsTheTest) {
    CTestDefinition def = readText("PROFILE CANopen\nSUITE S\nBEGIN\nTITLE t\nINFO SEND DATA\nWAIT 5\nEND\n"
                                   "BEGIN\nWAIT 7\nEND\nE_SUITE\n");
    ASSERT_EQ(def.errorText(), "");
    const CTestSuiteDef& suite = def.suites().at(0);
    ASSERT_EQ(suite.tests.size(), 2u);
    // The INFO line and the WAIT after it (now outside any test) are lost.
    ASSERT_EQ(suite.tests[0].statements.size(), 1u);
    EXPECT_EQ(suite.tests[0].statements[0].kind, ACTION_TITLE);
    ASSERT_EQ(suite.tests[1].statements.size(), 1u);
    EXPECT_EQ(suite.tests[1].statements[0].time, 7u);
}

TEST(TestDefinitionReader, ProfileSuitesAndNamesFollowTheLines) {
    struct Case {
        const char* profileLine;
        int profile;
    } cases[] = {
        {"PROFILE profidrive", TST_PROFILE_PROFIDRIVE},
        {"PROFILE CANopen", TST_PROFILE_CANOPEN},
        {"PROFILE canopen or PROFIdrive", TST_PROFILE_PROFIDRIVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profileLine);
        CTestDefinition def = readText(std::string(c.profileLine) +
                                       "\nPROFILE CANopen\nfree text\nSUITE\tOne\tTab\nstray line\nBEGIN\nWAIT 1\n"
                                       "TITLE late\nEND\nE_SUITE\n\nSUITE Two\nE_SUITE\n");
        ASSERT_EQ(def.errorText(), "");
        EXPECT_EQ(def.profile(), c.profile); // the first PROFILE line counts
        ASSERT_EQ(def.suites().size(), 2u);
        EXPECT_EQ(def.suites()[0].name, "OneTab");
        ASSERT_EQ(def.suites()[0].tests.size(), 1u);
        EXPECT_EQ(def.suites()[0].tests[0].name, ""); // TITLE not first
        EXPECT_EQ(def.suites()[0].tests[0].statements.size(), 2u);
        EXPECT_EQ(def.suites()[1].name, " Two");
        EXPECT_TRUE(def.suites()[1].tests.empty());
    }
}

TEST(TestDefinitionReader, MissingFileIsReportedNotFatal) {
    testenv::TempDir dir;
    CError::Reset();
    RecordingPrompts rec;
    CTestDefinition def;
    EXPECT_FALSE(def.Read(dir.file("missing.tst"), rec.prompts));
    EXPECT_EQ(def.errorText(), "No such file or directory");
    EXPECT_EQ(CError::GetErrNum(), 4);
    EXPECT_EQ(CError::GetErrText(), "Fehler beim Lesen der TST-Datei: No such file or directory");
    EXPECT_FALSE(CError::IsFatal());
    EXPECT_EQ(rec.log.size(), 1u);
    EXPECT_EQ(def.profile(), TST_PROFILE_UNKNOWN);
}

TEST(TestDefinitionFile, RememberedFileIsReadWithoutAskingAndRemembered) {
    testenv::IsolatedEnv env;
    settings::Settings store(plat::registry());
    ASSERT_TRUE(store.CreateRecentKey());
    ASSERT_TRUE(testenv::writeFile(env.dir().file("smoke.tst"), kExample));
    RecordingPrompts rec;
    CTestDefinition def;
    EXPECT_TRUE(def.Open(env.dir().file("smoke.tst"), rec.prompts, store));
    EXPECT_TRUE(rec.log.empty()); // no file choice
    EXPECT_EQ(def.fileName(), "smoke.tst");
    EXPECT_EQ(def.suites().size(), 1u);
    EXPECT_EQ(store.ReadRecentString(settings::kTestSuite), env.dir().file("smoke.tst"));
}

TEST(TestDefinitionFile, ChosenFileIsReadAndCancelLeavesTheDefinitionEmpty) {
    testenv::IsolatedEnv env;
    settings::Settings store(plat::registry());
    ASSERT_TRUE(store.CreateRecentKey());
    ASSERT_TRUE(testenv::writeFile(env.dir().file("chosen.tst"), kExample));

    RecordingPrompts rec;
    rec.prompts.queue({plat::HeadlessPrompts::Answer::File, env.dir().file("chosen.tst")});
    CTestDefinition chosen;
    EXPECT_TRUE(chosen.Open("", rec.prompts, store));
    EXPECT_EQ(chosen.fileName(), "chosen.tst");
    EXPECT_EQ(chosen.profile(), TST_PROFILE_CANOPEN);
    EXPECT_EQ(store.ReadRecentString(settings::kTestSuite), env.dir().file("chosen.tst"));

    // Cancelling the choice reads nothing.
    CTestDefinition cancelled;
    EXPECT_TRUE(cancelled.Open("", rec.prompts, store));
    EXPECT_EQ(cancelled.profile(), TST_PROFILE_UNKNOWN);
    EXPECT_TRUE(cancelled.suites().empty());
    EXPECT_EQ(rec.log.size(), 2u);
}

TEST(TestDefinitionFile, RememberedFileThatIsGoneIsAFileErrorAndNotRemembered) {
    testenv::IsolatedEnv env;
    settings::Settings store(plat::registry());
    ASSERT_TRUE(store.CreateRecentKey());
    ASSERT_TRUE(store.WriteRecentString(settings::kTestSuite, "before"));
    RecordingPrompts rec;
    CTestDefinition def;
    EXPECT_FALSE(def.Open(env.dir().file("gone.tst"), rec.prompts, store));
    EXPECT_EQ(def.errorText(), "No such file or directory");
    ASSERT_EQ(rec.log.size(), 1u); // the error, no file choice
    EXPECT_EQ(rec.log[0], "prompt \"No such file or directory\" -> ok");
    EXPECT_EQ(store.ReadRecentString(settings::kTestSuite), "before");
}

TEST(TestDefinitionFile, FileThatOpensIsRememberedEvenWhenItsContentStops) {
    testenv::IsolatedEnv env;
    settings::Settings store(plat::registry());
    ASSERT_TRUE(store.CreateRecentKey());
    ASSERT_TRUE(testenv::writeFile(env.dir().file("typo.tst"), inTest("WIAT 10")));
    RecordingPrompts rec;
    CTestDefinition def;
    EXPECT_FALSE(def.Open(env.dir().file("typo.tst"), rec.prompts, store));
    EXPECT_EQ(def.errorText(), "Unbekannte Anweisung: Line 5: WIAT 10");
    EXPECT_EQ(store.ReadRecentString(settings::kTestSuite), env.dir().file("typo.tst"));
}

// What is no regular file, or is larger than any test definition, is a
// file error at once: nothing waits on a pipe or reads a device for ever.
TEST(TestDefinitionReader, PipeDeviceAndOversizedFileAreFileErrorsWithoutWaiting) {
    testenv::TempDir dir;
    const std::string pipe = dir.file("pipe.tst"), big = dir.file("big.tst");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_TRUE(testenv::writeFile(big, "PROFILE CANopen\n" + std::string(CTestDefinition::kMaxFileBytes, ';')));
    struct Row {
        std::string path, error;
    };
    // In the language of the control, German here.
    for (const Row& row :
         {Row{pipe, pipe + ": keine gewöhnliche Datei"}, Row{"/dev/zero", "/dev/zero: keine gewöhnliche Datei"},
          Row{big, big + ": größer als 16 MiB"}}) {
        SCOPED_TRACE(row.path);
        CError::Reset();
        RecordingPrompts rec;
        CTestDefinition def;
        EXPECT_FALSE(def.Read(row.path, rec.prompts));
        EXPECT_EQ(def.errorText(), row.error);
        EXPECT_EQ(CError::GetErrNum(), 4);
        EXPECT_FALSE(CError::IsFatal());
        EXPECT_EQ(rec.log.size(), 1u);
    }
}

TEST(TestDefinitionReader, FolderIsAFileError) {
    testenv::TempDir dir;
    RecordingPrompts rec;
    CTestDefinition def;
    EXPECT_FALSE(def.Read(dir.path(), rec.prompts));
    EXPECT_EQ(def.errorText(), "Is a directory");
    EXPECT_EQ(CError::GetErrNum(), 4);
    EXPECT_FALSE(CError::IsFatal());
}
