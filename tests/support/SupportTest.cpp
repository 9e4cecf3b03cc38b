// The test support's own decisions: when a missing peer fails a test, and
// the names parametrised cases get.
#include <gtest/gtest.h>

#include "support/CaseName.h"
#include "support/Peer.h"

namespace {

TEST(PeerVerdictTest, MissingPeerFailsOnlyUnderCi) {
    using testenv::PeerVerdict;
    struct Row {
        bool present;
        const char* ci;
        PeerVerdict expected;
    } rows[] = {
        {true, nullptr, PeerVerdict::Run}, {true, "true", PeerVerdict::Run},    {false, nullptr, PeerVerdict::Skip},
        {false, "", PeerVerdict::Skip},    {false, "false", PeerVerdict::Skip}, {false, "0", PeerVerdict::Skip},
        {false, "yes", PeerVerdict::Skip}, {false, "true", PeerVerdict::Fail},  {false, "TRUE", PeerVerdict::Fail},
        {false, "1", PeerVerdict::Fail},
    };
    for (const Row& r : rows)
        EXPECT_EQ(testenv::peerVerdict(r.present, r.ci), r.expected)
            << "present " << r.present << ", CI=" << (r.ci ? r.ci : "(unset)");
}

TEST(CaseNameTest, GivesIdentifiersFromTheCasesText) {
    struct Row {
        const char* text;
        const char* expected;
    } rows[] = {
        {"s8 0xFF dec", "s8_0xFF_dec"},
        {"3+4 switch on and enable", "3_4_switch_on_and_enable"},
        {"  leading, trailing: ", "leading_trailing"},
        {"socketcand:127.0.0.1:1/can0", "socketcand_127_0_0_1_1_can0"},
        {"", "empty"},
        {"--", "empty"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(testenv::caseName(r.text), r.expected) << r.text;
    // The index keeps texts apart that differ only in punctuation.
    EXPECT_NE(testenv::caseName(0, "a-b"), testenv::caseName(1, "a b"));
    EXPECT_EQ(testenv::caseName(7, "no object"), "7_no_object");
}

} // namespace
