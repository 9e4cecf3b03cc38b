// Independent peers (the npm package canopen with the machine's node,
// Debian's python-can): tests that need one skip, with the reason, when it
// is missing on a developer's machine, and fail under CI=true, where a
// missing peer means the interop tests silently stopped running.
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace testenv {

enum class PeerVerdict { Run, Skip, Fail };

// The decision: run when the peer is there; otherwise fail when ciValue
// (the CI variable, null when unset) is "true" or "1", skip when not.
PeerVerdict peerVerdict(bool present, const char* ciValue);

// The decision for this process's own environment.
PeerVerdict peerVerdict(bool present);

// The full path of a program found on PATH, "" when there is none.
std::string programOnPath(const std::string& name);

} // namespace testenv

// In a test body or SetUp: goes on when present; otherwise fails or skips
// the test with the reason and returns from the calling function.
#define REQUIRE_PEER(present, reason)                         \
    switch (::testenv::peerVerdict(present)) {                \
    case ::testenv::PeerVerdict::Run:                         \
        break;                                                \
    case ::testenv::PeerVerdict::Fail:                        \
        FAIL() << "peer missing under CI=true: " << (reason); \
    case ::testenv::PeerVerdict::Skip:                        \
        GTEST_SKIP() << (reason);                             \
    }
