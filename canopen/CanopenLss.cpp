// The layer setting services of the face: one session per process over
// the software master's port, which each call loads and opens at the
// session's bit rate and gives back when it ends, so that a directory
// started afterwards finds it as it always does.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "canopen/CANopen.h"
#include "canopen/od/SdoCollection.h"
#include "canopen/stack/CanopenMaster.h"
#include "canopen/stack/LssMaster.h"
#include "canopen/stack/Stack.h"
#include "objectdirectory/ObjectDirectory.h"
#include "platform/Text.h"
#include "settings/Language.h"
#include "settings/Settings.h"
#include "trace/Trace.h"

namespace canopen {

namespace {

constexpr uint8_t kDefaultBaudrateIndex = 8; // 1000 kbit/s, a directory's default
// A Fastscan request nobody answers costs this much, some 130 of them a
// device; a device that answers later than this is missed, so it is long
// enough for a device whose answer waits on a loaded host (the simulated
// drive on the virtual bus), where a real bus answers within a millisecond.
constexpr uint32_t kScanTimeoutMs = 100;

// The environment (TAMSEL_LSS_TIMEOUT_MS) may lengthen it, never shorten
// it: the test world's simulated drives answer late on a loaded machine,
// and a late answer is a device missed. Read once, by the SDO time-out's
// rule.
uint32_t scanTimeoutMs() {
    static const uint32_t ms =
        std::max<uint32_t>(kScanTimeoutMs, CSDOCollection::LongerTimeout(std::getenv("TAMSEL_LSS_TIMEOUT_MS")));
    return ms;
}

struct Session {
    std::mutex mutex;
    std::optional<uint8_t> baudrateIndex; // the bus's rate, once known
    std::optional<uint8_t> given;         // the rate this session last gave a device
    std::vector<LssDevice> found;
    std::string lastText;
};

Session& session() {
    static Session s;
    return s;
}

using settings::english;
using settings::text;

// The rate the session starts from: the bit-rate dialog's choice, else a
// directory's default.
uint8_t startingIndex() {
    const settings::Settings& s = settings::settings();
    if (s.remembered().baudrate <= 8)
        return s.remembered().baudrate;
    if (auto recent = s.ReadRecentDword(settings::kBaudrate); recent && *recent <= 8)
        return static_cast<uint8_t>(*recent);
    return kDefaultBaudrateIndex;
}

LssIdentity identityOf(const LssDevice& d) { return LssIdentity{d.vendor, d.product, d.revision, d.serial}; }
LssDevice deviceOf(const LssIdentity& i) { return LssDevice{i.vendor, i.product, i.revision, i.serial}; }

// The port of the software master for one call, at a bit rate.
class Lease {
public:
    Lease() : m_port(Stack().Port()), m_master(m_port, Stack().Clock()) { m_master.setScanTimeout(scanTimeoutMs()); }
    ~Lease() { m_port.unload(); }
    bool open(uint8_t baudrateIndex) {
        if (!m_port.loaded())
            m_port.load();
        if (!m_port.ready())
            return false;
        return m_port.open(CanopenMaster::BaudrateKbit(baudrateIndex));
    }
    LssMaster& master() { return m_master; }
    plat::Clock& clock() { return Stack().Clock(); }

private:
    CanPort& m_port;
    LssMaster m_master;
};

// Ends a call: its result and text, traced.
int finish(Session& s, int result, std::string what) {
    s.lastText = result == 0 ? std::string() : std::move(what);
    if (result == 0)
        Trace("\r\nLSS: ausgeführt");
    else
        Trace("\r\nLSS: %d: %s", result, s.lastText.c_str());
    return result;
}

std::string busInUseText() {
    return text("LSS needs the bus to itself: a directory is running",
                "LSS braucht den Bus für sich: ein Objektverzeichnis läuft");
}
std::string noPortText(uint8_t index) {
    return plat::format(english() ? "the CAN port cannot be opened at %u kbit/s"
                                  : "der CAN-Port lässt sich mit %u kBit/s nicht öffnen",
                        CanopenMaster::BaudrateKbit(index));
}
std::string notFoundText() {
    return text("no device of this identity answered (switch state selective)",
                "kein Gerät dieser Identität antwortet (switch state selective)");
}
std::string noAnswerText(const std::string& service) { return service + ": " + text("no answer", "keine Antwort"); }

// The part every call to one device shares: the checks, the port, the
// device into the configuration state, the service, and the device back
// into the waiting state.
template <class Service> int withDevice(const char* what, const LssDevice& device, Service service) {
    Session& s = session();
    Trace("\r\nLSS: %s %s", what, FormatIdentity(identityOf(device)).c_str());
    if (g_pOD)
        return finish(s, kLssBusInUse, busInUseText());
    if (!s.baudrateIndex)
        s.baudrateIndex = startingIndex();
    Lease lease;
    if (!lease.open(*s.baudrateIndex))
        return finish(s, kLssNoPort, noPortText(*s.baudrateIndex));
    LssMaster& m = lease.master();
    if (!m.switchStateSelective(identityOf(device)))
        return finish(s, kLssNotFound, notFoundText());
    std::string failure;
    const int result = service(m, failure);
    m.switchStateGlobal(false);
    return finish(s, result, failure);
}

// The result of a confirmed service and its text.
int replied(const LssReply& reply, lss::Service service, std::string& failure) {
    const uint8_t language = g_language.load();
    if (!reply.answered) {
        failure = noAnswerText(lss::ServiceName(service, language));
        return kLssNoAnswer;
    }
    if (reply.error != 0) {
        failure = lss::ServiceName(service, language) +
                  plat::format(english() ? ": error %d (" : ": Fehler %d (", reply.error) +
                  lss::ErrorText(service, reply.error, reply.specific, language) + ")";
        return reply.error;
    }
    return 0;
}

} // namespace

int LssFastscan() {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    Trace("\r\nLSS: Fastscan");
    if (g_pOD)
        return finish(s, kLssBusInUse, busInUseText());
    if (!s.baudrateIndex)
        s.baudrateIndex = startingIndex();
    // The session's rate first, then every other, fastest first.
    std::vector<uint8_t> rates{*s.baudrateIndex};
    for (int index = 8; index >= 0; --index)
        if (index != *s.baudrateIndex)
            rates.push_back(static_cast<uint8_t>(index));
    Lease lease;
    for (uint8_t index : rates) {
        if (!lease.open(index)) {
            if (index == rates.front())
                return finish(s, kLssNoPort, noPortText(index));
            continue;
        }
        if (!lease.master().anyUnconfigured())
            continue;
        const std::vector<LssIdentity> found = lease.master().fastscan();
        s.baudrateIndex = index;
        s.found.clear();
        for (const LssIdentity& id : found)
            s.found.push_back(deviceOf(id));
        Trace("\r\nLSS: %zu unkonfigurierte Geräte bei %u kBit/s", found.size(), CanopenMaster::BaudrateKbit(index));
        finish(s, 0, {});
        return static_cast<int>(s.found.size());
    }
    s.found.clear();
    Trace("\r\nLSS: kein unkonfiguriertes Gerät bei irgendeiner Bitrate");
    finish(s, 0, {});
    return 0;
}

std::vector<LssDevice> LssFoundDevices() {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.found;
}

uint8_t LssBitRateIndex() {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.baudrateIndex)
        s.baudrateIndex = startingIndex();
    return *s.baudrateIndex;
}

