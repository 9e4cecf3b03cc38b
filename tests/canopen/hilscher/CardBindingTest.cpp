// The master card binding against the simulated CIF32DLL.so: a board with
// the CANopen master firmware on a hub of the test's own, with and without
// the simulated drive on it; the start-up, the scan through the card, SDO
// transfers through the mailbox, the diagnostics, and every failure of the
// start-up.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "CardTrace.h"
#include "canopen/hilscher/CANopenHilscher.h"
#include "canopen/od/CANopenOD.h"
#include "canopen/od/SdoCollection.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "settings/Language.h"
#include "sim/bus/HubClient.h"
#include "sim/bus/HubProcess.h"
#include "support/Program.h"
#include "support/TestEnv.h"
#include "support/TraceText.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace {

constexpr int kNode = 5;
constexpr const char* kDriverKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Hilscher GmbH\\CIF Device Driver";
// What the error record adds to the text of a fatal error.
constexpr const char* kFatalMark = " (FATAL) ";
// Board 0 carries the PROFIBUS master, board 1 the CANopen master. The
// card gives a node 200 ms to answer an SDO frame and the tool waits
// longer than that for the card (SetUp): a node of the test's own that
// answers late on a loaded machine still answers in time, and a silent
// one is still given up by the card first.
constexpr const char* kCanopenLine = "timeout canopen-sdo = 200\n"
                                     "[board 0]\n"
                                     "[board 1]\n"
                                     "firmware = \"CANopen Master\"\n";

using cardtest::traceFile;

class CardBinding : public ::testing::Test {
protected:
    uint16_t longerTimeout = 0;
    testenv::IsolatedEnv env;
    plat::RegistryStore store{env.registryPath()};
    tamsel::hub::HubProcess hub;
    std::unique_ptr<testenv::ScopedEnv> hubEnv, lineEnv;
    testenv::Program drive;
    CCANopenOD od;
    std::unique_ptr<CCANopenHilscher> card;
    size_t traceStart = 0;

    void SetUp() override {
        cardtest::openTrace();
        SetTraceLevel(3);
        traceStart = testenv::readFile(traceFile()).size();
        CError::Reset();
        g_language = 1; // English
        ASSERT_TRUE(store.createKey(kDriverKey));
        std::string error;
        ASSERT_TRUE(hub.start(testenv::binDir() + "/tamsel-canhub", {}, &error)) << error;
        hubEnv = std::make_unique<testenv::ScopedEnv>("TAMSEL_CANHUB", hub.address());
        useLine(kCanopenLine);
        longerTimeout = CSDOCollection::LongerTimeout();
        CSDOCollection::SetLongerTimeout(250);
    }

    void TearDown() override {
        CSDOCollection::SetLongerTimeout(longerTimeout);
        card.reset();
        drive.stop();
        hub.stop();
    }

    void useLine(const std::string& text) {
        const std::string path = env.dir().file("line.conf");
        ASSERT_TRUE(testenv::writeFile(path, text));
        lineEnv.reset();
        lineEnv = std::make_unique<testenv::ScopedEnv>("TAMSEL_PROFIBUS_SIM", path);
    }

    void startDrive() {
        ASSERT_TRUE(drive.start({testenv::binDir() + "/tamsel-simdrive", "--canopen", "--node", std::to_string(kNode),
                                 "--hub", hub.address(), "--store", env.dir().file("store.txt")}));
        ASSERT_TRUE(drive.waitFor("ready", 20000)) << drive.all();
    }

    CCANopenHilscher& make(const std::string& folder = testenv::libDir()) {
        card = std::make_unique<CCANopenHilscher>(od, folder, &store);
        return *card;
    }

    CCANopenHilscher& started() {
        CCANopenHilscher& c = make();
        EXPECT_TRUE(c.StartUp()) << CError::GetErrText();
        return c;
    }

    std::string trace() const { return testenv::readFile(traceFile()).substr(traceStart); }
    bool traced(const std::string& line) const {
        return trace().find(testenv::traceFileForm(line)) != std::string::npos;
    }
    // The trace's lines of text in their order.
    size_t tracedAt(const std::string& line) const { return trace().find(testenv::traceFileForm(line)); }

