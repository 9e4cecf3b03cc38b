// The simulated PROFIdrive drive's axis on a stepped clock: traversing
// blocks with their start edge, intermediate stop and rejection,
// referencing, jogging, the speed control ramp chain, and the current and
// temperature that follow; and the same motion through the drive's
// parameter channel (control word in, P100/P968 out).
#include <gtest/gtest.h>

#include <cmath>

#include "PdTelegrams.h"
#include "sim/model/PdDrive.h"
#include "sim/model/PdMotion.h"

namespace {

using simpd::MotionInputs;
using simpd::PdMotion;

constexpr uint16_t kEnabled = 0x040F; // on, no OFF2/OFF3, operation enabled
constexpr uint16_t kBlockReady = kEnabled | 0x0030;

// 100 mm/s and 1000 mm/s2 at 100 %, in position units (mm x 10000).
MotionInputs inputs(uint16_t stw, uint16_t mode = 2) {
    MotionInputs in;
    in.stw = stw;
    in.enabled = true;
    in.mode = mode;
    in.target = 200000;          // 20 mm
    in.speed = 8192;             // 50 %: 50 mm/s
    in.accel = in.decel = 16384; // 1000 mm/s2
    in.jogSpeed = 1638;          // about 10 %: 10 mm/s
    in.jogAccel = in.jogDecel = 16384;
    in.reference = 50000;
    in.maxSpeed = 1000000.0;
    in.maxAccel = 10000000.0;
    in.maxCurrent = 30000;
    return in;
}

// The axis on its own clock.
struct Axis {
    PdMotion motion;
    uint64_t now = 1000;
    Axis() { motion.update(now, inputs(kEnabled)); }
    void word(uint16_t stw, uint16_t mode = 2) { motion.update(now, inputs(stw, mode)); }
    void run(uint64_t ms, uint16_t stw, uint16_t mode = 2) {
        now += ms;
        motion.update(now, inputs(stw, mode));
    }
    uint16_t bits() const { return motion.statusBits(); }
};

TEST(PdMotion, BlockStartsOnTheBit6EdgeAndEndsAtItsTargetWithBits10And13) {
    Axis a;
    EXPECT_EQ(a.bits(), PdMotion::kTargetReached | PdMotion::kStopped); // at rest
    a.word(kBlockReady);                                                // bits 4 and 5 alone start nothing
    a.run(100, kBlockReady);
    EXPECT_EQ(a.motion.position(), 0);
    a.word(kBlockReady | 0x0040); // the edge
    EXPECT_EQ(a.bits(), PdMotion::kAcknowledge) << "acknowledge toggled, neither stopped nor reached";
    int32_t last = 0;
    int rising = 0;
    for (int i = 0; i < 100 && a.motion.blockActive(); ++i) {
        a.run(10, kBlockReady | 0x0040);
        EXPECT_GE(a.motion.position(), last);
        EXPECT_LE(a.motion.speedN2(), 8192 + 1) << "never faster than the block's speed";
        rising += a.motion.position() > last;
        last = a.motion.position();
    }
    EXPECT_GT(rising, 20) << "20 mm at 50 mm/s take their time";
    EXPECT_EQ(a.motion.position(), 200000);
    EXPECT_EQ(a.bits(), PdMotion::kTargetReached | PdMotion::kAcknowledge | PdMotion::kStopped);
    // The next edge (bit 6 falling) starts the block again: acknowledge toggles back.
    a.word(kBlockReady);
    EXPECT_EQ(a.bits() & PdMotion::kAcknowledge, 0);
}

TEST(PdMotion, ControlWordDuringABlockStopsPausesOrRejectsIt) {
    struct Case {
        const char* what;
        uint16_t during; // the word 150 ms into the block
        uint16_t after;  // the word 500 ms later
        bool arrives;    // the block reaches its target afterwards
    };
    const Case cases[] = {
        {"intermediate stop, then on", kEnabled | 0x0050, kBlockReady | 0x0040, true},
        {"intermediate stop held", kEnabled | 0x0050, kEnabled | 0x0050, false},
        {"rejected, bit 4 back without an edge", kEnabled | 0x0060, kBlockReady | 0x0040, false},
        {"bit 6 kept: nothing", kBlockReady | 0x0040, kBlockReady | 0x0040, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Axis a;
        a.word(kBlockReady | 0x0040);
        a.run(150, kBlockReady | 0x0040);
        const int32_t at = a.motion.position();
        ASSERT_GT(at, 0);
        a.word(c.during);
        a.run(300, c.during);
        if (c.during != (kBlockReady | 0x0040)) {
            // Braked to a standstill short of the target: stopped, not reached.
            EXPECT_FALSE(a.motion.moving());
            EXPECT_LT(a.motion.position(), 200000);
            EXPECT_EQ(a.bits() & (PdMotion::kStopped | PdMotion::kTargetReached), PdMotion::kStopped);
        }
        a.word(c.after);
        for (int i = 0; i < 200; ++i)
            a.run(10, c.after);
        EXPECT_EQ(a.motion.position() == 200000, c.arrives) << a.motion.position();
        EXPECT_EQ((a.bits() & PdMotion::kTargetReached) != 0, c.arrives);
    }
}

TEST(PdMotion, NothingMovesWithoutOperationEnabled) {
    PdMotion m;
    MotionInputs in = inputs(0x0407);
    in.enabled = false;
    m.update(0, in);
    in.stw = 0x0477;
    m.update(10, in);
    in.stw = 0x0737; // jog and reference too
    m.update(500, in);
    m.update(1000, in);
    EXPECT_EQ(m.position(), 0);
    EXPECT_EQ(m.current(), 0);
    EXPECT_FALSE(m.blockActive());
}

TEST(PdMotion, ReferencingTakesTheReferencePositionOnTheRisingEdgeOfBit11) {
    Axis a;
    a.motion.setPosition(123456);
    a.word(kEnabled | 0x0800);
    EXPECT_EQ(a.motion.position(), 50000);
    a.motion.setPosition(7);
    a.run(50, kEnabled | 0x0800); // held: no new edge
    EXPECT_EQ(a.motion.position(), 7);
}

TEST(PdMotion, JoggingMovesAtTheJogSpeedAndStopsWhenReleased) {
    struct Case {
        uint16_t bit;
        int sign;
    };
    for (const Case c : {Case{0x0100, 1}, Case{0x0200, -1}}) {
        SCOPED_TRACE(c.bit);
        Axis a;
        a.word(kEnabled | c.bit);
        a.run(1000, kEnabled | c.bit);
        // About 10 mm/s for a second (the ramp takes 10 ms).
        EXPECT_NEAR(c.sign * a.motion.position(), 100000, 2000);
        EXPECT_NEAR(c.sign * a.motion.speedN2(), 1638, 1);
        EXPECT_EQ(a.bits() & PdMotion::kStopped, 0);
        a.word(kEnabled);
        a.run(100, kEnabled);
        EXPECT_FALSE(a.motion.moving());
        EXPECT_EQ(a.bits() & PdMotion::kStopped, PdMotion::kStopped);
    }
}

TEST(PdMotion, SpeedControlFollowsTheRampChain) {
    struct Step {
        const char* what;
        uint16_t stw;
        int16_t speed; // N2 after 500 ms
        bool atSpeed;
    };
    // Set-point 50 %; 1000 mm/s2 take 50 ms to 50 mm/s.
    const Step steps[] = {
        {"ramp generator enabled only", kEnabled | 0x0010, 0, false},
        {"ramp running, no set-point", kEnabled | 0x0030, 0, false},
        {"set-point enabled", kEnabled | 0x0070, 8192, true},
        {"ramp held", kEnabled | 0x0050, 8192, false},
        {"set-point withdrawn: down to 0", kEnabled | 0x0030, 0, false},
        {"set-point again", kEnabled | 0x0070, 8192, true},
        {"ramp generator off: brake", kEnabled, 0, false},
    };
    Axis a;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        a.word(s.stw, 1);
        a.run(500, s.stw, 1);
        EXPECT_EQ(a.motion.speedN2(), s.speed);
        EXPECT_EQ((a.bits() & PdMotion::kTargetReached) != 0, s.atSpeed);
        EXPECT_EQ((a.bits() & PdMotion::kStopped) != 0, s.speed == 0);
    }
}

TEST(PdMotion, CurrentAndTemperatureFollowTheLoad) {
    Axis idle, jogging;
    idle.run(10, kEnabled);
    EXPECT_EQ(idle.motion.current(), PdMotion::kIdleCurrent);
    jogging.word(kEnabled | 0x0100);
    jogging.run(5, kEnabled | 0x0100); // accelerating
    EXPECT_GT(jogging.motion.current(), PdMotion::kIdleCurrent);
    EXPECT_LE(jogging.motion.current(), 30000) << "at most P302";
    for (int i = 0; i < 60; ++i) {
        idle.run(1000, kEnabled);
        jogging.run(1000, kEnabled | 0x0100);
    }
    EXPECT_GT(jogging.motion.current(), idle.motion.current());
    EXPECT_GT(jogging.motion.temperature(), idle.motion.temperature());
    EXPECT_GT(idle.motion.temperature(), PdMotion::kAmbient);
}

// ----- through the drive's parameter channel -----

uint64_t g_nowMs = 0;
uint64_t nowMs() { return g_nowMs; }

TEST(PdDriveMotion, TraversingBlockMovesP100TowardP200InTime) {
    simpd::PdDrive drive("", 2);
    g_nowMs = 1000;
    drive.setClock(&nowMs);
    ASSERT_TRUE(drive.set(201, 0, 164));   // 1 %: 2.5 mm/s of the drive's 250 mm/s
    ASSERT_TRUE(drive.set(200, 0, 40000)); // 4 mm
    for (uint32_t stw : {0x0406u, 0x0407u, 0x040Fu}) {
        drive.handle(pdtest::change(967, 0, 0, 0x42, {stw}));
        g_nowMs += 3 * simpd::PdDrive::kStepMs;
        drive.advance();
    }
    ASSERT_EQ(drive.value(968), 0x2437u);
    drive.handle(pdtest::change(967, 0, 0, 0x42, {0x047F}));
    EXPECT_EQ(*drive.value(968) & 0x3400u, 0x1000u) << "acknowledge toggled, moving";
    uint32_t last = 0;
    for (int i = 0; i < 8; ++i) {
        g_nowMs += 100;
        drive.advance();
        EXPECT_GT(*drive.value(100), last);
        last = *drive.value(100);
        EXPECT_GT(*drive.value(101), 0u);
    }
    EXPECT_LT(last, 40000u);
    g_nowMs += 2000;
    drive.advance();
    EXPECT_EQ(drive.value(100), 40000u);
    EXPECT_EQ(drive.value(103), 0u);
    EXPECT_EQ(drive.value(968), 0x3437u);
}

TEST(PdDriveMotion, RepeatedControlWordKeepsTheStateMachinesPace) {
    simpd::PdDrive drive("", 2);
    g_nowMs = 1000;
    drive.setClock(&nowMs);
    drive.handle(pdtest::change(967, 0, 0, 0x42, {0x0406}));
    // A master that writes its word every 5 ms still sees the step after 20 ms.
    for (int i = 0; i < 5; ++i) {
        g_nowMs += 5;
        drive.handle(pdtest::change(967, 0, 0, 0x42, {0x0406}));
    }
    EXPECT_EQ(drive.value(968), 0x0031u);
}

} // namespace
