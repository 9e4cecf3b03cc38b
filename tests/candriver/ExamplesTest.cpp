// The example programs run against the virtual bus with a plain client that
// answers them.
#include "CanTestSupport.h"

#include "sim/bus/ChildProcess.h"

#include <sys/wait.h>

#include <thread>

namespace {

using namespace cantest;
using tamsel::hub::ChildProcess;

class Examples : public CanTest {
protected:
    void SetUp() override {
        CanTest::SetUp();
        ASSERT_TRUE(startHub());
    }
    // Runs the program while the peer answers the frame `ask` with `reply`
    // frames; its exit code and output.
    int run(const std::string& program, uint32_t ask, const std::vector<CanMessage>& replies, std::string& out) {
        // The answering peer joins the bus at 125000 bit/s, and its lifetime spans the whole run,
        // including the join at 43.
        auto p = peer(125000);
        // The answerer captures `p` and `replies` by reference. It sends every reply, in order,
        // only for the first frame whose id equals `ask`, and then ends. The 100 ms receive
        // timeout lets it recheck its 20 s deadline, so a program that never asks cannot keep the
        // join at 43 waiting beyond that.
        std::thread answerer([&] {
            CanMessage in{};
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < end) {
                if (p->receive(in, 100) && in.id == ask) {
                    for (const auto& r : replies)
                        p->send(r);
                    return;
                }
            }
        });
        ChildProcess child;
        std::string error;
        EXPECT_TRUE(child.start({testenv::binDir() + "/" + program}, &error)) << error;
        // This reads the child's output for up to 30000 ms and stops early only if that marker
        // appears in it.
        child.readUntil("\x01never\x01", 30000);
        int status = child.wait(5000);
        // The thread is joined before the output is taken, so its replies were all sent or its
        // deadline passed before the result is judged.
        answerer.join();
        out = child.output();
        return ChildProcess::exitCode(status);
    }
};

TEST_F(Examples, CotiExampleGetsItsAnswer) {
    writeIni("GTALCOTI", "Driver", lib("nexdrvms.so"));
    std::string out;
    // The program must send 0x601 to get the single eight-byte 0x581 answer, and it must end with
    // exit code 0.
    EXPECT_EQ(run("coti_example", 0x601, {frame(0x581, {0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00})}, out), 0)
        << out;
    EXPECT_NE(out.find("received 0x581 dlc 8: 43 00 10 00 92 01 02 00"), std::string::npos) << out;
}

// Both replies are sent, but only 0x3C2 may show up in the program's output. The absence of 0x3D0
// is what shows the screen was applied.
TEST_F(Examples, DeviceNetExampleSeesOnlyScreenedFrames) {
    writeIni("GTALDNTEST", "Driver", lib("nexdrvms.so"));
    std::string out;
    EXPECT_EQ(run("dnet_example", 0x3C1, {frame(0x3D0, {1}), frame(0x3C2, {0x0a, 0xff})}, out), 0) << out;
    EXPECT_NE(out.find("received 0x3C2 dlc 2: 0a ff"), std::string::npos) << out;
    EXPECT_EQ(out.find("0x3D0"), std::string::npos) << out;
}

} // namespace
