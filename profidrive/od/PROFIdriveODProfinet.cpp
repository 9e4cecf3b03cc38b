/*
 * Connects a PROFIdrive directory to one PROFINET station and tears that connection down again.
 * StartMaster runs on the worker. It settles the interface and station (resolveStation), closes
 * any earlier connection, finds the station by DCP over a raw layer-2 port, opens UDP to the
 * station's IP address, connects the PNIO client and installs the record exchange that the
 * parameter channel uses. The transport, client and exchange are installed and taken out under
 * m_connectionLock, so the window thread's AbandonExchange can interrupt a connect or an exchange.
 * closeConnection, called from the destructor, shutDown and every start, takes them out and
 * releases the device with one short try.
 */
#include "profidrive/od/PROFIdriveODProfinet.h"

#include <optional>
#include <utility>

#include "platform/NetInterfaces.h"
#include "platform/Text.h"
#include "settings/Language.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace {
// The choice for the next run, shared by every PROFINET directory in the process. An empty
// optional means nothing was set, which differs from a set pair of empty strings.
std::mutex g_nextLock;
std::optional<std::pair<std::string, std::string>> g_next;

// A release at the end of a run waits this long for the device once: a
// device that has gone silent must not hold the stop up.
constexpr uint32_t kReleaseWaitMs = 300;
} // namespace

void CPROFIdriveODProfinet::SetProfinetInterface(const std::string& networkInterface, const std::string& stationName) {
    std::lock_guard<std::mutex> lock(g_nextLock);
    g_next = std::make_pair(networkInterface, stationName);
}

void CPROFIdriveODProfinet::ClearProfinetInterface() {
    std::lock_guard<std::mutex> lock(g_nextLock);
    g_next.reset();
}

CPROFIdriveODProfinet::~CPROFIdriveODProfinet() {
    // The worker uses the connection: it ends first.
    CPROFIdriveOD::stopThread();
    closeConnection();
}

// Marks the choice as this directory's own, so resolveStation leaves it alone. It takes no lock
// because it is called before the worker starts.
void CPROFIdriveODProfinet::SetProfinetStation(const std::string& networkInterface, const std::string& stationName) {
    m_chosen = true;
    m_interface = networkInterface;
    m_station = stationName;
}

// With neither a directory choice nor a next-run choice, the members stay as they are; on a fresh
// directory both are empty, and StartMaster then fails at its interface check.
void CPROFIdriveODProfinet::resolveStation() {
    if (m_chosen)
        return;
    std::lock_guard<std::mutex> lock(g_nextLock);
    if (g_next) {
        m_interface = g_next->first;
        m_station = g_next->second;
    }
}

void CPROFIdriveODProfinet::shutDown() {
    Trace("\r\nCPROFIdriveODProfinet::shutDown()");
    stopThread();
    closeConnection();
}

void CPROFIdriveODProfinet::closeConnection() {
    // Declared as transport, client, exchange so they are destroyed in reverse order: the
    // exchange, built on the client, goes first, and the client goes before the transport it sends
    // through.
    std::unique_ptr<profinet::UdpSocketTransport> udp;
    std::unique_ptr<profinet::PnioClient> client;
    std::unique_ptr<profinet::ProfinetExchange> exchange;
    {
        // Once the members are taken out under the lock, AbandonExchange finds nothing to abandon,
        // and the release below runs without holding the lock.
        std::lock_guard<std::mutex> lock(m_connectionLock);
        udp = std::move(m_udp);
        client = std::move(m_client);
        exchange = std::move(m_exchange);
    }
    // A directory that never started, was already closed, or whose client never connected needs no
    // release.
    if (!client || !client->Connected())
        return;
    // The stop gave the exchange up; the release is a call of its own.
    client->Rpc().Resume();
    // Changes only the timing of this outgoing client: a single try of 300 ms per try and per call
    // bounds the release.
    profinet::RpcTiming& t = client->Rpc().timing();
    t.attempts = 1;
    t.attemptMs = kReleaseWaitMs;
    t.maxCallMs = kReleaseWaitMs;
    const profinet::PnioClient::Outcome o = client->Release();
    Trace("\r\nPROFINET: release: %s", o.ok ? "ok" : o.error.c_str());
}

