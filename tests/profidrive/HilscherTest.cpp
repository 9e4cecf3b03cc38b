// The Hilscher CIF binding against the simulated CIF32DLL.so and its
// simulated PROFIBUS line: the start with its traces, the bus scan, the
// diagnostics and configuration texts, every failure of the start, the
// parameter channel (class 1 and class 2) with the line's fault knobs, the
// cyclic exchange, and the time-out that no error code can be taken for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "profidrive/profibus/hilscher/HilscherTexts.h"
#include "profidrive/profibus/hilscher/ProfibusDP.h"
#include "profidrive/profibus/ProfibusMaster.h"
#include "profidrive/od/PROFIdriveODHilscher.h"
#include "profidrive/od/PROFIdriveEntry.h"
#include "settings/Language.h"
#include "support/TestEnv.h"
#include "trace/Error.h"
#include "trace/Trace.h"
#include "support/TraceText.h"

using namespace profidrive;

namespace {

// One trace file for the process (the trace opens once); each test reads
// what was written after its start.
const std::string& traceFile() {
    static testenv::TempDir dir;
    static const std::string path = dir.file("ProfibusDP.log");
    return path;
}

std::vector<std::string> g_prompts;

// What the error record adds to the text of a fatal error.
constexpr const char* kFatalMark = " (FATAL) ";

class Hilscher : public ::testing::Test {
protected:
    testenv::TempDir dir;
    std::unique_ptr<testenv::ScopedEnv> simEnv;
    plat::RegistryStore store{dir.file("registry.reg")};
    plat::HeadlessPrompts prompts{[](const std::string& line) { g_prompts.push_back(line); }};
    size_t traceStart = 0;
    std::unique_ptr<ProfibusDP> dp;

    void SetUp() override {
        OpenTrace(traceFile());
        SetTraceLevel(3);
        traceStart = testenv::readFile(traceFile()).size();
        CError::Reset();
        g_language = 0;
        g_prompts.clear();
        plat::setPrompts(&prompts);
        ASSERT_TRUE(store.createKey(kCifDriverKey));
        useLine("");
    }
    void TearDown() override {
        dp.reset();
        plat::setPrompts(nullptr);
    }

    // The line's configuration; "" for none (the default line).
    void useLine(const std::string& text) {
        simEnv.reset();
        if (text.empty()) {
            simEnv = std::make_unique<testenv::ScopedEnv>("TAMSEL_PROFIBUS_SIM", "");
            return;
        }
        ASSERT_TRUE(testenv::writeFile(dir.file("line.conf"), text));
        simEnv = std::make_unique<testenv::ScopedEnv>("TAMSEL_PROFIBUS_SIM", dir.file("line.conf"));
    }

    ProfibusDP& master(const std::string& folder = testenv::libDir(), plat::Clock* clock = nullptr) {
        dp = std::make_unique<ProfibusDP>(folder, clock, &store);
        ProfibusDP::Timing t;
        t.getMessageMs = 300; // a board that does not answer: fail soon
        t.putMessageMs = 300;
        dp->SetTiming(t);
        return *dp;
    }

    ProfibusDP& started(uint8_t cls = 2, uint8_t address = 5) {
        ProfibusDP& m = master();
        EXPECT_TRUE(m.StartMaster()) << CError::GetErrText();
        m.SetSlaveAddress(address);
        m.SetConnectionClass(cls);
        if (cls == 2) {
            EXPECT_TRUE(ProfibusDP::InitiateSucceeded(m.msac2Initiate(address)));
        }
        return m;
    }

