// A new drive commissioned through the window, offscreen: the simulated
// drive has no node id and runs at 500 kbit/s. The scan finds no slave,
// the start dialog offers "Find unconfigured devices (LSS)", the dialog's
// Fastscan finds the drive, which gets node 12 at 1000 kbit/s and stores
// them; Scan again switches the bus and finds node 12. Restarted, the
// drive is node 12 at 1000 kbit/s, and the next run commissions it.
// Hub and drive are the real programs; the control runs in this process.
#include "canopen/CANopen.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QSpinBox>
#include <QTableWidget>

#include "candriver/DefaultProfile.h"
#include "control/QuillonActiveXCtrl.h"
#include "control/dialogs/LssDlg.h"
#include "control/support/ControlTestSupport.h"
#include "control/support/ModalDriver.h"
#include "control/support/PageSteps.h"
#include "objectdirectory/ObjectDirectory.h"
#include "platform/Profile.h"
#include "settings/Settings.h"
#include "sim/bus/HubProcess.h"
#include "support/Program.h"
#include "support/TestEnv.h"
#include "ui/QtPrompts.h"

namespace {

using controltest::ModalDriver;
using namespace controltest;

testenv::IsolatedEnv g_env;

class LssRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        controltest::ensureApplication();
        std::string error;
        ASSERT_TRUE(hub.start(testenv::binDir() + "/tamsel-canhub", {}, &error)) << error;
        hubEnv = std::make_unique<testenv::ScopedEnv>("TAMSEL_CANHUB", hub.address());
        // Before the first scan of the process, which reads it once.
        lssTimeout = std::make_unique<testenv::ScopedEnv>("TAMSEL_LSS_TIMEOUT_MS", testenv::kSimulatedLssTimeoutMs);
        ASSERT_TRUE(settings::Settings::InstallDefaults(testenv::libDir(), g_env.dir().file("app")));
        ASSERT_TRUE(gtal::WriteDefaultProfile(testenv::libDir()));
        startDrive();
        settings::settings().UseNewSettings();
        plat::setPrompts(&prompts);
        RegisterCANopenDirectory();
    }
    void TearDown() override {
        dropDirectory();
        plat::setPrompts(nullptr);
        drive.stop();
        hub.stop();
    }
    // The same command line every time: what it boots as is in its store.
    void startDrive() {
        ASSERT_TRUE(drive.start({testenv::binDir() + "/tamsel-simdrive", "--canopen", "--lss-unconfigured", "--bitrate",
                                 "500", "--serial-number", "0x42", "--hub", hub.address(), "--store",
                                 g_env.dir().file("drive-store.txt")}));
        ASSERT_TRUE(drive.waitFor("ready", 20000)) << drive.all();
    }

    // The start dialog until its slave list shows this item.
    static ModalDriver::Act listed(const QString& item, bool connect) {
        return [item, connect](QWidget* w) {
            auto* list = ModalDriver::child<QListWidget>(w, 210);
            if (list->count() == 0)
                return false;
            EXPECT_EQ(list->item(0)->text(), item);
            return connect ? ModalDriver::click(w, 213) : ModalDriver::reject(w);
        };
    }

    tamsel::hub::HubProcess hub;
    std::unique_ptr<testenv::ScopedEnv> hubEnv;
    std::unique_ptr<testenv::ScopedEnv> lssTimeout;
    testenv::Program drive;
    quillon::QtPrompts prompts;
};

TEST_F(LssRunTest, ANewDriveGetsItsNodeIdAndBitRateFromTheWindow) {
    CQuillonActiveXCtrl control;
    control.resize(200, 200);
    QString offer, found, outcome;
    ModalDriver driver;
    driver.then("choose CANopen and start", ModalDriver::dialog("IDD_232"), startWith(7))
        .then("500 kbit/s, where the drive is", ModalDriver::dialog("IDD_210"), bitRateRow(2))
        .then("no slave found: look for unconfigured devices", ModalDriver::messageBox(),
              answer(QMessageBox::Yes, [&](QMessageBox& box) { offer = box.text(); }), 120000)
        .then(
            "the Fastscan lists the drive; node 12 at 1000 kbit/s", ModalDriver::dialog("IDD_880"),
            [&](QWidget* w) {
                auto* table = ModalDriver::child<QTableWidget>(w, CLssDlg::kDeviceTableId);
                if (table->rowCount() != 1 || !ModalDriver::child<QWidget>(w, CLssDlg::kConfigureId)->isEnabled())
                    return false;
                found = ModalDriver::child<QLabel>(w, CLssDlg::kStatusId)->text();
                EXPECT_EQ(table->item(0, 3)->text(), QStringLiteral("0x00000042"));
                ModalDriver::child<QSpinBox>(w, CLssDlg::kNodeIdId)->setValue(12);
                return ModalDriver::choose(w, CLssDlg::kBitRateId, 0) && ModalDriver::click(w, CLssDlg::kConfigureId);
            },
            60000)
        .then(
            "configured and stored: scan again", ModalDriver::dialog("IDD_880"),
            [&](QWidget* w) {
                auto* table = ModalDriver::child<QTableWidget>(w, CLssDlg::kDeviceTableId);
                if (!table->item(0, 4) || table->item(0, 4)->text().isEmpty())
                    return false;
                outcome = table->item(0, 4)->text();
                return ModalDriver::click(w, CLssDlg::kScanAgainId);
            },
            30000)
        .then("the scan at 1000 kbit/s finds node 12", ModalDriver::dialog("IDD_232"),
              listed(QStringLiteral(" 12"), false), 120000);
    runByDoubleClick(control, driver, drive.all());
    dropDirectory();
    EXPECT_NE(offer.indexOf(QStringLiteral("LSS")), -1) << offer.toStdString();
    EXPECT_NE(found.indexOf(QStringLiteral("500")), -1) << found.toStdString();
    EXPECT_NE(outcome.indexOf(QStringLiteral("12")), -1) << outcome.toStdString();

    // Restarted with the same command line: node 12 at 1000 kbit/s, and a
    // commissioning run at 1000 kbit/s finds it and reads it.
    drive.stop();
    startDrive();
    EXPECT_NE(drive.all().find("node 12 "), std::string::npos) << drive.all();
    EXPECT_NE(drive.all().find("at 1000 kbit/s"), std::string::npos) << drive.all();
    bool sheetShown = false;
    ModalDriver again;
    again.then("choose CANopen and start", ModalDriver::dialog("IDD_232"), startWith(7))
        .then("1000 kbit/s", ModalDriver::dialog("IDD_210"), bitRateRow(0))
        .then("node 12 is listed: Connect", ModalDriver::dialog("IDD_232"), listed(QStringLiteral(" 12"), true), 120000)
        .then("the data sheet of the drive", ModalDriver::fileDialog(),
              ModalDriver::chooseFile(QString::fromStdString(testenv::sourceDir() + "/sim/devices/eds/VPD-480.eds")),
              60000)
        .then(
            "the sheet: node 12 runs; close", sheet(),
            [&](QWidget* w) {
                if (!g_pOD || g_pOD->GetState() != STATE_RUNNING)
                    return false;
                sheetShown = g_pOD->GetSlaveAddress() == 12;
                return closeSheet(w);
            },
            120000);
    runByDoubleClick(control, again, drive.all());
    EXPECT_TRUE(sheetShown);
}

} // namespace
