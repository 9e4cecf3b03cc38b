// The simulated drive's motion on virtual time: trapezoid moves from the
// profile velocity and ramps, halt on the deceleration ramp, software
// limits, profile velocity mode, power stage transition times, slow and
// refused mode changes, faults with 0x603F and the rising fault reset,
// referencing through 0x6064, and actual values that follow the motion.
#include <cmath>

#include "SlaveFixture.h"
#include "sim/model/Cia402Drive.h"
#include "sim/model/ControlFile.h"
#include "support/CaseName.h"

using namespace simtest;
using simdev::Cia402Drive;
using simdev::Cia402Options;

namespace {

// Statusword bits (CiA 402).
constexpr uint16_t kTargetReached = 0x0400, kInternalLimit = 0x0800, kSetPointAck = 0x1000;
// kFaultReaction and kFault are compared under mask 0x4F, the others under 0x6F.
constexpr uint16_t kSod = 0x40, kReady = 0x21, kEnabled = 0x27, kFaultReaction = 0x0F, kFault = 0x08;

// Reads values straight from the object dictionary while writing over SDO, and moves virtual time
// by hand. SetUp does nothing, so each test calls start with its own options and EDS, and TearDown
// detaches only when a slave exists.
class MotionTest : public SlaveTest {
protected:
    void SetUp() override {}
    void TearDown() override {
        if (slave)
            slave->setApplication(nullptr);
    }
    void start(Cia402Options options = {}, const std::string& eds = defaultEds()) {
        boot(eds);
        drive = std::make_unique<Cia402Drive>(*slave, options);
        slave->setApplication(drive.get());
        slave->powerOn(now);
        slave->takeDue(now);
    }
    static std::string defaultEds() { return testenv::sourceDir() + "/sim/devices/eds/VPD-480.eds"; }

    // An expedited SDO download; the abort code or 0.
    uint32_t write(uint16_t index, uint8_t sub, uint32_t v, uint8_t size = 4) {
        // The command byte follows size: 1 gives 0x2F, 2 gives 0x2B, anything else 0x23. Four
        // value bytes are always sent.
        const uint8_t cs = size == 1 ? 0x2F : (size == 2 ? 0x2B : 0x23);
        auto out = send(sdo(0x600 + kNode, {cs, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), sub,
                                            static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)}));
        for (const Frame& f : out) {
            if (f.id != 0x580u + kNode)
                continue;
            if (f.data[0] == 0x60)
                return 0;
            // The first SDO reply decides: 0x60 gives 0, anything else is read as an abort with
            // its code in bytes 4 to 7.
            return static_cast<uint32_t>(f.data[4] | f.data[5] << 8 | f.data[6] << 16 | uint32_t(f.data[7]) << 24);
        }
        ADD_FAILURE() << "no SDO answer";
        // No reply records a failure and returns 1, which is not 0, so a caller that expects
        // success fails as well.
        return 1;
    }
    void controlword(uint16_t cw) { EXPECT_EQ(write(0x6040, 0, cw, 2), 0u) << std::hex << cw; }
    int32_t value(uint16_t index, uint8_t sub = 0) const {
        // Reading the dictionary directly sends no frame and lets no time pass; a missing entry
        // reads as 0.
        const simdev::SubObject* s = slave->od().find(index, sub);
        if (!s)
            return 0;
        return static_cast<int32_t>(
            simdev::signExtend(simdev::leValue(s->value), static_cast<unsigned>(s->value.size())));
    }
    uint16_t statusword() const { return static_cast<uint16_t>(value(0x6041)); }
    int32_t position() const { return value(0x6064); }
    void enable() {
        for (uint16_t cw : {0x06, 0x07, 0x0F}) {
            controlword(cw);
            // Waits out the power stage transition time after each command, so the next command
            // finds the previous state reached.
            advance(drive->options().transitionMs + 1);
        }
        ASSERT_EQ(statusword() & 0x6F, kEnabled);
    }
    // Runs until target reached (at most maxMs), sampling every 10 ms.
    struct Sample {
        int32_t position;
        int32_t velocity;
    };
    std::vector<Sample> runToTarget(uint32_t maxMs) {
        std::vector<Sample> samples;
        // Bit 10 is checked before each step, so a drive already at its target gives no samples;
        // maxMs 60000 allows at most 6000 samples.
        for (uint32_t t = 0; t < maxMs && !(statusword() & kTargetReached); t += 10) {
            advance(10);
            samples.push_back({position(), value(0x606C)});
        }
        return samples;
    }

    std::unique_ptr<Cia402Drive> drive;
};

