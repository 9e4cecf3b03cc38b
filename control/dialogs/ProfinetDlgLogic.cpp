#include "control/dialogs/ProfinetDlgLogic.h"

#include "control/dialogs/DialogTextIds.h"
#include "control/resources/Resources.h"
#include "trace/Trace.h"

ProfinetNetwork ProfinetNetwork::Real() {
    return ProfinetNetwork{&profidrive::ProfinetInterfaces, &profidrive::ScanProfinetStations,
                           &profidrive::SetProfinetStationIp};
}

CProfinetDlgLogic::CProfinetDlgLogic(ProfinetNetwork network)
    : m_network(std::move(network)), m_interfaces(m_network.interfaces()) {}

std::vector<std::string> CProfinetDlgLogic::Rows() const {
    std::vector<std::string> out;
    for (const profidrive::ProfinetStation& s : m_stations)
        out.push_back((s.name.empty() ? s.mac : s.name) + "   " + (s.ip.empty() ? "-" : s.ip) + "   " + s.device);
    return out;
}

std::vector<std::string> CProfinetDlgLogic::Scan(const std::string& networkInterface) {
    m_message.clear();
    m_stations.clear();
    m_scanned.clear();
    if (networkInterface.empty()) {
        m_message = res::LoadString(dlgtext::kProfinetSelectInterface);
        return {};
    }
    std::string error;
    m_stations = m_network.scan(networkInterface, error);
    Trace("\r\nCProfinetDlg::Scan(): %s: %d", networkInterface.c_str(), static_cast<int>(m_stations.size()));
    if (!error.empty()) {
        // An interface that could not be asked shows nothing, not a list
        // of an earlier scan.
        m_stations.clear();
        m_message = error;
        return {};
    }
    m_scanned = networkInterface;
    if (m_stations.empty())
        m_message = res::LoadString(dlgtext::kProfinetNoStation);
    return Rows();
}

bool CProfinetDlgLogic::NeedsIp(int row) const {
    return validRow(row) && m_stations[static_cast<size_t>(row)].ip.empty();
}

bool CProfinetDlgLogic::SetIp(int row, const std::string& ip, const std::string& mask, const std::string& gateway,
                              bool permanent) {
    m_message.clear();
    if (!validRow(row)) {
        m_message = res::LoadString(dlgtext::kProfinetSelectStation);
        return false;
    }
    const std::string mac = m_stations[static_cast<size_t>(row)].mac;
    std::string error;
    if (!m_network.setIp(m_scanned, mac, ip, mask, gateway, permanent, error)) {
        m_message = res::LoadString(dlgtext::kProfinetIpNotSet) + error;
        return false;
    }
    Trace("\r\nCProfinetDlg::SetIp(): %s = %s", mac.c_str(), ip.c_str());
    const std::string scanned = m_scanned;
    Scan(scanned);
    for (const profidrive::ProfinetStation& s : m_stations)
        if (s.mac == mac && s.ip == ip)
            return true;
    m_message = res::LoadString(dlgtext::kProfinetIpNotSet) + mac;
    return false;
}

std::optional<ProfinetSettings> CProfinetDlgLogic::Choose(int row) {
    m_message.clear();
    if (!validRow(row)) {
        m_message = res::LoadString(dlgtext::kProfinetSelectStation);
        return std::nullopt;
    }
    const profidrive::ProfinetStation& s = m_stations[static_cast<size_t>(row)];
    if (s.name.empty()) {
        m_message = res::LoadString(dlgtext::kProfinetNoName);
        return std::nullopt;
    }
    if (s.ip.empty()) {
        m_message = res::LoadString(dlgtext::kProfinetNeedsIp);
        return std::nullopt;
    }
    return ProfinetSettings{m_scanned, s.name};
}
