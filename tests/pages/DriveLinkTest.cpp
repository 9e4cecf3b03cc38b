// Whether the drive behind a CANopen directory still answers, and what the
// pages say of one that stopped: the status the directory holds is the
// reason when a part of it said why (guarding, the worker's end), never a
// status left from before that says all is well.
#include <gtest/gtest.h>

#include <string>

#include "canopen/od/CANopenOD.h"
#include "pages/DrivePage.h"
#include "support/TestEnv.h"

namespace {

constexpr const char* kStaleStatus = "Objektverzeichnis gelesen. Normalbetrieb";
constexpr const char* kGuardingStatus = "Guarding Error. Slave not responding.";
constexpr const char* kWorkerError = "CAN interface gone";

TEST(DriveLinkTest, ALostDriveIsSaidLostWithTheReasonThatHolds) {
    testenv::IsolatedEnv env;
    const std::string lost = pages::PageText(pages::kTextDriveLost);
    const std::string noAnswer = pages::PageText(pages::kTextNoSdoAnswer);
    ASSERT_FALSE(noAnswer.empty());
    enum class Event { Nothing, OneTimeOut, TwoTimeOuts, GuardingLost, GuardingLostAndTimeOuts, WorkerEnded };
    const struct {
        const char* what;
        Event event;
        bool lost;
        std::string reason; // what the status ends with
    } cases[] = {
        {"a drive that answers", Event::Nothing, false, ""},
        {"one late answer is forgiven", Event::OneTimeOut, false, ""},
        {"SDO requests keep timing out", Event::TwoTimeOuts, true, noAnswer},
        {"guarding lost the node", Event::GuardingLost, true, kGuardingStatus},
        {"guarding said it first", Event::GuardingLostAndTimeOuts, true, kGuardingStatus},
        {"the worker ended", Event::WorkerEnded, true, kWorkerError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CCANopenOD od;
        od.SetStatus(STATE_RUNNING);
        od.SetStatus(kStaleStatus);
        pages::DriveLink link(od);
        EXPECT_FALSE(link.Changed());
        switch (c.event) {
        case Event::Nothing:
            break;
        case Event::OneTimeOut:
            od.NoteSdoOutcome(true);
            break;
        case Event::TwoTimeOuts:
            od.NoteSdoOutcome(true);
            od.NoteSdoOutcome(true);
            break;
        case Event::GuardingLostAndTimeOuts:
            od.NoteSdoOutcome(true);
            od.NoteSdoOutcome(true);
            [[fallthrough]];
        case Event::GuardingLost:
            od.SetNodeLost(true);
            od.SetStatus(kGuardingStatus);
            break;
        case Event::WorkerEnded:
            od.SetStatus(STATE_FATAL_ERROR);
            od.SetStatus(kWorkerError);
            break;
        }
        EXPECT_EQ(link.Changed(), c.lost);
        EXPECT_EQ(link.Lost(), c.lost);
        if (c.lost) {
            // The directory stamps its status with the time it was set.
            const std::string text = link.StatusText();
            EXPECT_EQ(text.rfind(lost + "\r\n", 0), 0u) << text;
            EXPECT_TRUE(text.ends_with(c.reason)) << text;
            EXPECT_EQ(text.find(kStaleStatus), std::string::npos) << text;
        }
    }
}

TEST(DriveLinkTest, ASilentSlaveThatAnswersAgainIsNoLongerLost) {
    testenv::IsolatedEnv env;
    CCANopenOD od;
    od.SetStatus(STATE_RUNNING);
    pages::DriveLink link(od);
    od.NoteSdoOutcome(true);
    od.NoteSdoOutcome(true);
    ASSERT_TRUE(link.Changed());
    ASSERT_TRUE(link.Lost());
    od.NoteSdoOutcome(false);
    EXPECT_TRUE(link.Changed());
    EXPECT_FALSE(link.Lost());
    EXPECT_FALSE(link.Changed());
}

} // namespace
