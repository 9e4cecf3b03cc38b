/*
 * Parses DCP requests out of raw Ethernet frames and builds the answers from the PnStation's data.
 * receive decodes the header with decode, then handles Identify (filter matching and a MAC-derived
 * delay), Get (one block per requested option, or an error block) and Set (applies name, IP and
 * factory reset to the station and returns one result block per option). addBlock and putBlock lay
 * out option blocks, and answerFrame wraps them in an Ethernet and DCP header. Log lines gather in
 * m_log until takeLog hands them over.
 */
#include "sim/model/PnDcp.h"

#include <cstdio>

namespace simpn {

namespace {

// The EtherType that decode requires and answerFrame writes.
constexpr uint16_t kProfinet = 0x8892;
constexpr uint16_t kHello = 0xFEFC, kGetSet = 0xFEFD, kIdentifyReq = 0xFEFE, kIdentifyRes = 0xFEFF;
constexpr uint8_t kGet = 3, kSet = 4, kIdentify = 5;
constexpr uint8_t kRequest = 0, kSuccess = 1;

// Big-endian reads with no bounds check; callers must have checked the length.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) { return (static_cast<uint32_t>(be16(p)) << 16) | be16(p + 2); }
void add16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v & 0xFF));
}
void add32(Bytes& b, uint32_t v) {
    add16(b, static_cast<uint16_t>(v >> 16));
    add16(b, static_cast<uint16_t>(v & 0xFFFF));
}

// One option block with its length and the padding to an even length.
void putBlock(Bytes& out, uint8_t option, uint8_t sub, const Bytes& body) {
    out.push_back(option);
    out.push_back(sub);
    add16(out, static_cast<uint16_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() & 1)
        out.push_back(0);
}

// data points into the frame it was decoded from and is valid only while that frame lives.
struct Request {
    Mac from{};
    uint16_t frameId = 0;
    uint8_t service = 0, type = 0;
    uint32_t xid = 0;
    uint16_t delay = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;
};

bool decode(const Bytes& f, Request& r) {
    // Offset 12 is the EtherType, after the destination and source MACs.
    size_t p = 12;
    if (f.size() < 14)
        return false;
    // Skips a four-byte 802.1Q VLAN tag.
    if (be16(&f[p]) == 0x8100) {
        p += 4;
        if (f.size() < p + 2)
            return false;
    }
    // Needs the EtherType plus the 12-byte DCP header: frame id 2, service 1, type 1, xid 4, delay
    // 2 and data length 2.
    if (be16(&f[p]) != kProfinet || f.size() < p + 14)
        return false;
    p += 2;
    // The source MAC, bytes 6 to 11, is where the answer goes.
    for (int i = 0; i < 6; ++i)
        r.from[static_cast<size_t>(i)] = f[static_cast<size_t>(6 + i)];
    r.frameId = be16(&f[p]);
    r.service = f[p + 2];
    r.type = f[p + 3];
    r.xid = be32(&f[p + 4]);
    r.delay = be16(&f[p + 8]);
    r.length = be16(&f[p + 10]);
    p += 12;
    // The declared data must fit in the frame; trailing padding beyond it is allowed.
    if (f.size() < p + r.length)
        return false;
    r.data = f.data() + p;
    return true;
}

} // namespace

std::vector<std::string> PnDcp::takeLog() {
    std::vector<std::string> out;
    // Swapping leaves m_log empty, so each line is handed out once.
    out.swap(m_log);
    return out;
}

uint32_t PnDcp::identifyDelayMs(uint16_t factor) const {
    // Factors 0 and 1 mean an immediate answer.
    if (factor <= 1)
        return 0;
    // A number the MAC gives, the same every time for this station.
    uint32_t h = 2166136261u;
    for (uint8_t b : m_station.mac())
        h = (h ^ b) * 16777619u;
    // Example: a hash of 1234567 with factor 100 gives 10 × 67 = 670 ms; the result is always
    // below 10 × factor.
    return 10 * (h % factor);
}