void CPROFIdriveODProfinet::AbandonExchange() {
    std::lock_guard<std::mutex> lock(m_connectionLock);
    if (m_client)
        m_client->Rpc().Abandon();
}

// Example: "No PROFINET station answers" with detail "on eth0" gives "No PROFINET station answers:
// on eth0", or the German text as settings::text picks it. An empty detail adds no colon.
uint8_t CPROFIdriveODProfinet::startFailed(const char* english, const char* german, const std::string& detail) {
    std::string text = settings::text(english, german);
    if (!detail.empty())
        text += ": " + detail;
    Trace("\r\nCPROFIdriveODProfinet::StartMaster(): %s", text.c_str());
    CError::SetError(PD_ERROR_PROFINET, text, true);
    return STATE_FATAL_ERROR;
}

uint8_t CPROFIdriveODProfinet::StartMaster() {
    using settings::text;
    resolveStation();
    // The earlier run's connection is released before a new station is searched, so a restart
    // never holds two connections.
    closeConnection();
    Trace("\r\nCPROFIdriveODProfinet::StartMaster(): interface %s, station \"%s\"", m_interface.c_str(),
          m_station.c_str());
    if (m_interface.empty())
        return startFailed("No network interface chosen for PROFINET",
                           "Keine Netzwerkschnittstelle für PROFINET ausgewählt", "");

    SetStatus(text("Searching PROFINET station ...", "PROFINET-Station wird gesucht ..."));
    std::string error;
    // The port is local to this start. It serves DCP and supplies its address to the connect and
    // the exchange, and it goes out of scope when StartMaster returns.
    std::unique_ptr<profinet::RawL2Port> port = profinet::RawL2Port::Open(m_interface, error);
    if (!port)
        return startFailed("The network interface cannot be opened for PROFINET",
                           "Die Netzwerkschnittstelle lässt sich für PROFINET nicht öffnen", error);
    profinet::DcpClient dcp(*port, GetClock());
    std::optional<profinet::DcpStation> station;
    // A given name asks that one station by name. An empty name asks all stations and keeps only
    // those whose role has the device bit.
    if (!m_station.empty()) {
        station = dcp.IdentifyByName(m_station);
        if (!station)
            return startFailed("No PROFINET station answers", "Keine PROFINET-Station antwortet",
                               plat::format("\"%s\" on %s", m_station.c_str(), m_interface.c_str()));
    } else {
        std::vector<profinet::DcpStation> all = dcp.IdentifyAll();
        std::erase_if(all, [](const profinet::DcpStation& s) { return !(s.role & profinet::dcp::kRoleDevice); });
        if (all.empty())
            return startFailed("No PROFINET station answers", "Keine PROFINET-Station antwortet",
                               plat::format("on %s", m_interface.c_str()));
        // Example: answers from "drive-a" and from a nameless station give the detail "drive-a, "
        // followed by the nameless station's MAC as FormatMac writes it.
        if (all.size() > 1) {
            std::string names;
            for (const profinet::DcpStation& s : all)
                names += (names.empty() ? "" : ", ") + (s.name.empty() ? plat::FormatMac(s.mac) : s.name);
            return startFailed("Several PROFINET stations answer: choose one by its name of station",
                               "Mehrere PROFINET-Stationen antworten: bitte eine über ihren Stationsnamen wählen",
                               names);
        }
        station = all.front();
    }
    // Stored before the IP check, so Station() shows the found station even when the start fails
    // for lack of an address.
    m_found = *station;
    const std::string who = plat::format("\"%s\" (%s)", m_found.name.c_str(), plat::FormatMac(m_found.mac).c_str());
    if (!m_found.hasIp())
        return startFailed("The PROFINET station has no IP address", "Die PROFINET-Station hat keine IP-Adresse", who);
    Trace("\r\nPROFINET: station %s at %s, vendor 0x%04X, device 0x%04X", who.c_str(),
          plat::FormatIpv4(m_found.ip).c_str(), m_found.vendorId, m_found.deviceId);

    SetStatus(text("Connecting to the PROFINET station ...", "Verbindung zur PROFINET-Station wird aufgebaut ..."));
    std::unique_ptr<profinet::UdpSocketTransport> udp =
        profinet::UdpSocketTransport::Connect(m_found.ip, profinet::kPnioUdpPort, error);
    if (!udp)
        return startFailed("The PROFINET station cannot be reached", "Die PROFINET-Station ist nicht erreichbar",
                           who + ": " + error);
    // The client carries the station's vendor and device IDs and the time-outs set by
    // SetRpcTiming.
    auto client = std::make_unique<profinet::PnioClient>(*udp, GetClock(), m_found.vendorId, m_found.deviceId);
    client->Rpc().timing() = m_timing;
    // The raw pointer stays valid after the move because m_client owns the client until
    // closeConnection takes it out.
    profinet::PnioClient* connecting = client.get();
    {
        // From here a stop reaches the connect.
        std::lock_guard<std::mutex> lock(m_connectionLock);
        m_udp = std::move(udp);
        m_client = std::move(client);
    }
    // Connect runs outside the lock, so AbandonExchange can take the lock and abandon the connect
    // while it waits.
    const profinet::PnioClient::Outcome o = connecting->Connect(port->Address(), kInitiatorName);
    // An abandoned connect records no error. Any other failure is recorded as fatal, with the
    // station, its address and the refusal text.
    if (o.abandoned)
        return STATE_FATAL_ERROR; // stopped: the worker ends stopped
    if (!o.ok)
        return startFailed("The PROFINET station refused the connection",
                           "Die PROFINET-Station lehnt die Verbindung ab",
                           who + " " + plat::FormatIpv4(m_found.ip) + ": " + o.error);
    // The exchange is installed only after a successful connect; from the size read on, the
    // parameter channel reaches it through Exchange().
    auto exchange = std::make_unique<profinet::ProfinetExchange>(*connecting, GetClock(), profinet::RecordAddress{},
                                                                 port->Address(), kInitiatorName);
    {
        std::lock_guard<std::mutex> lock(m_connectionLock);
        m_exchange = std::move(exchange);
    }
    return STATE_READ_OD_SIZE;
}

