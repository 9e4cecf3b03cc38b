// The two Linux CAN ports: the socketcand port against the hub, and the
// SocketCAN port's conversions (the live part only where the kernel has a
// CAN interface).
#include "HubFixture.h"

#include "candriver/linux/LinuxCanPort.h"
#include "candriver/socketcan/SocketCanConvert.h"
#include "candriver/socketcan/SocketCanPort.h"
#include "candriver/socketcand/SocketcandPort.h"

#include <linux/can/error.h>

#include <fstream>
#include <net/if.h>
#include <sys/socket.h>

using namespace hubtest;
using namespace tamsel::candriver;
namespace codes = tamsel::candriver::CanPortCodes;

namespace {

// Goes through the factory the way a user's driver string would, then opens with only the address
// part after the kind prefix. On a factory failure the EXPECT marks the test failed and the null
// pointer is handed back to the caller.
std::unique_ptr<LinuxCanPort> openPort(uint16_t port, const std::string& bus = "can0", uint32_t kbit = 0) {
    std::string error;
    auto p = createLinuxCanPort("socketcand:127.0.0.1:" + std::to_string(port) + "/" + bus, &error);
    EXPECT_TRUE(p) << error;
    // Returning here keeps open() from being called through a null pointer.
    if (!p)
        return p;
    EXPECT_TRUE(p->open("127.0.0.1:" + std::to_string(port) + "/" + bus, kbit)) << p->lastErrorText();
    return p;
}

} // namespace

// Each row checks that splitLinuxCanDriver and createLinuxCanPort agree on accepting the string,
// and where they accept it, which kind and address it splits into. "socketcanx:can0" shows that
// the kind must match exactly, not merely as a prefix. "socketcand:" is accepted with an empty
// address.
TEST(LinuxCanPortFactory, DriverValues) {
    struct Row {
        const char* driver;
        bool ok;
        const char* kind;
        const char* address;
    };
    const Row rows[] = {
        {"socketcan:can0", true, "socketcan", "can0"},
        {"socketcand:127.0.0.1:29536/can0", true, "socketcand", "127.0.0.1:29536/can0"},
        {"socketcand:", true, "socketcand", ""},
        {"socketcanx:can0", false, "", ""},
        {"can0", false, "", ""},
        {"nexdrvms.so", false, "", ""},
    };
    for (const auto& r : rows) {
        std::string kind, address, error;
        EXPECT_EQ(splitLinuxCanDriver(r.driver, kind, address), r.ok) << r.driver;
        auto port = createLinuxCanPort(r.driver, &error);
        EXPECT_EQ(bool(port), r.ok) << r.driver;
        if (!r.ok) {
            // A rejected driver string must be quoted in the factory's error text so the user can
            // see what was refused.
            EXPECT_NE(error.find(r.driver), std::string::npos) << error;
            continue;
        }
        // Kind and address are only compared for accepted strings; the factory must also hand back
        // a port that is not yet open.
        EXPECT_EQ(kind, r.kind);
        EXPECT_EQ(address, r.address);
        EXPECT_FALSE(port->isOpen());
    }
}

using SocketcandPortTest = HubFixture;