    // Every node asked once: the answers by node (f of each).
    std::map<int, int> scanAll(CCANopenHilscher& c) {
        std::map<int, int> answers;
        uint8_t next = 1;
        plat::Clock& clock = plat::systemClock();
        const uint32_t start = clock.tickMs();
        while ((next < 128 || c.Outstanding() > 0) && clock.tickMs() - start < 30000) {
            if (next < 128)
                next = static_cast<uint8_t>(c.ScanSlaves(next) + 1);
            uint8_t node = 0, f = 0;
            if (c.CheckScanResponseMessage(node, f))
                answers[node] = f;
            else
                clock.sleepMs(1);
        }
        return answers;
    }
};

} // namespace

TEST_F(CardBinding, StartUpFindsTheCanopenBoardAndDownloadsTheBusParameters) {
    CCANopenHilscher& c = started();
    EXPECT_EQ(c.BoardNumber(), 1);
    const size_t found = tracedAt("\n**** CANopen Master Board gefunden: Board Number=1\n");
    const size_t cold = tracedAt("\r\nCOLDSTART executed");
    const size_t empty = tracedAt("\r\nBoard not SyCon configured");
    const size_t bus = tracedAt("\n***** Master Bus Parameter Download successful *****\n");
    ASSERT_NE(found, std::string::npos) << trace();
    EXPECT_LT(found, cold);
    EXPECT_LT(cold, empty);
    EXPECT_LT(empty, bus);
    EXPECT_TRUE(traced("\nFirmwareName : CANopen Master")) << trace();
    EXPECT_TRUE(traced("\nDevOpenDriver(0) == DRV_NO_ERROR"));
    EXPECT_FALSE(CError::IsFatal());
}

TEST_F(CardBinding, ADatabaseOnTheCardIsDeletedAndTheCardColdStartedAgain) {
    useLine(std::string(kCanopenLine) + "knob = database\n");
    started();
    const size_t deleted = tracedAt("\nSyCon database deleted");
    ASSERT_NE(deleted, std::string::npos) << trace();
    EXPECT_LT(deleted, tracedAt("\r\nBoard not SyCon configured"));
    EXPECT_EQ(trace().find(testenv::traceFileForm("\r\nCOLDSTART executed")),
              trace().rfind(testenv::traceFileForm("\r\nCOLDSTART executed"), deleted))
        << "one cold start before the deletion";
    EXPECT_NE(trace().find(testenv::traceFileForm("\r\nCOLDSTART executed"), deleted), std::string::npos)
        << "and one after it";
}

