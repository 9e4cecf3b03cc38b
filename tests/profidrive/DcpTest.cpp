// DCP on the tool's side: the request frames byte for byte as the
// protocol lays them out, answers taken apart, the rules of a name of
// station, and the client's waits and refusals over a scripted port on
// virtual time.
#include "profidrive/profinet/Dcp.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "support/CaseName.h"

namespace {

using namespace profinet;

// The tool's address is the source of every request built here and the destination of every
// scripted answer.
const Mac kTool{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// The station's address is the destination of unicast Get and Set requests and the default sender
// of answers, so StationFromAnswer must report it as the station's MAC.
const Mac kStation{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// Builds the 14-byte Ethernet header with the PROFINET EtherType 0x8892, so a DCP frame's FrameID
// starts at byte 14, its Xid at bytes 18 to 21 and its DCPDataLength at bytes 24 and 25.
Bytes ethernet(const Mac& dst, const Mac& src) {
    Bytes b(dst.begin(), dst.end());
    b.insert(b.end(), src.begin(), src.end());
    b.push_back(0x88);
    b.push_back(0x92);
    return b;
}

// Takes the left side by value and appends the right, so each header and payload can be joined in
// one expression without changing either operand.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DcpFrames, RequestsAreLaidOutAsTheProtocolHasThem) {
    struct Case {
        const char* what;
        Bytes built;
        Bytes expected;
    };
    // The "identify by name" case shows the padding rule: "drive" makes a block length of 5
    // (0x0005), but DCPDataLength is 4 + 5 + 1 = 10 (0x000A). For the Set cases, the block length
    // counts the two qualifier bytes: "ab" gives 4, and IP plus mask plus gateway gives 2 + 12 =
    // 14 (0x0E).
    const Case cases[] = {
        {"identify all", BuildIdentifyAll(kTool, 0x01020304, 0x0080),
         ethernet(kDcpIdentifyMulticast, kTool) +
             Bytes{0xFE, 0xFE, 0x05, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x80, 0x00, 0x04, 0xFF, 0xFF, 0x00, 0x00}},
        // An odd name is padded; the padding counts in DCPDataLength only.
        {"identify by name", BuildIdentifyByName(kTool, 7, 1, "drive"),
         ethernet(kDcpIdentifyMulticast, kTool) + Bytes{0xFE, 0xFE, 0x05, 0x00, 0,    0,   0,   7,   0x00, 0x01, 0x00,
                                                        0x0A, 0x02, 0x02, 0x00, 0x05, 'd', 'r', 'i', 'v',  'e',  0x00}},
        {"get", BuildGet(kStation, kTool, 9, {{2, 2}, {1, 2}}),
         ethernet(kStation, kTool) +
             Bytes{0xFE, 0xFD, 0x03, 0x00, 0, 0, 0, 9, 0, 0, 0x00, 0x04, 0x02, 0x02, 0x01, 0x02}},
        {"set name, temporary", BuildSetName(kStation, kTool, 10, "ab", false),
         ethernet(kStation, kTool) + Bytes{0xFE, 0xFD, 0x04, 0x00, 0,    0,    0,    10,   0,   0,
                                           0x00, 0x08, 0x02, 0x02, 0x00, 0x04, 0x00, 0x00, 'a', 'b'}},
        {"set IP, permanent", BuildSetIp(kStation, kTool, 11, 0xC0A80002, 0xFFFFFF00, 0xC0A80001, true),
         ethernet(kStation, kTool) + Bytes{0xFE, 0xFD, 0x04, 0x00, 0,    0,    0,    11,   0,    0,
                                           0x00, 0x12, 0x01, 0x02, 0x00, 0x0E, 0x00, 0x01, 0xC0, 0xA8,
                                           0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x00, 0x01}},
    };
    // Streaming `what` names the failing case, because several cases could otherwise produce the
    // same mismatch output.
    for (const Case& c : cases)
        EXPECT_EQ(c.built, c.expected) << c.what;
}

// An Identify answer as a station sends it: name, ids, role, IP.
Bytes identifyAnswer(uint32_t xid, const std::string& name = "drive1", const Mac& from = kStation) {
    // The block length counts the two zero bytes that follow it plus the name, so "drive1" gives
    // 8. A trailing pad byte is not counted in this length.
    Bytes blocks{0x02, 0x02, 0x00, static_cast<uint8_t>(2 + name.size()), 0x00, 0x00};
    blocks.insert(blocks.end(), name.begin(), name.end());
    if (name.size() % 2)
        blocks.push_back(0);
    // These blocks carry the vendor id 0x1A7E, device id 0x0480, role 0x09 and an IP block with
    // info 0x0001, which AnAnswerTellsTheStation expects to read back.
    blocks = blocks + Bytes{0x02, 0x03, 0x00, 0x06, 0x00, 0x00, 0x1A, 0x7E, 0x04, 0x80, //
                            0x02, 0x04, 0x00, 0x04, 0x00, 0x00, 0x09, 0x00,             //
                            0x01, 0x02, 0x00, 0x0E, 0x00, 0x01, 0x0A, 0xD3, 0x00, 0x02, //
                            0xFF, 0xFF, 0xFF, 0x00, 0x0A, 0xD3, 0x00, 0xFE};
    // This is a response header (type byte 0x01) carrying the Xid in big-endian order. Only the
    // low byte of DCPDataLength is filled, so the blocks must stay under 256 bytes.
    Bytes f = ethernet(kTool, from) + Bytes{0xFE,
                                            0xFF,
                                            0x05,
                                            0x01,
                                            static_cast<uint8_t>(xid >> 24),
                                            static_cast<uint8_t>(xid >> 16),
                                            static_cast<uint8_t>(xid >> 8),
                                            static_cast<uint8_t>(xid),
                                            0x00,
                                            0x00,
                                            0x00,
                                            static_cast<uint8_t>(blocks.size())};
    return f + blocks;
}

TEST(DcpFrames, AnAnswerTellsTheStation) {
    const auto frame = ParseDcpFrame(identifyAnswer(5));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frameId, kFrameIdIdentifyResponse);
    EXPECT_EQ(frame->xid, 5u);
    const DcpStation s = StationFromAnswer(*frame);
    EXPECT_EQ(s.mac, kStation);
    EXPECT_EQ(s.name, "drive1");
    EXPECT_EQ(s.vendorId, 0x1A7E);
    EXPECT_EQ(s.deviceId, 0x0480);
    EXPECT_EQ(s.role, 0x09);
    // Role 0x09 has two bits set, and RoleText is expected to name both, joined by a comma.
    EXPECT_EQ(s.RoleText(), "device, supervisor");
    EXPECT_EQ(s.ip, 0x0AD30002u);
    EXPECT_EQ(s.mask, 0xFFFFFF00u);
    EXPECT_EQ(s.gateway, 0x0AD300FEu);
    EXPECT_EQ(s.ipInfo, 1);
}

TEST(DcpFrames, TruncatedOrForeignFramesAreNotTaken) {
    Bytes good = identifyAnswer(5);
    // The header still announces the full data length, so the parser must refuse a frame three
    // bytes short of it.
    Bytes cut(good.begin(), good.end() - 3); // DCPDataLength promises more
    EXPECT_FALSE(ParseDcpFrame(cut));
    Bytes ipv4 = good;
    // Bytes 12 and 13 hold the EtherType; 0x0800 is IPv4, which is not DCP.
    ipv4[12] = 0x08;
    ipv4[13] = 0x00;
    EXPECT_FALSE(ParseDcpFrame(ipv4));
    Bytes badBlock = good;
    // The first block starts at byte 26, so byte 29 is the low byte of its length. A length of 64
    // runs past the end of the frame.
    badBlock[29] = 0x40; // the first block claims 64 bytes
    EXPECT_FALSE(ParseDcpFrame(badBlock));
    // A VLAN tag in front of the EtherType is stepped over.
    Bytes tagged(good.begin(), good.begin() + 12);
    // The four-byte 802.1Q tag (0x8100 with TCI 0xC000) goes between the source MAC and the
    // EtherType, shifting every later offset by four.
    tagged = tagged + Bytes{0x81, 0x00, 0xC0, 0x00} + Bytes(good.begin() + 12, good.end());
    ASSERT_TRUE(ParseDcpFrame(tagged));
    EXPECT_EQ(StationFromAnswer(*ParseDcpFrame(tagged)).name, "drive1");
}

TEST(DcpNames, TheRulesOfANameOfStation) {
    struct Case {
        std::string name;
        bool good;
    };
    // Per these cases, 63 characters pass and 64 fail, and "port-01" passes while the longer
    // "port-..." forms fail. Names shaped like an IPv4 address also fail, as do names with
    // uppercase letters, underscores, leading or trailing hyphens, or empty labels.
    const Case cases[] = {
        {"drive-1", true},
        {"line2.drive-1", true},
        {"a", true},
        {std::string(63, 'a'), true},
        {std::string(64, 'a'), false},
        {"", false},
        {"Drive", false},
        {"drive_1", false},
        {"-drive", false},
        {"drive-", false},
        {"drive..one", false},
        {"port-001", false},
        {"port-001-00002", false},
        {"port-01", true},
        {"192.168.0.1", false},
        {std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." + std::string(60, 'd'),
         false}, // 243 characters
    };
    // An empty problem text means the name is accepted. The text is printed with the failing name
    // so the refusal reason shows.
    for (const Case& c : cases)
        EXPECT_EQ(StationNameProblem(c.name).empty(), c.good) << c.name << ": " << StationNameProblem(c.name);
}

// A port whose answers a test script computes from each frame sent; time
// passes on a manual clock while the client waits.
class ScriptedPort final : public L2Port {
public:
    // Holds a reference to the clock, so the clock must outlive the port. Both Receive and the
    // client read and advance this one clock.
    explicit ScriptedPort(plat::ManualClock& clock) : m_clock(clock) {}
    // Called once per sent frame. Each returned delay counts from the clock at the moment of
    // sending, not from the previous answer.
    std::function<std::vector<std::pair<uint32_t, Bytes>>(const Bytes&)> answer; // (delay ms, frame)
    std::vector<Bytes> sent;