// Port a sends every row before b reads any, so b's queue must hold all of them and the hub must
// relay them in sending order. Each received frame is matched against the row at the same
// position.
TEST_F(SocketcandPortTest, FramesKeepIdentifierKindAndLength) {
    startHub();
    auto a = openPort(m_hub.port());
    auto b = openPort(m_hub.port());
    // The port's name is the kind prefix followed by the address it was opened with.
    EXPECT_EQ(a->name(), "socketcand:127.0.0.1:" + std::to_string(m_hub.port()) + "/can0");
    struct Row {
        CanMessage sent;
        CanMessage expected;
    };
    const Row rows[] = {
        // Extended identifiers keep all 29 bits.
        {frame(0x1ABCDEF0 | CANMSG_EXTENDED_FLAG, {1, 2}), frame(0x1ABCDEF0 | CANMSG_EXTENDED_FLAG, {1, 2})},
        {frame(0x00012345 | CANMSG_EXTENDED_FLAG, {}), frame(0x00012345 | CANMSG_EXTENDED_FLAG, {})},
        // An extended remote frame stays extended and remote.
        {frame(0x1FFFFFFF | CANMSG_EXTENDED_FLAG, {}, true, 5), frame(0x1FFFFFFF | CANMSG_EXTENDED_FLAG, {}, true, 5)},
        {frame(0x7FF, {}, true, 0), frame(0x7FF, {}, true, 0)},
        // dlc above 8: 8 bytes go out and dlc 8 arrives.
        {frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8}, false, 15), frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8}, false, 8)},
        {frame(0x101, {9, 8, 7, 6, 5, 4, 3, 2}, false, 0x0109), frame(0x101, {9, 8, 7, 6, 5, 4, 3, 2}, false, 8)},
        // Stray bits above a standard identifier are cut, not turned extended.
        {frame(0xF123, {0xAA}), frame(0x123, {0xAA})},
        // rtr values other than 0 and 1 mean remote.
        {frame(0x22, {}, false, 2), frame(0x22, {}, false, 2)},
    };
    // rtr is overwritten after frame() builds the message so that a value other than 0 and 1 goes
    // out. Below it is expected to arrive as rtr 1.
    CanMessage odd = frame(0x33, {}, false, 1);
    odd.rtr = 7;
    for (const auto& r : rows)
        ASSERT_TRUE(a->send(r.sent)) << a->lastErrorText();
    ASSERT_TRUE(a->send(odd));
    for (const auto& r : rows) {
        CanMessage m{};
        ASSERT_TRUE(b->receive(m, 5000)) << b->lastError();
        EXPECT_EQ(m.id, r.expected.id);
        EXPECT_EQ(m.rtr, r.expected.rtr);
        EXPECT_EQ(m.dlc, r.expected.dlc);
        // Remote frames carry no payload, so bytes are only compared for data frames, and at most
        // 8 of them.
        if (!m.rtr) {
            EXPECT_EQ(0, std::memcmp(m.data, r.expected.data, m.dlc > 8 ? 8 : m.dlc));
        }
    }
    CanMessage m{};
    ASSERT_TRUE(b->receive(m, 5000));
    EXPECT_EQ(m.id, 0x33u);
    EXPECT_EQ(m.rtr, 1);
    // With time-out 0 and nothing queued, receive returns false while lastError stays
    // kNothingToReport, so a false return alone does not mean a fault.
    EXPECT_FALSE(b->receive(m, 0));
    EXPECT_EQ(b->lastError(), codes::kNothingToReport);
}

// Traced through the standard mask: 0x17F & 0x780 = 0x100 and 0x200 & 0x780 = 0x200, so both miss
// code 0x180, while 0x1FF & 0x780 = 0x180 passes. For 0x18FE1234, & 0x1FFF0000 gives 0x18FE0000,
// which misses. Extended 0x180 is judged by the extended filter and gives 0, which also misses.
TEST_F(SocketcandPortTest, AcceptanceFilter) {
    startHub();
    auto a = openPort(m_hub.port());
    auto b = openPort(m_hub.port());
    // Standard: ids 0x180-0x1FF (mask 0x780 over code 0x180); extended:
    // exactly 0x18FF0000 in the bits of mask 0x1FFF0000.
    ASSERT_TRUE(b->setAcceptanceFilter(0x180, 0x780, 0x18FF0000, 0x1FFF0000));
    const uint32_t ids[] = {0x180,
                            0x17F,
                            0x1FF,
                            0x200,
                            0x18FF1234 | CANMSG_EXTENDED_FLAG,
                            0x18FE1234 | CANMSG_EXTENDED_FLAG,
                            0x180 | CANMSG_EXTENDED_FLAG};
    for (uint32_t id : ids)
        ASSERT_TRUE(a->send(frame(id, {})));
    // While the filter is set, 0x7FF & 0x780 = 0x780, so this first marker is dropped and does not
    // appear in got.
    ASSERT_TRUE(a->send(frame(0x7FF, {}))); // marker, passes after the filter is cleared
    std::vector<uint32_t> got;
    CanMessage m;
    // The loop ends at the first 2 s with nothing received, so every frame that passes must have
    // arrived within that gap.
    while (b->receive(m, 2000))
        got.push_back(m.id);
    EXPECT_EQ(got, (std::vector<uint32_t>{0x180, 0x1FF, 0x18FF1234 | CANMSG_EXTENDED_FLAG}));
    // After clearing, a second 0x7FF is sent and must get through to b.
    b->clearAcceptanceFilter();
    ASSERT_TRUE(a->send(frame(0x7FF, {})));
    ASSERT_TRUE(b->receive(m, 5000));
    EXPECT_EQ(m.id, 0x7FFu);
}

