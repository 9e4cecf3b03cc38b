/*
 * Runs a supervisor's connection to a drive over the RPC client. Connect opens an application
 * relation, Read, ReadImplicit and Write move records, and Release ends the relation. Every
 * request goes through call, which wraps the blocks in the NDR header and sends them. It folds
 * transport, format and PNIO status failures into one Outcome whose message starts with the
 * operation's name. The AR UUID, session key and a running sequence number persist between calls.
 * Read and Write use the AR of the last Connect; ReadImplicit uses a nil AR instead.
 */
#include "profidrive/profinet/PnioClient.h"

#include "platform/Text.h"

namespace profinet {

PnioClient::PnioClient(UdpTransport& transport, plat::Clock& clock, uint16_t vendorId, uint16_t deviceId,
                       uint16_t instance)
    : m_rpc(transport, clock, PnioDeviceObject(instance, deviceId, vendorId), kPnioDeviceInterface) {}

// On a failing status the answer's blocks are still kept in data, so record can read the header
// that carries the detail.
PnioClient::Outcome PnioClient::call(uint16_t opnum, const Bytes& blocks, uint32_t argsMaximum, const char* what) {
    Outcome o;
    ClRpcClient::Result r = m_rpc.Call(opnum, NdrRequest(blocks, argsMaximum));
    if (!r.ok) {
        o.timedOut = r.timedOut;
        o.abandoned = r.abandoned;
        o.error = std::string(what) + ": " + r.error;
        return o;
    }
    std::optional<NdrResponse> response = ParseNdrResponse(r.body);
    if (!response) {
        o.error = std::string(what) + ": the answer is not a PNIO answer";
        return o;
    }
    o.status = response->status;
    o.data = std::move(response->blocks);
    if (!o.status.ok()) {
        o.error = std::string(what) + ": " + o.status.Text();
        return o;
    }
    o.ok = true;
    return o;
}

PnioClient::Outcome PnioClient::Connect(const Mac& initiatorMac, const std::string& stationName) {
    // Each Connect takes a fresh random AR UUID and the next session key. The answer is accepted
    // only when it echoes that UUID.
    m_ar = Uuid::Random();
    ++m_sessionKey;
    const Uuid initiator = PnioDeviceObject(1, 0, 0);
    Outcome o = call(pnio::kOpConnect,
                     BuildARBlockReq(m_ar, m_sessionKey, initiatorMac, initiator, kActivityTimeoutFactor, stationName),
                     1024, "connect");
    if (!o.ok)
        return o;
    const std::optional<ARBlockRes> res = ParseARBlockRes(o.data);
    if (!res || res->ar != m_ar) {
        o.ok = false;
        o.error = "connect: the answer holds no AR block for this connection";
        return o;
    }
    m_connected = true;
    o.data.clear();
    return o;
}

PnioClient::Outcome PnioClient::record(bool write, const RecordAddress& at, const Bytes& data, uint32_t maxLength,
                                       bool implicit) {
    // The sequence number advances for every record request, whether it succeeds or not, and the
    // answer must carry the same number.
    const uint16_t sequence = m_sequence++;
    const Uuid nil;
    Bytes blocks = write ? BuildWriteReqHeader(sequence, m_ar, at, static_cast<uint32_t>(data.size()))
                         : BuildReadReqHeader(sequence, implicit ? nil : m_ar, at, maxLength, implicit);
    blocks.insert(blocks.end(), data.begin(), data.end());
    const char* what = write ? "write record" : implicit ? "read implicit" : "read record";
    // argsMaximum allows the 64-byte header plus maxLength for a read (64 + 240 = 304), and only
    // the header for a write.
    Outcome o = call(write      ? pnio::kOpWrite
                     : implicit ? pnio::kOpReadImplicit
                                : pnio::kOpRead,
                     blocks, static_cast<uint32_t>(pnio::kHeaderBlockBytes + (write ? 0 : maxLength)), what);
    // A failed call that still returned data goes on, so the record header can supply the write's
    // own status. If that header cannot be parsed, the original error is kept.
    if (!o.ok && o.data.empty())
        return o;
    auto res = ParseRecordRes(o.data);
    if (!res) {
        if (o.ok) {
            o.ok = false;
            o.error = std::string(what) + ": the answer holds no record header";
        }
        return o;
    }
    // The sequence number is checked only when the call succeeded.
    if (o.ok && res->first.sequence != sequence) {
        o.ok = false;
        o.error = plat::format("%s: the answer belongs to request %u, not %u", what, res->first.sequence, sequence);
        return o;
    }
    // A write answer's own status tells more than the summary when it fails.
    if (write && !res->first.status.ok()) {
        o.ok = false;
        o.status = res->first.status;
        o.error = std::string(what) + ": " + o.status.Text();
    }
    o.data = std::move(res->second);
    return o;
}

PnioClient::Outcome PnioClient::ReadImplicit(const RecordAddress& at, uint32_t maxLength) {
    return record(false, at, {}, maxLength, true);
}

PnioClient::Outcome PnioClient::Write(const RecordAddress& at, const Bytes& data) {
    return record(true, at, data, 0, false);
}

PnioClient::Outcome PnioClient::Read(const RecordAddress& at, uint32_t maxLength) {
    return record(false, at, {}, maxLength, false);
}

PnioClient::Outcome PnioClient::Release() {
    // Without a Connect, nothing is sent.
    if (!m_connected)
        return Outcome{true, {}, {}, false, {}};
    // The flag is cleared before the call, so a release that fails or times out still leaves the
    // client disconnected.
    m_connected = false;
    return call(pnio::kOpRelease, BuildReleaseBlock(m_ar, m_sessionKey), 1024, "release");
}

} // namespace profinet
