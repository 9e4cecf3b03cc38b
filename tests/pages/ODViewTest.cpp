// The object directory page's logic against a fake directory: the grid it
// fills, the tick, the operator's edits, the notifications and the bit
// lists. Time is a manual clock; nothing here waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <memory>

#include "pages/ODView.h"
#include "platform/Clock.h"
#include "tests/pages/ODViewFixture.h"

using namespace odviewtest;
using pages::CODView;
using pages::kColCyclic;
using pages::kColFormat;
using pages::kColSubindex;
using pages::kColValue;
using pages::kODViewTickMs;
using pages::TrendSample;
using pages::TrendStore;
using testod::CScriptedOD;

namespace {

class ODViewTest : public ODViewFixture {
protected:
    // A page set up and active on a CANopen directory with the standard entries.
    CODView& page() {
        if (!m_page) {
            if (od().GetEntryCount() == 0)
                addStandardEntries(od());
            m_page = std::make_unique<CODView>(od(), &clock);
            m_page->SetUp(&view);
            m_page->OnSetActive();
            m_page->TakeDirtyCells();
        }
        return *m_page;
    }
    int row(uint16_t index) { return page().RowOfEntry(index); }
    CODEntry* entry(uint16_t index) { return od().FindEntry(index); }
    // Hands the posted notifications to the page, as the window thread does.
    void pump() {
        for (const plat::ViewMessage& m : view.drain())
            page().HandleMessage(m.msg, m.wParam, m.lParam);
    }
    bool dirty(const std::vector<std::pair<int, int>>& cells, int r, int c) {
        return std::find(cells.begin(), cells.end(), std::make_pair(r, c)) != cells.end();
    }
    size_t questions() const {
        return std::count_if(shown.begin(), shown.end(),
                             [](const std::string& l) { return l.find("Change value") != std::string::npos; });
    }