TEST_F(SocketcandPortTest, ReportsOverrunOnceThenDeliversTheRest) {
    // A short hub queue and a small send buffer make the port's connection fall behind quickly.
    // The sender speaks the text protocol directly: it reads the greeting, opens can0, then reads
    // the answer.
    startHub({"--queue", "64", "--sndbuf", "4096"});
    RawLink sender(m_hub.port());
    sender.readOnce();
    sender.send("< open can0 >");
    sender.readOnce();
    auto slow = std::make_unique<SocketcandPort>();
    ASSERT_TRUE(slow->open("127.0.0.1:" + std::to_string(m_hub.port()) + "/can0", 0));
    // Not receiving at all: the hub's queue for the port and the port's own
    // queue both overflow.
    std::string burst;
    // Going 5000 frames past the connection's queue limit forces an overflow even if the hub
    // itself relayed everything.
    const uint32_t total = uint32_t(socketcand::Connection::kQueueLimit) + 5000;
    for (uint32_t i = 0; i < total; ++i) {
        char buf[64];
        // The four data bytes hold i, least significant first, so the memcpy below yields the
        // sequence number on a little-endian host.
        std::snprintf(buf, sizeof buf, "< send 123 4 %02X %02X %02X %02X >", i & 0xFF, (i >> 8) & 0xFF,
                      (i >> 16) & 0xFF, (i >> 24) & 0xFF);
        burst += buf;
        // Frames are written in batches of just over 60000 bytes rather than with one send per
        // frame.
        if (burst.size() > 60000) {
            sender.send(burst);
            burst.clear();
        }
    }
    sender.send(burst);
    // The hub answers x_sync only after handling everything sent before it, so once "< ok >"
    // arrives every frame has either been relayed or counted.
    sender.send("< x_sync >");
    // Answers to a client outside raw mode carry no separator.
    EXPECT_EQ(sender.readMessages(1, 60000), "< ok >");
    // Everything the hub relayed has reached the port or been counted.
    uint64_t received = 0, lost = 0;
    bool reported = false;
    CanMessage m;
    uint32_t last = 0;
    bool ordered = true;
    // A frame is counted and its sequence number must rise. A false return with kRxOverrun is the
    // loss report, and the loop goes on. Any other false return, here the 3 s time-out, ends the
    // loop.
    for (;;) {
        if (slow->receive(m, 3000)) {
            uint32_t seq;
            std::memcpy(&seq, m.data, 4);
            if (received && seq <= last)
                ordered = false;
            last = seq;
            ++received;
            continue;
        }
        if (slow->lastError() == codes::kRxOverrun) {
            reported = true;
            continue;
        }
        break;
    }
    auto st = slow->connection().status();
    // overrunFrames is the connection's count of dropped frames. Received plus lost equals total
    // only if each frame is counted exactly once, and kNothingToReport after the final time-out
    // shows that the overrun was not reported again.
    lost = st.overrunFrames;
    EXPECT_TRUE(reported);
    EXPECT_TRUE(ordered);
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(received + lost, total);
    EXPECT_EQ(slow->lastError(), codes::kNothingToReport);
}

TEST_F(SocketcandPortTest, BusOffAndNoAckStates) {
    startHub({"--noack"});
    auto a = openPort(m_hub.port());
    // Alone on the bus: not acknowledged, the controller goes error passive.
    ASSERT_TRUE(a->send(frame(0x1, {})));
    CanMessage m;
    EXPECT_FALSE(a->receive(m, 5000));
    EXPECT_EQ(a->lastError(), codes::kErrorPassive);
    EXPECT_EQ(a->busState(), CanBusState::ErrorPassive);
    // The error text must contain "001".
    EXPECT_NE(a->lastErrorText().find("001"), std::string::npos) << a->lastErrorText();

    // b joins before the fault, so it is already listening when 0x3 goes out after the reset.
    auto b = openPort(m_hub.port());
    // A separate control client injects the bus-off fault into the hub.
    tamsel::hub::HubClient control;
    tamsel::hub::HubAddress addr;
    addr.port = m_hub.port();
    ASSERT_TRUE(control.connect(addr));
    ASSERT_TRUE(control.injectFault("busoff"));
    ASSERT_TRUE(a->send(frame(0x2, {})));
    EXPECT_FALSE(a->receive(m, 5000));
    EXPECT_EQ(a->lastError(), codes::kBusOff);
    EXPECT_EQ(a->busState(), CanBusState::BusOff);
    // resetController must bring the state back to ErrorActive so that the next send works.
    ASSERT_TRUE(a->resetController());
    EXPECT_EQ(a->busState(), CanBusState::ErrorActive);
    ASSERT_TRUE(a->send(frame(0x3, {})));
    // b hears only what was sent after the reset (and the error-free frame
    // before the listener joined was never relayed to it).
    ASSERT_TRUE(b->receive(m, 5000)) << b->lastError();
    EXPECT_EQ(m.id, 0x3u);
}