struct Trapezoid {
    const char* what;
    int32_t target;
    // velocity in units/s, acceleration and deceleration in units/s².
    uint32_t velocity, acceleration, deceleration;
};

class TrapezoidTable : public MotionTest, public ::testing::WithParamInterface<Trapezoid> {};

// Whatever the profile, the position moves monotonically towards the
// target, the speed stays within the profile velocity, and the speed
// changes no faster than the ramps allow.
TEST_P(TrapezoidTable, MovesWithinTheProfile) {
    const Trapezoid& p = GetParam();
    start();
    enable();
    ASSERT_EQ(write(0x6081, 0, p.velocity), 0u);
    ASSERT_EQ(write(0x6083, 0, p.acceleration), 0u);
    ASSERT_EQ(write(0x6084, 0, p.deceleration), 0u);
    ASSERT_EQ(write(0x607A, 0, static_cast<uint32_t>(p.target)), 0u);
    controlword(0x001F);
    ASSERT_TRUE(statusword() & kSetPointAck);
    ASSERT_FALSE(statusword() & kTargetReached);
    // Lowers bit 4 once the set-point is acknowledged, as a master does.
    controlword(0x000F);

    auto samples = runToTarget(60000);
    ASSERT_TRUE(statusword() & kTargetReached) << p.what;
    EXPECT_EQ(position(), p.target) << p.what;
    EXPECT_EQ(value(0x606C), 0);
    // Multiplying by the direction lets one check, never negative, serve for both signs; lastPos
    // starts at 0, the position after boot.
    const double direction = p.target > 0 ? 1 : -1;
    int32_t lastPos = 0, lastVel = 0, peak = 0;
    for (const Sample& s : samples) {
        EXPECT_GE(direction * (s.position - lastPos), 0) << p.what << ": position goes back";
        EXPECT_LE(std::abs(s.velocity), static_cast<int32_t>(p.velocity) + 1) << p.what;
        // 10 ms of the steeper ramp, with a unit for rounding.
        const double maxChange = std::max(p.acceleration, p.deceleration) * 0.010 + 2;
        EXPECT_LE(std::abs(s.velocity - lastVel), maxChange) << p.what;
        peak = std::max(peak, std::abs(s.velocity));
        lastPos = s.position;
        lastVel = s.velocity;
    }
    // The move takes at least the time of an ideal trapezoid.
    const double distance = std::abs(p.target);
    const double a = p.acceleration, d = p.deceleration, v = p.velocity;
    // Distance needed to reach v and stop. Forward case: 10000²/100000 twice, 2000 ≤ 20000, so it
    // cruises and the ideal time is 20000/10000 + 0.1 + 0.1 = 2.2 s. Triangle case: 22500 twice,
    // 45000 > 1000, so vPeak = sqrt(2 * 1000 * 20000 * 20000 / 40000) ≈ 4472 and the ideal time is
    // 4472/20000 * 2 ≈ 0.45 s.
    const double rampDistance = v * v / (2 * a) + v * v / (2 * d);
    const double vPeak = rampDistance <= distance ? v : std::sqrt(2 * distance * a * d / (a + d));
    const double ideal = rampDistance <= distance ? distance / v + v / (2 * a) + v / (2 * d) : vPeak / a + vPeak / d;
    // Elapsed time is one sample period per sample; the extra 10 ms allows for the step in which
    // the target is reached.
    EXPECT_GE(samples.size() * 0.010 + 0.010, ideal) << p.what;
    EXPECT_LE(peak, vPeak + 2) << p.what;
    // Sampling every 10 ms can miss the top of a short triangle, hence 80 % of vPeak as the lower
    // bound.
    EXPECT_GE(peak, vPeak * 0.8) << p.what << ": the profile is used";
}