    plat::ManualClock clock;
    plat::QueueView view;
    int32_t m_family = OD_TYPE_CANOPEN;
    CScriptedOD& od() {
        if (!m_od)
            m_od = std::make_unique<CScriptedOD>(script(m_family));
        return *m_od;
    }
    std::unique_ptr<CScriptedOD> m_od;
    std::unique_ptr<CODView> m_page; // goes before the directory
};

TEST_F(ODViewTest, GridShowsOneRowPerEntryWithValueFormatAndCyclicColumns) {
    CODView& p = page();
    ASSERT_EQ(p.RowCount(), od().GetEntryCount() + 1);
    ASSERT_EQ(p.ColumnCount(), 12);
    EXPECT_EQ(p.CellAt(0, 3).text, "Wert");
    const int r = row(0x6064);
    EXPECT_EQ(p.EntryOfRow(r), entry(0x6064));
    EXPECT_EQ(p.CellAt(r, kColValue).text, "1000");
    EXPECT_EQ(p.CellAt(r, kColFormat).text, "decimal");
    EXPECT_EQ(p.CellAt(r, kColCyclic).text, "yes");
    EXPECT_EQ(p.CellAt(row(0x607A), kColCyclic).text, "no");
    EXPECT_EQ(p.CellAt(row(0x6091), kColSubindex).text, "0:Sub0");
    // Subindex, value, format and the cyclic flag are edited; the flag of
    // an entry the master writes cyclically is the family's.
    for (int c = 0; c < p.ColumnCount(); ++c) {
        const bool editable = c == kColSubindex || c == kColValue || c == kColFormat || c == kColCyclic;
        EXPECT_EQ(p.IsEditable(r, c), editable) << "column " << c;
        EXPECT_EQ(p.CellAt(r, c).readOnly, !editable) << "column " << c;
        EXPECT_EQ(p.CellAt(r, c).colour, editable ? pages::kNoColour : pages::kReadOnlyColour) << "column " << c;
    }
    EXPECT_EQ(p.EditorItems(r, kColCyclic), (std::vector<std::string>{"no", "yes"}));
    EXPECT_FALSE(p.IsEditable(row(0x6040), kColCyclic));
    EXPECT_FALSE(p.IsEditable(0, kColValue));
    // The choice sets the flag, and the tick then leaves the value alone.
    p.SelectItem(r, kColCyclic, 0);
    EXPECT_EQ(entry(0x6064)->GetCyclic(), CYCLIC_NONE);
    EXPECT_EQ(p.CellAt(r, kColCyclic).text, "no");
    p.SelectItem(r, kColCyclic, 1);
    EXPECT_EQ(entry(0x6064)->GetCyclic(), CYCLIC_READ_BY_MASTER);
    EXPECT_EQ(p.CellAt(r, kColCyclic).text, "yes");
}

TEST_F(ODViewTest, SetUpShowsTheDriveControlWordAndNeverWritesIt) {
    (void)page();
    CODEntry* cw = entry(0x6040);
    EXPECT_EQ(page().ControlWordChecks(), 0x000F);
    EXPECT_EQ(page().StatusWordChecks(), 0x0237);
    // Becoming active asks for the words anew (a read), never a write.
    EXPECT_NE(cw->GetTransferState(), TRANSFER_WRITE_REQUESTED);
    EXPECT_EQ(cw->GetWriteSerial(), 0u);
    EXPECT_EQ(cw->GetValue(0), 0x000Fu);
    // Leaving and entering the page again writes nothing either.
    page().OnKillActive();
    page().OnSetActive();
    EXPECT_EQ(cw->GetWriteSerial(), 0u);
}

TEST_F(ODViewTest, ViewRegistrationLivesFromSetUpToDestruction) {
    EXPECT_EQ(od().GetViewCount(), 0);
    (void)page();
    EXPECT_EQ(od().GetViewCount(), 1);
    m_page.reset();
    EXPECT_EQ(od().GetViewCount(), 0);
    // Nothing reaches the view any more.
    od().NotifyItemStateChanged(0, 0, ITEM_STATE_UPDATED);
    EXPECT_EQ(view.size(), 0u);
}

struct VisibilityCase {
    const char* name;
    uint8_t bus;
    int32_t family;
    uint32_t deviceType;
    std::vector<int> hidden;
};

class ODViewVisibility : public ODViewTest, public ::testing::WithParamInterface<VisibilityCase> {};

TEST_P(ODViewVisibility, ControlsFollowTheBusInterfaceAndDevice) {
    const VisibilityCase& c = GetParam();
    CObjectDirectory::SetBusInterface(c.bus);
    CScriptedOD od(script(c.family));
    od.AddEntry(makeEntry({0x1000, "Device type", {CO_DT_UNSIGNED32}, {c.deviceType}}));
    CODView p(od, &clock);
    p.SetUp(nullptr);
    const int all[] = {pages::IDC_OD_CONTROL_WORD,
                       pages::IDC_OD_STATUS_WORD,
                       pages::IDC_OD_LABEL_CONTROL_WORD,
                       pages::IDC_OD_LABEL_STATUS_WORD,
                       pages::IDC_OD_LABEL_STATE_MACHINE,
                       pages::IDC_OD_DRIVE_STATE,
                       pages::IDC_OD_CYCLIC,
                       pages::IDC_OD_READ_SELECTED,
                       pages::IDC_OD_ADMIN};
    std::vector<int> hidden = c.hidden;
    hidden.push_back(pages::IDC_OD_ADMIN);
    for (int id : all)
        EXPECT_EQ(p.Controls().Get(id).visible, std::find(hidden.begin(), hidden.end(), id) == hidden.end()) << id;
    EXPECT_TRUE(p.Controls().Get(pages::IDC_OD_CONTROL_WORD).enabled);
    EXPECT_FALSE(p.Controls().Get(pages::IDC_OD_STATUS_WORD).enabled);
    if (c.bus == 9) {
        EXPECT_EQ(p.Controls().Get(pages::IDC_OD_LABEL_CONTROL_WORD).text, "Controlword [P967]");
        EXPECT_EQ(p.Controls().Get(pages::IDC_OD_LABEL_STATUS_WORD).text, "Statusword [P968]");
    }
}

INSTANTIATE_TEST_SUITE_P(
    ByBus, ODViewVisibility,
    ::testing::Values(
        VisibilityCase{"CANopenOffline",
                       6,
                       OD_TYPE_CANOPEN,
                       0x192,
                       {pages::IDC_OD_CONTROL_WORD, pages::IDC_OD_STATUS_WORD, pages::IDC_OD_LABEL_CONTROL_WORD,
                        pages::IDC_OD_LABEL_STATUS_WORD, pages::IDC_OD_LABEL_STATE_MACHINE, pages::IDC_OD_DRIVE_STATE,
                        pages::IDC_OD_CYCLIC, pages::IDC_OD_READ_SELECTED}},
        VisibilityCase{"CANopenDrive", 7, OD_TYPE_CANOPEN, 0x20192, {}},
        VisibilityCase{
            "CANopenIoDevice", 7, OD_TYPE_CANOPEN, 0x191, {pages::IDC_OD_CONTROL_WORD, pages::IDC_OD_STATUS_WORD}},
        VisibilityCase{
            "CANopenCardIoDevice", 8, OD_TYPE_CANOPEN, 0x196, {pages::IDC_OD_CONTROL_WORD, pages::IDC_OD_STATUS_WORD}},
        VisibilityCase{"PROFIdriveSerial", 9, OD_TYPE_PROFIDRIVE, 0, {pages::IDC_OD_CYCLIC}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ODViewTest, TickDoesNothingWhileThePageIsNotActive) {
    CODView& p = page();
    p.OnKillActive();
    arrive(entry(0x6064), 0, 2000);
    p.OnTimer();
    EXPECT_EQ(p.CellAt(row(0x6064), kColValue).text, "1000");
    p.OnSetActive();
    p.OnTimer();
    EXPECT_EQ(p.CellAt(row(0x6064), kColValue).text, "2000");
}

TEST_F(ODViewTest, PollTicksEveryHundredMillisecondsOfTheClock) {
    CODView& p = page();
    arrive(entry(0x6064), 0, 2000);
    clock.advance(99);
    EXPECT_FALSE(p.Poll());
    EXPECT_EQ(p.CellAt(row(0x6064), kColValue).text, "1000");
    clock.advance(1);
    EXPECT_TRUE(p.Poll());
    EXPECT_EQ(p.CellAt(row(0x6064), kColValue).text, "2000");
    EXPECT_FALSE(p.Poll());
}

TEST_F(ODViewTest, CyclicValuesFollowTheEntryAndBlinkOncePerSecond) {
    CODView& p = page();
    const int r = row(0x6064);
    std::vector<uint32_t> colours;
    for (int tick = 0; tick < 10; ++tick) {
        p.OnTimer();
        colours.push_back(p.CellAt(r, kColValue).colour);
    }
    // The first half of each second uncoloured, the second half 0xC8C8C8.
    for (int tick = 0; tick < 10; ++tick)
        EXPECT_EQ(colours[static_cast<size_t>(tick)], tick < 5 ? pages::kNoColour : pages::kBlinkColour) << tick;
    arrive(entry(0x6041), 0, 0x0637);
    p.OnTimer();
    EXPECT_EQ(p.CellAt(row(0x6041), kColValue).text, "1591");
    EXPECT_EQ(p.StatusWordChecks(), 0x0637);
}

TEST_F(ODViewTest, OnlyChangedCellsAreReportedForRepaint) {
    CODView& p = page();
    p.OnTimer(); // blink counter 0: nothing changes
    EXPECT_TRUE(p.TakeDirtyCells().empty());
    arrive(entry(0x6064), 0, 1234);
    p.OnTimer();
    const auto cells = p.TakeDirtyCells();
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0], std::make_pair(row(0x6064), kColValue));
    for (int tick = 0; tick < 4; ++tick)
        p.OnTimer();
    // Blink switches on: every cyclically read value cell, once.
    const auto blink = p.TakeDirtyCells();
    EXPECT_EQ(blink.size(), 2u);
    EXPECT_TRUE(dirty(blink, row(0x6064), kColValue));
    EXPECT_TRUE(dirty(blink, row(0x6041), kColValue));
}

TEST_F(ODViewTest, ValueEditAskedAndAcceptedIsWrittenAndColouredBlue) {
    CODView& p = page();
    const int r = row(0x607A);
    p.EditCell(r, kColValue, "-42");
    EXPECT_TRUE(p.CellAt(r, kColValue).modified);
    p.OnTimer();
    ASSERT_EQ(questions(), 1u);
    EXPECT_NE(shown[0].find("Change value for object 24698 (0x607a) / subindex 0 to -42 ?"), std::string::npos);
    CODEntry* e = entry(0x607A);
    EXPECT_EQ(static_cast<int32_t>(e->GetValue(0)), -42);
    EXPECT_EQ(e->GetTransferState(), TRANSFER_WRITE_REQUESTED);
    EXPECT_EQ(p.CellAt(r, kColValue).colour, pages::kBlue);
    EXPECT_FALSE(p.CellAt(r, kColValue).modified);
    EXPECT_TRUE(p.ValueChanged());
    // The write is served: the cell loses its colour.
    e->SetTransferState(TRANSFER_IDLE);
    od().NotifyEntryStateChanged(e, 0, ITEM_STATE_UPDATED);
    pump();
    EXPECT_EQ(p.CellAt(r, kColValue).colour, pages::kNoColour);
}

TEST_F(ODViewTest, ValueEditDeclinedWritesNothingAndShowsTheValueAgain) {
    CODView& p = page();
    const int r = row(0x607A);
    prompts.queue({plat::HeadlessPrompts::Answer::No, ""});
    p.EditCell(r, kColValue, "77");
    p.OnTimer();
    EXPECT_EQ(entry(0x607A)->GetWriteSerial(), 0u);
    EXPECT_EQ(p.CellAt(r, kColValue).text, "5");
    EXPECT_FALSE(p.ValueChanged());
}

// A text that is no value of the object, or one beyond its range, is
// refused before anyone is asked to take it: one message with the reason,
// the cell red with the reason as its tip and the entry's value shown.
TEST_F(ODViewTest, ValueEditThatIsNoValueIsRefusedBeforeTheQuestion) {
    g_language.store(1);
    const struct {
        const char* typed;
        const char* reason;
    } cases[] = {
        {"twelve", "is no value of this object in the format"},
        {"abc", "is no value of this object in the format"},
        {"99999999999", "Value out of range."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        shown.clear();
        CODView& p = page();
        const int r = row(0x607A);
        p.EditCell(r, kColValue, c.typed);
        p.OnTimer();
        EXPECT_EQ(entry(0x607A)->GetWriteSerial(), 0u);
        EXPECT_EQ(p.CellAt(r, kColValue).colour, pages::kRed);
        EXPECT_EQ(p.CellAt(r, kColValue).text, "5");
        EXPECT_NE(p.CellAt(r, kColValue).tip.find(c.reason), std::string::npos) << p.CellAt(r, kColValue).tip;
        EXPECT_EQ(questions(), 0u);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].find(c.reason), std::string::npos) << shown[0];
        EXPECT_FALSE(p.ValueChanged());
    }
}

