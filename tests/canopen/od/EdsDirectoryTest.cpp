// A read data sheet in the CANopen directory: one entry per object with
// the descriptions of its subindices, and the reader as the directory's
// loader with the file choice, the remembered path and the last error.
#include <gtest/gtest.h>

#include "canopen/od/CANopenEntry.h"
#include "canopen/od/CANopenOD.h"
#include "canopen/od/EdsDirectory.h"
#include "settings/Settings.h"
#include "platform/Registry.h"
#include "support/TestEnv.h"
#include "trace/Error.h"

namespace {

// Builds each sheet's path by joining the directory named by EDS_FIXTURE_DIR and the file name
// with a slash.
std::string fixture(const std::string& name) { return std::string(EDS_FIXTURE_DIR) + "/" + name; }

// Reads through eds::ReadEdsFile, giving the node id only when the caller passes one. A failed
// read is recorded as a non-fatal failure with the reader's own failure text, and an empty
// EdsDevice is returned, so the calling test goes on and fails again on its own checks.
eds::EdsDevice readFixture(const std::string& path, std::optional<uint8_t> nodeId = {}) {
    eds::EdsReadOptions options;
    options.nodeId = nodeId;
    auto r = eds::ReadEdsFile(path, options);
    EXPECT_TRUE(r.device) << r.failure.text;
    return r.device ? *r.device : eds::EdsDevice{};
}

CCANopenEntry* entry(CCANopenOD& od, uint16_t index) { return od.FindCANopenEntry(index); }

TEST(EdsDirectoryTest, EachObjectBecomesAnEntryWithItsSubindices) {
    CCANopenOD od;
    eds::FillDirectory(od, readFixture(fixture("good_gap_in_subs.eds")));
    EXPECT_EQ(od.GetEntryCount(), 3);
    EXPECT_EQ(od.GetEdsProductName(), "TX-1");
    EXPECT_EQ(od.GetEdsRevisionNumber(), 0x00010002u);

    CCANopenEntry* identity = entry(od, 0x1018);
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->GetName(), "Identity object");
    EXPECT_EQ(identity->GetObjectType(), CO_OBJECT_RECORD);
    EXPECT_EQ(identity->GetNumberOfElements(), 4);
    EXPECT_EQ(identity->GetSubindexInfoCount(), 4u);
    EXPECT_EQ(identity->GetSubDataType(0), CO_DT_UNSIGNED8);
    EXPECT_EQ(identity->GetSubDataType(1), CO_DT_UNSIGNED32);
    EXPECT_EQ(identity->GetAccessType(1), CO_ACCESS_RO);
    EXPECT_EQ(identity->GetSubindexName(1), "Vendor-ID");
    EXPECT_FALSE(identity->IsNotPresent(1));
    // Subindex 2 is a gap in the file, yet it still carries a data type and an access type, so a
    // caller can tell its layout without it being present.
    EXPECT_TRUE(identity->IsNotPresent(2)); // the gap
    EXPECT_EQ(identity->GetSubDataType(2), CO_DT_UNSIGNED16);
    EXPECT_EQ(identity->GetAccessType(2), CO_ACCESS_RW);
    EXPECT_FALSE(identity->IsNotPresent(3));

    CCANopenEntry* type = entry(od, 0x1000);
    ASSERT_NE(type, nullptr);
    // A variable has no elements; its subindex 0 carries the object's own data type and its
    // default value.
    EXPECT_EQ(type->GetNumberOfElements(), 0);
    EXPECT_EQ(type->GetDataType(), CO_DT_UNSIGNED32);
    EXPECT_EQ(type->GetSubDataType(0), CO_DT_UNSIGNED32);
    EXPECT_TRUE(type->HasNumericDefault());
    EXPECT_EQ(type->GetDefaultNumeric(), 0x00020192u);
}

TEST(EdsDirectoryTest, AVisibleStringKeepsItsTextAndIsNoFourByteValue) {
    CCANopenOD od;
    eds::FillDirectory(od, readFixture(fixture("good_minimal.eds")));
    CCANopenEntry* name = entry(od, 0x1008);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->GetDataType(), CO_DT_VISIBLE_STRING);
    EXPECT_FALSE(name->HasNumericDefault());
    EXPECT_EQ(name->GetDefaultText(), "TX-1");
    EXPECT_EQ(name->GetDisplayFormat(), DISPLAY_FORMAT_STRING);
    EXPECT_EQ(name->GetAccessType(0), CO_ACCESS_CONST);
    // The room is the fixed CO_VISIBLE_STRING_SIZE of the model, not the length of the default
    // text.
    EXPECT_EQ(name->GetSize(0), CO_VISIBLE_STRING_SIZE);
}

