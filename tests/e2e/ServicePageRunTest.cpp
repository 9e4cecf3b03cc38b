// The service page's logic in this process against the simulated drives:
// the PROFIdrive drive over its pseudo-terminal (unpaced) and the CANopen
// drive on a hub of the test's own. A single object saved to its file and
// loaded back into the drive, the directory saved to XML and downloaded
// from it, and for PROFIdrive a firmware image loaded into parameter 880,
// which the drive receives whole, and the access code the drive holds in
// parameter 500 while a download runs, gone again at its end or cancel.
// The page's dialogs run headless, its file choices are answered from a
// queue.
#include "canopen/od/EdsDirectory.h"
#include "canopen/od/CANopenOD.h"
#include "canopen/od/CANopenXml.h"
#include "canopen/port/TalCanPort.h"
#include "canopen/stack/CanopenMaster.h"
#include "canopen/stack/Stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "objectdirectory/ODEntry.h"
#include "pages/ODTransferDlg.h"
#include "pages/ServiceDlg.h"
#include "platform/Clock.h"
#include "platform/Profile.h"
#include "platform/Prompts.h"
#include "platform/View.h"
#include "profidrive/od/PROFIdriveEntry.h"
#include "profidrive/drive/PROFIdriveFirmware.h"
#include "profidrive/od/PROFIdriveODrs232.h"
#include "profidrive/od/PROFIdriveXml.h"
#include "settings/Language.h"
#include "settings/Settings.h"
#include "sim/bus/HubProcess.h"
#include "support/HostRunFixture.h"
#include "support/PdDriveQuery.h"
#include "support/Program.h"
#include "support/SdoTimeout.h"
#include "support/TestEnv.h"
#include "trace/Error.h"

namespace {

using plat::HeadlessPrompts;

// What the runs of both families share: the headless prompts and their
// log, the application folder with its schema, and the service page's
// steps on a value of the drive.
class ServicePageSteps : public ::testing::Test {
protected:
    // Writes a value into the drive, or reads it back from there.
    virtual void writeToDrive(uint16_t number, uint32_t value) = 0;
    virtual uint32_t readFromDrive(uint16_t number) = 0;