    // Queues each scripted answer at its due tick and reports success even when no script is set,
    // so a silent station looks like a lost answer.
    bool Send(const Bytes& frame) override {
        sent.push_back(frame);
        if (answer)
            for (auto& [delay, f] : answer(frame))
                m_pending.push_back({m_clock.tickMs() + delay, std::move(f)});
        return true;
    }
    // Delivers the earliest due frame, taking the first queued on ties. For example, at tick 0
    // with one frame due at 300, a 100 ms wait advances the clock to 100 and returns nothing,
    // while a 400 ms wait advances it to 300 and returns the frame.
    std::optional<Bytes> Receive(uint32_t timeoutMs) override {
        const uint32_t now = m_clock.tickMs();
        auto next = m_pending.end();
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
            if (next == m_pending.end() || it->first < next->first)
                next = it;
        // A wait that finds nothing spends its whole timeout, which is what lets the tests check
        // exact elapsed times.
        if (next == m_pending.end() || next->first - now > timeoutMs) {
            m_clock.advance(timeoutMs);
            return std::nullopt;
        }
        if (next->first > now)
            m_clock.advance(next->first - now);
        Bytes f = std::move(next->second);
        m_pending.erase(next);
        return f;
    }
    Mac Address() const override { return kTool; }

private:
    plat::ManualClock& m_clock;
    std::deque<std::pair<uint32_t, Bytes>> m_pending;
};

// Reads the Xid big-endian from bytes 18 to 21, the same place identifyAnswer writes it, so
// answers can echo the request being answered.
uint32_t xidOf(const Bytes& f) { return static_cast<uint32_t>(f[18] << 24 | f[19] << 16 | f[20] << 8 | f[21]); }

TEST(DcpClientTest, IdentifyAllCollectsTheWholeWindowAndEachStationOnce) {
    plat::ManualClock clock;
    ScriptedPort port(clock);
    const Mac second{0x02, 0, 0, 0, 0, 3}, late{0x02, 0, 0, 0, 0, 4};
    port.answer = [&](const Bytes& f) {
        const uint32_t xid = xidOf(f);
        return std::vector<std::pair<uint32_t, Bytes>>{
            {10, identifyAnswer(xid, "one")},
            {300, identifyAnswer(xid, "two", second)},
            {310, identifyAnswer(xid, "one")},                  // the same station again
            {400, identifyAnswer(xid + 1, "stale")},            // another request's answer
            {1000 + 50 + 5, identifyAnswer(xid, "late", late)}, // past window and grace
        };
    };
    DcpClient client(port, clock);
    const uint32_t start = clock.tickMs();
    // With 100 as the argument, the test expects a wait of 1000 ms plus kWindowGraceMs.
    const auto found = client.IdentifyAll(100);
    // Of the five answers, the repeat from kStation is merged, the Xid+1 answer is dropped, and
    // the 1055 ms one arrives after the wait has ended.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "one");
    EXPECT_EQ(found[1].name, "two");
    // The whole window was awaited, and not more.
    EXPECT_EQ(clock.tickMs() - start, 1000u + DcpClient::kWindowGraceMs);
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0][24], 0x00); // ResponseDelay 100
    EXPECT_EQ(port.sent[0][25], 0x04);
}

