// The script language and the way values print.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/Format.h"
#include "cli/Script.h"

namespace {

using cli::Arg;
using cli::Command;

Command parseOk(const std::string& line) {
    auto r = cli::parseLine(line, 7);
    EXPECT_FALSE(r.error) << line << ": " << (r.error ? r.error->message : "");
    EXPECT_TRUE(r.command) << line;
    return r.command.value_or(Command{});
}

TEST(ScriptNumbers, IntegersAndReals) {
    struct Row {
        const char* text;
        Arg::Kind kind;
        int64_t integer;
        double real;
    };
    // Hex digits give integers and may carry a sign, so -0x10 is -16. 0xFFFFFFFFFFFFFFFF, all 64
    // bits set, reads as int64 -1. A decimal point or an exponent gives Real.
    const Row rows[] = {
        {"0", Arg::Integer, 0, 0},
        {"42", Arg::Integer, 42, 0},
        {"-1", Arg::Integer, -1, 0},
        {"0xA000", Arg::Integer, 0xA000, 0},
        {"0x7fffFFFF", Arg::Integer, 0x7FFFFFFF, 0},
        {"-0x10", Arg::Integer, -16, 0},
        {"0xFFFFFFFFFFFFFFFF", Arg::Integer, -1, 0},
        {"12.5", Arg::Real, 0, 12.5},
        {"-0.25", Arg::Real, 0, -0.25},
        {"1e3", Arg::Real, 0, 1000.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto arg = cli::parseNumber(row.text);
        ASSERT_TRUE(arg);
        EXPECT_EQ(arg->kind, row.kind);
        if (row.kind == Arg::Integer)
            EXPECT_EQ(arg->integer, row.integer);
        else
            EXPECT_EQ(arg->real, row.real);
    }
}

TEST(ScriptNumbers, RejectsWhatIsNoNumber) {
    // Refused: an empty text, a sign or "0x" alone, bad or trailing characters, a comma as decimal
    // point, a leading plus, a second decimal point, and 99999999999999999999, which is too large
    // for 64 bits.
    for (const char* text : {"", "-", "0x", "0xG1", "12a", "1,5", "abc", "+", "99999999999999999999", "1.5.2"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(cli::parseNumber(text));
    }
}

TEST(ScriptTexts, CEscapes) {
    struct Row {
        const char* inside;
        std::string text;
    };
    // \x takes hex digits and \101 is octal for 'A'. \0 gives a NUL kept in the string, whose
    // length is 2. Non-ASCII bytes pass through unchanged.
    const Row rows[] = {
        {R"(plain)", "plain"}, {R"(a\nb\r\t)", "a\nb\r\t"},          {R"(q\"q\\)", "q\"q\\"},
        {R"(\x41\x7e)", "A~"}, {R"(\101\0)", std::string("A\0", 2)}, {R"(Grüße)", "Grüße"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.inside);
        auto text = cli::unescapeC(row.inside);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, row.text);
    }
    // Refused: a trailing backslash, the unknown escape \q, \x without digits, and octal \777,
    // which is 511 and does not fit a byte.
    for (const char* bad : {R"(\)", R"(\q)", R"(\x)", R"(\777)"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(cli::unescapeC(bad));
    }
}

TEST(ScriptLines, Calls) {
    // Everything after an unquoted # is dropped, and runs of spaces separate arguments. The line
    // number is the one passed to parseLine.
    Command c = parseOk("SetParamValue 0x6040 0 -1   # controlword");
    EXPECT_EQ(c.kind, Command::Call);
    EXPECT_EQ(c.line, 7);
    EXPECT_EQ(c.name, "SetParamValue");
    ASSERT_EQ(c.args.size(), 3u);
    EXPECT_EQ(c.args[0].integer, 0x6040);
    EXPECT_EQ(c.args[2].integer, -1);

    // Inside quotes # is text, and \" is unescaped.
    c = parseOk(R"(SetParamDisplayText 0x2000 "a # b \"c\"")");
    ASSERT_EQ(c.args.size(), 2u);
    EXPECT_EQ(c.args[1].kind, Arg::Text);
    EXPECT_EQ(c.args[1].text, "a # b \"c\"");

    // $_ is kept as a marker for the previous result, not resolved at parse time.
    c = parseOk("SetDevice $_");
    ASSERT_EQ(c.args.size(), 1u);
    EXPECT_EQ(c.args[0].kind, Arg::PrevResult);

    c = parseOk("Start");
    EXPECT_TRUE(c.args.empty());
}

TEST(ScriptLines, BlankAndCommentLinesGiveNothing) {
    // A lone carriage return also counts as blank, as lines from CRLF files would give.
    for (const char* line : {"", "   ", "\t", "# comment", "   # indented comment", "\r"}) {
        auto r = cli::parseLine(line, 1);
        EXPECT_FALSE(r.error) << line;
        EXPECT_FALSE(r.command) << line;
    }
}

TEST(ScriptLines, PropertiesWaitsAndAnswers) {
    Command c = parseOk("get lang");
    EXPECT_EQ(c.kind, Command::Get);
    EXPECT_EQ(c.name, "lang");

    c = parseOk("set settings 3");
    EXPECT_EQ(c.kind, Command::Set);
    ASSERT_EQ(c.args.size(), 1u);
    EXPECT_EQ(c.args[0].integer, 3);

    // Without parentheses any firing matches and the timeout defaults to 30 seconds. Empty
    // parentheses still set matchArgs and require a firing with no arguments.
    c = parseOk("wait OnSelectSlave");
    EXPECT_EQ(c.kind, Command::Wait);
    EXPECT_EQ(c.name, "OnSelectSlave");
    EXPECT_FALSE(c.matchArgs);
    EXPECT_EQ(c.seconds, 30.0);

    c = parseOk("wait OnItemStateChanged(0x6040, 0) 2.5");
    EXPECT_TRUE(c.matchArgs);
    ASSERT_EQ(c.args.size(), 2u);
    EXPECT_EQ(c.args[0].integer, 0x6040);
    EXPECT_EQ(c.args[1].integer, 0);
    EXPECT_EQ(c.seconds, 2.5);

    c = parseOk("wait OnSelectSlave()");
    EXPECT_TRUE(c.matchArgs);
    EXPECT_TRUE(c.args.empty());

    c = parseOk("waitstate 16 10");
    EXPECT_EQ(c.kind, Command::WaitState);
    EXPECT_EQ(c.number, 16);
    EXPECT_EQ(c.seconds, 10.0);

    c = parseOk("sleep 250");
    EXPECT_EQ(c.kind, Command::Sleep);
    EXPECT_EQ(c.number, 250);

    for (const char* kind : {"ok", "cancel", "yes", "no"}) {
        c = parseOk(std::string("answer ") + kind);
        EXPECT_EQ(c.kind, Command::Answer);
        EXPECT_EQ(c.name, kind);
    }
    // A quoted path may contain spaces; an unquoted one is a single word.
    c = parseOk(R"(answer file "saved objects/od 1.xml")");
    EXPECT_EQ(c.name, "file");
    EXPECT_EQ(c.path, "saved objects/od 1.xml");
    c = parseOk("answer file drive.eds");
    EXPECT_EQ(c.path, "drive.eds");
}

TEST(ScriptLines, RunTestsTakesAFileASuiteAndAReportInAnyOrder) {
    struct Case {
        const char* line;
        const char* path;
        const char* suite;
        const char* junit;
    } cases[] = {
        {"runtests drive.tst", "drive.tst", "", ""},
        {"runtests drive.tst suite Move", "drive.tst", "Move", ""},
        {R"(runtests "my tests/drive.tst" suite "Switch on" junit out.xml)", "my tests/drive.tst", "Switch on",
         "out.xml"},
        {"runtests drive.tst junit out.xml suite Move", "drive.tst", "Move", "out.xml"},
    };
    // suite and junit may follow the file in either order, and a part not given is an empty
    // string.
    for (const Case& c : cases) {
        const Command cmd = parseOk(c.line);
        EXPECT_EQ(cmd.kind, Command::RunTests) << c.line;
        EXPECT_EQ(cmd.path, c.path) << c.line;
        EXPECT_EQ(cmd.suite, c.suite) << c.line;
        EXPECT_EQ(cmd.junit, c.junit) << c.line;
    }
}

TEST(ScriptLines, ErrorsNameTheLine) {
    const char* bad[] = {
        "1Start", // no call name
        "Get-State",
        "\"text\"",
        "SetDevice abc", // bad argument
        "SetParamDisplayText 1 \"open",
        "get",
        "get lang extra",
        "set settings",
        "wait",
        "wait OnSelectSlave soon",
        "wait OnItemStateChanged(1, 2",
        "wait OnItemStateChanged(1 2)",
        "waitstate",
        "waitstate 1.5",
        "waitstate 16 -1",
        "sleep",
        "sleep -5",
        "answer",
        "answer maybe",
        "answer file",
        "answer ok now",
        "runtests",
        "runtests drive.tst suite",
        "runtests drive.tst junit",
        "runtests drive.tst report out.xml",
        "runtests drive.tst suite A suite B",
        "runtests drive.tst \"suite\" A",
    };
    // Each bad line yields no command and an error with the given line number 12 and a message.
    // The lines include a real or negative number where a whole one is needed, a keyword without
    // its value, a repeated or unknown keyword, and a quoted keyword.
    for (const char* line : bad) {
        auto r = cli::parseLine(line, 12);
        EXPECT_FALSE(r.command) << line;
        ASSERT_TRUE(r.error) << line;
        EXPECT_EQ(r.error->line, 12) << line;
        EXPECT_FALSE(r.error->message.empty()) << line;
    }
}

TEST(ValueFormat, ReadsBackExactly) {
    struct Row {
        double value;
        const char* text;
    };
    // Each double prints as the shortest text that reads back exactly. 1/3 needs 16 digits, 1e21
    // switches to exponent form, and whole values print without a fraction.
    const Row rows[] = {
        {0.0, "0"},
        {12.5, "12.5"},
        {-3.0, "-3"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e21, "1e+21"},
        {123456789.0, "123456789"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(cli::formatDouble(row.value), row.text);
        auto back = cli::parseNumber(row.text);
        ASSERT_TRUE(back);
        // Texts such as "0", "-3" and "123456789" parse as Integer, so they are turned into double
        // before comparing.
        const double read = back->kind == Arg::Integer ? static_cast<double>(back->integer) : back->real;
        EXPECT_EQ(read, row.value);
    }
    // A single-precision result prints as the shortest text of the float.
    EXPECT_EQ(cli::formatFloat(0.1f), "0.1");
    EXPECT_EQ(cli::formatFloat(21.75f), "21.75");
}

TEST(ValueFormat, IntegersBooleansTexts) {
    EXPECT_EQ(cli::formatInteger(-24576), "-24576");
    EXPECT_EQ(cli::formatInteger(0), "0");
    EXPECT_EQ(cli::formatBool(true), "true");
    EXPECT_EQ(cli::formatBool(false), "false");
    struct Row {
        std::string text;
        const char* quoted;
    };
    const Row rows[] = {
        {"", R"("")"},
        {"00:01:234\r\nMASTER INIT", R"("00:01:234\r\nMASTER INIT")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"tab\tbell\a", R"("tab\x09bell\x07")"},
        {std::string("nul\0", 4), R"("nul\x00")"},
        {"Bus Interface nicht unterstützt", R"("Bus Interface nicht unterstützt")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.quoted);
        EXPECT_EQ(cli::quoteText(row.text), row.quoted);
    }
}

TEST(ValueFormat, QuotedTextReadsBack) {
    // \x01 and \x7f test the hex escapes. The surrounding quotes are cut off before unescapeC
    // reads the text back.
    const std::string text = "a\r\nb\"c\\d\x01\x7f";
    const std::string quoted = cli::quoteText(text);
    ASSERT_GE(quoted.size(), 2u);
    auto back = cli::unescapeC(quoted.substr(1, quoted.size() - 2));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
}

} // namespace
