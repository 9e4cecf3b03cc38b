#include "profidrive/od/PROFIdriveODProfibus.h"

#include "trace/Trace.h"

CPROFIdriveODProfibus::~CPROFIdriveODProfibus() {
    // The worker uses the binding: it ends first.
    CPROFIdriveOD::stopThread();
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
    if (m_master)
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

std::string CPROFIdriveODProfibus::GetDeviceDiagnostics(uint16_t address) {
    std::lock_guard<std::mutex> lock(m_masterLock);
    return m_master && address <= 0xFF ? m_master->GetDeviceDiagnostics(static_cast<uint8_t>(address)) : std::string();
}

std::string CPROFIdriveODProfibus::GetDeviceConfig(uint16_t address) {
    std::lock_guard<std::mutex> lock(m_masterLock);
    return m_master && address <= 0xFF ? m_master->GetDeviceConfig(static_cast<uint8_t>(address)) : std::string();
}
