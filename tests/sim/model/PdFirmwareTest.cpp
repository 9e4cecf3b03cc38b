// The drive model's receiver of firmware packets: sequences of packets and
// trailers, each with the answer the drive must give and what it holds
// afterwards.
#include "sim/model/PdFirmware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A packet as the tool lays it out: 128 bytes of fill, the number and the
// CRC-16 little-endian, each four bytes a host-order double word.
std::vector<uint32_t> packet(uint16_t number, uint8_t fill, bool damage = false) {
    // When damage is asked for, bit 0 of byte 7 is flipped after the CRC-16 was computed, so the
    // receiver sees a CRC mismatch. The words are packed the same way as the drive test's firmware
    // packets.
    std::vector<uint8_t> p(128, fill);
    p.push_back(static_cast<uint8_t>(number));
    p.push_back(static_cast<uint8_t>(number >> 8));
    const uint16_t crc = simpd::PdFirmware::crc16(p.data(), p.size());
    p.push_back(static_cast<uint8_t>(crc));
    p.push_back(static_cast<uint8_t>(crc >> 8));
    if (damage)
        p[7] ^= 0x01;
    std::vector<uint32_t> v(33);
    for (size_t i = 0; i < 33; ++i)
        v[i] = p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 | static_cast<uint32_t>(p[4 * i + 3]) << 24;
    return v;
}

// The CRC-32 of whole packets of the given fills.
uint32_t imageCrc(const std::vector<uint8_t>& fills) {
    // Each fill stands for one whole packet of 128 bytes, so {0x11, 0x22} hashes 256 bytes: the
    // image that a trailer must match.
    std::vector<uint8_t> image;
    for (uint8_t f : fills)
        image.insert(image.end(), 128, f);
    return simpd::PdFirmware::crc32(image.data(), image.size());
}

TEST(PdFirmware, KnownChecksums) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(simpd::PdFirmware::crc32(abc, 3), 0xD86F3458u);
    // 0x14D1D730 is the trailer value that the drive test sends after its 0xAA and 0xFF packets.
    EXPECT_EQ(imageCrc({0xAA, 0xFF}), 0x14D1D730u);
}

// Each case uses a fresh receiver and checks every answer in turn: 0 for accepted, otherwise the
// error number. At the end it checks the packets kept, whether the trailer was accepted and the
// image size of 128 bytes per kept packet. A trailer is accepted only after a packet with bit 15
// set, as in 0x8002 or 0x8001.
TEST(PdFirmware, PacketsAndTrailersAreAnsweredInTurn) {
    struct Step {
        bool trailer;
        uint16_t number; // packet number, or unused for a trailer
        uint8_t fill;
        bool damage;
        uint32_t crc; // trailer
        uint16_t answer;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        unsigned packets;
        bool complete;
    };
    const uint32_t good2 = imageCrc({0x11, 0x22});
    // In the last case, packet 1 filled with 0x33 is discarded when packet 1 arrives again, so
    // good2, computed over 0x11 and 0x22 only, still matches.
    const Case cases[] = {
        {"two packets and the trailer",
         {{false, 1, 0x11, false, 0, 0}, {false, 0x8002, 0x22, false, 0, 0}, {true, 0, 0, false, good2, 0}},
         2,
         true},
        {"damaged packet: 101, then sent again",
         {{false, 1, 0x11, true, 0, 101},
          {false, 1, 0x11, false, 0, 0},
          {false, 0x8002, 0x22, false, 0, 0},
          {true, 0, 0, false, good2, 0}},
         2,
         true},
        {"skipped packet: 102", {{false, 1, 0x11, false, 0, 0}, {false, 0x8003, 0x22, false, 0, 102}}, 1, false},
        {"a repeated packet is taken once",
         {{false, 1, 0x11, false, 0, 0},
          {false, 1, 0x11, false, 0, 0},
          {false, 0x8002, 0x22, false, 0, 0},
          {true, 0, 0, false, good2, 0}},
         2,
         true},
        {"trailer before the last packet: 102",
         {{false, 1, 0x11, false, 0, 0}, {true, 0, 0, false, imageCrc({0x11}), 102}},
         1,
         false},
        {"trailer with a wrong CRC: 101",
         {{false, 1, 0x11, false, 0, 0}, {false, 0x8002, 0x22, false, 0, 0}, {true, 0, 0, false, good2 ^ 1, 101}},
         2,
         false},
        {"a repeated trailer is answered again",
         {{false, 0x8001, 0x11, false, 0, 0},
          {true, 0, 0, false, imageCrc({0x11}), 0},
          {true, 0, 0, false, imageCrc({0x11}), 0}},
         1,
         true},
        {"packet 1 starts a new image",
         {{false, 1, 0x33, false, 0, 0},
          {false, 1, 0x11, false, 0, 0},
          {false, 0x8002, 0x22, false, 0, 0},
          {true, 0, 0, false, good2, 0}},
         2,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simpd::PdFirmware fw;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            const uint16_t answer = s.trailer ? fw.trailer(s.crc) : fw.packet(packet(s.number, s.fill, s.damage));
            EXPECT_EQ(answer, s.answer) << "step " << i;
        }
        EXPECT_EQ(fw.packets(), c.packets);
        EXPECT_EQ(fw.trailerSeen(), c.complete);
        // Repeated packets add no bytes: the image stays at 128 bytes times the packets kept.
        EXPECT_EQ(fw.image().size(), c.packets * 128u);
    }
}

// Each knob refuses that many otherwise good calls with the given number, then lets them through.
// The single packet 0x8001 carries bit 15, so a trailer over its image is valid. refusals() counts
// 1 + 2 = 3.
TEST(PdFirmware, KnobsRefuseGoodPacketsAndTrailers) {
    simpd::PdFirmware fw;
    fw.rejectPackets(102, 1);
    EXPECT_EQ(fw.packet(packet(0x8001, 0x11)), 102);
    EXPECT_EQ(fw.packet(packet(0x8001, 0x11)), 0);
    fw.rejectTrailers(101, 2);
    EXPECT_EQ(fw.trailer(imageCrc({0x11})), 101);
    EXPECT_EQ(fw.trailer(imageCrc({0x11})), 101);
    EXPECT_EQ(fw.trailer(imageCrc({0x11})), 0);
    EXPECT_EQ(fw.refusals(), 3u);
}

} // namespace
