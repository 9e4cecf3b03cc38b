#include "canopen/stack/LssMaster.h"

#include <algorithm>
#include <cstdio>

#include "platform/Text.h"
#include "trace/Trace.h"

namespace canopen {

namespace lss {

namespace {
// Table 0 of CiA 305, kbit/s by index; index 5 is reserved.
constexpr std::array<uint32_t, 9> kTable0 = {1000, 800, 500, 250, 125, 0, 50, 20, 10};
// The bit-rate dialog's rates, kbit/s by the tool's index.
constexpr std::array<uint32_t, 9> kToolRates = {10, 20, 50, 100, 125, 250, 500, 800, 1000};

} // namespace

uint32_t BitTimingKbit(uint8_t tableIndex) { return tableIndex < kTable0.size() ? kTable0[tableIndex] : 0; }

std::optional<uint8_t> BitTimingIndexOf(uint8_t baudrateIndex) {
    if (baudrateIndex >= kToolRates.size())
        return std::nullopt;
    for (uint8_t i = 0; i < kTable0.size(); ++i)
        if (kTable0[i] == kToolRates[baudrateIndex])
            return i;
    return std::nullopt;
}

std::optional<uint8_t> BaudrateIndexOf(uint8_t tableIndex) {
    const uint32_t kbit = BitTimingKbit(tableIndex);
    for (uint8_t i = 0; kbit != 0 && i < kToolRates.size(); ++i)
        if (kToolRates[i] == kbit)
            return i;
    return std::nullopt;
}

std::string ServiceName(Service service, uint8_t language) {
    const bool en = language != 0;
    switch (service) {
    case Service::ConfigureNodeId:
        return en ? "configure node-ID" : "Node-ID konfigurieren";
    case Service::ConfigureBitTiming:
        return en ? "configure bit timing" : "Bit-Timing konfigurieren";
    case Service::StoreConfiguration:
        return en ? "store configuration" : "Konfiguration speichern";
    }
    return {};
}

std::string ErrorText(Service service, uint8_t error, uint8_t specific, uint8_t language) {
    const bool en = language != 0;
    if (error == 0)
        return en ? "done" : "ausgeführt";
    if (error == 255)
        return plat::format(en ? "manufacturer-specific error %d" : "herstellerspezifischer Fehler %d", specific);
    switch (service) {
    case Service::ConfigureNodeId:
        if (error == 1)
            return en ? "node-ID out of range" : "Node-ID außerhalb des gültigen Bereichs";
        break;
    case Service::ConfigureBitTiming:
        if (error == 1)
            return en ? "bit timing not supported" : "Bit-Timing nicht unterstützt";
        break;
    case Service::StoreConfiguration:
        if (error == 1)
            return en ? "store configuration not supported" : "Speichern der Konfiguration nicht unterstützt";
        if (error == 2)
            return en ? "storage media access error" : "Fehler beim Zugriff auf das Speichermedium";
        break;
    }
    return plat::format(en ? "reserved error code %d" : "reservierter Fehlercode %d", error);
}

} // namespace lss

uint32_t LssIdentity::part(int sub) const { return const_cast<LssIdentity*>(this)->part(sub); }

uint32_t& LssIdentity::part(int sub) {
    switch (sub) {
    case 0:
        return vendor;
    case 1:
        return product;
    case 2:
        return revision;
    default:
        return serial;
    }
}

std::string FormatIdentity(const LssIdentity& id) {
    char text[128];
    std::snprintf(text, sizeof text, "vendor 0x%08X, product 0x%08X, revision 0x%08X, serial 0x%08X", id.vendor,
                  id.product, id.revision, id.serial);
    return text;
}

namespace {

using Data = std::array<uint8_t, 8>;

Data request(uint8_t cs, uint32_t value = 0, uint8_t b5 = 0, uint8_t b6 = 0, uint8_t b7 = 0) {
    return {cs,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24),
            b5,
            b6,
            b7};
}

uint32_t valueOf(const CanFrame& f) {
    return static_cast<uint32_t>(f.data[1]) | static_cast<uint32_t>(f.data[2]) << 8 |
           static_cast<uint32_t>(f.data[3]) << 16 | static_cast<uint32_t>(f.data[4]) << 24;
}

} // namespace

// ----- port and waiting ----------------------------------------------------------

LssMaster::LssMaster(CanPort& port, plat::Clock& clock) : m_port(port), m_clock(clock) {
    m_port.setReceiveNotifier([this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = true;
        m_cv.notify_all();
    });
}