TEST_F(CardBinding, EachFailedStartUpRecordsItsErrorAndReleasesTheLibrary) {
    struct Case {
        const char* name;
        std::string line;
        std::string folder;
        int error;
        std::string text;
    };
    const std::string lib = testenv::libDir();
    const Case cases[] = {
        {"no CANopen board", "[board 0]\n", lib, 3,
         "Board not found:  Hilscher CANopen Master CIF-COM :  . Fehlercode = 0 ()"},
        {"missing function", kCanopenLine, lib + "/broken/cif-nombx", 16,
         "GetProcAddress für DevGetMBXState liefert NULL"},
        {"no library", kCanopenLine, env.dir().path(), 15, "File not found: CIF32DLL.so"},
        // A folder far longer than any fixed path buffer is only not found.
        {"long folder", kCanopenLine, lib + "/" + std::string(5000, 'x'), 15, "File not found: CIF32DLL.so"},
        {"driver does not open", kCanopenLine, lib + "/broken/cif-openfail", 3,
         "DevOpenDriver() :  . Fehlercode = -30 (Gerätetreiber konnte nicht geöffnet werden)"},
        {"cold start fails", std::string(kCanopenLine) + "knob = reset-fails\n", lib, 3,
         "DevReset() :  . Fehlercode = -20 (Treiber benötigt länger als Timeout-Intervall in DevReset())"},
        {"mailbox gives no answer", std::string(kCanopenLine) + "knob = no-answer\n", lib, 3,
         "SendReceiveMessage() :  . Fehlercode = 0 ()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CError::Reset();
        useLine(c.line);
        CCANopenHilscher& b = make(c.folder);
        EXPECT_FALSE(b.StartUp());
        EXPECT_FALSE(b.IsLoaded()) << "the library is released";
        EXPECT_TRUE(CError::IsFatal());
        EXPECT_EQ(CError::GetErrNum(), c.error);
        EXPECT_EQ(CError::GetErrText(), c.text + kFatalMark);
        card.reset();
    }
    EXPECT_TRUE(traced("\r\nKein CANopen Master Board gefunden "));
    EXPECT_TRUE(traced("\nMaster Bus Parameter Download failed (NO_ERROR) ****\n"));
}

TEST_F(CardBinding, WithoutTheInstallationKeyTheDriverCountsAsNotInstalled) {
    ASSERT_TRUE(store.deleteKey(kDriverKey));
    EXPECT_FALSE(make().StartUp());
    EXPECT_EQ(CError::GetErrNum(), 15);
    EXPECT_EQ(CError::GetErrText(), std::string("Hilscher CIF Device  driver not properly installed.") + kFatalMark);
}

TEST_F(CardBinding, TheScanAsksEveryNodeIdWhateverTheNumberOutstanding) {
    startDrive();
    CCANopenHilscher& c = started();
    // Twenty go out; with twenty outstanding nothing more does, and the
    // scan stays where it is instead of jumping past the rest.
    EXPECT_EQ(c.ScanSlaves(1), 20);
    EXPECT_EQ(c.Outstanding(), 20);
    EXPECT_EQ(c.ScanSlaves(21), 20);
    EXPECT_EQ(c.Outstanding(), 20);
    std::map<int, int> answers;
    uint8_t node = 0, f = 0;
    plat::Clock& clock = plat::systemClock();
    for (uint32_t start = clock.tickMs(); answers.size() < 20 && clock.tickMs() - start < 10000;)
        if (c.CheckScanResponseMessage(node, f))
            answers[node] = f;
    ASSERT_EQ(answers.size(), 20u);
    EXPECT_EQ(answers[kNode], 0) << "the drive answers";
    EXPECT_EQ(answers[1], 17) << "no response from the node";
    for (auto [n, code] : scanAll(c))
        answers[n] = code;
    EXPECT_EQ(answers.size(), 127u) << "every node id 1-127 was asked";
    EXPECT_TRUE(traced("\r\nCCANopenHilscher::ScanSlaves():tMsg.device_adr=1 bMsgOutstanding=1"));
}

TEST_F(CardBinding, SdoTransfersThroughTheMailbox) {
    startDrive();
    CCANopenHilscher& c = started();
    std::vector<uint8_t> data(50, 0);
    uint32_t length = 0;
    // A segmented upload: the device name.
    ASSERT_EQ(c.DoSynchSDORequest(kNode, 2, 0x1008, 0, data, length), 0u) << trace();
    EXPECT_EQ(std::string(data.begin(), data.begin() + length), "VPD-480");
    // An expedited download read back.
    std::vector<uint8_t> value = {0x10, 0x27, 0, 0};
    uint32_t four = 4;
    EXPECT_EQ(c.DoSynchSDORequest(kNode, 1, 0x6083, 0, value, four), 0u);
    ASSERT_EQ(c.DoSynchSDORequest(kNode, 2, 0x6083, 0, data, length), 0u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(data[0] | (data[1] << 8), 10000);
    // The slave's abort comes back as its code; a node that is not there
    // is the card's error.
    EXPECT_EQ(c.DoSynchSDORequest(kNode, 2, 0x2FFF, 0, data, length), 0x06020000u);
    EXPECT_EQ(c.DoSynchSDORequest(42, 2, 0x1000, 0, data, length), canopen::cif::kCardError);
    EXPECT_TRUE(traced("\nCCANopenHilscher::DoSynchSDORequest(): tMsg.f=17 (no response from the node, node is not "
                       "present)"))
        << trace();
}

TEST_F(CardBinding, DiagnosticsThatDoNotComeAreNoNodeState) {
    useLine(std::string(kCanopenLine) + "knob = no-diagnostics\n");
    CCANopenHilscher& c = started();
    canopen::cif::SlaveDiagnostics record;
    record.bytes[5] = 99;
    EXPECT_EQ(c.GetSlaveDiagnostics(kNode, &record), "");
    EXPECT_EQ(c.NodeState(), 0) << "a time-out is not read as a node state";
    EXPECT_EQ(record.bytes[5], 99) << "the caller's record is left alone";
    EXPECT_TRUE(traced("\r\nCCANopenHilscher::GetSlaveDiagnostics(): Fehler 0xee bei SendReceiveMessage()")) << trace();
}

TEST_F(CardBinding, TheStartedNodeIsGuardedAndReportedOperational) {
    startDrive();
    CCANopenHilscher& c = started();
    ASSERT_EQ(c.ReinitMaster(kNode), 0) << CError::GetErrText();
    EXPECT_TRUE(traced("\r\nDevReadWriteDPMRaw: abConnStatus[0] = 0x20"));
    EXPECT_TRUE(traced("\r\nWARMSTART executed"));
    // The guarding answers within a few guard times.
    canopen::cif::SlaveDiagnostics record;
    plat::Clock& clock = plat::systemClock();
    for (uint32_t start = clock.tickMs(); clock.tickMs() - start < 10000; clock.sleepMs(50)) {
        c.GetSlaveDiagnostics(kNode, &record);
        if (record.nodeState() == 5)
            break;
    }
    EXPECT_EQ(record.nodeState(), 5);
    EXPECT_TRUE(record.guardActive());
    EXPECT_FALSE(record.nodeNoResponse());
    // The drive goes away: the card reports the node as not responding.
    drive.stop();
    for (uint32_t start = clock.tickMs(); clock.tickMs() - start < 10000; clock.sleepMs(100)) {
        c.GetSlaveDiagnostics(kNode, &record);
        if (record.nodeNoResponse())
            break;
    }
    EXPECT_TRUE(record.nodeNoResponse());
    EXPECT_EQ(c.NodeState(), 1);
}

TEST_F(CardBinding, TransparentSdoTransfersOverSingleFramesOnceTheFilterIsSet) {
    startDrive();
    CCANopenHilscher& c = started();
    const uint16_t answers = 0x580 + kNode;
    ASSERT_TRUE(c.ConfigureCANRxFilter(&answers, 1));
    std::vector<uint8_t> data(50, 0);
    uint32_t length = 0;
    ASSERT_EQ(c.DoSynchSDORequestTransparent(kNode, 2, 0x1008, 0, data, length), 0u) << trace();
    EXPECT_EQ(std::string(data.begin(), data.begin() + length), "VPD-480");
    // An expedited download read back.
    std::vector<uint8_t> value = {0x20, 0x4E, 0, 0};
    uint32_t four = 4;
    EXPECT_EQ(c.DoSynchSDORequestTransparent(kNode, 1, 0x6083, 0, value, four), 0u);
    ASSERT_EQ(c.DoSynchSDORequestTransparent(kNode, 2, 0x6083, 0, data, length), 0u);
    EXPECT_EQ(data[0] | (data[1] << 8), 20000);
    EXPECT_EQ(c.DoSynchSDORequestTransparent(kNode, 2, 0x2FFF, 0, data, length), 0x06020000u);
    // A node that does not answer: the transfer is aborted after 500 ms.
    EXPECT_EQ(c.DoSynchSDORequestTransparent(42, 2, 0x1000, 0, data, length), 0x05040000u);
    EXPECT_TRUE(traced("\r\nDoSynchSDORequestTransparent(): sRet=-18 (Keine Message während des "
                       "Timeout-Intervalls empfangen). Transfer Abort"))
        << trace();
}

// A receive filter the card did not take is answered false and nothing
// more: no error recorded, the card left as it was (the SDO transfers go
// on through the mailbox). A suspended directory's card takes no message,
// so the filter is not set there either, and its answers stay away.
TEST_F(CardBinding, AReceiveFilterTheCardDidNotTakeIsAnsweredFalseAndLeavesTheCardAsItWas) {
    const uint16_t answers = 0x580 + kNode;
    {
        SCOPED_TRACE("card not started");
        CCANopenHilscher& c = make();
        EXPECT_FALSE(c.ConfigureCANRxFilter(&answers, 1));
        EXPECT_EQ(CError::GetErrNum(), 0) << CError::GetErrText();
        EXPECT_TRUE(traced("\nConfigureCANRxFilter() failed (")) << trace();
    }
    {
        SCOPED_TRACE("directory suspended");
        startDrive();
        CCANopenHilscher& c = started();
        od.Suspend();
        EXPECT_FALSE(c.ConfigureCANRxFilter(&answers, 1));
        EXPECT_EQ(CError::GetErrNum(), 0) << CError::GetErrText();
        EXPECT_TRUE(c.IsLoaded());
        std::vector<uint8_t> data(50, 0);
        uint32_t length = 0;
        EXPECT_EQ(c.DoSynchSDORequestTransparent(kNode, 2, 0x1008, 0, data, length), 0x05040000u);
    }
}

namespace {

// A node of the test's own on the card's bus: every SDO request to it is
// kept, and answered with the frame the script makes from it (none when
// the script returns false).
class ScriptedSdoNode {
public:
    using Script = std::function<bool(const CanMessage& request, CanMessage& answer)>;
    // Any number of answers to one request, in order.
    using Answers = std::function<std::vector<std::array<uint8_t, 8>>(const CanMessage& request)>;
    ScriptedSdoNode(const std::string& address, uint8_t node, Script script)
        : ScriptedSdoNode(address, node, [script](const CanMessage& request) {
              CanMessage answer{};
              std::vector<std::array<uint8_t, 8>> out;
              if (script(request, answer)) {
                  out.emplace_back();
                  std::copy_n(answer.data, 8, out.back().begin());
              }
              return out;
          }) {}
    ScriptedSdoNode(const std::string& address, uint8_t node, Answers answers)
        : m_node(node), m_answers(std::move(answers)) {
        tamsel::hub::HubAddress a;
        m_up = tamsel::hub::HubAddress::parse(address, a) && m_client.connect(a, 5000);
        if (m_up)
            m_thread = std::thread([this] { loop(); });
    }
    ~ScriptedSdoNode() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    bool up() const { return m_up; }
    std::vector<CanMessage> requests() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }

private:
    void loop() {
        CanMessage m{};
        while (!m_stop) {
            if (!m_client.receive(m, 20) || m.id != 0x600u + m_node)
                continue;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_requests.push_back(m);
            }
            for (const auto& data : m_answers(m)) {
                CanMessage answer{};
                answer.id = 0x580u + m_node;
                answer.dlc = 8;
                std::copy(data.begin(), data.end(), answer.data);
                m_client.send(answer);
            }
        }
    }

    uint8_t m_node;
    Answers m_answers;
    tamsel::hub::HubClient m_client;
    bool m_up = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<CanMessage> m_requests;
};

} // namespace

