// The simulated PROFINET station: its DCP answers to requests written
// byte for byte as the protocol lays them out, its permanent and
// temporary Sets over a restart, and its small IP stack (ARP, UDP with
// checksums).
#include "sim/model/PnDcp.h"
#include "sim/model/PnDevice.h"
#include "sim/model/PnIp.h"

#include <gtest/gtest.h>

#include <map>

#include "support/TestEnv.h"

namespace {

using namespace simpn;

// The MAC the test sends from, and the one the answers go back to.
const Mac kTool{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Mac kMe{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
// The destination the Identify requests are sent to.
const Mac kIdentify{0x01, 0x0E, 0xCF, 0x00, 0x00, 0x00};

// Takes `a` by value, so the caller's bytes stay untouched.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 14-byte Ethernet header: destination, source and EtherType, the type big-endian.
Bytes eth(const Mac& dst, const Mac& src, uint16_t type) {
    Bytes b(dst.begin(), dst.end());
    b.insert(b.end(), src.begin(), src.end());
    b.push_back(static_cast<uint8_t>(type >> 8));
    b.push_back(static_cast<uint8_t>(type));
    return b;
}

// Builds a DCP frame from `kTool`: frame ID, service ID, service type 0, xid 0x00001234, response
// delay and a data length. Only the low byte of the length is filled, so `blocks` must stay under
// 256 bytes.
Bytes dcp(const Mac& dst, uint16_t frameId, uint8_t service, uint16_t delay, const Bytes& blocks) {
    return cat(eth(dst, kTool, 0x8892), cat({static_cast<uint8_t>(frameId >> 8), static_cast<uint8_t>(frameId), service,
                                             0x00, 0x00, 0x00, 0x12, 0x34, static_cast<uint8_t>(delay >> 8),
                                             static_cast<uint8_t>(delay), 0x00, static_cast<uint8_t>(blocks.size())},
                                            blocks));
}

// The blocks of an answer: (option, suboption) -> data after the BlockInfo.
std::map<std::pair<int, int>, Bytes> blocksOf(const Bytes& f) {
    std::map<std::pair<int, int>, Bytes> out;
    // The DCP data length sits after the 14-byte Ethernet header and the 10-byte DCP header, and
    // the blocks start at offset 26.
    const size_t length = static_cast<size_t>(f[24] << 8 | f[25]);
    for (size_t p = 26; p + 4 <= 26 + length;) {
        const size_t n = static_cast<size_t>(f[p + 2] << 8 | f[p + 3]);
        // A repeated option/suboption pair keeps only its last block.
        out[{f[p], f[p + 1]}] = Bytes(f.begin() + static_cast<long>(p + 4), f.begin() + static_cast<long>(p + 4 + n));
        // Block data of odd length is padded to an even size.
        p += 4 + n + (n & 1);
    }
    return out;
}

struct StationFixture : ::testing::Test {
    testenv::TempDir dir;
    PnStation station{kMe, "drive1", IpSuite{0x0AD30002, 0xFFFFFF00, 0}, dir.file("station")};
    PnDcp responder{station};
};

TEST_F(StationFixture, IdentifyAllIsAnsweredAfterTheDelayTheMacGives) {
    // Option FF/FF selects all stations; 100 is the response delay factor.
    const Bytes request = dcp(kIdentify, 0xFEFE, 5, 100, {0xFF, 0xFF, 0x00, 0x00});
    const auto out = responder.receive(request, 1000);
    ASSERT_EQ(out.size(), 1u);
    // The spread comes from the delay factor; it is computed the same way here, so the due time
    // can be checked.
    const uint32_t delay = responder.identifyDelayMs(100);
    EXPECT_EQ(out[0].dueMs, 1000u + delay);
    EXPECT_LT(delay, 1000u);
    // The delay stays under 1000 ms and is a multiple of 10 ms.
    EXPECT_EQ(delay % 10, 0u);
    const Bytes& f = out[0].frame;
    // The answer goes back to the tool from the station's MAC.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 12), cat(Bytes(kTool.begin(), kTool.end()), Bytes(kMe.begin(), kMe.end())));
    // Frame ID FEFF, service 5, type 1, and the xid echoed.
    EXPECT_EQ(Bytes(f.begin() + 14, f.begin() + 22), (Bytes{0xFE, 0xFF, 0x05, 0x01, 0x00, 0x00, 0x12, 0x34}));
    auto blocks = blocksOf(f);
    // Two block-info bytes come before the name.
    EXPECT_EQ((blocks[{2, 2}]), (Bytes{0, 0, 'd', 'r', 'i', 'v', 'e', '1'}));
    EXPECT_EQ((blocks[{2, 3}]), (Bytes{0, 0, 0x1A, 0x7E, 0x04, 0x80}));
    EXPECT_EQ((blocks[{1, 2}]), (Bytes{0, 1, 0x0A, 0xD3, 0, 2, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}));
    // Factor 0 and 1 mean no spread.
    EXPECT_EQ(responder.identifyDelayMs(1), 0u);
    EXPECT_EQ(responder.identifyDelayMs(0), 0u);
}

TEST_F(StationFixture, IdentifyByNameAnswersOnlyItsOwnName) {
    EXPECT_EQ(responder.receive(dcp(kIdentify, 0xFEFE, 5, 1, {0x02, 0x02, 0x00, 0x06, 'd', 'r', 'i', 'v', 'e', '1'}), 0)
                  .size(),
              1u);
    // The block length of 5 covers only "drive" (the 0 is padding). A prefix of the name is not a
    // match.
    EXPECT_TRUE(responder.receive(dcp(kIdentify, 0xFEFE, 5, 1, {0x02, 0x02, 0x00, 0x05, 'd', 'r', 'i', 'v', 'e', 0}), 0)
                    .empty());
    // A silent responder does not answer even an Identify of all stations.
    responder.silent = true;
    EXPECT_TRUE(responder.receive(dcp(kIdentify, 0xFEFE, 5, 1, {0xFF, 0xFF, 0x00, 0x00}), 0).empty());
}

TEST_F(StationFixture, GetAnswersWhatItKnowsAndSaysWhatItDoesNot) {
    // A Get addressed to the station asks for options 2/2, 1/2 and 3/1.
    const auto out = responder.receive(dcp(kMe, 0xFEFD, 3, 0, {0x02, 0x02, 0x01, 0x02, 0x03, 0x01}), 0);
    ASSERT_EQ(out.size(), 1u);
    auto blocks = blocksOf(out[0].frame);
    EXPECT_EQ((blocks[{2, 2}]), (Bytes{0, 0, 'd', 'r', 'i', 'v', 'e', '1'}));
    EXPECT_EQ((blocks[{1, 2}].size()), 14u);
    // DHCP is not an option of this station: option not supported.
    EXPECT_EQ((blocks[{5, 4}]), (Bytes{0x03, 0x01, 0x01}));
    // A Get for another station is not answered.
    EXPECT_TRUE(responder.receive(dcp(kTool, 0xFEFD, 3, 0, {0x02, 0x02}), 0).empty());
}

TEST_F(StationFixture, APermanentSetOutlivesARestartATemporaryOneDoesNot) {
    const Bytes setIp =
        dcp(kMe, 0xFEFD, 4, 0,
            {0x01, 0x02, 0x00, 0x0E, 0x00, 0x01, 0x0A, 0xD3, 0x00, 0x07, 0xFF, 0xFF, 0x00, 0x00, 0, 0, 0, 0});
    auto out = responder.receive(setIp, 0);
    ASSERT_EQ(out.size(), 1u);
    // The Set result reports option 1/2 with error 0.
    EXPECT_EQ((blocksOf(out[0].frame)[{5, 4}]), (Bytes{0x01, 0x02, 0x00}));
    EXPECT_EQ(station.ip().ip, 0x0AD30007u);
    {
        // Built with an empty `IpSuite`, it takes the stored permanent address from the file.
        PnStation restarted(kMe, "drive1", IpSuite{}, dir.file("station"));
        EXPECT_EQ(restarted.ip().ip, 0x0AD30007u);
        EXPECT_EQ(restarted.ip().mask, 0xFFFF0000u);
    }
    // The name Set carries qualifier 0, so it is temporary.
    const Bytes setName = dcp(kMe, 0xFEFD, 4, 0, {0x02, 0x02, 0x00, 0x05, 0x00, 0x00, 'n', 'e', 'w', 0x00});
    out = responder.receive(setName, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(station.name(), "new");
    PnStation restarted(kMe, "factory", IpSuite{}, dir.file("station"));
    // After the restart the name is the one given to the constructor, while the permanent IP set
    // earlier remains.
    EXPECT_EQ(restarted.name(), "factory");
    EXPECT_EQ(restarted.ip().ip, 0x0AD30007u);
    // An option the station does not know is refused in the answer.
    out = responder.receive(dcp(kMe, 0xFEFD, 4, 0, {0x02, 0x09, 0x00, 0x02, 0x00, 0x00}), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ((blocksOf(out[0].frame)[{5, 4}]), (Bytes{0x02, 0x09, 0x02}));
}

TEST_F(StationFixture, ArpIsAnsweredForTheStationsAddressOnly) {
    PnIp ip(station);
    auto arp = [](uint32_t target) {
        return cat(eth(Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kTool, 0x0806), {0,
                                                                                 1,
                                                                                 8,
                                                                                 0,
                                                                                 6,
                                                                                 4,
                                                                                 0,
                                                                                 1,
                                                                                 0x02,
                                                                                 0,
                                                                                 0,
                                                                                 0,
                                                                                 0,
                                                                                 1,
                                                                                 0x0A,
                                                                                 0xD3,
                                                                                 0,
                                                                                 1,
                                                                                 0,
                                                                                 0,
                                                                                 0,
                                                                                 0,
                                                                                 0,
                                                                                 0,
                                                                                 static_cast<uint8_t>(target >> 24),
                                                                                 static_cast<uint8_t>(target >> 16),
                                                                                 static_cast<uint8_t>(target >> 8),
                                                                                 static_cast<uint8_t>(target)});
    };
    auto r = ip.receive(arp(0x0AD30002));
    ASSERT_EQ(r.replies.size(), 1u);
    const Bytes& a = r.replies[0];
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 6), Bytes(kTool.begin(), kTool.end()));
    // Starting at offset 20: op 2, then the station's MAC and IP as sender and the tool's as
    // target.
    EXPECT_EQ(Bytes(a.begin() + 20, a.begin() + 42),
              cat(cat({0, 2}, cat(Bytes(kMe.begin(), kMe.end()), {0x0A, 0xD3, 0, 2})),
                  cat(Bytes(kTool.begin(), kTool.end()), {0x0A, 0xD3, 0, 1})));
    EXPECT_TRUE(ip.receive(arp(0x0AD30003)).replies.empty());
}

TEST_F(StationFixture, UdpComesInWithItsChecksumAndGoesOutWithOne) {
    PnIp ip(station);
    // A datagram to port 34964 with the tool's checksums, as the kernel sends it.
    const Bytes frame = cat(eth(kMe, kTool, 0x0800),
                            {0x45, 0x00, 0x00, 0x1E, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0x0A, 0xD3, 0x00,
                             0x01, 0x0A, 0xD3, 0x00, 0x02, 0xC0, 0x00, 0x88, 0x94, 0x00, 0x0A, 0x00, 0x00, 'h',  'i'});
    // Checksums filled in by the sender's rule.
    Bytes f = frame;
    // The one's-complement sum over big-endian 16-bit words, with an odd last byte padded with
    // zero. It is folded to 16 bits, inverted and written at `at`.
    auto fill = [](Bytes& b, size_t at, uint32_t sum, size_t from, size_t n) {
        for (size_t i = 0; i < n; i += 2)
            sum += static_cast<uint32_t>(b[from + i] << 8 | (i + 1 < n ? b[from + i + 1] : 0));
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        b[at] = static_cast<uint8_t>(~sum >> 8);
        b[at + 1] = static_cast<uint8_t>(~sum);
    };
    // The IP header checksum sits at offset 24 and covers the 20 header bytes from offset 14.
    fill(f, 24, 0, 14, 20);
    // The UDP checksum at offset 40 starts from the pseudo-header (both IP addresses, protocol 17
    // and UDP length 10) and then covers the 10 UDP bytes.
    fill(f, 40, 0x0AD3 + 0x0001 + 0x0AD3 + 0x0002 + 17 + 10, 34, 10);
    auto r = ip.receive(f);
    ASSERT_TRUE(r.datagram);
    EXPECT_EQ(r.datagram->peerPort, 0xC000);
    EXPECT_EQ(r.datagram->localPort, 34964);
    EXPECT_EQ(r.datagram->payload, (Bytes{'h', 'i'}));
    Bytes broken = f;
    // Flipping the last payload byte breaks only the UDP checksum, so the datagram is dropped and
    // counted as a checksum error.
    broken[43] ^= 1;
    EXPECT_FALSE(ip.receive(broken).datagram);
    EXPECT_EQ(ip.checksumErrors, 1u);
    // The answer goes back with checksums the same rule accepts.
    Datagram back = *r.datagram;
    back.payload = {'o', 'k'};
    const Bytes out = ip.udpFrame(back);
    // A second stack at the tool's address parses the answer, so the checksums must pass its
    // receive check. The ports arrive swapped.
    PnStation tool(kTool, "", IpSuite{0x0AD30001, 0xFFFFFF00, 0});
    PnIp toolSide(tool);
    auto echoed = toolSide.receive(out);
    ASSERT_TRUE(echoed.datagram);
    EXPECT_EQ(echoed.datagram->payload, (Bytes{'o', 'k'}));
    EXPECT_EQ(echoed.datagram->peerPort, 34964);
    EXPECT_EQ(echoed.datagram->localPort, 0xC000);
}

TEST_F(StationFixture, ASilentDeviceAnswersNothing) {
    simpd::PdDrive drive;
    PnDevice device(station, drive);
    std::string error;
    ASSERT_TRUE(device.command("silent", error));
    device.receive(dcp(kIdentify, 0xFEFE, 5, 1, {0xFF, 0xFF, 0x00, 0x00}), 0);
    // A silent device queues nothing.
    EXPECT_FALSE(device.nextDueMs());
    ASSERT_TRUE(device.command("normal", error));
    device.receive(dcp(kIdentify, 0xFEFE, 5, 1, {0xFF, 0xFF, 0x00, 0x00}), 0);
    // A delay factor of 1 means no spread, so the answer is due at 0.
    EXPECT_EQ(device.takeDue(0).size(), 1u);
    // An unknown command word is rejected.
    EXPECT_FALSE(device.command("loud", error));
}

} // namespace
