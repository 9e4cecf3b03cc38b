// A simulated slave on virtual time, fed frame by frame.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "sim/model/CanopenSlave.h"
#include "support/TestEnv.h"

namespace simtest {

using simdev::Frame;

// With node 0x0A, SDO requests go to 0x60A and answers come from 0x58A.
inline constexpr uint8_t kNode = 0x0A;

inline std::string smallEds() { return testenv::sourceDir() + "/tests/sim/devices/fixtures/small-drive.eds"; }

// An SDO request or response: always 8 bytes, as CiA 301 sends them.
inline Frame sdo(uint32_t id, std::initializer_list<uint8_t> bytes) {
    Frame f = Frame::make(id, bytes);
    // The dlc is forced to 8 whatever the number of bytes given, so sdo(id, {0xA1}) is still an
    // 8-byte frame.
    f.dlc = 8;
    return f;
}

class SlaveTest : public ::testing::Test {
protected:
    void SetUp() override { boot(); }

    void boot(const std::string& edsPath = smallEds()) {
        std::string error;
        auto eds = simdev::loadEdsFile(edsPath, kNode, error);
        // On a failed load, ASSERT returns from boot and leaves slave empty.
        ASSERT_TRUE(eds) << error;
        slave = std::make_unique<simdev::CanopenSlave>(kNode, std::move(*eds), storePath());
        slave->powerOn(now);
        // Frames due at power-on are kept apart here, so the first send() returns only answers.
        bootFrames = slave->takeDue(now);
    }
    std::string storePath() const { return dir.file("node.stored"); }

    // One frame in; what the slave sends at once.
    std::vector<Frame> send(const Frame& f) {
        slave->receive(f, now);
        slave->tick(now);
        // Virtual time does not move during send, so only what the slave sends at the same instant
        // comes back; timed output needs advance().
        return slave->takeDue(now);
    }
    std::vector<Frame> advance(uint32_t ms) {
        std::vector<Frame> all;
        // Steps one millisecond at a time, ticking and collecting at each step, so timers firing
        // within the span are all seen; advance(50) gives 50 ticks.
        for (uint32_t i = 0; i < ms; ++i) {
            ++now;
            slave->tick(now);
            for (const Frame& f : slave->takeDue(now))
                all.push_back(f);
        }
        return all;
    }
    // The single answer to an SDO request.
    Frame sdoAnswer(std::initializer_list<uint8_t> request) {
        auto out = send(sdo(0x600 + kNode, request));
        EXPECT_EQ(out.size(), 1u);
        // When the count check fails, an empty default Frame is returned so the caller can go on
        // comparing.
        return out.empty() ? Frame{} : out.front();
    }
    std::vector<Frame> nmt(uint8_t cs, uint8_t node = kNode) { return send(Frame::make(0x000, {cs, node})); }

    testenv::TempDir dir;
    uint32_t now = 100000;
    std::unique_ptr<simdev::CanopenSlave> slave;
    std::vector<Frame> bootFrames;
};

inline std::string describe(const std::vector<Frame>& frames) {
    std::string s;
    for (const Frame& f : frames)
        s += f.toString() + " ";
    // Frames are joined with a trailing space, and an empty list gives "".
    return s;
}

} // namespace simtest
