/*
 * Runs a PROFIdrive directory over a serial link, and registers the factory of every PROFIdrive
 * bus interface. StartMaster runs on the worker. It settles port and speed (resolvePort), builds a
 * fresh link and serial exchange on the directory's clock under m_linkLock, applies port, speed
 * and waits, and opens the port. AbandonExchange on the window thread reaches that same link under
 * the lock. shutDown and the destructor stop the worker before shutting the link down.
 */
#include "profidrive/od/PROFIdriveODrs232.h"

#include "profidrive/od/PROFIdriveODHilscher.h"
#include "profidrive/od/PROFIdriveODProfinet.h"
#include "profidrive/od/PROFIdriveODSiemensIfak.h"

#include <mutex>
#include <optional>

#include "settings/Language.h"
#include "settings/Settings.h"
#include "trace/Trace.h"

namespace {
// Port and speed for the next serial run, process-wide. This lock is separate from the PROFINET
// one of the same name, since each sits in its own file's anonymous namespace.
std::mutex g_nextLock;
std::optional<std::pair<std::string, uint32_t>> g_next;
} // namespace

void CPROFIdriveODrs232::SetSerialInterface(const std::string& port, uint32_t bitsPerSecond) {
    std::lock_guard<std::mutex> lock(g_nextLock);
    g_next = std::make_pair(port, bitsPerSecond);
}

void CPROFIdriveODrs232::ClearSerialInterface() {
    std::lock_guard<std::mutex> lock(g_nextLock);
    g_next.reset();
}

// A link and an exchange exist from construction, so Link() and Exchange() are not null before the
// first start; StartMaster replaces both.
CPROFIdriveODrs232::CPROFIdriveODrs232() : m_port(PD_DEFAULT_SERIAL_PORT), m_speed(PD_DEFAULT_SERIAL_SPEED) {
    m_link = std::make_unique<profidrive::CRS232>(GetClock());
    m_exchange = std::make_unique<profidrive::SerialExchange>(*m_link);
}

void CPROFIdriveODrs232::resolvePort() {
    // Chosen for this directory (the start dialog), else set for the next
    // run (SetSerialInterface), else remembered, else the defaults.
    if (m_portChosen)
        return;
    std::lock_guard<std::mutex> lock(g_nextLock);
    if (g_next) {
        m_port = g_next->first;
        m_speed = g_next->second;
        return;
    }
    // Example: a remembered interface becomes a device path through serialDevicePath. An empty
    // remembered port or a remembered speed of 0 leaves the current value, which on a first run is
    // /dev/ttyS0 or 9600.
    const settings::Settings& s = settings::settings();
    if (auto port = s.ReadComInterface(); port && !port->empty())
        m_port = settings::serialDevicePath(*port);
    if (auto speed = s.ReadComSpeed(); speed && *speed)
        m_speed = *speed;
}

CPROFIdriveODrs232::~CPROFIdriveODrs232() {
    // The worker stops before the link shuts down, because the worker may be in an exchange on
    // that link.
    CPROFIdriveOD::stopThread();
    if (m_link)
        m_link->shutDown();
}

void CPROFIdriveODrs232::SetSerialPort(const std::string& port, uint32_t bitsPerSecond) {
    m_portChosen = true;
    m_port = port;
    m_speed = bitsPerSecond;
}

void CPROFIdriveODrs232::SetLinkTimeouts(uint32_t ackTimeMs, uint32_t receiveWaitMs) {
    m_ackTimeMs = ackTimeMs;
    m_receiveWaitMs = receiveWaitMs;
}

void CPROFIdriveODrs232::shutDown() {
    Trace("\r\nCPROFIdriveODrs232::shutDown()");
    stopThread();
    if (m_link)
        m_link->shutDown();
}

uint8_t CPROFIdriveODrs232::StartMaster() {
    resolvePort();
    {
        // The link keeps time by the directory's clock, which is set by now.
        std::lock_guard<std::mutex> lock(m_linkLock);
        m_link = std::make_unique<profidrive::CRS232>(GetClock());
        m_exchange = std::make_unique<profidrive::SerialExchange>(*m_link);
    }
    // Port, speed and waits are applied after the swap, outside the lock; an Abandon in the
    // meantime already reaches the new link.
    m_link->SetPort(m_port, m_speed);
    m_link->SetTimeouts(m_ackTimeMs, m_receiveWaitMs);
    // A port that cannot be opened has recorded fatal error 26.
    if (!m_link->initRS232())
        return STATE_FATAL_ERROR;
    // With no bus scan and no slave selection, the size read follows the opened port directly.
    return STATE_READ_OD_SIZE;
}

void CPROFIdriveODrs232::AbandonExchange() {
    std::lock_guard<std::mutex> lock(m_linkLock);
    if (m_link)
        m_link->Abandon();
}

std::string CPROFIdriveODrs232::SizeReadHint() const {
    return settings::text("Please check RS232 settings and RS232 cable connection.",
                          "Bitte überprüfen Sie die Einstellungen der seriellen Schnittstelle, und stellen Sie den "
                          "korrekten Anschluß des Kabels sicher.");
}

bool CPROFIdriveODrs232::ReadsCyclicallyThisPass(uint16_t pnu, uint32_t pass) const {
    // Example: pass 6 reads only P968 and P100, while pass 12 reads every parameter.
    return pnu == 968 || pnu == 100 || pass % 4 == 0;
}

// A line for every read of every pass: only at trace level 3 or more.
void CPROFIdriveODrs232::TraceCyclicRead(uint32_t pass, uint16_t pnu) const {
    if (GetTraceLevel() >= 3)
        Trace("\r\n** Cycle %d: Zyklisch lesen: P%d", static_cast<int>(pass), pnu);
}

void CPROFIdriveODrs232::TraceCyclicWrite(const CPROFIdriveEntry& entry, uint16_t pnu) const {
    // Logs the entry's own number next to the PNU the cycle passed, without its value.
    Trace("\r\nZyklisch->Slave: pnu=%d, pPZD->pnu=%d", entry.GetNumber(), pnu);
}

void RegisterPROFIdriveDirectories() {
    // A bus interface someone registered already (a host or a test with its
    // own directory) keeps its directory.
    const auto add = [](uint8_t busInterface, CObjectDirectory* (*make)()) {
        // Registering only unregistered numbers makes a repeated call change nothing. Every
        // directory registered here shares CPROFIdriveOD::WorkerRoutine as its worker.
        if (!ODFactory::IsRegistered(busInterface))
            ODFactory::Register(busInterface, make, &CPROFIdriveOD::WorkerRoutine);
    };
    // Six bus interfaces, each with a lambda that makes a new directory of its class.
    add(PD_BUS_INTERFACE_SERIAL, []() -> CObjectDirectory* { return new CPROFIdriveODrs232(); });
    add(PD_BUS_INTERFACE_HILSCHER_DPM1, []() -> CObjectDirectory* { return new CPROFIdriveODHilscherDPM1(); });
    add(PD_BUS_INTERFACE_HILSCHER_DPM2, []() -> CObjectDirectory* { return new CPROFIdriveODHilscher(); });
    add(PD_BUS_INTERFACE_SIEMENS_DPM2, []() -> CObjectDirectory* { return new CPROFIdriveODSiemensDPM2(); });
    add(PD_BUS_INTERFACE_IFAK, []() -> CObjectDirectory* { return new CPROFIdriveODifak(); });
    add(PD_BUS_INTERFACE_PROFINET, []() -> CObjectDirectory* { return new CPROFIdriveODProfinet(); });
}