// Slow crawl: ramps of 10000/2000 twice, 10 ≤ 50, so it cruises at 100 units/s and the ideal time
// is 0.5 + 0.05 + 0.05 = 0.6 s.
INSTANTIATE_TEST_SUITE_P(Profiles, TrapezoidTable,
                         ::testing::Values(Trapezoid{"trapezoid forward", 20000, 10000, 50000, 50000},
                                           Trapezoid{"trapezoid backward", -20000, 10000, 50000, 50000},
                                           Trapezoid{"soft start, hard stop", 15000, 8000, 10000, 100000},
                                           Trapezoid{"triangle: too short for the speed", 1000, 30000, 20000, 20000},
                                           Trapezoid{"slow crawl", 50, 100, 1000, 1000}),
                         [](const auto& info) { return testenv::caseName(info.param.what); });

TEST_F(MotionTest, NewSetPointMidMoveReversesThroughStandstill) {
    start();
    enable();
    write(0x6081, 0, 10000);
    write(0x607A, 0, 50000);
    controlword(0x001F);
    // Lowering bit 4 here makes the later 0x001F a rising edge that takes the new target.
    controlword(0x000F);
    advance(300);
    ASSERT_GT(value(0x606C), 9000);
    write(0x607A, 0, 0);
    controlword(0x001F);
    int32_t last = value(0x606C);
    bool stood = false;
    for (int i = 0; i < 2000 && !(statusword() & kTargetReached); ++i) {
        advance(1);
        const int32_t v = value(0x606C);
        // The per-millisecond bound of 52 units/s is a ramp of 50000 units/s² plus two for
        // rounding, so the reversal must brake and not jump.
        EXPECT_LE(std::abs(v - last), 50000 * 0.001 + 2) << "speed jumps";
        // Standstill is seen either as an exact 0 or as a step from positive to zero or below.
        if ((last > 0 && v <= 0) || v == 0)
            stood = true;
        last = v;
    }
    EXPECT_TRUE(stood);
    // Five more seconds are enough for the drive to come back from where it turned to position 0.
    advance(5000);
    EXPECT_EQ(position(), 0);
}

TEST_F(MotionTest, RelativeMoveAddsToTheTarget) {
    start();
    enable();
    write(0x607A, 0, 3000);
    controlword(0x001F);
    controlword(0x000F);
    runToTarget(10000);
    write(0x607A, 0, static_cast<uint32_t>(-1000));
    controlword(0x005F); // relative
    // Lowers bit 4 while keeping bit 6, so the next set-point would also be relative; 3000 - 1000
    // = 2000.
    controlword(0x004F);
    runToTarget(10000);
    EXPECT_EQ(position(), 2000);
}

TEST_F(MotionTest, TargetsStopAtTheSoftwareLimit) {
    start();
    enable();
    // Sub 2 of 0x607D is the upper software limit; a target of 8000 beyond it sets bit 11 when the
    // set-point is taken and ends at 5000.
    write(0x607D, 2, 5000);
    write(0x607A, 0, 8000);
    controlword(0x001F);
    EXPECT_TRUE(statusword() & kInternalLimit);
    runToTarget(10000);
    EXPECT_EQ(position(), 5000);
}

TEST_F(MotionTest, HaltBrakesOnTheDecelerationRampAndResumes) {
    start();
    enable();
    write(0x6081, 0, 10000);
    write(0x6084, 0, 20000);
    // A target this far away keeps the drive cruising at 10000 when halt comes.
    write(0x607A, 0, 100000);
    controlword(0x001F);
    advance(500);
    const int32_t before = position();
    // Bit 4 stays high while bit 8 rises, so this is a halt, not a new set-point.
    controlword(0x011F); // halt
    advance(10);
    EXPECT_GT(position(), before) << "a halted drive brakes, it does not stop dead";
    EXPECT_FALSE(statusword() & kTargetReached);
    advance(1000); // 10000 / 20000 s to stand
    const int32_t stopped = position();
    EXPECT_TRUE(statusword() & kTargetReached) << "with halt, bit 10 says the drive stands";
    EXPECT_EQ(value(0x606C), 0);
    // Braking distance v^2 / 2d = 2500.
    EXPECT_NEAR(stopped - before, 2500, 150);
    advance(200);
    EXPECT_EQ(position(), stopped);
    // Bit 8 drops with bit 4 still high: no new set-point, the old target is simply resumed.
    controlword(0x001F); // halt released: the move goes on
    advance(200);
    EXPECT_GT(position(), stopped);
}