// Ports declare a bit rate when they open, and only ports at the same rate hear each other.
// alsoSlow gets slow's 0x6, and the 200 ms wait shows that fast's 0x5 never reaches it.
TEST_F(SocketcandPortTest, BitRateDeclaredOnOpen) {
    startHub();
    auto slow = openPort(m_hub.port(), "can0", 125);
    auto fast = openPort(m_hub.port(), "can0", 500);
    auto alsoSlow = openPort(m_hub.port(), "can0", 125);
    ASSERT_TRUE(fast->send(frame(0x5, {})));
    ASSERT_TRUE(slow->send(frame(0x6, {})));
    CanMessage m;
    ASSERT_TRUE(alsoSlow->receive(m, 5000));
    EXPECT_EQ(m.id, 0x6u);
    EXPECT_FALSE(alsoSlow->receive(m, 200));
}

TEST_F(SocketcandPortTest, ErrorsNameTheirCause) {
    SocketcandPort p;
    CanMessage m = frame(0x1, {});
    // Before any open, send and receive fail with kInvalidHandle.
    EXPECT_FALSE(p.send(m));
    EXPECT_EQ(p.lastError(), codes::kInvalidHandle);
    EXPECT_FALSE(p.receive(m, 0));
    EXPECT_EQ(p.lastError(), codes::kInvalidHandle);

    // Nothing is expected to listen on port 1, so the connect fails with kFileAccess and the text
    // names the address.
    EXPECT_FALSE(p.open("127.0.0.1:1/can0", 0));
    EXPECT_EQ(p.lastError(), codes::kFileAccess);
    EXPECT_NE(p.lastErrorText().find("127.0.0.1:1"), std::string::npos) << p.lastErrorText();

    // 99999 is above the 16-bit port range and is rejected with "bad port".
    EXPECT_FALSE(p.open("127.0.0.1:99999/can0", 0));
    EXPECT_NE(p.lastErrorText().find("bad port"), std::string::npos) << p.lastErrorText();

    // The peer ends the connection: the port says so instead of idling.
    startHub();
    // The same object can still open after the failed attempts.
    ASSERT_TRUE(p.open("127.0.0.1:" + std::to_string(m_hub.port()) + "/can0", 0));
    m_hub.stop();
    bool sawBreak = false;
    // After the hub stops, the closed connection must show up as kFileAccess within 50 polls of
    // 100 ms.
    for (int i = 0; i < 50 && !sawBreak; ++i) {
        p.receive(m, 100);
        sawBreak = p.lastError() == codes::kFileAccess;
    }
    EXPECT_TRUE(sawBreak) << p.lastErrorText();
}

TEST_F(SocketcandPortTest, EmptyAddressUsesTheEnvironment) {
    startHub();
    // ScopedEnv sets TAMSEL_CANHUB only for this scope. open("") takes its address from that
    // variable, and the port's name shows the resolved address.
    testenv::ScopedEnv env("TAMSEL_CANHUB", m_hub.address("can5"));
    auto listener = join("can5");
    SocketcandPort p;
    ASSERT_TRUE(p.open("", 0)) << p.lastErrorText();
    EXPECT_EQ(p.name(), "socketcand:" + m_hub.address("can5"));
    ASSERT_TRUE(p.send(frame(0x42, {})));
    CanMessage m;
    ASSERT_TRUE(listener->receive(m, 5000));
    EXPECT_EQ(m.id, 0x42u);
}

// ---- SocketCAN ----