TEST(DcpClientTest, IdentifyByNameTakesOnlyThatNameAndAsksTwiceAtMost) {
    plat::ManualClock clock;
    ScriptedPort port(clock);
    int asked = 0;
    port.answer = [&](const Bytes& f) {
        ++asked;
        return std::vector<std::pair<uint32_t, Bytes>>{{5, identifyAnswer(xidOf(f), "other")}};
    };
    DcpClient client(port, clock);
    const uint32_t start = clock.tickMs();
    // Every answer names another station, so the client asks twice and then gives up with the
    // error checked below.
    EXPECT_FALSE(client.IdentifyByName("drive1"));
    EXPECT_EQ(asked, 2);
    EXPECT_LE(clock.tickMs() - start, 2 * (DcpClient::kMinimumIdentifyMs + DcpClient::kWindowGraceMs));
    EXPECT_EQ(client.LastError(), "no station named \"drive1\" answered");

    port.answer = [&](const Bytes& f) {
        return std::vector<std::pair<uint32_t, Bytes>>{{5, identifyAnswer(xidOf(f), "drive1")}};
    };
    const auto s = client.IdentifyByName("drive1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mac, kStation);
}

// Echoes the request's Xid and the option and suboption of its first block (bytes 26 and 27) in a
// block 05 04 of length 3. The odd length adds a pad byte, so DCPDataLength is 4 + 3 + 1 = 8.
Bytes setAnswer(const Bytes& request, uint8_t error) {
    Bytes f = ethernet(kTool, kStation) +
              Bytes{0xFE, 0xFD, 0x04, 0x01, request[18], request[19], request[20], request[21], 0,     0,
                    0x00, 0x08, 0x05, 0x04, 0x00,        0x03,        request[26], request[27], error, 0x00};
    return f;
}

TEST(DcpClientTest, ASetSaysWhyTheStationRefusedIt) {
    plat::ManualClock clock;
    ScriptedPort port(clock);
    uint8_t error = 0;
    port.answer = [&](const Bytes& f) { return std::vector<std::pair<uint32_t, Bytes>>{{3, setAnswer(f, error)}}; };
    DcpClient client(port, clock);
    EXPECT_TRUE(client.SetIp(kStation, 0x0AD30002, 0xFFFFFF00, 0, false));
    error = 6;
    // Error code 6 is expected to map to the text checked on the next line.
    EXPECT_FALSE(client.SetName(kStation, "drive2", true));
    EXPECT_EQ(client.LastError(), "the station refused: set not possible in operation");
    // A name the rules refuse never leaves.
    const size_t sent = port.sent.size();
    // The rules refuse this name, so the sent count must not change: the check happens before any
    // frame is built.
    EXPECT_FALSE(client.SetName(kStation, "Drive_2", true));
    EXPECT_EQ(port.sent.size(), sent);
}

TEST(DcpClientTest, ASilentStationIsAskedThreeTimesWithinItsBound) {
    plat::ManualClock clock;
    ScriptedPort port(clock);
    DcpClient client(port, clock);
    const uint32_t start = clock.tickMs();
    // With no script set, each send gets nothing back. The elapsed time is then exactly
    // kRequestSends full waits of kRequestWaitMs.
    EXPECT_FALSE(client.Get(kStation));
    EXPECT_EQ(port.sent.size(), static_cast<size_t>(DcpClient::kRequestSends));
    EXPECT_EQ(clock.tickMs() - start, DcpClient::kRequestSends * DcpClient::kRequestWaitMs);
    EXPECT_NE(client.LastError().find("did not answer"), std::string::npos);
}

} // namespace