int LssConfigureNodeId(const LssDevice& device, int nodeId) {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (nodeId < 0 || nodeId > 255)
        return finish(
            s, kLssRefused,
            plat::format(english() ? "node id %d cannot be sent (0-255)" : "Node-ID %d lässt sich nicht senden (0-255)",
                         nodeId));
    return withDevice("ConfigureNodeId", device, [&](LssMaster& m, std::string& failure) {
        return replied(m.configureNodeId(static_cast<uint8_t>(nodeId)), lss::Service::ConfigureNodeId, failure);
    });
}

int LssConfigureBitRate(const LssDevice& device, int bitRateIndex) {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::optional<uint8_t> table = bitRateIndex >= 0 && bitRateIndex <= 8
                                             ? lss::BitTimingIndexOf(static_cast<uint8_t>(bitRateIndex))
                                             : std::nullopt;
    if (!table) {
        if (bitRateIndex == 3)
            return finish(s, kLssRefused,
                          text("100 kbit/s has no index in the bit timing table of CiA 305",
                               "100 kBit/s hat keinen Index in der Bit-Timing-Tabelle von CiA 305"));
        return finish(
            s, kLssRefused,
            plat::format(english() ? "bit-rate index %d is not one of 0-8" : "Bitraten-Index %d ist keiner von 0-8",
                         bitRateIndex));
    }
    const int result = withDevice("ConfigureBitRate", device, [&](LssMaster& m, std::string& failure) {
        return replied(m.configureBitTiming(0, *table), lss::Service::ConfigureBitTiming, failure);
    });
    if (result == 0)
        s.given = static_cast<uint8_t>(bitRateIndex);
    return result;
}