// Unknown option/sub pairs append nothing, which the Get path in receive detects by the unchanged
// size.
void PnDcp::addBlock(Bytes& out, uint8_t option, uint8_t sub) const {
    const PnStation& s = m_station;
    Bytes body;
    auto text = [&body](const std::string& t) { body.insert(body.end(), t.begin(), t.end()); };
    if (option == 1 && sub == 1) {
        add16(body, 0);
        body.insert(body.end(), s.mac().begin(), s.mac().end());
    } else if (option == 1 && sub == 2) {
        // The IP block is 14 bytes: the info word, then address, mask and gateway.
        add16(body, s.ipInfo());
        add32(body, s.ip().ip);
        add32(body, s.ip().mask);
        add32(body, s.ip().gateway);
    } else if (option == 2 && sub == 1) {
        add16(body, 0);
        text(s.typeOfStation);
    } else if (option == 2 && sub == 2) {
        add16(body, 0);
        text(s.name());
    } else if (option == 2 && sub == 3) {
        add16(body, 0);
        add16(body, s.vendorId);
        add16(body, s.deviceId);
    } else if (option == 2 && sub == 4) {
        add16(body, 0);
        body.push_back(s.role);
        body.push_back(0);
    } else if (option == 2 && sub == 5) {
        add16(body, 0);
        // The options this station has, as pairs.
        static const uint8_t kOptions[][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5},
                                              {2, 7}, {5, 1}, {5, 2}, {5, 3}, {5, 4}, {5, 6}};
        for (const auto& o : kOptions) {
            body.push_back(o[0]);
            body.push_back(o[1]);
        }
    } else if (option == 2 && sub == 7) {
        add16(body, 0);
        add16(body, s.instance);
    } else {
        return;
    }
    putBlock(out, option, sub, body);
}

Bytes PnDcp::answerFrame(const Mac& to, uint16_t frameId, uint8_t service, uint8_t type, uint32_t xid,
                         const Bytes& blocks) const {
    // Destination, then this station's MAC as source.
    Bytes f(to.begin(), to.end());
    f.insert(f.end(), m_station.mac().begin(), m_station.mac().end());
    add16(f, kProfinet);
    add16(f, frameId);
    f.push_back(service);
    f.push_back(type);
    add32(f, xid);
    // The response delay field of an answer is 0.
    add16(f, 0);
    add16(f, static_cast<uint16_t>(blocks.size()));
    f.insert(f.end(), blocks.begin(), blocks.end());
    // Pads short frames to 60 bytes, the Ethernet minimum without the checksum.
    if (f.size() < 60)
        f.resize(60, 0);
    return f;
}