LssMaster::~LssMaster() { m_port.setReceiveNotifier({}); }

bool LssMaster::send(const Data& data) {
    CanFrame f;
    f.identifier = lss::kMasterCobId;
    f.data = data;
    f.info = 8;
    const bool sent = m_port.send(toCanMessage(f));
    if (sent)
        ++m_framesSent;
    else
        Trace("\r\nCLssMaster: Senden von cs 0x%02X fehlgeschlagen", data[0]);
    return sent;
}

bool LssMaster::nextFrame(CanFrame& frame, uint32_t untilTick) {
    for (;;) {
        CanMessage m;
        if (m_port.receive(m, 0)) {
            frame = fromCanMessage(m);
            return true;
        }
        const int32_t left = static_cast<int32_t>(untilTick - m_clock.tickMs());
        if (left <= 0)
            return false;
        // A port that tells of its frames is waited on; any other is
        // looked at again every millisecond.
        std::unique_lock<std::mutex> lock(m_mutex);
        const uint32_t slice = m_port.signalsReceive() ? static_cast<uint32_t>(left) : 1u;
        m_clock.idleFor(slice, lock, m_cv, [this] { return m_signalled; });
        m_signalled = false;
    }
}

std::optional<CanFrame> LssMaster::await(uint8_t cs, uint32_t timeoutMs) {
    const uint32_t until = m_clock.tickMs() + timeoutMs;
    CanFrame f;
    while (nextFrame(f, until)) {
        if (f.id() == lss::kSlaveCobId && !f.remote() && !f.extended() && f.length() >= 1 && f.data[0] == cs)
            return f;
    }
    return std::nullopt;
}

void LssMaster::drain() {
    CanMessage m;
    for (int i = 0; i < 4096 && m_port.receive(m, 0); ++i) {
    }
}

void LssMaster::settle() { quiet(m_settleMs); }

void LssMaster::quiet(uint32_t ms) {
    if (ms == 0)
        return;
    const uint32_t until = m_clock.tickMs() + ms;
    CanFrame f;
    while (nextFrame(f, until)) {
    }
}

// ----- switch state ----------------------------------------------------------------

bool LssMaster::switchStateGlobal(bool configuration) {
    drain();
    Trace("\r\nCLssMaster::SwitchStateGlobal(%s)", configuration ? "configuration" : "waiting");
    return send(request(lss::kSwitchStateGlobal, configuration ? lss::kConfiguration : lss::kWaiting));
}

bool LssMaster::switchStateSelective(const LssIdentity& id) {
    drain();
    for (int sub = 0; sub < 4; ++sub)
        if (!send(request(static_cast<uint8_t>(lss::kSwitchSelectiveVendor + sub), id.part(sub))))
            return false;
    const bool answered = await(lss::kSwitchSelectiveAnswer, m_timeoutMs).has_value();
    Trace("\r\nCLssMaster::SwitchStateSelective(%s): %s", FormatIdentity(id).c_str(),
          answered ? "Konfigurationszustand" : "keine Antwort");
    return answered;
}

// ----- configuration -------------------------------------------------------------------

LssReply LssMaster::confirmed(const Data& data) {
    drain();
    LssReply reply;
    if (!send(data))
        return reply;
    if (auto f = await(data[0], m_timeoutMs)) {
        reply.answered = true;
        reply.error = f->data[1];
        reply.specific = f->data[2];
    }
    return reply;
}

namespace {
void traceReply(const char* what, int argument, const LssReply& r, lss::Service service) {
    if (!r.answered)
        Trace("\r\nCLssMaster::%s(%d): keine Antwort", what, argument);
    else
        Trace("\r\nCLssMaster::%s(%d): Fehler %d (%s)", what, argument, r.error,
              lss::ErrorText(service, r.error, r.specific, 0).c_str());
}
} // namespace

LssReply LssMaster::configureNodeId(uint8_t nodeId) {
    const LssReply r = confirmed(request(lss::kConfigureNodeId, nodeId));
    traceReply("ConfigureNodeId", nodeId, r, lss::Service::ConfigureNodeId);
    return r;
}

LssReply LssMaster::configureBitTiming(uint8_t table, uint8_t index) {
    const LssReply r = confirmed(request(lss::kConfigureBitTiming, static_cast<uint32_t>(table | index << 8)));
    traceReply("ConfigureBitTiming", index, r, lss::Service::ConfigureBitTiming);
    return r;
}

