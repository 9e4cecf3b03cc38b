// The controlword mapped into two receive PDOs of the drive (as the
// simulated drive's data sheet maps it, once alone and once with the
// target position): a new controlword reaches both, so that sending the
// target never carries an old controlword that would switch the drive off.
#include "MasterFixture.h"

#include "objectdirectory/ObjectDirectory.h"
#include "ScriptedOD.h"

using namespace mastertest;
using testod::CScriptedEntry;
using testod::CScriptedOD;

namespace {

class PdoControlwordTest : public MasterTest {
protected:
    CScriptedOD od;
    CScriptedEntry* controlword = new CScriptedEntry(0x6040, "Controlword", {{2, false}}, 6, {0x0000});
    CScriptedEntry* target = new CScriptedEntry(0x607A, "Target position", {{4, true}}, 4, {0});

    void SetUp() override {
        MasterTest::SetUp();
        od.AddEntry(controlword);
        od.AddEntry(target);
        PdoMapRecord cw1;
        cw1.index = 0x6040;
        cw1.bits = 16;
        cw1.cobId = 0x205;
        cw1.position = 0;
        PdoMapRecord cw2;
        cw2.index = 0x6040;
        cw2.bits = 16;
        cw2.cobId = 0x305;
        cw2.position = 8;
        cw2.pdo = 1;
        PdoMapRecord tgt;
        tgt.index = 0x607A;
        tgt.bits = 32;
        tgt.cobId = 0x305;
        tgt.position = 10;
        tgt.pdo = 1;
        master.SetPdoMapLists({cw1, cw2, tgt}, {});
    }
};

TEST_F(PdoControlwordTest, NewControlwordReachesEveryPdoItIsMappedInto) {
    startUp();
    master.SetupPdoTables();
    master.DoPZDUpdate(od, true);
    master.ConfigureRpdos();
    master.ConfigureTpdos();
    settle();
    heardHex();

    uint8_t enable[2] = {0x0F, 0x00};
    controlword->SetValue(0, enable, true, true);
    master.DoPZDUpdate(od, false);
    EXPECT_EQ(controlword->GetTransferState(), TRANSFER_IDLE);
    settle();
    heardHex();

    // Only the target changes now: its PDO carries the controlword as it is.
    uint8_t position[4] = {0x40, 0x42, 0x0F, 0x00};
    target->SetValue(0, position, true, true);
    master.DoPZDUpdate(od, false);
    settle();
    const auto heard = heardHex();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), Hex(F(0x305, {0x0F, 0x00, 0x40, 0x42, 0x0F, 0x00})));
}

} // namespace
