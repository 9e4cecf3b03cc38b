// The master's own CANopen stack on the virtual bus with the simulated
// drive: its SDO client reads the drive, its node guarding sees the
// drive's answers and the faults the knobs make.
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include "BusFixture.h"
#include "SteppedMaster.h"
#include "canopen/port/CanPort.h"
#include "canopen/stack/CanopenMaster.h"
#include "canopen/eds/EdsReader.h"
#include "platform/Prompts.h"
#include "platform/Clock.h"

using namespace simtest;

namespace {

// Adds an SDO upload helper to the bus fixture; every test starts a drive process, then a
// SteppedMaster on the same hub, and waits for the master to reach OPERATIONAL before any upload.
class MasterOnBus : public BusTest {
protected:
    // An SDO upload through the master's client; the value, or nothing
    // with the abort code in `code`.
    std::optional<std::string> upload(SteppedMaster& m, uint8_t node, uint16_t index, uint8_t sub, uint32_t& code) {
        // The three calls are chained with &&, so a false from enabling the client or preparing
        // the transfer skips the later calls, and `started` false means no upload was begun.
        const bool started = m.run([&](canopen::CanopenMaster& s) {
            s.SetSdoTimeout(1000); // generous: the machine may be loaded
            return s.gSdoC_Enable(node) && s.SDO_Prepare_Transfer(index, sub, 50) && s.gSdoC_Upload();
        });
        EXPECT_TRUE(started);
        if (!started)
            return std::nullopt;
        // Polls until the client is no longer busy, for at most 5000 ms; on a time-out the failure
        // is recorded but the completion is still read below.
        EXPECT_TRUE(m.waitFor([](canopen::CanopenMaster& s) { return !s.sdoClient().busy(); }, 5000));
        return m.run([&](canopen::CanopenMaster& s) -> std::optional<std::string> {
            // The abort code is copied before the success check, so a caller sees it on failure
            // too.
            code = s.gSdoC_GetAbortCode();
            if (s.sdoClient().completion() != canopen::SdoClient::Succeeded)
                return std::nullopt;
            const auto& d = s.sdoClient().data();
            // Only the first transferredSize bytes of the client's buffer belong to this upload,
            // so the copy stops there.
            return std::string(d.begin(), d.begin() + s.sdoClient().transferredSize());
        });
    }
};

TEST_F(MasterOnBus, MasterReadsTheIdentityOfTheDrive) {
    auto drive = startDrive(5);
    SteppedMaster master(hubAddress());
    ASSERT_TRUE(master.waitFor([](canopen::CanopenMaster& s) { return s.NmtState() == canopen::OPERATIONAL; }, 5000));
    uint32_t code = 0;
    auto name = upload(master, 5, 0x1008, 0, code);
    ASSERT_TRUE(name) << std::hex << code;
    EXPECT_EQ(*name, "VPD-480");
    auto rev = upload(master, 5, 0x1018, 3, code);
    ASSERT_TRUE(rev) << std::hex << code;
    // The revision number 0x00020007 arrives as its four little-endian bytes 07 00 02 00.
    EXPECT_EQ(*rev, std::string("\x07\x00\x02\x00", 4));
    EXPECT_FALSE(upload(master, 5, 0x2345, 0, code));
    // An index absent from the drive's dictionary ends the upload with this abort code instead of
    // a value.
    EXPECT_EQ(code, 0x06020000u);
}

// The master's reader and the drive, given one data sheet, agree on the
// identity, and every value the reader lists can be read from the drive,
// as the parameter query after the identity check reads them.
TEST_F(MasterOnBus, OneDataSheetOnBothSidesPassesTheIdentityCheck) {
    const std::string sheet = defaultEds();
    eds::EdsReadOptions options;
    options.nodeId = 5;
    auto read = eds::ReadEdsFile(sheet, options);
    ASSERT_TRUE(read.device) << read.failure.text;

    auto drive = startDrive(5, {"--eds", sheet, "--store", m_env.dir().file("d5.stored")});
    SteppedMaster master(hubAddress());
    ASSERT_TRUE(master.waitFor([](canopen::CanopenMaster& s) { return s.NmtState() == canopen::OPERATIONAL; }, 5000));
    uint32_t code = 0;
    auto name = upload(master, 5, 0x1008, 0, code);
    auto rev = upload(master, 5, 0x1018, 3, code);
    ASSERT_TRUE(name && rev && rev->size() == 4);
    // Rebuilds the little-endian value: bytes 07 00 02 00 give 0x00020007; the top byte is widened
    // to uint32_t before the shift by 24 so it does not land in an int's sign bit.
    const uint32_t slaveRev = static_cast<uint8_t>((*rev)[0]) | static_cast<uint8_t>((*rev)[1]) << 8 |
                              static_cast<uint8_t>((*rev)[2]) << 16 | uint32_t(static_cast<uint8_t>((*rev)[3])) << 24;
    std::vector<std::string> asked;
    plat::HeadlessPrompts prompts([&](const std::string& line) { asked.push_back(line); });
    // The queued answer is No, so an identity check that asked would decline; `asked` staying
    // empty shows no question came up.
    prompts.queue({plat::HeadlessPrompts::Answer::No, ""});
    EXPECT_TRUE(eds::ConfirmEdsIdentity(read.device->productName, read.device->revisionNumber, *name, slaveRev, false,
                                        1, prompts));
    EXPECT_TRUE(asked.empty()) << asked.front();

    for (const eds::EdsObject& o : read.device->objects) {
        for (size_t s = 0; s < o.subs.size(); ++s) {
            const eds::EdsSubindex& sub = o.subs[s];
            // Absent subindexes and those with access type 1 or data type 15 are skipped; the
            // position s in `subs` is used as the subindex number.
            if (!sub.present || sub.accessType == 1 || sub.dataType == 15)
                continue;
            EXPECT_TRUE(upload(master, 5, o.index, static_cast<uint8_t>(s), code))
                << std::hex << o.index << ":" << s << " aborted 0x" << code;
        }
    }
}

TEST_F(MasterOnBus, AnotherDataSheetMakesTheIdentityCheckAsk) {
    eds::EdsReadOptions options;
    options.nodeId = 6;
    auto read = eds::ReadEdsFile(defaultEds(), options);
    ASSERT_TRUE(read.device) << read.failure.text;
    // The drive runs with the small data sheet while the reader used the default one, so name and
    // revision differ from what the reader lists.
    auto drive = startDrive(6, {"--eds", testenv::sourceDir() + "/tests/sim/devices/fixtures/small-drive.eds"});
    SteppedMaster master(hubAddress());
    ASSERT_TRUE(master.waitFor([](canopen::CanopenMaster& s) { return s.NmtState() == canopen::OPERATIONAL; }, 5000));
    uint32_t code = 0;
    auto name = upload(master, 6, 0x1008, 0, code);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "Test drive 1");
    std::vector<std::string> asked;
    plat::HeadlessPrompts prompts([&](const std::string& line) { asked.push_back(line); });
    prompts.queue({plat::HeadlessPrompts::Answer::No, ""});
    EXPECT_FALSE(eds::ConfirmEdsIdentity(read.device->productName, read.device->revisionNumber, *name, 0x00010002,
                                         false, 1, prompts));
    // Exactly one question is asked, and it must name the product the drive reported.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("Test drive 1"), std::string::npos) << asked[0];
}

