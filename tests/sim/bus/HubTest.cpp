// The hub program as its clients see it: started on a free port, joined by
// our client library and by bare TCP links.
#include "HubFixture.h"

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>

using namespace hubtest;
using tamsel::hub::Event;
using tamsel::hub::EventKind;
using tamsel::hub::HubClient;

namespace {

// Receives frames until `count` arrived or none came for timeoutMs.
std::vector<CanMessage> receiveFrames(HubClient& c, size_t count, uint32_t timeoutMs = 10000) {
    std::vector<CanMessage> out;
    CanMessage m;
    while (out.size() < count && c.receive(m, timeoutMs))
        out.push_back(m);
    return out;
}

// Next event that is not a frame, within timeoutMs.
bool nextReport(HubClient& c, Event& ev, uint32_t timeoutMs = 5000) {
    while (c.receiveEvent(ev, timeoutMs))
        if (ev.kind != EventKind::Frame)
            return true;
    return false;
}

} // namespace

using HubProtocol = HubFixture;

TEST_F(HubProtocol, HandshakeAndFrameBytes) {
    startHub();
    RawLink raw(m_hub.port());
    ASSERT_TRUE(raw.ok());
    // Greeting and handshake answers arrive alone and bare.
    EXPECT_EQ(raw.readOnce(), "< hi >");
    raw.send("< open can0 >");
    EXPECT_EQ(raw.readOnce(), "< ok >");
    raw.send("< rawmode >");
    EXPECT_EQ(raw.readOnce(), "< ok >");

    auto sender = join();
    ASSERT_TRUE(sender->send(frame(0x123, {0x11, 0x22, 0x33, 0x44})));
    ASSERT_TRUE(sender->send(frame(0x7FF, {})));
    ASSERT_TRUE(sender->send(frame(0x1ABCDEF0 | CANMSG_EXTENDED_FLAG, {0x01})));
    ASSERT_TRUE(sender->send(frame(0x1ABCDEF0 | CANMSG_EXTENDED_FLAG, {}, true, 3)));
    ASSERT_TRUE(sender->sendErrorFrame(0x40));
    std::string got = raw.readMessages(5);
    // Every message after the handshake starts with exactly one
    // separator, and nothing follows the last one.
    std::regex expected("\n< frame 123 [0-9]+\\.[0-9]{6} 11223344 >"
                        "\n< frame 7FF [0-9]+\\.[0-9]{6}  >"
                        "\n< frame 1ABCDEF0 [0-9]+\\.[0-9]{6} 01 >"
                        "\n< rtr 1ABCDEF0 [0-9]+\\.[0-9]{6} 3 >"
                        "\n< error 40 >");
    EXPECT_TRUE(std::regex_match(got, expected)) << got;
}

TEST_F(HubProtocol, RefusedOpenEndsTheConnection) {
    startHub();
    RawLink raw(m_hub.port());
    EXPECT_EQ(raw.readOnce(), "< hi >");
    raw.send("< open a_bus_name_far_too_long >");
    EXPECT_EQ(raw.readOnce(), "< error could not open bus >");
    EXPECT_TRUE(raw.closedByPeer());
}

TEST_F(HubProtocol, BadCommandsAreRefusedNotRelayed) {
    startHub();
    RawLink raw(m_hub.port());
    raw.readOnce();
    raw.send("< open can0 >");
    raw.readOnce();
    raw.send("< rawmode >");
    raw.readOnce();
    auto listener = join();
    raw.send("< send 123 2 11 >\n< send 123 9 1 2 3 4 5 6 7 8 9 >\n< bogus >\n< send 321 1 AB >\n");
    std::string got = raw.readMessages(3);
    EXPECT_EQ(got, "\n< x_nak data length and data bytes differ >\n< x_nak bad data length >\n"
                   "< x_nak unknown command >");
    auto frames = receiveFrames(*listener, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 0x321u);
}

