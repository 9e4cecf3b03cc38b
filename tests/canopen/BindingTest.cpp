// The port binding over a library with the tal... set loaded by file
// name, and the PEAK adapter check, both against small stand-in libraries
// that record what they were asked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <string>

#include "canopen/stack/CanopenMaster.h"
#include "canopen/port/PcanCheck.h"
#include "canopen/port/TalCanPort.h"
#include "platform/Clock.h"
#include "platform/DynLib.h"
#include "platform/Profile.h"
#include "SdoTestSupport.h"
#include "support/TestEnv.h"
#include "trace/Error.h"

using namespace canopen;

namespace {

std::string fakes() { return std::getenv("CANOPEN_FAKES_DIR"); }

// Reaches the stand-in port library's recording functions.
class FakeTal {
public:
    explicit FakeTal(const std::string& path) {
        EXPECT_TRUE(m_lib.open(path)) << m_lib.error();
        reset();
    }
    void reset() { m_lib.function<void (*)()>("fakeTalReset")(); }
    std::string log() const { return m_lib.function<const char* (*)()>("fakeTalLog")(); }
    std::vector<CanFrame> sent() const {
        std::vector<CanFrame> out;
        int n = m_lib.function<int (*)()>("fakeTalSentCount")();
        for (int i = 0; i < n; ++i) {
            CanMessage m;
            m_lib.function<int (*)(int, CanMessage*)>("fakeTalSent")(i, &m);
            out.push_back(fromCanMessage(m));
        }
        return out;
    }
    void inject(const CanFrame& f) const {
        CanMessage m = toCanMessage(f);
        m_lib.function<void (*)(const CanMessage*)>("fakeTalInject")(&m);
    }

private:
    plat::DynLib m_lib;
};

class TalBindingTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    plat::ManualClock clock;
    std::string path = fakes() + "/fake_tal/TALDRV32.so";
};

TEST_F(TalBindingTest, CallsTheFunctionSetInItsOrder) {
    FakeTal fake(path);
    TalCanPort port(path, clock);
    port.load();
    ASSERT_TRUE(port.ready());
    EXPECT_EQ(port.loadError(), 0);
    ASSERT_TRUE(port.open(500));
    EXPECT_EQ(plat::ProfileFile(plat::ProfileFile::inWindowsDir("DUZUVA.INI")).getString("GTALSIM", "Baudrate", ""),
              "500");
    CanMessage m = toCanMessage(CanFrame::make(0x123, {1, 2, 3}));
    EXPECT_TRUE(port.send(m));
    fake.inject(CanFrame::make(0x456, {9}));
    CanMessage in{};
    EXPECT_TRUE(port.receive(in, 0));
    EXPECT_EQ(in.id, 0x456u);
    EXPECT_FALSE(port.receive(in, 20)) << "an empty port answers after the wait";
    port.unload();
    EXPECT_FALSE(port.loaded());
    EXPECT_EQ(fake.log(), "talBoardInit talLock talMeasureInit talMeasureStart talMeasureStop talUnlock talShutDown ");
    ASSERT_EQ(fake.sent().size(), 1u);
    EXPECT_EQ(sdotest::Hex(fake.sent()[0]), "123 [3] 01 02 03");
}

TEST_F(TalBindingTest, MissingLibraryIsLoadError17) {
    TalCanPort port(fakes() + "/nowhere/TALDRV32.so", clock);
    port.load();
    EXPECT_EQ(port.loadError(), 17);
    EXPECT_FALSE(port.ready());
    EXPECT_FALSE(port.open(125));
    EXPECT_FALSE(port.send(CanMessage{}));
}

TEST_F(TalBindingTest, MissingFunctionLeavesThePortNotReadyWithoutCallingIt) {
    std::string noError = fakes() + "/fake_tal_noerror/TALDRV32.so";
    FakeTal fake(noError);
    TalCanPort port(noError, clock);
    port.load();
    EXPECT_EQ(port.loadError(), 0);
    EXPECT_FALSE(port.ready());
    EXPECT_EQ(fake.log(), "");
}

TEST_F(TalBindingTest, BoardThatDoesNotInitialiseSendsNothing) {
    testenv::ScopedEnv fail("TAMSEL_TEST_TAL_BOARDINIT_FAILS", "1");
    FakeTal fake(path);
    TalCanPort port(path, clock);
    port.load();
    EXPECT_FALSE(port.ready());
    port.open(125);
    EXPECT_FALSE(port.send(toCanMessage(CanFrame::make(0x100, {1}))));
    EXPECT_TRUE(fake.sent().empty());
}

// The stack over the bound library: boot-up out, an SDO request to its
// own dictionary in, the answer out.
TEST_F(TalBindingTest, StackRunsOverTheBoundLibrary) {
    FakeTal fake(path);
    TalCanPort port(path, clock);
    CanopenMaster master(port, clock);
    master.InitCANopen(2);
    auto pass = [&] { master.StackPass(); };
    for (int i = 0; i < 10; ++i)
        pass();
    ASSERT_EQ(master.ModuleState(), STACK_ENABLED);
    fake.inject(CanFrame::make(0x602, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}));
    for (int i = 0; i < 10; ++i)
        pass();
    auto sent = sdotest::Hex(fake.sent());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "702 [1] 00");
    EXPECT_EQ(sent[1], "582 [8] 43 00 10 00 91 01 00 00");
}

