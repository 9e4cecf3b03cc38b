// A directory of the software master on the simulated drive's own model in
// process (its SDO server is the drive's, not ours): the drive built from
// its default data sheet, the directory on a manual clock, started and
// brought to the running state as a user would.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ModelDrivePort.h"
#include "ModelDriveSetup.h"
#include "canopen/od/CANopenOD.h"
#include "canopen/stack/CanopenMaster.h"
#include "canopen/stack/Stack.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "platform/View.h"
#include "sim/model/CanopenSlave.h"
#include "sim/model/EdsLoader.h"
#include "support/TestEnv.h"
#include "trace/Error.h"

namespace odtest {

inline constexpr uint8_t kModelDriveNode = 5;
inline constexpr uint16_t kFlashObject = 0x2F50; // the drive's DOMAIN object

inline simdev::LoadedEds modelDriveSheet() {
    std::string error;
    auto eds = simdev::loadEdsFile(SIM_EDS_FILE, kModelDriveNode, error);
    EXPECT_TRUE(eds) << error;
    return eds ? std::move(*eds) : simdev::LoadedEds{};
}

// Bytes of a DOMAIN image, no two neighbours alike.
inline std::vector<uint8_t> domainImage(size_t n, uint8_t salt = 0) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8) + salt);
    return bytes;
}

class ModelDriveFixture : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    plat::ManualClock clock{1000};
    ModelDrivePort port{clock, kModelDriveNode, modelDriveSheet()};
    canopen::CanopenMaster master{port, clock};
    plat::QueueView view;
    std::unique_ptr<CCANopenOD> od;

    // The settings of a run on the model drive (ModelDriveSetup.h); a
    // test adds its own registry values after them.
    void useSettings() { useModelDriveSettings(master, kModelDriveNode, SIM_EDS_FILE); }
    // The prompts given, the drive switched on.
    void powerOn(plat::IPrompts& prompts) {
        plat::setPrompts(&prompts);
        port.powerOn();
    }

    void TearDown() override {
        // The worker calls onAnswer from its sends: stopped first.
        if (od)
            od->shutDown();
        port.onAnswer = nullptr;
        g_pOD = nullptr;
        od.reset();
        CCANopenOD::SetEdsLoader({});
        canopen::SetStack(nullptr);
        plat::setPrompts(nullptr);
    }

    bool waitState(uint8_t state, int ms = 30000) {
        for (int waited = 0; waited < ms; waited += 5) {
            if (od->GetState() == state)
                return true;
            if (od->GetState() == STATE_FATAL_ERROR)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return od->GetState() == state;
    }

    void runToRunning() {
        od = std::make_unique<CCANopenOD>();
        od->SetClock(&clock);
        g_pOD = od.get();
        port.onAnswer = [this] { od->WakeWorker(); };
        CError::Reset();
        od->StartThread(&view, &CCANopenOD::StartupRoutine, od.get());
        ASSERT_TRUE(waitState(STATE_WAITING_FOR_SLAVE_SELECTION)) << od->GetStatusText();
        od->SetDevice(kModelDriveNode);
        ASSERT_TRUE(waitState(STATE_RUNNING)) << od->GetStatusText();
    }

    // The drive's own value of an object (empty when it has none).
    std::vector<uint8_t> driveValue(uint16_t index, uint8_t sub = 0) {
        return port.locked([&](simdev::CanopenSlave& d) {
            const simdev::SubObject* s = d.od().find(index, sub);
            return s ? s->value : std::vector<uint8_t>{};
        });
    }
};

} // namespace odtest
