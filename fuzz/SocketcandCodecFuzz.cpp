// The socketcand text codec: messages cut out of a stream that arrives in
// pieces, each body parsed as a frame, a send and an error frame; what
// parses is formatted again and must parse to the same frame.
#include <cstring>
#include <string>

#include "candriver/socketcand/SocketcandCodec.h"
#include "fuzz/FuzzSupport.h"

namespace sc = tamsel::candriver::socketcand;

namespace {

bool sameFrame(const CanMessage& a, const CanMessage& b) {
    if (a.id != b.id || a.rtr != b.rtr || a.dlc != b.dlc)
        return false;
    return a.rtr || std::memcmp(a.data, b.data, a.dlc > 8 ? 8 : a.dlc) == 0;
}

void check(const std::string& body) {
    (void)sc::splitFields(body);
    CanMessage msg{};
    if (sc::parseSend(body, msg)) {
        CanMessage again{};
        const std::string text = sc::formatSend(msg);
        if (text.size() < 4 || !sc::parseSend(std::string_view(text).substr(2, text.size() - 4), again) ||
            !sameFrame(msg, again))
            __builtin_trap();
    }
    msg = CanMessage{};
    uint64_t stamp = 0;
    if (sc::parseFrame(body, msg, &stamp)) {
        CanMessage again{};
        uint64_t stampAgain = 0;
        const std::string text = sc::formatFrame(msg, stamp);
        if (text.size() < 4 || !sc::parseFrame(std::string_view(text).substr(2, text.size() - 4), again, &stampAgain) ||
            !sameFrame(msg, again))
            __builtin_trap();
        (void)sc::frameBits(msg);
    }
    uint32_t errorClass = 0;
    (void)sc::parseErrorFrame(body, errorClass);
    uint32_t id = 0;
    (void)sc::parseId(body, id);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input in(data, size);
    const size_t maxPending = 16 + in.byte() * 16u;
    std::string buffer;
    while (!in.empty()) {
        buffer.append(in.bytes(1 + in.byte() % 64));
        for (const std::string& body : sc::extractMessages(buffer, maxPending))
            check(body);
        if (buffer.size() > maxPending + 64)
            __builtin_trap(); // the pending text stays bounded
    }
    return 0;
}