// ---- PEAK adapter check ----------------------------------------------------

struct PcanRow {
    const char* what;
    std::string driver; // [GTALSIM] Driver
    const char* result; // what CAN_Init answers (hex)
    int rc;
    int error; // 0: none recorded
    std::string english;
    std::string log; // the calls the library saw
};

class PcanCheckTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    std::string logFile = env.dir().file("pcan.log");
    testenv::ScopedEnv logEnv{"TAMSEL_TEST_PCAN_LOG", logFile};
    void setDriver(const std::string& driver) {
        plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
        ASSERT_TRUE(ini.writeString("GTALSIM", "Driver", driver));
        ASSERT_TRUE(ini.writeString("PCANLightDongle", "IO_Port", "378"));
        ASSERT_TRUE(ini.writeString("PCANLightDongle", "Interrupt", "7"));
    }
};

TEST_F(PcanCheckTest, ResultsAndTheirErrors) {
    const std::string usb = fakes() + "/fake_pcan_usb/PCAN_USB.so";
    const std::string dongle = fakes() + "/fake_pcan_dongle/PCANLIGHT.so";
    const PcanRow rows[] = {
        {"answered", usb, "0", 0, 0, "", "CAN_Init 0x031c 0\nCAN_Close\n"},
        {"driver missing", usb, "200", -1, 15, " PCAN USB  driver not properly installed. (FATAL) ",
         "CAN_Init 0x031c 0\n"},
        {"hardware", usb, "1400", -2, 25, " PCAN USB  hardware failure. (FATAL) ", "CAN_Init 0x031c 0\n"},
        {"other", usb, "8", -3, 20, " PCAN USB  Error:  CAN_Init() = 0x00000008 (FATAL) ", "CAN_Init 0x031c 0\n"},
        {"dongle", dongle, "0", 0, 0, "", "CAN_Init 0x031c 0 0 0x378 7\nCAN_Close\n"},
        {"dongle failing", dongle, "1C01", -3, 20, " PCAN Dongle  Error:  CAN_Init() = 0x00001c01 (FATAL) ",
         "CAN_Init 0x031c 0 0 0x378 7\n"},
        {"no CAN_Init", fakes() + "/fake_pcan_noinit/PCAN_USB.so", "0", -2, 16,
         "GetProcAddress für CAN_Init liefert NULL (FATAL) ", ""},
        {"no library", fakes() + "/none/PCAN_USB.so", "0", -1, 15,
         "Error loading    " + fakes() + "/none/PCAN_USB.so.  PCAN USB  driver not properly installed. (FATAL) ", ""},
        {"socketcand back-end", "socketcand:127.0.0.1:29536/can0", "0", 0, 0, "", ""},
        {"socketcan back-end", "socketcan:vcan0", "0", 0, 0, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CError::Reset();
        testenv::writeFile(logFile, "");
        setDriver(row.driver);
        testenv::ScopedEnv result("TAMSEL_TEST_PCAN_RESULT", row.result);
        EXPECT_EQ(CheckPcanHardware(fakes(), 1), row.rc);
        EXPECT_EQ(CError::GetErrNum(), row.error);
        if (row.error) {
            EXPECT_TRUE(CError::IsFatal());
            EXPECT_EQ(CError::GetErrText(), row.english);
        }
        EXPECT_EQ(testenv::readFile(logFile), row.log);
    }
}

TEST_F(PcanCheckTest, GermanTexts) {
    setDriver(fakes() + "/fake_pcan_usb/PCAN_USB.so");
    testenv::ScopedEnv result("TAMSEL_TEST_PCAN_RESULT", "8");
    EXPECT_EQ(CheckPcanHardware(fakes(), 0), -3);
    EXPECT_EQ(CError::GetErrText(), " PCAN USB  Fehler:   CAN_Init() = 0x00000008 (FATAL) ");
    CError::Reset();
    setDriver("");
    EXPECT_EQ(CheckPcanHardware(fakes(), 0), -1);
    EXPECT_EQ(CError::GetErrText(),
              "Fehler beim Laden von  .  PCAN Dongle  Treiber nicht korrekt installiert. (FATAL) ");
}

} // namespace

namespace {

// A port held by a static owner (as the process-wide stack is) is still
// loaded when the process exits, after the port library's own static
// objects are gone: letting go of it then must not call into it.
TEST(TalBindingExit, StaticPortSurvivesProcessExit) {
    testenv::IsolatedEnv env;
    std::string real = testenv::libDir() + "/TALDRV32.so";
    if (::access(real.c_str(), R_OK) != 0)
        GTEST_SKIP() << "the CAN driver library is not built";
    plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
    ASSERT_TRUE(ini.writeString("GTALSIM", "Driver", testenv::libDir() + "/PCAN_USB.so"));
    EXPECT_EXIT(
        {
            static plat::SteadyClock clock;
            static TalCanPort port(real, clock);
            port.load();
            port.open(125);
            std::exit(port.loaded() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
