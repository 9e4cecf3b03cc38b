// One SDO client or one SDO server of node 5 alone, fed and read frame by
// frame: what the frame layout tests of the stack's two halves start from.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SdoTestSupport.h"
#include "canopen/stack/SdoClient.h"
#include "canopen/stack/SdoServer.h"

namespace sdotest::frames {

inline constexpr uint8_t kNode = 5;             // server node id
inline constexpr uint32_t kReq = 0x600 + kNode; // client -> server
inline constexpr uint32_t kRes = 0x580 + kNode; // server -> client

// The client's frames are collected; `accept` false makes its sends fail.
class ClientFixture : public ::testing::Test {
protected:
    std::vector<CanFrame> sent;
    bool accept = true;
    canopen::SdoClient client{[this](const CanFrame& f) {
        if (!accept)
            return false;
        sent.push_back(f);
        return true;
    }};
    void SetUp() override {
        client.init();
        ASSERT_TRUE(client.enable(kNode));
        client.setRequestTimeout(100);
    }
    // The frames sent since the last call.
    std::vector<std::string> take() {
        auto out = Hex(sent);
        sent.clear();
        return out;
    }
};

class ServerFixture : public ::testing::Test {
protected:
    MapDictionary od;
    canopen::SdoServer server{od, kNode};
    std::string answer(const CanFrame& request) {
        auto r = server.onRequest(request);
        return r ? Hex(*r) : std::string("(none)");
    }
};

} // namespace sdotest::frames
