// The two client interfaces against an independent sender: python-can's
// socketcand interface through the hub.
#include "CanTestSupport.h"

#include "candriver/coti/coti.h"
#include "candriver/devicenet/dnettest.h"
#include "support/Peer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace cantest;
using tamsel::hub::ChildProcess;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPythonCanMissing =
    "/usr/bin/python3 cannot import python-can's socketcand interface (Debian package python3-can missing)";

bool pythonCanAvailable() {
    if (::access(kPython, X_OK) != 0)
        return false;
    ChildProcess py;
    if (!py.start({kPython, "-c", "import can.interfaces.socketcand"}))
        return false;
    int st = py.wait(60000);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

class ClientInterop : public CanTest {
protected:
    void SetUp() override {
        CanTest::SetUp();
        REQUIRE_PEER(pythonCanAvailable(), kPythonCanMissing);
        ASSERT_TRUE(startHub());
    }
    // Starts the sender with its frames and waits until it sent them.
    void send(const std::vector<std::string>& frames) {
        std::vector<std::string> argv = {kPython, testenv::sourceDir() + "/tests/candriver/pycan_sender.py", "--port",
                                         std::to_string(m_hub.port())};
        argv.insert(argv.end(), frames.begin(), frames.end());
        std::string error;
        ASSERT_TRUE(m_py.start(argv, &error)) << error;
        ASSERT_TRUE(m_py.waitFor("sent", 30000)) << m_py.output();
    }
    // The sender's line about the frame it received from us.
    std::string answer() {
        auto lines = m_py.readUntil("got", 30000);
        return lines ? lines->back() : m_py.output();
    }
    ChildProcess m_py;
};

TEST_F(ClientInterop, CotiReadsThePythonFramesAndThePeerHearsItsAnswer) {
    writeIni("GTALCOTI", "Driver", lib("nexdrvms.so"));
    int32_t h = COTI_InitBoard(0, nullptr, nullptr);
    ASSERT_GT(h, 0);
    ASSERT_EQ(COTI_InitCan(h, 4, 0), 1);
    send({"181:01", "281:02", "181:03", "1ABCDEF0X:0aff"});
    ASSERT_EQ(COTI_SetTimeout(h, 5000), 1);
    CotiObj rec{};
    EXPECT_EQ(COTI_ReadObj(h, 0x181, 3, &rec), 3);
    EXPECT_EQ(rec.data[0], 3);
    EXPECT_EQ(COTI_ReadObj(h, -1, 1, &rec), 1);
    uint32_t id = rec.id;
    EXPECT_EQ(id, 0x1ABCDEF0u | CANMSG_EXTENDED_FLAG);
    EXPECT_EQ(rec.flags & 0x0F, 2);
    const uint8_t data[8] = {0x11, 0x22};
    ASSERT_EQ(COTI_TransmitObj(h, 0x581, 2, data), 1);
    EXPECT_EQ(answer(), "got 581 1122");
    EXPECT_EQ(COTI_CancelBoard(h), 1);
}

TEST_F(ClientInterop, DeviceNetFifoTakesThePythonFramesWithTheirFullIdentifiers) {
    writeIni("GTALDNTEST", "Driver", lib("nexdrvms.so"));
    struct Inbox {
        std::mutex m;
        std::condition_variable cv;
        std::vector<uint64_t> fifos;
        bool started = false;
    } inbox;
    DNetStartRecord rec{};
    rec.context = &inbox;
    rec.driverId = 3;
    rec.post = [](void* c, uint32_t msg, uint64_t, uint64_t l) -> int32_t {
        auto* in = static_cast<Inbox*>(c);
        std::lock_guard<std::mutex> g(in->m);
        if (msg == WM_DNET_START_DONE)
            in->started = true;
        if (msg == WM_DNET_RX_INDICATION)
            in->fifos.push_back(l);
        in->cv.notify_all();
        return 1;
    };
    DIvuVide_StartDrv(&rec);
    ASSERT_EQ(rec.result, 1) << rec.text;
    send({"3C1:0aff", "12345X:01"});
    std::vector<DNetRxEntry> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < 2 && std::chrono::steady_clock::now() < end) {
        std::unique_lock<std::mutex> g(inbox.m);
        inbox.cv.wait_for(g, std::chrono::milliseconds(100));
        for (uint64_t f : inbox.fifos) {
            DNetRxEntry e{};
            while (DNetFifoTake(reinterpret_cast<DNetRxFifo*>(f), &e))
                got.push_back(e);
        }
        inbox.fifos.clear();
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].fullId, 0x3C1u);
    EXPECT_EQ(got[0].data[1], 0xff);
    EXPECT_EQ(got[1].fullId, 0x12345u | CANMSG_EXTENDED_FLAG);
    EXPECT_EQ(got[1].id, 0x2345);
    const uint8_t data[1] = {0x42};
    DIvuVide_Produce(1, 0x3C2, data);
    EXPECT_EQ(answer(), "got 3C2 42");
    DIvuVide_StopDrv();
}

} // namespace
