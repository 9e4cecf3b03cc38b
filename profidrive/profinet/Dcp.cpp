/*
 * Builds and parses raw Ethernet frames for PROFINET DCP (Identify, Get, Set), turns answer blocks
 * into DcpStation records and checks names of station before they are set. DcpClient drives each
 * exchange: a Build* function makes the frame, the L2Port sends it, and receiveUntil parses
 * incoming frames and hands each to a predicate that picks the answer by frame ID, xid, service
 * and address. Every request takes a fresh xid by pre-incrementing m_xid, and every public
 * DcpClient call resets m_error at its start and leaves a reason there when it fails.
 */
#include "profidrive/profinet/Dcp.h"

#include <algorithm>
#include <random>

#include "platform/NetInterfaces.h"
#include "platform/Text.h"

namespace profinet {

namespace {

// Network byte order, high byte first: 0x1234 becomes 0x12, 0x34.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}
// Big-endian read; the caller must make sure two (or, for get32, four) bytes exist at p.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }

// Ethernet header and the DCP header; DCPDataLength is filled in by finish.
Bytes header(const Mac& dst, const Mac& src, uint16_t frameId, uint8_t service, uint32_t xid, uint16_t delay) {
    // Layout: destination MAC (6), source MAC (6), EtherType (2), FrameID (2), service (1),
    // service type (1), xid (4), response delay (2), then a zero DCPDataLength at offsets 24 and
    // 25, 26 bytes in all. The service type is always request.
    Bytes b(dst.begin(), dst.end());
    b.insert(b.end(), src.begin(), src.end());
    put16(b, kEtherTypeProfinet);
    put16(b, frameId);
    b.push_back(service);
    b.push_back(dcp::kTypeRequest);
    put32(b, xid);
    put16(b, delay);
    put16(b, 0);
    return b;
}

constexpr size_t kDcpDataOffset = 26; // after the Ethernet header (14) and the DCP header (12)

// Must run after the last block is appended, because the length is everything past offset 26,
// padding included; IdentifyAll's single empty block gives length 4.
void finish(Bytes& b) {
    const size_t length = b.size() - kDcpDataOffset;
    b[24] = static_cast<uint8_t>(length >> 8);
    b[25] = static_cast<uint8_t>(length);
}

// A block with its length; odd data gets a padding byte after it.
void block(Bytes& b, uint8_t option, uint8_t suboption, const Bytes& data) {
    b.push_back(option);
    b.push_back(suboption);
    put16(b, static_cast<uint16_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() % 2)
        b.push_back(0);
}

// An empty string is not all digits, so "port-" with an empty part does not match the port forms.
bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// Joins the names of the set bits in table order with ", "; bits outside the table are ignored,
// and "none" stands for no listed bit, e.g. role with the device and controller bits gives
// "device, controller".
std::string DcpStation::RoleText() const {
    std::string t;
    const std::pair<uint8_t, const char*> roles[] = {{dcp::kRoleDevice, "device"},
                                                     {dcp::kRoleController, "controller"},
                                                     {dcp::kRoleMultidevice, "multidevice"},
                                                     {dcp::kRoleSupervisor, "supervisor"}};
    for (auto [bit, name] : roles)
        if (role & bit)
            t += (t.empty() ? "" : ", ") + std::string(name);
    return t.empty() ? "none" : t;
}

Bytes BuildIdentifyAll(const Mac& source, uint32_t xid, uint16_t responseDelayFactor) {
    Bytes b =
        header(kDcpIdentifyMulticast, source, kFrameIdIdentifyRequest, dcp::kServiceIdentify, xid, responseDelayFactor);
    // An All/All block with no data: four bytes, length zero, no padding.
    block(b, dcp::kOptionAll, dcp::kOptionAll, {});
    finish(b);
    return b;
}

Bytes BuildIdentifyByName(const Mac& source, uint32_t xid, uint16_t responseDelayFactor, const std::string& name) {
    Bytes b =
        header(kDcpIdentifyMulticast, source, kFrameIdIdentifyRequest, dcp::kServiceIdentify, xid, responseDelayFactor);
    // The raw name is the block data; an odd-length name gets the pad byte from block.
    block(b, dcp::kOptionDevice, dcp::kDeviceName, Bytes(name.begin(), name.end()));
    finish(b);
    return b;
}

Bytes BuildGet(const Mac& destination, const Mac& source, uint32_t xid,
               const std::vector<std::pair<uint8_t, uint8_t>>& what) {
    // Unicast Get and Set frames carry a response delay of 0.
    Bytes b = header(destination, source, kFrameIdGetSet, dcp::kServiceGet, xid, 0);
    // A Get names what it wants by option and suboption alone.
    for (auto [option, suboption] : what) {
        b.push_back(option);
        b.push_back(suboption);
    }
    finish(b);
    return b;
}

Bytes BuildSetName(const Mac& destination, const Mac& source, uint32_t xid, const std::string& name, bool permanent) {
    Bytes b = header(destination, source, kFrameIdGetSet, dcp::kServiceSet, xid, 0);
    Bytes data;
    // The 2-byte qualifier comes first and counts in the block length, so the block data is the
    // name length plus 2.
    put16(data, permanent ? dcp::kQualifierPermanent : dcp::kQualifierTemporary);
    data.insert(data.end(), name.begin(), name.end());
    block(b, dcp::kOptionDevice, dcp::kDeviceName, data);
    finish(b);
    return b;
}

Bytes BuildSetIp(const Mac& destination, const Mac& source, uint32_t xid, uint32_t ip, uint32_t mask, uint32_t gateway,
                 bool permanent) {
    Bytes b = header(destination, source, kFrameIdGetSet, dcp::kServiceSet, xid, 0);
    Bytes data;
    put16(data, permanent ? dcp::kQualifierPermanent : dcp::kQualifierTemporary);
    // Qualifier plus three 4-byte addresses makes 14 data bytes, so this block never needs
    // padding.
    put32(data, ip);
    put32(data, mask);
    put32(data, gateway);
    block(b, dcp::kOptionIp, dcp::kIpParameter, data);
    finish(b);
    return b;
}

std::optional<DcpFrame> ParseDcpFrame(const Bytes& frame) {
    // Offset 12 is the EtherType right after the two MACs; a frame shorter than 14 bytes is
    // rejected.
    size_t at = 12;
    if (frame.size() < at + 2)
        return std::nullopt;
    uint16_t type = get16(&frame[at]);
    if (type == kEtherTypeVlan) {
        // A VLAN tag adds 4 bytes; the real EtherType follows it.
        at += 4;
        if (frame.size() < at + 2)
            return std::nullopt;
        type = get16(&frame[at]);
    }
    at += 2;
    // The 12-byte DCP header must follow the EtherType in full.
    if (type != kEtherTypeProfinet || frame.size() < at + 12)
        return std::nullopt;
    DcpFrame f;
    std::copy(frame.begin(), frame.begin() + 6, f.dst.begin());
    std::copy(frame.begin() + 6, frame.begin() + 12, f.src.begin());
    f.frameId = get16(&frame[at]);
    // Only frame IDs 0xFEFC to 0xFEFF are taken; any other ID rejects the frame.
    if (f.frameId < 0xFEFC || f.frameId > 0xFEFF)
        return std::nullopt;
    f.service = frame[at + 2];
    f.serviceType = frame[at + 3];
    f.xid = get32(&frame[at + 4]);
    f.responseDelay = get16(&frame[at + 8]);
    const size_t length = get16(&frame[at + 10]);
    at += 12;
    // A DCPDataLength reaching past the frame rejects it; bytes after the DCP data, such as
    // Ethernet padding, are ignored.
    if (frame.size() < at + length)
        return std::nullopt;
    const size_t end = at + length;
    // A Get request names its options without lengths.
    const bool getRequest = f.service == dcp::kServiceGet && f.serviceType == dcp::kTypeRequest;
    // Any block cut short rejects the whole frame, not only that block.
    while (at < end) {
        DcpBlock b;
        if (getRequest) {
            // Get request items are option/suboption pairs; a single leftover byte rejects the
            // frame.
            if (end - at < 2)
                return std::nullopt;
            b.option = frame[at];
            b.suboption = frame[at + 1];
            at += 2;
            f.blocks.push_back(std::move(b));
            continue;
        }
        if (end - at < 4)
            return std::nullopt;
        b.option = frame[at];
        b.suboption = frame[at + 1];
        const size_t blockLength = get16(&frame[at + 2]);
        at += 4;
        if (end - at < blockLength)
            return std::nullopt;
        b.data.assign(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + blockLength));
        // Skips the pad byte after odd data: blockLength 5 advances 6. If that pad lies past end,
        // at exceeds end and the loop simply stops.
        at += blockLength + (blockLength % 2);
        f.blocks.push_back(std::move(b));
    }
    return f;
}

// Blocks of the same kind overwrite earlier ones, and fields with no block keep DcpStation's
// defaults.
DcpStation StationFromAnswer(const DcpFrame& answer) {
    DcpStation s;
    s.mac = answer.src;
    for (const DcpBlock& b : answer.blocks) {
        // Every block of an answer begins with its BlockInfo.
        if (b.data.size() < 2)
            continue;
        // d skips the 2-byte BlockInfo; n is the payload length after it.
        const uint8_t* d = b.data.data() + 2;
        const size_t n = b.data.size() - 2;
        if (b.option == dcp::kOptionDevice) {
            switch (b.suboption) {
            case dcp::kDeviceVendor:
                s.typeOfStation.assign(reinterpret_cast<const char*>(d), n);
                break;
            case dcp::kDeviceName:
                s.name.assign(reinterpret_cast<const char*>(d), n);
                break;
            case dcp::kDeviceId:
                // Vendor ID then device ID, 16 bits each; shorter data leaves both unset.
                if (n >= 4) {
                    s.vendorId = get16(d);
                    s.deviceId = get16(d + 2);
                }
                break;
            case dcp::kDeviceRole:
                if (n >= 1)
                    s.role = d[0];
                break;
            default:
                break;
            }
        } else if (b.option == dcp::kOptionIp &&
                   (b.suboption == dcp::kIpParameter || b.suboption == dcp::kIpFullSuite) && n >= 12) {
            // ipInfo comes from the BlockInfo bytes themselves; the 12 payload bytes are IP, mask
            // and gateway.
            s.ipInfo = get16(b.data.data());
            s.ip = get32(d);
            s.mask = get32(d + 4);
            s.gateway = get32(d + 8);
            s.hasIpBlock = true;
        }
    }
    return s;
}

// Codes 0 to 6 have names; any other code is shown as its number.
std::string DcpBlockErrorText(uint8_t error) {
    switch (error) {
    case 0:
        return "no error";
    case 1:
        return "option not supported";
    case 2:
        return "suboption not supported or no data set available";
    case 3:
        return "suboption not set";
    case 4:
        return "resource error";
    case 5:
        return "set not possible for local reasons";
    case 6:
        return "set not possible in operation";
    default:
        return plat::format("unknown block error %u", error);
    }
}

// Returns an empty string for an acceptable name, else the first problem found, checked in order:
// empty, too long, each label, then the port and IP address forms.
std::string StationNameProblem(const std::string& name) {
    if (name.empty())
        return "the name is empty";
    if (name.size() > 240)
        return "the name is longer than 240 characters";
    std::vector<std::string> labels;
    size_t start = 0;
    // Splits on every dot, so leading, trailing or doubled dots yield empty labels: "a..b" gives
    // "a", "", "b", rejected below.
    for (;;) {
        const size_t dot = name.find('.', start);
        labels.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    for (const std::string& l : labels) {
        if (l.empty() || l.size() > 63)
            return "each part between dots holds 1 to 63 characters";
        if (l.front() == '-' || l.back() == '-')
            return "a part neither begins nor ends with '-'";
        // Only lowercase letters pass; "Drive1" is rejected at 'D'.
        for (char c : l)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
                return plat::format("'%c' is not allowed (a-z, 0-9, '-' and '.')", c);
    }
    // "port-xyz" and "port-xyz-abcde" name the ports of a station.
    const std::string& first = labels.front();
    // rfind at position 0 tests a prefix. "port-001" and "port-001-00002" are rejected; "port-01"
    // and "port-001-1" pass.
    if (first.rfind("port-", 0) == 0) {
        const std::string rest = first.substr(5);
        const size_t dash = rest.find('-');
        const std::string xyz = rest.substr(0, dash);
        const std::string abcde = dash == std::string::npos ? "" : rest.substr(dash + 1);
        if (xyz.size() == 3 && allDigits(xyz) && (dash == std::string::npos || (abcde.size() == 5 && allDigits(abcde))))
            return "\"port-NNN\" names a port, not a station";
    }
    if (labels.size() == 4 && std::all_of(labels.begin(), labels.end(), allDigits))
        return "an IP address is not a name of station";
    return {};
}

// The xid starts from a random value; each request pre-increments it.
DcpClient::DcpClient(L2Port& port, plat::Clock& clock) : m_port(port), m_clock(clock) {
    std::random_device rd;
    m_xid = rd();
}

// Returns an empty list with m_error empty when nobody answers; m_error is set only when the send
// fails.
std::vector<DcpStation> DcpClient::IdentifyAll(uint16_t responseDelayFactor) {
    m_error.clear();
    const uint32_t xid = ++m_xid;
    std::vector<DcpStation> found;
    if (!m_port.Send(BuildIdentifyAll(m_port.Address(), xid, responseDelayFactor))) {
        m_error = "the Identify request could not be sent";
        return found;
    }
    // Factor 300 gives the larger of kMinimumIdentifyMs and 3000 ms, plus kWindowGraceMs; a uint16
    // factor times 10 cannot overflow uint32.
    const uint32_t window =
        std::max<uint32_t>(kMinimumIdentifyMs, static_cast<uint32_t>(responseDelayFactor) * 10) + kWindowGraceMs;
    // Every answer is taken in, none ends the window.
    receiveUntil(window, [&](const DcpFrame& f) {
        // Answers to other xids, failures, or frames addressed to another MAC are dropped.
        if (f.frameId != kFrameIdIdentifyResponse || f.xid != xid || f.service != dcp::kServiceIdentify ||
            f.serviceType != dcp::kTypeSuccess || f.dst != m_port.Address())
            return false;
        // A station that answers twice is kept once, with its first answer.
        if (std::none_of(found.begin(), found.end(), [&](const DcpStation& s) { return s.mac == f.src; }))
            found.push_back(StationFromAnswer(f));
        // Returning false keeps receiveUntil waiting until the window is over.
        return false;
    });
    return found;
}

std::optional<DcpStation> DcpClient::IdentifyByName(const std::string& name, uint16_t responseDelayFactor) {
    m_error.clear();
    const uint32_t window =
        std::max<uint32_t>(kMinimumIdentifyMs, static_cast<uint32_t>(responseDelayFactor) * 10) + kWindowGraceMs;
    // The request goes out twice at most: a lost multicast frame should
    // not make a present station look absent.
    for (int send = 0; send < 2; ++send) {
        // Each send takes a new xid, and the filter wants the current one, so a late answer to the
        // first send is not taken during the second.
        const uint32_t xid = ++m_xid;
        if (!m_port.Send(BuildIdentifyByName(m_port.Address(), xid, responseDelayFactor, name))) {
            m_error = "the Identify request could not be sent";
            return std::nullopt;
        }
        std::optional<DcpFrame> f = receiveUntil(window, [&](const DcpFrame& a) {
            // Only an answer whose name block equals the asked name ends the wait.
            return a.frameId == kFrameIdIdentifyResponse && a.xid == xid && a.serviceType == dcp::kTypeSuccess &&
                   a.dst == m_port.Address() && StationFromAnswer(a).name == name;
        });
        if (f)
            return StationFromAnswer(*f);
    }
    m_error = "no station named \"" + name + "\" answered";
    return std::nullopt;
}

// Returns the first parsed frame take accepts, or nothing once windowMs has passed since start.
// Each Receive waits only the time left, and unsigned subtraction keeps elapsed right across a
// tickMs wrap. Empty receives and unparseable frames loop back.
std::optional<DcpFrame> DcpClient::receiveUntil(uint32_t windowMs, const std::function<bool(const DcpFrame&)>& take) {
    const uint32_t start = m_clock.tickMs();
    for (;;) {
        const uint32_t elapsed = m_clock.tickMs() - start;
        if (elapsed >= windowMs)
            return std::nullopt;
        std::optional<Bytes> in = m_port.Receive(windowMs - elapsed);
        if (!in)
            continue;
        std::optional<DcpFrame> f = ParseDcpFrame(*in);
        if (f && take(*f))
            return f;
    }
}

// The station is read from the frame's destination MAC and the answer must come from it. All
// kRequestSends sends share one xid, so an answer to an earlier send still counts.
std::optional<DcpFrame> DcpClient::request(const Bytes& frame, uint32_t xid, uint8_t service) {
    Mac to{};
    std::copy(frame.begin(), frame.begin() + 6, to.begin());
    for (int send = 0; send < kRequestSends; ++send) {
        if (!m_port.Send(frame)) {
            m_error = "the request could not be sent";
            return std::nullopt;
        }
        std::optional<DcpFrame> f = receiveUntil(kRequestWaitMs, [&](const DcpFrame& a) {
            // Any non-request service type ends the wait, failures too; callers check for success
            // themselves.
            return a.frameId == kFrameIdGetSet && a.xid == xid && a.service == service && a.src == to &&
                   a.serviceType != dcp::kTypeRequest;
        });
        if (f)
            return f;
    }
    m_error = plat::format("the station %s did not answer (%d requests, %u ms each)", plat::FormatMac(to).c_str(),
                           kRequestSends, kRequestWaitMs);
    return std::nullopt;
}

std::optional<DcpStation> DcpClient::Get(const Mac& station) {
    m_error.clear();
    const uint32_t xid = ++m_xid;
    const Bytes frame = BuildGet(station, m_port.Address(), xid,
                                 {{dcp::kOptionDevice, dcp::kDeviceName},
                                  {dcp::kOptionIp, dcp::kIpParameter},
                                  {dcp::kOptionDevice, dcp::kDeviceId},
                                  {dcp::kOptionDevice, dcp::kDeviceVendor},
                                  {dcp::kOptionDevice, dcp::kDeviceRole}});
    // One Get asks for all five items; StationFromAnswer fills whichever blocks come back.
    std::optional<DcpFrame> answer = request(frame, xid, dcp::kServiceGet);
    if (!answer)
        return std::nullopt;
    if (answer->serviceType != dcp::kTypeSuccess) {
        m_error = "the station does not support Get";
        return std::nullopt;
    }
    return StationFromAnswer(*answer);
}

// Succeeds only when the answer holds a control-response block for exactly this option and
// suboption with error 0.
bool DcpClient::set(const Mac& station, const Bytes& frame, uint32_t xid, uint8_t option, uint8_t suboption) {
    std::optional<DcpFrame> answer = request(frame, xid, dcp::kServiceSet);
    if (!answer)
        return false;
    if (answer->serviceType != dcp::kTypeSuccess) {
        m_error = plat::format("the station %s does not support this Set", plat::FormatMac(station).c_str());
        return false;
    }
    for (const DcpBlock& b : answer->blocks) {
        // data[0] and data[1] echo the option set, data[2] is its block error.
        if (b.option != dcp::kOptionControl || b.suboption != dcp::kControlResponse || b.data.size() < 3 ||
            b.data[0] != option || b.data[1] != suboption)
            continue;
        // Error 0 means the Set was done; any other code becomes the reason in m_error.
        if (b.data[2] == 0)
            return true;
        m_error = "the station refused: " + DcpBlockErrorText(b.data[2]);
        return false;
    }
    m_error = "the station's answer holds no result for the option set";
    return false;
}

// An invalid name sends nothing: m_error holds the problem and the call returns false.
bool DcpClient::SetName(const Mac& station, const std::string& name, bool permanent) {
    m_error = StationNameProblem(name);
    if (!m_error.empty())
        return false;
    const uint32_t xid = ++m_xid;
    return set(station, BuildSetName(station, m_port.Address(), xid, name, permanent), xid, dcp::kOptionDevice,
               dcp::kDeviceName);
}

bool DcpClient::SetIp(const Mac& station, uint32_t ip, uint32_t mask, uint32_t gateway, bool permanent) {
    m_error.clear();
    const uint32_t xid = ++m_xid;
    // The IP, mask and gateway go out as given, with nothing checked here.
    return set(station, BuildSetIp(station, m_port.Address(), xid, ip, mask, gateway, permanent), xid, dcp::kOptionIp,
               dcp::kIpParameter);
}

} // namespace profinet
