// SDO block transfer with a CANopen implementation nobody here wrote, the
// npm package `canopen`, in both directions: our client against its
// device's server, and its client against the simulated drive's server.
// Each moves a 64 KiB DOMAIN there and back, byte for byte, and a listener
// on the bus checks every frame of each transfer against the standard's
// layouts.
//
// Two habits of that package's server shape our side of the test: it reads
// bytes 4-7 of the block upload initiate as the block size, so our client
// asks with the protocol switch threshold 0 (byte 5); and it counts its
// offsets by the latest block size, which ours never changes anyway.
#include "BusFixture.h"
#include "HubSdoClient.h"
#include "canopen/stack/SdoBlock.h"
#include "support/Peer.h"

using namespace simtest;

namespace {

constexpr size_t k64KiB = 64 * 1024;

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The "value" field of a result line, unquoted.
std::string valueOf(const std::string& line) {
    const std::string key = "\"value\":\"";
    const size_t from = line.find(key);
    if (from == std::string::npos)
        return {};
    const size_t start = from + key.size();
    return line.substr(start, line.find('"', start) - start);
}

TEST_F(BusTest, OurClientMovesA64KiBDomainToAndFromTheNpmDeviceByBlockTransfer) {
    REQUIRE_NPM();
    auto device = npmDevice(40);
    auto bus = joinBus();
    BusListener listener(joinBus());
    HubSdoClient ours(*bus, 40);
    ours.client().setBlockSwitchThreshold(0);
    const auto value = domainPattern(k64KiB);
    ASSERT_TRUE(ours.download(0x2010, 0, value, true)) << std::hex << ours.abortCode();
    std::vector<uint8_t> back;
    ASSERT_TRUE(ours.upload(0x2010, 0, back, true)) << std::hex << ours.abortCode();
    EXPECT_EQ(back.size(), value.size());
    EXPECT_TRUE(back == value) << "the value read back differs";

    const auto frames = listener.stop();
    // Both transfers, one after the other: the download's frames first.
    size_t uploadStart = 0;
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].id() == 0x600u + 40 && frames[i].data[0] == 0xA4)
            uploadStart = i;
    ASSERT_GT(uploadStart, 0u);
    const std::vector<canopen::CanFrame> down(frames.begin(), frames.begin() + static_cast<long>(uploadStart));
    const std::vector<canopen::CanFrame> up(frames.begin() + static_cast<long>(uploadStart), frames.end());
    EXPECT_EQ(checkBlockTransfer(down, 0x600 + 40, 0x580 + 40, true, 0x2010, 0, value), "");
    EXPECT_EQ(checkBlockTransfer(up, 0x600 + 40, 0x580 + 40, false, 0x2010, 0, value,
                                 canopen::SdoClient::kDefaultBlockSize, 0),
              "");
}

TEST_F(BusTest, NpmClientMovesA64KiBDomainToAndFromTheSimulatedDriveByBlockTransfer) {
    REQUIRE_NPM();
    auto drive = startDrive(5, {"--store", m_env.dir().file("d5.stored")});
    BusListener listener(joinBus());
    // 0x2F50 (12112) is the drive's DOMAIN "Flash".
    auto lines = npmClient(R"([
        {"op":"download","node":5,"index":12112,"sub":0,"type":"domain","value":{"pattern":65536},"block":true,"timeoutMs":5000},
        {"op":"upload","node":5,"index":12112,"sub":0,"type":"domain","block":true,"timeoutMs":5000}
    ])");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"ok\":true"), std::string::npos) << lines[0];
    ASSERT_NE(lines[1].find("\"ok\":true"), std::string::npos) << lines[1].substr(0, 300);
    const auto value = domainPattern(k64KiB);
    EXPECT_TRUE(fromHex(valueOf(lines[1])) == value) << "the value read back differs";

    const auto frames = listener.stop();
    size_t uploadStart = 0;
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].id() == 0x605 && frames[i].data[0] == 0xA4)
            uploadStart = i;
    ASSERT_GT(uploadStart, 0u);
    const std::vector<canopen::CanFrame> down(frames.begin(), frames.begin() + static_cast<long>(uploadStart));
    const std::vector<canopen::CanFrame> up(frames.begin() + static_cast<long>(uploadStart), frames.end());
    EXPECT_EQ(checkBlockTransfer(down, 0x605, 0x585, true, 0x2F50, 0, value), "");
    // The package asks for sub-blocks of 127 segments, without a threshold.
    EXPECT_EQ(checkBlockTransfer(up, 0x605, 0x585, false, 0x2F50, 0, value, 127, 0), "");
}

} // namespace