TEST_F(ODViewTest, CyclicallyWrittenValueIsTakenWithoutQuestionAndColouredGreen) {
    CODView& p = page();
    const int r = row(0x6040);
    p.EditCell(r, kColValue, "6");
    p.OnTimer();
    EXPECT_EQ(questions(), 0u);
    EXPECT_EQ(entry(0x6040)->GetValue(0), 6u);
    EXPECT_EQ(p.CellAt(r, kColValue).colour, pages::kGreen);
    EXPECT_EQ(p.ControlWordChecks(), 6); // the control word list follows
}

TEST_F(ODViewTest, DomainValueIsRefusedBeforeAnyWriteRequest) {
    CODView& p = page();
    const int r = row(0x1F50);
    p.EditCell(r, kColValue, "1");
    p.OnTimer();
    CODEntry* e = entry(0x1F50);
    EXPECT_EQ(e->GetWriteSerial(), 0u);
    EXPECT_EQ(e->GetTransferState(), TRANSFER_IDLE);
    ASSERT_EQ(shown.size(), 2u); // the question, then the refusal
    EXPECT_NE(shown[1].find("To access DOMAIN objects use Service Tab "), std::string::npos);
    EXPECT_FALSE(p.ValueChanged());
}

struct SubindexCase {
    const char* name;
    int32_t family;
    uint16_t index;
    const char* typed;
    const char* shown;
    uint8_t selected;
    uint8_t transfer;
};

