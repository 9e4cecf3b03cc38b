// The family's LSS session as the control, the script and the start
// dialog use it: over the process-wide stack's port (here a bus of the
// simulator's drives on virtual time), the bit rate found by probing, the
// services with their results and texts, and the refusals. One session
// per process: the steps run in one test, in order.
#include <gtest/gtest.h>

#include "LssBus.h"
#include "canopen/CANopen.h"
#include "canopen/stack/CanopenMaster.h"
#include "canopen/stack/Stack.h"
#include "objectdirectory/ObjectDirectory.h"
#include "settings/Language.h"
#include "support/NullOD.h"

using namespace lsstest;

namespace {

TEST(LssFace, ASessionFindsGivesStoresAndSwitches) {
    testenv::IsolatedEnv env;
    g_language = 1;
    plat::ManualClock clock{5000};
    LssBus bus{clock};
    canopen::CanopenMaster stack{bus, clock};
    canopen::SetStack(&stack);
    const std::string store = env.dir().file("drive");
    bus.add({0xA3C, 0x480, 0x20007, 0x42, 255, 500, 0, store});
    bus.add({0xA3C, 0x480, 0x20007, 0x43, 5, 1000, 0, ""});
    const canopen::LssDevice drive{0xA3C, 0x480, 0x20007, 0x42};

    // Nothing to activate before a rate was given; nothing reaches the bus.
    EXPECT_EQ(canopen::LssActivateBitRate(20), canopen::kLssRefused);
    EXPECT_EQ(canopen::LssLastText(), "no bit rate was given to a device: nothing to activate");
    EXPECT_TRUE(bus.sent().empty());

    // Nobody answers at 1000 kbit/s, the session's first rate (the
    // configured drive has a node id), nor at 800: found at 500.
    EXPECT_EQ(canopen::LssFastscan(), 1);
    EXPECT_EQ(canopen::LssFoundDevices(), std::vector<canopen::LssDevice>{drive});
    EXPECT_EQ(canopen::LssBitRateIndex(), 6);
    EXPECT_EQ(canopen::LssLastText(), "");

    EXPECT_EQ(canopen::LssConfigureNodeId(drive, 0), 1);
    EXPECT_EQ(canopen::LssLastText(), "configure node-ID: error 1 (node-ID out of range)");
    EXPECT_EQ(canopen::LssConfigureNodeId(drive, 12), 0);
    EXPECT_EQ(bus.device(0).nodeId(), 12);
    EXPECT_EQ(canopen::LssInquireNodeId(drive), 12);

    bus.clearSent();
    EXPECT_EQ(canopen::LssConfigureBitRate(drive, 3), canopen::kLssRefused);
    EXPECT_EQ(canopen::LssLastText(), "100 kbit/s has no index in the bit timing table of CiA 305");
    EXPECT_EQ(canopen::LssConfigureBitRate(drive, 9), canopen::kLssRefused);
    EXPECT_EQ(canopen::LssConfigureNodeId(drive, 300), canopen::kLssRefused);
    EXPECT_TRUE(bus.sent().empty());
    EXPECT_EQ(canopen::LssConfigureBitRate(drive, 8), 0);
    // Table 0, index 0: 1000 kbit/s.
    EXPECT_NE(std::find(bus.sent().begin(), bus.sent().end(), "7E5#1300000000000000"), bus.sent().end());
    EXPECT_EQ(canopen::LssStore(drive), 0);
    const simdev::StoredLss stored = simdev::ParameterStore(store).loadLss();
    EXPECT_EQ(stored.nodeId, std::optional<uint8_t>(12));
    EXPECT_EQ(stored.kbit, std::optional<unsigned>(1000));

    // Every device switches; the session follows.
    EXPECT_EQ(canopen::LssActivateBitRate(20), 0);
    EXPECT_EQ(canopen::LssBitRateIndex(), 8);
    EXPECT_EQ(bus.device(0).lss().kbit(), 1000u);
    EXPECT_EQ(canopen::LssInquireNodeId(drive), 12);

    EXPECT_EQ(canopen::LssStore(canopen::LssDevice{1, 2, 3, 4}), canopen::kLssNotFound);
    EXPECT_EQ(canopen::LssLastText(), "no device of this identity answered (switch state selective)");

    // A directory owns the port: refused, and nothing is sent.
    testod::CNullOD od;
    g_pOD = &od;
    bus.clearSent();
    EXPECT_EQ(canopen::LssFastscan(), canopen::kLssBusInUse);
    EXPECT_EQ(canopen::LssConfigureNodeId(drive, 13), canopen::kLssBusInUse);
    EXPECT_EQ(canopen::LssLastText(), "LSS needs the bus to itself: a directory is running");
    EXPECT_TRUE(bus.sent().empty());
    g_pOD = nullptr;
    // The port went back after every call.
    EXPECT_FALSE(bus.loaded());
    canopen::SetStack(nullptr);
}

} // namespace
