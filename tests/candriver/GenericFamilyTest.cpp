// The generic family's own machinery: no back-end, trial order, version
// record, the port-driver family's profile handling, the debug trace.
#include "CanTestSupport.h"

#include "candriver/DebugTrace.h"
#include "candriver/ErrorTexts.h"
#include "support/CaseName.h"

#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <ctime>

namespace {

using cantest::CanTest;

// Both name queries give this text whenever no back-end is selected, including after a failed
// initialisation.
constexpr const char* kUnknown = "Unknown (not yet connected to CAN hardware)";

// With no back-end, the driver type is -2 and the error is 3016. Every other forwarding call
// returns 0, whether the record is sized, the message buffer is zeroed or the event is null.
TEST_F(CanTest, WithoutBackendEveryForwardingFunctionAnswersItsDefault) {
    CanMessage m{};
    DriverVersionInfo v{};
    v.size = sizeof v;
    EXPECT_EQ(gtalDriverType(), -2);
    EXPECT_STREQ(gtalDriverName(), kUnknown);
    EXPECT_STREQ(gtalInterfaceTypeName(), kUnknown);
    EXPECT_EQ(gtalError(1), 3016);
    EXPECT_EQ(gtalShutDown(), 0);
    EXPECT_EQ(gtalGetVersion(&v), 0);
    EXPECT_EQ(gtalLock(), 0u);
    EXPECT_EQ(gtalLockPort(1), 0u);
    EXPECT_EQ(gtalSetAcceptanceFilter(1, 0, 0, 0, 0), 0);
    EXPECT_EQ(gtalMeasureInit(1, 125000), 0);
    EXPECT_EQ(gtalMeasureInitBtr(1, 3, 0x1c), 0);
    EXPECT_EQ(gtalMeasureStart(1), 0);
    EXPECT_EQ(gtalMeasureStop(1), 0);
    EXPECT_EQ(gtalSendMessage(1, &m), 0);
    EXPECT_EQ(gtalGetMessage(1, &m), 0);
    EXPECT_EQ(gtalSetNotification(1, nullptr), 0);
}

TEST_F(CanTest, SetInterfaceEmptiesTheCurrentBackend) {
    ASSERT_EQ(gtalSetInterface(lib("PCAN_USB.so").c_str(), "test", 0), 1);
    ASSERT_EQ(gtalBoardInit(), 1);
    EXPECT_STREQ(gtalInterfaceTypeName(), "Peak Dongle Interface");
    // This library fails at initialisation, as the DriverFailures rows show. SetInterface still
    // returns 1 because it only records the choice, yet it clears the selected back-end at once.
    EXPECT_EQ(gtalSetInterface(lib("nexdrvms_nochan.so").c_str(), "test", 0), 1);
    EXPECT_EQ(gtalError(1), 3016);
    EXPECT_STREQ(gtalInterfaceTypeName(), kUnknown);
    // It unloads nothing: the latch of the initialised back-end answers the
    // next initialisation, for the old library.
    EXPECT_EQ(gtalBoardInit(), 1);
    EXPECT_STREQ(gtalInterfaceTypeName(), "Peak Dongle Interface");
}

// `interfaceName` is what gtalInterfaceTypeName must answer once BoardInit has picked a back-end
// from `lib`.
struct TrialRow {
    const char* lib;
    const char* interfaceName;
};

class TrialOrder : public CanTest, public ::testing::WithParamInterface<TrialRow> {};

TEST_P(TrialOrder, TheFirstBackendWhoseFunctionSetTheLibraryExportsIsSelected) {
    ASSERT_TRUE(startHub());
    ASSERT_EQ(gtalSetInterface(lib(GetParam().lib).c_str(), "TrialApp", 0), 1);
    ASSERT_EQ(gtalBoardInit(), 1);
    EXPECT_STREQ(gtalInterfaceTypeName(), GetParam().interfaceName);
    // A second initialisation answers from the latch.
    EXPECT_EQ(gtalBoardInit(), 1);
    EXPECT_STREQ(gtalInterfaceTypeName(), GetParam().interfaceName);
    // ShutDown returns 1 here, unlike the 0 it gives with no back-end.
    EXPECT_EQ(gtalShutDown(), 1);
}

INSTANTIATE_TEST_SUITE_P(Families, TrialOrder,
                         ::testing::Values(TrialRow{"nexdrvms.so", "Orvane ncd Interface"},
                                           TrialRow{"nexdrvpa.so", "Orvane ncd pascal Interface"},
                                           TrialRow{"softcan.so", "Softing Library Interface"},
                                           TrialRow{"taldrvsim.so", "Orvane TALDRV32 V1 Interface"},
                                           TrialRow{"PCAN_USB.so", "Peak Dongle Interface"},
                                           TrialRow{"PCAN_DNG.so", "Peak Dongle Interface"}),
                         [](const auto& info) { return testenv::caseName(info.param.lib); });

// `why` labels the failure messages and also gives each instantiated case its name.
struct FailRow {
    const char* driver;
    const char* why;
};

class DriverFailures : public CanTest, public ::testing::WithParamInterface<FailRow> {};

TEST_P(DriverFailures, BoardInitFailsWithoutBackendAndErrorTells3016) {
    ASSERT_TRUE(startHub());
    std::string driver = GetParam().driver;
    // Only bare ".so" names are resolved into the test library folder. The empty name, the
    // absolute libm path and the socketcand gateway address, which has a '/' but no ".so", are
    // passed through as written.
    if (driver.find(".so") != std::string::npos && driver.find('/') == std::string::npos)
        driver = lib(driver);
    // SetInterface accepts even an empty or missing name, so every failure in these rows has to
    // show up at BoardInit.
    ASSERT_EQ(gtalSetInterface(driver.c_str(), "FailApp", 0), 1);
    EXPECT_EQ(gtalBoardInit(), 0) << GetParam().why;
    EXPECT_EQ(gtalError(1), 3016) << GetParam().why;
    EXPECT_STREQ(gtalInterfaceTypeName(), kUnknown);
    // A lock without a back-end returns handle 0.
    EXPECT_EQ(gtalLock(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, DriverFailures,
                         ::testing::Values(FailRow{"no_such_driver.so", "missing library"}, FailRow{"", "empty name"},
                                           FailRow{"/lib/x86_64-linux-gnu/libm.so.6",
                                                   "a library without any function set"},
                                           FailRow{"PCAN_USB_noread.so", "PEAK library without CAN_Read"},
                                           FailRow{"taldrvsim_nolock.so", "port driver without talLock"},
                                           FailRow{"taldrvsim_initfail.so", "port driver whose talBoardInit fails"},
                                           FailRow{"nexdrvms_openfail.so", "ncd driver that cannot be opened"},
                                           FailRow{"nexdrvms_nochan.so", "ncd driver without channels"},
                                           FailRow{"softcan_initfail.so", "Softing board that does not initialise"},
                                           FailRow{"socketcand:127.0.0.1:1/can0", "gateway that is not there"}),
                         [](const auto& info) { return testenv::caseName(info.param.why); });

TEST_F(CanTest, NcdDriverWithoutChannelsPointsToTheConfigurationProgram) {
    ASSERT_EQ(gtalSetInterface(lib("nexdrvms_nochan.so").c_str(), "NoChannel", 0), 1);
    EXPECT_EQ(gtalBoardInit(), 0);
    // m_prompts.count counts the prompts whose text contains the given string. Exactly one of them
    // must name the configuration program.
    EXPECT_EQ(m_prompts.count("nexcanconf.exe"), 1u);
}

TEST_F(CanTest, VersionRecordIsNeverWrittenBeyondItsSize) {
    ASSERT_EQ(gtalSetInterface(lib("PCAN_USB.so").c_str(), "V", 0), 1);
    ASSERT_EQ(gtalBoardInit(), 1);

    // The buffer is 16 bytes longer than the record and is filled with 0xAB. Setting size to 4
    // allows only the first four bytes to change, so every byte from index 4 to the end must still
    // read 0xAB.
    unsigned char raw[sizeof(DriverVersionInfo) + 16];
    std::memset(raw, 0xAB, sizeof raw);
    auto* v = reinterpret_cast<DriverVersionInfo*>(raw);
    v->size = 4;
    EXPECT_EQ(gtalGetVersion(v), 1);
    EXPECT_EQ(v->size, 4u);
    for (size_t i = 4; i < sizeof raw; ++i)
        ASSERT_EQ(raw[i], 0xAB) << "byte " << i;

    // A size of 200 is larger than GTAL_VERSIONINFO_MAX. The call clamps the size field to the
    // maximum and fills the record, while the neighbouring record (0xCD) stays untouched.
    DriverVersionInfo big[2]{};
    big[0].size = 200;
    std::memset(&big[1], 0xCD, sizeof big[1]);
    EXPECT_EQ(gtalGetVersion(&big[0]), 1);
    EXPECT_EQ(big[0].size, GTAL_VERSIONINFO_MAX);
    EXPECT_EQ(big[0].version[0], 522u);
    // The second version word packs major * 256 + minor, so version 2.3 gives 2 * 256 + 3 = 515.
    EXPECT_EQ(big[0].version[1], 2u * 256u + 3u); // "PCAN_USB 2.3"
    EXPECT_STREQ(big[0].interfaceTypeName, "Peak Dongle Interface");
    ASSERT_NE(big[0].driverName, nullptr);
    EXPECT_EQ(std::string(big[0].driverName).rfind("PCAN-USB Dongle PCAN_USB 2.3 (", 0), 0u) << big[0].driverName;
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&big[1])[0], 0xCD);
}

// The found-interface list is filled only when the size covers it: at GTAL_VERSIONINFO_MAX it is,
// and 8 bytes less leaves it null while the interface name is still written.
TEST_F(CanTest, TestDriverFillsTheFoundListOnlyWhenTheRecordHoldsIt) {
    DriverVersionInfo full{};
    full.size = GTAL_VERSIONINFO_MAX;
    EXPECT_EQ(gtalTestDriver(lib("PCAN_USB.so").c_str(), "T", 0, &full), 1);
    ASSERT_NE(full.foundInterfaces[0], nullptr);
    EXPECT_STREQ(full.foundInterfaces[0], "Peak Dongle Interface");
    EXPECT_EQ(full.foundInterfaces[1], nullptr);
    EXPECT_STREQ(full.interfaceTypeName, "Peak Dongle Interface");

    DriverVersionInfo shorter{};
    shorter.size = GTAL_VERSIONINFO_MAX - 8;
    // The list is zeroed so that any pointer written into the shorter record would show up at 322.
    std::memset(shorter.foundInterfaces, 0, sizeof shorter.foundInterfaces);
    EXPECT_EQ(gtalTestDriver(lib("PCAN_USB.so").c_str(), "T", 0, &shorter), 1);
    EXPECT_EQ(shorter.foundInterfaces[0], nullptr);
    EXPECT_STREQ(shorter.interfaceTypeName, "Peak Dongle Interface");

    DriverVersionInfo none{};
    none.size = GTAL_VERSIONINFO_MAX;
    EXPECT_EQ(gtalTestDriver(lib("PCAN_USB_noread.so").c_str(), "T", 0, &none), 0);
    EXPECT_EQ(none.foundInterfaces[0], nullptr);
    // A null record makes gtalTestDriver return 0 even for a library that works.
    EXPECT_EQ(gtalTestDriver(lib("PCAN_USB.so").c_str(), "T", 0, nullptr), 0);
}

TEST_F(CanTest, TalBoardInitWithoutDriverEntryWarnsAndUsesTheMakersDriver) {
    // This program's own instance looks for the driver next to the test
    // program, where there is none; the instance in the library folder
    // finds it (SelfLoad tests).
    talBoardInit();
    // Exactly one prompt is shown, and the default driver name is written back into the GTALSIM
    // section, as 341 checks.
    ASSERT_EQ(m_prompts.boxes.size(), 1u);
    EXPECT_EQ(m_prompts.boxes[0].text, "Error in duzuva.ini in section [GTALSIM]:\nEntry 'Driver' not found.\n\n"
                                       "Use default Orvane driver nexdrvms.dll.");
    EXPECT_EQ(m_prompts.boxes[0].caption, "Orvane Generic CAN Driver");
    EXPECT_EQ(readIni("GTALSIM", "Driver"), "nexdrvms.dll");
}

TEST_F(CanTest, TalBoardInitThatFindsNoBackendLeavesTheFoundEntriesAtDash) {
    writeIni("GTALSIM", "Driver", lib("PCAN_USB_noread.so"));
    // The stale values must be replaced by "-", so that after a failed search neither entry still
    // describes an earlier find.
    writeIni("GTALSIM", "FoundDriver", "stale");
    writeIni("GTALSIM", "FoundInterface", "stale");
    EXPECT_EQ(talBoardInit(), 0);
    EXPECT_EQ(readIni("GTALSIM", "FoundDriver"), "-");
    EXPECT_EQ(readIni("GTALSIM", "FoundInterface"), "-");
    EXPECT_EQ(talError(1), 3016);
}

TEST_F(CanTest, TalBoardInitWithAFailingDriverTestWritesNoFoundDriver) {
    ASSERT_TRUE(startHub());
    writeIni("GTALSIM", "Driver", lib("taldrvsim_initfail.so"));
    EXPECT_EQ(talBoardInit(), 0);
    EXPECT_EQ(readIni("GTALSIM", "FoundDriver"), "-");
    EXPECT_EQ(readIni("GTALSIM", "FoundInterface"), "-");
}

// The port-driver family's answers do not depend on any back-end: driver type 17, section GTALSIM
// and version word 0x0100. A null version pointer gives 0.
TEST_F(CanTest, PortDriverFamilyFixedAnswers) {
    TalVersion v{};
    EXPECT_EQ(talDriverType(), 17);
    EXPECT_STREQ(talDriverName(), "Quorvex TALDRV32 V1 simulation on base of GTALDRV");
    EXPECT_STREQ(talGetIniSectionName(), "GTALSIM");
    EXPECT_EQ(talGetVersion(&v), 1);
    EXPECT_EQ(v.word[0], 0x0100);
    EXPECT_EQ(v.word[1], 0);
    EXPECT_EQ(talGetVersion(nullptr), 0);
}

struct BaudRow {
    // `writtenBack` is the GTALSIM Baudrate entry after MeasureInit.
    const char* text;         // nullptr: no entry
    const char* expectedKbit; // what the port driver is told
    const char* writtenBack;
};

class TalBaudrate : public CanTest, public ::testing::WithParamInterface<BaudRow> {};

// The text is read as a C integer literal: decimal "500", hexadecimal "0x7D" = 125, octal "0372" =
// 3*64 + 7*8 + 2 = 250. "abc" does not parse and falls back to 125 without a prompt. Only a
// missing entry prompts, and it then gets "125" written back.
TEST_P(TalBaudrate, TextIsParsedAsAnIntegerLiteralAndWrittenBackUnchanged) {
    ASSERT_TRUE(startHub());
    writeIni("GTALSIM", "Driver", lib("taldrvsim.so"));
    if (GetParam().text)
        writeIni("GTALSIM", "Baudrate", GetParam().text);
    ASSERT_EQ(talBoardInit(), 1);
    // Only a non-zero handle from talLock goes on to MeasureInit.
    uint32_t h = talLock();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(talMeasureInit(h), 1);
    // The port-driver back-end passes the rate on through its section.
    EXPECT_EQ(readIni("TALSIM", "Baudrate"), GetParam().expectedKbit);
    EXPECT_EQ(readIni("GTALSIM", "Baudrate"), GetParam().writtenBack);
    EXPECT_EQ(m_prompts.count("Entry 'Baudrate' not found."), GetParam().text ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Texts, TalBaudrate,
                         ::testing::Values(BaudRow{"500", "500", "500"}, BaudRow{"0x7D", "125", "0x7D"},
                                           BaudRow{"abc", "125", "abc"}, BaudRow{"0372", "250", "0372"},
                                           BaudRow{nullptr, "125", "125"}),
                         [](const auto& info) {
                             return info.param.text ? "text_" + testenv::caseName(info.param.text)
                                                    : std::string("no_entry");
                         });

// The Special section's Baudrate 500000 replaces the 125000 and 250000 passed to gtalMeasureInit.
// Each call prompts once and writes the 500 kbit registers 0x00/0x1C, the same word PeakTiming
// lists for 500000.
TEST_F(CanTest, SpecialBaudrateOverridesEveryRateByValueButNotByRegisters) {
    ASSERT_TRUE(startHub());
    writeIni("Special", "Baudrate", "500000");
    ASSERT_EQ(gtalSetInterface(lib("PCAN_USB.so").c_str(), "S", 0), 1);
    ASSERT_EQ(gtalBoardInit(), 1);
    uint32_t h = gtalLock();
    EXPECT_EQ(gtalMeasureInit(h, 125000), 1);
    EXPECT_EQ(readIni("PCANLightDongle", "BTR0"), "0x0");
    EXPECT_EQ(readIni("PCANLightDongle", "BTR1"), "0x1c");
    EXPECT_EQ(gtalMeasureInit(h, 250000), 1);
    EXPECT_EQ(m_prompts.count("Baudrate is set to 500000 Baud (like specified in DUZUVA.INI)"), 2u);
    // Explicit register values bypass the override: BTR0 becomes the 0x03 that was passed, and no
    // third prompt appears.
    EXPECT_EQ(gtalMeasureInitBtr(h, 0x03, 0x1c), 1);
    EXPECT_EQ(readIni("PCANLightDongle", "BTR0"), "0x3");
    EXPECT_EQ(m_prompts.count("Baudrate is set to"), 2u);
}

TEST_F(CanTest, DebugTraceIsWrittenOnlyWhenSwitchedOn) {
    ASSERT_EQ(gtalSetInterface(lib("PCAN_USB.so").c_str(), "D", 0), 1);
    ASSERT_EQ(gtalBoardInit(), 1);
    EXPECT_EQ(testenv::readFile(gtal::DebugTrace::path()), "");
    // The back-end is shut down before the switch is written. With it still running, the next
    // initialisation would answer from the latch shown at 214 instead of loading again.
    gtalShutDown();
    writeIni("DEBUG", "Print", "1");
    ASSERT_EQ(gtalSetInterface(lib("PCAN_USB.so").c_str(), "D", 0), 1);
    ASSERT_EQ(gtalBoardInit(), 1);
    std::string trace = testenv::readFile(gtal::DebugTrace::path());
    EXPECT_NE(trace.find("OIFPEAKDRV\tgtalBoardInit: Load library "), std::string::npos) << trace;
}

TEST_F(CanTest, TraceFileOfAnEarlierDayIsDeletedAtLoadAndTodaysGetsANewStartLine) {
    std::string path = gtal::DebugTrace::path();
    ASSERT_TRUE(testenv::writeFile(path, "old\n"));
    // The trace file's times are set three days back so that examineAtLoad treats it as a file
    // from an earlier day.
    struct utimbuf old {};
    old.actime = old.modtime = std::time(nullptr) - 3 * 24 * 3600;
    ASSERT_EQ(::utime(path.c_str(), &old), 0);
    gtal::DebugTrace::examineAtLoad();
    struct stat st {};
    // A non-zero stat result means the old file was deleted, not emptied.
    EXPECT_NE(::stat(path.c_str(), &st), 0);

    ASSERT_TRUE(testenv::writeFile(path, "today\n"));
    gtal::DebugTrace::examineAtLoad();
    std::string text = testenv::readFile(path);
    // Today's file keeps its content and gets a blank line and a start banner appended. The banner
    // ends in a space, eleven asterisks and two newlines, which is the 14 characters compared at
    // 447.
    EXPECT_EQ(text.rfind("today\n\n******** New Start at ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 14), " ***********\n\n");
}

TEST_F(CanTest, InternalChecksAreReportedWhetherOrNotTheTraceIsOn) {
    // Tracing is switched off so the test shows that the assertion is still logged to the trace
    // file and shown in one prompt.
    gtal::DebugTrace::setEnabled(false);
    EXPECT_FALSE(GTAL_ASSERT(1 == 2));
    std::string text = testenv::readFile(gtal::DebugTrace::path());
    EXPECT_NE(text.find("\n!!! assert 1 == 2 "), std::string::npos) << text;
    ASSERT_EQ(m_prompts.boxes.size(), 1u);
    EXPECT_EQ(m_prompts.boxes[0].caption, "Orvane GTAL Driver");
    EXPECT_EQ(m_prompts.boxes[0].text.rfind("Assertion failed: 1 == 2 ", 0), 0u);
}

TEST(GtalErrorTexts, CodesKeepTheirTextsByteForByte) {
    struct Row {
        int32_t code;
        const char* text;
    };
    // Texts are compared exactly. A null row requires errorText to return a null pointer, as for
    // 3016 and 455.
    const Row rows[] = {{1, "RX queue empty"},
                        {15, "Driver is already intiailized"},
                        {100, "Uknown send identifier (FullCAN)"},
                        {101, "RX queue overrun"},
                        {102, "CAN controller BUS OFF"},
                        {106, "Fireware cannot acces controller"},
                        {502, "Error during file access"},
                        {3016, nullptr},
                        {455, nullptr},
                        {3013, "CARDINST not called"}};
    for (const Row& r : rows) {
        const char* t = gtal::errorText(r.code);
        if (r.text)
            EXPECT_STREQ(t, r.text) << r.code;
        else
            EXPECT_EQ(t, nullptr) << r.code;
    }
}

} // namespace

namespace {

using cantest::CanTest;

// A client that ends without gtalShutDown: the drivers' own threads are
// ended when their libraries are finalised, and the library does not call
// into them afterwards (a fault here aborts the child under the sanitizers).
TEST_F(CanTest, ProcessEndWithoutShutDownIsClean) {
    // The trace-off setting and a hub are in place before each child forks, so every child uses
    // the same bus.
    ASSERT_TRUE(startHub());
    // The "fast" death-test style forks the child directly from this process, so each child
    // inherits the hub connection settings and profile of this test.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Each driver runs in its own child. Early setup failures use _Exit with codes 2 or 3, which
    // skip finalisation and show which step failed. Only std::exit runs the library finalisers
    // under test, and it must give 0.
    for (const char* driver : {"PCAN_USB.so", "nexdrvms.so", "taldrvsim.so", "softcan.so"}) {
        std::string path = lib(driver);
        EXPECT_EXIT(
            {
                writeIni("AC2", "Baudrate125", "0x03,0x1c");
                if (!gtalSetInterface(path.c_str(), "Exit", 0) || !gtalBoardInit())
                    std::_Exit(2);
                uint32_t h = gtalLock();
                if (!gtalMeasureInit(h, 125000) || !gtalMeasureStart(h))
                    std::_Exit(3);
                CanMessage m = cantest::frame(0x1, {1});
                gtalSendMessage(h, &m);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << driver;
    }
}

} // namespace
