// The start dialog over PROFINET as a person uses it, offscreen, in two
// network namespaces of the test: double-click, bus interface 10, the
// station dialog: the interface chosen, the scan shows the simulated
// station without an IP address, the station is given one, chosen, and the
// run reaches the sheet with the directory running. tshark decodes every
// frame of the run. The control runs in this process; the station is the
// real program.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>

#include "control/QuillonActiveXCtrl.h"
#include "control/dialogs/ProfinetDlg.h"
#include "control/support/ControlTestSupport.h"
#include "control/support/ModalDriver.h"
#include "control/support/PageSteps.h"
#include "objectdirectory/ObjectDirectory.h"
#include "settings/Settings.h"
#include "support/Capture.h"
#include "support/Netns.h"
#include "support/Program.h"
#include "support/TestEnv.h"
#include "ui/QtPrompts.h"

namespace {

using controltest::ModalDriver;
using testenv::VethPair;

// Before anything reads the registry or the profile: this program's own.
testenv::IsolatedEnv g_env;

class ProfinetStartDialogRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_VETH_PAIR(pair);
        REQUIRE_PEER(testenv::TsharkPresent(), "tshark is missing (Debian package tshark)");
        controltest::ensureApplication();
        ASSERT_TRUE(settings::Settings::InstallDefaults(testenv::libDir(), g_env.dir().file("app")));
        settings::settings().UseNewSettings();
        plat::setPrompts(&prompts);
        ASSERT_EQ(capture.start(pair, true, VethPair::kInterfaceA, g_env.dir().file("dialog.pcap")), "");
        // A station fresh from the factory: a name, no IP address.
        ASSERT_TRUE(station.start(
            pair.inB({testenv::binDir() + "/tamsel-simdrive", "--profinet", VethPair::kInterfaceB, "--name", "drive-1",
                      "--station-store", g_env.dir().file("station"), "--store", g_env.dir().file("stored")})));
        ASSERT_TRUE(station.waitFor(": ready", 10000)) << station.all();
        // The directory's worker, started from here, works in side A too.
        ASSERT_TRUE(pair.enterA());
    }
    void TearDown() override {
        driver.reset();
        control.reset();
        controltest::dropDirectory();
        plat::setPrompts(nullptr);
        station.stop();
        capture.stop();
    }

    static std::vector<std::string> rows(QWidget* dialog) {
        std::vector<std::string> out;
        if (auto* list = ModalDriver::child<QListWidget>(dialog, CProfinetDlg::kStationListId))
            for (int i = 0; i < list->count(); ++i)
                out.push_back(list->item(i)->text().toStdString());
        return out;
    }

    VethPair pair;
    testenv::Capture capture;
    testenv::Program station;
    quillon::QtPrompts prompts;
    std::unique_ptr<CQuillonActiveXCtrl> control;
    std::unique_ptr<ModalDriver> driver;
};

TEST_F(ProfinetStartDialogRunTest, TheDialogFindsTheStationGivesItAnAddressAndTheRunReachesTheSheet) {
    std::vector<std::string> scanned, afterSetting;
    int stateAtSheet = -1;
    control = std::make_unique<CQuillonActiveXCtrl>();
    control->resize(200, 200);
    driver = std::make_unique<ModalDriver>();
    driver->then("choose PROFINET and start", ModalDriver::dialog("IDD_232"), controltest::startWith(10))
        .then("scan the interface, give the station an address, take it", ModalDriver::dialog("IDD_270"),
              [&](QWidget* w) {
                  auto* nic = ModalDriver::child<QComboBox>(w, CProfinetDlg::kInterfaceListId);
                  auto* ip = ModalDriver::child<QLineEdit>(w, CProfinetDlg::kIpId);
                  if (!nic || !ip || nic->findText(VethPair::kInterfaceA) < 0)
                      return false;
                  nic->setCurrentIndex(nic->findText(VethPair::kInterfaceA));
                  if (!ModalDriver::click(w, 3))
                      return false;
                  scanned = rows(w);
                  ip->setText(QStringLiteral("10.211.0.5"));
                  if (!ModalDriver::click(w, 4))
                      return false;
                  afterSetting = rows(w);
                  return ModalDriver::click(w, 1);
              })
        .then(
            "the sheet once the directory runs",
            controltest::sheetOnce([] { return g_pOD && g_pOD->GetState() == STATE_RUNNING; }),
            [&](QWidget* w) {
                stateAtSheet = g_pOD->GetState();
                return controltest::closeSheet(w);
            },
            180000);
    controltest::runByDoubleClick(*control, *driver, station.all());

    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_EQ(scanned[0].rfind("drive-1   -   ", 0), 0u) << scanned[0];
    ASSERT_EQ(afterSetting.size(), 1u);
    EXPECT_EQ(afterSetting[0].rfind("drive-1   10.211.0.5   ", 0), 0u) << afterSetting[0];
    EXPECT_EQ(stateAtSheet, STATE_RUNNING);

    capture.stop();
    const auto bad = testenv::TsharkProblems(
        capture.file(), {"eth:ethertype:pn_rt:pn_dcp", "eth:ethertype:ip:udp:dcerpc", "eth:ethertype:arp"});
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    // The address went out as a DCP Set of the IP suite, and the connect to it.
    const auto sets = testenv::TsharkFields(capture.file(), "pn_dcp.service_id == 4 && pn_dcp.service_type == 0",
                                            {"pn_dcp.suboption_ip_ip"});
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0][0], "10.211.0.5");
    EXPECT_GE(testenv::TsharkFields(capture.file(), "dcerpc.pkt_type == 2 && dcerpc.opnum == 0 && ip.src == 10.211.0.5",
                                    {"pn_io.ar_uuid"})
                  .size(),
              1u);
}

} // namespace
