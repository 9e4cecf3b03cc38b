// Firmware downloads end to end with the real programs: tamsel-cli runs a
// script that starts the download of an image file through the automation
// extension and polls its progress, the control sends the packets over the
// pseudo-terminal of tamsel-simdrive --profidrive (unpaced here; the paced
// line belongs to the benchmark), and the drive model checks and keeps the
// image. A drive that refuses the packets ends the download with the
// failure message.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/HostRunFixture.h"
#include "support/Program.h"
#include "support/TestEnv.h"

namespace {

const char* const kMarkers[] = {"Def. par. list", "Device ident", "Profile number", "node address"};

std::string firmwareFile(size_t n, unsigned seed) {
    std::string image(n, '\0');
    std::mt19937 random(seed);
    for (auto& c : image)
        c = static_cast<char>(random());
    size_t at = 0;
    for (const char* m : kMarkers) {
        std::memcpy(image.data() + at, m, std::strlen(m));
        at += std::strlen(m) + 1;
    }
    return image;
}

class FirmwareRunTest : public testenv::HostRunFixture {
protected:
    std::string device;

    // paced: the line's 115200 bit/s hold the download back (the abort
    // comes long before a 256 KiB image could be through).
    void startPdDrive(bool paced = false) {
        ASSERT_TRUE(testenv::writeFile(controlFile(), ""));
        std::vector<std::string> args = {testenv::binDir() + "/tamsel-simdrive",
                                         "--profidrive",
                                         "--pty",
                                         "--store",
                                         env.dir().file("pd.stored"),
                                         "--control",
                                         controlFile()};
        if (!paced)
            args.push_back("--no-pace");
        ASSERT_TRUE(drive.start(args));
        ASSERT_TRUE(drive.waitFor(": ready", 20000)) << drive.all();
        std::smatch m;
        const std::string all = drive.all();
        ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(PROFIdrive drive on (/dev/pts/[0-9]+) at)"))) << all;
        device = m[1];
    }
    std::string head() const {
        return "SetLanguageEnglish\nSelectBusInterface 9\nSetSerialInterface \"" + device +
               "\" 115200\nStart\nwaitstate 16 120\n";
    }
    static std::vector<long> numbers(const std::vector<std::string>& texts) {
        std::vector<long> out;
        for (const std::string& t : texts)
            out.push_back(std::stol(t));
        return out;
    }
};

TEST_F(FirmwareRunTest, ImagesOf200BytesAnd256KiBArriveWithProgressToTheEnd) {
    startPdDrive();
    struct Image {
        const char* file;
        size_t bytes;
        int polls;
    };
    const Image images[] = {{"small.hvf", 200, 0}, {"large.hvf", 256 * 1024, 60}};
    std::string body = head() + "GetFirmwareBytesTransferred\n";
    for (const Image& image : images) {
        const std::string path = env.dir().file(image.file);
        ASSERT_TRUE(testenv::writeFile(path, firmwareFile(image.bytes, static_cast<unsigned>(image.bytes))));
        body += "StartFirmwareDownload \"" + path + "\"\n";
        for (int i = 0; i < image.polls; ++i)
            body += "sleep 50\nGetFirmwareBytesTransferred\n";
        body += "wait OnItemStateChanged(880, 0) 180\nGetFirmwareBytesTransferred\n";
    }
    body += "GetState\n";
    runScript(cli, body);
    ASSERT_EQ(cli.finish(300000), 0) << cli.all();
    EXPECT_EQ(cli.results("StartFirmwareDownload"), (std::vector<std::string>{"0", "0"})) << cli.all();
    const std::vector<long> progress = numbers(cli.results("GetFirmwareBytesTransferred"));
    ASSERT_EQ(progress.size(), 1u + 1u + 60u + 1u);
    EXPECT_EQ(progress.front(), -1) << "no download before the first";
    EXPECT_EQ(progress[1], 200);
    // The large image: rising, never beyond the image, at the end all of it.
    for (size_t i = 3; i < progress.size(); ++i)
        EXPECT_GE(progress[i], progress[i - 1]) << i;
    for (size_t i = 2; i < progress.size(); ++i)
        EXPECT_LE(progress[i], 256 * 1024) << i;
    EXPECT_EQ(progress.back(), 256 * 1024);
    EXPECT_TRUE(cli.printed("Firmware Update successfully completed.")) << cli.all();
    EXPECT_EQ(cli.result("GetState"), "16");
    // The drive took both images whole: it tells each one it checked.
    EXPECT_TRUE(drive.waitFor("firmware trailer after 2048 packets, 262144 bytes: image complete", 10000))
        << drive.all();
    EXPECT_TRUE(drive.printed("firmware trailer after 2 packets, 256 bytes: image complete")) << drive.all();
}

TEST_F(FirmwareRunTest, ThreeCrcErrorsForOnePacketFailTheDownload) {
    startPdDrive();
    const std::string path = env.dir().file("image.hvf");
    ASSERT_TRUE(testenv::writeFile(path, firmwareFile(1000, 7)));
    tellDrive("firmware-reject 101 3");
    ASSERT_TRUE(drive.waitFor("done: firmware-reject 101 3", 10000)) << drive.all();
    runScript(cli, head() + "StartFirmwareDownload \"" + path +
                       "\"\n"
                       "wait OnItemStateChanged(880, 1) 60\n"
                       "GetFirmwareBytesTransferred\n"
                       "GetStatusText\n"
                       "GetState\n");
    ASSERT_EQ(cli.finish(180000), 0) << cli.all();
    EXPECT_EQ(cli.result("StartFirmwareDownload"), "0");
    EXPECT_EQ(cli.result("GetFirmwareBytesTransferred"), "0");
    EXPECT_TRUE(cli.printed("Firmware Download aborted due to failure.")) << cli.all();
    EXPECT_NE(cli.result("GetStatusText").find("Error writing parameter  880 (Subindex=0, NumberOfElements=33)"),
              std::string::npos)
        << cli.all();
    EXPECT_EQ(cli.result("GetState"), "16") << "the directory goes on running";
    EXPECT_FALSE(drive.printed("firmware trailer")) << drive.all();
}

TEST_F(FirmwareRunTest, FilesThatAreNoImageAreRefusedWithoutTraffic) {
    startPdDrive();
    const std::string empty = env.dir().file("empty.hvf");
    const std::string plain = env.dir().file("plain.hvf");
    ASSERT_TRUE(testenv::writeFile(empty, ""));
    ASSERT_TRUE(testenv::writeFile(plain, "Def. par. list Device ident Profile number"));
    // A pipe and a device are no files to read an image from: refused at
    // once as unreadable, never waited on or read for ever.
    const std::string pipe = env.dir().file("pipe.hvf");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    runScript(cli, head() + "StartFirmwareDownload \"" + empty + "\"\nStartFirmwareDownload \"" + plain +
                       "\"\nStartFirmwareDownload \"" + env.dir().file("missing.hvf") + "\"\nStartFirmwareDownload \"" +
                       pipe + "\"\nStartFirmwareDownload \"/dev/zero\"\nGetFirmwareBytesTransferred\n");
    ASSERT_EQ(cli.finish(180000), 0) << cli.all();
    EXPECT_EQ(cli.results("StartFirmwareDownload"), (std::vector<std::string>{"4", "4", "3", "3", "3"})) << cli.all();
    EXPECT_EQ(cli.result("GetFirmwareBytesTransferred"), "-1");
    EXPECT_TRUE(cli.printed("The firmware file is empty.")) << cli.all();
    EXPECT_TRUE(cli.printed("The file doesn't contain the text  : 'node address")) << cli.all();
    EXPECT_FALSE(drive.printed("firmware")) << drive.all();
}

TEST_F(FirmwareRunTest, AbortEndsTheDownloadWithTheUsersMessage) {
    startPdDrive(true);
    const std::string path = env.dir().file("large.hvf");
    ASSERT_TRUE(testenv::writeFile(path, firmwareFile(256 * 1024, 3)));
    runScript(cli, head() + "StartFirmwareDownload \"" + path +
                       "\"\n"
                       "sleep 300\n"
                       "AbortFirmwareDownload\n"
                       "wait OnItemStateChanged(880, 1) 30\n"
                       "GetFirmwareBytesTransferred\n"
                       "GetState\n");
    ASSERT_EQ(cli.finish(180000), 0) << cli.all();
    EXPECT_TRUE(cli.printed("Firmware Download aborted by user.")) << cli.all();
    const long sent = std::stol(cli.result("GetFirmwareBytesTransferred"));
    EXPECT_GE(sent, 0);
    EXPECT_LT(sent, 256 * 1024);
    EXPECT_EQ(sent % 128, 0);
    EXPECT_EQ(cli.result("GetState"), "16");
    EXPECT_FALSE(drive.printed("firmware trailer")) << drive.all();
}

} // namespace
