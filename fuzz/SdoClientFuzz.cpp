// The SDO client during transfers, fed with arbitrary answer frames:
// every input is a sequence of transfers (an upload or a download of a
// chosen length) and, for each, frames that arrive on the response
// identifier (any length, any bytes, now and then a remote frame) and
// spans of time that pass. The client must never keep more than the
// prepared length, never send a frame of its own that is not an SDO
// request, and end every transfer within its time-out.
#include <vector>

#include "canopen/stack/CanFrame.h"
#include "canopen/stack/SdoClient.h"
#include "fuzz/FuzzSupport.h"

namespace {

void require(bool condition) {
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input in(data, size);
    constexpr uint8_t kNode = 5;
    bool sendWorks = true;
    canopen::SdoClient client([&](const canopen::CanFrame& f) {
        require(f.id() == canopen::cob::kSdoRx + kNode && f.length() == 8 && !f.remote());
        return sendWorks;
    });
    client.init();
    require(client.enable(kNode));
    std::vector<uint8_t> value;
    while (!in.empty()) {
        const uint8_t mode = in.byte();
        const uint32_t length = mode & 0x40 ? in.u16() % 2000 : in.byte() % 16;
        client.setCutLongUploads(mode & 0x02);
        client.setRequestTimeout(100);
        if (!client.prepare(in.u16(), in.byte(), length))
            __builtin_trap(); // an ended transfer leaves the client idle
        sendWorks = (mode & 0x80) == 0 || in.byte() != 0;
        bool started;
        if (mode & 0x01) {
            value.assign(length, 0);
            for (uint32_t i = 0; i < length; ++i)
                value[i] = static_cast<uint8_t>(i * 7);
            started = client.download(value.data());
        } else {
            started = client.upload();
        }
        sendWorks = true;
        uint32_t waited = 0;
        while (started && client.busy()) {
            const uint8_t what = in.byte();
            if (in.empty() || what >= 0xF0) {
                // Time passes; the request's time-out ends the transfer.
                const uint32_t ms = in.empty() ? 1000 : (what & 0x0F) * 10u + 1;
                client.tick(ms);
                waited += ms;
                require(waited <= 100 || !client.busy());
                continue;
            }
            waited = 0;
            canopen::CanFrame f;
            f.identifier = canopen::cob::kSdoTx + kNode;
            f.info = what & 0x0F;
            if (what & 0x10)
                f.info |= canopen::kInfoRemote;
            const std::string_view bytes = in.bytes(8);
            for (size_t i = 0; i < bytes.size(); ++i)
                f.data[i] = static_cast<uint8_t>(bytes[i]);
            client.onResponse(f);
            if (!client.busy() && client.completion() == canopen::SdoClient::Succeeded && !(mode & 0x01)) {
                require(client.data().size() == client.transferredSize());
                require(client.transferredSize() <= length);
            }
        }
        if (mode & 0x20 && client.busy())
            client.abort();
    }
    return 0;
}