bool LssMaster::activateBitTiming(uint16_t switchDelayMs) {
    drain();
    Trace("\r\nCLssMaster::ActivateBitTiming(%d ms)", switchDelayMs);
    return send(request(lss::kActivateBitTiming, switchDelayMs));
}

LssReply LssMaster::storeConfiguration() {
    const LssReply r = confirmed(request(lss::kStoreConfiguration));
    traceReply("StoreConfiguration", 0, r, lss::Service::StoreConfiguration);
    return r;
}

// ----- inquiry ---------------------------------------------------------------------------

std::optional<uint32_t> LssMaster::inquire(uint8_t cs) {
    drain();
    if (!send(request(cs)))
        return std::nullopt;
    if (auto f = await(cs, m_timeoutMs))
        return valueOf(*f);
    return std::nullopt;
}

std::optional<LssIdentity> LssMaster::inquireIdentity() {
    LssIdentity id;
    for (int sub = 0; sub < 4; ++sub) {
        auto v = inquire(static_cast<uint8_t>(lss::kInquireVendor + sub));
        if (!v) {
            Trace("\r\nCLssMaster::InquireIdentity(): keine Antwort auf cs 0x%02X", lss::kInquireVendor + sub);
            return std::nullopt;
        }
        id.part(sub) = *v;
    }
    Trace("\r\nCLssMaster::InquireIdentity(): %s", FormatIdentity(id).c_str());
    return id;
}

std::optional<uint8_t> LssMaster::inquireNodeId() {
    auto v = inquire(lss::kInquireNodeId);
    if (!v) {
        Trace("\r\nCLssMaster::InquireNodeId(): keine Antwort");
        return std::nullopt;
    }
    Trace("\r\nCLssMaster::InquireNodeId(): %u", static_cast<unsigned>(*v & 0xFF));
    return static_cast<uint8_t>(*v & 0xFF);
}

// ----- identification -----------------------------------------------------------------

bool LssMaster::identifyRemoteSlave(uint32_t vendor, uint32_t product, uint32_t revisionLow, uint32_t revisionHigh,
                                    uint32_t serialLow, uint32_t serialHigh) {
    drain();
    const uint32_t values[6] = {vendor, product, revisionLow, revisionHigh, serialLow, serialHigh};
    for (int i = 0; i < 6; ++i)
        if (!send(request(static_cast<uint8_t>(lss::kIdentifyVendor + i), values[i])))
            return false;
    const bool answered = await(lss::kIdentifySlave, m_scanTimeoutMs).has_value();
    settle();
    Trace("\r\nCLssMaster::IdentifyRemoteSlave(0x%08X, 0x%08X, 0x%08X-0x%08X, 0x%08X-0x%08X): %s", vendor, product,
          revisionLow, revisionHigh, serialLow, serialHigh, answered ? "Antwort" : "keine Antwort");
    return answered;
}

bool LssMaster::identifyNonConfigured() {
    drain();
    if (!send(request(lss::kIdentifyNonConfigured)))
        return false;
    const bool answered = await(lss::kNonConfiguredSlave, m_scanTimeoutMs).has_value();
    settle();
    Trace("\r\nCLssMaster::IdentifyNonConfigured(): %s", answered ? "Antwort" : "keine Antwort");
    return answered;
}

// ----- Fastscan ------------------------------------------------------------------------
//
// Every unconfigured device keeps a position LSSPos (0 vendor ... 3 serial)
// and answers a request whose LSSSub equals it when its identity value
// there agrees with IDNumber in the bits from BitChecked up; the opening
// request (BitChecked 0x80) sets every position back to 0. A request
// with BitChecked 0 that matches moves the device to LSSNext, and into
// the configuration state when LSSNext is below LSSSub.
//
// The scan walks the identities as a tree, bit by bit from the top of
// each value, and asks for both values of every bit, so that it follows
// both branches wherever devices answer on both sides. Requests that
// decide the lowest bit name LSSNext equal to LSSSub: they move no device,
// and so none ever enters the configuration state. To go down from a
// complete value to the next part, the scan starts over and walks the
// path it is on (each value confirmed with LSSNext one above it), which
// brings exactly the devices of that path to the next position, and
// leaves behind those found before. Each identity found is checked once
// more at the end, after a pause as long as the time-out, so that a late
// answer taken for another request cannot make a device that is not
// there.

struct LssMaster::Scan {
    LssIdentity path;
    std::vector<LssIdentity> found;
    FastscanStats stats;
    bool full = false; // a bound was reached: stop
};