TEST(EdsDirectoryTest, ADataTypeWiderThanAByteHasNoSizeInsteadOfAnAlias) {
    // 0x0107 must not be kept as its low byte 7 (a 4-byte UNSIGNED32).
    eds::EdsDevice device;
    // The object is built by hand without a file; subNumber 2 matches the two described subs.
    eds::EdsObject object;
    object.index = 0x2000;
    object.name = "Wide";
    object.subNumber = 2;
    object.objectType = CO_OBJECT_RECORD;
    object.subs.resize(2);
    object.subs[0].dataType = CO_DT_UNSIGNED8;
    object.subs[1].dataType = 0x0107;
    device.objects.push_back(object);
    CCANopenOD od;
    eds::FillDirectory(od, device);
    CCANopenEntry* wide = entry(od, 0x2000);
    ASSERT_NE(wide, nullptr);
    // An unknown wide code leaves both the type and the size at 0 rather than a four-byte layout.
    EXPECT_EQ(wide->GetSubDataType(1), 0);
    EXPECT_EQ(wide->GetSize(1), 0);
}

TEST(EdsDirectoryTest, TheSimulatedDrivesDataSheetFillsADirectory) {
    CCANopenOD od;
    // The simulated drive's sheet is read for node 1; the loop checks that the objects the drive
    // tests rely on are present.
    eds::FillDirectory(od, readFixture(SIM_EDS_FILE, uint8_t{1}));
    EXPECT_EQ(od.GetEdsProductName(), "VPD-480");
    for (uint16_t index : {0x1000, 0x1018, 0x6040, 0x6041, 0x6064})
        EXPECT_NE(entry(od, index), nullptr) << std::hex << index;
}

// Members are built before the constructor body runs, so the isolated environment is already in
// place when the recent-files key is created and the loader is installed.
class EdsLoaderTest : public ::testing::Test {
protected:
    // Stands in for the user: chooseFile returns whatever file is set, and an empty optional acts
    // as a cancelled choice. messageBox counts each box and answers IDOK.
    class Prompts : public plat::IPrompts {
    public:
        std::optional<std::string> file;
        int boxes = 0;
        int messageBox(const std::string&, const std::string&, unsigned) override {
            ++boxes;
            return plat::IDOK;
        }
        std::optional<std::string> chooseFile(const plat::FileChoice&) override { return file; }
    };

    EdsLoaderTest() {
        CError::Reset();
        plat::registry().createKey(settings::kRecentKey);
        plat::setPrompts(&m_prompts);
        eds::InstallEdsLoader();
    }
    // The prompts pointer is cleared in the body, which runs before m_prompts is destroyed, so no
    // pointer to a dead object stays installed.
    ~EdsLoaderTest() override { plat::setPrompts(nullptr); }

    testenv::IsolatedEnv m_env;
    Prompts m_prompts;
};

TEST_F(EdsLoaderTest, LoadsTheChosenFileWithTheSlavesNodeId) {
    m_prompts.file = fixture("good_field_quirks.eds");
    CCANopenOD od;
    od.SetDevice(5);
    EXPECT_EQ(od.LoadEDS("title"), 0);
    EXPECT_EQ(od.GetEntryCount(), 5);
    ASSERT_NE(entry(od, 0x1800), nullptr);
    // The expected 0x185 only comes out when the node id 5 given to SetDevice reached the reader:
    // 0x180 + 5.
    EXPECT_EQ(entry(od, 0x1800)->GetDefaultNumeric(), 0x185u); // $NODEID+0x180
    // A successful load remembers the chosen path under kEDSFile and shows no message box.
    EXPECT_EQ(settings::settings().ReadRecentString(settings::kEDSFile), fixture("good_field_quirks.eds"));
    EXPECT_EQ(m_prompts.boxes, 0);
}

TEST_F(EdsLoaderTest, ABrokenFileAddsNoEntryAndLeavesFatalError4) {
    m_prompts.file = fixture("bad_subnumber_without_subs.eds");
    CCANopenOD od;
    // A broken sheet adds no entry at all; the one box shown to the user goes with fatal error 4.
    EXPECT_EQ(od.LoadEDS("title"), -1);
    EXPECT_EQ(od.GetEntryCount(), 0);
    EXPECT_EQ(CError::GetErrNum(), 4);
    EXPECT_TRUE(CError::IsFatal());
    EXPECT_EQ(m_prompts.boxes, 1);
}

TEST_F(EdsLoaderTest, ACancelledChoiceLeavesNoError) {
    // No file is set, so the choice is cancelled: the load fails but records no error.
    CCANopenOD od;
    EXPECT_EQ(od.LoadEDS("title"), -1);
    EXPECT_EQ(CError::GetErrNum(), 0);
    EXPECT_EQ(od.GetEntryCount(), 0);
}

} // namespace