TEST(SocketCanConvert, RecordToKernelFrame) {
    // A raw id of all ones comes out as an extended kernel id with 29 bits kept. A dlc of 200 is
    // capped at 8, and remote frames keep their dlc without any payload.
    struct Row {
        CanMessage msg;
        canid_t id;
        uint8_t dlc;
    };
    const Row rows[] = {
        {frame(0x123, {1, 2}), 0x123, 2},
        {frame(0xF123, {}), 0x123, 0}, // cut to 11 bits
        {frame(0x1ABCDEF0 | CANMSG_EXTENDED_FLAG, {1}), 0x1ABCDEF0 | CAN_EFF_FLAG, 1},
        {frame(0xFFFFFFFF, {}), 0x1FFFFFFF | CAN_EFF_FLAG, 0},
        {frame(0x1ABCDEF0 | CANMSG_EXTENDED_FLAG, {}, true, 4), 0x1ABCDEF0 | CAN_EFF_FLAG | CAN_RTR_FLAG, 4},
        {frame(0x7FF, {}, true, 0), 0x7FF | CAN_RTR_FLAG, 0},
        {frame(0x10, {1, 2, 3, 4, 5, 6, 7, 8}, false, 200), 0x10, 8},
    };
    for (const auto& r : rows) {
        can_frame f = socketcan::toCanFrame(r.msg);
        EXPECT_EQ(f.can_id, r.id) << std::hex << r.msg.id;
        EXPECT_EQ(f.can_dlc, r.dlc) << std::hex << r.msg.id;
        if (!r.msg.rtr) {
            // The payload is compared over the kernel dlc only, which is at most 8.
            EXPECT_EQ(0, std::memcmp(f.data, r.msg.data, f.can_dlc));
        }
    }
}

// fromCanFrame returns false for frames with CAN_ERR_FLAG, which go through mapErrorFrame instead.
// For the other frames it maps the kernel id flags onto the record's id and rtr.
TEST(SocketCanConvert, KernelFrameToRecord) {
    struct Row {
        canid_t id;
        uint8_t dlc;
        bool ok;
        uint32_t recId;
        uint16_t rtr;
        uint16_t recDlc;
    };
    const Row rows[] = {
        {0x123, 3, true, 0x123, 0, 3},
        {0x1ABCDEF0 | CAN_EFF_FLAG, 8, true, 0x1ABCDEF0 | CANMSG_EXTENDED_FLAG, 0, 8},
        {0x00000005 | CAN_EFF_FLAG, 0, true, 0x5 | CANMSG_EXTENDED_FLAG, 0, 0},
        {0x1ABCDEF0 | CAN_EFF_FLAG | CAN_RTR_FLAG, 2, true, 0x1ABCDEF0 | CANMSG_EXTENDED_FLAG, 1, 2},
        {0x7FF | CAN_RTR_FLAG, 0, true, 0x7FF, 1, 0},
        {0x123, 15, true, 0x123, 0, 8}, // kernel dlc beyond 8: 8 bytes, reported as 8
        {CAN_ERR_FLAG | CAN_ERR_BUSOFF, 8, false, 0, 0, 0},
    };
    for (const auto& r : rows) {
        can_frame f{};
        f.can_id = r.id;
        f.can_dlc = r.dlc;
        // The data bytes are filled with distinct values so the comparison below catches a wrong
        // copy.
        for (int i = 0; i < 8; ++i)
            f.data[i] = uint8_t(0xA0 + i);
        CanMessage m{};
        EXPECT_EQ(socketcan::fromCanFrame(f, m), r.ok) << std::hex << r.id;
        if (!r.ok)
            continue;
        EXPECT_EQ(m.id, r.recId);
        EXPECT_EQ(m.rtr, r.rtr);
        EXPECT_EQ(m.dlc, r.recDlc);
        if (!m.rtr) {
            EXPECT_EQ(0, std::memcmp(m.data, f.data, m.dlc));
        }
    }
}

