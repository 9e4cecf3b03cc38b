// DOMAIN objects through the directory against the simulated drive built
// from its default data sheet (the drive's own model, in process): the
// object named "Flash" takes 0x40000 bytes and refuses one more, its
// transfer reports progress, and a flash that went through stops the
// cyclic work and tells the user to restart.
#include <mutex>

#include "ModelDriveFixture.h"
#include "OdFixture.h"
#include "canopen/eds/EdsReader.h"
#include "sim/model/CanopenSlave.h"

using namespace odtest;

namespace {

constexpr uint16_t kFlash = kFlashObject;
constexpr uint32_t kDomainMax = 0x40000;

class FlashTest : public ModelDriveFixture {
protected:
    RecordingPrompts prompts;

    void SetUp() override {
        useSettings();
        powerOn(prompts);
    }

    void TearDown() override {
        ModelDriveFixture::TearDown();
        g_language.store(1);
    }

    size_t driveFlashSize() { return driveValue(kFlash).size(); }
};

} // namespace

TEST_F(FlashTest, FlashTakesTheDomainLimitRefusesMoreAndThenStopsTheCyclicWork) {
    struct Row {
        uint8_t language;
        uint32_t size; // of the image that passes
        const char* refused;
        const char* complete;
    };
    // The limit in one language; the other language's texts with a small
    // image (a DOMAIN of any length up to the limit passes).
    for (const Row& row : {Row{1, kDomainMax, "Error writing object  0x2f50:0 : ",
                               "Flash Update complete. Network communication stopped. Please restart tool."},
                           Row{0, 1000, "Fehler beim Schreiben von  0x2f50:0 : ",
                               "Flash-Update abgeschlossen. Netzwerkkommunkation gestoppt. Neustart erforderlich."}}) {
        SCOPED_TRACE(int(row.language));
        g_language.store(row.language);
        ASSERT_NO_FATAL_FAILURE(runToRunning());
        CCANopenEntry* flash = od->FindCANopenEntry(kFlash);
        ASSERT_NE(flash, nullptr);
        EXPECT_TRUE(flash->IsDomain());
        EXPECT_EQ(flash->GetName(), "Flash");

        std::vector<std::pair<uint32_t, uint32_t>> reports;
        od->SetDomainProgress([&](uint32_t transferred, uint32_t total) {
            reports.emplace_back(transferred, total);
            return true;
        });

        // One byte over the limit: refused by the drive, reported as a
        // failure, nothing stopped.
        const size_t held = driveFlashSize();
        flash->SetValueBytes(domainImage(kDomainMax + 1));
        std::string error;
        EXPECT_EQ(od->CANWriteObject(flash, &error), -1);
        EXPECT_EQ(error.rfind(row.refused, 0), 0u) << error;
        EXPECT_EQ(od->GetLastSdoFailure().abortCode, 0x06070012u);
        EXPECT_FALSE(od->IsSuspended());
        EXPECT_EQ(driveFlashSize(), held);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().second, kDomainMax + 1);

        // The limit itself: written whole, progress up to the total, then
        // the cyclic work stops and the user is told.
        reports.clear();
        const std::vector<uint8_t> bytes = domainImage(row.size);
        flash->SetValueBytes(bytes);
        const size_t boxesBefore = prompts.all().size();
        EXPECT_EQ(od->CANWriteObject(flash, &error), 0) << error;
        EXPECT_EQ(driveFlashSize(), row.size);
        EXPECT_EQ(port.locked([](simdev::CanopenSlave& d) { return d.od().find(kFlash, 0)->value; }), bytes);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), std::make_pair(row.size, row.size));
        for (size_t k = 1; k < reports.size(); ++k)
            EXPECT_LE(reports[k - 1].first, reports[k].first);
        EXPECT_TRUE(od->IsSuspended());
        EXPECT_TRUE(g_bCyclicUpdatesSuspended.load());
        const auto boxes = prompts.all();
        ASSERT_EQ(boxes.size(), boxesBefore + 1);
        EXPECT_EQ(boxes.back(), row.complete);

        // Stopped means stopped: a value set now is not sent.
        CCANopenEntry* target = od->FindCANopenEntry(0x607A);
        ASSERT_NE(target, nullptr);
        const uint64_t before =
            port.locked([](simdev::CanopenSlave& d) { return d.od().unsignedValue(0x607A, 0).value_or(0); });
        const uint8_t value[4] = {0x44, 0x33, 0x22, 0x11};
        target->SetValue(0, value, false, true);
        od->SetTransferTimeout(200);
        EXPECT_EQ(od->WaitUntilParameterTransferred(target, 0, TRANSFER_WRITE_REQUESTED), CO_ABORT_TIMEOUT);
        EXPECT_EQ(port.locked([](simdev::CanopenSlave& d) { return d.od().unsignedValue(0x607A, 0).value_or(0); }),
                  before);

        od->shutDown();
        g_pOD = nullptr;
        od.reset();
    }
}

// Reading a DOMAIN goes the progress way too and brings the drive's bytes.
TEST_F(FlashTest, DomainIsReadWithProgress) {
    ASSERT_NO_FATAL_FAILURE(runToRunning());
    const std::vector<uint8_t> bytes = domainImage(1000);
    port.locked([&](simdev::CanopenSlave& d) { return d.od().setRaw(kFlash, 0, bytes); });
    std::vector<uint32_t> reports;
    od->SetDomainProgress([&](uint32_t transferred, uint32_t total) {
        EXPECT_EQ(total, 0u);
        reports.push_back(transferred);
        return true;
    });
    CCANopenEntry* flash = od->FindCANopenEntry(kFlash);
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(od->CANReadObject(flash), 0);
    EXPECT_EQ(flash->GetValueBytes(), bytes);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 1000u);
    EXPECT_EQ(prompts.all().back(), "Object upload successful:  ");
    EXPECT_FALSE(od->IsSuspended());
}
