// A master stack and a second node on an in-process bus, on virtual time.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canopen/stack/CanopenMaster.h"
#include "sim/devices/inprocess/FakeCanBus.h"
#include "platform/Clock.h"
#include "SdoTestSupport.h"
#include "support/TestEnv.h"

namespace mastertest {

using namespace canopen;
using sdotest::Bytes;
using sdotest::F;
using sdotest::Hex;

constexpr uint8_t kMaster = 2;
constexpr uint8_t kSlave = 5;

inline CanFrame Rtr(uint32_t id, uint8_t len) { return CanFrame::makeRemote(id, len); }

class MasterTest : public ::testing::Test {
protected:
    testenv::IsolatedEnv env;
    plat::ManualClock clock{1000};
    FakeCanBus bus;
    FakeCanBus::Port& port = bus.attach("master");
    FakeCanBus::Port& peer = bus.attach("peer");
    CanopenMaster master{port, clock};

    void SetUp() override {
        peer.load();
        peer.open(1000);
    }

    // One pass of the worker loop, in its order.
    void pass() { master.StackPass(); }
    // Passes while the virtual clock advances by ms, stepMs at a time.
    void run(uint32_t ms, uint32_t stepMs = 1) {
        for (uint32_t t = 0; t < ms; t += stepMs) {
            clock.advance(stepMs);
            pass();
        }
    }
    // Passes without time until nothing is left to do.
    void settle() {
        for (int i = 0; i < 64; ++i)
            pass();
    }
    void startUp(uint8_t node = kMaster) {
        master.InitCANopen(node);
        for (int i = 0; i < 10 && master.ModuleState() != STACK_ENABLED; ++i)
            pass();
        ASSERT_EQ(master.ModuleState(), STACK_ENABLED);
        settle();
        heard();
    }
    // What the peer received since the last call.
    std::vector<CanFrame> heard() {
        std::vector<CanFrame> out;
        CanMessage m;
        while (peer.receive(m, 0))
            out.push_back(fromCanMessage(m));
        return out;
    }
    std::vector<std::string> heardHex() { return Hex(heard()); }
    void say(const CanFrame& f) { ASSERT_TRUE(peer.send(toCanMessage(f))); }
};

} // namespace mastertest
