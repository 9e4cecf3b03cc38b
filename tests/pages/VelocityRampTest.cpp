// The velocity page and the single ramp page against the fake drive on a
// manual clock: slider ranges, field checks, velocity mode, the knobs'
// angle rule, a recorded ramp run and the guards against empty ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "pages/PVDlg.h"
#include "pages/RampendefDlg.h"
#include "tests/pages/DriveFake.h"

using namespace drivefake;
using pages::CPVDlg;
using pages::CRampendefDlg;
using pages::KnobState;

namespace {

class PVDlgTest : public DrivePageFixture {
protected:
    CPVDlg& page(int32_t family = OD_TYPE_CANOPEN, uint8_t unit = 1) {
        if (!m_page) {
            if (!drive) {
                drive = std::make_unique<FakeDrive>(family);
                drive->unit = unit;
            }
            m_page = std::make_unique<CPVDlg>(*drive, &clock);
            m_page->SetUp(&view);
            m_page->OnSetActive();
        }
        return *m_page;
    }
    std::unique_ptr<CPVDlg> m_page;
};

TEST(VelocityPercent, ScalesToTheMaximumAndAvoidsTheModeRequest) {
    const struct {
        double rpm, maximum, want;
    } cases[] = {{1500, 3000, 50.0}, {-3000, 3000, -100.0}, {0, 3000, 0.0}, {100, 0, 0.0}, {100, -5, 0.0}};
    for (const auto& c : cases)
        EXPECT_EQ(pages::VelocityPercent(c.rpm, c.maximum), c.want) << c.rpm << "/" << c.maximum;
    const double minusOne = pages::VelocityPercent(-30, 3000);
    EXPECT_NE(minusOne, -1.0);
    EXPECT_NEAR(minusOne, -1.0, 1e-12);
}

TEST(AccelerationPercent, SliderValuesBecomePercentOfTheMaximum) {
    // The drive takes a percentage; 200000 rpm/s must never reach it as a
    // 16-bit "percent".
    const struct {
        double value, maximum;
        int16_t percent;
    } cases[] = {{200000, 200000, 100}, {2000, 200000, 1}, {50000, 200000, 25}, {1, 200000, 1},
                 {300000, 200000, 100}, {40, 0, 40},       {500, 0, 100},       {0, 0, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(pages::AccelerationPercent(c.value, c.maximum), c.percent) << c.value << "/" << c.maximum;
}

TEST_F(PVDlgTest, TargetRangeDependsOnThePositionUnit) {
    const struct {
        uint8_t unit;
        int min;
    } cases[] = {{0, 0}, {1, -3000}, {2, -3000}};
    for (const auto& c : cases) {
        m_page.reset(); // the page goes before its directory
        drive.reset();
        CPVDlg& p = page(OD_TYPE_CANOPEN, c.unit);
        const auto& slider = p.Controls().GetSlider(pages::IDC_PV_TARGET_SLIDER);
        EXPECT_EQ(slider.minimum, c.min) << int(c.unit);
        EXPECT_EQ(slider.maximum, 3000);
        p.OnSlider(pages::IDC_PV_TARGET_SLIDER, -5000);
        EXPECT_EQ(p.Controls().GetSlider(pages::IDC_PV_TARGET_SLIDER).position, c.min);
        EXPECT_EQ(p.Controls().Get(pages::IDC_PV_TARGET_MIN_LABEL).text, std::to_string(c.min) + " [rpm]");
    }
}

TEST_F(PVDlgTest, AccelerationFieldChecksRangeAndWritesWhenConfirmed) {
    CPVDlg& p = page();
    EXPECT_EQ(p.Controls().Get(pages::IDC_PV_ACC_MIN_LABEL).text, "100 [rpm/s]");
    EXPECT_EQ(p.Controls().Get(pages::IDC_PV_ACC_TEXT).text, "10000");
    p.OnFieldText(pages::IDC_PV_ACC_TEXT, "0.5", true);
    EXPECT_EQ(count("Value out of range."), 1u);
    EXPECT_EQ(count("Value out of range. Allowed: 1 ... 10000"), 1u) << "the refusal names the range";
    const size_t targetsBefore = drive->pvTargets.size();
    p.OnFieldText(pages::IDC_PV_TARGET_TEXT, "3001", true);
    EXPECT_EQ(count("Value out of range. Allowed: -3000 ... 3000"), 1u);
    EXPECT_EQ(drive->pvTargets.size(), targetsBefore);
    p.OnFieldText(pages::IDC_PV_ACC_TEXT, "1,5", true);
    EXPECT_EQ(count("Invalid format. Number expected. "), 1u);
    EXPECT_FALSE(drive->WasCalled("SetDriveAcceleration"));
    p.OnFieldText(pages::IDC_PV_ACC_TEXT, "", false);
    EXPECT_FALSE(drive->WasCalled("SetDriveAcceleration"));
    p.OnFieldText(pages::IDC_PV_ACC_TEXT, "", true);
    EXPECT_TRUE(drive->WasCalled("SetDriveAcceleration(1,0)"));
    p.OnFieldText(pages::IDC_PV_DEC_TEXT, "2500.9", true);
    EXPECT_TRUE(drive->WasCalled("SetDriveDeceleration(25,0)")); // a quarter of the maximum
    EXPECT_EQ(p.Controls().GetSlider(pages::IDC_PV_DEC_SLIDER).position, 2500);
}

TEST_F(PVDlgTest, OnEntersVelocityModeThenSendsTheTarget) {
    CPVDlg& p = page();
    p.OnSlider(pages::IDC_PV_TARGET_SLIDER, 1500);
    drive->pvTargets.clear();
    p.OnOnOffButton();
    EXPECT_TRUE(p.Running());
    EXPECT_EQ(p.Controls().Get(pages::IDC_PV_ON_OFF).text, "OFF");
    EXPECT_EQ(drive->pvTargets, (std::vector<double>{-1.0, 50.0}));
    drive->SetDriveState(DRIVE_STATE_VELOCITY_MODE);
    drive->velocityPercent = 25.0;
    clock.advance(50);
    p.Poll();
    EXPECT_EQ(p.Controls().Get(pages::IDC_PV_ACTUAL_TEXT).text, "750");
    EXPECT_EQ(p.Controls().GetSlider(pages::IDC_PV_ACTUAL_SLIDER).position, 750);
    p.OnOnOffButton();
    EXPECT_FALSE(p.Running());
    EXPECT_EQ(drive->GetDriveState(), DRIVE_STATE_IDLE);
}

// The actual velocity the tick shows goes on the trend in rpm, for both
// families: a drive speeding up shows up rising.
TEST_F(PVDlgTest, ASpeedingDrivesVelocityRisesOnTheTrend) {
    for (int32_t family : {OD_TYPE_CANOPEN, OD_TYPE_PROFIDRIVE}) {
        SCOPED_TRACE(family);
        m_page.reset();
        drive.reset();
        CPVDlg& p = page(family);
        ASSERT_TRUE(p.ToggleTrend());
        const pages::TrendStore& trend = p.Trend().Store();
        EXPECT_EQ(trend.Name(0), "Velocity Actual Value");
        EXPECT_EQ(trend.Unit(0), "rpm");
        p.OnSlider(pages::IDC_PV_TARGET_SLIDER, 1500);
        p.OnOnOffButton();
        drive->SetDriveState(DRIVE_STATE_VELOCITY_MODE);
        for (double percent : {10.0, 25.0, 50.0}) {
            drive->velocityPercent = percent;
            clock.advance(50);
            p.Poll();
        }
        std::vector<double> values;
        for (const pages::TrendSample& s : trend.Samples(0))
            values.push_back(s.value);
        EXPECT_EQ(values, (std::vector<double>{300, 750, 1500}));
        p.OnOnOffButton();
    }
}

TEST_F(PVDlgTest, ZeroMaximumCurrentOrVelocityNeverReachTheDrive) {
    drive = std::make_unique<FakeDrive>(OD_TYPE_PROFIDRIVE);
    drive->maxCurrent = 0;
    drive->maxVelocity = 0;
    CPVDlg& p = page();
    p.OnOnOffButton();
    EXPECT_EQ(count("Max Current is 0 "), 1u);
    EXPECT_FALSE(p.Running());
    p.OnSlider(pages::IDC_PV_TARGET_SLIDER, 10);
    ASSERT_FALSE(drive->pvTargets.empty());
    EXPECT_TRUE(std::isfinite(drive->pvTargets.back()));
}

// ----- the ramp page -----

TEST(Knob, AngleSweepsThreeQuartersOfATurn) {
    const double pi = pages::kKnobPi;
    const struct {
        int value;
        double angle;
    } cases[] = {{1, 0.75 * pi}, {100, 2.25 * pi}, {0, 0}};
    for (const auto& c : cases) {
        if (c.value == 0)
            continue;
        EXPECT_DOUBLE_EQ(pages::KnobAngle(KnobState{c.value, 1, 100}), c.angle) << c.value;
    }
    EXPECT_DOUBLE_EQ(pages::KnobAngle(KnobState{50, 0, 100}), 1.5 * pi);
    // A knob without a range stays at its minimum instead of dividing by 0.
    EXPECT_DOUBLE_EQ(pages::KnobAngle(KnobState{7, 7, 7}), 0.75 * pi);
}

TEST(Knob, DraggedAngleGivesValueClampedToTheScale) {
    const double pi = pages::kKnobPi;
    const KnobState knob{50, 0, 100};
    const struct {
        double angle;
        int value;
    } cases[] = {
        {0.75 * pi, 0}, {1.5 * pi, 50},   {2.0 * pi - 1e-9, 83},
        {0.0, 83},      {0.25 * pi, 100}, {0.5 * pi, 100}, // beyond the maximum, in the gap at the bottom
        {0.6 * pi, 0},                                     // beyond the minimum
    };
    for (const auto& c : cases)
        EXPECT_EQ(pages::KnobValueAt(knob, c.angle), c.value) << c.angle / pi << " pi";
    for (int v : {0, 1, 25, 99, 100})
        EXPECT_NEAR(pages::KnobValueAt(knob, std::fmod(pages::KnobAngle(KnobState{v, 0, 100}), 2 * pi)), v, 1) << v;
}

class RampTest : public DrivePageFixture {
protected:
    CRampendefDlg& page() {
        if (!drive)
            drive = std::make_unique<FakeDrive>(GetParam());
        if (!m_page) {
            m_page = std::make_unique<CRampendefDlg>(*drive, &clock);
            m_page->SetUp(&view);
            m_page->OnSetActive();
        }
        return *m_page;
    }
    void run(int ticks) {
        for (int i = 0; i < ticks; ++i) {
            drive->Step();
            clock.advance(pages::kRampTickMs);
            page().Poll();
        }
    }
    std::unique_ptr<CRampendefDlg> m_page;
};

TEST_P(RampTest, DistanceKnobSpansTheRangeAroundTheActualPosition) {
    drive = std::make_unique<FakeDrive>(GetParam());
    drive->actual = 200;
    CRampendefDlg& p = page();
    const KnobState& distance = p.KnobAt(pages::KNOB_DISTANCE);
    EXPECT_EQ(distance.minimum, -200);
    EXPECT_EQ(distance.maximum, 800);
    EXPECT_EQ(distance.value, 300);
    EXPECT_EQ(p.KnobAt(pages::KNOB_VELOCITY).value, 1);
    EXPECT_EQ(p.Controls().Get(pages::IDC_RAMP_VELOCITY).text, "30.0");
}

TEST_P(RampTest, RunRecordsThreeCurvesAndEstimatesMissingVelocity) {
    drive = std::make_unique<FakeDrive>(GetParam());
    drive->velocityPercent = -1.0; // the drive reports no velocity
    drive->stepSize = 100;
    CRampendefDlg& p = page();
    p.OnKnobDragged(pages::KNOB_VELOCITY, 2.25 * pages::kKnobPi - 2 * pages::kKnobPi);
    EXPECT_EQ(p.KnobAt(pages::KNOB_VELOCITY).value, 100);
    p.OnStart();
    EXPECT_EQ(drive->target, 500.0);
    EXPECT_FALSE(p.Done());
    p.OnKnobDragged(pages::KNOB_ACC, 1.5 * pages::kKnobPi); // ignored while running
    EXPECT_EQ(p.KnobAt(pages::KNOB_ACC).value, 1);
    run(12);
    EXPECT_TRUE(p.Done());
    EXPECT_EQ(p.RunState(), 0);
    ASSERT_GE(p.PositionCurve().size(), 3u);
    EXPECT_EQ(p.PositionCurve().size(), p.VelocityCurve().size());
    EXPECT_EQ(p.PositionCurve().back().y, 1.0);
    EXPECT_GT(p.VelocityCurve()[1].y, 0.0);
    EXPECT_DOUBLE_EQ(p.CurrentCurve()[0].y, 0.5);
    for (size_t i = 1; i < p.PositionCurve().size(); ++i)
        EXPECT_GT(p.PositionCurve()[i].t, p.PositionCurve()[i - 1].t);
    // After the run the distance knob's range has moved with the drive.
    EXPECT_EQ(p.KnobAt(pages::KNOB_DISTANCE).minimum, -500);
}

// Position and current, as the page shows them each tick, go on the trend
// in the page's units; a run shows the position rising.
TEST_P(RampTest, ARunsPositionRisesOnTheTrendBesideItsCurrent) {
    drive = std::make_unique<FakeDrive>(GetParam());
    drive->stepSize = 100;
    CRampendefDlg& p = page();
    ASSERT_TRUE(p.ToggleTrend());
    const pages::TrendStore& trend = p.Trend().Store();
    ASSERT_EQ(trend.SeriesCount(), 2u);
    EXPECT_EQ(trend.Name(0), "Actual position");
    EXPECT_EQ(trend.Unit(0), "inc");
    EXPECT_EQ(trend.Name(1), "Current");
    EXPECT_EQ(trend.Unit(1), "A");
    p.OnStart();
    run(12);
    ASSERT_TRUE(p.Done());
    const std::vector<pages::TrendSample> position = trend.Samples(0);
    ASSERT_GE(position.size(), 6u);
    for (size_t k = 1; k < position.size(); ++k)
        EXPECT_GE(position[k].value, position[k - 1].value) << k;
    EXPECT_EQ(position.front().value, 0.0);
    EXPECT_EQ(position.back().value, drive->actual);
    EXPECT_GT(drive->actual, 0.0);
    EXPECT_EQ(trend.Size(1), position.size());
    EXPECT_DOUBLE_EQ(trend.Samples(1).back().value, 1.5);
}

TEST_P(RampTest, ZeroDistanceAndMissingFactorsGiveFiniteCurves) {
    drive = std::make_unique<FakeDrive>(GetParam());
    drive->limitMin = drive->limitMax = 0;
    drive->maxVelocity = 0;
    CRampendefDlg& p = page();
    EXPECT_EQ(p.KnobAt(pages::KNOB_DISTANCE).value, 0);
    p.OnStart();
    drive->actual = 3; // the drive creeps although no distance was asked
    run(4);
    for (const auto* curve : {&p.PositionCurve(), &p.VelocityCurve(), &p.CurrentCurve()})
        for (const auto& point : *curve)
            EXPECT_TRUE(std::isfinite(point.y));
}

TEST_P(RampTest, RefusedParameterEndsTheStartWithItsMessage) {
    drive = std::make_unique<FakeDrive>(GetParam());
    drive->parameterState[2] = 0x0100; // deceleration refused
    CRampendefDlg& p = page();
    p.OnStart();
    EXPECT_EQ(count("Error setting deceleration"), 1u);
    EXPECT_FALSE(drive->WasCalled("StartDriveTraversingTask"));
    EXPECT_TRUE(p.Controls().Get(pages::IDC_RAMP_START).enabled);
}

TEST_P(RampTest, UnitTextsFollowThePositionUnit) {
    drive = std::make_unique<FakeDrive>(GetParam());
    drive->unit = 0;
    CRampendefDlg& p = page();
    EXPECT_EQ(p.Controls().Get(pages::IDC_RAMP_UNIT_3).text, "[mm/sec²]");
    EXPECT_EQ(p.PositionAxisText(), "s [mm]");
    EXPECT_EQ(p.VelocityAxisText(), "v [mm/sec]");
}

// The curves in the units of the value fields, not as fractions: the
// distance travelled in increments, the velocity in rpm, the current in A;
// the export carries the same numbers under the axes' titles.
TEST_P(RampTest, CurvesAndTheirExportAreInTheDrivesUnits) {
    drive = std::make_unique<FakeDrive>(GetParam());
    drive->velocityPercent = 50.0; // of the drive's 3000 rpm
    drive->stepSize = 100;
    drive->current = 1.5f;
    CRampendefDlg& p = page();
    EXPECT_EQ(p.KnobAt(pages::KNOB_DISTANCE).value, 500);
    p.OnStart();
    run(12);
    ASSERT_TRUE(p.Done());
    ASSERT_GE(p.PositionCurve().size(), 3u);
    EXPECT_DOUBLE_EQ(p.PositionCurve().back().value, 500.0);
    EXPECT_DOUBLE_EQ(p.PositionCurve().back().y, 1.0);
    for (size_t i = 1; i < p.PositionCurve().size(); ++i)
        EXPECT_GE(p.PositionCurve()[i].value, p.PositionCurve()[i - 1].value);
    EXPECT_DOUBLE_EQ(p.VelocityCurve()[1].value, 1500.0);
    EXPECT_FLOAT_EQ(static_cast<float>(p.CurrentCurve()[0].value), 1.5f);
    EXPECT_EQ(p.ValueAxisText(pages::CURVE_POSITION), "s [inc]");
    EXPECT_EQ(p.ValueAxisText(pages::CURVE_VELOCITY), "v [rpm]");
    EXPECT_EQ(p.ValueAxisText(pages::CURVE_CURRENT), "I [A]");

    const std::string csv = p.CurvesCsv();
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = csv.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(csv.substr(start, end - start));
    ASSERT_EQ(lines.size(), p.PositionCurve().size() + 1);
    EXPECT_EQ(lines[0], "t [sec],s [inc],v [rpm],I [A]");
    EXPECT_EQ(lines.back().substr(lines.back().find(',')), ",500.0000,1500.0000,1.500");
}

// A value typed beside a knob: taken within the knob's range, refused when
// it is no whole number or while a run goes on.
TEST_P(RampTest, TypedKnobValuesAreTakenWithinTheRange) {
    drive = std::make_unique<FakeDrive>(GetParam());
    CRampendefDlg& p = page();
    const struct {
        int knob;
        const char* text;
        bool taken;
        int value;
    } cases[] = {
        {pages::KNOB_VELOCITY, "50", true, 50},
        {pages::KNOB_VELOCITY, "250", true, 100},
        {pages::KNOB_VELOCITY, "0", true, 1},
        {pages::KNOB_ACC, "abc", false, 1},
        {pages::KNOB_ACC, "", false, 1},
        {pages::KNOB_ACC, "12.5", false, 1},
        {pages::KNOB_DISTANCE, "-50", true, 0},
        {pages::KNOB_DISTANCE, "700", true, 700},
        {pages::KNOB_DISTANCE, "5000", true, 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p.OnKnobEntered(c.knob, c.text), c.taken) << c.text;
        EXPECT_EQ(p.KnobAt(c.knob).value, c.value) << c.text;
    }
    // Velocity 1 % of 3000 rpm, as the field shows it.
    EXPECT_EQ(p.Controls().Get(pages::IDC_RAMP_VELOCITY).text, "30.0");
    p.OnStart();
    EXPECT_FALSE(p.OnKnobEntered(pages::KNOB_ACC, "40"));
    EXPECT_EQ(p.KnobAt(pages::KNOB_ACC).value, 1);
}

INSTANTIATE_TEST_SUITE_P(Families, RampTest, ::testing::Values(OD_TYPE_CANOPEN, OD_TYPE_PROFIDRIVE),
                         [](const auto& info) { return info.param == OD_TYPE_CANOPEN ? "CANopen" : "PROFIdrive"; });

} // namespace