class ODViewSubindex : public ODViewTest, public ::testing::WithParamInterface<SubindexCase> {};

TEST_P(ODViewSubindex, TypedSubindexSelectsRestoresOrReadsTheLast) {
    const SubindexCase& c = GetParam();
    m_family = c.family; // the same objects in a directory of that family
    CODView& p = page();
    const int r = row(c.index);
    p.EditCell(r, kColSubindex, c.typed);
    p.OnTimer();
    CODEntry* e = entry(c.index);
    EXPECT_EQ(p.CellAt(r, kColSubindex).text, c.shown);
    EXPECT_EQ(e->GetSubindex(), c.selected);
    EXPECT_EQ(e->GetTransferState(), c.transfer);
    EXPECT_EQ(p.CellAt(r, kColValue).text, e->GetValueText(c.selected));
    EXPECT_EQ(questions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ODViewSubindex,
    ::testing::Values(SubindexCase{"Valid", OD_TYPE_CANOPEN, 0x6091, "1", "1", 1, TRANSFER_IDLE},
                      // Past the end of an array: the last element (2 of 0..2), read anew.
                      SubindexCase{"PastArrayEnd", OD_TYPE_CANOPEN, 0x6091, "99", "2", 2, TRANSFER_READ_REQUESTED},
                      SubindexCase{"PastRecordEnd", OD_TYPE_CANOPEN, 0x1600, "99", "0", 0, TRANSFER_IDLE},
                      SubindexCase{"PastEndPROFIdrive", OD_TYPE_PROFIDRIVE, 0x6091, "99", "0", 0, TRANSFER_IDLE},
                      SubindexCase{"NoNumber", OD_TYPE_CANOPEN, 0x6091, "x1", "0", 0, TRANSFER_IDLE},
                      SubindexCase{"NegativeOfAVariable", OD_TYPE_CANOPEN, 0x607A, "-1", "0", 0, TRANSFER_IDLE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ODViewTest, DropDownChoicesSelectSubindexAndFormat) {
    CODView& p = page();
    const int r = row(0x6091);
    EXPECT_EQ(p.EditorItems(r, kColSubindex), (std::vector<std::string>{"0:Sub0", "1:Sub1", "2:Sub2"}));
    EXPECT_EQ(p.EditorItems(r, kColValue), (std::vector<std::string>{"2", "7", "9"}));
    EXPECT_EQ(p.EditorItems(r, kColFormat).size(), 5u);
    p.SelectItem(r, kColValue, 2);
    EXPECT_EQ(entry(0x6091)->GetSubindex(), 2);
    EXPECT_EQ(p.CellAt(r, kColSubindex).text, "2:Sub2");
    EXPECT_EQ(p.CellAt(r, kColValue).text, "9");
    p.SelectItem(r, kColFormat, 1);
    EXPECT_EQ(p.CellAt(r, kColFormat).text, "hexadecimal");
    EXPECT_EQ(p.CellAt(r, kColValue).text, "0x00000009");
    EXPECT_EQ(entry(0x6091)->GetTransferState(), TRANSFER_IDLE); // choices write nothing
}

TEST_F(ODViewTest, ItemStateNotificationsColourAndRefreshTheValueCell) {
    CODView& p = page();
    const int r = row(0x607A);
    CODEntry* e = entry(0x607A);
    od().NotifyEntryStateChanged(e, 0, ITEM_STATE_ERROR);
    pump();
    EXPECT_EQ(p.CellAt(r, kColValue).colour, pages::kRed);
    arrive(e, 0, 99);
    od().NotifyEntryStateChanged(e, 0, ITEM_STATE_READ_DONE);
    pump();
    EXPECT_EQ(p.CellAt(r, kColValue).text, "99");
    EXPECT_EQ(e->GetItemText(), "99");
    od().NotifyEntryStateChanged(e, 0, ITEM_STATE_UPDATED);
    pump();
    EXPECT_EQ(p.CellAt(r, kColValue).colour, pages::kNoColour);
    // A cyclically written entry turns green when its write is done.
    od().NotifyEntryStateChanged(entry(0x6040), 0, ITEM_STATE_UPDATED);
    pump();
    EXPECT_EQ(p.CellAt(row(0x6040), kColValue).colour, pages::kGreen);
}

TEST_F(ODViewTest, MappingChangeStopsCyclicUpdatingAndIsReportedOnce) {
    CODView& p = page();
    const int r = row(0x1600);
    p.EditCell(r, kColValue, "1");
    p.OnTimer();
    EXPECT_FALSE(g_bCyclicExchangeEnabled.load());
    EXPECT_FALSE(p.Controls().Get(pages::IDC_OD_CYCLIC).enabled);
    for (int i = 0; i < 2; ++i) {
        od().NotifyEntryStateChanged(entry(0x1600), 0, ITEM_STATE_UPDATED);
        pump();
    }
    const auto reports = std::count_if(shown.begin(), shown.end(), [](const std::string& l) {
        return l.find("Mapping change successful.") != std::string::npos;
    });
    EXPECT_EQ(reports, 1);
    EXPECT_TRUE(p.MappingChangeSeen());
    // With cyclic updating off the cyclic values stand still.
    arrive(entry(0x6064), 0, 4321);
    p.OnTimer();
    EXPECT_EQ(p.CellAt(row(0x6064), kColValue).text, "1000");
}

// A directory reloaded writes back the mapping the drive has: that is no
// change, says nothing and leaves the cyclic updates running. Only a
// mapping that then differs is reported.
TEST_F(ODViewTest, MappingWrittenBackUnchangedIsNoChange) {
    addStandardEntries(od());
    arrive(entry(0x1600), 0, 1);
    CODView& p = page();
    const int r = row(0x1600);
    auto reports = [this] {
        return std::count_if(shown.begin(), shown.end(), [](const std::string& l) {
            return l.find("Mapping change successful.") != std::string::npos;
        });
    };
    p.EditCell(r, kColValue, "1");
    p.OnTimer();
    entry(0x1600)->SetTransferState(TRANSFER_IDLE); // as the worker leaves it written
    od().NotifyEntryStateChanged(entry(0x1600), 0, ITEM_STATE_UPDATED);
    pump();
    EXPECT_EQ(reports(), 0);
    EXPECT_TRUE(g_bCyclicExchangeEnabled.load());
    EXPECT_TRUE(p.Controls().Get(pages::IDC_OD_CYCLIC).enabled);
    EXPECT_FALSE(p.MappingChangeSeen());
    // The same from the download of a directory file: the worker wrote
    // what the drive holds.
    od().NotifyEntryStateChanged(entry(0x1600), 1, ITEM_STATE_UPDATED);
    pump();
    EXPECT_EQ(reports(), 0);
    EXPECT_TRUE(g_bCyclicExchangeEnabled.load());
    // A mapping that now holds other objects is a change.
    arrive(entry(0x1600), 1, 0x60410010);
    od().NotifyEntryStateChanged(entry(0x1600), 1, ITEM_STATE_UPDATED);
    pump();
    EXPECT_EQ(reports(), 1);
    EXPECT_TRUE(p.MappingChangeSeen());
}

TEST_F(ODViewTest, CyclicSwitchTogglesUpdatingAndItsCaption) {
    CODView& p = page();
    EXPECT_EQ(p.Controls().Get(pages::IDC_OD_CYCLIC).text, "Cyclic OFF");
    p.OnCyclicSwitch();
    EXPECT_FALSE(g_bCyclicExchangeEnabled.load());
    EXPECT_EQ(p.Controls().Get(pages::IDC_OD_CYCLIC).text, "Cyclic ON");
    p.OnCyclicSwitch();
    EXPECT_TRUE(g_bCyclicExchangeEnabled.load());
    EXPECT_EQ(p.Controls().Get(pages::IDC_OD_CYCLIC).text, "Cyclic OFF");
}

TEST_F(ODViewTest, ControlWordCheckWritesTheWordWithTransfer) {
    CODView& p = page();
    p.OnControlWordCheck(7, true);
    CODEntry* cw = entry(0x6040);
    EXPECT_EQ(cw->GetValue(0), 0x008Fu);
    EXPECT_EQ(cw->GetTransferState(), TRANSFER_WRITE_REQUESTED);
    EXPECT_EQ(p.CellAt(row(0x6040), kColValue).text, "143");
    p.OnControlWordCheck(0, false);
    EXPECT_EQ(cw->GetValue(0), 0x008Eu);
}

TEST_F(ODViewTest, ControlWordCheckWritesNothingOffline) {
    CODView& p = page();
    CObjectDirectory::SetBusInterface(1);
    p.OnControlWordCheck(7, true);
    EXPECT_EQ(entry(0x6040)->GetWriteSerial(), 0u);
}

TEST_F(ODViewTest, ReadSelectedRequestsReadsUpToADomain) {
    CODView& p = page();
    p.OnReadSelected(std::nullopt);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("no cell selected"), std::string::npos);
    p.OnReadSelected(std::make_pair(row(0x1000), row(0x607A)));
    EXPECT_EQ(entry(0x1000)->GetTransferState(), TRANSFER_READ_REQUESTED);
    EXPECT_EQ(entry(0x1600)->GetTransferState(), TRANSFER_READ_REQUESTED);
    // The DOMAIN row ends the loop.
    EXPECT_EQ(entry(0x1F50)->GetTransferState(), TRANSFER_IDLE);
    EXPECT_EQ(entry(0x6064)->GetTransferState(), TRANSFER_IDLE);
    EXPECT_EQ(entry(0x607A)->GetTransferState(), TRANSFER_IDLE);
}

// A failed transfer says why, on the cell and in the status; the value a
// read of the selection brings is shown even for an entry the process
// data carries, and a later success clears the reason.
TEST_F(ODViewTest, FailedTransferShowsItsReasonAndAReadShowsItsValue) {
    CODView& p = page();
    const int r = row(0x607A);
    const std::string abort = "Error writing object  0x607a:0 : Value of parameter written too high";
    entry(0x607A)->SetErrorText(abort);
    od().NotifyEntryStateChanged(entry(0x607A), 0, ITEM_STATE_ERROR);
    pump();
    EXPECT_EQ(p.CellAt(r, kColValue).colour, pages::kRed);
    EXPECT_EQ(p.CellAt(r, kColValue).tip, abort);
    EXPECT_EQ(p.Controls().Get(pages::IDC_OD_STATUS).text, abort);
    od().NotifyEntryStateChanged(entry(0x607A), 0, ITEM_STATE_UPDATED);
    pump();
    EXPECT_EQ(p.CellAt(r, kColValue).tip, "");

    for (const uint16_t index : {uint16_t{0x6041}, uint16_t{0x6064}}) {
        SCOPED_TRACE(index);
        p.OnReadSelected(std::make_pair(row(index), row(index)));
        EXPECT_EQ(entry(index)->GetTransferState(), TRANSFER_READ_REQUESTED);
        arrive(entry(index), 0, 1234);
        od().NotifyEntryStateChanged(entry(index), 0, ITEM_STATE_UPDATED);
        pump();
        EXPECT_EQ(p.CellAt(row(index), kColValue).text, "1234");
    }
}

TEST_F(ODViewTest, OperationModeChangeRebuildsTheBitTexts) {
    od().SetResult("GetOperationMode", 3);
    CODView& p = page();
    EXPECT_EQ(p.ControlWordTexts()[4], "Bit  4: rfg enable");
    EXPECT_EQ(p.StatusWordTexts()[12], "Bit 12: speed is zero (1) / not zero (0)");
    od().SetResult("GetOperationMode", 1);
    for (int tick = 0; tick < 4; ++tick)
        p.OnTimer();
    EXPECT_EQ(p.OperationModeShown(), 3); // every fifth tick
    p.OnTimer();
    EXPECT_EQ(p.OperationModeShown(), 1);
    EXPECT_EQ(p.ControlWordTexts()[4], "Bit  4: new set-point");
    EXPECT_EQ(p.StatusWordTexts()[13], "Bit 13: following error");
}

TEST_F(ODViewTest, GermanBitTextsAndCaptions) {
    g_language.store(0);
    CODView& p = page();
    EXPECT_EQ(p.ControlWordTexts()[0], "Bit  0: betriebsbereit schalten");
    EXPECT_EQ(p.StatusWordTexts()[3], "Bit  3: Fehler");
    EXPECT_EQ(p.Controls().Get(pages::IDC_OD_CYCLIC).text, "Zyklisch AUS");
    EXPECT_EQ(CODView::Caption(), "Objektverzeichnis");
}

// The grid's titles in the chosen language, whichever language the
// directory names them in; a title no table knows stays as it came.
TEST_F(ODViewTest, GridTitlesSpeakTheChosenLanguage) {
    const struct {
        const char* header;
        const char* english;
        const char* german;
    } cases[] = {
        {"Wert", "Value", "Wert"},
        {"Min. Wert", "Min. value", "Min. Wert"},
        {"Anzahl El.", "Elements", "Anzahl El."},
        {"Zyklisch", "Cyclic", "Zyklisch"},
        {"DataType", "Data type", "Datentyp"},
        {"AccessType", "Access", "Zugriff"},
        {"Name", "Name", "Name"},
        {"Subindex", "Subindex", "Subindex"},
    };
    for (const auto& c : cases) {
        g_language.store(1);
        EXPECT_EQ(pages::GridHeaderText(c.header), c.english) << c.header;
        g_language.store(0);
        EXPECT_EQ(pages::GridHeaderText(c.header), c.german) << c.header;
    }
    // Every title of both families has its English form.
    g_language.store(1);
    CODView& p = page();
    for (int c = 0; c < p.ColumnCount(); ++c)
        EXPECT_NE(pages::GridHeaderText(p.CellAt(0, c).text), "Wert") << c;
    g_language.store(0);
}

// PROFIdrive: the words are P967/P968, P930 chooses the texts, P880 is refused.
class ODViewPROFIdriveTest : public ODViewTest {
protected:
    void SetUp() override {
        ODViewTest::SetUp();
        CObjectDirectory::SetBusInterface(9);
        m_family = OD_TYPE_PROFIDRIVE;
        od().AddEntry(makeEntry({880, "Firmware", {CO_DT_UNSIGNED32}, {0}}));
        od().AddEntry(makeEntry({930, "Operating mode", {CO_DT_UNSIGNED16}, {2}}));
        od().AddEntry(makeEntry({965, "Profile number", {CO_DT_UNSIGNED16}, {0x0203}}));
        od().AddEntry(makeEntry({967, "STW", {CO_DT_UNSIGNED16}, {0x047E}}));
        od().AddEntry(makeEntry({968, "ZSW", {CO_DT_UNSIGNED16}, {0x0231}}));
    }
};

TEST_F(ODViewPROFIdriveTest, WordsAndBitTextsFollowP930) {
    CODView& p = page();
    EXPECT_EQ(p.ControlWordChecks(), 0x047E);
    EXPECT_EQ(p.StatusWordChecks(), 0x0231);
    EXPECT_EQ(p.ControlWordTexts()[4], "Bit  4: Operating condition (1)/ reject traversing task");
    arrive(entry(930), 0, 1);
    od().NotifyEntryStateChanged(entry(930), 0, ITEM_STATE_UPDATED);
    pump();
    EXPECT_EQ(p.ControlWordTexts()[4], "Bit  4: Operating condition (1)/ inhibit ramp fn. generator");
    EXPECT_EQ(p.StatusWordTexts()[10], "Bit 10: f or n reached (1) / fallen below");
}

TEST_F(ODViewPROFIdriveTest, FirmwareParameterIsNotWrittenHere) {
    CODView& p = page();
    p.EditCell(row(880), kColValue, "5");
    p.OnTimer();
    EXPECT_EQ(entry(880)->GetWriteSerial(), 0u);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("Use Service Tab to change Firmware object"), std::string::npos);
}

TEST_F(ODViewPROFIdriveTest, FamilyAUsesP810AndP811) {
    arrive(entry(965), 0, 0xA203);
    od().AddEntry(makeEntry({810, "STW A", {CO_DT_UNSIGNED16}, {0x0001}}));
    od().AddEntry(makeEntry({811, "ZSW A", {CO_DT_UNSIGNED16}, {0x0010}}));
    CODView& p = page();
    EXPECT_EQ(p.ControlWordChecks(), 0x0001);
    EXPECT_EQ(p.StatusWordChecks(), 0x0010);
    EXPECT_EQ(p.ControlWordTexts()[0], "Bit  0: control loop  on(1) / off (0)");
    EXPECT_FALSE(p.Controls().Get(pages::IDC_OD_DRIVE_STATE).visible);
}

TEST_F(ODViewTest, NewMessagesAreShownNewestFirst) {
    od().SetTextResult("GetEmcyCaption", "EMCY messages");
    CODView& p = page();
    od().AddMessage("first");
    od().AddMessage("second");
    p.OnTimer();
    EXPECT_EQ(p.Controls().Get(pages::IDC_OD_TEXT2).text, "2 EMCY messages\r\nsecond\r\nfirst");
    EXPECT_FALSE(od().HasNewMessages());
}

TEST_F(ODViewTest, StatusAndDriveStateNotifications) {
    od().SetTextResult("GetDriveStateAsString", "Operation enabled");
    CODView& p = page();
    od().SetStatus(std::string("RUNNING"));
    od().NewDriveStateMachineInformation(7);
    pump();
    EXPECT_NE(p.Controls().Get(pages::IDC_OD_STATUS).text.find("\r\nRUNNING"), std::string::npos);
    EXPECT_EQ(p.Controls().Get(pages::IDC_OD_DRIVE_STATE).text, "Operation enabled");
}

} // namespace