// Error frames as linux/can/error.h defines them, to the common codes.
TEST(SocketCanConvert, ErrorFramesToCommonCodes) {
    // In each row, the error class goes into can_id and the controller detail into data[1], as
    // linux/can/error.h places them. The expected codes are the port's common codes, compared
    // numerically.
    struct Row {
        canid_t cls;
        uint8_t ctrl;
        bool report;
        uint32_t code;
        CanBusState state;
    };
    const Row rows[] = {
        {CAN_ERR_BUSOFF, 0, true, 102, CanBusState::BusOff},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_RX_PASSIVE, true, 103, CanBusState::ErrorPassive},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE, true, 103, CanBusState::ErrorPassive},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_RX_WARNING, true, 115, CanBusState::ErrorWarning},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING, true, 115, CanBusState::ErrorWarning},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW, true, 101, CanBusState::ErrorActive},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_TX_OVERFLOW, true, 2, CanBusState::ErrorActive},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE, true, 104, CanBusState::ErrorActive},
        {CAN_ERR_RESTARTED, 0, true, 104, CanBusState::ErrorActive},
        // The worst condition wins.
        {CAN_ERR_CRTL | CAN_ERR_BUSOFF, CAN_ERR_CRTL_TX_PASSIVE, true, 102, CanBusState::BusOff},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING | CAN_ERR_CRTL_TX_PASSIVE, true, 103, CanBusState::ErrorPassive},
        // Bus errors that are no state of the port.
        {CAN_ERR_ACK, 0, false, 1, CanBusState::ErrorActive},
        {CAN_ERR_LOSTARB, 0, false, 1, CanBusState::ErrorActive},
        {CAN_ERR_PROT | CAN_ERR_BUSERROR, 0, false, 1, CanBusState::ErrorActive},
    };
    for (const auto& r : rows) {
        can_frame f{};
        f.can_id = CAN_ERR_FLAG | r.cls;
        // CAN_ERR_DLC is the length the kernel gives to error frames.
        f.can_dlc = CAN_ERR_DLC;
        f.data[1] = r.ctrl;
        auto rep = socketcan::mapErrorFrame(f);
        EXPECT_EQ(rep.report, r.report) << std::hex << r.cls << " " << int(r.ctrl);
        EXPECT_EQ(rep.code, r.code) << std::hex << r.cls << " " << int(r.ctrl);
        // The state is only checked for reports that claim to change it.
        if (rep.changesState) {
            EXPECT_EQ(rep.state, r.state);
        }
    }
    // A data frame is no error report.
    can_frame data{};
    data.can_id = 0x40;
    // Without CAN_ERR_FLAG, a frame yields no report at all.
    EXPECT_FALSE(socketcan::mapErrorFrame(data).report);
}

TEST(SocketCanConvert, AcceptanceFilterAsKernelFilters) {
    // Same arguments as the socketcand test, which must turn into one standard and one extended
    // kernel filter.
    auto f = socketcan::makeFilters(0x180, 0x780, 0x18FF0000, 0x1FFF0000);
    ASSERT_EQ(f.size(), 2u);
    // The kernel passes a frame when (frame_id & mask) == (filter_id & mask).
    auto passes = [&](canid_t id) {
        for (auto& x : f)
            if ((id & x.can_mask) == (x.can_id & x.can_mask))
                return true;
        return false;
    };
    EXPECT_TRUE(passes(0x180));
    EXPECT_TRUE(passes(0x1FF));
    // The RTR bit must lie outside the standard mask, since a remote frame passes too.
    EXPECT_TRUE(passes(0x1FF | CAN_RTR_FLAG));
    EXPECT_FALSE(passes(0x17F));
    EXPECT_FALSE(passes(0x200));
    EXPECT_TRUE(passes(0x18FF1234 | CAN_EFF_FLAG));
    EXPECT_FALSE(passes(0x18FE1234 | CAN_EFF_FLAG));
    // A standard-looking value in an extended frame is judged by the
    // extended filter, not the standard one.
    EXPECT_FALSE(passes(0x180 | CAN_EFF_FLAG));
    // Mask 0 passes everything of its kind.
    auto all = socketcan::makeFilters(0, 0, 0, 0);
    // passes captures f by reference, so assigning the new filters to f makes it test them.
    f = all;
    EXPECT_TRUE(passes(0x7FF));
    EXPECT_TRUE(passes(0x1FFFFFFF | CAN_EFF_FLAG));
}