TEST_F(MotionTest, ProfileVelocityRampsToTheTargetVelocity) {
    start();
    // Mode 3 is written as one byte before the drive is enabled.
    EXPECT_EQ(write(0x6060, 0, 3, 1), 0u);
    enable();
    write(0x60FF, 0, static_cast<uint32_t>(-6000));
    advance(50);
    EXPECT_LT(value(0x606C), 0);
    EXPECT_GT(value(0x606C), -6000) << "on the ramp";
    advance(500);
    EXPECT_EQ(value(0x606C), -6000);
    EXPECT_TRUE(statusword() & kTargetReached);
    const int32_t p0 = position();
    advance(1000);
    // At a steady -6000 units/s one second moves the position by about -6000.
    EXPECT_NEAR(position() - p0, -6000, 10);
    // Above 0x607F the drive runs at 0x607F.
    write(0x60FF, 0, 100000);
    advance(2000);
    // 30000 is the ceiling the test expects from 0x607F; the target velocity above it is not
    // reached.
    EXPECT_EQ(value(0x606C), 30000);
}

TEST_F(MotionTest, PowerStageTakesItsTransitionTime) {
    Cia402Options slow;
    slow.transitionMs = 30;
    start(slow);
    controlword(0x06);
    // Transition time 30 ms: the state changes only after it has run out.
    EXPECT_EQ(statusword() & 0x6F, kSod) << "not yet";
    advance(10);
    // A repeat at 10 ms that restarted the clock would give ready at 40 ms; the check at 35 ms
    // tells the two apart.
    controlword(0x06); // the same command again does not restart the time
    advance(15);
    EXPECT_EQ(statusword() & 0x6F, kSod);
    advance(10);
    EXPECT_EQ(statusword() & 0x6F, kReady);
}

TEST_F(MotionTest, SlowModeChangeShowsTheNewModeLate) {
    Cia402Options options;
    options.modeChangeMs = Cia402Drive::kSlowModeChangeMs;
    start(options);
    ASSERT_EQ(value(0x6061), 1);
    EXPECT_EQ(write(0x6060, 0, 3, 1), 0u);
    advance(1000);
    // The slow mode change must take more than 1000 ms and no more than 1600 ms.
    EXPECT_EQ(value(0x6061), 1) << "still the old mode after a second";
    advance(600);
    EXPECT_EQ(value(0x6061), 3);
}

TEST_F(MotionTest, RefusedModeChangeAbortsAndKeepsTheMode) {
    start();
    std::string error;
    ASSERT_TRUE(simdev::runCommand(*slave, drive.get(), "mode-change refuse", now, error)) << error;
    // While refusal is set, a write of a different mode aborts with 0x08000022 and the display
    // keeps mode 1.
    EXPECT_EQ(write(0x6060, 0, 3, 1), 0x08000022u);
    advance(100);
    EXPECT_EQ(value(0x6061), 1);
    EXPECT_EQ(write(0x6060, 0, 1, 1), 0u) << "the mode it has is no change";
    ASSERT_TRUE(simdev::runCommand(*slave, drive.get(), "mode-change normal", now, error)) << error;
    EXPECT_EQ(write(0x6060, 0, 3, 1), 0u);
    // With the default options the display follows at once, with no time advanced.
    EXPECT_EQ(value(0x6061), 3);
    // Unknown arguments are refused; transition takes milliseconds as a number and sets
    // options().transitionMs.
    EXPECT_FALSE(simdev::runCommand(*slave, drive.get(), "mode-change sometimes", now, error));
    EXPECT_FALSE(simdev::runCommand(*slave, drive.get(), "transition soon", now, error));
    ASSERT_TRUE(simdev::runCommand(*slave, drive.get(), "transition 40", now, error)) << error;
    EXPECT_EQ(drive->options().transitionMs, 40u);
}