// ----- the live trend -----

TEST_F(ODViewTest, TracedObjectsAreSampledEveryTickUntilTakenOffOrPaused) {
    CODView& p = page();
    ASSERT_TRUE(p.ToggleTrend(row(0x6064)));
    ASSERT_TRUE(p.ToggleTrend(row(0x6041)));
    EXPECT_TRUE(p.IsTraced(row(0x6064)));
    EXPECT_FALSE(p.IsTraced(row(0x607A)));
    for (uint32_t k = 1; k <= 3; ++k) {
        clock.advance(kODViewTickMs);
        arrive(entry(0x6064), 0, static_cast<uint32_t>(-1000 * static_cast<int32_t>(k)));
        p.OnTimer();
    }
    const TrendStore& trend = p.Trend();
    ASSERT_EQ(trend.SeriesCount(), 2u);
    EXPECT_EQ(trend.Name(0), "0x6064:0 Position actual value");
    const std::vector<TrendSample> position = trend.Samples(0);
    ASSERT_EQ(position.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(position[k].ms, (k + 1) * kODViewTickMs);
        EXPECT_EQ(position[k].value, -1000.0 * static_cast<double>(k + 1)) << "a signed type keeps its sign";
    }
    EXPECT_EQ(trend.Samples(1).back().value, 0x0237);

    p.SetTrendPaused(true);
    clock.advance(kODViewTickMs);
    p.OnTimer();
    EXPECT_EQ(trend.Size(0), 3u) << "no sample while paused";
    p.SetTrendPaused(false);

    // Off the trend: its series goes, the other one stays and goes on.
    EXPECT_FALSE(p.ToggleTrend(row(0x6064)));
    ASSERT_EQ(trend.SeriesCount(), 1u);
    EXPECT_EQ(trend.Name(0), "0x6041:0 Statusword");
    clock.advance(kODViewTickMs);
    p.OnTimer();
    EXPECT_EQ(trend.Size(0), 4u);
}