std::vector<TimedFrame> PnDcp::receive(const Bytes& frame, uint64_t nowMs) {
    std::vector<TimedFrame> out;
    Request r;
    // Only requests are answered; frames that are not DCP, DCP responses and anything arriving
    // while silent produce no frames.
    if (!decode(frame, r) || r.type != kRequest || silent)
        return out;
    Mac dst{};
    for (size_t i = 0; i < 6; ++i)
        dst[i] = frame[i];
    // Identify is answered whatever its destination, while Get and Set only when addressed to this
    // station's MAC.
    const bool toMe = dst == m_station.mac();
    const uint8_t* d = r.data;
    const size_t n = r.length;

    if (r.frameId == kIdentifyReq && r.service == kIdentify) {
        // Every filter block must match this station.
        bool match = n >= 4;
        for (size_t p = 0; match && p + 4 <= n;) {
            const uint8_t option = d[p], sub = d[p + 1];
            const size_t len = be16(d + p + 2);
            if (p + 4 + len > n)
                return out;
            const std::string value(reinterpret_cast<const char*>(d + p + 4), len);
            if (option == 0xFF && sub == 0xFF)
                match = true;
            else if (option == 2 && sub == 2)
                match = !m_station.name().empty() && value == m_station.name();
            else if (option == 2 && sub == 1)
                match = value == m_station.typeOfStation;
            else if (option == 1 && sub == 2 && len >= 4)
                match = be32(d + p + 4) == m_station.ip().ip;
            else
                match = false;
            // Skips the pad byte after an odd-length value.
            p += 4 + len + (len & 1);
        }
        if (!match)
            return out;
        Bytes blocks;
        static const uint8_t kIdentity[][2] = {{2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 7}, {1, 2}};
        for (const auto& o : kIdentity)
            addBlock(blocks, o[0], o[1]);
        ++m_identifies;
        const uint32_t delay = identifyDelayMs(r.delay);
        m_log.push_back("dcp: identify xid " + std::to_string(r.xid) + ", answer in " + std::to_string(delay) + " ms");
        // The answer is due nowMs plus the MAC-derived delay.
        out.push_back({answerFrame(r.from, kIdentifyRes, kIdentify, kSuccess, r.xid, blocks), nowMs + delay});
        return out;
    }
    if (r.frameId != kGetSet || !toMe)
        return out;

    if (r.service == kGet) {
        Bytes blocks;
        // Get data is a list of two-byte option/sub pairs; a trailing odd byte is ignored.
        for (size_t p = 0; p + 2 <= n; p += 2) {
            const size_t before = blocks.size();
            addBlock(blocks, d[p], d[p + 1]);
            if (blocks.size() == before) {
                // Not known here: the answer says so for that option.
                Bytes body{d[p], d[p + 1], static_cast<uint8_t>(d[p] == 1 || d[p] == 2 ? 2 : 1)};
                putBlock(blocks, 5, 4, body);
            }
        }
        m_log.push_back("dcp: get xid " + std::to_string(r.xid));
        out.push_back({answerFrame(r.from, kGetSet, kGet, kSuccess, r.xid, blocks), nowMs});
        return out;
    }
    if (r.service == kSet) {
        Bytes blocks;
        for (size_t p = 0; p + 4 <= n;) {
            const uint8_t option = d[p], sub = d[p + 1];
            const size_t len = be16(d + p + 2);
            // A value running past the data drops the whole request, including options already
            // applied.
            if (p + 4 + len > n)
                return out;
            const uint8_t* v = d + p + 4;
            uint8_t error = 0;
            std::string why;
            // Bit 0 of the leading 16-bit field of each value chooses permanent over temporary
            // storage.
            const bool permanent = len >= 2 && (be16(v) & 1) != 0;
            if (len < 2) {
                error = 4;
            } else if (option == 2 && sub == 2) {
                // The name is the value after its two-byte leading field.
                const std::string name(reinterpret_cast<const char*>(v + 2), len - 2);
                if (!m_station.setName(name, permanent, why))
                    error = 4;
                // Logged even when the station rejects the name; why then carries the reason.
                m_log.push_back("dcp: name of station \"" + name + "\" (" + (permanent ? "permanent" : "temporary") +
                                ")");
            } else if (option == 1 && sub == 2) {
                // Needs the two-byte field plus three 32-bit values.
                if (len < 14) {
                    error = 4;
                } else {
                    IpSuite ip{be32(v + 2), be32(v + 6), be32(v + 10)};
                    if (!m_station.setIp(ip, permanent, why))
                        error = 4;
                    m_log.push_back("dcp: ip " + formatIp(ip.ip) + "/" + formatIp(ip.mask) + " gateway " +
                                    formatIp(ip.gateway) + " (" + (permanent ? "permanent" : "temporary") + ")");
                }
            } else if (option == 5 && (sub == 1 || sub == 2 || sub == 3)) {
                // Sub-options 1 to 3 of option 5 are accepted without changing anything; only 3 is
                // logged.
                if (sub == 3)
                    m_log.push_back("dcp: signal (flashing)");
            } else if (option == 5 && sub == 6) {
                m_station.resetToFactory();
                m_log.push_back("dcp: reset to factory");
            } else if (option == 1 || option == 2 || option == 5) {
                error = 2;
            } else {
                error = 1;
            }
            if (!why.empty())
                m_log.push_back("dcp: " + why);
            // Every option in the Set gets a result block, errors included.
            putBlock(blocks, 5, 4, Bytes{option, sub, error});
            p += 4 + len + (len & 1);
        }
        // The answer as a whole is always a success; the per-option results are in the blocks.
        out.push_back({answerFrame(r.from, kGetSet, kSet, kSuccess, r.xid, blocks), nowMs});
        return out;
    }
    return out;
}

} // namespace simpn