bool LssMaster::query(Scan& scan, uint32_t idNumber, uint8_t bitChecked, uint8_t sub, uint8_t next) {
    if (scan.stats.queries >= kMaxQueries) {
        scan.full = true;
        return false;
    }
    drain();
    ++scan.stats.queries;
    if (!send(request(lss::kFastscan, idNumber, bitChecked, sub, next)))
        return false;
    if (!await(lss::kIdentifySlave, m_scanTimeoutMs)) {
        ++scan.stats.silent;
        return false;
    }
    ++scan.stats.answers;
    // Other devices answer the same request; their frames are taken here
    // rather than counted as the answer to the next one.
    settle();
    return true;
}

bool LssMaster::walkTo(Scan& scan, uint8_t sub) {
    // Twice at most: a confirmation that went unanswered may have been
    // answered late.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!query(scan, 0, lss::kFastscanReset, 0, 0))
            continue;
        bool walked = true;
        for (uint8_t level = 0; level < sub && walked; ++level)
            walked = query(scan, scan.path.part(level), 0, level, static_cast<uint8_t>(level + 1));
        if (walked)
            return true;
        if (scan.full)
            return false;
    }
    return false;
}

void LssMaster::explore(Scan& scan, uint8_t sub, uint32_t prefix, int bit) {
    if (scan.full)
        return;
    const uint8_t bitChecked = static_cast<uint8_t>(bit);
    bool answered[2];
    for (uint32_t side = 0; side < 2; ++side)
        answered[side] = query(scan, prefix | side << bit, bitChecked, sub, sub);
    for (uint32_t side = 0; side < 2; ++side) {
        if (!answered[side] || scan.full)
            continue;
        const uint32_t value = prefix | side << bit;
        if (bit > 0)
            explore(scan, sub, value, bit - 1);
        else
            leaf(scan, sub, value);
    }
}

void LssMaster::leaf(Scan& scan, uint8_t sub, uint32_t value) {
    scan.path.part(sub) = value;
    if (sub == 3) {
        if (std::find(scan.found.begin(), scan.found.end(), scan.path) == scan.found.end())
            scan.found.push_back(scan.path);
        if (scan.found.size() >= kMaxDevices)
            scan.full = true;
        return;
    }
    // Down to the next part with the devices of this path only.
    if (!walkTo(scan, static_cast<uint8_t>(sub + 1)))
        return;
    explore(scan, static_cast<uint8_t>(sub + 1), 0, 31);
}

bool LssMaster::confirmIdentity(Scan& scan, const LssIdentity& identity) {
    scan.path = identity;
    if (!walkTo(scan, 3))
        return false;
    // Whatever answers the walk still has on its way arrives within the
    // time-out: only then is an answer to the last request its own.
    quiet(m_scanTimeoutMs);
    return query(scan, identity.serial, 0, 3, 3);
}

bool LssMaster::anyUnconfigured() {
    Scan scan;
    const bool any = query(scan, 0, lss::kFastscanReset, 0, 0);
    Trace("\r\nCLssMaster::Fastscan: %s", any ? "unkonfigurierte Geräte antworten" : "kein unkonfiguriertes Gerät");
    return any;
}

std::vector<LssIdentity> LssMaster::fastscan(FastscanStats* stats) {
    const uint32_t start = m_clock.tickMs();
    Scan scan;
    if (query(scan, 0, lss::kFastscanReset, 0, 0))
        explore(scan, 0, 0, 31);
    std::vector<LssIdentity> found;
    const std::vector<LssIdentity> candidates = scan.found;
    for (const LssIdentity& id : candidates) {
        if (confirmIdentity(scan, id)) {
            found.push_back(id);
        } else {
            ++scan.stats.dropped;
            Trace("\r\nCLssMaster::Fastscan: %s bestätigt sich nicht", FormatIdentity(id).c_str());
        }
    }
    scan.stats.elapsedMs = m_clock.tickMs() - start;
    Trace("\r\nCLssMaster::Fastscan: %zu Geräte, %u Anfragen (%u ohne Antwort), %u ms%s", found.size(),
          scan.stats.queries, scan.stats.silent, scan.stats.elapsedMs, scan.full ? ", abgebrochen (Grenze)" : "");
    for (const LssIdentity& id : found)
        Trace("\r\nCLssMaster::Fastscan: %s", FormatIdentity(id).c_str());
    if (stats)
        *stats = scan.stats;
    return found;
}

} // namespace canopen