// A drive object goes on the trend in the unit the pages show it in, its
// stored number scaled to it (the PROFIdrive parameters' mm × 10000, A ×
// 10000 and 16384 = 100 %); the unit follows the name on the line, in the
// export's header and in the readout. Other objects keep their number.
TEST_F(ODViewTest, TracedObjectsCarryTheirUnitAndItsScale) {
    struct Case {
        int32_t family;
        uint16_t number;
        uint8_t type;
        uint32_t raw;
        const char* unit;
        double value;
    } const cases[] = {
        {OD_TYPE_CANOPEN, 0x6064, CO_DT_INTEGER32, static_cast<uint32_t>(-5), "inc", -5},
        {OD_TYPE_CANOPEN, 0x606C, CO_DT_INTEGER32, 1500, "rpm", 1500},
        {OD_TYPE_CANOPEN, 0x6078, CO_DT_INTEGER16, 0xFFF6, "A", -10},
        {OD_TYPE_CANOPEN, 0x2000, CO_DT_UNSIGNED16, 7, "", 7},
        {OD_TYPE_CANOPEN, 100, CO_DT_INTEGER32, 12345678, "", 12345678}, // a PNU's number, not a PNU
        {OD_TYPE_PROFIDRIVE, 100, CO_DT_INTEGER32, 12345678, "mm", 1234.5678},
        {OD_TYPE_PROFIDRIVE, 101, CO_DT_INTEGER32, 25000, "A", 2.5},
        {OD_TYPE_PROFIDRIVE, 103, CO_DT_INTEGER16, 0xE000, "%", -50},
        {OD_TYPE_PROFIDRIVE, 302, CO_DT_UNSIGNED16, 7, "", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.family << " " << c.number);
        m_page.reset();
        m_od.reset();
        m_family = c.family;
        od().AddEntry(makeEntry({c.number, "Drive value", {c.type}, {c.raw}}));
        CODView& p = page();
        ASSERT_TRUE(p.ToggleTrend(row(c.number)));
        clock.advance(kODViewTickMs);
        p.OnTimer();
        ASSERT_EQ(p.Trend().Size(0), 1u);
        EXPECT_EQ(p.Trend().Unit(0), c.unit);
        EXPECT_DOUBLE_EQ(p.Trend().Samples(0).back().value, c.value);
        std::ostringstream csv;
        p.Trend().ExportCsv(csv);
        char title[64];
        std::snprintf(title, sizeof title, "0x%04X:0 Drive value%s%s%s", c.number, *c.unit ? " [" : "", c.unit,
                      *c.unit ? "]" : "");
        EXPECT_EQ(csv.str().substr(0, csv.str().find('\n')), std::string("time_ms;") + title);
    }
}