    // The application folder, with the schema the XML reader validates against.
    void installAppFolder() {
        const std::string app = env.dir().file("app");
        ASSERT_TRUE(settings::Settings::InstallDefaults(testenv::libDir(), app));
        settings::settings().ReadDirectories();
        std::filesystem::create_directories(app + "/xsd");
        std::filesystem::copy_file(testenv::sourceDir() + "/xml/xsd/VelmoraOD.xsd", app + "/xsd/VelmoraOD.xsd",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    void select(pages::CServiceDlg& page, uint16_t number) {
        const auto& lines = page.ListLines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (std::stoi(lines[i]) == number)
                page.Select(static_cast<int>(i));
    }
    // A page operation with its file choice answered.
    void withFile(const std::string& path, const std::function<void()>& operation) {
        prompts.queue({HeadlessPrompts::Answer::File, path});
        operation();
    }
    bool said(const std::string& part) const {
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }
    // The selected object: saved to its file while the drive holds 4321
    // (afterSave looks then), changed in the drive, loaded back into it;
    // the file's bytes.
    std::string singleObjectBackAndForth(pages::CServiceDlg& page, uint16_t number, const std::string& file,
                                         const std::function<void()>& afterSave = nullptr) {
        writeToDrive(number, 4321);
        withFile(file, [&] { page.OnSaveObject(); });
        if (afterSave)
            afterSave();
        std::ifstream in(file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        writeToDrive(number, 111);
        withFile(file, [&] { page.OnLoadObject(); });
        EXPECT_EQ(readFromDrive(number), 4321u);
        EXPECT_TRUE(said("Parameter written to slave"));
        return bytes;
    }
    // The directory: saved to XML, the value changed in the drive, the
    // directory downloaded from the file.
    void directoryBackAndForth(pages::CServiceDlg& page, uint16_t number, const std::string& xml) {
        withFile(xml, [&] { page.OnSaveDirectory(); });
        EXPECT_TRUE(said("Object directory successfully transferred."));
        writeToDrive(number, 222);
        withFile(xml, [&] { page.OnLoadXML(); });
        EXPECT_TRUE(said("Object directory transferred to slave")) << testing::PrintToString(log);
    }

    testenv::IsolatedEnv env;
    testenv::Program drive;
    std::vector<std::string> log;
    HeadlessPrompts prompts{[this](const std::string& line) { log.push_back(line); }};
};

class ServicePageRunTest : public ServicePageSteps {
protected:
    void SetUp() override {
        g_language.store(1);
        ASSERT_TRUE(testenv::writeFile(controlFile(), ""));
        ASSERT_TRUE(drive.start({testenv::binDir() + "/tamsel-simdrive", "--profidrive", "--pty", "--no-pace",
                                 "--store", env.dir().file("pd.stored"), "--control", controlFile()}));
        ASSERT_TRUE(drive.waitFor(": ready", 20000)) << drive.all();
        std::smatch m;
        const std::string all = drive.all();
        ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(PROFIdrive drive on (/dev/pts/[0-9]+) at)"))) << all;
        plat::setPrompts(&prompts);
        ASSERT_NO_FATAL_FAILURE(installAppFolder());
        RegisterPROFIdriveXML();
        CObjectDirectory::SetBusInterface(PD_BUS_INTERFACE_SERIAL);
        CError::Reset();
        od.SetSerialPort(m[1], 115200);
        od.StartThread(&view, &CPROFIdriveOD::WorkerRoutine, &od);
        for (int waited = 0; waited < 60000 && od.GetState() != STATE_RUNNING && od.GetState() != STATE_FATAL_ERROR;
             waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(od.GetState(), STATE_RUNNING) << od.GetStatusText();
    }
    void TearDown() override {
        od.shutDown();
        plat::setPrompts(nullptr);
        drive.stop();
    }

    void writeToDrive(uint16_t pnu, uint32_t value) override {
        auto* e = od.FindPDEntry(pnu);
        const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        e->RequestWrite(0, bytes);
        ASSERT_EQ(od.TransferAndWait(e, TRANSFER_WRITE_REQUESTED), 0) << od.GetStatusText();
    }
    uint32_t readFromDrive(uint16_t pnu) override {
        auto* e = od.FindPDEntry(pnu);
        e->SetSubindex(0);
        EXPECT_EQ(od.TransferAndWait(e, TRANSFER_READ_REQUESTED), 0) << od.GetStatusText();
        return e->GetValue(0);
    }
    std::string controlFile() const { return env.dir().file("drive.control"); }
    std::string driveHolds(const std::string& element) { return testenv::pdDriveHolds(drive, controlFile(), element); }

    plat::QueueView view;
    CPROFIdriveODrs232 od;
};

TEST_F(ServicePageRunTest, SingleParameterDirectoryAndFirmwareReachTheDrive) {
    plat::SteadyClock clock;
    pages::HeadlessServiceHost host(clock);
    pages::CServiceDlg page(od, host, nullptr, &clock);
    page.SetUp(nullptr);
    page.OnSetActive();

    // A single parameter: saved, changed in the drive, loaded back; the
    // file holds the value bytes the drive had.
    select(page, 1);
    std::vector<uint8_t> value;
    const std::string bytes =
        singleObjectBackAndForth(page, 1, env.dir().file("p1.so"), [&] { value = od.FindEntry(1)->GetValueBytes(); });
    EXPECT_EQ(bytes, std::string(value.begin(), value.end()));

    // The directory: saved to XML, changed in the drive, downloaded.
    directoryBackAndForth(page, 1, env.dir().file("drive.xml"));
    EXPECT_EQ(readFromDrive(1), 4321u);

    // Firmware: the image file into parameter 880, then to the drive.
    ASSERT_NE(od.FindEntry(pages::kFirmwareParameter), nullptr);
    std::string image(512, '\x5A');
    size_t at = 0;
    for (const char* marker : profidrive::FirmwareMarkers()) {
        std::memcpy(image.data() + at, marker, std::strlen(marker));
        at += std::strlen(marker) + 1;
    }
    const std::string hvf = env.dir().file("image.hvf");
    std::ofstream(hvf, std::ios::binary) << image;
    select(page, pages::kFirmwareParameter);
    withFile(hvf, [&] { page.OnLoadObject(); });
    EXPECT_TRUE(drive.waitFor("firmware trailer after 4 packets, 512 bytes: image complete", 20000)) << drive.all();
    page.OnKillActive();
}

TEST_F(ServicePageRunTest, DriveHoldsTheAccessCodeWhileADownloadRunsAndItsEarlierValueAfterEndOrCancel) {
    // The code's four bytes in host order, as the drive receives the number.
    uint32_t code = 0;
    std::memcpy(&code, pages::kAccessCode, 4);
    char codeText[16];
    std::snprintf(codeText, sizeof codeText, "0x%08X", code);
    const std::string earlier = "0x00C0FFEE";
    writeToDrive(pages::kAccessCodeParameter, 0x00C0FFEE);
    ASSERT_EQ(driveHolds("500"), earlier) << drive.all();

    plat::SteadyClock clock;
    pages::HeadlessServiceHost host(clock);
    pages::CServiceDlg page(od, host, nullptr, &clock);
    page.SetUp(nullptr);
    page.OnSetActive();
    const std::string xml = env.dir().file("drive.xml");
    withFile(xml, [&] { page.OnSaveDirectory(); });
    ASSERT_TRUE(said("Object directory successfully transferred.")) << testing::PrintToString(log);

    const struct {
        const char* what;
        bool cancel;
        const char* message;
    } cases[] = {
        {"download to its end", false, "Object directory transferred to slave"},
        {"download cancelled", true, "Object directory transfer aborted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        std::string during;
        host.SetAfterSetUp([&](pages::CODTransferDlg& dialog) {
            during = driveHolds("500");
            if (c.cancel)
                dialog.Cancel();
        });
        withFile(xml, [&] { page.OnLoadXML(); });
        EXPECT_EQ(during, codeText) << drive.all();
        EXPECT_TRUE(said(c.message)) << testing::PrintToString(log);
        EXPECT_EQ(testenv::pdDriveComesToHold(drive, controlFile(), "500", earlier), earlier) << drive.all();
    }
    page.OnKillActive();
}

// The CANopen directory in this process over the hub, as the control's
// start would make it.
class ServicePageCANopenTest : public ServicePageSteps {
protected:
    void SetUp() override {
        g_language.store(1);
        std::string error;
        ASSERT_TRUE(hub.start(testenv::binDir() + "/tamsel-canhub", {}, &error)) << error;
        hubEnv = std::make_unique<testenv::ScopedEnv>("TAMSEL_CANHUB", hub.address());
        ASSERT_NO_FATAL_FAILURE(installAppFolder());
        plat::ProfileFile ini(plat::ProfileFile::inWindowsDir("DUZUVA.INI"));
        ASSERT_TRUE(ini.writeString("GTALSIM", "Driver", testenv::libDir() + "/PCAN_USB.so"));
        ASSERT_TRUE(ini.writeString("GTALSIM", "Baudrate", "1000"));
        ASSERT_TRUE(drive.start({testenv::binDir() + "/tamsel-simdrive", "--canopen", "--node",
                                 std::to_string(testenv::kDriveNode), "--hub", hub.address(), "--store",
                                 env.dir().file("drive-store.txt")}));
        ASSERT_TRUE(drive.waitFor("ready", 20000)) << drive.all();
        plat::setPrompts(&prompts);
        RegisterCANopenXML();
        eds::InstallEdsLoader();
        plat::RegistryStore& reg = settings::settings().store();
        reg.createKey(settings::kRecentKey);
        reg.setDword(settings::kRecentKey, settings::kSlaveAddress, testenv::kDriveNode);
        settings::settings().LoadRegistrySettings();
        CObjectDirectory::SetBusInterface(CO_BUS_INTERFACE_SOFTWARE_MASTER);
        canopen::SetStack(&master);
        od = std::make_unique<CCANopenOD>();
        g_pOD = od.get();
        od->SetBaudrate(8);
        CError::Reset();
        prompts.queue({HeadlessPrompts::Answer::File, testenv::defaultEdsPath()});
        od->StartThread(&view, &CCANopenOD::StartupRoutine, od.get());
        ASSERT_TRUE(waitState(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
        od->SetDevice(testenv::kDriveNode);
        ASSERT_TRUE(waitState(STATE_RUNNING)) << od->GetStatusText();
    }
    void TearDown() override {
        if (od) {
            od->shutDown();
            g_pOD = nullptr;
            od.reset();
        }
        canopen::SetStack(nullptr);
        plat::setPrompts(nullptr);
        drive.stop();
        hub.stop();
    }
    bool waitState(uint8_t state) {
        for (int waited = 0; waited < 90000; waited += 5) {
            if (od->GetState() == state)
                return true;
            if (od->GetState() == STATE_FATAL_ERROR)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void writeToDrive(uint16_t index, uint32_t value) override {
        auto* e = dynamic_cast<CCANopenEntry*>(od->FindEntry(index));
        const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        e->RequestWrite(0, bytes);
        ASSERT_EQ(od->WaitUntilParameterTransferred(e, 0, TRANSFER_WRITE_REQUESTED), 0u);
    }
    uint32_t readFromDrive(uint16_t index) override {
        auto* e = dynamic_cast<CCANopenEntry*>(od->FindEntry(index));
        EXPECT_EQ(od->WaitUntilParameterTransferred(e, 0, TRANSFER_READ_REQUESTED), 0u);
        return e->GetValue(0);
    }

    tamsel::hub::HubProcess hub;
    std::unique_ptr<testenv::ScopedEnv> hubEnv;
    // The directory download is not retried: on a loaded machine the
    // simulated bus and drive get more than the 50 ms a real drive answers
    // in.
    testenv::ScopedSdoTimeout sdoTimeout;
    plat::SteadyClock clock;
    canopen::TalCanPort port{testenv::libDir() + "/TALDRV32.so", clock};
    canopen::CanopenMaster master{port, clock};
    plat::QueueView view;
    std::unique_ptr<CCANopenOD> od;
};

TEST_F(ServicePageCANopenTest, SingleObjectAndDirectoryReachTheDrive) {
    pages::HeadlessServiceHost host(clock);
    pages::CServiceDlg page(*od, host, nullptr, &clock);
    page.SetUp(nullptr);
    page.OnSetActive();
    select(page, 0x6081);
    ASSERT_GE(page.Selected(), 0);

    EXPECT_EQ(singleObjectBackAndForth(page, 0x6081, env.dir().file("6081.so")), std::string("\xE1\x10\x00\x00", 4));

    directoryBackAndForth(page, 0x6081, env.dir().file("drive.xml"));
    EXPECT_FALSE(said("Erros occured")) << testing::PrintToString(log);
    EXPECT_EQ(readFromDrive(0x6081), 4321u);
    page.OnKillActive();
}

} // namespace
