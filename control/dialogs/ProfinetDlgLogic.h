// The decisions of the PROFINET station dialog, apart from its window:
// the network interfaces to offer, the stations a DCP scan found on the
// chosen one (name, IP, device), an IP address given to a station that has
// none, and the station the run takes. Qt-free; the network is reached
// through ProfinetNetwork, which tests replace by a script.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "profidrive/Profidrive.h"

// The network interface and name of station chosen for a PROFINET run.
struct ProfinetSettings {
    std::string networkInterface;
    std::string station;
};

// What the dialog asks of the network: by default the family's DCP calls.
struct ProfinetNetwork {
    std::function<std::vector<std::string>()> interfaces;
    std::function<std::vector<profidrive::ProfinetStation>(const std::string& networkInterface, std::string& error)>
        scan;
    std::function<bool(const std::string& networkInterface, const std::string& mac, const std::string& ip,
                       const std::string& mask, const std::string& gateway, bool permanent, std::string& error)>
        setIp;
    static ProfinetNetwork Real();
};

class CProfinetDlgLogic {
public:
    explicit CProfinetDlgLogic(ProfinetNetwork network = ProfinetNetwork::Real());

    // The interfaces offered, read when the dialog opens.
    const std::vector<std::string>& Interfaces() const { return m_interfaces; }
    // Scans the interface: one row per station that answered ("name, IP,
    // device"); none, with the reason in Message(), when none answered or
    // the interface could not be asked.
    std::vector<std::string> Scan(const std::string& networkInterface);
    const std::vector<profidrive::ProfinetStation>& Stations() const { return m_stations; }
    // The rows of the last scan.
    std::vector<std::string> Rows() const;
    // The station of a row has no IP address yet.
    bool NeedsIp(int row) const;
    // Gives the station of the row an IP address (kept for good when
    // permanent) and scans again, so that its row shows it; false with
    // the reason in Message().
    bool SetIp(int row, const std::string& ip, const std::string& mask, const std::string& gateway, bool permanent);
    // OK: the chosen station, or nothing with the reason in Message() (no
    // interface scanned, no row, a station without name or IP).
    std::optional<ProfinetSettings> Choose(int row);
    const std::string& Message() const { return m_message; }

private:
    bool validRow(int row) const { return row >= 0 && static_cast<size_t>(row) < m_stations.size(); }

    ProfinetNetwork m_network;
    std::vector<std::string> m_interfaces;
    std::string m_scanned; // the interface of the last scan
    std::vector<profidrive::ProfinetStation> m_stations;
    std::string m_message;
};