// A node whose answers break the protocol ends the transfer at once, with
// the abort frame and code the control's own SDO client would use, however
// long the node would go on.
TEST_F(CardBinding, TransparentSdoRefusesAnswersThatBreakTheProtocol) {
    constexpr uint8_t kOther = 9;
    using Frame = std::array<uint8_t, 8>;
    struct Case {
        const char* name;
        bool upload;
        Frame initiate;                                // answer to the first request
        std::function<Frame(uint8_t request)> segment; // answer to each later request, by its command byte
        uint32_t expected;
    };
    const Case cases[] = {
        {"upload segment with the toggle bit of the one before",
         true,
         {0x40, 0x00, 0x20},
         [](uint8_t r) { return Frame{static_cast<uint8_t>((r & 0x10) ^ 0x10), 1, 2, 3, 4, 5, 6, 7}; },
         0x05030000},
        {"segments without end beyond the caller's room",
         true,
         {0x40, 0x00, 0x20},
         [](uint8_t r) { return Frame{static_cast<uint8_t>(r & 0x10), 1, 2, 3, 4, 5, 6, 7}; },
         0x06070012},
        {"a value longer than its announced size",
         true,
         {0x41, 0x00, 0x20, 0, 10, 0, 0, 0},
         [](uint8_t r) { return Frame{static_cast<uint8_t>((r & 0x10) | 0x01), 1, 2, 3, 4, 5, 6, 7}; },
         0x06070010},
        {"the initiate answer again",
         true,
         {0x40, 0x00, 0x20},
         [](uint8_t) { return Frame{0x40, 0x00, 0x20, 0, 0, 0, 0, 0}; },
         0x05040001},
        {"download segment answered with the wrong toggle bit",
         false,
         {0x60, 0x00, 0x20},
         [](uint8_t r) { return Frame{static_cast<uint8_t>(0x20 | ((r & 0x10) ^ 0x10)), 0, 0, 0, 0, 0, 0, 0}; },
         0x05030000},
    };
    CCANopenHilscher& c = started();
    const uint16_t answers = 0x580 + kOther;
    ASSERT_TRUE(c.ConfigureCANRxFilter(&answers, 1));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        bool first = true;
        ScriptedSdoNode node(hub.address(), kOther, [&](const CanMessage& request, CanMessage& answer) {
            if (request.data[0] == 0x80)
                return false; // the abort
            const Frame f = first ? k.initiate : k.segment(request.data[0]);
            first = false;
            std::copy(f.begin(), f.end(), answer.data);
            return true;
        });
        ASSERT_TRUE(node.up());
        std::vector<uint8_t> data(64, 0x5A);
        uint32_t length = k.upload ? 64 : 20;
        EXPECT_EQ(c.DoSynchSDORequestTransparent(kOther, k.upload ? 2 : 1, 0x2000, 0, data, length), k.expected);
        // The abort frame with the code reaches the node.
        std::vector<CanMessage> seen;
        for (int i = 0; i < 200 && ((seen = node.requests()).empty() || seen.back().data[0] != 0x80); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(seen.empty());
        const CanMessage& abort = seen.back();
        EXPECT_EQ(abort.data[0], 0x80);
        EXPECT_EQ(abort.data[4] | (abort.data[5] << 8) | (abort.data[6] << 16) | (uint32_t(abort.data[7]) << 24),
                  k.expected);
        EXPECT_LE(seen.size(), 13u); // 64 bytes in segments of 7, and no more
    }
}