TEST_F(ODViewTest, OnlyNumbersGoOnTheTrend) {
    CODView& p = page();
    EXPECT_FALSE(p.ToggleTrend(row(0x1F50))) << "a DOMAIN";
    EXPECT_FALSE(p.IsTraced(row(0x1F50)));
    EXPECT_EQ(p.Trend().SeriesCount(), 0u);
    EXPECT_FALSE(p.ToggleTrend(0)) << "the title row";
    struct Case {
        uint8_t type;
        uint32_t raw;
        double value;
    } const cases[] = {
        {CO_DT_INTEGER8, 0xFF, -1},
        {CO_DT_UNSIGNED8, 0xFF, 255},
        {CO_DT_INTEGER16, 0x8000, -32768},
        {CO_DT_UNSIGNED16, 0x8000, 32768},
        {CO_DT_INTEGER32, 0x80000000, -2147483648.0},
        {CO_DT_UNSIGNED32, 0xFFFFFFFF, 4294967295.0},
        {CO_DT_REAL32, 0xC0490FDB, static_cast<double>(-3.14159274f)}, // its value, never its bits
    };
    for (const Case& c : cases) {
        std::unique_ptr<CCANopenEntry> e(makeEntry({0x2000, "x", {c.type}, {c.raw}}));
        const std::optional<double> v = CODView::NumericValue(*e, 0);
        ASSERT_TRUE(v.has_value()) << int(c.type);
        EXPECT_EQ(*v, c.value) << int(c.type);
    }
    // A float that is no number has no place on a chart.
    std::unique_ptr<CCANopenEntry> nan(makeEntry({0x2000, "x", {CO_DT_REAL32}, {0x7FC00000}}));
    EXPECT_FALSE(CODView::NumericValue(*nan, 0).has_value());
}
