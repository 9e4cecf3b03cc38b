// The family's face over its directories: every master's directory
// answers it alike; only the serial link's takes a port.
#include "profidrive/Profidrive.h"

#include <cstdio>
#include <fstream>
#include <optional>

#include "platform/BoundedFile.h"
#include "profidrive/od/PROFIdriveEntry.h"
#include "profidrive/od/PROFIdriveOD.h"
#include "profidrive/od/PROFIdriveODProfinet.h"
#include "profidrive/od/PROFIdriveODrs232.h"
#include "profidrive/profinet/Dcp.h"
#include "platform/Clock.h"
#include "platform/NetInterfaces.h"
#include "platform/Text.h"

namespace profidrive {

void SetSerialInterface(const std::string& port, uint32_t bitsPerSecond) {
    CPROFIdriveODrs232::SetSerialInterface(port, bitsPerSecond);
}

ProfinetChoice SetProfinetInterface(const std::string& networkInterface, const std::string& stationName) {
    const std::optional<plat::NetInterface> nic = plat::FindNetInterface(networkInterface);
    if (!nic || !nic->hasMac || nic->loopback)
        return kProfinetNoInterface;
    if (!stationName.empty() && !profinet::StationNameProblem(stationName).empty())
        return kProfinetBadStation;
    CPROFIdriveODProfinet::SetProfinetInterface(networkInterface, stationName);
    return kProfinetChosen;
}

std::vector<std::string> ProfinetInterfaces() {
    std::vector<std::string> names;
    for (const plat::NetInterface& nic : plat::EthernetInterfaces())
        names.push_back(nic.name);
    return names;
}

std::vector<ProfinetStation> ScanProfinetStations(const std::string& networkInterface, std::string& error) {
    std::vector<ProfinetStation> out;
    std::unique_ptr<profinet::RawL2Port> port = profinet::RawL2Port::Open(networkInterface, error);
    if (!port)
        return out;
    profinet::DcpClient dcp(*port, plat::systemClock());
    for (const profinet::DcpStation& s : dcp.IdentifyAll()) {
        ProfinetStation station;
        station.name = s.name;
        station.mac = plat::FormatMac(s.mac);
        station.ip = s.hasIp() ? plat::FormatIpv4(s.ip) : std::string();
        station.device = plat::format("%s (vendor 0x%04X, device 0x%04X, %s)", s.typeOfStation.c_str(), s.vendorId,
                                      s.deviceId, s.RoleText().c_str());
        out.push_back(std::move(station));
    }
    return out;
}

bool SetProfinetStationIp(const std::string& networkInterface, const std::string& mac, const std::string& ip,
                          const std::string& mask, const std::string& gateway, bool permanent, std::string& error) {
    const std::optional<uint32_t> address = plat::ParseIpv4(ip);
    const std::optional<uint32_t> netmask = plat::ParseIpv4(mask);
    const std::optional<uint32_t> router = gateway.empty() ? std::optional<uint32_t>(0) : plat::ParseIpv4(gateway);
    if (!address || *address == 0 || !netmask || !router) {
        error = "not an IP address, mask and gateway: " + ip + " " + mask + " " + gateway;
        return false;
    }
    profinet::Mac station{};
    unsigned m[6];
    if (std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6) {
        error = "not a MAC address: " + mac;
        return false;
    }
    for (size_t i = 0; i < 6; ++i)
        station[i] = static_cast<uint8_t>(m[i]);
    std::unique_ptr<profinet::RawL2Port> port = profinet::RawL2Port::Open(networkInterface, error);
    if (!port)
        return false;
    profinet::DcpClient dcp(*port, plat::systemClock());
    if (dcp.SetIp(station, *address, *netmask, *router, permanent))
        return true;
    error = dcp.LastError();
    return false;
}

namespace {

class DirectoryFace final : public Directory {
public:
    explicit DirectoryFace(CPROFIdriveOD& od) : m_od(od) {}

    bool SetSerialPort(const std::string& port, uint32_t bitsPerSecond) override {
        auto* serial = dynamic_cast<CPROFIdriveODrs232*>(&m_od);
        if (!serial)
            return false;
        serial->SetSerialPort(port, bitsPerSecond);
        return true;
    }

    bool SetProfinetStation(const std::string& networkInterface, const std::string& stationName) override {
        auto* profinet = dynamic_cast<CPROFIdriveODProfinet*>(&m_od);
        if (!profinet)
            return false;
        profinet->SetProfinetStation(networkInterface, stationName);
        return true;
    }

    bool IsWritable(const CODEntry& entry) override {
        const auto* e = dynamic_cast<const CPROFIdriveEntry*>(&entry);
        if (!e)
            return true;
        const uint16_t pnu = e->GetNumber();
        return (e->GetID() & (PD_ID_READ_ONLY | PD_ID_RESET_ONLY)) == 0 && pnu != 970 && pnu != 971;
    }
    int WriteElement(CODEntry& entry, uint8_t subindex) override {
        auto* e = dynamic_cast<CPROFIdriveEntry*>(&entry);
        if (!e)
            return -1;
        e->SetSubindex(subindex);
        return m_od.TransferAndWait(e, TRANSFER_WRITE_REQUESTED);
    }

    FirmwareStart StartFirmwareDownload() override { return m_od.StartFirmwareDownload(); }
    FirmwareStart StartFirmwareDownloadFromFile(const std::string& path) override {
        if (m_od.GetState() != STATE_RUNNING)
            return kFirmwareNoDirectory;
        CPROFIdriveEntry* entry = m_od.FindPDEntry(kFirmwarePnu);
        if (!entry)
            return kFirmwareNoParameter;
        if (m_od.Firmware().IsRunning())
            return kFirmwareBusy;
        // A pipe or a device named as the image would be waited on or read
        // for ever: only a regular file is opened.
        if (plat::checkRegularFile(path) != plat::FileReadStatus::Ok)
            return kFirmwareFileUnreadable;
        std::ifstream file(path, std::ios::binary);
        if (!file)
            return kFirmwareFileUnreadable;
        // The entry checks the image and tells the user what is wrong with it.
        if (!entry->ReadValueFromFile(file))
            return kFirmwareImageRefused;
        return m_od.StartFirmwareDownload();
    }
    int32_t FirmwareBytesTransferred() override {
        if (!m_od.Firmware().EverStarted())
            return -1;
        return static_cast<int32_t>(m_od.GetFirmwareBytesTransferred());
    }

private:
    CPROFIdriveOD& m_od;
};

} // namespace

std::unique_ptr<Directory> DirectoryOf(CObjectDirectory& od) {
    auto* pd = dynamic_cast<CPROFIdriveOD*>(&od);
    if (!pd)
        return nullptr;
    return std::make_unique<DirectoryFace>(*pd);
}

} // namespace profidrive
