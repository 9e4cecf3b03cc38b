// Process data between directory entries and the process images.
#include "MasterFixture.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "objectdirectory/ObjectDirectory.h"
#include "ScriptedOD.h"

using namespace mastertest;
using testod::CScriptedEntry;
using testod::CScriptedOD;

namespace {

class PdoExchangeTest : public MasterTest {
protected:
    CScriptedOD od;
    CScriptedEntry* controlword = new CScriptedEntry(0x6040, "Controlword", {{2, false}}, 6, {0x0006});
    CScriptedEntry* statusword = new CScriptedEntry(0x6041, "Statusword", {{2, false}}, 6, {0x0000});
    CScriptedEntry* position = new CScriptedEntry(0x6064, "Position", {{4, true}}, 4, {0});

    void SetUp() override {
        MasterTest::SetUp();
        od.AddEntry(controlword);
        od.AddEntry(statusword);
        od.AddEntry(position);
        PdoMapRecord cw;
        cw.index = 0x6040;
        cw.bits = 16;
        cw.cobId = 0x205;
        cw.position = 0;
        PdoMapRecord sw;
        sw.index = 0x6041;
        sw.bits = 16;
        sw.cobId = 0x185;
        sw.position = 0;
        PdoMapRecord pos;
        pos.index = 0x6064;
        pos.bits = 32;
        pos.cobId = 0x185;
        pos.position = 2;
        master.SetPdoMapLists({cw}, {sw, pos});
    }
};

TEST_F(PdoExchangeTest, PendingWriteGoesOutAndInputComesIn) {
    startUp();
    master.SetupPdoTables();
    master.DoPZDUpdate(od, true);
    master.ConfigureRpdos();
    master.ConfigureTpdos();
    settle();
    EXPECT_EQ(heardHex(), std::vector<std::string>{Hex(F(0x205, {0x06, 0x00}))});

    uint8_t value[2] = {0x0F, 0x00};
    controlword->SetValue(0, value, true, true);
    ASSERT_EQ(controlword->GetTransferState(), TRANSFER_WRITE_REQUESTED);
    master.DoPZDUpdate(od, false);
    EXPECT_EQ(controlword->GetTransferState(), TRANSFER_IDLE);
    settle();
    EXPECT_EQ(heardHex(), std::vector<std::string>{Hex(F(0x205, {0x0F, 0x00}))});

    say(F(0x185, {0x37, 0x02, 0x78, 0x56, 0x34, 0x12}));
    settle();
    master.DoPZDUpdate(od, false);
    EXPECT_EQ(statusword->GetValue(0), 0x0237u);
    EXPECT_EQ(position->GetValue(0), 0x12345678u);
    EXPECT_EQ(statusword->GetTransferState(), TRANSFER_IDLE) << "the value from the slave is not sent back";
}

// A value the user is writing is not overwritten by the slave's image.
TEST_F(PdoExchangeTest, PendingWriteIsNotOverwrittenByInput) {
    startUp();
    master.SetupPdoTables();
    master.ConfigureRpdos();
    master.ConfigureTpdos();
    uint8_t mine[4] = {1, 0, 0, 0};
    position->SetValue(0, mine, true, true);
    say(F(0x185, {0x37, 0x02, 0x78, 0x56, 0x34, 0x12}));
    settle();
    master.DoPZDUpdate(od, false);
    EXPECT_EQ(position->GetValue(0), 1u);
    EXPECT_EQ(position->GetTransferState(), TRANSFER_WRITE_REQUESTED);
}

// Until a receive PDO has come, its part of the image holds nothing of the
// slave's: the entries keep what the start-up read, however many passes
// run (a slave sends a PDO of event type only on a change, and its first
// one may have gone out before the master listened). Each PDO counts on
// its own.
TEST_F(PdoExchangeTest, EntriesKeepTheirReadValuesUntilTheirPdoComes) {
    auto* current = new CScriptedEntry(0x6078, "Current", {{2, true}}, 3, {0});
    od.AddEntry(current);
    PdoMapRecord sw;
    sw.index = 0x6041;
    sw.bits = 16;
    sw.cobId = 0x185;
    sw.position = 0;
    PdoMapRecord cur;
    cur.index = 0x6078;
    cur.bits = 16;
    cur.pdo = 1;
    cur.cobId = 0x285;
    cur.position = 8;
    master.SetPdoMapLists({}, {sw, cur});
    startUp();
    master.SetupPdoTables();
    master.ConfigureRpdos();
    statusword->SetValueBytes({0x50, 0x06});
    current->SetValueBytes({0x2C, 0x01});

    for (int pass = 0; pass < 3; ++pass)
        master.DoPZDUpdate(od, false);
    EXPECT_EQ(statusword->GetValue(0), 0x0650u);
    EXPECT_EQ(current->GetValue(0), 300u);

    say(F(0x185, {0x37, 0x02}));
    settle();
    master.DoPZDUpdate(od, false);
    EXPECT_EQ(statusword->GetValue(0), 0x0237u) << "its PDO came";
    EXPECT_EQ(current->GetValue(0), 300u) << "its PDO has not come";

    say(F(0x285, {0x00, 0x00}));
    settle();
    master.DoPZDUpdate(od, false);
    EXPECT_EQ(current->GetValue(0), 0u) << "a zero that came is the slave's value";
}

// An element mapped into two PDOs takes its value from the later place
// only, and only once that PDO has come: the other's frames never make it
// step back and forth within a pass, nor its zeros before.
TEST_F(PdoExchangeTest, ElementInTwoPdosTakesTheLaterPlaceOnceItCame) {
    PdoMapRecord first;
    first.index = 0x6041;
    first.bits = 16;
    first.cobId = 0x185;
    first.position = 0;
    PdoMapRecord second = first;
    second.pdo = 1;
    second.cobId = 0x285;
    second.position = 8;
    PdoMapRecord pos;
    pos.index = 0x6064;
    pos.bits = 32;
    pos.pdo = 1;
    pos.cobId = 0x285;
    pos.position = 10;
    master.SetPdoMapLists({}, {first, second, pos});
    startUp();
    master.SetupPdoTables();
    master.ConfigureRpdos();
    plat::QueueView view;
    od.AddViewWindow(&view);
    statusword->SetValueBytes({0x50, 0x06});

    say(F(0x185, {0x37, 0x02}));
    settle();
    master.DoPZDUpdate(od, false);
    EXPECT_EQ(statusword->GetValue(0), 0x0650u);

    say(F(0x285, {0x27, 0x06, 0x10, 0x00, 0x00, 0x00}));
    settle();
    view.drain();
    for (int pass = 0; pass < 3; ++pass)
        master.DoPZDUpdate(od, false);
    EXPECT_EQ(statusword->GetValue(0), 0x0627u);
    EXPECT_EQ(position->GetValue(0), 0x10u);
    int statusPosts = 0;
    for (const auto& m : view.drain())
        statusPosts += m.msg == WM_OD_ITEM_STATE && m.lParam >> 16 == 0x6041;
    EXPECT_EQ(statusPosts, 1) << "one new value, not one per place and pass";
    od.RemoveViewWindow(&view);
}

// The views hear of a received value when it changes or answers a read,
// not of every image that repeats the last one.
TEST_F(PdoExchangeTest, ItemStateIsPostedForANewValueOrAnAnsweredReadOnly) {
    plat::QueueView view;
    od.AddViewWindow(&view);
    startUp();
    master.SetupPdoTables();
    master.ConfigureRpdos();
    master.ConfigureTpdos();
    view.drain();
    const auto itemPosts = [&] {
        std::vector<std::string> names;
        for (const auto& m : view.drain())
            if (m.msg == WM_OD_ITEM_STATE)
                names.push_back(m.lParam >> 16 == 0x6041 ? "statusword" : m.lParam >> 16 == 0x6064 ? "position" : "?");
        return names;
    };
    const auto exchange = [&](std::initializer_list<uint8_t> image) {
        say(F(0x185, image));
        settle();
        master.DoPZDUpdate(od, false);
    };

    exchange({0x37, 0x02, 0x78, 0x56, 0x34, 0x12});
    EXPECT_EQ(itemPosts(), (std::vector<std::string>{"statusword", "position"}));
    for (int i = 0; i < 5; ++i)
        exchange({0x37, 0x02, 0x78, 0x56, 0x34, 0x12});
    EXPECT_EQ(itemPosts(), std::vector<std::string>{}) << "an unchanged image is no news";

    ASSERT_TRUE(statusword->RequestUpdate());
    exchange({0x37, 0x02, 0x78, 0x56, 0x34, 0x12});
    EXPECT_EQ(itemPosts(), std::vector<std::string>{"statusword"})
        << "the read is answered even if the value is the same";
    EXPECT_EQ(statusword->GetTransferState(), TRANSFER_IDLE);

    exchange({0x37, 0x02, 0x79, 0x56, 0x34, 0x12});
    EXPECT_EQ(itemPosts(), std::vector<std::string>{"position"});
    od.RemoveViewWindow(&view);
}

// A record placed at the end of the image is cut, never written past it.
TEST_F(PdoExchangeTest, RecordBeyondTheImageIsCut) {
    PdoMapRecord far;
    far.index = 0x6064;
    far.bits = 32;
    far.cobId = 0x205;
    far.position = 62;
    master.SetPdoMapLists({far}, {});
    startUp();
    master.SetupPdoTables();
    position->SetValueBytes({0x44, 0x33, 0x22, 0x11});
    master.DoPZDUpdate(od, true); // the sanitizer watches bytes 64 and 65
    EXPECT_EQ(master.OutputImage()[62], 0x44);
    EXPECT_EQ(master.OutputImage()[63], 0x33);
}

// An entry that lets a test act at the moment the exchange asks where an
// element lies, the middle of its taking the received bytes.
class HookedEntry final : public CScriptedEntry {
public:
    using CScriptedEntry::CScriptedEntry;
    uint32_t GetOffset(uint8_t subindex) const override {
        if (onOffset)
            onOffset(subindex);
        return CScriptedEntry::GetOffset(subindex);
    }
    std::function<void(uint8_t)> onOffset;
};

// The host writes another subindex of an entry while the exchange stores a
// received value into it: the host's value and its write request survive.
TEST_F(PdoExchangeTest, HostWriteToAnotherSubindexDuringTheExchangeSurvives) {
    auto* record = new HookedEntry(0x2100, "Record", {{4, false}, {2, false}}, 7, {0, 0x1111});
    od.AddEntry(record);
    PdoMapRecord in;
    in.index = 0x2100;
    in.subindex = 0;
    in.bits = 32;
    in.cobId = 0x185;
    in.position = 0;
    master.SetPdoMapLists({}, {in});
    startUp();
    master.SetupPdoTables();
    master.ConfigureRpdos();
    say(F(0x185, {0x78, 0x56, 0x34, 0x12}));
    settle();

    // The host is another thread; it gets as far as it can while the
    // exchange is inside the entry, bounded so that a host kept out by the
    // entry's lock does not hold the exchange for ever.
    std::thread host;
    std::mutex m;
    std::condition_variable cv;
    bool hostDone = false;
    bool once = false;
    record->onOffset = [&](uint8_t) {
        if (once)
            return;
        once = true;
        host = std::thread([&] {
            const uint8_t mine[2] = {0x22, 0x22};
            record->SetValue(1, mine, true, true);
            std::lock_guard<std::mutex> lock(m);
            hostDone = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return hostDone; });
    };
    master.DoPZDUpdate(od, false);
    ASSERT_TRUE(once);
    host.join();
    record->onOffset = nullptr;

    EXPECT_EQ(record->GetValue(0), 0x12345678u);
    EXPECT_EQ(record->GetValue(1), 0x2222u);
    EXPECT_EQ(record->GetTransferState(), TRANSFER_WRITE_REQUESTED);
}

} // namespace
