// The library never takes itself for a port driver, under any name; bare
// driver names are found next to the library.
#include "CanTestSupport.h"

#include "candriver/DefaultProfile.h"
#include "platform/Profile.h"

namespace {

using cantest::CanTest;
using cantest::GtalApi;
using cantest::LoadedLib;

class SelfLoad : public CanTest {
protected:
    void SetUp() override {
        CanTest::SetUp();
        m_lib = std::make_unique<LoadedLib>(lib("libgtaldrv.so"), true);
        ASSERT_NE(m_lib->handle(), nullptr) << m_lib->error();
        ASSERT_TRUE(GtalApi::bind(m_lib->handle(), m_api));
    }
    void TearDown() override {
        if (m_api.shutDown)
            m_api.shutDown();
        m_lib.reset();
        CanTest::TearDown();
    }
    std::unique_ptr<LoadedLib> m_lib;
    GtalApi m_api{};
};

TEST_F(SelfLoad, TheLibraryUnderAnyOfItsNamesIsRefused) {
    const std::string names[] = {"TALDRV32.so", "TALDRV32.DLL", "libgtaldrv.so", lib("TALDRV32.so"),
                                 copyOf(lib("libgtaldrv.so"), "copy_of_gtal.so")};
    for (const std::string& name : names) {
        writeIni("GTALSIM", "Driver", name);
        EXPECT_EQ(m_api.talBoardInitFn(), 0) << name;
        EXPECT_EQ(readIni("GTALSIM", "FoundInterface"), "-") << name;
        m_api.shutDown();
    }
}

TEST_F(SelfLoad, BareNamesAreFoundInTheLibrarysFolder) {
    ASSERT_TRUE(startHub());
    for (const char* name : {"PCAN_USB.so", "PCAN_USB.DLL"}) {
        writeIni("GTALSIM", "Driver", name);
        writeIni("GTALSIM", "Baudrate", "125");
        EXPECT_EQ(m_api.talBoardInitFn(), 1) << name;
        EXPECT_EQ(readIni("GTALSIM", "FoundInterface"), "Peak Dongle Interface") << name;
        EXPECT_EQ(readIni("GTALSIM", "Driver"), name);
        m_api.shutDown();
    }
}

TEST_F(SelfLoad, WithoutDriverEntryTheMakersDriverIsTakenFromTheLibraryFolder) {
    EXPECT_EQ(m_api.talBoardInitFn(), 1);
    EXPECT_EQ(readIni("GTALSIM", "Driver"), "nexdrvms.dll");
    EXPECT_EQ(readIni("GTALSIM", "FoundDriver"), "Virtual CAN channel 1");
    EXPECT_EQ(readIni("GTALSIM", "FoundInterface"), "Orvane ncd Interface");
}

TEST_F(CanTest, DefaultProfileSelectsTheSimulatedUsbAdapter) {
    ASSERT_TRUE(startHub());
    writeIni("GTALSIM", "Baudrate", "250");
    ASSERT_TRUE(gtal::WriteDefaultProfile(testenv::libDir()));
    EXPECT_EQ(readIni("GTALSIM", "Driver"), testenv::libDir() + "/PCAN_USB.so");
    EXPECT_EQ(readIni("GTALSIM", "Baudrate"), "250");
    EXPECT_EQ(readIni("DEBUG", "Print"), "0");
    ASSERT_EQ(talBoardInit(), 1);
    EXPECT_EQ(readIni("GTALSIM", "FoundInterface"), "Peak Dongle Interface");
    uint32_t h = talLock();
    EXPECT_EQ(talMeasureInit(h), 1);
    EXPECT_EQ(talMeasureStart(h), 1);
    EXPECT_TRUE(m_prompts.boxes.empty());
}

} // namespace
