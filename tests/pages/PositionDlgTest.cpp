// The positioning page's logic against the fake drive on a manual clock:
// the block table and its file, the target and limit fields, the jog
// question, positioning runs (single and cyclic), controller enable and
// fault handling, for the CANopen and the PROFIdrive variant.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <fstream>
#include <iterator>
#include <memory>

#include "pages/NumberText.h"
#include "pages/PositionDlg.h"
#include "tests/pages/DriveFake.h"

using namespace drivefake;
using pages::CPositionDlg;

namespace {

class PositionDlgTest : public DrivePageFixture {
protected:
    void make(int32_t family = OD_TYPE_CANOPEN) {
        m_page.reset(); // the page goes before its directory
        drive = std::make_unique<FakeDrive>(family);
        tablePath = env.windowsDir() + "/" + pages::kProfileTableName;
    }
    CPositionDlg& page() {
        if (!drive)
            make();
        if (!m_page) {
            m_page = std::make_unique<CPositionDlg>(*drive, tablePath, std::string(), &clock);
            m_page->SetUp(&view);
            m_page->OnSetActive();
        }
        return *m_page;
    }
    // Ticks of the page with a drive step before each.
    void run(int ticks) {
        for (int i = 0; i < ticks; ++i) {
            drive->Step();
            clock.advance(pages::kPositionTickMs);
            page().Poll();
        }
    }
    void enable() {
        page().OnEnableButton();
        run(1);
        ASSERT_EQ(page().Indicator().Text(), "Operation enabled");
        ASSERT_FALSE(page().EnablePending());
    }
    std::vector<uint8_t> fileBytes() const {
        std::ifstream file(tablePath, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
    void writeFile(const std::vector<uint8_t>& bytes) const {
        std::ofstream file(tablePath, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::string tablePath;
    std::unique_ptr<CPositionDlg> m_page;
};

TEST_F(PositionDlgTest, DefaultBlocksAndTheirTableBytes) {
    const std::vector<uint8_t> expected = {100, 100, 100, 5,  90, 10, 5,  80, 20, 100, 70, 30, 60,  60, 40,
                                           50,  50,  60,  40, 40, 70, 30, 30, 80, 10,  20, 90, 100, 10, 100};
    EXPECT_EQ(pages::EncodeProfileTable(pages::DefaultBlocks()), expected);
}

TEST_F(PositionDlgTest, LimitsGiveTargetsInTenthsAndTheSliderFactor) {
    make();
    drive->limitMin = 0;
    drive->limitMax = 1000;
    drive->unit = 0;
    CPositionDlg& p = page();
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(p.Blocks()[static_cast<size_t>(i)].m_target, 100.0 * i) << i;
    EXPECT_EQ(p.Blocks()[9].m_target, 0.0);
    EXPECT_EQ(p.SliderFactor(), 20.0);
    EXPECT_EQ(p.BlockRows()[3][0], "300.0000");
    EXPECT_EQ(p.Controls().Get(pages::IDC_POS_LABEL_TARGET).text, "Target position  [mm]");
}

TEST_F(PositionDlgTest, ZeroSpanKeepsSliderFactorOne) {
    make();
    drive->limitMin = drive->limitMax = 500;
    EXPECT_EQ(page().SliderFactor(), 1.0);
}

TEST_F(PositionDlgTest, MissingSoftwareLimitsNeverEmptyThePositionRange) {
    const struct {
        double softMin, softMax, wantMin, wantMax;
    } cases[] = {
        {-1.0, -1.0, -1000.0, 1000.0},  // no software limits: the stand-in range
        {-200.0, 300.0, -200.0, 300.0}, // real ones narrow the range
        {-1.0, 300.0, -1000.0, 300.0},
        {6000.0, 7000.0, -5000.0, 5000.0}, // outside the range: nothing left, kept
    };
    for (const auto& c : cases) {
        make();
        drive->limitMin = -5000;
        drive->limitMax = 5000;
        drive->softMin = c.softMin;
        drive->softMax = c.softMax;
        CPositionDlg& p = page();
        EXPECT_EQ(p.PosLimMin(), c.wantMin) << c.softMin << " " << c.softMax;
        EXPECT_EQ(p.PosLimMax(), c.wantMax) << c.softMin << " " << c.softMax;
        EXPECT_LT(p.PosLimMin(), p.PosLimMax());
    }
}

TEST_F(PositionDlgTest, TableFileOfAnyLengthFillsWhatItHolds) {
    const struct {
        size_t length;
        int blocksFromFile;
    } cases[] = {{0, 0}, {6, 2}, {7, 2}, {30, 10}, {40, 10}};
    for (const auto& c : cases) {
        make();
        std::vector<uint8_t> bytes(c.length);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i + 1);
        writeFile(bytes);
        const auto defaults = pages::DefaultBlocks();
        const auto& blocks = page().Blocks();
        for (int b = 0; b < 10; ++b) {
            const auto& got = blocks[static_cast<size_t>(b)];
            if (b < c.blocksFromFile) {
                EXPECT_EQ(got.m_acc, b * 3 + 1) << c.length << " block " << b;
                EXPECT_EQ(got.m_dec, b * 3 + 2);
                EXPECT_EQ(got.m_speed, b * 3 + 3);
            } else {
                EXPECT_EQ(got.m_acc, defaults[static_cast<size_t>(b)].m_acc) << c.length << " block " << b;
                EXPECT_EQ(got.m_speed, defaults[static_cast<size_t>(b)].m_speed);
            }
        }
    }
}

TEST_F(PositionDlgTest, BlockDialogWritesThirtyByteTableAndKeepsWholeTargets) {
    CPositionDlg& p = page();
    CPositionDlg::BlockEdit edit = p.BlockDialogFields(2);
    EXPECT_EQ(edit.speed, 20);
    edit.target = "16777217"; // not representable as a float
    edit.speed = 55;
    edit.last = true;
    ASSERT_TRUE(p.ApplyBlockDialog(2, edit));
    EXPECT_EQ(p.Blocks()[2].m_target, 16777217.0);
    EXPECT_TRUE(p.Blocks()[2].m_bIsLast);
    EXPECT_TRUE(p.TargetsModified());
    EXPECT_EQ(p.BlockRows()[2][0], "16777217");
    const std::vector<uint8_t> bytes = fileBytes();
    ASSERT_EQ(bytes.size(), pages::kProfileTableSize);
    EXPECT_EQ(bytes[2 * 3 + 2], 55);
    // A target that is no number keeps the dialog open and changes nothing.
    edit.target = "12,5";
    EXPECT_FALSE(p.ApplyBlockDialog(2, edit));
    EXPECT_EQ(p.Blocks()[2].m_target, 16777217.0);
    EXPECT_EQ(count("Zielposition keine Zahl"), 1u);
}

// Every block target in the one format of the page's unit: whole
// increments ("300000"), millimetres with four places ("300.0000"), in
// the rows as set up, as changed and in the block dialog alike.
TEST_F(PositionDlgTest, BlockTargetsShowInTheOneFormatOfTheUnit) {
    const struct {
        uint8_t unit;
        const char* setUp;   // row 3 from the limits
        const char* changed; // row 2 after the dialog took "-800000"
    } cases[] = {{1, "300", "-800000"}, {0, "300.0000", "-800000.0000"}};
    for (const auto& c : cases) {
        make();
        drive->limitMin = 0;
        drive->limitMax = 1000;
        drive->unit = c.unit;
        CPositionDlg& p = page();
        EXPECT_EQ(p.BlockRows()[3][0], c.setUp) << int{c.unit};
        CPositionDlg::BlockEdit edit = p.BlockDialogFields(3);
        EXPECT_EQ(edit.target, c.setUp) << int{c.unit};
        edit.target = "-800000";
        ASSERT_TRUE(p.ApplyBlockDialog(2, edit));
        EXPECT_EQ(p.BlockRows()[2][0], c.changed) << int{c.unit};
        EXPECT_EQ(p.BlockDialogFields(2).target, c.changed) << int{c.unit};
    }
}

// The acceptance table of the target field, also under a German locale.
void checkTargetField(PositionDlgTest* test, CPositionDlg& p, FakeDrive& drive, size_t& messages,
                      const std::function<size_t()>& shown311) {
    (void)test;
    (void)drive;
    const struct {
        const char* text;
        bool valid;
        double target;
    } cases[] = {
        {"", true, 0.0},      {"-", false, 0.0},      {"12,5", false, 0.0}, {"1e3", false, 0.0},
        {"12.5", true, 12.5}, {"5000", true, 1000.0}, {"-5000", true, 0.0}, {" 7 ", true, 7.0},
        {"+8", true, 8.0},    {"1.2.3", false, 0.0},  {"(3)", false, 0.0},  {"3°", false, 0.0},
    };
    for (const auto& c : cases) {
        p.OnTargetSlider(pages::kSliderMin); // target back to the minimum (0)
        p.OnTargetText(c.text);
        EXPECT_EQ(p.Controls().Get(pages::IDC_POS_TARGET_TEXT).text, c.text) << "the text stays as typed";
        if (c.valid) {
            EXPECT_EQ(p.TargetPosition(), c.target) << c.text;
            EXPECT_EQ(p.Controls().GetSlider(pages::IDC_POS_TARGET_SLIDER).position, p.SliderOf(c.target));
            EXPECT_EQ(shown311(), messages) << c.text;
        } else {
            EXPECT_EQ(shown311(), ++messages) << c.text;
            EXPECT_EQ(p.TakeFocusRequest(), pages::IDC_POS_TARGET_TEXT);
        }
    }
}

TEST_F(PositionDlgTest, TargetFieldAcceptsCLocaleNumbersOnly) {
    make();
    drive->unit = 0;
    size_t messages = 0;
    checkTargetField(this, page(), *drive, messages, [this] { return count("Invalid target position"); });
    // A value above the maximum puts the slider at its end.
    page().OnTargetText("99999");
    EXPECT_EQ(page().Controls().GetSlider(pages::IDC_POS_TARGET_SLIDER).position, pages::kSliderMax);
}

TEST_F(PositionDlgTest, TargetFieldAcceptsCLocaleNumbersUnderGermanLocale) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    make();
    drive->unit = 0;
    size_t messages = 0;
    checkTargetField(this, page(), *drive, messages, [this] { return count("Invalid target position"); });
    EXPECT_EQ(page().BlockRows()[1][0], "100.0000");
    EXPECT_EQ(pages::Format("%.1f", 2.5), "2.5");
    std::setlocale(LC_ALL, previous.c_str());
}

// Typing is never fought: keystrokes of an unfinished number say nothing
// and keep the text; a confirmed text that is no value gets one message,
// not a second when the focus then leaves; in German the decimal comma is
// a decimal point, in English it stays refused.
TEST_F(PositionDlgTest, TypedFieldsSayOneMessageOnConfirmationAndTakeTheGermanComma) {
    make();
    drive->unit = 0;
    CPositionDlg& p = page();
    for (const char* typed : {"0", "0.", "0.5", "-", "-1", "-1.", "-1.2"}) {
        p.OnTargetText(typed, false);
        EXPECT_EQ(p.Controls().Get(pages::IDC_POS_TARGET_TEXT).text, typed);
    }
    EXPECT_EQ(count("Invalid target position"), 0u);
    EXPECT_FALSE(p.TakeFocusRequest());
    p.OnTargetText("0.5", true);
    EXPECT_EQ(p.TargetPosition(), 0.5);

    p.OnTargetText("12a", false);
    EXPECT_EQ(count("Invalid target position"), 0u);
    EXPECT_TRUE(p.Controls().Get(pages::IDC_POS_TARGET_TEXT).refused) << "marked at the keystroke";
    p.OnTargetText("12a", true); // Enter
    p.OnTargetText("12a", true); // then the focus leaves
    EXPECT_EQ(count("Invalid target position"), 1u);
    EXPECT_EQ(p.TakeFocusRequest(), pages::IDC_POS_TARGET_TEXT);
    p.OnTargetText("12", true);
    EXPECT_FALSE(p.Controls().Get(pages::IDC_POS_TARGET_TEXT).refused);
    p.OnTargetText("12a", true); // refused anew after a value in between
    EXPECT_EQ(count("Invalid target position"), 2u);

    p.OnLimitText(pages::IDC_POS_LIMIT_MAX, "8x", false);
    EXPECT_EQ(count("Integer number expected"), 0u);
    p.OnLimitText(pages::IDC_POS_LIMIT_MAX, "8x", true);
    p.OnLimitText(pages::IDC_POS_LIMIT_MAX, "8x", true);
    EXPECT_EQ(count("Integer number expected"), 1u);

    p.OnTargetText("12,5", true);
    EXPECT_EQ(count("Invalid target position"), 3u); // English: no comma
    g_language.store(0);
    p.OnTargetText("12,5", true);
    EXPECT_EQ(p.TargetPosition(), 12.5);
    EXPECT_EQ(p.Controls().Get(pages::IDC_POS_TARGET_TEXT).text, "12,5");
    p.OnLimitText(pages::IDC_POS_LIMIT_MAX, "800,5", true);
    EXPECT_EQ(drive->softMax, 800.5);
    EXPECT_TRUE(p.ApplyBlockDialog(1, {"100,25", 50, 50, 50, false}));
    EXPECT_EQ(p.Blocks()[1].m_target, 100.25);
    EXPECT_FALSE(p.ApplyBlockDialog(1, {"1,2,3", 50, 50, 50, false}));
}

TEST_F(PositionDlgTest, LimitAndCurrentFieldsWriteOnlyWhenConfirmed) {
    CPositionDlg& p = page();
    p.OnLimitText(pages::IDC_POS_LIMIT_MIN, "", false);
    p.OnLimitText(pages::IDC_POS_LIMIT_MIN, "1", false);
    p.OnLimitText(pages::IDC_POS_LIMIT_MIN, "12", false);
    p.OnMaxCurrentText("", false);
    p.OnMaxCurrentText("8", false);
    EXPECT_EQ(calls("SetDrivePositionSoftwareLimitMin"), 0u);
    EXPECT_EQ(calls("SetDriveMaxCurrent"), 0u);
    p.OnLimitText(pages::IDC_POS_LIMIT_MIN, "12", true);
    p.OnLimitText(pages::IDC_POS_LIMIT_MAX, "800", true);
    p.OnMaxCurrentText("800", true);
    EXPECT_EQ(drive->softMin, 12.0);
    EXPECT_EQ(drive->softMax, 800.0);
    EXPECT_TRUE(drive->WasCalled("SetDriveMaxCurrent(800)"));
    EXPECT_EQ(p.PosLimMin(), 12.0); // the sliders follow the new limits
    // Refused texts are reported and never written.
    p.OnLimitText(pages::IDC_POS_LIMIT_MAX, "abc", true);
    p.OnMaxCurrentText("2.5", true);
    EXPECT_EQ(count("Integer number expected"), 2u);
    EXPECT_EQ(calls("SetDrivePositionSoftwareLimitMax"), 1u);
    EXPECT_EQ(calls("SetDriveMaxCurrent"), 1u);
}

// The maximum current goes to an object of 16 bits (0x6073, P302): a
// number beyond what it holds, or beyond the data sheet's limits, is
// refused naming the range and never reaches the drive cut to its size.
TEST_F(PositionDlgTest, MaxCurrentBeyondItsObjectIsRefusedNamingTheRange) {
    struct Case {
        int32_t family;
        uint16_t number;
        int32_t minimum, maximum; // the data sheet's limits (0, 0: none)
        const char* typed;
        const char* refusal; // "" when written
    };
    const Case cases[] = {
        {OD_TYPE_CANOPEN, 0x6073, 0, 0, "99999999", "Allowed: 0 ... 65535"},
        {OD_TYPE_CANOPEN, 0x6073, 0, 0, "65536", "Allowed: 0 ... 65535"},
        {OD_TYPE_CANOPEN, 0x6073, 0, 0, "-1", "Allowed: 0 ... 65535"},
        {OD_TYPE_CANOPEN, 0x6073, 0, 0, "65535", ""},
        {OD_TYPE_CANOPEN, 0x6073, 100, 2000, "2001", "Allowed: 100 ... 2000"},
        {OD_TYPE_PROFIDRIVE, 302, 0, 0, "70000", "Allowed: 0 ... 65535"},
        {OD_TYPE_PROFIDRIVE, 302, 0, 0, "1500", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        make(c.family);
        auto* entry = new testod::CScriptedEntry(c.number, "Max current", {{2, false}}, 6, {1000});
        entry->SetMinimum(c.minimum);
        entry->SetMaximum(c.maximum);
        drive->AddEntry(entry);
        const size_t before = count("Value out of range.");
        const size_t named = *c.refusal ? count(c.refusal) : 0;
        page().OnMaxCurrentText(c.typed, true);
        if (!*c.refusal) {
            EXPECT_EQ(count("Value out of range."), before);
            EXPECT_TRUE(drive->WasCalled(std::string("SetDriveMaxCurrent(") + c.typed + ")"));
            continue;
        }
        EXPECT_EQ(count(c.refusal), named + 1);
        EXPECT_EQ(count("Value out of range."), before + 1);
        EXPECT_EQ(calls("SetDriveMaxCurrent"), 0u);
    }
}

// The limit fields take what the drive's limit objects hold, in the
// page's units: CANopen's 0x607D as it is, PROFIdrive's P300/P301 in
// ten-thousandths of a millimetre; the data sheet's limits narrow it.
TEST_F(PositionDlgTest, LimitFieldsBeyondTheirObjectAreRefusedNamingTheRange) {
    struct Case {
        int32_t family;
        int field;
        int32_t minimum, maximum; // the data sheet's limits (0, 0: none)
        const char* typed;
        const char* refusal; // "" when written
        double written;
    };
    const int kMin = pages::IDC_POS_LIMIT_MIN, kMax = pages::IDC_POS_LIMIT_MAX;
    const uint16_t kInteger32 = 4;
    const Case cases[] = {
        {OD_TYPE_CANOPEN, kMax, 0, 0, "3000000000", "Allowed: -2147483648 ... 2147483647", 0},
        {OD_TYPE_CANOPEN, kMin, 0, 0, "-2147483649", "Allowed: -2147483648 ... 2147483647", 0},
        {OD_TYPE_CANOPEN, kMax, 0, 0, "2147483647", "", 2147483647.0},
        {OD_TYPE_CANOPEN, kMax, -500, 5000, "5001", "Allowed: -500 ... 5000", 0},
        {OD_TYPE_CANOPEN, kMin, -500, 5000, "-500", "", -500.0},
        {OD_TYPE_PROFIDRIVE, kMax, 0, 0, "300000", "Allowed: -214748.3648 ... 214748.3647", 0},
        {OD_TYPE_PROFIDRIVE, kMin, 0, 0, "-120.5", "", -120.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        make(c.family);
        const bool canopen = c.family == OD_TYPE_CANOPEN;
        testod::CScriptedEntry* entry =
            canopen ? new testod::CScriptedEntry(0x607D, "Software position limit", {{1, false}, {4, true}, {4, true}},
                                                 kInteger32, {2, 0, 0})
                    : new testod::CScriptedEntry(c.field == kMin ? 300 : 301, "Position limit", {{4, true}}, kInteger32,
                                                 {0});
        entry->SetMinimum(c.minimum);
        entry->SetMaximum(c.maximum);
        drive->AddEntry(entry);
        CPositionDlg& p = page();
        const size_t before = count("Value out of range.");
        const size_t named = *c.refusal ? count(c.refusal) : 0;
        p.OnLimitText(c.field, c.typed, true);
        if (!*c.refusal) {
            EXPECT_EQ(count("Value out of range."), before);
            EXPECT_EQ(c.field == kMin ? drive->softMin : drive->softMax, c.written);
            continue;
        }
        EXPECT_EQ(count(c.refusal), named + 1);
        EXPECT_EQ(count("Value out of range."), before + 1);
        EXPECT_EQ(calls("SetDrivePositionSoftwareLimit"), 0u);
        // The field keeps the text for the operator to correct.
        EXPECT_EQ(p.Controls().Get(c.field).text, c.typed);
    }
}

// A block's target the drive's target object cannot hold keeps the dialog
// open and the block as it was, naming the range.
TEST_F(PositionDlgTest, BlockTargetBeyondTheTargetObjectIsRefusedNamingTheRange) {
    const struct {
        int32_t family;
        const char* typed;
        const char* refusal; // "" when taken
    } cases[] = {
        {OD_TYPE_CANOPEN, "3000000000", "Allowed: -2147483648 ... 2147483647"},
        {OD_TYPE_CANOPEN, "-2147483648", ""},
        {OD_TYPE_PROFIDRIVE, "300000", "Allowed: -214748.3648 ... 214748.3647"},
        {OD_TYPE_PROFIDRIVE, "214748", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        make(c.family);
        CPositionDlg& p = page();
        CPositionDlg::BlockEdit edit = p.BlockDialogFields(4);
        const double before = p.Blocks()[4].m_target;
        const size_t named = *c.refusal ? count(c.refusal) : 0;
        edit.target = c.typed;
        if (!*c.refusal) {
            EXPECT_TRUE(p.ApplyBlockDialog(4, edit));
            EXPECT_EQ(p.Blocks()[4].m_target, std::stod(c.typed));
            continue;
        }
        EXPECT_FALSE(p.ApplyBlockDialog(4, edit));
        EXPECT_EQ(count(c.refusal), named + 1);
        EXPECT_EQ(p.Blocks()[4].m_target, before);
    }
}

TEST_F(PositionDlgTest, JogQuestionIsAskedBeforeTheLimitsChange) {
    CPositionDlg& p = page();
    prompts.queue({plat::HeadlessPrompts::Answer::No, {}});
    p.OnJogPressed(pages::IDC_POS_JOG_UP);
    ASSERT_EQ(count("Position limits adapted for Jogging: "), 1u);
    EXPECT_EQ(calls("SetDrivePositionLimit"), 0u);
    EXPECT_EQ(calls("SetDrivePositionSoftwareLimit"), 0u);
    EXPECT_TRUE(drive->m_bLimitsRefresh.load());
    EXPECT_EQ(p.JogPresses(), 0);
    EXPECT_TRUE(drive->jogging.empty());
    const std::string expected = "Position limits adapted for Jogging:  607B:1= 0, 607B:2 = 67108863, 607D:1 = 1, "
                                 "607D:2=67108862\\n\\nJogging velocity: \\n 25.0 % ( 750.0 RPM)\\nStart Jogging "
                                 "using this velocity ?";
    EXPECT_NE(shown[0].find(expected), std::string::npos) << shown[0];
}

// The press the operator agreed to moves the drive: the limits are set
// first, then the jog goes out while the button is held.
TEST_F(PositionDlgTest, CANopenJoggingMovesWithTheFirstAcceptedPress) {
    CPositionDlg& p = page();
    p.OnJogPressed(pages::IDC_POS_JOG_UP); // Yes by default
    EXPECT_EQ(drive->limitMax, 67108863.0);
    EXPECT_EQ(drive->softMin, 1.0);
    EXPECT_FALSE(drive->m_bLimitsRefresh.load());
    ASSERT_EQ(drive->jogging.size(), 1u);
    EXPECT_EQ(drive->jogging[0], std::make_pair(true, 1));
    EXPECT_TRUE(p.JogHeld(pages::IDC_POS_JOG_UP));
    const std::vector<std::string> log = drive->Calls();
    auto at = [&log](const std::string& prefix) {
        return std::find_if(log.begin(), log.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }) -
               log.begin();
    };
    EXPECT_LT(at("SetDrivePositionSoftwareLimitMax"), at("SetDriveJogging"));
    run(1);
    EXPECT_EQ(drive->jogging.back(), std::make_pair(true, 1)); // held: the tick keeps it going
    p.OnJogReleased(pages::IDC_POS_JOG_UP);
    EXPECT_EQ(drive->jogging.back(), std::make_pair(false, 1));
    p.OnJogPressed(pages::IDC_POS_JOG_DOWN);
    EXPECT_EQ(drive->jogging.back(), std::make_pair(true, 0));
    p.OnJogReleased(pages::IDC_POS_JOG_DOWN);
    EXPECT_EQ(drive->jogging.back(), std::make_pair(false, 0));
    EXPECT_EQ(count("Jogging"), 1u); // asked once
}

TEST_F(PositionDlgTest, PROFIdriveJoggingMovesAtOnceWithoutQuestion) {
    make(OD_TYPE_PROFIDRIVE);
    CPositionDlg& p = page();
    p.OnJogPressed(pages::IDC_POS_JOG_UP);
    ASSERT_EQ(drive->jogging.size(), 1u);
    EXPECT_EQ(drive->jogging[0], std::make_pair(true, 1));
    EXPECT_TRUE(shown.empty());
    // While held, the tick keeps asking for the move.
    run(1);
    EXPECT_EQ(drive->jogging.back(), std::make_pair(true, 1));
}

class PositionRunTest : public PositionDlgTest {};

TEST_P(PositionRunTest, ControllerEnableThenManualPositioningReachesTarget) {
    make(GetParam());
    CPositionDlg& p = page();
    EXPECT_EQ(p.Indicator().State(), pages::INDICATOR_RED);
    EXPECT_FALSE(p.Controls().Get(pages::IDC_POS_MANUAL).enabled);
    EXPECT_TRUE(p.Controls().Get(pages::IDC_POS_ENABLE).enabled);
    enable();
    EXPECT_EQ(p.Indicator().State(), pages::INDICATOR_GREEN);
    EXPECT_EQ(p.Controls().Get(pages::IDC_POS_ENABLE).text, "Disable Operation");
    EXPECT_TRUE(p.Controls().Get(pages::IDC_POS_MANUAL).enabled);
    EXPECT_FALSE(p.EnableTimerRunning());

    p.OnTargetText("700");
    p.OnBlockSelected(4);
    p.OnManualPositioning();
    EXPECT_EQ(drive->target, 700.0);
    EXPECT_TRUE(drive->WasCalled("SetDriveSpeed(40,0)"));
    EXPECT_TRUE(drive->WasCalled("SetDriveAcceleration(60,0)"));
    EXPECT_EQ(p.Action(), 3);
    EXPECT_TRUE(p.Controls().Get(pages::IDC_POS_STOP).enabled);
    EXPECT_FALSE(p.Controls().Get(pages::IDC_POS_MANUAL).enabled);
    run(2);
    EXPECT_EQ(p.Indicator().Text(), "drive running");
    run(5);
    EXPECT_EQ(drive->actual, 700.0);
    EXPECT_EQ(p.Action(), 0);
    EXPECT_EQ(p.Indicator().Text(), "drive stationary");
    EXPECT_TRUE(p.Controls().Get(pages::IDC_POS_MANUAL).enabled);
    EXPECT_EQ(p.Controls().Get(pages::IDC_POS_ACTUAL_TEXT).text, "700");
}

// The actual position the tick reads goes on the page's trend in the
// page's unit: a drive moving to its target shows up rising, one sample a
// tick, until the trend is switched off.
TEST_P(PositionRunTest, AMovingDrivesPositionRisesOnTheTrend) {
    make(GetParam());
    const bool mm = GetParam() == OD_TYPE_PROFIDRIVE;
    drive->unit = mm ? 0 : 1;
    CPositionDlg& p = page();
    ASSERT_TRUE(p.ToggleTrend());
    const pages::TrendStore& trend = p.Trend().Store();
    ASSERT_EQ(trend.SeriesCount(), 1u);
    EXPECT_EQ(trend.Name(0), "Actual position");
    EXPECT_EQ(trend.Unit(0), mm ? "mm" : "inc");
    enable();
    p.OnTargetText("700");
    p.OnManualPositioning();
    run(8);
    ASSERT_EQ(drive->actual, 700.0);
    const std::vector<pages::TrendSample> samples = trend.Samples(0);
    ASSERT_GE(samples.size(), 8u) << "a sample each tick that read the position";
    std::vector<double> distinct;
    for (size_t k = 0; k < samples.size(); ++k) {
        if (k > 0) {
            EXPECT_GE(samples[k].ms, samples[k - 1].ms) << k;
            EXPECT_GE(samples[k].value, samples[k - 1].value) << k;
        }
        if (distinct.empty() || distinct.back() != samples[k].value)
            distinct.push_back(samples[k].value);
    }
    EXPECT_EQ(distinct, (std::vector<double>{0, 250, 500, 700}));

    EXPECT_FALSE(p.ToggleTrend());
    EXPECT_EQ(trend.SeriesCount(), 0u);
    run(1);
    EXPECT_EQ(trend.SeriesCount(), 0u) << "off, the tick adds nothing";
}

TEST_P(PositionRunTest, CyclicRunReturnsToFirstBlockAfterLastMarked) {
    make(GetParam());
    CPositionDlg& p = page();
    CPositionDlg::BlockEdit edit = p.BlockDialogFields(2);
    edit.last = true;
    p.ApplyBlockDialog(2, edit);
    enable();
    std::vector<int> order;
    p.OnCyclicButton();
    EXPECT_EQ(p.Controls().Get(pages::IDC_POS_CYCLIC).text, "Stop after current positioning");
    order.push_back(p.CyclicIndex());
    for (int i = 0; i < 200 && order.size() < 5; ++i) {
        run(1);
        if (p.CyclicIndex() != order.back())
            order.push_back(p.CyclicIndex());
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 0, 1}));
    // Pressed again: the running block completes, then the run ends.
    p.OnCyclicButton();
    EXPECT_FALSE(p.Cyclic());
    run(20);
    EXPECT_EQ(p.Action(), 0);
    EXPECT_EQ(p.Controls().Get(pages::IDC_POS_CYCLIC).text, "cyclic execution of parameter set");
}

TEST_P(PositionRunTest, StopHaltsTheDriveAndDisableReturnsToTheDisabledPage) {
    make(GetParam());
    CPositionDlg& p = page();
    enable();
    p.OnTargetText("900");
    p.OnManualPositioning();
    run(2);
    ASSERT_EQ(p.Indicator().State(), pages::INDICATOR_GREEN);
    p.OnStop();
    EXPECT_TRUE(drive->WasCalled("HaltDrive()"));
    EXPECT_EQ(p.Action(), 0);
    EXPECT_EQ(drive->GetDriveState(), DRIVE_STATE_IDLE);
    EXPECT_EQ(p.Indicator().Text(), "drive stationary");
    EXPECT_EQ(p.Indicator().State(), pages::INDICATOR_GREEN); // kept
    EXPECT_TRUE(p.Controls().Get(pages::IDC_POS_MANUAL).enabled);
    p.OnEnableButton(); // shows "Disable Operation": disables
    EXPECT_EQ(p.Controls().Get(pages::IDC_POS_ENABLE).text, "Enable operation");
    EXPECT_EQ(p.Indicator().Text(), "Operation disabled");
    EXPECT_EQ(p.Indicator().State(), pages::INDICATOR_RED);
    EXPECT_FALSE(p.Controls().Get(pages::IDC_POS_MANUAL).enabled);
    EXPECT_TRUE(p.Controls().Get(pages::IDC_POS_ENABLE).enabled);
    EXPECT_TRUE(drive->WasCalled("ResetDriveTask()"));
}

TEST_P(PositionRunTest, WarningIsAppendedToTheIndicatorInOrange) {
    make(GetParam());
    CPositionDlg& p = page();
    enable();
    drive->SetResult("IsWarningActive", 1);
    drive->SetTextResult("GetWarningText", "Temperature high");
    run(1);
    EXPECT_EQ(p.Indicator().Text(), "drive stationary\nWARNING: Temperature high");
    EXPECT_EQ(p.Indicator().State(), pages::INDICATOR_ORANGE);
    run(1); // the text before the line break is kept, the warning not doubled
    EXPECT_EQ(p.Indicator().Text(), "drive stationary\nWARNING: Temperature high");
}

TEST_P(PositionRunTest, ZeroMaximumCurrentBlocksPositioning) {
    make(GetParam());
    drive->maxCurrent = 0;
    CPositionDlg& p = page();
    p.OnManualPositioning();
    EXPECT_EQ(count("Max Current is 0 "), 1u);
    EXPECT_EQ(p.Action(), 0);
    EXPECT_FALSE(drive->WasCalled("SetDriveTargetPosition"));
}

TEST_P(PositionRunTest, EnableTimeoutLetsTheOperatorTryAgain) {
    make(GetParam());
    CPositionDlg& p = page();
    p.OnEnableButton();
    drive->started = false; // the drive never answers
    EXPECT_FALSE(p.Controls().Get(pages::IDC_POS_ENABLE).enabled);
    clock.advance(4990);
    p.Poll();
    EXPECT_FALSE(p.Controls().Get(pages::IDC_POS_ENABLE).enabled);
    clock.advance(20);
    p.Poll();
    EXPECT_TRUE(p.Controls().Get(pages::IDC_POS_ENABLE).enabled);
    EXPECT_FALSE(p.Controls().Get(pages::IDC_POS_MANUAL).enabled);
}

TEST_P(PositionRunTest, FaultIsShownThenOfferedForAcknowledgementOnce) {
    make(GetParam());
    CPositionDlg& p = page();
    drive->SetDriveState(DRIVE_STATE_ERROR);
    drive->m_bFaultSubstate.store(1);
    clock.advance(50);
    p.Poll();
    EXPECT_EQ(p.Indicator().Text(), "FAULT. ");
    EXPECT_NE(drive->GetStatusText().find("Fault 0x2310"), std::string::npos);
    EXPECT_EQ(drive->m_bFaultSubstate.load(), 3);
    clock.advance(50);
    p.Poll();
    EXPECT_EQ(count("Fault 0x2310\\nFault acknowledge ?"), 1u);
    EXPECT_EQ(drive->m_bFaultSubstate.load(), 5);
    EXPECT_TRUE(p.EnablePending());
    clock.advance(50);
    p.Poll();
    EXPECT_EQ(count("Fault acknowledge"), 1u);
}

TEST_P(PositionRunTest, TemperatureAtSetUpIsTwentyLowerThanFromTheFirstRefresh) {
    make(GetParam());
    CPositionDlg& p = page();
    EXPECT_EQ(p.Controls().Get(pages::IDC_POS_TEMPERATURE).text, "25.0 ° C");
    run(30);
    EXPECT_EQ(p.Controls().Get(pages::IDC_POS_TEMPERATURE).text, "45.0 ° C");
}

INSTANTIATE_TEST_SUITE_P(Families, PositionRunTest, ::testing::Values(OD_TYPE_CANOPEN, OD_TYPE_PROFIDRIVE),
                         [](const auto& info) { return info.param == OD_TYPE_CANOPEN ? "CANopen" : "PROFIdrive"; });

} // namespace
