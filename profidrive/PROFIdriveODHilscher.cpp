#include "profidrive/PROFIdriveODHilscher.h"

#include "platform/Prompts.h"
#include "settings/Language.h"
#include "settings/Settings.h"
#include "trace/Error.h"
#include "trace/Trace.h"

namespace {
void messageBox(const std::string& message) { plat::prompts().messageBox(message, "", plat::MB_OK); }
} // namespace

// ----- class 2 -----

CPROFIdriveODHilscher::CPROFIdriveODHilscher(std::string libraryFolder, plat::RegistryStore* store)
    : m_folder(std::move(libraryFolder)), m_store(store) {}

uint8_t CPROFIdriveODHilscher::StartMaster() {
    {
        // The binding keeps time by the directory's clock, which is set by now.
        auto dp = std::make_unique<profidrive::ProfibusDP>(m_folder, &GetClock(), m_store);
        dp->SetTiming(m_timing);
        dp->SetConnectionClass(ConnectionClass());
        dp->SetStatusCallback([this](const std::string& text) { SetStatus(text); });
        m_dp = dp.get();
        SetMaster(std::move(dp));
    }
    // A master that cannot be used has recorded its fatal error.
    if (!m_dp->StartMaster())
        return STATE_FATAL_ERROR;
    return STATE_BUS_SCAN;
}

uint8_t CPROFIdriveODHilscher::SlaveSelected() {
    m_dp->SetSlaveAddress(GetSlaveAddress());
    return STATE_MSAC2_CONNECT;
}

bool CPROFIdriveODHilscher::ConnectMSAC2() {
    const uint32_t result = m_dp->msac2Initiate(GetSlaveAddress());
    Trace("\r\nCPROFIdriveODHilscher: msac2Initiate(%d) = 0x%08x", GetSlaveAddress(), result);
    return profidrive::ProfibusDP::InitiateSucceeded(result);
}

bool CPROFIdriveODHilscher::ReadsCyclicallyThisPass(uint16_t pnu, uint32_t pass) const {
    return pnu == 968 || pass % 4 == 0;
}

// ----- class 1 -----

CPROFIdriveODHilscherDPM1::CPROFIdriveODHilscherDPM1(std::string libraryFolder, plat::RegistryStore* store)
    : CPROFIdriveODHilscher(std::move(libraryFolder), store) {
    m_iTimeoutReglerfreigabe.store(5000);
}

uint8_t CPROFIdriveODHilscherDPM1::StartMaster() {
    const uint8_t next = CPROFIdriveODHilscher::StartMaster();
    if (next != STATE_BUS_SCAN || m_dp->GetNumberOfDevices() <= 1)
        return next;
    // A class 1 master serves exactly one slave.
    const std::string message =
        settings::text("Several DP Slaves discovered.  In DPM1 mode, only one DP Slave is supported.",
                       "Mehrere DP-Slaves aktiv. Bei DPM1 wird nur ein DP-Slave unterstützt.");
    Trace("\r\n%s", message.c_str());
    SetStatus(message);
    messageBox(message);
    return STATE_NO_SLAVE_FOUND;
}

uint8_t CPROFIdriveODHilscherDPM1::SlaveSelected() {
    const uint8_t address = GetSlaveAddress();
    m_dp->SetSlaveAddress(address);
    const auto slave = m_dp->slaves().find(address);
    if (slave && !slave->config.empty() && slave->config[0] == 0xF3) {
        const std::string message =
            settings::text("PROFIBUS DP configuration contains PKW channel. PKW will not be used by this application.",
                           "PROFIBUS DP Configuration enthält PKW-Kanal. Dieser wird im Folgenden nicht genutzt.");
        Trace("\r\n%s", message.c_str());
        messageBox(message);
    }
    return STATE_READ_OD_SIZE;
}