namespace {

// Opening a raw CAN socket succeeds only where the kernel supports PF_CAN; the socket is closed at
// once.
bool kernelHasCan() {
    int fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// The first CAN network interface of this machine, "" when none.
std::string firstCanInterface() {
    std::ifstream dev("/proc/net/dev");
    std::string line;
    while (std::getline(dev, line)) {
        // Only interface lines carry a colon after the name, so the header lines are skipped; the
        // leading padding is then trimmed from the name.
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        std::ifstream type("/sys/class/net/" + name + "/type");
        int t = 0;
        if (type >> t && t == 280)
            return name; // ARPHRD_CAN
    }
    return {};
}

} // namespace

// Runs on any machine and checks that the error tells missing kernel support apart from a missing
// interface. The name is one no machine is expected to have.
TEST(SocketCanPortTest, ClearErrorWithoutCanSupportOrInterface) {
    SocketCanPort p;
    EXPECT_FALSE(p.open("tamselnocan9", 125));
    EXPECT_FALSE(p.isOpen());
    if (!kernelHasCan()) {
        EXPECT_EQ(p.lastError(), codes::kFileAccess);
        EXPECT_NE(p.lastErrorText().find("no CAN support"), std::string::npos) << p.lastErrorText();
    } else {
        EXPECT_EQ(p.lastError(), codes::kControllerMissing);
        EXPECT_NE(p.lastErrorText().find("no CAN interface named \"tamselnocan9\""), std::string::npos)
            << p.lastErrorText();
    }
    EXPECT_NE(p.lastErrorText().find("socketcan:tamselnocan9"), std::string::npos) << p.lastErrorText();
    // An empty name and one longer than IFNAMSIZ must both be refused.
    EXPECT_FALSE(p.open("", 125));
    EXPECT_FALSE(p.open("a_name_longer_than_ifnamsiz", 125));
    CanMessage m{};
    // After the failed opens the port is still closed, so send reports kInvalidHandle.
    EXPECT_FALSE(p.send(m));
    EXPECT_EQ(p.lastError(), codes::kInvalidHandle);
}

TEST(SocketCanPortTest, LiveLoopOnACanInterface) {
    // Machines without CAN support or without a CAN interface skip this test rather than fail it.
    if (!kernelHasCan())
        GTEST_SKIP() << "this kernel has no CAN support (PF_CAN unavailable)";
    std::string iface = firstCanInterface();
    if (iface.empty())
        GTEST_SKIP() << "no CAN network interface on this machine";
    SocketCanPort tx, rx;
    ASSERT_TRUE(tx.open(iface, 0)) << tx.lastErrorText();
    ASSERT_TRUE(rx.open(iface, 0)) << rx.lastErrorText();
    // A raw socket hears the other sockets of the same interface (local
    // loopback is on by default).
    CanMessage sent = frame(0x1ABCDEF0 | CANMSG_EXTENDED_FLAG, {1, 2, 3});
    ASSERT_TRUE(tx.send(sent)) << tx.lastErrorText();
    CanMessage m{};
    bool got = false;
    // Other traffic on a real interface is skipped, with up to 50 polls of 100 ms for the sent id.
    for (int i = 0; i < 50 && !got; ++i)
        got = rx.receive(m, 100) && m.id == sent.id;
    ASSERT_TRUE(got) << rx.lastErrorText();
    EXPECT_EQ(m.dlc, 3);
}

// One thread is blocked in a one-minute receive while another sends in a loop, and close() from
// the main thread must end both.
TEST_F(SocketcandPortTest, CloseWhileAnotherThreadReceivesAndSends) {
    startHub();
    auto listener = join();
    SocketcandPort p;
    ASSERT_TRUE(p.open(m_hub.address(), 0)) << p.lastErrorText();
    std::atomic<int> receiverDone{0};
    std::atomic<bool> stopSending{false};
    std::thread receiver([&] {
        CanMessage m;
        // Would wait a minute; close() must end the wait.
        EXPECT_FALSE(p.receive(m, 60000));
        receiverDone = 1;
    });
    std::thread sender([&] {
        CanMessage m = frame(0x9, {1});
        // The loop ends when send fails on the closed port, or when stopSending is set.
        while (!stopSending && p.send(m)) {
        }
    });
    CanMessage got;
    // Receiving a frame from the listener shows that the sender is already running when close() is
    // called.
    ASSERT_TRUE(listener->receive(got, 5000)); // the sender is running
    auto start = std::chrono::steady_clock::now();
    p.close();
    receiver.join();
    // stopSending is set after the receiver is joined, in case the sender's sends are still
    // succeeding.
    stopSending = true;
    sender.join();
    EXPECT_EQ(receiverDone.load(), 1);
    EXPECT_FALSE(p.isOpen());
    // Well within the receive time-out: close() did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}
