#include "profidrive/od/PROFIdriveODSiemensIfak.h"

#include "profidrive/profibus/siemens/ProfibusDPSiemensCP5xxx.h"
#include "profidrive/profibus/ifak/ProfibusDPifak.h"
#include "settings/Settings.h"
#include "trace/Trace.h"

// ----- Siemens CP5xxx, class 2 -----

CPROFIdriveODSiemensDPM2::CPROFIdriveODSiemensDPM2(std::string libraryFolder) : m_folder(std::move(libraryFolder)) {
    m_iTimeoutReglerfreigabe.store(30000);
}

uint8_t CPROFIdriveODSiemensDPM2::StartMaster() {
    profidrive::CProfibusDPSiemensCP5xxx::Config config;
    // No folder given: the libraries are in the settings' LibDir.
    config.libDir = m_folder.empty() ? settings::settings().libraryPath("") : m_folder;
    config.connectionClass = 2;
    config.clock = &GetClock();
    config.status = [this](const std::string& text) { SetStatus(text); };
    auto master = std::make_unique<profidrive::CProfibusDPSiemensCP5xxx>(std::move(config));
    m_cp = master.get();
    SetMaster(std::move(master));
    // A master that cannot be used has recorded its fatal error.
    if (!m_cp->DPM2init())
        return STATE_FATAL_ERROR;
    return STATE_BUS_SCAN;
}

uint8_t CPROFIdriveODSiemensDPM2::SlaveSelected() {
    // The class 2 connection to the chosen slave; a failure has recorded
    // the fatal "RE-INIT: " error, which ends the run at the next pass.
    if (!m_cp->SetSlaveAddress(GetSlaveAddress()))
        return STATE_FATAL_ERROR;
    return STATE_READ_OD_SIZE;
}

// Every process data parameter is read in every pass: its line only at
// trace level 3 or more.
void CPROFIdriveODSiemensDPM2::TraceCyclicRead(uint32_t, uint16_t pnu) const {
    if (GetTraceLevel() >= 3)
        Trace("\r\nZyklisch lesen: P%d", pnu);
}

void CPROFIdriveODSiemensDPM2::TraceCyclicWrite(const CPROFIdriveEntry& entry, uint16_t) const {
    const uint32_t value = entry.GetValue(entry.GetSubindex());
    Trace("\r\nZyklisch schreiben: P%d = %d (0x%x)", entry.GetNumber(), static_cast<int>(value), value);
}

// ----- ifak isPro USB, class 2 -----

CPROFIdriveODifak::CPROFIdriveODifak(std::string libraryFolder) : m_folder(std::move(libraryFolder)) {}

uint8_t CPROFIdriveODifak::StartMaster() {
    auto master = std::make_unique<profidrive::CProfibusDPifak>(GetClock());
    m_ifak = master.get();
    SetMaster(std::move(master));
    if (!m_ifak->startDP(m_folder))
        return STATE_FATAL_ERROR;
    return STATE_BUS_SCAN;
}

uint8_t CPROFIdriveODifak::SlaveSelected() {
    m_ifak->SetSlaveAddress(GetSlaveAddress());
    return STATE_MSAC2_CONNECT;
}

bool CPROFIdriveODifak::ConnectMSAC2() {
    const uint32_t result = m_ifak->msac2Initiate(GetSlaveAddress());
    Trace("\r\nCPROFIdriveODifak: msac2Initiate(%d) = 0x%08x", GetSlaveAddress(), result);
    return result == profidrive::kIfakOk;
}