TEST_F(MasterOnBus, DriveAtAnotherBitRateIsNotHeard) {
    auto drive = startDrive(5, {"--bitrate", "500"});
    SteppedMaster master(hubAddress()); // 1000 kbit/s
    ASSERT_TRUE(master.waitFor([](canopen::CanopenMaster& s) { return s.NmtState() == canopen::OPERATIONAL; }, 5000));
    uint32_t code = 0;
    // A drive at 500 kbit/s never answers a master at 1000 kbit/s, so the upload ends with the SDO
    // time-out abort code.
    EXPECT_FALSE(upload(master, 5, 0x1000, 0, code));
    EXPECT_EQ(code, 0x05040000u);
}

TEST_F(MasterOnBus, GuardingSeesAnswersToggleFaultsAndSilence) {
    // The control file starts empty; lines appended later take effect only after the SIGUSR1 sent
    // to the drive after each append.
    const std::string control = m_env.dir().file("drive.control");
    testenv::writeFile(control, "");
    auto drive = startDrive(5, {"--control", control});
    SteppedMaster master(hubAddress());
    ASSERT_TRUE(master.waitFor([](canopen::CanopenMaster& s) { return s.NmtState() == canopen::OPERATIONAL; }, 5000));

    // The guarding callback and the test thread both touch `seen`, so each access holds this lock.
    std::mutex seenMutex;
    std::vector<uint32_t> seen;
    master.run([&](canopen::CanopenMaster& s) {
        s.gNdm_Init();
        // The first node added takes slot 1, the slot that `state` and the later waits read.
        uint8_t slot = s.gNdm_AddNode(5);
        EXPECT_EQ(slot, 1);
        EXPECT_TRUE(s.gNdm_ActivateGuarding(slot, 500, 1, [&](uint8_t sl) {
            std::lock_guard lock(seenMutex);
            seen.push_back(s.gNdm_GetGuardingState(sl));
        }));
        // Node 5 is started only after guarding is set up for it.
        return s.SendNmtCommand(canopen::nmt::kStart, 5);
    });
    auto state = [&] { return master.run([](canopen::CanopenMaster& s) { return s.gNdm_GetGuardingState(1); }); };
    // Two guard times of correct answers: no guarding event.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(state(), canopen::GUARD_ACTIVE);
    {
        std::lock_guard lock(seenMutex);
        EXPECT_TRUE(seen.empty()) << "event " << seen.front();
    }
    // Toggle not alternated: a toggle error.
    std::ofstream(control, std::ios::app) << "wrong-toggle guard\n";
    drive->signal(SIGUSR1);
    auto saw = [&](uint32_t s) {
        std::lock_guard lock(seenMutex);
        return std::find(seen.begin(), seen.end(), s) != seen.end();
    };
    // Waits up to 10 s for a toggle error among the recorded guarding events.
    ASSERT_TRUE(master.waitFor([&](canopen::CanopenMaster&) { return saw(canopen::GUARD_TOGGLE_ERROR); }, 10000));
    // Silence: answer missing, then the node is lost.
    std::ofstream(control, std::ios::app) << "normal\nsilent\n";
    drive->signal(SIGUSR1);
    ASSERT_TRUE(master.waitFor(
        [](canopen::CanopenMaster& s) { return s.gNdm_GetGuardingState(1) == canopen::GUARD_NODE_LOST; }, 10000));
    EXPECT_TRUE(saw(canopen::GUARD_ANSWER_MISSING));
}

} // namespace
