// The connectionless RPC client and the PNIO status in process: a scripted
// device behind a transport of the test, on virtual time.
#include "profidrive/profinet/ClRpc.h"
#include "profidrive/profinet/Pnio.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <deque>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/Clock.h"

namespace {

using namespace profinet;

// Every request the client sends goes to the script, whose answers wait
// for the client's next Receive; a Receive with nothing waiting lets its
// whole time-out pass on the clock.
class ScriptedDevice final : public UdpTransport {
public:
    using Script = std::function<std::vector<Bytes>(const RpcHeader& request, const Bytes& body)>;
    ScriptedDevice(plat::ManualClock& clock, Script script) : m_clock(clock), m_script(std::move(script)) {}

    bool Send(const Bytes& datagram) override {
        sent.push_back(datagram);
        if (auto pdu = DecodeRpc(datagram))
            for (Bytes& answer : m_script(pdu->first, pdu->second))
                m_waiting.push_back(std::move(answer));
        return true;
    }
    std::optional<Bytes> Receive(uint32_t timeoutMs) override {
        if (m_waiting.empty()) {
            m_clock.advance(timeoutMs);
            return std::nullopt;
        }
        Bytes next = std::move(m_waiting.front());
        m_waiting.pop_front();
        return next;
    }

    std::vector<Bytes> sent;

private:
    plat::ManualClock& m_clock;
    Script m_script;
    std::deque<Bytes> m_waiting;
};

// An answer to request of the given type, flags and fragment number.
Bytes answer(const RpcHeader& request, uint8_t ptype, const Bytes& body, uint8_t flags1 = 0, uint16_t fragment = 0) {
    RpcHeader h = request;
    h.ptype = ptype;
    h.flags1 = flags1;
    h.fragment = fragment;
    return EncodeRpc(h, body);
}

class ClRpcTest : public ::testing::Test {
protected:
    plat::ManualClock clock;
    const Uuid object = PnioDeviceObject(1, 0x0480, 0x1A7E);
};

TEST(RpcHeaderTest, EncodedAndDecodedInBothByteOrders) {
    for (const bool le : {true, false}) {
        RpcHeader h;
        h.littleEndian = le;
        h.ptype = rpc::kResponse;
        h.flags1 = rpc::kFragment | rpc::kLastFragment;
        h.serial = 0x1234;
        h.object = PnioDeviceObject(1, 0x0480, 0x1A7E);
        h.interface = kPnioDeviceInterface;
        h.activity = Uuid::Random();
        h.serverBoot = 0xA1B2C3D4;
        h.sequence = 77;
        h.opnum = pnio::kOpWrite;
        h.fragment = 3;
        const Bytes body{1, 2, 3, 4, 5};
        const Bytes d = EncodeRpc(h, body);
        ASSERT_EQ(d.size(), kRpcHeaderBytes + body.size());
        EXPECT_EQ(d[4], le ? 0x10 : 0x00);
        const auto back = DecodeRpc(d);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->second, body);
        EXPECT_EQ(back->first.serial, 0x1234u);
        EXPECT_EQ(back->first.object, h.object);
        EXPECT_EQ(back->first.interface, h.interface);
        EXPECT_EQ(back->first.activity, h.activity);
        EXPECT_EQ(back->first.serverBoot, 0xA1B2C3D4u);
        EXPECT_EQ(back->first.sequence, 77u);
        EXPECT_EQ(back->first.opnum, pnio::kOpWrite);
        EXPECT_EQ(back->first.fragment, 3);
        // A datagram shorter than its header says, or of another version.
        Bytes shortOne(d.begin(), d.end() - 1);
        EXPECT_FALSE(DecodeRpc(shortOne));
        Bytes otherVersion = d;
        otherVersion[0] = 5;
        EXPECT_FALSE(DecodeRpc(otherVersion));
    }
}

// A long request goes in fragments (only the last without "no fack"), a
// fragmented answer is put together whatever the order its parts come in.
TEST_F(ClRpcTest, LongRequestAndAnswerTravelInFragments) {
    Bytes request(3000);
    for (size_t i = 0; i < request.size(); ++i)
        request[i] = static_cast<uint8_t>(i * 7);
    Bytes received;
    ScriptedDevice device(clock, [&](const RpcHeader& h, const Bytes& body) -> std::vector<Bytes> {
        received.insert(received.end(), body.begin(), body.end());
        if (!(h.flags1 & rpc::kLastFragment))
            return {};
        return {answer(h, rpc::kResponse, {4, 5, 6}, rpc::kFragment | rpc::kLastFragment, 2),
                answer(h, rpc::kResponse, {1, 2, 3}, rpc::kFragment | rpc::kNoFack, 1),
                answer(h, rpc::kResponse, {0}, rpc::kFragment | rpc::kNoFack, 0)};
    });
    ClRpcClient client(device, clock, object, kPnioDeviceInterface);
    const auto r = client.Call(pnio::kOpWrite, request);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, (Bytes{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(received, request);
    const size_t max = client.timing().maxFragmentBody;
    ASSERT_EQ(device.sent.size(), (request.size() + max - 1) / max);
    for (size_t i = 0; i < device.sent.size(); ++i) {
        const auto pdu = DecodeRpc(device.sent[i]);
        ASSERT_TRUE(pdu);
        const bool last = i + 1 == device.sent.size();
        EXPECT_EQ(pdu->first.fragment, i);
        EXPECT_TRUE(pdu->first.flags1 & rpc::kFragment);
        EXPECT_EQ(bool(pdu->first.flags1 & rpc::kLastFragment), last);
        EXPECT_EQ(bool(pdu->first.flags1 & rpc::kNoFack), !last);
        EXPECT_EQ(pdu->first.serial, i) << "each fragment its own serial number";
    }
    EXPECT_EQ(client.retransmissions, 0u);
}

// The answers the client takes and those it leaves: an earlier call's
// late answer and another activity's are passed over; "working" makes the
// attempt's wait start again; a fault ends the call with its status.
TEST_F(ClRpcTest, OnlyThisCallsAnswerIsTaken) {
    const Uuid stranger = Uuid::Random();
    int calls = 0;
    ScriptedDevice device(clock, [&](const RpcHeader& h, const Bytes&) -> std::vector<Bytes> {
        ++calls;
        RpcHeader old = h;
        old.sequence = h.sequence - 1;
        RpcHeader other = h;
        other.activity = stranger;
        if (h.opnum == pnio::kOpRead)
            return {answer(old, rpc::kResponse, {9}), answer(other, rpc::kResponse, {8}), answer(h, rpc::kWorking, {}),
                    answer(h, rpc::kResponse, {7})};
        return {answer(h, rpc::kFault, {0x02, 0x00, 0x01, 0x1C})}; // nca_s_op_rng_error, little-endian
    });
    ClRpcClient client(device, clock, object, kPnioDeviceInterface);
    auto r = client.Call(pnio::kOpRead, {1});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, Bytes{7});
    r = client.Call(pnio::kOpWrite, {1});
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.error, "the device answered with a fault: nca_s_op_rng_error (no such operation)");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(client.sequence(), 2u);
}

