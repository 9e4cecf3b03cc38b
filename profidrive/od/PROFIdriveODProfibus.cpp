#include "profidrive/od/PROFIdriveODProfibus.h"

#include "trace/Trace.h"

CPROFIdriveODProfibus::~CPROFIdriveODProfibus() {
    // The worker uses the binding: it ends first.
    CPROFIdriveOD::stopThread();
    CPROFIdriveODProfibus::FreeDll();
    std::lock_guard<std::mutex> lock(m_masterLock);
    m_master.reset(); // shuts an open master down and releases its library
}

void CPROFIdriveODProfibus::SetMaster(std::unique_ptr<profidrive::ProfibusMaster> master) {
    std::lock_guard<std::mutex> lock(m_masterLock);
    m_master = std::move(master);
}

void CPROFIdriveODProfibus::AbandonExchange() {
    std::lock_guard<std::mutex> lock(m_masterLock);
    if (m_master)
        m_master->Abandon();
}

void CPROFIdriveODProfibus::shutDown() {
    Trace("\r\nCPROFIdriveOD::shutDown()");
    stopThread();
    std::lock_guard<std::mutex> lock(m_masterLock);
    if (m_master)
        m_master->shutDown();
}

void CPROFIdriveODProfibus::FreeDll() {
    std::lock_guard<std::mutex> lock(m_masterLock);
    if (!m_master)
        return;
    // The handle's low 32 bits: the line keeps its width on every build.
    for (const void* handle : m_master->LoadedLibraries())
        Trace("\n\rCPROFIdriveOD::FreeDll: hDLL=0x%08x",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle) & 0xFFFFFFFFu));
    m_master->FreeDll();
}

uint16_t CPROFIdriveODProfibus::GetNumberOfDevices() {
    std::lock_guard<std::mutex> lock(m_masterLock);
    return m_master ? static_cast<uint16_t>(m_master->GetNumberOfDevices()) : 0;
}

uint16_t CPROFIdriveODProfibus::GetDevice(uint16_t position) {
    std::lock_guard<std::mutex> lock(m_masterLock);
    return m_master ? m_master->GetDevice(position) : profidrive::kNoDevice;
}

// The slave texts ask the master's library (the isPro and CP5xxx masters
// ask the board again): on the worker, between two of its exchanges, so
// that the query and an exchange never share the library's reports or
// handle.
std::string CPROFIdriveODProfibus::GetDeviceDiagnostics(uint16_t address) {
    std::string text;
    RunOnWorker([&] {
        std::lock_guard<std::mutex> lock(m_masterLock);
        if (m_master && address <= 0xFF)
            text = m_master->GetDeviceDiagnostics(static_cast<uint8_t>(address));
    });
    return text;
}

std::string CPROFIdriveODProfibus::GetDeviceConfig(uint16_t address) {
    std::string text;
    RunOnWorker([&] {
        std::lock_guard<std::mutex> lock(m_masterLock);
        if (m_master && address <= 0xFF)
            text = m_master->GetDeviceConfig(static_cast<uint8_t>(address));
    });
    return text;
}