TEST_F(MotionTest, FaultWhileMovingBrakesThenNeedsARisingReset) {
    start();
    enable();
    write(0x607A, 0, 100000);
    controlword(0x001F);
    advance(300);
    ASSERT_NE(value(0x606C), 0);
    std::string error;
    ASSERT_TRUE(simdev::runCommand(*slave, drive.get(), "fault 0x4310", now, error)) << error;
    auto emcy = slave->takeDue(now);
    ASSERT_EQ(emcy.size(), 1u);
    EXPECT_EQ(emcy[0].id, 0x80u + kNode);
    EXPECT_EQ(emcy[0].data[0], 0x10);
    EXPECT_EQ(emcy[0].data[1], 0x43);
    // Right after the fault the drive is in fault reaction active with the code in 0x603F, and
    // braking takes time.
    EXPECT_EQ(statusword() & 0x4F, kFaultReaction);
    EXPECT_EQ(value(0x603F) & 0xFFFF, 0x4310);
    advance(1000);
    EXPECT_EQ(statusword() & 0x4F, kFault);
    // After a second of braking it is in Fault and at rest.
    EXPECT_EQ(value(0x606C), 0);
    const int32_t stopped = position();

    // Bit 7 held high from before the fault is no rising edge.
    controlword(0x0080 | 0x0F);
    // The last controlword, 0x001F, had bit 7 low, so the first of these writes rose and reset;
    // the second is unchanged and leaves the state alone.
    controlword(0x0080 | 0x0F);
    EXPECT_EQ(statusword() & 0x4F, kSod) << "the first write rose";
    ASSERT_TRUE(simdev::runCommand(*slave, drive.get(), "fault 0x4310", now, error));
    slave->takeDue(now);
    controlword(0x0080 | 0x0F);
    // Bit 7 is still high from the write above, so this write is no edge and the new fault stays.
    EXPECT_EQ(statusword() & 0x4F, kFault) << "no edge, no reset";
    // Lowering bit 7 first makes the 0x008F that follows a rising edge.
    controlword(0x000F);
    controlword(0x008F);
    EXPECT_EQ(statusword() & 0x4F, kSod);
    EXPECT_EQ(value(0x603F), 0);
    // The reset does not move the drive; it stays where braking left it.
    EXPECT_EQ(position(), stopped);
}

TEST_F(MotionTest, ReferencingSetsThePosition) {
    start();
    // Writing 0x6064 sets the actual position, and later moves count from there.
    EXPECT_EQ(write(0x6064, 0, 12345), 0u);
    EXPECT_EQ(position(), 12345);
    enable();
    write(0x607A, 0, 12000);
    controlword(0x001F);
    runToTarget(5000);
    EXPECT_EQ(position(), 12000) << "moves count from the reference";
}

TEST_F(MotionTest, ReadOnlyPositionRefusesReferencing) {
    start({}, testenv::sourceDir() + "/tests/sim/devices/fixtures/drive-ro-position.eds");
    // In the fixture EDS the position is read-only, so the write aborts with 0x06010002 and the
    // position stays 0.
    EXPECT_EQ(write(0x6064, 0, 12345), 0x06010002u);
    EXPECT_EQ(position(), 0);
}

TEST_F(MotionTest, CurrentAndTemperatureFollowTheMotion) {
    start();
    EXPECT_EQ(value(0x6078), 0) << "no current without the power stage";
    enable();
    const int32_t hold = value(0x6078);
    EXPECT_GT(hold, 0);
    write(0x6081, 0, 30000);
    // A steep acceleration of 200000 units/s² makes the sample at 20 ms fall in the acceleration
    // phase, where more current is expected than when cruising at 30000.
    write(0x6083, 0, 200000);
    write(0x607A, 0, 1000000);
    controlword(0x001F);
    advance(20);
    const int32_t accelerating = value(0x6078);
    advance(500);
    const int32_t cruising = value(0x6078);
    EXPECT_GT(accelerating, cruising);
    EXPECT_GT(cruising, hold);
    // The current during acceleration must stay at or below 0x6073.
    EXPECT_LE(accelerating, value(0x6073));
    const int32_t cold = value(0x2E02, 2);
    // Four virtual minutes back and forth at full speed.
    for (int i = 0; i < 8; ++i) {
        write(0x607A, 0, static_cast<uint32_t>(i % 2 ? 1000000 : -1000000));
        // Bit 4 goes low, then high, so each target is a new set-point.
        controlword(0x000F);
        controlword(0x001F);
        // From one end to the other is 2000000 units, about 67 s at 30000 units/s, so each 30 s
        // leg is spent mostly at full speed.
        advance(30000);
    }
    // Both subs of 0x2E02 must rise more than 2 above the value read before the runs, and sub 2
    // must stay under 120.
    EXPECT_GT(value(0x2E02, 2), cold + 2);
    EXPECT_GT(value(0x2E02, 1), cold + 2);
    EXPECT_LT(value(0x2E02, 2), 120) << "warms, but within reason";
}

} // namespace