// A silent device: the request goes out attempts times, attemptMs apart,
// and the call ends with the time-out.
TEST_F(ClRpcTest, ASilentDeviceIsAskedAttemptsTimesWithinTheBound) {
    ScriptedDevice device(clock, [](const RpcHeader&, const Bytes&) { return std::vector<Bytes>{}; });
    ClRpcClient client(device, clock, object, kPnioDeviceInterface);
    const uint32_t start = clock.tickMs();
    const auto r = client.Call(pnio::kOpRead, {1, 2});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.timedOut);
    const RpcTiming& t = client.timing();
    EXPECT_EQ(device.sent.size(), static_cast<size_t>(t.attempts));
    EXPECT_EQ(client.retransmissions, static_cast<uint64_t>(t.attempts - 1));
    EXPECT_EQ(clock.tickMs() - start, t.attemptMs * static_cast<uint32_t>(t.attempts));
    EXPECT_EQ(r.error, "no answer after 3 requests of 1000 ms each");
    // The retransmissions are the same call: same activity and sequence.
    for (const Bytes& d : device.sent) {
        const auto pdu = DecodeRpc(d);
        ASSERT_TRUE(pdu);
        EXPECT_EQ(pdu->first.activity, client.activity());
        EXPECT_EQ(pdu->first.sequence, 1u);
    }
}

// A stop gives the call in flight up: over a real socket whose peer reads
// the request and never answers, the waiting call ends given up, not timed
// out and without a second request, and so does every later call, unsent,
// until Resume.
TEST(ClRpcAbandonTest, TheCallInFlightAndLaterOnesAreGivenUpUntilResume) {
    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&at), &length), 0);
    std::string error;
    auto udp = UdpSocketTransport::Connect(INADDR_LOOPBACK, ntohs(at.sin_port), error);
    ASSERT_TRUE(udp) << error;
    ClRpcClient client(*udp, plat::systemClock(), PnioDeviceObject(1, 0x0480, 0x1A7E), kPnioDeviceInterface);
    // Waits far longer than the test: only the stop can end this call.
    client.timing().attemptMs = 600000;
    client.timing().maxCallMs = 1200000;
    ClRpcClient::Result r;
    std::thread call([&] { r = client.Call(pnio::kOpRead, {1, 2}); });
    // The request has come: the call waits for its answer.
    pollfd p{peer, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20000), 1);
    client.Abandon();
    call.join();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.abandoned);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(client.retransmissions, 0u);
    const auto received = [&] {
        int n = 0;
        uint8_t buffer[2048];
        while (::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
            ++n;
        return n;
    };
    const ClRpcClient::Result later = client.Call(pnio::kOpRead, {3, 4});
    EXPECT_TRUE(later.abandoned);
    EXPECT_EQ(received(), 1);

    // A new run: calls go out again, and a silent peer times them out.
    client.Resume();
    client.timing().attemptMs = 20;
    client.timing().attempts = 1;
    const ClRpcClient::Result again = client.Call(pnio::kOpRead, {5, 6});
    EXPECT_FALSE(again.abandoned);
    EXPECT_TRUE(again.timedOut);
    EXPECT_EQ(received(), 1);
    ::close(peer);
}

TEST(PnioStatusTest, EveryPartIsNamed) {
    struct Case {
        uint32_t value;
        const char* text;
    };
    const Case cases[] = {
        {0x00000000, "PNIO status 0x00000000: no error"},
        {0xDF80B500,
         "PNIO status 0xDF80B500: write record (IODWriteRes), PNIORW, access: state conflict, ErrorCode2 0x00"},
        {0xDE80B000,
         "PNIO status 0xDE80B000: read record (IODReadRes), PNIORW, access: invalid index, ErrorCode2 0x00"},
        {0xDF814005, "PNIO status 0xDF814005: write record (IODWriteRes), PNIO, CMRPC: AR UUID unknown"},
    };
    for (const Case& c : cases) {
        const PnioStatus s = PnioStatus::From(c.value);
        EXPECT_EQ(s.value(), c.value);
        EXPECT_EQ(s.ok(), c.value == 0);
        EXPECT_EQ(s.Text(), c.text) << std::hex << c.value;
    }
    EXPECT_TRUE(PnioStatus::From(0xDE80B500).StateConflict());
    EXPECT_FALSE(PnioStatus::From(0xDE80B600).StateConflict());
}

} // namespace