int LssStore(const LssDevice& device) {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    return withDevice("Store", device, [&](LssMaster& m, std::string& failure) {
        return replied(m.storeConfiguration(), lss::Service::StoreConfiguration, failure);
    });
}

int LssActivateBitRate(int switchDelayMs) {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    Trace("\r\nLSS: ActivateBitRate(%d ms)", switchDelayMs);
    if (switchDelayMs < 0 || switchDelayMs > 0xFFFF)
        return finish(s, kLssRefused,
                      plat::format(english() ? "switch delay %d ms cannot be sent (0-65535)"
                                             : "Umschaltverzögerung %d ms lässt sich nicht senden (0-65535)",
                                   switchDelayMs));
    if (!s.given)
        return finish(s, kLssRefused,
                      text("no bit rate was given to a device: nothing to activate",
                           "keinem Gerät wurde eine Bitrate gegeben: nichts zu aktivieren"));
    if (g_pOD)
        return finish(s, kLssBusInUse, busInUseText());
    if (!s.baudrateIndex)
        s.baudrateIndex = startingIndex();
    Lease lease;
    if (!lease.open(*s.baudrateIndex))
        return finish(s, kLssNoPort, noPortText(*s.baudrateIndex));
    LssMaster& m = lease.master();
    // Every device switches: those given no rate keep theirs.
    m.switchStateGlobal(true);
    m.activateBitTiming(static_cast<uint16_t>(switchDelayMs));
    lease.clock().sleepMs(static_cast<uint32_t>(switchDelayMs));
    if (!lease.open(*s.given))
        return finish(s, kLssNoPort, noPortText(*s.given));
    s.baudrateIndex = s.given;
    lease.clock().sleepMs(static_cast<uint32_t>(switchDelayMs));
    m.switchStateGlobal(false);
    Trace("\r\nLSS: Bus jetzt bei %u kBit/s", CanopenMaster::BaudrateKbit(*s.baudrateIndex));
    return finish(s, 0, {});
}

int LssInquireNodeId(const LssDevice& device) {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    int node = kLssNoAnswer;
    const int result = withDevice("InquireNodeId", device, [&](LssMaster& m, std::string& failure) {
        if (auto n = m.inquireNodeId()) {
            node = *n;
            return 0;
        }
        failure = noAnswerText("inquire node-ID");
        return kLssNoAnswer;
    });
    return result == 0 ? node : result;
}

std::string LssLastText() {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lastText;
}

} // namespace canopen