TEST_F(HubProtocol, ClientThatNeverReadsCannotGrowTheHub) {
    startHub({"--sndbuf", "4096"});
    RawLink greedy(m_hub.port(), 4096);
    greedy.readOnce();
    // Ask millions of times without reading a single answer: the hub
    // stops reading from this client, so our own sends come to a halt
    // instead of the hub's memory growing.
    std::string asks;
    for (int i = 0; i < 1000; ++i)
        asks += "< echo >";
    int flags = ::fcntl(greedy.fd(), F_GETFL);
    ::fcntl(greedy.fd(), F_SETFL, flags | O_NONBLOCK);
    size_t sent = 0;
    bool blocked = false;
    int small = 4096;
    ::setsockopt(greedy.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // 16 MB of requests: more than the hub's receive buffer takes in unread.
    for (int round = 0; round < 2000 && !blocked; ++round) {
        size_t off = 0;
        while (off < asks.size()) {
            ssize_t n = ::send(greedy.fd(), asks.data() + off, asks.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                // Full for a moment is normal; full for a second means the
                // hub has stopped reading.
                pollfd p{greedy.fd(), POLLOUT, 0};
                if (::poll(&p, 1, 1000) == 0) {
                    blocked = true;
                    break;
                }
                continue;
            }
            off += size_t(n);
            sent += size_t(n);
        }
    }
    EXPECT_TRUE(blocked) << sent << " bytes of requests taken";
    // Meanwhile the hub serves everyone else.
    auto a = join();
    auto b = join();
    ASSERT_TRUE(a->send(frame(0x5, {})));
    CanMessage m;
    EXPECT_TRUE(b->receive(m, 5000));
}

TEST_F(HubProtocol, SigtermEndsCleanly) {
    startHub();
    auto c = join();
    int status = m_hub.stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

using HubRelay = HubFixture;

TEST_F(HubRelay, OneOrderForAllAndNoEcho) {
    startHub();
    auto a = join();
    auto b = join();
    auto c = join();
    auto d = join();
    constexpr uint32_t kEach = 2000;
    std::thread ta([&] {
        for (uint32_t i = 0; i < kEach; ++i)
            a->send(seqFrame(0x100, i));
    });
    std::thread tb([&] {
        for (uint32_t i = 0; i < kEach; ++i)
            b->send(seqFrame(0x200, i));
    });
    ta.join();
    tb.join();

    auto atC = receiveFrames(*c, 2 * kEach);
    auto atD = receiveFrames(*d, 2 * kEach);
    auto atA = receiveFrames(*a, kEach);
    auto atB = receiveFrames(*b, kEach);
    ASSERT_EQ(atC.size(), 2 * kEach);
    ASSERT_EQ(atD.size(), 2 * kEach);
    // Listeners see one and the same order.
    for (size_t i = 0; i < atC.size(); ++i) {
        ASSERT_EQ(atC[i].id, atD[i].id) << i;
        ASSERT_EQ(seqOf(atC[i]), seqOf(atD[i])) << i;
    }
    // Each sender's frames keep their order, and nobody hears itself.
    ASSERT_EQ(atA.size(), kEach);
    ASSERT_EQ(atB.size(), kEach);
    for (uint32_t i = 0; i < kEach; ++i) {
        EXPECT_EQ(atA[i].id, 0x200u);
        EXPECT_EQ(seqOf(atA[i]), i);
        EXPECT_EQ(atB[i].id, 0x100u);
        EXPECT_EQ(seqOf(atB[i]), i);
    }
    // The senders see the other's frames in the listeners' relative order.
    std::vector<uint32_t> bInC;
    for (auto& m : atC)
        if (m.id == 0x200)
            bInC.push_back(seqOf(m));
    for (uint32_t i = 0; i < kEach; ++i)
        EXPECT_EQ(bInC[i], i);
    // Nothing further is queued for the senders (no echo of their own).
    ASSERT_TRUE(a->sync());
    CanMessage extra;
    EXPECT_FALSE(a->receive(extra, 0));
}

TEST_F(HubRelay, BusesAreSeparate) {
    startHub();
    auto a0 = join("can0");
    auto b0 = join("can0");
    auto a1 = join("can1");
    auto b1 = join("can1");
    ASSERT_TRUE(a0->send(frame(0x10, {0})));
    ASSERT_TRUE(a1->send(frame(0x11, {1})));
    CanMessage m;
    ASSERT_TRUE(b0->receive(m, 5000));
    EXPECT_EQ(m.id, 0x10u);
    ASSERT_TRUE(b1->receive(m, 5000));
    EXPECT_EQ(m.id, 0x11u);
    ASSERT_TRUE(a0->sync());
    ASSERT_TRUE(a1->sync());
    EXPECT_FALSE(b0->receive(m, 0));
    EXPECT_FALSE(b1->receive(m, 0));
}

TEST_F(HubRelay, RemoteAndErrorFrames) {
    startHub();
    auto a = join();
    auto b = join();
    const CanMessage sent[] = {
        frame(0x123, {}, true, 3),
        frame(0x1ABCDEF0 | CANMSG_EXTENDED_FLAG, {}, true, 0),
        frame(0x1ABCDEF0 | CANMSG_EXTENDED_FLAG, {0xDE, 0xAD}),
        frame(0x000, {}),
    };
    for (const auto& s : sent)
        ASSERT_TRUE(a->send(s));
    ASSERT_TRUE(a->sendErrorFrame(0x40));
    for (const auto& s : sent) {
        Event ev;
        ASSERT_TRUE(b->receiveEvent(ev, 5000));
        ASSERT_EQ(ev.kind, EventKind::Frame);
        EXPECT_EQ(ev.frame.id, s.id);
        EXPECT_EQ(ev.frame.rtr, s.rtr);
        EXPECT_EQ(ev.frame.dlc, s.dlc);
        if (!s.rtr) {
            EXPECT_EQ(0, std::memcmp(ev.frame.data, s.data, s.dlc));
        }
        EXPECT_GT(ev.timestampUs, 0u);
    }
    Event ev;
    ASSERT_TRUE(b->receiveEvent(ev, 5000));
    EXPECT_EQ(ev.kind, EventKind::ErrorFrame);
    EXPECT_EQ(ev.value, 0x40u);
    EXPECT_EQ(b->status().errorFrames, 1u);
}

TEST_F(HubRelay, DeclaredBitRatesSeparateClients) {
    startHub();
    auto x = join("can0", 125000);
    auto y = join("can0", 125000);
    auto z = join("can0", 250000);
    auto u = join("can0"); // undeclared: hears everything
    ASSERT_TRUE(x->send(frame(0x1, {})));
    ASSERT_TRUE(z->send(frame(0x2, {})));
    ASSERT_TRUE(u->send(frame(0x3, {})));
    ASSERT_TRUE(x->sync());
    ASSERT_TRUE(z->sync());
    ASSERT_TRUE(u->sync());
    // Every frame has been relayed now; a second sync of each receiver
    // comes back behind whatever the hub queued for it.
    for (HubClient* c : {x.get(), y.get(), z.get(), u.get()})
        ASSERT_TRUE(c->sync());
    auto ids = [](HubClient& c) {
        std::vector<uint32_t> out;
        CanMessage m;
        while (c.receive(m, 0))
            out.push_back(m.id);
        return out;
    };
    EXPECT_EQ(ids(*x), (std::vector<uint32_t>{0x3}));
    EXPECT_EQ(ids(*y), (std::vector<uint32_t>{0x1, 0x3}));
    EXPECT_EQ(ids(*z), (std::vector<uint32_t>{0x3}));
    EXPECT_EQ(ids(*u), (std::vector<uint32_t>{0x1, 0x2}));
}

TEST_F(HubRelay, StalledClientLosesFramesOthersGetAll) {
    // Small kernel buffers so the stalled client's queue fills soon.
    startHub({"--queue", "1024", "--sndbuf", "4096"});
    RawLink stalled(m_hub.port(), 4096);
    stalled.readOnce();
    stalled.send("< open can0 >");
    stalled.readOnce();
    stalled.send("< rawmode >");
    stalled.readOnce();
    auto sender = join();
    auto fast = join();

    // Bursts no longer than the queue, each taken in by the client that
    // keeps up before the next: the stalled one falls behind regardless.
    constexpr uint32_t kFrames = 20000, kBurst = 500;
    for (uint32_t burst = 0; burst < kFrames; burst += kBurst) {
        for (uint32_t i = burst; i < burst + kBurst; ++i)
            ASSERT_TRUE(sender->send(seqFrame(0x55, i)));
        auto got = receiveFrames(*fast, kBurst, 20000);
        ASSERT_EQ(got.size(), kBurst);
        for (uint32_t i = 0; i < kBurst; ++i)
            ASSERT_EQ(seqOf(got[i]), burst + i);
    }
    EXPECT_EQ(fast->status().overrunFrames, 0u);

    // Now drain the stalled client: a gapless prefix, then the loss report.
    std::string all;
    size_t frames = 0;
    uint64_t lost = 0;
    std::regex overrun("< x_overrun ([0-9]+) >");
    for (;;) {
        std::string more = stalled.readOnce(3000);
        if (more.empty())
            break;
        all += more;
    }
    uint32_t expectSeq = 0;
    bool ordered = true;
    size_t pos = 0;
    while ((pos = all.find('<', pos)) != std::string::npos) {
        size_t end = all.find('>', pos);
        ASSERT_NE(end, std::string::npos);
        std::string msg = all.substr(pos, end - pos + 1);
        std::smatch mm;
        if (std::regex_match(msg, mm, overrun)) {
            lost += std::stoull(mm[1]);
        } else {
            ASSERT_EQ(msg.rfind("< frame 055 ", 0), 0u) << msg;
            // The data run starts with the little-endian sequence number.
            std::string hex = msg.substr(msg.rfind(' ', msg.size() - 3) + 1, 8);
            uint32_t b0 = std::stoul(hex.substr(0, 2), nullptr, 16), b1 = std::stoul(hex.substr(2, 2), nullptr, 16),
                     b2 = std::stoul(hex.substr(4, 2), nullptr, 16), b3 = std::stoul(hex.substr(6, 2), nullptr, 16);
            uint32_t seq = b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
            if (seq < expectSeq)
                ordered = false;
            expectSeq = seq + 1;
            ++frames;
        }
        pos = end + 1;
    }
    EXPECT_TRUE(ordered);
    EXPECT_GT(frames, 0u);
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(frames + lost, kFrames);
}

TEST_F(HubRelay, PacingHoldsFramesForTheirBitTime) {
    // A standard 8-byte frame is 135 bits: 13.5 ms at 10 kbit/s.
    struct Row {
        const char* pace;
        uint32_t declared;
        int minMs; // lower bound for 20 frames; pacing is never early
    };
    const Row rows[] = {
        {"10000", 0, 20 * 135 / 10},
        // The sender's declared rate takes precedence...
        {"1000000", 10000, 20 * 135 / 10},
        // ...unless it is no real CAN rate (a mere group name): then the
        // hub's own rate paces and nothing stalls.
        {"1000000", 1, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("pace ") + r.pace + " declared " + std::to_string(r.declared));
        startHub({"--pace", r.pace});
        auto a = join("can0", r.declared);
        auto b = join("can0", r.declared);
        auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < 20; ++i)
            ASSERT_TRUE(a->send(seqFrame(0x1, i)));
        auto got = receiveFrames(*b, 20);
        auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(got.size(), 20u);
        for (uint32_t i = 0; i < 20; ++i)
            EXPECT_EQ(seqOf(got[i]), i);
        EXPECT_GE(elapsed, std::chrono::milliseconds(r.minMs));
        m_hub.stop();
    }
}

using HubFaults = HubFixture;

TEST_F(HubFaults, NoAckForALoneSender) {
    startHub({"--noack"});
    auto lone = join();
    ASSERT_TRUE(lone->send(frame(0x1ABCDEF0 | CANMSG_EXTENDED_FLAG, {1})));
    Event ev;
    ASSERT_TRUE(nextReport(*lone, ev));
    EXPECT_EQ(ev.kind, EventKind::NoAck);
    EXPECT_EQ(ev.frame.id, 0x1ABCDEF0u | CANMSG_EXTENDED_FLAG);

    // With a listener, the same frame is acknowledged.
    auto listener = join();
    ASSERT_TRUE(lone->send(frame(0x1, {})));
    ASSERT_TRUE(lone->sync());
    EXPECT_EQ(lone->status().noAcks, 1u);
    CanMessage m;
    EXPECT_TRUE(listener->receive(m, 5000));
}

TEST_F(HubFaults, NoAckInjectedByCommand) {
    startHub();
    auto lone = join();
    ASSERT_TRUE(lone->send(frame(0x1, {})));
    ASSERT_TRUE(lone->sync());
    EXPECT_EQ(lone->status().noAcks, 0u);
    ASSERT_TRUE(lone->injectFault("noack 1"));
    ASSERT_TRUE(lone->send(frame(0x2, {})));
    Event ev;
    ASSERT_TRUE(nextReport(*lone, ev));
    EXPECT_EQ(ev.kind, EventKind::NoAck);
    EXPECT_EQ(ev.frame.id, 0x2u);
}

TEST_F(HubFaults, BusOffDropsFramesUntilReset) {
    startHub();
    auto control = join();
    auto sender = join();
    auto listener = join();
    ASSERT_TRUE(control->injectFault("busoff"));
    ASSERT_TRUE(sender->send(frame(0x10, {1}))); // drives it bus-off
    Event ev;
    ASSERT_TRUE(nextReport(*sender, ev));
    EXPECT_EQ(ev.kind, EventKind::BusOff);
    EXPECT_TRUE(sender->status().busOff);
    ASSERT_TRUE(sender->send(frame(0x11, {2}))); // dropped while bus-off
    ASSERT_TRUE(sender->resetBusOff());
    EXPECT_FALSE(sender->status().busOff);
    ASSERT_TRUE(sender->send(frame(0x12, {3})));
    CanMessage m;
    ASSERT_TRUE(listener->receive(m, 5000));
    EXPECT_EQ(m.id, 0x12u);
    ASSERT_TRUE(sender->sync());
    EXPECT_FALSE(control->receive(m, 1000) && m.id != 0x12u);
}

TEST_F(HubFaults, BusOffAimedAtANamedClient) {
    startHub();
    auto control = join();
    auto device = join();
    ASSERT_TRUE(device->setName("drive7"));
    EXPECT_FALSE(control->injectFault("busoff nobody"));
    ASSERT_TRUE(control->injectFault("busoff drive7"));
    Event ev;
    ASSERT_TRUE(nextReport(*device, ev));
    EXPECT_EQ(ev.kind, EventKind::BusOff);
    EXPECT_FALSE(control->status().busOff);
}

TEST_F(HubFaults, BusOffAfterOption) {
    startHub({"--busoff-after", "3"});
    auto sender = join();
    auto listener = join();
    for (uint32_t i = 1; i <= 4; ++i)
        ASSERT_TRUE(sender->send(seqFrame(0x1, i)));
    auto got = receiveFrames(*listener, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(seqOf(got[0]), 1u);
    EXPECT_EQ(seqOf(got[1]), 2u);
    ASSERT_TRUE(sender->sync());
    EXPECT_TRUE(sender->status().busOff);
    CanMessage m;
    EXPECT_FALSE(listener->receive(m, 0));
}

TEST_F(HubFaults, DropEveryNthFrame) {
    struct Row {
        std::vector<std::string> args;
        const char* command;
        std::vector<uint32_t> expected;
    };
    const Row rows[] = {
        {{}, "drop 3", {1, 2, 4, 5, 7, 8}},
        {{"--drop-every", "2"}, nullptr, {1, 3, 5, 7, 9}},
    };
    for (const auto& r : rows) {
        startHub(r.args);
        auto sender = join();
        auto listener = join();
        if (r.command) {
            ASSERT_TRUE(sender->injectFault(r.command));
        }
        for (uint32_t i = 1; i <= 9; ++i)
            ASSERT_TRUE(sender->send(seqFrame(0x1, i)));
        ASSERT_TRUE(sender->injectFault("clear"));
        ASSERT_TRUE(sender->send(seqFrame(0x2, 100)));
        std::vector<uint32_t> seqs;
        CanMessage m;
        while (listener->receive(m, 5000) && m.id == 0x1)
            seqs.push_back(seqOf(m));
        EXPECT_EQ(m.id, 0x2u);
        EXPECT_EQ(seqs, r.expected);
        m_hub.stop();
    }
}

TEST_F(HubFaults, UnknownFaultRefused) {
    startHub();
    auto c = join();
    EXPECT_FALSE(c->injectFault("lightning"));
    EXPECT_FALSE(c->injectFault("drop x"));
    EXPECT_NE(c->lastError().find("unknown fault"), std::string::npos) << c->lastError();
}

TEST(HubAddress, Parses) {
    struct Row {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
        const char* bus;
    };
    const Row rows[] = {
        {"127.0.0.1:29536/can0", true, "127.0.0.1", 29536, "can0"},
        {":4711", true, "127.0.0.1", 4711, "can0"},
        {"/vcan3", true, "127.0.0.1", 29536, "vcan3"},
        {"localhost:1/x", true, "localhost", 1, "x"},
        {"", true, "127.0.0.1", 29536, "can0"},
        {"h:0/can0", false, "", 0, ""},
        {"h:65536/can0", false, "", 0, ""},
        {"h:12ab/can0", false, "", 0, ""},
        {"h:1/abcdefghijklmnopq", false, "", 0, ""},
    };
    for (const auto& r : rows) {
        tamsel::hub::HubAddress a;
        std::string err;
        EXPECT_EQ(tamsel::hub::HubAddress::parse(r.text, a, &err), r.ok) << r.text;
        if (!r.ok) {
            EXPECT_FALSE(err.empty()) << r.text;
            continue;
        }
        EXPECT_EQ(a.host, r.host) << r.text;
        EXPECT_EQ(a.port, r.port) << r.text;
        EXPECT_EQ(a.bus, r.bus) << r.text;
    }
}

TEST(HubClientErrors, NoHubListening) {
    // Port 1 on loopback: nothing listens there in the test world.
    HubClient c;
    tamsel::hub::HubAddress a;
    a.port = 1;
    EXPECT_FALSE(c.connect(a, 2000));
    EXPECT_NE(c.lastError().find("cannot connect to 127.0.0.1:1"), std::string::npos) << c.lastError();
    CanMessage m{};
    EXPECT_FALSE(c.send(m));
}
