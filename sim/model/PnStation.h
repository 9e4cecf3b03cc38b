// The simulated PROFINET station's identity and addresses: what its DCP
// answers tell (name of station, IP suite, vendor and device id, role)
// and what a permanent DCP Set keeps over a restart (a small text file,
// written atomically). Shares no code with profidrive/.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace simpn {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

struct IpSuite {
    uint32_t ip = 0, mask = 0, gateway = 0; // host order
    bool operator==(const IpSuite&) const = default;
};

class PnStation {
public:
    // The factory values; storePath keeps what a permanent Set wrote
    // (loaded here, over the factory values); empty for none.
    PnStation(Mac mac, std::string name, IpSuite ip, std::string storePath = {});

    const Mac& mac() const { return m_mac; }
    const std::string& name() const { return m_name; }
    const IpSuite& ip() const { return m_ip; }
    // How the IP was set (DCP BlockInfo bits 0-1): 0 not set, 1 set.
    uint16_t ipInfo() const { return m_ip.ip ? 1 : 0; }

    // A Set: false with the reason when the store could not be written.
    bool setName(const std::string& name, bool permanent, std::string& error);
    bool setIp(const IpSuite& ip, bool permanent, std::string& error);
    // Back to the factory values; the store is emptied.
    void resetToFactory();

    std::string typeOfStation = "Velmora VPD-480 PROFIdrive";
    uint16_t vendorId = 0x1A7E;
    uint16_t deviceId = 0x0480;
    uint8_t role = 0x01; // an IO device
    uint16_t instance = 1;
    std::string orderId = "VPD-480-PN";
    std::string serialNumber = "SIM0000000000001";

private:
    bool save(std::string& error) const;

    Mac m_mac;
    std::string m_name;
    IpSuite m_ip;
    std::string m_factoryName;
    IpSuite m_factoryIp;
    std::string m_storePath;
    // What the store holds (permanent values).
    bool m_storedName = false, m_storedIp = false;
    std::string m_permanentName;
    IpSuite m_permanentIp;
};

std::string formatIp(uint32_t ip);
// "a.b.c.d" to a host-order address; false when it is not one.
bool parseIp(const std::string& text, uint32_t& ip);

} // namespace simpn