    std::string trace() const { return testenv::readFile(traceFile()).substr(traceStart); }
    size_t tracedTimes(const std::string& line) const {
        const std::string text = trace(), what = testenv::traceFileForm(line);
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    bool traced(const std::string& line) const {
        return trace().find(testenv::traceFileForm(line)) != std::string::npos;
    }

    // Reads one value through the parameter channel; nothing on failure.
    std::optional<uint32_t> readValue(ProfibusDP& m, uint16_t pnu, uint32_t* resultOut = nullptr) {
        uint8_t buffer[kRequestBufferBytes] = {};
        uint8_t length = 0;
        EXPECT_TRUE(makeReadValueRequest(buffer, pnu, 0, length, 0));
        const uint32_t r = m.doSyncDPV1Request(buffer, length, ProfibusDP::kExchangeTimeoutMs);
        if (resultOut)
            *resultOut = r;
        if (!ReadAccepted(m, r, buffer, length, 0))
            return std::nullopt;
        uint32_t v = 0;
        const size_t size = ResponseValueBytes(buffer[4]);
        for (size_t i = 0; i < size; ++i)
            v = (v << 8) | buffer[6 + i];
        return v;
    }

    uint32_t writeWord(ProfibusDP& m, uint16_t pnu, uint16_t value, bool* accepted = nullptr) {
        uint8_t buffer[kRequestBufferBytes] = {};
        uint8_t length = 0;
        EXPECT_TRUE(makeWriteRequest(buffer, pnu, 0, 1, &value, sizeof value, kFormatWord, length, 0));
        const uint32_t r = m.doSyncDPV1Request(buffer, length, ProfibusDP::kExchangeTimeoutMs);
        if (accepted)
            *accepted = ChangeAccepted(m, r, buffer, length);
        return r;
    }
};

// Positions of the lines in the trace, which must come in this order.
void expectInOrder(const std::string& trace, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = trace.find(testenv::traceFileForm(line), at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << testing::PrintToString(line) << "\n"
                                            << trace;
        at = found + 1;
    }
}

} // namespace

TEST_F(Hilscher, StartTracesEveryStepAndFindsTheDefaultSlave) {
    ProfibusDP& m = master();
    ASSERT_TRUE(m.StartMaster()) << CError::GetErrText();
    EXPECT_EQ(CError::GetErrNum(), 0);
    EXPECT_EQ(m.BoardNumber(), 0);
    expectInOrder(trace(), {
                               "\n******** START PROFIBUS DP. Startzeit: ",
                               "\r\nCIF32DLL.so erfolgreich geladen",
                               "\nBoardInfo: Driver Version: ",
                               "\nDP Master Board gefunden: Board Number=0\n",
                               "\r\nWarmstart durchgeführt",
                               "\r\nDPM_STATE:  OPERATE ",
                               "\n***** TEILNEHMER 5 MIT IDENTNUMMER A7CH GEFUNDEN *****",
                               "\r\nbStation_Non_Existent=0",
                               "\r\nbMaster_Add=1",
                               "\nConfig-Daten für Slave 5:aa 6b ",
                           });
    EXPECT_FALSE(traced("Kein DP Slave gefunden"));
    EXPECT_EQ(m.GetNumberOfDevices(), 1);
    EXPECT_EQ(m.GetDevice(0), 5);
    EXPECT_EQ(m.GetDevice(1), kNoDevice);
    EXPECT_EQ(m.GetDevice(-1), kNoDevice);
    m.shutDown();
    EXPECT_TRUE(traced("\r\nProfibusDP::shutDownDP(). boardNumber = 0x0000"));
    EXPECT_EQ(m.BoardNumber(), kNoBoard);
}

TEST_F(Hilscher, TakesTheFirstBoardWithDpMasterFirmwareAndScansAddressesUpTo125) {
    useLine("[board 0]\nfirmware = ASi-MAST\n"
            "[slave 4]\n"
            "[board 1]\nfirmware = \"DPM     \"\nmaster-address = 2\n"
            "[slave 3]\nident = 0x1234\nconfig = 0xF3 0xAA 0x6B\n"
            "[slave 7]\n"
            "[slave 9]\nknob = absent\n"
            "[slave 125]\n"
            "[slave 126]\n"
            "[board 2]\nfirmware = PB-COMBI\n[slave 8]\n");
    ProfibusDP& m = master();
    ASSERT_TRUE(m.StartMaster()) << CError::GetErrText();
    EXPECT_EQ(m.BoardNumber(), 1);
    EXPECT_TRUE(traced("\nDP Master Board gefunden: Board Number=1\n"));
    EXPECT_FALSE(traced("Board Number=2"));
    ASSERT_EQ(m.GetNumberOfDevices(), 3);
    EXPECT_EQ(m.GetDevice(0), 3);
    EXPECT_EQ(m.GetDevice(1), 7);
    EXPECT_EQ(m.GetDevice(2), 125);
    EXPECT_TRUE(traced("\n***** TEILNEHMER 3 MIT IDENTNUMMER 1234H GEFUNDEN *****"));
    EXPECT_TRUE(traced("\nConfig-Daten für Slave 3:f3 aa 6b "));
    EXPECT_EQ(m.GetDeviceConfig(3), "CFG DATA : 0xf3 0xaa 0x6b ");
    EXPECT_EQ(m.GetDeviceConfig(7), "CFG DATA : 0xaa 0x6b ");
}

TEST_F(Hilscher, DiagnosticsTextIsExact) {
    useLine("[slave 5]\nknob = diag 1 0x04 0x0D 0x80\n");
    ProfibusDP& m = master();
    ASSERT_TRUE(m.StartMaster()) << CError::GetErrText();
    EXPECT_EQ(m.GetDeviceDiagnostics(5), "***** DIAGNOSE für Slave 5 (IDENTNUMMER A7CH)  *****"
                                         "\r\nbStation_Non_Existent=0"
                                         "\r\nbStation_Not_Ready=0"
                                         "\r\nbCfg_Fault=1"
                                         "\r\nbExt_Diag=0"
                                         "\r\nnbNot_Supported=0"
                                         "\r\nbInvalid_Response=0"
                                         "\r\nbPrm_Fault=0"
                                         "\r\nbMaster_Lock=0"
                                         "\r\nbPrm_Req=1"
                                         "\r\nbStat_Diag=0"
                                         "\r\nbTrue=1"
                                         "\r\nbWd_On=1"
                                         "\r\nbFreeze_Mode=0"
                                         "\r\nbSync_Mode=0"
                                         "\r\nbDeactivated=0"
                                         "\r\nbExt_Diag_Overflow=1"
                                         "\r\nbMaster_Add=1");
    EXPECT_EQ(m.GetDeviceDiagnostics(6), "");
    EXPECT_EQ(m.GetDeviceConfig(5), "CFG DATA : 0xaa 0x6b ");
}

TEST_F(Hilscher, ABusWithoutSlavesIsAStartWithAnEmptyList) {
    useLine("[board 0]\n");
    ProfibusDP& m = master();
    ASSERT_TRUE(m.StartMaster()) << CError::GetErrText();
    EXPECT_TRUE(traced("\r\nKein DP Slave gefunden\n"));
    EXPECT_EQ(m.GetNumberOfDevices(), 0);
    EXPECT_EQ(m.GetDevice(0), kNoDevice);
}

struct StartFailure {
    const char* name;
    const char* line;   // the line's configuration ("" default)
    const char* folder; // library folder below lib/ ("" the real one, "-" an empty folder)
    bool withKey;
    int error;
    const char* text;
    const char* traceLine; // "" for none
};

class HilscherStartFailure : public Hilscher, public testing::WithParamInterface<StartFailure> {};

TEST_P(HilscherStartFailure, IsFatalWithItsNumberAndText) {
    const StartFailure& c = GetParam();
    useLine(c.line);
    if (!c.withKey) {
        ASSERT_TRUE(store.deleteKey(kCifDriverKey));
    }
    std::string folder = testenv::libDir();
    if (std::string(c.folder) == "-")
        folder = dir.file("nolib");
    else if (*c.folder)
        folder += std::string("/") + c.folder;
    ProfibusDP& m = master(folder);
    EXPECT_FALSE(m.StartMaster());
    EXPECT_EQ(CError::GetErrNum(), c.error);
    EXPECT_TRUE(CError::IsFatal());
    EXPECT_EQ(CError::GetErrText(), std::string(c.text) + kFatalMark);
    if (*c.traceLine) {
        EXPECT_TRUE(traced(c.traceLine)) << trace();
    }
    EXPECT_EQ(m.GetNumberOfDevices(), 0);
    m.shutDown();
    m.FreeDll();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HilscherStartFailure,
    testing::Values(
        StartFailure{"no_registry_key", "", "", false, 15, "Hilscher CIF Device  Treiber nicht korrekt installiert.",
                     ""},
        StartFailure{"no_library", "", "-", true, 15, "Datei nicht gefunden: CIF32DLL.so", ""},
        StartFailure{"function_missing", "", "broken/cif-noopen", true, 16,
                     "GetProcAddress für DevOpenDriver liefert NULL", ""},
        StartFailure{"driver_does_not_open", "", "broken/cif-openfail", true, 3,
                     "DevOpenDriver . Fehlercode = -30 (Gerätetreiber konnte nicht geöffnet werden)", ""},
        StartFailure{"no_dp_firmware", "[board 0]\nfirmware = ASi-MAST\n", "", true, 25,
                     "Board nicht gefunden:  Hilscher PROFIBUS Master  CIF-PB", "\nKein DP Master Board gefunden "},
        StartFailure{"no_board", "[board 0]\nknob = no-board\n", "", true, 25,
                     "Board nicht gefunden:  Hilscher PROFIBUS Master  CIF-PB", "\nKein DP Master Board gefunden "},
        StartFailure{"warm_start_fails", "[board 0]\nknob = reset-fails 1\n", "", true, 3,
                     "DevReset . Fehlercode = -20 (Treiber benötigt länger als Timeout-Intervall in DevReset())",
                     "\nWarmstart (DevReset()) fehlgeschlagen: -20 (Treiber benötigt länger als Timeout-Intervall in "
                     "DevReset())\n"},
        StartFailure{"board_does_not_answer", "[board 0]\nknob = no-answer\n", "", true, 3,
                     "DevGetMessage . Fehlercode = -18 (Keine Message während des Timeout-Intervalls empfangen)", ""},
        StartFailure{"board_takes_no_message", "[board 0]\nknob = put-fails\n", "", true, 3,
                     "DevPutMessage . Fehlercode = -17 (Keine Message konnte während des Timeout-Intervalls gesendet "
                     "werden)",
                     ""}),
    [](const testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

TEST_F(Hilscher, EnglishTextsOfTheLoadFailures) {
    g_language = 1;
    ASSERT_TRUE(store.deleteKey(kCifDriverKey));
    EXPECT_FALSE(master().StartMaster());
    EXPECT_EQ(CError::GetErrText(), std::string("Hilscher CIF Device  driver not properly installed.") + kFatalMark);
    ASSERT_TRUE(store.createKey(kCifDriverKey));
    CError::Reset();
    EXPECT_FALSE(master(dir.file("nolib")).StartMaster());
    EXPECT_EQ(CError::GetErrText(), std::string("File not found: CIF32DLL.so") + kFatalMark);
}

// Mended: the wait for OPERATE has a limit (10 s), then a fatal error says so.
TEST_F(Hilscher, ABoardThatNeverReachesOperateEndsTheStartAfterTenSeconds) {
    useLine("[board 0]\noperate = no\n");
    plat::ManualClock clock(1000);
    ProfibusDP& m = master(testenv::libDir(), &clock);
    EXPECT_FALSE(m.StartMaster());
    EXPECT_EQ(CError::GetErrNum(), 3);
    EXPECT_TRUE(CError::IsFatal());
    EXPECT_NE(CError::GetErrText().find("OPERATE nicht erreicht innerhalb von 10000 ms"), std::string::npos)
        << CError::GetErrText();
    // The text names the state the board was last seen in (STOP).
    EXPECT_NE(CError::GetErrText().find("(DPM_STATE=0x40)"), std::string::npos) << CError::GetErrText();
    EXPECT_GE(clock.tickMs() - 1000, 10000u);
    EXPECT_LT(clock.tickMs() - 1000, 10100u);
    EXPECT_FALSE(traced("DPM_STATE:  OPERATE"));
}

TEST_F(Hilscher, ABoardThatTakesItsTimeReachesOperate) {
    useLine("[board 0]\noperate-ms = 40\n[slave 5]\n");
    ProfibusDP& m = master();
    ASSERT_TRUE(m.StartMaster()) << CError::GetErrText();
    EXPECT_TRUE(traced("\r\nDPM_STATE:  OPERATE "));
}

TEST_F(Hilscher, InitiateSendsTheSpecifiedRequestAndOpensTheConnection) {
    ProfibusDP& m = master();
    ASSERT_TRUE(m.StartMaster());
    EXPECT_EQ(m.ConnectionAddress(), kNoConnection);
    const uint32_t r = m.msac2Initiate(5);
    EXPECT_EQ(r, 0x00200000u);
    EXPECT_TRUE(ProfibusDP::InitiateSucceeded(r));
    EXPECT_EQ(m.ConnectionAddress(), 5);
    // A slave that is not there: no initiate confirmation.
    EXPECT_FALSE(ProfibusDP::InitiateSucceeded(m.msac2Initiate(9)));
    m.msac2AbortReq(5);
    EXPECT_EQ(m.ConnectionAddress(), kNoConnection);
}

class HilscherClass : public Hilscher, public testing::WithParamInterface<int> {};

TEST_P(HilscherClass, ReadsAndWritesTheDriveModelsParameters) {
    const uint8_t cls = static_cast<uint8_t>(GetParam());
    useLine(std::string("[slave 5]\nclass = ") + std::to_string(cls) + "\n");
    ProfibusDP& m = started(cls);
    EXPECT_EQ(readValue(m, 918), 1u);
    bool accepted = false;
    EXPECT_EQ(writeWord(m, 804, 1234, &accepted), 0u);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(readValue(m, 804), 1234u);
    // A refused change: the drive's own answer, not a transport failure.
    uint8_t buffer[kRequestBufferBytes] = {};
    uint8_t length = 0;
    const uint16_t v = 5;
    ASSERT_TRUE(makeWriteRequest(buffer, 968, 0, 1, &v, sizeof v, kFormatWord, length, 0));
    const uint32_t r = m.doSyncDPV1Request(buffer, length, 500);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(m.GetReturnCodeMeaning(r, buffer, length), kMeaningAnswer);
    EXPECT_FALSE(ChangeAccepted(m, r, buffer, length));
    // Whole arrays in chunks of 10.
    std::vector<uint8_t> values;
    EXPECT_TRUE(ReadAllElements(m, 600, 70, 4, values));
    ASSERT_EQ(values.size(), 280u);
    EXPECT_EQ(values[4 * 69 + 3], static_cast<uint8_t>(69 * 1000));
    EXPECT_TRUE(traced("\nKein Fehler. Request sollte fehlerfrei ausgeführt sein."));
}

INSTANTIATE_TEST_SUITE_P(Classes, HilscherClass, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& info) { return "class" + std::to_string(info.param); });

TEST_F(Hilscher, ASlowSlaveIsPolledUntilItsResponseIsThere) {
    useLine("[slave 5]\ndelay = 40\n");
    ProfibusDP& m = started();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readValue(m, 918), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    // More than one read, and fewer than the limit.
    const auto reads = static_cast<int>(tracedTimes("\r\nWarten auf die DPV1-Antwort von Slave 5 (Lesen "));
    EXPECT_GT(reads, 1);
    EXPECT_LT(reads, 50);
    EXPECT_TRUE(traced("\r\nMSAC1/2_READ Response ohne Daten"));
}

struct KnobCase {
    const char* name;
    const char* knob; // a knob line of slave 5
    uint8_t cls;
    uint32_t result; // the exchange's result word
    int meaning;
    const char* traceLine;
    int reads; // reads made
};

class HilscherKnob : public Hilscher, public testing::WithParamInterface<KnobCase> {};

// Each fault knob of the slave, and what the exchange makes of it.
TEST_P(HilscherKnob, EndsTheExchangeAsTheChannelSays) {
    const KnobCase& c = GetParam();
    useLine(std::string("silent-ms = 5\n[slave 5]\nclass = ") + std::to_string(c.cls) + "\nknob = " + c.knob + "\n");
    plat::ManualClock clock(1000);
    dp = std::make_unique<ProfibusDP>(testenv::libDir(), &clock, &store);
    ProfibusDP::Timing t;
    t.getMessageMs = 100;
    dp->SetTiming(t);
    ProfibusDP& m = *dp;
    ASSERT_TRUE(m.StartMaster()) << CError::GetErrText();
    m.SetSlaveAddress(5);
    m.SetConnectionClass(c.cls);
    if (c.cls == 2) {
        ASSERT_TRUE(ProfibusDP::InitiateSucceeded(m.msac2Initiate(5)));
    }
    std::vector<std::string> texts;
    m.SetStatusCallback([&](const std::string& s) { texts.push_back(s); });
    uint32_t result = 0xDEADBEEF;
    const auto start = std::chrono::steady_clock::now();
    const auto value = readValue(m, 918, &result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(result, c.result) << std::hex << result;
    uint8_t none[1] = {};
    EXPECT_EQ(m.GetReturnCodeMeaning(result, none, 0), c.meaning);
    if (c.meaning != kMeaningTooShort) {
        EXPECT_FALSE(value);
    } else
        EXPECT_EQ(value, 1u);
    if (*c.traceLine) {
        EXPECT_TRUE(traced(c.traceLine)) << trace();
    }
    // The exchange leaves the status text alone; its write and each read
    // are traced.
    EXPECT_TRUE(texts.empty()) << texts.front();
    EXPECT_EQ(tracedTimes("\r\nDPV1-Request an Slave 5 wird gesendet..."), 1u);
    EXPECT_EQ(static_cast<int>(tracedTimes("\r\nWarten auf die DPV1-Antwort von Slave 5 (Lesen ")), c.reads);
    if (c.reads) {
        EXPECT_TRUE(traced(plat::format("\r\nWarten auf die DPV1-Antwort von Slave 5 (Lesen %d von 50)...", c.reads)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, HilscherKnob,
    testing::Values(
        // Answers "no data" on every read: 50 reads, then the time-out.
        KnobCase{"not_ready_always_class2", "not-ready", 2, kTimeoutResult, kMeaningTimeout,
                 "\nTimeout bei Warten auf DPV1 Response", 50},
        KnobCase{"not_ready_always_class1", "not-ready", 1, kTimeoutResult, kMeaningTimeout,
                 "\nTimeout bei Warten auf DPV1 Response", 50},
        // Two reads without data, then the answer.
        KnobCase{"no_data_twice", "no-data 2", 2, 0, kMeaningTooShort, "\r\nMSAC1/2_READ Response ohne Daten", 3},
        // A negative answer with Error_code_1 0xB1 (odd, as is every code
        // that collided with the old time-out bit) is no time-out.
        KnobCase{"negative_class2", "negative always 0x80 0xB1 0x03", 2, 0x03B100FFu, kMeaningTransportFailure,
                 "\nMSAC1/MSAC2_WRITE: Resultat=61931775 (Unbekannter Fehlercode)", 0},
        KnobCase{"negative_class1", "negative always 0x80 0xA9 0x00", 1, 0x00A90036u, kMeaningTransportFailure,
                 "\nMSAC1/MSAC2_WRITE: Resultat=11075638", 0},
        KnobCase{"slave_closes_connection", "close 1", 2, kCifConnectionClosed, kMeaningTransportFailure,
                 "\nMSAC2_Close_ind empfangen!", 0},
        // A slave that is gone: no response, at once.
        KnobCase{"slave_stops_answering", "silent", 1, 0x11, kMeaningTransportFailure,
                 "\nMSAC1/MSAC2_WRITE: Resultat=17 (Slave antwortet nicht (Netzwerk-Problem). Slave DP "
                 "Adresse/Baudrate support prüfen )",
                 0},
        // The board gives no answer to the read: the mailbox wait runs out
        // once and ends the exchange, instead of 50 such waits.
        KnobCase{"mailbox_silent", "mailbox-silent", 2, 0xFFEEu, kMeaningTransportFailure,
                 "\nMSAC1/MSAC2_READ: Keine Message während des Timeout-Intervalls empfangen", 1}),
    [](const testing::TestParamInfo<KnobCase>& info) { return std::string(info.param.name); });

// What the exchange waits for goes to the trace, never to the status text:
// the directory's own text (a refusal, a step of the start-up) stays in
// view, and the views get no message per exchange.
TEST_F(Hilscher, AnExchangeTracesWhatItWaitsForAndLeavesTheStatusText) {
    useLine("[slave 5]\nknob = no-data 2\n");
    ProfibusDP& m = started();
    std::vector<std::string> texts;
    m.SetStatusCallback([&](const std::string& s) { texts.push_back(s); });
    EXPECT_EQ(readValue(m, 918), 1u);
    EXPECT_TRUE(texts.empty()) << texts.front();
    const std::string t = trace();
    size_t at = 0;
    for (const char* line : {"\r\nDPV1-Request an Slave 5 wird gesendet...",
                             "\r\nWarten auf die DPV1-Antwort von Slave 5 (Lesen 1 von 50)...",
                             "\r\nWarten auf die DPV1-Antwort von Slave 5 (Lesen 2 von 50)...",
                             "\r\nWarten auf die DPV1-Antwort von Slave 5 (Lesen 3 von 50)..."}) {
        at = t.find(testenv::traceFileForm(line), at);
        ASSERT_NE(at, std::string::npos) << line;
    }
}

// An answer is taken as soon as a read finds it: the 10 ms pause comes
// between two reads only.
TEST_F(Hilscher, PausesComeBetweenReadsOnly) {
    useLine("[slave 5]\nknob = no-data 2\n");
    plat::ManualClock clock(1000);
    ProfibusDP& m = master(testenv::libDir(), &clock);
    ASSERT_TRUE(m.StartMaster());
    m.SetSlaveAddress(5);
    ASSERT_TRUE(ProfibusDP::InitiateSucceeded(m.msac2Initiate(5)));
    const uint32_t before = clock.tickMs();
    EXPECT_EQ(readValue(m, 918), 1u);
    EXPECT_EQ(clock.tickMs() - before, 20u);
    const uint32_t again = clock.tickMs();
    EXPECT_EQ(readValue(m, 918), 1u);
    EXPECT_EQ(clock.tickMs() - again, 0u);
}

TEST_F(Hilscher, AClosedConnectionIsGoneUntilTheNextInitiate) {
    useLine("[slave 5]\nknob = close 1\n");
    ProfibusDP& m = started();
    EXPECT_EQ(writeWord(m, 804, 1), kCifConnectionClosed);
    EXPECT_EQ(m.ConnectionAddress(), kNoConnection);
    EXPECT_TRUE(traced("\nMSAC2_Close_ind empfangen!"));
    // Without a connection the board refuses: a configuration error.
    EXPECT_EQ(writeWord(m, 804, 1), 0x81u);
    EXPECT_EQ(CError::GetErrNum(), 32);
    EXPECT_TRUE(CError::IsFatal());
    EXPECT_EQ(CError::GetErrText(),
              std::string("DPV1-Kommunikation auf Host-Seite nicht korrekt konfiguriert oder nicht aktiviert. ") +
                  kFatalMark);
    ASSERT_EQ(g_prompts.size(), 1u);
    EXPECT_NE(g_prompts[0].find("DPV1-Kommunikation auf Host-Seite"), std::string::npos) << g_prompts[0];
    CError::Reset();
    ASSERT_TRUE(ProfibusDP::InitiateSucceeded(m.msac2Initiate(5)));
    bool accepted = false;
    writeWord(m, 804, 2, &accepted);
    EXPECT_TRUE(accepted);
}

TEST_F(Hilscher, ShutDownAbortsTheOpenConnection) {
    ProfibusDP& m = started();
    m.shutDown();
    expectInOrder(trace(), {"\r\nProfibusDP::shutDownDP(). boardNumber = 0x0000", "\r\nMSAC2_Abort: Slave 5"});
    m.FreeDll();
    // Everything released: a second shut-down only traces.
    m.shutDown();
}

TEST_F(Hilscher, CyclicExchangeSkipsThePkwAndReachesTheDrive) {
    useLine("[slave 5]\nconfig = 0xF3 0xAA 0x6B\ntelegram = 100\n");
    ProfibusDP& m = started();
    uint8_t out[22] = {}, in[24] = {};
    out[0] = 0x04; // control word 0x0406
    out[1] = 0x06;
    out[18] = 0x30; // P804 (offset 18) = 0x3039
    out[19] = 0x39;
    ASSERT_EQ(m.DoPZDExchange(out, sizeof out, in, sizeof in), 0);
    EXPECT_EQ(readValue(m, 804), 0x3039u);
    EXPECT_EQ(readValue(m, 967), 0x0406u);
    const auto status = readValue(m, 968);
    ASSERT_TRUE(status);
    ASSERT_EQ(m.DoPZDExchange(out, sizeof out, in, sizeof in), 0);
    EXPECT_EQ((in[0] << 8) | in[1], static_cast<int>(*status));
}

TEST_F(Hilscher, CyclicExchangeFailureIsTracedAndReported) {
    useLine("[board 0]\nknob = io-fails 1\n[slave 5]\n");
    ProfibusDP& m = started();
    uint8_t out[22] = {}, in[24] = {};
    EXPECT_EQ(m.DoPZDExchange(out, sizeof out, in, sizeof in), -23);
    EXPECT_TRUE(traced("\r\nProfibusDP::DoPZDExchange(): FEHLER -23 (Treiber benötigt länger als Timeout-Intervall in "
                       "DevExchangeIO())"));
    EXPECT_EQ(m.DoPZDExchange(out, sizeof out, in, sizeof in), 0);
}

// The time-out result and the error codes of negative answers never meet:
// every Error_code_1 and Error_code_2 with either negative status.
TEST(ProfibusResultWord, NoErrorCodeReadsAsTheTimeout) {
    for (uint16_t status : {uint16_t{0x36}, uint16_t{0xFF}, uint16_t{2}})
        for (unsigned c1 = 0; c1 < 256; ++c1)
            for (unsigned c2 = 0; c2 < 256; c2 += 51) {
                const uint32_t r = ResultWithCodes(status, static_cast<uint8_t>(c1), static_cast<uint8_t>(c2));
                ASSERT_FALSE(IsTimeoutResult(r)) << std::hex << r;
                const uint8_t response[8] = {1, 1, 0, 1, 6, 1, 0, 1};
                ASSERT_EQ(ProfibusReturnCodeMeaning(r, response, 8), kMeaningTransportFailure);
            }
    EXPECT_TRUE(IsTimeoutResult(kTimeoutResult));
    EXPECT_FALSE(IsTimeoutResult(0));
    const uint8_t change[4] = {1, 2, 0, 1};
    const uint8_t read[8] = {1, 1, 0, 1, 6, 1, 0, 1};
    EXPECT_EQ(ProfibusReturnCodeMeaning(kTimeoutResult, read, 8), kMeaningTimeout);
    EXPECT_EQ(ProfibusReturnCodeMeaning(0, change, 4), kMeaningChangeAccepted);
    EXPECT_EQ(ProfibusReturnCodeMeaning(0, read, 8), kMeaningAnswer);
    EXPECT_EQ(ProfibusReturnCodeMeaning(0, read, 3), kMeaningTooShort);
}

struct DiagBit {
    int byte;
    int bit;
    const char* line;
};

// Each bit of the standard diagnostics lands on its own line, and only there.
TEST(ProfibusDiagnostics, EachBitHasItsLine) {
    const DiagBit bits[] = {
        {0, 0, "\r\nbStation_Non_Existent=1"},
        {0, 1, "\r\nbStation_Not_Ready=1"},
        {0, 2, "\r\nbCfg_Fault=1"},
        {0, 3, "\r\nbExt_Diag=1"},
        {0, 4, "\r\nnbNot_Supported=1"},
        {0, 5, "\r\nbInvalid_Response=1"},
        {0, 6, "\r\nbPrm_Fault=1"},
        {0, 7, "\r\nbMaster_Lock=1"},
        {1, 0, "\r\nbPrm_Req=1"},
        {1, 1, "\r\nbStat_Diag=1"},
        {1, 2, "\r\nbTrue=1"},
        {1, 3, "\r\nbWd_On=1"},
        {1, 4, "\r\nbFreeze_Mode=1"},
        {1, 5, "\r\nbSync_Mode=1"},
        {1, 7, "\r\nbDeactivated=1"},
        {2, 7, "\r\nbExt_Diag_Overflow=1"},
    };
    for (const DiagBit& b : bits) {
        uint8_t bytes[6] = {};
        bytes[b.byte] = static_cast<uint8_t>(1u << b.bit);
        const std::string text = DiagnosticsLines(DecodeDiagnostics(bytes, 6));
        EXPECT_NE(text.find(b.line), std::string::npos) << b.line;
        EXPECT_EQ(text.find("=1"), text.find(b.line) + std::strlen(b.line) - 2) << text;
    }
    const uint8_t ident[6] = {0, 0, 0, 0x7E, 0xAB, 0xCD};
    EXPECT_EQ(DiagnosticsText(DiagnosticsHeading::Siemens, 126, DecodeDiagnostics(ident, 6)).substr(0, 41),
              "***** DIAG for Slave 126 (IDENT ABCDH)  *");
    EXPECT_NE(DiagnosticsLines(DecodeDiagnostics(ident, 6)).find("\r\nbMaster_Add=126"), std::string::npos);
    // A short answer reads as zeros.
    EXPECT_EQ(DecodeDiagnostics(ident, 2).ident, 0);
    EXPECT_EQ(ConfigText(nullptr, 0), "CFG DATA : ");
}

TEST(ProfibusSlaveList, KeepsOrderLimitsAndConfigBytes) {
    SlaveList list;
    EXPECT_TRUE(list.add(9, 0x1111));
    EXPECT_TRUE(list.add(3, 0x2222));
    EXPECT_TRUE(list.add(9, 0x3333)); // again: the ident is updated
    EXPECT_TRUE(list.add(126, 0x4444));
    EXPECT_FALSE(list.add(127, 0));
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(list.address(0), 9);
    EXPECT_EQ(list.address(1), 3);
    EXPECT_EQ(list.address(3), kNoDevice);
    EXPECT_EQ(list.find(9)->ident, 0x3333);
    std::vector<uint8_t> big(300, 0x11);
    EXPECT_TRUE(list.setConfig(3, big.data(), big.size()));
    EXPECT_EQ(list.find(3)->config.size(), kMaxConfigBytes);
    EXPECT_FALSE(list.setConfig(4, big.data(), 1));
}

struct TextCase {
    int code;
    const char* text;
};

TEST(HilscherTexts, Dpv1Status) {
    const TextCase cases[] = {
        {0, "Kein Fehler. Request sollte fehlerfrei ausgeführt sein."},
        {9, "Slave antwortet nicht, obwohl er sollte."},
        {0x19, "Keine plausible Reaktion vom Slave. Slave arbeitet nicht DPV1-Normkonform"},
        {0x83, "Vorherige Request noch nicht beendet. Auf Ende der noch ausstehenden Request warten"},
        {0x9A, "Unbekannter Kommando-Code msg.b. msg.b korrigieren"},
        {0x100, "Unbekannter Fehlercode"},
        {0xFF, "Unbekannter Fehlercode"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(CifDpv1StatusText(static_cast<uint32_t>(c.code)), c.text) << c.code;
}

TEST(HilscherTexts, ConfigurationErrorsInBothLanguages) {
    g_language = 1;
    EXPECT_EQ(CifConfigErrorText(0x36), "Slave denies access. ");
    EXPECT_EQ(CifConfigErrorText(0x82),
              "DPV1 communication stopped by host due to a slave response containing non conform parameters. ");
    g_language = 0;
    EXPECT_EQ(CifConfigErrorText(0x84), "Datenblocklänge überschreitet konfigurierte Maximallänge. Bitte maximale "
                                        "DPV1-Nachrichtenlänge in SyCON korrigieren.");
    EXPECT_FALSE(CifConfigErrorText(0x83));
    EXPECT_FALSE(CifConfigErrorText(0));
}