std::string CPROFIdriveODProfinet::SizeReadHint() const {
    // Example: when the exchange's last error is non-empty, it follows the fixed request on a
    // second line. Before a connection there is no exchange, and only the request is shown.
    const std::string detail = m_exchange ? m_exchange->LastError() : std::string();
    return settings::text("Please check the PROFINET station and its parameter access.",
                          "Bitte überprüfen Sie die PROFINET-Station und ihren Parameterzugriff.") +
           (detail.empty() ? "" : "\r\n" + detail);
}

bool CPROFIdriveODProfinet::ReadsCyclicallyThisPass(uint16_t pnu, uint32_t pass) const {
    // Example: pass 5 reads only P968 and P100. Pass 8 reads every parameter, since 8 % 4 is 0,
    // and so does pass 0.
    return pnu == 968 || pnu == 100 || pass % 4 == 0;
}

// A line for every read of every pass: only at trace level 3 or more.
void CPROFIdriveODProfinet::TraceCyclicRead(uint32_t pass, uint16_t pnu) const {
    if (GetTraceLevel() >= 3)
        Trace("\r\n** Cycle %d: PROFINET zyklisch lesen: P%d", static_cast<int>(pass), pnu);
}

void CPROFIdriveODProfinet::TraceCyclicWrite(const CPROFIdriveEntry& entry, uint16_t pnu) const {
    // Logs the entry's value at its current subindex, cast to int, next to the PNU the cycle
    // passed.
    Trace("\r\nPROFINET zyklisch->Slave: pnu=%d, val=%d", pnu, static_cast<int>(entry.GetValue(entry.GetSubindex())));
}