// The card gives a transfer up when its node stays silent; the node's
// answer to it may still come, in the middle of the next transfer. That
// answer must neither end the next transfer with its value nor draw a
// request the node does not expect, and a node that had started the given
// up transfer is told with an abort.
TEST_F(CardBinding, AnAnswerToATransferGivenUpStaysOutOfTheNext) {
    constexpr uint8_t kOther = 9;
    using Frame = std::array<uint8_t, 8>;
    struct Case {
        const char* name;
        Frame firstAnswer;  // to the initiate request of 0x2000; nothing: silent
        Frame lateAnswer;   // sent just before the answer to the next transfer
        bool abortExpected; // the node answered, so the card aborts
    };
    const Case cases[] = {
        {"late expedited answer", {}, {0x43, 0x00, 0x20, 0x00, 0x11, 0x11, 0x11, 0x11}, false},
        {"late segment", {0x40, 0x00, 0x20, 0x00}, {0x00, 1, 2, 3, 4, 5, 6, 7}, true},
    };
    CCANopenHilscher& c = started();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedSdoNode node(hub.address(), kOther, [&](const CanMessage& r) -> std::vector<Frame> {
            const uint16_t index = static_cast<uint16_t>(r.data[1] | (r.data[2] << 8));
            if (r.data[0] == 0x40 && index == 0x2000)
                return k.firstAnswer[0] ? std::vector<Frame>{k.firstAnswer} : std::vector<Frame>{};
            if (r.data[0] == 0x40 && index == 0x2001)
                return {k.lateAnswer, Frame{0x43, 0x01, 0x20, 0x00, 0x22, 0x22, 0x22, 0x22}};
            if (r.data[0] == 0x40 && index == 0x2002)
                return {Frame{0x4F, 0x02, 0x20, 0x00, 0x33, 0, 0, 0}};
            return {}; // the segment request of 0x2000 stays unanswered
        });
        ASSERT_TRUE(node.up());
        std::vector<uint8_t> data(8, 0);
        uint32_t length = 0;
        EXPECT_EQ(c.DoSynchSDORequest(kOther, 2, 0x2000, 0, data, length), canopen::cif::kCardError);
        ASSERT_EQ(c.DoSynchSDORequest(kOther, 2, 0x2001, 0, data, length), 0u);
        EXPECT_EQ(length, 4u);
        EXPECT_EQ(data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t(data[3]) << 24), 0x22222222u);
        // A third transfer: every request of the second has reached the
        // node before this one's.
        ASSERT_EQ(c.DoSynchSDORequest(kOther, 2, 0x2002, 0, data, length), 0u);
        EXPECT_EQ(data[0], 0x33);
        const std::vector<CanMessage> requests = node.requests();
        std::vector<std::string> seen;
        for (const CanMessage& m : requests) {
            char text[32];
            std::snprintf(text, sizeof text, "%02X %02X%02X", m.data[0], m.data[2], m.data[1]);
            seen.emplace_back(text);
        }
        std::vector<std::string> expected = {"40 2000"};
        if (k.firstAnswer[0])
            expected.push_back("60 0000");
        if (k.abortExpected)
            expected.push_back("80 2000");
        expected.push_back("40 2001");
        expected.push_back("40 2002");
        EXPECT_EQ(seen, expected);
        if (k.abortExpected) {
            const CanMessage& abort = requests[2];
            EXPECT_EQ(abort.data[4] | (abort.data[5] << 8) | (abort.data[6] << 16) | (uint32_t(abort.data[7]) << 24),
                      0x05040000u);
        }
    }
}
